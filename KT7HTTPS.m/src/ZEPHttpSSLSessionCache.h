#pragma once
// TLS sessions kept between connections, so that a later connection to the
// same server resumes the session instead of running a full handshake.
//
// A cache holds the TLS client context shared by the connections that use
// it (made by the first of them) and the sessions left by connections that
// ended. Sessions are filed under the host and port they were made with and
// are only ever offered to a connection to that same host and port. A
// session is handed out once: the connection that resumes it leaves its own
// fresh session when it ends.
//
// The library keeps one built-in cache for the whole process (created on
// first use, never freed, guarded by one process-wide mutex). A caller may
// supply a cache of its own by deriving from ZEPHttpSSLSessionCache and
// giving Lock and Unlock; such a cache stays the caller's, and its
// destructor frees the sessions and the context it still holds.
//
// Which cache the TLS drivers use is the setting ZEPHttpSSLCacheMode (read
// once per process): 1 the cache given to the driver's internal
// constructor (the exported factories give none), 2 the built-in cache,
// anything else (or unset) none: every connection then makes a context of
// its own and nothing is resumed.
#include <cstdint>

#include "KT7Export.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;
class QVNSysTrace;

class KT7_API ZEPHttpSSLSessionCache {
 public:
  ZEPHttpSSLSessionCache();
  virtual ~ZEPHttpSSLSessionCache();
  ZEPHttpSSLSessionCache(const ZEPHttpSSLSessionCache&) = delete;
  ZEPHttpSSLSessionCache& operator=(const ZEPHttpSSLSessionCache&) = delete;

  virtual void Lock() = 0;
  virtual void Unlock() = 0;

  // The shared context, null until the first connection made it. Read and
  // set with the lock held.
  SSL_CTX* GetContext() const { return m_context; }
  void SetContext(SSL_CTX* context) { m_context = context; }

  // Takes the lock itself. The first live session stored for host:port
  // (the host compared without regard to case), removed from the cache; the
  // caller owns the reference. Sessions past their time-out are dropped on
  // the way. Null when there is none.
  SSL_SESSION* Take(const char* host, uint16_t port);
  // Takes the lock itself. Files `session` under host:port; the cache takes
  // over the caller's reference. Only resumable sessions are kept (a TLS
  // 1.3 connection has one only once the server's ticket came in); others
  // are freed. Sessions past their time-out are dropped first.
  void Store(const char* host, uint16_t port, SSL_SESSION* session);
  // Number of sessions stored (for any host). Takes the lock itself.
  uint32_t Count();

 protected:
  SSL_CTX* m_context;
  // The stored sessions: a C-heap block of a 32-bit count followed by that
  // many places (session and its host:port key; a free place holds null).
  void* m_sessions;
};

// The built-in cache of the process (made on the first call).
KT7_API ZEPHttpSSLSessionCache* ZEPHttpSSLBuiltinSessionCache();

// The cache a new TLS driver uses, by ZEPHttpSSLCacheMode: `given` for 1,
// the built-in cache for 2, else null. The first call also initialises
// OpenSSL for the process.
KT7_API ZEPHttpSSLSessionCache* ZEPHttpSSLChooseSessionCache(ZEPHttpSSLSessionCache* given, QVNSysTrace* trace,
                                                             uint32_t requestId);
