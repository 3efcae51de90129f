// The WebSocket driver over the library's own sockets, against a scripted
// byte-exact peer and against python3-websockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "KT7Ref.h"
#include "KT7Threads.h"
#include "KT7WSTestSupport.h"
#include "KT7Wait.h"
#include "ZEPHttpDriver.h"
#include "ZEPHttpWSDriver.h"

using kt7ws::ClientFrame;
using kt7ws::Got;

namespace {

const HRESULT kProtocol = static_cast<HRESULT>(0x8007000Du);
const HRESULT kTooLarge = static_cast<HRESULT>(0x800700DFu);
const HRESULT kLost = static_cast<HRESULT>(0x80070026u);
const HRESULT kBadText = static_cast<HRESULT>(0x80070459u);
const HRESULT kHandshakeTimeout = static_cast<HRESULT>(0x8007041Du);

class HttpWSDriver : public ::testing::Test {
 protected:
  // Bounded waits everywhere: no read of these tests may hang.
  void SetUp() override { QVNSysTO(5000, 5000, 10000); }
};

// A driver holding one reference, released by the test.
struct Driver {
  ZEPHttpWSDriver* d;
  explicit Driver(unsigned short mode = 1) : d(new ZEPHttpWSDriver(nullptr, mode, mode)) {}
  ~Driver() {
    if (d) d->Release();
  }
  ZEPHttpWSDriver* operator->() const { return d; }
};

// Starts the byte-exact peer playing `scenario` and upgrades d on it.
::testing::AssertionResult Upgrade(kt7ws::RawPeer& peer, Driver& d, const char* scenario) {
  if (!peer.Start(scenario)) return ::testing::AssertionFailure() << "the peer did not start: " << peer.server.log();
  int rc = d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr);
  if (rc != 0) return ::testing::AssertionFailure() << "the handshake answered " << rc << ": " << peer.server.log();
  return ::testing::AssertionSuccess();
}

std::string Read(ZEPHttpWSDriver* d, int* rc = nullptr, int* endOut = nullptr) {
  LONGLONG size = 0;
  char* body = nullptr;
  int end = 0;
  int r = d->DownloadEx(0, &size, &body, &end);
  if (rc) *rc = r;
  if (endOut) *endOut = end;
  std::string out = body ? std::string(body, static_cast<size_t>(size)) : std::string();
  if (body) {
    EXPECT_EQ(body[size], '\0');
  }
  free(body);
  return out;
}

// The next read fails with `code`, and so does the one after it: the stream
// is over and stays failed, never a clean end.
void ExpectFailedForGood(ZEPHttpWSDriver* d, HRESULT code) {
  int rc = 0;
  EXPECT_EQ(Read(d, &rc), "");
  EXPECT_EQ(rc, code);
  int end = 0;
  EXPECT_EQ(Read(d, &rc, &end), "");
  EXPECT_EQ(rc, code);
  EXPECT_EQ(end, 0);
}

using kt7test::CountThreads;

// A new thread names itself as it starts, and an ended one may stay listed
// in /proc a moment after it was joined: waits (bounded) for the count.
int WaitThreads(const char* name, int n) {
  kt7test::WaitUntil([&] { return CountThreads(name) == n; }, name);
  return CountThreads(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Handshake

namespace {
// The handshake with the byte-exact peer playing `scenario` answers
// `expected` (0 or -1); only an upgraded driver sends.
void ExpectHandshake(const char* scenario, int expected) {
  SCOPED_TRACE(scenario);
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start(scenario)) << peer.server.log();
  Driver d;
  EXPECT_EQ(d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr), expected);
  d->AddRequestHeaders("WS_TEXT", 0x40000000);
  int sent = d->SendRequest("hi", 2, 1);
  if (expected == 0)
    EXPECT_EQ(sent, 0);
  else
    EXPECT_LT(sent, 0);
}
}  // namespace

TEST_F(HttpWSDriver, HandshakeAnswers) {
  struct Case {
    const char* scenario;
    int expected;
  } cases[] = {{"capture", 0}, {"404", -1}, {"200", -1}, {"badaccept", -1}, {"noaccept", -1}};
  for (const Case& c : cases) ExpectHandshake(c.scenario, c.expected);
}

