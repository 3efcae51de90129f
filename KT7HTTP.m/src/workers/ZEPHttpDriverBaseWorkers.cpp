// Binding, starting, stopping and waiting for the download and callback
// workers of a driver, and the answers a caller reads itself instead.
#include <cstdlib>
#include <cstring>

#include "QVNBwkDataQueue.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "QVNSysTrace.h"
#include "ZEPBaseSock.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpDriverBase.h"
#include "ZEPHttpDriverBaseInternal.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpRecordBoundInternal.h"
#include "ZEPHttpThreadPools.h"
#include "ZEPHttpTools.h"
#include "ZEPHttpWDriver.h"
#include "ZEPThreadHttpCallback.h"
#include "ZEPThreadHttpDownload.h"

namespace {

// Most processes trace nowhere: a line nobody listens to costs the one
// question, not a formatted call.
inline QVNSysTrace* Heard(QVNSysTrace* trace) { return trace && trace->IsListened() ? trace : nullptr; }

// A small body left in a kept-alive connection is read away; anything
// larger closes the connection instead.
const ULONGLONG kDrainLimit = 65536;

int IsThreadRunning(QVNSysTrace* trace, ZEPThreads* thread) {
  // Traced nowhere most often: one question for the lines of a call.
  QVNSysTrace* const heard = Heard(trace);
  if (heard) heard->Info("[%08u]\tZEPHttpDriverBase::IsThreadRunning (Thread=<%p>)", ZEPHTTP_ID(), (void*)thread);
  DWORD code = 0;
  if (!thread || !thread->GetExitCode(&code)) {
    const int error = static_cast<int>(GetLastError());
    if (heard) heard->Info("[%08u]\tZEPHttpDriverBase::IsThreadRunning (Ret=<0>, Error=<%d>)", ZEPHTTP_ID(), error);
    return 0;
  }
  int r = code == STILL_ACTIVE ? 1 : 2;
  if (heard) heard->Info("[%08u]\tZEPHttpDriverBase::IsThreadRunning (Ret=<%d>)", ZEPHTTP_ID(), r);
  return r;
}

void DrainQueue(QVNBwkDataQueue* queue) {
  if (!queue) return;
  void* item = nullptr;
  while (queue->PopLast(&item, 0) == 0 && item) ZEPHttpFreeChunkRecord(static_cast<ZEPHttpDownloadChunkRecord*>(item));
}

}  // namespace

bool ZEPHttpDriverBase::OnOwnCallbackWorker() const { return zephttp::t_callbackWorkerDriver == this; }

void ZEPHttpDriverBase::DownloadWorkerDone(bool bodyComplete) {
  WorkerState& w = *_Workers;
  kt7::MutexLock lock(w.lock);
  w.dlActive = false;
  // A worker stopped before its first read of an answer without body
  // has left nothing on the connection.
  w.dlBodyComplete = bodyComplete || w.dlNothingToRead;
  w.done.NotifyAll();
}

void ZEPHttpDriverBase::CallbackWorkerDone() {
  WorkerState& w = *_Workers;
  kt7::MutexLock lock(w.lock);
  w.cbActive = false;
  w.done.NotifyAll();
}

void ZEPHttpDriverBase::WaitForWorkers(bool download, bool callback) {
  WorkerState& w = *_Workers;
  kt7::UniqueLock lock(w.lock);
  if (download && w.dlActive) {
    // A worker blocked in a network read is woken by closing the
    // connection, should stopping it not be enough.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (w.dlActive) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      w.done.WaitFor(w.lock, until - now);
    }
    if (w.dlActive) {
      lock.unlock();
      // A worker waiting at the bound of its records is woken by stopping.
      if (_DownloadThread) _DownloadThread->Stop();
      CloseConnection();
      lock.lock();
      while (w.dlActive) w.done.Wait(w.lock);
    }
  }
  if (callback) {
    while (w.cbActive) w.done.Wait(w.lock);
  }
}

