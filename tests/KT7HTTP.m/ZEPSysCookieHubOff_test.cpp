// The hub variable set to a value that leaves the hub off: the store serves
// the process as usual.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ZEPSysCookie.h"

TEST(CookieHubOff, StoresWhileTheHubIsOff) {
  ASSERT_STREQ(getenv("QVNCommunicationHub"), "0");
  EXPECT_EQ(ZEPSysSetCookie("http://hub.example.com/", "a=1", 1), S_OK);
  char* out = nullptr;
  ASSERT_EQ(ZEPSysGetCookie("http://hub.example.com/", nullptr, &out, 1), S_OK);
  EXPECT_STREQ(out, "Cookie: a=1\r\n");
  free(out);
}
