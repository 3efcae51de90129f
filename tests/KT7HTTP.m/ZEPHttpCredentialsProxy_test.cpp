// Proxy credentials go to the proxy only: requests through tinyproxy, which
// demands Basic authentication, to 127.0.0.1, which redirects (302) to
// 127.0.0.2 (servers/kt7_two_hosts.py). The proxy lets the requests pass
// only with the credential; neither server ever sees it. The WinInet driver
// takes it from options 43/44, the socket driver from the login name and
// "Passwd" when the proxy asks. The proxy settings are read once per
// process: one case per process, each setting them before its first driver.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "KT7CredentialAgreementCases.h"
#include "KT7TinyProxy.h"
#include "ZEPHttpQVDriver.h"
#include "ZEPHttpWDriver.h"

// The table itself runs in the drivers' own programs; this one takes its
// servers and helpers.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CredentialAgreement);

namespace {

class CredentialsThroughAProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy_.Start(kt7cred::LoginName(), kt7cred::kPassword)) << proxy_.log();
    ASSERT_TRUE(peer_.Start(
        kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/kt7_two_hosts.py"), {peer_.dir()}))
        << peer_.log();
  }
  std::string Log(const char* name) const { return kt7test::ReadFile(peer_.dir() + "/" + name + ".log"); }
  // One GET of the redirecting URL; the result.
  int Get(ZEPHttpDriver* d) {
    std::string url = "http://127.0.0.1:" + std::to_string(peer_.port()) + "/start?mode=ok";
    char* answer = nullptr;
    int length = 0, kept = 0;
    int r = d->Get(url.c_str(), 0, &answer, &length, &kept);
    d->ClearVerbLevel();
    free(answer);
    d->ReleaseFromClient();
    d->Release();
    return r;
  }
  void ExpectNoCredentialAtEitherServer() {
    using namespace kt7cred;
    const std::string pairs[] = {Base64(LoginName() + ":" + kPassword), Base64(std::string(kUser) + ":" + kPassword)};
    for (const char* name : {"origin", "other"}) {
      SCOPED_TRACE(name);
      const std::string log = Log(name);
      EXPECT_NE(log.find(name[0] == 'o' && name[1] == 'r' ? "/start" : "/landing"), std::string::npos) << log;
      EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
      for (const std::string& p : pairs) EXPECT_EQ(log.find(p), std::string::npos) << log;
      EXPECT_FALSE(HasCredentialHeader(log)) << log;
    }
  }

  kt7test::TinyProxy proxy_;
  kt7test::PyServer peer_;
};

TEST_F(CredentialsThroughAProxy, WinInetDriverGivesOptions43And44ToTheProxyOnly) {
  setenv("ZEPHTTP_TYPE_PROXY", ("http=http://127.0.0.1:" + std::to_string(proxy_.port())).c_str(), 1);
  const std::string login = kt7cred::LoginName();
  ZEPHttpDriver* d = new ZEPHttpWDriver("KT7 proxy credentials agent", 1, 1);
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_PROXY_USERNAME, const_cast<char*>(login.c_str()),
                          static_cast<LONGLONG>(login.size())),
            0);
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_PROXY_PASSWORD, const_cast<char*>(kt7cred::kPassword),
                          sizeof kt7cred::kPassword - 1),
            0);
  EXPECT_EQ(Get(d), 0) << proxy_.log();
  ExpectNoCredentialAtEitherServer();
}

TEST_F(CredentialsThroughAProxy, SocketDriverGivesTheLoginAndPasswdToTheProxyOnly) {
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy_.port())).c_str(), 1);
  setenv("Passwd", kt7cred::kPassword, 1);
  EXPECT_EQ(Get(new ZEPHttpQVDriver("KT7 proxy credentials agent", 1, 1)), 0) << proxy_.log();
  ExpectNoCredentialAtEitherServer();
}

}  // namespace
