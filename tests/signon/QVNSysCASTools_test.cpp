// The tools callers use on CAS answers, against the test CAS server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KT7CASTestSupport.h"
#include "QVNSysCASTools.h"
#include "ZEPHttpClient.h"

// Each program names its suite after its driver (see CMakeLists.txt).
#ifndef KT7_CAS_SUITE
#define KT7_CAS_SUITE CasTools
#endif

namespace {

class KT7_CAS_SUITE : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cas_.Start()) << cas_.log(); }
  kt7cas::CasServer cas_;
};

}  // namespace

TEST_F(KT7_CAS_SUITE, RedirectedForLoginFollowsTheIdentityServiceHeader) {
  struct Case {
    const char* path;
    bool redirected;
  } cases[] = {
      {"/cas/std/login", true},       // the login page names its service
      {"/cas/v1/login", true},
      {"/cas/emptyver/login", true},  // present without a value
      {"/cas/nover/login", false},
      {"/transient/ok", false},
  };
  for (const Case& c : cases) {
    ZEPHttpClient client(nullptr, 1, 1);
    char* body = nullptr;
    int len = 0;
    ASSERT_EQ(client.Get(cas_.Url(c.path).c_str(), 0x400000, &body, &len, nullptr), 0) << c.path;
    free(body);
    EXPECT_EQ(IsRedirectedForLogin(client), c.redirected) << c.path;
  }
}

TEST_F(KT7_CAS_SUITE, RedirectedForLoginIsFalseBeforeAnyAnswer) {
  ZEPHttpClient client(nullptr, 1, 1);
  EXPECT_FALSE(IsRedirectedForLogin(client));
}
