// The queue: FIFO order, blocking pops woken by a push or by Close, time-outs,
// bounded pushes, batched hand-over, the adaptive wait, reference counting.
#include "QVNBwkDataQueue.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KT7Ref.h"
#include "KT7Threads.h"
#include "KT7Wait.h"

using namespace std::chrono_literals;

namespace {
void* P(intptr_t i) { return reinterpret_cast<void*>(i); }
}  // namespace

TEST(QVNBwkDataQueue, FirstInFirstOut) {
  QVNBwkDataQueue* q = QVNBwkDataQueue::CreateEmptyQueue(1, 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->GetCurrentLength(), 0);
  for (intptr_t i = 1; i <= 5; ++i) ASSERT_EQ(q->PushFirst(P(i), -1), 0);
  EXPECT_EQ(q->GetCurrentLength(), 5);
  for (intptr_t i = 1; i <= 5; ++i) {
    void* out = nullptr;
    ASSERT_EQ(q->PopLast(&out, -1), 0);
    EXPECT_EQ(out, P(i));
  }
  EXPECT_EQ(q->GetCurrentLength(), 0);
  EXPECT_EQ(q->Release(), 0);
}

// Far more items than a queue holds in its own slots, pushed and popped in
// waves that leave the oldest anywhere in the ring when it grows, and a
// queue emptied after a long wave used again.
TEST(QVNBwkDataQueue, FirstInFirstOutAcrossGrowthAndWrapAround) {
  QVNBwkDataQueue* q = QVNBwkDataQueue::CreateEmptyQueue(1, 0);
  ASSERT_NE(q, nullptr);
  intptr_t pushed = 0, popped = 0;
  const int waves[][2] = {{3, 2}, {7, 5}, {20, 11}, {300, 250}, {1000, 1062}, {5, 3}, {9, 11}};
  for (const auto& wave : waves) {
    for (int i = 0; i < wave[0]; ++i) ASSERT_EQ(q->PushFirst(P(++pushed), -1), 0);
    EXPECT_EQ(q->GetCurrentLength(), static_cast<int>(pushed - popped));
    for (int i = 0; i < wave[1]; ++i) {
      void* out = nullptr;
      ASSERT_EQ(q->PopLast(&out, 0), 0);
      ASSERT_EQ(out, P(++popped));
    }
  }
  EXPECT_EQ(pushed, popped);
  void* out = P(1);
  EXPECT_EQ(q->PopLast(&out, 0), QVNBWKQUEUE_TIMEOUT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(q->Release(), 0);
}

TEST(QVNBwkDataQueue, EmptyPopTimesOut) {
  QVNBwkDataQueue* q = QVNBwkDataQueue::CreateEmptyQueue(1, 0);
  void* out = P(1);
  EXPECT_EQ(q->PopLast(&out, 0), QVNBWKQUEUE_TIMEOUT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(q->PopLast(&out, 50), QVNBWKQUEUE_TIMEOUT);
  q->Release();
}

TEST(QVNBwkDataQueue, ZeroWaitPopTakesWhatIsThere) {
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  void* out = nullptr;
  ASSERT_EQ(q->PushFirst(P(1), 0), 0);
  ASSERT_EQ(q->PushFirst(P(2), 0), 0);
  EXPECT_EQ(q->PopLast(&out, 0), 0);
  EXPECT_EQ(out, P(1));
  EXPECT_EQ(q->PopLast(&out, 0), 0);
  EXPECT_EQ(out, P(2));
  EXPECT_EQ(q->PopLast(&out, 0), QVNBWKQUEUE_TIMEOUT);
  ASSERT_EQ(q->PushFirst(P(3), 0), 0);
  q->Close();
  EXPECT_EQ(q->PopLast(&out, 0), 0);
  EXPECT_EQ(out, P(3));
  EXPECT_EQ(q->PopLast(&out, 0), E_ABORT);
}

TEST(QVNBwkDataQueue, ZeroWaitPopOnAnotherThreadSeesWhatWasPushedBeforeItWasTold) {
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  std::atomic<int> told{0};
  std::atomic<int> taken{0};
  std::thread popper([&] {
    for (int i = 1; i <= 500; ++i) {
      while (told.load(std::memory_order_acquire) < i) std::this_thread::yield();
      void* out = nullptr;
      if (q->PopLast(&out, 0) == 0 && out == P(i)) taken.fetch_add(1);
      // Nothing more was pushed: the next try finds the queue empty.
      if (q->PopLast(&out, 0) == QVNBWKQUEUE_TIMEOUT && out == nullptr) taken.fetch_add(1);
      told.store(-i, std::memory_order_release);
    }
  });
  for (int i = 1; i <= 500; ++i) {
    ASSERT_EQ(q->PushFirst(P(i), -1), 0);
    told.store(i, std::memory_order_release);
    ASSERT_TRUE(kt7test::WaitUntil([&] { return told.load(std::memory_order_acquire) == -i; }, "the popper tried"));
  }
  popper.join();
  EXPECT_EQ(taken.load(), 1000);
}

TEST(QVNBwkDataQueue, BlockedPopIsWokenByAPush) {
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  void* got = nullptr;
  int rc = -99;
  kt7test::ThreadIds waiting;
  std::thread popper([&] {
    waiting.Record();
    rc = q->PopLast(&got, -1);
  });
  kt7test::WaitUntil([&] { return waiting.AllBlocked(1); }, "the pop waits");
  ASSERT_EQ(q->PushFirst(P(9), -1), 0);
  popper.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, P(9));
}

TEST(QVNBwkDataQueue, CloseWakesBlockedPopsAndRefusesPushes) {
  QVNBwkDataQueue* q = QVNBwkDataQueue::CreateEmptyQueue(1, 0);
  std::vector<std::thread> poppers;
  std::atomic<int> aborted{0};
  kt7test::ThreadIds waiting;
  for (int i = 0; i < 3; ++i)
    poppers.emplace_back([&] {
      waiting.Record();
      void* out = P(1);
      if (q->PopLast(&out, -1) == E_ABORT && out == nullptr) ++aborted;
    });
  kt7test::WaitUntil([&] { return waiting.AllBlocked(3); }, "the three pops wait");
  q->Close();
  for (auto& t : poppers) t.join();
  EXPECT_EQ(aborted, 3);
  EXPECT_TRUE(q->IsClosed());
  EXPECT_EQ(q->PushFirst(P(1), -1), E_ABORT);
  q->Release();
}

TEST(QVNBwkDataQueue, ClosedQueueStillHandsOutWhatIsLeft) {
  QVNBwkDataQueue* q = QVNBwkDataQueue::CreateEmptyQueue(1, 0);
  q->PushFirst(P(1), -1);
  q->PushFirst(P(2), -1);
  q->Close();
  void* out = nullptr;
  EXPECT_EQ(q->PopLast(&out, -1), 0);
  EXPECT_EQ(out, P(1));
  EXPECT_EQ(q->PopLast(&out, -1), 0);
  EXPECT_EQ(out, P(2));
  EXPECT_EQ(q->PopLast(&out, -1), E_ABORT);
  q->Release();
}

TEST(QVNBwkDataQueue, BoundedQueueMakesPushesWait) {
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 2));
  ASSERT_EQ(q->PushFirst(P(1), 0), 0);
  ASSERT_EQ(q->PushFirst(P(2), 0), 0);
  EXPECT_EQ(q->PushFirst(P(3), 30), QVNBWKQUEUE_TIMEOUT);
  int rc = -99;
  kt7test::ThreadIds waiting;
  std::thread pusher([&] {
    waiting.Record();
    rc = q->PushFirst(P(3), -1);
  });
  kt7test::WaitUntil([&] { return waiting.AllBlocked(1); }, "the push waits for room");
  void* out = nullptr;
  ASSERT_EQ(q->PopLast(&out, -1), 0);
  pusher.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(q->GetCurrentLength(), 2);
  // Close also frees a pusher waiting for room.
  kt7test::ThreadIds stuck;
  std::thread blocked([&] {
    stuck.Record();
    rc = q->PushFirst(P(4), -1);
  });
  kt7test::WaitUntil([&] { return stuck.AllBlocked(1); }, "the second push waits for room");
  q->Close();
  blocked.join();
  EXPECT_EQ(rc, E_ABORT);
}

