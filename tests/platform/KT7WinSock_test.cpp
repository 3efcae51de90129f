// The Winsock layer: error numbers, time-outs, SIGPIPE, close-on-exec,
// waits on descriptors past the fd_set limit.
#include "KT7WinSock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "KT7Wait.h"

namespace {

// A listening socket on 127.0.0.1 (port chosen by the system).
struct Listener {
  // The -1 marks "no socket", and the destructor then skips the close.
  int fd = -1;
  int port = 0;
  // The port is left at 0, so the system picks a free one, and getsockname reads it back.
  // Connections complete in the backlog, so a test can connect without anyone calling accept.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  sockaddr_in Address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
};

// Goes through the layer's own calls, so a test that connects exercises them too. On failure the
// socket is closed here; on success the caller owns it and must close it.
SOCKET ConnectTo(const sockaddr_in& a) {
  SOCKET s = kt7wsa::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  if (kt7wsa::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

TEST(WinSockErrors, ErrnoMapsToWinsockNumbers) {
  struct Case {
    int err;
    int wsa;
  };
  // The Winsock side is written as plain numbers, so a wrong constant in the header would show up
  // too. Several system errors may share one number: EPIPE and ESHUTDOWN both give 10058.
  const Case cases[] = {
      {0, 0},
      {ECONNREFUSED, 10061},
      {ECONNRESET, 10054},
      {ETIMEDOUT, 10060},
      {ENOTCONN, 10057},
      {EPIPE, 10058},
      {ESHUTDOWN, 10058},
      {ECONNABORTED, 10053},
      {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065},
      {EADDRNOTAVAIL, 10049},
      {EADDRINUSE, 10048},
      {EINTR, 10004},
      {EWOULDBLOCK, 10035},
      {EAGAIN, 10035},
      {EINPROGRESS, 10036},
      {EBADF, 10009},
      {ENOTSOCK, 10038},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {EAFNOSUPPORT, 10047},
      {EISCONN, 10056},
      {ENOMEM, 8},
      {EDOM, WSASYSCALLFAILURE},  // unknown: still a failure
  };
  for (const Case& c : cases) EXPECT_EQ(KT7WsaErrorFromErrno(c.err), c.wsa) << "errno " << c.err;
  EXPECT_STREQ(KT7WsaErrorText(10061), "Connection refused");
  EXPECT_STRNE(KT7WsaErrorText(123456), "");
}

TEST(WinSockErrors, ResolverResultsMapToWinsockNumbers) {
  EXPECT_EQ(KT7WsaErrorFromResolver(0, 0), 0);
  EXPECT_EQ(KT7WsaErrorFromResolver(EAI_NONAME, 0), WSAHOST_NOT_FOUND);
  EXPECT_EQ(KT7WsaErrorFromResolver(EAI_AGAIN, 0), WSATRY_AGAIN);
  EXPECT_EQ(KT7WsaErrorFromResolver(EAI_FAIL, 0), WSANO_RECOVERY);
  EXPECT_EQ(KT7WsaErrorFromResolver(EAI_FAMILY, 0), WSAEAFNOSUPPORT);
  // The second argument counts when the resolver says EAI_SYSTEM, which means that the real cause
  // is in errno.
  EXPECT_EQ(KT7WsaErrorFromResolver(EAI_SYSTEM, ECONNREFUSED), WSAECONNREFUSED);
  EXPECT_EQ(WSAHOST_NOT_FOUND, 11001);
}

TEST(WinSockErrors, LastErrorIsPerThread) {
  WSASetLastError(10061);
  // The -1 makes sure that the 0 seen later was really read in the new thread: a fresh thread
  // starts without an error, and what it sets stays its own.
  int seen = -1;
  std::thread t([&] {
    seen = WSAGetLastError();
    WSASetLastError(10054);
  });
  t.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(WSAGetLastError(), 10061);
}

TEST(WinSockStartup, StartupAndCleanupSucceed) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 0));
  // The version asked for is echoed in wVersion, while wHighVersion names the highest one
  // supported, whatever was asked.
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), nullptr), WSAEFAULT);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST(WinSockFamilies, WindowsNumbersMapToSystemFamilies) {
  EXPECT_EQ(KT7WsaFamilyFromWindows(0), AF_UNSPEC);
  EXPECT_EQ(KT7WsaFamilyFromWindows(2), AF_INET);
  // IPv6 is 23 on Windows but 10 on Linux, so numbers cannot be passed through unchanged. An
  // unknown family gives -1, which is what family 7 puts into the hints below.
  EXPECT_EQ(KT7WsaFamilyFromWindows(23), AF_INET6);
  EXPECT_EQ(KT7WsaFamilyFromWindows(10), -1);  // the system's own AF_INET6 is no Windows family
  EXPECT_EQ(KT7WsaFamilyToWindows(AF_INET6), 23);
  EXPECT_EQ(KT7WsaFamilyToWindows(AF_INET), 2);

  addrinfo hints{};
  hints.ai_family = KT7WsaFamilyFromWindows(7);
  hints.ai_socktype = SOCK_STREAM;
  // The made-up pointer shows that a failing call sets the result to null; without that, a caller
  // could free or follow an old value.
  addrinfo* list = reinterpret_cast<addrinfo*>(1);
  EXPECT_EQ(kt7wsa::getaddrinfo("127.0.0.1", "80", &hints, &list), WSAEAFNOSUPPORT);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST(WinSockResolver, NamesAndFailures) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  ASSERT_EQ(kt7wsa::getaddrinfo("127.0.0.1", "8080", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port), 8080);
  kt7wsa::freeaddrinfo(list);
  // A name where only a numeric address is allowed: not found, without
  // asking any name server.
  hints.ai_flags = AI_NUMERICHOST;
  EXPECT_EQ(kt7wsa::getaddrinfo("not-an-address", "80", &hints, &list), WSAHOST_NOT_FOUND);
  EXPECT_STREQ(kt7wsa::gai_strerror(WSAHOST_NOT_FOUND), "No such host is known");
}

