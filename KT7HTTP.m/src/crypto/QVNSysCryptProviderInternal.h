#pragma once
// The library's own OpenSSL context, where the legacy provider lives beside
// the default one, and the ciphers of the crypto helpers fetched from it
// once per process.
#include <openssl/evp.h>

// The cipher of a mode (0 to 3), or null when the mode is unknown or the
// cipher cannot be had (the legacy provider missing, for RC4 and
// Blowfish).
const EVP_CIPHER* QVNSysCryptCipher(int mode);
