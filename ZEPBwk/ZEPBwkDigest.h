#pragma once
// Digests, LZ4 blocks and the stable text hashes of the library.
#include <cstddef>

#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPBwkExport.h"

// SHA-256 of `length` bytes as eight 32-bit words, word 0 holding the
// digest's first four bytes in big-endian order (the SHA-256 state H0..H7):
// "abc" gives 0xba7816bf first. S_OK, E_INVALIDARG (null data with a length
// above 0, a negative length or a null out), or E_FAIL when the digest
// fails.
ZEPBWK_API HRESULT ZEPIntSHA_256(const void* data, int length, unsigned int digest[8]);
// The same as the 32 digest bytes.
ZEPBWK_API HRESULT ZEPIntSHA_256Bytes(const void* data, size_t length, unsigned char digest[32]);

// Decodes one LZ4 block (the block format, no frame) that expands to exactly
// `rawSize` bytes into `destination`, reading at most `sourceCapacity` bytes
// of `source`. Returns the number of source bytes the block took (the block
// ends with the sequence that completes the raw size), or a negative value
// for bad arguments (-1) and for a block that is corrupt, truncated, reaches
// past `sourceCapacity` or does not expand to exactly `rawSize` bytes (-2).
// Never reads or writes out of the given bounds.
ZEPBWK_API int QVNSysLz4Uncompress(const void* source, void* destination, int rawSize, int sourceCapacity);

// Hashes of UTF-8 bytes kept by stored files (older bundle indexes).
class ZEPBWK_API QVNSysUCAlgorithm {
 public:
  // MurmurHash3 x86 32-bit over the bytes, with the seed. Stable.
  static unsigned int HashV3FromUTF8(const char* utf8, size_t length, unsigned int seed);
  // Up to the NUL.
  static unsigned int HashV3FromUTF8(const char* utf8, unsigned int seed);
};