TEST(WinSockTimeouts, MillisecondsBecomeTimevals) {
  // Whole seconds are split off and the rest is scaled to microseconds: 1500 gives 1 s, and the
  // remaining 500 ms become 500000.
  timeval tv = KT7WsaTimevalFromMs(1500);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  tv = KT7WsaTimevalFromMs(0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  tv = KT7WsaTimevalFromMs(999);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 999000);
}

TEST(WinSockTimeouts, ReceiveTimeOutGivesWSAETIMEDOUT) {
  Listener l;
  SOCKET s = ConnectTo(l.Address());
  ASSERT_NE(s, INVALID_SOCKET);
  // Winsock takes this option as a DWORD of milliseconds where the system wants a timeval. The
  // layer converts both ways, and the direct system call below shows the stored form, 200000
  // microseconds.
  DWORD ms = 200;
  ASSERT_EQ(kt7wsa::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  DWORD back = 0;
  int len = sizeof back;
  ASSERT_EQ(kt7wsa::getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back, 200u);
  timeval raw{};
  socklen_t rl = sizeof raw;
  ::getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &raw, &rl);
  EXPECT_EQ(raw.tv_sec, 0);
  EXPECT_EQ(raw.tv_usec, 200000);

  auto t0 = std::chrono::steady_clock::now();
  char c;
  // The system reports an expired receive time-out with the same errno as an empty non-blocking
  // socket. The layer must tell them apart: WSAETIMEDOUT here, WSAEWOULDBLOCK in the non-blocking
  // test below.
  EXPECT_EQ(kt7wsa::recv(s, &c, 1, 0), SOCKET_ERROR);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  // The lower bound leaves 50 ms of slack below the 200 set, and the upper one allows for a busy
  // machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // A timed-out option of the wrong size is refused.
  EXPECT_EQ(kt7wsa::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), 2), SOCKET_ERROR);
  EXPECT_EQ(closesocket(s), 0);
}

