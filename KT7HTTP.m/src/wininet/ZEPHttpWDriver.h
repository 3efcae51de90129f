#pragma once
// The WinInet driver ('W'), the default transport of the client objects.
//
// It carries each request through WinInet in asynchronous mode: one session
// per user agent and one connection per host, port and session, both taken
// from the process-wide caches, one request handle per HTTP request, and a
// per-request AsyncInternetInfo that joins WinInet's completions to the
// waiting thread. Cookies, proxies, content decoding and the certificate
// and authentication dialogs are WinInet's business; the request life cycle
// is the driver base's.
//
// Connections are shared by every WinInet driver of the process, so nothing
// of one driver is put on them: their context is 0 and credentials go on the
// request handle only. The virtual operations after the base's keep a fixed
// order (the WinInet WebSocket driver derives from this class).
#include <atomic>
#include <cstdint>
#include <string>

#include "KT7Export.h"
#include "KT7WinInet.h"
#include "ZEPHttpDriverBase.h"

class AsyncInternetInfo;

// Request state bits of this driver (beside those of the base).
#define ZEPHTTP_WSTATE_REQUEST_OPEN 0x40u
#define ZEPHTTP_WSTATE_CREDENTIALS 0x10000000u

// Entry of the SecurityContext module: the client certificate to present, or
// null.
typedef PCCERT_CONTEXT (*ZEPHttpGetCertContextFn)();

class KT7_API ZEPHttpWDriver : public ZEPHttpDriverBase {
 public:
  ZEPHttpWDriver();
  ZEPHttpWDriver(const char* userAgent, short major, short minor);
  ~ZEPHttpWDriver() override;

  int Connect(const char* host, unsigned short port, int flags) override;
  int Connection(const char* url) override;
  int BeginSendRequest(int withLength, ULONGLONG totalLength, int chunked) override;
  int CloseRequest() override;
  int GetOptions(int option, void* buffer, LONGLONG* length) override;
  int SetOptions(int option, void* buffer, LONGLONG length) override;
  int GetType() override;
  int Cancel() override;
  int CloseConnection() override;
  int AnalysePath(const char* url, char** host, unsigned short* port, char** path, char** extraHeaders) override;
  int Authenticate(const char* url, int status, const char* block, LONGLONG length) override;
  int QVInternetReadFileNetwork(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) override;
  int GetRawResponseHeaders(char** block, ULONGLONG* length) override;
  int QVHttpInternetWriteFile(const char* data, ULONGLONG length, DWORD& written) override;
  int QVInternetQueryDataAvailableNetwork(DWORD& available) override;
  int QVHttpOpenRequest(const char* verb, char* path, const char** acceptTypes, DWORD flags) override;
  int QVNHttpSetSecurityOptions() override;
  int GetAndApplySecurityContext() override;
  int DisplayDlg(DWORD error) override;

  // Operations of this driver, after the base's.
  virtual int InitData();
  virtual int ReleaseData();
  virtual int QVInternetOpen();
  virtual int QVInternetConnect();
  virtual int ManageServerChange(const char* host, unsigned short port);
  virtual int PreForceOnline();
  virtual int CloseHandleSession(HINTERNET& handle);
  virtual int CloseHandleRequest(HINTERNET& handle);
  virtual int CloseHandleConnection(HINTERNET& handle);
  virtual int QVHttpSendRequestEx(INTERNET_BUFFERSA* buffers);
  virtual int QVHttpEndRequest();

  // The answer's body of `length` bytes lies whole in WinInet, none of it
  // read yet: reading it takes no wait. Asks without starting a call.
  bool BodyHeldWhole(DWORD length);

  // For the download worker: one read that fills the free part of its
  // block (`at`, `room`) and then `count` blocks beyond it (`ahead`,
  // `aheadRoom` bytes each) in turn, so that the large pieces WinInet takes
  // in go into the records' blocks without a copy in between. *read: the
  // bytes delivered in all. False, with nothing read, when this answer is
  // not read that way (direct-read mode, a stream of messages); the worker
  // then reads block by block. The result in *result as
  // QVInternetReadFileNetwork gives it (0 with nothing read at the end).
  bool ReadBodyAhead(char* at, DWORD room, char* const* ahead, int count, DWORD aheadRoom, DWORD& read, int* result);
  // For a caller that reads the answer itself (ZEPHTTP_OPTION_CALLER_READS):
  // one read into its buffer (`at`, `room`), filled as far as the bytes at
  // hand reach, WinInet's pieces going there without a copy in between.
  // The result as QVInternetReadFileNetwork gives it.
  int ReadBodyInto(char* at, DWORD room, DWORD& read);

