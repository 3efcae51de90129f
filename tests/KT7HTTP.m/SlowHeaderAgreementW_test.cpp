// Slow answer headers through the WinInet driver (KT7SlowHeaderAgreementCases.h),
// registered once with the default header bound and once with a small one;
// and the wait for a connection at the limit of connections per server.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "KT7SlowHeaderAgreementCases.h"
#include "KT7Wait.h"
#include "KT7WinInet.h"
#include "ZEPHttpWDriver.h"

namespace {

ZEPHttpDriver* MakeW() { return new ZEPHttpWDriver("KT7 agreement agent", 1, 1); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(W, SlowHeaderAgreement, ::testing::Values(SlowHeaderDriver{"W", &MakeW}));

namespace {

int GetOnce(ZEPHttpDriver* d, const std::string& url, DWORD receiveMs) {
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &receiveMs, 4), 0);
  char* answer = nullptr;
  int length = 0, kept = 0;
  int r = d->Get(url.c_str(), 0, &answer, &length, &kept);
  d->ClearVerbLevel();
  free(answer);
  return r;
}

}  // namespace

// At the limit of connections per server, a request waits for a connection
// of its own no longer than its receive time-out, and fails as a silent
// server's request does; the request that holds the connection goes on.
TEST(WDriverSlowHeader, WaitForAConnectionAtTheLimitEndsWithTheReceiveTimeout) {
  kt7test::PyServer peer;
  ASSERT_TRUE(
      peer.Start(kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/kt7_slow_header.py")))
      << peer.log();
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/silent";
  ZEPHttpDriver* holder = MakeW();
  ZEPHttpDriver* waiter = MakeW();
  // After the drivers' one-time set-up, which sets the limit of its own.
  DWORD one = 1;
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &one, sizeof one));
  const int silentResult = GetOnce(waiter, url, 1000);
  ASSERT_LT(silentResult, 0);
  ASSERT_TRUE(kt7test::WaitUntil([&] { return peer.log().find("/silent") != std::string::npos; }, "the first request"));

  std::atomic<bool> holderDone{false};
  int holderResult = 0;
  std::thread t([&] {
    holderResult = GetOnce(holder, url, 60000);
    holderDone = true;
  });
  // The holder's request has the only connection once the server saw it.
  ASSERT_TRUE(kt7test::WaitUntil(
      [&] {
        std::string log = peer.log();
        size_t first = log.find("/silent");
        return first != std::string::npos && log.find("/silent", first + 1) != std::string::npos;
      },
      "the holder's request"));
  EXPECT_EQ(GetOnce(waiter, url, 1000), silentResult);
  EXPECT_FALSE(holderDone.load());
  // The server goes: the holder's request ends too.
  peer.Stop();
  t.join();
  EXPECT_LT(holderResult, 0);
  waiter->ReleaseFromClient();
  waiter->Release();
  holder->ReleaseFromClient();
  holder->Release();
  DWORD usual = 16;
  InternetSetOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &usual, sizeof usual);
}
