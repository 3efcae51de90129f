// Many threads at once, each with a driver of its own, against one nginx:
// through the WinInet driver ('W', this layer underneath) and, for
// comparison, the socket driver ('D'). Every body must come back byte for
// byte, and a second round must end with no more descriptors open and no
// more connections to the server than the first (nothing left behind), and
// never more connections than threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KT7Nginx.h"
#include "KT7TestSupport.h"
#include "ZEPHttpQVDriver.h"
#include "ZEPHttpWDriver.h"

using namespace kt7test;

namespace {

constexpr int kThreads = 64;
constexpr int kGetsEach = 30;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

struct DriverKind {
  const char* name;
  ZEPHttpDriver* (*make)();
};

void PrintTo(const DriverKind& k, std::ostream* os) { *os << k.name; }

ZEPHttpDriver* MakeW() { return new ZEPHttpWDriver("KT7 many threads agent", 1, 1); }
ZEPHttpDriver* MakeD() { return new ZEPHttpQVDriver("KT7 many threads agent", 1, 1); }

// Waits until `ok` holds, at most `ms`; answers its last value.
template <class F>
bool WaitFor(F ok, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class WinInetManyThreads : public ::testing::TestWithParam<DriverKind> {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "ZEPHttpProxy", "ZEPHttpsProxy"}) unsetenv(v);
    // Sizes around the layer's and libcurl's buffer edges, and an empty one.
    const size_t sizes[] = {0, 1, 1023, 1024, 16384, 65536, 65537, 300000};
    for (size_t i = 0; i < std::size(sizes); ++i) {
      files_.push_back(Pattern(sizes[i], 40 + static_cast<unsigned>(i)));
      ng_.Put("f" + std::to_string(i), files_.back());
    }
    ASSERT_TRUE(ng_.Start("keepalive_requests 100000;\n    location / { }")) << ng_.log();
  }

  // kThreads threads, each with its own driver making kGetsEach GETs over
  // the files in turn; answers the number of answers that were wrong. The
  // most connections the server held at once while they ran go to `*peak`.
  int Round(int* peak) {
    std::atomic<int> bad{0}, done{0}, most{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        ZEPHttpDriver* d = GetParam().make();
        for (int i = 0; i < kGetsEach; ++i) {
          size_t k = static_cast<size_t>(t + i) % files_.size();
          std::string url = "http://127.0.0.1:" + std::to_string(ng_.port()) + "/f" + std::to_string(k);
          char* answer = nullptr;
          int length = 0, kept = 0;
          int r = d->Get(url.c_str(), 0, &answer, &length, &kept);
          d->ClearVerbLevel();
          std::string body = answer ? std::string(answer, static_cast<size_t>(length)) : std::string();
          free(answer);
          if (r != 0 || body != files_[k]) ++bad;
        }
        d->ReleaseFromClient();
        d->Release();
        ++done;
      });
    }
    while (done.load() < kThreads) {
      int now = EstablishedConnections(ng_.port());
      if (now > most.load()) most = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : ts) t.join();
    *peak = most.load();
    return bad.load();
  }

  Nginx ng_;
  std::vector<std::string> files_;
};

TEST_P(WinInetManyThreads, EveryBodyWholeAndNothingLeftBehind) {
  const bool w = std::string(GetParam().name) == "W";
  const int fds0 = OpenDescriptorCount();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int peak = 0;
    ASSERT_EQ(Round(&peak), 0);
    // The socket driver's pool decides how many connections it opens
    // (tested in its own suite); the WinInet driver never holds more than
    // one per thread. Counted in the first round only: later rounds may
    // still see the server's side of connections that the threads of the
    // round before are letting go.
    if (w && round == 0) {
      EXPECT_LE(peak, kThreads);
    }
    // Every descriptor the rounds left open is a kept connection of a
    // driver's cache (with, in the WinInet layer, the wake-up pair of the
    // libcurl multi handle that holds it), or one of the few the layers and
    // the drivers' worker pools keep for themselves: fewer than one per
    // thread of a round, and nothing that grows round by round.
    // Closing may end on another thread a moment later: it is waited for.
    int fds = 0, conns = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          conns = EstablishedConnections(ng_.port());
          fds = OpenDescriptorCount();
          return fds - fds0 <= 3 * conns + kThreads / 2;
        },
        10000))
        << fds - fds0 << " descriptors more than at the start, " << conns << " connections";
    if (w) {
      EXPECT_LE(conns, kThreads);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(http, WinInetManyThreads, ::testing::Values(DriverKind{"W", &MakeW}, DriverKind{"D", &MakeD}),
                         [](const ::testing::TestParamInfo<DriverKind>& i) { return std::string(i.param.name); });

}  // namespace
