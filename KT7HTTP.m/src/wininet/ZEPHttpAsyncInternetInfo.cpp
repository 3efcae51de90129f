/*
 * Carries the outcome of asynchronous WinInet calls from WinInet's thread back to the thread that
 * started them. The starting thread takes the state's mutex, calls BeginOperation, makes the
 * WinInet call with the state as context and, when told the call is pending, blocks in
 * WaitOperation. inetCallBackFn receives the notices, uses the pending operation to decide where a
 * new handle is stored and which event is signalled, and stores an error before it signals.
 * FuncCloseHandle runs the same cycle for closing, on an event of its own. A state can also be
 * retired and reused for another request, keeping its events.
 */
#include "ZEPHttpAsyncInternetInfo.h"

#include <cstring>

#include "QVNSysTrace.h"
#include "ZEPEvent.h"
#include "ZEPHttpCaches.h"
#include "ZEPHttpTools.h"
#include "ZEPHttpToolsInternal.h"

namespace {

const char kSourceFile[] = "ZEPHttpAsyncInternetInfo";

inline QVNSysTrace* T(void* t) { return static_cast<QVNSysTrace*>(t); }
// Most processes trace nowhere: a line nobody listens to costs the one
// question, not a formatted call.
inline QVNSysTrace* Heard(void* trace) {
  QVNSysTrace* t = static_cast<QVNSysTrace*>(trace);
  return t && t->IsListened() ? t : nullptr;
}

// Puts the WinInet error into the low 16 bits of a failure code: 12002 (0x2EE2) becomes
// 0x80072EE2. That keeps a time-out reported by WinInet distinct from the bare 12002 that
// WaitOperation gives when its own wait runs out.
inline HRESULT FromWinInet(DWORD error) { return static_cast<HRESULT>(0x80070000u | error); }

// Names, for the trace only, notices that the callback takes no action on. Null makes the callback
// write its generic "default" line.
const char* StatusName(DWORD status) {
  switch (status) {
    case 10:
      return "INTERNET_STATUS_RESOLVING_NAME";
    case 11:
      return "INTERNET_STATUS_NAME_RESOLVED";
    case 20:
      return "INTERNET_STATUS_CONNECTING_TO_SERVER";
    case 30:
      return "INTERNET_STATUS_SENDING_REQUEST";
    case 31:
      return "INTERNET_STATUS_REQUEST_SENT";
    case 40:
      return "INTERNET_STATUS_RECEIVING_RESPONSE";
    case 70:
      return "INTERNET_STATUS_HANDLE_CLOSING";
    case 110:
      return "INTERNET_STATUS_REDIRECT";
    case 120:
      return "INTERNET_STATUS_INTERMEDIATE_RESPONSE";
    case 200:
      return "INTERNET_STATUS_STATE_CHANGE";
    case 320:
      return "INTERNET_STATUS_COOKIE_SENT";
    case 321:
      return "INTERNET_STATUS_COOKIE_RECEIVED";
    case 325:
      return "INTERNET_STATUS_P3P_HEADER";
    case 327:
      return "INTERNET_STATUS_COOKIE_HISTORY";
    default:
      return nullptr;
  }
}

// A chunked body carries no length: WinInet must not announce one.
void DropContentLength(AsyncInternetInfo* info) {
  // The request handle is null until the HANDLE_CREATED notice has stored it, and notices can come
  // before that.
  if (!info->_Chunked.load() || !info->_HdlRequest) return;
  static const WCHAR kHeader[] = u"Content-Length:";
  // An empty value together with the REPLACE flag removes the header, and the length -1 tells
  // WinInet that the string is null-terminated. The result is ignored, as there may be no such
  // header to remove.
  HttpAddRequestHeadersW(info->_HdlRequest, kHeader, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_REPLACE);
}

// The "InternetInfo" trace of every state: a handle only names its
// channel, so one made for the process serves all states and threads (a
// handle made and destroyed for each state cost a registry look-up and a
// lock for every request).
QVNSysTrace* InfoTrace() {
  static QVNSysTrace* const trace = QVNSysTraceCreate__("InternetInfo");
  return trace;
}

}  // namespace

