#include "ZEPHttpSock.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <typeinfo>

#include "KT7HttpLimits.h"
#include "KT7WinBase.h"
#include "QVNSysTrace.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpTools.h"

namespace {

// Largest piece handed to one send call.
const int64_t kSendPiece = 64000;

// A read of at least this many bytes into the caller's block, with nothing
// buffered, goes straight from the network into the block; smaller reads
// (chunk-size lines, CRLFs, short tails) fill the receive buffer instead,
// which takes whatever the network holds in one call.
const int64_t kDirectReadMin = 8192;

const HRESULT kNameNotResolved = KT7_HR(0x80072EE7u);  // ERROR_INTERNET_NAME_NOT_RESOLVED
const HRESULT kCannotConnect = KT7_HR(0x80072EFDu);    // ERROR_INTERNET_CANNOT_CONNECT
const HRESULT kTimeout = KT7_HR(0x8007041Du);          // ERROR_SERVICE_REQUEST_TIMEOUT

struct ConnectSettings {
  bool haveName = false;
  std::string computerName;
  int family = AF_UNSPEC;
};

// Read once per process: the computer's name (unless ZEPHttpDisableLocalhost
// is set), so that a request for this machine by its own name goes to the
// loopback; and ZEPHttpProtocol, the address family asked of the resolver
// (Windows numbers: 2 IPv4, 23 IPv6, 0 any).
const ConnectSettings& GetConnectSettings(QVNSysTrace* trace, uint32_t requestId) {
  static ConnectSettings settings;
  static std::once_flag once;
  std::call_once(once, [&] {
    int ignored = 0;
    if (!QVNGetEnvInt("ZEPHttpDisableLocalhost", ignored)) {
      char name[16] = {0};
      DWORD size = sizeof name;
      if (GetComputerNameA(name, &size)) {
        settings.haveName = true;
        settings.computerName = name;
      } else if (trace) {
        trace->Info("[%08u]\tZEPHttpSock::Connect (GetComputerNameA Error 0x%x)", requestId, GetLastError());
      }
    }
    int protocol = 0;
    if (QVNGetEnvInt("ZEPHttpProtocol", protocol)) settings.family = KT7WsaFamilyFromWindows(protocol);
  });
  return settings;
}

// A socket for one resolved address with the options of this socket.
SOCKET OpenSocket(const addrinfo* ai, DWORD receiveTimeout, DWORD sendTimeout, QVNSysTrace* trace, uint32_t requestId) {
  SOCKET s = kt7wsa::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) return s;
  int one = 1;
  kt7wsa::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (receiveTimeout &&
      kt7wsa::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receiveTimeout),
                         sizeof receiveTimeout) != 0 &&
      trace)
    trace->Info("[%08u]\tZEPHttpSock::Connect() / SO_RCVTIMEO %d", requestId, WSAGetLastError());
  if (sendTimeout &&
      kt7wsa::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeout), sizeof sendTimeout) !=
          0 &&
      trace)
    trace->Info("[%08u]\tZEPHttpSock::Connect() / SO_SNDTIMEO %d", requestId, WSAGetLastError());
  return s;
}

// End of the header in block[0, size): just past the first empty line
// ("\r\n\r\n", or a bare "\n\n"), looking from `from` on; 0 when there is
// none yet. A byte search: NUL bytes in the header do not stop it.
size_t FindHeaderEnd(const char* block, size_t size, size_t from) {
  size_t i = from;
  while (i < size) {
    const void* hit = std::memchr(block + i, '\n', size - i);
    if (!hit) return 0;
    i = static_cast<size_t>(static_cast<const char*>(hit) - block);
    if (i + 1 < size && block[i + 1] == '\n') return i + 2;
    if (i + 2 < size && block[i + 1] == '\r' && block[i + 2] == '\n') return i + 3;
    ++i;
  }
  return 0;
}