void ZEPHttpDriverBase::SettlePreviousAnswer() {
  bool onWorker = OnOwnCallbackWorker();
  bool dlActive, cbActive, handed;
  handed = _DLHanded;
  {
    WorkerState& w = *_Workers;
    kt7::MutexLock lock(w.lock);
    dlActive = w.dlActive;
    cbActive = w.cbActive && !onWorker;
    if (dlActive && _DownloadThread) _DownloadThread->Stop();
    if (cbActive && _CallbackThread) _CallbackThread->Stop();
  }
  if (dlActive || cbActive) WaitForWorkers(dlActive, cbActive);
  if (handed) {
    bool complete;
    {
      WorkerState& w = *_Workers;
      kt7::MutexLock lock(w.lock);
      complete = w.dlBodyComplete;
    }
    // A body of known length read to its last byte leaves the connection
    // in step, also when the worker was stopped before it looked for the
    // end itself (a body of whole records ends only at its next read).
    if (!complete && _BodyLengthState == ZEPHTTP_BODYLEN_KNOWN && _ContentLength > 0 && _Downloaded == _ContentLength)
      complete = true;
    // A body the worker did not finish leaves the connection in the
    // middle of an answer.
    if (!complete) {
      if (_Request) _Request->_ConnectionClosed.exchange(1);
      CloseConnection();
    }
  } else if (_ReadByCaller && !_BodyEnd.load() &&
             !(_BodyLengthState == ZEPHTTP_BODYLEN_KNOWN && _Downloaded == _ContentLength)) {
    // An answer its caller read itself and left before its end: the
    // connection is in the middle of it, as with a worker stopped early.
    if (_Request) _Request->_ConnectionClosed.exchange(1);
    CloseConnection();
  } else {
    DropUnreadBody();
  }
}

void ZEPHttpDriverBase::DropUnreadBody() {
  if (!IsSocketKind() || !_ResponseAnalysed.load() || !_BodyExpected || _BodyEnd.load() || !_Request ||
      _Request->_ConnectionClosed.load())
    return;
  bool drained = false;
  if (_BodyLengthState == ZEPHTTP_BODYLEN_KNOWN && _Downloaded <= _ContentLength &&
      _ContentLength - _Downloaded <= kDrainLimit && !_DirectRead.load()) {
    ULONGLONG left = _ContentLength - _Downloaded;
    char* scratch = static_cast<char*>(malloc(kDrainLimit + 1));
    drained = left == 0;
    for (int guard = 0; scratch && left > 0 && guard < 4096; ++guard) {
      ULONGLONG size = 0;
      char* at = scratch;
      DWORD read = 0;
      if (QVInternetReadFileNetwork(&size, &at, static_cast<DWORD>(left), read) < 0 || read == 0) break;
      left -= read > left ? left : read;
      if (left == 0) drained = true;
    }
    free(scratch);
  }
  _BodyEnd = 1;
  if (!drained) {
    _Request->_ConnectionClosed.exchange(1);
    CloseConnection();
  }
}

