/*
 * Turns environment settings into a configured OpenSSL client context and supplies the certificate
 * check that runs during its handshakes. Settings and library initialisation are each done once
 * per process, so changing the environment afterwards has no effect on contexts made later.
 * Context setup initialises OpenSSL, reads the settings, then applies protocol, cipher, trust and
 * session choices, handing over ownership only when it succeeds. The verify callback runs later,
 * inside a handshake, and finds its connection through the pointer that the socket class stored on
 * the SSL object.
 */
#include "ZEPHttpSSLSetup.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "KT7WinBase.h"
#include "QVNSysTrace.h"
#include "ZEPHttpSSLInternal.h"
#include "ZEPHttpSSLLockCallbacks.h"
#include "ZEPHttpSSLSock.h"
#include "ZEPHttpTools.h"

namespace {

const HRESULT kContextFailed = KT7_HR(0x80072F78u);  // no usable TLS context
const char kDefaultCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

// The value is discarded, so a variable set to 0 switches its option on just as 1 does.
bool EnvPresent(const char* name) {
  std::string ignored;
  return KT7GetEnvironment(name, &ignored);
}

// A decimal number (optional blanks around it, nothing else).
bool EnvNumber(const char* name, long* value) {
  std::string text;
  if (!KT7GetEnvironment(name, &text)) return false;
  const char* p = text.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  // No digits at all, or a number beyond the range of long, is refused. *value is written only on
  // success: "12 " gives 12, while "12x" fails and leaves it untouched.
  if (end == p || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *value = v;
  return true;
}

}  // namespace

const ZEPHttpSSLSettings& ZEPHttpSSLGetSettings() {
  static ZEPHttpSSLSettings settings;
  static std::once_flag once;
  std::call_once(once, [] {
    long v = 0;
    // The range check precedes the narrowing to int: with a 64-bit long, 4294967298 could
    // otherwise wrap to 2 and select the built-in cache.
    if (EnvNumber("ZEPHttpSSLCacheMode", &v) && v >= INT32_MIN && v <= INT32_MAX)
      settings.cacheMode = static_cast<int>(v);
    settings.enableSSLv3 = EnvPresent("SSL_Enable_SSLv3");
    settings.enableTLSv1 = EnvPresent("SSL_Enable_TLSv1");
    settings.enableTLSv1_1 = EnvPresent("SSL_Enable_TLSv1_1");
    std::string cipher;
    // An empty list cannot be meant: it stands for the default one.
    if (KT7GetEnvironment("SSL_CIPHER_FOR_OPENSSL", &cipher) && !cipher.empty())
      settings.cipherList = cipher;
    else
      settings.cipherList = kDefaultCipherList;
    // Both ends are accepted: 0 and 100 are taken, while -1 and 101 leave the initial depth in
    // place.
    if (EnvNumber("SSL_CERT_CHECK_DEPTH", &v) && v >= 0 && v <= 100) settings.verifyDepth = static_cast<int>(v);
    settings.noCache = EnvPresent("SSL_NO_CACHE");
    if (EnvNumber("SSL_CACHE_TIMEOUT", &v) && v > 0) settings.sessionTimeout = v;
  });
  return settings;
}

// Only the first call does the work, so a failure is logged with that caller's trace and request
// id, or not at all if its trace is null.
void ZEPHttpSSLInitialise(QVNSysTrace* trace, uint32_t requestId) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (!OPENSSL_init_ssl(0, nullptr) && trace)
      trace->Error("ZEPHttpSSLDriver", __LINE__,
                   "[%08u]ZEPHttpSSLDriver::InitSSLSessionCache : Error SSL_library_init: %s", requestId,
                   ZEPHttpSSLErrorText().c_str());
    ZEPHttpSSLLockSetup();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

// Returns the oldest queued error of this thread and empties the queue, so a second call in a row
// gives "no error".
std::string ZEPHttpSSLErrorText() {
  unsigned long e = ERR_get_error();
  if (!e) return "no error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

// OpenSSL calls this for certificates in the chain with its own verdict in ok; returning 0 ends
// the handshake. A refusal from OpenSSL is passed on unchanged, and the only verdict altered here
// is an acceptance at depth 0, the server's own certificate.
int ZEPHttpSSLVerifyCallback(int ok, X509_STORE_CTX* store) {
  int depth = X509_STORE_CTX_get_error_depth(store);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ZEPHttpSSLSock* sock = ssl ? static_cast<ZEPHttpSSLSock*>(SSL_get_app_data(ssl)) : nullptr;
  static QVNSysTrace* trace = [] {
    QVNSysTrace* t = nullptr;
    GetHttpTrace(&t);
    return t;
  }();
  uint32_t id = sock ? sock->GetRequestId() : 0;
  if (ok && depth == 0) {
    // The name check runs inside OpenSSL's verification, from the host or
    // address that the connection set; a connection that set neither would
    // accept any trusted certificate, so it is refused here.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    bool named = (host && *host) || ip;
    // The address text is a copy owned by this function, unlike the host pointer; freeing null is
    // harmless.
    OPENSSL_free(ip);
    if (!named) {
      // Without this the stored result would still read as OK, and both the log below and
      // SSL_get_verify_result would give no reason for the refusal.
      X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
      ok = 0;
    }
  }
  if (!ok && trace) {
    int err = X509_STORE_CTX_get_error(store);
    trace->Info("[%08u]\tZEPHttpSSLVerifyCallback (depth %d: error %d %s)", id, depth, err,
                X509_verify_cert_error_string(err));
  }
  return ok;
}

HRESULT ZEPHttpSSLSetupClient(SSL_CTX** context, QVNSysTrace* trace, uint32_t requestId) {
  static const char kScope[] = "ZEPHttpSSLSetupClient";
  if (!context) return ReturnHR(requestId, trace, kScope, "context", E_INVALIDARG);
  *context = nullptr;
  ZEPHttpSSLInitialise(trace, requestId);
  const ZEPHttpSSLSettings& settings = ZEPHttpSSLGetSettings();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    if (trace)
      trace->Error("ZEPHttpSSLSetup", __LINE__, "[%08u]\tZEPHttpSSLSetupClient (Error SSL_CTX_new: %s)", requestId,
                   ZEPHttpSSLErrorText().c_str());
    return kContextFailed;
  }

  // Protocol versions. A peer that closes without close_notify ends the
  // body like any other close, as bodies delimited by the connection's end
  // rely on.
  uint64_t options = SSL_OP_IGNORE_UNEXPECTED_EOF;
  if (!settings.enableSSLv3) options |= SSL_OP_NO_SSLv3;
  if (!settings.enableTLSv1) options |= SSL_OP_NO_TLSv1;
  // TLS 1.0 brings 1.1 with it, leaving no gap in the version range: with only SSL_Enable_TLSv1
  // set, neither version is switched off.
  if (!settings.enableTLSv1 && !settings.enableTLSv1_1) options |= SSL_OP_NO_TLSv1_1;
  SSL_CTX_set_options(ctx, options);
  bool legacy = settings.enableTLSv1 || settings.enableTLSv1_1;
  if (legacy) {
    // The default security level refuses TLS 1.0 and 1.1 whatever the
    // protocol options say (their handshake signatures use SHA-1).
    SSL_CTX_set_min_proto_version(ctx, settings.enableTLSv1 ? TLS1_VERSION : TLS1_1_VERSION);
    SSL_CTX_set_security_level(ctx, 0);
  }

  long mode = SSL_CTX_get_mode(ctx);
  if (trace) trace->Info("[%08u]\tZEPHttpSSLSetupClient (SSL_CTX_get_mode=<%lX>)", requestId, mode);
  if ((mode & SSL_MODE_AUTO_RETRY) && trace)
    trace->Info("[%08u]\tZEPHttpSSLSetupClient (SSL_MODE_AUTO_RETRY)", requestId);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);

