// The cookie store: parsing, domain and path matching (RFC 6265 where the
// store follows it, its own rules where it departs), output forms, the
// WinInet copies both ways, the cache import, clearing, traces and
// concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "QVNSysTrace.h"
#include "ZEPHttpCaches.h"
#include "ZEPSysCookie.h"
#include "ZEPSysCookieInternal.h"

namespace {

const HRESULT kNotFound = (HRESULT)0x80070103u;

// The look-up as a string: "" when nothing is found, "!<hr>" on failure.
std::string Get(const char* url, const char* name = nullptr, unsigned long flags = 0) {
  char* out = nullptr;
  HRESULT hr = ZEPSysGetCookie(url, name, &out, flags);
  if (hr == kNotFound) {
    EXPECT_EQ(out, nullptr);
    return "";
  }
  if (hr != S_OK) return "!" + std::to_string(hr);
  std::string s = out ? out : "(null)";
  free(out);
  return s;
}

// Header form of the store alone (no WinInet copy-in).
std::string Header(const char* url, const char* name = nullptr) {
  return Get(url, name, ZEPSYS_COOKIE_HEADER | ZEPSYS_COOKIE_NO_COPY_IN);
}

// Sets for the store alone (nothing copied into WinInet).
HRESULT Set(const char* url, const char* text) { return ZEPSysSetCookie(url, text, ZEPSYS_COOKIE_NO_WININET); }

std::string WinInetCookies(const char* url) {
  char buf[4096];
  DWORD n = sizeof buf;
  if (!InternetGetCookieExA(url, nullptr, buf, &n, INTERNET_COOKIE_HTTPONLY, nullptr)) return "";
  return buf;
}

// ---- the edge cases of the store -------------------------------------------

TEST(CookieStore, PathAttributeDomainAndHeaderForm) {
  QVNSysTraceCapture cap("COOKIE");
  ASSERT_EQ(ZEPSysSetCookie("http://Host.Example.com/app/x", "SID=abc; Path=/app", 0), S_OK);
  EXPECT_EQ(Get("http://host.example.com/app/y", nullptr, 1), "Cookie: SID=abc\r\n");
  EXPECT_EQ(Get("http://host.example.com/other", nullptr, 1), "");
  ZEPSysListCookies();
  EXPECT_TRUE(cap.Contains("\t\tProperties: path=</app/>, Secure=<false>, HttpOnly=<none>, Domain=<host.example.com>"));
  // The record URL is origin plus path: WinInet got the cookie for it.
  EXPECT_NE(WinInetCookies("http://host.example.com/app/").find("SID=abc"), std::string::npos);
}

TEST(CookieStore, DomainAttribute) {
  ASSERT_EQ(Set("https://x.example.com/", "d=1; Domain=.example.com"), S_OK);
  EXPECT_EQ(Header("https://y.example.com/"), "Cookie: d=1\r\n");
  EXPECT_EQ(Header("https://example.com/"), "Cookie: d=1\r\n");
  EXPECT_EQ(Set("https://x.example.org/", "e=1; Domain=.example.com"), S_OK) << "skipped, not a failure";
  EXPECT_EQ(Header("https://x.example.org/"), "");
  EXPECT_EQ(Header("https://example.com/", "e"), "");
}

TEST(CookieStore, SecureCookies) {
  EXPECT_EQ(Set("http://s.example.com/", "s=1; Secure"), E_FAIL);
  EXPECT_EQ(Header("http://s.example.com/"), "");
  ASSERT_EQ(Set("https://s.example.com/", "s=1; Secure"), S_OK);
  struct {
    const char* url;
    bool sent;
  } cases[] = {{"https://s.example.com/", true},
               {"wss://s.example.com/", true},
               {"http://s.example.com/", false},
               {"ws://s.example.com/", false}};
  for (const auto& c : cases) EXPECT_EQ(Header(c.url), c.sent ? "Cookie: s=1\r\n" : "") << c.url;
}

TEST(CookieStore, SecureIsAFlagWordNotAValue) {
  ASSERT_EQ(Set("https://f.example.com/", "a=x; secureflag=1; Secure"), S_OK);
  ASSERT_EQ(Set("https://f.example.com/", "b=secure"), S_OK);
  ASSERT_EQ(Set("https://f.example.com/", "c=1; note=secure"), S_OK);
  EXPECT_EQ(Header("http://f.example.com/"), "Cookie: b=secure; c=1\r\n");
  EXPECT_EQ(Header("https://f.example.com/"), "Cookie: a=x; b=secure; c=1\r\n");
}

TEST(CookieStore, EmptyValueExpiredDateAndDeleteRemove) {
  struct {
    const char* remover;
  } cases[] = {{"a="},
               {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
               {"a=1; expires=Thu, 01-Jan-1970 00:00:01 GMT"},
               {"a=2; delete"},
               {"a=  ; Path=/"}};
  for (const auto& c : cases) {
    ASSERT_EQ(Set("http://r.example.com/", "a=1"), S_OK);
    ASSERT_EQ(Header("http://r.example.com/"), "Cookie: a=1\r\n");
    EXPECT_EQ(Set("http://r.example.com/", c.remover), S_OK) << c.remover;
    EXPECT_EQ(Header("http://r.example.com/"), "") << c.remover;
  }
  // Another path is another cookie.
  ASSERT_EQ(Set("http://r.example.com/", "a=1; Path=/p"), S_OK);
  ASSERT_EQ(Set("http://r.example.com/", "a="), S_OK);
  EXPECT_EQ(Header("http://r.example.com/p/x"), "Cookie: a=1\r\n");
}

TEST(CookieStore, ExpiredCookieLeavesWinInetToo) {
  ASSERT_EQ(ZEPSysSetCookie("http://w.example.com/", "gone=1", 0), S_OK);
  EXPECT_NE(WinInetCookies("http://w.example.com/").find("gone=1"), std::string::npos);
  ASSERT_EQ(ZEPSysSetCookie("http://w.example.com/", "gone=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", 0), S_OK);
  EXPECT_EQ(WinInetCookies("http://w.example.com/").find("gone="), std::string::npos);
  EXPECT_EQ(Get("http://w.example.com/"), "");
}

// A ticket-granting cookie makes the store ask its server whether the
// sign-on still holds: the server is on loopback, on a port nobody listens
// to, so the question is refused at once and never leaves the machine.
TEST(CookieStore, NameFilterIsExact) {
  ASSERT_EQ(Set("http://127.0.0.1:1/cas/", "CAS=1; Path=/"), S_OK);
  EXPECT_EQ(Header("http://127.0.0.1:1/cas/", "CASTGC"), "");
  ASSERT_EQ(Set("http://127.0.0.1:1/cas/", "CASTGC=TGT-1; Path=/"), S_OK);
  EXPECT_EQ(Header("http://127.0.0.1:1/cas/", "CASTGC"), "Cookie: CASTGC=TGT-1\r\n");
  EXPECT_EQ(Header("http://127.0.0.1:1/cas/", "CAS"), "Cookie: CAS=1\r\n");
}

TEST(CookieStore, VersionAttribute) {
  EXPECT_EQ(Set("http://v.example.com/", "a=1; Version=12345678"), (HRESULT)0x80070000u);
  EXPECT_EQ(Header("http://v.example.com/"), "");
  EXPECT_EQ(Set("http://v.example.com/", "a=1; Version=1234567"), S_OK);
  EXPECT_EQ(Header("http://v.example.com/"), "Cookie: a=1\r\n");
}

TEST(CookieStore, OutputForms) {
  ASSERT_EQ(Set("http://o.example.com/", "a=1\r\nb=2"), S_OK);
  struct {
    unsigned long flags;
    const char* want;
  } cases[] = {
      {0, "a=1; Path=/; b=2; Path=/"},       {ZEPSYS_COOKIE_NO_COPY_IN, "a=1; Path=/; b=2; Path=/\r\n"},
      {1, "Cookie: a=1; b=2\r\n"},           {2, "a=1; Path=/\r\nCookie: b=2; Path=/\r\n"},
      {3, "Cookie: a=1\r\nCookie: b=2\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get("http://o.example.com/", nullptr, c.flags), c.want) << c.flags;
}

TEST(CookieStore, BadArgumentsAndSchemes) {
  char* out = (char*)"x";
  EXPECT_EQ(ZEPSysSetCookie(nullptr, "a=1", 0), E_INVALIDARG);
  EXPECT_EQ(ZEPSysSetCookie("http://h/", nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(ZEPSysGetCookie(nullptr, nullptr, &out, 0), E_INVALIDARG);
  EXPECT_EQ(ZEPSysGetCookie("http://h/", nullptr, nullptr, 0), E_INVALIDARG);
  for (const char* url : {"ftp://h/", "HTTP://h/", "h/", "file:///x"}) EXPECT_EQ(Set(url, "a=1"), E_FAIL) << url;
  for (const char* url : {"http://h/", "https://h/", "ws://h/", "wss://h/"}) EXPECT_EQ(Set(url, "a=1"), S_OK) << url;
  EXPECT_EQ(Set("http://h/", ""), S_OK);
  EXPECT_EQ(ZEPSysGetCookie("http:/", nullptr, &out, 0), E_FAIL) << "too short for the copy-in";
  EXPECT_EQ(out, nullptr);
}

// ---- the store's own rules ---------------------------------------------------

TEST(CookieRules, LineWithoutEqualsIsRefused) {
  EXPECT_EQ(Set("http://n.example.com/", "justaname"), E_FAIL);
  EXPECT_EQ(Set("http://n.example.com/", "noeq; Path=/x"), E_FAIL) << "the '=' must be in the pair";
  EXPECT_EQ(Set("http://n.example.com/", "=value"), E_FAIL);
  EXPECT_EQ(Header("http://n.example.com/"), "");
}

TEST(CookieRules, FailureEndsTheTextButKeepsEarlierCookies) {
  EXPECT_EQ(Set("http://m.example.com/", "a=1\r\nbroken\r\nc=3"), E_FAIL);
  EXPECT_EQ(Header("http://m.example.com/"), "Cookie: a=1\r\n");
}

TEST(CookieRules, FirstPathWins) {
  ASSERT_EQ(Set("http://p.example.com/", "a=1; Path=/one; Path=/two"), S_OK);
  EXPECT_EQ(Header("http://p.example.com/one/"), "Cookie: a=1\r\n");
  EXPECT_EQ(Header("http://p.example.com/two/"), "");
}

TEST(CookieRules, HostOnlyCookiesAreShownToSubdomains) {
  ASSERT_EQ(Set("http://example.com/", "h=1"), S_OK);
  EXPECT_EQ(Header("http://sub.example.com/"), "Cookie: h=1\r\n");
  EXPECT_EQ(Header("http://a.b.example.com/"), "Cookie: h=1\r\n");
  EXPECT_EQ(Header("http://example.org/"), "");
  EXPECT_EQ(Header("http://notexample.com/"), "");
}

TEST(CookieRules, HeaderNamesOnlyAtTheStartOfALine) {
  ASSERT_EQ(Set("http://l.example.com/", "Set-Cookie: a=1\r\nset-cookie: b=2\r\nCookie: c=3\r\nd=Set-Cookie: x"), S_OK);
  EXPECT_EQ(Header("http://l.example.com/"), "Cookie: a=1; b=2; c=3; d=Set-Cookie: x\r\n");
  // A later line holding the text must not swallow the cookies before it.
  ASSERT_EQ(Set("http://k.example.com/", "first=1\r\nSet-Cookie: second=2"), S_OK);
  EXPECT_EQ(Header("http://k.example.com/"), "Cookie: first=1; second=2\r\n");
}

TEST(CookieRules, ExpiryDatesThatDoNotReadAreIgnored) {
  struct {
    const char* attr;
    bool kept;
  } cases[] = {
      {"Expires=Thu, 01 Jan 1970 00:00:00 GMT", false},
      {"Expires=Wed, 09-Jun-2021 10:18:14 GMT", false},
      {"Expires=\"Wed, 09 Jun 2021 10:18:14 GMT\"", false},
      {"Expires=Fri, 31 Dec 2060 23:59:59 GMT", true},
      {"Expires=Thu, 01 Xyz 1970 00:00:00 GMT", true},  // no such month
      {"Expires=Thu, AB Jan 1970 00:00:00 GMT", true},  // no day
      {"Expires=Thu, 01 Jan 19x0 00:00:00 GMT", true},  // no year
      {"Expires=0", true},                              // too short
      {"Expires=next week, some time soon ok", true},
      {"Expires=", true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Set("http://e.example.com/", "a=1"), S_OK);
    std::string text = std::string("a=1; ") + c.attr;
    EXPECT_EQ(Set("http://e.example.com/", text.c_str()), S_OK) << c.attr;
    EXPECT_EQ(Header("http://e.example.com/"), c.kept ? "Cookie: a=1\r\n" : "") << c.attr;
  }
}

TEST(CookieRules, ExpiryParser) {
  struct {
    const char* text;
    bool ok;
    int64_t when;
  } cases[] = {
      {"Wed, 09 Jun 2021 10:18:14 GMT", true, 1623233894},
      {"Wed, 09-Jun-2021 10:18:14 GMT", true, 1623233894},
      {"  \"Wed, 09 Jun 2021 10:18:14 GMT\"", true, 1623233894},
      {"Wednesday, 09-Jun-2021 10:18:14 GMT", true, 1623233894},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Thu, 31 Dec 2037 23:59:59 GMT", true, 2145916799},
      {"Thu, 01 Jan 1970 00:00:00", false, 0},
      {"Thu, 01 jan 1970 00:00:00 GMT", false, 0},
      {"Thu, 32 Jan 1970 00:00:00 GMT", false, 0},
      {"Thu, 01 Jan 1970 25:00:00 GMT", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    int64_t when = -1;
    EXPECT_EQ(ZEPHttpCookieParseExpiry(c.text, &when), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(when, c.when) << c.text;
    }
  }
}

// RFC 6265 5.1.3 domain matching of the Domain attribute, with the store's
// refusal of top-level names.
TEST(CookieRules, DomainAttributeMatching) {
  struct {
    const char* setUrl;
    const char* domain;
    bool stored;
    const char* lookUp;
  } cases[] = {
      {"http://www.example.com/", "example.com", true, "http://example.com/"},
      {"http://www.example.com/", ".example.com", true, "http://other.example.com/"},
      {"http://www.example.com/", "www.example.com", true, "http://www.example.com/"},
      {"http://www.example.com/", "EXAMPLE.COM", true, "http://example.com/"},
      {"http://example.com/", "www.example.com", false, "http://www.example.com/"},
      {"http://example.com/", "ample.com", false, "http://ample.com/"},
      {"http://foo.example.com/", "oo.example.com", false, "http://oo.example.com/"},
      {"http://www.example.com/", "com", false, "http://other.com/"},
      {"http://www.example.com/", ".com", false, "http://other.com/"},
      {"http://www.example.com/", "com.", false, "http://other.com/"},
      {"http://localhost/", "localhost", true, "http://localhost/"},
      {"http://com/", "com", true, "http://com/"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "c" + std::to_string(i++);
    std::string text = name + "=1; Domain=" + c.domain;
    EXPECT_EQ(Set(c.setUrl, text.c_str()), S_OK) << text;
    std::string want = c.stored ? "Cookie: " + name + "=1\r\n" : "";
    EXPECT_EQ(Header(c.lookUp, name.c_str()), want) << c.setUrl << " " << c.domain;
  }
}

// RFC 6265 5.1.4 path matching, cookie paths taken as directories.
TEST(CookieRules, PathMatching) {
  struct {
    const char* path;
    const char* request;
    bool match;
  } cases[] = {
      {"/", "/", true},         {"/", "/a/b", true},        {"/app", "/app", true},      {"/app", "/app/", true},
      {"/app", "/app/x", true}, {"/app", "/apple", false},  {"/app/", "/app/x", true},   {"/app/x", "/app", false},
      {"/app", "/App", false},  {"/app", "/app?x=1", true}, {"/app", "/app#frag", true}, {"/a/b", "/a/b/c/d", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "p" + std::to_string(i++);
    std::string text = name + "=1; Path=" + c.path;
    ASSERT_EQ(Set("http://path.example.com/", text.c_str()), S_OK);
    std::string url = std::string("http://path.example.com") + c.request;
    EXPECT_EQ(Header(url.c_str(), name.c_str()), c.match ? "Cookie: " + name + "=1\r\n" : "")
        << c.path << " vs " << c.request;
  }
}

// RFC 6265 5.1.4 default path: the directory of the request URL.
TEST(CookieRules, DefaultPath) {
  struct {
    const char* setUrl;
    const char* request;
    bool match;
  } cases[] = {
      {"http://dp.example.com/a/b/c", "/a/b/d", true},
      {"http://dp.example.com/a/b/c", "/a/x", false},
      {"http://dp.example.com/a/b/", "/a/b/", true},
      {"http://dp.example.com/a", "/x", true},
      {"http://dp.example.com", "/y", true},
      {"http://dp.example.com/a/b?q=/z/", "/a/x", true},
      {"http://dp.example.com/a/b?q=/z/", "/z/", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "d" + std::to_string(i++);
    std::string text = name + "=1";
    ASSERT_EQ(Set(c.setUrl, text.c_str()), S_OK);
    std::string url = std::string("http://dp.example.com") + c.request;
    EXPECT_EQ(Header(url.c_str(), name.c_str()), c.match ? "Cookie: " + name + "=1\r\n" : "")
        << c.setUrl << " vs " << c.request;
  }
}

// ---- WinInet both ways -------------------------------------------------------

TEST(CookieWinInet, CopiesOutUnlessTold) {
  ASSERT_EQ(ZEPSysSetCookie("http://out.example.com/", "plain=1", 0), S_OK);
  ASSERT_EQ(ZEPSysSetCookie("http://out.example.com/", "kept=1", ZEPSYS_COOKIE_NO_WININET), S_OK);
  ASSERT_EQ(ZEPSysSetCookie("http://out.example.com/", "ho=1; HttpOnly", 0), S_OK);
  ASSERT_EQ(ZEPSysSetCookie("http://out.example.com/", "forced=1", ZEPSYS_COOKIE_HTTPONLY), S_OK);
  std::string all = WinInetCookies("http://out.example.com/");
  EXPECT_NE(all.find("plain=1"), std::string::npos);
  EXPECT_EQ(all.find("kept=1"), std::string::npos);
  EXPECT_NE(all.find("ho=1"), std::string::npos);
  EXPECT_NE(all.find("forced=1"), std::string::npos);
  // The HttpOnly one went in as HttpOnly: hidden from callers that do not
  // ask for such cookies.
  char buf[1024];
  DWORD n = sizeof buf;
  ASSERT_TRUE(InternetGetCookieExA("http://out.example.com/", nullptr, buf, &n, 0, nullptr));
  EXPECT_EQ(std::string(buf).find("ho=1"), std::string::npos);
}

TEST(CookieWinInet, CopiesInBeforeALookUp) {
  ASSERT_TRUE(InternetSetCookieA("http://in.example.com/p/", nullptr, "wk=wv; Path=/p"));
  ASSERT_TRUE(InternetSetCookieA("http://in.example.com/", nullptr, "root=r"));
  EXPECT_EQ(Header("http://in.example.com/p/q"), "") << "flag 4: the store alone";
  EXPECT_EQ(Get("http://in.example.com/p/q", nullptr, 1), "Cookie: root=r; wk=wv\r\n");
  EXPECT_EQ(Header("http://in.example.com/p/q"), "Cookie: root=r; wk=wv\r\n") << "now stored";
  EXPECT_EQ(Header("http://in.example.com/"), "Cookie: root=r\r\n") << "wk got the prefix's path";
  // A changed value in WinInet replaces the stored one.
  ASSERT_TRUE(InternetSetCookieA("http://in.example.com/", nullptr, "root=r2"));
  EXPECT_EQ(Get("http://in.example.com/", "root", 1), "Cookie: root=r2\r\n");
}

TEST(CookieWinInet, JarChangeCountFollowsEveryChange) {
  // One case per process: nothing has touched the layer's jar before.
  EXPECT_EQ(KT7InternetCookieJarGeneration(), 0u) << "never held a cookie";
  EXPECT_EQ(WinInetCookies("http://count.example.com/"), "");
  EXPECT_EQ(KT7InternetCookieJarGeneration(), 0u) << "a look-up changes nothing";
  ASSERT_TRUE(InternetSetCookieA("http://count.example.com/", nullptr, "a=1"));
  ULONGLONG after = KT7InternetCookieJarGeneration();
  EXPECT_GT(after, 0u) << "stored";
  EXPECT_EQ(WinInetCookies("http://count.example.com/"), "a=1");
  EXPECT_EQ(KT7InternetCookieJarGeneration(), after) << "a look-up that drops nothing";
  ASSERT_TRUE(InternetSetCookieA("http://count.example.com/", nullptr, "a=2"));
  EXPECT_GT(KT7InternetCookieJarGeneration(), after) << "replaced";
  after = KT7InternetCookieJarGeneration();
  ASSERT_TRUE(InternetSetCookieA("http://count.example.com/", nullptr, "a=; Max-Age=0"));
  EXPECT_GT(KT7InternetCookieJarGeneration(), after) << "removed";
  EXPECT_EQ(WinInetCookies("http://count.example.com/"), "");
  after = KT7InternetCookieJarGeneration();
  EXPECT_FALSE(InternetSetCookieA("nohost", nullptr, "b=1"));
  EXPECT_EQ(KT7InternetCookieJarGeneration(), after) << "a refused cookie changes nothing";
  ASSERT_TRUE(InternetSetCookieA("http://count.example.com/", nullptr, "s=1"));
  after = KT7InternetCookieJarGeneration();
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0));
  EXPECT_GT(KT7InternetCookieJarGeneration(), after) << "session cookies dropped";
  EXPECT_EQ(WinInetCookies("http://count.example.com/"), "");
}

TEST(CookieWinInet, CopyInSeesCookiesThatCameAfterALookUpFoundNone) {
  // A first cookie of the layer's jar after look-ups that found the jar
  // empty, then one for another host, then one for the URL itself: each
  // look-up copies in what the jar holds at that moment.
  const char* url = "http://later.example.com/app/page";
  EXPECT_EQ(Get(url, nullptr, 1), "");
  EXPECT_EQ(Get(url, nullptr, 1), "");
  ASSERT_TRUE(InternetSetCookieA("http://other.example.com/", nullptr, "o=1"));
  EXPECT_EQ(Get(url, nullptr, 1), "");
  EXPECT_EQ(Get(url, nullptr, 1), "") << "the jar unchanged: still nothing for this URL";
  ASSERT_TRUE(InternetSetCookieA("http://later.example.com/app/", nullptr, "l=1; Path=/app"));
  EXPECT_EQ(Get(url, nullptr, 1), "Cookie: l=1\r\n");
  EXPECT_EQ(Header(url), "Cookie: l=1\r\n") << "copied into the store";
  // The same URL from another thread, and a URL with a query, after the
  // jar changed once more.
  ASSERT_TRUE(InternetSetCookieA("http://later.example.com/", nullptr, "r=1"));
  std::string seen;
  std::thread reader([&] { seen = Get("http://later.example.com/app/page?x=1", nullptr, 1); });
  reader.join();
  EXPECT_EQ(seen, "Cookie: l=1; r=1\r\n");
}

TEST(CookieWinInet, ListenedCopyInWritesItsLinesEvenWhenTheJarHasNothing) {
  // Unheard, a look-up of a URL the unchanged jar had nothing for asks the
  // jar nothing; heard, every prefix's copy-in line is written each time.
  const char* url = "http://heard.example.com/app/page";
  EXPECT_EQ(Get(url, nullptr, 1), "");
  for (int round = 0; round < 2; ++round) {
    QVNSysTraceCapture cap("COOKIE");
    EXPECT_EQ(Get(url, nullptr, 1), "");
    for (const char* prefix : {"http://heard.example.com/", "http://heard.example.com/app/",
                               "http://heard.example.com/app/page/"})
      EXPECT_TRUE(cap.Contains(std::string("[00000000]\tZEPHttpCookie->ZEPSysGetOSCookie (") + prefix + ")"))
          << prefix << " in round " << round;
  }
}

TEST(CookieWinInet, CopyInAfterTheStoreWasBurnt) {
  // A cookie copied in, the store emptied, the jar unchanged: the next
  // look-up copies the jar's cookie in again.
  const char* url = "http://burnt.example.com/";
  ASSERT_TRUE(InternetSetCookieA(url, nullptr, "b=1; Max-Age=3600"));
  EXPECT_EQ(Get(url, nullptr, 1), "Cookie: b=1\r\n");
  ASSERT_EQ(ZEPSysBurnCookies(), S_OK);
  EXPECT_EQ(Header(url), "");
  ASSERT_EQ(WinInetCookies(url), "b=1") << "a lasting cookie outlives the clear-all's session end";
  EXPECT_EQ(Get(url, nullptr, 1), "Cookie: b=1\r\n");
}

TEST(CookieWinInet, ImportsTheCacheOnTheFirstCookie) {
  WCHAR user[257] = {0};
  DWORD len = 256;
  ASSERT_TRUE(GetUserNameW(user, &len));
  auto entry = [&](const char* prefix) {
    std::u16string n = u"cookie:";
    n += user;
    n += u"@";
    for (const char* p = prefix; *p; ++p) n += (char16_t)*p;
    for (auto& ch : n)
      if (ch >= u'A' && ch <= u'Z') ch = (char16_t)(ch - u'A' + u'a');
    return n;
  };
  std::string rootEntry =
      "imp\nv1\nhost.test/\n0\n1\n2\n3\n4\n*\n"
      "sec\nv2\nhost.test/\n1\n0\n0\n0\n0\n*\n";
  std::string appEntry =
      "deep\nv3\nHOST.test/app/\n0\n0\n0\n0\n0\n*\n"
      "cut\nv4\nhost.test/app/\n0\n0\n";  // ends early: the import stops here
  std::string laterEntry = "late\nv5\nhost.test/app/x/\n0\n0\n0\n0\n0\n*\n";
  ASSERT_TRUE(KT7WinInetTestSetUrlCacheEntry(entry("host.test/").c_str(), rootEntry.data(), (DWORD)rootEntry.size()));
  ASSERT_TRUE(KT7WinInetTestSetUrlCacheEntry(entry("host.test/app/").c_str(), appEntry.data(), (DWORD)appEntry.size()));
  ASSERT_TRUE(
      KT7WinInetTestSetUrlCacheEntry(entry("host.test/app/x/").c_str(), laterEntry.data(), (DWORD)laterEntry.size()));
  // The first cookie of the process triggers the import of its host.
  ASSERT_EQ(Set("http://Host.test:8080/app/x/y?q=1", "first=1; Path=/"), S_OK);
  EXPECT_EQ(Header("http://host.test/app/x/", "imp"), "Cookie: imp=v1\r\n");
  EXPECT_EQ(Header("http://host.test/", "sec"), "") << "secure bit";
  EXPECT_EQ(Header("https://host.test/", "sec"), "Cookie: sec=v2\r\n");
  EXPECT_EQ(Header("http://host.test/app/", "deep"), "Cookie: deep=v3\r\n");
  EXPECT_EQ(Header("http://host.test/", "deep"), "");
  EXPECT_EQ(Header("http://host.test/app/x/", "cut"), "");
  EXPECT_EQ(Header("http://host.test/app/x/", "late"), "") << "after the broken record nothing more";
  // Only once per process.
  std::string again = "again\nv\nother.test/\n0\n0\n0\n0\n0\n*\n";
  KT7WinInetTestSetUrlCacheEntry(entry("other.test/").c_str(), again.data(), (DWORD)again.size());
  ASSERT_EQ(Set("http://other.test/", "x=1"), S_OK);
  EXPECT_EQ(Header("http://other.test/", "again"), "");
  // Called directly.
  EXPECT_EQ(QVNSysInsertCookieFromIECache(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(QVNSysInsertCookieFromIECache(nullptr, "other.test:80/a?b"), S_OK);
  EXPECT_EQ(Header("http://other.test/", "again"), "Cookie: again=v\r\n");
  EXPECT_EQ(QVNSysInsertCookieFromIECache(nullptr, "other.test/a:80"), E_FAIL);
  EXPECT_EQ(QVNSysInsertCookieFromIECache(nullptr, "other.test/"), E_FAIL) << "no ':', imported all the same";
}

// ---- clearing, listing, traces -----------------------------------------------

TEST(CookieStore, BurnEmptiesTheStoreAndClosesTheCachedHandles) {
  ASSERT_EQ(Set("http://b.example.com/", "a=1\r\nb=2"), S_OK);
  HINTERNET s = InternetOpenA("burn", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  HINTERNET c = InternetConnectA(s, "127.0.0.1", 9, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_EQ(QVNSysSetSession("burn", s, 0, 1), S_OK);
  ASSERT_EQ(QVNSysSetConnection("127.0.0.1", 9, s, c, 0), S_OK);
  ASSERT_EQ(QVNSysSetHdlSessionConnection(s, nullptr, 0), S_OK);
  ASSERT_EQ(QVNSysSetHdlSessionConnection(c, nullptr, 0), S_OK);
  QVNSysTraceCapture cap("COOKIE");
  EXPECT_EQ(ZEPSysBurnCookies(), S_OK);
  EXPECT_EQ(Header("http://b.example.com/"), "");
  EXPECT_EQ(QVNSysGetConnection("127.0.0.1", 9, s, 0), nullptr);
  EXPECT_EQ(QVNSysGetSession("burn", 0, 1), nullptr);
  EXPECT_FALSE(IsHdlInSessionConnection(s, nullptr, 0));
  EXPECT_EQ(InternetSetStatusCallbackW(s, nullptr), INTERNET_INVALID_STATUS_CALLBACK) << "session closed";
  EXPECT_TRUE(cap.Contains("[00000000]\tZEPHttpCookie->ZEPSysBurnCookies (<a>)"));
  // The store works on afterwards.
  ASSERT_EQ(Set("http://b.example.com/", "c=3"), S_OK);
  EXPECT_EQ(Header("http://b.example.com/"), "Cookie: c=3\r\n");
}

TEST(CookieStore, NoValueTicketOrCredentialInAnyTraceLine) {
  QVNSysTraceCapture cap;  // every trace
  const char* secrets[] = {"S3cr3tV4lue", "TGT-9999-SECRET", "ST-4242-SECRET", "pa55w0rd"};
  // The ticket-granting cookie's server is asked on loopback (refused at once).
  ASSERT_EQ(ZEPSysSetCookie("https://user:pa55w0rd@127.0.0.1:1/app/?ticket=ST-4242-SECRET",
                            "SID=S3cr3tV4lue; Path=/; Secure\r\nCASTGC=TGT-9999-SECRET; Path=/", 0),
            S_OK);
  EXPECT_EQ(Get("https://user:pa55w0rd@127.0.0.1:1/app/?ticket=ST-4242-SECRET", nullptr, 1),
            "Cookie: SID=S3cr3tV4lue; CASTGC=TGT-9999-SECRET\r\n");
  EXPECT_EQ(Set("http://t.example.com/", "bad=S3cr3tV4lue; Secure"), E_FAIL);
  EXPECT_EQ(Set("http://t.example.com/", "v=S3cr3tV4lue; Version=123456789"), (HRESULT)0x80070000u);
  EXPECT_EQ(Set("http://t.example.com/", "S3cr3tV4lue"), E_FAIL);
  ZEPSysListCookies();
  ZEPSysBurnCookies();
  auto lines = cap.Lines();
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines)
    for (const char* s : secrets) EXPECT_EQ(l.message.find(s), std::string::npos) << l.name << ": " << l.message;
}

// ---- many threads ------------------------------------------------------------

// A store nothing was ever put in answers "nothing found" in every form
// (and still refuses what it refused before); the first cookie stored, on
// another thread, is found by the next look-up of any thread.
TEST(CookieStore, EmptyStoreFindsNothingUntilTheFirstCookie) {
  EXPECT_EQ(Get("http://first.example.com/a/b"), "");
  EXPECT_EQ(Get("http://first.example.com/a/b", nullptr, 1), "");
  EXPECT_EQ(Header("http://first.example.com/a/b"), "");
  EXPECT_EQ(Get("http://first.example.com/", "n", 2), "");
  EXPECT_EQ(Get("http:/", nullptr, 1), "!" + std::to_string(E_FAIL)) << "too short a URL still fails";
  std::thread setter([] { ASSERT_EQ(Set("http://first.example.com/a/", "n=1"), S_OK); });
  setter.join();
  EXPECT_EQ(Header("http://first.example.com/a/b"), "Cookie: n=1\r\n");
  std::string seen;
  std::thread reader([&] { seen = Get("http://first.example.com/a/", nullptr, 1); });
  reader.join();
  EXPECT_EQ(seen, "Cookie: n=1\r\n");
  EXPECT_EQ(Header("http://first.example.com/"), "") << "outside the cookie's path";
}

TEST(CookieStore, LookUpsAlternatingBetweenUrlsFindEachUrlsCookies) {
  ASSERT_EQ(Set("http://one.example.com/a/", "one=1"), S_OK);
  ASSERT_EQ(Set("http://two.example.com/", "two=2"), S_OK);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get("http://one.example.com/a/x", nullptr, 1), "Cookie: one=1\r\n") << i;
    EXPECT_EQ(Get("http://one.example.com/a/x", nullptr, 1), "Cookie: one=1\r\n") << i;
    EXPECT_EQ(Get("http://one.example.com/b", nullptr, 1), "") << i << ": outside the path";
    EXPECT_EQ(Get("http://two.example.com/a/x", nullptr, 1), "Cookie: two=2\r\n") << i;
    EXPECT_EQ(Get("https://two.example.com/a/x?one", nullptr, 1), "Cookie: two=2\r\n") << i;
    EXPECT_EQ(Get("http://three.example.com/a/x", nullptr, 1), "") << i;
    EXPECT_EQ(Get("http:/", nullptr, 1), "!" + std::to_string(E_FAIL)) << i;
  }
}

TEST(CookieStore, ConcurrentSetsAndLookUps) {
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      std::string own = "http://t" + std::to_string(t) + ".example.com/";
      for (int i = 0; i < kRounds; ++i) {
        std::string v = "n=" + std::to_string(i);
        if (ZEPSysSetCookie(own.c_str(), v.c_str(), t % 2 ? 0 : ZEPSYS_COOKIE_NO_WININET) != S_OK) ++bad;
        std::string shared = "s" + std::to_string(t) + "=" + std::to_string(i);
        if (ZEPSysSetCookie("http://shared.example.com/", shared.c_str(), ZEPSYS_COOKIE_NO_WININET) != S_OK) ++bad;
        // Our own domain holds exactly our last value.
        if (Header(own.c_str()) != "Cookie: " + v + "\r\n") ++bad;
        char* out = nullptr;
        HRESULT hr = ZEPSysGetCookie("http://shared.example.com/", nullptr, &out, t % 3 ? 4 : 1);
        if (hr != S_OK || !out || !strstr(out, ("s" + std::to_string(t) + "=").c_str())) ++bad;
        free(out);
        if (i % 50 == 0) ZEPSysListCookies();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  std::string all = Header("http://shared.example.com/");
  for (int t = 0; t < kThreads; ++t)
    EXPECT_NE(all.find("s" + std::to_string(t) + "=" + std::to_string(kRounds - 1)), std::string::npos) << all;
}

}  // namespace
