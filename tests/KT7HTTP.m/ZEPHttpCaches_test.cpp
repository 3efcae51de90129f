// The WinInet handle, session and connection caches: keys, callbacks,
// look-ups, insertions, removals and clean-ups over real WinInet handles.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KT7WinInet.h"
#include "ZEPHttpCaches.h"
#include "ZEPHttpCachesInternal.h"

namespace {

// The key rule written out plainly, over lower-cased bytes.
unsigned int RefKey(const std::string& s, size_t first) {
  size_t n = s.size();
  // The step comes from the whole length, not from what is left after first. Up to 127 bytes each
  // one is read; 200 bytes give step 3, so the bytes at 0, 3, 6 and so on up to 198 count.
  size_t step = n < 128 ? 1 : n / 64;
  uint32_t h = 0;
  for (size_t i = first; i < n; i += step) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    // The sign matters: 0xE9 is -23 as a signed char and adds 0xFFFFFFE9, not 0xE9. The sum wraps
    // modulo 2^32, which unsigned arithmetic defines.
    h = h * 37u + (uint32_t)(int32_t)(signed char)c;
  }
  // Dropping the top bit keeps the key non-negative when it is read as a signed int.
  return h & 0x7FFFFFFFu;
}

HINTERNET FakeHandle(uintptr_t v) { return reinterpret_cast<HINTERNET>(v); }

TEST(HttpCacheKeys, HostHashFollowsTheRuleAndIgnoresCase) {
  struct Case {
    const char* a;
    const char* b;
  } cases[] = {
      {"example.org", "Example.ORG"},
      {"www.host.example.com", "WWW.HOST.EXAMPLE.COM"},
      {"UserAgent/1.0 (X)", "useragent/1.0 (x)"},
  };
  for (const auto& c : cases) {
    // Comparing a with b shows that case is ignored, but a constant would pass that as well; the
    // check against RefKey ties the value to the rule.
    EXPECT_EQ(ZEPHttpHostHash(c.a), ZEPHttpHostHash(c.b)) << c.a;
    EXPECT_EQ(ZEPHttpHostHash(c.a), RefKey(c.a, 0)) << c.a;
  }
  EXPECT_EQ(ZEPHttpHostHash(""), 0u);
  EXPECT_EQ(ZEPHttpHostHash(nullptr), 0u);
  // From 128 characters on only every (n / 64)-th byte counts.
  std::string longHost(200, 'a');
  longHost[1] = 'Z';  // skipped: the step is 3
  EXPECT_EQ(ZEPHttpHostHash(longHost.c_str()), RefKey(std::string(200, 'a'), 0));
  // Index 3 is the second byte read. Q folds to q, 16 above a, and 16 times a power of 37 is never
  // a multiple of 2^31, so the two keys are bound to differ.
  longHost[3] = 'Q';
  EXPECT_NE(ZEPHttpHostHash(longHost.c_str()), RefKey(std::string(200, 'a'), 0));
  EXPECT_EQ(ZEPHttpHostHash(longHost.c_str()), RefKey(longHost, 0));
  // Signed bytes: a byte above 0x7F counts negatively.
  EXPECT_EQ(ZEPHttpHostHash("\xE9t\xE9"), RefKey("\xE9t\xE9", 0));
  // The length 12 counts the dot and the start index 1 skips it, so a domain with a leading dot
  // gets the key of the bare domain. Both texts are shorter than 128, so no byte is stepped over.
  EXPECT_EQ(ZEPHttpTextKey(".example.com", 12, 1), ZEPHttpTextKey("example.com", 11, 0));
}

TEST(HttpCacheKeys, EntryHashIsTheLowHalfOfTheHandle) {
  ZEPHttpHandleEntry e{0x123456789ABCull, FakeHandle(0x123456789ABC), 0};
  EXPECT_EQ(ZEPHttpEntryHash(&e), 0x56789ABCu);
  EXPECT_EQ(ZEPHttpEntryHash(nullptr), 0u);
}

