#pragma once
// The project's own additions to the file layer: test support (failures
// that Linux does not produce on demand, ERROR_NO_SYSTEM_RESOURCES for one,
// injected into the calling thread's next reads or writes, and a log of the
// counts asked of ReadFile, KT7ReadFileAt and KT7SeekAndReadFile included)
// and a handle's descriptor.
#include <vector>

#include "KT7WinFile.h"

struct KT7FileFaultPlan {
  DWORD readError = 0;   // error of the failing reads
  int readFailures = 0;  // how many of the next ReadFile calls fail
  DWORD writeError = 0;
  int writeFailures = 0;
  std::vector<DWORD>* readLog = nullptr;  // every ReadFile count, when set
};

// The plan stays the caller's and is consumed in place; null ends it.
KT7PLATFORM_TEST_API void KT7SetFileFaultPlan(KT7FileFaultPlan* plan);

// The descriptor of a file handle, or -1.
KT7PLATFORM_TEST_API int KT7FileDescriptor(HANDLE h);
