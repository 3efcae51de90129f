#pragma once
// Private parts of the TLS layer shared by its source files.
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

class QVNSysTrace;

// The process-wide TLS settings, read once.
struct ZEPHttpSSLSettings {
  int cacheMode = 0;           // ZEPHttpSSLCacheMode
  bool enableSSLv3 = false;    // SSL_Enable_SSLv3
  bool enableTLSv1 = false;    // SSL_Enable_TLSv1
  bool enableTLSv1_1 = false;  // SSL_Enable_TLSv1_1
  std::string cipherList;      // SSL_CIPHER_FOR_OPENSSL or the default list
  int verifyDepth = 2;         // SSL_CERT_CHECK_DEPTH
  bool noCache = false;        // SSL_NO_CACHE
  long sessionTimeout = 1800;  // SSL_CACHE_TIMEOUT
};
const ZEPHttpSSLSettings& ZEPHttpSSLGetSettings();

// Once per process: OpenSSL's initialisation, the lock array, the error
// strings. Later calls do nothing.
void ZEPHttpSSLInitialise(QVNSysTrace* trace, uint32_t requestId);

// OpenSSL's oldest queued error as text (the queue is emptied), or
// "no error" when there is none.
std::string ZEPHttpSSLErrorText();

// Verify callback of every context: OpenSSL's verdict, which includes the
// host or address check that each connection sets up; a leaf certificate
// is refused outright when no host or address was given to check.
int ZEPHttpSSLVerifyCallback(int ok, X509_STORE_CTX* store);
