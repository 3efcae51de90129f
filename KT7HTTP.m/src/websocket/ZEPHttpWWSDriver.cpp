// The WebSocket driver over WinInet: the upgrade in QVHttpOpenRequest,
// sends through HttpWebSocketSend, the peer's messages read as a stream
// through the WinInet driver's reading path.
#include "ZEPHttpWWSDriver.h"

#include <strings.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "KT7LocksInternal.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "QVNSysTrace.h"
#include "ZEPEvent.h"
#include "ZEPHttpAsyncInternetInfo.h"
#include "ZEPHttpCaches.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPHttpToolsInternal.h"
#include "ZEPMutex.h"
#include "ZEPThrLibraryManager.h"

namespace {

const HRESULT kDisconnected = static_cast<HRESULT>(0x80072F83u);
const HRESULT kTimeout = static_cast<HRESULT>(0x80072EE2u);  // ERROR_INTERNET_TIMEOUT
// What the download worker may have read that the reader has not taken.
const uint64_t kReadAhead = 8ull << 20;

inline DWORD Bounded(DWORD timeout) { return zephttp::BoundedWinInetWait(timeout); }
inline int WaitMs(DWORD ms) { return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms); }
inline HRESULT AsHResult(int r) {
  return r > 0 ? static_cast<HRESULT>(0x80070000u | (static_cast<unsigned>(r) & 0xFFFFu)) : r;
}

// WinInet's WebSocket calls, looked up once per process.
typedef HINTERNET (*CompleteUpgradeFn)(HINTERNET, DWORD_PTR);
typedef BOOL (*SendFn)(HINTERNET, WINHTTP_WEB_SOCKET_BUFFER_TYPE, PVOID, DWORD);
typedef BOOL (*ReceiveFn)(HINTERNET, PVOID, DWORD, DWORD*, WINHTTP_WEB_SOCKET_BUFFER_TYPE*);
typedef BOOL (*CloseFn)(HINTERNET, USHORT, PVOID, DWORD);
typedef BOOL (*QueryCloseStatusFn)(HINTERNET, USHORT*, PVOID, DWORD, DWORD*);

struct WebSocketCalls {
  CompleteUpgradeFn completeUpgrade = nullptr;
  SendFn send = nullptr;
  ReceiveFn receive = nullptr;  // looked up with the others; reading goes through the request
  CloseFn close = nullptr;
  CloseFn shutdown = nullptr;
  QueryCloseStatusFn queryCloseStatus = nullptr;
  HRESULT result = ZEPHTTP_E_NO_WEBSOCKET;
};

const WebSocketCalls& Calls() {
  static const WebSocketCalls calls = [] {
    WebSocketCalls c;
    auto get = [](const char* name) { return ZEPThrLibraryManager::GetFunctionAddress("wininet", name); };
    c.completeUpgrade = reinterpret_cast<CompleteUpgradeFn>(get("HttpWebSocketCompleteUpgrade"));
    c.send = reinterpret_cast<SendFn>(get("HttpWebSocketSend"));
    c.receive = reinterpret_cast<ReceiveFn>(get("HttpWebSocketReceive"));
    c.close = reinterpret_cast<CloseFn>(get("HttpWebSocketClose"));
    c.shutdown = reinterpret_cast<CloseFn>(get("HttpWebSocketShutdown"));
    c.queryCloseStatus = reinterpret_cast<QueryCloseStatusFn>(get("HttpWebSocketQueryCloseStatus"));
    bool all = c.completeUpgrade && c.send && c.receive && c.close && c.shutdown && c.queryCloseStatus;
    c.result = all ? 0 : ZEPHTTP_E_NO_WEBSOCKET;
    return c;
  }();
  return calls;
}

inline HRESULT Missing() { return Calls().result; }

// The asynchronous state of this driver: the WinInet driver's, plus the
// WebSocket handle and what its calls need. Sends, shutdowns and closes of
// the WebSocket complete on an event of their own, so that they never wake
// (nor are woken by) a read of the download worker on the request.
class WebSocketState : public AsyncInternetInfo {
 public:
  explicit WebSocketState(unsigned int requestId) : AsyncInternetInfo(requestId) {
    _Type = ZEPHTTP_ASYNC_ASYNCHRONOUS;
    _SocketEvent = CreateZEPEvent(0);
  }
  ~WebSocketState() override {
    // The WebSocket goes before the request it was upgraded from.
    if (_HdlWebSocket) {
      InternetSetStatusCallbackW(_HdlWebSocket, nullptr);
      InternetCloseHandle(_HdlWebSocket);
      _HdlWebSocket = nullptr;
    }
    DeleteZEPEvent(_SocketEvent);
  }