// Walks the bytes of a header block appended since `from`: false as soon as
// a line (its line end left out) is longer than the cap, the unfinished last
// line included. `lineStart` carries the start of the unfinished line.
bool LinesWithinCap(const char* block, size_t size, size_t from, size_t* lineStart) {
  size_t at = from;
  while (at < size) {
    const void* lf = std::memchr(block + at, '\n', size - at);
    if (!lf) break;
    size_t end = static_cast<size_t>(static_cast<const char*>(lf) - block);
    size_t n = end - *lineStart;
    if (n > 0 && block[end - 1] == '\r') --n;
    if (n > kt7text::kHttpHeaderLineMax) return false;
    *lineStart = end + 1;
    at = end + 1;
  }
  // The unfinished line may still get its CR.
  return size - *lineStart <= kt7text::kHttpHeaderLineMax + 1;
}

// Status of an answer "HTTP/x.y NNN ...", 0 when the text is not one.
int StatusOf(const char* header, int64_t length) {
  if (!header || length < 12 || std::strncmp(header, "HTTP/", 5) != 0) return 0;
  const char* sp = static_cast<const char*>(std::memchr(header, ' ', static_cast<size_t>(length)));
  if (!sp || sp + 4 > header + length) return 0;
  int status = 0;
  for (int k = 1; k <= 3; ++k) {
    char c = sp[k];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// How long a download worker that holds records back from its sleeping
// consumer waits for the network's next bytes before it hands them over.
// Streaming from a fast peer, the connection runs dry for moments many
// times a second: waking the consumer at each of those for a part of a
// batch costs both threads a wake-up. A longer pause (a slow peer, the
// body's last bytes) hands the records over once this has passed.
const int kHoldForBytesMs = 1;

// One read through `read(flags)` (a recv: the count, 0 at the peer's
// close, SOCKET_ERROR with the Winsock error set). A download worker with
// records its consumer has not been woken for hands them over before this
// thread waits for bytes.
template <class Read>
int ReadHoldingRecords(SOCKET socket, Read read) {
  if (!zephttp::NetworkWaitHoldsRecords()) return read(0);
  int n = read(MSG_DONTWAIT);
  if (n != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK) return n;
  WSAPOLLFD p{socket, POLLIN, 0};
  if (WSAPoll(&p, 1, kHoldForBytesMs) <= 0) zephttp::WakeBeforeNetworkWait();
  return read(0);
}

bool IsSafeHostText(const char* host) {
  if (!*host) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p; ++p)
    if (*p <= 0x20 || *p == 0x7F) return false;
  return true;
}

}  // namespace

ZEPHttpSock::ZEPHttpSock(uint32_t requestId)
    : ZEPBaseSock(requestId), m_receiveTimeout(0), m_sendTimeout(0), m_socket(INVALID_SOCKET), m_tunnelReply(false) {
  if (m_trace) m_trace->Info("[%08u]ZEPHttpSock::ZEPHttpSock", m_requestId);
  Init();
}

ZEPHttpSock::~ZEPHttpSock() {
  if (m_trace) m_trace->Info("[%08u]ZEPHttpSock::~ZEPHttpSock", m_requestId);
  ZEPHttpSock::CloseConnection();
}

int ZEPHttpSock::Init() {
  m_buffer[0] = '\0';
  m_buffered = 0;
  m_tunnelReply = false;
  m_chunkSize = 0;
  m_chunkDelivered = 0;
  return 0;
}

