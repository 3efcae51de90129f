// What the WebSocket drivers hold for a caller that reads slower than the
// server sends: a bound on the process's peak memory while a scripted peer
// floods the connection, and the cap on one message. Each case runs in a
// process of its own, so that the peak is the case's.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KT7WSTestSupport.h"
#include "KT7Wait.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriver.h"
#include "ZEPHttpWSDriver.h"
#include "ZEPHttpWWSDriver.h"
#include "ZEPThreadHttpDownload.h"

namespace {

const HRESULT kTooLarge = static_cast<HRESULT>(0x800700DFu);
const uint64_t kMiB = 1024 * 1024;
const uint64_t kFlood = 256 * kMiB;
const uint64_t kPiece = 65536;

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in the sanitizer's quarantine (256 MiB) before reuse.
const uint64_t kAllowance = 320 * kMiB;
#else
const uint64_t kAllowance = 0;
#endif

uint64_t PeakBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_maxrss) * 1024;
}

// The flood's bytes, as the peer sends them: the same 64 KiB piece again
// and again.
std::string Piece(size_t n = kPiece) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
  return s;
}

std::string Scenario(uint64_t total, uint64_t piece, bool fragments) {
  return "flood:" + std::to_string(total) + ":" + std::to_string(piece) + (fragments ? ":fragments" : ":messages");
}

// Waits until the peer could not send on for a while: the client stopped
// reading the connection.
bool PeerBlocked(const kt7ws::RawPeer& peer) {
  return kt7test::WaitUntil([&] { return !kt7test::ReadFile(peer.server.dir() + "/blocked").empty(); },
                            "the peer is held back", std::chrono::milliseconds(60000));
}

// Checks a stream of the flood's bytes as it is read.
struct StreamCheck {
  explicit StreamCheck(size_t n = kPiece) : piece(Piece(n)) {}
  std::string piece;
  uint64_t at = 0;
  bool ok = true;
  void Take(const char* data, size_t n) {
    for (size_t i = 0; i < n && ok;) {
      size_t off = static_cast<size_t>(at % piece.size());
      size_t m = std::min(n - i, piece.size() - off);
      if (memcmp(data + i, piece.data() + off, m) != 0) ok = false;
      i += m;
      at += m;
    }
  }
};

class HttpWSMemory : public ::testing::Test {
 protected:
  void SetUp() override { QVNSysTO(10000, 10000, 30000); }
};

// A reader of the socket driver, with or without the reader thread.
void SocketDriverFlood(bool withReader) {
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start(Scenario(kFlood, kPiece, false)));
  auto* d = new ZEPHttpWSDriver();
  ASSERT_EQ(d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr), 0);
  if (withReader) {
    ASSERT_EQ(d->FinalizeRequest(), 0);
  }
  const uint64_t base = PeakBytes();
  ASSERT_TRUE(PeerBlocked(peer));
  StreamCheck check;
  uint64_t messages = 0;
  while (check.at < kFlood) {
    LONGLONG size = 0;
    char* body = nullptr;
    int end = 0;
    ASSERT_EQ(d->DownloadEx(0, &size, &body, &end), 0);
    ASSERT_EQ(end, 0);
    ASSERT_EQ(static_cast<uint64_t>(size), kPiece);
    check.Take(body, static_cast<size_t>(size));
    free(body);
    ++messages;
  }
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(messages, kFlood / kPiece);
  // The reader's bound (16 MiB of queued messages) and what the system
  // buffers, far below the 256 MiB sent.
  printf("peak grew by %llu MiB\n", static_cast<unsigned long long>((PeakBytes() - base) / kMiB));
  EXPECT_LT(PeakBytes() - base, 64 * kMiB + kAllowance);
  d->Release();
}

}  // namespace

TEST_F(HttpWSMemory, SocketDriverReaderHoldsBackAtItsBound) { SocketDriverFlood(true); }

TEST_F(HttpWSMemory, SocketDriverDirectReadsHoldNothingAhead) { SocketDriverFlood(false); }

TEST_F(HttpWSMemory, SocketDriverRefusesAMessageBeyondTheCap) {
  for (bool withReader : {false, true}) {
    kt7ws::RawPeer peer;
    ASSERT_TRUE(peer.Start(Scenario(1024 * kMiB, 65535, true)));
    auto* d = new ZEPHttpWSDriver();
    ASSERT_EQ(d->OpenRequest("WS", peer.Url().c_str(), 0, nullptr), 0);
    if (withReader) {
      ASSERT_EQ(d->FinalizeRequest(), 0);
    }
    LONGLONG size = 0;
    char* body = nullptr;
    int end = 0;
    // Nothing of the message is handed out: the failure alone.
    EXPECT_EQ(d->DownloadEx(0, &size, &body, &end), kTooLarge) << withReader;
    EXPECT_EQ(size, 0);
    free(body);
    std::vector<kt7ws::ClientFrame> f = kt7ws::WaitFrames(peer, 1);
    EXPECT_EQ(kt7ws::ClosePayloadSent(f), kt7ws::CloseCode(1009));
    d->Release();
    // The peer stopped at about the cap.
    ASSERT_TRUE(kt7test::WaitUntil([&] { return !kt7test::ReadFile(peer.server.dir() + "/sent").empty(); },
                                   "the peer's end", std::chrono::milliseconds(30000)));
    EXPECT_LT(std::stoull(kt7test::ReadFile(peer.server.dir() + "/sent")), 300 * kMiB);
  }
  // One message at the cap at most, never the 1 GiB sent.
  printf("peak %llu MiB\n", static_cast<unsigned long long>(PeakBytes() / kMiB));
  EXPECT_LT(PeakBytes(), 256 * kMiB + 160 * kMiB + kAllowance) << PeakBytes() / kMiB << " MiB";
}