  // With the lowered security level nothing keeps anonymous or unencrypted
  // suites out but the list itself.
  std::string ciphers = settings.cipherList;
  // An exclusion with "!" is permanent wherever it stands in the list, so "HIGH" becomes
  // "HIGH:!aNULL:!eNULL" and a configured list cannot bring those suites back.
  if (legacy) ciphers += ":!aNULL:!eNULL";
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    if (trace)
      trace->Error("ZEPHttpSSLSetup", __LINE__, "[%08u]\tZEPHttpSSLSetupClient (Error cipher list: %s)", requestId,
                   ZEPHttpSSLErrorText().c_str());
    SSL_CTX_free(ctx);
    return kContextFailed;
  }

  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, ZEPHttpSSLVerifyCallback);
  // A failure here is only a warning: the context is still returned, but peer verification stays
  // on, so servers without a loaded trust anchor are refused.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1 && trace)
    trace->Warning("[%08u]\tZEPHttpSSLSetupClient (Error default verify paths: %s)", requestId,
                   ZEPHttpSSLErrorText().c_str());
  SSL_CTX_set_verify_depth(ctx, settings.verifyDepth);

  SSL_CTX_set_session_cache_mode(ctx, settings.noCache ? SSL_SESS_CACHE_OFF : SSL_SESS_CACHE_BOTH);
  SSL_CTX_set_timeout(ctx, settings.sessionTimeout);
  // Errors left on the thread's queue could make a later SSL_get_error misjudge an unrelated call.
  ERR_clear_error();
  *context = ctx;
  return 0;
}
