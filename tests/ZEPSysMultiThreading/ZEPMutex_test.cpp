// Locks: the recursive mutex and the reader/writer lock.
#include "ZEPMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KT7Threads.h"
#include "KT7Wait.h"
#include "ZEPEvent.h"

using namespace std::chrono_literals;

TEST(ZEPMutex, OwnerMayLockAgainAndEachLockNeedsItsUnlock) {
  ZEPMutex m(0, 1, 0);
  ASSERT_EQ(m.Lock(), 0u);
  ASSERT_EQ(m.Lock(), 0u);  // recursive, as Win32 mutexes are
  ASSERT_EQ(m.TryLock(), 0u);
  ASSERT_EQ(m.Unlock(), 0u);
  ASSERT_EQ(m.Unlock(), 0u);

  DWORD other = 0;
  std::thread([&] { other = m.TryLock(); }).join();
  EXPECT_EQ(other, (DWORD)ERROR_BUSY) << "still held once";

  ASSERT_EQ(m.Unlock(), 0u);
  std::thread([&] {
    other = m.TryLock();
    if (other == 0) m.Unlock();
  }).join();
  EXPECT_EQ(other, 0u) << "free after the last unlock";
}

TEST(ZEPMutex, UnlockByAnotherThreadIsRefused) {
  ZEPMutex m;
  ASSERT_EQ(m.Lock(), 0u);
  DWORD rc = 0;
  std::thread([&] { rc = m.Unlock(); }).join();
  EXPECT_EQ(rc, (DWORD)ERROR_NOT_OWNER);
  EXPECT_EQ(m.Unlock(), 0u);
  EXPECT_EQ(m.Unlock(), (DWORD)ERROR_NOT_OWNER) << "not held any more";
}

TEST(ZEPMutex, ExcludesOtherThreads) {
  ZEPMutex m(0, 1, 0);
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      m.Lock();
      if (inside.fetch_add(1) != 0) overlap = true;
      ++counter;
      inside.fetch_sub(1);
      m.Unlock();
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 60000);
}

// The lock passes from thread to thread many times, each owner taking it
// again inside (Lock and TryLock) and letting it go level by level: the
// owner's own nested locks never wait, no other thread gets in before the
// last unlock, and an unlock by a thread that does not hold it (any more)
// is refused every time.
TEST(ZEPMutex, NestedLocksPassBetweenThreadsAndStillExclude) {
  ZEPMutex m(0, 1, 0);
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> refusedMissing{0};
  auto work = [&] {
    for (int i = 0; i < 5000; ++i) {
      if (m.Unlock() != (DWORD)ERROR_NOT_OWNER) refusedMissing.fetch_add(1);
      m.Lock();
      if (inside.fetch_add(1) != 0) overlap = true;
      m.Lock();
      if (m.TryLock() != 0) overlap = true;
      ++counter;
      m.Unlock();
      m.Unlock();
      ++counter;
      inside.fetch_sub(1);
      m.Unlock();
    }
  };
  std::thread a(work), b(work), c(work), d(work);
  a.join();
  b.join();
  c.join();
  d.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(refusedMissing.load(), 0);
  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(m.Unlock(), (DWORD)ERROR_NOT_OWNER);
}

TEST(ZEPMutex, CopyAndAssignmentKeepSeparateLocks) {
  struct Guarded : ZEPMutex {
    int value = 0;
  };
  Guarded a;
  ASSERT_EQ(a.Lock(), 0u);
  Guarded b(a);  // a new lock, not the held one
  Guarded c;
  c = a;
  DWORD rb = 1, rc = 1;
  std::thread([&] {
    rb = b.TryLock();
    if (rb == 0) b.Unlock();
    rc = c.TryLock();
    if (rc == 0) c.Unlock();
  }).join();
  EXPECT_EQ(rb, 0u);
  EXPECT_EQ(rc, 0u);
  a.Unlock();
}