TEST(WinSockCalls, RefusedConnectAndUnconnectedReceive) {
  sockaddr_in a;
  {
    Listener l;
    // The address is copied out before the listener's destructor closes its socket, which frees
    // the port.
    a = l.Address();
  }  // closed: nothing listens there now
  SOCKET s = kt7wsa::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(kt7wsa::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(s);

  s = kt7wsa::socket(AF_INET, SOCK_STREAM, 0);
  char c;
  EXPECT_EQ(kt7wsa::recv(s, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  // The valid ways to shut down are 0, 1 and 2, so 7 must be refused as an argument.
  EXPECT_EQ(kt7wsa::shutdown(s, 7), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(s);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(WinSockCalls, SocketsAreClosedOnExec) {
  SOCKET s = kt7wsa::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
  closesocket(s);
}

TEST(WinSockCalls, SendToAClosedPeerRaisesNoSignal) {
  // The default action of SIGPIPE would end this test process.
  signal(SIGPIPE, SIG_DFL);
  Listener l;
  SOCKET s = ConnectTo(l.Address());
  ASSERT_NE(s, INVALID_SOCKET);
  int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ::close(peer);
  char block[4096] = {0};
  int rc = 0;
  // The peer's reset arrives after a send or two.
  kt7test::WaitUntil([&] { return (rc = kt7wsa::send(s, block, sizeof block, 0)) == SOCKET_ERROR; },
                     "a send fails on the reset connection");
  ASSERT_EQ(rc, SOCKET_ERROR);
  int err = WSAGetLastError();
  // Either error is right, depending on whether the send meets the reset itself or a connection
  // already marked as closed.
  EXPECT_TRUE(err == WSAESHUTDOWN || err == WSAECONNRESET) << err;
  closesocket(s);
}

TEST(WinSockCalls, PendingBytesAndNonBlockingMode) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The 99 shows that the call really writes its result, even when the count is 0.
  ULONG pending = 99;
  EXPECT_EQ(ioctlsocket(pair[0], FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0u);
  ASSERT_EQ(kt7wsa::send(pair[1], "hello", 5, 0), 5);
  EXPECT_EQ(ioctlsocket(pair[0], FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 5u);
  char buf[8];
  EXPECT_EQ(kt7wsa::recv(pair[0], buf, sizeof buf, 0), 5);
  ULONG on = 1;
  EXPECT_EQ(ioctlsocket(pair[0], FIONBIO, &on), 0);
  EXPECT_EQ(kt7wsa::recv(pair[0], buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(ioctlsocket(pair[0], 0x1234, &on), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(pair[0]);
  closesocket(pair[1]);
}

// Descriptors past 1,023 do not fit an fd_set bitmap; the waits here must
// still work for them.
TEST(WinSockWaits, SelectAndPollTakeHighDescriptors) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2100) {
    // A process may raise its soft limit up to the hard one without special rights. The 2100
    // leaves room above descriptor 2000, used below.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2100);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit too low";
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SOCKET high = 2000;
  // dup2 puts the socket at exactly this number, and the original is then closed, so the high
  // descriptor is the one left for this end.
  ASSERT_EQ(dup2(pair[0], high), high);
  ::close(pair[0]);

  kt7wsa::fd_set rs;
  kt7wsa::FdZero(&rs);
  kt7wsa::FdSet(high, &rs);
  timeval tv{0, 50000};
  // The first argument is 0, so the wait has to take its descriptors from the sets. On a time-out
  // the set comes back without the socket, and for that reason it is filled again before the next
  // select.
  EXPECT_EQ(kt7wsa::select(0, &rs, nullptr, nullptr, &tv), 0);  // nothing yet
  EXPECT_FALSE(kt7wsa::FdIsSet(high, &rs));

  WSAPOLLFD p{high, POLLIN, 0};
  EXPECT_EQ(WSAPoll(&p, 1, 20), 0);
  ASSERT_EQ(kt7wsa::send(pair[1], "x", 1, 0), 1);
  EXPECT_EQ(WSAPoll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLIN);

  kt7wsa::FdZero(&rs);
  kt7wsa::FdSet(high, &rs);
  kt7wsa::fd_set ws;
  kt7wsa::FdZero(&ws);
  kt7wsa::FdSet(high, &ws);
  // The count adds up the members of both sets, so one socket that is readable and writable gives
  // 2. No time-out is given, but the waiting byte makes the call return at once.
  EXPECT_EQ(kt7wsa::select(0, &rs, &ws, nullptr, nullptr), 2);  // readable and writable
  EXPECT_TRUE(kt7wsa::FdIsSet(high, &rs));
  EXPECT_TRUE(kt7wsa::FdIsSet(high, &ws));

  // No socket at all is refused, as Winsock does.
  kt7wsa::FdZero(&rs);
  EXPECT_EQ(kt7wsa::select(0, &rs, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(high);
  closesocket(pair[1]);
}

// Once the standard input is closed, a new socket may get descriptor 0:
// it is a socket like any other, not "no socket".
TEST(WinSockCalls, DescriptorZeroIsARealSocket) {
  // The listener must exist before descriptor 0 is closed: the system hands out the lowest free
  // number, and the listener would take it otherwise.
  Listener l;
  ::close(0);
  SOCKET s = kt7wsa::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(s, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  sockaddr_in a = l.Address();
  EXPECT_EQ(kt7wsa::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(kt7wsa::send(s, "ok", 2, 0), 2);
  EXPECT_EQ(closesocket(s), 0);
}

}  // namespace