int ZEPHttpSock::Connect(const char* host, uint16_t port, const char* proxyHost, uint16_t proxyPort, int) {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::Connect", m_requestId);
  WSASetLastError(0);
  // A connection still held is closed first: a new connect must not leave
  // the old descriptor behind.
  if (m_socket != INVALID_SOCKET) CloseConnection();
  Init();
  if (!host) return -1;

  std::string target;
  uint16_t targetPort;
  if (proxyHost && *proxyHost) {
    target = proxyHost;
    targetPort = proxyPort;
  } else {
    target = host;
    if (target.size() >= 2 && target.front() == '[' && target.back() == ']')
      target = target.substr(1, target.size() - 2);
    targetPort = port;
  }
  const ConnectSettings& settings = GetConnectSettings(m_trace, m_requestId);
  if (settings.haveName && !settings.computerName.empty() &&
      strcasecmp(target.c_str(), settings.computerName.c_str()) == 0)
    target = "localhost";

  // The requested host is recorded whatever the outcome.
  char* copy = strdup(host);
  if (!copy) return ReturnOUTOFMEMORY(m_requestId, m_trace, "ZEPHttpSock::Connect()", "_HostName");
  std::free(m_host);
  m_host = copy;

  addrinfo hints{};
  hints.ai_family = settings.family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(targetPort));
  addrinfo* list = nullptr;
  int ret = kt7wsa::getaddrinfo(target.c_str(), service, &hints, &list);
  if (m_trace)
    m_trace->Info("[%08u]\tZEPHttpSock::Connect() getaddrinfo (%s:%d) => ret=%d", m_requestId, target.c_str(),
                  static_cast<int>(targetPort), ret);
  if (ret != 0) {
    if (m_trace)
      m_trace->Info("[%08u]\tZEPHttpSock::Connect() : getaddrinfo error %d %s", m_requestId, ret,
                    kt7wsa::gai_strerror(ret));
    m_state = ZEPSOCK_STATE_RECONNECT;
    return ReturnHR(m_requestId, m_trace, "ZEPHttpSock::Connect()", "getaddrinfo", kNameNotResolved);
  }

  SOCKET s = INVALID_SOCKET;
  bool connected = false;
  int lastError = 0;
  for (const addrinfo* ai = list; ai && !connected; ai = ai->ai_next) {
    bool retried = false;
    for (;;) {
      s = OpenSocket(ai, m_receiveTimeout, m_sendTimeout, m_trace, m_requestId);
      if (s == INVALID_SOCKET) {
        lastError = WSAGetLastError();
        break;
      }
      if (kt7wsa::connect(s, ai->ai_addr, ai->ai_addrlen) == 0 || WSAGetLastError() == WSAEISCONN) {
        connected = true;
        break;
      }
      int err = WSAGetLastError();
      lastError = err;
      if (m_trace)
        m_trace->Info("[%08u]\tZEPHttpSock::Connect() Error=<0x%x><%s>", m_requestId, static_cast<unsigned>(err),
                      KT7WsaErrorText(err));
      closesocket(s);
      s = INVALID_SOCKET;
      if ((err == WSAECONNREFUSED || err == WSAEINTR) && !retried) {
        // Once more for this address, on a fresh socket: a failed socket
        // cannot be connected again.
        retried = true;
        if (m_trace) m_trace->Warning("[%08u]\tZEPHttpSock::Connect() : RETRY CONNECTION ONLY ONCE", m_requestId);
        CloseConnection();
        continue;
      }
      break;
    }
  }
  kt7wsa::freeaddrinfo(list);

  if (!connected) {
    if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::Connect() /socket/connect Error=<%d>", m_requestId, lastError);
    WSASetLastError(lastError);
    {
      std::lock_guard<std::mutex> lock(m_handleLock);
      m_socket = INVALID_SOCKET;
    }
    m_state = ZEPSOCK_STATE_RECONNECT;
    return E_FAIL;
  }
  {
    std::lock_guard<std::mutex> lock(m_handleLock);
    m_socket = s;
  }
  m_port = targetPort;
  m_endReached = false;
  m_state = ZEPSOCK_STATE_CONNECTED;
  return 0;
}

int ZEPHttpSock::ConnectHTTP(const char* host, uint16_t port, const char* proxyHost, uint16_t proxyPort, int) {
  static const char kScope[] = "ZEPHttpSock::ConnectHTTP";
  if (m_trace)
    m_trace->Info("[%08u]\tZEPHttpSock::ConnectHTTP (Host:<%s>:<%d> from ProxyHost:<%s>:%d)", m_requestId,
                  host ? host : "", static_cast<int>(port), proxyHost ? proxyHost : "", static_cast<int>(proxyPort));
  if (!host) return -1;
  // The host goes into the request text: a space or a line break in it
  // would change the request.
  if (!IsSafeHostText(host)) return ReturnHR(m_requestId, m_trace, kScope, "Host", E_INVALIDARG);
  size_t capacity = 2 * std::strlen(host) + 138;
  std::string request(capacity, '\0');
  int n = std::snprintf(request.data(), capacity,
                        "CONNECT %s:%d HTTP/1.0\r\nUser-Agent: HTTP-QV-Proxy\r\nProxy-Connection: "
                        "Keep-Alive\r\nContent-Length: 0\r\nHost: %s\r\nPragma: no-cache\r\n\r\n",
                        host, static_cast<int>(port), host);
  if (n < 0 || static_cast<size_t>(n) >= capacity) return E_FAIL;
  int rc = Send(request.data(), n);
  if (rc < 0) {
    CloseConnection();
    return rc;
  }
  m_tunnelReply = true;
  char* header = nullptr;
  int64_t length = 0;
  rc = ReceiveHeader(&header, &length);
  m_tunnelReply = false;
  if (rc < 0) {
    std::free(header);
    CloseConnection();
    return rc;
  }
  // Only a 2xx answer opens the tunnel; anything else (407, 403, 502, a
  // proxy that closed) leaves no usable connection.
  int status = rc > 0 ? StatusOf(header, length) : 0;
  std::free(header);
  if (status < 200 || status > 299) {
    if (m_trace)
      m_trace->Error("ZEPHttpSock", __LINE__, "[%08u]\tZEPHttpSock::ConnectHTTP (Proxy answer status %d)", m_requestId,
                     status);
    CloseConnection();
    return ReturnHR(m_requestId, m_trace, kScope, "CONNECT answer", kCannotConnect);
  }
  return 0;
}