namespace {

template <class ReadFn>
void StreamFlood(const kt7ws::RawPeer& peer, ReadFn read, uint64_t total, HRESULT* failure, size_t piece = kPiece) {
  StreamCheck check(piece);
  *failure = 0;
  // The reading starts, then the caller pauses until the peer is held back.
  bool paused = false;
  uint64_t base = 0;
  while (check.at < total) {
    LONGLONG size = 0;
    char* body = nullptr;
    int end = 0;
    int r = read(&size, &body, &end);
    if (body) check.Take(body, static_cast<size_t>(size));
    free(body);
    if (r < 0) {
      *failure = r;
      break;
    }
    ASSERT_EQ(end, 0);
    if (!paused) {
      paused = true;
      base = PeakBytes();
      ASSERT_TRUE(PeerBlocked(peer));
    }
  }
  EXPECT_TRUE(check.ok);
  if (!*failure) {
    EXPECT_EQ(check.at, total);
  }
  // The connection's bound (4 MiB) and the download worker's (8 MiB).
  printf("peak grew by %llu MiB\n", static_cast<unsigned long long>((PeakBytes() - base) / kMiB));
  EXPECT_LT(PeakBytes() - base, 64 * kMiB + kAllowance);
}

}  // namespace

TEST_F(HttpWSMemory, WinInetDriverHoldsBackAtItsBound) {
  if (getenv("HTTPDriver")) GTEST_SKIP();
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start(Scenario(kFlood, kPiece, false)));
  auto* d = new ZEPHttpWWSDriver();
  ASSERT_EQ(d->OpenRequest("GET", peer.Url().c_str(), 0, nullptr), 0);
  HRESULT failure = 0;
  StreamFlood(
      peer,
      [&](LONGLONG* size, char** body, int* end) { return d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, size, body, end); },
      kFlood, &failure);
  EXPECT_EQ(failure, 0);
  d->ReleaseFromClient();
  d->Release();
}

TEST_F(HttpWSMemory, WinInetClientHoldsBackAtItsBound) {
  if (getenv("HTTPDriver")) GTEST_SKIP();
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start(Scenario(kFlood, kPiece, false)));
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  ASSERT_EQ(client.OpenRequest("GET", peer.Url().c_str(), 0, nullptr), 0);
  ASSERT_EQ(client.GetType(), 'Z');
  HRESULT failure = 0;
  StreamFlood(
      peer,
      [&](LONGLONG* size, char** body, int* end) { return client.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, size, body, end); },
      kFlood, &failure);
  EXPECT_EQ(failure, 0);
}

TEST_F(HttpWSMemory, WinInetDriverRefusesAMessageBeyondTheCap) {
  if (getenv("HTTPDriver")) GTEST_SKIP();
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start(Scenario(1024 * kMiB, 65535, true)));
  auto* d = new ZEPHttpWWSDriver();
  ASSERT_EQ(d->OpenRequest("GET", peer.Url().c_str(), 0, nullptr), 0);
  HRESULT failure = 0;
  StreamFlood(
      peer,
      [&](LONGLONG* size, char** body, int* end) { return d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, size, body, end); },
      1024 * kMiB, &failure, 65535);
  // What came before the cap, then the failure (the body that cannot be
  // read, as this driver reports every failure of its stream).
  EXPECT_EQ(failure, -8);
  std::vector<kt7ws::ClientFrame> f = kt7ws::WaitFrames(peer, 1);
  EXPECT_EQ(kt7ws::ClosePayloadSent(f), kt7ws::CloseCode(1009));
  d->ReleaseFromClient();
  d->Release();
  ASSERT_TRUE(kt7test::WaitUntil([&] { return !kt7test::ReadFile(peer.server.dir() + "/sent").empty(); },
                                 "the peer's end", std::chrono::milliseconds(30000)));
  EXPECT_LT(std::stoull(kt7test::ReadFile(peer.server.dir() + "/sent")), 300 * kMiB);
}

