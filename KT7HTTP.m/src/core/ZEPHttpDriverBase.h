#pragma once
// The common base of the socket, TLS and WinInet drivers: it fills the
// step-by-step request interface of ZEPHttpDriver once for all of them
// (open, headers, the three send forms, streamed uploads in pieces with
// optional chunked framing, the options common to every driver, the binding
// of download and callback workers, the resend decision after a
// WinInet-style error, header queries and body reading) and leaves eleven
// operations (slots 50 to 60) to each concrete driver.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "KT7Export.h"
#include "KT7WinInet.h"
#include "ZEPHttpDriver.h"

class QVNBwkDataQueue;
class ZEPThreadHttpDownload;
class ZEPThreadHttpCallback;
class ZEPHttpRecordBound;
class ZEPBaseSock;

// Request state bits.
#define ZEPHTTP_STATE_CHUNKED_UPLOAD 0x1u
// With ZEPHTTP_STATE_CHUNKED_UPLOAD: the transport under the driver frames
// the chunks itself. The pieces then go to QVHttpInternetWriteFile as they
// lie, with no framing copy, and the body ends with the end of the request
// instead of a written final chunk.
#define ZEPHTTP_STATE_FRAMED_BELOW 0x2u
#define ZEPHTTP_STATE_HEAD_SENT 0x10u

// Largest upload piece: a chunk header, the piece and its CRLF fit 65,535
// bytes.
#define ZEPHTTP_UPLOAD_PIECE 65515

class KT7_API ZEPHttpDriverBase : public ZEPHttpDriver {
 public:
  ZEPHttpDriverBase();
  ZEPHttpDriverBase(const char* userAgent, unsigned short major, short minor);
  ~ZEPHttpDriverBase() override;

  // Slots of ZEPHttpDriver filled here.
  int OpenRequest(const char* verb, const char* url, int flags, const char** acceptTypes) override;
  int AddRequestHeaders(const char* lines, unsigned int modifier) override;
  int SendRequestAsync(int lengthFlag) override;
  int SendRequest(const char* body, LONGLONG length, int lengthFlag) override;
  int SendRequest(ZEPSysHttpStreamer* streamer) override;
  int SendRawData(const char* data, LONGLONG length) override;
  int GetResponseHeaders(char** text, LONGLONG* length, LONGLONG* index, unsigned int query, const char* name) override;
  int GetOptions(int option, void* buffer, LONGLONG* length) override;
  int SetOptions(int option, void* buffer, LONGLONG length) override;
  int Download(LONGLONG* size, char** body) override;
  int DownloadEx(int flags, LONGLONG* size, char** body, int* end) override;
  int GetThreads() override;
  int StartDLThread(bool start, long error) override;
  int StartCBThread(bool start, long error) override;
  int StartThreads(bool start, long error) override;
  int StopThreads() override;
  int ReleaseFromClient() override;
  int QVInternetQueryDataAvailable(DWORD& available) override;
  int QVInternetReadFile(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) override;
  int GetBody(int flags, LONGLONG* size, char** body) override;

  // Slots 50-60.
  virtual int QVInternetReadFileNetwork(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) = 0;
  virtual int GetRawResponseHeaders(char** block, ULONGLONG* length);
  virtual int QVHttpInternetWriteFile(const char* data, ULONGLONG length, DWORD& written) = 0;
  virtual int QVInternetQueryDataAvailableDLThread(DWORD& available);
  virtual int QVInternetQueryDataAvailableNetwork(DWORD& available) = 0;
  virtual int QVInternetReadFileDLThread(ULONGLONG* size, char** body, DWORD toRead, DWORD& read);
  virtual int QVHttpOpenRequest(const char* verb, char* path, const char** acceptTypes, DWORD flags) = 0;
  virtual int QVNHttpSetSecurityOptions() = 0;
  virtual int GetAndApplySecurityContext() = 0;
  virtual int RequestCreate(const char* verb, const char* path, const char* driverText, DWORD flags,
                            const char** acceptTypes);
  virtual int DisplayDlg(DWORD error);

  // Resend decision after a WinInet-style error: 0 asks for a resend;
  // otherwise the (converted) error is stored back and answered.
  int IsResendRequest(int& error);
  int IsResendRequestSimple(int error);

  unsigned short GetHttpMajor() const { return _Major; }
  unsigned short GetHttpMinor() const { return _Minor; }

  // Proxy settings of the socket drivers (process-wide).
  static char* _Proxy;
  static int _ProxyPort;
  static char* _SProxy;
  static int _SProxyPort;

