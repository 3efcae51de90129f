// Winsock over POSIX sockets: error numbers, time-outs in milliseconds,
// readiness waits over poll.
#include "KT7WinSock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// One last error per thread. Failing calls store it through Fail, and a successful socket call
// leaves the old number in place, so it means something only right after a failure. getaddrinfo is
// the exception: it stores 0 when it succeeds.
thread_local int t_wsaError = 0;

// One row serves two searches: by err when a system error is translated, and by wsa when a text is
// wanted. Both take the first match, so the order of rows matters where numbers repeat.
struct ErrorEntry {
  int err;  // errno, or 0 for entries that only give a text
  int wsa;
  const char* text;
};

// errno and Winsock numbers side by side. The first entry of a Winsock
// number gives its text.
const ErrorEntry kErrors[] = {
    {EINTR, WSAEINTR, "Interrupted function call"},
    {EBADF, WSAEBADF, "Bad file handle"},
    {EACCES, WSAEACCES, "Permission denied"},
    {EPERM, WSAEACCES, "Permission denied"},
    {EFAULT, WSAEFAULT, "Bad address"},
    {EINVAL, WSAEINVAL, "Invalid argument"},
    {EMFILE, WSAEMFILE, "Too many open sockets"},
    {ENFILE, WSAEMFILE, "Too many open sockets"},
    {EWOULDBLOCK, WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {EAGAIN, WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {EINPROGRESS, WSAEINPROGRESS, "Operation now in progress"},
    {EALREADY, WSAEALREADY, "Operation already in progress"},
    {ENOTSOCK, WSAENOTSOCK, "Socket operation on nonsocket"},
    {EDESTADDRREQ, WSAEDESTADDRREQ, "Destination address required"},
    {EMSGSIZE, WSAEMSGSIZE, "Message too long"},
    {EPROTOTYPE, WSAEPROTOTYPE, "Protocol wrong type for socket"},
    {ENOPROTOOPT, WSAENOPROTOOPT, "Bad protocol option"},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT, "Protocol not supported"},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT, "Socket type not supported"},
    {EOPNOTSUPP, WSAEOPNOTSUPP, "Operation not supported"},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT, "Protocol family not supported"},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT, "Address family not supported by protocol family"},
    {EADDRINUSE, WSAEADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {ENETDOWN, WSAENETDOWN, "Network is down"},
    {ENETUNREACH, WSAENETUNREACH, "Network is unreachable"},
    {ENETRESET, WSAENETRESET, "Network dropped connection on reset"},
    {ECONNABORTED, WSAECONNABORTED, "Software caused connection abort"},
    {ECONNRESET, WSAECONNRESET, "Connection reset by peer"},
    {ENOBUFS, WSAENOBUFS, "No buffer space available"},
    {EISCONN, WSAEISCONN, "Socket is already connected"},
    {ENOTCONN, WSAENOTCONN, "Socket is not connected"},
    {ESHUTDOWN, WSAESHUTDOWN, "Cannot send after socket shutdown"},
    {EPIPE, WSAESHUTDOWN, "Cannot send after socket shutdown"},
    {ETOOMANYREFS, WSAETOOMANYREFS, "Too many references"},
    {ETIMEDOUT, WSAETIMEDOUT, "Connection timed out"},
    {ECONNREFUSED, WSAECONNREFUSED, "Connection refused"},
    {ELOOP, WSAELOOP, "Cannot translate name"},
    {ENAMETOOLONG, WSAENAMETOOLONG, "Name too long"},
    {EHOSTDOWN, WSAEHOSTDOWN, "Host is down"},
    {EHOSTUNREACH, WSAEHOSTUNREACH, "No route to host"},
    {ENOTEMPTY, WSAENOTEMPTY, "Directory not empty"},
    {EUSERS, WSAEUSERS, "User quota exceeded"},
    {EDQUOT, WSAEDQUOT, "Disk quota exceeded"},
    {ESTALE, WSAESTALE, "Stale file handle reference"},
    {EREMOTE, WSAEREMOTE, "Item is remote"},
    {ENOMEM, WSA_NOT_ENOUGH_MEMORY, "Insufficient memory available"},
    {0, WSA_INVALID_PARAMETER, "One or more parameters are invalid"},
    {0, WSAVERNOTSUPPORTED, "Winsock version out of range"},
    {0, WSANOTINITIALISED, "Successful WSAStartup not yet performed"},
    {0, WSASYSCALLFAILURE, "System call failure"},
    {0, WSATYPE_NOT_FOUND, "Class type not found"},
    {0, WSAHOST_NOT_FOUND, "No such host is known"},
    {0, WSATRY_AGAIN, "This is usually a temporary error during hostname resolution"},
    {0, WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup"},
    {0, WSANO_DATA, "The requested name is valid, but no data of the requested type was found"},
};

// Takes an errno value, not a Winsock number, and gives SOCKET_ERROR so that a caller can record
// the error and return in one statement.
int Fail(int err) {
  t_wsaError = KT7WsaErrorFromErrno(err);
  return SOCKET_ERROR;
}

// A descriptor whose flags cannot be read counts as non-blocking, so callers then report the plain
// error instead of a time-out.
bool IsBlocking(SOCKET s) {
  int flags = fcntl(s, F_GETFL);
  return flags >= 0 && !(flags & O_NONBLOCK);
}

// The monotonic clock keeps a change of the system time from stretching or cutting short a wait in
// progress.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll that resumes after a signal with the time that is left.
int PollResumed(pollfd* fds, nfds_t count, int timeoutMs) {
  // The deadline is fixed before the first poll, so repeated signals cannot lengthen the wait: 500
  // ms interrupted after 200 ms goes on with 300. A negative time-out has no deadline and is
  // passed on unchanged.
  int64_t deadline = timeoutMs >= 0 ? NowMs() + timeoutMs : 0;
  for (;;) {
    int rc = ::poll(fds, count, timeoutMs);
    if (rc >= 0 || errno != EINTR) return rc;
    if (timeoutMs >= 0) {
      int64_t left = deadline - NowMs();
      // Once the deadline has passed this must be 0, since a negative number would make poll wait
      // without limit. The last poll with 0 still picks up a socket that became ready meanwhile.
      timeoutMs = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

// A socket time-out option as milliseconds (-1: none).
int SocketTimeoutMs(SOCKET s, int name) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(s, SOL_SOCKET, name, &tv, &len) != 0) return -1;
  // A zero timeval means "no time-out" for the socket option, but 0 would make poll return at
  // once, hence -1.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return -1;
  // Rounds up, so that 1 microsecond becomes 1 ms and not 0, which would turn a short wait into
  // none.
  int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// Errors come back as the result itself and are not stored for WSAGetLastError. No state is kept,
// so the other calls here work whether or not this one was made.
extern "C" int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  // The major version is in the low byte and the minor in the high byte: 0x0202 is 2.2 and 0x0101
  // is 1.1.
  BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
  BYTE minor = static_cast<BYTE>(versionRequested >> 8);
  if (major == 0) return WSAVERNOTSUPPORTED;
  // A request above 2.2 is answered with 2.2 and still succeeds; a lower one such as 1.1 is
  // granted as asked.
  if (major > 2 || (major == 2 && minor > 2)) {
    major = 2;
    minor = 2;
  }
  data->wVersion = MAKEWORD(major, minor);
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "KT7 sockets over POSIX");
  std::strcpy(data->szSystemStatus, "Running");
  return 0;
}

extern "C" int WSACleanup(void) { return 0; }

extern "C" int WSAGetLastError(void) { return t_wsaError; }

extern "C" void WSASetLastError(int error) { t_wsaError = error; }

extern "C" int closesocket(SOCKET s) {
  // A negative number is reported as not a socket without calling close. A non-negative number
  // that is not open gets WSAEBADF from the errno table instead.
  if (s < 0) return Fail(ENOTSOCK);
  // The descriptor is gone after close whatever it reports (an interrupted
  // close must not be repeated: the number may already be reused).
  if (::close(s) != 0 && errno != EINTR) return Fail(errno);
  return 0;
}

extern "C" int ioctlsocket(SOCKET s, long cmd, ULONG* argp) {
  if (!argp) return Fail(EFAULT);
  if (cmd == static_cast<long>(FIONREAD)) {
    // The system call writes an int, so it gets a local one and the caller's ULONG is then
    // assigned whole, whatever its width.
    int pending = 0;
    if (::ioctl(s, FIONREAD, &pending) != 0) return Fail(errno);
    *argp = pending > 0 ? static_cast<ULONG>(pending) : 0;
    return 0;
  }
  if (cmd == static_cast<long>(FIONBIO)) {
    // The flags are read first so that only O_NONBLOCK changes and the other status flags survive.
    // IsBlocking reads this same flag later to tell a time-out from "would block".
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) return Fail(errno);
    flags = *argp ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(s, F_SETFL, flags) != 0) return Fail(errno);
    return 0;
  }
  return Fail(EINVAL);
}

