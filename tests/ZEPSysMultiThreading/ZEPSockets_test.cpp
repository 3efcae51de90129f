// TCP client socket and free-port query, against listeners on loopback.
#include "ZEPSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {
// A listening socket on 127.0.0.1 at a system-chosen port.
struct Listener {
  // -1 marks that no socket is open, and port stays 0 if any setup step fails, so tests check port
  // before using it.
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The zeroed address asks for port 0, which lets the system choose; getsockname then
    // overwrites it with the port really assigned. The backlog of 4 lets a client connect before
    // accept is called, which these single-threaded tests depend on.
    if (bind(fd, (sockaddr*)&a, sizeof(a)) == 0 && listen(fd, 4) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};
}  // namespace

TEST(QVNSysNetstatInfo, GivesAPortThatCanBeBound) {
  int port = QVNSysNetstatInfo::GetLocalFreePort();
  ASSERT_GT(port, 0);
  ASSERT_LE(port, 65535);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  EXPECT_EQ(bind(fd, (sockaddr*)&a, sizeof(a)), 0) << std::strerror(errno);
  close(fd);
}

TEST(ZEPSockets, ConnectsToAListeningLoopbackSocket) {
  Listener l;
  ASSERT_GT(l.port, 0);
  // The listener is IPv4 only, so "localhost" passes only if the connection ends up at 127.0.0.1.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    ZEPSockets s(-1, nullptr);
    ASSERT_EQ(s.Connect(l.port, host), 0) << host;
    ASSERT_GE(s.GetSocket(), 0);
    EXPECT_TRUE(fcntl(s.GetSocket(), F_GETFD) & FD_CLOEXEC);
    // The read below depends on this: in blocking mode it waits for the server's byte instead of
    // failing when the byte has not arrived yet.
    EXPECT_FALSE(fcntl(s.GetSocket(), F_GETFL) & O_NONBLOCK) << "handed out in blocking mode";
    int peer = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // The connection works: a byte written by the server arrives.
    ASSERT_EQ(write(peer, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(s.GetSocket(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(peer);
    // Close gives 0 when it closed a socket and 1 when there was none; in between, GetSocket must
    // already report -1.
    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(s.GetSocket(), -1);
    EXPECT_EQ(s.Close(), 1) << "nothing left to close";
  }
}

TEST(ZEPSockets, ClosedPortFailsCleanly) {
  int port;
  {
    Listener l;  // take a port, then free it: nobody listens there now
    port = l.port;
  }
  ASSERT_GT(port, 0);
  ZEPSockets s;
  // The result carries the error wrapped as an HRESULT, while the last error holds the plain code,
  // so it is read before other calls can change it.
  EXPECT_EQ(s.Connect(port, "127.0.0.1"), HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CONNECTION_REFUSED);
  EXPECT_EQ(s.GetSocket(), -1);
}

TEST(ZEPSockets, BadArgumentsAreRefused) {
  ZEPSockets s;
  EXPECT_EQ(s.Connect(80, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(s.Connect(80, ""), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  // Ports 0 and 65536 lie just outside the accepted range of 1 to 65535.
  EXPECT_EQ(s.Connect(0, "127.0.0.1"), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(s.Connect(65536, "127.0.0.1"), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
}

TEST(ZEPSockets, ReconnectClosesThePreviousSocket) {
  Listener l;
  ZEPSockets s;
  ASSERT_EQ(s.Connect(l.port, "127.0.0.1"), 0);
  int first = s.GetSocket();
  // Accepted before the second Connect, so that peer is certainly the far end of the first
  // connection.
  int peer = accept(l.fd, nullptr, nullptr);
  ASSERT_EQ(s.Connect(l.port, "127.0.0.1"), 0);
  // The first connection was closed: its peer reads end-of-stream.
  char c;
  // Zero means end-of-stream. If the first socket were still open, this read would block, as
  // nothing is ever written to it.
  EXPECT_EQ(read(peer, &c, 1), 0);
  close(peer);
  (void)first;
}