// A push with a time limit that finds the queue full goes in as soon as a
// pop makes room (or fails at once when the queue is closed meanwhile).
TEST(QVNBwkDataQueue, TimedPushWaitingForRoomGoesInWhenRoomComes) {
  for (bool close : {false, true}) {
    kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 1));
    ASSERT_EQ(q->PushFirst(P(1), 0), 0);
    int rc = -99;
    kt7test::ThreadIds waiting;
    std::thread pusher([&] {
      waiting.Record();
      rc = q->PushFirst(P(2), 60000);
    });
    kt7test::WaitUntil([&] { return waiting.AllBlocked(1); }, "the timed push waits for room");
    if (close) {
      q->Close();
    } else {
      void* out = nullptr;
      ASSERT_EQ(q->PopLast(&out, -1), 0);
      EXPECT_EQ(out, P(1));
    }
    pusher.join();
    SCOPED_TRACE(close ? "closed" : "popped");
    if (close) {
      EXPECT_EQ(rc, E_ABORT);
    } else {
      EXPECT_EQ(rc, 0);
      void* out = nullptr;
      ASSERT_EQ(q->PopLast(&out, 0), 0);
      EXPECT_EQ(out, P(2));
    }
  }
}

TEST(QVNBwkDataQueue, ProducersAndConsumersLoseNothing) {
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 16));
  const int perProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) q->PushFirst(P(1 + p * perProducer + i), -1);
    });
  std::vector<int> seen(3 * perProducer + 1, 0);
  std::vector<intptr_t> lastOfProducer(3, 0);
  bool ordered = true;
  for (int n = 0; n < 3 * perProducer; ++n) {
    void* out = nullptr;
    ASSERT_EQ(q->PopLast(&out, 10000), 0);
    intptr_t v = reinterpret_cast<intptr_t>(out);
    ++seen[v];
    int p = (int)((v - 1) / perProducer);
    if (v <= lastOfProducer[p]) ordered = false;
    lastOfProducer[p] = v;
  }
  for (auto& t : producers) t.join();
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
  EXPECT_TRUE(ordered) << "each producer's items come out in its order";
}