  // Under _SendMutex: the event reset and the result cleared before a call.
  void BeginSocketCall() KT7_REQUIRES(_SendMutex) {
    _SocketResult.store(0);
    ResetZEPEvent(_SocketEvent);
  }
  // The outcome of a call that pended: its result, or the time-out.
  HRESULT WaitSocketCall(DWORD milliseconds) {
    int w = WaitForSingleEvent(_SocketEvent, WaitMs(milliseconds));
    HRESULT r = w == ZEPEVENT_SIGNALED ? _SocketResult.load() : (w == ZEPEVENT_TIMEOUT ? kTimeout : E_FAIL);
    ResetZEPEvent(_SocketEvent);
    return r;
  }

  std::atomic<HINTERNET> _HdlWebSocket{nullptr};
  // The last WebSocket made, kept after its handle is given up, so that a
  // late completion of its calls is never taken for one of the request.
  std::atomic<HINTERNET> _LastWebSocket{nullptr};
  ZEPMutex _SendMutex;
  ZEPEvent* _SocketEvent = nullptr;
  std::atomic<HRESULT> _SocketResult{0};
};

inline WebSocketState* StateOf(AsyncInternetInfo* info) { return static_cast<WebSocketState*>(info); }

// The SIDL request path "/equorix/SidlChunked" (also under "/equorix/yav/")
// has a WebSocket end point of its own, "/equorix/SidlChunkedWS". Only the
// path is looked at, never the query, and a path naming that end point
// already stays as it is.
std::string WebSocketPath(const char* path) {
  std::string p = path ? path : "";
  size_t queryAt = p.find('?');
  std::string head = p.substr(0, queryAt);
  static const char* const kPrefixes[] = {"/equorix/yav/SidlChunked", "/equorix/SidlChunked"};
  for (const char* prefix : kPrefixes) {
    size_t at = head.find(prefix);
    if (at == std::string::npos) continue;
    size_t after = at + strlen(prefix);
    if (p.compare(after, 2, "WS") == 0) return p;
    return p.substr(0, at) + "/equorix/SidlChunkedWS" + p.substr(after);
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Status callback.

void ZEPHttpWWSDriverStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD infoLength) {
  if (!handle || ZEPHttpIsOnExit()) return;
  auto* state = reinterpret_cast<WebSocketState*>(context);
  if (!state) {
    inetCallBackFn(handle, context, status, info, infoLength);
    return;
  }
  auto* result = static_cast<INTERNET_ASYNC_RESULT*>(info);
  bool hasResult = result && infoLength >= sizeof(INTERNET_ASYNC_RESULT);
  if (status == INTERNET_STATUS_HANDLE_CREATED) {
    state->_Result.store(0);
    if (!hasResult) {
      state->_Result.store(ZEPHTTP_ASYNC_NO_INFO);
    } else if (!result->dwResult) {
      state->_Result.store(static_cast<HRESULT>(0x80070000u | result->dwError));
    } else {
      HINTERNET created = reinterpret_cast<HINTERNET>(result->dwResult);
      switch (state->_PendingOperation.load()) {
        case ZEPHTTP_ASYNC_OP_CONNECT:
          state->_Hdl = created;
          break;
        case ZEPHTTP_ASYNC_OP_REQUEST:
          state->_HdlRequest = created;
          break;
        case ZEPHTTP_ASYNC_OP_END:  // the upgrade
          state->_LastWebSocket.store(created);
          state->_HdlWebSocket.store(created);
          break;
        default:
          break;
      }
    }
    SetZEPEvent(state->_HandleEvent);
    return;
  }
  if (status == INTERNET_STATUS_REQUEST_COMPLETE &&
      (handle == state->_HdlWebSocket.load() || handle == state->_LastWebSocket.load())) {
    // A send, shutdown or close of the WebSocket.
    HRESULT r = 0;
    if (!hasResult)
      r = ZEPHTTP_ASYNC_NO_INFO;
    else if (result->dwError)
      r = static_cast<HRESULT>(0x80070000u | result->dwError);
    state->_SocketResult.store(r);
    SetZEPEvent(state->_SocketEvent);
    return;
  }
  // The request's own notifications (its reads among them) are those of
  // the WinInet driver.
  inetCallBackFn(handle, context, status, info, infoLength);
}

// ---------------------------------------------------------------------------
// Construction.

struct ZEPHttpWWSDriver::ReadAhead {
  kt7::Mutex lock;
  // Told when the reader took bytes, and when the worker is to stop waiting.
  kt7::CondVar taken;
  uint64_t read KT7_GUARDED_BY(lock) = 0;   // by the download worker
  uint64_t takenBytes KT7_GUARDED_BY(lock) = 0;  // by the reader
  bool stop KT7_GUARDED_BY(lock) = false;
};

ZEPHttpWWSDriver::ZEPHttpWWSDriver() : ZEPHttpWWSDriver(nullptr, 1, 1) {}

ZEPHttpWWSDriver::ZEPHttpWWSDriver(const char* userAgent, short major, short minor)
    : ZEPHttpWDriver(userAgent, major, minor),
      _BufferType(WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE),
      _ReadAhead(new ReadAhead) {
  Calls();
  TraceLine("[%08u]ZEPHttpWWSDriver::ZEPHttpWWSDriver (%p)", ZEPHTTP_ID(), static_cast<void*>(this));
  // The state lives as long as the driver (a cancel drops it; the next
  // request makes a new one).
  _InternetInfo = new (std::nothrow) WebSocketState(ZEPHTTP_ID());
  FreeCurrentPiece();
}

ZEPHttpWWSDriver::~ZEPHttpWWSDriver() {
  if (Missing() == 0) {
    TraceLine("[%08u]ZEPHttpWWSDriver::~ZEPHttpWWSDriver (%p)", ZEPHTTP_ID(), static_cast<void*>(this));
    CloseWebSocket(true);
    if (_InternetInfo) CloseHandleRequest(_InternetInfo->_HdlRequest);
    TraceLine("[%08u]\tZEPHttpWWSDriver::ReleaseData (%p)", ZEPHTTP_ID(), static_cast<void*>(this));
  }
  FreeCurrentPiece();
  // The events go with the state, the header and host texts with the base.
}

int ZEPHttpWWSDriver::GetType() {
  TraceLine("[%08u]\tZEPHttpWWSDriver::GetType Z", ZEPHTTP_ID());
  return 'Z';
}

// ---------------------------------------------------------------------------
// Closing the WebSocket.

void ZEPHttpWWSDriver::StopWaitingForReader() {
  ReadAhead& a = *_ReadAhead;
  {
    kt7::MutexLock lock(a.lock);
    a.stop = true;
  }
  a.taken.NotifyAll();
}

void ZEPHttpWWSDriver::WaitForReader() {
  ReadAhead& a = *_ReadAhead;
  kt7::MutexLock lock(a.lock);
  while (!a.stop && a.read > a.takenBytes && a.read - a.takenBytes >= kReadAhead) {
    a.taken.WaitFor(a.lock, std::chrono::milliseconds(100));
    WebSocketState* state = StateOf(_InternetInfo);
    if (!state || !state->_HdlWebSocket.load()) break;
  }
}

void ZEPHttpWWSDriver::CloseWebSocket(bool closeHandle) {
  StopWaitingForReader();
  WebSocketState* state = StateOf(_InternetInfo);
  if (!state || Missing()) return;
  HINTERNET socket = state->_HdlWebSocket.load();
  if (!socket) return;
  const WebSocketCalls& ws = Calls();
  bool ended = false;
  {
    ZEPMutexLocker lock(state->_SendMutex);
    state->BeginSocketCall();
    HRESULT r = 0;
    if (!ws.shutdown(socket, 1000, nullptr, 0)) {
      DWORD e = GetLastError();
      r = e == ERROR_IO_PENDING ? state->WaitSocketCall(_SendTimeout) : static_cast<HRESULT>(0x80070000u | e);
    }
    TraceLine("[%08u]\tZEPHttpWWSDriver::CloseWebSocket (HttpWebSocketShutdown 0x%x)", ZEPHTTP_ID(),
              static_cast<unsigned>(r));
    // The close handshake ends with the peer's close frame, which also ends
    // the reading of the stream.
    state->BeginSocketCall();
    r = 0;
    if (!ws.close(socket, 1000, nullptr, 0)) {
      DWORD e = GetLastError();
      r = e == ERROR_IO_PENDING ? state->WaitSocketCall(_ReceiveTimeout) : static_cast<HRESULT>(0x80070000u | e);
    }
    ended = r == 0;
    USHORT closeStatus = 0;
    DWORD used = 0;
    char reason[128];
    if (ws.queryCloseStatus(socket, &closeStatus, reason, sizeof reason, &used))
      TraceLine("[%08u]\tZEPHttpWWSDriver::CloseWebSocket (peer's close status %u)", ZEPHTTP_ID(), closeStatus);
    if (r != 0 && _Trace)
      _Trace->Warning("[%08u]\tZEPHttpWWSDriver::CloseWebSocket (HttpWebSocketClose Error 0x%x)", ZEPHTTP_ID(),
                      static_cast<unsigned>(r));
  }
  // A reader still waiting on the request (the peer never answered) is
  // woken by closing the request under it.
  if (!ended) CloseConnection();
  if (closeHandle) {
    socket = state->_HdlWebSocket.exchange(nullptr);
    if (socket) {
      InternetSetStatusCallbackW(socket, nullptr);
      InternetCloseHandle(socket);
    }
  }
}

// ---------------------------------------------------------------------------
// Request life cycle.

int ZEPHttpWWSDriver::OpenRequest(const char* verb, const char* url, int flags, const char** acceptTypes) {
  if (HRESULT m = Missing()) return m;
  // The previous WebSocket ends first, so that its reader lets go.
  CloseWebSocket(true);
  return ZEPHttpWDriver::OpenRequest(verb, url, flags, acceptTypes);
}

int ZEPHttpWWSDriver::Connection(const char* url) {
  if (HRESULT m = Missing()) return m;
  return ZEPHttpWDriver::Connection(url);
}

int ZEPHttpWWSDriver::AnalysePath(const char* url, char** host, unsigned short* port, char** path,
                                  char** extraHeaders) {
  if (HRESULT m = Missing()) return m;
  // The handshake of ws:// (wss://) is an http:// (https://) request.
  std::string u = url ? url : "";
  if (u.size() >= 5 && strncasecmp(u.c_str(), "ws://", 5) == 0)
    u = "http://" + u.substr(5);
  else if (u.size() >= 6 && strncasecmp(u.c_str(), "wss://", 6) == 0)
    u = "https://" + u.substr(6);
  return ZEPHttpWDriver::AnalysePath(url ? u.c_str() : nullptr, host, port, path, extraHeaders);
}

int ZEPHttpWWSDriver::InitData() {
  if (HRESULT m = Missing()) return m;
  TraceLine("[%08u]\tZEPHttpWWSDriver::InitData (%p)", ZEPHTTP_ID(), static_cast<void*>(this));
  if (!_InternetInfo) {
    // Dropped by a cancel.
    _InternetInfo = new (std::nothrow) WebSocketState(ZEPHTTP_ID());
    if (!_InternetInfo)
      return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWWSDriver::InitData", "Cannot create InternetInfo", E_FAIL);
  }
  WebSocketState* state = StateOf(_InternetInfo);
  if (!state->_Event || !state->_CloseEvent || !state->_HandleEvent || !state->_SocketEvent)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWWSDriver::InitData", "CreateEvent ", E_INVALIDARG);
  if (!_DownloadThread && !_DirectRead.load()) GetThreads();
  if (_Request) {
    state->SetRequest(_Request, &_Request->_ConnectionClosed);
    _Request->_ConnectionClosed.store(0);
  }
  ResetZEPEvent(state->_Event);
  ResetZEPEvent(state->_CloseEvent);
  ResetZEPEvent(state->_HandleEvent);
  FreeCurrentPiece();
  return 0;
}

int ZEPHttpWWSDriver::ReleaseData() {
  if (HRESULT m = Missing()) return m;
  TraceLine("[%08u]\tZEPHttpWWSDriver::ReleaseData (%p)", ZEPHTTP_ID(), static_cast<void*>(this));
  return 0;
}

int ZEPHttpWWSDriver::QVHttpOpenRequest(const char* verb, char* path, const char** acceptTypes, DWORD flags) {
  (void)verb;
  if (HRESULT m = Missing()) return m;
  const unsigned id = ZEPHTTP_ID();
  std::string target = WebSocketPath(path);
  TraceLine("[%08u]\tZEPHttpWWSDriver::WSHttpOpenRequest (Host to connect : %s Port to connect : %d)", id,
            _ServerName ? _ServerName : "null", _ServerPort);
  WebSocketState* state = StateOf(_InternetInfo);
  if (!state) return ReturnHR(id, _Trace, "ZEPHttpWWSDriver::QVHttpOpenRequest", "(No _InternetInfo)", kDisconnected);
  if (!state->_Hdl)
    return ReturnHR(id, _Trace, "ZEPHttpWWSDriver::QVHttpOpenRequest", "_InternetInfo->_Hdl == NULL", E_FAIL);
  CloseWebSocket(true);
  CloseHandleRequest(state->_HdlRequest);
  _RequestState &= ~ZEPHTTP_STATE_CHUNKED_UPLOAD;
  _HasBody = 1;
  DWORD all = flags | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT;
  if (_Scheme == INTERNET_SCHEME_HTTPS) all |= INTERNET_FLAG_SECURE;

  HINTERNET request = nullptr;
  {
    ZEPMutexLocker lock(state->_Mutex);
    state->BeginOperation(ZEPHTTP_ASYNC_OP_REQUEST, state->_HandleEvent);
    request = HttpOpenRequestA(state->_Hdl, "GET", target.c_str(), nullptr, nullptr, acceptTypes, all,
                               reinterpret_cast<DWORD_PTR>(state));
    if (!request) {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING)
        return ReturnGetLastError(_Trace, false,
                                  "[%08u]\tZEPHttpWWSDriver::WSHttpOpenRequest (HttpOpenRequestA Error 0x%x)", id, e);
      TraceLine("[%08u]\tZEPHttpWWSDriver::WSHttpOpenRequest : Request is null (wait)", id);
      HRESULT w = state->WaitOperation(state->_HandleEvent, Bounded(_ConnectTimeout));
      request = state->_HdlRequest;
      if (!request)
        return ReturnHR(id, _Trace, "ZEPHttpWWSDriver::WSHttpOpenRequest", "HttpOpenRequestA (wait)",
                        w ? AsHResult(w) : E_FAIL);
    }
    state->_HdlRequest = request;
    QVNSysSetHdlRequest(request, _Trace, id);
  }
  // The handshake honours the driver's time-outs.
  const DWORD timeouts[][2] = {{INTERNET_OPTION_RECEIVE_TIMEOUT, _ReceiveTimeout},
                               {INTERNET_OPTION_SEND_TIMEOUT, _SendTimeout},
                               {INTERNET_OPTION_CONNECT_TIMEOUT, _ConnectTimeout}};
  for (const auto& t : timeouts) {
    DWORD v = t[1];
    if (!InternetSetOptionA(request, t[0], &v, sizeof v))
      TraceLine("[%08u]\tZEPHttpWWSDriver::WSHttpOpenRequest (time-out option %u Error 0x%x)", id, t[0],
                GetLastError());
  }
  if (InternetSetStatusCallbackW(request, ZEPHttpWWSDriverStatusCallback) == INTERNET_INVALID_STATUS_CALLBACK)
    return ReturnGetLastError(_Trace, false,
                              "[%08u]\tZEPHttpWWSDriver::QVHttpOpenRequest (InternetSetStatusCallback Error 0x%x)", id,
                              GetLastError());
  if (!InternetSetOptionA(request, INTERNET_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
    return ReturnGetLastError(_Trace, false,
                              "[%08u]\tZEPHttpWWSDriver::WSHttpOpenRequest (InternetSetOption failed err==%d)", id,
                              GetLastError());
  _RequestState |= ZEPHTTP_WSTATE_REQUEST_OPEN;

  {
    // The upgrade request goes out without headers and body; its answer
    // is the handshake.
    ZEPMutexLocker sendLock(state->_SendMutex);
    ZEPMutexLocker lock(state->_Mutex);
    state->BeginOperation(ZEPHTTP_ASYNC_OP_END, state->_Event);
    if (HttpSendRequestW(request, nullptr, 0, nullptr, 0)) {
      TraceLine("[%08u]\tZEPHttpWWSDriver::QVHttpSendRequestEx (Success)", id);
    } else {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING)
        return ReturnGetLastError(
            _Trace, false, "[%08u]\tZEPHttpWWSDriver::QVHttpSendRequestEx (HttpSendRequestExA Error 0x%x)", id, e);
      // Connect and handshake, each within its time-out.
      DWORD limit =
          Bounded(_ConnectTimeout > 0xFFFFFFFFu - _ReceiveTimeout ? 0xFFFFFFFFu : _ConnectTimeout + _ReceiveTimeout);
      HRESULT w = state->WaitOperation(state->_Event, limit);
      if (w != 0) {
        if (w == static_cast<HRESULT>(ERROR_INTERNET_TIMEOUT)) {
          // WinInet still works on the request: it goes.
          CloseHandleRequest(state->_HdlRequest);
        }
        return ReturnHR(id, _Trace, "ZEPHttpWWSDriver::QVHttpSendRequestEx", "HttpSendRequestW", AsHResult(w));
      }
    }
  }

  DWORD status = 0, statusSize = sizeof status;
  if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &statusSize, nullptr)) {
    DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING)
      return ReturnGetLastError(
          _Trace, false,
          "[%08u]\tZEPHttpWWSDriver::QVHttpOpenRequest - Receive Handshake (InternetReadFile Error 0x%x)", id, e);
  }
  _LastStatus = static_cast<int>(status);

  HINTERNET socket = nullptr;
  {
    ZEPMutexLocker lock(state->_Mutex);
    state->BeginOperation(ZEPHTTP_ASYNC_OP_END, state->_HandleEvent);
    socket = Calls().completeUpgrade(request, reinterpret_cast<DWORD_PTR>(state));
    if (!socket) {
      DWORD e = GetLastError();
      if (e == ERROR_IO_PENDING) {
        TraceLine("[%08u]\tZEPHttpWWSDriver::WSHttpOpenRequest : WSRequest is null (wait)", id);
        state->WaitOperation(state->_HandleEvent, Bounded(_ConnectTimeout));
        socket = state->_HdlWebSocket.load();
      } else {
        ReturnGetLastError(_Trace, false,
                           "[%08u]\tZEPHttpWWSDriver::WSHttpOpenRequest (HttpWebSocketCompleteUpgrade Error 0x%x)", id,
                           e);
      }
    }
    if (!socket) {
      ReturnGetLastError(_Trace, false,
                         "[%08u]\tZEPHttpWWSDriver::WSHttpOpenRequest (HttpWebSocketCompleteUpgrade failed err==%d)",
                         id, GetLastError());
      return E_FAIL;
    }
    state->_LastWebSocket.store(socket);
    state->_HdlWebSocket.store(socket);
  }
  _BodyLengthState = ZEPHTTP_BODYLEN_STREAM;
  {
    ReadAhead& a = *_ReadAhead;
    kt7::MutexLock lock(a.lock);
    a.read = 0;
    a.takenBytes = 0;
    a.stop = false;
  }
  if (InternetSetStatusCallbackW(socket, ZEPHttpWWSDriverStatusCallback) == INTERNET_INVALID_STATUS_CALLBACK)
    return ReturnGetLastError(_Trace, false,
                              "[%08u]\tZEPHttpWWSDriver::QVInternetOpen (InternetSetStatusCallback Error 0x%x)", id,
                              GetLastError());
  return 0;
}

