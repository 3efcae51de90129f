#pragma once
// The library's HTTP socket over TLS: a ZEPHttpSock whose sends, network
// reads, waits and liveness tests go through an OpenSSL client connection.
//
// ConnectTLS opens the TCP connection (to the https proxy when one is
// given, then the CONNECT tunnel to the server), and runs the handshake:
// the server's certificate must verify against the trust of OpenSSL's
// default verify paths and name the host (a DNS name is checked against the
// certificate's names and sent as SNI; an IP address literal is checked
// against its IP addresses and sends no SNI). A handshake that fails in a
// way worth retrying is tried once more on a new TCP connection.
//
// With a session cache (ZEPHttpSSLSessionCache.h), the connection takes the
// cache's shared context, resumes a session that an earlier connection to
// the same host and port left, and leaves its own session in the cache
// when it is closed. Without one it makes a context of its own.
//
// A peer that closes without close_notify ends a body read up to the
// connection's end like an orderly close. Nothing written to a closed
// connection raises SIGPIPE.
#include "ZEPHttpSock.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
class ZEPHttpSSLSessionCache;

class KT7_API ZEPHttpSSLSock : public ZEPHttpSock {
 public:
  explicit ZEPHttpSSLSock(uint32_t requestId);
  ~ZEPHttpSSLSock() override;

  // SSL_write of the whole length: the count written, -1 without a TLS
  // connection, or SSL_write's failure result.
  int Send(const char* data, int64_t length) override;
  // SSL_read into the free part of the receive buffer: the count, 0 when
  // the buffer is full or the peer closed (the end is then reached and the
  // connection closed), or SSL_read's failure result.
  int ReceiveNetwork() override;
  // Leaves the session in the cache (when there is one and the session can
  // be resumed), shuts the TLS connection down and frees it, frees an own
  // context, closes the TCP socket. 0.
  int CloseConnection() override;
  // 0 at once when decrypted or buffered bytes wait; otherwise waits for
  // the socket to be readable: 0, 0x8007041D on time-out, E_FAIL.
  int Wait(int milliseconds) override;
  // Never blocks: 0 when the idle connection is still usable (nothing to
  // read, only TLS records without data such as session tickets, or data);
  // otherwise the connection is closed and the result is E_FAIL.
  int IsSocketAlive() override;
  // Decrypted bytes wait inside the TLS connection (looked at after
  // IsSocketAlive, which has read the records that came).
  bool HasUnaskedBytes() override;
  // Reads nothing: the bytes on the connection are TLS records, deciphered
  // only by this socket's own reads.
  bool TakeWaitingBytes(int64_t upTo) override;

  // The connection to host:port as above. 0; a failed TCP connect's result
  // (Connect of ZEPHttpSock); the tunnel's failure (ConnectHTTP);
  // 0x80072F78 when no context can be made; 0x80072EFD when the TLS
  // connection cannot be set up or the handshake fails. On failure the
  // socket is left closed (must-reconnect).
  int ConnectTLS(const char* host, uint16_t port, const char* proxyHost, uint16_t proxyPort, int flags,
                 ZEPHttpSSLSessionCache* cache);

  // The TLS connection, null when there is none.
  SSL* GetSSL() const { return m_ssl; }

 protected:
  // SSL_read straight into the caller's block (see ZEPHttpSock).
  int ReceiveNetworkInto(char* into, int64_t capacity) override;
  // SSL_read of up to `capacity` bytes into `into`, with the records
  // already received: the count, or SSL_read's failure result after the
  // bookkeeping of ReceiveNetwork.
  int ReadTLS(char* into, int64_t capacity);
  // Buffered bytes, or bytes decrypted and not yet read.
  bool HasPendingBytes() const override;

  SSL_CTX* m_context;  // own context, null when it is the cache's
  SSL* m_ssl;
  ZEPHttpSSLSessionCache* m_cache;  // where the session goes at the close
  char* m_sessionHost;              // host the session is filed under
  uint16_t m_sessionPort;
  bool m_tunnelling;  // the proxy tunnel is being opened: plain sends
  bool m_broken;      // a fatal TLS error: no close_notify at the close
};