TEST(QVNBwkDataQueue, SleepingPopsAreServedOldestFirst) {
  // Three consumers fall asleep one after the other; three pushes serve
  // them in that order, each push waking one of them.
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  const int n = 3;
  void* got[n] = {};
  std::vector<std::thread> poppers;
  kt7test::ThreadIds ids[n];
  for (int i = 0; i < n; ++i) {
    poppers.emplace_back([&, i] {
      ids[i].Record();
      q->PopLast(&got[i], -1);
    });
    ASSERT_TRUE(kt7test::WaitUntil([&] { return ids[i].AllBlocked(1); }, "the pop sleeps"));
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(q->PushFirst(P(10 + i), -1), 0);
    poppers[i].join();
    EXPECT_EQ(got[i], P(10 + i)) << "consumer " << i;
  }
  EXPECT_EQ(q->GetCurrentLength(), 0);
}

namespace {
// This thread takes an item from q and gives it back, as a pool's user
// does: its next pushes are those of a thread that took from the queue.
void TakeAndGiveBack(QVNBwkDataQueue* q) {
  ASSERT_EQ(q->PushFirst(P(99), -1), 0);
  void* it = nullptr;
  ASSERT_EQ(q->PopLast(&it, 0), 0);
  ASSERT_EQ(it, P(99));
}

// A thread that sleeps in one pop without limit and keeps what it gets.
struct OnePopSleeper {
  std::atomic<void*> slept{nullptr};
  kt7test::ThreadIds ids;
  std::thread t;
  explicit OnePopSleeper(QVNBwkDataQueue* q) {
    t = std::thread([this, q] {
      ids.Record();
      void* out = nullptr;
      if (q->PopLast(&out, -1) == 0) slept = out;
    });
  }
  ::testing::AssertionResult Asleep() {
    return kt7test::WaitUntil([&] { return ids.AllBlocked(1); }, "the pop sleeps");
  }
};
}  // namespace

