#pragma once
// The project's own additions to the file layer: test support (failures
// that Linux does not produce on demand, ERROR_NO_SYSTEM_RESOURCES for one,
// injected into the calling thread's next reads or writes, and a log of the
// counts asked of ReadFile, the two reads below included), a handle's
// descriptor, a read at an offset without an OVERLAPPED, and a seek and
// read in one call.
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
KT7PLATFORM_API void KT7SetFileFaultPlan(KT7FileFaultPlan* plan);

// The descriptor of a file handle, or -1.
KT7PLATFORM_API int KT7FileDescriptor(HANDLE h);

// ReadFile(h, buffer, count, read, &ov) with an OVERLAPPED at `offset`
// that names no event, with the same result, last error and (on a
// synchronous handle) file pointer afterwards: FALSE with ERROR_HANDLE_EOF
// when nothing is left at the offset. It completes before it returns, as
// every transfer here does, so there is nothing to wait for.
KT7PLATFORM_API BOOL KT7ReadFileAt(HANDLE h, ULONGLONG offset, LPVOID buffer, DWORD count, LPDWORD read);

// SetFilePointerEx(h, offset, nullptr, FILE_BEGIN) followed by
// ReadFile(h, buffer, count, read, nullptr), with the same results, last
// errors and file pointer afterwards, for the callers that always seek
// before they read: the handle is looked up and its pointer locked once.
// An offset past the largest signed 64-bit one is a refused seek.
enum KT7SeekReadResult {
  KT7_SEEKREAD_OK = 0,
  KT7_SEEKREAD_SEEK_FAILED = 1,  // nothing read, the pointer unchanged
  KT7_SEEKREAD_READ_FAILED = 2,  // the seek done, the read refused or failed
};
KT7PLATFORM_API KT7SeekReadResult KT7SeekAndReadFile(HANDLE h, ULONGLONG offset, LPVOID buffer, DWORD count,
                                                     LPDWORD read);