int ZEPHttpDriverBase::TakeWorkers(bool withCallback) {
  ZEPHttpThreadPools* pools = ZEPHttpThreadPools::Get();
  if (!pools) {
    _DirectRead = 1;
    return E_FAIL;
  }
  // Workers bound and never started go back to their pools first.
  if (_DownloadThread && !_DLStarted.load()) StartDLThread(false, 0);
  if (withCallback && _CallbackThread && !_CBStarted.load()) StartCBThread(false, 0);
  WaitForWorkers(true, withCallback && !OnOwnCallbackWorker());
  // The last answer's bound goes before a worker makes the next one, which
  // may then be that same bound, renewed (see GetInputQueue).
  _DownloadBound.reset();
  _DownloadThread = nullptr;
  if (withCallback) _CallbackThread = nullptr;
  int r = 0;
  _BodyToCallback = 0;
  // The bound made with the new queue, taken with it (one look-up less).
  std::shared_ptr<ZEPHttpRecordBound> bound;
  if (!_DirectRead.load()) {
    ZEPHttpDownloadThreadPool* pool = pools->Download();
    _DownloadThread = pool ? pool->Take() : nullptr;
    if (!_DownloadThread) {
      TraceLine("[%08u]\tZEPHttpDriverBase::GetThreads  NO DL THREAD!!!!!!!", ZEPHTTP_ID());
      r = E_FAIL;
    } else {
      _DownloadThread->Bind(this);
      _DLStarted = 0;
      // The last answer's queue, once its worker and any callback worker
      // have let it go, serves the next answer as a new one would: one
      // allocation and one teardown less per request.
      QVNBwkDataQueue* renewed = nullptr;
      if (_DownloadQueue) {
        DrainQueue(_DownloadQueue);
        if (_DownloadQueue->Renew())
          renewed = _DownloadQueue;
        else
          _DownloadQueue->Release();
        _DownloadQueue = nullptr;
      }
      _DownloadQueue = _DownloadThread->GetInputQueue(renewed, &bound);
    }
  }
  if (r == 0 && _CallBack && !_DirectRead.load()) {
    if (withCallback) {
      ZEPHttpCallbackThreadPool* pool = pools->Callback();
      _CallbackThread = pool ? pool->Take() : nullptr;
      if (!_CallbackThread) return E_FAIL;
      _CBStarted = 0;
      _CallbackThread->Bind(this);
    }
    if (_CallbackThread && _DownloadQueue) {
      // From now on the callback worker pops the records, not the driver.
      _CallbackThread->SetQueue(_DownloadQueue, std::move(bound));
      _DownloadQueue->Release();
      _DownloadQueue = nullptr;
      _BodyToCallback = 1;
    }
  }
  // Records this driver pops itself are bounded as a callback worker's
  // are: a caller slower than the network (a streamed body read piece by
  // piece, or a busy machine) would otherwise find every byte the worker
  // could read held in memory.
  if (r == 0 && _DownloadThread && _DownloadQueue) {
    _DownloadBound = std::move(bound);
    if (_DownloadBound) _DownloadBound->SetConsumer();
  }
  return r;
}

int ZEPHttpDriverBase::GetThreads() {
  // Traced nowhere most often: one question for the lines of a call.
  const bool tracing = Heard(_Trace) != nullptr;
  if (tracing)
    TraceLine("[%08u]\tZEPHttpDriverBase::GetThreads (NoDownLoadThread=<%s> DownloadThread=<%p>)", ZEPHTTP_ID(),
              _DirectRead.load() ? "true" : "false", (void*)_DownloadThread);
  int r = TakeWorkers(!OnOwnCallbackWorker());
  if (tracing) TraceLine("[%08u]\tZEPHttpDriverBase::GetThreads (Error=<%x>)", ZEPHTTP_ID(), (unsigned)r);
  return r;
}