TEST(QVNBwkDataQueue, ASleeperInItsGraceIsPassedOverByAConsumerThatIsAwake) {
  // A grace far longer than the test: the pushed item is not handed to the
  // sleeper but waits for a consumer that comes awake.
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  q->SetHandOverGrace(600 * 1000 * 1000);
  TakeAndGiveBack(q.get());
  void* slept = nullptr;
  int sleptResult = 0;
  kt7test::ThreadIds ids;
  std::thread sleeper([&] {
    ids.Record();
    sleptResult = q->PopLast(&slept, -1);
  });
  ASSERT_TRUE(kt7test::WaitUntil([&] { return ids.AllBlocked(1); }, "the pop sleeps"));
  ASSERT_EQ(q->PushFirst(P(7), -1), 0);
  EXPECT_EQ(q->GetCurrentLength(), 1) << "the item stays in the queue";
  void* got = nullptr;
  EXPECT_EQ(q->PopLast(&got, 0), 0);
  EXPECT_EQ(got, P(7));
  // A timed pop in its grace times out as before.
  EXPECT_EQ(q->PopLast(&got, 20), QVNBWKQUEUE_TIMEOUT);
  EXPECT_EQ(got, nullptr);
  q->Close();
  sleeper.join();
  EXPECT_EQ(sleptResult, E_ABORT);
  EXPECT_EQ(slept, nullptr);
}

TEST(QVNBwkDataQueue, ASleeperWhoseGraceEndsTakesTheItemLeftInTheQueue) {
  // Nobody else comes for the item: the sleeper takes it itself once its
  // grace is over.
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  q->SetHandOverGrace(20 * 1000);
  TakeAndGiveBack(q.get());
  OnePopSleeper sleeper(q.get());
  ASSERT_TRUE(sleeper.Asleep());
  ASSERT_EQ(q->PushFirst(P(8), -1), 0);
  EXPECT_TRUE(kt7test::WaitUntil([&] { return sleeper.slept.load() == P(8); }, "the sleeper takes the item"));
  sleeper.t.join();
  EXPECT_EQ(q->GetCurrentLength(), 0);
}

TEST(QVNBwkDataQueue, OnceItsGraceIsOverASleeperIsHandedTheNextPush) {
  // Past the grace a push goes to the oldest sleeper again, before any
  // consumer that is awake.
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  const auto grace = std::chrono::milliseconds(20);
  q->SetHandOverGrace(static_cast<int>(std::chrono::microseconds(grace).count()));
  TakeAndGiveBack(q.get());
  OnePopSleeper sleeper(q.get());
  ASSERT_TRUE(sleeper.Asleep());
  // Its sleep began before it was seen asleep.
  const auto seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(kt7test::WaitUntil([&] { return std::chrono::steady_clock::now() >= seen + grace; }, "the grace ends"));
  ASSERT_EQ(q->PushFirst(P(9), -1), 0);
  void* got = P(1);
  EXPECT_EQ(q->PopLast(&got, 0), QVNBWKQUEUE_TIMEOUT) << "the item went to the sleeper";
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(kt7test::WaitUntil([&] { return sleeper.slept.load() == P(9); }, "the sleeper has the item"));
  sleeper.t.join();
}

TEST(QVNBwkDataQueue, APushByAThreadThatTookNothingGoesToTheSleeperAtOnce) {
  // A worker giving itself back to its pool will not take from it: its push
  // wakes the oldest sleeper, grace or not.
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  q->SetHandOverGrace(600 * 1000 * 1000);
  OnePopSleeper sleeper(q.get());
  ASSERT_TRUE(sleeper.Asleep());
  std::thread([&] { ASSERT_EQ(q->PushFirst(P(5), -1), 0); }).join();
  EXPECT_TRUE(kt7test::WaitUntil([&] { return sleeper.slept.load() == P(5); }, "the sleeper has the item"));
  sleeper.t.join();
  EXPECT_EQ(q->GetCurrentLength(), 0);
}

TEST(QVNBwkDataQueue, ManyTakersOfFewItemsWithAGraceLoseNothing) {
  // A pool's pattern: more threads than items, each taking one and giving
  // it back in a loop; every take succeeds and no item is lost or doubled.
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  q->SetHandOverGrace(2000);
  const int items = 3, threads = 12, rounds = 300;
  for (intptr_t i = 1; i <= items; ++i) ASSERT_EQ(q->PushFirst(P(i), -1), 0);
  std::atomic<int> held[items + 1] = {};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        void* it = nullptr;
        if (q->PopLast(&it, -1) != 0 || !it) {
          ++bad;
          return;
        }
        const intptr_t i = reinterpret_cast<intptr_t>(it);
        if (i < 1 || i > items || held[i].fetch_add(1) != 0) ++bad;
        held[i].fetch_sub(1);
        if (q->PushFirst(it, -1) != 0) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(q->GetCurrentLength(), items);
}