int ZEPHttpSock::Send(const char* data, int64_t length) {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::Send", m_requestId);
  if (length <= 0) return 0;
  if (!data || m_socket == INVALID_SOCKET) return -1;
  int64_t total = 0;
  while (total < length) {
    int piece = static_cast<int>(std::min(length - total, kSendPiece));
    int n = kt7wsa::send(m_socket, data + total, piece, 0);
    if (n == SOCKET_ERROR) {
      int err = WSAGetLastError();
      if (m_trace)
        m_trace->Error("ZEPHttpSock", __LINE__, "[%08u]\tZEPHttpSock::send(buff=<%p>, len=<%zd>) : send error %zd",
                       m_requestId, static_cast<const void*>(data), static_cast<ssize_t>(length),
                       static_cast<ssize_t>(err));
      return -err;
    }
    total += n;
  }
  return static_cast<int>(total);
}

int ZEPHttpSock::ReceiveNetwork() {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::ReceiveNetwork", m_requestId);
  if (m_buffered >= ZEPSOCK_BUFFER_SIZE) return 0;
  if (m_socket == INVALID_SOCKET) return -1;
  // Called by name: while the tunnel reply is read, a derived socket reads
  // the plain socket through here.
  int n = ZEPHttpSock::ReadSocket(m_buffer + m_buffered, ZEPSOCK_BUFFER_SIZE - m_buffered);
  if (n > 0) {
    m_buffered += static_cast<uint32_t>(n);
    m_buffer[m_buffered] = '\0';
  }
  return n;
}

int ZEPHttpSock::ReceiveNetworkInto(char* into, int64_t capacity) {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::ReceiveNetwork", m_requestId);
  if (!into || capacity <= 0) return 0;
  if (m_socket == INVALID_SOCKET) return -1;
  return ReadSocket(into, capacity);
}

int ZEPHttpSock::ReadSocket(char* into, int64_t capacity) {
  const int room = static_cast<int>(std::min<int64_t>(capacity, INT_MAX));
  int n = ReadHoldingRecords(m_socket, [&](int flags) { return kt7wsa::recv(m_socket, into, room, flags); });
  return AfterRead(n);
}

int ZEPHttpSock::ReadSocketSpans(iovec* spans, int count) {
  int n = ReadHoldingRecords(m_socket, [&](int flags) {
    msghdr m{};
    m.msg_iov = spans;
    m.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
      ssize_t got = ::recvmsg(m_socket, &m, flags);
      if (got >= 0) return static_cast<int>(std::min<ssize_t>(got, INT_MAX));
      if (errno == EINTR) continue;
      // The receive time-out ran out: a time-out, as recv reports it.
      int err = (errno == EAGAIN || errno == EWOULDBLOCK) && !(flags & MSG_DONTWAIT) ? WSAETIMEDOUT
                                                                                     : KT7WsaErrorFromErrno(errno);
      WSASetLastError(err);
      return static_cast<int>(SOCKET_ERROR);
    }
  });
  return AfterRead(n);
}

