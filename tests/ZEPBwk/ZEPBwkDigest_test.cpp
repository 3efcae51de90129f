/*
 * Checks SHA-256, LZ4 block decompression and MurmurHash3. The hashes are held against fixed
 * values, while the decompressor is held against liblz4: Sample makes raw data, Compress turns it
 * into a block, and decompression must give the raw data back. QVNSysLz4Uncompress takes the raw
 * size as well as the block size and returns the count of compressed bytes it consumed, not the
 * bytes it wrote; a negative result means failure.
 */
#include "ZEPBwkDigest.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

TEST(ZEPIntSHA_256, KnownDigests) {
  struct Case {
    std::string in;
    unsigned int words[8];
  };
  const Case cases[] = {
      {"abc", {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223, 0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad}},
      {"", {0xe3b0c442, 0x98fc1c14, 0x9afbf4c8, 0x996fb924, 0x27ae41e4, 0x649b934c, 0xa495991b, 0x7852b855}},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       {0x248d6a61, 0xd20638b8, 0xe5c02693, 0x0c3e6039, 0xa33ce459, 0x64ff2167, 0xf6ecedd4, 0x19db06c1}},
  };
  for (const auto& c : cases) {
    unsigned int d[8] = {};
    ASSERT_EQ(ZEPIntSHA_256(c.in.data(), static_cast<int>(c.in.size()), d), S_OK);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d[i], c.words[i]) << c.in << " word " << i;
  }
  unsigned char bytes[32];
  // The byte form writes each word with its high byte first: ba7816bf begins with ba, and the last
  // word f20015ad ends with ad.
  ASSERT_EQ(ZEPIntSHA_256Bytes("abc", 3, bytes), S_OK);
  EXPECT_EQ(bytes[0], 0xba);
  EXPECT_EQ(bytes[31], 0xad);
  unsigned int d[8];
  EXPECT_EQ(ZEPIntSHA_256(nullptr, 3, d), E_INVALIDARG);
  EXPECT_EQ(ZEPIntSHA_256("x", -1, d), E_INVALIDARG);
  // A null pointer is accepted when the length is 0 and gives the digest of the empty input.
  EXPECT_EQ(ZEPIntSHA_256(nullptr, 0, d), S_OK);
  EXPECT_EQ(d[0], 0xe3b0c442u);
}

namespace {
std::string Compress(const std::string& raw) {
  // LZ4_compressBound gives the worst-case size, so random data that grows when compressed still
  // fits.
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  // LZ4_compress_default returns 0 on failure. The block is then empty, which a caller can tell
  // from success because even empty input compresses to one byte.
  out.resize(static_cast<size_t>(n > 0 ? n : 0));
  return out;
}
// The seed makes the data repeatable from run to run. Repeated words give the compressor matches
// to find, while random bytes end up mostly as literals.
std::string Sample(size_t n, unsigned seed, bool repetitive) {
  std::mt19937 rng(seed);
  std::string s;
  const char* words[] = {"resource", "bundle", "/", "entry", "0123", "\n"};
  while (s.size() < n) {
    if (repetitive)
      s += words[rng() % 6];
    else
      s.push_back(static_cast<char>(rng()));
  }
  // The last word may run past n, so the text is cut back to the exact size.
  s.resize(n);
  return s;
}
}  // namespace

TEST(QVNSysLz4Uncompress, BlocksMadeByLiblz4) {
  struct Case {
    size_t size;
    bool repetitive;
  };
  // LZ4 offsets have 16 bits, so 70000 bytes go beyond the distance that one match can reach. The
  // 300000 random bytes need long literal runs, whose lengths take many extension bytes.
  const Case cases[] = {{0, true}, {1, true}, {13, true}, {100, false}, {4096, true}, {70000, true}, {300000, false}};
  for (const auto& c : cases) {
    std::string raw = Sample(c.size, static_cast<unsigned>(c.size), c.repetitive);
    std::string block = Compress(raw);
    ASSERT_FALSE(block.empty());
    std::vector<char> out(raw.size() + 1, '\x55');
    int consumed =
        QVNSysLz4Uncompress(block.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(block.size()));
    EXPECT_EQ(consumed, static_cast<int>(block.size())) << c.size;
    EXPECT_EQ(std::string(out.data(), raw.size()), raw) << c.size;
    EXPECT_EQ(out[raw.size()], '\x55');  // nothing written past the raw size
    // Bytes behind the block are not part of it.
    std::string padded = block + std::string(32, '\x7f');
    // The source size is an upper limit here: decoding stops once the raw size is reached, and the
    // result tells where the block ended.
    EXPECT_EQ(
        QVNSysLz4Uncompress(padded.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(padded.size())),
        static_cast<int>(block.size()));
  }
}

