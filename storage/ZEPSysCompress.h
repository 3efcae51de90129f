#pragma once
// Buffer compression over zlib with HRESULT results, and the self-describing
// compressed buffer:
//
//   offset 0  1 byte   'Z'
//   offset 1  4 bytes  uncompressed length, unsigned, big-endian
//   offset 5  1 byte   'Z'
//   offset 6  rest     a zlib stream (RFC 1950) of the data
//
// In/out lengths are 64-bit variables: the call reads the room available
// from them (a room above 32 bits counts as 0xFFFFFFFF) and writes the whole
// 64-bit length produced back.
//
// Results: S_OK, or 0x8FFE0057 invalid parameter, 0x8FFE000D invalid data,
// 0x8FFE0008 out of memory, 0x8FFE007A buffer too small, 0x8FFE000B bad
// format, or a converted system error.
#include "KT7Export.h"
#include "KT7WinTypes.h"

// CRC-32 of the buffer, started from 0.
KT7_CAPI DWORD ZEPSysCRC32(const void* buffer, DWORD length);

// zlib stream of the source at zlib's default level.
KT7_CAPI HRESULT ZEPSysCompress(const void* source, DWORD sourceLength, void* destination,
                                ULONGLONG* destinationLength);

// zlib stream of the source at the given level (-1 default, 0..9).
KT7_CAPI HRESULT ZEPSysCompress2(const void* source, DWORD sourceLength, int level, void* destination,
                                 ULONGLONG* destinationLength);

// Room that ZEPSysCompress, ZEPSysCompress2 and ZEPSysCompressEx need at
// most for a source of the given length (including the 6 header bytes of
// the compressed buffer).
KT7_CAPI ULONGLONG ZEPSysCompressBound(DWORD sourceLength);

// Expands a zlib stream; the out length is the number of bytes produced.
KT7_CAPI HRESULT ZEPSysUncompress(const void* source, DWORD sourceLength, void* destination,
                                  ULONGLONG* destinationLength);

// Writes the compressed buffer of the source. The destination needs at
// least 6 bytes of room (size it with ZEPSysCompressBound); a source above
// 4 GiB cannot be described by the header and gives 0x8FFE0057.
KT7_CAPI HRESULT ZEPSysCompressEx(const void* source, ULONGLONG sourceLength, int level, void* destination,
                                  ULONGLONG* destinationLength);

// Reads a compressed buffer into a new block of the declared length. Once
// the block is made it goes out on every path (free it with delete[]) and
// the out length tells how many bytes were produced; a produced length
// other than the declared one gives 0x8FFE000D.
KT7_CAPI HRESULT ZEPSysUncompressEx(const void* source, ULONGLONG sourceLength, BYTE** block, ULONGLONG* length);