int ZEPHttpDriverBase::StartDLThread(bool start, long error) {
  // Traced nowhere most often: one question for the lines of a call.
  const bool tracing = Heard(_Trace) != nullptr;
  if (tracing)
    TraceLine("[%08u]\tZEPHttpDriverBase::StartDLThread (%s|0x%x)", ZEPHTTP_ID(), start ? "true" : "false",
              (unsigned)error);
  if (_DirectRead.load()) SetRelease();
  if (_DLStarted.load() || IsResendRequestSimple(static_cast<int>(error)) == 0 || _DirectRead.load()) return 0;
  if (!_DownloadThread) {
    if (tracing)
      TraceLine("[%08u]\tZEPHttpDriverBase::StartDLThread (NoDL=<%s>, DownloadThread=<%p>)", ZEPHTTP_ID(),
                _DirectRead.load() ? "true" : "false", (void*)_DownloadThread);
    return E_FAIL;
  }
  int r = 0;
  // An answer without body (204, 304, an answer to HEAD, a zero length, or
  // one the transport already ended) has nothing for the worker to read.
  // Without a callback object nobody waits for its records: the worker
  // only goes back to its pool and the connection is never handed over, so
  // that the next request on it cannot find it in the worker's hands.
  const bool nothingToRead = _BodyEnd.load() || (_ResponseAnalysed.load() && !_BodyExpected);
  if (start && nothingToRead && !_DownloadThread->_CallbackBound.load()) {
    _BodyEnd = 1;
    start = false;
  }
  if (start && !nothingToRead && CallerReadsThisAnswer()) {
    // The caller reads this answer into its own buffers on its own thread:
    // the worker goes back to its pool unstarted, and the bytes go from
    // the transport straight where the caller wants them instead of
    // through the worker's records (a copy of every byte).
    if (tracing)
      TraceLine("[%08u]\tZEPHttpDriverBase::StartDLThread (read by the caller, %llu Bytes)", ZEPHTTP_ID(),
                static_cast<unsigned long long>(_ContentLength));
    _DownloadThread->Bind(nullptr);
    if (ZEPHttpThreadPools* pools = ZEPHttpThreadPools::Get())
      if (ZEPHttpDownloadThreadPool* pool = pools->Download()) pool->GiveBack(_DownloadThread);
    _DownloadThread = nullptr;
    _ReadByCaller = true;
    _DirectRead = 1;
    SetRelease();
    return 0;
  }
  if (IsThreadRunning(_Trace, _DownloadThread) == 1) {
    _DownloadThread->SetPerfCallBack(_PerfCallBack);
    _DLHanded = start;
    {
      WorkerState& w = *_Workers;
      kt7::MutexLock lock(w.lock);
      w.dlActive = true;
      w.dlNothingToRead = start && nothingToRead;
      w.dlBodyComplete = !start || nothingToRead;
    }
    if (start && !_DownloadThread->_CallbackBound.load()) {
      ResetWait();
      _Busy = 1;
    }
    _DLStarted = 1;
    if (start && !nothingToRead && BodyWhollyBuffered()) {
      // The whole body is in the receive buffer already: copying it into
      // the records here costs less than waking the worker and waiting for
      // it. The worker's own pass runs, only on this thread.
      if (tracing)
        TraceLine("[%08u]\tZEPHttpDriverBase::StartDLThread (Body buffered, %llu Bytes)", ZEPHTTP_ID(),
                  static_cast<unsigned long long>(_ContentLength));
      // The WinInet layer holds exactly the body, its transfer over (see
      // BodyWhollyBuffered); a socket driver's reads look for the end.
      _DownloadThread->DownloadOnCaller(IsSocketKind() ? 0 : _ContentLength);
    } else {
      _DownloadThread->Start(start);
    }
  } else {
    ZEPHttpThreadPools* pools = ZEPHttpThreadPools::Get();
    if (!pools)
      return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::StartDLThread", "(no pool thread)",
                      static_cast<LONG>(0x80072F83u));
    _DownloadThread->Bind(nullptr);
    if (ZEPHttpDownloadThreadPool* pool = pools->Download()) pool->GiveBack(_DownloadThread);
    _DownloadThread = nullptr;
    _DirectRead = 1;
    r = _CallBack ? E_FAIL : 0;
  }
  if (tracing) TraceLine("[%08u]\tZEPHttpDriverBase::StartDLThread (Error=<%x>)", ZEPHTTP_ID(), (unsigned)r);
  return r;
}

bool ZEPHttpDriverBase::CallerReadsThisAnswer() {
  // Asked for (ZEPHTTP_OPTION_CALLER_READS), a WinInet driver, an answer
  // that nobody else reads (no callback object, no performance callback,
  // whose notices come from the worker) and a body of announced length of
  // at least kCallerReadsFrom bytes; a shorter or unannounced one keeps the
  // worker's read-ahead and its record blocks.
  if (!_CallerReads || _CallBack || _PerfCallBack || _BodyToCallback || GetType() != 'W') return false;
  if (!_DownloadThread || _DownloadThread->_CallbackBound.load() || _DirectRead.load()) return false;
  if (!_ResponseAnalysed.load() || !_BodyExpected || _BodyLengthState != ZEPHTTP_BODYLEN_KNOWN) return false;
  return _ContentLength >= kCallerReadsFrom && dynamic_cast<ZEPHttpWDriver*>(this) != nullptr;
}

bool ZEPHttpDriverBase::BodyWhollyBuffered() {
  // Only a request whose records this driver pops itself: a callback
  // object (asynchronous delivery) and a performance callback keep the
  // worker's thread.
  if (!_DownloadThread || _DownloadThread->_CallbackBound.load() || _CallBack || _PerfCallBack) return false;
  if (!_DownloadQueue || _DirectRead.load()) return false;
  if (!_ResponseAnalysed.load() || !_BodyExpected || _BodyLengthState != ZEPHTTP_BODYLEN_KNOWN) return false;
  if (_ContentLength == 0 || _ContentLength > ZEPHTTP_RECORD_BLOCK) return false;
  const int64_t length = static_cast<int64_t>(_ContentLength);
  if (IsSocketKind()) {
    return _Hdl && _Hdl->GetBodyLength() == length && _Hdl->GetBodyReceived() == length &&
           static_cast<int64_t>(_Hdl->GetBufferedCount()) == length;
  }
  // The WinInet driver itself, not the WebSocket driver built on it: the
  // layer holds the body once its transfer has ended. The type letter alone
  // does not prove the class (other drivers may answer 'W').
  if (GetType() != 'W') return false;
  auto* wininet = dynamic_cast<ZEPHttpWDriver*>(this);
  return wininet && wininet->BodyHeldWhole(static_cast<DWORD>(length));
}

