#pragma once
// Kernel-object handles in the Win32 shape: one handle table for every kind
// of object the platform layer hands out (files, file mappings, events), so
// that CloseHandle and WaitForSingleObject work on any of them.
#include "KT7PlatformExport.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

extern "C" {
// Closes any handle of the table. A handle that is not (or no longer) in
// the table fails with ERROR_INVALID_HANDLE.
KT7PLATFORM_API BOOL CloseHandle(HANDLE h);

// Events. A named event is shared within this process only: a second
// CreateEventW with the name opens the same event (last error
// ERROR_ALREADY_EXISTS, the flags given are ignored); the name is gone once
// the last handle of its event is closed.
KT7PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
KT7PLATFORM_API BOOL SetEvent(HANDLE event);
KT7PLATFORM_API BOOL ResetEvent(HANDLE event);

// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
// Objects that cannot be waited on fail with ERROR_INVALID_HANDLE.
KT7PLATFORM_API DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
}
