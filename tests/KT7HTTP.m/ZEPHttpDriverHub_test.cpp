// The driver core while the communication hub is on (a setting read once
// per process: this program runs with QVNCommunicationHub=5000).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KT7Ref.h"
#include "KT7ScriptedDriver.h"

namespace {

// Here the 301 changes the verb to GET and leaves the seven payload bytes behind; both halves are
// checked, since a GET that still carried the body would pass the verb check alone.
TEST(DriverHub, PostAnsweredBy301IsResentAsGetWithoutBody) {
  ScriptedDriver* d = new ScriptedDriver('W');  // WinInet kind: no cookie look-up through the hub
  d->Script(301, "Location: /moved\r\n", "");
  d->Script(200, "", "ok");
  char* answer = nullptr;
  int len = 0, kept = 0;
  EXPECT_EQ(d->Post("http://h/a", 0, "payload", 7, 2, &kept, &answer, &len), 0);
  free(answer);
  auto req = d->Requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].rfind("POST /a", 0), 0u);
  EXPECT_NE(req[0].find("X-QVN-HTTP: true\r\n"), std::string::npos);
  EXPECT_EQ(req[1].rfind("GET /moved", 0), 0u);
  EXPECT_EQ(req[1].find("payload"), std::string::npos);
  d->ReleaseFromClient();
  d->Release();
}

// Port 443 is not the default of http, so it has to stay when the scheme changes. The host is
// lowered, while the path /P keeps its case.
TEST(DriverHub, HttpsBecomesHttpAndKeepsItsPort) {
  ScriptedDriver* d = new ScriptedDriver('W');
  EXPECT_EQ(d->CallPreModification("https://MiXeD.Example:443/P"), 0);
  EXPECT_EQ(d->Url(), "http://mixed.example:443/P");
  d->Release();
}

// A 303 is treated unlike the 301 above: the resend to /see is again a POST with the payload.
TEST(DriverHub, PostAnsweredBy303KeepsItsBody) {
  kt7test::Ref<ScriptedDriver> d(new ScriptedDriver('W'));
  d->Script(303, "Location: /see\r\n", "");
  d->Script(200, "", "ok");
  char* answer = nullptr;
  int len = 0, kept = 0;
  EXPECT_EQ(d->Post("http://h/a", 0, "payload", 7, 2, &kept, &answer, &len), 0);
  free(answer);
  auto req = d->Requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[1].rfind("POST /see", 0), 0u);
  EXPECT_NE(req[1].find("payload"), std::string::npos);
  // No Release() follows, because d is held by a Ref here and not by a bare pointer.
  d->ReleaseFromClient();
}

}  // namespace
