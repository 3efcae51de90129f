// The WebSocket driver over WinInet ('Z') against a python3-websockets
// server on loopback: the upgrade, binary messages sent and their echoes
// read through the driver's reading path, the server's pings and close, the
// path of the SIDL end point, the close with 1000 when the driver goes, a
// silent peer, and the client's choice of 'Z' for ws:// URLs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "KT7WSTestSupport.h"
#include "KT7Wait.h"
#include "QVNSysTrace.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpWWSDriver.h"
#include "ZEPThreadHttpDownload.h"

using namespace kt7test;

namespace {

// Echoes every message; "/len" answers each message with its length,
// "/ping" pings first, "/close" closes at once with 1001, a path under
// "/equorix/" first tells its path. Each connection's end is written to
// the file named by the second argument: "<path> <close code>".
const char* kServer = R"PY(
import asyncio, sys, websockets
port = int(sys.argv[1])
log = sys.argv[2]

async def handler(ws, path):
    try:
        if path == "/close":
            await ws.close(1001, "bye")
            return
        if path == "/ping":
            await ws.ping(b"are you there")
        if path.startswith("/equorix/"):
            await ws.send(path)
        async for m in ws:
            if path == "/len":
                await ws.send(str(len(m)))
            else:
                await ws.send(m)
    finally:
        await ws.wait_closed()
        with open(log, "a") as f:
            f.write("%s %s\n" % (path, ws.close_code))

async def main():
    async with websockets.serve(handler, "127.0.0.1", port, max_size=None, ping_interval=None):
        await asyncio.Future()

asyncio.run(main())
)PY";

// Answers the handshake, then neither reads nor closes.
const char* kSilentServer = R"PY(
import base64, hashlib, socket, sys, threading, time
port = int(sys.argv[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)

def serve(c):
    data = b""
    while b"\r\n\r\n" not in data:
        d = c.recv(4096)
        if not d:
            return
        data += d
    key = b""
    for line in data.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    time.sleep(120)

while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

class WWSDriverTest : public ::testing::Test {
 protected:
  PyServer py;
  std::string closeLog;
  void SetUp() override {
    closeLog = py.dir() + "/closes.txt";
    ASSERT_TRUE(py.Start(kServer, {closeLog})) << py.log();
  }
  std::string Url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(py.port()) + path; }

  // The next `want` bytes of the stream, one record at a time; stops at
  // the end of the stream or on a failure (its result out).
  static std::string Read(ZEPHttpDriver* d, size_t want, int* result = nullptr, bool* ended = nullptr) {
    std::string got;
    if (result) *result = 0;
    if (ended) *ended = false;
    for (int i = 0; i < 10000 && got.size() < want; ++i) {
      LONGLONG size = 0;
      char* body = nullptr;
      int end = 0;
      int r = d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end);
      if (body) got.append(body, static_cast<size_t>(size));
      free(body);
      if (r < 0) {
        if (result) *result = r;
        break;
      }
      if (end) {
        if (ended) *ended = true;
        break;
      }
    }
    return got;
  }

  // What a client does when it lets its driver go: the driver learns that
  // the client is gone (which closes the WebSocket, so that the download
  // worker reading it lets go of the driver too), then the reference.
  static void LetGo(ZEPHttpDriver* d) {
    d->ReleaseFromClient();
    d->Release();
  }

  // The close code the server saw for `path` (waits a little for it).
  std::string ServerClose(const std::string& path) {
    std::string code;
    kt7test::WaitUntil(
        [&] {
          std::string text = ReadFile(closeLog);
          size_t at = text.find(path + " ");
          if (at == std::string::npos) return false;
          code = text.substr(at + path.size() + 1, text.find('\n', at) - at - path.size() - 1);
          return true;
        },
        "the server's close record", std::chrono::milliseconds(5000));
    return code;
  }
};

