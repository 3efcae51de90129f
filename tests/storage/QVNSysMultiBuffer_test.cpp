// The segmented multi-buffers: growth, copies, the lock flag, the streaming
// variant's dropped segments and reference counting.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "QVNSysMultiBuffer.h"
#include "l_ZEPSysMultiBuffer.h"
#include "l_ZEPSysZipMultiBuffer.h"

namespace {

ULARGE_INTEGER U(ULONGLONG v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

QVNSysMultiBuffer* Make(ULONGLONG segmentSize, int flags = QVNSYS_MULTIBUFFER_GENERAL) {
  QVNSysMultiBuffer* b = nullptr;
  EXPECT_EQ(QVNSysCreateMultiBuffer(b, segmentSize, flags), S_OK);
  return b;
}

ULONG Segments(QVNSysMultiBuffer* b) {
  ULONG n = 0;
  EXPECT_EQ(b->GetBuffersInfo(&n, nullptr), S_OK);
  return n;
}

ULONGLONG Size(QVNSysMultiBuffer* b) {
  ULONGLONG s = 0;
  EXPECT_EQ(b->GetSize(&s), S_OK);
  return s;
}

std::vector<BYTE> Pattern(size_t n, unsigned seed = 1) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(i * 31 + seed);
  return v;
}

void Fill(QVNSysMultiBuffer* b, ULONGLONG offset, size_t n, unsigned seed = 1) {
  auto data = Pattern(n, seed);
  ULONGLONG copied = 0;
  ASSERT_EQ(b->CopyTo(U(offset), data.data(), n, &copied), S_OK);
  ASSERT_EQ(copied, n);
}

TEST(MultiBuffer, FlagsChooseTheKind) {
  QVNSysMultiBuffer* general = Make(0, QVNSYS_MULTIBUFFER_GENERAL);
  QVNSysMultiBuffer* streaming = Make(0, 0);
  QVNSysMultiBuffer* other = Make(0, 1);
  EXPECT_EQ(dynamic_cast<l_ZEPSysZipMultiBuffer*>(general), nullptr);
  EXPECT_NE(dynamic_cast<l_ZEPSysMultiBuffer*>(general), nullptr);
  EXPECT_NE(dynamic_cast<l_ZEPSysZipMultiBuffer*>(streaming), nullptr);
  EXPECT_NE(dynamic_cast<l_ZEPSysZipMultiBuffer*>(other), nullptr);
  ULONGLONG seg = 0;
  ULONG count = 9;
  ASSERT_EQ(general->GetBuffersInfo(&count, &seg), S_OK);
  EXPECT_EQ(seg, 1024u);  // 0 means 1,024
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Size(general), 0u);
  EXPECT_EQ(general->getLock(), 0);
  EXPECT_EQ(general->Release(), 0u);
  EXPECT_EQ(streaming->Release(), 0u);
  EXPECT_EQ(other->Release(), 0u);
}

// --- ReallocInt ---------------------------------------------------------------------

struct ReallocCase {
  const char* name;
  size_t filled;  // bytes written first
  ULONGLONG size;
  ULONG wantSegments;
  ULONGLONG wantSize;
};
void PrintTo(const ReallocCase& c, std::ostream* os) { *os << c.name; }

class MultiBufferRealloc : public ::testing::TestWithParam<ReallocCase> {};

TEST_P(MultiBufferRealloc, SegmentCount) {
  const ReallocCase& c = GetParam();
  QVNSysMultiBuffer* b = Make(1024);
  if (c.filled) Fill(b, 0, c.filled);
  ASSERT_EQ(b->ReallocInt(U(c.size)), S_OK);
  EXPECT_EQ(Segments(b), c.wantSegments);
  EXPECT_EQ(Size(b), c.wantSize);
  // Every counted segment is there to be used.
  for (ULONG i = 0; i < c.wantSegments; ++i) {
    void* seg = nullptr;
    ASSERT_EQ(b->GetBuffer(i, &seg), S_OK) << i;
    ASSERT_NE(seg, nullptr);
    std::memset(seg, 0x11, 1024);
  }
  void* seg = reinterpret_cast<void*>(1);
  EXPECT_EQ(b->GetBuffer(c.wantSegments, &seg), E_FAIL);
  EXPECT_EQ(seg, nullptr);
  EXPECT_EQ(b->Release(), 0u);
}

