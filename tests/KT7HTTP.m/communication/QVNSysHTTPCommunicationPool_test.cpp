// The client pool of kind 2, one program per setting of
// QVNSysHTTPCommunicationPoolSize (read once per process); KT7_EXPECT_POOL
// gives the size the setting must yield.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KT7CommTestSupport.h"
#include "KT7TestSupport.h"
#include "QVNSysHTTPCommunication.h"
#include "ZEPHttpClientPool.h"

using kt7comm_test::CommRef;
using kt7comm_test::Exchange;

#ifndef KT7_POOL_SUITE
// A build may define another suite name, which tells apart the results of programs run with
// different settings.
#define KT7_POOL_SUITE CommPool
#endif

namespace {

// The value must be at least 1, since the waiting case gives back the last client it holds.
int Expected() { return atoi(getenv("KT7_EXPECT_POOL") ? getenv("KT7_EXPECT_POOL") : "4"); }

TEST(KT7_POOL_SUITE, SizeFromTheSetting) {
  EXPECT_EQ(ZEPHttpClientPool::ConfiguredSize(), Expected());
  ZEPHttpClientPool* pool = ZEPHttpClientPool::GetPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->IdleCount(), Expected());
  // Every pooled client can be held at once.
  std::vector<QVNSysHTTPCommunication*> held;
  for (int i = 0; i < Expected(); ++i) {
    auto* c = new QVNSysHTTPCommunication(2);
    c->SetUrl("/dev/null");
    c->SetMethod("GET");
    // BeginRequest is what takes a client from the pool; the object keeps it until its release.
    ASSERT_EQ(c->BeginRequest(), 0);
    held.push_back(c);
  }
  EXPECT_EQ(pool->IdleCount(), 0);
  for (auto* c : held) c->Release();
  EXPECT_EQ(pool->IdleCount(), Expected());
}

TEST(KT7_POOL_SUITE, ABorrowerWaitsUntilAClientComesBack) {
  std::vector<QVNSysHTTPCommunication*> held;
  for (int i = 0; i < Expected(); ++i) {
    auto* c = new QVNSysHTTPCommunication(2);
    c->SetUrl("/dev/null");
    c->SetMethod("GET");
    ASSERT_EQ(c->BeginRequest(), 0);
    held.push_back(c);
  }
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    CommRef c(new QVNSysHTTPCommunication(2));
    c->SetUrl("/dev/null");
    c->SetMethod("GET");
    EXPECT_EQ(c->BeginRequest(), 0);
    got = true;
  });
  // Every client is held: the waiter cannot have one yet.
  EXPECT_FALSE(got.load());
  // Without this release the waiter would stay blocked in BeginRequest and the join below would
  // never return.
  held.back()->Release();
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(got.load());
  for (auto* c : held) c->Release();
}

TEST(KT7_POOL_SUITE, ManyThreadsShareThePoolWithoutAMixedAnswer) {
  kt7test::TempDir dir;
  const int kFiles = 16;
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    // Length and letter both depend on i: file 3 holds 16000 times 'd' and then "#3". An answer
    // from another file, or one mixed from two, cannot compare equal.
    std::string text(1000 + i * 5000, static_cast<char>('a' + i));
    text += "#" + std::to_string(i);
    kt7test::WriteFile(dir.file("f" + std::to_string(i)), text);
    contents.push_back(text);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Twelve threads outnumber the default four clients, so borrowers have to wait for one another.
  for (int t = 0; t < 12; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      CommRef c(new QVNSysHTTPCommunication(2));
      for (int n = 0; n < 25; ++n) {
        // Thread 1 starts at file 7, thread 2 at file 14; 25 steps take each thread through all 16
        // files.
        int i = (t * 7 + n) % kFiles;
        std::string answer;
        if (Exchange(c.get(), dir.file("f" + std::to_string(i)), "GET", "", &answer) != 0 || answer != contents[i])
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each thread's reference ended with its lambda, so after the joins no client may be missing.
  EXPECT_EQ(ZEPHttpClientPool::GetPool()->IdleCount(), Expected());
}

}  // namespace