TEST(HttpCacheKeys, CompareCallbacks) {
  char h1[] = "Example.org", h2[] = "example.ORG", h3[] = "example.net";
  ZEPHttpConnectionEntry a{1, 443, 0, h1, nullptr, 0};
  ZEPHttpConnectionEntry b{1, 443, 0, h2, nullptr, 0};
  ZEPHttpConnectionEntry otherPort{1, 80, 0, h2, nullptr, 0};
  ZEPHttpConnectionEntry otherSession{2, 443, 0, h2, nullptr, 0};
  ZEPHttpConnectionEntry otherHost{1, 443, 0, h3, nullptr, 0};
  ZEPHttpConnectionEntry noHost{1, 443, 0, nullptr, nullptr, 0};
  struct {
    const void* x;
    const void* y;
    // 1 means equal, 0 different and -1 not comparable. An entry without a host is not comparable,
    // like a null entry. Code that tests the result for plain non-zero would take -1 for a match.
    int want;
  } conn[] = {{&a, &b, 1},       {&a, &otherPort, 0}, {&a, &otherSession, 0}, {&a, &otherHost, 0},
              {&a, nullptr, -1}, {nullptr, &a, -1},   {&a, &noHost, -1}};
  for (const auto& c : conn) EXPECT_EQ(ZEPHttpConnectionCompare(c.x, c.y), c.want);
  EXPECT_EQ(ZEPHttpConnectionHash(&noHost), 0u);

  ZEPHttpHandleEntry ha{5, FakeHandle(5), 0}, hb{5, FakeHandle(5), 0}, hc{6, FakeHandle(6), 0}, hn{0, nullptr, 0};
  EXPECT_EQ(ZEPHttpHandleCompare(&ha, &hb), 1);
  EXPECT_EQ(ZEPHttpHandleCompare(&ha, &hc), 0);
  // An entry with a null handle does not match even itself, so an empty entry cannot be found by
  // looking for another empty one.
  EXPECT_EQ(ZEPHttpHandleCompare(&hn, &hn), 0);
  EXPECT_EQ(ZEPHttpHandleCompare(&ha, nullptr), -1);

  char k1[] = "Agent/1", k2[] = "AGENT/1", k3[] = "Agent/2";
  ZEPHttpSessionEntry sa{ZEPHttpHostHash(k1), k1, nullptr, 0}, sb{ZEPHttpHostHash(k2), k2, nullptr, 0},
      sc{0, k3, nullptr, 0};
  EXPECT_EQ(ZEPHttpSessionCompare(&sa, &sb), 1);
  EXPECT_EQ(ZEPHttpSessionCompare(&sa, &sc), 0);
  EXPECT_EQ(ZEPHttpSessionCompare(&sa, nullptr), -1);
  // Equal keys must land under one key, else the look-up never compares them.
  EXPECT_EQ(ZEPHttpSessionHash(&sa), ZEPHttpSessionHash(&sb));
}

TEST(HttpConnectionCache, FoundByHostIgnoringCasePortAndSession) {
  HINTERNET s = FakeHandle(0x1000), s2 = FakeHandle(0x2000), conn = FakeHandle(0x1004);
  ASSERT_EQ(QVNSysSetConnection("Example.org", 443, s, conn, 1), S_OK);
  EXPECT_EQ(QVNSysGetConnection("example.org", 443, s, 1), conn);
  EXPECT_EQ(QVNSysGetConnection("EXAMPLE.ORG", 443, s, 1), conn);
  EXPECT_EQ(QVNSysGetConnection("example.org", 80, s, 1), nullptr);
  EXPECT_EQ(QVNSysGetConnection("example.org", 443, s2, 1), nullptr);
  EXPECT_EQ(QVNSysGetConnection("example.net", 443, s, 1), nullptr);
  EXPECT_EQ(QVNSysGetConnection(nullptr, 443, s, 1), nullptr);
  // One connection per host, port and session.
  EXPECT_EQ(QVNSysSetConnection("EXAMPLE.org", 443, s, FakeHandle(0x1008), 1), E_FAIL);
  // The refused insertion has not replaced the stored handle, so a caller that gets E_FAIL still
  // has a handle that the cache does not hold.
  EXPECT_EQ(QVNSysGetConnection("example.org", 443, s, 1), conn);
  EXPECT_EQ(QVNSysSetConnection("example.org", 80, s, FakeHandle(0x100C), 1), S_OK);
  EXPECT_EQ(QVNSysDelConnection("example.ORG", 443, s, conn, 1), S_OK);
  EXPECT_EQ(QVNSysGetConnection("example.org", 443, s, 1), nullptr);
  EXPECT_EQ(QVNSysGetConnection("example.org", 80, s, 1), FakeHandle(0x100C));
  // A null connection handle is accepted here: host, port and session are enough to name the
  // entry. The thread test at the end relies on this and checks that the entry is gone.
  EXPECT_EQ(QVNSysDelConnection("example.org", 80, s, nullptr, 1), S_OK);
}

