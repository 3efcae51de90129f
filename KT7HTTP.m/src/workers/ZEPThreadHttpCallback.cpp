#include "ZEPThreadHttpCallback.h"

#include <cstdlib>
#include <string>

#include "QVNBwkDataQueue.h"
#include "QVNSysTrace.h"
#include "ZEPEvent.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpDriverBase.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpThreadPools.h"
#include "ZEPThreadHttpDownload.h"

namespace {

// This worker is the only reader of the queue it is given: once it lets a
// queue go, nothing will ever pop what is left in it (a download worker
// that was stopped before this worker read anything still pushes its
// "stopped" record). Closed, the queue refuses what a download worker
// would push later, and what it holds is freed here.
void DropQueue(QVNBwkDataQueue* queue) {
  if (!queue) return;
  queue->Close();
  void* item = nullptr;
  while (queue->PopLast(&item, 0) == 0 && item) {
    ZEPHttpFreeChunkRecord(static_cast<ZEPHttpDownloadChunkRecord*>(item));
    item = nullptr;
  }
  queue->Release();
}

}  // namespace

ZEPThreadHttpCallback::ZEPThreadHttpCallback()
    : ZEPThreads("HttpCallback"),
      _Running(1),
      _Start(0),
      _Stop(0),
      _Delivered(0),
      _Trace(nullptr),
      _Queue(nullptr),
      _Event(CreateZEPEvent(0)),
      _Driver(nullptr),
      _Mode(1) {
  QVNSysTraceCreate__(&_Trace, "HTTPCBThread");
  if (_Trace) _Trace->Info("[%08u]\tZEPThreadHttpCallback::ZEPThreadHttpCallback", 0u);
}

ZEPThreadHttpCallback::~ZEPThreadHttpCallback() {
  Terminate();
  Join();
  if (_Trace) _Trace->Info("[%08u]\tZEPThreadHttpCallback::~ZEPThreadHttpCallback", _Driver ? ZEPHTTP_ID() : 0u);
  {
    kt7::MutexLock lock(_QueueLock);
    DropQueue(_Queue);
    _Queue = nullptr;
    _Bound.reset();
  }
  if (_Driver) _Driver->Release();
  DeleteZEPEvent(_Event);
  QVNSysTraceDestroy__(_Trace);
}

void ZEPThreadHttpCallback::Bind(ZEPHttpDriverBase* driver) {
  if (driver) driver->AddRef();
  ZEPHttpDriverBase* old = _Driver;
  _Driver = driver;
  if (old) {
    old->SetRelease();
    old->Release();
  }
}

int ZEPThreadHttpCallback::SetQueue(QVNBwkDataQueue* queue, std::shared_ptr<ZEPHttpRecordBound> bound) {
  if (!queue) return E_FAIL;
  if (bound) bound->SetConsumer();
  kt7::MutexLock lock(_QueueLock);
  queue->AddRef();
  if (_Queue != queue) DropQueue(_Queue);
  else queue->Release();
  _Queue = queue;
  _Bound = std::move(bound);
  return 0;
}

int ZEPThreadHttpCallback::Start(bool start) {
  _Start = start ? 1 : 0;
  _Stop = 0;
  if (!_Event) return E_FAIL;
  if (!start) _Delivered = 1;
  _Pending = 1;
  SetZEPEvent(_Event);
  return 0;
}

int ZEPThreadHttpCallback::Stop() {
  _Start = 0;
  _Stop = 1;
  // A pop that waits for the next record must not wait for ever.
  {
    kt7::MutexLock lock(_QueueLock);
    if (_Queue) _Queue->Close();
    // Nobody takes what the download worker would push now.
    if (_Bound) _Bound->Close();
  }
  if (_Event) SetZEPEvent(_Event);
  return 0;
}

int ZEPThreadHttpCallback::Terminate() {
  _Running = 0;
  _Start = 0;
  _Stop = 1;
  _Delivered = 1;
  if (_Event) SetZEPEvent(_Event);
  return 0;
}

