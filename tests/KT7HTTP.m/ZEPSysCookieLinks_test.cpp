// Where the cookie store meets the rest of the stack: the ticket-cookie
// check against the test CAS server, the hub's cookie services against a
// scripted hub, and the WinInet handle clean-up after clearing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../signon/KT7CASTestSupport.h"
#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "QVNSysCASTools.h"
#include "QVNSysTrace.h"
#include "ZEPHttpCaches.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPSysCookie.h"

namespace {

class CookieLinks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cas_.Start()) << cas_.log(); }
  int Count(const std::string& needle) {
    int n = 0;
    for (const auto& r : cas_.Requests())
      if (r.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::string Held(const std::string& url) {
    char* out = nullptr;
    ZEPSysGetCookie(url.c_str(), "CASTGC", &out, ZEPSYS_COOKIE_HEADER);
    std::string s = out ? out : "";
    free(out);
    return s;
  }
  kt7cas::CasServer cas_;
};

const char kWhoAmI[] = "api/authenticated/user/me";

}  // namespace

TEST_F(CookieLinks, InteractiveLoginProtectsTheTicketCookie) {
  KT7SetProcessArgument("LoginWithUI", "");
  QVNSysTraceCapture cap("COOKIE");
  std::string url = cas_.Url("/cas/std/");
  EXPECT_EQ(ZEPSysSetCookie(url.c_str(), "CASTGC=TGT-new; Path=/cas/std/", 0), S_OK);
  EXPECT_EQ(Held(url), "");
  EXPECT_TRUE(cap.Contains("\tZEPSysSetCookie Protected"));
  EXPECT_EQ(Count(kWhoAmI), 0) << "the argument alone decides";
  // Other cookies are not concerned.
  EXPECT_EQ(ZEPSysSetCookie(url.c_str(), "other=1; Path=/", 0), S_OK);
  KT7RemoveProcessArgument("LoginWithUI");
}

TEST_F(CookieLinks, UncheckedFlagsStoreWithoutAsking) {
  std::string url = cas_.Url("/cas/std/");
  for (int flags : {ZEPSYS_COOKIE_NO_PROTECTION, ZEPSYS_COOKIE_NO_WININET}) {
    ZEPSysBurnCookies();
    EXPECT_EQ(ZEPSysSetCookie(url.c_str(), "CASTGC=TGT-flagged; Path=/cas/std/", flags), S_OK) << flags;
    EXPECT_EQ(Held(url), "Cookie: CASTGC=TGT-flagged\r\n") << flags;
  }
  EXPECT_EQ(Count(kWhoAmI), 0);
}

TEST_F(CookieLinks, ValidSignOnKeepsItsCookieAnExpiredOneIsReplaced) {
  std::string url = cas_.Url("/cas/std/");
  // Nothing held yet: the check asks the server, the cookie is stored.
  EXPECT_EQ(ZEPSysSetCookie(url.c_str(), "CASTGC=TGT-first; Path=/cas/std/", 0), S_OK);
  EXPECT_EQ(Count(kWhoAmI), 1);
  EXPECT_EQ(Held(url), "Cookie: CASTGC=TGT-first\r\n");
  // A real sign-on: the server now confirms it, so a new cookie is refused.
  ZEPSysBurnCookies();
  ASSERT_EQ(QVNSysCASLogin(cas_.Url("/cas/std/login").c_str(), "alice", kt7cas::kAlicePassword, nullptr), S_OK);
  std::string signedOn = Held(url);
  ASSERT_NE(signedOn.find("CASTGC=TGT-"), std::string::npos);
  EXPECT_EQ(ZEPSysSetCookie(url.c_str(), "CASTGC=TGT-intruder; Path=/cas/std/", 0), S_OK);
  EXPECT_EQ(Held(url), signedOn);
  // Signed off on the server: the stale cookie may be replaced.
  ASSERT_EQ(QVNSysCASLogout(ZEPUnicodeString(cas_.Url("/cas/std"))), S_OK);
  EXPECT_EQ(ZEPSysSetCookie(url.c_str(), "CASTGC=TGT-second; Path=/cas/std/", 0), S_OK);
  EXPECT_EQ(Held(url), "Cookie: CASTGC=TGT-second\r\n");
}