// ---- the state -------------------------------------------------------------

AsyncInternetInfo::AsyncInternetInfo(unsigned int requestId) : _RequestId(requestId) {
  _Trace = InfoTrace();
  if (_Trace) _Trace->Info("[%08u]AsyncInternetInfo::AsyncInternetInfo", _RequestId);
  _Event = CreateZEPEvent(0);
  _CloseEvent = CreateZEPEvent(0);
  _HandleEvent = CreateZEPEvent(0);
}

// The order matters: FuncCloseHandle needs _Type, _Mutex and _CloseEvent, and its wait lets the
// callback run with this state as context, so the events and the request object may go only after
// the close.
AsyncInternetInfo::~AsyncInternetInfo() {
  if (_Trace) _Trace->Info("[%08u]AsyncInternetInfo::~AsyncInternetInfo", _RequestId);
  if (_HdlRequest) {
    QVNSysTrace* http = nullptr;
    GetHttpTrace(&http);
    // Asked before closing because handle values are reused: closing by value alone could end a
    // session or connection that other requests share.
    if (IsHdlInSessionConnection(_HdlRequest, http, _RequestId)) {
      // The value was handed out again for a session or a connection of
      // the caches: it is not ours to close any more.
      if (http)
        http->Warning("[%08u]ZEPHttpWDriver::~AsyncInternetInfo (RequestHandle=<0x%p> has change of type)", _RequestId,
                      _HdlRequest);
    } else {
      QVNSysDelHdlRequest(_HdlRequest, http, _RequestId);
      FuncCloseHandle(http, _HdlRequest, this);
    }
    QVNSysTraceDestroy__(http);
  }
  _Trace = nullptr;  // the process's handle, not ours to destroy
  _Reserved1 = 0;
  _Reserved2 = 0;
  _Hdl = nullptr;
  _HdlRequest = nullptr;
  DeleteZEPEvent(_Event);
  DeleteZEPEvent(_CloseEvent);
  DeleteZEPEvent(_HandleEvent);
  _Event = _CloseEvent = _HandleEvent = nullptr;
  SetRequest(nullptr, nullptr);
}

// A count of 1 means that only the caller holds the state; an open request handle could still
// deliver notices with this state as their context. _Type goes back to 0 as well, so it must be
// set again before FuncCloseHandle accepts the state.
bool AsyncInternetInfo::Retire() {
  if (GetRefCount() != 1 || _HdlRequest) return false;
  if (QVNSysTrace* heard = Heard(_Trace)) heard->Info("[%08u]AsyncInternetInfo::~AsyncInternetInfo", _RequestId);
  SetRequest(nullptr, nullptr);
  _Type = 0;
  _Hdl = nullptr;
  _Reserved1 = 0;
  _Reserved2 = 0;
  _PendingOperation.store(0);
  _ReceivedBytes.store(0);
  _Chunked.store(0);
  _Result.store(0);
  _Completed.store(0);
  return true;
}

void AsyncInternetInfo::Reuse(unsigned int requestId) {
  _RequestId = requestId;
  if (QVNSysTrace* heard = Heard(_Trace)) heard->Info("[%08u]AsyncInternetInfo::AsyncInternetInfo", _RequestId);
}

// Must run before the WinInet call. The completion may arrive on another thread before that call
// even returns, and a reset or a cleared result after it would wipe out the signal or the error.
void AsyncInternetInfo::BeginOperation(LONG operation, ZEPEvent* event) {
  _Result.store(0);
  _PendingOperation.store(operation);
  if (event) ResetZEPEvent(event);
}

