// The overall bound on a WebSocket handshake (HTTPHeaderTimeout, set to
// 1500 ms for this program): a server that trickles its 101 answer one byte
// at a time, each well within the receive time-out, is given up on by both
// drivers; a prompt one is not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KT7WSTestSupport.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpWSDriver.h"
#include "ZEPHttpWWSDriver.h"

namespace {

const HRESULT kHandshakeTimeout = static_cast<HRESULT>(0x8007041Du);

class HttpWSHandshakeBound : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(getenv("HTTPHeaderTimeout"), "1500");
    QVNSysTO(5000, 5000, 10000);
  }
};

}  // namespace

TEST_F(HttpWSHandshakeBound, SocketDriver) {
  kt7ws::RawPeer trickle;
  ASSERT_TRUE(trickle.Start("trickle"));
  auto* d = new ZEPHttpWSDriver();
  // The whole answer would take more than 30 s; without the bound it would
  // then open (0).
  EXPECT_EQ(d->OpenRequest("WS", trickle.Url().c_str(), 0, nullptr), kHandshakeTimeout);
  d->AddRequestHeaders("WS_TEXT", 0x40000000);
  EXPECT_LT(d->SendRequest("x", 1, 1), 0);
  d->Release();

  kt7ws::RawPeer prompt;
  ASSERT_TRUE(prompt.Start("capture"));
  auto* e = new ZEPHttpWSDriver();
  EXPECT_EQ(e->OpenRequest("WS", prompt.Url().c_str(), 0, nullptr), 0);
  e->Release();
}

TEST_F(HttpWSHandshakeBound, SocketDriverWatchShutsTheHandshakeDownUnderTheCallersRead) {
  // The bound's watch fires on its own thread while the caller's thread
  // reads the trickled answer on the inner driver's socket (this program
  // also runs under ThreadSanitizer): each handshake times out, and a new
  // one on the same driver starts clean.
  auto* d = new ZEPHttpWSDriver();
  for (int round = 0; round < 3; ++round) {
    kt7ws::RawPeer trickle;
    ASSERT_TRUE(trickle.Start("trickle"));
    EXPECT_EQ(d->OpenRequest("WS", trickle.Url().c_str(), 0, nullptr), kHandshakeTimeout) << round;
  }
  kt7ws::RawPeer prompt;
  ASSERT_TRUE(prompt.Start("capture"));
  EXPECT_EQ(d->OpenRequest("WS", prompt.Url().c_str(), 0, nullptr), 0);
  d->Release();
}

TEST_F(HttpWSHandshakeBound, WinInetDriver) {
  // The program with the socket drivers' setting is about those.
  if (getenv("HTTPDriver")) GTEST_SKIP();
  kt7ws::RawPeer trickle;
  ASSERT_TRUE(trickle.Start("trickle"));
  auto* d = new ZEPHttpWWSDriver();
  DWORD ms = 5000;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &ms, 4), 0);
  EXPECT_LT(d->OpenRequest("GET", trickle.Url().c_str(), 0, nullptr), 0);
  EXPECT_LT(d->SendRequest("x", 1, 1), 0);
  // Let go as a client does, so that no worker still holds the driver when
  // the process ends (its last release would then race with the exit).
  d->ReleaseFromClient();
  d->Release();

  kt7ws::RawPeer prompt;
  ASSERT_TRUE(prompt.Start("capture"));
  auto* e = new ZEPHttpWWSDriver();
  EXPECT_EQ(e->OpenRequest("GET", prompt.Url().c_str(), 0, nullptr), 0);
  e->ReleaseFromClient();
  e->Release();
}

TEST_F(HttpWSHandshakeBound, ThroughTheClient) {
  kt7ws::RawPeer trickle;
  ASSERT_TRUE(trickle.Start("trickle"));
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  EXPECT_LT(client.OpenRequest(getenv("HTTPDriver") ? "WS" : "GET", trickle.Url().c_str(), 0, nullptr), 0);
}
