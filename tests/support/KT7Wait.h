#pragma once
// Waiting for a condition instead of sleeping a fixed time: the condition is
// looked at every few milliseconds until it holds or the limit passes, so a
// fast machine does not wait for nothing and a busy one does not fail by
// chance.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

namespace kt7test {

// The default limit is generous: it is only reached when something is wrong.
constexpr std::chrono::milliseconds kWaitLimit{10000};

// True (as an assertion result) once cond() returns true; false with a
// message naming `what` when it still does not after `limit`. Usable bare,
// before the test's own assertion, or as ASSERT_TRUE(WaitUntil(...)).
template <class Cond>
::testing::AssertionResult WaitUntil(Cond&& cond, const char* what, std::chrono::milliseconds limit = kWaitLimit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::chrono::milliseconds step{1};
  for (;;) {
    if (cond()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(step);
    if (step < std::chrono::milliseconds(20)) step *= 2;
  }
  return ::testing::AssertionFailure() << "waited " << limit.count() << " ms, still not true: " << what;
}

// Lets at least `span` pass on the steady clock, for a test whose condition
// is the passing of time itself (a timeout that must run out, a peer that
// must stay silent that long). Never a substitute for WaitUntil.
inline void LetTimePass(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

// True once the peer of the connected socket `fd` has ended its side (its
// FIN or a reset arrived), without reading anything.
// A socket already closed on this side (fd < 0) has nothing more to hear.
inline bool PeerHungUp(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace kt7test