TEST_F(HttpWSDriver, HandshakeRequestAndFreshKeys) {
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start("capture"));
  {
    Driver d;
    ASSERT_EQ(d->OpenRequest("WS", peer.Url("/room?x=1").c_str(), 0, nullptr), 0);
    EXPECT_EQ(d->GetType(), 'z');
    // Upgraded once: a second handshake on it is refused.
    EXPECT_EQ(d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr), E_FAIL);
  }
  std::string req = peer.Request();
  EXPECT_EQ(req.rfind("GET /room?x=1 HTTP/1.1\r\n", 0), 0u) << req;
  for (const char* line : {"\r\nUpgrade: websocket\r\n", "\r\nConnection: Upgrade\r\n",
                           "\r\nOrigin: http://127.0.0.1\r\n", "\r\nSec-Websocket-Version: 13\r\n"})
    EXPECT_NE(req.find(line), std::string::npos) << line << req;
  {
    Driver d;
    ASSERT_EQ(d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr), 0);
  }
  std::string keys = peer.Keys();
  ASSERT_EQ(keys.size(), 2u * 25u) << keys;
  EXPECT_NE(keys.substr(0, 24), keys.substr(25, 24));

  Driver d;
  EXPECT_EQ(d->OpenRequest("GET", peer.Url().c_str(), 0, nullptr), E_FAIL);
  EXPECT_EQ(d->OpenRequest(nullptr, peer.Url().c_str(), 0, nullptr), E_FAIL);
}

TEST_F(HttpWSDriver, OriginFromTheSetting) {
  setenv("ZEPHttpWSOrigin", "https://app.example.test", 1);
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "capture"));
  EXPECT_NE(peer.Request().find("\r\nOrigin: https://app.example.test\r\n"), std::string::npos) << peer.Request();
}

TEST_F(HttpWSDriver, OriginThatIsNoHeaderLineKeepsTheDefault) {
  setenv("ZEPHttpWSOrigin", "http://a\r\nX-Injected: 1", 1);
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "capture"));
  EXPECT_EQ(peer.Request().find("X-Injected"), std::string::npos);
  EXPECT_NE(peer.Request().find("\r\nOrigin: http://127.0.0.1\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Frames the driver writes

TEST_F(HttpWSDriver, FrameShapes) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "capture"));
  // No kind chosen yet.
  EXPECT_EQ(d->SendRawData("x", 1), E_INVALIDARG);
  ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
  const std::string ten = kt7ws::Pattern(10), three = kt7ws::Pattern(300, 1), big = kt7ws::Pattern(70000, 2);
  ASSERT_EQ(d->SendRequest(ten.data(), 10, 1), 0);
  ASSERT_EQ(d->SendRequest(three.data(), 300, 1), 0);
  ASSERT_EQ(d->SendRequest(big.data(), 70000, 1), 0);
  // After a fragmented message the next one carries its kind again.
  ASSERT_EQ(d->SendRequest(ten.data(), 10, 1), 0);
  ASSERT_EQ(d->AddRequestHeaders("X-Other: 1\r\nWS_BINARY\r\n", 0x40000000), 0);
  ASSERT_EQ(d->SendRequest("\x01\x02", 2, 1), 0);
  ASSERT_EQ(d->CloseRequest(), 0);
  // Nothing follows the close frame.
  ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), E_INVALIDARG);
  EXPECT_EQ(d->SendRawData("x", 1), E_INVALIDARG);

  std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 8);
  ASSERT_EQ(f.size(), 8u);
  struct Expect {
    std::string header;
    std::string payload;
  } expect[] = {
      {"\x81\x8A", ten},
      {std::string("\x81\xFE\x01\x2C", 4), three},
      {std::string("\x01\xFE\xFF\xFF", 4), big.substr(0, 65535)},
      {std::string("\x00\xFE\x11\x71", 4), big.substr(65535)},
      {std::string("\x80\x80", 2), ""},
      {"\x81\x8A", ten},
      {"\x82\x82", "\x01\x02"},
      {"\x88\x80", ""},
  };
  std::set<std::string> keys;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(f[i].masked) << i;
    EXPECT_EQ(f[i].header, expect[i].header) << i;
    EXPECT_EQ(f[i].payload, expect[i].payload) << i;
    keys.insert(std::string(reinterpret_cast<const char*>(f[i].key), 4));
  }
  // Every frame has its own masking key.
  EXPECT_EQ(keys.size(), 8u);
  // The 70,000-byte message was 65,535 + 4,465 bytes and an empty final
  // continuation.
  EXPECT_EQ(f[3].length, 4465u);
}

