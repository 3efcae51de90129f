// The gateway rule of GetError, which holds only while the local
// communication hub is on (this program runs with it on).
#include <gtest/gtest.h>

#include "QVNSysHTTPCommunication.h"
#include "ZEPHttpEnvironment.h"

namespace {

class CommForTest : public QVNSysHTTPCommunication {
 public:
  CommForTest() : QVNSysHTTPCommunication(0) {}
  using QVNSysHTTPCommunication::SetError;
};

TEST(CommHubOn, BadGatewayAsksForANewConnectionOnlyFromTheObject) {
  ASSERT_TRUE(IsQVNCommunicationHubOn());
  auto* comm = new CommForTest();
  ZEPUnicodeString catalog, key;
  bool a = false, b = false;
  comm->SetError("ZIRSidlError", "ERR_SidlHTTPBadGateway_141043");
  EXPECT_EQ(comm->GetError(catalog, key, &a, &b), 0);
  EXPECT_EQ(key.GetUTF8(), "ERR_SidlHTTPBadGateway_141043");
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  a = false, b = false;
  EXPECT_EQ(QVNSysHTTPCommuncationGetError(catalog, key, &a, &b), 0);
  EXPECT_EQ(key.GetUTF8(), "ERR_SidlHTTPBadGateway_141043");
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  comm->Release();
}

}  // namespace
