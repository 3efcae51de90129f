#pragma once
// The per-request asynchronous state of the WinInet drivers and the WinInet
// status callback that feeds it.
//
// The WinInet drivers run WinInet asynchronously: a call that may block
// answers ERROR_IO_PENDING and its outcome arrives later on a WinInet
// thread, through inetCallBackFn. The state is the context value of every
// handle and call a driver makes for one request; the driver's thread
// records which operation it started and waits on one of the state's
// events, and the callback stores the outcome and signals that event.
//
// The waiting pattern (every asynchronous call of the drivers):
//   ZEPMutexLocker lock(info->_Mutex);
//   info->BeginOperation(ZEPHTTP_ASYNC_OP_..., info->_Event);
//   if (WinInetCall(..., (DWORD_PTR)info)) hr = 0;
//   else if (GetLastError() == ERROR_IO_PENDING) hr = info->WaitOperation(info->_Event, timeout + 5000);
//   else hr = 0x80070000 | GetLastError();
// BeginOperation clears the stored result, so what the waiting thread reads
// after the signal is the outcome of its own operation: only
// INTERNET_STATUS_HANDLE_CREATED and INTERNET_STATUS_REQUEST_COMPLETE write
// the result, and no other notification can erase a stored error.
//
// Results: 0; 0x80070000 plus the WinInet error; 0x80074005 when a
// notification that needs its status information came without it; the
// bare 12002 (ERROR_INTERNET_TIMEOUT) for a wait that timed out.
#include <atomic>
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinInet.h"
#include "KT7WinTypes.h"
#include "ZEPHttpRefCounted.h"
#include "ZEPMutex.h"

struct ZEPEvent;
class QVNSysTrace;

// Kinds of state.
#define ZEPHTTP_ASYNC_SYNCHRONOUS 1
#define ZEPHTTP_ASYNC_ASYNCHRONOUS 2

// Pending operations.
#define ZEPHTTP_ASYNC_OP_NONE 0
#define ZEPHTTP_ASYNC_OP_CONNECT 1
#define ZEPHTTP_ASYNC_OP_REQUEST 2  // open request, send request, write
#define ZEPHTTP_ASYNC_OP_END 3
#define ZEPHTTP_ASYNC_OP_READ 4
#define ZEPHTTP_ASYNC_OP_CLOSE 5
#define ZEPHTTP_ASYNC_OP_QUERY 6

// Result of a notification that needed status information and had none.
#define ZEPHTTP_ASYNC_NO_INFO KT7_HR(0x80074005u)

// How long a close waits for its completion at most (ms). WinInet may
// never complete a close (after HTTPOnExit nothing is delivered any more),
// and the waiting thread holds the state's mutex meanwhile.
#define ZEPHTTP_CLOSE_WAIT_MS 10000

class KT7_API AsyncInternetInfo : public ZEPHttpRefCounted {
 public:
  // Count 1, every field 0 or null, trace "InternetInfo" opened, the three
  // events made. An event that cannot be made stays null (the driver checks
  // them).
  explicit AsyncInternetInfo(unsigned int requestId);
  // Last reference: closes the request handle (unless its value now belongs
  // to a cached session or connection), gives back the request object.
  ~AsyncInternetInfo() override;
  AsyncInternetInfo(const AsyncInternetInfo&) = delete;
  AsyncInternetInfo& operator=(const AsyncInternetInfo&) = delete;

  // Under _Mutex: records the operation, clears the result and resets the
  // event the caller will wait on (null: no event reset).
  void BeginOperation(LONG operation, ZEPEvent* event);
  // Waits on the event at most `milliseconds`: a signal gives the stored
  // result, a time-out the bare 12002, any other outcome as it is; the
  // event is reset afterwards.
  HRESULT WaitOperation(ZEPEvent* event, DWORD milliseconds);

  // The request object, shared with the driver: the state takes one
  // reference of `request` and keeps the address of its connection-closed
  // mark (which it sets on INTERNET_STATUS_CLOSING_CONNECTION and
  // CONNECTION_CLOSED and clears on DETECTING_PROXY and at the end). A
  // previous request object is given back. Null for both lets go.
  void SetRequest(ZEPHttpRefCounted* request, std::atomic<uint8_t>* connectionClosedMark);
  ZEPHttpRefCounted* GetRequest() const { return _Request; }
  // Sets the request's connection-closed mark (nothing without request).
  void SetConnectionClosed(uint8_t value);

  // A state kept for the driver's next request instead of destroyed and
  // made again: Retire ends this request's use (the lines of the
  // destructor written, the request object given back, every field
  // cleared, the events kept), and answers false, changing nothing, while
  // another reference or an open request handle still holds it. Reuse
  // starts the next request's use as the constructor would; the events
  // keep their state until the caller resets them (each BeginOperation
  // resets the event its wait will use).
  bool Retire();
  void Reuse(unsigned int requestId);

  LONG _Type = 0;                   // 1 synchronous, 2 asynchronous
  HINTERNET _Hdl = nullptr;         // connection handle
  HINTERNET _HdlRequest = nullptr;  // request handle
  uint64_t _Reserved1 = 0;          // unused
  std::atomic<LONG> _PendingOperation{0};
  std::atomic<uint64_t> _ReceivedBytes{0};  // sum of RESPONSE_RECEIVED sizes
  std::atomic<uint8_t> _Chunked{0};         // the request body goes out chunked
  ZEPMutex _Mutex;                          // the driver's thread, around a call and its wait
  ZEPEvent* _Event = nullptr;               // completion of operations 2, 3, 4 and 6
  ZEPEvent* _CloseEvent = nullptr;          // completion of operation 5
  ZEPEvent* _HandleEvent = nullptr;         // INTERNET_STATUS_HANDLE_CREATED
  QVNSysTrace* _Trace = nullptr;            // "InternetInfo" (shared by every state)
  std::atomic<HRESULT> _Result{0};
  uint32_t _Reserved2 = 0;  // unused
  unsigned int _RequestId = 0;
  std::atomic<uint8_t> _Completed{0};  // REQUEST_COMPLETE seen for operation 2 or 6

 private:
  ZEPHttpRefCounted* _Request = nullptr;
  std::atomic<uint8_t>* _RequestClosedMark = nullptr;
};

// Closes a handle and waits for the close to complete. 0 for a null handle;
// E_FAIL for a null state, a synchronous state, another kind or a missing
// close event; otherwise the close's result (0x80070000 plus the WinInet
// error when WinInet refuses it; the completion's result; the bare 12002
// when the completion does not come within ZEPHTTP_CLOSE_WAIT_MS). The
// status callback of the handle is removed and the handle set to null
// whenever WinInet was asked to close it.
KT7_API HRESULT FuncCloseHandle(void* trace, HINTERNET& handle, AsyncInternetInfo* state);

// Closes a handle without waiting: status callback removed,
// InternetCloseHandle (its result not examined), handle set to null.
// Returns 0.
KT7_API HRESULT CloseHandleAsync(void* trace, HINTERNET& handle);

// The WinInet status callback of the drivers' sessions, connections and
// requests; the context is the request's AsyncInternetInfo (or 0).
KT7_API void inetCallBackFn(HINTERNET handle, DWORD_PTR context, DWORD status, void* statusInformation,
                            DWORD statusInformationLength);