int ZEPHttpSock::AfterRead(int n) {
  int64_t expected = m_bodyLength.load();
  if (expected >= 0 && m_bodyReceived >= expected) m_endReached = true;
  if (n == 0) {
    CloseConnection();
    m_endReached = true;
    return 0;
  }
  if (n > 0) {
    m_networkBytes += n;
    return n;
  }
  int err = WSAGetLastError();
  if (m_trace)
    m_trace->Error("ZEPHttpSock", __LINE__, "[%08u]\tZEPHttpSock::ReceiveNetwork() : recv error %d", m_requestId, err);
  return -err;
}

bool ZEPHttpSock::ReadsBodyAhead() const {
  // A derived socket (TLS) reads its records through its own calls: the
  // plain descriptor holds no body bytes for it.
  return typeid(*this) == typeid(ZEPHttpSock) && !m_tunnelReply;
}

int ZEPHttpSock::ReceiveBodyAhead(char* const* blocks, const int64_t* rooms, int count, int64_t* received) {
  static const char kScope[] = "ZEPHttpSock::ReceiveBodyAhead";
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::ReceiveBodyAhead", m_requestId);
  if (!received) return ReturnHR(m_requestId, m_trace, kScope, "INVALID_ARGS", -1);
  *received = 0;
  if (!blocks || !rooms || count < 1) return ReturnHR(m_requestId, m_trace, kScope, "INVALID_ARGS", -1);
  const int64_t announced = m_bodyLength.load();
  int64_t left = INT64_MAX;
  if (announced >= 0) {
    left = announced > m_bodyDelivered ? announced - m_bodyDelivered : 0;
    if (left == 0) {
      m_endReached = true;
      return 0;
    }
  }
  if (m_buffered > 0) {
    // What came with the header (or before) goes first, without a read.
    for (int i = 0; i < count && m_buffered > 0 && left > 0; ++i) {
      if (!blocks[i] || rooms[i] <= 0) continue;
      int n = ReceiveFromBuff(blocks[i], std::min(rooms[i], left));
      if (n < 1) break;
      *received += n;
      left -= n;
    }
    m_bodyDelivered += *received;
    return *received > 0 ? 1 : 0;
  }
  if (IsTheEndReached()) return 0;
  if (m_socket == INVALID_SOCKET) return ReturnHR(m_requestId, m_trace, kScope, "Receive", -12);
  iovec spans[16];
  int used = 0;
  for (int i = 0; i < count && used < 16 && left > 0; ++i) {
    if (!blocks[i] || rooms[i] <= 0) continue;
    const int64_t take = std::min(rooms[i], left);
    spans[used].iov_base = blocks[i];
    spans[used].iov_len = static_cast<size_t>(take);
    ++used;
    left -= take;
  }
  if (used == 0) return 0;
  int n = ReadSocketSpans(spans, used);
  if (n < 0) return ReturnHR(m_requestId, m_trace, kScope, "Receive", -12);
  if (n == 0) return 0;
  m_bodyReceived += n;
  m_bodyDelivered += n;
  *received = n;
  if (announced >= 0 && m_bodyDelivered >= announced) m_endReached = true;
  return 1;
}

bool ZEPHttpSock::TakeWaitingBytes(int64_t upTo) {
  const int64_t target = std::min<int64_t>(upTo, ZEPSOCK_BUFFER_SIZE);
  while (static_cast<int64_t>(m_buffered) < target) {
    if (m_socket == INVALID_SOCKET || m_tunnelReply) return false;
    ULONG pending = 0;
    if (ioctlsocket(m_socket, FIONREAD, &pending) != 0 || pending == 0) return false;
    const int64_t room = std::min<int64_t>(static_cast<int64_t>(pending), ZEPSOCK_BUFFER_SIZE - m_buffered);
    const int n = ReadSocket(m_buffer + m_buffered, room);
    if (n < 1) return false;
    m_buffered += static_cast<uint32_t>(n);
    m_buffer[m_buffered] = '\0';
    m_bodyReceived += n;
  }
  return static_cast<int64_t>(m_buffered) >= upTo;
}

