#include "ZEPHttpRecordBoundInternal.h"

#include "ZEPThreadHttpDownload.h"

uint64_t ZEPHttpRecordBound::CostOf(const ZEPHttpDownloadChunkRecord* record) {
  // Records without data (the end, a failure, a stop) are few and always
  // go through: they are not counted.
  if (!record || !record->data) return 0;
  return sizeof(ZEPHttpDownloadChunkRecord) + ZEPHTTP_RECORD_BLOCK + 1;
}

bool ZEPHttpRecordBound::WaitForRoom(const std::atomic<uint8_t>& goOn) {
  kt7::MutexLock lock(_Lock);
  while (!_Closed && goOn.load() && _Held >= kBound) _Changed.Wait(_Lock);
  return !_Closed && goOn.load();
}

void ZEPHttpRecordBound::Added(uint64_t cost) {
  kt7::MutexLock lock(_Lock);
  _Held += cost;
}

void ZEPHttpRecordBound::Taken(uint64_t cost) {
  // Nothing taken (the end record of every answer) changes nothing, and
  // wakes nobody.
  if (cost == 0) return;
  bool wake;
  {
    kt7::MutexLock lock(_Lock);
    wake = _Held >= kBound;
    _Held = cost > _Held ? 0 : _Held - cost;
    wake = wake && _Held < kBound;
  }
  if (wake) _Changed.NotifyAll();
}

void ZEPHttpRecordBound::Wake() {
  // Taken and let go, so that a waiter between its look at the go-on mark
  // and its wait cannot miss the change.
  { kt7::MutexLock lock(_Lock); }
  _Changed.NotifyAll();
}

void ZEPHttpRecordBound::Close() {
  {
    kt7::MutexLock lock(_Lock);
    _Closed = true;
  }
  _Changed.NotifyAll();
}

uint64_t ZEPHttpRecordBound::Held() {
  kt7::MutexLock lock(_Lock);
  return _Held;
}

void ZEPHttpRecordBound::Renew() {
  kt7::MutexLock lock(_Lock);
  _Held = 0;
  _Closed = false;
  _Consumer = 0;
}
