#pragma once
// Win32 file functions over POSIX files, with the Windows semantics that the
// storage layer relies on:
// - a file handle wraps a descriptor (close-on-exec) in a handle object;
// - byte-range locks are open-file-description locks, so two handles of one
//   process conflict with each other just as two Windows handles do, and a
//   refused lock gives ERROR_LOCK_VIOLATION (33);
// - a file that is open cannot be renamed, deleted, replaced or opened for
//   deletion-on-close by someone else (ERROR_SHARING_VIOLATION, 32), unless
//   every open handle shares deletion (writing, for replacement);
// - CREATE_ALWAYS and TRUNCATE_EXISTING empty the file only after checking
//   that no other handle keeps others from writing it;
// - a directory cannot be opened as a file (ERROR_ACCESS_DENIED, 5);
// - new files get 0666 less the umask.
// Paths are UTF-16; '\' and '/' both separate.
#include "KT7PlatformExport.h"
#include "KT7WinError.h"
#include "KT7WinHandle.h"
#include "KT7WinTypes.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u

#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u

#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158u
#endif
#ifndef ERROR_FILE_INVALID
#define ERROR_FILE_INVALID 1006u
#endif
#ifndef ERROR_MAPPED_ALIGNMENT
#define ERROR_MAPPED_ALIGNMENT 1132u
#endif
#ifndef ERROR_INVALID_SECURITY_DESCR
#define ERROR_INVALID_SECURITY_DESCR 1338u
#endif
#ifndef ERROR_BUFFER_OVERFLOW
#define ERROR_BUFFER_OVERFLOW 111u
#endif
#ifndef ERROR_FILE_EXISTS
#define ERROR_FILE_EXISTS 80u
#endif

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;      // completion status: a Win32 error number, 0 = done
  ULONG_PTR InternalHigh;  // bytes transferred
  union {
    __extension__ struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// A security descriptor of this layer is a self-contained block (owner,
// group, permission bits and the POSIX access ACL where the file has one)
// made by GetFileSecurityW; its length is part of the block.
typedef void* PSECURITY_DESCRIPTOR;
typedef DWORD SECURITY_INFORMATION;

extern "C" {
// --- handles ---
// FILE_FLAG_OVERLAPPED handles read and write only at the offset of an
// OVERLAPPED record; every call completes before it returns.
KT7PLATFORM_API HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                                   DWORD flagsAndAttributes, HANDLE templateFile);
KT7PLATFORM_API BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED ov);
KT7PLATFORM_API BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED ov);
KT7PLATFORM_API BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait);
KT7PLATFORM_API BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method);
KT7PLATFORM_API BOOL SetEndOfFile(HANDLE h);
KT7PLATFORM_API BOOL FlushFileBuffers(HANDLE h);
KT7PLATFORM_API BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);
KT7PLATFORM_API DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh);
KT7PLATFORM_API BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info);
// The creation time is the file system's birth time where it keeps one,
// else the modification time; it cannot be set (SetFileTime ignores it).
KT7PLATFORM_API BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME access, LPFILETIME write);
KT7PLATFORM_API BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* access, const FILETIME* write);
// Ranges must end at or below 0x7FFFFFFFFFFFFFF0 (the bytes above belong
// to the layer's own bookkeeping); a longer range is ERROR_INVALID_PARAMETER.
KT7PLATFORM_API BOOL LockFileEx(HANDLE h, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                                LPOVERLAPPED ov);
KT7PLATFORM_API BOOL UnlockFileEx(HANDLE h, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED ov);

// --- names ---
KT7PLATFORM_API BOOL DeleteFileW(LPCWSTR path);
// Never replaces the destination (ERROR_ALREADY_EXISTS); moves files across
// file systems by copying.
KT7PLATFORM_API BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
// unique 0: a new name is chosen and the file created (0600, exclusively);
// otherwise the name is only built. "<path>/<prefix, 3 characters><hex>.TMP";
// out needs MAX_PATH units. Returns the unique number, or 0.
KT7PLATFORM_API UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR out);

// --- rights ---
KT7PLATFORM_API BOOL GetFileSecurityW(LPCWSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD length,
                                      LPDWORD needed);
KT7PLATFORM_API BOOL SetFileSecurityW(LPCWSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd);

// --- mappings (shared with the file; unnamed only) ---
KT7PLATFORM_API HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD sizeHigh,
                                          DWORD sizeLow, LPCWSTR name);
KT7PLATFORM_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
KT7PLATFORM_API BOOL UnmapViewOfFile(LPCVOID address);
}

// The project's own reads of a file handle (positional, and seek-and-read).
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
