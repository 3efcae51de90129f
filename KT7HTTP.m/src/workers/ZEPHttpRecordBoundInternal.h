#pragma once
// The bound of a download worker's hand-over to a callback worker: what
// the download worker has queued and the callback worker has not taken
// yet. A callback object that is slower than the network would otherwise
// leave every record of the answer in memory; at the bound the download
// worker stops reading, and the peer is held back by the connection.
//
// One per request: the download worker makes it with the request's queue
// and the driver hands it to the callback worker with that queue.
#include <atomic>
#include <cstdint>

#include "KT7LocksInternal.h"

struct ZEPHttpDownloadChunkRecord;

class ZEPHttpRecordBound {
 public:
  // What the records waiting in the queue may hold at most.
  static constexpr uint64_t kBound = 8ull << 20;

  // What a record with data keeps in memory while it waits: its own size
  // and its whole block, whatever part of it the piece uses; 0 for a record
  // without data.
  static uint64_t CostOf(const ZEPHttpDownloadChunkRecord* record);

  // Waits while the queued records are at the bound. True once there is
  // room; false at once when `goOn` is cleared (Wake tells the waiter) or
  // the consumer closed the bound.
  bool WaitForRoom(const std::atomic<uint8_t>& goOn) KT7_EXCLUDES(_Lock);
  // A record of `cost` was queued, or taken out of the queue.
  void Added(uint64_t cost) KT7_EXCLUDES(_Lock);
  void Taken(uint64_t cost) KT7_EXCLUDES(_Lock);
  // Wakes a waiter to look at its go-on mark again.
  void Wake() KT7_EXCLUDES(_Lock);
  // The consumer takes nothing more: waits end, and do not begin again.
  void Close() KT7_EXCLUDES(_Lock);
  uint64_t Held() KT7_EXCLUDES(_Lock);
  // As made: nothing held, open, without consumer. Only for a bound that
  // nobody else holds.
  void Renew() KT7_EXCLUDES(_Lock);
  // A callback worker takes the queue's records and tells the bound what it
  // takes: only then does the download worker wait at the bound.
  void SetConsumer() { _Consumer = 1; }
  bool HasConsumer() const { return _Consumer.load() != 0; }

 private:
  kt7::Mutex _Lock;
  kt7::CondVar _Changed;
  uint64_t _Held KT7_GUARDED_BY(_Lock) = 0;
  bool _Closed KT7_GUARDED_BY(_Lock) = false;
  std::atomic<uint8_t> _Consumer{0};
};
