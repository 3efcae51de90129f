// A client with HTTPDriver set picks the socket WebSocket driver for ws://
// URLs and carries messages through it (python3-websockets on loopback).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KT7WSTestSupport.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriver.h"

namespace {

// Fetches one message through DownloadEx, starting from a null body and size 0 because the driver
// appends to whatever body it is given. The buffer becomes the caller's and is released with free.
// An answer other than 0 fails the test here, so an expected failure has to call DownloadEx
// itself.
std::string Read(ZEPHttpClient& c, int* end = nullptr) {
  LONGLONG size = 0;
  char* body = nullptr;
  int e = 0;
  int r = c.DownloadEx(0, &size, &body, &e);
  EXPECT_EQ(r, 0);
  if (end) *end = e;
  std::string out = body ? std::string(body, static_cast<size_t>(size)) : std::string();
  free(body);
  return out;
}

}  // namespace

TEST(HttpWSClient, WsUrlPicksTheSocketWebSocketDriver) {
  // Without the variable the type letters checked below would mean nothing, so the test stops
  // here.
  ASSERT_NE(getenv("HTTPDriver"), nullptr);
  QVNSysTO(5000, 5000, 10000);
  kt7ws::WsServer ws;
  ASSERT_TRUE(ws.Start()) << ws.server.log();
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  EXPECT_EQ(client.GetType(), 'D');
  ASSERT_EQ(client.OpenRequest("WS", ws.Url("/echo").c_str(), 0, nullptr), 0) << ws.server.log();
  EXPECT_EQ(client.GetType(), 'z');
  // The message kind must be chosen before the first send; the driver refuses data while it has
  // none.
  ASSERT_EQ(client.AddRequestHeaders("WS_TEXT", 0x40000000), 0);
  const std::string big = kt7ws::Pattern(70000, 3);
  ASSERT_EQ(client.SendRequest("ping me", 7), 0);
  EXPECT_EQ(Read(client), "ping me");
  // 70,000 bytes are more than the 65,535 the driver puts in one frame, yet the echo must come
  // back as a single body.
  ASSERT_EQ(client.SendRequest(big.data(), 70000), 0);
  EXPECT_EQ(Read(client), big);
  ASSERT_EQ(client.CloseRequest(), 0);
  int end = 0;
  // An empty body alone could also be an empty message; only end == 1 marks the close.
  EXPECT_EQ(Read(client, &end), "");
  EXPECT_EQ(end, 1);
  // Back to http: the socket driver again.
  EXPECT_EQ(client.Connection("http://127.0.0.1:9/"), 0);
  EXPECT_EQ(client.GetType(), 'D');
  EXPECT_TRUE(ws.WaitLog("closed /echo")) << ws.server.log();
}

TEST(HttpWSClient, MinorVersionTwoMakesTheDriverAsynchronous) {
  QVNSysTO(5000, 5000, 10000);
  kt7ws::WsServer ws;
  ASSERT_TRUE(ws.Start());
  auto* cb = new kt7ws::Collector();
  {
    ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 2);
    // Set before OpenRequest picks the WebSocket driver, so the client has to pass the object on
    // to that driver for its reader to deliver here.
    ASSERT_EQ(client.SetAsyncObject(cb), 0);
    ASSERT_EQ(client.OpenRequest("WS", ws.Url("/script").c_str(), 0, nullptr), 0);
    EXPECT_EQ(client.GetType(), 'z');
    // The reader starts with the first message.
    ASSERT_EQ(client.AddRequestHeaders("WS_TEXT", 0x40000000), 0);
    ASSERT_EQ(client.SendRequest("go", 2), 0);
    std::vector<kt7ws::Got> got = cb->WaitFor(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].data, "abcde");
    EXPECT_EQ(got[1].data, std::string(70000, 't'));
    EXPECT_EQ(got[2].data, "pong-ok");
    // The server's close arrives as a record of length 0 with result 0; a lost connection would
    // carry a failure code instead.
    EXPECT_EQ(got[3].length, 0u);
    EXPECT_EQ(got[3].result, 0);
  }
  // Client and driver gave their references back.
  EXPECT_EQ(cb->GetRefCount(), 1u);
  // Gives up the reference from new. Until here it kept cb alive past the client, so the count
  // could be read.
  cb->Release();
  EXPECT_TRUE(ws.WaitLog("closed /script 1000")) << ws.server.log();
}

