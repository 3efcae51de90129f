// The step-by-step CAS login against the test CAS server and its service,
// over HTTP and HTTPS: every request of the exchange, the error record of
// each failing step, the hostile redirects, the verbose dump, and the
// ticket-granting cookie put into the store by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KT7CASTestSupport.h"
#include "QVNCASLogin.h"
#include "QVNCASLoginInternal.h"
#include "QVNSysCASTools.h"
#include "ZEPHttpClient.h"
#include "ZEPSysCookie.h"

#ifndef KT7_CAS_SUITE
#define KT7_CAS_SUITE CasLogin
#endif
// Two levels are needed because an argument next to ## is pasted unexpanded. Going through KT7_CAT
// expands KT7_CAS_SUITE first, so the default gives CasLoginNet and not KT7_CAS_SUITENet.
#define KT7_CAT2(a, b) a##b
#define KT7_CAT(a, b) KT7_CAT2(a, b)
// GoogleTest allows one fixture class per suite, so the parameterised tests need a suite name
// apart from that of the plain TEST cases.
#define KT7_CAS_NET KT7_CAT(KT7_CAS_SUITE, Net)

namespace {

const HRESULT kDenied = static_cast<HRESULT>(0x80070005u);

// Runs each network test over both transports: the parameter is false for plain HTTP and true for
// HTTPS. GoogleTest builds a new fixture for each run, so cas_ starts afresh, but the cookie store
// and the environment belong to the process. Tests that need an empty store must call
// ZEPSysBurnCookies themselves.
class KT7_CAS_NET : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // CookieFilesOfBothServers sets this variable and leaves it set. Without the reset, later
    // logins in the same process would try to write cookie files to its temporary folder.
    unsetenv("YUX_KOZ_JSESSION_DIR");
    ASSERT_TRUE(cas_.Start(GetParam())) << cas_.log();
  }
  // Runs after the test body, even when a fatal assertion ended it early. Captured output takes
  // part only if the test handed it to watch_.AddOutput, so keep that call after each
  // GetCapturedStdout.
  void TearDown() override { watch_.Check("traces and output"); }
  // The path carries two switches for the test server: first the CAS variant, then the behaviour
  // of the service. Service("lt503") ends in /svc/lt503/std/app and leads to the CAS under
  // /cas/lt503.
  std::string Service(const std::string& casVariants = "std", const std::string& svcVariants = "std") {
    return cas_.Url("/svc/" + casVariants + "/" + svcVariants + "/app");
  }
  HRESULT Login(const std::string& service, QVNCASLoginError* err, char** tgc = nullptr,
                const char* password = kt7cas::kAlicePassword, const char* expected = nullptr, int verbose = 0) {
    return QVNCASLogin(expected, service.c_str(), nullptr, "alice", password, nullptr, err, tgc, verbose);
  }
  int Count(const std::string& needle) {
    int n = 0;
    for (const auto& r : cas_.Requests())
      if (r.find(needle) != std::string::npos) ++n;
    return n;
  }
  kt7cas::CasServer cas_;
  kt7cas::SecretWatch watch_;
};

std::string Str(const char* s) { return s ? s : "<null>"; }

}  // namespace

// ---- the error record and the mapping of results ------------------------------------

TEST(KT7_CAS_SUITE, ErrorRecordSetKeepCopy) {
  // The second setError merges into the first, because a null argument leaves the earlier value
  // alone: param1 goes from P1 to Q1, param2 from null to Q2, and param3 stays P3.
  QVNCASLoginError e;
  EXPECT_EQ(e.getCatalog(), nullptr);
  EXPECT_EQ(e.getKey(), nullptr);
  e.setError("C", "K", "P1", nullptr, "P3");
  e.setError(nullptr, nullptr, "Q1", "Q2", nullptr);  // a null key keeps the key
  EXPECT_STREQ(e.getCatalog(), "C");
  EXPECT_STREQ(e.getKey(), "K");
  EXPECT_STREQ(e.getParam1(), "Q1");
  EXPECT_STREQ(e.getParam2(), "Q2");
  EXPECT_STREQ(e.getParam3(), "P3");
  QVNCASLoginError f;
  f.setError("old", nullptr, nullptr, nullptr, "gone");
  f = e;
  // Changing the source after the assignment shows that the two records share no text. Had only
  // the pointers been copied, this call could alter or free what f holds.
  e.setError("changed", "changed", nullptr, nullptr, nullptr);
  EXPECT_STREQ(f.getCatalog(), "C");
  EXPECT_STREQ(f.getKey(), "K");
  EXPECT_STREQ(f.getParam3(), "P3");
  QVNCASLoginError g(f);
  EXPECT_STREQ(g.getParam1(), "Q1");
  // An assignment operator that freed its own strings before copying would lose the key here.
  f = f;
  EXPECT_STREQ(f.getKey(), "K");
}