TEST(QVNBwkDataQueue, TimedPopsRacingPushesLoseNothing) {
  // Consumers whose waits run out while producers push: every item is
  // taken exactly once, by a pop that answers 0, and a pop that timed out
  // hands out nothing.
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  const int producers = 2, consumers = 6, perProducer = 3000;
  std::vector<std::atomic<int>> seen(producers * perProducer + 1);
  std::atomic<int> taken{0}, badTimeout{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < consumers; ++c)
    ts.emplace_back([&] {
      while (taken.load() < producers * perProducer) {
        void* out = P(-1);
        int rc = q->PopLast(&out, 1);
        if (rc == QVNBWKQUEUE_TIMEOUT) {
          if (out != nullptr) ++badTimeout;
          continue;
        }
        ASSERT_EQ(rc, 0);
        ++seen[reinterpret_cast<intptr_t>(out)];
        ++taken;
      }
    });
  for (int p = 0; p < producers; ++p)
    ts.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) {
        q->PushFirst(P(1 + p * perProducer + i), -1);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  for (auto& t : ts) t.join();
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_EQ(badTimeout.load(), 0);
  EXPECT_EQ(q->GetCurrentLength(), 0);
}

TEST(QVNBwkDataQueue, ReferenceCountingAndBadArguments) {
  EXPECT_EQ(QVNBwkDataQueue::CreateEmptyQueue(2, 0), nullptr);
  EXPECT_EQ(QVNBwkDataQueue::CreateEmptyQueue(1, -1), nullptr);
  QVNBwkDataQueue* q = QVNBwkDataQueue::CreateEmptyQueue(1, 0);
  EXPECT_EQ(q->AddRef(), 2);
  EXPECT_EQ(q->Release(), 1);
  EXPECT_EQ(q->PushFirst(nullptr, -1), E_POINTER);
  EXPECT_EQ(q->PopLast(nullptr, -1), E_POINTER);
  EXPECT_EQ(q->PushFirst(P(1), -5), E_INVALIDARG);
  void* out;
  EXPECT_EQ(q->PopLast(&out, -5), E_INVALIDARG);
  // Destroyed with an item left: the item is the caller's, nothing is freed.
  q->PushFirst(P(1), -1);
  EXPECT_EQ(q->Release(), 0);
}

namespace {
// A consumer on its own thread that pops `count` items without limit and
// counts them.
struct Consumer {
  QVNBwkDataQueue* q;
  std::atomic<int> taken{0};
  kt7test::ThreadIds ids;
  std::thread t;
  Consumer(QVNBwkDataQueue* queue, int count) : q(queue) {
    t = std::thread([this, count] {
      ids.Record();
      for (int i = 0; i < count; ++i) {
        void* out = nullptr;
        if (q->PopLast(&out, -1) != 0) return;
        ++taken;
      }
    });
  }
  ~Consumer() { t.join(); }
  ::testing::AssertionResult Asleep() {
    return kt7test::WaitUntil([&] { return ids.AllBlocked(1); }, "the consumer sleeps in PopLast");
  }
};
}  // namespace

TEST(QVNBwkDataQueue, RenewOnlyForTheOnlyHolderOfAnEmptyQueue) {
  QVNBwkDataQueue* q = QVNBwkDataQueue::CreateEmptyQueue(1, 0);
  q->AddRef();
  EXPECT_FALSE(q->Renew());  // someone else holds it
  q->Close();
  EXPECT_EQ(q->Release(), 1);
  q->PushFirst(P(1), -1);  // refused: closed
  EXPECT_TRUE(q->Renew());
  EXPECT_FALSE(q->IsClosed());
  ASSERT_EQ(q->PushFirst(P(2), -1), 0);
  EXPECT_FALSE(q->Renew());  // an item is left in it
  EXPECT_FALSE(q->IsClosed());
  EXPECT_EQ(q->GetCurrentLength(), 1);
  void* out = nullptr;
  EXPECT_EQ(q->PopLast(&out, 0), 0);
  EXPECT_EQ(out, P(2));
  EXPECT_EQ(q->Release(), 0);
}