 protected:
  friend class ZEPThreadHttpDownload;
  friend class ZEPThreadHttpCallback;
  // The TLS driver continues the state of a driver it replaces.
  friend class ZEPHttpSSLDriver;

  // Takes workers: a download worker outside direct-read mode, and a
  // callback worker when `withCallback` and a callback object is set.
  int TakeWorkers(bool withCallback);
  // Stops a worker still busy with the previous answer and waits for it;
  // a body it did not finish leaves the connection unusable.
  void SettlePreviousAnswer();
  // A body nobody read stays in a kept-alive connection: read a small one
  // away, close the connection for anything else.
  void DropUnreadBody();
  // Called by the download worker when it has finished with this driver.
  void DownloadWorkerDone(bool bodyComplete);
  void CallbackWorkerDone();
  // Waits until neither worker works for this driver any more.
  void WaitForWorkers(bool download, bool callback);
  // An answer whose body is refused while it is read: the workers are
  // stopped and let go, then the connection, left inside the answer, is
  // closed.
  void GiveUpTheAnswer();
  bool OnOwnCallbackWorker() const;
  // The answer's body, of known length and small enough for one record,
  // lies whole in the transport's receive buffer, and only this driver
  // reads the records.
  bool BodyWhollyBuffered();
  bool IsSocketKind();

  uint32_t _RequestState;
  uint8_t _FinalChunk;
  uint8_t _Closed;
  // Set while the send loop waits for the answer of a request it can send
  // again whole (its text, and a body the call holds or a streamer that
  // rewinds): a transport that finds its reused connection closed before
  // any byte of the answer may then ask for a resend (ERROR_INTERNET_FORCE_RETRY).
  uint8_t _MayResend;
  void* _DriverSpecific;
  std::atomic<uint8_t> _DLStarted;
  std::atomic<uint8_t> _CBStarted;
  ZEPThreadHttpDownload* _DownloadThread;
  ZEPThreadHttpCallback* _CallbackThread;
  int _HasBody;
  int _Scheme;
  DWORD _SecurityFlags;
  HWND _ParentWindow;
  void* _ClientCertEntry;
  char* _ResponseHeader;
  LONGLONG _ResponseHeaderLen;
  char* _ResponseHeader2;
  LONGLONG _ResponseHeader2Len;
  char* _HostText;
  LONGLONG _HostLen;
  unsigned short _DefaultPort;
  unsigned short _Major;
  unsigned short _Minor;
  QVNBwkDataQueue* _DownloadQueue;
  // The bound of the records in _DownloadQueue when this driver pops them
  // itself: the download worker waits there instead of reading the whole
  // answer into memory ahead of a caller that reads it slower.
  std::shared_ptr<ZEPHttpRecordBound> _DownloadBound;
  ZEPBaseSock* _Hdl;
  ZEPBaseSock* _Hdl2;
  uint8_t _PreventIgnoreCertErrors;

 private:
  // The workers' activity, so that the driver can wait for them (a lock
  // and the fields it guards, in ZEPHttpDriverBaseInternal.h).
  struct WorkerState;
  std::unique_ptr<WorkerState> _Workers;
  // The answer body was given to the download worker. Only the thread that
  // drives the request reads and writes it.
  bool _DLHanded = false;
  // The current answer's body was read to its end by a whole-body read (a
  // verb in body mode 1, Download): a later streaming read finds the end
  // there, not a body cut short.
  bool _BodyReadWhole = false;
  // ZEPHTTP_OPTION_CALLER_READS was asked for, and the current answer is
  // read so (direct-read mode for that reason, not for a missing pool).
  bool _CallerReads = false;
  bool _ReadByCaller = false;
  // The copy of _ResponseHeader last handed out whole (query 22), the block
  // it was taken from and its length. While AfterSend holds the lines of
  // that very copy (_AnswerLines), a search by name looks them up there
  // instead of walking the block again: the copy has the block's bytes,
  // only perhaps with names in another case, which no search tells apart.
  // Forgotten whenever a new block comes (OpenRequest, the raw header read).
  const char* _HeaderCopy = nullptr;
  const char* _HeaderCopyOf = nullptr;
  size_t _HeaderCopyLength = 0;
  // DownloadEx into the caller's buffer (ZEPHTTP_BODY_INTO_CALLER).
  int DownloadInto(LONGLONG* size, char* at, int* end);
  // The answer about to be handed to the download worker is read by the
  // caller instead (see ZEPHTTP_OPTION_CALLER_READS).
  bool CallerReadsThisAnswer();
  static constexpr ULONGLONG kCallerReadsFrom = 8ull << 20;
};