TEST(QVNSysLz4Uncompress, TruncatedAndHostileBlocksFailCleanly) {
  std::string raw = Sample(5000, 7, true);
  std::string block = Compress(raw);
  std::vector<char> out(raw.size());
  // Every shorter prefix of the block fails.
  for (size_t cut = 1; cut < block.size(); ++cut)
    EXPECT_LT(QVNSysLz4Uncompress(block.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(cut)), 0)
        << cut;
  // A raw size that the block does not give.
  EXPECT_LT(
      QVNSysLz4Uncompress(block.data(), out.data(), static_cast<int>(raw.size()) - 1, static_cast<int>(block.size())),
      0);
  std::vector<char> bigger(raw.size() + 10);
  EXPECT_LT(QVNSysLz4Uncompress(block.data(), bigger.data(), static_cast<int>(raw.size()) + 10,
                                static_cast<int>(block.size())),
            0);
  // An offset reaching before the start of the output.
  const unsigned char backRef[] = {0x14, 'a', 0xFF, 0x00, 0x50, 'b', 'c', 'd', 'e', 'f'};
  char o[64];
  // Token 0x14 means one literal and a match of 4 + 4 = 8 bytes, but the offset is 255 with one
  // byte written so far. With the five last literals the total is 1 + 8 + 5 = 14, so the raw size
  // agrees and the offset alone is wrong.
  EXPECT_LT(QVNSysLz4Uncompress(backRef, o, 14, sizeof backRef), 0);
  // A literal run that claims more than is there.
  const unsigned char longLit[] = {0xF0, 0xFF, 0xFF, 0x10, 'x'};
  std::vector<char> o2(1000);
  // The run length is 15 + 255 + 255 + 16 = 541 with one byte left in the block. The output could
  // hold 541 bytes, so it is the source limit that must stop the copy.
  EXPECT_LT(QVNSysLz4Uncompress(longLit, o2.data(), 1000, sizeof longLit), 0);
  // Bad arguments.
  EXPECT_EQ(QVNSysLz4Uncompress(nullptr, o, 1, 1), -1);
  EXPECT_EQ(QVNSysLz4Uncompress(block.data(), o, -1, 4), -1);
  EXPECT_EQ(QVNSysLz4Uncompress(block.data(), o, 1, 0), -1);
  // Random bytes never read or write out of bounds (the sanitizer build
  // checks the "never").
  std::mt19937 rng(1);
  for (int i = 0; i < 2000; ++i) {
    std::vector<unsigned char> junk(1 + rng() % 64);
    for (auto& b : junk) b = static_cast<unsigned char>(rng());
    std::vector<char> dst(1 + rng() % 256);
    // The result is ignored because random bytes may happen to form a valid block. The vectors
    // have exact sizes, so an access outside them can be detected.
    QVNSysLz4Uncompress(junk.data(), dst.data(), static_cast<int>(dst.size()), static_cast<int>(junk.size()));
  }
}

TEST(QVNSysUCAlgorithm, MurmurHash3Vectors) {
  EXPECT_EQ(QVNSysUCAlgorithm::HashV3FromUTF8("", 0), 0u);
  // The seed takes part even when there are no bytes to hash.
  EXPECT_EQ(QVNSysUCAlgorithm::HashV3FromUTF8("", 1), 0x514E28B7u);
  EXPECT_EQ(QVNSysUCAlgorithm::HashV3FromUTF8("The quick brown fox jumps over the lazy dog", 0), 0x2E4FF723u);
  // With three arguments the length comes before the seed, so both calls hash the same three bytes
  // with seed 0.
  EXPECT_EQ(QVNSysUCAlgorithm::HashV3FromUTF8("abc", 3, 0), QVNSysUCAlgorithm::HashV3FromUTF8("abc", 0));
}