TEST(QVNBwkDataQueue, ARenewedQueueWorksAsANewOne) {
  QVNBwkDataQueue* q = QVNBwkDataQueue::CreateEmptyQueue(1, 0);
  // Used hard first: grown past its own slots, batched, given a grace,
  // closed while a consumer slept in it.
  q->SetHandOverGrace(1000);
  for (intptr_t i = 1; i <= 40; ++i) ASSERT_EQ(q->PushFirstBatched(P(i), -1, 64), 0);
  void* out = nullptr;
  for (intptr_t i = 1; i <= 40; ++i) {
    ASSERT_EQ(q->PopLast(&out, 0), 0);
    EXPECT_EQ(out, P(i));
  }
  {
    Consumer c(q, 1);
    ASSERT_TRUE(c.Asleep());
    q->Close();
  }
  ASSERT_TRUE(q->Renew());
  EXPECT_FALSE(q->IsClosed());
  EXPECT_FALSE(q->HoldsWakeUp());
  EXPECT_EQ(q->GetCurrentLength(), 0);
  EXPECT_EQ(q->PopLast(&out, 0), QVNBWKQUEUE_TIMEOUT);
  // Order across growth and wrap-around, and a sleeper woken by a push
  // (no grace: a push from a thread that took from it goes to the sleeper).
  for (int round = 0; round < 3; ++round) {
    for (intptr_t i = 1; i <= 20; ++i) ASSERT_EQ(q->PushFirst(P(i), -1), 0);
    for (intptr_t i = 1; i <= 20; ++i) {
      ASSERT_EQ(q->PopLast(&out, -1), 0);
      EXPECT_EQ(out, P(i));
    }
  }
  {
    Consumer c(q, 1);
    ASSERT_TRUE(c.Asleep());
    ASSERT_EQ(q->PushFirst(P(7), -1), 0);
    ASSERT_TRUE(kt7test::WaitUntil([&] { return c.taken.load() == 1; }, "the sleeper takes the item"));
  }
  EXPECT_EQ(q->Release(), 0);
}

TEST(QVNBwkDataQueue, BatchedPushesWakeASleeperForAFullBatchOrWhenAsked) {
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  Consumer c(q.get(), 6);
  ASSERT_TRUE(c.Asleep());
  // Held: the sleeper is not woken for one item of a batch of three.
  ASSERT_EQ(q->PushFirstBatched(P(1), -1, 3), 0);
  EXPECT_TRUE(q->HoldsWakeUp());
  kt7test::LetTimePass(std::chrono::milliseconds(30));
  EXPECT_EQ(c.taken.load(), 0);
  EXPECT_EQ(q->GetCurrentLength(), 1);
  // Woken on request.
  q->WakeConsumer();
  ASSERT_TRUE(kt7test::WaitUntil([&] { return c.taken.load() == 1; }, "the held item is taken"));
  EXPECT_FALSE(q->HoldsWakeUp());
  // Woken when the batch is full.
  ASSERT_TRUE(c.Asleep());
  ASSERT_EQ(q->PushFirstBatched(P(2), -1, 2), 0);
  EXPECT_TRUE(q->HoldsWakeUp());
  ASSERT_EQ(q->PushFirstBatched(P(3), -1, 2), 0);
  ASSERT_TRUE(kt7test::WaitUntil([&] { return c.taken.load() == 3; }, "the full batch is taken"));
  // Woken by a plain push, which hands over what was held with it.
  ASSERT_TRUE(c.Asleep());
  ASSERT_EQ(q->PushFirstBatched(P(4), -1, 5), 0);
  ASSERT_EQ(q->PushFirst(P(5), -1), 0);
  ASSERT_TRUE(kt7test::WaitUntil([&] { return c.taken.load() == 5; }, "held and plain items are taken"));
  // Woken by Close.
  ASSERT_TRUE(c.Asleep());
  ASSERT_EQ(q->PushFirstBatched(P(6), -1, 5), 0);
  q->Close();
  ASSERT_TRUE(kt7test::WaitUntil([&] { return c.taken.load() == 6; }, "Close hands over the held item"));
}