const ReallocCase kRealloc[] = {
    {"EmptyToZero", 0, 0, 1, 0},
    {"EmptyBelowOneSegment", 0, 1023, 1, 0},
    {"EmptyExactOneSegment", 0, 1024, 2, 0},
    {"EmptyExactTwoSegments", 0, 2048, 3, 0},
    {"ShrinkKeepsWholeSegments", 3000, 1000, 1, 1024},
    {"ShrinkToTwo", 3000, 2047, 2, 2048},
    {"SameCountKeepsSize", 3000, 2500, 3, 3000},
    // Exactly the capacity still asks for one segment more: it must really
    // be made, not only counted.
    {"ExactCapacityGrowsOne", 3000, 3072, 4, 3000},
    {"Grow", 10, 10000, 10, 10},
};
INSTANTIATE_TEST_SUITE_P(Table, MultiBufferRealloc, ::testing::ValuesIn(kRealloc),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MultiBuffer, CopyToMakesSegmentsAndReadsBack) {
  QVNSysMultiBuffer* b = Make(1024);
  Fill(b, 0, 3000, 4);
  EXPECT_EQ(Segments(b), 3u);
  EXPECT_EQ(Size(b), 3000u);
  std::vector<BYTE> back(3000);
  ULONGLONG copied = 0;
  ASSERT_EQ(b->CopyFrom(U(0), back.data(), 3000, &copied), S_OK);
  EXPECT_EQ(copied, 3000u);
  EXPECT_EQ(back, Pattern(3000, 4));
  // The segments hold the bytes in order.
  void* seg = nullptr;
  ASSERT_EQ(b->GetBuffer(1, &seg), S_OK);
  EXPECT_EQ(std::memcmp(seg, Pattern(3000, 4).data() + 1024, 1024), 0);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(MultiBuffer, GrowingKeepsSegmentsInPlace) {
  QVNSysMultiBuffer* b = Make(1024);
  Fill(b, 0, 100);
  void* first = nullptr;
  ASSERT_EQ(b->GetBuffer(0, &first), S_OK);
  Fill(b, 100, 500000);
  void* again = nullptr;
  ASSERT_EQ(b->GetBuffer(0, &again), S_OK);
  EXPECT_EQ(first, again);
  EXPECT_EQ(b->Release(), 0u);
}

// --- CopyFrom ---------------------------------------------------------------------------

struct CopyFromCase {
  const char* name;
  size_t filled;
  ULONGLONG offset;
  ULONGLONG count;
  bool nullDestination;
  HRESULT hr;
  ULONGLONG wantCopied;
};
void PrintTo(const CopyFromCase& c, std::ostream* os) { *os << c.name; }

class MultiBufferCopyFrom : public ::testing::TestWithParam<CopyFromCase> {};

TEST_P(MultiBufferCopyFrom, Answers) {
  const CopyFromCase& c = GetParam();
  QVNSysMultiBuffer* b = Make(1024);
  if (c.filled) Fill(b, 0, c.filled);
  std::vector<BYTE> back(c.count + 1, 0xEE);
  ULONGLONG copied = 12345;
  EXPECT_EQ(b->CopyFrom(U(c.offset), c.nullDestination ? nullptr : back.data(), c.count, &copied), c.hr);
  EXPECT_EQ(copied, c.wantCopied);
  auto want = Pattern(c.filled);
  for (ULONGLONG i = 0; i < c.wantCopied; ++i) ASSERT_EQ(back[i], want[c.offset + i]) << i;
  EXPECT_EQ(back[c.wantCopied], 0xEE);
  EXPECT_EQ(b->Release(), 0u);
}

const CopyFromCase kCopyFrom[] = {
    {"PastSize", 3000, 3001, 10, false, E_FAIL, 0},    {"FarPastSize", 3000, 1ull << 40, 10, false, E_FAIL, 0},
    {"AtSizeIsEmpty", 3000, 3000, 10, false, S_OK, 0}, {"AtSizeOnSegmentEnd", 3072, 3072, 10, false, S_OK, 0},
    {"ShortAtEnd", 3000, 2990, 100, false, S_OK, 10},  {"AcrossSegments", 3000, 1000, 1100, false, S_OK, 1100},
    {"NullDestination", 3000, 0, 10, true, E_FAIL, 0}, {"NoSegmentsIsEmpty", 0, 0, 10, true, S_OK, 0},
    {"NoSegmentsPastZero", 0, 50, 10, false, S_OK, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, MultiBufferCopyFrom, ::testing::ValuesIn(kCopyFrom),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MultiBuffer, OutArgumentChecks) {
  QVNSysMultiBuffer* b = Make(1024);
  EXPECT_EQ(b->GetSize(nullptr), E_FAIL);
  EXPECT_EQ(b->GetBuffersInfo(nullptr, nullptr), S_OK);
  ULONGLONG seg = 0;
  EXPECT_EQ(b->GetBuffersInfo(nullptr, &seg), S_OK);
  EXPECT_EQ(seg, 1024u);
  EXPECT_EQ(b->GetBuffer(0, nullptr), E_FAIL);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(b->GetBuffer(0, &p), E_FAIL);  // no segments yet
  ULONGLONG copied = 5;
  EXPECT_EQ(b->CopyTo(U(0), nullptr, 10, &copied), E_FAIL);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(b->CopyTo(U(~0ull - 5), "abcdefgh", 8, &copied), E_FAIL);  // end would wrap
  EXPECT_EQ(Segments(b), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

// --- gap zeroing ---------------------------------------------------------------------------

TEST(MultiBuffer, GapAfterFlushedContentIsZeroed) {
  // FlushBuffer forgets the content but keeps the segments with their old
  // bytes; a write past the new end must not bring them back.
  QVNSysMultiBuffer* b = Make(1024);
  Fill(b, 0, 2000, 9);
  ASSERT_EQ(b->FlushBuffer(0), S_OK);
  EXPECT_EQ(Size(b), 0u);
  EXPECT_EQ(Segments(b), 2u);
  Fill(b, 1500, 10, 3);
  std::vector<BYTE> back(1510, 0xEE);
  ULONGLONG copied = 0;
  ASSERT_EQ(b->CopyFrom(U(0), back.data(), 1510, &copied), S_OK);
  ASSERT_EQ(copied, 1510u);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(back[i], 0) << i;
  EXPECT_EQ(back[1500], Pattern(10, 3)[0]);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(MultiBuffer, GapInNewSegmentsIsZeroed) {
  QVNSysMultiBuffer* b = Make(4096);
  Fill(b, 100000, 1);
  std::vector<BYTE> back(100000, 0xEE);
  ULONGLONG copied = 0;
  ASSERT_EQ(b->CopyFrom(U(0), back.data(), 100000, &copied), S_OK);
  ASSERT_EQ(copied, 100000u);
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], 0) << i;
  EXPECT_EQ(b->Release(), 0u);
}

// --- the lock flag ---------------------------------------------------------------------------

TEST(MultiBuffer, LockRefusesCheckedOperations) {
  QVNSysMultiBuffer* b = Make(1024);
  Fill(b, 0, 100);
  b->setLock(1);
  EXPECT_EQ(b->getLock(), 1);
  ULONGLONG copied = 9;
  EXPECT_EQ(b->CopyTo(U(0), "xyz", 3, &copied), E_ACCESSDENIED);
  EXPECT_EQ(static_cast<uint32_t>(E_ACCESSDENIED), 0x80070005u);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(b->Realloc(U(100000)), E_ACCESSDENIED);
  EXPECT_EQ(Segments(b), 1u);
  BYTE first = 0;
  ASSERT_EQ(b->CopyFrom(U(0), &first, 1, &copied), S_OK);  // reading stays allowed
  EXPECT_EQ(first, Pattern(1)[0]);

  // The holder of the lock writes through the unchecked forms.
  EXPECT_EQ(b->CopyToInt(U(0), "xyz", 3, &copied), S_OK);
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(b->ReallocInt(U(5000)), S_OK);
  EXPECT_EQ(Segments(b), 5u);

  b->setLock(0);
  EXPECT_EQ(b->CopyTo(U(0), "abc", 3, &copied), S_OK);
  EXPECT_EQ(b->Realloc(U(10)), S_OK);
  EXPECT_EQ(Segments(b), 1u);
  EXPECT_EQ(b->Release(), 0u);
}

// --- the streaming variant -------------------------------------------------------------------

TEST(ZipMultiBuffer, FlushBufferDropsLeadingSegments) {
  QVNSysMultiBuffer* b = Make(1024, 0);
  Fill(b, 0, 3000);
  ASSERT_EQ(b->FlushBuffer(2), S_OK);
  EXPECT_EQ(Size(b), 3000u);
  EXPECT_EQ(Segments(b), 3u);
  void* seg = reinterpret_cast<void*>(1);
  EXPECT_EQ(b->GetBuffer(0, &seg), E_FAIL);
  EXPECT_EQ(seg, nullptr);
  EXPECT_EQ(b->GetBuffer(1, &seg), E_FAIL);
  EXPECT_EQ(b->GetBuffer(2, &seg), S_OK);
  EXPECT_NE(seg, nullptr);

  // The kept segment still reads and writes at its old offsets.
  std::vector<BYTE> back(952);
  ULONGLONG copied = 0;
  ASSERT_EQ(b->CopyFrom(U(2048), back.data(), 2000, &copied), S_OK);
  EXPECT_EQ(copied, 952u);
  auto want = Pattern(3000);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), want.begin() + 2048));
  EXPECT_EQ(b->CopyTo(U(2100), "ok", 2, &copied), S_OK);
  EXPECT_EQ(b->Release(), 0u);
}

