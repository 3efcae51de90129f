#pragma once
// Symmetric encryption to Base64 text and back, HMAC-SHA1 and SHA-256 for
// the suite. Keys and initialisation vectors always come from the caller;
// the library holds none.
//
// Modes, with the key length each requires and what is used of it:
//   0  AES-128-CBC   key 16 bytes, IV 16 bytes
//   1  AES-256-CBC   key 32 bytes, IV 16 bytes
//   2  RC4           key length must be 32, yet only the first 16 bytes are
//                    used (the cipher's default key length); no IV
//   3  Blowfish-CBC  key length must be 32, yet only the first 16 bytes are
//                    used; IV 8 bytes
// Modes 2 and 3 are kept for the data callers stored with them: two keys
// that share their first 16 bytes encrypt alike. RC4 and Blowfish come
// from OpenSSL's legacy provider, which the library loads into a context
// of its own: the process's default OpenSSL context is left as it was.
//
// Results: 0 on success; -1 for a refused mode, a wrong key length, a null
// key, a null IV for a mode that reads one, a null data pointer with a
// length, a negative length or one too large for the cipher, or a failed
// allocation; otherwise OpenSSL's error code of the step that failed. Out
// blocks are heap blocks the caller frees with free; after a failure they
// are null. Plaintext copies the library makes are wiped before they are
// freed. The IV length argument is not read: the IV must hold as many
// bytes as its mode reads.
#include <cstdint>

#include "KT7Export.h"

// Encrypts data and hands out the ciphertext as Base64 text on one line,
// NUL-terminated (outLength without the NUL). padding non-zero keeps the
// cipher's PKCS#7 padding; 0 switches it off, and data whose length is not
// a multiple of the block size then fail in OpenSSL's final step.
KT7_API int QVNSysCrypt(int mode, const unsigned char* key, int keyLength, const unsigned char* iv, int ivLength,
                        const unsigned char* data, int dataLength, unsigned char** out, int* outLength, int padding);
// Decrypts Base64 text (one line) of dataLength characters; the caller's
// text is left untouched. out receives the plaintext and outLength its
// length.
KT7_API int QVNSysDecrypt(int mode, const unsigned char* key, int keyLength, const unsigned char* iv, int ivLength,
                          const unsigned char* data, int dataLength, unsigned char** out, int* outLength, int padding);
// HMAC-SHA1 of data under key: out receives a 64-byte block holding the
// 20-byte tag, outLength 20. Lengths above INT_MAX are refused (-1). The
// block is handed out before the tag is computed: after a failure it is
// the caller's all the same.
KT7_API int QVNSysHmac(const char* key, int64_t keyLength, const unsigned char* data, int64_t dataLength,
                       unsigned char** out, unsigned int* outLength);
// The SHA-256 digest of data as eight 32-bit words (the sibling library's
// digest).
KT7_API void QVNSysSHA_256(const void* data, int length, unsigned int digest[8]);
