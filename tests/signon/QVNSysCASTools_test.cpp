// The sign-on services around a CAS server, against the test CAS server:
// the one-call login, the CAS URL, validity, the ticket-granting cookie,
// logout, transient tickets, the login-page test and the cookie files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KT7CASTestSupport.h"
#include "KT7WinBase.h"
#include "QVNSysCASTools.h"
#include "ZEPHttpClient.h"
#include "ZEPSysCookie.h"

// Each program names its suite after its driver (see CMakeLists.txt).
#ifndef KT7_CAS_SUITE
#define KT7_CAS_SUITE CasTools
#endif

namespace {

// The tests expect this code when no ticket cookie is held, whatever the server says, and for
// /transient/accepted. The cast turns the unsigned literal into a negative HRESULT.
const HRESULT kExpired = static_cast<HRESULT>(0x803D0022u);
const HRESULT kDenied = static_cast<HRESULT>(0x80070005u);

// Gives each test its own CAS server, with helpers to sign on, read the cookie store and count
// recorded requests. The store, the environment, the process arguments and the URL remembered by
// QVNGetCASTGC outlive the fixture, so tests that depend on them must set them up, and some need a
// process of their own.
class KT7_CAS_SUITE : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TQUILLOER_CAS_URL");
    unsetenv("YUX_KOZ_JSESSION_DIR");
    ASSERT_TRUE(cas_.Start()) << cas_.log();
  }
  void TearDown() override { watch_.Check("traces"); }
  std::string Cookies(const std::string& url) {
    char* out = nullptr;
    ZEPSysGetCookie(url.c_str(), nullptr, &out, 0);
    std::string s = out ? out : "";
    free(out);
    return s;
  }
  int CountRequests(const std::string& needle) {
    int n = 0;
    for (const auto& r : cas_.Requests())
      if (r.find(needle) != std::string::npos) ++n;
    return n;
  }
  HRESULT SignOn(const std::string& path = "/cas/std/login", const char* password = kt7cas::kAlicePassword) {
    return QVNSysCASLogin(cas_.Url(path).c_str(), "alice", password, nullptr);
  }
  kt7cas::CasServer cas_;
  kt7cas::SecretWatch watch_;
};

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Cookie file names start with the process id padded to at least five digits: 42 gives 00042.
// Longer ids are not cut.
std::string Pid5() {
  char b[32];
  snprintf(b, sizeof b, "%05d", static_cast<int>(getpid()));
  return b;
}

}  // namespace

// ---- the login-page test ----------------------------------------------------

TEST_F(KT7_CAS_SUITE, RedirectedForLoginFollowsTheIdentityServiceHeader) {
  // The presence of the header decides, not its value: emptyver counts as a login page although
  // the value is empty, and nover does not, although it is a login page too.
  struct Case {
    const char* path;
    bool redirected;
  } cases[] = {
      {"/cas/std/login", true},                                    // the login page names its service
      {"/cas/v1/login", true},     {"/cas/emptyver/login", true},  // present without a value
      {"/cas/nover/login", false}, {"/transient/ok", false},
  };
  for (const Case& c : cases) {
    ZEPHttpClient client(nullptr, 1, 1);
    char* body = nullptr;
    int len = 0;
    ASSERT_EQ(client.Get(cas_.Url(c.path).c_str(), 0x400000, &body, &len, nullptr), 0) << c.path;
    free(body);
    EXPECT_EQ(IsRedirectedForLogin(client), c.redirected) << c.path;
  }
}

TEST_F(KT7_CAS_SUITE, RedirectedForLoginIsFalseBeforeAnyAnswer) {
  ZEPHttpClient client(nullptr, 1, 1);
  EXPECT_FALSE(IsRedirectedForLogin(client));
}

// ---- JSON values -------------------------------------------------------------

