// Symmetric encryption to Base64 text and back, HMAC-SHA1 and SHA-256.
#include "QVNSysCrypt.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "QVNSysCryptProviderInternal.h"
#include "ZEPBwkDigest.h"

namespace {

// The key length each mode requires and whether it reads an IV.
struct ModeRule {
  int keyLength;
  bool readsIv;
};
// Indexed by mode, in the same order as the cipher names in QVNSysCryptProvider.cpp; the two
// tables must change together.
const ModeRule kModes[4] = {{16, true}, {32, true}, {32, false}, {32, true}};

// OpenSSL's code of the step that failed, -1 when it left none.
int LastError() {
  // Takes the oldest queued error, which belongs to the current call only because both directions
  // empty the queue before they start.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  int code = static_cast<int>(e);
  return code == 0 ? -1 : code;
}

// The checks common to both directions; the cipher, or null.
const EVP_CIPHER* Check(int mode, const unsigned char* key, int keyLength, const unsigned char* iv) {
  // Must come before the table lookup, which has four rows.
  if (mode < 0 || mode > 3) return nullptr;
  if (keyLength != kModes[mode].keyLength || !key) return nullptr;
  if (kModes[mode].readsIv && !iv) return nullptr;
  // Can still be null when the cipher could not be fetched, for instance without the legacy
  // provider; callers then return -1.
  return QVNSysCryptCipher(mode);
}

// Room for the update and final steps: data plus one block, refused when
// that does not fit the int lengths OpenSSL takes.
bool Fits(int dataLength, int block) { return dataLength >= 0 && dataLength <= INT_MAX - block; }

// Frees the context on every return path. The allocation may fail, so users test ctx first.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};

}  // namespace

// Encrypts into a work buffer, then runs the result through a Base64 filter into a memory BIO and
// copies the text out. Both outputs are cleared first, so an early return leaves no stale pointer.
int QVNSysCrypt(int mode, const unsigned char* key, int keyLength, const unsigned char* iv, int,
                const unsigned char* data, int dataLength, unsigned char** out, int* outLength, int padding) {
  if (!out || !outLength) return -1;
  *out = nullptr;
  *outLength = 0;
  const EVP_CIPHER* cipher = Check(mode, key, keyLength, iv);
  if (!cipher) return -1;
  int block = EVP_CIPHER_get_block_size(cipher);
  if (!Fits(dataLength, block) || (!data && dataLength > 0)) return -1;
  // OpenSSL's error queue is per thread and may hold entries from earlier work, which would
  // otherwise be reported as this call's failure.
  ERR_clear_error();
  CipherContext c;
  if (!c.ctx || !EVP_CIPHER_CTX_reset(c.ctx)) return -1;
  if (!EVP_EncryptInit_ex(c.ctx, cipher, nullptr, key, iv)) return LastError();
  EVP_CIPHER_CTX_set_padding(c.ctx, padding ? 1 : 0);

  // Padding adds at most one block: 16 bytes under AES become 32, exactly the room reserved, and
  // 20 bytes also become 32, out of 36.
  size_t room = static_cast<size_t>(dataLength) + static_cast<size_t>(block);
  unsigned char* work = static_cast<unsigned char*>(calloc(room, 1));
  if (!work) return -1;
  int n = 0;
  // Gives OpenSSL a valid address when data is null with length 0.
  static const unsigned char kNothing = 0;
  if (!EVP_EncryptUpdate(c.ctx, work, &n, data ? data : &kNothing, dataLength)) {
    free(work);
    return LastError();
  }
  int tail = 0;
  // Only a queued error makes this step fail the call, as with 20 unpadded bytes under AES;
  // otherwise the tail counts as empty.
  if (!EVP_EncryptFinal_ex(c.ctx, work + n, &tail)) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e) {
      free(work);
      return static_cast<int>(e);
    }
    tail = 0;
  }
  int cipherLength = n + tail;

  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  // Until BIO_push links them, the two BIOs are freed separately; afterwards BIO_free_all on the
  // chain releases both.
  if (!b64 || !mem) {
    BIO_free(b64);
    BIO_free(mem);
    free(work);
    return -1;
  }
  // Without this flag the filter would break the text into lines.
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO* chain = BIO_push(b64, mem);
  // Empty ciphertext, such as RC4 gives for empty data, writes nothing: the call returns 0 with a
  // null block.
  int written = cipherLength > 0 ? BIO_write(chain, work, cipherLength) : 0;
  (void)BIO_flush(chain);
  char* text = nullptr;
  // Read only after the flush, which writes the last incomplete group and its '=' signs. The text
  // still belongs to the memory BIO, so it is copied before the chain is freed.
  long textLength = BIO_get_mem_data(mem, &text);
  if (written > 0 && textLength > 0 && text) {
    // 32 cipher bytes give 44 characters and a 45-byte block, whose zeroed last byte is the NUL.
    unsigned char* copy = static_cast<unsigned char*>(calloc(static_cast<size_t>(textLength) + 1, 1));
    if (copy) {
      memcpy(copy, text, static_cast<size_t>(textLength));
      *out = copy;
      *outLength = static_cast<int>(textLength);
    }
  }
  BIO_free_all(chain);
  free(work);
  return 0;
}