int ZEPHttpWWSDriver::AddRequestHeaders(const char*, unsigned int) {
  if (HRESULT m = Missing()) return m;
  _RequestState &= ~ZEPHTTP_STATE_CHUNKED_UPLOAD;
  return 0;
}

int ZEPHttpWWSDriver::BeginSendRequest(int, ULONGLONG totalLength, int) {
  if (HRESULT m = Missing()) return m;
  TraceLine("[%08u]\tZEPHttpWWSDriver::BeginSendRequest (Len=<%llu>)", ZEPHTTP_ID(),
            static_cast<unsigned long long>(totalLength));
  // The request went out with the upgrade: what follows are messages,
  // without HTTP headers or chunked framing.
  _RequestState &= ~ZEPHTTP_STATE_CHUNKED_UPLOAD;
  WebSocketState* state = StateOf(_InternetInfo);
  if (!state || !state->_HdlWebSocket.load())
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWWSDriver::BeginSendRequest", "ERROR_INTERNET_DISCONNECTED",
                    kDisconnected);
  return 0;
}

int ZEPHttpWWSDriver::QVHttpSendRequestEx(INTERNET_BUFFERSA*) {
  if (HRESULT m = Missing()) return m;
  TraceLine("[%08u]\tZEPHttpWWSDriver::QVHttpSendRequestEx", ZEPHTTP_ID());
  return 0;
}

