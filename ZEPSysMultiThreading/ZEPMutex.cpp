// Locks of the threading library.
#include "ZEPMutex.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "KT7LocksInternal.h"

// ---------------------------------------------------------------- ZEPMutex

struct ZEPMutex::Impl {
  // A plain system mutex: the depth below makes the ZEPMutex recursive. A
  // lock taken again by its owner (the driver's paths nest them) then costs
  // no system call at all, and the first one the plain mutex's fast path
  // rather than the recursive kind's, which keeps its own owner and count
  // beside the ones kept here.
  pthread_mutex_t m;
  bool ok = false;
  // The owner and its depth, written only by the owner while it holds the
  // mutex, so that an unlock by another thread is refused before it reaches
  // the system mutex. The owner is published before `owned` (release), and
  // read after it (acquire): a thread that sees the mutex owned sees who
  // owns it, and only the owner itself ever finds its own name there.
  std::atomic<pthread_t> owner{};
  std::atomic<bool> owned{false};
  int depth = 0;
  Impl() { ok = pthread_mutex_init(&m, nullptr) == 0; }
  ~Impl() {
    if (ok) pthread_mutex_destroy(&m);
  }
  bool IsOwner(pthread_t self) const {
    return owned.load(std::memory_order_acquire) && pthread_equal(owner.load(std::memory_order_relaxed), self);
  }
  void Acquired(pthread_t self) {
    owner.store(self, std::memory_order_relaxed);
    depth = 1;
    owned.store(true, std::memory_order_release);
  }
};

ZEPMutex::ZEPMutex(int, int, int) : impl_(new (std::nothrow) Impl) {}
ZEPMutex::ZEPMutex(const ZEPMutex&) : impl_(new (std::nothrow) Impl) {}
ZEPMutex::~ZEPMutex() { delete impl_; }

DWORD ZEPMutex::Lock() {
  if (!impl_ || !impl_->ok) return ERROR_NOT_ENOUGH_MEMORY;
  const pthread_t self = pthread_self();
  if (impl_->IsOwner(self)) {
    ++impl_->depth;
    return 0;
  }
  int rc = pthread_mutex_lock(&impl_->m);
  if (rc != 0) return KT7Win32ErrorFromErrno(rc);
  impl_->Acquired(self);
  return 0;
}

DWORD ZEPMutex::TryLock() {
  if (!impl_ || !impl_->ok) return ERROR_NOT_ENOUGH_MEMORY;
  const pthread_t self = pthread_self();
  if (impl_->IsOwner(self)) {
    ++impl_->depth;
    return 0;
  }
  int rc = pthread_mutex_trylock(&impl_->m);
  if (rc == 0) {
    impl_->Acquired(self);
    return 0;
  }
  return rc == EBUSY ? ERROR_BUSY : KT7Win32ErrorFromErrno(rc);
}

DWORD ZEPMutex::Unlock() {
  if (!impl_ || !impl_->ok || !impl_->IsOwner(pthread_self())) return ERROR_NOT_OWNER;
  if (--impl_->depth > 0) return 0;
  impl_->owned.store(false, std::memory_order_relaxed);
  int rc = pthread_mutex_unlock(&impl_->m);
  if (rc == 0) return 0;
  return rc == EPERM ? ERROR_NOT_OWNER : KT7Win32ErrorFromErrno(rc);
}

// --------------------------------------------------------- ZEPResourceLock
//
// State under one mutex: the number of read locks held (by all threads), the
// writing thread and its depth, and the number of writers waiting. Each
// thread also remembers, per lock, how many read locks it holds, so that a
// thread holding a read lock is let in again even while a writer waits
// (otherwise a nested read lock would wait for the writer, which waits for
// the outer read lock).

namespace {
struct ReadHold {
  const void* lock;
  int depth;
};
thread_local std::vector<ReadHold> t_readHolds;

int* FindHold(const void* lock) {
  for (auto& h : t_readHolds)
    if (h.lock == lock) return &h.depth;
  return nullptr;
}
}  // namespace

struct ZEPResourceLock::Impl {
  explicit Impl(bool preferWriters) : preferWriters(preferWriters) {}
  kt7::Mutex m;
  kt7::CondVar readers;
  kt7::CondVar writers;
  int readCount KT7_GUARDED_BY(m) = 0;
  bool writing KT7_GUARDED_BY(m) = false;
  pthread_t writer KT7_GUARDED_BY(m){};
  int writeDepth KT7_GUARDED_BY(m) = 0;
  int waitingWriters KT7_GUARDED_BY(m) = 0;
  const bool preferWriters;

  bool IsWriter() const KT7_REQUIRES(m) { return writing && pthread_equal(writer, pthread_self()); }
  // A new reader must wait: a writer holds the lock, or (writers preferred)
  // one waits for it.
  bool ReaderWaits() const KT7_REQUIRES(m) { return writing || (preferWriters && waitingWriters > 0); }
};

ZEPResourceLock::ZEPResourceLock(int preferWriters) : impl_(new (std::nothrow) Impl(preferWriters != 0)) {}
ZEPResourceLock::~ZEPResourceLock() { delete impl_; }

DWORD ZEPResourceLock::ReadLock() {
  if (!impl_) return ERROR_NOT_ENOUGH_MEMORY;
  int* held = FindHold(impl_);
  {
    kt7::MutexLock g(impl_->m);
    bool nested = (held && *held > 0) || impl_->IsWriter();
    if (!nested) {
      while (impl_->ReaderWaits()) impl_->readers.Wait(impl_->m);
    }
    ++impl_->readCount;
  }
  if (held)
    ++*held;
  else
    t_readHolds.push_back({impl_, 1});
  return 0;
}

DWORD ZEPResourceLock::ReadUnlock() {
  if (!impl_) return ERROR_NOT_OWNER;
  auto it = std::find_if(t_readHolds.begin(), t_readHolds.end(), [&](const ReadHold& h) { return h.lock == impl_; });
  if (it == t_readHolds.end() || it->depth <= 0) return ERROR_NOT_OWNER;
  if (--it->depth == 0) t_readHolds.erase(it);
  kt7::MutexLock g(impl_->m);
  if (--impl_->readCount == 0) impl_->writers.NotifyAll();
  return 0;
}

DWORD ZEPResourceLock::WriteLock() {
  if (!impl_) return ERROR_NOT_ENOUGH_MEMORY;
  kt7::MutexLock g(impl_->m);
  if (impl_->IsWriter()) {
    ++impl_->writeDepth;
    return 0;
  }
  int* held = FindHold(impl_);
  if (held && *held > 0) return ERROR_POSSIBLE_DEADLOCK;  // would wait for itself
  ++impl_->waitingWriters;
  while (impl_->writing || impl_->readCount != 0) impl_->writers.Wait(impl_->m);
  --impl_->waitingWriters;
  impl_->writing = true;
  impl_->writer = pthread_self();
  impl_->writeDepth = 1;
  return 0;
}

DWORD ZEPResourceLock::WriteUnlock() {
  if (!impl_) return ERROR_NOT_OWNER;
  kt7::MutexLock g(impl_->m);
  if (!impl_->IsWriter()) return ERROR_NOT_OWNER;
  if (--impl_->writeDepth > 0) return 0;
  impl_->writing = false;
  // The writer's own nested read locks may still be held: readCount then
  // stays above 0 and other writers keep waiting for them.
  impl_->writers.NotifyAll();
  impl_->readers.NotifyAll();
  return 0;
}