TEST_F(HttpWSDriver, FragmentedMessageByHand) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "capture"));
  ASSERT_EQ(d->AddRequestHeaders("WS_BINARY", 0x40000000), 0);
  // No data and a chunk flag other than 1 begins a fragmented message.
  ASSERT_EQ(d->SendRequest(nullptr, 0, 0), 0);
  ASSERT_EQ(d->SendRawData("ab", 2), 0);
  ASSERT_EQ(d->SendRawData("cd", 2), 0);
  ASSERT_EQ(d->SendRawData(nullptr, 0), 0);
  ASSERT_EQ(d->BeginSendRequest(0, 0, 1), 0);
  ASSERT_EQ(d->SendRawData("e", 1), 0);
  ASSERT_EQ(d->SendRawData(nullptr, 0), 0);
  std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 5);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].first, 0x02);
  EXPECT_EQ(f[1].first, 0x00);
  EXPECT_EQ(f[2].first, 0x80);
  EXPECT_EQ(f[3].first, 0x02);
  EXPECT_EQ(f[4].first, 0x80);
  EXPECT_EQ(f[0].payload + f[1].payload, "abcd");
}

TEST_F(HttpWSDriver, CloseRequestSendsAnEmptyMaskedCloseFrame) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "capture"));
  ASSERT_EQ(d->CloseRequest(), 0);
  std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].header, std::string("\x88\x80", 2));
  EXPECT_TRUE(f[0].masked);
}

// ---------------------------------------------------------------------------
// Slots and options

TEST_F(HttpWSDriver, SlotsAndOptions) {
  Driver d;
  EXPECT_EQ(d->Connect("h", 1, 0), -1);
  EXPECT_EQ(d->Connection("ws://h/"), -1);
  EXPECT_EQ(d->SendRequest(static_cast<ZEPSysHttpStreamer*>(nullptr)), -1);
  EXPECT_EQ(d->GetResponseHeaders(nullptr, nullptr, nullptr, 0, nullptr), -1);
  LONGLONG len = 0;
  EXPECT_EQ(d->GetOptions(6, nullptr, &len), -1);
  EXPECT_EQ(d->CloseConnection(), -1);
  EXPECT_EQ(d->GetBody(0, nullptr, nullptr), -1);
  EXPECT_EQ(d->AnalysePath("ws://h/", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(d->Authenticate("ws://h/", 401, "", 0), -1);
  EXPECT_EQ(d->Delete("ws://h/"), -1);
  EXPECT_EQ(d->Link("ws://h/"), -1);
  EXPECT_EQ(d->SendRequestAsync(0), static_cast<int>(E_NOTIMPL));
  EXPECT_EQ(d->GetThreads(), 0);
  EXPECT_EQ(d->StartDLThread(true, 0), 0);
  EXPECT_EQ(d->StartCBThread(true, 0), 0);
  EXPECT_EQ(d->StartThreads(true, 0), 0);
  EXPECT_EQ(d->StopThreads(), 0);
  EXPECT_EQ(d->AddHeaders("x", 0, nullptr, nullptr), 0);
  EXPECT_EQ(d->GetType(), 'z');
  // Before a handshake: no inner driver.
  EXPECT_EQ(d->ReleaseData(), E_FAIL);
  EXPECT_EQ(d->SendRawData("x", 1), E_FAIL);
  LONGLONG size = 0;
  char* body = nullptr;
  int end = 0;
  EXPECT_EQ(d->DownloadEx(0, &size, &body, &end), E_FAIL);
  EXPECT_EQ(d->AddRequestHeaders(nullptr, 0), 0);
  EXPECT_EQ(d->AddRequestHeaders("WS_TEXT", 0), E_INVALIDARG);

  auto* cb = new kt7ws::Collector();
  EXPECT_EQ(d->SetOptions(10000, cb, 8), 1);
  // The driver holds its own reference.
  EXPECT_EQ(cb->GetRefCount(), 2u);
  EXPECT_EQ(d->SetOptions(10000, cb, 4), E_INVALIDARG);
  int v = 1;
  EXPECT_EQ(d->SetOptions(6, &v, 4), E_INVALIDARG);
  EXPECT_EQ(d->SetOptions(10001, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(d->SetOptions(10000, nullptr, 8), 1);
  EXPECT_EQ(cb->GetRefCount(), 1u);
  EXPECT_EQ(d->SetOptions(10000, cb, 8), 1);
  d->Release();
  d.d = nullptr;
  // The driver's destructor gave its reference back.
  EXPECT_EQ(cb->GetRefCount(), 1u);
  cb->Release();
}

// ---------------------------------------------------------------------------
// DownloadEx against the scripted peer

TEST_F(HttpWSDriver, DownloadExJoinsFragmentsAndAnswersPings) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "fragments"));
  int rc = -1;
  EXPECT_EQ(Read(d.d, &rc), "abcde");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Read(d.d, &rc), "xy");
  EXPECT_EQ(rc, 0);
  // The ping between the fragments was answered with its payload.
  std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, 0x8A);
  EXPECT_TRUE(f[0].masked);
  EXPECT_EQ(f[0].payload, "pp");
}