TEST_F(WWSDriverTest, TypeAndItsTraceLine) {
  QVNSysTraceCapture capture("HTTP");
  ZEPHttpWWSDriver d;
  EXPECT_EQ(d.GetType(), 'Z');
  bool found = false;
  for (const std::string& m : capture.Messages())
    if (m.find("\tZEPHttpWWSDriver::GetType Z") != std::string::npos && m.front() == '[') found = true;
  EXPECT_TRUE(found);
}

TEST_F(WWSDriverTest, EchoedMessagesArriveThroughTheReadingPath) {
  auto* d = new ZEPHttpWWSDriver("wws-test/1.0", 1, 1);
  ASSERT_EQ(d->OpenRequest("GET", Url("/echo").c_str(), 0, nullptr), 0) << py.log();
  // One after the other: each answer arrives before the next message.
  int seed = 1;
  for (size_t n : {1u, 10u, 125u, 126u, 300u, 65535u, 65536u, 70000u}) {
    std::string m = Pattern(n, seed++);
    ASSERT_EQ(d->SendRequest(m.data(), static_cast<LONGLONG>(m.size()), 1), 0) << n;
    int r = 0;
    EXPECT_EQ(Read(d, m.size(), &r), m) << n << " result 0x" << std::hex << r;
  }
  // Several messages in a row, read afterwards.
  std::string all;
  for (int i = 0; i < 5; ++i) {
    std::string m = Pattern(1000 + i, 40 + i);
    all += m;
    ASSERT_EQ(d->SendRequest(m.data(), static_cast<LONGLONG>(m.size()), 1), 0);
  }
  EXPECT_EQ(Read(d, all.size()), all);
  LetGo(d);
  EXPECT_EQ(ServerClose("/echo"), "1000");
}

TEST_F(WWSDriverTest, EachSendIsOneMessage) {
  auto* d = new ZEPHttpWWSDriver();
  ASSERT_EQ(d->OpenRequest("GET", Url("/len").c_str(), 0, nullptr), 0) << py.log();
  std::string big = Pattern(70000, 3);
  ASSERT_EQ(d->SendRequest(big.data(), 70000, 1), 0);
  EXPECT_EQ(Read(d, 5), "70000");
  // Through the step-by-step path too: piece by piece, each a message.
  ASSERT_EQ(d->SendRequest(nullptr, 0, 0), 0);
  ASSERT_EQ(d->SendRawData(big.data(), 70000), 0);
  ASSERT_EQ(d->SendRawData("abc", 3), 0);
  ASSERT_EQ(d->SendRawData(nullptr, 0), 0);
  EXPECT_EQ(Read(d, 6), "700003");
  LetGo(d);
  EXPECT_EQ(ServerClose("/len"), "1000");
}

TEST_F(WWSDriverTest, EmptyBodyIsOneEmptyMessage) {
  auto* d = new ZEPHttpWWSDriver();
  ASSERT_EQ(d->OpenRequest("GET", Url("/len").c_str(), 0, nullptr), 0) << py.log();
  ASSERT_EQ(d->SendRequest("", 0, 1), 0);
  ASSERT_EQ(d->SendRequest("abc", 3, 1), 0);
  ASSERT_EQ(d->SendRequest("", 0, 0), 0);
  EXPECT_EQ(Read(d, 3), "030");
  LetGo(d);
  EXPECT_EQ(ServerClose("/len"), "1000");
}

TEST_F(WWSDriverTest, DestructorClosesWith1000) {
  QVNSysTraceCapture capture("HTTP");
  auto* d = new ZEPHttpWWSDriver();
  ASSERT_EQ(d->OpenRequest("GET", Url("/quiet").c_str(), 0, nullptr), 0) << py.log();
  // No reading started: the WebSocket stays open until the driver goes.
  d->ReleaseFromClient();
  // Nothing may close it meanwhile: nothing to wait for but time.
  kt7test::LetTimePass(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile(closeLog).find("/quiet"), std::string::npos);
  d->Release();
  EXPECT_EQ(ServerClose("/quiet"), "1000");
  bool destroyed = false;
  for (const std::string& m : capture.Messages())
    if (m.find("]ZEPHttpWWSDriver::~ZEPHttpWWSDriver (") != std::string::npos) destroyed = true;
  EXPECT_TRUE(destroyed);
}