int ZEPHttpWWSDriver::SendRequest(const char* body, LONGLONG length, int lengthFlag) {
  if (HRESULT m = Missing()) return m;
  WebSocketState* state = StateOf(_InternetInfo);
  if (body && length == 0 && state && state->_HdlWebSocket.load()) {
    // The request's path sends nothing for an empty body; the message goes
    // out here, and the path then goes on as for any other message.
    DWORD written = 0;
    int r = QVHttpInternetWriteFile(body, 0, written);
    if (r < 0) return r;
  }
  return ZEPHttpWDriver::SendRequest(body, length, lengthFlag);
}

int ZEPHttpWWSDriver::SendRawData(const char* data, LONGLONG length) {
  if (HRESULT m = Missing()) return m;
  if (!data || length <= 0) return ZEPHttpWDriver::SendRawData(data, length);
  // One message, whatever its length.
  if (_PerfCallBack) _PerfCallBack->WriteStarted(_Time.GetTime());
  DWORD written = 0;
  int r = QVHttpInternetWriteFile(data, static_cast<ULONGLONG>(length), written);
  if (_PerfCallBack) _PerfCallBack->WriteEnded(_Time.GetTime());
  return r;
}

int ZEPHttpWWSDriver::QVHttpInternetWriteFile(const char* data, ULONGLONG length, DWORD& written) {
  written = 0;
  if (HRESULT m = Missing()) return m;
  const unsigned id = ZEPHTTP_ID();
  WebSocketState* state = StateOf(_InternetInfo);
  HINTERNET socket = state ? state->_HdlWebSocket.load() : nullptr;
  if (!socket) {
    ReturnGetLastError(_Trace, false, "[%08u]\tZEPHttpWWSDriver::QVHttpInternetWriteFile : No Websocket Session open.",
                       id, ERROR_INVALID_HANDLE);
    return E_FAIL;
  }
  TraceLine("[%08u]\tZEPHttpWWSDriver::QVHttpInternetWriteFile (Sending %zd)", id, static_cast<ssize_t>(length));
  if (length > 0xFFFFFFFFull)
    return ReturnHR(id, _Trace, "ZEPHttpWWSDriver::QVHttpInternetWriteFile", "(length)", E_INVALIDARG);
  {
    ZEPMutexLocker lock(state->_SendMutex);
    state->BeginSocketCall();
    if (!Calls().send(socket, static_cast<WINHTTP_WEB_SOCKET_BUFFER_TYPE>(_BufferType), const_cast<char*>(data),
                      static_cast<DWORD>(length))) {
      DWORD e = GetLastError();
      if (e == ERROR_INVALID_OPERATION && _Trace)
        _Trace->Warning(
            "[%08u]\tZEPHttpWWSDriver::QVHttpInternetWriteFile (HttpWebSocketSend Error ERROR_INVALID_OPERATION)", id);
      if (e != ERROR_IO_PENDING)
        return ReturnGetLastError(
            _Trace, false, "[%08u]\tZEPHttpWWSDriver::QVHttpInternetWriteFile (HttpWebSocketSend Error 0x%x)", id, e);
      TraceLine("[%08u]\tZEPHttpWWSDriver::QVHttpInternetWriteFile (Wait for RequestCompleteEvent)", id);
      // A peer that stops reading must not hold the sender for ever.
      HRESULT r = state->WaitSocketCall(_SendTimeout);
      if (r != 0) return ReturnHR(id, _Trace, "ZEPHttpWWSDriver::QVHttpInternetWriteFile", "HttpWebSocketSend", r);
    }
  }
  written = static_cast<DWORD>(length);
  FinalizeRequest();
  return 0;
}

