// Named system threads behind ZEPThreads.
#include "ZEPThreads.h"

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "KT7LocksInternal.h"

// The state is shared between the object and its running thread, so that
// a body that deletes its own object (the destructor then lets the thread
// go) does not leave the thread's last writes pointing into freed memory.
struct ZEPThreads::Impl {
  std::atomic<int> refs{1};
  std::string name;
  void* argument = nullptr;
  int priority = -1;
  int stackSize = 0;
  int flags = 0;

  kt7::Mutex m;
  bool started KT7_GUARDED_BY(m) = false;  // a system thread exists and was neither joined nor let go
  bool ran KT7_GUARDED_BY(m) = false;      // Run succeeded at least once
  pthread_t thread KT7_GUARDED_BY(m){};
  std::atomic<bool> running{false};
  std::atomic<DWORD> exitCode{0};

  void AddRef() { refs.fetch_add(1); }
  void Release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
};

namespace {
struct StartRecord {
  ZEPThreads* self;
};
}  // namespace

ZEPThreads::ZEPThreads(const char* name, void* argument, int priority, int stackSize, int flags)
    : impl_(new (std::nothrow) Impl) {
  if (!impl_) return;
  if (name) impl_->name = name;
  impl_->argument = argument;
  impl_->priority = priority;
  impl_->stackSize = stackSize;
  impl_->flags = flags;
}

ZEPThreads::~ZEPThreads() {
  if (!impl_) return;
  bool detach = false, join = false;
  pthread_t t{};
  {
    kt7::MutexLock g(impl_->m);
    if (impl_->started) {
      t = impl_->thread;
      if (pthread_equal(t, pthread_self()))
        detach = true;
      else
        join = true;
      impl_->started = false;
    }
  }
  if (join) pthread_join(t, nullptr);
  if (detach) pthread_detach(t);
  impl_->Release();
}

HRESULT ZEPThreads::Run() {
  if (!impl_) return E_OUTOFMEMORY;
  if (impl_->flags != 0 || impl_->stackSize < 0) return E_INVALIDARG;
  kt7::MutexLock g(impl_->m);
  if (impl_->running.load()) return HRESULT_FROM_WIN32(ERROR_BUSY);
  if (impl_->started) {  // ended but not joined yet
    if (pthread_equal(impl_->thread, pthread_self())) return HRESULT_FROM_WIN32(ERROR_BUSY);
    pthread_join(impl_->thread, nullptr);
    impl_->started = false;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return E_OUTOFMEMORY;
  if (impl_->stackSize > 0) {
    size_t size = (size_t)impl_->stackSize;
    if (size < (size_t)PTHREAD_STACK_MIN) size = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, size);
  }
  StartRecord* rec = new (std::nothrow) StartRecord{this};
  if (!rec) {
    pthread_attr_destroy(&attr);
    return E_OUTOFMEMORY;
  }
  impl_->exitCode.store(STILL_ACTIVE);
  impl_->running.store(true);
  impl_->AddRef();  // the thread's reference
  int rc = pthread_create(&impl_->thread, &attr, &ZEPThreads::ThreadStart, rec);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    impl_->running.store(false);
    impl_->exitCode.store(0);
    impl_->Release();
    delete rec;
    return HRESULT_FROM_WIN32(KT7Win32ErrorFromErrno(rc));
  }
  impl_->started = true;
  impl_->ran = true;
  return S_OK;
}

HRESULT ZEPThreads::Join() {
  if (!impl_) return E_FAIL;
  pthread_t t{};
  {
    kt7::MutexLock g(impl_->m);
    if (impl_->ran && pthread_equal(impl_->thread, pthread_self())) return HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK);
    if (!impl_->started) return E_FAIL;
    t = impl_->thread;
    impl_->started = false;
  }
  int rc = pthread_join(t, nullptr);
  return rc == 0 ? S_OK : HRESULT_FROM_WIN32(KT7Win32ErrorFromErrno(rc));
}

bool ZEPThreads::IsRunning() const { return impl_ && impl_->running.load(); }

BOOL ZEPThreads::GetExitCode(DWORD* code) const {
  if (!code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool ran = false;
  if (impl_) {
    kt7::MutexLock g(impl_->m);
    ran = impl_->ran;
  }
  if (!ran) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *code = impl_->exitCode.load();
  return TRUE;
}

const char* ZEPThreads::GetName() const { return impl_ ? impl_->name.c_str() : ""; }
void* ZEPThreads::GetArgument() const { return impl_ ? impl_->argument : nullptr; }

HANDLE QVNSysGetThreadHandle(const ZEPThreads* thread) {
  if (!thread || !thread->impl_) return nullptr;
  kt7::MutexLock g(thread->impl_->m);
  if (!thread->impl_->started) return nullptr;
  return (HANDLE)(uintptr_t)thread->impl_->thread;
}

void* ZEPThreads::ThreadStart(void* p) {
  StartRecord* rec = static_cast<StartRecord*>(p);
  ZEPThreads* self = rec->self;
  delete rec;
  Impl* impl = self->impl_;  // this thread holds a reference to it
  if (!impl->name.empty()) {
    // The system keeps at most 15 bytes and refuses longer names.
    char name[16];
    std::strncpy(name, impl->name.c_str(), sizeof(name) - 1);
    name[sizeof(name) - 1] = 0;
    pthread_setname_np(pthread_self(), name);
  }
  DWORD code = self->ThreadBody();
  // `self` may be gone now (a body may delete its own object); only the
  // shared state is touched from here on.
  impl->exitCode.store(code);
  impl->running.store(false);
  impl->Release();
  return nullptr;
}
