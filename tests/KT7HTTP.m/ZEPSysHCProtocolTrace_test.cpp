// The plug-in's trace lines (ZEPSysHTTPtrace is read once per process: this
// program runs with "VERBOSE").
#include <gtest/gtest.h>

#include <string>

#include "KT7PyServer.h"
#include "ZEPSockets.h"
#include "ZEPSysHCProtocol.h"
#include "ZEPSysHTTPRequest.h"

namespace {

// Each test gets its own peer process, and its port forms part of the expected trace text, so the
// expected lines are built with Url rather than written out.
class HCProtocolTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script = kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/kt7_hc_peer.py");
    ASSERT_TRUE(peer_.Start(script)) << peer_.log();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(peer_.port()) + path; }
  kt7test::PyServer peer_;
};

// Standard error is captured only around the exchange. The answer is deleted after the capture has
// ended, so nothing its destructor might print can enter the returned text.
std::string Exchange(ZEPISysSockProtocols* p, ZEPSysHTTPRequest& rq, int* rc) {
  ZEPSockets sockets;
  ZEPISysSockProtocolRq* got = nullptr;
  int32_t last = 0;
  testing::internal::CaptureStderr();
  *rc = ZEPSysSPExchange(p, &sockets, &rq, &got, &last);
  std::string err = testing::internal::GetCapturedStderr();
  delete got;
  return err;
}

}  // namespace

TEST_F(HCProtocolTrace, BigBodyDumpedHeadSkipTail) {
  ZEPSysHCProtocol p;
  ZEPSysHTTPRequest rq;
  rq.SetURL(Url("/big?ticket=ST-77-SECRETTICKET"));
  int rc = -1;
  std::string err = Exchange(&p, rq, &rc);
  ASSERT_EQ(rc, 0) << err;
  // Only the value of ticket is replaced by ***; the rest of the URL must come through unchanged.
  EXPECT_NE(
      err.find(":snd:rc=ok:lURI=" + Url("/big?ticket=***") + ":verb=GET:keep=4194304:chunkinfo=(0,0):sz=0:inf=(,0)\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find(":rcv:lnchk=300\n00000000:20 21 22 "), std::string::npos) << err;
  // Both dumps skip from byte 80 to the last 40.
  size_t first = err.find("\n.. skipping..\n00000260 :");
  // Offsets are decimal: 300 bytes less the last 40 gives 260, where the dump goes on after the
  // gap.
  ASSERT_NE(first, std::string::npos) << err;
  // Searching from first + 1 finds a second dump instead of matching the first one again.
  EXPECT_NE(err.find("\n.. skipping..\n00000260 :", first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("00000020 :"), std::string::npos);
  EXPECT_EQ(err.find("SECRETTICKET"), std::string::npos);
  EXPECT_NE(err.find(":rcv:rc=ok:sts=200:chunk=0:sz=300:inf=(0)\n"), std::string::npos) << err;
}

TEST_F(HCProtocolTrace, CookiesMaskedAndRefusedVerbNamed) {
  ZEPSysHCProtocol p;
  ZEPSysHTTPRequest rq;
  rq.SetURL(Url("/echo"));
  int rc = -1;
  std::string err = Exchange(&p, rq, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(err.find("SECRETCOOKIE"), std::string::npos) << err;
  EXPECT_NE(err.find(":header:[HTTP/1."), std::string::npos) << err;
  ZEPSysHTTPRequest none;
  // This method is refused with rc 1, yet a :snd: line is still expected, with (null) in place of
  // the verb.
  none.SetMethod(ZEPSYS_SP_METHOD_NONE);
  none.SetURL(Url("/echo"));
  err = Exchange(&p, none, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find(":snd:rc=ko:lURI=" + Url("/echo") + ":verb=(null):"), std::string::npos) << err;
  EXPECT_NE(err.find(":inf=(InvalidVerb,0)\n"), std::string::npos) << err;
}