TEST(QVNBwkDataQueue, BatchedItemsAreTakenAtOnceByAConsumerThatIsAwake) {
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
  ASSERT_EQ(q->PushFirstBatched(P(1), -1, 8), 0);
  // Nobody slept: nothing is held back.
  EXPECT_FALSE(q->HoldsWakeUp());
  void* out = nullptr;
  EXPECT_EQ(q->PopLast(&out, 0), 0);
  EXPECT_EQ(out, P(1));
  EXPECT_EQ(q->PushFirstBatched(nullptr, -1, 8), E_POINTER);
  EXPECT_EQ(q->PushFirstBatched(P(1), -5, 8), E_INVALIDARG);
  q->WakeConsumer();  // nothing held: nothing happens
}

TEST(QVNBwkDataQueue, ABatchedPushWaitingForRoomWakesTheConsumer) {
  // A batch larger than the queue: the held items would keep the room from
  // coming, unless the push that waits for it wakes the consumer.
  kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 2));
  Consumer c(q.get(), 5);
  ASSERT_TRUE(c.Asleep());
  for (intptr_t i = 1; i <= 5; ++i) ASSERT_EQ(q->PushFirstBatched(P(i), -1, 10), 0);
  q->WakeConsumer();
  ASSERT_TRUE(kt7test::WaitUntil([&] { return c.taken.load() == 5; }, "every item is taken"));
}

// The consumer's processor time per item when each item comes a few
// milliseconds after the consumer starts waiting for it. pop(out) waits for
// and takes one item; push(i) gives one.
template <typename Pop, typename Push>
double ProcessorMicrosecondsPerSlowItem(int count, Pop pop, Push push) {
  std::atomic<bool> waiting{false};
  double cpuUs = 0;
  std::thread consumer([&] {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (int i = 0; i < count; ++i) {
      waiting = true;
      if (!pop()) break;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    cpuUs = (double)(t1.tv_sec - t0.tv_sec) * 1e6 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e3;
  });
  for (intptr_t i = 1; i <= count; ++i) {
    while (!waiting.exchange(false)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    push(i);
  }
  consumer.join();
  return cpuUs / count;
}

TEST(QVNBwkDataQueue, AConsumerWaitingForASlowProducerCostsNoProcessor) {
  // Each item comes far later than a spin pays for: the consumer's
  // processor time per pop must stay that of a sleep and its wake-up, not
  // of a spin. The yardstick is a plain condition-variable hand-over
  // measured the same way in the same process, so that a slow build (the
  // sanitizers) or a busy machine moves both sides alike. A consumer that
  // spins through the wait spends about the whole 2 ms of each item, in
  // every round (still 1 ms where a busy machine gives it half a core);
  // a sleeping one a few microseconds, but a loaded machine now and then
  // makes one side of a round several times dearer than the other (40
  // against 13 seen beside a parallel suite), so the room above the
  // yardstick is 200 us, a fifth of the cheapest spin, and a round slowed
  // on one side only is measured again, up to three rounds.
  const int count = 100;
  std::string rounds;
  bool met = false;
  for (int round = 0; round < 3 && !met; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<intptr_t> items;
    double plain = ProcessorMicrosecondsPerSlowItem(
        count,
        [&] {
          std::unique_lock<std::mutex> lk(mu);
          cv.wait(lk, [&] { return !items.empty(); });
          items.pop_back();
          return true;
        },
        [&](intptr_t i) {
          {
            std::lock_guard<std::mutex> g(mu);
            items.push_back(i);
          }
          cv.notify_one();
        });
    kt7test::Ref<QVNBwkDataQueue> q(QVNBwkDataQueue::CreateEmptyQueue(1, 0));
    double queue = ProcessorMicrosecondsPerSlowItem(
        count,
        [&] {
          void* out = nullptr;
          return q->PopLast(&out, -1) == 0;
        },
        [&](intptr_t i) { EXPECT_EQ(q->PushFirst(P(i), -1), 0); });
    met = queue < 2 * plain + 200.0;
    rounds += " " + std::to_string(queue) + " against " + std::to_string(plain) + ";";
  }
  EXPECT_TRUE(met) << "microseconds of processor per pop, against those of a condition variable:" << rounds;
}
