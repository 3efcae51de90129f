// With the communication hub on, the store itself is not used.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ZEPHttpEnvironment.h"
#include "ZEPSysCookie.h"

TEST(CookieHubOn, NothingIsStoredWhileTheHubIsOn) {
  ASSERT_TRUE(IsQVNCommunicationHubOn());
  EXPECT_EQ(ZEPSysSetCookie("http://hub.example.com/", "a=1", 1), S_OK);
  EXPECT_EQ(ZEPSysListCookies(), S_OK);
  char* out = (char*)"x";
  EXPECT_NE(ZEPSysGetCookie("http://hub.example.com/", nullptr, &out, 5), S_OK) << "answered by the hub";
  EXPECT_EQ(out, nullptr);
}