TEST_F(KT7_CAS_SUITE, ValueFromCasTable) {
  // The prefix includes the opening quote, so the value runs from there to the next quote: after
  // "username":" comes alice. Without a closing quote the call fails and empties the value.
  // Without the prefix, or with null text, it fails and leaves the value alone, which the preset
  // marker makes visible.
  struct Case {
    const char* text;
    const char* prefix;
    HRESULT hr;
    const char* value;  // expected value; "<kept>" when untouched
  } cases[] = {
      {"{\"username\":\"alice\",\"email\":\"a@x\"}", "\"username\":\"", S_OK, "alice"},
      {"{\"email\":\"a@x\"}", "\"email\":\"", S_OK, "a@x"},
      {"{\"username\":\"\"}", "\"username\":\"", S_OK, ""},
      {"{\"username\":\"unterminated", "\"username\":\"", E_FAIL, ""},
      {"{\"name\":\"x\"}", "\"username\":\"", E_FAIL, "<kept>"},
      {nullptr, "\"username\":\"", E_FAIL, "<kept>"},
      {"{\"username\":\"J\xc3\xa9r\xc3\xb4me\"}", "\"username\":\"", S_OK, "J\xc3\xa9r\xc3\xb4me"},
  };
  for (const Case& c : cases) {
    ZEPUnicodeString v("<kept>");
    EXPECT_EQ(GetValueFromCAS(c.text, ZEPUnicodeString(c.prefix), v), c.hr) << (c.text ? c.text : "null");
    EXPECT_EQ(v.GetUTF8(), c.value) << (c.text ? c.text : "null");
  }
}

// ---- the CAS URL ---------------------------------------------------------------

TEST_F(KT7_CAS_SUITE, CasUrlFromTheEnvironmentTable) {
  struct Case {
    const char* value;  // null: unset
    const char* url;    // null: none
  } cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"http://", nullptr},  // seven characters
      {"http://a", "http://a/"},
      {"https://cas.example/cas", "https://cas.example/cas/"},
      {"https://cas.example/cas/", "https://cas.example/cas/"},
  };
  for (const Case& c : cases) {
    if (c.value)
      setenv("TQUILLOER_CAS_URL", c.value, 1);
    else
      unsetenv("TQUILLOER_CAS_URL");
    char* url = QVNSysGetCASUrl();
    if (c.url) {
      ASSERT_NE(url, nullptr) << c.value;
      EXPECT_STREQ(url, c.url);
    } else {
      EXPECT_EQ(url, nullptr) << (c.value ? c.value : "unset");
    }
    free(url);
  }
}

// The value must be in place before the first QVNGetCASTGC call of the process, because that call
// settles the URL for good. With no URL, the call must leave both output strings untouched.
TEST_F(KT7_CAS_SUITE, SevenCharacterCasUrlIsNone) {
  setenv("TQUILLOER_CAS_URL", "http://", 1);
  EXPECT_EQ(QVNSysGetCASUrl(), nullptr);
  EXPECT_FALSE(CheckIfCASValid());
  ZEPUnicodeString url("<kept>"), cookie("<kept>");
  EXPECT_EQ(QVNGetCASTGC(url, cookie), QVN_E_CAS_UNKNOWN_CREDENTIALS);
  EXPECT_EQ(url.GetUTF8(), "<kept>");
  EXPECT_EQ(cookie.GetUTF8(), "<kept>");
}

// The first call finds no URL and that answer is kept, so setting the variable afterwards changes
// nothing. QVNSysGetCASUrl, in contrast, reads the environment anew on each call, as its table
// shows. This test and its neighbours that call QVNGetCASTGC therefore need separate processes.
TEST_F(KT7_CAS_SUITE, CasUrlOfTheTicketCookieIsTakenOncePerProcess) {
  ZEPUnicodeString url, cookie;
  EXPECT_EQ(QVNGetCASTGC(url, cookie), QVN_E_CAS_UNKNOWN_CREDENTIALS);
  setenv("TQUILLOER_CAS_URL", cas_.Url("/cas/std/").c_str(), 1);
  EXPECT_EQ(QVNGetCASTGC(url, cookie), QVN_E_CAS_UNKNOWN_CREDENTIALS);
}