TEST_F(WWSDriverTest, ServerPingsStayOutOfTheData) {
  auto* d = new ZEPHttpWWSDriver();
  ASSERT_EQ(d->OpenRequest("GET", Url("/ping").c_str(), 0, nullptr), 0) << py.log();
  ASSERT_EQ(d->SendRequest("after ping", 10, 1), 0);
  EXPECT_EQ(Read(d, 10), "after ping");
  LetGo(d);
  EXPECT_EQ(ServerClose("/ping"), "1000");
}

TEST_F(WWSDriverTest, ServerCloseEndsTheStream) {
  auto* d = new ZEPHttpWWSDriver();
  ASSERT_EQ(d->OpenRequest("GET", Url("/close").c_str(), 0, nullptr), 0) << py.log();
  // Nothing to send: the reading starts with the end of the request.
  ASSERT_EQ(d->SendRawData(nullptr, 0), 0);
  int r = 0;
  bool ended = false;
  EXPECT_EQ(Read(d, 1, &r, &ended), "");
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(ended);
  // Sending after the close fails.
  EXPECT_LT(d->SendRequest("late", 4, 1), 0);
  d->Release();
  EXPECT_EQ(ServerClose("/close"), "1001");
}

TEST_F(WWSDriverTest, RefusedUpgradeFails) {
  // A plain HTTP server answers the handshake with 404.
  auto* d = new ZEPHttpWWSDriver();
  PyServer http;
  ASSERT_TRUE(http.Start(R"PY(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY"));
  std::string url = "ws://127.0.0.1:" + std::to_string(http.port()) + "/none";
  EXPECT_LT(d->OpenRequest("GET", url.c_str(), 0, nullptr), 0);
  EXPECT_LT(d->SendRequest("x", 1, 1), 0);
  d->Release();
}

struct PathCase {
  const char* asked;
  const char* seen;
};

TEST_F(WWSDriverTest, SidlPathGoesToItsWebSocketEndPoint) {
  const PathCase cases[] = {
      {"/equorix/SidlChunked?cmd=Sidl+Request&LogonUser=u", "/equorix/SidlChunkedWS?cmd=Sidl+Request&LogonUser=u"},
      {"/equorix/yav/SidlChunked?cmd=Sidl+Request", "/equorix/SidlChunkedWS?cmd=Sidl+Request"},
      {"/equorix/SidlChunkedWS?cmd=x", "/equorix/SidlChunkedWS?cmd=x"},
      {"/equorix/other?next=/equorix/SidlChunked", "/equorix/other?next=/equorix/SidlChunked"},
      {"/equorix/SidlChunked", "/equorix/SidlChunkedWS"},
  };
  for (const PathCase& c : cases) {
    auto* d = new ZEPHttpWWSDriver();
    ASSERT_EQ(d->OpenRequest("GET", Url(c.asked).c_str(), 0, nullptr), 0) << c.asked;
    ASSERT_EQ(d->SendRawData(nullptr, 0), 0);
    EXPECT_EQ(Read(d, strlen(c.seen)), c.seen) << c.asked;
    LetGo(d);
  }
}

