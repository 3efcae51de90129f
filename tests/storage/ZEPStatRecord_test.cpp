/*
 * Checks how STATSTG records are turned into a fixed byte layout and back, along with the helpers
 * that clear and copy records, read the clock and make unique names. Streamstat and UnstreamStat
 * must be given the same flag, since it alone tells them whether the record takes 68 or 20 bytes.
 * One sample record and its expected bytes serve the layout tests, and a field comparison serves
 * the round trips and copies. Names stay outside the byte form, so their ownership is tested
 * separately.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KT7WinBase.h"
#include "ZEPStatRecord.h"

// Names come from the platform's task allocator when the library has one.
#pragma weak CoTaskMemFree

namespace {

// A weak symbol that nothing defines has a null address, so it must be tested before the call. The
// name has to go back to the allocator it came from.
void FreeName(void* p) {
  if (&CoTaskMemFree != nullptr)
    CoTaskMemFree(p);
  else
    free(p);
}

// No byte value occurs twice, so a swapped field or wrong byte order shows up in the output.
// InitStat runs first because the name isn't set here.
STATSTG Sample() {
  STATSTG s;
  InitStat(s);
  s.type = 0x01020304;
  s.cbSize.LowPart = 0x05060708;
  s.cbSize.HighPart = 0x090A0B0C;
  s.mtime = {0x11121314, 0x15161718};
  s.ctime = {0x21222324, 0x25262728};
  s.atime = {0x31323334, 0x35363738};
  s.grfMode = 0x41424344;
  s.grfLocksSupported = 0x45464748;
  s.clsid = {0x51525354, 0x5556, 0x5758, {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68}};
  s.grfStateBits = 0x71727374;
  s.reserved = 0x75767778;
  return s;
}

// Every number big-endian; the identifier's last 8 bytes as stored.
const std::vector<BYTE> kLong = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x11, 0x12,
                                 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                                 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
                                 0x47, 0x48, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x61, 0x62, 0x63, 0x64,
                                 0x65, 0x66, 0x67, 0x68, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78};

// The name is left out on purpose, as the tests check that pointer themselves.
bool SameFields(const STATSTG& a, const STATSTG& b) {
  return a.type == b.type && a.cbSize.QuadPart == b.cbSize.QuadPart && std::memcmp(&a.mtime, &b.mtime, 8) == 0 &&
         std::memcmp(&a.ctime, &b.ctime, 8) == 0 && std::memcmp(&a.atime, &b.atime, 8) == 0 && a.grfMode == b.grfMode &&
         a.grfLocksSupported == b.grfLocksSupported && a.clsid == b.clsid && a.grfStateBits == b.grfStateBits &&
         a.reserved == b.reserved;
}

}  // namespace

TEST(StatRecord, LongFormLayout) {
  ASSERT_EQ(kLong.size(), 68u);
  // 0xEE doesn't occur in the sample, so an overrun is visible. The 68 bytes are 4 type, 8 size,
  // 24 times, 8 mode and locks, 16 identifier and 8 state and reserved. The size's low half comes
  // first, each half big-endian.
  std::vector<BYTE> out(80, 0xEE);
  Streamstat(out.data(), Sample(), 0);
  EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 68), kLong);
  EXPECT_EQ(out[68], 0xEE) << "nothing past 68 bytes";
}

TEST(StatRecord, ShortFormLayout) {
  // Type, size and modification time make 4 + 8 + 8 = 20 bytes, the same as the start of the long
  // form.
  std::vector<BYTE> out(68, 0xEE);
  Streamstat(out.data(), Sample(), ZEPSTAT_SHORT);
  EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 20), std::vector<BYTE>(kLong.begin(), kLong.begin() + 20));
  EXPECT_EQ(out[20], 0xEE) << "nothing past 20 bytes";
}

TEST(StatRecord, LongRoundTripKeepsTheName) {
  std::vector<BYTE> rec(68);
  STATSTG in = Sample();
  in.pwcsName = const_cast<LPWSTR>(u"source");
  Streamstat(rec.data(), in, 0);
  STATSTG out;
  InitStat(out);
  // The target has its own name before reading, which shows that UnstreamStat leaves that pointer
  // alone.
  WCHAR own[] = u"mine";
  out.pwcsName = own;
  UnstreamStat(rec.data(), out, 0);
  EXPECT_TRUE(SameFields(in, out));
  EXPECT_EQ(out.pwcsName, own);
}

TEST(StatRecord, ShortRoundTripSpreadsTheModificationTime) {
  std::vector<BYTE> rec(20);
  Streamstat(rec.data(), Sample(), ZEPSTAT_SHORT);
  STATSTG out;
  InitStat(out);
  out.grfMode = 0xABCD;
  UnstreamStat(rec.data(), out, ZEPSTAT_SHORT);
  STATSTG s = Sample();
  EXPECT_EQ(out.type, s.type);
  EXPECT_EQ(out.cbSize.QuadPart, s.cbSize.QuadPart);
  EXPECT_EQ(std::memcmp(&out.mtime, &s.mtime, 8), 0);
  // The short record carries one time only, so reading it puts that time into all three fields.
  EXPECT_EQ(std::memcmp(&out.ctime, &s.mtime, 8), 0);
  EXPECT_EQ(std::memcmp(&out.atime, &s.mtime, 8), 0);
  EXPECT_EQ(out.grfMode, 0xABCDu) << "fields outside the short form keep their values";
}

TEST(StatRecord, CopyStatCopiesTheName) {
  STATSTG src = Sample();
  WCHAR name[] = u"a name";
  src.pwcsName = name;
  STATSTG dst;
  InitStat(dst);
  CopyStat(src, dst);
  EXPECT_TRUE(SameFields(src, dst));
  ASSERT_NE(dst.pwcsName, nullptr);
  EXPECT_NE(dst.pwcsName, name);
  EXPECT_EQ(std::u16string(dst.pwcsName), u"a name");
  // Must happen before the pointer is overwritten below, or the copy would leak.
  FreeName(dst.pwcsName);

  WCHAR keep[] = u"kept";
  dst.pwcsName = keep;
  src.pwcsName = nullptr;
  // A null source name leaves the target's name in place while the other fields are copied. Clear
  // the target first if an old name must not survive.
  CopyStat(src, dst);
  EXPECT_EQ(dst.pwcsName, keep);
}

TEST(StatRecord, InitStatZeroes) {
  STATSTG s = Sample();
  InitStat(s);
  STATSTG zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_TRUE(SameFields(s, zero));
  EXPECT_EQ(s.pwcsName, nullptr);
}

TEST(StatRecord, TimeEvalIsNow) {
  FILETIME ft;
  TimeEval(&ft);
  uint64_t v = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  // FILETIME counts 100-nanosecond units from 1601: ten million per second, and 11644473600
  // seconds up to 1970. In the same units, 10000 is one millisecond.
  uint64_t unixSeconds = v / 10000000ull - 11644473600ull;
  EXPECT_NEAR((double)unixSeconds, (double)time(nullptr), 2.0);
  EXPECT_EQ(v % 10000, 0u) << "system time has millisecond resolution";
  TimeEval(nullptr);
}

TEST(GiveUidName, Shape) {
  WCHAR* a = nullptr;
  WCHAR* b = nullptr;
  ASSERT_EQ(GiveUidName(&a), S_OK);
  ASSERT_EQ(GiveUidName(&b), S_OK);
  std::u16string sa(a), sb(b);
  // A dot and 32 lowercase hex digits make 33. The caller owns each name and returns it with plain
  // free, not through FreeName.
  EXPECT_EQ(sa.size(), 33u);
  EXPECT_EQ(sa[0], u'.');
  for (size_t i = 1; i < sa.size(); ++i)
    EXPECT_TRUE((sa[i] >= u'0' && sa[i] <= u'9') || (sa[i] >= u'a' && sa[i] <= u'f')) << i;
  EXPECT_NE(sa, sb);
  free(a);
  free(b);
  EXPECT_EQ(GiveUidName(nullptr), E_POINTER);
}
