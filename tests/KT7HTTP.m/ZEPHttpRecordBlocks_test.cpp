// The download workers' record blocks are reused: a body read whole gives
// its blocks back to the workers' cache, the next bodies read through the
// same few blocks, the cache never holds more than its bound, and a block
// handed to the caller as a piece is the caller's to free with free(). The
// bodies are checked byte for byte, so that a block reused while still in
// use would show. Each case runs in a process of its own (the cache is the
// process's).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KT7Nginx.h"
#include "QVNBwkBlockCache.h"
#include "ZEPHttpQVDriver.h"
#include "ZEPThreadHttpDownload.h"

namespace {

// A body in which every 32 KiB block differs from the others.
std::string Pattern(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i / 7 + i / 32768 + salt) % 26);
  return s;
}

class RecordBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "ZEPHttpProxy", "ZEPHttpsProxy"}) unsetenv(v);
    bodies_ = {Pattern(100000, 0), Pattern(1 << 20, 3), Pattern(1024, 5)};
    for (size_t i = 0; i < bodies_.size(); ++i) nginx_.Put("b" + std::to_string(i) + ".bin", bodies_[i]);
    ASSERT_TRUE(nginx_.Start("    location / { }\n")) << nginx_.log();
  }
  std::string Url(size_t i) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/b" + std::to_string(i) + ".bin";
  }
  // The body read whole by a GET.
  std::string GetWhole(ZEPHttpDriver* d, size_t i) {
    char* answer = nullptr;
    int len = 0, kept = 0;
    int rc = d->Get(Url(i).c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &len, &kept);
    d->ClearVerbLevel();
    std::string got = rc == 0 && answer ? std::string(answer, static_cast<size_t>(len)) : std::string();
    free(answer);
    return got;
  }
  kt7test::Nginx nginx_;
  std::vector<std::string> bodies_;
};

QVNBwkBlockCache* Cache() { return ZEPHttpRecordBlocks(); }

}  // namespace

TEST_F(RecordBlocks, TheCacheHoldsBlocksOfTheRecordSize) {
  ASSERT_NE(Cache(), nullptr);
  EXPECT_EQ(Cache()->BlockSize(), static_cast<size_t>(ZEPHTTP_RECORD_BLOCK + 1));
  EXPECT_EQ(Cache()->Capacity(), 64);
}

TEST_F(RecordBlocks, ABodyReadWholeGivesItsBlocksBack) {
  auto* d = new ZEPHttpQVDriver("KT7 test agent", 1, 1);
  EXPECT_EQ(GetWhole(d, 1), bodies_[1]);
  // The worker's blocks were freed by the driver on this thread, after
  // being filled on the worker's: they wait for the next body.
  const int after = Cache()->Cached();
  EXPECT_GE(after, 1);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (size_t i = 0; i < bodies_.size(); ++i) ASSERT_EQ(GetWhole(d, i), bodies_[i]);
    EXPECT_LE(Cache()->Cached(), 64);
  }
  // The same few blocks served every round: the cache does not fill up
  // with a block per record.
  EXPECT_LE(Cache()->Cached(), 64);
  EXPECT_GE(Cache()->Cached(), 1);
  d->ReleaseFromClient();
  d->Release();
}

TEST_F(RecordBlocks, PiecesHandedToTheCallerAreFreedByTheCaller) {
  auto* d = new ZEPHttpQVDriver("KT7 test agent", 1, 1);
  // Fill the cache first, so that the pieces below are reused blocks.
  EXPECT_EQ(GetWhole(d, 1), bodies_[1]);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    DWORD mode = 0;
    d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4);
    char* answer = nullptr;
    int len = 0, kept = 0;
    ASSERT_EQ(d->Get(Url(1).c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &len, &kept), 0);
    free(answer);
    d->ClearVerbLevel();
    std::string got;
    int end = 0;
    while (!end) {
      LONGLONG size = 0;
      char* piece = nullptr;
      ASSERT_GE(d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end), 0);
      if (piece) got.append(piece, static_cast<size_t>(size));
      // The caller's block, freed as any body is.
      free(piece);
    }
    EXPECT_EQ(got, bodies_[1]);
  }
  d->ReleaseFromClient();
  d->Release();
}

TEST_F(RecordBlocks, ManyDriversOnManyThreadsShareTheBlocks) {
  const int kThreads = 12, kEach = 15;
  std::vector<std::thread> ts;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      auto* d = new ZEPHttpQVDriver("KT7 test agent", 1, 1);
      for (int i = 0; i < kEach; ++i) {
        size_t which = static_cast<size_t>((t + i) % 3);
        if (GetWhole(d, which) != bodies_[which]) ++bad[t];
      }
      d->ReleaseFromClient();
      d->Release();
    });
  }
  for (auto& th : ts) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_LE(Cache()->Cached(), 64);
}

TEST_F(RecordBlocks, FreeingARecordGivesItsBlockBack) {
  const int before = Cache()->Cached();
  auto* r = static_cast<ZEPHttpDownloadChunkRecord*>(calloc(1, sizeof(ZEPHttpDownloadChunkRecord)));
  ASSERT_NE(r, nullptr);
  r->data = static_cast<char*>(Cache()->Take());
  ASSERT_NE(r->data, nullptr);
  r->pieceLength = 10;
  const int taken = Cache()->Cached();
  EXPECT_LE(taken, before);
  ZEPHttpFreeChunkRecord(r);
  EXPECT_EQ(Cache()->Cached(), taken + 1);
  // A record whose data is some other block: freed, not kept.
  auto* other = static_cast<ZEPHttpDownloadChunkRecord*>(calloc(1, sizeof(ZEPHttpDownloadChunkRecord)));
  ASSERT_NE(other, nullptr);
  other->data = static_cast<char*>(malloc(100));
  ZEPHttpFreeChunkRecord(other);
  EXPECT_EQ(Cache()->Cached(), taken + 1);
}
