// The library's own OpenSSL context for the crypto helpers.
//
// RC4 and Blowfish exist only in OpenSSL's legacy provider. Loading that
// provider into the default context would change what every other part of
// the process (TLS included) is offered; so it is loaded into a private
// context, with the default provider beside it for AES, and the four
// ciphers are fetched from there once.
#include <openssl/provider.h>

#include <mutex>

#include "QVNSysCryptProviderInternal.h"

namespace {

struct Ciphers {
  OSSL_LIB_CTX* context = nullptr;
  OSSL_PROVIDER* defaults = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  EVP_CIPHER* cipher[4] = {nullptr, nullptr, nullptr, nullptr};
};

// Kept for the process's life: ciphers handed out stay valid in callers'
// threads until exit.
Ciphers& Load() {
  static Ciphers c;
  static std::once_flag once;
  std::call_once(once, [] {
    c.context = OSSL_LIB_CTX_new();
    if (!c.context) return;
    c.defaults = OSSL_PROVIDER_load(c.context, "default");
    c.legacy = OSSL_PROVIDER_load(c.context, "legacy");
    static const char* const names[4] = {"AES-128-CBC", "AES-256-CBC", "RC4", "BF-CBC"};
    for (int m = 0; m < 4; ++m) c.cipher[m] = EVP_CIPHER_fetch(c.context, names[m], nullptr);
  });
  return c;
}

}  // namespace

const EVP_CIPHER* QVNSysCryptCipher(int mode) {
  if (mode < 0 || mode > 3) return nullptr;
  return Load().cipher[mode];
}
