// Pool sizes, counted by thread name, and many drivers sharing the pools.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KT7ScriptedDriver.h"
#include "KT7Wait.h"
#include "KT7WinRegistry.h"
#include "ZEPHttpQVDriver.h"

namespace {

int Expected() {
  const char* e = getenv("KT7_EXPECT_POOL");
  return e ? atoi(e) : 16;
}

TEST(HttpPools, PreFilledWithThePoolSize) {
  ScriptedDriver* d = new ScriptedDriver('D');
  auto* cb = new ScriptedCallback;
  cb->asynchronous = false;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
  d->Script(200, "", "x");
  char* answer = nullptr;
  int len = 0, kept = 0;
  EXPECT_EQ(d->Get("http://h/", 0, &answer, &len, &kept), 0);
  free(answer);
  EXPECT_TRUE(cb->WaitForEnd());
  d->ReleaseFromClient();
  d->Release();
  cb->Release();
  // A new thread names itself: give the last ones a moment.
  kt7test::WaitUntil(
      [] { return CountThreads("HttpDownload") == Expected() && CountThreads("HttpCallback") == Expected(); },
      "the pools' threads", std::chrono::milliseconds(2000));
  EXPECT_EQ(CountThreads("HttpDownload"), Expected());
  EXPECT_EQ(CountThreads("HttpCallback"), Expected());
}

// Many threads, each with drivers of its own, share the two pools; with
// small pools they wait for each other's workers.
TEST(HttpPools, ManyThreadsShareThePools) {
  const int kThreads = 8, kRequests = 25;
  std::atomic<int> good{0}, records{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        ScriptedDriver* d = new ScriptedDriver('D');
        std::string body(1000 + 997 * ((t * kRequests + i) % 50), static_cast<char>('a' + t));
        bool async = i % 3 == 0;
        ScriptedCallback* cb = nullptr;
        if (async) {
          cb = new ScriptedCallback;
          d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8);
        }
        ScriptedAnswer a = MakeAnswer(200, "", body);
        a.piece = 4096;
        d->Script(a);
        char* answer = nullptr;
        int len = 0, kept = 0;
        int rc = d->Get("http://h/p", 0, &answer, &len, &kept);
        if (async) {
          if (rc == 0 && cb->WaitForEnd(20000)) {
            size_t total = 0;
            for (const auto& r : cb->Records()) total += r.data.size();
            if (total == body.size()) ++good;
            records += static_cast<int>(cb->Records().size());
          }
          d->WaitForRelease();
        } else if (rc == 0 && answer && std::string(answer, len) == body) {
          ++good;
        }
        free(answer);
        d->ReleaseFromClient();
        d->Release();
        if (cb) cb->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRequests);
  EXPECT_GT(records.load(), 0);
}

// A loopback port that listens (the kernel completes connects to it
// without an accept) or, with listen false, one that refuses them.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listen || ::listen(fd_, 8) == 0) &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool Ok() const { return port_ != 0; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// With the one worker of the pool held by a request opened and not yet
// sent, another driver's request whose connection cannot be made fails
// without waiting for that worker: a request takes its worker only once
// it is ready to be sent.
TEST(HttpPools, ARequestThatCannotConnectTakesNoWorker) {
  if (Expected() != 1) GTEST_SKIP() << "for a pool of one worker";
  LoopbackPort open(true), refusing(false);
  ASSERT_TRUE(open.Ok());
  ASSERT_TRUE(refusing.Ok());
  auto* holder = new ZEPHttpQVDriver("KT7 test agent", 1, 1);
  ASSERT_EQ(holder->OpenRequest("GET", open.Url().c_str(), 0, nullptr), 0);
  auto* other = new ZEPHttpQVDriver("KT7 test agent", 1, 1);
  std::atomic<bool> done{false};
  std::atomic<int> result{0};
  std::thread t([&] {
    result = other->OpenRequest("GET", refusing.Url().c_str(), 0, nullptr);
    done = true;
  });
  const bool failedAtOnce = static_cast<bool>(
      kt7test::WaitUntil([&] { return done.load(); }, "the refused request", std::chrono::milliseconds(20000)));
  // Released in any case, so that a request stuck waiting for the worker
  // gets it and the thread ends.
  holder->ReleaseFromClient();
  t.join();
  EXPECT_TRUE(failedAtOnce);
  EXPECT_LT(result.load(), 0);
  other->ReleaseFromClient();
  other->Release();
  holder->Release();
}

}  // namespace