TEST_F(HttpWSDriver, DownloadExAppendsToTheCallersBody) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "fragments"));
  LONGLONG size = 0;
  char* body = nullptr;
  int end = 0;
  ASSERT_EQ(d->DownloadEx(0, &size, &body, &end), 0);
  ASSERT_EQ(d->DownloadEx(0, &size, &body, &end), 0);
  ASSERT_EQ(size, 7);
  EXPECT_EQ(std::string(body, 7), "abcdexy");
  EXPECT_EQ(end, 0);
  free(body);
}

TEST_F(HttpWSDriver, DownloadExReads64BitLengths) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "len127"));
  std::string expected(70000, '\0');
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 7 + 3) % 251);
  int rc = -1;
  EXPECT_EQ(Read(d.d, &rc), expected);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Read(d.d, &rc), "after");
}

TEST_F(HttpWSDriver, DownloadExIgnoresPongsAndAnswersPings) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "ping"));
  EXPECT_EQ(Read(d.d), "x");
  std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].header, "\x8A\x85");
  EXPECT_EQ(f[0].payload, "hello");
}

TEST_F(HttpWSDriver, DownloadExEndsOnTheServersCloseAndAnswersIt) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "close"));
  int rc = -1, end = 0;
  EXPECT_EQ(Read(d.d, &rc, &end), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(end, 1);
  // Again: still the end, nothing read.
  end = 0;
  EXPECT_EQ(Read(d.d, &rc, &end), "");
  EXPECT_EQ(end, 1);
  std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, 0x88);
  EXPECT_TRUE(f[0].masked);
  EXPECT_EQ(f[0].payload, "\x03\xe8");
  // The close was answered: no data frame may follow.
  ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
  EXPECT_LT(d->SendRequest("late", 4, 1), 0);
}

TEST_F(HttpWSDriver, DownloadExRefusesFramesThatBreakTheProtocol) {
  struct Case {
    const char* scenario;
    HRESULT code;
  } cases[] = {{"masked", kProtocol}, {"rsv", kProtocol}, {"contnomsg", kProtocol}, {"huge", kTooLarge}};
  for (const Case& c : cases) {
    kt7ws::RawPeer peer;
    ASSERT_TRUE(peer.Start(c.scenario));
    Driver d;
    ASSERT_EQ(d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr), 0);
    SCOPED_TRACE(c.scenario);
    ExpectFailedForGood(d.d, c.code);
  }
}

TEST_F(HttpWSDriver, BytesThatCameWithTheHandshakeAreKeptBySends) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "early"));
  ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
  // The liveness check of each send leaves the buffered frame alone.
  ASSERT_EQ(d->SendRequest("one", 3, 1), 0);
  ASSERT_EQ(d->SendRequest("two", 3, 1), 0);
  EXPECT_EQ(Read(d.d), "early bird");
}

// ---------------------------------------------------------------------------
// The reader

TEST_F(HttpWSDriver, ReaderDeliversMessagesToTheCallbackObject) {
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start("messages"));
  kt7test::Ref<kt7ws::Collector> cb(new kt7ws::Collector());
  {
    Driver d;
    ASSERT_EQ(d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr), 0);
    ASSERT_EQ(d->SetOptions(10000, cb, 8), 1);
    ASSERT_EQ(d->FinalizeRequest(), 0);
    ASSERT_EQ(d->FinalizeRequest(), 0);
    std::vector<Got> got = cb->WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].result, 0);
    EXPECT_EQ(got[0].data, "one");
    EXPECT_EQ(got[0].total, 3u);
    EXPECT_EQ(got[1].data, "two-three");
    EXPECT_EQ(got[1].total, 12u);
    // The close: an end record.
    EXPECT_EQ(got[2].result, 0);
    EXPECT_EQ(got[2].length, 0u);
    EXPECT_FALSE(got[2].hasData);
    EXPECT_EQ(got[2].total, 12u);
    // The ping and the close were answered.
    std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].first, 0x8A);
    EXPECT_EQ(f[0].payload, "p");
    EXPECT_EQ(f[1].first, 0x88);
    EXPECT_EQ(f[1].payload, "\x03\xe8");
    EXPECT_EQ(d->ReleaseData(), 0);
  }
  EXPECT_EQ(cb->GetRefCount(), 1u);
}