// The client has made no request, so the result code drives the rows. With a record, -404, -408
// and -503 give S_OK and a fixed key, even without a step name. Other codes return 1 and build the
// key from the step: STEP gives ERR_STEP_FAILED. When the step is missing for such a code, or the
// record is missing, the answer is E_FAIL.
TEST(KT7_CAS_SUITE, AnalyzeResponseStatusTable) {
  ZEPHttpClient client;
  struct Case {
    int result;
    bool record;
    const char* step;
    HRESULT hr;
    const char* key;
  } cases[] = {
      {-404, true, "STEP", S_OK, "CASLogon_SERVICE_NOT_FOUND"},
      {-408, true, nullptr, S_OK, "CASLogon_SERVICE_TIMEOUT"},
      {-503, true, "STEP", S_OK, "CASLogon_SERVICE_UNAVAILABLE"},
      {-500, true, "STEP", 1, "ERR_STEP_FAILED"},
      {0, true, "STEP", 1, "ERR_STEP_FAILED"},
      {7, true, "STEP", 1, "ERR_STEP_FAILED"},
      {-500, true, nullptr, E_FAIL, nullptr},
      {-404, false, "STEP", E_FAIL, nullptr},
      {-500, false, "STEP", E_FAIL, nullptr},
  };
  for (const Case& c : cases) {
    QVNCASLoginError e;
    int result = c.result;
    EXPECT_EQ(QVNAnalyzeHttpResponseStatusError(result, client, c.record ? &e : nullptr, "Korbeth", c.step), c.hr)
        << c.result;
    EXPECT_EQ(Str(e.getKey()), Str(c.key)) << c.result;
    if (c.key) {
      EXPECT_STREQ(e.getCatalog(), "ZEPPLMxProviderLoginMsg");
      EXPECT_STREQ(e.getParam1(), "Korbeth");
    }
  }
  QVNCASLoginError e;
  int result = -404;
  EXPECT_EQ(QVNAnalyzeHttpResponseStatusError(result, client, &e, nullptr, nullptr), S_OK);
  EXPECT_EQ(e.getParam1(), nullptr);
}

