#pragma once
// The thread base class of the threading library.
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPSysMultiThreadingExport.h"

#ifndef ERROR_POSSIBLE_DEADLOCK
#define ERROR_POSSIBLE_DEADLOCK 1131u
#endif
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259u
#endif

// A named thread. A derived class supplies the body (ThreadBody); callers
// start it (Run), wait for its end (Join) and ask whether it runs.
//
// Construction: the thread name, an argument the body can read back
// (GetArgument), then the priority, the stack size and the creation flags
// (callers pass -1, 0, 0). Priority -1 means the creator's; other values
// are accepted and kept, as normal Linux threads have no per-thread
// priority an unprivileged process may raise. Stack size 0 is the system's
// default, otherwise at least that many bytes. Flags must be 0.
//
// The name is given to the system thread (visible in /proc/<pid>/task/*/comm
// and debuggers), cut to its first 15 bytes, the system's limit.
//
// Destruction of a thread object whose thread was started and not joined
// waits for the body to end (from the thread itself it lets the thread go
// instead). A derived class whose body waits on its own members must make
// the body end, and Join, in its own destructor: the base waits only after
// the derived part is gone.
class ZEPMT_API ZEPThreads {
 public:
  ZEPThreads(const char* name, void* argument = nullptr, int priority = -1, int stackSize = 0, int flags = 0);
  virtual ~ZEPThreads();
  ZEPThreads(const ZEPThreads&) = delete;
  ZEPThreads& operator=(const ZEPThreads&) = delete;

  // Starts the thread. S_OK; E_INVALIDARG for bad construction arguments;
  // HRESULT_FROM_WIN32(ERROR_BUSY) while a previous run is still going;
  // another failure code when the system thread cannot be made. A thread
  // that has ended may run again (the previous run is joined first).
  virtual HRESULT Run();
  // Waits without limit for the body to end. S_OK; E_FAIL when the thread
  // never ran or was already joined, HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK)
  // when called from the thread itself.
  virtual HRESULT Join();

  // True from Run until the body has returned.
  bool IsRunning() const;
  // The body's result once it ended, STILL_ACTIVE (259) while it runs.
  // FALSE with last error ERROR_INVALID_HANDLE when the thread never ran.
  BOOL GetExitCode(DWORD* code) const;

  const char* GetName() const;
  void* GetArgument() const;

 protected:
  // The thread body; its result is the thread's exit code.
  virtual DWORD ThreadBody() = 0;

 private:
  friend ZEPMT_API HANDLE QVNSysGetThreadHandle(const ZEPThreads* thread);
  static void* ThreadStart(void* record);
  struct Impl;
  Impl* impl_;
};

// The operating-system handle of the thread (its pthread_t), or null when
// the thread was never started or has been joined.
ZEPMT_API HANDLE QVNSysGetThreadHandle(const ZEPThreads* thread);
