// Traditional PKWARE encryption.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "ZEPZipCryptInternal.h"

namespace {

// The CRC-32 table of the cipher, built once with 32-bit entries (the width
// the key schedule needs on every platform).
struct CrcTable {
  // Entry n is the CRC of the single byte n, worked out bit by bit with the reflected CRC-32
  // polynomial.
  uint32_t entries[256];
  CrcTable() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
  }
};

const CrcTable& Table() {
  // Built on first use; C++ makes this initialization run once even when threads race.
  static const CrcTable table;
  return table;
}

inline uint32_t CrcStep(uint32_t crc, BYTE b) { return Table().entries[(crc ^ b) & 0xFFu] ^ (crc >> 8); }

// Overwrites memory in a way the compiler keeps.
void SecureZero(void* p, size_t n) {
  volatile BYTE* v = static_cast<volatile BYTE*>(p);
  while (n-- > 0) *v++ = 0;
}

}  // namespace

// The order matters: each key is computed from the one just updated. The arithmetic wraps at 32
// bits, as the cipher requires.
void ZEPZipCrypt::Update(BYTE plain) {
  m_keys[0] = CrcStep(m_keys[0], plain);
  m_keys[1] = (m_keys[1] + (m_keys[0] & 0xFFu)) * 134775813u + 1u;
  m_keys[2] = CrcStep(m_keys[2], static_cast<BYTE>(m_keys[1] >> 24));
}

BYTE ZEPZipCrypt::StreamByte() const {
  // With the starting third key 0x34567890, temp is 0x7892, the product 0x7892 * 0x7893 is
  // 952740822, and the byte is 0xAB.
  uint32_t temp = (m_keys[2] | 2u) & 0xFFFFu;
  return static_cast<BYTE>(((temp * (temp ^ 1u)) >> 8) & 0xFFu);
}

void ZEPZipCrypt::Init(const char* password) {
  m_keys[0] = 305419896u;
  m_keys[1] = 591751049u;
  m_keys[2] = 878082192u;
  // A null or empty password leaves just the starting keys.
  if (password == nullptr) return;
  for (const char* p = password; *p != '\0'; ++p) Update(static_cast<BYTE>(*p));
}

void ZEPZipCrypt::Encrypt(BYTE* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // The plain byte is kept because the keys advance on plaintext, in both directions. Data may
    // be split over several calls, provided the bytes stay in order.
    BYTE plain = data[i];
    data[i] = static_cast<BYTE>(plain ^ StreamByte());
    Update(plain);
  }
}

void ZEPZipCrypt::Decrypt(BYTE* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    BYTE plain = static_cast<BYTE>(data[i] ^ StreamByte());
    data[i] = plain;
    Update(plain);
  }
}

// The keys are zero afterwards, so Init must run before further use.
void ZEPZipCrypt::Wipe() { SecureZero(m_keys, sizeof m_keys); }

HRESULT ZEPZipCrypt::MakeHeader(BYTE checkByte, BYTE header[ZEPZIP_CRYPT_HEADER_SIZE]) {
  size_t have = 0;
  // Short reads and interrupted calls are retried, up to 16 attempts.
  for (int tries = 0; have < ZEPZIP_CRYPT_HEADER_SIZE - 1 && tries < 16; ++tries) {
    ssize_t n = getrandom(header + have, ZEPZIP_CRYPT_HEADER_SIZE - 1 - have, 0);
    if (n > 0)
      have += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  if (have < ZEPZIP_CRYPT_HEADER_SIZE - 1) return E_FAIL;
  header[ZEPZIP_CRYPT_HEADER_SIZE - 1] = checkByte;
  // This moves the keys past the header, so the entry's data must be encrypted next without a new
  // Init.
  Encrypt(header, ZEPZIP_CRYPT_HEADER_SIZE);
  return S_OK;
}

bool ZEPZipCrypt::CheckHeader(BYTE header[ZEPZIP_CRYPT_HEADER_SIZE], BYTE checkByte) {
  // Decrypts the caller's header in place and advances the keys; trying another password needs
  // Init and the original header bytes.
  Decrypt(header, ZEPZIP_CRYPT_HEADER_SIZE);
  return header[ZEPZIP_CRYPT_HEADER_SIZE - 1] == checkByte;
}
