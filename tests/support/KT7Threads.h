#pragma once
// Conditions about this process's threads, read from /proc/self/task, for
// tests that must wait until another thread is blocked (in a wait, a read,
// a lock) or gone, instead of sleeping and hoping it got there.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace kt7test {

// The kernel's id of the calling thread.
pid_t ThisThreadId();
// True while the thread `tid` of this process sleeps in the kernel (a wait
// on a futex, a poll, a read): state S or D. False when it runs or is gone.
bool ThreadBlocked(pid_t tid);
// How many threads this process has now.
int ThreadCount();
// How many threads of this process carry `name` (their comm, 15 bytes).
int CountThreads(const std::string& name);
// True when at least one thread carries `name` and every one of them is
// blocked.
bool NamedThreadsBlocked(const std::string& name);

// The ids of threads a test starts, each recorded by the thread itself as
// it begins, so that the test can wait until every one of them blocks.
class ThreadIds {
 public:
  void Record();
  // True when `count` threads recorded themselves and each is blocked.
  bool AllBlocked(size_t count) const;

 private:
  mutable std::mutex m_;
  std::vector<pid_t> ids_;
};

}  // namespace kt7test