// Mirrors QVNSysCrypt: decodes the whole text first, then decrypts it. Mode, key, IV and padding
// must match those used to encrypt.
int QVNSysDecrypt(int mode, const unsigned char* key, int keyLength, const unsigned char* iv, int,
                  const unsigned char* data, int dataLength, unsigned char** out, int* outLength, int padding) {
  if (!out || !outLength) return -1;
  *out = nullptr;
  *outLength = 0;
  if (dataLength < 0 || (!data && dataLength > 0)) return -1;
  const EVP_CIPHER* cipher = Check(mode, key, keyLength, iv);
  if (!cipher) return -1;
  int block = EVP_CIPHER_get_block_size(cipher);
  if (!Fits(dataLength, block)) return -1;
  ERR_clear_error();

  // Base64 decoding over a read-only memory BIO on the caller's text.
  unsigned char* decoded = static_cast<unsigned char*>(calloc(static_cast<size_t>(dataLength) + 1, 1));
  if (!decoded) return -1;
  int decodedLength = 0;
  if (dataLength > 0) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(data, dataLength);
    if (!b64 || !mem) {
      BIO_free(b64);
      BIO_free(mem);
      free(decoded);
      return -1;
    }
    // Has the filter expect the single unbroken line that QVNSysCrypt writes.
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    for (;;) {
      // One read may return only part of the data, so reads continue behind what is already there.
      // Decoded data is shorter than its text (44 characters give 32 bytes), so dataLength bytes
      // suffice.
      int r = BIO_read(chain, decoded + decodedLength, dataLength - decodedLength);
      if (r <= 0) break;
      decodedLength += r;
      if (decodedLength >= dataLength) break;
    }
    BIO_free_all(chain);
    // Errors left by the decoding would otherwise be mistaken for cipher errors below.
    ERR_clear_error();
  }

  CipherContext c;
  if (!c.ctx || !EVP_CIPHER_CTX_reset(c.ctx)) {
    free(decoded);
    return -1;
  }
  if (!EVP_DecryptInit_ex(c.ctx, cipher, nullptr, key, iv)) {
    free(decoded);
    return LastError();
  }
  EVP_CIPHER_CTX_set_padding(c.ctx, padding ? 1 : 0);
  size_t room = static_cast<size_t>(decodedLength) + static_cast<size_t>(block);
  unsigned char* plain = static_cast<unsigned char*>(calloc(room, 1));
  if (!plain) {
    free(decoded);
    return -1;
  }
  int n = 0;
  if (!EVP_DecryptUpdate(c.ctx, plain, &n, decoded, decodedLength)) {
    free(decoded);
    // The buffer may already hold plaintext, so its full size is wiped; decoded holds only
    // ciphertext and needs no wiping.
    OPENSSL_clear_free(plain, room);
    return LastError();
  }
  free(decoded);
  int tail = 0;
  // With padding on, a wrong key for a block cipher usually shows here, as malformed padding.
  if (!EVP_DecryptFinal_ex(c.ctx, plain + n, &tail)) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e) {
      OPENSSL_clear_free(plain, room);
      return static_cast<int>(e);
    }
    tail = 0;
  }
  *out = plain;
  *outLength = n + tail;
  return 0;
}

int QVNSysHmac(const char* key, int64_t keyLength, const unsigned char* data, int64_t dataLength, unsigned char** out,
               unsigned int* outLength) {
  if (!out || !outLength) return -1;
  // HMAC takes the key length as an int, so larger values are refused before the cast.
  if (keyLength < 0 || keyLength > INT_MAX || dataLength < 0 || dataLength > INT_MAX) return -1;
  if ((!key && keyLength > 0) || (!data && dataLength > 0)) return -1;
  // 64 bytes is the largest digest OpenSSL produces; SHA-1 fills the first 20 and the rest stays
  // zero.
  unsigned char* block = static_cast<unsigned char*>(calloc(64, 1));
  if (!block) return -1;
  *out = block;
  static const unsigned char kNothing = 0;
  ERR_clear_error();
  if (!HMAC(EVP_sha1(), key ? key : reinterpret_cast<const char*>(&kNothing), static_cast<int>(keyLength),
            data ? data : &kNothing, static_cast<size_t>(dataLength), block, outLength)) {
    ERR_clear_error();
    return -1;
  }
  return 0;
}

// The arguments go on unchecked; digest needs room for 32 bytes.
void QVNSysSHA_256(const void* data, int length, unsigned int digest[8]) { ZEPIntSHA_256(data, length, digest); }
