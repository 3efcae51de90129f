// The TLS driver with proxies: the http proxy's credential (learnt from
// its 407 by a socket driver and carried over by the copy) never goes to
// the origin inside TLS; with https_proxy set the connection is a CONNECT
// tunnel through tinyproxy. The proxy settings are read once per process,
// at the first driver: each test sets them before its first one (every
// case runs in a process of its own).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../KT7HTTP.m/KT7QVDriverTestSupport.h"
#include "KT7TinyProxy.h"
#include "KT7TlsPeers.h"
#include "KT7Wait.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpSSLDriver.h"

using namespace kt7tls;
using qvtest::Answer;
using qvtest::Driver;

namespace {

[[maybe_unused]] const int kCleared = (qvtest::ClearProxyEnvironment(), 0);

std::string LoginName() {
  char login[257] = {0};
  ZEPGetLoginName(login, sizeof login);
  return login;
}

// Exposes the proxy credential the driver holds.
class PeekDriver : public ZEPHttpSSLDriver {
 public:
  using ZEPHttpSSLDriver::ZEPHttpSSLDriver;
  const char* ProxyAuth() const { return _ProxyAuth; }
};

// nginx over TLS logging the credential headers each request came with.
class TlsOrigin {
 public:
  bool Start() {
    nginx_.Put("index.html", "hello over tls\n");
    std::string http = "  log_format creds '\"$http_proxy_authorization\" \"$http_authorization\" \"$request\"';\n";
    std::string server = "    access_log " + nginx_.dir() + "/creds.log creds;\n";
    return nginx_.Start("", http, true, TheCerts().good.cert, TheCerts().good.key, server);
  }
  std::string url() const { return "https://localhost:" + std::to_string(nginx_.port()) + "/index.html"; }
  std::string Log(size_t lines) const {
    std::string text;
    kt7test::WaitUntil(
        [&] {
          text = kt7test::ReadFile(nginx_.dir() + "/creds.log");
          size_t n = 0;
          for (char c : text) n += c == '\n';
          return n >= lines;
        },
        "nginx's credentials log", std::chrono::milliseconds(2000));
    return text;
  }
  kt7test::Nginx& nginx() { return nginx_; }

 private:
  kt7test::Nginx nginx_;
};

class SSLDriverProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TheCerts().ok) << TheCerts().ca.log();
    ASSERT_TRUE(plain_.Start("")) << plain_.log();
    plain_.Put("a.txt", "alpha");
    ASSERT_TRUE(origin_.Start()) << origin_.nginx().log();
    ASSERT_TRUE(authProxy_.Start(LoginName(), "tinypass")) << authProxy_.log();
    setenv("Passwd", "tinypass", 1);
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(authProxy_.port())).c_str(), 1);
  }
  // A socket driver that answered the http proxy's challenge.
  void LearnProxyCredential(ZEPHttpQVDriver* d) {
    Answer a = qvtest::Get(d, "http://127.0.0.1:" + std::to_string(plain_.port()) + "/a.txt");
    ASSERT_EQ(a.rc, 0) << authProxy_.log();
    ASSERT_EQ(a.body, "alpha");
  }
  kt7test::Nginx plain_;
  TlsOrigin origin_;
  kt7test::TinyProxy authProxy_;
};

}  // namespace

TEST_F(SSLDriverProxy, HttpProxyCredentialStaysOutOfTheDirectTlsConnection) {
  Driver plain;
  LearnProxyCredential(plain.get());
  auto* copy = new PeekDriver(plain.get());
  Driver tls(copy);
  // The copy carries the credential (for the http proxy)...
  ASSERT_NE(copy->ProxyAuth(), nullptr);
  // ...but the https request goes straight to the origin without it.
  for (int i = 0; i < 2; ++i) {
    Answer a = qvtest::Get(tls.get(), origin_.url(), ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.body, "hello over tls\n");
  }
  std::string log = origin_.Log(2);
  EXPECT_EQ(log, "\"-\" \"-\" \"GET /index.html HTTP/1.1\"\n\"-\" \"-\" \"GET /index.html HTTP/1.1\"\n");
  EXPECT_EQ(authProxy_.log().find("CONNECT localhost"), std::string::npos) << authProxy_.log();
}

TEST_F(SSLDriverProxy, TunnelThroughTheHttpsProxyWithoutTheHttpProxysCredential) {
  kt7test::TinyProxy tunnel;
  ASSERT_TRUE(tunnel.Start()) << tunnel.log();
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(tunnel.port())).c_str(), 1);
  Driver plain;
  ASSERT_EQ(ZEPHttpDriverBase::_SProxyPort, tunnel.port());
  LearnProxyCredential(plain.get());
  Driver tls(static_cast<ZEPHttpQVDriver*>(ZEPBuildHttpDriverWithCopy(plain.get())));
  Answer a = qvtest::Get(tls.get(), origin_.url(), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(a.rc, 0) << tunnel.log();
  EXPECT_EQ(a.body, "hello over tls\n");
  // A second request through the same tunnel.
  ASSERT_EQ(qvtest::Get(tls.get(), origin_.url(), ZEPHTTP_FLAG_KEEP_CONNECTION).rc, 0);
  EXPECT_EQ(origin_.Log(2), "\"-\" \"-\" \"GET /index.html HTTP/1.1\"\n\"-\" \"-\" \"GET /index.html HTTP/1.1\"\n");
  EXPECT_NE(tunnel.log().find("CONNECT localhost:" + std::to_string(origin_.nginx().port())), std::string::npos)
      << tunnel.log();
  EXPECT_EQ(authProxy_.log().find("CONNECT localhost"), std::string::npos) << authProxy_.log();
  // Basic credentials of the URL go to the origin only, inside TLS.
  std::string withUser = origin_.url();
  withUser.insert(8, "user:secret@");
  ASSERT_EQ(qvtest::Get(tls.get(), withUser).rc, 0);
  std::string log = origin_.Log(3);
  EXPECT_NE(log.find("\"-\" \"Basic dXNlcjpzZWNyZXQ=\""), std::string::npos) << log;
  EXPECT_EQ(tunnel.log().find("dXNlcjpzZWNyZXQ="), std::string::npos);
}
