/*
 * Pins down a search for a string together with its terminating zero, and routines that reverse
 * byte order inside 16 and 32 bit units. The expected bytes assume a little-endian host, where
 * 0x1234 lies in memory as 34 12. Where a copy is tested, the target is filled with 0xEE first, so
 * that a write past the expected end shows.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ZEPByteTools.h"

// The needle's zero is part of the match: in "xxabcdabc\0y" the "abc" at 2 is followed by 'd' and
// passed over, the one at 6 fits. The explicit lengths keep embedded zeros in the strings.
TEST(Memstr, Cases) {
  struct Case {
    const char* what;
    std::string buffer;
    const char* needle;
    long expected;  // offset, or -1 for null
  } cases[] = {
      {"text and its zero", std::string("abc\0", 4), "abc", 0},
      {"text without a zero does not match", "abcd", "abc", -1},
      {"later occurrence", std::string("xxabcdabc\0y", 11), "abc", 6},
      {"repeated first byte", std::string("aaab\0", 5), "aab", 1},
      {"zero outside the length", "abc", "abc", -1},
      {"empty needle finds the first zero", std::string("ab\0c", 4), "", 2},
      {"needle longer than the buffer", std::string("ab\0", 3), "abcdef", -1},
      {"empty buffer", "", "a", -1},
  };
  for (const auto& c : cases) {
    char* got = Memstr(c.buffer.data(), c.buffer.size(), c.needle);
    long offset = got ? (long)(got - c.buffer.data()) : -1;
    EXPECT_EQ(offset, c.expected) << c.what;
  }
  EXPECT_EQ(Memstr(nullptr, 10, "a"), nullptr);
  EXPECT_EQ(Memstr("a\0", 2, nullptr), nullptr);
}

TEST(Memcpy, ReversesOneUnit) {
  unsigned char out[8];
  std::memset(out, 0xEE, sizeof out);
  uint16_t s = 0x1234;
  EXPECT_EQ(Memcpy(out, &s, 2), nullptr);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(out[2], 0xEE);
  uint32_t l = 0x89ABCDEF;
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(Memcpy(out, &l, 100), nullptr) << "the length does not change what is written";
  EXPECT_EQ(out[0], 0x89);
  EXPECT_EQ(out[3], 0xEF);
  EXPECT_EQ(out[4], 0xEE);
}

TEST(WMemcpy, SwapsEveryUnit) {
  const WCHAR src[] = {0x0102, 0x0304, 0x0506};
  unsigned char out[8];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(WMemcpy(out, src, 6), nullptr);
  const unsigned char expected[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xEE};
  EXPECT_EQ(std::memcmp(out, expected, sizeof expected), 0);
  std::memset(out, 0xEE, sizeof out);
  // Three bytes copy as 02 01 04; only the full pair is swapped, giving 01 02 04.
  WMemcpy(out, src, 3);  // an odd last byte stays as copied
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x02);
  EXPECT_EQ(out[2], 0x04);
  EXPECT_EQ(out[3], 0xEE);
}

// The count is in units and works in place, so the last call turns the first unit back to 0x1234.
TEST(TransWchar, Counts) {
  WCHAR units[] = {0x1234, 0xABCD};
  EXPECT_EQ(TransWchar(units, 0), nullptr);
  EXPECT_EQ(units[0], 0x1234);
  TransWchar(units, -3);
  EXPECT_EQ(units[0], 0x1234);
  EXPECT_EQ(units[1], 0xABCD);
  TransWchar(units, 1);
  EXPECT_EQ(units[0], 0x3412);
  EXPECT_EQ(units[1], 0xABCD);
  TransWchar(units, 2);
  EXPECT_EQ(units[0], 0x1234);
  EXPECT_EQ(units[1], 0xCDAB);
}
