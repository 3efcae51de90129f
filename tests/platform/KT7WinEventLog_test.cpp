// Event-log subscriptions over channel folders, and named events.
#include "KT7WinEventLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "KT7WinHandle.h"

namespace {

// A match needs all three parts: the id, the task and the exact provider name. The tests below
// break one part at a time.
const WCHAR* const kQuery = u"Event/System[(EventID=257)and(Task=2)]/Provider[@Name='QORVANTHEUM Launcher']";
// Fulfils every condition of kQuery, so a subscription made with that query must deliver it.
const char* const kMatching =
    "<Event><System><Provider Name='QORVANTHEUM Launcher'/><EventID>257</EventID><Task>2</Task></System></Event>";

// The test thread polls these counters while the subscription's callback raises them, hence the
// atomics.
struct Count {
  std::atomic<int> delivered{0};
  std::atomic<int> wrongAction{0};
};

// Raises wrongAction before delivered, so a test that has seen the expected number of deliveries
// also sees the wrong actions among them. A delivery is expected to carry a null event handle.
DWORD Counting(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID context, EVT_HANDLE event) {
  auto* c = static_cast<Count*>(context);
  if (action != EvtSubscribeActionDeliver || event != nullptr) ++c->wrongAction;
  ++c->delivered;
  return 0;
}

// A valid callback for calls that must be refused for another reason, so that a null callback is
// not what makes them fail.
DWORD Nothing(EVT_SUBSCRIBE_NOTIFY_ACTION, PVOID, EVT_HANDLE) { return 0; }

// Gives each test an event folder of its own with one channel, "Application", and helpers to log
// an event into it and to wait for its delivery.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before a test subscribes, since it leads the event log to this folder instead of
    // the default one.
    setenv("QVN_QORV_EVENT_SPOOL", dir_.file("events").c_str(), 1);
    // mkdir makes one level at a time, so the parent comes before the channel folder.
    mkdir(dir_.file("events").c_str(), 0700);
    mkdir(dir_.file("events/Application").c_str(), 0700);
  }
  void TearDown() override { unsetenv("QVN_QORV_EVENT_SPOOL"); }
  // As a program logs an event: written aside, then moved in.
  void Post(const std::string& name, const std::string& text) {
    // The .tmp file lies beside the channel folder, not in it, and on the same file system. The
    // rename therefore puts a complete file into the channel in one step, and a reader cannot meet
    // half an event.
    kt7test::WriteFile(dir_.file("events/" + name + ".tmp"), text);
    ASSERT_EQ(rename(dir_.file("events/" + name + ".tmp").c_str(), dir_.file("events/Application/" + name).c_str()), 0);
  }
  // Polls every 5 ms and gives up after 20 seconds. It is content with `want` or more, so a test
  // that needs an exact number compares the counter again afterwards.
  bool WaitFor(const std::atomic<int>& n, int want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (n.load() < want)
      if (std::chrono::steady_clock::now() > until)
        return false;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  }
  kt7test::TempDir dir_;
};

}  // namespace

