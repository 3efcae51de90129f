#include "ZEPHttpSSLSock.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QVNSysTrace.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpSSLInternal.h"
#include "ZEPHttpSSLSessionCache.h"
#include "ZEPHttpSSLSetup.h"
#include "ZEPHttpTools.h"

namespace {

const HRESULT kCannotConnect = KT7_HR(0x80072EFDu);  // ERROR_INTERNET_CANNOT_CONNECT
const HRESULT kTimeout = KT7_HR(0x8007041Du);        // ERROR_SERVICE_REQUEST_TIMEOUT

// Largest piece handed to one SSL_write.
const int64_t kWritePiece = 1 << 30;

// Size of the TLS connection's read buffer (read ahead).
const size_t kTLSReadBuffer = 128 * 1024;

// --- a socket BIO that never raises SIGPIPE ---
// OpenSSL's socket BIO writes with send(2) without MSG_NOSIGNAL: a write to
// a connection the peer reset would kill the host process. This BIO is the
// socket BIO with its write replaced; reads resume after a signal.

int (*g_socketRead)(BIO*, char*, int) = nullptr;

int NoSignalWrite(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  ssize_t n;
  do {
    errno = 0;
    n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  BIO_clear_retry_flags(bio);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int ResumingRead(BIO* bio, char* buffer, int length) {
  if (zephttp::NetworkWaitHoldsRecords()) {
    // A download worker with records its consumer has not been woken for:
    // they are handed over before this thread waits for more bytes.
    int fd = -1;
    BIO_get_fd(bio, &fd);
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0 && ::poll(&p, 1, 0) == 0) zephttp::WakeBeforeNetworkWait();
  }
  int n;
  do {
    errno = 0;
    n = g_socketRead(bio, buffer, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (!m) return m;
    g_socketRead = BIO_meth_get_read(socket);
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_read(m, ResumingRead);
    BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

// The host without the brackets of an IPv6 literal.
std::string BareHost(const char* host) {
  std::string h = host ? host : "";
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

bool IsAddressLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool Retryable(int sslError) {
  return sslError == SSL_ERROR_SSL || sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN ||
         sslError == SSL_ERROR_WANT_CONNECT || sslError == SSL_ERROR_WANT_ACCEPT;
}

}  // namespace

ZEPHttpSSLSock::ZEPHttpSSLSock(uint32_t requestId)
    : ZEPHttpSock(requestId),
      m_context(nullptr),
      m_ssl(nullptr),
      m_cache(nullptr),
      m_sessionHost(nullptr),
      m_sessionPort(0),
      m_tunnelling(false),
      m_broken(false) {
  if (m_trace) m_trace->Info("[%08u]ZEPHttpSSLSock::ZEPHttpSSLSock", m_requestId);
}

ZEPHttpSSLSock::~ZEPHttpSSLSock() {
  if (m_trace) m_trace->Info("[%08u]ZEPHttpSSLSock::~ZEPHttpSSLSock", m_requestId);
  ZEPHttpSSLSock::CloseConnection();
}

int ZEPHttpSSLSock::ConnectTLS(const char* host, uint16_t port, const char* proxyHost, uint16_t proxyPort, int flags,
                               ZEPHttpSSLSessionCache* cache) {
  bool retry = true;
  for (;;) {
    // A connection still held is closed (and its session kept) by Connect.
    int rc = ZEPHttpSock::Connect(host, port, proxyHost, proxyPort, flags);
    if (rc != 0) return rc;

    SSL_CTX* context = nullptr;
    bool ownContext = false;
    if (cache) {
      cache->Lock();
      if (!cache->GetContext()) {
        SSL_CTX* made = nullptr;
        rc = ZEPHttpSSLSetupClient(&made, m_trace, m_requestId);
        if (rc == 0) cache->SetContext(made);
      }
      context = cache->GetContext();
      cache->Unlock();
    } else {
      rc = ZEPHttpSSLSetupClient(&context, m_trace, m_requestId);
      ownContext = true;
    }
    if (rc != 0 || !context) {
      CloseConnection();
      return rc ? rc : kCannotConnect;
    }
    auto fail = [&](SSL* ssl, HRESULT code) {
      if (ssl) SSL_free(ssl);
      if (ownContext) SSL_CTX_free(context);
      CloseConnection();
      return code;
    };

    ERR_clear_error();
    SSL* ssl = SSL_new(context);
    // Read ahead: one receive takes what the socket holds instead of one
    // record header and body at a time, into a read buffer that holds
    // several records, so that a large body costs one receive per few
    // records rather than one per record.
    if (ssl) {
      SSL_set_read_ahead(ssl, 1);
      SSL_set_default_read_buffer_len(ssl, kTLSReadBuffer);
    }
    if (!ssl) {
      if (m_trace)
        m_trace->Error("ZEPHttpSSLSock", __LINE__, "[%08u]\tZEPHttpSSLDriver::Connect (Error Creation SSL_context: %s)",
                       m_requestId, ZEPHttpSSLErrorText().c_str());
      return fail(nullptr, kCannotConnect);
    }
    BIO* bio = NoSignalSocketMethod() ? BIO_new(NoSignalSocketMethod()) : nullptr;
    if (!bio) {
      if (m_trace)
        m_trace->Error("ZEPHttpSSLSock", __LINE__, "[%08u]\tZEPHttpSSLDriver::Connect (Error Creation SSL_context: %s)",
                       m_requestId, ZEPHttpSSLErrorText().c_str());
      return fail(ssl, kCannotConnect);
    }
    BIO_set_fd(bio, m_socket, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, this);

    // Whom the certificate must name. An address literal is checked as an
    // address and, as TLS wants, not sent as a server name.
    std::string bare = BareHost(host);
    bool named;
    if (IsAddressLiteral(bare)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = SSL_set1_host(ssl, bare.c_str()) == 1;
      if (named && !SSL_set_tlsext_host_name(ssl, bare.c_str()))
        std::printf("Unable to set TLS servername extension.\n");
    }
    if (!named) {
      if (m_trace)
        m_trace->Error("ZEPHttpSSLSock", __LINE__, "[%08u]\tZEPHttpSSLDriver::Connect (Error host name <%s>: %s)",
                       m_requestId, bare.c_str(), ZEPHttpSSLErrorText().c_str());
      return fail(ssl, kCannotConnect);
    }

    // Only a session that this host and port left is offered.
    if (cache) {
      SSL_SESSION* session = cache->Take(bare.c_str(), port);
      if (session) {
        if (SSL_set_session(ssl, session) != 1 && m_trace)
          m_trace->Info("[%08u]\tZEPHttpSSLDriver::Connect (session refused: %s)", m_requestId,
                        ZEPHttpSSLErrorText().c_str());
        // The connection holds its own reference when it took the session;
        // the cache's is let go either way.
        SSL_SESSION_free(session);
      }
    }

    if (proxyHost && *proxyHost) {
      // The CONNECT exchange is plain text on the socket to the proxy.
      m_tunnelling = true;
      rc = ConnectHTTP(host, port, proxyHost, proxyPort);
      m_tunnelling = false;
      if (rc != 0) {
        fail(ssl, 0);
        return rc;
      }
    }

    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) {
      // The verdict is in the handshake already; a connection without a
      // verified peer certificate is never used.
      X509* peer = SSL_get1_peer_certificate(ssl);
      long verify = SSL_get_verify_result(ssl);
      if (peer) {
        if (m_trace) {
          char subject[256];
          X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
          m_trace->Info("[%08u]\tZEPHttpSSLDriver::Connect (%s %s%s)", m_requestId, SSL_get_version(ssl), subject,
                        SSL_session_reused(ssl) ? " resumed" : "");
        }
        X509_free(peer);
      }
      if (!peer || verify != X509_V_OK) {
        if (m_trace)
          m_trace->Error("ZEPHttpSSLSock", __LINE__, "[%08u]\tZEPHttpSSLDriver::Connect (Error SSL_connect: %s)",
                         m_requestId, peer ? X509_verify_cert_error_string(verify) : "no peer certificate");
        return fail(ssl, kCannotConnect);
      }
      m_ssl = ssl;
      m_context = ownContext ? context : nullptr;
      m_cache = cache;
      std::free(m_sessionHost);
      m_sessionHost = strdup(bare.c_str());
      m_sessionPort = port;
      m_broken = false;
      return 0;
    }

    int err = SSL_get_error(ssl, r);
    long verify = SSL_get_verify_result(ssl);
    std::string text = ZEPHttpSSLErrorText();
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    if (m_trace)
      m_trace->Error("ZEPHttpSSLSock", __LINE__, "[%08u]\tZEPHttpSSLDriver::Connect (Error SSL_connect: %s)",
                     m_requestId, text.c_str());
    fail(ssl, 0);
    if (Retryable(err) && retry) {
      retry = false;
      if (m_trace) m_trace->Warning("[%08u]\tZEPHttpSock::Connect() : RETRY SSL CONNECTION ONLY ONCE", m_requestId);
      continue;
    }
    return kCannotConnect;
  }
}

int ZEPHttpSSLSock::Send(const char* data, int64_t length) {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSSLSock::Send", m_requestId);
  if (!m_ssl) return m_tunnelling ? ZEPHttpSock::Send(data, length) : -1;
  if (length <= 0) return 0;
  if (!data) return -1;
  int64_t total = 0;
  while (total < length) {
    int piece = static_cast<int>(std::min(length - total, kWritePiece));
    ERR_clear_error();
    int n = SSL_write(m_ssl, data + total, piece);
    if (n <= 0) {
      int err = SSL_get_error(m_ssl, n);
      if (m_trace)
        m_trace->Error("ZEPHttpSSLSock", __LINE__, "[%08u]\tZEPHttpSSLSock::Send (Send ko SSL_err=%d)", m_requestId,
                       err);
      if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
        // The connection is unusable; the next request reconnects.
        m_broken = true;
        m_state = ZEPSOCK_STATE_RECONNECT;
      }
      ERR_clear_error();
      return n;
    }
    total += n;
  }
  if (total < length && m_trace)
    m_trace->Error("ZEPHttpSSLSock", __LINE__, "[%08u]\tZEPHttpSSLSock::Send (Send ko %d send from %zd)", m_requestId,
                   static_cast<int>(total), static_cast<ssize_t>(length));
  return static_cast<int>(std::min<int64_t>(total, INT_MAX));
}

int ZEPHttpSSLSock::ReceiveNetwork() {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSSLSock::ReceiveNetwork", m_requestId);
  if (m_buffered >= ZEPSOCK_BUFFER_SIZE) return 0;
  if (!m_ssl) return -1;
  int n = ReadTLS(m_buffer + m_buffered, ZEPSOCK_BUFFER_SIZE - m_buffered);
  if (n > 0) {
    m_buffered += static_cast<uint32_t>(n);
    m_buffer[m_buffered] = '\0';
  }
  return n;
}

int ZEPHttpSSLSock::ReceiveNetworkInto(char* into, int64_t capacity) {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSSLSock::ReceiveNetwork", m_requestId);
  if (!into || capacity <= 0) return 0;
  if (!m_ssl) return -1;
  return ReadTLS(into, capacity);
}

int ZEPHttpSSLSock::ReadTLS(char* into, int64_t capacity) {
  const int room = static_cast<int>(std::min<int64_t>(capacity, INT_MAX));
  ERR_clear_error();
  int n = SSL_read(m_ssl, into, room);
  int64_t expected = m_bodyLength.load();
  if (expected >= 0 && m_bodyReceived >= expected) m_endReached = true;
  if (n > 0) {
    // A TLS record carries at most 16 KiB: records already received (read
    // ahead) fill the rest of the room in the same call, so that a large
    // body goes up in large pieces. A failure there is left for the next
    // call, which meets it again.
    while (n < room && (SSL_pending(m_ssl) > 0 || SSL_has_pending(m_ssl) == 1)) {
      int more = SSL_read(m_ssl, into + n, room - n);
      if (more <= 0) {
        ERR_clear_error();
        break;
      }
      n += more;
    }
    m_networkBytes += n;
    return n;
  }
  int err = SSL_get_error(m_ssl, n);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A blocking socket only gives these when its time-out ran out.
      if (m_trace)
        m_trace->Info("[%08u]\tZEPHttpSSLSock::ReceiveNetwork (SSL_ERROR_WANT_READ|SSL_ERROR_WANT_WRITE)", m_requestId);
      break;
    case SSL_ERROR_SYSCALL:
      if (m_trace)
        m_trace->Info("[%08u]\tZEPHttpSSLSock::ReceiveNetwork (SSL Error: Premature close errno %d)", m_requestId,
                      errno);
      m_broken = true;
      m_state = ZEPSOCK_STATE_RECONNECT;
      break;
    case SSL_ERROR_ZERO_RETURN:
      // close_notify, or the peer's close without one: the end of the data.
      if (m_trace) m_trace->Info("[%08u]\tZEPHttpSSLSock::ReceiveNetwork (SSL_ZERO_RETURN)", m_requestId);
      CloseConnection();
      m_endReached = true;
      break;
    default:
      if (m_trace) m_trace->Info("[%08u]\tZEPHttpSSLSock::ReceiveNetwork (SSL _ERROR %d)", m_requestId, err);
      m_broken = true;
      m_state = ZEPSOCK_STATE_RECONNECT;
      break;
  }
  ERR_clear_error();
  return n;
}

int ZEPHttpSSLSock::CloseConnection() {
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSSLSock::CloseConnection", m_requestId);
  if (m_ssl) {
    if (m_cache && m_sessionHost) {
      // The session (with the server's latest ticket) stays for the next
      // connection to this host and port; one that cannot be resumed is
      // dropped by the cache.
      SSL_SESSION* session = SSL_get1_session(m_ssl);
      if (session) m_cache->Store(m_sessionHost, m_sessionPort, session);
    }
    if (!m_broken) {
      ERR_clear_error();
      SSL_shutdown(m_ssl);
    }
    SSL_free(m_ssl);
    m_ssl = nullptr;
    ERR_clear_error();
  }
  if (m_context) {
    SSL_CTX_free(m_context);
    m_context = nullptr;
  }
  m_cache = nullptr;
  std::free(m_sessionHost);
  m_sessionHost = nullptr;
  m_broken = false;
  ZEPHttpSock::CloseConnection();
  return 0;
}

int ZEPHttpSSLSock::Wait(int milliseconds) {
  static const char kScope[] = "ZEPHttpSSLSock::Wait";
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSSLSock::Wait", m_requestId);
  // Bytes already buffered, or decrypted inside the TLS connection, can be
  // read without the socket becoming readable again.
  if (m_buffered > 0 || (m_ssl && (SSL_pending(m_ssl) > 0 || SSL_has_pending(m_ssl) == 1))) return 0;
  if (m_socket == INVALID_SOCKET) return ReturnHR(m_requestId, m_trace, kScope, "INVALID_ARGS", E_FAIL);
  WSAPOLLFD p{m_socket, POLLIN, 0};
  int rc = WSAPoll(&p, 1, milliseconds < 0 ? -1 : milliseconds);
  if (rc == 0) return ReturnHR(m_requestId, m_trace, kScope, "select", kTimeout);
  if (rc < 0) return ReturnHR(m_requestId, m_trace, kScope, "select", E_FAIL);
  return 0;
}

bool ZEPHttpSSLSock::HasPendingBytes() const {
  return m_buffered > 0 || (m_ssl && (SSL_pending(m_ssl) > 0 || SSL_has_pending(m_ssl) == 1));
}

bool ZEPHttpSSLSock::HasUnaskedBytes() { return m_buffered > 0 || (m_ssl && SSL_pending(m_ssl) > 0); }

int ZEPHttpSSLSock::IsSocketAlive() {
  static const char kScope[] = "ZEPHttpSSLSock::IsSocketAlive";
  if (m_trace) m_trace->Info("[%08u]\tZEPHttpSSLSock::IsSocketAlive", m_requestId);
  Init();
  if (m_socket == INVALID_SOCKET) return ReturnHR(m_requestId, m_trace, kScope, "INVALID_ARGS", E_FAIL);
  if (!m_ssl) {
    CloseConnection();
    return ReturnHR(m_requestId, m_trace, kScope, "SSL", E_FAIL);
  }
  if (SSL_pending(m_ssl) > 0) return 0;
  // Readable may only mean TLS records without data (a TLS 1.3 server
  // sends its session tickets after the handshake): the peek runs on a
  // non-blocking socket so that it never waits for data that is not
  // coming. A few rounds at most.
  bool alive = false;
  bool decided = false;
  ULONG on = 1, off = 0;
  bool nonBlocking = false;
  for (int round = 0; round < 8 && !decided; ++round) {
    WSAPOLLFD p{m_socket, POLLIN, 0};
    int rc = WSAPoll(&p, 1, 0);
    if (rc < 0) {
      decided = true;
      break;
    }
    // Records read ahead (possibly the peer's close) are looked at as well.
    if (rc == 0 && SSL_has_pending(m_ssl) != 1) {
      alive = true;
      decided = true;
      break;
    }
    if (!nonBlocking) {
      if (ioctlsocket(m_socket, FIONBIO, &on) != 0) {
        decided = true;
        break;
      }
      nonBlocking = true;
    }
    char c;
    ERR_clear_error();
    int n = SSL_peek(m_ssl, &c, 1);
    if (n > 0) {
      alive = true;
      decided = true;
      break;
    }
    int err = SSL_get_error(m_ssl, n);
    ERR_clear_error();
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // The peer closed (with or without close_notify) or the connection
      // failed.
      if (err != SSL_ERROR_ZERO_RETURN) m_broken = true;
      decided = true;
      break;
    }
  }
  if (!decided) alive = true;  // records kept coming, none of them an end
  if (nonBlocking) ioctlsocket(m_socket, FIONBIO, &off);
  if (alive) return 0;
  CloseConnection();
  return ReturnHR(m_requestId, m_trace, kScope, "SSL_peek", E_FAIL);
}

bool ZEPHttpSSLSock::TakeWaitingBytes(int64_t upTo) { return static_cast<int64_t>(m_buffered) >= upTo; }