// Follows the order of sources as they become available: first nothing, then the process argument,
// then the store, which wins over the argument. Even the call without credentials fills in the
// URL, with its final slash.
TEST_F(KT7_CAS_SUITE, TicketCookieFromTheStoreThenFromTheArgument) {
  setenv("TQUILLOER_CAS_URL", cas_.Url("/cas/std").c_str(), 1);
  ZEPUnicodeString url, cookie;
  EXPECT_EQ(QVNGetCASTGC(url, cookie), QVN_E_CAS_NO_CREDENTIALS);
  EXPECT_EQ(url.GetUTF8(), cas_.Url("/cas/std/"));
  // The argument's text comes back as it is, without the CASTGC= that a cookie from the store
  // carries.
  KT7SetProcessArgument("Cas", "TGT-from-the-command-line");
  EXPECT_EQ(QVNGetCASTGC(url, cookie), S_OK);
  EXPECT_EQ(cookie.GetUTF8(), "TGT-from-the-command-line");
  ASSERT_EQ(SignOn(), S_OK);
  EXPECT_EQ(QVNGetCASTGC(url, cookie), S_OK);
  EXPECT_EQ(cookie.GetUTF8().rfind("CASTGC=TGT-", 0), 0u) << "the store's cookie comes first";
  KT7RemoveProcessArgument("Cas");
}

// ---- validity ---------------------------------------------------------------------

TEST_F(KT7_CAS_SUITE, ValidityWithoutUrlSendsNothing) {
  ZEPUnicodeString user("x"), email("y");
  // The pointer is deliberately invalid. The function must overwrite it with null without reading
  // or freeing it, even on this early exit, or a caller could later free a stray address.
  char* body = reinterpret_cast<char*>(0x1);  // whatever the caller held before
  EXPECT_EQ(CheckIfCASValidFromCASUrl(ZEPUnicodeString(), user, email, body, 1), E_FAIL);
  EXPECT_EQ(body, nullptr);
  EXPECT_TRUE(user.IsEmpty());
  EXPECT_TRUE(email.IsEmpty());
  EXPECT_TRUE(cas_.Requests().empty());
}

// The server's answer alone is not enough for S_OK: a CASTGC must also be in the store. The user
// and email from the answer are still filled in, so a caller must go by the result, not by these
// strings.
TEST_F(KT7_CAS_SUITE, ServerConfirmsButNoTicketCookieIsHeld) {
  ZEPUnicodeString user, email;
  char* body = nullptr;
  EXPECT_EQ(CheckIfCASValidFromCASUrl(ZEPUnicodeString(cas_.Url("/cas/always")), user, email, body, 0), kExpired);
  EXPECT_EQ(user.GetUTF8(), "alice");
  EXPECT_EQ(email.GetUTF8(), "alice@example.com");
  EXPECT_EQ(body, nullptr) << "the body is handed over only on request";
  ASSERT_EQ(CountRequests("/cas/always/api/authenticated/user/me"), 1);
  EXPECT_NE(cas_.Requests()[0].find("\"Accept\", \"application/json\""), std::string::npos) << cas_.Requests()[0];
}

// Only the value 1 hands the body over, and the caller then frees it; 0 and 2 do not. The pointer
// is reset after the free so that the next null check starts from a known value.
TEST_F(KT7_CAS_SUITE, ValidAfterSignOnAndBodyKeptOnRequest) {
  ASSERT_EQ(SignOn(), S_OK);
  ZEPUnicodeString user, email;
  char* body = nullptr;
  EXPECT_EQ(CheckIfCASValidFromCASUrl(ZEPUnicodeString(cas_.Url("/cas/std/")), user, email, body, 1), S_OK);
  ASSERT_NE(body, nullptr);
  EXPECT_NE(std::string(body).find("\"username\""), std::string::npos);
  free(body);
  EXPECT_EQ(user.GetUTF8(), "alice");
  body = nullptr;
  EXPECT_EQ(CheckIfCASValidFromCASUrl(ZEPUnicodeString(cas_.Url("/cas/std/")), user, email, body, 2), S_OK);
  EXPECT_EQ(body, nullptr);
  setenv("TQUILLOER_CAS_URL", cas_.Url("/cas/std").c_str(), 1);
  EXPECT_TRUE(CheckIfCASValid());
  EXPECT_EQ(CheckIfCASValidV2(user, email, body, 0), S_OK);
}

