#pragma once
// Helpers of the WinInet layer tests: a status-callback recorder and a
// wrapper that turns the three-way completion into one result.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KT7Threads.h"
#include "KT7WinInet.h"

namespace kt7test {

struct Event {
  HINTERNET handle;
  DWORD status;
  DWORD_PTR result;
  DWORD error;
  std::vector<uint8_t> info;
};

class Recorder {
 public:
  static void Callback(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD len) {
    auto* self = (Recorder*)ctx;
    Event e{h, status, 0, 0, {}};
    if (info && len) e.info.assign((uint8_t*)info, (uint8_t*)info + len);
    if ((status == INTERNET_STATUS_REQUEST_COMPLETE || status == INTERNET_STATUS_HANDLE_CREATED) && info &&
        len >= sizeof(INTERNET_ASYNC_RESULT)) {
      auto* r = (INTERNET_ASYNC_RESULT*)info;
      e.result = r->dwResult;
      e.error = r->dwError;
    }
    std::lock_guard<std::mutex> g(self->mu_);
    if (status == INTERNET_STATUS_REQUEST_COMPLETE) ++self->completes_;
    self->events_.push_back(std::move(e));
    self->cv_.notify_all();
  }
  DWORD_PTR ctx() { return (DWORD_PTR)this; }
  int completes() {
    std::lock_guard<std::mutex> g(mu_);
    return completes_;
  }
  bool WaitCompletes(int n, int ms) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return completes_ >= n; });
  }
  Event LastComplete() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->status == INTERNET_STATUS_REQUEST_COMPLETE) return *it;
    return {};
  }
  int Count(DWORD status) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto& e : events_) n += e.status == status;
    return n;
  }
  // Progress notices travel on the layer's thread and may still be on their
  // way when a call that completed at once returns: wait for them, bounded.
  int CountEventually(DWORD status, int atLeast, int timeoutMs = 10000) {
    for (int waited = 0;; waited += 5) {
      int n = Count(status);
      if (n >= atLeast || waited >= timeoutMs) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  int pended = 0;  // calls that answered ERROR_IO_PENDING

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  int completes_ = 0;
};

// Runs one call; 0 on success, else the WinInet error (at once or notified).
template <class F>
DWORD Call(Recorder& rec, F f, int timeoutMs = 20000) {
  int before = rec.completes();
  SetLastError(0);
  BOOL ok = f();
  if (ok) {
    std::this_thread::sleep_for(std::chrono::milliseconds(0));
    EXPECT_EQ(rec.completes(), before) << "a call that succeeded at once was notified";
    return 0;
  }
  DWORD e = GetLastError();
  if (e != ERROR_IO_PENDING) {
    EXPECT_EQ(rec.completes(), before) << "a call that failed at once was notified";
    return e;
  }
  ++rec.pended;
  if (!rec.WaitCompletes(before + 1, timeoutMs)) return 0xFFFFFFFF;  // never completed
  Event c = rec.LastComplete();
  return c.result ? 0 : c.error;
}

// Waits (bounded) until the thread count falls to `n`.
inline bool WaitThreads(int n, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ThreadCount() <= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ThreadCount() <= n;
}

}  // namespace kt7test