TEST(HttpConnectionCache, BadArguments) {
  HINTERNET s = FakeHandle(0x3000), c = FakeHandle(0x3004);
  struct {
    const char* host;
    unsigned port;
    HINTERNET s, c;
  } bad[] = {{nullptr, 80, s, c}, {"h", 80, nullptr, c}, {"h", 80, s, nullptr}, {"h", 65536, s, c}};
  for (const auto& b : bad) EXPECT_EQ(QVNSysSetConnection(b.host, b.port, b.s, b.c, 0), E_INVALIDARG);
  // The same host and handles pass with the highest port number there is, so the refusal of 65536
  // above is due to the port alone.
  EXPECT_EQ(QVNSysSetConnection("h", 65535, s, c, 0), S_OK);
  EXPECT_EQ(QVNSysDelConnection(nullptr, 80, s, c, 0), E_INVALIDARG);
  EXPECT_EQ(QVNSysDelConnection("h", 65536, s, c, 0), E_INVALIDARG);
  EXPECT_EQ(QVNSysDelConnection("h", 65535, s, c, 0), S_OK);
}

TEST(HttpHandleCaches, InsertTwiceFailsDeleteOnceRemoves) {
  HINTERNET h = FakeHandle(0x4000);
  EXPECT_EQ(QVNSysSetHdlRequest(h, nullptr, 0), S_OK);
  // The request cache is asked through insertions: E_FAIL means that the handle is already there.
  // The S_OK after the delete is therefore the proof that the entry has gone.
  EXPECT_EQ(QVNSysSetHdlRequest(h, nullptr, 0), E_FAIL);
  EXPECT_EQ(QVNSysDelHdlRequest(h, nullptr, 0), S_OK);
  EXPECT_EQ(QVNSysSetHdlRequest(h, nullptr, 0), S_OK) << "the delete removed it";
  EXPECT_EQ(QVNSysDelHdlRequest(h, nullptr, 0), S_OK);
  EXPECT_EQ(QVNSysSetHdlRequest(nullptr, nullptr, 0), E_INVALIDARG);
  // Null is refused by the insertion but is no error for the delete, so code that tidies up may
  // pass it on.
  EXPECT_EQ(QVNSysDelHdlRequest(nullptr, nullptr, 0), S_OK);

  EXPECT_FALSE(IsHdlInSessionConnection(h, nullptr, 0));
  EXPECT_EQ(QVNSysSetHdlSessionConnection(h, nullptr, 0), S_OK);
  EXPECT_EQ(QVNSysSetHdlSessionConnection(h, nullptr, 0), E_FAIL);
  EXPECT_TRUE(IsHdlInSessionConnection(h, nullptr, 0));
  EXPECT_FALSE(IsHdlInSessionConnection(nullptr, nullptr, 0));
  EXPECT_EQ(QVNSysDelHdlSessionConnection(h, nullptr, 0), S_OK);
  EXPECT_FALSE(IsHdlInSessionConnection(h, nullptr, 0));
  // Handles whose low 32 bits agree share a key but stay apart.
  HINTERNET x = FakeHandle(0x100004444ull), y = FakeHandle(0x200004444ull);
  EXPECT_EQ(QVNSysSetHdlSessionConnection(x, nullptr, 0), S_OK);
  EXPECT_FALSE(IsHdlInSessionConnection(y, nullptr, 0));
  EXPECT_EQ(QVNSysSetHdlSessionConnection(y, nullptr, 0), S_OK);
  // x and y have the same key, 0x4444, so removing x must neither take y along nor cut it off from
  // the look-up.
  EXPECT_EQ(QVNSysDelHdlSessionConnection(x, nullptr, 0), S_OK);
  EXPECT_TRUE(IsHdlInSessionConnection(y, nullptr, 0));
  EXPECT_EQ(QVNSysCleanAllHdlSessionConnection(), S_OK);
  EXPECT_FALSE(IsHdlInSessionConnection(y, nullptr, 0));
}