// With the cookie still held, a refusal by the server is E_FAIL, not kExpired, which stands for a
// missing cookie. Both strings must be emptied so that no earlier user remains.
TEST_F(KT7_CAS_SUITE, CookieHeldButServerRefusesIsAFailure) {
  ASSERT_EQ(SignOn(), S_OK);
  // Signed off on the server; its answer clears another path, so the store
  // still holds the cookie.
  ASSERT_EQ(QVNSysCASLogout(ZEPUnicodeString(cas_.Url("/cas/std"))), S_OK);
  ASSERT_NE(Cookies(cas_.Url("/cas/std/")).find("CASTGC"), std::string::npos);
  ZEPUnicodeString user("x"), email("y");
  char* body = nullptr;
  EXPECT_EQ(CheckIfCASValidFromCASUrl(ZEPUnicodeString(cas_.Url("/cas/std/")), user, email, body, 1), E_FAIL);
  EXPECT_TRUE(user.IsEmpty());
  EXPECT_TRUE(email.IsEmpty());
  free(body);
}

// The missing cookie decides the result even though no answer arrives: it is the same kExpired as
// in the test where the server confirms the user.
TEST_F(KT7_CAS_SUITE, UnreachableServerWithoutCookie) {
  ZEPUnicodeString user, email;
  char* body = nullptr;
  // Nothing listens on the port of a stopped server.
  std::string url = cas_.Url("/cas/std/");
  cas_.Stop();
  EXPECT_EQ(CheckIfCASValidFromCASUrl(ZEPUnicodeString(url), user, email, body, 1), kExpired);
  EXPECT_EQ(body, nullptr);
}

// ---- logout and transient tickets ------------------------------------------------------

TEST_F(KT7_CAS_SUITE, LogoutAppendsItsPage) {
  EXPECT_EQ(QVNSysCASLogout(ZEPUnicodeString(cas_.Url("/cas/std"))), S_OK);
  EXPECT_EQ(QVNSysCASLogout(ZEPUnicodeString(cas_.Url("/cas/std/"))), S_OK);
  EXPECT_EQ(CountRequests("\"path\": \"/cas/std/logout\""), 2);
  EXPECT_LT(QVNSysCASLogout(ZEPUnicodeString(cas_.Url("/nowhere"))), 0);
}

// A 1 in the table is a marker, not an expected value: failures are negative HRESULTs, so 1 cannot
// clash with one, and such a row checks the sign alone.
TEST_F(KT7_CAS_SUITE, TransientTicketTable) {
  struct Case {
    const char* path;
    HRESULT hr;  // 1: any negative result
  } cases[] = {
      {"/transient/ok", S_OK},
      {"/transient/redirect", S_OK},
      {"/transient/accepted", kExpired},
      {"/transient/refused", 1},
  };
  for (const Case& c : cases) {
    HRESULT hr = QVNSysValidateTransient(ZEPUnicodeString(cas_.Url(c.path)));
    if (c.hr == 1)
      EXPECT_LT(hr, 0) << c.path;
    else
      EXPECT_EQ(hr, c.hr) << c.path;
  }
}

// ---- the one-call sign-on -------------------------------------------------------------