TEST_F(WWSDriverTest, SecondRequestClosesTheFirstWebSocket) {
  auto* d = new ZEPHttpWWSDriver();
  ASSERT_EQ(d->OpenRequest("GET", Url("/echo").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->SendRequest("one", 3, 1), 0);
  EXPECT_EQ(Read(d, 3), "one");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(d->OpenRequest("GET", Url("/len").c_str(), 0, nullptr), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(ServerClose("/echo"), "1000");
  ASSERT_EQ(d->SendRequest("four", 4, 1), 0);
  EXPECT_EQ(Read(d, 1), "4");
  LetGo(d);
  EXPECT_EQ(ServerClose("/len"), "1000");
}

TEST_F(WWSDriverTest, ServerSpeaksFirst) {
  // Reading without having sent anything: the path's own message arrives.
  auto* d = new ZEPHttpWWSDriver();
  ASSERT_EQ(d->OpenRequest("GET", Url("/equorix/hello").c_str(), 0, nullptr), 0);
  EXPECT_EQ(Read(d, 14), "/equorix/hello");
  LetGo(d);
}

TEST_F(WWSDriverTest, DriversShareTheConnectionEachWithItsOwnWebSocket) {
  // Same user agent, host and port: one cached WinInet connection, several
  // upgrades on it, all open at once.
  ZEPHttpWWSDriver* d[4];
  for (int i = 0; i < 4; ++i) {
    d[i] = new ZEPHttpWWSDriver("shared/1", 1, 1);
    ASSERT_EQ(d[i]->OpenRequest("GET", Url("/echo").c_str(), 0, nullptr), 0) << i;
  }
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 4; ++i) {
      std::string m = Pattern(100 + 1000 * i + round, i + round);
      ASSERT_EQ(d[i]->SendRequest(m.data(), static_cast<LONGLONG>(m.size()), 1), 0);
      EXPECT_EQ(Read(d[i], m.size()), m) << i << " " << round;
    }
  for (auto* x : d) LetGo(x);
}

// A callback object that sends one message and gathers what it receives.
class Gatherer : public ZEPHttpAsyncObject {
 public:
  explicit Gatherer(bool asynchronous, std::string message) : _Async(asynchronous), _Message(std::move(message)) {}
  bool IsChunkedSend() override { return false; }
  bool IsAsynchronous() override { return _Async; }
  HRESULT SendCallBack(int, ZEPHttpUploadRecord* record) override {
    record->pieceData = _Message.data();
    record->pieceLength = _Message.size();
    return 0;
  }
  HRESULT ReceiveCallBack(int, ZEPHttpDownloadChunkRecord* record) override {
    std::lock_guard<std::mutex> g(_Lock);
    if (record->result < 0) _Failed = true;
    if (record->data) _Got.append(record->data, record->pieceLength);
    free(record->data);
    record->data = nullptr;
    return 0;
  }
  std::string Got() {
    std::lock_guard<std::mutex> g(_Lock);
    return _Got;
  }
  bool Failed() {
    std::lock_guard<std::mutex> g(_Lock);
    return _Failed;
  }

 private:
  bool _Async;
  std::string _Message;
  std::mutex _Lock;
  std::string _Got;
  bool _Failed = false;
};

TEST_F(WWSDriverTest, CallbackObjectReceivesTheMessages) {
  for (bool asynchronous : {false, true}) {
    std::string m = Pattern(70000, asynchronous ? 5 : 6);
    auto* cb = new Gatherer(asynchronous, m);
    auto* d = new ZEPHttpWWSDriver();
    ASSERT_GE(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
    ASSERT_EQ(d->OpenRequest("GET", Url("/echo").c_str(), 0, nullptr), 0) << asynchronous;
    if (!asynchronous) {
      // Sent here; with an asynchronous object the callback worker sends it.
      ASSERT_EQ(d->SendRequest(m.data(), static_cast<LONGLONG>(m.size()), 1), 0);
    }
    kt7test::WaitUntil([&] { return cb->Got().size() >= m.size(); }, "the echoed messages");
    EXPECT_EQ(cb->Got(), m) << asynchronous;
    EXPECT_FALSE(cb->Failed());
    LetGo(d);
    EXPECT_EQ(ServerClose("/echo"), "1000");
    cb->Release();
    // The next round's server log starts empty.
    WriteFile(closeLog, "");
  }
}

TEST_F(WWSDriverTest, SilentPeerFailsWithinTheTimeOuts) {
  PyServer silent;
  ASSERT_TRUE(silent.Start(kSilentServer)) << silent.log();
  auto* d = new ZEPHttpWWSDriver();
  DWORD ms = 500;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &ms, 4), 0);
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SEND_TIMEOUT, &ms, 4), 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  ASSERT_EQ(d->OpenRequest("GET", url.c_str(), 0, nullptr), 0) << silent.log();
  ASSERT_EQ(d->SendRequest("hello", 5, 1), 0);
  auto t0 = std::chrono::steady_clock::now();
  int r = 0;
  bool ended = false;
  EXPECT_EQ(Read(d, 1, &r, &ended), "");
  // A failure, not the end of the stream.
  EXPECT_LT(r, 0);
  EXPECT_FALSE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  t0 = std::chrono::steady_clock::now();
  d->Release();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(WWSDriverTest, ClientPicksTheDriverForWsUrls) {
  if (getenv("HTTPDriver")) GTEST_SKIP() << "the socket setting picks the other WebSocket driver";
  ZEPHttpClient client("client-agent/2", 1, 1);
  ASSERT_EQ(client.Connection("http://127.0.0.1:9/"), 0);
  EXPECT_EQ(client.GetType(), 'W');
  ASSERT_EQ(client.Connection(Url("/echo").c_str()), 0);
  ASSERT_EQ(client.GetType(), 'Z');
  // A whole exchange through the client.
  ASSERT_EQ(client.OpenRequest("GET", Url("/echo").c_str(), 0, nullptr), 0);
  std::string m = Pattern(70000, 9);
  ASSERT_EQ(client.SendRequest(m.data(), 70000), 0);
  std::string got;
  for (int i = 0; i < 100 && got.size() < m.size(); ++i) {
    LONGLONG size = 0;
    char* body = nullptr;
    int end = 0;
    int r = client.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end);
    if (body) got.append(body, static_cast<size_t>(size));
    free(body);
    if (r < 0 || end) break;
  }
  EXPECT_EQ(got, m);
  // Options go to the driver at once, the stream being open.
  DWORD ms = 20000;
  EXPECT_EQ(client.SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &ms, 4), 0);
  // Back to http: 'W' again, and the WebSocket is closed with 1000.
  ASSERT_EQ(client.Connection("http://127.0.0.1:9/"), 0);
  EXPECT_EQ(client.GetType(), 'W');
  EXPECT_EQ(ServerClose("/echo"), "1000");
}