TEST(HttpSessionCache, UserAgentIgnoringCaseAndTwoTables) {
  HINTERNET s1 = FakeHandle(0x5000), s2 = FakeHandle(0x5004);
  ASSERT_EQ(QVNSysSetSession("ZEPRA Agent/1.0", s1, 0, 1), S_OK);
  EXPECT_EQ(QVNSysGetSession("zepra agent/1.0", 0, 1), s1);
  EXPECT_EQ(QVNSysGetSession("ZEPRA AGENT/1.0", 0, 1), s1);
  // The last argument picks the table: 1 for the one filled above, 0 for the second.
  EXPECT_EQ(QVNSysGetSession("ZEPRA Agent/1.0", 0, 0), nullptr) << "the second table is apart";
  EXPECT_EQ(QVNSysSetSession("zepra agent/1.0", s2, 0, 1), E_FAIL);
  EXPECT_EQ(QVNSysSetSession("zepra agent/1.0", s2, 0, 0), S_OK);
  EXPECT_EQ(QVNSysGetSession("ZEPRA Agent/1.0", 0, 0), s2);
  EXPECT_EQ(QVNSysGetSession("Other", 0, 1), nullptr);
  EXPECT_EQ(QVNSysGetSession(nullptr, 0, 1), nullptr);
  EXPECT_EQ(QVNSysSetSession(nullptr, s1, 0, 1), E_INVALIDARG);
  EXPECT_EQ(QVNSysSetSession("k", nullptr, 0, 1), E_INVALIDARG);
}

int g_calls = 0;
void CountingCallback(HINTERNET, DWORD_PTR, DWORD, LPVOID, DWORD) { ++g_calls; }

