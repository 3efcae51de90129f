// The bound of a download worker's hand-over to a callback worker: the
// producer waits at the bound and goes on as records are taken, gives up at
// once when told to stop or when the consumer leaves, and never waits for
// records without data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "KT7Wait.h"
#include "ZEPHttpRecordBoundInternal.h"
#include "ZEPThreadHttpDownload.h"

namespace {

ZEPHttpDownloadChunkRecord DataRecord(char* block) {
  ZEPHttpDownloadChunkRecord r{};
  r.data = block;
  r.pieceLength = 1;
  return r;
}

// Fills the bound to its limit with data records' costs.
uint64_t Fill(ZEPHttpRecordBound& b) {
  char block[1];
  ZEPHttpDownloadChunkRecord r = DataRecord(block);
  const uint64_t cost = ZEPHttpRecordBound::CostOf(&r);
  uint64_t n = 0;
  while (b.Held() < ZEPHttpRecordBound::kBound) {
    b.Added(cost);
    ++n;
  }
  return n;
}

// A producer waiting for room on its own thread.
struct Waiter {
  std::atomic<uint8_t> goOn{1};
  std::atomic<int> result{-1};
  std::thread t;
  explicit Waiter(ZEPHttpRecordBound& b) : t([this, &b] { result = b.WaitForRoom(goOn) ? 1 : 0; }) {}
  ~Waiter() {
    if (t.joinable()) t.join();
  }
  bool Ended() { return result.load() >= 0; }
};

}  // namespace

TEST(HttpRecordBound, CostsCountWholeBlocksAndNothingForRecordsWithoutData) {
  char block[1];
  ZEPHttpDownloadChunkRecord data = DataRecord(block);
  EXPECT_EQ(ZEPHttpRecordBound::CostOf(&data), sizeof(ZEPHttpDownloadChunkRecord) + ZEPHTTP_RECORD_BLOCK + 1);
  data.pieceLength = ZEPHTTP_RECORD_BLOCK;
  EXPECT_EQ(ZEPHttpRecordBound::CostOf(&data), sizeof(ZEPHttpDownloadChunkRecord) + ZEPHTTP_RECORD_BLOCK + 1);
  ZEPHttpDownloadChunkRecord end{};
  EXPECT_EQ(ZEPHttpRecordBound::CostOf(&end), 0u);
  EXPECT_EQ(ZEPHttpRecordBound::CostOf(nullptr), 0u);
  // About 256 blocks make the bound.
  ZEPHttpRecordBound b;
  EXPECT_EQ(Fill(b),
            (ZEPHttpRecordBound::kBound + ZEPHttpRecordBound::CostOf(&data) - 1) / ZEPHttpRecordBound::CostOf(&data));
}

TEST(HttpRecordBound, BelowTheBoundThereIsRoomAtOnce) {
  ZEPHttpRecordBound b;
  std::atomic<uint8_t> goOn{1};
  EXPECT_TRUE(b.WaitForRoom(goOn));
  b.Added(ZEPHttpRecordBound::kBound - 1);
  EXPECT_TRUE(b.WaitForRoom(goOn));
}

TEST(HttpRecordBound, AtTheBoundTheProducerWaitsUntilRecordsAreTaken) {
  ZEPHttpRecordBound b;
  char block[1];
  ZEPHttpDownloadChunkRecord r = DataRecord(block);
  Fill(b);
  Waiter w(b);
  // Still waiting while nothing is taken (the wait is not timed: this only
  // gives a wrong wake-up the chance to show).
  EXPECT_FALSE(kt7test::WaitUntil([&] { return w.Ended(); }, "an early end", std::chrono::milliseconds(200)));
  b.Taken(ZEPHttpRecordBound::CostOf(&r));
  ASSERT_TRUE(kt7test::WaitUntil([&] { return w.Ended(); }, "room", std::chrono::milliseconds(10000)));
  EXPECT_EQ(w.result.load(), 1);
}

TEST(HttpRecordBound, AStopEndsTheWaitAtOnce) {
  ZEPHttpRecordBound b;
  Fill(b);
  Waiter w(b);
  w.goOn = 0;
  b.Wake();
  ASSERT_TRUE(kt7test::WaitUntil([&] { return w.Ended(); }, "the stop", std::chrono::milliseconds(10000)));
  EXPECT_EQ(w.result.load(), 0);
}

TEST(HttpRecordBound, AConsumerThatLeavesEndsEveryWaitNowAndLater) {
  ZEPHttpRecordBound b;
  Fill(b);
  {
    Waiter w(b);
    b.Close();
    ASSERT_TRUE(kt7test::WaitUntil([&] { return w.Ended(); }, "the close", std::chrono::milliseconds(10000)));
    EXPECT_EQ(w.result.load(), 0);
  }
  // Even with room again, nothing more goes to a consumer that left.
  b.Taken(ZEPHttpRecordBound::kBound);
  std::atomic<uint8_t> goOn{1};
  EXPECT_FALSE(b.WaitForRoom(goOn));
}

TEST(HttpRecordBound, TakingMoreThanHeldCountsDownToNothing) {
  ZEPHttpRecordBound b;
  b.Added(100);
  b.Taken(1000);
  EXPECT_EQ(b.Held(), 0u);
}

TEST(HttpRecordBound, AConsumerIsNamedOnce) {
  ZEPHttpRecordBound b;
  EXPECT_FALSE(b.HasConsumer());
  b.SetConsumer();
  EXPECT_TRUE(b.HasConsumer());
}