bool ZEPHttpSock::WaitForWaitingBytes(int64_t upTo, int milliseconds) {
  if (TakeWaitingBytes(upTo)) return true;
  if (!ReadsBodyAhead() || upTo > ZEPSOCK_BUFFER_SIZE) return false;
  if (m_receiveTimeout && static_cast<int64_t>(m_receiveTimeout) < milliseconds)
    milliseconds = static_cast<int>(m_receiveTimeout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || m_socket == INVALID_SOCKET) return false;
    WSAPOLLFD p{m_socket, POLLIN, 0};
    if (WSAPoll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const uint32_t before = m_buffered;
    if (TakeWaitingBytes(upTo)) return true;
    // Readable with nothing taken: the peer closed, or the connection
    // failed; the next read finds out which.
    if (m_buffered == before) return false;
  }
}

int ZEPHttpSock::ReceiveFromBuff(char* buffer, int64_t length) {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::ReceiveFromBuff", m_requestId);
  if (!buffer || length <= 0 || m_buffered == 0) return 0;
  uint32_t n = static_cast<uint32_t>(std::min<int64_t>(length, m_buffered));
  std::memcpy(buffer, m_buffer, n);
  m_buffered -= n;
  std::memmove(m_buffer, m_buffer + n, m_buffered);
  m_buffer[m_buffered] = '\0';
  return static_cast<int>(n);
}

int ZEPHttpSock::Receive(char* buffer, int64_t length, int64_t* received) {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::Receive", m_requestId);
  if (!received) return -1;
  *received = 0;
  if (!buffer && length > 0) return -1;
  int rc = 0;
  while (*received < length) {
    if (m_buffered > 0) {
      int64_t want = std::min<int64_t>(length - *received, ZEPSOCK_BUFFER_SIZE);
      rc = ReceiveFromBuff(buffer + *received, want);
      if (rc < 1) break;
      *received += rc;
    } else {
      if (IsTheEndReached()) return 0;
      int64_t rest = length - *received;
      if (rest >= kDirectReadMin) {
        // Nothing buffered and a large read: straight into the block.
        rc = ReceiveNetworkInto(buffer + *received, rest);
        if (rc < 1) break;
        m_bodyReceived += rc;
        *received += rc;
        continue;
      }
      rc = ReceiveNetwork();
      if (rc < 1) break;
      m_bodyReceived += rc;
    }
  }
  return rc;
}

int ZEPHttpSock::ReceiveLine(char* buffer, int64_t capacity, int64_t* length) {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::ReceiveLine", m_requestId);
  if (!buffer || !length) return -1;
  *length = 0;
  while (*length < capacity) {
    if (m_buffered > 0) {
      // The line ends at its first LF (a CR before it belongs to the line
      // end); without one, everything buffered belongs to the line so far.
      const void* lf = std::memchr(m_buffer, '\n', m_buffered);
      int64_t piece = lf ? static_cast<const char*>(lf) - m_buffer + 1 : m_buffered;
      if (piece > capacity - *length) return -1;
      int rc = ReceiveFromBuff(buffer + *length, piece);
      if (rc < 1) return rc;
      *length += rc;
      if (lf) return static_cast<int>(*length);
    } else {
      int rc = ReceiveNetwork();
      if (rc < 1) return rc;
    }
  }
  return static_cast<int>(*length);
}

