// The answer header's bound, read once per process from HTTPHeaderTimeout:
// one program per value, each told what it must give (KT7_EXPECT_HEADER_MS).
#include <gtest/gtest.h>

#include <cstdlib>

#include "ZEPHttpToolsInternal.h"

#ifndef KT7_HEADER_SUITE
#define KT7_HEADER_SUITE HttpHeaderTimeout
#endif

TEST(KT7_HEADER_SUITE, ValueOfTheSetting) {
  const char* expect = getenv("KT7_EXPECT_HEADER_MS");
  ASSERT_NE(expect, nullptr);
  EXPECT_EQ(ZEPHttpHeaderTimeout(), static_cast<DWORD>(strtoul(expect, nullptr, 10)));
  // Read once: a later change of the environment changes nothing.
  setenv("HTTPHeaderTimeout", "1234", 1);
  EXPECT_EQ(ZEPHttpHeaderTimeout(), static_cast<DWORD>(strtoul(expect, nullptr, 10)));
}
