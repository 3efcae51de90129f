// The six WebSocket calls against a python3-websockets server.
#include <gtest/gtest.h>

#include "KT7PyServer.h"
#include "KT7WinInetHttpFixture.h"

using namespace kt7test;

namespace {

// Each test starts its own Python echo server, whose path picks the behaviour: refuse, close at
// once, ping first or just echo. A request becomes a socket in a fixed order: the upgrade option,
// the send, the status, then the completing call, which yields the socket handle. Send and Receive
// go through Call, so it makes no difference whether an operation finishes at once or is notified
// later. Call counts completions in the shared recorder, so only one operation may be under way at
// a time.
const char* kWsScript = R"PY(
import asyncio, http, sys, websockets
port = int(sys.argv[1])

async def reject(path, headers):
    if path == "/missing":
        return (http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"no socket here")
    return None

async def handler(ws, path):
    if path == "/close":
        await ws.close(1001, "bye")
        return
    if path == "/ping":
        await ws.ping(b"are you there")
    async for m in ws:
        await ws.send(m)

async def main():
    async with websockets.serve(handler, "127.0.0.1", port, max_size=None, process_request=reject):
        await asyncio.Future()

asyncio.run(main())
)PY";

class WinInetWebSocket : public InetFixture {
 protected:
  PyServer py;
  HINTERNET conn = nullptr;
  void SetUp() override {
    InetFixture::SetUp();
    ASSERT_TRUE(py.Start(kWsScript)) << py.log();
    HINTERNET s = Open();
    conn = Connect(s, py.port());
  }
  // Upgrades a request for `path`; the status of the handshake answer out.
  HINTERNET Upgrade(const char* path, HINTERNET* req, DWORD* status) {
    *req = Req(conn, "GET", path);
    // Has to come before the send, since it turns the plain GET into a handshake.
    EXPECT_TRUE(InternetSetOptionA(*req, INTERNET_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0));
    EXPECT_EQ(Call(rec, [&] { return HttpSendRequestW(*req, nullptr, 0, nullptr, 0); }), 0u);
    DWORD st = 0, len = sizeof st;
    EXPECT_TRUE(HttpQueryInfoW(*req, 0x20000013, &st, &len, nullptr));
    *status = st;
    // Also called after a refusal, where it returns null and the caller reads the last error. The
    // context is the recorder's address because the callback casts it back and uses it unchecked.
    HINTERNET ws = HttpWebSocketCompleteUpgrade(*req, rec.ctx());
    if (ws) handles.push_back(ws);
    return ws;
  }
  std::string Receive(HINTERNET ws, WINHTTP_WEB_SOCKET_BUFFER_TYPE* last, size_t bufSize = 4096) {
    std::string msg;
    // The bound keeps a server that sends fragments without end from hanging the test.
    for (int i = 0; i < 10000; ++i) {
      std::string buf(bufSize, '\0');
      DWORD n = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE t{};
      // The lambda hands out addresses of locals, which works because Call waits for a pending
      // receive before they go out of scope.
      DWORD e = Call(rec, [&] { return HttpWebSocketReceive(ws, buf.data(), (DWORD)buf.size(), &n, &t); });
      EXPECT_EQ(e, 0u);
      // On an error *last keeps its earlier value.
      if (e) break;
      msg.append(buf.data(), n);
      *last = t;
      // A fragment type means more of the message follows. A whole message, its last piece and a
      // close all end the loop.
      if (t != WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE && t != WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE)
        break;
    }
    return msg;
  }
  DWORD Send(HINTERNET ws, WINHTTP_WEB_SOCKET_BUFFER_TYPE t, const std::string& data) {
    return Call(rec, [&] { return HttpWebSocketSend(ws, t, (PVOID)data.data(), (DWORD)data.size()); });
  }
};

