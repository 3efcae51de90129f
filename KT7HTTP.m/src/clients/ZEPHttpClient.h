#pragma once
// The client objects: the entry of the HTTP stack for the rest of the
// library and for its callers.
//
// A client owns one reference to a driver and, before every request,
// chooses the driver kind from the URL scheme (DRIVERSWITCH): the WinInet
// drivers by default, the library's own socket, TLS and WebSocket drivers
// when the environment variable HTTPDriver is set. It forwards every verb
// and every step-by-step operation to its driver.
//
// ZEPHttpAsyncClient is the asynchronous form (answers may reach a callback
// object), ZEPHttpClient the synchronous one, and ZEPHttpFileClient a
// ZEPHttpClient that answers Get/DownloadEx from a local file.
//
// The 38 virtual operations keep a fixed order that callers built against
// this interface rely on; do not insert new ones in the middle.
//
// A client is used by one thread at a time. Copies share the driver and the
// callback object, each copy holding its own reference.
//
// Calling it:
//  - Results: 0 is success. A final HTTP status outside 200..399 comes back
//    negated (a 404 gives -404) unless a callback object is set. Transport
//    failures are HRESULTs (KT7WinError.h): 0x80070000 plus the WinInet
//    error, e.g. 0x80072EFD connection refused, 0x80072EE7 name not
//    resolved, 0x80072EE2 time-out, 0x80072EE5 invalid URL; the small
//    negative codes -1 (no driver or missing argument), -2 (URL not
//    understood), -4 and -7 (answer not readable) come from the drivers;
//    an offline process (ZEPHttpSetExitMode called, the "offline" process
//    argument, or no network for a host that is not loopback) gets
//    E_INVALIDARG (0x80070057) before anything is sent.
//  - `flags` are WinInet request flags; the ones the drivers act on are
//    ZEPHTTP_FLAG_NO_AUTO_REDIRECT (do not follow redirects),
//    ZEPHTTP_FLAG_NO_AUTH (do not answer authentication challenges) and
//    ZEPHTTP_FLAG_KEEP_CONNECTION (ZEPHttpDriver.h); 0 is the usual value.
//  - `format` is a tagTypeFormat (ZEPHttpDriver.h): the Content-Type of
//    the body, ZEPHTTP_FORMAT_NO_BODY for none.
//  - `answer` / `body` out: a heap block of `answerLength` bytes plus a
//    terminating NUL, the caller's to free with free(); null when there is
//    no body. `connectionKept` (may be null) tells whether the connection
//    stays open for the next request.
//  - GetResponseHeaders takes a WinInet query number (HTTP_QUERY_STATUS_CODE,
//    HTTP_QUERY_CONTENT_LENGTH, HTTP_QUERY_RAW_HEADERS_CRLF, or
//    HTTP_QUERY_CUSTOM with `name`), from KT7WinInet.h, which this header
//    includes; `index` (may be null) walks repeated headers. The text is a
//    heap block freed with free().
#include <sys/stat.h>

#include "KT7Export.h"
#include "KT7WinInet.h"
#include "KT7WinTypes.h"
#include "QVNSysStdioFile.h"
#include "ZEPHttpDriver.h"

class ZEPHttpDriver;
class ZEPHttpAsyncObject;
class ZEPSysHttpStreamer;

// The external driver factory that the suite's group module may register
// (through its entry QVNLoadHttpDriver): a new driver holding one reference,
// or null.
typedef ZEPHttpDriver* (*ZEPHttpDriverFactory)(const char* userAgent, unsigned short major, unsigned short minor);
// The group module's entry: called with the client name and the address of
// the factory slot, under the client mutex.
typedef int (*ZEPHttpLoadHttpDriverEntry)(const char* clientName, ZEPHttpDriverFactory* factorySlot);

class KT7_API ZEPHttpAsyncClient {
 public:
  ZEPHttpAsyncClient();
  // Takes over the caller's reference to `driver`; this client never
  // switches drivers.
  ZEPHttpAsyncClient(ZEPHttpDriver* driver, bool unused);
  // Asks the external factory registered by the group module first.
  ZEPHttpAsyncClient(const char* clientName, const char* userAgent, unsigned short major, unsigned short minor,
                     bool unused);
  ZEPHttpAsyncClient(const char* userAgent, unsigned short major, unsigned short minor, bool unused);
  ZEPHttpAsyncClient(const ZEPHttpAsyncClient& other);
  ZEPHttpAsyncClient& operator=(const ZEPHttpAsyncClient& other);

