// One program per setting of QVNSysMaxHTTPConnectionNumber (see
// CMakeLists.txt): KT7_EXPECT_POOL_SIZE holds the answer expected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KT7WinBase.h"
#include "ZEPHttpEnvironment.h"

// Each program names its suite after its setting.
#ifndef KT7_POOL_SUITE
#define KT7_POOL_SUITE HttpPoolSize
#endif

namespace {

int Expected() {
  const char* e = std::getenv("KT7_EXPECT_POOL_SIZE");
  return e ? std::atoi(e) : -1;
}

TEST(KT7_POOL_SUITE, FromTheSetting) { EXPECT_EQ(GetZEPHttpPoolSize(), Expected()); }

TEST(KT7_POOL_SUITE, ReadOncePerProcess) {
  int first = GetZEPHttpPoolSize();
  ASSERT_TRUE(KT7SetEnvironment("QVNSysMaxHTTPConnectionNumber", first == 5 ? "6" : "5"));
  EXPECT_EQ(GetZEPHttpPoolSize(), first);
  ASSERT_TRUE(KT7SetEnvironment("QVNSysMaxHTTPConnectionNumber", nullptr));
  EXPECT_EQ(GetZEPHttpPoolSize(), first);
}

}  // namespace
