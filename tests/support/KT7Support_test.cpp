// The test support's own helpers: the reference holder, the bounded wait,
// the thread conditions and the main that refuses several cases.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "KT7Ref.h"
#include "KT7TestSupport.h"
#include "KT7Threads.h"
#include "KT7Wait.h"

namespace {

// A count that starts at 1 stands for the creator's own reference. The last Release adds one to
// the caller's counter and deletes the object, so the test can still read the result after the
// object is gone.
struct Counted {
  int refs = 1;
  int* gone;
  explicit Counted(int* g) : gone(g) {}
  void AddRef() { ++refs; }
  void Release() {
    if (--refs == 0) {
      ++*gone;
      delete this;
    }
  }
};

}  // namespace

TEST(KT7Ref, ReleasesOnScopeExitEvenAfterAFailedAssertion) {
  int gone = 0;
  // ASSERT_EQ returns from the enclosing function, here only the lambda, so the test goes on to
  // its own checks. The count is 1 and not 2, which makes the assertion fail.
  auto body = [&] {
    kt7test::Ref<Counted> r(new Counted(&gone));
    ASSERT_EQ(r->refs, 2) << "deliberately failing";
  };
  // The failure is expected; only the release is looked at.
  testing::TestPartResultArray results;
  {
    // The inner block ends the interception before the checks below. Otherwise their failures
    // would land in `results` too.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    body();
  }
  EXPECT_EQ(results.size(), 1);
  EXPECT_EQ(gone, 1);
}

// Share raises the count from 1 to 2, the move leaves it at 2 and empties the source, and the end
// of the block brings it back to 1.
TEST(KT7Ref, ShareTakesAReferenceAndPutReleasesTheOldOne) {
  int gone = 0;
  auto* raw = new Counted(&gone);
  {
    auto shared = kt7test::Ref<Counted>::Share(raw);
    EXPECT_EQ(raw->refs, 2);
    kt7test::Ref<Counted> moved(std::move(shared));
    EXPECT_EQ(shared.get(), nullptr);
    EXPECT_EQ(raw->refs, 2);
  }
  EXPECT_EQ(raw->refs, 1);
  // Built from a raw pointer, the holder takes over the one remaining reference without adding
  // another, so put drops the count from 1 to 0 and the object is deleted.
  kt7test::Ref<Counted> out(raw);
  Counted** slot = out.put();
  EXPECT_EQ(gone, 1) << "put gives back the reference it held";
  EXPECT_EQ(*slot, nullptr);
  *slot = new Counted(&gone);
  // After detach the holder no longer releases the second object; the explicit Release does, which
  // takes `gone` from 1 to 2.
  Counted* detached = out.detach();
  EXPECT_EQ(out.get(), nullptr);
  detached->Release();
  EXPECT_EQ(gone, 2);
}

TEST(KT7Wait, SucceedsOnceTheConditionHolds) {
  std::atomic<bool> flag{false};
  std::thread t([&] { flag = true; });
  EXPECT_TRUE(kt7test::WaitUntil([&] { return flag.load(); }, "flag set"));
  t.join();
}

TEST(KT7Wait, FailsWithAMessageNamingTheCondition) {
  testing::AssertionResult r =
      kt7test::WaitUntil([] { return false; }, "the answer arrived", std::chrono::milliseconds(30));
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("the answer arrived"), std::string::npos) << r.message();
}

TEST(KT7Threads, SeesAThreadBlockedOnAConditionVariable) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = kt7test::ThisThreadId();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return go; });
  });
  // A zero id means the thread has not stored its own yet, so it is tested before the state is
  // looked up.
  ASSERT_TRUE(
      kt7test::WaitUntil([&] { return tid.load() != 0 && kt7test::ThreadBlocked(tid.load()); }, "waiter blocked"));
  {
    // The flag changes under the mutex, so the waiter cannot miss it between testing the predicate
    // and going to sleep.
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_FALSE(kt7test::ThreadBlocked(tid.load())) << "a thread that ended is not blocked";
}

TEST(KT7Threads, CountsThreadsByName) {
  // With no thread of that name, the blocked test is false rather than true for an empty set.
  EXPECT_EQ(kt7test::CountThreads("kt7-no-such"), 0);
  EXPECT_FALSE(kt7test::NamedThreadsBlocked("kt7-no-such"));
  std::atomic<bool> stop{false};
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "kt7-counted");
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_TRUE(kt7test::WaitUntil([] { return kt7test::CountThreads("kt7-counted") == 1; }, "named thread"));
  stop = true;
  t.join();
  // A joined thread's entry in /proc may outlive the join by a moment: the
  // kernel wakes the joiner before it takes the ended thread's entry away.
  EXPECT_TRUE(kt7test::WaitUntil([] { return kt7test::CountThreads("kt7-counted") == 0; }, "named thread gone"));
}

// The program of KT7OneCaseMain refuses a run of several cases and says how
// to run them; one case runs.
TEST(KT7OneCaseMain, RefusesSeveralCasesAndRunsOne) {
  const std::string program = std::string(KT7_BINARY_DIR) + "/bin/support_onecase_probe";
  std::string out;
  int several = kt7test::Run(program, {}, &out);
  EXPECT_EQ(several, 2) << out;
  EXPECT_NE(out.find("ctest"), std::string::npos) << out;
  EXPECT_NE(out.find("--gtest_filter"), std::string::npos) << out;
  // Run appends to the string, so text from the previous run would otherwise satisfy or confuse
  // the next check.
  out.clear();
  EXPECT_EQ(kt7test::Run(program, {"--gtest_filter=Probe.One"}, &out), 0) << out;
  out.clear();
  // Listing runs no case, so it must succeed even though the program holds several.
  EXPECT_EQ(kt7test::Run(program, {"--gtest_list_tests"}, &out), 0) << out;
  EXPECT_NE(out.find("Two"), std::string::npos) << out;
}