TEST_F(HttpWSDriver, ReaderQueuesMessagesForDownloadEx) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "messages"));
  ASSERT_EQ(d->FinalizeRequest(), 0);
  int rc = -1, end = 0;
  EXPECT_EQ(Read(d.d, &rc, &end), "one");
  EXPECT_EQ(Read(d.d, &rc, &end), "two-three");
  EXPECT_EQ(end, 0);
  EXPECT_EQ(Read(d.d, &rc, &end), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(end, 1);
  end = 0;
  EXPECT_EQ(Read(d.d, &rc, &end), "");
  EXPECT_EQ(end, 1);
}

TEST_F(HttpWSDriver, ReaderReportsAFrameCutShort) {
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start("eofmid"));
  auto* cb = new kt7ws::Collector();
  Driver d;
  ASSERT_EQ(d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->SetOptions(10000, cb, 8), 1);
  cb->Release();
  ASSERT_EQ(d->FinalizeRequest(), 0);
  std::vector<Got> got = cb->WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "whole");
  // The cut message is a failure alone, nothing of it is handed out.
  EXPECT_EQ(got[1].result, kLost);
  EXPECT_FALSE(got[1].hasData);
  EXPECT_EQ(cb->Now().size(), 2u);
}

TEST_F(HttpWSDriver, ReaderRefusesAHugeLength) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "huge"));
  ASSERT_EQ(d->FinalizeRequest(), 0);
  // Again once the reader has ended: still the failure, not a clean end.
  ExpectFailedForGood(d.d, kTooLarge);
}

TEST_F(HttpWSDriver, ReleaseDataDoesNotWaitForTheReceiveTimeOut) {
  QVNSysTO(5000, 5000, 60000);
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "stall"));
  ASSERT_EQ(d->FinalizeRequest(), 0);
  // The reader is inside the frame that never ends.
  kt7test::WaitUntil([&] { return !peer.Request().empty() && kt7test::NamedThreadsBlocked("WSDownload"); },
                     "the reader waits inside the frame");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d->ReleaseData(), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Waiting for the receive time-out would take 60 s: a third of it is
  // room enough for a loaded machine.
  EXPECT_LT(ms, 20000);
  EXPECT_EQ(WaitThreads("WSDownload", 0), 0);
}

TEST_F(HttpWSDriver, SendDoesNotWaitBehindTheReadersFrame) {
  QVNSysTO(5000, 5000, 60000);
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "stall"));
  ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
  ASSERT_EQ(d->FinalizeRequest(), 0);
  kt7test::WaitUntil([&] { return !peer.Request().empty() && kt7test::NamedThreadsBlocked("WSDownload"); },
                     "the reader waits inside the frame");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d->SendRequest("x", 1, 1), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Behind the reader's frame the send would wait for the 60 s time-out.
  EXPECT_LT(ms, 20000);
  std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload, "x");
}

TEST_F(HttpWSDriver, SendOnAConnectionTheServerEndedIsRefused) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "gone"));
  ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
  int rc = 0;
  kt7test::WaitUntil([&] { return (rc = d->SendRequest("x", 1, 1)) < 0; }, "a send is refused");
  EXPECT_EQ(rc, E_INVALIDARG);
  // Ended without a close frame: a failure, not a clean end.
  int end = 0;
  EXPECT_EQ(Read(d.d, &rc, &end), "");
  EXPECT_EQ(rc, kLost);
  EXPECT_EQ(end, 0);
}

TEST_F(HttpWSDriver, IdleReaderStopsAtOnceAndDestructorReleases) {
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start("capture"));
  auto* d = new ZEPHttpWSDriver(nullptr, 2, 2);
  ASSERT_EQ(d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->FinalizeRequest(), 0);
  EXPECT_EQ(WaitThreads("WSDownload", 1), 1);
  auto t0 = std::chrono::steady_clock::now();
  d->Release();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // A reader left to its receive time-out (hours by default) never ends.
  EXPECT_LT(ms, 20000);
  EXPECT_EQ(WaitThreads("WSDownload", 0), 0);
}

// ---------------------------------------------------------------------------
// Against python3-websockets