DWORD ZEPThreadHttpCallback::ThreadBody() {
  if (_Trace) _Trace->Info("[%08u]\tZEPThreadHttpCallback::Begin", 0u);
  for (;;) {
    if (!_Event) {
      _Running = 0;
      return 0;
    }
    WaitForSingleEvent(_Event, -1);
    ResetZEPEvent(_Event);
    if (!_Running) return 0;
    // A wake-up without a start (a late Stop meant for a request that is
    // over) reads nothing of the binding: the worker may be back in its
    // pool, where another driver's thread is binding it meanwhile.
    if (!_Pending.exchange(0)) continue;
    ZEPHttpDriverBase* driver = _Driver;
    if (!driver) continue;
    int rc = 0;
    // The queue of the request as it stands at each pop (sending, also from
    // the callback object, may take new workers and hand this worker a new
    // queue), held while the pop waits.
    QVNBwkDataQueue* queue = nullptr;
    std::shared_ptr<ZEPHttpRecordBound> bound;
    ZEPHttpAsyncObject* callback = driver->GetCallbackObject();
    zephttp::t_callbackWorkerDriver = driver;
    if (callback && _Start) {
      _Delivered = 0;
      _Mode = 1;
      if (callback->IsAsynchronous() || driver->_CallbackRequest.load()) {
        std::string verb = driver->_Verb.GetUTF8();
        std::string url = driver->_Url.GetUTF8();
        if (verb == "HEAD") _Mode = 3;
        rc = driver->InternalHttpSendDataEx(verb.c_str(), url.c_str(), static_cast<int>(driver->_Flags), nullptr,
                                            nullptr, 0, driver->_Format, nullptr, nullptr, nullptr, driver->_Streamer);
        driver->_CallbackRequest = 0;
      }
      while (_Start && rc >= 0) {
        if (_Mode == 1) {
          if (driver->_DirectRead.load()) {
            rc = 0;
            _Start = 0;
            break;
          }
          if (_Trace) _Trace->Info("[%08u]\tZEPThreadHttpCallback::ModeRead", ZEPHTTP_ID());
          {
            kt7::MutexLock lock(_QueueLock);
            if (queue != _Queue) {
              if (queue) queue->Release();
              queue = _Queue;
              if (queue) queue->AddRef();
            }
            bound = _Bound;
          }
          if (!queue) {
            rc = E_FAIL;
            break;
          }
          void* item = nullptr;
          if (queue->PopLast(&item, -1) != 0 || !item) {
            rc = _Stop ? 0 : E_FAIL;
            break;
          }
          auto* record = static_cast<ZEPHttpDownloadChunkRecord*>(item);
          if (bound) bound->Taken(ZEPHttpRecordBound::CostOf(record));
          if (record->result == ZEPHTTP_RECORD_STOPPED) {
            // The download worker was told not to go on: nothing follows.
            ZEPHttpFreeChunkRecord(record);
            rc = E_ABORT;
            _Start = 0;
            break;
          }
          bool last = record->pieceLength == 0 && !record->data;
          int cr = callback->ReceiveCallBack(0, record);
          free(record);
          if (last || cr < 0) {
            _Start = 0;
            _Delivered = 1;
          }
        } else if (_Mode == 3) {
          auto* record = static_cast<ZEPHttpDownloadChunkRecord*>(calloc(1, sizeof(ZEPHttpDownloadChunkRecord)));
          if (record) {
            record->contentLength = driver->_ContentLength;
            callback->ReceiveCallBack(0, record);
            free(record);
          }
          _Delivered = 1;
          _Start = 0;
        } else {
          rc = E_FAIL;
          _Start = 0;
        }
      }
    }
    if (queue) queue->Release();
    if (_Trace) {
      kt7::MutexLock lock(_QueueLock);
      if (_Queue)
        _Trace->Info("[%08u]\tZEPThreadHttpCallback::EXIT THREAD: Queue size = <%d> ; rc = <%x>", ZEPHTTP_ID(),
                     _Queue->GetCurrentLength(), (unsigned)rc);
      else
        _Trace->Info("[%08u]\tZEPThreadHttpCallback::EXIT THREAD: Queue = NULL ; rc = <%x>", ZEPHTTP_ID(),
                     (unsigned)rc);
    }
    if (callback && !_Delivered && !_Stop) {
      auto* record = static_cast<ZEPHttpDownloadChunkRecord*>(calloc(1, sizeof(ZEPHttpDownloadChunkRecord)));
      if (record) {
        record->result = rc < 0 ? rc : 0;
        callback->ReceiveCallBack(0, record);
        free(record);
      }
      _Delivered = 1;
    }
    zephttp::t_callbackWorkerDriver = nullptr;
    {
      kt7::MutexLock lock(_QueueLock);
      // This worker is the queue's only reader: closed, it makes a download
      // worker still at work give up instead of filling it for nobody (or
      // waiting at the bound for ever).
      if (_Bound) _Bound->Close();
      _Bound.reset();
      DropQueue(_Queue);
      _Queue = nullptr;
    }
    ZEPHttpThreadPools* pools = ZEPHttpThreadPools::Get();
    if (!pools) return E_FAIL;
    _Driver = nullptr;
    driver->_Busy = 0;
    driver->SetRelease();
    driver->CallbackWorkerDone();
    driver->Release();
    if (ZEPHttpCallbackThreadPool* pool = pools->Callback()) pool->GiveBack(this);
    if (!_Running) return 0;
  }
}