namespace {

// A callback object slower than the network: it holds its first record
// until Go, then checks the flood's bytes as they come. With a driver to
// stop, it stops the stream itself from its first record instead, once the
// peer is held back (the download worker then waits at its bound).
class SlowCallback : public ZEPHttpAsyncObject {
 public:
  explicit SlowCallback(const kt7ws::RawPeer* peer = nullptr, ZEPHttpDriver* stop = nullptr)
      : _Peer(peer), _StopDriver(stop) {}
  bool IsChunkedSend() override { return false; }
  bool IsAsynchronous() override { return false; }
  HRESULT SendCallBack(int, ZEPHttpUploadRecord*) override { return E_NOTIMPL; }
  HRESULT ReceiveCallBack(int, ZEPHttpDownloadChunkRecord* r) override {
    if (!_First.exchange(true)) {
      if (_StopDriver) {
        _HeldBack = PeerBlocked(*_Peer);
        _StopDriver->ReleaseFromClient();
        _Stopped = true;
      } else {
        std::unique_lock<std::mutex> lock(_Lock);
        _Gate.wait_for(lock, std::chrono::seconds(120), [this] { return _Open; });
      }
    }
    if (r->result < 0) _Failure = r->result;
    if (r->data) _Check.Take(r->data, r->pieceLength);
    free(r->data);
    r->data = nullptr;
    _Taken = _Check.at;
    return 0;
  }
  void Go() {
    {
      std::lock_guard<std::mutex> lock(_Lock);
      _Open = true;
    }
    _Gate.notify_all();
  }
  bool Started() const { return _First.load(); }
  uint64_t Taken() const { return _Taken.load(); }
  bool Ok() const { return _Check.ok; }
  int32_t Failure() const { return _Failure.load(); }
  bool Stopped() const { return _Stopped.load(); }
  bool HeldBack() const { return _HeldBack.load(); }

 private:
  const kt7ws::RawPeer* _Peer;
  ZEPHttpDriver* _StopDriver;
  std::atomic<bool> _First{false};
  std::mutex _Lock;
  std::condition_variable _Gate;
  bool _Open = false;
  StreamCheck _Check;
  std::atomic<uint64_t> _Taken{0};
  std::atomic<int32_t> _Failure{0};
  std::atomic<bool> _Stopped{false};
  std::atomic<bool> _HeldBack{false};
};

}  // namespace

TEST_F(HttpWSMemory, WinInetCallbackWorkerHoldsBackAtItsBound) {
  if (getenv("HTTPDriver")) GTEST_SKIP();
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start(Scenario(kFlood, kPiece, false)));
  auto* cb = new SlowCallback();
  auto* d = new ZEPHttpWWSDriver();
  ASSERT_GE(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
  ASSERT_EQ(d->OpenRequest("GET", peer.Url().c_str(), 0, nullptr), 0);
  // The workers start reading the messages.
  ASSERT_EQ(d->CloseRequest(), 0);
  ASSERT_TRUE(kt7test::WaitUntil([&] { return cb->Started(); }, "the first record", std::chrono::milliseconds(30000)));
  // The callback holds its first record; the download worker reads on up
  // to its bound, then the connection's, then the peer is held back.
  const uint64_t base = PeakBytes();
  // Without a bound the peer sends it all: the peak below says how much.
  EXPECT_TRUE(PeerBlocked(peer));
  cb->Go();
  EXPECT_TRUE(kt7test::WaitUntil([&] { return cb->Taken() >= kFlood || cb->Failure() < 0; }, "the whole flood",
                                 std::chrono::milliseconds(240000)));
  EXPECT_EQ(cb->Failure(), 0);
  EXPECT_EQ(cb->Taken(), kFlood);
  EXPECT_TRUE(cb->Ok());
  // The connection's bound (4 MiB) and the hand-over's (8 MiB), far below
  // the 256 MiB sent.
  printf("peak grew by %llu MiB\n", static_cast<unsigned long long>((PeakBytes() - base) / kMiB));
  EXPECT_LT(PeakBytes() - base, 64 * kMiB + kAllowance);
  d->ReleaseFromClient();
  d->Release();
  cb->Release();
}

TEST_F(HttpWSMemory, WinInetCallbackStopsWhileTheDownloadWorkerWaits) {
  if (getenv("HTTPDriver")) GTEST_SKIP();
  kt7ws::RawPeer peer;
  ASSERT_TRUE(peer.Start(Scenario(kFlood, kPiece, false)));
  auto* d = new ZEPHttpWWSDriver();
  auto* cb = new SlowCallback(&peer, d);
  ASSERT_GE(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
  // The close that the release sends waits for a peer that reads nothing.
  DWORD ms = 2000;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &ms, 4), 0);
  ASSERT_EQ(d->OpenRequest("GET", peer.Url().c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->CloseRequest(), 0);
  // The callback lets the driver go from its own thread while the download
  // worker waits for room: the worker gives up at once, or the release
  // would wait for it for ever.
  ASSERT_TRUE(kt7test::WaitUntil([&] { return cb->Stopped(); }, "the release from the callback",
                                 std::chrono::milliseconds(120000)));
  EXPECT_TRUE(cb->HeldBack());
  // Nothing of the flood beyond what was held when it stopped.
  EXPECT_LT(cb->Taken(), 64 * kMiB);
  EXPECT_TRUE(cb->Ok());
  d->Release();
  cb->Release();
}
