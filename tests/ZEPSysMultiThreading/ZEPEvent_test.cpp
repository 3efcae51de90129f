// Events: manual reset, 0 when set, 1001 on time-out.
#include "ZEPEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KT7Threads.h"
#include "KT7Wait.h"

using namespace std::chrono_literals;

TEST(ZEPEvent, InitialStateAndTimeout) {
  ZEPEvent* off = CreateZEPEvent(0);
  ZEPEvent* on = CreateZEPEvent(1);
  ASSERT_NE(off, nullptr);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(WaitForSingleEvent(on, 0), 0);
  EXPECT_EQ(WaitForSingleEvent(on, -1), 0);
  EXPECT_EQ(WaitForSingleEvent(off, 0), 1001);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleEvent(off, 50), 1001);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
  DeleteZEPEvent(off);
  DeleteZEPEvent(on);
}

TEST(ZEPEvent, StaysSetUntilReset) {
  ZEPEvent* e = CreateZEPEvent(0);
  ASSERT_EQ(SetZEPEvent(e), 0);
  EXPECT_EQ(WaitForSingleEvent(e, 0), 0);
  EXPECT_EQ(WaitForSingleEvent(e, 0), 0) << "a wait does not reset the event";
  ASSERT_EQ(ResetZEPEvent(e), 0);
  EXPECT_EQ(WaitForSingleEvent(e, 10), 1001);
  DeleteZEPEvent(e);
}

TEST(ZEPEvent, SetFromAnotherThreadReleasesEveryWaiter) {
  ZEPEvent* e = CreateZEPEvent(0);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  kt7test::ThreadIds waiting;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      waiting.Record();
      if (WaitForSingleEvent(e, 10000) == 0) ++released;
    });
  kt7test::WaitUntil([&] { return waiting.AllBlocked(4); }, "the four waiters wait");
  SetZEPEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 4);
  DeleteZEPEvent(e);
}

TEST(ZEPEvent, InfiniteWaitEndsWhenSet) {
  ZEPEvent* e = CreateZEPEvent(0);
  const pid_t self = kt7test::ThisThreadId();
  std::thread setter([&] {
    kt7test::WaitUntil([&] { return kt7test::ThreadBlocked(self); }, "the infinite wait began");
    SetZEPEvent(e);
  });
  EXPECT_EQ(WaitForSingleEvent(e, -1), 0);
  setter.join();
  DeleteZEPEvent(e);
}

// The waiting side owns the event and deletes it as soon as its wait
// ends, while the setter may still be inside SetZEPEvent (the pattern of
// the HTTP stack's per-request events). Under the sanitizer build any
// touch of the freed event shows up.
TEST(ZEPEvent, WaiterMayDeleteTheEventAsSoonAsItIsReleased) {
  for (int round = 0; round < 2000; ++round) {
    ZEPEvent* e = CreateZEPEvent(0);
    ASSERT_NE(e, nullptr);
    std::atomic<bool> go{false};
    std::thread setter([&] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_EQ(SetZEPEvent(e), 0);
    });
    go = true;
    // Alternately without and with a bound, and sometimes after the set.
    ASSERT_EQ(WaitForSingleEvent(e, round % 2 ? -1 : 10000), 0);
    DeleteZEPEvent(e);
    setter.join();
  }
}

TEST(ZEPEvent, BadArguments) {
  EXPECT_EQ(WaitForSingleEvent(nullptr, 0), -1);
  EXPECT_EQ(SetZEPEvent(nullptr), -1);
  EXPECT_EQ(ResetZEPEvent(nullptr), -1);
  DeleteZEPEvent(nullptr);
  ZEPEvent* e = CreateZEPEvent(0);
  EXPECT_EQ(WaitForSingleEvent(e, -2), -1);
  DeleteZEPEvent(e);
}

// The pattern of every asynchronous call of the drivers, many times over:
// the caller resets its event (nearly always clear by then), hands the work
// to another thread, waits, and resets the event again; the other thread
// sets it when done, sometimes before the wait begins, sometimes while it
// sleeps. No set may be lost to a reset and no wait may end early.
TEST(ZEPEvent, ResetBeforeAndAfterEveryWaitLosesNoSet) {
  ZEPEvent* go = CreateZEPEvent(0);
  ZEPEvent* done = CreateZEPEvent(0);
  ASSERT_NE(go, nullptr);
  ASSERT_NE(done, nullptr);
  std::atomic<int> served{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (;;) {
      if (WaitForSingleEvent(go, 10000) != 0) return;
      ResetZEPEvent(go);
      if (stop.load()) return;
      served.fetch_add(1);
      SetZEPEvent(done);
    }
  });
  const int kRounds = 2000;
  int ended = 0;
  for (int i = 0; i < kRounds; ++i) {
    ResetZEPEvent(done);
    EXPECT_EQ(WaitForSingleEvent(done, 0), 1001) << "clear after its reset, round " << i;
    SetZEPEvent(go);
    if (WaitForSingleEvent(done, 10000) != 0) break;
    EXPECT_EQ(served.load(), i + 1) << "the wait ends only once the round is served";
    ResetZEPEvent(done);
    ++ended;
  }
  EXPECT_EQ(ended, kRounds);
  stop.store(true);
  SetZEPEvent(go);
  worker.join();
  DeleteZEPEvent(go);
  DeleteZEPEvent(done);
}