int ZEPHttpWWSDriver::CloseRequest() {
  if (HRESULT m = Missing()) return m;
  TraceLine("[%08u]\tZEPHttpWWSDriver::CloseRequest", ZEPHTTP_ID());
  WebSocketState* state = StateOf(_InternetInfo);
  if (state && state->_HdlWebSocket.load()) {
    TraceLine("[%08u]\tZEPHttpWWSDriver::CloseRequest (Launch Downloading)", ZEPHTTP_ID());
    // The messages are read by the download worker; without one (no
    // pools) they are read directly.
    if (_DownloadThread) {
      _DirectRead = 0;
      if (!_DLStarted.load()) {
        if (_CallBack)
          StartThreads(true, 0);
        else
          StartDLThread(true, 0);
        // The stream lasts as long as the WebSocket: nobody may wait for
        // its end to use the driver (a client's options, its next request).
        _Busy = 0;
        SetRelease();
      }
    }
  }
  return 0;
}

int ZEPHttpWWSDriver::FinalizeRequest() {
  if (HRESULT m = Missing()) return m;
  TraceLine("[%08u]\tZEPHttpWWSDriver::FinalizeRequest", ZEPHTTP_ID());
  if (_InternetInfo && _InternetInfo->_Hdl && _InternetInfo->_HdlRequest) return 0;
  return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWWSDriver::FinalizeRequest", "(ERROR_INTERNET_DISCONNECTED)",
                  kDisconnected);
}

