#pragma once
// A bounded cache of freed heap blocks of one size, shared by threads.
#include <atomic>
#include <cstddef>

#include "ZEPSysMultiThreadingExport.h"

// Keeps up to `capacity` freed blocks of `blockSize` bytes for the next
// Take, so that a producer that allocates block after block and a consumer
// on another thread that frees them do not take the heap's memory back and
// forth (each block given back to the system and faulted in again).
//
// Blocks are ordinary malloc blocks: one handed to a caller who frees it
// with free() is freed correctly, it only does not come back. Give accepts
// any malloc block and keeps it only when it is about the cache's size
// (a larger or smaller block is freed), so a caller may give back whatever
// it is unsure of.
//
// Take and Give never lock and never wait: each slot of the cache is taken
// and filled by one atomic exchange; a Give that finds every slot full
// frees the block, a Take that finds none allocates one.
class ZEPMT_API QVNBwkBlockCache {
 public:
  static const int kMaxCapacity = 64;

  // `capacity` is bounded by kMaxCapacity; 0 caches nothing.
  QVNBwkBlockCache(size_t blockSize, int capacity);
  // Frees the blocks still cached.
  ~QVNBwkBlockCache();
  QVNBwkBlockCache(const QVNBwkBlockCache&) = delete;
  QVNBwkBlockCache& operator=(const QVNBwkBlockCache&) = delete;

  // A block of at least blockSize bytes, not cleared; null when out of
  // memory.
  void* Take();
  // Keeps the block for a later Take, or frees it. Null is ignored.
  void Give(void* block);

  // Blocks cached now (a moment's view when other threads use the cache).
  int Cached() const;
  size_t BlockSize() const { return size_; }
  int Capacity() const { return capacity_; }

 private:
  // One cached block per slot, each slot on a cache line of its own, so
  // that threads using different slots do not slow each other.
  struct alignas(64) Slot {
    std::atomic<void*> block{nullptr};
  };
  // The slot a thread starts its search at, different from thread to
  // thread.
  static unsigned StartSlot();

  const size_t size_;
  const int capacity_;
  // About how many slots hold a block: a hint that lets a Take on an empty
  // cache allocate at once, and a Give to a full one free at once, instead
  // of looking at every slot. It lags the slots by a moment (it is counted
  // after a slot changes), so it may read one low or, between a Take and
  // a Give, below zero; a lagging hint only costs a block not reused.
  alignas(64) std::atomic<int> hint_{0};
  Slot slots_[kMaxCapacity];
};
