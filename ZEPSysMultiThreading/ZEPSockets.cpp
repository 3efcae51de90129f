// TCP client sockets and the free-local-port query.
#include "ZEPSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Opens a TCP connection by resolving the host and trying its addresses in turn, each on a fresh
// non-blocking socket, until one connects; that descriptor goes back to blocking mode and is kept
// in fd_, where -1 means none. Failures stay errno values until the end of Connect, which turns
// the last one into a Win32 code. The limit below applies per address, so three silent addresses
// can hold the caller for about 90 seconds.
const int kConnectTimeoutMs = 30000;

DWORD Win32FromSocketErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ECONNABORTED:
    case ECONNRESET:
      return ERROR_CONNECTION_ABORTED;
    default:
      return KT7Win32ErrorFromErrno(err);
  }
}

// Connects `fd` (non-blocking) to `addr`, waiting at most the time-out.
// 0, or an errno value.
int ConnectOne(int fd, const sockaddr* addr, socklen_t len) {
  if (connect(fd, addr, len) == 0) return 0;
  // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on in the
  // background, and the socket turns writable when it ends.
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = poll(&p, 1, kConnectTimeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return ETIMEDOUT;
  if (rc < 0) return errno;
  int soerr = 0;
  socklen_t sl = sizeof(soerr);
  // Writable means only that the attempt ended; SO_ERROR tells how, 0 for connected or, say,
  // ECONNREFUSED.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return errno;
  return soerr;
}
}  // namespace

ZEPSockets::ZEPSockets(int socket, ZEPISysSockProtocols* connector) : fd_(socket), connector_(connector) {}

ZEPSockets::~ZEPSockets() { Close(); }

int ZEPSockets::Connect(int port, const char* host) {
  Close();
  if (!host || !*host || port < 1 || port > 65535) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  std::snprintf(service, sizeof(service), "%d", port);
  addrinfo* list = nullptr;
  if (getaddrinfo(host, service, &hints, &list) != 0 || !list) {
    if (list) freeaddrinfo(list);
    SetLastError(ERROR_NOT_FOUND);
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int err = ConnectOne(fd, ai->ai_addr, ai->ai_addrlen);
    if (err == 0) {
      // Back to blocking mode for the socket's users.
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      fd_ = fd;
      freeaddrinfo(list);
      return 0;
    }
    // Only the last failure is reported: one address refused and the next timed out gives
    // ERROR_TIMEOUT.
    lastErr = err;
    ::close(fd);
  }
  freeaddrinfo(list);
  DWORD w = Win32FromSocketErrno(lastErr);
  SetLastError(w);
  return HRESULT_FROM_WIN32(w);
}

int ZEPSockets::Close() {
  if (fd_ < 0) return 1;
  ::close(fd_);
  // The reset lets the destructor or Connect call Close again without closing a descriptor number
  // that has since been reused.
  fd_ = -1;
  return 0;
}

int QVNSysNetstatInfo::GetLocalFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;  // the system picks a free port
  int port = 0;
  socklen_t len = sizeof(a);
  // getsockname overwrites the zero port with the one bind chose, in network byte order.
  if (bind(fd, (sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0) port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}