TEST_F(HttpWSDriver, EchoThroughDownloadEx) {
  kt7ws::WsServer ws;
  ASSERT_TRUE(ws.Start()) << ws.server.log();
  Driver d;
  ASSERT_EQ(d->OpenRequest("WS", ws.Url("/echo").c_str(), 0, nullptr), 0) << ws.server.log();
  ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
  for (size_t n : {size_t(10), size_t(300), size_t(65535), size_t(65536), size_t(70000), size_t(200000)}) {
    std::string msg = kt7ws::Pattern(n, static_cast<int>(n));
    ASSERT_EQ(d->SendRequest(msg.data(), static_cast<LONGLONG>(n), 1), 0) << n;
    int rc = -1;
    EXPECT_EQ(Read(d.d, &rc), msg) << n;
    EXPECT_EQ(rc, 0);
  }
  ASSERT_EQ(d->AddRequestHeaders("WS_BINARY", 0x40000000), 0);
  std::string bin("\x00\x01\xff\x80", 4);
  ASSERT_EQ(d->SendRequest(bin.data(), 4, 1), 0);
  EXPECT_EQ(Read(d.d), bin);
  ASSERT_EQ(d->CloseRequest(), 0);
  int rc = -1, end = 0;
  EXPECT_EQ(Read(d.d, &rc, &end), "");
  EXPECT_EQ(end, 1);
  // The empty close frame carries no status code.
  EXPECT_TRUE(ws.WaitLog("closed /echo 1005")) << ws.server.log();
}

TEST_F(HttpWSDriver, WebsocketsServerSeesTheDefaultOrigin) {
  kt7ws::WsServer ws;
  ASSERT_TRUE(ws.Start());
  Driver d;
  ASSERT_EQ(d->OpenRequest("WS", ws.Url("/origin").c_str(), 0, nullptr), 0);
  EXPECT_EQ(Read(d.d), "http://127.0.0.1");
}

namespace {
// The websockets server's script read whole: a fragmented message, a long
// frame, the answer to its ping, then its close. Mode 1 reads through
// DownloadEx itself, mode 2 through the queue of the reader thread that
// FinalizeRequest starts.
void ReadTheScript(unsigned short mode) {
  kt7ws::WsServer ws;
  ASSERT_TRUE(ws.Start());
  Driver d(mode);
  ASSERT_EQ(d->OpenRequest("WS", ws.Url("/script").c_str(), 0, nullptr), 0);
  if (mode == 2) {
    ASSERT_EQ(d->FinalizeRequest(), 0);
  }
  EXPECT_EQ(Read(d.d), "abcde");
  EXPECT_EQ(Read(d.d), std::string(70000, 't'));
  EXPECT_EQ(Read(d.d), "pong-ok");
  int rc = -1, end = 0;
  EXPECT_EQ(Read(d.d, &rc, &end), "");
  if (mode == 1) {
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(end, 1);
  // Our answer to the close carried the server's code back.
  EXPECT_TRUE(ws.WaitLog("closed /script 1000")) << ws.server.log();
}
}  // namespace

TEST_F(HttpWSDriver, ServerFragmentsLongFramesPingsAndCloseThroughDownloadEx) { ReadTheScript(1); }

TEST_F(HttpWSDriver, AsynchronousReaderWithCallbackObject) {
  kt7ws::WsServer ws;
  ASSERT_TRUE(ws.Start());
  kt7test::Ref<kt7ws::Collector> cb(new kt7ws::Collector());
  {
    Driver d(2);
    ASSERT_EQ(d->OpenRequest("WS", ws.Url("/echo").c_str(), 0, nullptr), 0);
    ASSERT_EQ(d->SetOptions(10000, cb, 8), 1);
    ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
    const std::string big = kt7ws::Pattern(70000, 5);
    ASSERT_EQ(d->SendRequest("hello", 5, 1), 0);
    ASSERT_EQ(d->SendRequest(big.data(), 70000, 1), 0);
    ASSERT_EQ(d->SendRequest("bye", 3, 1), 0);
    std::vector<Got> got = cb->WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, "hello");
    EXPECT_EQ(got[1].data, big);
    EXPECT_EQ(got[2].data, "bye");
    EXPECT_EQ(got[2].total, 70008u);
    // One reader for the connection, however many messages went out.
    EXPECT_EQ(WaitThreads("WSDownload", 1), 1);
    ASSERT_EQ(d->CloseRequest(), 0);
    got = cb->WaitFor(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].length, 0u);
    EXPECT_EQ(got[3].result, 0);
  }
  EXPECT_EQ(WaitThreads("WSDownload", 0), 0);
  EXPECT_EQ(cb->GetRefCount(), 1u);
}

TEST_F(HttpWSDriver, AsynchronousReaderWithTheDataQueue) { ReadTheScript(2); }

