#pragma once
// Answer headers that come slowly, as one table run against each transport:
// the receive time-out bounds each wait for bytes (a header that comes
// slowly but steadily is not cut, a silent server is), and a header that
// is not whole within the process's header bound (HTTPHeaderTimeout, from
// the start of the wait for the answer) fails with the receive time-out's
// error. The cases of a header without end run
// only in programs started with a small bound.
//
// A test program includes this header once and instantiates the suite per
// driver, for example:
//   INSTANTIATE_TEST_SUITE_P(W, SlowHeaderAgreement, ::testing::Values(SlowHeaderDriver{"W", &MakeW}));
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "ZEPHttpDriver.h"

struct SlowHeaderDriver {
  const char* name;
  ZEPHttpDriver* (*make)();
};
inline std::ostream& operator<<(std::ostream& o, const SlowHeaderDriver& d) { return o << d.name; }

class SlowHeaderAgreement : public ::testing::TestWithParam<SlowHeaderDriver> {
 protected:
  // The receive time-out of every case: each wait for bytes of the slow
  // answers below is far shorter, a whole slow header far longer.
  static constexpr DWORD kReceiveMs = 1000;

  void SetUp() override {
    ASSERT_TRUE(
        peer_.Start(kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/kt7_slow_header.py")))
        << peer_.log();
  }
  struct Answer {
    int result = 0;
    std::string body;
  };
  // One GET through a new driver with the receive time-out above (or another).
  Answer Get(const std::string& path, DWORD receive = kReceiveMs) {
    Answer a;
    ZEPHttpDriver* d = GetParam().make();
    EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &receive, 4), 0);
    char* answer = nullptr;
    int length = 0, kept = 0;
    std::string url = "http://127.0.0.1:" + std::to_string(peer_.port()) + path;
    a.result = d->Get(url.c_str(), 0, &answer, &length, &kept);
    d->ClearVerbLevel();
    if (answer) a.body.assign(answer, static_cast<size_t>(length));
    free(answer);
    d->ReleaseFromClient();
    d->Release();
    return a;
  }
  // The header bound the program was started with, 0 for the default.
  static unsigned long BoundOfTheProgram() {
    const char* v = getenv("HTTPHeaderTimeout");
    return v ? strtoul(v, nullptr, 10) : 0;
  }

  kt7test::PyServer peer_;
};

TEST_P(SlowHeaderAgreement, EachWaitForBytesIsBoundedNotTheWholeHeader) {
  // Nothing at all: one receive time-out.
  Answer silent = Get("/silent");
  EXPECT_LT(silent.result, 0);
  // A header line of 33 bytes, one byte every 120 ms: about four receive
  // time-outs in all, never one between two bytes. Only a header bound
  // below those four seconds ends it, with the receive time-out's error.
  Answer slow = Get("/trickle?step=120&bytes=20");
  const unsigned long bound = BoundOfTheProgram();
  if (bound != 0 && bound < 3000) {
    EXPECT_EQ(slow.result, silent.result);
  } else {
    EXPECT_EQ(slow.result, 0);
    EXPECT_EQ(slow.body, "ok");
  }
}

TEST_P(SlowHeaderAgreement, HeaderWithoutEndFailsWithTheReceiveTimeoutsError) {
  const unsigned long bound = BoundOfTheProgram();
  if (bound == 0 || bound > 10000) GTEST_SKIP() << "run with a small HTTPHeaderTimeout";
  Answer silent = Get("/silent");
  ASSERT_LT(silent.result, 0);
  // Bytes keep coming, one within every receive time-out, and the header
  // never ends: one line without end, or lines without end.
  for (const char* path : {"/endless?step=150", "/endless-lines?step=150"}) {
    SCOPED_TRACE(path);
    Answer endless = Get(path);
    EXPECT_EQ(endless.result, silent.result);
    EXPECT_TRUE(endless.body.empty());
  }
}

TEST_P(SlowHeaderAgreement, InterimAnswerDoesNotStartTheFinalHeadersBound) {
  const unsigned long bound = BoundOfTheProgram();
  if (bound == 0 || bound > 3000) GTEST_SKIP() << "run with a HTTPHeaderTimeout below 3 s";
  // "100 Continue" after 1.5 s, the whole answer 1.5 s later: more than
  // the bound in all, less on either side of the interim answer, after
  // which the wait for the final header starts again.
  Answer a = Get("/interim?before=1500&wait=1500", 10000);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.body, "ok");
}