struct DroppedCase {
  const char* name;
  bool write;
  ULONGLONG offset;
  ULONGLONG count;
};
void PrintTo(const DroppedCase& c, std::ostream* os) { *os << c.name; }

class ZipMultiBufferDropped : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(ZipMultiBufferDropped, AccessGivesEFail) {
  const DroppedCase& c = GetParam();
  QVNSysMultiBuffer* b = Make(1024, 0);
  Fill(b, 0, 3000);
  ASSERT_EQ(b->FlushBuffer(2), S_OK);
  std::vector<BYTE> data(c.count, 'w');
  ULONGLONG copied = 77;
  if (c.write) {
    EXPECT_EQ(b->CopyToInt(U(c.offset), data.data(), c.count, &copied), E_FAIL);
    EXPECT_EQ(b->CopyTo(U(c.offset), data.data(), c.count, &copied), E_FAIL);
  } else {
    EXPECT_EQ(b->CopyFrom(U(c.offset), data.data(), c.count, &copied), E_FAIL);
  }
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(Size(b), 3000u);
  // Nothing was written into the segment that remains.
  std::vector<BYTE> back(952);
  ASSERT_EQ(b->CopyFrom(U(2048), back.data(), 952, &copied), S_OK);
  auto want = Pattern(3000);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), want.begin() + 2048));
  EXPECT_EQ(b->Release(), 0u);
}