 protected:
  int AddAuthentication();
  int ForceOnline(DWORD flags);
  void LoadSecurityContextLib();

  unsigned short _ServerPort;
  char* _ServerName;
  HINTERNET _Session;
  AsyncInternetInfo* _InternetInfo;
  DWORD _AccessType;
  DWORD _HttpDecoding;

  // Set once a server asked for a client certificate while the
  // SecurityContext module is there: https requests then present it.
  uint8_t _UseClientCertificate;
  // The security flags come from the caller (option 31), never from here.
  uint8_t _SecurityFlagsByCaller;
  // Pass of the current send loop (1 for the first), so that a send that
  // keeps failing is not turned into "retry" for ever.
  int _SendPass;
  // A request handle closed by CloseConnection while another thread was
  // inside a WinInet call on it; its owner only forgets it.
  std::atomic<HINTERNET> _AbortedRequest;
  // The previous request's state between InitData, which runs under the
  // process-wide computer-name mutex, and its disposal right after that
  // mutex is released; and a state kept from an earlier request, with its
  // events, for the next InitData to take.
  AsyncInternetInfo* _RetiredInfo = nullptr;
  AsyncInternetInfo* _SpareInfo = nullptr;
  // The parts of the URL that AnalysePath cracked last, for the URL as it
  // was given and the coding mode it was coded in: most requests of a
  // driver name the URL of the one before. A URL with user information is
  // never kept (its credentials do not stay in memory).
  struct CrackedUrl {
    bool valid = false;
    uint32_t mode = 0;
    std::string url;
    int scheme = 0;
    std::string host;
    unsigned short port = 0;
    std::string path;
  } _Cracked;
  // The session was the one the session cache gave for this driver's user
  // agent (found there or filed by this driver) when the cache's clean-up
  // count was _SessionCleanUps: while that count stays, the cache still
  // gives it, and EnsureSession need not ask again.
  bool _SessionCached = false;
  uint64_t _SessionCleanUps = 0;
  // The connection the connection cache gave (or took from this driver)
  // for host, port and session while its removal count was `removals`:
  // while that count stays, the cache still gives that connection for
  // them, and the next request to the same server need not look it up.
  struct KnownConnection {
    HINTERNET connection = nullptr;
    HINTERNET session = nullptr;
    unsigned short port = 0;
    uint64_t removals = 0;
    std::string host;
  } _KnownConnection;
  // The block of request-header lines of the last request, kept (wiped)
  // for the next one so that its room is not made again each time.
  std::string _HeaderBlock;
  // CloseRequest's copy of the URL for the answer's analysis, kept the same
  // way.
  std::string _AfterSendUrl;

 private:
  // Adds "Accept-Encoding: gzip, deflate" to a request-header table that
  // holds no "Accept-Encoding".
  void AddAcceptEncoding();
  // Closes a request handle of the given state (this driver's current one
  // or the one InitData retired).
  int CloseHandleRequestOf(HINTERNET& handle, AsyncInternetInfo* state);
  // Closes the request handle of the state InitData retired and lets the
  // state go: kept as the spare for the next request when nobody else
  // holds it, released otherwise.
  void DisposeRetiredState();
  // Waits for a pending call of the request; a time-out closes the request
  // so that WinInet no longer holds the caller's buffer or counters.
  HRESULT WaitRequestCall(DWORD timeout);
  // The read's end once WinInet answered ERROR_IO_PENDING (the state's
  // mutex held): the result, and 0 bytes read when it failed.
  HRESULT FinishPendingRead(DWORD& read);
  // One read of the body under the state's lock, into `at` and, with
  // `count` > 0, the buffers ahead of it; a pending read is waited for.
  HRESULT ReadUnderLock(char* at, DWORD room, char* const* ahead, DWORD count, DWORD aheadRoom, DWORD& read);
  // The session for the user agent is still the cached one; reopens it
  // otherwise.
  int EnsureSession();
};