TEST_F(CookieLinks, ClearingClosesTheCachedHandles) {
  HINTERNET session = InternetOpenA("KT7 links test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  HINTERNET connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(cas_.port()), nullptr,
                                          nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(QVNSysSetSession("KT7 links test", session, 0, 1), S_OK);
  ASSERT_EQ(QVNSysSetConnection("127.0.0.1", cas_.port(), session, connection, 0), S_OK);
  ASSERT_EQ(QVNSysSetHdlSessionConnection(connection, nullptr, 0), S_OK);
  ASSERT_EQ(ZEPSysSetCookie(cas_.Url("/").c_str(), "a=1; Path=/", 1), S_OK);

  EXPECT_EQ(ZEPSysBurnCookies(), S_OK);
  EXPECT_EQ(QVNSysGetSession("KT7 links test", 0, 1), nullptr);
  EXPECT_EQ(QVNSysGetConnection("127.0.0.1", cas_.port(), session, 0), nullptr);
  EXPECT_FALSE(IsHdlInSessionConnection(connection, nullptr, 0));
  char* out = nullptr;
  EXPECT_EQ(ZEPSysGetCookie(cas_.Url("/").c_str(), nullptr, &out, 0), static_cast<HRESULT>(0x80070103u));
  // The stack still works after the browser session ended.
  ZEPHttpClient client(nullptr, 1, 1);
  char* body = nullptr;
  int len = 0;
  EXPECT_EQ(client.Get(cas_.Url("/transient/ok").c_str(), 0x400000, &body, &len, nullptr), 0);
  free(body);
}

// ---- the hub's cookie services -----------------------------------------------------------

class CookieHub : public CookieLinks {
 protected:
  void SetUp() override {
    CookieLinks::SetUp();
    // The hub's port is read once, on first use: set before anything asks.
    setenv("QVNCommunicationHub", std::to_string(cas_.port()).c_str(), 1);
    ASSERT_TRUE(IsQVNCommunicationHubOn());
  }
  std::string LastPath() {
    auto r = cas_.Requests();
    if (r.empty()) return "";
    const std::string& l = r.back();
    size_t at = l.find("\"path\": \"");
    if (at == std::string::npos) return "";
    std::string path = l.substr(at + 9, l.find("\", \"headers\"") - at - 9);
    // Through the hub, which is also the process's proxy, the request line
    // holds the whole URL.
    for (const std::string host : {"http://127.0.0.1:", "http://localhost:"}) {
      std::string origin = host + std::to_string(cas_.port());
      if (path.rfind(origin, 0) == 0) path = path.substr(origin.size());
    }
    // One byte of the query may travel escaped: the hub reads it decoded.
    for (const std::string escaped : {"%01", "\\u0001"}) {
      size_t e = path.find(escaped);
      if (e != std::string::npos) path.replace(e, escaped.size(), "\x01");
    }
    return path;
  }
};

TEST_F(CookieHub, LookUpTravelsWithItsFlagCharacter) {
  std::string url = cas_.Url("/app/");
  char* out = nullptr;
  EXPECT_EQ(ZEPSysGetCookie(url.c_str(), "CASTGC", &out, 1), S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "Cookie: hubcookie=1");
  free(out);
  EXPECT_EQ(LastPath(), "/QVHub/GetCookie?Url=" + url + "&Params=CASTGC&Flags=\x01");
  out = nullptr;
  EXPECT_EQ(ZEPSysGetCookie(url.c_str(), nullptr, &out, 0), S_OK);
  free(out);
  EXPECT_EQ(LastPath(), "/QVHub/GetCookie?Url=" + url);
  out = nullptr;
  EXPECT_EQ(ZEPSysGetCookie(url.c_str(), nullptr, &out, 0x143), S_OK);
  free(out);
  EXPECT_EQ(LastPath(), "/QVHub/GetCookie?Url=" + url + "&Flags=C") << "the low byte only";
}

TEST_F(CookieHub, LookUpAnswersTable) {
  struct Case {
    const char* path;
    HRESULT hr;
    const char* out;
  } cases[] = {
      {"/nothing/", static_cast<HRESULT>(0x80070103u), nullptr},
      {"/empty/", S_OK, nullptr},
      {"/nobody/", E_FAIL, nullptr},
  };
  for (const Case& c : cases) {
    char* out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(ZEPSysGetCookie(cas_.Url(c.path).c_str(), nullptr, &out, 0), c.hr) << c.path;
    EXPECT_EQ(out, nullptr) << c.path;
  }
}

TEST_F(CookieHub, TextsThatWouldBreakTheRequestLineAreRefused) {
  char* out = nullptr;
  EXPECT_EQ(ZEPSysGetCookie("http://h/ HTTP/1.1\r\nX-Injected: 1\r\n", nullptr, &out, 0), E_INVALIDARG);
  EXPECT_EQ(ZEPSysGetCookie(cas_.Url("/a").c_str(), "a b", &out, 0), E_INVALIDARG);
  EXPECT_TRUE(cas_.Requests().empty());
}

TEST_F(CookieHub, ClearingAsksTheHub) {
  EXPECT_EQ(ZEPSysBurnCookies(), S_OK);
  EXPECT_EQ(LastPath(), "/QVHub/BurnCookie");
  cas_.Stop();
  EXPECT_LT(ZEPSysBurnCookies(), 0) << "a hub that is gone";
}
