// Named threads: start, join, running state, exit code, system name.
#include "ZEPThreads.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>

#include "KT7Threads.h"
#include "KT7Wait.h"
#include "ZEPEvent.h"

namespace {
// A body that waits for its release event, then returns the argument's value.
class Waiter : public ZEPThreads {
 public:
  Waiter(const char* name, int* value) : ZEPThreads(name, value, -1, 0, 0), release(CreateZEPEvent(0)) {}
  // The order matters: the body is released, then joined, and only then is its event deleted. It
  // has to happen in this destructor, because the body uses members of Waiter. Join's result is
  // ignored, since the thread may never have run or may already be joined.
  ~Waiter() override {
    SetZEPEvent(release);
    Join();
    DeleteZEPEvent(release);
  }
  ZEPEvent* release;
  std::atomic<bool> entered{false};

 protected:
  DWORD ThreadBody() override {
    entered = true;
    // The bound lets the body end even if nobody sets the event; the outcome of the wait is not
    // checked.
    WaitForSingleEvent(release, 10000);
    // The argument is read after the release, so the int passed to the constructor must outlive
    // the run.
    return (DWORD) * static_cast<int*>(GetArgument());
  }
};

std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the directory read and this open; its name then comes out as an
    // empty string.
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    names.insert(n);
  }
  closedir(d);
  return names;
}

void WaitEntered(Waiter& w) {
  kt7test::WaitUntil([&] { return w.entered.load(); }, "the thread body began");
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_TRUE(w.entered);
}
}  // namespace

TEST(ZEPThreads, RunJoinAndExitCode) {
  int value = 42;
  Waiter w("HttpDownload", &value);
  DWORD code = 0;
  EXPECT_FALSE(w.IsRunning());
  EXPECT_FALSE(w.GetExitCode(&code)) << "never ran";
  EXPECT_EQ(w.Join(), E_FAIL);
  EXPECT_EQ(QVNSysGetThreadHandle(&w), nullptr);

  ASSERT_EQ(w.Run(), S_OK);
  EXPECT_TRUE(w.IsRunning());
  // While the thread runs, the call succeeds and reports STILL_ACTIVE; it returns false only
  // before the first run.
  ASSERT_TRUE(w.GetExitCode(&code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(w.Run(), HRESULT_FROM_WIN32(ERROR_BUSY)) << "one run at a time";
  HANDLE h = QVNSysGetThreadHandle(&w);
  ASSERT_NE(h, nullptr);
  WaitEntered(w);
  EXPECT_FALSE(pthread_equal((pthread_t)(uintptr_t)h, pthread_self()));

  SetZEPEvent(w.release);
  ASSERT_EQ(w.Join(), S_OK);
  EXPECT_FALSE(w.IsRunning());
  ASSERT_TRUE(w.GetExitCode(&code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(w.Join(), E_FAIL) << "already joined";
  EXPECT_EQ(QVNSysGetThreadHandle(&w), nullptr);

  // An ended thread may run again.
  value = 7;
  // The release event is still set from the first run, so this body does not wait. It returns the
  // new value, 7.
  ASSERT_EQ(w.Run(), S_OK);
  ASSERT_EQ(w.Join(), S_OK);
  ASSERT_TRUE(w.GetExitCode(&code));
  EXPECT_EQ(code, 7u);
}

TEST(ZEPThreads, NamesAreVisibleToTheSystemCutTo15Bytes) {
  int v = 0;
  Waiter a("HttpCallback", &v);
  Waiter b("ThreadComputeNetworkLatency", &v);
  ASSERT_EQ(a.Run(), S_OK);
  ASSERT_EQ(b.Run(), S_OK);
  WaitEntered(a);
  WaitEntered(b);
  // Both bodies are still waiting for their events, so both threads exist while the names are
  // read.
  std::set<std::string> names = ThreadNames();
  EXPECT_TRUE(names.count("HttpCallback"));
  EXPECT_TRUE(names.count("ThreadComputeNe")) << "first 15 bytes";
  EXPECT_STREQ(b.GetName(), "ThreadComputeNetworkLatency");
}

TEST(ZEPThreads, BadConstructionArgumentsAreRefused) {
  int v = 0;
  class Flagged : public ZEPThreads {
   public:
    Flagged() : ZEPThreads("x", nullptr, -1, 0, 5) {}

   protected:
    DWORD ThreadBody() override { return 0; }
  } f;
  // A constructor cannot return an error, so the refusal of the last argument, 5, shows up in Run.
  EXPECT_EQ(f.Run(), E_INVALIDARG);
  (void)v;
}

TEST(ZEPThreads, JoinFromTheThreadItselfIsRefused) {
  class SelfJoin : public ZEPThreads {
   public:
    SelfJoin() : ZEPThreads("SelfJoin") {}
    // Starts as S_OK so that a body that never ran cannot pass the check. The thread writes it and
    // the test reads it only after joining.
    HRESULT seen = S_OK;

   protected:
    DWORD ThreadBody() override {
      seen = Join();
      return 0;
    }
  } t;
  ASSERT_EQ(t.Run(), S_OK);
  ASSERT_EQ(t.Join(), S_OK);
  EXPECT_EQ(t.seen, HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK));
}

TEST(ZEPThreads, BodyMayDeleteItsOwnObject) {
  // Static because a local class cannot use automatic variables of the function around it.
  static ZEPEvent* done = CreateZEPEvent(0);
  class SelfDelete : public ZEPThreads {
   public:
    SelfDelete() : ZEPThreads("SelfDelete") {}

   protected:
    DWORD ThreadBody() override {
      // From here on the body may use no member, only the static event and a constant. The base
      // class likewise must not touch the object after such a body returns.
      delete this;
      SetZEPEvent(done);
      return 0;
    }
  };
  SelfDelete* t = new SelfDelete;
  // The object may be gone as soon as the thread starts, so t is not used after this call.
  ASSERT_EQ(t->Run(), S_OK);
  EXPECT_EQ(WaitForSingleEvent(done, 10000), 0);
  // The thread finishes its last steps before the leak check.
  kt7test::WaitUntil([] { return kt7test::CountThreads("SelfDelete") == 0; }, "the thread ended");
  // Deleted only after the wait for the thread's end, as the thread could otherwise still be
  // inside SetZEPEvent.
  DeleteZEPEvent(done);
}