// Real WinInet handles: a session and two connections opened the way the
// driver opens them and cached the way it caches them.
struct Opened {
  // Nothing in this struct closes the handles; a test that calls Open must end with the clean-ups
  // that do.
  HINTERNET session = nullptr;
  HINTERNET c1 = nullptr, c2 = nullptr;
  // Open is a void method and not a constructor because the ASSERT macros leave a function with a
  // plain return. That ends Open alone, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void Open() {
    session = InternetOpenA("cache test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    ASSERT_NE(session, nullptr);
    // The callback goes in before the connections are opened, since WinInet handles inherit the
    // callback of the handle they come from.
    ASSERT_NE(InternetSetStatusCallbackW(session, CountingCallback), INTERNET_INVALID_STATUS_CALLBACK);
    // For HTTP this makes a handle without contacting the host, so nothing needs to listen on
    // ports 1 and 2.
    c1 = InternetConnectA(session, "127.0.0.1", 1, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    c2 = InternetConnectA(session, "localhost", 2, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    ASSERT_EQ(QVNSysSetSession("cache test", session, 0, 1), S_OK);
    ASSERT_EQ(QVNSysSetHdlSessionConnection(session, nullptr, 0), S_OK);
    ASSERT_EQ(QVNSysSetConnection("127.0.0.1", 1, session, c1, 0), S_OK);
    ASSERT_EQ(QVNSysSetConnection("localhost", 2, session, c2, 0), S_OK);
    ASSERT_EQ(QVNSysSetHdlSessionConnection(c1, nullptr, 0), S_OK);
    ASSERT_EQ(QVNSysSetHdlSessionConnection(c2, nullptr, 0), S_OK);
  }
};

// A handle is still open when WinInet still knows it.
bool IsOpen(HINTERNET h) {
  // For a handle it does not know, WinInet returns INTERNET_INVALID_STATUS_CALLBACK. Null is a
  // normal answer, given for an open handle that had no callback. On an open handle the question
  // leaves CountingCallback installed.
  INTERNET_STATUS_CALLBACK old = InternetSetStatusCallbackW(h, CountingCallback);
  return old != INTERNET_INVALID_STATUS_CALLBACK;
}

TEST(HttpCacheCleanUps, CleanAllConnectionsClosesAndForgetsThem) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(o.Open());
  EXPECT_EQ(QVNSysCleanAllconnection(), S_OK);
  EXPECT_EQ(QVNSysGetConnection("127.0.0.1", 1, o.session, 0), nullptr);
  EXPECT_EQ(QVNSysGetConnection("localhost", 2, o.session, 0), nullptr);
  EXPECT_FALSE(IsOpen(o.c1));
  EXPECT_FALSE(IsOpen(o.c2));
  // Closed connections leave the handle cache too; the session stays.
  EXPECT_FALSE(IsHdlInSessionConnection(o.c1, nullptr, 0));
  EXPECT_FALSE(IsHdlInSessionConnection(o.c2, nullptr, 0));
  EXPECT_TRUE(IsHdlInSessionConnection(o.session, nullptr, 0));
  EXPECT_TRUE(IsOpen(o.session));
  // New connections can be cached again.
  HINTERNET c3 = InternetConnectA(o.session, "127.0.0.1", 1, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  // Host, port and session are those of c1, so S_OK also shows that the old entry is gone; were it
  // still there, the answer would be E_FAIL.
  EXPECT_EQ(QVNSysSetConnection("127.0.0.1", 1, o.session, c3, 0), S_OK);
  EXPECT_EQ(QVNSysGetConnection("127.0.0.1", 1, o.session, 0), c3);
  EXPECT_EQ(QVNSysCleanAllconnection(), S_OK);
  EXPECT_EQ(QVNSysCleanAllSession(), S_OK);
}

TEST(HttpCacheCleanUps, RepeatedConnectionCleanUpsDoNotGrowTheHandleCache) {
  HINTERNET s = InternetOpenA("grow", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  ASSERT_NE(s, nullptr);
  for (int round = 0; round < 50; ++round) {
    HINTERNET c = InternetConnectA(s, "127.0.0.1", 9, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(c, nullptr);
    // The key is the same in each of the 50 rounds, so this insertion succeeds only if the
    // clean-up of the round before removed its entry. The same holds for the next line whenever
    // WinInet hands out a handle value again.
    ASSERT_EQ(QVNSysSetConnection("127.0.0.1", 9, s, c, 0), S_OK);
    ASSERT_EQ(QVNSysSetHdlSessionConnection(c, nullptr, 0), S_OK);
    ASSERT_EQ(QVNSysCleanAllconnection(), S_OK);
    ASSERT_FALSE(IsHdlInSessionConnection(c, nullptr, 0)) << round;
  }
  // s was never put into a cache, so no clean-up closes it.
  InternetCloseHandle(s);
}

TEST(HttpCacheCleanUps, CleanAllHandleEntriesClosesNothing) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(o.Open());
  EXPECT_EQ(QVNSysCleanAllHdlSessionConnection(), S_OK);
  EXPECT_FALSE(IsHdlInSessionConnection(o.session, nullptr, 0));
  EXPECT_FALSE(IsHdlInSessionConnection(o.c1, nullptr, 0));
  EXPECT_TRUE(IsOpen(o.session));
  EXPECT_TRUE(IsOpen(o.c1));
  EXPECT_TRUE(IsOpen(o.c2));
  EXPECT_EQ(QVNSysGetConnection("127.0.0.1", 1, o.session, 0), o.c1) << "the connection cache is untouched";
  // The closing happens here: the handle cache was emptied above, yet the connection and session
  // caches still hold the handles.
  QVNSysCleanAllconnection();
  QVNSysCleanAllSession();
}

TEST(HttpCacheCleanUps, CleanAllSessionsClosesBothTables) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(o.Open());
  HINTERNET other = InternetOpenA("second", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_EQ(QVNSysSetSession("second", other, 0, 0), S_OK);
  EXPECT_EQ(QVNSysCleanAllSession(), S_OK);
  EXPECT_EQ(QVNSysGetSession("cache test", 0, 1), nullptr);
  EXPECT_EQ(QVNSysGetSession("second", 0, 0), nullptr);
  EXPECT_FALSE(IsOpen(o.session));
  EXPECT_FALSE(IsOpen(other));
  EXPECT_FALSE(IsHdlInSessionConnection(o.session, nullptr, 0));
  // Closing a session closed its connections with it; the connection
  // entries are the connection clean-up's business.
  EXPECT_EQ(QVNSysCleanAllconnection(), S_OK);
}

// Whether the request cache holds h, asked the only way it answers: a
// second filing fails. A handle not held is taken out again.
bool RequestFiled(HINTERNET h) {
  if (QVNSysSetHdlRequest(h, nullptr, 0) == E_FAIL) return true;
  // Without this delete the question would itself file the handle, and asking again would answer
  // true.
  QVNSysDelHdlRequest(h, nullptr, 0);
  return false;
}

// Many request handles filed at once and taken out in every order: each
// stays found until it is taken out, whatever was taken out before it, and
// none is found after.
TEST(HttpHandleCaches, RequestHandlesStayFoundWhateverLeavesBeforeThem) {
  // The rows differ in which bits of the handles change. In "spread" the low 16 bits are zero
  // throughout; "high" starts 80000 below the largest value and ends 16 below it, so no handle
  // wraps round to null.
  struct Case {
    const char* name;
    uintptr_t first;
    uintptr_t step;
    int count;
  } cases[] = {
      {"adjacent", 0x700000, 1, 300},
      {"aligned", 0x800000, 8, 1000},
      {"spread", 0x10000000, 0x10000, 700},
      {"high", ~uintptr_t{0} - 5000 * 16, 16, 5000},
  };
  for (const auto& c : cases) {
    std::vector<HINTERNET> handles;
    for (int i = 0; i < c.count; ++i) handles.push_back(FakeHandle(c.first + c.step * static_cast<uintptr_t>(i)));
    for (HINTERNET h : handles) ASSERT_EQ(QVNSysSetHdlRequest(h, nullptr, 0), S_OK) << c.name;
    for (HINTERNET h : handles) ASSERT_EQ(QVNSysSetHdlRequest(h, nullptr, 0), E_FAIL) << c.name;
    // Every third, then the rest from the end, then those left from the
    // start: holes in runs, at their ends and across the table's end.
    std::vector<bool> gone(handles.size(), false);
    auto takeOut = [&](size_t i) {
      EXPECT_EQ(QVNSysDelHdlRequest(handles[i], nullptr, 0), S_OK);
      gone[i] = true;
    };
    for (size_t i = 0; i < handles.size(); i += 3) takeOut(i);
    for (size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(RequestFiled(handles[i]), !gone[i]) << c.name << " " << i;
    // The condition compares i before lowering it, so the body runs from the last index down to
    // the middle and the unsigned index never passes below zero. With 300 handles that is 299 down
    // to 150, of which 100 are still in and get taken out.
    for (size_t i = handles.size(); i-- > handles.size() / 2;)
      if (!gone[i]) takeOut(i);
    for (size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(RequestFiled(handles[i]), !gone[i]) << c.name << " " << i;
    for (size_t i = 0; i < handles.size(); ++i)
      if (!gone[i]) takeOut(i);
    for (size_t i = 0; i < handles.size(); ++i) EXPECT_FALSE(RequestFiled(handles[i])) << c.name << " " << i;
    // Taken out twice: nothing happens.
    EXPECT_EQ(QVNSysDelHdlRequest(handles[0], nullptr, 0), S_OK);
    EXPECT_FALSE(RequestFiled(handles[0]));
  }
}

TEST(HttpCacheConcurrency, ManyThreadsInsertLookUpAndRemove) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      // A session handle per thread keeps the entries of the threads apart, although they all use
      // the same host names and port.
      HINTERNET session = FakeHandle(0x9000 + t * 4);
      for (int i = 0; i < kPerThread; ++i) {
        std::string host = "Host" + std::to_string(i) + ".example";
        // The numbers do not overlap between threads: thread 1 starts at 0x100000 + 200 * 4 =
        // 0x100320. That is why each insertion into the request cache must succeed.
        HINTERNET c = FakeHandle(0x100000 + (t * kPerThread + i) * 4);
        if (QVNSysSetConnection(host.c_str(), 80, session, c, 0) != S_OK) ++failures;
        if (QVNSysSetHdlRequest(c, nullptr, 0) != S_OK) ++failures;
        std::string lower = "host" + std::to_string(i) + ".EXAMPLE";
        if (QVNSysGetConnection(lower.c_str(), 80, session, 0) != c) ++failures;
      }
      for (int i = 0; i < kPerThread; i += 2) {
        std::string host = "host" + std::to_string(i) + ".example";
        QVNSysDelConnection(host.c_str(), 80, session, nullptr, 0);
        if (QVNSysGetConnection(host.c_str(), 80, session, 0) != nullptr) ++failures;
        QVNSysDelHdlRequest(FakeHandle(0x100000 + (t * kPerThread + i) * 4), nullptr, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The threads removed their even entries, so entry 1 of thread 0 must have outlived all the
  // removals around it.
  EXPECT_EQ(QVNSysGetConnection("host1.example", 80, FakeHandle(0x9000), 0), FakeHandle(0x100000 + 1 * 4));
}

}  // namespace