TEST_F(HttpWSDriver, CallbackObjectThatRefusesEndsTheDelivery) {
  kt7ws::WsServer ws;
  ASSERT_TRUE(ws.Start());
  auto* cb = new kt7ws::Collector();
  cb->Refuse();
  Driver d(2);
  ASSERT_EQ(d->OpenRequest("WS", ws.Url("/echo").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->SetOptions(10000, cb, 8), 1);
  cb->Release();
  ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
  ASSERT_EQ(d->SendRequest("one", 3, 1), 0);
  ASSERT_EQ(cb->WaitFor(1).size(), 1u);
  EXPECT_EQ(WaitThreads("WSDownload", 0), 0);
  EXPECT_EQ(cb->Now().size(), 1u);
}

// ---------------------------------------------------------------------------
// Hostile and unusual servers, for every kind of reading

namespace {

enum class Reading { Direct, Queue, Callback };

const char* Name(Reading r) { return r == Reading::Direct ? "direct" : r == Reading::Queue ? "queue" : "callback"; }

// Everything the driver hands out until the end of the stream or a failure.
std::vector<kt7ws::Event> Events(ZEPHttpWSDriver* d, Reading how, size_t most = 16) {
  std::vector<kt7ws::Event> out;
  if (how == Reading::Callback) {
    kt7test::Ref<kt7ws::Collector> cb(new kt7ws::Collector());
    EXPECT_EQ(d->SetOptions(10000, cb, 8), 1);
    EXPECT_EQ(d->FinalizeRequest(), 0);
    out = kt7ws::EventsOf(cb->WaitFor(most));
    d->ReleaseData();
    return out;
  }
  if (how == Reading::Queue) {
    EXPECT_EQ(d->FinalizeRequest(), 0);
  }
  while (out.size() < most) {
    int rc = 0, end = 0;
    std::string m = Read(d, &rc, &end);
    if (rc < 0) {
      out.push_back(kt7ws::Fail(rc));
      break;
    }
    if (end) {
      out.push_back(kt7ws::EndOf());
      break;
    }
    out.push_back(kt7ws::Msg(m));
  }
  return out;
}

struct HostileCase {
  const char* scenario;
  std::vector<kt7ws::Event> expected;
  // The payload of the close frame the driver sends ("<none>" for none).
  std::string close;
};

}  // namespace

TEST_F(HttpWSDriver, UnusualServersForEveryKindOfReading) {
  using kt7ws::Fail;
  using kt7ws::Msg;
  const std::string none = "<none>";
  const HostileCase cases[] = {
      // Empty messages are messages; only a record without data ends.
      {"emptythen", {Msg(""), Msg(""), Msg("tail")}, none},
      {"emptyfrags", {Msg(""), Msg("x")}, none},
      // A message that fails is a failure alone, never a cut message.
      {"cutbynew", {Msg("first"), Fail(kProtocol)}, kt7ws::CloseCode(1002)},
      {"huge", {Fail(kTooLarge)}, kt7ws::CloseCode(1009)},
      {"masked", {Fail(kProtocol)}, kt7ws::CloseCode(1002)},
      // An end without close frame is no clean end.
      {"dropped", {Msg("whole"), Fail(kLost)}, none},
      // Close frames: a one-byte status or a reason that is not UTF-8 is a
      // fault; a clean one is answered with its code.
      {"close1", {Msg("before"), Fail(kProtocol)}, kt7ws::CloseCode(1002)},
      {"closebadreason", {Fail(kProtocol)}, kt7ws::CloseCode(1002)},
      {"closereason", {kt7ws::EndOf()}, kt7ws::CloseCode(1001)},
      // Text must be UTF-8, also when a code point is split between
      // fragments.
      {"badutf8", {Msg("good"), Fail(kBadText)}, kt7ws::CloseCode(1007)},
      {"splitutf8", {Msg("caf\xc3\xa9"), Fail(kBadText)}, kt7ws::CloseCode(1007)},
  };
  for (Reading how : {Reading::Direct, Reading::Queue, Reading::Callback}) {
    for (const HostileCase& c : cases) {
      SCOPED_TRACE(std::string(c.scenario) + " " + Name(how));
      kt7ws::RawPeer peer;
      ASSERT_TRUE(peer.Start(c.scenario)) << peer.server.log();
      Driver d;
      ASSERT_EQ(d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr), 0);
      EXPECT_EQ(Events(d.d, how, c.expected.size()), c.expected);
      if (c.close != none) {
        std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 1);
        EXPECT_EQ(kt7ws::ClosePayloadSent(f), c.close);
      } else {
        // The driver still goes with a close of its own, after the events.
        d->Release();
        d.d = nullptr;
        if (std::string(c.scenario) == "dropped") continue;
        std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 1);
        EXPECT_EQ(kt7ws::ClosePayloadSent(f), kt7ws::CloseCode(1000));
      }
    }
  }
}

TEST_F(HttpWSDriver, SwitchMustNameTheProtocol) {
  const struct {
    const char* scenario;
    int expected;
  } cases[] = {{"noupgrade", -1}, {"noconnection", -1}, {"upgradecase", 0}};
  for (const auto& c : cases) ExpectHandshake(c.scenario, c.expected);
}