TEST(HttpWSClient, EmptyBodyIsOneEmptyMessageAndTheCloseGoesOut) {
  QVNSysTO(5000, 5000, 10000);
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start("capture"));
  {
    ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
    ASSERT_EQ(client.OpenRequest("WS", peer.Url().c_str(), 0, nullptr), 0);
    ASSERT_EQ(client.GetType(), 'z');
    ASSERT_EQ(client.AddRequestHeaders("WS_TEXT", 0x40000000), 0);
    // The pointer is not null: at the driver, a null body of length 0 can begin a fragmented
    // message instead of sending an empty one.
    ASSERT_EQ(client.SendRequest("", 0), 0);
    ASSERT_EQ(client.SendRequest("abc", 3), 0);
    ASSERT_EQ(client.SendRequest("def", 3), 0);
    ASSERT_EQ(client.CloseRequest(), 0);
  }
  std::vector<kt7ws::ClientFrame> f = kt7ws::WaitFrames(peer, 4);
  ASSERT_EQ(f.size(), 4u);
  // 0x81 is a final text frame. The second byte is the mask bit 0x80 plus the length, so 0x80
  // means 0 bytes and 0x83 means 3.
  EXPECT_EQ(f[0].header, std::string("\x81\x80", 2));
  EXPECT_EQ(f[1].header, std::string("\x81\x83", 2));
  EXPECT_EQ(f[1].payload, "abc");
  EXPECT_EQ(f[2].header, std::string("\x81\x83", 2));
  EXPECT_EQ(f[2].payload, "def");
  // 0x88 is a final close frame, masked and with no status code in it.
  EXPECT_EQ(f[3].header, std::string("\x88\x80", 2));
}

TEST(HttpWSClient, EmptyMessageThenTextAreEchoed) {
  QVNSysTO(5000, 5000, 10000);
  kt7ws::WsServer ws;
  ASSERT_TRUE(ws.Start());
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  ASSERT_EQ(client.OpenRequest("WS", ws.Url("/echo").c_str(), 0, nullptr), 0);
  ASSERT_EQ(client.AddRequestHeaders("WS_TEXT", 0x40000000), 0);
  ASSERT_EQ(client.SendRequest("", 0), 0);
  ASSERT_EQ(client.SendRequest("abc", 3), 0);
  int end = 0;
  EXPECT_EQ(Read(client, &end), "");
  // end stays 0 for an empty message, so a caller must not take size 0 for the end of the stream.
  EXPECT_EQ(end, 0);
  EXPECT_EQ(Read(client, &end), "abc");
  EXPECT_EQ(end, 0);
}

TEST(HttpWSClient, ClientGoneWithoutCloseRequestClosesWith1000) {
  QVNSysTO(5000, 5000, 10000);
  kt7ws::WsServer ws;
  ASSERT_TRUE(ws.Start());
  {
    ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
    ASSERT_EQ(client.OpenRequest("WS", ws.Url("/echo").c_str(), 0, nullptr), 0);
    ASSERT_EQ(client.AddRequestHeaders("WS_TEXT", 0x40000000), 0);
    ASSERT_EQ(client.SendRequest("x", 1), 0);
    EXPECT_EQ(Read(client), "x");
  }
  EXPECT_TRUE(ws.WaitLog("closed /echo 1000")) << ws.server.log();
}

TEST(HttpWSClient, DroppedConnectionIsAFailureThroughTheClient) {
  QVNSysTO(5000, 5000, 10000);
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start("dropped"));
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  ASSERT_EQ(client.OpenRequest("WS", peer.Url().c_str(), 0, nullptr), 0);
  EXPECT_EQ(Read(client), "whole");
  LONGLONG size = 0;
  char* body = nullptr;
  int end = 0;
  // The message before the drop is still delivered whole; the failure shows only on the next read,
  // and end stays 0 because no close frame came.
  EXPECT_EQ(client.DownloadEx(0, &size, &body, &end), static_cast<int>(0x80070026u));
  EXPECT_EQ(end, 0);
  free(body);
}
