#pragma once
// The thin Win32-style file layer under the file lock bytes. Handles are
// Win32 file handles; paths are NUL-terminated UTF-16. Openers of one file
// are kept apart by a byte-range lock on its first 8 bytes: shared for
// read-only opens, exclusive for write opens (none with deny none).
#include "KT7Export.h"
#include "KT7WinFile.h"
#include "ZEPILockBytes.h"

// Opens `path` as the mode and create words say and takes the lock. `name`
// (the narrow form of the path) is not used here. On failure the handle
// out is INVALID_HANDLE_VALUE: STG_E_INVALIDFUNCTION for a combination of
// words that is refused, else the converted system error (a lock held by
// another opener gives 0x80070021 at once).
KT7_API HRESULT FileOpen(const WCHAR* path, const char* name, ZEPSTGM mode, DWORD create, HANDLE* out);
// Unlocks (unless deny none) and closes. The handle is closed even when
// the unlock fails; the first failure is returned.
KT7_API HRESULT FileClose(HANDLE h, ZEPSTGM mode);

// Bytes transferred, or -1.
KT7_API LONG FileRead(HANDLE h, void* buffer, DWORD count);
KT7_API LONG FileReadEx(HANDLE h, void* buffer, DWORD count, ULONGLONG offset);
KT7_API LONG FileWrite(HANDLE h, const void* buffer, DWORD count);
KT7_API LONG FileWriteEx(HANDLE h, const void* buffer, DWORD count, ULONGLONG offset);
// The new position, or -1.
KT7_API LONGLONG FileSeek(HANDLE h, DWORD moveMethod, LONGLONG distance);

KT7_API HRESULT FileResize(HANDLE h, ULONGLONG size);  // S_OK or STG_E_SEEKERROR
KT7_API HRESULT FileFlush(HANDLE h);
KT7_API HRESULT FileDelete(const WCHAR* path);  // S_OK or E_FAIL
// Never replaces an existing target.
KT7_API HRESULT FileRename(const WCHAR* oldPath, const WCHAR* newPath);

// The owner, group and discretionary part of the file's security, in a
// block that the caller frees with free(); null on failure.
KT7_API HRESULT FileGetRights(const WCHAR* path, PSECURITY_DESCRIPTOR* out);
KT7_API HRESULT FileSetRights(const WCHAR* path, PSECURITY_DESCRIPTOR sd);
// The source's rights copied to the destination.
KT7_API HRESULT FileSetRight(const WCHAR* source, const WCHAR* destination);
// Creation, access and write times of `source` copied to `destination`
// (a creation time cannot be set here and stays the destination's).
KT7_API HRESULT FileSetTimes(HANDLE source, HANDLE destination);
