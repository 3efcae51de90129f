// The socket driver through an HTTP proxy: the scripted peer standing in
// for a proxy (to see the request text) and tinyproxy with Basic
// authentication in front of nginx. The proxy settings are read once per
// process, at the first driver: each test sets them before its first one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KT7Nginx.h"
#include "KT7QVDriverTestSupport.h"
#include "KT7TinyProxy.h"
#include "QVNSysTrace.h"
#include "ZEPBwkCodePage.h"
#include "ZEPBwkSystem.h"

using qvtest::Answer;
using qvtest::Driver;
using qvtest::Peer;

namespace {

[[maybe_unused]] const int kCleared = (qvtest::ClearProxyEnvironment(), 0);

void UseProxy(const std::string& value) { setenv("http_proxy", value.c_str(), 1); }

std::string LoginName() {
  char login[257] = {0};
  ZEPGetLoginName(login, sizeof login);
  return login;
}

}  // namespace

TEST(QVDriverProxy, AbsoluteTargetWithoutUserInformation) {
  Peer proxy;
  ASSERT_TRUE(proxy.Start());
  UseProxy("http://127.0.0.1:" + std::to_string(proxy.port()));
  QVNSysTraceCapture cap("HTTP");
  Driver d;
  ASSERT_STREQ(ZEPHttpDriverBase::_Proxy, "127.0.0.1");
  ASSERT_EQ(ZEPHttpDriverBase::_ProxyPort, proxy.port());
  // A long user and password: the request target is sized from the text.
  std::string user(300, 'u'), password = "pa55word" + std::string(300, 'p');
  Answer a = qvtest::Get(d.get(), "http://" + user + ":" + password + "@origin.example:8080/echo/a?b=1",
                         ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.body.rfind("GET http://origin.example:8080/echo/a?b=1 HTTP/1.1\r\nHost: origin.example:8080\r\n", 0), 0u)
      << a.body.substr(0, 200);
  EXPECT_NE(a.body.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos);
  EXPECT_EQ(a.body.find("\r\nConnection:"), std::string::npos);
  std::string pair = user + ":" + password;
  EXPECT_NE(a.body.find("\r\nAuthorization: Basic " + ZEPBwkCodePage::ConvertToBase64(pair.data(), pair.size())),
            std::string::npos);
  EXPECT_EQ(proxy.requests().find("pa55word"), std::string::npos);
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("pa55word"), std::string::npos) << m;
  int conn = qvtest::HeaderInt(d.get(), "X-Conn");
  // Default port, no path: "/" and a Host line without port; the same
  // connection to the proxy serves it.
  Answer b = qvtest::Get(d.get(), "http://origin.example:8080?echo");
  EXPECT_EQ(b.rc, -404);
  EXPECT_NE(proxy.requests().find("GET http://origin.example:8080/?echo HTTP/1.1"), std::string::npos);
  Answer c = qvtest::Get(d.get(), "http://origin.example:8080/echo/2", ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Conn"), conn);
  Answer e = qvtest::Get(d.get(), "http://origin.example/echo");
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.body.rfind("GET http://origin.example/echo HTTP/1.1\r\nHost: origin.example\r\n", 0), 0u);
}

TEST(QVDriverProxy, HubFormOfTheVariable) {
  Peer proxy;
  ASSERT_TRUE(proxy.Start());
  UseProxy("http=http://127.0.0.1:" + std::to_string(proxy.port()));
  Driver d;
  ASSERT_STREQ(ZEPHttpDriverBase::_Proxy, "127.0.0.1");
  ASSERT_EQ(ZEPHttpDriverBase::_ProxyPort, proxy.port());
  Answer a = qvtest::Get(d.get(), "http://service.example:5001/echo");
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.body.rfind("GET http://service.example:5001/echo HTTP/1.1\r\n", 0), 0u);
}

TEST(QVDriverProxy, ProxyChallengeAnsweredAndKept) {
  Peer proxy;
  ASSERT_TRUE(proxy.Start());
  UseProxy("http://127.0.0.1:" + std::to_string(proxy.port()));
  setenv("Passwd", "proxy-pass", 1);
  Driver d;
  Answer a = qvtest::Get(d.get(), "http://origin.example/proxyauth/1");
  ASSERT_EQ(a.rc, 0);
  std::string pair = LoginName() + ":proxy-pass";
  // The scheme goes back as the proxy wrote it (here in capitals).
  std::string expect =
      "\r\nProxy-authorization: BASIC " + ZEPBwkCodePage::ConvertToBase64(pair.data(), pair.size()) + "\r\n";
  EXPECT_NE(a.body.find(expect), std::string::npos) << a.body << " rc " << a.rc;
  // The next request carries the credential at once.
  Answer b = qvtest::Get(d.get(), "http://origin.example/proxyauth/2");
  ASSERT_EQ(b.rc, 0);
  EXPECT_NE(b.body.find(expect), std::string::npos);
  EXPECT_EQ(proxy.count("/proxyauth/1"), 2);
  EXPECT_EQ(proxy.count("/proxyauth/2"), 1);
}

TEST(QVDriverProxy, TinyProxyWithBasicAuthInFrontOfNginx) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(nginx.Start("")) << nginx.log();
  nginx.Put("a.txt", "alpha");
  kt7test::TinyProxy tiny;
  ASSERT_TRUE(tiny.Start(LoginName(), "tinypass")) << tiny.log();
  UseProxy("http://127.0.0.1:" + std::to_string(tiny.port()));
  std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/a.txt";
  {
    // Without a password to give, the 407 stays.
    unsetenv("Passwd");
    Driver d;
    EXPECT_LT(qvtest::Get(d.get(), url).rc, 0);
  }
  setenv("Passwd", "tinypass", 1);
  Driver d;
  for (int i = 0; i < 2; ++i) {
    Answer a = qvtest::Get(d.get(), url, ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(a.rc, 0) << tiny.log();
    EXPECT_EQ(a.body, "alpha");
  }
  Answer missing = qvtest::Get(d.get(), "http://127.0.0.1:" + std::to_string(nginx.port()) + "/none");
  EXPECT_EQ(missing.rc, -404);
}
