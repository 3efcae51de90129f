#pragma once
// A mutex whose use clang checks at compile time (-Wthread-safety): fields
// name the lock that guards them, functions the locks they need, and the
// compiler refuses an access without the lock. libstdc++'s mutex carries no
// such attributes. Under g++ the macros expand to nothing.
#include <mutex>

#if defined(__clang__)
#define KT7_TSA(x) __attribute__((x))
#else
#define KT7_TSA(x)
#endif

#define KT7_CAPABILITY(x) KT7_TSA(capability(x))
#define KT7_SCOPED_CAPABILITY KT7_TSA(scoped_lockable)
#define KT7_GUARDED_BY(x) KT7_TSA(guarded_by(x))
#define KT7_PT_GUARDED_BY(x) KT7_TSA(pt_guarded_by(x))
#define KT7_REQUIRES(...) KT7_TSA(requires_capability(__VA_ARGS__))
#define KT7_ACQUIRE(...) KT7_TSA(acquire_capability(__VA_ARGS__))
#define KT7_RELEASE(...) KT7_TSA(release_capability(__VA_ARGS__))
#define KT7_TRY_ACQUIRE(...) KT7_TSA(try_acquire_capability(__VA_ARGS__))
#define KT7_EXCLUDES(...) KT7_TSA(locks_excluded(__VA_ARGS__))
#define KT7_ASSERT_CAPABILITY(x) KT7_TSA(assert_capability(x))
#define KT7_ACQUIRED_AFTER(...) KT7_TSA(acquired_after(__VA_ARGS__))
#define KT7_NO_THREAD_SAFETY_ANALYSIS KT7_TSA(no_thread_safety_analysis)

namespace kt7inet {

class KT7_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() KT7_ACQUIRE() { m_.lock(); }
  void unlock() KT7_RELEASE() { m_.unlock(); }
  bool try_lock() KT7_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the checker that the caller holds the lock: for code that libcurl
  // calls back while the lock is held (its callbacks, queued commands).
  void AssertHeld() const KT7_ASSERT_CAPABILITY(this) {}

 private:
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

}  // namespace kt7inet
