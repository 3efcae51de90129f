#pragma once
// Entries, keys and table callbacks of the WinInet handle caches (and the
// handle-entry hash that the cookie table shares). Private to the library;
// exported only so that the tests can check the callbacks.
#include <cstddef>
#include <cstdint>

#include "KT7Export.h"
#include "KT7LocksInternal.h"
#include "KT7WinInet.h"
#include "ZEPMutex.h"

// One cached connection. The host is a heap copy owned by the entry.
struct ZEPHttpConnectionEntry {
  uint64_t session;  // the session handle value
  unsigned int port;
  unsigned int hash;  // ZEPHttpHostHash(host)
  char* host;
  HINTERNET connection;
  uint64_t reserved;
};

// One cached request, session or connection handle.
struct ZEPHttpHandleEntry {
  uint64_t key;  // the handle value
  HINTERNET handle;
  uint64_t reserved;
};

// One cached session. The key (the user agent) is a heap copy.
struct ZEPHttpSessionEntry {
  unsigned int hash;  // ZEPHttpHostHash(key)
  char* key;
  HINTERNET session;
  uint64_t reserved;
};

// Over the text of length n, read without regard to case (the bytes are
// taken lower-cased, so texts equal but for case get the same key): h = 0;
// the index starts at `first`; the step is 1 below 128 characters, else
// n / 64; h = h * 37 + the byte as a signed 8-bit number (wrapping); the
// key is h & 0x7FFFFFFF.
KT7_TEST_API unsigned int ZEPHttpTextKey(const char* text, size_t n, size_t first);
// The key of a host or user agent (0 for a null or empty text).
KT7_TEST_API unsigned int ZEPHttpHostHash(const char* host);

// The first 32-bit field of an entry (0 for null): for handle entries the
// low 32 bits of the handle value, for cookie records their domain key.
KT7_TEST_API unsigned int ZEPHttpEntryHash(const void* entry);
KT7_TEST_API unsigned int ZEPHttpConnectionHash(const void* entry);
KT7_TEST_API unsigned int ZEPHttpSessionHash(const void* entry);

// 1 equal, 0 different, -1 (0xFFFFFFFF) when one side is missing.
// Connections: hosts equal ignoring case, same port, same session.
KT7_TEST_API int ZEPHttpConnectionCompare(const void* a, const void* b);
// Handles: both non-null and equal.
KT7_TEST_API int ZEPHttpHandleCompare(const void* a, const void* b);
// Sessions: keys equal ignoring case.
KT7_TEST_API int ZEPHttpSessionCompare(const void* a, const void* b);

// ASCII case-insensitive equality of two NUL-terminated texts (null equals
// only null).
bool ZEPHttpIEquals(const char* a, const char* b);

// How many times the session cache has been emptied. Entries leave the
// session tables only then, so a session found for a key stays the one the
// cache gives for that key while this count is unchanged. Read after a
// clean-up has taken its entries out.
uint64_t QVNSysSessionCleanUps();
// How many times entries have been taken out of the connection cache (a
// removal or a clean-up). An entry leaves that cache only then, and an
// equal one is never filed beside it, so a connection found (or filed) for
// host, port and session stays the one the cache gives for them while this
// count is unchanged. Read after the entries are out.
uint64_t QVNSysConnectionRemovals();
// The caches' trace is listened to: their look-ups write lines.
bool QVNSysCachesTraced();

// Holds one of the process-wide locks that every request of every WinInet
// driver takes around a step of a microsecond or so (the computer-name
// mutex, the caches' tables, the session memo). A thread that finds the
// lock held tries again for a moment before it sleeps: the holder is out
// sooner than a sleep and a wake-up take, and a thread asleep here holds
// its download worker all the while.
inline bool ZEPHttpTryLock(ZEPMutex& m) KT7_TRY_ACQUIRE(true, m) { return m.TryLock() == 0; }
inline void ZEPHttpLock(ZEPMutex& m) KT7_ACQUIRE(m) { m.Lock(); }
inline void ZEPHttpUnlock(ZEPMutex& m) KT7_RELEASE(m) { m.Unlock(); }
inline bool ZEPHttpTryLock(kt7::Mutex& m) KT7_TRY_ACQUIRE(true, m) { return m.try_lock(); }
inline void ZEPHttpLock(kt7::Mutex& m) KT7_ACQUIRE(m) { m.lock(); }
inline void ZEPHttpUnlock(kt7::Mutex& m) KT7_RELEASE(m) { m.unlock(); }

template <class Mutex>
class KT7_SCOPED_CAPABILITY ZEPHttpBriefLock {
 public:
  // The checker cannot follow a lock taken on one of several tries.
  explicit ZEPHttpBriefLock(Mutex& m) KT7_ACQUIRE(m) KT7_NO_THREAD_SAFETY_ANALYSIS : m_(m) {
    for (int i = 0; i < kTries; ++i) {
      if (ZEPHttpTryLock(m_)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    ZEPHttpLock(m_);
  }
  ~ZEPHttpBriefLock() KT7_RELEASE() { ZEPHttpUnlock(m_); }
  ZEPHttpBriefLock(const ZEPHttpBriefLock&) = delete;
  ZEPHttpBriefLock& operator=(const ZEPHttpBriefLock&) = delete;

 private:
  static constexpr int kTries = 100;
  Mutex& m_;
};