  // Slot 0.
  virtual ~ZEPHttpAsyncClient();
  // Slots 1-2 (1 is the historical spelling, kept for its callers).
  virtual int SetAsycObject(ZEPHttpAsyncObject* object);
  virtual int SetAsyncObject(ZEPHttpAsyncObject* object);
  // Slots 3-4.
  virtual int Connect(const char* host, unsigned short port, int flags);
  virtual int Connection(const char* url);
  // Slots 5-26: the verbs. Answers are heap blocks freed with free.
  virtual int Get(const char* url, int flags, int* connectionKept);
  virtual int Get(const char* url, int flags, char** answer, int* answerLength, int* connectionKept);
  virtual int GetSegment(const char* url, int flags, int mode, long offset, LONGLONG length, int* connectionKept);
  virtual int GetSegment(const char* url, int flags, int mode, long offset, LONGLONG length, char** answer,
                         int* answerLength, int* connectionKept);
  virtual int Post(const char* url, int flags, int format, ZEPSysHttpStreamer* streamer, int* connectionKept);
  virtual int Post(const char* url, int flags, int format, ZEPSysHttpStreamer* streamer, int* connectionKept,
                   char** answer, int* answerLength);
  virtual int Post(const char* url, int flags, int format, int* connectionKept);
  virtual int Post(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept);
  virtual int Post(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
                   char** answer, int* answerLength);
  virtual int Put(const char* url, int flags, int format, int* connectionKept);
  virtual int Put(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
                  char** answer, int* answerLength);
  virtual int Patch(const char* url, int flags, int format, int* connectionKept);
  virtual int Patch(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
                    char** answer, int* answerLength);
  // The stat pointer value 1 asks for the request without a record.
  virtual int Head(const char* url);
  virtual int Head(const char* url, struct stat* record);
  virtual int Head64(const char* url);
  virtual int Head64(const char* url, struct stat64* record);
  virtual int Options(const char* url, int flags);
  virtual int Delete(const char* url, int flags, int* connectionKept);
  virtual int Delete(const char* url, int flags, char** answer, int* answerLength, int* connectionKept);
  virtual int Link(const char* url, int flags, int* connectionKept);
  virtual int Link(const char* url, int flags, char** answer, int* answerLength, int* connectionKept);
  // Slots 27-35: the step-by-step request.
  virtual int OpenRequest(const char* verb, const char* url, int flags, const char** acceptTypes);
  virtual int AddRequestHeaders(const char* lines, unsigned int modifier);
  virtual int SendRequest(const char* body, LONGLONG length);
  virtual int SendRawData(const char* data, LONGLONG length);
  virtual int CloseRequest();
  virtual int GetResponseHeaders(char** text, LONGLONG* length, LONGLONG* index, unsigned int query, const char* name);
  virtual int DownloadEx(int flags, LONGLONG* size, char** body, int* end);
  virtual int GetOptions(int option, void* buffer, LONGLONG* length);
  virtual int SetOptions(int option, void* buffer, LONGLONG length);
  // Slot 36: E_FAIL here; the synchronous client forwards it.
  virtual int Download(LONGLONG* size, char** body);

  int Cancel();

 protected:
  // Slot 37: picks the driver for `url` (see the source for the rules).
  virtual int DRIVERSWITCH(const char* url);

  ZEPHttpDriver* _Driver;
  ZEPHttpAsyncObject* _AsyncObject;
  uint32_t _KeepErrorBody;
  uint8_t _NoSwitch;

 private:
  void Init(const char* userAgent, unsigned short major, unsigned short minor, bool unused);
  void ExecuteBuildHttpDriver(const char* userAgent, unsigned short major, unsigned short minor);
  static int GetLoadExternHttpDriver(const char* clientName);
  // Shared by the verbs: the switch, the callback object and the flags.
  int PrepareVerb(const char* url);
  void CopyFrom(const ZEPHttpAsyncClient& other);
};

