// Pool sizes, counted by thread name, and many drivers sharing the pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KT7ScriptedDriver.h"
#include "KT7Wait.h"
#include "KT7WinRegistry.h"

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

// The voluntary context switches of each download worker's thread so far,
// by thread id: a worker's thread sleeps once for each pass it runs.
std::map<std::string, long> DownloadWorkerSleeps() {
  std::map<std::string, long> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "HttpDownload") continue;
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[e->d_name] = atol(line.c_str() + 24);
  }
  closedir(d);
  return out;
}

// Requests that follow each other, with nobody else waiting for a worker,
// are served by the worker given back last: one warm thread, not the whole
// pool in turn.
TEST(HttpPools, RequestsInTurnKeepTheirWorker) {
  auto run = [](int n) {
    for (int i = 0; i < n; ++i) {
      ScriptedDriver* d = new ScriptedDriver('D');
      // Larger than one record: the worker's own thread reads it.
      std::string body(200000, 'k');
      ScriptedAnswer a = MakeAnswer(200, "", body);
      a.piece = 4096;
      d->Script(a);
      char* answer = nullptr;
      int len = 0, kept = 0;
      EXPECT_EQ(d->Get("http://h/p", 0, &answer, &len, &kept), 0);
      EXPECT_EQ(std::string(answer ? answer : "", len), body);
      free(answer);
      d->ReleaseFromClient();
      d->Release();
    }
  };
  run(1);
  kt7test::WaitUntil([] { return CountThreads("HttpDownload") == Expected(); }, "the pool's threads",
                     std::chrono::milliseconds(2000));
  const std::map<std::string, long> before = DownloadWorkerSleeps();
  run(3 * Expected());
  int used = 0;
  for (const auto& [tid, sleeps] : DownloadWorkerSleeps()) {
    auto it = before.find(tid);
    if (it == before.end() || it->second != sleeps) ++used;
  }
  // Taking the workers in turn uses every one of them. Kept, it is the
  // worker of the first request and a few others: the caller has its
  // answer before the worker is given back, so a request that comes in
  // between takes the one idle longest (on a slow or busy machine a few
  // requests in a row may). Far fewer than all, whatever the pool's size.
  EXPECT_LT(used, std::max(Expected(), 3));
}

}  // namespace
