/*
 * Checks error conversion, UUID generation, the JOV mode flag and the millisecond clock. The clock
 * test brackets a reading between known values, because the time itself cannot be fixed.
 */
#include "ZEPBwkSystem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "KT7WinError.h"
#include "ZEPBwkTime.h"

TEST(QVNConvertError, KindsThreeAndSevenGiveWin32Codes) {
  struct Case {
    DWORD error;
    int kind;
    HRESULT expected;
  };
  // A Win32 code goes into the low 16 bits under 0x8007: 82 is 0x52 and gives 0x80070052. Zero
  // stays S_OK, and 0x80004005, already an HRESULT, passes unchanged.
  const Case cases[] = {{2, 3, (HRESULT)0x80070002u}, {2, 7, (HRESULT)0x80070002u}, {82, 7, (HRESULT)0x80070052u},
                        {5, 7, (HRESULT)0x80070005u}, {6, 3, (HRESULT)0x80070006u}, {0, 3, S_OK},
                        {0x80004005u, 7, E_FAIL}};
  for (const auto& c : cases) EXPECT_EQ(QVNConvertError(c.error, c.kind), c.expected) << c.error;
}

TEST(getuuid_impl, SixteenFreshBytes) {
  unsigned char a[16], b[16];
  getuuid_impl(a);
  getuuid_impl(b);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  EXPECT_EQ(a[6] >> 4, 4);       // version 4
  EXPECT_EQ(a[8] & 0xC0, 0x80);  // RFC 4122 variant
}

TEST(QVNSysNeutralCoreApplicationGetJOVIsOn, ZeroInJovMode) {
  EXPECT_EQ(QVNSysNeutralCoreApplicationGetJOVIsOn(), 1);
  QVNSysNeutralCoreApplicationSetJOVIsOn(true);
  EXPECT_EQ(QVNSysNeutralCoreApplicationGetJOVIsOn(), 0);
  // The flag outlives the call, so it is set back for whatever runs next.
  QVNSysNeutralCoreApplicationSetJOVIsOn(false);
  EXPECT_EQ(QVNSysNeutralCoreApplicationGetJOVIsOn(), 1);
}

TEST(ZEPBwkTime, MillisecondsAndFields) {
  ZEPBwkTime t;
  unsigned long long before = ZEPBwkTime::Now();
  unsigned long long now = t.GetTime();
  EXPECT_GE(now, before);
  // GetTime keeps the reading it returns, so the stored time equals it exactly.
  EXPECT_EQ(t.GetStoredTime(), now);
  EXPECT_GT(now, 1600000000000ull);  // milliseconds, not seconds
  int y, mo, d, h, mi, s, ms;
  t.GetLocalFields(y, mo, d, h, mi, s, &ms);
  EXPECT_GE(y, 2020);
  EXPECT_TRUE(mo >= 1 && mo <= 12);
  EXPECT_TRUE(ms >= 0 && ms < 1000);
}
