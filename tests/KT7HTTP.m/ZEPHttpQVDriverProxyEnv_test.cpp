// The proxy settings of the socket driver, read once per process from the
// environment this program was started with; the expected values come in
// KT7_EXPECT_PROXY ("host:port" or "NONE:0") and KT7_EXPECT_SPROXY.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ZEPHttpQVDriver.h"

namespace {

std::string Setting(const char* host, int port) {
  return std::string(host ? host : "NONE") + ":" + std::to_string(port);
}

}  // namespace

TEST(KT7_PROXY_SUITE, ReadOnceAtTheFirstDriver) {
  const char* expectHttp = getenv("KT7_EXPECT_PROXY");
  const char* expectHttps = getenv("KT7_EXPECT_SPROXY");
  ASSERT_NE(expectHttp, nullptr);
  ASSERT_NE(expectHttps, nullptr);
  auto* first = new ZEPHttpQVDriver;
  EXPECT_EQ(Setting(ZEPHttpDriverBase::_Proxy, ZEPHttpDriverBase::_ProxyPort), expectHttp);
  EXPECT_EQ(Setting(ZEPHttpDriverBase::_SProxy, ZEPHttpDriverBase::_SProxyPort), expectHttps);
  first->Release();
  // Later changes of the environment are not seen.
  setenv("http_proxy", "http://changed.example:1/", 1);
  setenv("https_proxy", "http://changed.example:2/", 1);
  auto* second = new ZEPHttpQVDriver("agent", 1, 1);
  EXPECT_EQ(Setting(ZEPHttpDriverBase::_Proxy, ZEPHttpDriverBase::_ProxyPort), expectHttp);
  EXPECT_EQ(Setting(ZEPHttpDriverBase::_SProxy, ZEPHttpDriverBase::_SProxyPort), expectHttps);
  second->Release();
}
