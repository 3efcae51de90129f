// The driver choice of the client objects with the drivers of this build.
// HTTPDriver and the communication hub are read once per process: the
// program runs once per setting (see CMakeLists.txt), and each case reads
// the setting it runs under.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KT7Nginx.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriver.h"
#include "ZEPHttpDriverBase.h"
#include "ZEPHttpEnvironment.h"

namespace {

bool SocketMode() { return getenv("HTTPDriver") != nullptr; }
bool HubOn() { return IsQVNCommunicationHubOn(); }

// A client that lets the test look at its driver.
class PeekClient : public ZEPHttpClient {
 public:
  using ZEPHttpClient::ZEPHttpClient;
  ZEPHttpDriver* driver() const { return _Driver; }
};

struct SchemeCase {
  const char* url;
  char socketMode;  // wanted with HTTPDriver (0: the current driver stays)
  char winInet;     // wanted without it
};

// Both WebSocket drivers are part of this build: 'z' with HTTPDriver, 'Z'
// without it.
const SchemeCase kSchemes[] = {
    {"http://127.0.0.1:9/a", 'D', 'W'}, {"https://127.0.0.1:9/a", 's', 'W'}, {"ws://127.0.0.1:9/a", 'z', 'Z'},
    {"ftp://127.0.0.1:9/a", 0, 'W'},    {"HTTP://127.0.0.1:9/a", 0, 'W'},
};

}  // namespace

TEST(HttpClientChoice, FirstDriverFollowsTheSetting) {
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  EXPECT_EQ(client.GetType(), SocketMode() ? 'D' : 'W');
  ZEPHttpAsyncClient async("agent", 1, 1, true);
  ZEPHttpFileClient file;
  EXPECT_EQ(file.GetType(), -666);
}

TEST(HttpClientChoice, SchemeTable) {
  for (const SchemeCase& c : kSchemes) {
    // From each starting kind to each scheme.
    for (const char* first : {"http://127.0.0.1:9/", "https://127.0.0.1:9/"}) {
      ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
      ASSERT_EQ(client.Connection(first), 0);
      int before = client.GetType();
      ASSERT_EQ(client.Connection(c.url), 0);
      char wanted = SocketMode() ? c.socketMode : c.winInet;
      int expected = (HubOn() || wanted == 0) ? before : wanted;
      EXPECT_EQ(client.GetType(), expected) << first << " then " << c.url;
    }
  }
}

TEST(HttpClientChoice, SwitchCarriesUserAgentAndVersionAndReleasesTheOldDriver) {
  PeekClient client("Agent/7", 1, 0);
  ZEPHttpDriver* old = client.driver();
  ASSERT_NE(old, nullptr);
  old->AddRef();
  const char* next = SocketMode() ? "https://127.0.0.1:9/" : "ws://127.0.0.1:9/";
  ASSERT_EQ(client.Connection(SocketMode() ? "http://127.0.0.1:9/" : "http://127.0.0.1:9/"), 0);
  ASSERT_EQ(client.driver(), old);
  ASSERT_EQ(client.Connection(next), 0);
  ZEPHttpDriver* now = client.driver();
  if (now != old) {
    // The client let go of the driver it replaced.
    EXPECT_EQ(old->GetRefCount(), 1u);
    ASSERT_NE(now->GetUserAgent(), nullptr);
    EXPECT_NE(std::string(now->GetUserAgent()).find("Agent/7"), std::string::npos);
    auto* base = dynamic_cast<ZEPHttpDriverBase*>(now);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->GetHttpMajor(), 1);
    EXPECT_EQ(base->GetHttpMinor(), 0);
  } else {
    EXPECT_TRUE(HubOn() || !SocketMode());
  }
  old->Release();
}

TEST(HttpClientChoice, CallersDriverNeverSwitches) {
  ZEPHttpClient probe(static_cast<const char*>(nullptr), 1, 1);
  PeekClient source(static_cast<const char*>(nullptr), 1, 1);
  ZEPHttpDriver* d = source.driver();
  ASSERT_NE(d, nullptr);
  d->AddRef();
  int type = d->GetType();
  ZEPHttpClient client(d, false);
  for (const SchemeCase& c : kSchemes) {
    ASSERT_EQ(client.Connection(c.url), 0);
    EXPECT_EQ(client.GetType(), type) << c.url;
  }
}

TEST(HttpClientChoice, GetThroughTheChosenDriver) {
  if (HubOn()) GTEST_SKIP() << "the hub routes through its own proxy";
  kt7test::Nginx nginx;
  ASSERT_TRUE(nginx.Start("location / { root " + nginx.root() + "; }")) << nginx.log();
  std::string body(70000, 'x');
  for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
  nginx.Put("page.txt", body);
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  for (int round = 0; round < 2; ++round) {
    char* answer = nullptr;
    int length = 0;
    ASSERT_EQ(client.Get((base + "/page.txt").c_str(), 1, &answer, &length, nullptr), 0);
    EXPECT_EQ(client.GetType(), SocketMode() ? 'D' : 'W');
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer, static_cast<size_t>(length)), body);
    free(answer);
  }
  char* answer = nullptr;
  int length = 0;
  EXPECT_EQ(client.Get((base + "/missing").c_str(), 1, &answer, &length, nullptr), -404);
  free(answer);
}
