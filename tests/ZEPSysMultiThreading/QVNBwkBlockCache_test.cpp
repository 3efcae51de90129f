// The block cache: freed blocks come back to the next Take, the bound holds,
// blocks of another size are not kept, blocks move between threads, and a
// cache destroyed with blocks in it frees them (the leak checker of the
// sanitizer build says so).
#include "QVNBwkBlockCache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {
const size_t kSize = 32769;
}  // namespace

TEST(QVNBwkBlockCache, AGivenBlockServesTheNextTake) {
  QVNBwkBlockCache cache(kSize, 64);
  EXPECT_EQ(cache.Cached(), 0);
  void* a = cache.Take();
  ASSERT_NE(a, nullptr);
  EXPECT_GE(malloc_usable_size(a), kSize);
  memset(a, 'x', kSize);
  cache.Give(a);
  EXPECT_EQ(cache.Cached(), 1);
  void* b = cache.Take();
  EXPECT_EQ(b, a);
  EXPECT_EQ(cache.Cached(), 0);
  // The whole block is usable again.
  memset(b, 'y', kSize);
  cache.Give(b);
}

TEST(QVNBwkBlockCache, KeepsNoMoreThanItsCapacity) {
  struct Case {
    int capacity, expected;
  } cases[] = {{0, 0}, {1, 1}, {5, 5}, {64, 64}, {100, QVNBwkBlockCache::kMaxCapacity}, {-3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    QVNBwkBlockCache cache(kSize, c.capacity);
    EXPECT_EQ(cache.Capacity(), c.expected);
    std::vector<void*> blocks;
    for (int i = 0; i < 80; ++i) blocks.push_back(cache.Take());
    for (void* b : blocks) ASSERT_NE(b, nullptr);
    for (void* b : blocks) cache.Give(b);
    EXPECT_EQ(cache.Cached(), c.expected);
    // Taking them again empties the cache, then allocates.
    std::set<void*> again;
    for (int i = 0; i < 80; ++i) again.insert(cache.Take());
    EXPECT_EQ(again.size(), 80u);
    EXPECT_EQ(cache.Cached(), 0);
    for (void* b : again) cache.Give(b);
  }
}

TEST(QVNBwkBlockCache, KeepsOnlyBlocksOfItsSize) {
  struct Case {
    size_t size;
    bool kept;
  } cases[] = {{1, false}, {1024, false}, {kSize - 64, false}, {kSize, true}, {kSize + 100, true}, {4 * kSize, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    QVNBwkBlockCache cache(kSize, 8);
    void* b = malloc(c.size);
    ASSERT_NE(b, nullptr);
    cache.Give(b);
    EXPECT_EQ(cache.Cached(), c.kept ? 1 : 0);
    if (c.kept) {
      void* t = cache.Take();
      EXPECT_EQ(t, b);
      memset(t, 0, kSize);
      free(t);
    }
  }
  QVNBwkBlockCache cache(kSize, 8);
  cache.Give(nullptr);
  EXPECT_EQ(cache.Cached(), 0);
}

TEST(QVNBwkBlockCache, ATakenBlockMayBeFreedWithFree) {
  QVNBwkBlockCache cache(kSize, 8);
  void* a = cache.Take();
  cache.Give(a);
  void* b = cache.Take();
  ASSERT_EQ(b, a);
  free(b);
  EXPECT_EQ(cache.Cached(), 0);
}

TEST(QVNBwkBlockCache, DestroyedWithBlocksInItFreesThem) {
  auto* cache = new QVNBwkBlockCache(kSize, 16);
  for (int i = 0; i < 16; ++i) cache->Give(malloc(kSize));
  EXPECT_EQ(cache->Cached(), 16);
  delete cache;
}

TEST(QVNBwkBlockCache, BlocksFreedOnAnotherThreadComeBack) {
  QVNBwkBlockCache cache(kSize, 64);
  const int kRounds = 2000;
  std::atomic<void*> handed{nullptr};
  std::set<void*> seen;
  std::thread consumer([&] {
    for (int i = 0; i < kRounds; ++i) {
      void* b;
      while (!(b = handed.exchange(nullptr, std::memory_order_acquire))) std::this_thread::yield();
      // What the producer wrote is there.
      EXPECT_EQ(static_cast<unsigned char*>(b)[kSize - 1], static_cast<unsigned char>(i));
      cache.Give(b);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    void* b = cache.Take();
    ASSERT_NE(b, nullptr);
    seen.insert(b);
    static_cast<unsigned char*>(b)[kSize - 1] = static_cast<unsigned char>(i);
    while (handed.load(std::memory_order_acquire)) std::this_thread::yield();
    handed.store(b, std::memory_order_release);
  }
  consumer.join();
  // One block at a time in flight: a handful serve every round.
  EXPECT_LE(seen.size(), 3u);
  EXPECT_LE(cache.Cached(), 3);
}

TEST(QVNBwkBlockCache, ManyThreadsTakeAndGiveAtOnce) {
  QVNBwkBlockCache cache(kSize, 64);
  const int kThreads = 16, kEach = 3000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<void*> mine;
      for (int i = 0; i < kEach; ++i) {
        void* b = cache.Take();
        ASSERT_NE(b, nullptr);
        // A block is had by one thread at a time: its mark stays this
        // thread's until it is given back.
        memset(b, t, 64);
        mine.push_back(b);
        if (mine.size() == 4 || i + 1 == kEach) {
          for (void* m : mine) {
            for (int k = 0; k < 64; ++k) ASSERT_EQ(static_cast<unsigned char*>(m)[k], static_cast<unsigned char>(t));
            cache.Give(m);
          }
          mine.clear();
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_LE(cache.Cached(), 64);
  // However the threads met, the cache still knows what it holds: its
  // blocks serve the next Takes, and it fills up to its bound again.
  const int held = cache.Cached();
  std::set<void*> out;
  for (int i = 0; i < held; ++i) out.insert(cache.Take());
  EXPECT_EQ(static_cast<int>(out.size()), held);
  EXPECT_EQ(cache.Cached(), 0);
  std::vector<void*> more;
  for (int i = 0; i < 64 - held; ++i) more.push_back(malloc(kSize));
  for (void* b : out) cache.Give(b);
  for (void* b : more) cache.Give(b);
  EXPECT_EQ(cache.Cached(), 64);
  // Full: the next block given is freed, and every Take is a cached block.
  cache.Give(malloc(kSize));
  EXPECT_EQ(cache.Cached(), 64);
  for (int i = 0; i < 64; ++i) free(cache.Take());
  EXPECT_EQ(cache.Cached(), 0);
}