// The array goes to poll as it is, so revents is filled in place. A null array is accepted only
// with a count of 0, and every negative time-out becomes -1, a wait without limit.
extern "C" int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout) {
  if (!fds && count) return Fail(EFAULT);
  int rc = PollResumed(fds, count, timeout < 0 ? -1 : timeout);
  return rc < 0 ? Fail(errno) : rc;
}

int KT7WsaErrorFromErrno(int err) {
  // Without this test 0 would match the text-only rows, whose err is 0, and success would turn
  // into WSA_INVALID_PARAMETER.
  if (err == 0) return 0;
  for (const ErrorEntry& e : kErrors)
    if (e.err == err) return e.wsa;
  return WSASYSCALLFAILURE;
}

// Does the same as Fail but returns the Winsock number itself, for callers that hand the error on.
int KT7WsaSetLastErrorFromErrno(int err) {
  t_wsaError = KT7WsaErrorFromErrno(err);
  return t_wsaError;
}

// Translates a result of the system's getaddrinfo. savedErrno counts only for EAI_SYSTEM, so it
// must be taken right after that call.
int KT7WsaErrorFromResolver(int eai, int savedErrno) {
  switch (eai) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_SYSTEM:
      // EAI_SYSTEM is a failure even when errno holds 0, so that case must not be translated to 0,
      // which would read as success.
      return savedErrno ? KT7WsaErrorFromErrno(savedErrno) : WSASYSCALLFAILURE;
    default:
      return WSANO_RECOVERY;
  }
}

