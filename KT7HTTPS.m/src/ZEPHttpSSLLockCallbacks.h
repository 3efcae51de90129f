#pragma once
// The lock array of the TLS layer.
//
// OpenSSL releases before 1.1 needed the application to supply locking
// callbacks over an array of mutexes. OpenSSL 1.1 and 3 lock for
// themselves and offer no such hook any more, so nothing is installed: the
// array (one lock, made once per process and freed at exit) and the
// callback entry points are kept for the code that still calls them, and
// lock and unlock that one lock.
#include <openssl/crypto.h>

// Makes the array once per process; later calls do nothing.
void ZEPHttpSSLLockSetup();
// Frees the array (run at process exit).
void ZEPHttpSSLLockCleanup();
// Number of locks in the array (0 before the set-up).
int ZEPHttpSSLLockCount();
// The old locking callback: mode bit 1 (CRYPTO_LOCK) takes lock n, else
// releases it. An index outside the array is ignored.
void ZEPHttpSSLLockingCallback(int mode, int n, const char* file, int line);
// The old thread-id callback: the calling thread's id.
unsigned long ZEPHttpSSLThreadId();