int ZEPHttpWWSDriver::GetResponseHeaders(char** text, LONGLONG* length, LONGLONG*, unsigned int, const char*) {
  if (HRESULT m = Missing()) return m;
  if (text) *text = nullptr;
  if (length) *length = 0;
  return 0;
}

int ZEPHttpWWSDriver::AnalyseResponse(const char*, const char*, char*, LONGLONG, int*, int*, LONGLONG*, int*, int*,
                                      char**, int*, int*, int) {
  if (HRESULT m = Missing()) return m;
  return 0;
}

int ZEPHttpWWSDriver::QVHttpEndRequest() {
  if (HRESULT m = Missing()) return m;
  return 0;
}

// ---------------------------------------------------------------------------
// Reading and letting go.

int ZEPHttpWWSDriver::QVInternetReadFileNetwork(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) {
  if (HRESULT m = Missing()) {
    read = 0;
    return m;
  }
  // Only a worker that hands its records to the caller's reads is held
  // back: a callback object takes them as they come.
  const bool counted = !_DirectRead.load() && !GetCallbackObject();
  if (counted) WaitForReader();
  // The WinInet driver answers a read that timed out with the bare 12002:
  // for a stream that would read as its end.
  int r = AsHResult(ZEPHttpWDriver::QVInternetReadFileNetwork(size, body, toRead, read));
  if (counted && r >= 0 && read) {
    ReadAhead& a = *_ReadAhead;
    kt7::MutexLock lock(a.lock);
    a.read += read;
  }
  return r;
}