TEST_F(WinInetWebSocket, EchoMessagesOfEveryLengthForm) {
  HINTERNET req;
  DWORD status;
  HINTERNET ws = Upgrade("/echo", &req, &status);
  ASSERT_NE(ws, nullptr) << py.log();
  EXPECT_EQ(status, 101u);
  WINHTTP_WEB_SOCKET_BUFFER_TYPE t;
  // A WebSocket frame writes its length in one of three forms: up to 125 in the first field, up to
  // 65535 in 16 bits, beyond that in 64. These sizes take one each, and 70000 bytes need at least
  // 18 receives of 4096.
  for (size_t n : {10u, 300u, 70000u}) {
    std::string m;
    // 4096 is no multiple of 26, so swapped buffers would break the run of letters.
    for (size_t i = 0; i < n; ++i) m += (char)('a' + i % 26);
    ASSERT_EQ(Send(ws, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, m), 0u);
    EXPECT_EQ(Receive(ws, &t), m) << n;
    EXPECT_EQ(t, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE);
  }
  // A message sent in fragments comes back whole; a small buffer gets it in pieces.
  ASSERT_EQ(Send(ws, WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE, "ab"), 0u);
  // An empty fragment in the middle must neither end the message nor add to it.
  ASSERT_EQ(Send(ws, WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE, ""), 0u);
  ASSERT_EQ(Send(ws, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, "cdefg"), 0u);
  // Seven bytes do not fit into three, so at least three receives are joined, and only the last
  // may carry the message type.
  EXPECT_EQ(Receive(ws, &t, 3), "abcdefg");
  EXPECT_EQ(t, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE);
  // The request handle reads the message payloads as a stream.
  ASSERT_EQ(Send(ws, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, "streamed"), 0u);
  DWORD avail = 0;
  ASSERT_EQ(Call(rec, [&] { return InternetQueryDataAvailable(req, &avail, 0, 0); }), 0u);
  // The count is the payload's 8 bytes, without frame header.
  EXPECT_EQ(avail, 8u);
  char buf[16];
  DWORD n = 0;
  ASSERT_EQ(Call(rec, [&] { return InternetReadFile(req, buf, sizeof buf, &n); }), 0u);
  EXPECT_EQ(std::string(buf, n), "streamed");
  // Close handshake.
  EXPECT_EQ(Call(rec, [&] { return HttpWebSocketShutdown(ws, 1000, nullptr, 0); }), 0u);
  // Shutdown ends only the sending side, so this send fails at once while the close below can
  // still finish the handshake.
  EXPECT_EQ(Send(ws, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, "late"), ERROR_INVALID_OPERATION);
  EXPECT_EQ(Call(rec, [&] { return HttpWebSocketClose(ws, 1000, nullptr, 0); }), 0u);
  USHORT cs = 0;
  DWORD used = 0;
  char reason[128];
  ASSERT_TRUE(HttpWebSocketQueryCloseStatus(ws, &cs, reason, sizeof reason, &used));
  EXPECT_EQ(cs, 1000);
}

TEST_F(WinInetWebSocket, PingsAreAnswered) {
  HINTERNET req;
  DWORD status;
  HINTERNET ws = Upgrade("/ping", &req, &status);
  ASSERT_NE(ws, nullptr);
  WINHTTP_WEB_SOCKET_BUFFER_TYPE t;
  ASSERT_EQ(Send(ws, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, "after ping"), 0u);
  // The server pings before it echoes, so Receive has to pass over the ping: handed out as data,
  // it would show up in place of this text.
  EXPECT_EQ(Receive(ws, &t), "after ping");
}

