#pragma once
// A transport for tests of the driver core: a ZEPHttpDriverBase whose
// "network" is a scripted connection. Each request takes the next scripted
// answer; the answer's bytes are appended to the connection, so bytes an
// earlier answer left unread are still there (as on a real kept-alive
// connection). It frames bodies by Content-Length, chunked transfer or the
// end of the answer, like the socket layer, and can cut a body after N
// bytes, stall, or hand out small pieces.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "KT7Threads.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpDriverBase.h"
#include "ZEPThreadHttpDownload.h"

struct ScriptedAnswer {
  std::string raw;                       // header block and body as a server sends them
  size_t failAfter = std::string::npos;  // body bytes delivered before the read fails
  int failCode = static_cast<int>(0x80072EFEu);
  bool stall = false;       // after failAfter bytes, block until the connection closes
  size_t piece = 0;         // at most this many bytes per read (0: no limit)
  bool closeAfter = false;  // the server closes the connection after the answer
};

// "HTTP/1.1 <status> X\r\n<headers>\r\n<body>" with a Content-Length line
// unless the headers hold one or a Transfer-Encoding.
ScriptedAnswer MakeAnswer(int status, const std::string& headers, const std::string& body);
std::string ChunkedBody(const std::string& body, size_t chunk, bool withEnd = true);

class ScriptedDriver : public ZEPHttpDriverBase {
 public:
  explicit ScriptedDriver(char type = 'D', const char* userAgent = nullptr, unsigned short major = 1, short minor = 1);
  ~ScriptedDriver() override;

  void Script(const ScriptedAnswer& a);
  void Script(int status, const std::string& headers, const std::string& body) {
    Script(MakeAnswer(status, headers, body));
  }
  void SetType(char t) { type_ = t; }

  // What the driver wrote, request by request.
  std::vector<std::string> Requests();
  std::string Wire();
  int Connects();
  int Closes();
  int Authentications();
  int AnswersLeft();

  // State the tests look at.
  int BodyLengthState() const { return static_cast<int>(_BodyLengthState); }
  ULONGLONG ContentLength() const { return _ContentLength; }
  int ResendCount() const { return _ResendCount; }
  // True once a read has blocked on a stalled answer.
  bool Stalled() const { return stalled_.load(); }
  uint32_t KeepErrorBody() const { return _KeepErrorBody; }
  bool DirectRead() const { return _DirectRead.load() != 0; }
  bool HasDownloadWorker() const { return _DownloadThread != nullptr; }
  unsigned short Major() const { return _Major; }
  unsigned short Minor() const { return _Minor; }
  const char* UserAgent() const { return _UserAgent; }
  std::string Url() const { return _Url.GetUTF8(); }
  uint8_t PreventMark() const { return _PreventIgnoreCertErrors; }
  void SetScheme(int s) { _Scheme = s; }
  DWORD ConnectTimeout() const { return _ConnectTimeout; }
  DWORD SendTimeout() const { return _SendTimeout; }
  DWORD ReceiveTimeout() const { return _ReceiveTimeout; }
  const char* UserName() const { return _UserName; }
  const char* Password() const { return _Password; }
  QVNBwkDataQueue* Queue() const { return _DownloadQueue; }
  std::string HeaderValue(const char* name);
  int CallManageUserAgent(const char* t) { return ManageUserAgent(t); }
  // The URLs the driver keeps from one request to the next as found plain.
  std::string KeptUrls() const { return _UrlWithoutDots + " " + _UrlAsPreModified; }
  int CallPreModification(const char* url) {
    _Url = url;
    return PreModificationOnUrl();
  }
  int CallAfterSend(int* status, char** location, char** answer, LONGLONG* len) {
    std::string u = _Url.GetUTF8();
    return AfterSend(u.c_str(), "GET", status, 0, location, answer, len, nullptr);
  }
  void SetResponseBlock(const std::string& block);
  int Dialogs() const { return dialogs_; }
  // Results that the base DisplayDlg would be replaced with (-1: keep base).
  int dialogAnswer = -1;
  // Write failure injection: the Nth write (1-based) fails.
  int failWriteAt = 0;

  // Slots a transport fills.
  int Connect(const char* host, unsigned short port, int flags) override;
  int Connection(const char* url) override;
  int BeginSendRequest(int withLength, ULONGLONG totalLength, int chunked) override;
  int CloseRequest() override;
  int GetType() override { return type_; }
  int CloseConnection() override;
  int AnalysePath(const char* url, char** host, unsigned short* port, char** path, char** extra) override;
  int Authenticate(const char* url, int status, const char* block, LONGLONG length) override;
  int QVInternetReadFileNetwork(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) override;
  int QVHttpInternetWriteFile(const char* data, ULONGLONG length, DWORD& written) override;
  int QVInternetQueryDataAvailableNetwork(DWORD& available) override;
  int QVHttpOpenRequest(const char*, char*, const char**, DWORD) override { return 0; }
  int QVNHttpSetSecurityOptions() override { return 0; }
  int GetAndApplySecurityContext() override { return 0; }
  int RequestCreate(const char* verb, const char* path, const char* text, DWORD flags, const char** accept) override;
  int DisplayDlg(DWORD error) override;

 private:
  // Reads body bytes of the current answer under the lock.
  int ReadBody(char* out, size_t max, size_t* got);

  char type_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<ScriptedAnswer> script_;
  std::vector<std::string> requests_;
  std::string wire_;
  std::string head_;
  std::string inbound_;
  bool connected_ = false;
  std::atomic<bool> stalled_{false};
  std::string host_;
  unsigned short port_ = 0;
  int connects_ = 0;
  int closes_ = 0;
  int auths_ = 0;
  int dialogs_ = 0;
  int writes_ = 0;
  // Framing of the current body.
  int framing_ = 0;  // 0 none, 1 length, 2 chunked, 3 until the end
  size_t left_ = 0;
  size_t chunkLeft_ = 0;
  bool chunkDone_ = false;
  size_t delivered_ = 0;
  ScriptedAnswer current_;
  std::string verb_;
};

// A callback object that keeps copies of what it receives.
class ScriptedCallback : public ZEPHttpAsyncObject {
 public:
  struct Got {
    int result;
    uint64_t contentLength;
    uint32_t length;
    uint64_t total;
    std::string data;
  };
  bool asynchronous = true;
  bool chunked = false;
  std::vector<std::string> pieces;  // upload pieces, then an empty one
  int failReceiveAt = -1;

  bool IsChunkedSend() override { return chunked; }
  bool IsAsynchronous() override { return asynchronous; }
  HRESULT SendCallBack(int, ZEPHttpUploadRecord* record) override;
  HRESULT ReceiveCallBack(int, ZEPHttpDownloadChunkRecord* record) override;
  // Waits (bounded) until a record without data arrived.
  bool WaitForEnd(int ms = 5000);
  std::vector<Got> Records();

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  size_t next_ = 0;
  bool ended_ = false;
};

// Number of threads of this process whose name is `name`.
using kt7test::CountThreads;