TEST(ZEPResourceLock, ManyReadersTogether) {
  ZEPResourceLock lock(1);
  ZEPEvent* bothIn = CreateZEPEvent(0);
  std::atomic<int> readers{0};
  auto reader = [&] {
    ASSERT_EQ(lock.ReadLock(), 0u);
    if (readers.fetch_add(1) == 1) SetZEPEvent(bothIn);
    // Each reader waits for the other while holding its read lock: only
    // possible when both hold it at once.
    EXPECT_EQ(WaitForSingleEvent(bothIn, 30000), 0);
    EXPECT_EQ(lock.ReadUnlock(), 0u);
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  DeleteZEPEvent(bothIn);
}

TEST(ZEPResourceLock, WriterExcludesReadersAndWriters) {
  ZEPResourceLock lock(1);
  std::atomic<int> readersIn{0}, writersIn{0};
  std::atomic<bool> bad{false};
  auto writer = [&] {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(lock.WriteLock(), 0u);
      if (writersIn.fetch_add(1) != 0 || readersIn.load() != 0) bad = true;
      writersIn.fetch_sub(1);
      ASSERT_EQ(lock.WriteUnlock(), 0u);
    }
  };
  auto reader = [&] {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(lock.ReadLock(), 0u);
      readersIn.fetch_add(1);
      if (writersIn.load() != 0) bad = true;
      readersIn.fetch_sub(1);
      ASSERT_EQ(lock.ReadUnlock(), 0u);
    }
  };
  std::thread w1(writer), w2(writer), r1(reader), r2(reader), r3(reader);
  w1.join();
  w2.join();
  r1.join();
  r2.join();
  r3.join();
  EXPECT_FALSE(bad);
}

TEST(ZEPResourceLock, WaitingWriterHoldsBackNewReadersButNotNestedOnes) {
  ZEPResourceLock lock(1);
  ASSERT_EQ(lock.ReadLock(), 0u);
  std::atomic<bool> writerIn{false};
  kt7test::ThreadIds queued;
  std::thread writer([&] {
    queued.Record();
    lock.WriteLock();
    writerIn = true;
    lock.WriteUnlock();
  });
  kt7test::WaitUntil([&] { return queued.AllBlocked(1); }, "the writer queued up");
  EXPECT_FALSE(writerIn);

  // A new reader on another thread queues behind the writer (not asserted:
  // it depends on the writer having queued first)...
  std::atomic<bool> newReaderIn{false};
  std::thread reader([&] {
    lock.ReadLock();
    newReaderIn = true;
    lock.ReadUnlock();
  });

  // ...but this thread, already a reader, gets in again at once instead of
  // waiting for the writer, which waits for it.
  ASSERT_EQ(lock.ReadLock(), 0u);
  ASSERT_EQ(lock.ReadUnlock(), 0u);
  ASSERT_EQ(lock.ReadUnlock(), 0u);
  writer.join();
  reader.join();
  EXPECT_TRUE(writerIn);
  EXPECT_TRUE(newReaderIn);
}

TEST(ZEPResourceLock, WriterNestsAndUpgradeIsRefused) {
  ZEPResourceLock lock(1);
  ASSERT_EQ(lock.WriteLock(), 0u);
  ASSERT_EQ(lock.WriteLock(), 0u);
  ASSERT_EQ(lock.ReadLock(), 0u);  // the writer may read
  ASSERT_EQ(lock.ReadUnlock(), 0u);
  ASSERT_EQ(lock.WriteUnlock(), 0u);
  ASSERT_EQ(lock.WriteUnlock(), 0u);
  EXPECT_EQ(lock.WriteUnlock(), (DWORD)ERROR_NOT_OWNER);
  EXPECT_EQ(lock.ReadUnlock(), (DWORD)ERROR_NOT_OWNER);

  ASSERT_EQ(lock.ReadLock(), 0u);
  EXPECT_EQ(lock.WriteLock(), (DWORD)ERROR_POSSIBLE_DEADLOCK) << "a reader asking to write would wait for itself";
  ASSERT_EQ(lock.ReadUnlock(), 0u);
  ASSERT_EQ(lock.WriteLock(), 0u);
  ASSERT_EQ(lock.WriteUnlock(), 0u);
}

TEST(ZEPResourceLock, UnlockOnAnotherThreadIsRefused) {
  ZEPResourceLock lock(1);
  ASSERT_EQ(lock.WriteLock(), 0u);
  DWORD rc = 0;
  std::thread([&] { rc = lock.WriteUnlock(); }).join();
  EXPECT_EQ(rc, (DWORD)ERROR_NOT_OWNER);
  ASSERT_EQ(lock.WriteUnlock(), 0u);
}