int ZEPHttpDriverBase::StartCBThread(bool start, long error) {
  // Traced nowhere most often: one question for the lines of a call.
  const bool tracing = Heard(_Trace) != nullptr;
  if (tracing)
    TraceLine("[%08u]\tZEPHttpDriverBase::StartCBThread (%s|0x%x)", ZEPHTTP_ID(), start ? "true" : "false",
              (unsigned)error);
  if (!start) SetRelease();
  // Without a callback object nor worker there is nothing to start, and
  // the question below would only trace.
  if (!tracing && !_CallBack && !_CallbackThread) return 0;
  if (_CBStarted.load() || IsResendRequestSimple(static_cast<int>(error)) == 0) return 0;
  if (!_CallBack) return _CallbackThread ? E_FAIL : 0;
  if (!_CallbackThread) return E_FAIL;
  int r = 0;
  if (IsThreadRunning(_Trace, _CallbackThread) == 1) {
    if (tracing) TraceLine("[%08u]\tZEPHttpDriverBase::StartCBThread 1 (Error=<%x>)", ZEPHTTP_ID(), (unsigned)r);
    {
      WorkerState& w = *_Workers;
      kt7::MutexLock lock(w.lock);
      w.cbActive = true;
    }
    if (start) {
      ResetWait();
      _Busy = 1;
    }
    _CBStarted = 1;
    _CallbackThread->Start(start);
    if (tracing) TraceLine("[%08u]\tZEPHttpDriverBase::StartCBThread 2 (Error=<%x>)", ZEPHTTP_ID(), (unsigned)r);
  } else {
    ZEPHttpThreadPools* pools = ZEPHttpThreadPools::Get();
    if (!pools)
      return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::StartCBThread", "(no pool thread)",
                      static_cast<LONG>(0x80072F83u));
    _CallbackThread->Bind(nullptr);
    if (ZEPHttpCallbackThreadPool* pool = pools->Callback()) pool->GiveBack(_CallbackThread);
    _CallbackThread = nullptr;
    r = E_FAIL;
  }
  return r;
}

int ZEPHttpDriverBase::StartThreads(bool start, long error) {
  // Traced nowhere most often: one question for the lines of a call.
  const bool tracing = Heard(_Trace) != nullptr;
  if (tracing)
    TraceLine("[%08u]\tZEPHttpDriverBase::StartThreads (%s|0x%x)", ZEPHTTP_ID(), start ? "true" : "false",
              (unsigned)error);
  int r = StartDLThread(start, error);
  if (r >= 0) r = StartCBThread(start, error);
  if (tracing) TraceLine("[%08u]\tZEPHttpDriverBase::StartThreads (Error=<%x>)", ZEPHTTP_ID(), (unsigned)r);
  return r;
}

int ZEPHttpDriverBase::StopThreads() {
  int r = 0;
  if (!_DirectRead.load()) {
    if (!_DownloadThread) {
      r = E_FAIL;
    } else if (!_DLStarted.load()) {
      StartDLThread(false, 0);
    } else {
      WorkerState& w = *_Workers;
      kt7::MutexLock lock(w.lock);
      if (w.dlActive) _DownloadThread->Stop();
    }
    if (_CallBack) {
      if (!_CallbackThread) {
        r = E_FAIL;
      } else if (!_CBStarted.load()) {
        StartCBThread(false, 0);
      } else if (!OnOwnCallbackWorker()) {
        WorkerState& w = *_Workers;
        kt7::MutexLock lock(w.lock);
        if (w.cbActive) _CallbackThread->Stop();
      }
    }
  }
  TraceLine("[%08u]\tZEPHttpDriverBase::StopThreads (Error=<%x>)", ZEPHTTP_ID(), (unsigned)r);
  return r;
}

