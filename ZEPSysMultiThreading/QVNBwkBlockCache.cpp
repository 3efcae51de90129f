// The bounded, lock-free cache of freed blocks of one size.
#include "QVNBwkBlockCache.h"

#include <malloc.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A cached block is nobody's: a read or write through a pointer kept after
// Give is reported as the use after free it is.
#define KT7_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KT7_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KT7_POISON(p, n) ((void)(p), (void)(n))
#define KT7_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

QVNBwkBlockCache::QVNBwkBlockCache(size_t blockSize, int capacity)
    : size_(blockSize), capacity_(capacity < 0 ? 0 : capacity > kMaxCapacity ? kMaxCapacity : capacity) {}

QVNBwkBlockCache::~QVNBwkBlockCache() {
  for (int i = 0; i < capacity_; ++i) {
    void* b = slots_[i].block.exchange(nullptr, std::memory_order_acquire);
    if (!b) continue;
    KT7_UNPOISON(b, size_);
    free(b);
  }
}

unsigned QVNBwkBlockCache::StartSlot() {
  static std::atomic<unsigned> next{0};
  // Threads spread over the slots in the order they first use a cache: a
  // producer and its consumer usually meet at different slots and find the
  // blocks of one another a few slots on.
  thread_local const unsigned start = next.fetch_add(7, std::memory_order_relaxed);
  return start;
}

void* QVNBwkBlockCache::Take() {
  // A consumer that frees the blocks it is handed with free() leaves the
  // cache empty for good: each Take then allocates without looking.
  if (capacity_ > 0 && hint_.load(std::memory_order_relaxed) > 0) {
    const unsigned start = StartSlot();
    for (int k = 0; k < capacity_; ++k) {
      Slot& s = slots_[(start + static_cast<unsigned>(k)) % static_cast<unsigned>(capacity_)];
      // A look first: an empty slot costs a read, not a write to a line
      // that other threads read too.
      if (!s.block.load(std::memory_order_relaxed)) continue;
      void* b = s.block.exchange(nullptr, std::memory_order_acquire);
      if (!b) continue;
      hint_.fetch_sub(1, std::memory_order_relaxed);
      KT7_UNPOISON(b, size_);
      return b;
    }
  }
  return malloc(size_);
}

void QVNBwkBlockCache::Give(void* block) {
  if (!block) return;
  // Only a block that can serve as one of this cache's is kept: at least
  // its size, and not so much larger that keeping it would hold memory
  // back for nothing.
  const size_t usable = malloc_usable_size(block);
  if (capacity_ > 0 && usable >= size_ && usable <= size_ + size_ / 8 + 64 &&
      hint_.load(std::memory_order_relaxed) < capacity_) {
    const unsigned start = StartSlot();
    for (int k = 0; k < capacity_; ++k) {
      Slot& s = slots_[(start + static_cast<unsigned>(k)) % static_cast<unsigned>(capacity_)];
      if (s.block.load(std::memory_order_relaxed)) continue;
      KT7_POISON(block, size_);
      void* expected = nullptr;
      if (s.block.compare_exchange_strong(expected, block, std::memory_order_release, std::memory_order_relaxed)) {
        hint_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      KT7_UNPOISON(block, size_);
    }
  }
  free(block);
}

int QVNBwkBlockCache::Cached() const {
  int n = 0;
  for (int i = 0; i < capacity_; ++i)
    if (slots_[i].block.load(std::memory_order_relaxed)) ++n;
  return n;
}
