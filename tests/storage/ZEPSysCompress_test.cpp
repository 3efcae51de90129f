/*
 * Checks the compression calls against Python's zlib as well as against each other, so a mistake
 * shared by both directions still shows. The plain calls handle a bare zlib stream, while the Ex
 * calls put six bytes before it: 'Z', the uncompressed length as four big-endian bytes, 'Z'. When
 * compressing, and in plain uncompress, the length argument carries the room in and the produced
 * size out. ZEPSysUncompressEx allocates the result itself, and the Block helper frees it.
 */
#include "ZEPSysCompress.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "KT7CompressTestUtil.h"
#include "KT7WinError.h"
#include "ZEPZlib.h"

namespace {

// The table test of ZEPSysZlibResult expects these same four values for Z_STREAM_ERROR,
// Z_DATA_ERROR, Z_MEM_ERROR and Z_BUF_ERROR, so both tests must change together.
constexpr HRESULT kInvalidParam = KT7_HR(0x8FFE0057u);
constexpr HRESULT kInvalidData = KT7_HR(0x8FFE000Du);
constexpr HRESULT kOutOfMemory = KT7_HR(0x8FFE0008u);
constexpr HRESULT kBufferTooSmall = KT7_HR(0x8FFE007Au);

// Owns the array that ZEPSysUncompressEx hands out. Some failing calls also return an array, so
// freeing cannot depend on the result. Use one Block per call and do not copy it: a copy would
// delete the same array twice.
struct Block {
  BYTE* p = nullptr;
  ~Block() { delete[] p; }
};

// Sizes the output with ZEPSysCompressBound so that lack of room cannot cause a failure, then cuts
// it to the length written back. Level -1 is zlib's default level.
std::string Compressed(const std::string& data, int level = -1) {
  std::string out(ZEPSysCompressBound((DWORD)data.size()), '\0');
  ULONGLONG len = out.size();
  EXPECT_EQ(ZEPSysCompress2(data.data(), (DWORD)data.size(), level, out.data(), &len), S_OK);
  out.resize(len);
  return out;
}

// The same bound is enough here because its 6 extra bytes cover the header. The size goes in
// without a cast, as this call takes a 64-bit source length.
std::string CompressedEx(const std::string& data, int level = -1) {
  std::string out(ZEPSysCompressBound((DWORD)data.size()), '\0');
  ULONGLONG len = out.size();
  EXPECT_EQ(ZEPSysCompressEx(data.data(), data.size(), level, out.data(), &len), S_OK);
  out.resize(len);
  return out;
}

// Applies the zlib header rules: low nibble 8 for deflate, high nibble at most 7 for a window of
// up to 32 KiB, and both bytes read as a big-endian number divisible by 31. For 0x78 0x9C that
// number is 30876, which is 31 * 996.
bool IsZlibHeader(const std::string& s) {
  if (s.size() < 2) return false;
  unsigned cmf = (unsigned char)s[0], flg = (unsigned char)s[1];
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

}  // namespace

TEST(ZEPSysCRC32, KnownVectors) {
  EXPECT_EQ(ZEPSysCRC32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(ZEPSysCRC32("", 0), 0u);
  EXPECT_EQ(ZEPSysCRC32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

// The sum has to be formed in 64 bits: for 0xFFFFFFFF even an unchanged size plus 6 is
// 0x100000005, which a 32-bit result would wrap to 5.
TEST(ZEPSysCompressBound, IsZlibBoundPlusHeader) {
  for (DWORD n : {0u, 1u, 100u, 65536u, 1000000u, 0xFFFFFFFFu})
    EXPECT_EQ(ZEPSysCompressBound(n), (ULONGLONG)ZEP_compressBound(n) + 6) << n;
}

TEST(ZEPSysCompress, RoundTripAtEveryLevel) {
  std::string data = kt7ztest::MixedData(300000);
  for (int level = -1; level <= 9; ++level) {
    std::string z = Compressed(data, level);
    EXPECT_TRUE(IsZlibHeader(z)) << level;
    // The room is exactly the data size, so decompression must succeed without any spare byte.
    std::string back(data.size(), '\0');
    ULONGLONG len = back.size();
    ASSERT_EQ(ZEPSysUncompress(z.data(), (DWORD)z.size(), back.data(), &len), S_OK) << level;
    EXPECT_EQ(len, data.size());
    EXPECT_TRUE(back == data) << level;
  }
}

TEST(ZEPSysCompress, DefaultLevelAndEmptySource) {
  std::string data = kt7ztest::MixedData(5000);
  std::string out(ZEPSysCompressBound(5000), '\0');
  ULONGLONG len = out.size();
  ASSERT_EQ(ZEPSysCompress(data.data(), 5000, out.data(), &len), S_OK);
  out.resize(len);
  EXPECT_EQ(kt7ztest::Python("result = zlib.decompress(data)", out), data);

  // A null source is accepted when its length is 0, and the output is still a complete zlib stream
  // that decodes to nothing.
  std::string empty(ZEPSysCompressBound(0), '\0');
  len = empty.size();
  ASSERT_EQ(ZEPSysCompress(nullptr, 0, empty.data(), &len), S_OK);
  empty.resize(len);
  EXPECT_EQ(kt7ztest::Python("result = zlib.decompress(data)", empty), "");
}

TEST(ZEPSysCompress, LengthIsWrittenBackWhole) {
  // A room beyond 32 bits is plenty, and the produced length replaces the
  // whole 64-bit variable.
  std::string data = kt7ztest::MixedData(10000);
  std::vector<char> out(ZEPSysCompressBound(10000));
  // If only the low 32 bits were written back, bit 32 would stay set and the comparison with
  // out.size() would fail.
  ULONGLONG len = 0x100000000ull + out.size();
  ASSERT_EQ(ZEPSysCompress(data.data(), (DWORD)data.size(), out.data(), &len), S_OK);
  EXPECT_LT(len, out.size());
  std::vector<char> back(data.size());
  // 10000 is 0x2710, so the variable starts as 0xABCD000000002710 and must come back as plain
  // 0x2710.
  ULONGLONG backLen = 0xABCD000000000000ull | back.size();
  ASSERT_EQ(ZEPSysUncompress(out.data(), (DWORD)len, back.data(), &backLen), S_OK);
  EXPECT_EQ(backLen, data.size());
}

// Level 0 gives stored blocks and the other levels compressed ones, so the reader meets both kinds
// from a foreign writer.
TEST(ZEPSysCompress, PythonStreamsAreRead) {
  std::string data = kt7ztest::MixedData(200000, 7);
  for (int level : {0, 1, 6, 9}) {
    std::string z = kt7ztest::Python("result = zlib.compress(data, " + std::to_string(level) + ")", data);
    std::string back(data.size(), '\0');
    ULONGLONG len = back.size();
    ASSERT_EQ(ZEPSysUncompress(z.data(), (DWORD)z.size(), back.data(), &len), S_OK) << level;
    EXPECT_EQ(len, data.size());
    EXPECT_TRUE(back == data);
  }
}

// Each case is a lambda with its own length variable, because a call may overwrite the length and
// would otherwise change the room of the next case.
TEST(ZEPSysCompress, ResultsAreMapped) {
  std::string data = kt7ztest::MixedData(10000);
  std::string z = Compressed(data);
  struct Case {
    const char* name;
    HRESULT expected;
    std::function<HRESULT()> call;
  };
  // Twice the 10000 bytes of data, so the garbage and truncated cases cannot fail for lack of
  // room.
  std::vector<char> out(20000);
  // The first byte 't' is 0x74, whose low nibble is 4 instead of 8, so the stream already fails at
  // its header.
  std::string garbage = "this is not a zlib stream at all";
  // The first half has a valid header but no end. Running out of input must be reported as bad
  // data, not as a small buffer.
  std::string truncated = z.substr(0, z.size() / 2);
  Case cases[] = {
      {"compress into a small room", kBufferTooSmall,
       [&] {
         ULONGLONG len = 10;
         return ZEPSysCompress(data.data(), (DWORD)data.size(), out.data(), &len);
       }},
      {"invalid level", kInvalidParam,
       [&] {
         ULONGLONG len = out.size();
         return ZEPSysCompress2(data.data(), (DWORD)data.size(), 42, out.data(), &len);
       }},
      {"uncompress garbage", kInvalidData,
       [&] {
         ULONGLONG len = out.size();
         return ZEPSysUncompress(garbage.data(), (DWORD)garbage.size(), out.data(), &len);
       }},
      {"uncompress into a small room", kBufferTooSmall,
       [&] {
         ULONGLONG len = 100;
         return ZEPSysUncompress(z.data(), (DWORD)z.size(), out.data(), &len);
       }},
      {"uncompress a truncated stream", kInvalidData,
       [&] {
         ULONGLONG len = out.size();
         return ZEPSysUncompress(truncated.data(), (DWORD)truncated.size(), out.data(), &len);
       }},
      {"null length", kInvalidParam, [&] { return ZEPSysCompress(data.data(), 10, out.data(), nullptr); }},
      {"null source", kInvalidParam,
       [&] {
         ULONGLONG len = out.size();
         return ZEPSysUncompress(nullptr, 10, out.data(), &len);
       }},
  };
  for (auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

TEST(ZEPSysCompressEx, HeaderOfAbc) {
  std::string z = CompressedEx("abc");
  ASSERT_GE(z.size(), 7u);
  // The explicit count of 6 is needed because a string built from the bare literal would end at
  // the first zero byte.
  EXPECT_EQ(z.substr(0, 6), std::string("Z\0\0\0\3Z", 6));
  EXPECT_TRUE(IsZlibHeader(z.substr(6)));
  EXPECT_EQ(kt7ztest::Python("result = zlib.decompress(data[6:])", z), "abc");

  Block b;
  // The starting value 99 is neither a limit nor a hint: the call replaces it with 3.
  ULONGLONG len = 99;
  ASSERT_EQ(ZEPSysUncompressEx(z.data(), z.size(), &b.p, &len), S_OK);
  ASSERT_EQ(len, 3u);
  EXPECT_EQ(std::string((char*)b.p, 3), "abc");
}

TEST(ZEPSysCompressEx, LengthIsBigEndianAndOutLengthCountsHeader) {
  // 0x012345 has a different value in each byte, so a swapped byte order shows up in the header as
  // something other than 00 01 23 45.
  std::string data = kt7ztest::MixedData(0x012345);
  std::string out(ZEPSysCompressBound((DWORD)data.size()), '\0');
  ULONGLONG len = out.size();
  ASSERT_EQ(ZEPSysCompressEx(data.data(), data.size(), 9, out.data(), &len), S_OK);
  EXPECT_EQ(out.substr(0, 6), std::string("Z\0\x01\x23\x45Z", 6));
  // What follows the header is exactly one zlib stream of out length - 6.
  std::string body = out.substr(6, len - 6);
  // If the returned length left out the header, the body would be six bytes short and d.eof would
  // be false; extra bytes would appear in d.unused_data.
  EXPECT_EQ(kt7ztest::Python("d = zlib.decompressobj()\nr = d.decompress(data)\n"
                             "assert d.eof and d.unused_data == b''\nresult = r",
                             body),
            data);
}

// With 0 to 5 bytes of room the header does not fit, so neither the buffer nor the length may
// change. From six bytes on the header is written even if the stream then fails to fit.
TEST(ZEPSysCompressEx, RoomBelowHeaderWritesNothing) {
  for (ULONGLONG room = 0; room < 6; ++room) {
    unsigned char dst[8];
    memset(dst, 0xEE, sizeof dst);
    ULONGLONG len = room;
    EXPECT_EQ(ZEPSysCompressEx("abc", 3, -1, dst, &len), kBufferTooSmall) << room;
    EXPECT_EQ(len, room);
    for (unsigned char c : dst) EXPECT_EQ(c, 0xEE);
  }
}

TEST(ZEPSysCompressEx, SmallRoomStillWritesHeader) {
  std::string data = kt7ztest::MixedData(5000);
  // Only 12 of the 20 bytes are offered; the last 8 keep their fill value to show that nothing is
  // written past the room. 5000 is 0x1388, hence 13 88 in the header.
  std::string out(20, '\x11');
  ULONGLONG len = 12;
  EXPECT_EQ(ZEPSysCompressEx(data.data(), data.size(), -1, out.data(), &len), kBufferTooSmall);
  EXPECT_EQ(out.substr(0, 6), std::string("Z\0\0\x13\x88Z", 6));
  EXPECT_LE(len, 12u);
  EXPECT_EQ(out.substr(12), std::string(8, '\x11'));
}

// The header has only four bytes for the length. The low 32 bits of 0x100000001 are 1, so a
// truncating cast would take this for the one-byte source "x" and succeed.
TEST(ZEPSysCompressEx, SourceAbove4GiBIsRefused) {
  char dst[64];
  ULONGLONG len = sizeof dst;
  // The length alone decides; the source is not read.
  EXPECT_EQ(ZEPSysCompressEx("x", 0x100000001ull, -1, dst, &len), kInvalidParam);
  EXPECT_EQ(len, sizeof dst);
}

// One 'Z' is enough, at byte 0 or at byte 5; only a header without both is refused. Six bytes with
// correct marks are refused too, since no stream follows them.
TEST(ZEPSysUncompressEx, HeaderEdgeCases) {
  std::string good = CompressedEx("hello hello hello");
  std::string mark0 = good;
  mark0[5] = 'Y';  // byte 0 still 'Z'
  std::string mark5 = good;
  mark5[0] = 'Y';  // byte 5 still 'Z'
  std::string neither = good;
  neither[0] = neither[5] = 'Y';
  struct Case {
    const char* name;
    std::string input;
    HRESULT expected;
  } cases[] = {
      {"empty", "", kInvalidData},        {"six bytes", good.substr(0, 6), kInvalidData},
      {"no mark", neither, kInvalidData}, {"mark at 0 only", mark0, S_OK},
      {"mark at 5 only", mark5, S_OK},    {"good", good, S_OK},
  };
  for (auto& c : cases) {
    Block b;
    ULONGLONG len = 0;
    EXPECT_EQ(ZEPSysUncompressEx(c.input.data(), c.input.size(), &b.p, &len), c.expected) << c.name;
    if (c.expected == S_OK) {
      ASSERT_NE(b.p, nullptr);
      EXPECT_EQ(std::string((char*)b.p, len), "hello hello hello") << c.name;
    }
  }
}

TEST(ZEPSysUncompressEx, DeclaredLengthMismatch) {
  std::string z = CompressedEx("abcdef");
  // Index 4 is the lowest byte of the big-endian length, so changing it alone sets a small
  // declared length.
  std::string larger = z;
  larger[4] = 9;  // declares 9 bytes, holds 6
  Block b;
  ULONGLONG len = 0;
  // The stream itself decodes, but 6 bytes do not match the declared 9. The call fails and still
  // hands out the block with the real length, so a caller has to free it after this error too.
  EXPECT_EQ(ZEPSysUncompressEx(larger.data(), larger.size(), &b.p, &len), kInvalidData);
  ASSERT_NE(b.p, nullptr);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(std::string((char*)b.p, 6), "abcdef");

  std::string smaller = z;
  smaller[4] = 4;  // declares 4 bytes, holds 6
  Block c;
  // The declared length is also the room for decoding: six bytes do not fit into four, and the
  // length comes back as 4.
  EXPECT_EQ(ZEPSysUncompressEx(smaller.data(), smaller.size(), &c.p, &len), kBufferTooSmall);
  ASSERT_NE(c.p, nullptr);
  EXPECT_EQ(len, 4u);
}

TEST(ZEPSysUncompressEx, CorruptBodyAndEmptyData) {
  std::string z = CompressedEx(kt7ztest::MixedData(1000));
  // Bytes 6 and 7 are the zlib header, so index 8 damages the first byte of deflate data. The last
  // byte belongs to the Adler-32 checksum, which guards the case where the damaged data still
  // decodes.
  z[8] ^= 0x55;
  z[z.size() - 1] ^= 0x55;
  Block b;
  ULONGLONG len = 0;
  EXPECT_EQ(ZEPSysUncompressEx(z.data(), z.size(), &b.p, &len), kInvalidData);

  std::string e = CompressedEx("");
  EXPECT_EQ(e.substr(0, 6), std::string("Z\0\0\0\0Z", 6));
  Block c;
  EXPECT_EQ(ZEPSysUncompressEx(e.data(), e.size(), &c.p, &len), S_OK);
  // Success gives a non-null block even for zero bytes.
  EXPECT_NE(c.p, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(ZEPSysUncompressEx, HostileDeclaredLengthIsRefused) {
  // 20 bytes cannot expand to 4 GiB: refused before any allocation.
  std::string hostile = std::string("Z\xFF\xFF\xFF\xFFZ", 6) + std::string(14, '\0');
  Block b;
  ULONGLONG len = 77;
  EXPECT_EQ(ZEPSysUncompressEx(hostile.data(), hostile.size(), &b.p, &len), kInvalidData);
  EXPECT_EQ(b.p, nullptr);

  // The limit follows the input size: a stream at deflate's best ratio
  // still passes.
  std::string zeros(64u << 20, '\0');
  // Deflate reaches at most about 1032 to 1, so these 67108864 zeros need some 65000 bytes, close
  // to the limit that the length check must let through.
  std::string z = CompressedEx(zeros, 9);
  Block c;
  ASSERT_EQ(ZEPSysUncompressEx(z.data(), z.size(), &c.p, &len), S_OK) << z.size();
  EXPECT_EQ(len, zeros.size());
}

// 0xFFFFFFFF / 1032 is 4161790, and the 16 added bytes lift the possible output above the claimed
// length. The claim therefore passes the length check and the call gets as far as allocating.
TEST(ZEPSysUncompressEx, AllocationFailureIsReported) {
  // A stream just long enough to claim 4 GiB, in a child whose address
  // space cannot hold such a block.
  std::string src = std::string("Z\xFF\xFF\xFF\xFFZ", 6) + std::string((0xFFFFFFFFull / 1032) + 16, '\0');
  // The address space limit is set in a child so that it does not restrict the tests that follow.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string status = kt7test::ReadFile("/proc/self/status");
    size_t at = status.find("VmSize:");
    // The 7 skips the text "VmSize:". If the line is absent kb stays 0 and the child exits with 3
    // instead of testing without a limit.
    unsigned long long kb = at == std::string::npos ? 0 : strtoull(status.c_str() + at + 7, nullptr, 10);
    // Current size plus 512 MiB leaves room for ordinary allocations but not for a block of almost
    // 4 GiB.
    struct rlimit rl = {(rlim_t)(kb * 1024 + (512ull << 20)), (rlim_t)(kb * 1024 + (512ull << 20))};
    if (kb == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    // Starts non-null so that the final null check proves the call wrote the pointer.
    BYTE* block = (BYTE*)1;
    ULONGLONG len = 5;
    HRESULT hr = ZEPSysUncompressEx(src.data(), src.size(), &block, &len);
    // _exit skips the exit handlers and stream buffers inherited from the parent. Status 0 means
    // the expected result, 1 a wrong one and 3 that the limit could not be set.
    _exit(hr == kOutOfMemory && block == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A null source counts as invalid data here, whereas ZEPSysUncompress reports it as an invalid
// parameter. Only the two output pointers give kInvalidParam.
TEST(ZEPSysUncompressEx, NullArguments) {
  std::string z = CompressedEx("abc");
  ULONGLONG len = 0;
  BYTE* p = nullptr;
  EXPECT_EQ(ZEPSysUncompressEx(z.data(), z.size(), nullptr, &len), kInvalidParam);
  EXPECT_EQ(ZEPSysUncompressEx(z.data(), z.size(), &p, nullptr), kInvalidParam);
  EXPECT_EQ(ZEPSysUncompressEx(nullptr, 10, &p, &len), kInvalidData);
  EXPECT_EQ(p, nullptr);
}

// Builds the header without ZEPSysCompressEx, so the reader is held to the layout itself: 70000 is
// 0x11170, stored as 00 01 11 70.
TEST(ZEPSysCompressEx, PythonMadeBufferIsRead) {
  std::string data = kt7ztest::MixedData(70000, 99);
  std::string z =
      kt7ztest::Python("result = b'Z' + len(data).to_bytes(4, 'big') + b'Z' + zlib.compress(data, 9)", data);
  Block b;
  ULONGLONG len = 0;
  ASSERT_EQ(ZEPSysUncompressEx(z.data(), z.size(), &b.p, &len), S_OK);
  ASSERT_EQ(len, data.size());
  EXPECT_EQ(memcmp(b.p, data.data(), data.size()), 0);
}
