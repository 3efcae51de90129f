#pragma once
// Reading the content of an entry opened raw: decryption, inflation and the
// CRC and size checks done by the library rather than by minizip. Internal:
// shared by the extraction and by the zip archive object.
#include <unzip.h>
#include <zlib.h>

#include <cstring>

#include "ZEPSysZlibResultInternal.h"
#include "ZEPZipCryptInternal.h"
#include "ZEPZipLockBytesIOInternal.h"

// The entry's uncompressed size. minizip on 64-bit systems leaves the
// 32-bit mark 0xFFFFFFFF of a zip64 entry in place of its size: the size
// then comes from the zip64 extra block (its first field).
inline ULONGLONG ZEPZipUncompressedSize(const unz_file_info64& info, const BYTE* extra, size_t extraLength) {
  if (info.uncompressed_size != 0xFFFFFFFFull) return info.uncompressed_size;
  for (size_t at = 0; at + 4 <= extraLength;) {
    const unsigned id = extra[at] | (extra[at + 1] << 8);
    const size_t size = extra[at + 2] | (extra[at + 3] << 8);
    if (at + 4 + size > extraLength) break;
    if (id == 0x0001u && size >= 8) {
      ULONGLONG v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | extra[at + 4 + static_cast<size_t>(i)];
      return v;
    }
    at += 4 + size;
  }
  return info.uncompressed_size;
}

// Reads an entry opened raw: decrypts (when encrypted), inflates (or
// copies a stored entry) and checks CRC and size at the end. Reading raw
// keeps minizip's 32-bit size limits out of the way and checks every entry,
// also one whose content ends before its declared size.
class ZEPZipEntryReader {
 public:
  ZEPZipEntryReader(unzFile uf, int method, bool encrypted, ULONG crc, ULONGLONG size)
      : m_uf(uf), m_method(method), m_encrypted(encrypted), m_expectedCrc(crc), m_expectedSize(size) {}
  ~ZEPZipEntryReader() {
    if (m_inflating) inflateEnd(&m_stream);
  }
  ZEPZipCrypt& Crypt() { return m_crypt; }

  HRESULT Begin() {
    if (m_method != Z_DEFLATED) return S_OK;
    std::memset(&m_stream, 0, sizeof m_stream);
    int rc = inflateInit2(&m_stream, -MAX_WBITS);
    if (rc != Z_OK) return ZEPSysZlibResult(rc);
    m_inflating = true;
    return S_OK;
  }

  // Produces the next piece of plaintext: its length (0 at the end) or a
  // negative raw code (minizip's or zlib's). Content never goes past the
  // size the directory declares: a stream that goes on beyond it fails at
  // that point with minizip's size-mismatch code, once the declared bytes
  // have been given.
  int Next(BYTE* out, unsigned room) {
    if (m_overrun) return UNZ_CRCERROR;
    const ULONGLONG left = m_size < m_expectedSize ? m_expectedSize - m_size : 0;
    // One byte more than is left tells whether the stream goes on.
    const unsigned ask = left < room ? static_cast<unsigned>(left) + 1 : room;
    int got = Produce(out, ask);
    if (got < 0) return got;
    if (static_cast<ULONGLONG>(got) > left) {
      m_overrun = true;
      got = static_cast<int>(left);
      if (got == 0) return UNZ_CRCERROR;
    }
    return Account(out, got);
  }

  // True once the content went on past its declared size.
  bool Overrun() const { return m_overrun; }

  // minizip's close code for the entry as read: -105 when CRC or size do
  // not match what the directory says.
  int CloseCode() const {
    return !m_overrun && m_crc == m_expectedCrc && m_size == m_expectedSize ? UNZ_OK : UNZ_CRCERROR;
  }

 private:
  // The next piece of plaintext, not yet counted.
  int Produce(BYTE* out, unsigned room) {
    for (;;) {
      if (m_method != Z_DEFLATED) {
        int got = unzReadCurrentFile(m_uf, out, room);
        if (got < 0) return got;
        if (m_encrypted) m_crypt.Decrypt(out, static_cast<size_t>(got));
        return got;
      }
      if (m_finished) return 0;
      if (m_stream.avail_in == 0) {
        int got = unzReadCurrentFile(m_uf, m_in, sizeof m_in);
        if (got < 0) return got;
        if (got == 0) return Z_DATA_ERROR;  // the data end inside the stream
        if (m_encrypted) m_crypt.Decrypt(m_in, static_cast<size_t>(got));
        m_stream.next_in = m_in;
        m_stream.avail_in = static_cast<uInt>(got);
      }
      m_stream.next_out = out;
      m_stream.avail_out = room;
      int rc = inflate(&m_stream, Z_NO_FLUSH);
      if (rc == Z_STREAM_END)
        m_finished = true;
      else if (rc == Z_NEED_DICT)
        return Z_DATA_ERROR;
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return rc;
      int produced = static_cast<int>(room - m_stream.avail_out);
      if (produced > 0 || m_finished) return produced;
    }
  }

  int Account(const BYTE* data, int n) {
    m_crc = crc32(m_crc, data, static_cast<uInt>(n));
    m_size += static_cast<ULONGLONG>(n);
    return n;
  }

  unzFile m_uf;
  int m_method;
  bool m_encrypted;
  ULONG m_expectedCrc;
  ULONGLONG m_expectedSize;
  ZEPZipCrypt m_crypt;
  z_stream m_stream;
  bool m_inflating = false;
  bool m_finished = false;
  bool m_overrun = false;
  uLong m_crc = crc32(0L, Z_NULL, 0);
  ULONGLONG m_size = 0;
  BYTE m_in[65536];
};

// Puts the true 64-bit sizes of a zip64 entry into `info`: minizip on
// 64-bit systems leaves the 32-bit marks 0xFFFFFFFF in place of sizes kept
// in the zip64 extra block (uncompressed size first, then compressed size,
// each present only when its 32-bit field holds the mark).
inline void ZEPZipFixZip64Sizes(unz_file_info64& info, const BYTE* extra, size_t extraLength) {
  const bool wantUncompressed = info.uncompressed_size == 0xFFFFFFFFull;
  const bool wantCompressed = info.compressed_size == 0xFFFFFFFFull;
  if ((!wantUncompressed && !wantCompressed) || extra == nullptr) return;
  for (size_t at = 0; at + 4 <= extraLength;) {
    const unsigned id = extra[at] | (extra[at + 1] << 8);
    const size_t size = extra[at + 2] | (extra[at + 3] << 8);
    if (at + 4 + size > extraLength) break;
    if (id == 0x0001u) {
      size_t field = at + 4;
      auto take = [&](ZPOS64_T& target) {
        if (field + 8 > at + 4 + size) return false;
        ULONGLONG v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | extra[field + static_cast<size_t>(i)];
        target = v;
        field += 8;
        return true;
      };
      if (wantUncompressed && !take(info.uncompressed_size)) return;
      if (wantCompressed) take(info.compressed_size);
      return;
    }
    at += 4 + size;
  }
}