TEST_F(HttpWSDriver, EmptyBodyIsOneEmptyMessageAndCloseIsAlwaysAClose) {
  kt7ws::RawPeer peer;
  Driver d;
  ASSERT_TRUE(Upgrade(peer, d, "capture"));
  ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
  // Whatever the chunk flag, an empty body (not a null one) is a message.
  ASSERT_EQ(d->SendRequest("", 0, 0), 0);
  ASSERT_EQ(d->SendRequest("abc", 3, 0), 0);
  ASSERT_EQ(d->SendRequest("", 0, 1), 0);
  // A fragmented message begun by hand, then the close in its middle.
  ASSERT_EQ(d->SendRequest(nullptr, 0, 0), 0);
  ASSERT_EQ(d->SendRawData("de", 2), 0);
  ASSERT_EQ(d->CloseRequest(), 0);
  std::vector<ClientFrame> f = kt7ws::WaitFrames(peer, 5);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].header, std::string("\x81\x80", 2));
  EXPECT_EQ(f[1].header, std::string("\x81\x83", 2));
  EXPECT_EQ(f[1].payload, "abc");
  EXPECT_EQ(f[2].header, std::string("\x81\x80", 2));
  EXPECT_EQ(f[3].header, std::string("\x01\x82", 2));
  EXPECT_EQ(f[4].header, std::string("\x88\x80", 2));
}

TEST_F(HttpWSDriver, DriverGoneWithoutCloseRequestClosesWith1000) {
  for (Reading how : {Reading::Direct, Reading::Queue}) {
    kt7ws::WsServer ws;
    ASSERT_TRUE(ws.Start());
    {
      Driver d;
      ASSERT_EQ(d->OpenRequest("WS", ws.Url("/echo").c_str(), 0, nullptr), 0);
      if (how == Reading::Queue) {
        ASSERT_EQ(d->FinalizeRequest(), 0);
      }
      ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
      ASSERT_EQ(d->SendRequest("x", 1, 1), 0);
      EXPECT_EQ(Read(d.d), "x");
    }
    EXPECT_TRUE(ws.WaitLog("closed /echo 1000")) << Name(how) << ws.server.log();
  }
}

TEST_F(HttpWSDriver, EmptyMessagesEchoedByWebsockets) {
  using kt7ws::Msg;
  for (Reading how : {Reading::Direct, Reading::Queue, Reading::Callback}) {
    SCOPED_TRACE(Name(how));
    kt7ws::WsServer ws;
    ASSERT_TRUE(ws.Start());
    Driver d;
    ASSERT_EQ(d->OpenRequest("WS", ws.Url("/echo").c_str(), 0, nullptr), 0);
    kt7test::Ref<kt7ws::Collector> cb(new kt7ws::Collector());
    if (how == Reading::Callback) {
      ASSERT_EQ(d->SetOptions(10000, cb, 8), 1);
    }
    if (how != Reading::Direct) {
      ASSERT_EQ(d->FinalizeRequest(), 0);
    }
    ASSERT_EQ(d->AddRequestHeaders("WS_TEXT", 0x40000000), 0);
    ASSERT_EQ(d->SendRequest("", 0, 0), 0);
    ASSERT_EQ(d->SendRequest("abc", 3, 0), 0);
    ASSERT_EQ(d->AddRequestHeaders("WS_BINARY", 0x40000000), 0);
    ASSERT_EQ(d->SendRequest("", 0, 1), 0);
    const std::vector<kt7ws::Event> echoes = {Msg(""), Msg("abc"), Msg("")};
    if (how == Reading::Callback) {
      EXPECT_EQ(kt7ws::EventsOf(cb->WaitFor(3)), echoes);
      ASSERT_EQ(d->CloseRequest(), 0);
      std::vector<Got> got = cb->WaitFor(4);
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ(kt7ws::EventsOf({got[3]}), std::vector<kt7ws::Event>{kt7ws::EndOf()});
    } else {
      std::vector<kt7ws::Event> seen;
      for (int i = 0; i < 3; ++i) {
        int rc = -1, end = 0;
        std::string m = Read(d.d, &rc, &end);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(end, 0);
        seen.push_back(Msg(m));
      }
      EXPECT_EQ(seen, echoes);
      ASSERT_EQ(d->CloseRequest(), 0);
      int rc = -1, end = 0;
      EXPECT_EQ(Read(d.d, &rc, &end), "");
      EXPECT_EQ(end, 1);
    }
    EXPECT_TRUE(ws.WaitLog("closed /echo 1005")) << ws.server.log();
  }
}
