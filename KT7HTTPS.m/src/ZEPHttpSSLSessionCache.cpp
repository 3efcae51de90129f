/*
 * Holds TLS sessions for resumption in a growable array keyed by host and port. Store takes
 * ownership of a session and Take hands it back out, removing it, so a session is never with two
 * connections through the cache. Both drop expired entries first, under the Lock and Unlock that a
 * subclass supplies. The chooser at the end picks a driver's cache by the configured mode.
 */
#include "ZEPHttpSSLSessionCache.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "KT7Ascii.h"
#include "KT7NeverDestroyed.h"
#include "QVNSysTrace.h"
#include "ZEPHttpSSLInternal.h"

namespace {

// Session and key are set and cleared together, so a place with a session has a key to compare.
struct Place {
  SSL_SESSION* session;  // null: a free place
  char* key;             // "host:port", host in lower case
};

struct Sessions {
  uint32_t count;
  Place places[1];
};

// Places holds at least one element: 3 places take the offset of the array plus 3 times the size
// of Place, and a count of 0 is sized as 1.
size_t BlockSize(uint32_t count) { return offsetof(Sessions, places) + sizeof(Place) * (count ? count : 1); }

char* MakeKey(const char* host, uint16_t port) {
  if (!host) host = "";
  size_t n = std::strlen(host);
  char* key = static_cast<char*>(std::malloc(n + 8));
  if (!key) return nullptr;
  for (size_t i = 0; i < n; ++i) key[i] = kt7text::LowerAscii(host[i]);
  // The longest suffix, ":65535", is 6 characters and a NUL, which fits the 8 bytes reserved.
  std::snprintf(key + n, 8, ":%u", static_cast<unsigned>(port));
  return key;
}

bool Expired(SSL_SESSION* s, time_t now) {
  long start = SSL_SESSION_get_time(s);
  long timeout = SSL_SESSION_get_timeout(s);
  // A session dies in the very second its time is up: started at 1000 with a timeout of 1800, it
  // is expired from 2800 on. A timeout of 0 or less never expires here.
  return timeout > 0 && static_cast<long long>(start) + timeout <= static_cast<long long>(now);
}

void FreePlace(Place& p) {
  if (p.session) SSL_SESSION_free(p.session);
  std::free(p.key);
  p.session = nullptr;
  p.key = nullptr;
}

void DropExpired(Sessions* s) {
  if (!s) return;
  time_t now = std::time(nullptr);
  for (uint32_t i = 0; i < s->count; ++i)
    if (s->places[i].session && Expired(s->places[i].session, now)) FreePlace(s->places[i]);
}

class BuiltinCache : public ZEPHttpSSLSessionCache {
 public:
  void Lock() override { m_lock.lock(); }
  void Unlock() override { m_lock.unlock(); }

 private:
  // Not recursive: a thread that holds the lock must not call Take, Store or Count.
  std::mutex m_lock;
};

}  // namespace

ZEPHttpSSLSessionCache::ZEPHttpSSLSessionCache() : m_context(nullptr), m_sessions(nullptr) {}

ZEPHttpSSLSessionCache::~ZEPHttpSSLSessionCache() {
  Sessions* s = static_cast<Sessions*>(m_sessions);
  if (s)
    for (uint32_t i = 0; i < s->count; ++i) FreePlace(s->places[i]);
  std::free(s);
  m_sessions = nullptr;
  if (m_context) SSL_CTX_free(m_context);
  m_context = nullptr;
}

SSL_SESSION* ZEPHttpSSLSessionCache::Take(const char* host, uint16_t port) {
  char* key = MakeKey(host, port);
  if (!key) return nullptr;
  SSL_SESSION* found = nullptr;
  Lock();
  Sessions* s = static_cast<Sessions*>(m_sessions);
  DropExpired(s);
  if (s)
    for (uint32_t i = 0; i < s->count && !found; ++i) {
      Place& p = s->places[i];
      if (p.session && std::strcmp(p.key, key) == 0) {
        found = p.session;
        // Cleared before FreePlace so that only the key is freed; the session's reference moves to
        // the caller, who must free it.
        p.session = nullptr;
        FreePlace(p);
      }
    }
  Unlock();
  std::free(key);
  return found;
}

// Consumes the caller's reference on every path, whether the session is kept or not. Equal keys
// are not merged: two sessions for one host take two places, and Take returns the one with the
// lower index first.
void ZEPHttpSSLSessionCache::Store(const char* host, uint16_t port, SSL_SESSION* session) {
  if (!session) return;
  if (!SSL_SESSION_is_resumable(session)) {
    SSL_SESSION_free(session);
    return;
  }
  char* key = MakeKey(host, port);
  if (!key) {
    SSL_SESSION_free(session);
    return;
  }
  Lock();
  Sessions* s = static_cast<Sessions*>(m_sessions);
  DropExpired(s);
  Place* place = nullptr;
  if (s)
    for (uint32_t i = 0; i < s->count && !place; ++i)
      if (!s->places[i].session) place = &s->places[i];
  if (!place) {
    // No free place: the array grows by one.
    uint32_t count = s ? s->count + 1 : 1;
    // On failure realloc leaves the old block valid and m_sessions still points to it, so the
    // stored sessions survive and only the new one is dropped.
    Sessions* grown = static_cast<Sessions*>(std::realloc(s, BlockSize(count)));
    if (grown) {
      grown->count = count;
      grown->places[count - 1] = Place{nullptr, nullptr};
      m_sessions = grown;
      place = &grown->places[count - 1];
    }
  }
  if (place) {
    place->session = session;
    place->key = key;
    // Nulling both marks them as handed over; whatever is still set after the unlock is freed.
    session = nullptr;
    key = nullptr;
  }
  Unlock();
  if (session) SSL_SESSION_free(session);
  std::free(key);
}

uint32_t ZEPHttpSSLSessionCache::Count() {
  uint32_t n = 0;
  Lock();
  Sessions* s = static_cast<Sessions*>(m_sessions);
  if (s)
    for (uint32_t i = 0; i < s->count; ++i)
      if (s->places[i].session) ++n;
  Unlock();
  return n;
}

ZEPHttpSSLSessionCache* ZEPHttpSSLBuiltinSessionCache() {
  // Lives until the process ends: drivers on any thread may still use it
  // while the process is going down.
  static kt7text::NeverDestroyed<BuiltinCache> cache;
  return cache.get();
}

ZEPHttpSSLSessionCache* ZEPHttpSSLChooseSessionCache(ZEPHttpSSLSessionCache* given, QVNSysTrace* trace,
                                                     uint32_t requestId) {
  ZEPHttpSSLSessionCache* builtin = ZEPHttpSSLBuiltinSessionCache();
  ZEPHttpSSLInitialise(trace, requestId);
  switch (ZEPHttpSSLGetSettings().cacheMode) {
    case 1:
      // May be null, in which case the driver runs without a cache, as in the default case.
      return given;
    case 2:
      return builtin;
    default:
      return nullptr;
  }
}
