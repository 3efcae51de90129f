#pragma once
// Traditional PKWARE encryption of zip entries (the "ZipCrypto" stream
// cipher of the zip format). The keys follow each plaintext byte; a 12-byte
// encrypted header leads the entry's data, its last byte being the check
// byte that lets a reader tell a wrong password at once.
//
// The cipher is weak by today's standards; it is here because the archives
// the library exchanges with other zip tools use it.
#include <cstddef>
#include <cstdint>

#include "KT7WinError.h"
#include "KT7WinTypes.h"

#define ZEPZIP_CRYPT_HEADER_SIZE 12

class ZEPZipCrypt {
 public:
  ZEPZipCrypt() = default;
  // The keys clear themselves when the object goes.
  ~ZEPZipCrypt() { Wipe(); }
  ZEPZipCrypt(const ZEPZipCrypt&) = delete;
  ZEPZipCrypt& operator=(const ZEPZipCrypt&) = delete;

  // Starts the keys from the password (its bytes up to the NUL).
  void Init(const char* password);
  void Encrypt(BYTE* data, size_t length);
  void Decrypt(BYTE* data, size_t length);
  void Wipe();

  // Fills `header` with 11 random bytes and the check byte, encrypted with
  // the keys (which move on past it). E_FAIL when no random bytes could be
  // drawn.
  HRESULT MakeHeader(BYTE checkByte, BYTE header[ZEPZIP_CRYPT_HEADER_SIZE]);
  // Decrypts a header read from an entry; true when its check byte matches.
  bool CheckHeader(BYTE header[ZEPZIP_CRYPT_HEADER_SIZE], BYTE checkByte);

 private:
  void Update(BYTE plain);
  BYTE StreamByte() const;

  uint32_t m_keys[3] = {0, 0, 0};
};

// The check byte of an entry: the high byte of its CRC-32, or, for an entry
// whose sizes follow in a data descriptor (flag bit 3), the high byte of the
// DOS time.
inline BYTE ZEPZipCheckByte(uint32_t crc, uint32_t dosDateTime, uint32_t flag) {
  return static_cast<BYTE>((flag & 8u) != 0 ? (dosDateTime >> 8) & 0xFFu : (crc >> 24) & 0xFFu);
}
