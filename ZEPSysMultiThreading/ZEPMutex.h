#pragma once
// Locks of the threading library: the recursive mutex and the reader/writer
// lock.
#include "KT7ThreadSafety.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPSysMultiThreadingExport.h"

#ifndef ERROR_POSSIBLE_DEADLOCK
#define ERROR_POSSIBLE_DEADLOCK 1131u
#endif

// A mutex with the semantics callers know from Win32 mutexes: the owning
// thread may lock it again (each Lock needs its Unlock), and only the owner
// can unlock it.
//
// The constructor arguments are those every caller passes, (0, 1, 0): an
// unused attribute slot, the recursive kind and an unused name slot. Every
// ZEPMutex is recursive whatever the second argument says, because callers
// written for Win32 rely on it.
//
// A copy is a new, unlocked mutex, and assignment leaves the target's own
// mutex alone: an object that contains or derives from ZEPMutex keeps its
// own lock when it is copied.
//
// clang's lock checker (-Wthread-safety) follows it, so that fields may
// name it in KT7_GUARDED_BY. The checker takes no lock as recursive: it
// refuses a second Lock, within one function, of a mutex it sees held.
class KT7_CAPABILITY("mutex") ZEPMT_API ZEPMutex {
 public:
  explicit ZEPMutex(int attributes = 0, int recursive = 1, int name = 0);
  ZEPMutex(const ZEPMutex&);
  ZEPMutex& operator=(const ZEPMutex&) { return *this; }
  virtual ~ZEPMutex();

  // Waits without limit. Returns 0, or a Win32 error number when the mutex
  // could not be built.
  DWORD Lock() KT7_ACQUIRE();
  // Returns 0 when the calling thread owned the mutex (TryLock: when it got
  // it), ERROR_BUSY when another thread holds it.
  DWORD TryLock() KT7_TRY_ACQUIRE(0);
  // Returns 0, or ERROR_NOT_OWNER (288) when the calling thread does not own
  // the mutex (nothing is changed then).
  DWORD Unlock() KT7_RELEASE();

 private:
  struct Impl;
  Impl* impl_;
};

// Holds a ZEPMutex for the lifetime of a scope.
class KT7_SCOPED_CAPABILITY ZEPMutexLocker {
 public:
  explicit ZEPMutexLocker(ZEPMutex& m) KT7_ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~ZEPMutexLocker() KT7_RELEASE() { m_.Unlock(); }
  ZEPMutexLocker(const ZEPMutexLocker&) = delete;
  ZEPMutexLocker& operator=(const ZEPMutexLocker&) = delete;

 private:
  ZEPMutex& m_;
};

// Many readers or one writer.
//
// Built with 1 (what every caller passes): writers are preferred, so a
// waiting writer holds back new readers and cannot starve. A thread that
// already holds a read lock may take another one even while a writer waits,
// so nested read locks never deadlock. Built with 0, readers are admitted
// whenever no writer holds the lock.
//
// The writer may lock again (write or read) while it holds the write lock;
// each lock needs its unlock. Asking for the write lock while the same
// thread holds only a read lock would wait forever, so it fails at once
// with ERROR_POSSIBLE_DEADLOCK (1131) instead.
//
// Results: 0, or a Win32 error number (ERROR_NOT_OWNER for an unlock by a
// thread that does not hold the lock that way).
//
// clang's lock checker follows it as a shared capability: ReadLock takes it
// shared, WriteLock exclusive, so that fields may name it in
// KT7_GUARDED_BY and be read under either lock and written under the write
// lock only. As with ZEPMutex, the checker takes a lock call as successful
// and takes no lock as recursive.
class KT7_CAPABILITY("mutex") ZEPMT_API ZEPResourceLock {
 public:
  explicit ZEPResourceLock(int preferWriters = 1);
  ~ZEPResourceLock();
  ZEPResourceLock(const ZEPResourceLock&) = delete;
  ZEPResourceLock& operator=(const ZEPResourceLock&) = delete;

  DWORD ReadLock() KT7_ACQUIRE_SHARED();
  DWORD ReadUnlock() KT7_RELEASE_SHARED();
  DWORD WriteLock() KT7_ACQUIRE();
  DWORD WriteUnlock() KT7_RELEASE();

 private:
  struct Impl;
  Impl* impl_;
};