TEST_F(WWSDriverTest, ClientGoneWhileReadingClosesWith1000) {
  if (getenv("HTTPDriver")) GTEST_SKIP() << "the socket setting picks the other WebSocket driver";
  auto t0 = std::chrono::steady_clock::now();
  {
    ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
    ASSERT_EQ(client.OpenRequest("GET", Url("/len").c_str(), 0, nullptr), 0);
    ASSERT_EQ(client.GetType(), 'Z');
    ASSERT_EQ(client.SendRequest("12345678", 8), 0);
    LONGLONG size = 0;
    char* body = nullptr;
    int end = 0;
    ASSERT_EQ(client.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end), 0);
    EXPECT_EQ(std::string(body ? body : "", static_cast<size_t>(size)), "8");
    free(body);
    // The download worker now waits for the next message.
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(ServerClose("/len"), "1000");
}

// ---------------------------------------------------------------------------
// Unusual and hostile servers (the scripted peer), read through the driver
// and through a client.

struct StreamCase {
  const char* scenario;
  std::string stream;  // what the reader gets before the end or failure
  bool fails;          // a failure, else the stream stays open (or ends cleanly)
  bool ends;           // a clean end
  std::string close;   // the close frame's payload the driver sends, or "<none>"
};

// The stream through DownloadEx of `read` until `want` bytes, the end or a
// failure.
template <class ReadFn>
std::string ReadStream(ReadFn read, size_t want, int* result, bool* ended) {
  std::string got;
  *result = 0;
  *ended = false;
  for (int i = 0; i < 10000 && got.size() < want; ++i) {
    LONGLONG size = 0;
    char* body = nullptr;
    int end = 0;
    int r = read(&size, &body, &end);
    if (body) got.append(body, static_cast<size_t>(size));
    free(body);
    if (r < 0) {
      *result = r;
      break;
    }
    if (end) {
      *ended = true;
      break;
    }
  }
  return got;
}