// Gives a pointer to a constant string, which the caller must not free. Unlisted numbers give a
// general text, not null.
const char* KT7WsaErrorText(int wsaError) {
  if (wsaError == 0) return "The operation completed successfully";
  for (const ErrorEntry& e : kErrors)
    if (e.wsa == wsaError) return e.text;
  return "Unknown error";
}

// The two systems number some families differently, AF_INET6 among them, so a number must not
// cross over untranslated. Other families give -1, which cannot be mistaken for AF_UNSPEC.
int KT7WsaFamilyFromWindows(int windowsFamily) {
  switch (windowsFamily) {
    case KT7_WIN_AF_UNSPEC:
      return AF_UNSPEC;
    case KT7_WIN_AF_INET:
      return AF_INET;
    case KT7_WIN_AF_INET6:
      return AF_INET6;
    default:
      return -1;
  }
}

int KT7WsaFamilyToWindows(int family) {
  switch (family) {
    case AF_UNSPEC:
      return KT7_WIN_AF_UNSPEC;
    case AF_INET:
      return KT7_WIN_AF_INET;
    case AF_INET6:
      return KT7_WIN_AF_INET6;
    default:
      return -1;
  }
}

// 1500 ms becomes 1 second and 500000 microseconds, which keeps tv_usec below a million. 0 becomes
// a zero timeval, which the socket options take as no time-out.
timeval KT7WsaTimevalFromMs(DWORD ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

namespace kt7wsa {

// Only the count is reset. Old entries stay in the array, but the functions here read no further
// than fd_count.
void FdZero(fd_set* set) {
  if (set) set->fd_count = 0;
}

void FdSet(SOCKET s, fd_set* set) {
  // A socket already present or a full set is ignored without an error; FdIsSet afterwards tells
  // whether the socket is in.
  if (!set || FdIsSet(s, set) || set->fd_count >= KT7_WSA_FD_SETSIZE) return;
  set->fd_array[set->fd_count++] = s;
}

void FdClr(SOCKET s, fd_set* set) {
  if (!set) return;
  for (UINT i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) {
      // The last entry fills the gap, so order is not kept: taking 5 out of {5, 7, 9} leaves {9,
      // 7}. Stopping at the first match is enough because FdSet admits no duplicates.
      set->fd_array[i] = set->fd_array[--set->fd_count];
      return;
    }
  }
}

bool FdIsSet(SOCKET s, const fd_set* set) {
  if (!set) return false;
  for (UINT i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return true;
  return false;
}

SOCKET socket(int family, int type, int protocol) {
  // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
  // exec could pass the descriptor on to a child program.
  int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    Fail(errno);
    return INVALID_SOCKET;
  }
  return s;
}

int connect(SOCKET s, const sockaddr* address, socklen_t length) {
  if (::connect(s, address, length) == 0) return 0;
  // Saved at once, because the calls below may overwrite errno.
  int err = errno;
  if (err == EINTR) {
    // The connection goes on after the signal: wait for its outcome, as a
    // Winsock connect would, for at most the send time-out.
    pollfd p{s, POLLOUT, 0};
    int rc = PollResumed(&p, 1, SocketTimeoutMs(s, SO_SNDTIMEO));
    if (rc < 0) return Fail(errno);
    if (rc == 0) return Fail(ETIMEDOUT);
    // Being writable only shows that the attempt has ended; SO_ERROR tells how, with 0 for a
    // connection made.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return Fail(errno);
    return soerr ? Fail(soerr) : 0;
  }
  // A blocking socket gives EINPROGRESS when its send time-out ran out.
  if (err == EINPROGRESS) return Fail(IsBlocking(s) ? ETIMEDOUT : EWOULDBLOCK);
  return Fail(err);
}

int send(SOCKET s, const char* data, int length, int flags) {
  // A negative length would become a huge size_t in the cast below.
  if (length < 0) return Fail(EINVAL);
  for (;;) {
    // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE, reported as WSAESHUTDOWN,
    // where SIGPIPE would by default end the process. Fewer bytes than asked may be sent, so
    // callers must check the count.
    ssize_t n = ::send(s, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // A blocking socket gets EAGAIN only when SO_SNDTIMEO ran out, so it is reported as a
    // time-out; a non-blocking one keeps WSAEWOULDBLOCK.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && IsBlocking(s)) return Fail(ETIMEDOUT);
    return Fail(errno);
  }
}

// On a stream socket, 0 for a non-zero length means that the peer has finished sending. A caller
// passing MSG_DONTWAIT gets WSAEWOULDBLOCK even on a blocking socket, since no time-out was
// involved.
int recv(SOCKET s, char* buffer, int length, int flags) {
  if (length < 0) return Fail(EINVAL);
  for (;;) {
    ssize_t n = ::recv(s, buffer, static_cast<size_t>(length), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // SO_RCVTIMEO ran out: Winsock reports a time-out, not "would block".
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && IsBlocking(s) && !(flags & MSG_DONTWAIT)) return Fail(ETIMEDOUT);
    return Fail(errno);
  }
}

int shutdown(SOCKET s, int how) {
  int h = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
  if (h < 0) return Fail(EINVAL);
  return ::shutdown(s, h) == 0 ? 0 : Fail(errno);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  // Winsock callers pass these two time-outs as a DWORD of milliseconds, while POSIX wants a
  // timeval. Other options go through with their bytes unchanged.
  if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
    if (!value || length < static_cast<int>(sizeof(DWORD))) return Fail(EFAULT);
    DWORD ms;
    // Copied because a char pointer need not be aligned for a DWORD.
    std::memcpy(&ms, value, sizeof ms);
    timeval tv = KT7WsaTimevalFromMs(ms);
    return ::setsockopt(s, level, name, &tv, sizeof tv) == 0 ? 0 : Fail(errno);
  }
  if (length < 0) return Fail(EINVAL);
  return ::setsockopt(s, level, name, value, static_cast<socklen_t>(length)) == 0 ? 0 : Fail(errno);
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  if (!value || !length || *length < 0) return Fail(EFAULT);
  if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
    if (*length < static_cast<int>(sizeof(DWORD))) return Fail(EFAULT);
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(s, level, name, &tv, &len) != 0) return Fail(errno);
    // Rounds down, unlike SocketTimeoutMs, as this value is only reported and not waited on. One
    // too large for a DWORD is given as 0xFFFFFFFF.
    uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    DWORD v = ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(ms);
    std::memcpy(value, &v, sizeof v);
    *length = sizeof v;
    return 0;
  }
  socklen_t len = static_cast<socklen_t>(*length);
  if (::getsockopt(s, level, name, value, &len) != 0) return Fail(errno);
  *length = static_cast<int>(len);
  return 0;
}

