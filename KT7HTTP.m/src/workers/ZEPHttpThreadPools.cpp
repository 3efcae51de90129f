#include "ZEPHttpThreadPools.h"

#include <new>

#include "QVNBwkDataQueue.h"
#include "ZEPHttpDriverSeamsInternal.h"
#include "ZEPThreadHttpCallback.h"
#include "ZEPThreadHttpDownload.h"

namespace {

// With more requests than workers, a worker given back goes to a request
// of the thread that gives it, if that thread takes one again within this
// long of the oldest taker's sleep, instead of waking the oldest taker:
// each hand-over to a sleeping thread cost a wake-up, the giver's sleep at
// its next take, and a thread whose caches had gone cold. Takers are still
// served oldest first once they have waited that long (see the queue's
// SetHandOverGrace); none waits more than about this much longer.
const int kHandOverGraceUs = 10000;

template <class W>
W* BuildWorker() {
  W* w = new (std::nothrow) W();
  if (!w) return nullptr;
  if (w->Run() != S_OK) {
    // A worker whose thread never ran is of no use; it is not put in the
    // pool (its destructor has no thread to wait for).
    delete w;
    return nullptr;
  }
  return w;
}

template <class W>
W* TakeFrom(QVNBwkDataQueue* idle) {
  if (!idle) return nullptr;
  void* item = nullptr;
  if (idle->PopLast(&item, -1) == 0 && item) return static_cast<W*>(item);
  return BuildWorker<W>();
}

}  // namespace

ZEPHttpDownloadThreadPool::ZEPHttpDownloadThreadPool(int size)
    : _Idle(QVNBwkDataQueue::CreateEmptyQueue(1, 0)), _Size(size) {
  if (_Idle) _Idle->SetHandOverGrace(kHandOverGraceUs);
  for (int i = 0; _Idle && i < size; ++i)
    if (ZEPThreadHttpDownload* w = BuildWorker<ZEPThreadHttpDownload>()) _Idle->PushFirst(w, -1);
}

ZEPThreadHttpDownload* ZEPHttpDownloadThreadPool::Take() {
  // Counted as waiting before the last worker is looked at: a GiveBack
  // that missed this taker's count has its worker seen here, and one that
  // saw the count moves its worker to the queue (both orders are sequential
  // consistency's, so one of the two always sees the other).
  _Waiting.fetch_add(1);
  ZEPThreadHttpDownload* w = _Last.exchange(nullptr);
  if (!w) w = TakeFrom<ZEPThreadHttpDownload>(_Idle);
  _Waiting.fetch_sub(1);
  return w;
}

int ZEPHttpDownloadThreadPool::GiveBack(ZEPThreadHttpDownload* worker) {
  if (!_Idle || !worker) return E_POINTER;
  ZEPThreadHttpDownload* none = nullptr;
  if (_Waiting.load() == 0 && _Last.compare_exchange_strong(none, worker)) {
    // A taker that came meanwhile may be asleep on the queue already.
    if (_Waiting.load() == 0) return 0;
    ZEPThreadHttpDownload* moved = _Last.exchange(nullptr);
    if (!moved) return 0;
    worker = moved;
  }
  return _Idle->PushFirst(worker, -1);
}

ZEPHttpCallbackThreadPool::ZEPHttpCallbackThreadPool(int size)
    : _Idle(QVNBwkDataQueue::CreateEmptyQueue(1, 0)), _Size(size) {
  if (_Idle) _Idle->SetHandOverGrace(kHandOverGraceUs);
  for (int i = 0; _Idle && i < size; ++i)
    if (ZEPThreadHttpCallback* w = BuildWorker<ZEPThreadHttpCallback>()) _Idle->PushFirst(w, -1);
}

ZEPThreadHttpCallback* ZEPHttpCallbackThreadPool::Take() { return TakeFrom<ZEPThreadHttpCallback>(_Idle); }

int ZEPHttpCallbackThreadPool::GiveBack(ZEPThreadHttpCallback* worker) {
  if (!_Idle || !worker) return E_POINTER;
  return _Idle->PushFirst(worker, -1);
}

ZEPHttpThreadPools* ZEPHttpThreadPools::Get() {
  static ZEPHttpThreadPools* pools = new (std::nothrow) ZEPHttpThreadPools;
  return pools;
}

// Each pool is allocated once and never freed: no static destructor may
// run while a pooled worker waits.
ZEPHttpDownloadThreadPool* ZEPHttpThreadPools::Download() {
  static ZEPHttpDownloadThreadPool* pool = new (std::nothrow) ZEPHttpDownloadThreadPool(ZEPHttpLinkPoolSize());
  return pool;
}

ZEPHttpCallbackThreadPool* ZEPHttpThreadPools::Callback() {
  static ZEPHttpCallbackThreadPool* pool = new (std::nothrow) ZEPHttpCallbackThreadPool(ZEPHttpLinkPoolSize());
  return pool;
}
