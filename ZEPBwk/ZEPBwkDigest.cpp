#include "ZEPBwkDigest.h"

#include <lz4.h>
#include <openssl/evp.h>

#include <cstring>

#include "KT7WinError.h"

namespace {

// The digest's implementation, fetched once: a fetch by name on every call
// costs more than hashing a small block.
const EVP_MD* Sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

// One digest context per thread, reused from call to call.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

HRESULT ZEPIntSHA_256Bytes(const void* data, size_t length, unsigned char digest[32]) {
  if (!digest || (!data && length > 0)) return E_INVALIDARG;
  static const unsigned char kEmpty = 0;
  static thread_local DigestContext context;
  EVP_MD_CTX* ctx = context.ctx;
  unsigned int outLen = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx, Sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data ? data : &kEmpty, length) != 1 || EVP_DigestFinal_ex(ctx, digest, &outLen) != 1 ||
      outLen != 32)
    return E_FAIL;
  return S_OK;
}

HRESULT ZEPIntSHA_256(const void* data, int length, unsigned int digest[8]) {
  if (!digest || length < 0) return E_INVALIDARG;
  unsigned char bytes[32];
  HRESULT hr = ZEPIntSHA_256Bytes(data, static_cast<size_t>(length), bytes);
  if (FAILED(hr)) return hr;
  for (int i = 0; i < 8; ++i)
    digest[i] = (static_cast<unsigned int>(bytes[4 * i]) << 24) | (static_cast<unsigned int>(bytes[4 * i + 1]) << 16) |
                (static_cast<unsigned int>(bytes[4 * i + 2]) << 8) | bytes[4 * i + 3];
  return S_OK;
}

namespace {

// Walks the sequences of an LZ4 block without writing anything, to find
// where the block that expands to `rawSize` bytes ends. Every length and
// offset is checked against both bounds. Returns the block's size or -2.
int BlockExtent(const unsigned char* src, size_t cap, size_t rawSize) {
  size_t pos = 0;
  size_t out = 0;
  for (;;) {
    if (pos >= cap) return -2;
    unsigned token = src[pos++];
    size_t lit = token >> 4;
    if (lit == 15) {
      for (;;) {
        if (pos >= cap) return -2;
        unsigned b = src[pos++];
        lit += b;
        if (lit > rawSize) return -2;
        if (b != 255) break;
      }
    }
    if (lit > rawSize - out || lit > cap - pos) return -2;
    pos += lit;
    out += lit;
    if (out == rawSize) return pos <= static_cast<size_t>(INT32_MAX) ? static_cast<int>(pos) : -2;
    if (cap - pos < 2) return -2;
    size_t offset = src[pos] | (static_cast<size_t>(src[pos + 1]) << 8);
    pos += 2;
    if (offset == 0 || offset > out) return -2;
    size_t match = token & 15;
    if (match == 15) {
      for (;;) {
        if (pos >= cap) return -2;
        unsigned b = src[pos++];
        match += b;
        if (match > rawSize) return -2;
        if (b != 255) break;
      }
    }
    match += 4;
    // A block always ends with literals: a match reaching the raw size is
    // malformed.
    if (match >= rawSize - out) return -2;
    out += match;
  }
}

}  // namespace

int QVNSysLz4Uncompress(const void* source, void* destination, int rawSize, int sourceCapacity) {
  if (!source || rawSize < 0 || sourceCapacity <= 0 || (!destination && rawSize > 0)) return -1;
  // The common case first: a block that fills the whole capacity. LZ4's
  // safe decoder accepts its input only when the last literals end exactly
  // at the input's end, so a full-size result proves the block took all
  // `sourceCapacity` bytes; anything else goes through the walk below,
  // which finds a block that ends earlier.
  if (destination && rawSize > 0 &&
      LZ4_decompress_safe(static_cast<const char*>(source), static_cast<char*>(destination), sourceCapacity, rawSize) ==
          rawSize)
    return sourceCapacity;
  int extent = BlockExtent(static_cast<const unsigned char*>(source), static_cast<size_t>(sourceCapacity),
                           static_cast<size_t>(rawSize));
  if (extent < 0) return extent;
  char dummy;
  int n = LZ4_decompress_safe(static_cast<const char*>(source), destination ? static_cast<char*>(destination) : &dummy,
                              extent, rawSize);
  if (n != rawSize) return -2;
  return extent;
}

namespace {
inline uint32_t Rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
}  // namespace

unsigned int QVNSysUCAlgorithm::HashV3FromUTF8(const char* utf8, size_t length, unsigned int seed) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(utf8 ? utf8 : "");
  if (!utf8) length = 0;
  const uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
  uint32_t h1 = seed;
  size_t nblocks = length / 4;
  for (size_t i = 0; i < nblocks; ++i) {
    uint32_t k1 = static_cast<uint32_t>(data[4 * i]) | (static_cast<uint32_t>(data[4 * i + 1]) << 8) |
                  (static_cast<uint32_t>(data[4 * i + 2]) << 16) | (static_cast<uint32_t>(data[4 * i + 3]) << 24);
    k1 *= c1;
    k1 = Rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = Rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64u;
  }
  const unsigned char* tail = data + nblocks * 4;
  uint32_t k1 = 0;
  switch (length & 3) {
    case 3:
      k1 ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = Rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }
  h1 ^= static_cast<uint32_t>(length);
  h1 ^= h1 >> 16;
  h1 *= 0x85ebca6bu;
  h1 ^= h1 >> 13;
  h1 *= 0xc2b2ae35u;
  h1 ^= h1 >> 16;
  return h1;
}

unsigned int QVNSysUCAlgorithm::HashV3FromUTF8(const char* utf8, unsigned int seed) {
  return HashV3FromUTF8(utf8, utf8 ? std::strlen(utf8) : 0, seed);
}