TEST_F(WWSDriverTest, UnusualServersThroughTheDriverAndTheClient) {
  if (getenv("HTTPDriver")) GTEST_SKIP() << "the socket setting picks the other WebSocket driver";
  const std::string none = "<none>";
  const StreamCase cases[] = {
      // Empty messages add nothing to the stream and end nothing.
      {"emptythen", "tail", false, false, kt7ws::CloseCode(1000)},
      {"emptyfrags", "x", false, false, kt7ws::CloseCode(1000)},
      {"cutbynew", "firstab", true, false, kt7ws::CloseCode(1002)},
      {"huge", "", true, false, kt7ws::CloseCode(1009)},
      {"masked", "", true, false, kt7ws::CloseCode(1002)},
      {"dropped", "whole", true, false, none},
      {"close1", "before", true, false, kt7ws::CloseCode(1002)},
      {"closebadreason", "", true, false, kt7ws::CloseCode(1002)},
      {"closereason", "", false, true, kt7ws::CloseCode(1001)},
      {"badutf8", "good", true, false, kt7ws::CloseCode(1007)},
      {"splitutf8", "caf\xc3\xa9", true, false, kt7ws::CloseCode(1007)},
  };
  for (bool viaClient : {false, true}) {
    for (const StreamCase& c : cases) {
      SCOPED_TRACE(std::string(c.scenario) + (viaClient ? " client" : " driver"));
      kt7ws::RawPeer peer;
      ASSERT_TRUE(peer.Start(c.scenario)) << peer.server.log();
      int r = 0;
      bool ended = false;
      const size_t want = c.fails || c.ends ? 1000 : c.stream.size();
      if (viaClient) {
        ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
        ASSERT_EQ(client.OpenRequest("GET", peer.Url().c_str(), 0, nullptr), 0);
        ASSERT_EQ(client.GetType(), 'Z');
        auto read = [&](LONGLONG* size, char** body, int* end) {
          return client.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, size, body, end);
        };
        EXPECT_EQ(ReadStream(read, want, &r, &ended), c.stream);
      } else {
        auto* d = new ZEPHttpWWSDriver();
        ASSERT_EQ(d->OpenRequest("GET", peer.Url().c_str(), 0, nullptr), 0);
        auto read = [&](LONGLONG* size, char** body, int* end) {
          return d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, size, body, end);
        };
        EXPECT_EQ(ReadStream(read, want, &r, &ended), c.stream);
        LetGo(d);
      }
      EXPECT_EQ(r < 0, c.fails) << std::hex << r;
      EXPECT_EQ(ended, c.ends);
      if (c.close != none) {
        std::vector<kt7ws::ClientFrame> f = kt7ws::WaitFrames(peer, 1);
        EXPECT_EQ(kt7ws::ClosePayloadSent(f), c.close);
      }
    }
  }
}

TEST_F(WWSDriverTest, SwitchMustNameTheProtocol) {
  const struct {
    const char* scenario;
    bool opens;
  } cases[] = {{"noupgrade", false}, {"noconnection", false}, {"upgradecase", true}, {"noaccept", false}};
  for (const auto& c : cases) {
    kt7ws::RawPeer peer;
    ASSERT_TRUE(peer.Start(c.scenario));
    auto* d = new ZEPHttpWWSDriver();
    int r = d->OpenRequest("GET", peer.Url().c_str(), 0, nullptr);
    EXPECT_EQ(r == 0, c.opens) << c.scenario << " 0x" << std::hex << r;
    if (c.opens)
      EXPECT_EQ(d->SendRequest("hi", 2, 1), 0);
    else
      EXPECT_LT(d->SendRequest("hi", 2, 1), 0) << c.scenario;
    LetGo(d);
  }
}

}  // namespace