TEST_F(EventLog, QueryAndChannelErrors) {
  struct Case {
    const char* name;
    const WCHAR* channel;
    const WCHAR* query;
    DWORD error;
  } cases[] = {
      {"unclosed bracket", u"Application", u"Event/System[EventID=257", ERROR_EVT_INVALID_QUERY},
      {"another form", u"Application", u"*[System/Level=2]", ERROR_EVT_INVALID_QUERY},
      {"no number", u"Application", u"Event/System[(EventID=x)and(Task=2)]/Provider[@Name='P']",
       ERROR_EVT_INVALID_QUERY},
      {"empty query", u"Application", u"", ERROR_EVT_INVALID_QUERY},
      {"missing channel", u"NoSuchChannel", kQuery, ERROR_EVT_CHANNEL_NOT_FOUND},
      {"channel path", u"../events", kQuery, ERROR_EVT_CHANNEL_NOT_FOUND},
      {"hidden channel", u".Application", kQuery, ERROR_EVT_CHANNEL_NOT_FOUND},
      {"empty channel", u"", kQuery, ERROR_EVT_CHANNEL_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the code of the case before. Several neighbouring cases expect the same error, and a
    // call that set none would otherwise pass on the old value.
    SetLastError(0);
    EXPECT_EQ(EvtSubscribe(nullptr, nullptr, c.channel, c.query, nullptr, nullptr, Nothing, EvtSubscribeToFutureEvents),
              nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // What is not offered at all.
  EXPECT_EQ(
      EvtSubscribe(nullptr, nullptr, u"Application", kQuery, nullptr, nullptr, nullptr, EvtSubscribeToFutureEvents),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Everything is valid here except the flags, so the refusal must come from them.
  EXPECT_EQ(EvtSubscribe(nullptr, nullptr, u"Application", kQuery, nullptr, nullptr, Nothing, 2), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(EventLog, OnlyLaterMatchingEventsAreDelivered) {
  // An event of an earlier run lies in the folder already.
  Post("old.xml", kMatching);
  // The subscription starts after old.xml was posted; if that file were delivered, the count at
  // the end would be 2 instead of 1.
  Count count;
  EVT_HANDLE sub =
      EvtSubscribe(nullptr, nullptr, u"Application", kQuery, nullptr, &count, Counting, EvtSubscribeToFutureEvents);
  ASSERT_NE(sub, nullptr) << GetLastError();
  // Near misses, one per entry: another id, another task, another provider, a provider name that
  // only begins like the wanted one, an id that only begins with 257, a missing System element,
  // text that is not XML, and an empty file. Comparing by prefix would let the fourth and fifth
  // through.
  const char* others[] = {
      "<Event><System><Provider Name='QORVANTHEUM Launcher'/><EventID>258</EventID><Task>2</Task></System></Event>",
      "<Event><System><Provider Name='QORVANTHEUM Launcher'/><EventID>257</EventID><Task>3</Task></System></Event>",
      "<Event><System><Provider Name='Another'/><EventID>257</EventID><Task>2</Task></System></Event>",
      "<Event><System><Provider Name='QORVANTHEUM Launcher X'/><EventID>257</EventID><Task>2</Task></System></Event>",
      "<Event><System><Provider Name='QORVANTHEUM Launcher'/><EventID>2570</EventID><Task>2</Task></System></Event>",
      "<Event><Provider Name='QORVANTHEUM Launcher'/><EventID>257</EventID><Task>2</Task></Event>",
      "not xml",
      "",
  };
  int n = 0;
  // Posted as e0.xml to e7.xml; distinct names keep one rename from replacing the file of another.
  for (const char* text : others) Post("e" + std::to_string(n++) + ".xml", text);
  // A hidden name is not an event even when it matches.
  kt7test::WriteFile(dir_.file("events/Application/.partial"), kMatching);
  Post("last.xml", kMatching);
  // The matching event is the last written: once it is seen, the others
  // were read before it.
  ASSERT_TRUE(WaitFor(count.delivered, 1));
  // Closing comes before the exact comparison, so the count is taken when the subscription has
  // ended.
  EXPECT_TRUE(EvtClose(sub));
  EXPECT_EQ(count.delivered.load(), 1);
  EXPECT_EQ(count.wrongAction.load(), 0);
  // Closed: nothing more is delivered, and the handle is gone.
  Post("after.xml", kMatching);
  EXPECT_FALSE(EvtClose(sub));
  EXPECT_EQ(count.delivered.load(), 1);
}

TEST_F(EventLog, EveryMatchingEventOnce) {
  Count count;
  EVT_HANDLE sub =
      EvtSubscribe(nullptr, nullptr, u"Application", kQuery, nullptr, &count, Counting, EvtSubscribeToFutureEvents);
  ASSERT_NE(sub, nullptr);
  // The same text five times under different names: each file counts as an event of its own, even
  // with equal content.
  for (int i = 0; i < 5; ++i) Post("m" + std::to_string(i) + ".xml", kMatching);
  ASSERT_TRUE(WaitFor(count.delivered, 5));
  EXPECT_TRUE(EvtClose(sub));
  // WaitFor would also accept 6, so this comparison is what notices an event delivered twice.
  EXPECT_EQ(count.delivered.load(), 5);
}

namespace {
// State for a callback that closes its own subscription. `sub` is a plain field: it has to be
// filled before the first event is posted, because the callback reads it.
struct SelfClose {
  EVT_HANDLE sub = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> closed{0};
};
DWORD ClosingItself(EVT_SUBSCRIBE_NOTIFY_ACTION, PVOID context, EVT_HANDLE) {
  auto* s = static_cast<SelfClose*>(context);
  ++s->calls;
  // Counts only closes that succeeded, and only once EvtClose has returned inside the callback; a
  // deadlock there would leave `closed` at 0 and let the wait run out.
  if (EvtClose(s->sub)) ++s->closed;
  return 0;
}
}  // namespace

TEST_F(EventLog, ClosedFromItsOwnCallback) {
  SelfClose state;
  state.sub = EvtSubscribe(nullptr, nullptr, u"Application", kQuery, nullptr, &state, ClosingItself,
                           EvtSubscribeToFutureEvents);
  ASSERT_NE(state.sub, nullptr);
  Post("a.xml", kMatching);
  // Waits for `closed` rather than `calls`, so the subscription is already closed when the next
  // two events are posted.
  ASSERT_TRUE(WaitFor(state.closed, 1));
  Post("b.xml", kMatching);
  Post("c.xml", kMatching);
  EXPECT_EQ(state.calls.load(), 1);
}

// Uses no fixture, because the fixture's variable would override the default folder that is tested
// here.
TEST(EventLogDefault, ChannelFolderIsPrivateUnderTheRuntimeFolder) {
  kt7test::TempDir dir;
  unsetenv("QVN_QORV_EVENT_SPOOL");
  std::string runtime = dir.file("run");
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  Count count;
  EVT_HANDLE sub =
      EvtSubscribe(nullptr, nullptr, u"Application", kQuery, nullptr, &count, Counting, EvtSubscribeToFutureEvents);
  ASSERT_NE(sub, nullptr) << GetLastError();
  // Subscribing has to create both folder levels, since the test itself made only the runtime
  // folder.
  std::string folder = KT7EventChannelFolder("Application");
  EXPECT_EQ(folder, runtime + "/kt7-events/Application");
  struct stat st;
  ASSERT_EQ(stat((runtime + "/kt7-events").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also holds and leaves the permissions, which
  // must admit the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Written one level above the channel and then moved in, for the same reason as in
  // EventLog::Post.
  kt7test::WriteFile(runtime + "/kt7-events/e.tmp", kMatching);
  ASSERT_EQ(rename((runtime + "/kt7-events/e.tmp").c_str(), (folder + "/e.xml").c_str()), 0);
  // A bounded wait like WaitFor, which belongs to the fixture; running out of time shows up in the
  // comparison after the loop.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count.delivered.load() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(count.delivered.load(), 1);
  EvtClose(sub);
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(NamedEvent, TheSameNameOpensTheSameEvent) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"kt7-test-named");
  ASSERT_NE(a, nullptr);
  // A successful creation must store ERROR_SUCCESS as well, as this code is how a caller tells a
  // new event from one that was opened.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Opened again: the same event, whatever flags are given.
  HANDLE b = CreateEventW(nullptr, FALSE, TRUE, u"kt7-test-named");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_NE(a, b);
  // `b` asked for a signalled event, but the initial state given when opening an existing one is
  // ignored.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(a));
  // Manual reset, as made first: it stays signalled.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(b));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  // Another name is another event.
  HANDLE c = CreateEventW(nullptr, TRUE, TRUE, u"kt7-test-other");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // `c` was made signalled; `a` staying unsignalled shows that the two share no state.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(c));
  // One handle closed: the event lives on in the other.
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(SetEvent(b));
  HANDLE d = CreateEventW(nullptr, TRUE, FALSE, u"kt7-test-named");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // `d` asked for an unsignalled event yet finds the signal set through `b`, so the state outlived
  // the closing of `a`.
  EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_TRUE(CloseHandle(d));
  // Every handle closed: the name is free and a new event is made.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"kt7-test-named");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The signal of the former event is not carried over to the new one of the same name.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(e));
}

TEST(NamedEvent, ClosedNamedEventsAreNotReusedAsUnnamedOnes) {
  // The handle table keeps closed unnamed events for reuse; a named one
  // must never come back as one while its name could be opened.
  for (int i = 0; i < 64; ++i) {
    HANDLE n = CreateEventW(nullptr, TRUE, FALSE, u"kt7-test-reuse");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    ASSERT_TRUE(CloseHandle(n));
    // Made signalled while the name is free. If it took over the closed named event, the next call
    // would report an existing event or the wait on `again` would succeed.
    HANDLE u = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(u, nullptr);
    HANDLE again = CreateEventW(nullptr, TRUE, FALSE, u"kt7-test-reuse");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
    CloseHandle(again);
    CloseHandle(u);
  }
}

TEST(NamedEvent, ManyThreadsOpenOneName) {
  std::atomic<int> created{0}, opened{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<HANDLE> handles(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The last error is per thread, so each thread learns the outcome of its own call. No handle
      // is closed until all have joined, which keeps the name in use throughout.
      handles[t] = CreateEventW(nullptr, TRUE, FALSE, u"kt7-test-race");
      (GetLastError() == ERROR_ALREADY_EXISTS ? opened : created)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(opened.load(), 7);
  // Whichever thread created the event, a signal through one handle must be seen through all
  // eight.
  EXPECT_TRUE(SetEvent(handles[0]));
  for (HANDLE h : handles) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
}
