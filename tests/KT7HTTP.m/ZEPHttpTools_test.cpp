/*
 * Exercises the HTTP trace helpers, the request id counter, the reference-counted base and the
 * async callback object. The trace tests open a handle, start a capture, call a helper, then
 * compare both the returned value and the captured line. A handle must be closed afterwards,
 * either by an explicit destroy call or by the helper's own destroy flag. The reference-count
 * tests share one deletion counter, which they reset before use, while the request id tests depend
 * on a process-wide sequence.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "QVNSysTrace.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpRefCounted.h"
#include "ZEPHttpRequestId.h"
#include "ZEPHttpTools.h"

namespace {

// Starts from a null slot, so it requests a handle on every call, whatever stale pointer the
// caller still holds. The caller must destroy the result.
QVNSysTrace* OpenHttp() {
  QVNSysTrace* t = nullptr;
  GetHttpTrace(&t);
  return t;
}

TEST(HttpTrace, GetHttpTraceOpensOnceIntoTheSlot) {
  QVNSysTrace* t = nullptr;
  GetHttpTrace(&t);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->GetName(), "HTTP");
  QVNSysTrace* same = t;
  GetHttpTrace(&t);
  EXPECT_EQ(t, same);
  GetHttpTrace(nullptr);  // ignored
  QVNSysTraceDestroy__(t);
}

struct HrCase {
  LONG code;
  uint32_t expected;
};

// Non-negative codes are combined with 0x80070000, so 5 becomes 0x80070005 and even 0 becomes the
// failure value 0x80070000. Codes that are already negative as a LONG, such as 0x80004005 or -1,
// pass through unchanged.
TEST(HttpTrace, ReturnHRResultsAndLines) {
  const HrCase cases[] = {
      {0, 0x80070000u},  {5, 0x80070005u},
      {2, 0x80070002u},  {static_cast<LONG>(0x80004005u), 0x80004005u},
      {-1, 0xFFFFFFFFu}, {static_cast<LONG>(0x8007000Eu), 0x8007000Eu},
  };
  QVNSysTrace* t = OpenHttp();
  for (const auto& c : cases) {
    // A new capture for each case keeps earlier lines out, so exactly one line is expected each
    // time.
    QVNSysTraceCapture cap("HTTP");
    HRESULT hr = ReturnHR(42, t, "ZEPHttpDriver::Open", "Step", c.code);
    EXPECT_EQ(static_cast<uint32_t>(hr), c.expected) << c.code;
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    char want[128];
    snprintf(want, sizeof want, "[00000042]\tZEPHttpDriver::Open (Step Error 0x%x)", c.expected);
    EXPECT_EQ(lines[0].message, want);
    EXPECT_EQ(lines[0].level, QVN_TRACE_ERROR);
    EXPECT_EQ(lines[0].file, "ZEPHttpTools");
    EXPECT_GT(lines[0].line, 0);
  }
  QVNSysTraceDestroy__(t);
}

TEST(HttpTrace, ReturnOutOfMemoryLine) {
  QVNSysTrace* t = OpenHttp();
  QVNSysTraceCapture cap("HTTP");
  EXPECT_EQ(ReturnOUTOFMEMORY(7, t, "ZEPSysCodeUrl", "*oHttpPath"), E_OUTOFMEMORY);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[00000007]\tZEPSysCodeUrl (E_OUTOFMEMORY on *oHttpPath)");
  EXPECT_EQ(lines[0].level, QVN_TRACE_ERROR);
  EXPECT_EQ(lines[0].file, "ZEPHttpTools");
  QVNSysTraceDestroy__(t);
}

TEST(HttpTrace, ReturnGetLastErrorUsesTheCallersFormat) {
  QVNSysTrace* t = OpenHttp();
  QVNSysTraceCapture cap("HTTP");
  // The caller's format receives the request id first and the converted HRESULT second: 3 prints
  // as 00000003, and code 2 prints as 0x80070002.
  HRESULT hr = ReturnGetLastError(t, false, "[%08u]\tZEPHttpTools::CreateRegKey (RegCreateKeyExA Error 0x%x)", 3, 2);
  EXPECT_EQ(static_cast<uint32_t>(hr), 0x80070002u);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[00000003]\tZEPHttpTools::CreateRegKey (RegCreateKeyExA Error 0x80070002)");
  EXPECT_EQ(lines[0].level, QVN_TRACE_WARNING);
  EXPECT_EQ(static_cast<uint32_t>(ReturnGetLastError(t, false, "[%08u]\tX 0x%x", 0, 0)), 0x80070000u);
  QVNSysTraceDestroy__(t);
}

TEST(HttpTrace, ReturnSessionGivesThePointerBack) {
  QVNSysTrace* t = OpenHttp();
  QVNSysTraceCapture cap("HTTP");
  int dummy = 0;
  EXPECT_EQ(ReturnSession(12, t, "ZEPHttpConnection->QVNSysGetConnection", "End", &dummy), &dummy);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  char want[160];
  // The expected text uses the same %p conversion because the printed form of a pointer varies
  // between C libraries.
  snprintf(want, sizeof want, "[00000012]\tZEPHttpConnection->QVNSysGetConnection (End Session 0x%p)",
           static_cast<void*>(&dummy));
  EXPECT_EQ(lines[0].message, want);
  EXPECT_EQ(lines[0].level, QVN_TRACE_WARNING);
  EXPECT_EQ(ReturnSession(12, t, "S", "End", nullptr), nullptr);
  QVNSysTraceDestroy__(t);
}

TEST(HttpTrace, NullTraceWritesNothingAndStillReturns) {
  QVNSysTraceCapture cap;
  EXPECT_EQ(static_cast<uint32_t>(ReturnHR(1, nullptr, "A", "B", 0, true)), 0x80070000u);
  EXPECT_EQ(ReturnOUTOFMEMORY(1, nullptr, "A", "B", true), E_OUTOFMEMORY);
  EXPECT_EQ(static_cast<uint32_t>(ReturnGetLastError(nullptr, true, "%u %x", 1, 2)), 0x80070002u);
  int x;
  EXPECT_EQ(ReturnSession(1, nullptr, "A", "B", &x, true), &x);
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(HttpTrace, DestroyWritesTheLineAndLeavesTheCallersPointer) {
  QVNSysTraceCapture cap("HTTP");
  QVNSysTrace* t = OpenHttp();
  QVNSysTrace* before = t;
  EXPECT_EQ(static_cast<uint32_t>(ReturnHR(0, t, "S", "T", 5, true)), 0x80070005u);
  EXPECT_EQ(t, before);  // the handle is gone, but the caller's slot is not cleared
  // The previous call destroyed the handle, so a new one is needed before each further helper
  // call. Four calls with the destroy flag set give the four lines counted at the end.
  t = OpenHttp();
  EXPECT_EQ(ReturnOUTOFMEMORY(0, t, "S", "T", true), E_OUTOFMEMORY);
  t = OpenHttp();
  ReturnGetLastError(t, true, "[%08u]\t%x", 0, 1);
  t = OpenHttp();
  ReturnSession(0, t, "S", "T", nullptr, true);
  EXPECT_EQ(cap.Lines().size(), 4u);
}

// Needs a counter that nothing in this process has used yet. The second id is taken on another
// thread to show that the sequence is not per thread.
TEST(RequestId, CountsFromOneWhateverThreadAsks) {
  EXPECT_EQ(ZEPHttpNewRequestId(), 1u);
  uint32_t second = 0;
  std::thread th([&] { second = ZEPHttpNewRequestId(); });
  th.join();
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(ZEPHttpNewRequestId(), 3u);
}

// Also needs an unused counter: 8 threads taking 5000 ids each must produce values within 1 to
// 40000, without repeats.
TEST(RequestId, ConcurrentCallersGetDistinctNumbers) {
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> ths;
  for (int i = 0; i < kThreads; ++i)
    ths.emplace_back([&, i] {
      // Each thread appends only to its own inner vector, so no lock is needed; the results are
      // read after all joins.
      for (int k = 0; k < kEach; ++k) got[i].push_back(ZEPHttpNewRequestId());
    });
  for (auto& t : ths) t.join();
  std::vector<bool> seen(kThreads * kEach + 1, false);
  for (auto& v : got)
    for (uint32_t id : v) {
      ASSERT_GE(id, 1u);
      ASSERT_LE(id, static_cast<uint32_t>(kThreads * kEach));
      ASSERT_FALSE(seen[id]) << id;
      seen[id] = true;
    }
}

// The store returns the previous value, 5, and keeps only the lower half of the 64-bit argument.
TEST(RequestId, StoreTakesTheLow32Bits) {
  ZEPHttpRequestId id{5};
  EXPECT_EQ(ZEPHttpStoreRequestId(id, 0x123456789ABCDEF0ull), 5u);
  EXPECT_EQ(id.load(), 0x9ABCDEF0u);
}

std::atomic<int> g_deleted{0};

struct Counted : ZEPHttpRefCounted {
  ~Counted() override { g_deleted.fetch_add(1); }
};

TEST(RefCounted, StartsAtOneAndDeletesAtTheLastRelease) {
  g_deleted = 0;
  auto* o = new Counted;
  EXPECT_EQ(o->GetRefCount(), 1u);
  EXPECT_EQ(o->AddRef(), 2u);
  EXPECT_EQ(o->Release(), 1u);
  EXPECT_EQ(g_deleted.load(), 0);
  EXPECT_EQ(o->Release(), 0u);
  EXPECT_EQ(g_deleted.load(), 1);
}

// The source has two references when copied, yet the copy starts at one. One release therefore
// deletes the copy, while the source needs two.
TEST(RefCounted, CopyIsANewObjectWithOneHolder) {
  g_deleted = 0;
  auto* a = new Counted;
  a->AddRef();
  auto* b = new Counted(*a);
  EXPECT_EQ(b->GetRefCount(), 1u);
  b->Release();
  a->Release();
  a->Release();
  EXPECT_EQ(g_deleted.load(), 2);
}

TEST(RefCounted, TwoThreadsReleasingTheLastTwoReferencesDeleteOnce) {
  g_deleted = 0;
  constexpr int kRounds = 2000;
  for (int r = 0; r < kRounds; ++r) {
    auto* o = new Counted;
    o->AddRef();
    std::atomic<int> go{0};
    auto rel = [&] {
      // Each thread announces itself and spins until both have arrived, making the two releases
      // likely to overlap. The joins must come before the round ends because the lambda captures
      // its locals by reference.
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      o->Release();
    };
    std::thread t1(rel), t2(rel);
    t1.join();
    t2.join();
  }
  EXPECT_EQ(g_deleted.load(), kRounds);
}

// A callback object of the kind a caller writes: pieces of a body out,
// records in.
struct Uploader : ZEPHttpAsyncObject {
  std::vector<std::string> pieces;
  size_t next = 0;
  bool IsChunkedSend() override { return true; }
  bool IsAsynchronous() override { return false; }
  HRESULT SendCallBack(int, ZEPHttpUploadRecord* rec) override {
    if (!rec || rec->status < 0) return E_FAIL;
    // A null pointer with zero length marks the end of the body. An empty string in the list would
    // also stop the test's loop early, since that loop breaks on zero length.
    if (next >= pieces.size()) {
      rec->pieceLength = 0;
      rec->pieceData = nullptr;
      return S_OK;
    }
    // The record borrows the string's storage, so the list must stay unchanged while the caller
    // uses the piece.
    rec->pieceData = pieces[next].data();
    rec->pieceLength = pieces[next].size();
    ++next;
    return S_OK;
  }
  HRESULT ReceiveCallBack(int, ZEPHttpDownloadChunkRecord*) override { return S_OK; }
};

TEST(AsyncObject, UploadRecordLoopAndDefaults) {
  auto* u = new Uploader;
  u->pieces = {"ab", "cde"};
  ZEPHttpUploadRecord rec{};
  std::string sent;
  // The bound stops a callback that never signals the end from looping forever. Here two calls
  // deliver 2 and 3 bytes, and the third ends the loop.
  for (int guard = 0; guard < 10; ++guard) {
    ASSERT_EQ(u->SendCallBack(0, &rec), S_OK);
    if (!rec.pieceData || rec.pieceLength == 0) break;
    sent.append(static_cast<const char*>(rec.pieceData), rec.pieceLength);
    rec.totalSent += rec.pieceLength;
  }
  EXPECT_EQ(sent, "abcde");
  EXPECT_EQ(rec.totalSent, 5u);
  // The pieces are already used up, but the callback checks for a negative status first, so it
  // returns E_FAIL rather than another end marker.
  rec.status = -1;
  EXPECT_EQ(u->SendCallBack(0, &rec), E_FAIL);
  EXPECT_FALSE(u->StatusCallBack(0, nullptr));
  EXPECT_EQ(u->ProgressCallBack(0, nullptr), E_NOTIMPL);
  ZEPHttpAsyncObject* base = u;
  EXPECT_EQ(base->Release(), 0u);
}

}  // namespace