// A port is dropped only when it is the default of its own scheme: http loses :80 and https loses
// :443, but http keeps :443. Host names are lowered, while path, query and bracketed addresses
// keep their case. The suffix is appended as plain text, and unusable input gives an empty string
// even with a suffix.
TEST(KT7_CAS_SUITE, ServiceUrlNormalisationTable) {
  struct Case {
    const char* url;
    const char* suffix;
    const char* out;
  } cases[] = {
      {"https://SVC.Example.COM:443/Path/To?Q=A", nullptr, "https://svc.example.com/Path/To?Q=A"},
      {"http://Host:80/p", nullptr, "http://host/p"},
      {"http://host:8080", nullptr, "http://host:8080"},
      {"http://host:8080/p/", nullptr, "http://host:8080/p/"},
      {"https://host:80/", nullptr, "https://host:80/"},
      {"http://host:443", nullptr, "http://host:443"},
      {"https://host:443", nullptr, "https://host"},
      {"http://[FE80::1]:80/x", nullptr, "http://[FE80::1]/x"},
      {"http://[FE80::1]:8443/", nullptr, "http://[FE80::1]:8443/"},
      {"http://[::1]junk/x", nullptr, "http://[::1]/x"},
      {"http://h.example/app", "/n5", "http://h.example/app/n5"},
      {"http://h.example", "?x=1", "http://h.example?x=1"},
      {"http://", nullptr, ""},  // seven characters
      {"ftp://host/", nullptr, ""},
      {nullptr, "/x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QVNCASNormalizeServiceUrl(c.url, c.suffix), c.out) << Str(c.url);
}

TEST(KT7_CAS_SUITE, MissingArgumentsSendNothing) {
  QVNCASLoginError e;
  EXPECT_EQ(QVNCASLogin(nullptr, nullptr, nullptr, "u", "p", nullptr, &e, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(QVNCASLogin(nullptr, "http://127.0.0.1:9/x", nullptr, nullptr, "p", nullptr, &e, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(QVNCASLogin(nullptr, "http://127.0.0.1:9/x", nullptr, "u", nullptr, nullptr, &e, nullptr, 0), E_INVALIDARG);
  char empty[1] = "";
  char* tgc = empty;  // an empty cookie declares nothing
  // A non-empty cookie would make user and password optional, as CredentialsThenTicketCookie
  // shows. Empty text does not count as one, so the null password is still an error.
  EXPECT_EQ(QVNCASLogin(nullptr, "http://127.0.0.1:9/x", nullptr, "u", nullptr, nullptr, &e, &tgc, 0), E_INVALIDARG);
  EXPECT_EQ(QVNCASLogin(nullptr, "ftp://127.0.0.1:9/x", nullptr, "u", "p", nullptr, &e, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(e.getKey(), nullptr);
}

// ---- whole logins ------------------------------------------------------------------------

TEST_P(KT7_CAS_NET, CredentialsThenTicketCookie) {
  QVNCASLoginError e;
  char buffer[] = "";  // the caller's own text: never freed by the login
  char* tgc = buffer;
  ASSERT_EQ(Login(Service(), &e, &tgc, kt7cas::kAlicePassword, cas_.Url("/cas/std").c_str()), S_OK)
      << cas_.AllRequests();
  EXPECT_EQ(e.getKey(), nullptr);
  // A new ticket replaces the pointer itself. The text it now points to is on the heap and belongs
  // to the caller, who must free it.
  ASSERT_NE(tgc, buffer);
  EXPECT_EQ(std::string(tgc).rfind("CASTGC=TGT-", 0), 0u);
  EXPECT_NE(std::string(tgc).find("Path=/cas/std/"), std::string::npos);
  // Form, Referer and cache header exactly as the CAS server wants them.
  EXPECT_EQ(Count("\"form-check\": []"), 1) << cas_.AllRequests();
  EXPECT_EQ(Count("&type=1"), 2) << "2a and 2b go to the form URL";

  // With the cookie declared, the CAS server hands out a service ticket at
  // once: no credentials, no form.
  int posts = Count("\"method\": \"POST\"");
  QVNCASLoginError e2;
  EXPECT_EQ(QVNCASLogin(nullptr, Service().c_str(), nullptr, nullptr, nullptr, nullptr, &e2, &tgc, 0), S_OK);
  EXPECT_EQ(Count("\"method\": \"POST\""), posts);
  free(tgc);
}

TEST_P(KT7_CAS_NET, TicketCookiePutInByHandThenUsed) {
  // A first login gives the cookie; a fresh store then gets it by hand.
  char* tgc = nullptr;
  ASSERT_EQ(Login(Service(), nullptr, &tgc), S_OK);
  std::string line = tgc;
  free(tgc);
  // Cuts off the attributes: CASTGC=TGT-a; Path=/cas/std/ becomes CASTGC=TGT-a. The Path found in
  // the store further down therefore comes from the URL given to QVNBuildCASTGC.
  std::string value = line.substr(0, line.find(';'));
  ZEPSysBurnCookies();
  HRESULT built = QVNBuildCASTGC(ZEPUnicodeString(cas_.Url("/cas/std")), ZEPUnicodeString("\"" + value + "\""));
  if (!GetParam()) {
    // A Secure cookie is refused on a plain URL.
    EXPECT_EQ(built, E_FAIL);
    return;
  }
  ASSERT_EQ(built, S_OK);
  char* held = nullptr;
  ASSERT_EQ(ZEPSysGetCookie(cas_.Url("/cas/std/login").c_str(), "CASTGC", &held, 0), S_OK);
  EXPECT_EQ(std::string(held), value + "; Path=/cas/std/") << "stored without its quotes";
  free(held);
  // This text is no ticket; being non-empty, it only tells the login to use a cookie. The real
  // ticket comes from the store, and since no new one is handed back, the caller's pointer must
  // stay as it was.
  char declared[] = "held";
  char* decl = declared;
  EXPECT_EQ(QVNCASLogin(nullptr, Service().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &decl, 0), S_OK);
  EXPECT_EQ(decl, declared);
}

// The ticket arrives bare, in quotes, or in quotes that each carry a backslash, and the same
// CASTGC=value form must be stored. Empty text, a lone backslash, or an opening escaped quote
// without a closing one is refused and must leave the store empty.
TEST_P(KT7_CAS_NET, TicketCookieUnwrapTable) {
  if (!GetParam()) GTEST_SKIP() << "Secure cookies need the HTTPS server";
  struct Case {
    const char* text;
    HRESULT hr;
    const char* stored;
  } cases[] = {
      {"CASTGC=TGT-plain", S_OK, "CASTGC=TGT-plain"},
      {"\"CASTGC=TGT-quoted\"", S_OK, "CASTGC=TGT-quoted"},
      {"\\\"CASTGC=TGT-escaped\\\"", S_OK, "CASTGC=TGT-escaped"},
      {"", E_INVALIDARG, nullptr},
      {"\\\"x", E_INVALIDARG, nullptr},
      {"\\", E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    ZEPSysBurnCookies();
    EXPECT_EQ(QVNBuildCASTGC(ZEPUnicodeString(cas_.Url("/cas/nobody")), ZEPUnicodeString(c.text)), c.hr) << c.text;
    char* held = nullptr;
    // The result is not asserted because refused rows have no cookie to find; held then stays
    // null. With ZEPSYS_COOKIE_HEADER the text is a complete header line without the Path that
    // flag 0 gives.
    ZEPSysGetCookie(cas_.Url("/cas/nobody/").c_str(), "CASTGC", &held, ZEPSYS_COOKIE_HEADER);
    EXPECT_EQ(Str(held), c.stored ? std::string("Cookie: ") + c.stored + "\r\n" : std::string("<null>")) << c.text;
    free(held);
  }
  ZEPBwkUnicodeString u(cas_.Url("/cas/nobody").c_str()), t("CASTGC=TGT-wide");
  EXPECT_EQ(QVNBuildCASTGC(u, t), S_OK);
  EXPECT_EQ(QVNBuildCASTGC(ZEPUnicodeString("not a url"), ZEPUnicodeString("CASTGC=x")) < 0, true);
}

TEST_P(KT7_CAS_NET, TwoTicketCookiesTheSecondWins) {
  char* tgc = nullptr;
  ASSERT_EQ(Login(Service("twotgc"), nullptr, &tgc), S_OK);
  ASSERT_NE(tgc, nullptr);
  // The server sets the second right after the first.
  std::string all = cas_.AllRequests();
  // CASTGC= is seven characters long, so this takes the bare ticket. In CASTGC=TGT-a; Path=/ the
  // semicolon is at index 12, and 12 - 7 leaves the five characters of TGT-a.
  std::string mine = std::string(tgc).substr(7, std::string(tgc).find(';') - 7);
  EXPECT_NE(all.find("\"form-check\": []"), std::string::npos);
  char* held = nullptr;
  ASSERT_EQ(ZEPSysGetCookie(cas_.Url("/cas/twotgc/").c_str(), "CASTGC", &held, 0), S_OK);
  EXPECT_NE(std::string(held).find(mine), std::string::npos) << "the store kept the last one as well";
  free(held);
  free(tgc);
}

// Login still passes a user and the right password here, so the zero count shows that the server's
// answer, not a missing argument, skips the form.
TEST_P(KT7_CAS_NET, AlreadySignedOnSkipsTheCredentials) {
  EXPECT_EQ(Login(Service("already"), nullptr), S_OK);
  EXPECT_EQ(Count("\"method\": \"POST\""), 0);
}

// ---- every failing step -------------------------------------------------------------------

TEST_P(KT7_CAS_NET, FailingStepTable) {
  // Where param1 names a side, WARDGATE stands for a failed CAS request and Korbeth for the
  // service; after a wrong password it can hold the server's reason instead. The svc404 row stands
  // apart: the first service request fails before the CAS is involved, so the raw -404 is returned
  // and the record stays empty, while lt404 gives E_FAIL with a key.
  struct Case {
    const char* cas;
    const char* svc;
    const char* password;  // null: the right one
    bool expected;         // give the expected CAS URL (/cas/<cas>)
    HRESULT hr;
    const char* key;
    const char* param1;
  } cases[] = {
      {"std", "svc404", nullptr, false, -404, nullptr, nullptr},
      {"std", "svcnoloc", nullptr, false, E_FAIL, "ERR_N5_REDIRECT_MISSING_LOCATION", nullptr},
      {"std", "svclookalike", nullptr, true, E_FAIL, "ERR_CAS_AUTH_UNEXPECTED_REDIRECT", nullptr},
      {"std", "svcpath", nullptr, true, E_FAIL, "ERR_CAS_AUTH_UNEXPECTED_REDIRECT", nullptr},
      {"lt503", "std", nullptr, false, E_FAIL, "CASLogon_SERVICE_UNAVAILABLE", "WARDGATE"},
      {"lt404", "std", nullptr, false, E_FAIL, "CASLogon_SERVICE_NOT_FOUND", "WARDGATE"},
      {"lt500", "std", nullptr, false, E_FAIL, "ERR_CAS_REQ_LT_FAILED", "WARDGATE"},
      {"noquotes", "std", nullptr, false, E_FAIL, "ERR_CAS_REQ1_FAILED_TO_GET_LT", nullptr},
      {"nobody", "std", nullptr, false, E_FAIL, "ERR_CAS_REQ1_FAILED_TO_GET_LT", nullptr},
      {"alreadyevil", "std", nullptr, false, E_FAIL, "ERR_CAS_ALREADY_AUTH_UNEXPECTED_REDIRECT", nullptr},
      {"auth408", "std", nullptr, false, E_FAIL, "CASLogon_SERVICE_TIMEOUT", "WARDGATE"},
      {"auth500", "std", nullptr, false, E_FAIL, "ERR_CAS_AUTH_FAILED", "WARDGATE"},
      // Both driver families refuse a redirect without a Location as a bad
      // answer: the request itself failed.
      {"nolocation302", "std", nullptr, false, E_FAIL, "ERR_CAS_AUTH_FAILED", "WARDGATE"},
      {"noboundary", "std", nullptr, false, E_FAIL, "ERR_CAS_AUTH_UNEXPECTED_REDIRECT", nullptr},
      {"lookalike", "std", nullptr, false, E_FAIL, "ERR_CAS_AUTH_UNEXPECTED_REDIRECT", nullptr},
      {"std", "std", "wrong", false, E_FAIL, "ERR_CAS_AUTH_FAILED_WITH_REASON", "AUTHENTICATION_FAILED"},
      {"v1", "std", "wrong", false, E_FAIL, "ERR_CAS_AUTH_FAILED", nullptr},
      {"noreason", "std", "wrong", false, E_FAIL, "ERR_CAS_AUTH_FAILED", nullptr},
      {"nover", "std", "wrong", false, E_FAIL, "ERR_CAS_AUTH_FAILED", nullptr},
      // A version without a value is no version "1": the reason is read.
      {"emptyver", "std", "wrong", false, E_FAIL, "ERR_CAS_AUTH_FAILED_WITH_REASON", "AUTHENTICATION_FAILED"},
      {"std", "svc3_503", nullptr, false, E_FAIL, "CASLogon_SERVICE_UNAVAILABLE", "Korbeth"},
      {"std", "svc3_500", nullptr, false, E_FAIL, "ERR_N5_AUTH_CNX_FAILED", "Korbeth"},
      {"std", "svcempty", nullptr, false, E_FAIL, "ERR_N5_AUTH_CNX_FAILED", "Korbeth"},
      {"std", "svcnostop", nullptr, false, kDenied, "ERR_CAS_N5_UNEXPECTED_RESPONSE", "Korbeth"},
  };
  for (const Case& c : cases) {
    // A row that gets past the password may leave a CASTGC for /cas/std/. If it were kept, a later
    // std row could skip the form, and a wrong password would go untested.
    ZEPSysBurnCookies();
    QVNCASLoginError e;
    std::string expected = cas_.Url(std::string("/cas/") + c.cas);
    testing::internal::CaptureStdout();
    HRESULT hr = Login(Service(c.cas, c.svc), &e, nullptr, c.password ? c.password : kt7cas::kAlicePassword,
                       c.expected ? expected.c_str() : nullptr, getenv("KT7_CAS_VERBOSE") ? 3 : 0);
    std::string out = testing::internal::GetCapturedStdout();
    watch_.AddOutput(out);
    std::string what = std::string(c.cas) + "/" + c.svc;
    EXPECT_EQ(hr, c.hr) << what;
    EXPECT_EQ(Str(e.getKey()), Str(c.key)) << what << "\n" << out;
    EXPECT_EQ(Str(e.getParam1()), Str(c.param1)) << what;
    if (c.key) {
      EXPECT_STREQ(e.getCatalog(), "ZEPPLMxProviderLoginMsg") << what;
    }
    // Without a record the results are the same.
    ZEPSysBurnCookies();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Login(Service(c.cas, c.svc), nullptr, nullptr, c.password ? c.password : kt7cas::kAlicePassword,
                    c.expected ? expected.c_str() : nullptr),
              c.hr)
        << what;
    watch_.AddOutput(testing::internal::GetCapturedStdout());
  }
  // No credentials ever went to a look-alike.
  EXPECT_EQ(Count("casevil"), 0);
}

// The expected URL must agree with the redirect to /cas/std/login in scheme, host and port, and
// cover its path by whole segments. /cas covers it, while /cas/st fails because it ends inside the
// segment std. The last row swaps the scheme by cutting five letters from an https URL or four
// from an http one.
TEST_P(KT7_CAS_NET, ExpectedCasUrlMustCoverTheRedirect) {
  struct Case {
    std::string expected;
    HRESULT hr;
  } cases[] = {
      {cas_.Url("/cas/std"), S_OK},
      {cas_.Url("/cas/std/"), S_OK},
      {cas_.Url("/cas/std/login"), S_OK},
      {cas_.Url("/cas"), S_OK},
      {cas_.Url("/cas/st"), E_FAIL},                // a prefix of the text, not of the path
      {cas_.Url("/cas/std/login/deeper"), E_FAIL},  // longer than the CAS URL
      {cas_.Url("/other"), E_FAIL},
      {"http://127.0.0.1:1/cas/std", E_FAIL},  // another port
      {std::string(GetParam() ? "http" : "https") + cas_.Url("/cas/std").substr(GetParam() ? 5 : 4), E_FAIL},
  };
  for (const Case& c : cases) {
    ZEPSysBurnCookies();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Login(Service(), nullptr, nullptr, kt7cas::kAlicePassword, c.expected.c_str()), c.hr) << c.expected;
    watch_.AddOutput(testing::internal::GetCapturedStdout());
  }
}

// A declared cookie commits the login to the ticket request. When that request fails, its own
// error is reported and the user and password, though given, are not tried. The caller's pointer
// must also survive the failure.
TEST_P(KT7_CAS_NET, TicketCookieRequestFailuresDoNotFallBack) {
  struct Case {
    const char* cas;
    const char* key;
    const char* param1;
  } cases[] = {
      {"st500", "ERR_CAS_REQ_ST_FAILED", "WARDGATE"},          {"st404", "CASLogon_SERVICE_NOT_FOUND", "WARDGATE"},
      {"st503", "CASLogon_SERVICE_UNAVAILABLE", "WARDGATE"},   {"stnoloc", "ERR_CAS_AUTH_MISSING_REDIRECT", nullptr},
      {"stevil", "ERR_CAS_AUTH_UNEXPECTED_REDIRECT", nullptr},
  };
  for (const Case& c : cases) {
    QVNCASLoginError e;
    char declared[] = "held";
    char* tgc = declared;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Login(Service(c.cas), &e, &tgc), E_FAIL) << c.cas;
    watch_.AddOutput(testing::internal::GetCapturedStdout());
    EXPECT_EQ(Str(e.getKey()), Str(c.key)) << c.cas;
    EXPECT_EQ(Str(e.getParam1()), Str(c.param1)) << c.cas;
    EXPECT_EQ(tgc, declared);
  }
  EXPECT_EQ(Count("\"method\": \"POST\""), 0) << "user and password were given, yet never posted";
}

// ---- the verbose dump and the cookie files --------------------------------------------------

TEST_P(KT7_CAS_NET, VerboseDumpShowsStepsButNoSecret) {
  char* tgc = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(Login(Service(), nullptr, &tgc, kt7cas::kAlicePassword, cas_.Url("/cas/std").c_str(), 3), S_OK);
  std::string out = testing::internal::GetCapturedStdout();
  watch_.AddOutput(out);
  // Masked forms are looked for as well as step headings. A dump that left out the login ticket,
  // the cookie or the service ticket altogether would show no secret, but it would fail here.
  for (const char* want :
       {"==DBG== REQUEST #1:\n", "==DBG== REQUEST #2a:\n", "==DBG== REQUEST #2b:\n", "==DBG== REQUEST #3:\n",
        "==DBG== RESPONSE #1 (0)\n", "==DBG==  - lt : [********]\n", "INFO: CASTGC is found!\n",
        "==DBG==  - http [302]\n", "==DBG==  - set-cookie : [CASTGC=********; Path=/cas/std/]\n",
        "==DBG==  - body       : [", "==DBG==  - elapsed    = ", "==DBG==  - INFO: found stop condition [",
        "==DBG==  - POST [", "==DBG==  - Ref: [", "?ticket=********"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  free(tgc);
  // Level 1: the frames and times, no cookies or bodies.
  ZEPSysBurnCookies();
  testing::internal::CaptureStdout();
  ASSERT_EQ(Login(Service(), nullptr, nullptr, kt7cas::kAlicePassword, nullptr, 1), S_OK);
  out = testing::internal::GetCapturedStdout();
  watch_.AddOutput(out);
  EXPECT_NE(out.find("==DBG==  - elapsed"), std::string::npos);
  EXPECT_EQ(out.find("set-cookie"), std::string::npos);
  EXPECT_EQ(out.find("body       :"), std::string::npos);
  // Level 0: only the one information line.
  ZEPSysBurnCookies();
  testing::internal::CaptureStdout();
  ASSERT_EQ(Login(Service(), nullptr, nullptr), S_OK);
  out = testing::internal::GetCapturedStdout();
  watch_.AddOutput(out);
  EXPECT_EQ(out, "INFO: CASTGC is found!\n");
}

// Only the endings of the names are compared, because each name starts with the process id and a
// counter. The contents go to watch_, so TearDown checks the files just like the output.
TEST_P(KT7_CAS_NET, CookieFilesOfBothServers) {
  kt7test::TempDir dir;
  setenv("YUX_KOZ_JSESSION_DIR", dir.path().c_str(), 1);
  testing::internal::CaptureStdout();
  ASSERT_EQ(Login(Service(), nullptr), S_OK);
  watch_.AddOutput(testing::internal::GetCapturedStdout());
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.path().c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::string all;
  for (const auto& n : names) all += n + "\n";
  EXPECT_NE(all.find("_KORBETH_URL.txt"), std::string::npos) << all;
  EXPECT_NE(all.find("_WARDGATE_URL.txt"), std::string::npos) << all;
  EXPECT_NE(all.find("_WARDGATE_COOKIES.txt"), std::string::npos) << all;
  for (const auto& n : names) watch_.AddOutput(kt7test::ReadFile(dir.file(n)));
}

// The generator ends each test name in /Http or /Https instead of /0 or /1, so a test filter can
// pick one transport.
INSTANTIATE_TEST_SUITE_P(Transport, KT7_CAS_NET, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Https" : "Http"; });