TEST_F(WinInetWebSocket, ServerCloseIsReported) {
  DWORD status;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE t;
  HINTERNET req2;
  HINTERNET ws2 = Upgrade("/close", &req2, &status);
  ASSERT_NE(ws2, nullptr);
  USHORT cs = 0;
  DWORD used = 0;
  char reason[128];
  Receive(ws2, &t);
  // The server's close arrives as a successful receive with its own type, not as an error.
  EXPECT_EQ(t, WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
  ASSERT_TRUE(HttpWebSocketQueryCloseStatus(ws2, &cs, reason, sizeof reason, &used));
  EXPECT_EQ(cs, 1001);
  // The reason is measured by used, so no terminating null is relied on.
  EXPECT_EQ(std::string(reason, used), "bye");
  EXPECT_EQ(Call(rec, [&] { return HttpWebSocketClose(ws2, 1000, nullptr, 0); }), 0u);
}

TEST_F(WinInetWebSocket, RefusedUpgradeGivesNoSocket) {
  HINTERNET req;
  DWORD status;
  HINTERNET ws = Upgrade("/missing", &req, &status);
  EXPECT_EQ(ws, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_OPERATION);
  EXPECT_EQ(status, 404u);
  Response body;
  // The refusal is an ordinary HTTP answer, and its body stays readable on the request handle
  // after the failed upgrade.
  ReadAll(req, &body);
  EXPECT_EQ(body.body, "no socket here");
}

TEST_F(WinInetWebSocket, ClosingTheSocketHandleWhileAReceivePendsIsSilent) {
  HINTERNET req;
  DWORD status;
  HINTERNET ws = Upgrade("/echo", &req, &status);
  ASSERT_NE(ws, nullptr);
  char buf[16];
  DWORD n = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE t;
  // Called directly, since Call would wait for a completion that does not come: the server sends
  // nothing until it is sent something.
  ASSERT_FALSE(HttpWebSocketReceive(ws, buf, sizeof buf, &n, &t));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  size_t before = rec.events().size();
  Close(ws);
  // Gives a late notice from another thread time to arrive; without the pause the loop could pass
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (size_t i = before; i < rec.events().size(); ++i) EXPECT_NE(rec.events()[i].handle, ws);
}

}  // namespace

namespace {

// A server that closes right after the handshake: by the time the caller
// asks for the socket, the engine may have read the close frame and the end
// of the connection already (it always has here, after the pause). The
// upgrade still gives a socket, which reports the server's close, also as a
// second upgrade on a connection whose first socket stays open.
TEST_F(WinInetWebSocket, UpgradeAfterTheServerClosedStillGivesTheSocket) {
  HINTERNET req1;
  DWORD status = 0;
  HINTERNET ws1 = Upgrade("/ping", &req1, &status);
  ASSERT_NE(ws1, nullptr);
  for (int round = 0; round < 3; ++round) {
    // Upgrade is not used here, because the pause has to fall between the handshake answer and the
    // completing call.
    HINTERNET req = Req(conn, "GET", "/close");
    ASSERT_TRUE(InternetSetOptionA(req, INTERNET_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0));
    ASSERT_EQ(Call(rec, [&] { return HttpSendRequestW(req, nullptr, 0, nullptr, 0); }), 0u);
    DWORD st = 0, len = sizeof st;
    ASSERT_TRUE(HttpQueryInfoW(req, 0x20000013, &st, &len, nullptr));
    EXPECT_EQ(st, 101u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HINTERNET ws = HttpWebSocketCompleteUpgrade(req, rec.ctx());
    ASSERT_NE(ws, nullptr) << "round " << round << " error " << GetLastError();
    handles.push_back(ws);
    WINHTTP_WEB_SOCKET_BUFFER_TYPE t{};
    Receive(ws, &t);
    EXPECT_EQ(t, WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
    USHORT cs = 0;
    DWORD used = 0;
    char reason[128];
    ASSERT_TRUE(HttpWebSocketQueryCloseStatus(ws, &cs, reason, sizeof reason, &used));
    EXPECT_EQ(cs, 1001);
    EXPECT_EQ(std::string(reason, used), "bye");
    EXPECT_EQ(Call(rec, [&] { return HttpWebSocketClose(ws, 1000, nullptr, 0); }), 0u);
    // A second upgrade of the same request is refused.
    EXPECT_EQ(HttpWebSocketCompleteUpgrade(req, rec.ctx()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_OPERATION);
  }
  // The first socket still works.
  WINHTTP_WEB_SOCKET_BUFFER_TYPE t{};
  // Sent after three other sockets came and went on the same connection handle, so closing those
  // must not have touched this one.
  ASSERT_EQ(Send(ws1, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, "still here"), 0u);
  EXPECT_EQ(Receive(ws1, &t), "still here");
}

}  // namespace
