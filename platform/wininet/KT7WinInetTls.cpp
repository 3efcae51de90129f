// TLS checks of the layer's transfers: libcurl verifies as ever, and the
// security flags a caller set explicitly relax only the checks they name;
// a server that asks for a client certificate the caller did not give is
// noticed, so that the caller is told so.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdlib>
#include <unordered_map>

#include "KT7NeverDestroyed.h"
#include "KT7WinInetInternal.h"

namespace kt7inet {

// TLS: checks stay on unless the caller turned some off explicitly.
void ApplyTls(Request* r, CURL* c, const Effective& e) {
  Xfer* x = nullptr;
  curl_easy_getinfo(c, CURLINFO_PRIVATE, (char**)&x);
  ApplyTls(r, c, x, e);
}

bool TlsPlacesKept(const Xfer& x) {
  if (!x.caSet) return true;
  const char* f = getenv("SSL_CERT_FILE");
  const char* d = getenv("SSL_CERT_DIR");
  return x.caFile == (f ? f : "") && x.caDir == (d ? d : "");
}

void ApplyTls(Request* r, CURL* c, Xfer* x, const Effective& e) {
  DWORD sec = e.security;
  if (r->flags & INTERNET_FLAG_IGNORE_CERT_CN_INVALID) sec |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (r->flags & INTERNET_FLAG_IGNORE_CERT_DATE_INVALID) sec |= SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  DWORD ignore = sec & (SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                        SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_REVOCATION |
                        SECURITY_FLAG_IGNORE_WRONG_USAGE);
  // A kept handle holds the options its last transfer was given (see
  // Xfer): those that are the same now are not given again.
  if (!x || !x->tlsHooksSet) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SslContextHook);
    if (x) x->tlsHooksSet = true;
  }
  const long verifyHost = (ignore & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) ? 0L : 2L;
  if (!x || x->verifyHost != verifyHost) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verifyHost);
    if (x) x->verifyHost = verifyHost;
  }
  // A kept handle has the places already (see TlsPlacesKept).
  if (!x || !x->caSet) {
    const char* f = getenv("SSL_CERT_FILE");
    const char* d = getenv("SSL_CERT_DIR");
    if (f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
    if (d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
    if (x) {
      x->caFile = f ? f : "";
      x->caDir = d ? d : "";
      x->caSet = true;
    }
  }
  // The serial is read by the TLS hooks alone, through the table (and by
  // whoever asks whether the handshake asked for a client certificate): a
  // plain transfer with no proxy (libcurl is told to take none from the
  // environment) makes no handshake, and its entry would be written and
  // erased for nothing, a lock and an allocation each, besides the option.
  // The next transfer of its handle that may make one gives the option
  // its own serial. Every other one is noted as before.
  const bool noTls = x && !r->secure && x->proxy.empty();
  if (!noTls) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, (void*)(uintptr_t)r->serial);
    RegisterSerial(r->serial, ignore);
    r->serialNoted = true;
  }
  if (ignore) {
    // Its TLS sessions were checked less: the handle is not used again.
    if (x) x->recyclable = false;
  }
  if (ignore && r->secure) {
    Trace("warning: certificate checks relaxed (flags 0x%x) for %s", (unsigned)ignore, UrlOf(r));
    // A connection opened with relaxed checks is never shared.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  r->hasClientCert = e.clientCert && !e.clientCert->empty();
  if (r->hasClientCert) {
    if (x) x->special = true;
    curl_blob blob{(void*)e.clientCert->data(), e.clientCert->size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

// ---- TLS hooks ------------------------------------------------------------
namespace {
struct TlsInfo {
  DWORD ignore = 0;
  bool asked = false;
};
// Every transfer registers its serial when it is set up and forgets it when
// its request goes, from whichever thread: one lock for the table was the
// lock that threads of a busy process waited on most. The table is cut into
// shards of a lock each, by serial (serials of requests in a row differ).
// The engine thread may still verify a handshake while the process exits:
// this table lives until the very end and is never destroyed.
constexpr size_t kTlsShards = 64;
struct alignas(64) TlsShard {
  Mutex mu;
  std::unordered_map<uint64_t, TlsInfo> map KT7_GUARDED_BY(mu);
};
TlsShard& TlsShardOf(uint64_t serial) {
  static kt7text::NeverDestroyed<std::array<TlsShard, kTlsShards>> t;
  return (*t)[serial % kTlsShards];
}
int g_exIndex = -1;

uint64_t SerialOf(SSL* ssl) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  return ctx ? (uint64_t)(uintptr_t)SSL_CTX_get_ex_data(ctx, g_exIndex) : 0;
}

int VerifyCb(int ok, X509_STORE_CTX* x) {
  if (ok) return 1;
  SSL* ssl = (SSL*)X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx());
  if (!ssl) return 0;
  DWORD ignore = 0;
  {
    const uint64_t serial = SerialOf(ssl);
    TlsShard& sh = TlsShardOf(serial);
    MutexLock g(sh.mu);
    auto it = sh.map.find(serial);
    if (it != sh.map.end()) ignore = it->second.ignore;
  }
  int err = X509_STORE_CTX_get_error(x);
  bool skip = false;
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      skip = ignore & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      skip = ignore & SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      break;
    case X509_V_ERR_CERT_REVOKED:
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      skip = ignore & SECURITY_FLAG_IGNORE_REVOCATION;
      break;
    case X509_V_ERR_INVALID_PURPOSE:
      skip = ignore & SECURITY_FLAG_IGNORE_WRONG_USAGE;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      skip = ignore & SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      break;
    default:
      break;
  }
  if (!skip) return 0;
  X509_STORE_CTX_set_error(x, X509_V_OK);
  return 1;
}

int ClientCertCb(SSL* ssl, X509**, EVP_PKEY**) {
  const uint64_t serial = SerialOf(ssl);
  TlsShard& sh = TlsShardOf(serial);
  MutexLock g(sh.mu);
  auto it = sh.map.find(serial);
  if (it != sh.map.end()) it->second.asked = true;
  return 0;
}
}  // namespace

void RegisterSerial(uint64_t serial, DWORD ignore) {
  TlsShard& sh = TlsShardOf(serial);
  MutexLock g(sh.mu);
  sh.map[serial] = TlsInfo{ignore, false};
}

bool ClientCertAsked(uint64_t serial) {
  TlsShard& sh = TlsShardOf(serial);
  MutexLock g(sh.mu);
  auto it = sh.map.find(serial);
  return it != sh.map.end() && it->second.asked;
}

void ForgetSerial(uint64_t serial) {
  if (!serial) return;
  TlsShard& sh = TlsShardOf(serial);
  MutexLock g(sh.mu);
  sh.map.erase(serial);
}

CURLcode SslContextHook(CURL*, void* sslctx, void* userp) {
  static std::once_flag once;
  std::call_once(once, [] { g_exIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  SSL_CTX* ctx = (SSL_CTX*)sslctx;
  SSL_CTX_set_ex_data(ctx, g_exIndex, userp);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), VerifyCb);
  SSL_CTX_set_client_cert_cb(ctx, ClientCertCb);
  return CURLE_OK;
}

}  // namespace kt7inet