class KT7_API ZEPHttpClient : public ZEPHttpAsyncClient {
 public:
  ZEPHttpClient();
  ZEPHttpClient(ZEPHttpDriver* driver, bool unused);
  ZEPHttpClient(const char* clientName, const char* userAgent, unsigned short major, unsigned short minor);
  ZEPHttpClient(const char* userAgent, unsigned short major, unsigned short minor);
  ZEPHttpClient(const ZEPHttpClient& other) = default;
  ZEPHttpClient& operator=(const ZEPHttpClient& other) = default;
  ~ZEPHttpClient() override;

  int Download(LONGLONG* size, char** body) override;

  using ZEPHttpAsyncClient::SendRequest;
  // Declares the body length, or "Transfer-Encoding: chunked" with a
  // nonzero `chunked`, before SendRawData pieces.
  int BeginSendRequest(int chunked, LONGLONG length);
  int SendRequest(ZEPSysHttpStreamer* streamer);
  const char* GetLastRedirectUrl();
  // The driver's type letter ('W', 'D', 's', 'Z', 'z'), -1 without driver.
  int GetType();
  int Cancel();
};

class KT7_API ZEPHttpFileClient : public ZEPHttpClient {
 public:
  // The arguments are accepted for the callers that pass them.
  ZEPHttpFileClient();
  ZEPHttpFileClient(const char* userAgent, unsigned short major, unsigned short minor);
  ZEPHttpFileClient(const char* clientName, const char* userAgent, unsigned short major, unsigned short minor);
  // A copy gets an empty descriptor: a stream has one owner.
  ZEPHttpFileClient(const ZEPHttpFileClient& other);
  ZEPHttpFileClient& operator=(const ZEPHttpFileClient& other);
  ~ZEPHttpFileClient() override;

  int Connect(const char* host, unsigned short port, int flags) override;
  int Connection(const char* url) override;
  // Opens the local file named by `url` (a path, taken as it stands).
  int Get(const char* url, int flags, int* connectionKept) override;
  int Get(const char* url, int flags, char** answer, int* answerLength, int* connectionKept) override;
  int GetSegment(const char* url, int flags, int mode, long offset, LONGLONG length, char** answer, int* answerLength,
                 int* connectionKept) override;
  int Post(const char* url, int flags, int format, ZEPSysHttpStreamer* streamer, int* connectionKept, char** answer,
           int* answerLength) override;
  int Post(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
           char** answer, int* answerLength) override;
  int Put(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept, char** answer,
          int* answerLength) override;
  int Patch(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
            char** answer, int* answerLength) override;
  int Head(const char* url, struct stat* record) override;
  int Head64(const char* url, struct stat64* record) override;
  int Delete(const char* url, int flags, char** answer, int* answerLength, int* connectionKept) override;
  int Link(const char* url, int flags, char** answer, int* answerLength, int* connectionKept) override;
  int OpenRequest(const char* verb, const char* url, int flags, const char** acceptTypes) override;
  int AddRequestHeaders(const char* lines, unsigned int modifier) override;
  int SendRequest(const char* body, LONGLONG length) override;
  int SendRawData(const char* data, LONGLONG length) override;
  int CloseRequest() override;
  int GetResponseHeaders(char** text, LONGLONG* length, LONGLONG* index, unsigned int query, const char* name) override;
  // Reads the opened file: everything (the body grows as needed), or one
  // piece per call with flag 0x1000. An empty result tells that the file
  // is exhausted.
  int DownloadEx(int flags, LONGLONG* size, char** body, int* end) override;
  int GetOptions(int option, void* buffer, LONGLONG* length) override;
  int SetOptions(int option, void* buffer, LONGLONG length) override;
  int Download(LONGLONG* size, char** body) override;

  using ZEPHttpClient::Head;
  using ZEPHttpClient::Head64;
  using ZEPHttpClient::Get;
  using ZEPHttpClient::GetSegment;
  using ZEPHttpClient::Post;
  using ZEPHttpClient::Put;
  using ZEPHttpClient::Patch;
  using ZEPHttpClient::Delete;
  using ZEPHttpClient::Link;
  using ZEPHttpClient::SendRequest;
  // -666: no driver kind answers here.
  int GetType();

 private:
  QVNSysFileDescriptor _File;
  LONGLONG _FileSize;
};
