// Text and time conversions of the platform layer.
#include <gtest/gtest.h>
#include <time.h>

#include "KT7WinBase.h"

TEST(Utf, NonBmpRoundTrip) {
  const char* utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  std::u16string utf16 = KT7Utf8ToUtf16(utf8);
  // The last character but one is U+1F600. Less 0x10000 it leaves 0xF600, whose upper ten bits,
  // 0x3D, give D83D and whose lower ten, 0x200, give DE00. Five characters thus make six units.
  EXPECT_EQ(utf16, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
  EXPECT_EQ(KT7Utf16ToUtf8(utf16.c_str()), utf8);
  EXPECT_EQ(KT7WcsLen(utf16.c_str()), 6u);

  // Every code point class, including the edges of the planes.
  for (char32_t c : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::u16string s;
    if (c < 0x10000) {
      s += (char16_t)c;
    } else {
      // The pair is worked out here without the code under test. For U+10FFFF the rest is 0xFFFFF,
      // which gives DBFF and DFFF, the last valid pair.
      s += (char16_t)(0xD800 + ((c - 0x10000) >> 10));
      s += (char16_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    std::string u = KT7Utf16ToUtf8(s.c_str(), s.size());
    EXPECT_EQ(KT7Utf8ToUtf16(u.c_str(), u.size()), s) << std::hex << (unsigned)c;
  }
}

TEST(Utf, InvalidInputBecomesReplacementCharacters) {
  // A sequence that starts well but is cut short gives one replacement character. Bytes that
  // cannot follow their lead are replaced one by one: A0 may not follow ED, so "ed a0 80" gives
  // three.
  const std::u16string r(1, 0xFFFD);
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\xc0\xaf", r + r},                  // overlong lead byte, stray continuation
      {"\xe2\x82", r},                      // cut short
      {"\xe2\x82x", r + u"x"},              // cut short, then ASCII resumes
      {"\xed\xa0\x80", r + r + r},          // an encoded surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98", r},                  // four-byte form cut short
      {"\xff", r},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // explicit length keeps NULs
  };
  for (const auto& c : cases) EXPECT_EQ(KT7Utf8ToUtf16(c.in.data(), c.in.size()), c.out) << c.in;

  // A high half before an ordinary letter, a low half on its own and a high half at the end each
  // become EF BF BD. The expected literal is split before 'b' because b is a hex digit and would
  // be read into the escape.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0};
  EXPECT_EQ(KT7Utf16ToUtf8(lone),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(KT7Utf16ToUtf8(nullptr), "");
  EXPECT_EQ(KT7Utf8ToUtf16(nullptr), u"");
}

TEST(Paths, SystemPathText) {
  struct Case {
    const char16_t* in;
    const char* out;
  } cases[] = {
      {u"C:\\dir\\file.txt", "C:/dir/file.txt"},
      {u"a/b\\c", "a/b/c"},
      {u"\\\\?\\C:\\long\\path", "C:/long/path"},
      {u"\\\\?\\UNC\\server\\share\\f", "//server/share/f"},
      {u"//?/UNC/server/share", "//server/share"},
      {u"\\\\server\\share", "//server/share"},
      {u"/tmp/\u00e9\U0001F600", "/tmp/\xc3\xa9\xf0\x9f\x98\x80"},
      {u"", ""},
  };
  // Backslashes turn into slashes, the long-path prefix goes, and its UNC form becomes a leading
  // "//". Drive letters stay as they are.
  for (const auto& c : cases) EXPECT_EQ(KT7SystemPath(c.in), c.out) << c.out;
  EXPECT_EQ(KT7SystemPath(nullptr), "");
  EXPECT_EQ(KT7SystemPathA("\\\\?\\D:\\x"), "D:/x");
}

TEST(Time, UnixEpochAndConversions) {
  FILETIME ft = KT7FileTimeFromUnix(0, 0);
  // This is the distance from 1601 to 1970 in steps of 100 ns: 11644473600 seconds times 10000000.
  EXPECT_EQ(((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime, 116444736000000000ull);

  struct {
    int64_t s, ns;
  } cases[] = {{0, 0}, {1, 100}, {-1, 999999900}, {1700000000, 123456700}, {-11644473600, 0}};
  // Nanoseconds stay positive before 1970: one step before the epoch is -1 s plus 999999900 ns.
  // The values are multiples of 100, so none is lost to the resolution, and -11644473600 is the
  // very start of the scale.
  for (const auto& c : cases) {
    int64_t s, ns;
    KT7FileTimeToUnix(KT7FileTimeFromUnix(c.s, c.ns), &s, &ns);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(ns, c.ns);
  }
  ft = KT7FileTimeFromUnix(-20000000000LL, 0);  // before 1601
  // Times before the scale begins become 0. The two halves combined are 0 only when both are.
  EXPECT_EQ(ft.dwLowDateTime | ft.dwHighDateTime, 0u);

  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(&(ft = KT7FileTimeFromUnix(0, 0)), &st));
  EXPECT_EQ(st.wYear, 1970);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wDayOfWeek, 4);  // Thursday

  FILETIME zero{0, 0};
  ASSERT_TRUE(FileTimeToSystemTime(&zero, &st));
  EXPECT_EQ(st.wYear, 1601);
  EXPECT_EQ(st.wDayOfWeek, 1);  // Monday

  // A leap day with milliseconds, checked against the C library's UTC.
  SYSTEMTIME leap{2000, 2, 0, 29, 12, 34, 56, 789};
  // The weekday is passed in as 0 although the day was a Tuesday, so the input weekday must be
  // ignored; the way back fills in the right one.
  ASSERT_TRUE(SystemTimeToFileTime(&leap, &ft));
  struct tm tm {};
  // The C structure counts years from 1900 and months from 0, so 100 and 1 mean February 2000.
  tm.tm_year = 100;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 12;
  tm.tm_min = 34;
  tm.tm_sec = 56;
  int64_t s, ns;
  KT7FileTimeToUnix(ft, &s, &ns);
  EXPECT_EQ(s, (int64_t)timegm(&tm));
  EXPECT_EQ(ns, 789000000);
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2000);
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wDayOfWeek, 2);  // Tuesday
  EXPECT_EQ(back.wHour, 12);
  EXPECT_EQ(back.wMinute, 34);
  EXPECT_EQ(back.wSecond, 56);
  EXPECT_EQ(back.wMilliseconds, 789);

  SYSTEMTIME bad[] = {{2001, 2, 0, 29, 0, 0, 0, 0},
                      {1600, 1, 0, 1, 0, 0, 0, 0},
                      {2000, 13, 0, 1, 0, 0, 0, 0},
                      {2000, 1, 0, 1, 24, 0, 0, 0},
                      {2000, 1, 0, 1, 0, 0, 0, 1000}};
  // One field is out of range in each entry: 29 February in a common year, a year before 1601,
  // month 13, hour 24 and 1000 milliseconds.
  for (const auto& b : bad) {
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&b, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  FILETIME huge{0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &st));
}

TEST(Time, ClockAndTicks) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  int64_t s, ns;
  KT7FileTimeToUnix(ft, &s, &ns);
  EXPECT_LE(std::llabs(s - (int64_t)time(nullptr)), 2);

  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_GE(st.wYear, 2024);
  GetLocalTime(&st);
  EXPECT_GE(st.wYear, 2024);

  ULONGLONG t0 = GetTickCount64();
  Sleep(20);
  ULONGLONG t1 = GetTickCount64();
  // The limit is 19 and not 20, because both readings are cut to whole milliseconds.
  EXPECT_GE(t1 - t0, 19u);
  // The 32-bit count is the low half of the 64-bit one.
  ULONGLONG before = GetTickCount64();
  DWORD low = GetTickCount();
  ULONGLONG after = GetTickCount64();
  // Unsigned differences wrap, so the comparison holds even if the 32-bit count rolls over in
  // between: from 0xFFFFFFFF to 0 is a step of 1.
  EXPECT_LE((DWORD)(low - (DWORD)before), (DWORD)(after - before));
  EXPECT_NE(GetCurrentThreadId(), 0u);
  EXPECT_EQ(GetCurrentProcessId(), (DWORD)getpid());
}