const DroppedCase kDropped[] = {
    {"ReadFirst", false, 0, 10},   {"ReadSecond", false, 1500, 10},           {"ReadIntoKeptSegment", false, 2000, 100},
    {"WriteFirst", true, 100, 10}, {"WriteIntoKeptSegment", true, 2000, 100},
};
INSTANTIATE_TEST_SUITE_P(Table, ZipMultiBufferDropped, ::testing::ValuesIn(kDropped),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlushCase {
  const char* name;
  int n;
  HRESULT hr;
  ULONG wantPresent;  // segments still present of 3
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class ZipMultiBufferFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(ZipMultiBufferFlush, Answers) {
  const FlushCase& c = GetParam();
  QVNSysMultiBuffer* b = Make(1024, 0);
  Fill(b, 0, 3000);
  EXPECT_EQ(b->FlushBuffer(c.n), c.hr);
  ULONG present = 0;
  for (ULONG i = 0; i < 3; ++i) {
    void* seg = nullptr;
    if (b->GetBuffer(i, &seg) == S_OK) ++present;
  }
  EXPECT_EQ(present, c.wantPresent);
  EXPECT_EQ(Segments(b), 3u);
  EXPECT_EQ(Size(b), 3000u);
  EXPECT_EQ(b->Release(), 0u);
}

const FlushCase kFlush[] = {
    {"Two", 2, S_OK, 1},  {"All", 3, S_OK, 0},       {"MoreThanExist", 4, E_FAIL, 3},
    {"Zero", 0, S_OK, 3}, {"Negative", -1, S_OK, 3}, {"HugeCount", 0x7FFFFFFF, E_FAIL, 3},
};
INSTANTIATE_TEST_SUITE_P(Table, ZipMultiBufferFlush, ::testing::ValuesIn(kFlush),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZipMultiBuffer, DroppedSegmentsAndShrinkOrGrow) {
  QVNSysMultiBuffer* b = Make(1024, 0);
  Fill(b, 0, 3000);
  ASSERT_EQ(b->FlushBuffer(3), S_OK);
  // Growing past the dropped ones makes new segments after them.
  ASSERT_EQ(b->CopyToInt(U(4000), "tail", 4, nullptr), S_OK);
  EXPECT_EQ(Segments(b), 4u);
  char back[4] = {};
  ULONGLONG copied = 0;
  ASSERT_EQ(b->CopyFrom(U(4000), back, 4, &copied), S_OK);
  EXPECT_EQ(std::memcmp(back, "tail", 4), 0);
  ASSERT_EQ(b->ReallocInt(U(10)), S_OK);
  EXPECT_EQ(Segments(b), 1u);
  EXPECT_EQ(b->Release(), 0u);  // the sanitizer build checks nothing leaks
}

TEST(MultiBuffer, GeneralFlushBufferForgetsContent) {
  QVNSysMultiBuffer* b = Make(1024);
  Fill(b, 0, 3000);
  EXPECT_EQ(b->FlushBuffer(7), S_OK);
  EXPECT_EQ(Size(b), 0u);
  EXPECT_EQ(Segments(b), 3u);
  EXPECT_EQ(b->Release(), 0u);
}

// The abstract buffer's own FlushBuffer answer.
class BareMultiBuffer : public QVNSysMultiBuffer {
 public:
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 0; }
  HRESULT Realloc(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(ULARGE_INTEGER, const void*, ULONGLONG, ULONGLONG*) override { return E_NOTIMPL; }
  HRESULT CopyFrom(ULARGE_INTEGER, void*, ULONGLONG, ULONGLONG*) override { return E_NOTIMPL; }
  HRESULT GetSize(ULONGLONG*) override { return E_NOTIMPL; }
  HRESULT GetBuffersInfo(ULONG*, ULONGLONG*) override { return E_NOTIMPL; }
  HRESULT GetBuffer(ULONG, void**) override { return E_NOTIMPL; }
  void setLock(int) override {}
  int getLock() override { return 0; }
  HRESULT CopyToInt(ULARGE_INTEGER, const void*, ULONGLONG, ULONGLONG*) override { return E_NOTIMPL; }
  HRESULT ReallocInt(ULARGE_INTEGER) override { return E_NOTIMPL; }
};

TEST(MultiBuffer, AbstractFlushBufferFails) {
  BareMultiBuffer bare;
  EXPECT_EQ(bare.FlushBuffer(1), E_FAIL);
}

// --- reference counting -------------------------------------------------------------------------

TEST(MultiBuffer, ReferenceCounting) {
  QVNSysMultiBuffer* b = Make(1024);
  Fill(b, 0, 5000);
  EXPECT_EQ(b->AddRef(), 2u);
  EXPECT_EQ(b->Release(), 1u);
  EXPECT_EQ(b->Release(), 0u);  // deleted with its segments
}

TEST(MultiBuffer, ReferenceCountIsAtomic) {
  QVNSysMultiBuffer* b = Make(1024, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([b] {
      for (int i = 0; i < 100000; ++i) {
        b->AddRef();
        b->Release();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(b->AddRef(), 2u);
  EXPECT_EQ(b->Release(), 1u);
  EXPECT_EQ(b->Release(), 0u);
}

// --- failed growth --------------------------------------------------------------------------------

TEST(MultiBuffer, RefusedSegmentGivesInsufficientMemory) {
  // No heap gives 64 TiB: the very first segment is refused.
  QVNSysMultiBuffer* b = Make(1ull << 46);
  ULONGLONG copied = 3;
  EXPECT_EQ(b->CopyTo(U(0), "x", 1, &copied), STG_E_INSUFFICIENTMEMORY);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(Segments(b), 0u);
  EXPECT_EQ(b->ReallocInt(U(0)), STG_E_INSUFFICIENTMEMORY);
  EXPECT_EQ(Segments(b), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(MultiBuffer, TooManySegmentsRefused) {
  QVNSysMultiBuffer* b = Make(1);
  EXPECT_EQ(b->ReallocInt(U(1ull << 33)), STG_E_INSUFFICIENTMEMORY);
  EXPECT_EQ(Segments(b), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

size_t AddressSpaceBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(MultiBuffer, GrowthFailingHalfwayGivesBackWhatItTook) {
  // In a child with a capped address space, growth by ten segments of 32 MiB
  // fails after a few; the segments made by the failed call must be freed,
  // so that the same room can be taken again afterwards.
  constexpr ULONGLONG kSeg = 32ull << 20;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    QVNSysMultiBuffer* b = nullptr;
    if (QVNSysCreateMultiBuffer(b, kSeg, QVNSYS_MULTIBUFFER_GENERAL) != S_OK) _exit(10);
    if (b->ReallocInt(U(0)) != S_OK) _exit(11);  // one segment, and a table
    rlimit cap;
    cap.rlim_cur = cap.rlim_max = AddressSpaceBytes() + 3 * kSeg + kSeg / 2;
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(12);
    if (b->ReallocInt(U(10 * kSeg)) != STG_E_INSUFFICIENTMEMORY) _exit(13);
    ULONG n = 0;
    b->GetBuffersInfo(&n, nullptr);
    if (n != 1) _exit(14);
    // The room is free again: three more segments fit.
    if (b->ReallocInt(U(3 * kSeg)) != S_OK) _exit(15);
    b->GetBuffersInfo(&n, nullptr);
    if (n != 4) _exit(16);
    b->Release();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
