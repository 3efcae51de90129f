// The queue: FIFO order, blocking pops woken by a push or by Close, time-outs,
// bounded pushes, reference counting.
#include "QVNBwkDataQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