HRESULT AsyncInternetInfo::WaitOperation(ZEPEvent* event, DWORD milliseconds) {
  // The event wait takes a signed int, so larger values are capped: INFINITE (0xFFFFFFFF) would
  // turn into -1 and instead becomes 0x7FFFFFFF, about 24.8 days.
  int ms = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(milliseconds);
  int w = WaitForSingleEvent(event, ms);
  HRESULT hr;
  if (w == ZEPEVENT_SIGNALED)
    hr = _Result.load();
  else if (w == ZEPEVENT_TIMEOUT)
    hr = static_cast<HRESULT>(ERROR_INTERNET_TIMEOUT);
  else
    hr = w;
  // Reset after a time-out too, though a completion arriving later can signal the event again; the
  // reset in BeginOperation covers that case for the next operation.
  ResetZEPEvent(event);
  return hr;
}

void AsyncInternetInfo::SetRequest(ZEPHttpRefCounted* request, std::atomic<uint8_t>* connectionClosedMark) {
  // The new reference is taken before the old one is released, so that passing the object already
  // held cannot destroy it in between.
  if (request) request->AddRef();
  ZEPHttpRefCounted* old = _Request;
  std::atomic<uint8_t>* oldMark = _RequestClosedMark;
  _Request = request;
  _RequestClosedMark = request ? connectionClosedMark : nullptr;
  if (old) {
    // The mark is cleared before Release because it belongs to the request object, which may be
    // gone once the reference is given back.
    if (oldMark) oldMark->exchange(0);
    old->Release();
  }
}

void AsyncInternetInfo::SetConnectionClosed(uint8_t value) {
  if (_RequestClosedMark) _RequestClosedMark->exchange(value);
}

// ---- closing ---------------------------------------------------------------

HRESULT FuncCloseHandle(void* trace, HINTERNET& handle, AsyncInternetInfo* state) {
  if (!handle) return S_OK;
  if (!state) return ReturnHR(0, trace, "FuncCloseHandle", "Invalid argument", E_FAIL);
  unsigned int id = state->_RequestId;
  // Only asynchronous states are closed here. A synchronous or still unset _Type fails with the
  // handle left as it was.
  if (state->_Type == ZEPHTTP_ASYNC_SYNCHRONOUS) {
    if (trace) T(trace)->Error(kSourceFile, __LINE__, "[%08u]\tCloseHandleSync (%p)", id, handle);
    return E_FAIL;
  }
  if (state->_Type != ZEPHTTP_ASYNC_ASYNCHRONOUS) return E_FAIL;
  if (QVNSysTrace* heard = Heard(trace)) heard->Info("[%08u]\tCloseHandleAsync (%p)", id, handle);
  if (!state->_CloseEvent) return ReturnHR(id, trace, "CloseHandleAsync", "Invalid argument", E_FAIL);

  HRESULT hr = S_OK;
  {
    // The mutex is held over the call and the wait, up to ZEPHTTP_CLOSE_WAIT_MS, so that no other
    // operation following the same pattern can replace the pending operation, by which the
    // callback picks the event to signal.
    ZEPMutexLocker lock(state->_Mutex);
    state->BeginOperation(ZEPHTTP_ASYNC_OP_CLOSE, state->_CloseEvent);
    // A TRUE result means the handle was closed at once: there is no wait, and the result stays
    // S_OK.
    if (!InternetCloseHandle(handle)) {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) {
        InternetSetStatusCallbackW(handle, nullptr);
        return ReturnHR(id, trace, "CloseHandleAsync", "InternetCloseHandle", FromWinInet(e));
      }
      // After HTTPOnExit nothing will signal the close: waiting would only
      // hold the mutex for the whole bound.
      if (ZEPHttpIsOnExit())
        hr = S_OK;
      else
        hr = state->WaitOperation(state->_CloseEvent, ZEPHTTP_CLOSE_WAIT_MS);
      // Matches only the bare 12002 of the wait itself; a close that completed with WinInet's
      // time-out error would come back as 0x80072EE2.
      if (hr == static_cast<HRESULT>(ERROR_INTERNET_TIMEOUT) && trace)
        T(trace)->Warning("[%08u]\tCloseHandleAsync (%p close not completed)", id, handle);
      // Only a close still under way leaves the handle valid: its
      // callback goes now. A handle closed at once is no handle any more
      // (its value names nothing, or soon another handle).
      InternetSetStatusCallbackW(handle, nullptr);
    }
  }
  handle = nullptr;
  return hr;
}