TEST_F(KT7_CAS_SUITE, LoginTicketFormsTable) {
  // ltstyle changes how the login page presents its login ticket. With none there is no ticket to
  // post, which gives E_FAIL rather than access denied. The store is emptied for each row, so a
  // held CASTGC proves that this very row signed on.
  struct Case {
    const char* style;
    HRESULT hr;
  } cases[] = {{"form", S_OK}, {"json", S_OK}, {"escjson", S_OK}, {"none", E_FAIL}};
  for (const Case& c : cases) {
    ZEPSysBurnCookies();
    std::string path = std::string("/cas/std/login?ltstyle=") + c.style;
    EXPECT_EQ(SignOn(path), c.hr) << c.style;
    bool held = Cookies(cas_.Url("/cas/std/")).find("CASTGC=TGT-") != std::string::npos;
    EXPECT_EQ(held, c.hr == S_OK) << c.style;
  }
  // Each posted form was exactly what the server expects: encoded values,
  // the cache header and the form type.
  EXPECT_EQ(CountRequests("\"form-check\": []"), 3) << cas_.AllRequests();
  // An empty form-check list means the server had no complaint, and a list that opens with a quote
  // would hold one. Three forms are expected from four rows because the row none never posts.
  EXPECT_EQ(CountRequests("\"form-check\": [\""), 0) << cas_.AllRequests();
}

TEST_F(KT7_CAS_SUITE, PlainValuesMakeThePlainForm) {
  ASSERT_EQ(QVNSysCASLogin(cas_.Url("/cas/std/login").c_str(), "bob", kt7cas::kBobPassword, nullptr), S_OK);
  std::string all = cas_.AllRequests();
  EXPECT_NE(all.find("\"body\": \"username=bob&password=B0bPlainSecret&lt=LT-"), std::string::npos);
  EXPECT_NE(all.find("\"Cache-control\", \"no-cache\""), std::string::npos);
}

// The ampersand in the password would split the form body if it were sent unencoded. The clean
// form check shows that the server refused the password itself and not a damaged form.
TEST_F(KT7_CAS_SUITE, WrongPasswordIsAccessDenied) {
  EXPECT_EQ(SignOn("/cas/std/login", "wrong&password"), kDenied);
  EXPECT_EQ(Cookies(cas_.Url("/cas/std/")).find("CASTGC"), std::string::npos);
  EXPECT_EQ(CountRequests("\"form-check\": []"), 1) << "the form itself was sound";
}

TEST_F(KT7_CAS_SUITE, TwoTicketCookiesStillSignOn) { EXPECT_EQ(SignOn("/cas/twotgc/login"), S_OK); }

// A service ticket in the redirect counts as proof of the sign-on by itself, so the login succeeds
// even though the stop text is not on the landing page.
TEST_F(KT7_CAS_SUITE, FirstGetLandingOnAServiceTicketPostsNothing) {
  ASSERT_EQ(SignOn(), S_OK);
  int posts = CountRequests("\"method\": \"POST\"");
  // Signed on already: the CAS server sends the browser on with a service
  // ticket, to a page that does not hold the stop text.
  std::string service = cas_.Url("/svc/std/svcnostop/app");
  std::string login = cas_.Url("/cas/std/login?service=") + service;
  EXPECT_EQ(QVNSysCASLogin(login.c_str(), "alice", kt7cas::kAlicePassword, "never there"), S_OK);
  EXPECT_EQ(CountRequests("\"method\": \"POST\""), posts);
}

TEST_F(KT7_CAS_SUITE, ProfilePageProvesTheSignOn) {
  ASSERT_EQ(SignOn("/cas/profile/login"), S_OK) << "the first sign-on posts";
  int posts = CountRequests("\"method\": \"POST\"");
  EXPECT_EQ(SignOn("/cas/profile/login"), S_OK);
  EXPECT_EQ(CountRequests("\"method\": \"POST\""), posts);
}