int ZEPHttpWWSDriver::QVInternetQueryDataAvailableDLThread(DWORD& available) {
  int r = ZEPHttpWDriver::QVInternetQueryDataAvailableDLThread(available);
  if (r >= 0 && available) {
    ReadAhead& a = *_ReadAhead;
    {
      kt7::MutexLock lock(a.lock);
      a.takenBytes += available;
    }
    a.taken.NotifyAll();
  }
  return r;
}

int ZEPHttpWWSDriver::QVInternetQueryDataAvailableNetwork(DWORD& available) {
  if (HRESULT m = Missing()) {
    available = 0;
    return m;
  }
  return AsHResult(ZEPHttpWDriver::QVInternetQueryDataAvailableNetwork(available));
}

int ZEPHttpWWSDriver::DownloadEx(int flags, LONGLONG* size, char** body, int* end) {
  if (HRESULT m = Missing()) return m;
  // Reading before anything was sent: the reading starts now, instead of
  // waiting for records that no worker would ever push.
  WebSocketState* state = StateOf(_InternetInfo);
  if (state && state->_HdlWebSocket.load() && !_DLStarted.load() && !_DirectRead.load()) CloseRequest();
  return ZEPHttpWDriver::DownloadEx(flags, size, body, end);
}

int ZEPHttpWWSDriver::ReleaseFromClient() {
  // The client lets go: the WebSocket is closed, so that its reader ends.
  if (_DLStarted.load()) CloseWebSocket(false);
  int r = ZEPHttpWDriver::ReleaseFromClient();
  if (HRESULT m = Missing()) return m;
  return r;
}
