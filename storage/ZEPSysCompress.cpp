#include "ZEPSysCompress.h"

#include <zlib.h>

#include <cerrno>
#include <new>

#include "ZEPSysZlibResultInternal.h"

namespace {

constexpr ULONGLONG kHeaderSize = 6;
constexpr BYTE kMark = 'Z';
// Deflate cannot expand one input bit into more than 1032 output bytes
// (a 258-byte match coded in 2 bits), so no stream of n bytes yields more
// than 1032 * n bytes. A declared length above that is a lie.
constexpr ULONGLONG kMaxExpansion = 1032;

// The room a caller's 64-bit length variable offers to a 32-bit call.
uLong Room(ULONGLONG length) { return length > 0xFFFFFFFFull ? 0xFFFFFFFFul : (uLong)length; }

// Z_ERRNO carries the system error; every other result goes through the
// table.
HRESULT Mapped(int zret) { return ZEPSysZlibResult(zret); }

}  // namespace

DWORD ZEPSysCRC32(const void* buffer, DWORD length) {
  if (buffer == nullptr) return 0;
  return (DWORD)crc32(0L, static_cast<const Bytef*>(buffer), (uInt)length);
}

HRESULT ZEPSysCompress(const void* source, DWORD sourceLength, void* destination, ULONGLONG* destinationLength) {
  return ZEPSysCompress2(source, sourceLength, Z_DEFAULT_COMPRESSION, destination, destinationLength);
}

HRESULT ZEPSysCompress2(const void* source, DWORD sourceLength, int level, void* destination,
                        ULONGLONG* destinationLength) {
  if (destinationLength == nullptr || (source == nullptr && sourceLength != 0)) return ZEPSYS_E_INVALIDPARAM;
  uLongf out = Room(*destinationLength);
  if (destination == nullptr && out != 0) return ZEPSYS_E_INVALIDPARAM;
  errno = 0;
  int zret = compress2(static_cast<Bytef*>(destination), &out, static_cast<const Bytef*>(source), sourceLength, level);
  *destinationLength = (ULONGLONG)out;
  return Mapped(zret);
}

ULONGLONG ZEPSysCompressBound(DWORD sourceLength) {
  return (ULONGLONG)compressBound((uLong)sourceLength) + kHeaderSize;
}

HRESULT ZEPSysUncompress(const void* source, DWORD sourceLength, void* destination, ULONGLONG* destinationLength) {
  if (destinationLength == nullptr || (source == nullptr && sourceLength != 0)) return ZEPSYS_E_INVALIDPARAM;
  uLongf out = Room(*destinationLength);
  if (destination == nullptr && out != 0) return ZEPSYS_E_INVALIDPARAM;
  errno = 0;
  int zret = uncompress(static_cast<Bytef*>(destination), &out, static_cast<const Bytef*>(source), sourceLength);
  *destinationLength = (ULONGLONG)out;
  return Mapped(zret);
}

HRESULT ZEPSysCompressEx(const void* source, ULONGLONG sourceLength, int level, void* destination,
                         ULONGLONG* destinationLength) {
  if (destinationLength == nullptr || (source == nullptr && sourceLength != 0)) return ZEPSYS_E_INVALIDPARAM;
  // The header holds a 32-bit length: a larger source cannot be described.
  if (sourceLength > 0xFFFFFFFFull) return ZEPSYS_E_INVALIDPARAM;
  uLong room = Room(*destinationLength);
  if (room < kHeaderSize) return ZEPSYS_E_BUFFERTOOSMALL;
  if (destination == nullptr) return ZEPSYS_E_INVALIDPARAM;

  BYTE* dst = static_cast<BYTE*>(destination);
  uLongf out = room - kHeaderSize;
  errno = 0;
  int zret = compress2(dst + kHeaderSize, &out, static_cast<const Bytef*>(source), (uLong)sourceLength, level);

  DWORD n = (DWORD)sourceLength;
  dst[0] = kMark;
  dst[1] = (BYTE)(n >> 24);
  dst[2] = (BYTE)(n >> 16);
  dst[3] = (BYTE)(n >> 8);
  dst[4] = (BYTE)n;
  dst[5] = kMark;
  *destinationLength = (ULONGLONG)out + kHeaderSize;
  return Mapped(zret);
}

HRESULT ZEPSysUncompressEx(const void* source, ULONGLONG sourceLength, BYTE** block, ULONGLONG* length) {
  if (block != nullptr) *block = nullptr;
  if (block == nullptr || length == nullptr) return ZEPSYS_E_INVALIDPARAM;
  const BYTE* src = static_cast<const BYTE*>(source);
  if (src == nullptr || sourceLength < kHeaderSize + 1) return ZEPSYS_E_INVALIDDATA;
  // One of the two marks is enough to accept the header.
  if (src[0] != kMark && src[5] != kMark) return ZEPSYS_E_INVALIDDATA;

  ULONGLONG declared = ((ULONGLONG)src[1] << 24) | ((ULONGLONG)src[2] << 16) | ((ULONGLONG)src[3] << 8) | src[4];
  ULONGLONG body = sourceLength - kHeaderSize;
  if (body < declared / kMaxExpansion + (declared % kMaxExpansion != 0)) return ZEPSYS_E_INVALIDDATA;

  BYTE* out = new (std::nothrow) BYTE[declared == 0 ? 1 : declared];
  if (out == nullptr) return ZEPSYS_E_OUTOFMEMORY;
  *block = out;
  *length = declared;

  uLongf produced = (uLongf)declared;
  errno = 0;
  int zret = uncompress(out, &produced, src + kHeaderSize, (uLong)body);
  *length = (ULONGLONG)produced;
  if ((ULONGLONG)produced != declared) return ZEPSYS_E_INVALIDDATA;
  return Mapped(zret);
}