// The password is wrong in both calls. The first still gives S_OK, because the stop text is looked
// for before anything is posted; the second goes on to the form and is refused.
TEST_F(KT7_CAS_SUITE, StopTextOnTheFirstPage) {
  // A first page that already holds the stop text: nothing is posted.
  EXPECT_EQ(QVNSysCASLogin(cas_.Url("/cas/std/login?ltstyle=none").c_str(), "alice", "x", "Sign on please"), S_OK);
  EXPECT_EQ(CountRequests("\"method\": \"POST\""), 0);
  // The form page does not hold it: the refused form is access denied.
  EXPECT_EQ(QVNSysCASLogin(cas_.Url("/cas/std/login").c_str(), "alice", "x", "Sign on please"), kDenied);
  EXPECT_EQ(CountRequests("\"method\": \"POST\""), 1);
}

TEST_F(KT7_CAS_SUITE, FailedFirstGetWithoutBodyTable) {
  // An error status hands no body back, nor does a server that is gone:
  // without a service ticket in a redirect the sign-on is refused.
  EXPECT_EQ(SignOn("/cas/std/nothing-here"), kDenied);
  std::string url = cas_.Url("/cas/std/login");
  cas_.Stop();
  EXPECT_EQ(QVNSysCASLogin(url.c_str(), "alice", kt7cas::kAlicePassword, nullptr), kDenied);
}

TEST_F(KT7_CAS_SUITE, MissingArgumentsSendNothing) {
  std::string url = cas_.Url("/cas/std/login");
  EXPECT_EQ(QVNSysCASLogin(nullptr, "alice", "p", nullptr), E_INVALIDARG);
  EXPECT_EQ(QVNSysCASLogin(url.c_str(), nullptr, "p", nullptr), E_INVALIDARG);
  EXPECT_EQ(QVNSysCASLogin(url.c_str(), "alice", nullptr, nullptr), E_INVALIDARG);
  // The Unicode forms treat an empty string as a missing argument, so an empty password is
  // refused. An empty stop text is allowed and means that none was given.
  ZEPUnicodeString u(url), n("alice"), empty, stop;
  EXPECT_EQ(QVNSysCASLoginUnicode(u, n, empty, stop), E_INVALIDARG);
  EXPECT_EQ(QVNSysQuorixLoginUnicode(u, n, empty, stop), E_INVALIDARG);
  EXPECT_TRUE(cas_.Requests().empty());
}

TEST_F(KT7_CAS_SUITE, UnicodeFormsAndForwarders) {
  ZEPUnicodeString u(cas_.Url("/cas/std/login")), n("alice"), p(kt7cas::kAlicePassword), stop;
  EXPECT_EQ(QVNSysCASLoginUnicode(u, n, p, stop), S_OK);
  ZEPSysBurnCookies();
  EXPECT_EQ(QVNSysQuorixLoginUnicode(u, n, p, stop), S_OK);
  // Unlike QVNSysQuorixLoginUnicode, which signs on for real, QVNSysQuorixLogin and
  // QVNSysQuorixLogout return S_OK without sending a request. The wrong password "p" therefore
  // goes unnoticed, and the count must not move.
  int before = static_cast<int>(cas_.Requests().size());
  EXPECT_EQ(QVNSysQuorixLogin(u.GetUTF8().c_str(), "alice", "p", nullptr), S_OK);
  EXPECT_EQ(QVNSysQuorixLogout(u), S_OK);
  EXPECT_EQ(static_cast<int>(cas_.Requests().size()), before);
}

// Each thread must fetch its own login ticket and post it once. If two sign-ons mixed their steps,
// a form could carry a used ticket and the count of clean forms would fall below four. The results
// start as E_FAIL, so success has to be written by the thread.
TEST_F(KT7_CAS_SUITE, ConcurrentSignOnsTakeTurns) {
  std::vector<std::thread> threads;
  std::vector<HRESULT> results(4, E_FAIL);
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { results[t] = SignOn(); });
  for (auto& th : threads) th.join();
  for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(CountRequests("\"form-check\": []"), 4) << "no login ticket was posted twice";
}

// ---- cookie files -------------------------------------------------------------------------

TEST_F(KT7_CAS_SUITE, CookieFilesWithoutTheSettingWriteNothing) {
  EXPECT_EQ(SavCookies("WARDGATE", cas_.Url("/cas/std/").c_str()), S_OK);
}

