#pragma once
// Locks whose use clang checks at compile time (-Wthread-safety): a field
// names the lock that guards it, a function the locks it needs, and the
// compiler refuses an access without the lock. libstdc++'s mutex and
// condition variable carry no such attributes. Under g++ the macros
// (KT7ThreadSafety.h) expand to nothing and the classes are thin wrappers.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "KT7ThreadSafety.h"

namespace kt7 {

class KT7_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() KT7_ACQUIRE() { m_.lock(); }
  void unlock() KT7_RELEASE() { m_.unlock(); }
  bool try_lock() KT7_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the checker that the caller holds the lock: for code called back
  // while the lock is held by a caller the checker cannot see.
  void AssertHeld() const KT7_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds a Mutex for a scope.
class KT7_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) KT7_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() KT7_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds a Mutex for a scope, and may give it up before the scope ends and
// take it again (as std::unique_lock does); the destructor unlocks only
// when it holds the lock then.
class KT7_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) KT7_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() KT7_RELEASE() {
    if (held_) m_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  void lock() KT7_ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() KT7_RELEASE() {
    held_ = false;
    m_.unlock();
  }
  bool owns_lock() const { return held_; }

  // For a function handed the holder by its caller that gives the lock up
  // on some of its paths, and for that caller, which then takes it again
  // if it needs it. The checker cannot follow a holder passed by
  // reference, so these two say nothing to it: it goes on taking the lock
  // as held, which it is again once LockIfReleased returned.
  void UnlockForCaller() KT7_NO_THREAD_SAFETY_ANALYSIS { unlock(); }
  void LockIfReleased() KT7_NO_THREAD_SAFETY_ANALYSIS {
    if (!held_) lock();
  }

 private:
  friend class CondVar;
  Mutex& m_;
  bool held_ = true;
};

// A condition variable over a Mutex the caller holds. The lock is given up
// while waiting and held again on return, as with std::condition_variable.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& m) KT7_REQUIRES(m) {
    std::unique_lock<std::mutex> l(m.m_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  template <class Pred>
  void Wait(Mutex& m, Pred pred) KT7_REQUIRES(m) {
    while (!pred()) Wait(m);
  }
  // False when the time ran out (spurious wake-ups count as a wake-up).
  template <class Rep, class Period>
  bool WaitFor(Mutex& m, std::chrono::duration<Rep, Period> d) KT7_REQUIRES(m) {
    std::unique_lock<std::mutex> l(m.m_, std::adopt_lock);
    std::cv_status s = cv_.wait_for(l, d);
    l.release();
    return s == std::cv_status::no_timeout;
  }
  // The predicate's last value: false when it still failed at the end.
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& m, std::chrono::duration<Rep, Period> d, Pred pred) KT7_REQUIRES(m) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!pred()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return pred();
      WaitFor(m, until - now);
    }
    return true;
  }
  // The same over the lock that a holder holds (one handed to a function
  // whose checker cannot see which lock that is).
  void Wait(UniqueLock& l) {
    std::unique_lock<std::mutex> u(l.m_.m_, std::adopt_lock);
    cv_.wait(u);
    u.release();
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kt7