int ZEPHttpSock::ReceiveHeader(char** header, int64_t* length) {
  static const char kScope[] = "ZEPHttpSock::ReceiveHeader";
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::ReceiveHeader", m_requestId);
  if (!header || !length) return E_FAIL;
  *header = nullptr;
  *length = 0;
  m_networkBytes = 0;
  m_bodyDelivered = 0;
  char* block = nullptr;
  size_t size = 0;
  int rc = 0;
  bool readNetwork = false;
  bool found = false;
  size_t lineStart = 0;
  // The receive time-out bounds each wait for bytes; a header that keeps
  // trickling in is ended by the overall bound all the same.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kt7text::HttpHeaderTimeoutMs());
  auto fail = [&](const char* step, int code) {
    std::free(block);
    m_headerLength.store(0);
    return ReturnHR(m_requestId, m_trace, kScope, step, code);
  };
  for (;;) {
    if (m_buffered == 0) {
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !WaitForHeaderBytes(left)) {
        WSASetLastError(WSAETIMEDOUT);
        return fail("HTTPHeaderTimeout", -WSAETIMEDOUT);
      }
      // The proxy's answer to CONNECT is read on the plain socket even when
      // a derived socket reads through TLS.
      rc = m_tunnelReply ? ZEPHttpSock::ReceiveNetwork() : ReceiveNetwork();
      readNetwork = true;
      if (rc < 1) break;
    }
    // Only what can still belong to the header is taken: the block never
    // holds more than the cap allows, whatever the peer sends.
    size_t take = std::min<size_t>(m_buffered, kt7text::kHttpHeaderBlockMax + 1 - size);
    char* grown = static_cast<char*>(std::realloc(block, size + take + 1));
    if (!grown) {
      std::free(block);
      return E_OUTOFMEMORY;
    }
    block = grown;
    size_t from = size > 3 ? size - 3 : 0;
    const size_t appendedAt = size;
    std::memcpy(block + size, m_buffer, take);
    size += take;
    block[size] = '\0';
    m_buffered -= static_cast<uint32_t>(take);
    std::memmove(m_buffer, m_buffer + take, m_buffered);
    m_buffer[m_buffered] = '\0';
    size_t end = FindHeaderEnd(block, size, from);
    if (end) {
      // What follows the empty line is the start of the body.
      size_t tail = size - end;
      std::memmove(m_buffer + tail, m_buffer, m_buffered);
      std::memcpy(m_buffer, block + end, tail);
      m_buffered += static_cast<uint32_t>(tail);
      m_buffer[m_buffered] = '\0';
      m_networkBytes = static_cast<int64_t>(m_buffered);
      size = end;
      block[size] = '\0';
      found = true;
      if (!LinesWithinCap(block, size, appendedAt, &lineStart))
        return fail("Header line too long", KT7_HR(0x80070000u | kt7text::kHttpHeaderLineTooLongError));
      break;
    }
    if (size > kt7text::kHttpHeaderBlockMax)
      return fail("Header too large", KT7_HR(0x80070000u | kt7text::kHttpHeaderBlockTooLargeError));
    if (!LinesWithinCap(block, size, appendedAt, &lineStart))
      return fail("Header line too long", KT7_HR(0x80070000u | kt7text::kHttpHeaderLineTooLongError));
  }
  *header = block;
  *length = static_cast<int64_t>(size);
  m_headerLength.store(static_cast<int64_t>(size));
  m_bodyReceived = m_buffered;
  // Success is a positive result, also when the whole header was buffered
  // already and no read was needed.
  if (found && !readNetwork) return static_cast<int>(std::min<size_t>(size, 0x7FFFFFFF));
  return rc;
}

bool ZEPHttpSock::WaitForHeaderBytes(int64_t milliseconds) {
  if (m_socket == INVALID_SOCKET) return true;  // the read reports it
  // The receive time-out, when shorter, is the wait's bound: it is the
  // longest the caller lets one wait for bytes last.
  if (m_receiveTimeout && static_cast<int64_t>(m_receiveTimeout) < milliseconds) milliseconds = m_receiveTimeout;
  if (milliseconds > INT_MAX) milliseconds = INT_MAX;
  if (HasPendingBytes()) return true;
  WSAPOLLFD p{m_socket, POLLIN, 0};
  int rc = WSAPoll(&p, 1, static_cast<int>(milliseconds));
  // A failed poll or a closed peer is left to the read to report.
  return rc != 0;
}

bool ZEPHttpSock::HasPendingBytes() const { return m_buffered > 0; }

int ZEPHttpSock::GetOptions(int option, void* buffer, int* length) {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::GetOptions", m_requestId);
  if (!length) return E_INVALIDARG;
  if (option != ZEPSOCK_OPTION_CONNECT_TIMEOUT && option != ZEPSOCK_OPTION_SEND_TIMEOUT &&
      option != ZEPSOCK_OPTION_RECEIVE_TIMEOUT)
    return E_INVALIDARG;
  if (!buffer) {
    *length = sizeof(DWORD);
    return 0;
  }
  if (*length != static_cast<int>(sizeof(DWORD))) return E_INVALIDARG;
  DWORD value = option == ZEPSOCK_OPTION_SEND_TIMEOUT ? m_sendTimeout : m_receiveTimeout;
  std::memcpy(buffer, &value, sizeof value);
  return 0;
}