int ZEPHttpDriverBase::ReleaseFromClient() {
  TraceLine("[%08u]\tZEPHttpDriverBase::ReleaseFromClient", ZEPHTTP_ID());
  if (_DownloadThread && !_DLStarted.load()) StartDLThread(false, 0);
  if (_CallbackThread && !_CBStarted.load()) StartCBThread(false, 0);
  // The client lets go: a worker still busy with this driver is stopped
  // and waited for, so that it does not outlive the client's use.
  bool onWorker = OnOwnCallbackWorker();
  {
    WorkerState& w = *_Workers;
    kt7::MutexLock lock(w.lock);
    if (w.dlActive && _DownloadThread) _DownloadThread->Stop();
    if (!onWorker && w.cbActive && _CallbackThread) _CallbackThread->Stop();
  }
  WaitForWorkers(true, !onWorker);
  _DownloadThread = nullptr;
  if (!onWorker) _CallbackThread = nullptr;
  return 0;
}

int ZEPHttpDriverBase::DownloadInto(LONGLONG* size, char* at, int* end) {
  const char* scope = "ZEPHttpDriverBase::DownloadInto";
  const LONGLONG room = *size;
  *size = 0;
  *end = 0;
  // Only an answer read on the caller's thread: a download worker may be
  // reading this one from the transport meanwhile.
  auto* wininet =
      _ReadByCaller && _DirectRead.load() && GetType() == 'W' ? dynamic_cast<ZEPHttpWDriver*>(this) : nullptr;
  if (!wininet || !at || room <= 0) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "E_INVALIDARG", E_INVALIDARG);
  const bool known = _BodyLengthState == ZEPHTTP_BODYLEN_KNOWN;
  ULONGLONG want = static_cast<ULONGLONG>(room);
  // One read is counted in a DWORD.
  if (want > 0x40000000ull) want = 0x40000000ull;
  if (known) {
    // Never past the announced end: what follows belongs to the next answer.
    const ULONGLONG left = _Downloaded < _ContentLength ? _ContentLength - _Downloaded : 0;
    if (want > left) want = left;
  }
  if (_DownloadLimitation && want > _DownloadLimitation) want = _DownloadLimitation;
  int r = 0;
  DWORD read = 0;
  if (!_BodyEnd.load() && want > 0) {
    if (_PerfCallBack) _PerfCallBack->ReadStarted(_Time.GetTime());
    r = wininet->ReadBodyInto(at, static_cast<DWORD>(want), read);
    if (_PerfCallBack) _PerfCallBack->ReadEnded(_Time.GetTime());
    if (r < 0) {
      // As a read of the worker's records answers a worker whose read
      // failed or was stopped (a cancel, a time-out): the body ends there
      // without data, not as a clean end.
      TraceLine("[%08u]\tZEPHttpDriverBase::DownloadInto (NODATA 0x%x)", ZEPHTTP_ID(), static_cast<unsigned>(r));
      // The connection is left inside the answer, as a worker that ends
      // without the whole body leaves it.
      _BodyEnd = 1;
      if (_Request) _Request->_ConnectionClosed.exchange(1);
      CloseConnection();
      return -8;
    }
  }
  if (known) {
    _Downloaded += read;
    if (_Downloaded == _ContentLength) {
      *end = 1;
    } else if (read == 0) {
      // The answer ended before its announced length: a cut body.
      *end = 1;
      if (_Request) _Request->_ConnectionClosed.exchange(1);
      r = ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(Cut body)", -4);
    }
  } else if (read == 0) {
    *end = 1;
  }
  *size = static_cast<LONGLONG>(read);
  if (*end == 1) {
    _BodyEnd = 1;
    if (_PerfCallBack) _PerfCallBack->RequestEnded(_Time.GetTime(), 0, 0);
    if (_BodyLengthState != ZEPHTTP_BODYLEN_STREAM && _Request && _Request->_ConnectionClosed.load()) CloseConnection();
  }
  TraceLine("[%08u]\tZEPHttpDriverBase::DownloadInto (%u bytes, Error 0x%x)", ZEPHTTP_ID(), static_cast<unsigned>(read),
            static_cast<unsigned>(r));
  return r;
}