// Names are built from process id, counter, label and kind, and the two files of a pair share one
// counter value. The sign-on takes 0001 itself, so the calls made by hand go on with 0002.
TEST_F(KT7_CAS_SUITE, CookieFilesCountersMasksAndModes) {
  kt7test::TempDir dir;
  setenv("YUX_KOZ_JSESSION_DIR", dir.path().c_str(), 1);
  ASSERT_EQ(SignOn(), S_OK);  // writes the first pair itself
  std::string p = Pid5();
  std::vector<std::string> want = {p + "_0001_WARDGATE_COOKIES.txt", p + "_0001_WARDGATE_URL.txt"};
  EXPECT_EQ(Files(dir.path()), want);
  std::string cookies = kt7test::ReadFile(dir.file(p + "_0001_WARDGATE_COOKIES.txt"));
  EXPECT_NE(cookies.find("CASTGC=********; Path=/cas/std/"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("JSESSIONID=JS-"), std::string::npos) << "only the ticket cookie is masked";
  EXPECT_EQ(kt7test::ReadFile(dir.file(p + "_0001_WARDGATE_URL.txt")), cas_.Url("/cas/std/login"));
  for (const auto& f : Files(dir.path())) {
    struct stat st {};
    ASSERT_EQ(stat(dir.file(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // A URL without cookies: only the URL file, and the counter stays.
  EXPECT_EQ(SavCookiesUnicode(ZEPUnicodeString("T"), "http://127.0.0.1:9/none/"), static_cast<HRESULT>(0x80070103u));
  EXPECT_EQ(SavCookies("T", "http://127.0.0.1:9/none/"), static_cast<HRESULT>(0x80070103u));
  // The two calls before this one found no cookies and did not move the counter, so this call uses
  // 0002 again and overwrites their URL file. That is why four files remain, and why the last
  // check finds this URL and not theirs.
  EXPECT_EQ(SavCookies("T", cas_.Url("/cas/std/").c_str()), S_OK);
  std::set<std::string> names;
  for (const auto& f : Files(dir.path())) names.insert(f);
  EXPECT_TRUE(names.count(p + "_0002_T_URL.txt"));
  EXPECT_TRUE(names.count(p + "_0002_T_COOKIES.txt"));
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(kt7test::ReadFile(dir.file(p + "_0002_T_URL.txt")), cas_.Url("/cas/std/"));
}

TEST_F(KT7_CAS_SUITE, CookieFilesNeverFollowALink) {
  kt7test::TempDir dir, elsewhere;
  setenv("YUX_KOZ_JSESSION_DIR", (dir.path() + "/").c_str(), 1);
  std::string target = elsewhere.file("victim.txt");
  kt7test::WriteFile(target, "precious");
  std::string p = Pid5();
  // The link must sit at exactly the name the next call will use, which holds only while the
  // counter is still at 0001. Afterwards the target keeps its text and the folder holds the new
  // URL under that name, so the link was replaced and not written through.
  ASSERT_EQ(symlink(target.c_str(), dir.file(p + "_0001_X_URL.txt").c_str()), 0);
  EXPECT_EQ(SavCookies("X", "http://127.0.0.1:9/none/"), static_cast<HRESULT>(0x80070103u));
  EXPECT_EQ(kt7test::ReadFile(target), "precious");
  EXPECT_EQ(kt7test::ReadFile(dir.file(p + "_0001_X_URL.txt")), "http://127.0.0.1:9/none/");
}

// A folder that cannot be written to is an error of its own, unlike an unset variable, which gives
// S_OK, or a URL without cookies, which gives 0x80070103.
TEST_F(KT7_CAS_SUITE, CookieFilesInAMissingFolderFail) {
  setenv("YUX_KOZ_JSESSION_DIR", "/nonexistent-kt7-folder", 1);
  EXPECT_EQ(SavCookies("X", cas_.Url("/cas/std/").c_str()), E_FAIL);
}