int ZEPHttpSock::SetOptions(int option, const void* buffer, int length) {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::SetOptions", m_requestId);
  if (!buffer || length != static_cast<int>(sizeof(DWORD))) return E_INVALIDARG;
  DWORD value;
  std::memcpy(&value, buffer, sizeof value);
  switch (option) {
    case ZEPSOCK_OPTION_RECEIVE_TIMEOUT:
      m_receiveTimeout = value;
      return 0;
    case ZEPSOCK_OPTION_SEND_TIMEOUT:
      m_sendTimeout = value;
      return 0;
    case ZEPSOCK_OPTION_CONNECT_TIMEOUT:
      return 0;
    default:
      return E_INVALIDARG;
  }
}

int ZEPHttpSock::CloseConnection() {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::CloseConnection", m_requestId);
  int rc = 0;
  if (m_socket != INVALID_SOCKET) {
    SOCKET s = m_socket;
    {
      std::lock_guard<std::mutex> lock(m_handleLock);
      m_socket = INVALID_SOCKET;
    }
    rc = closesocket(s);
  }
  m_endReached = true;
  ZEPBaseSock::CloseConnection();
  return rc;
}

void ZEPHttpSock::Interrupt() {
  std::lock_guard<std::mutex> lock(m_handleLock);
  if (m_socket != INVALID_SOCKET) kt7wsa::shutdown(m_socket, SD_BOTH);
}

int ZEPHttpSock::Wait(int milliseconds) {
  static const char kScope[] = "ZEPHttpSock::Wait";
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::Wait", m_requestId);
  // Bytes already buffered can be read without waiting.
  if (m_buffered > 0) return 0;
  if (m_socket == INVALID_SOCKET) return ReturnHR(m_requestId, m_trace, kScope, "INVALID_ARGS", -1);
  WSAPOLLFD p{m_socket, POLLIN, 0};
  int rc = WSAPoll(&p, 1, milliseconds < 0 ? -1 : milliseconds);
  if (rc == 0) return ReturnHR(m_requestId, m_trace, kScope, "select", kTimeout);
  if (rc < 0) return ReturnHR(m_requestId, m_trace, kScope, "select 2", E_FAIL);
  ULONG pending = 0;
  if (ioctlsocket(m_socket, FIONREAD, &pending) != 0 || pending > 0) return 0;
  return ReturnHR(m_requestId, m_trace, kScope, "ioctl", E_FAIL);
}

int ZEPHttpSock::IsSocketAlive() {
  static const char kScope[] = "ZEPHttpSock::IsSocketAlive";
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSock::IsSocketAlive", m_requestId);
  Init();
  m_probeQuiet = false;
  if (m_socket == INVALID_SOCKET) return ReturnHR(m_requestId, m_trace, kScope, "INVALID_ARGS", -1);
  bool quiet = false;
  int probe = ProbeConnection(&quiet);
  if (probe == 0) {
    m_probeQuiet = quiet;
    return 0;
  }
  CloseConnection();
  return ReturnHR(m_requestId, m_trace, kScope, probe == -1 ? "select" : "ioctl|recv", E_FAIL);
}

int ZEPHttpSock::ProbeConnection() const { return ProbeConnection(nullptr); }

int ZEPHttpSock::ProbeConnection(bool* quiet) const {
  WSAPOLLFD p{m_socket, POLLIN, 0};
  int rc = WSAPoll(&p, 1, 0);
  if (rc < 0) return -1;
  if (rc == 0) {
    if (quiet) *quiet = true;
    return 0;
  }
  char c;
  int n = kt7wsa::recv(m_socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) ? 0 : -2;
}

bool ZEPHttpSock::HasUnaskedBytes() {
  if (m_buffered > 0) return true;
  if (m_socket == INVALID_SOCKET) return false;
  WSAPOLLFD p{m_socket, POLLIN, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return false;
  char c;
  return kt7wsa::recv(m_socket, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

int QVpoll(void*, unsigned, SOCKET socket, int milliseconds) {
  WSAPOLLFD p{socket, POLLIN, 0};
  int rc = WSAPoll(&p, 1, milliseconds < 0 ? -1 : milliseconds);
  if (rc > 0 && (p.revents & POLLNVAL)) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  return rc;
}