// Flattens the three sets into one poll list, in the order read, write, except, then rebuilds each
// set from the answers. A socket in two sets has two entries and, if ready in both, counts twice
// in the result.
int select(int /*count*/, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout) {
  struct Entry {
    fd_set* set;
    short events;
  };
  const Entry sets[3] = {{readSet, POLLIN}, {writeSet, POLLOUT}, {exceptSet, POLLPRI}};
  std::vector<pollfd> fds;
  for (const Entry& e : sets) {
    if (!e.set) continue;
    for (UINT i = 0; i < e.set->fd_count && i < KT7_WSA_FD_SETSIZE; ++i)
      fds.push_back(pollfd{e.set->fd_array[i], e.events, 0});
  }
  if (fds.empty()) return Fail(EINVAL);  // Winsock refuses a select on no socket
  int ms = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(EINVAL);
    // A null time-out leaves -1, a wait without limit, and a zero one checks once. Fractions round
    // up, so 1 microsecond waits 1 ms and does not become a mere check.
    int64_t t = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    ms = t > INT_MAX ? INT_MAX : static_cast<int>(t);
  }
  int rc = PollResumed(fds.data(), fds.size(), ms);
  if (rc < 0) return Fail(errno);
  // Checked before any set is rewritten, so a bad socket fails the whole call and leaves the
  // caller's sets as they were.
  for (const pollfd& p : fds)
    if (p.revents & POLLNVAL) return Fail(ENOTSOCK);
  int ready = 0;
  // k runs on across all three sets. It matches the right entry only because this loop skips null
  // sets and limits the count just as the building loop does.
  size_t k = 0;
  for (const Entry& e : sets) {
    if (!e.set) continue;
    fd_set out;
    out.fd_count = 0;
    for (UINT i = 0; i < e.set->fd_count && i < KT7_WSA_FD_SETSIZE; ++i, ++k) {
      short r = fds[k].revents;
      // Hang-up and error count as readable because recv would then return at once. An error also
      // counts for the except set, where Winsock callers look for a failed connect.
      bool hit = e.events == POLLIN    ? (r & (POLLIN | POLLHUP | POLLERR)) != 0
                 : e.events == POLLOUT ? (r & POLLOUT) != 0
                                       : (r & (POLLPRI | POLLERR)) != 0;
      if (hit) out.fd_array[out.fd_count++] = fds[k].fd;
    }
    // After a time-out no entry is a hit, so every set given comes back empty and the result is 0.
    ready += static_cast<int>(out.fd_count);
    *e.set = out;
  }
  return ready;
}

// Returns the Winsock error number itself, not SOCKET_ERROR, and stores the same number as the
// thread's last error.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (result) *result = nullptr;
  if (!result || (!node && !service)) {
    t_wsaError = WSAHOST_NOT_FOUND;
    return t_wsaError;
  }
  // Cleared so that an errno left by an earlier call is not taken for the cause of an EAI_SYSTEM
  // failure.
  errno = 0;
  int rc = ::getaddrinfo(node, service, hints, result);
  t_wsaError = KT7WsaErrorFromResolver(rc, errno);
  // The system call may leave anything here when it fails; null lets the caller pass the result to
  // freeaddrinfo regardless.
  if (rc != 0) *result = nullptr;
  return t_wsaError;
}

void freeaddrinfo(addrinfo* list) {
  // POSIX does not promise that a null list is accepted, so it is filtered here.
  if (list) ::freeaddrinfo(list);
}

// Expects the Winsock number that getaddrinfo above returns, not an EAI_ code.
const char* gai_strerror(int wsaError) { return KT7WsaErrorText(wsaError); }

}  // namespace kt7wsa
