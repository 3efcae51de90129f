/*
 * Keeps a one-element array of OpenSSL locks behind the old callback interface: set-up publishes
 * it, the locking callback uses it, and a static object's destructor frees it.
 */
#include "ZEPHttpSSLLockCallbacks.h"

#include <pthread.h>

#include <mutex>

namespace {

const int kLockCount = 1;
CRYPTO_RWLOCK** g_locks = nullptr;
std::once_flag g_once;

// Frees the array when the library goes away (process exit or unload).
struct LockArrayReaper {
  ~LockArrayReaper() { ZEPHttpSSLLockCleanup(); }
} g_reaper;

}  // namespace

void ZEPHttpSSLLockSetup() {
  std::call_once(g_once, [] {
    CRYPTO_RWLOCK** locks = static_cast<CRYPTO_RWLOCK**>(OPENSSL_zalloc(sizeof(CRYPTO_RWLOCK*) * kLockCount));
    // The once flag is spent even when this returns early, and clean-up does not reset it, so the
    // array is never built a second time.
    if (!locks) return;
    for (int i = 0; i < kLockCount; ++i) locks[i] = CRYPTO_THREAD_lock_new();
    g_locks = locks;
  });
}

void ZEPHttpSSLLockCleanup() {
  CRYPTO_RWLOCK** locks = g_locks;
  g_locks = nullptr;
  if (!locks) return;
  for (int i = 0; i < kLockCount; ++i) CRYPTO_THREAD_lock_free(locks[i]);
  OPENSSL_free(locks);
}

int ZEPHttpSSLLockCount() { return g_locks ? kLockCount : 0; }

void ZEPHttpSSLLockingCallback(int mode, int n, const char*, int) {
  if (!g_locks || n < 0 || n >= kLockCount || !g_locks[n]) return;
  // Only the lowest bit counts: mode 5 and mode 9 both take the exclusive lock, mode 10 releases
  // it.
  if (mode & 1)
    CRYPTO_THREAD_write_lock(g_locks[n]);
  else
    CRYPTO_THREAD_unlock(g_locks[n]);
}

unsigned long ZEPHttpSSLThreadId() { return static_cast<unsigned long>(pthread_self()); }