// There is no state to wait on here, so the callback is removed first, which keeps the notices of
// the close from reaching a context that its owner may already have let go.
HRESULT CloseHandleAsync(void* trace, HINTERNET& handle) {
  if (trace) T(trace)->Info("[%08u]\tCloseHandleAsync (%p)", 0u, handle);
  if (handle) {
    InternetSetStatusCallbackW(handle, nullptr);
    InternetCloseHandle(handle);
    handle = nullptr;
  }
  return S_OK;
}

// ---- status callback -------------------------------------------------------

void inetCallBackFn(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD infoLength) {
  // After HTTPOnExit a notice is dropped before the context is touched, so no event is signalled
  // any more. FuncCloseHandle skips its wait for that reason.
  if (!handle || ZEPHttpIsOnExit()) return;
  auto* state = reinterpret_cast<AsyncInternetInfo*>(context);
  unsigned int id = state ? state->_RequestId : 0;
  // Every notice of every request comes through here, on WinInet's thread
  // and before the completion it carries: one trace object for the
  // process, not one made and freed per notice. It only names the HTTP
  // trace channel, so all threads may share it.
  static QVNSysTrace* const httpTrace = [] {
    QVNSysTrace* t = nullptr;
    GetHttpTrace(&t);
    return t;
  }();
  // Asked once per notice: a notice writes up to three lines.
  QVNSysTrace* const trace = httpTrace && httpTrace->IsListened() ? httpTrace : nullptr;
  if (trace) trace->Info("[%08u]\tZEPHttpWDriver::inetCallBackFn (status=<%X>)", id, status);
  if (!state) return;
  // Stays null when the status information is missing or too short, so the cases below test this
  // one pointer before reading a result or an error.
  const INTERNET_ASYNC_RESULT* res =
      info && infoLength >= sizeof(INTERNET_ASYNC_RESULT) ? static_cast<const INTERNET_ASYNC_RESULT*>(info) : nullptr;

  switch (status) {
    case INTERNET_STATUS_CONNECTED_TO_SERVER:
      if (trace) trace->Info("[%08u]\tZEPHttpWDriver::inetCallBackFn (INTERNET_STATUS_CONNECTED_TO_SERVER)", id);
      DropContentLength(state);
      break;
    case INTERNET_STATUS_RESPONSE_RECEIVED:
      // Only a block of exactly four bytes is taken as a count. It is copied out with memcpy,
      // which needs no alignment, and added to the running sum.
      if (info && infoLength == sizeof(DWORD)) {
        DWORD n;
        memcpy(&n, info, sizeof n);
        state->_ReceivedBytes.fetch_add(n);
        if (trace) trace->Info("[%08u]\tZEPHttpWDriver::inetCallBackFn (INTERNET_STATUS_RESPONSE_RECEIVED %u)", id, n);
      } else if (trace) {
        trace->Warning("[%08u]\tZEPHttpWDriver::inetCallBackFn (INTERNET_STATUS_RESPONSE_RECEIVED length %u)", id,
                       infoLength);
      }
      break;
    case INTERNET_STATUS_CLOSING_CONNECTION:
    case INTERNET_STATUS_CONNECTION_CLOSED:
      if (trace)
        trace->Info("[%08u]\tZEPHttpWDriver::inetCallBackFn (%s)", id,
                    status == INTERNET_STATUS_CLOSING_CONNECTION ? "INTERNET_STATUS_CLOSING_CONNECTION"
                                                                 : "INTERNET_STATUS_CONNECTION_CLOSED");
      state->SetConnectionClosed(1);
      break;
    case INTERNET_STATUS_HANDLE_CREATED: {
      if (trace) trace->Info("[%08u]\tZEPHttpWDriver::inetCallBackFn (INTERNET_STATUS_HANDLE_CREATED)", id);
      if (!res) {
        state->_Result.store(ZEPHTTP_ASYNC_NO_INFO);
      } else if (res->dwResult) {
        HINTERNET h = reinterpret_cast<HINTERNET>(res->dwResult);
        // The notice does not say what kind of handle was made, so the operation recorded by
        // BeginOperation decides. Under any other operation the handle is not stored.
        LONG op = state->_PendingOperation.load();
        if (op == ZEPHTTP_ASYNC_OP_CONNECT)
          state->_Hdl = h;
        else if (op == ZEPHTTP_ASYNC_OP_REQUEST)
          state->_HdlRequest = h;
      } else {
        state->_Result.store(FromWinInet(res->dwError));
      }
      // Signalled on failure as well, so that a waiting thread wakes and finds the error in
      // _Result instead of running into its time-out.
      SetZEPEvent(state->_HandleEvent);
      break;
    }
    case INTERNET_STATUS_DETECTING_PROXY:
      if (trace) trace->Info("[%08u]\tZEPHttpWDriver::inetCallBackFn (INTERNET_STATUS_DETECTING_PROXY)", id);
      DropContentLength(state);
      state->SetConnectionClosed(0);
      break;
    case INTERNET_STATUS_REQUEST_COMPLETE: {
      if (trace)
        trace->Info(
            "[%08u]\tZEPHttpWDriver::inetCallBackFn (INTERNET_STATUS_REQUEST_COMPLETE %p error=<%u> "
            "result=<0x%llx>)",
            id, info, res ? res->dwError : 0u, res ? static_cast<unsigned long long>(res->dwResult) : 0ull);
      // Success writes nothing: _Result keeps the 0 from BeginOperation, or an error that
      // HANDLE_CREATED stored for the same operation. The result has to be in place before an
      // event is set below, since the waiter reads it as soon as it wakes.
      if (!res)
        state->_Result.store(ZEPHTTP_ASYNC_NO_INFO);
      else if (res->dwError)
        state->_Result.store(FromWinInet(res->dwError));
      switch (state->_PendingOperation.load()) {
        case ZEPHTTP_ASYNC_OP_REQUEST:
          state->_Completed.store(1);
          SetZEPEvent(state->_Event);
          break;
        case ZEPHTTP_ASYNC_OP_END:
        case ZEPHTTP_ASYNC_OP_READ:
          SetZEPEvent(state->_Event);
          break;
        case ZEPHTTP_ASYNC_OP_CLOSE:
          SetZEPEvent(state->_CloseEvent);
          break;
        case ZEPHTTP_ASYNC_OP_QUERY:
          if (res) {
            // A query succeeds only with dwResult TRUE and no error. With dwResult 0 and dwError
            // 12002 the result is 0x80072EE2; if dwError and GetLastError are both 0,
            // ERROR_INTERNET_INTERNAL_ERROR (12004) gives 0x80072EE4, so a failure cannot pass for
            // success.
            if (res->dwResult == static_cast<DWORD_PTR>(TRUE) && !res->dwError) {
              state->_Result.store(0);
            } else {
              // A failed query is an error, never a bare positive number.
              DWORD e = res->dwError ? res->dwError : GetLastError();
              state->_Result.store(FromWinInet(e ? e : ERROR_INTERNET_INTERNAL_ERROR));
            }
          }
          state->_Completed.store(1);
          SetZEPEvent(state->_Event);
          break;
        // A completion under CONNECT or NONE sets no event here; a new connection is announced
        // through _HandleEvent in the HANDLE_CREATED case.
        default:
          break;
      }
      break;
    }
    default: {
      const char* name = StatusName(status);
      if (!trace) break;
      if (name)
        trace->Info("[%08u]\tZEPHttpWDriver::inetCallBackFn (%s)", id, name);
      else
        trace->Info("[%08u]\tZEPHttpWDriver::inetCallBackFn (default)", id);
      break;
    }
  }
}
