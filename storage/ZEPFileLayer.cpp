/*
 * Turns Win32 file calls into functions that answer with an HRESULT, or with a byte count that is
 * -1 on failure. FileOpen translates storage mode flags and, unless the mode shares fully, holds a
 * lock on the first 8 bytes; FileClose needs the same mode to know whether to release it. Reads
 * and seeks go through zepfile helpers, of which ReadRetry and ReadExFinish judge a failed read by
 * the thread's last error, so no call that changes it may come in between.
 */
#include "ZEPFileLayer.h"

#include <cstdlib>

#include "ZEPBwkSystem.h"
#include "ZEPFileLayerInternal.h"

namespace {

constexpr DWORD kPiece = 65536;  // piece size of the fallback read

HRESULT ConvertedLastError() { return QVNConvertError(GetLastError(), QVN_ERROR_KIND_WIN32); }

OVERLAPPED At(ULONGLONG offset) { return zepfile::OverlappedAt(offset); }

bool ReadOnce(HANDLE h, char* buffer, DWORD count, DWORD* read) {
  *read = 0;
  return ReadFile(h, buffer, count, read, nullptr) != FALSE;
}

}  // namespace

HRESULT FileOpen(const WCHAR* path, const char* /*name*/, ZEPSTGM mode, DWORD create, HANDLE* out) {
  if (out == nullptr) return STG_E_INVALIDPARAMETER;
  *out = INVALID_HANDLE_VALUE;
  if (path == nullptr) return STG_E_INVALIDPARAMETER;

  // Collects flag combinations that are not supported, so that they are answered in one place
  // before the file system is touched.
  bool refused = false;
  DWORD access = 0, share = 0;
  switch (mode & ZEPSTGM_ACCESS_MASK) {
    case STGM_READ:
      access = GENERIC_READ;
      share = FILE_SHARE_READ;
      break;
    case STGM_WRITE:
    case STGM_READWRITE:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      refused = true;
  }
  bool writes = (mode & ZEPSTGM_ACCESS_MASK) != STGM_READ;

  DWORD disposition;
  if ((create & ZEPSTG_CREATE_MASK) == ZEPSTG_CREATE) {
    // With STGM_CREATE an existing file is replaced; without it a name already present makes the
    // open fail.
    disposition = (mode & STGM_CREATE) ? CREATE_ALWAYS : CREATE_NEW;
  } else {
    disposition = OPEN_EXISTING;
    if (mode & STGM_CREATE) refused = true;
  }
  DWORD direct = mode & ZEPSTGM_DIRECT_MASK;
  if (direct == 0x20000u || direct == 0x40000u) refused = true;

  bool denyNone = (mode & ZEPSTGM_SHARE_MASK) == STGM_SHARE_DENY_NONE;
  if (denyNone) {
    // A writer that denies nothing to others must say so explicitly with ZEPSTGM_SHAREWRITE.
    if (writes && !(mode & ZEPSTGM_SHAREWRITE))
      refused = true;
    else
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
  if (refused) return STG_E_INVALIDFUNCTION;

  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (mode & STGM_DELETEONRELEASE) flags |= FILE_FLAG_DELETE_ON_CLOSE;
  flags |= (mode & ZEPSTGM_SEQUENTIAL) ? FILE_FLAG_SEQUENTIAL_SCAN : FILE_FLAG_RANDOM_ACCESS;
  if ((create & ZEPSTG_OVERLAPPED_MASK) == ZEPSTG_OVERLAPPED) flags |= FILE_FLAG_OVERLAPPED;

  HANDLE h = CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ConvertedLastError();
  // Full sharing is set just for STGM_SHARE_DENY_NONE, the mode for which FileClose skips the
  // unlock, so no lock may be taken here.
  if (share == (FILE_SHARE_READ | FILE_SHARE_WRITE)) {
    *out = h;
    return S_OK;
  }
  OVERLAPPED ov = At(0);
  // Readers take a shared lock and can coexist, while a writer takes an exclusive one; a conflict
  // fails at once instead of waiting.
  DWORD lockFlags = LOCKFILE_FAIL_IMMEDIATELY | (writes ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (!LockFileEx(h, lockFlags, 0, 8, 0, &ov)) {
    // Not handed out: a handle without its lock would be closed later by a
    // FileClose whose unlock must fail.
    HRESULT hr = ConvertedLastError();
    // CloseHandle may change the last error, which a caller may still want to read beside the
    // HRESULT.
    DWORD keep = GetLastError();
    CloseHandle(h);
    SetLastError(keep);
    return hr;
  }
  *out = h;
  return S_OK;
}

HRESULT FileClose(HANDLE h, ZEPSTGM mode) {
  if (h == INVALID_HANDLE_VALUE) return STG_E_INVALIDHANDLE;
  HRESULT hr = S_OK;
  if ((mode & ZEPSTGM_SHARE_MASK) != STGM_SHARE_DENY_NONE) {
    OVERLAPPED ov = At(0);
    // The range must match the lock taken by FileOpen exactly: 8 bytes from offset 0.
    if (!UnlockFileEx(h, 0, 8, 0, &ov)) hr = ConvertedLastError();
  }
  // Closed whatever the unlock gave, so that no handle is left behind.
  if (!CloseHandle(h) && SUCCEEDED(hr)) hr = ConvertedLastError();
  return hr;
}

LONG zepfile::ReadRetry(HANDLE h, void* buffer, DWORD count) {
  if (GetLastError() != ERROR_NO_SYSTEM_RESOURCES) return -1;
  // The system could not take the request whole: read it in pieces. A
  // short piece is the end of the file and ends the read.
  char* p = static_cast<char*>(buffer);
  DWORD read = 0;
  if (count < kPiece) return ReadOnce(h, p, count, &read) ? (LONG)read : -1;
  DWORD total = 0;
  // 150000 bytes are read as two pieces of 65536 and a rest of 18928, each from where the one
  // before left the file pointer.
  for (DWORD i = 0, pieces = count / kPiece; i < pieces; ++i) {
    // A failed piece discards the count of those before it, though the file pointer has moved past
    // them.
    if (!ReadOnce(h, p + total, kPiece, &read)) return -1;
    total += read;
    if (read < kPiece) return (LONG)total;
  }
  DWORD rest = count % kPiece;
  if (rest > 0) {
    if (!ReadOnce(h, p + total, rest, &read)) return -1;
    total += read;
  }
  return (LONG)total;
}

LONG FileRead(HANDLE h, void* buffer, DWORD count) { return zepfile::Read(h, buffer, count); }

LONG zepfile::ReadExFinish(DWORD read) {
  // The end of the file is the one failure that still gives a count: the
  // bytes transferred before it (none here).
  return GetLastError() == ERROR_HANDLE_EOF ? (LONG)read : -1;
}

LONG FileReadEx(HANDLE h, void* buffer, DWORD count, ULONGLONG offset) {
  return zepfile::ReadAt(h, buffer, count, offset);
}

LONG FileWrite(HANDLE h, const void* buffer, DWORD count) {
  DWORD written = 0;
  if (!WriteFile(h, buffer, count, &written, nullptr)) return -1;
  return (LONG)written;
}

LONG FileWriteEx(HANDLE h, const void* buffer, DWORD count, ULONGLONG offset) {
  OVERLAPPED ov = At(offset);
  DWORD written = 0;
  if (!WriteFile(h, buffer, count, &written, &ov)) {
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    // Waits for the end of the transfer, since a pending write still uses the OVERLAPPED on this
    // stack frame.
    if (!GetOverlappedResult(h, &ov, &written, TRUE)) return -1;
  }
  return (LONG)written;
}

LONGLONG FileSeek(HANDLE h, DWORD moveMethod, LONGLONG distance) { return zepfile::Seek(h, moveMethod, distance); }

HRESULT FileResize(HANDLE h, ULONGLONG size) {
  LARGE_INTEGER d;
  d.QuadPart = (LONGLONG)size;
  // Leaves the file pointer at the new end; whichever of the two calls fails, the code is the
  // same.
  if (!SetFilePointerEx(h, d, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return STG_E_SEEKERROR;
  return S_OK;
}

HRESULT FileFlush(HANDLE h) { return FlushFileBuffers(h) ? S_OK : ConvertedLastError(); }

HRESULT FileDelete(const WCHAR* path) { return DeleteFileW(path) ? S_OK : E_FAIL; }

HRESULT FileRename(const WCHAR* oldPath, const WCHAR* newPath) {
  return MoveFileW(oldPath, newPath) ? S_OK : ConvertedLastError();
}

// The block comes from malloc and belongs to the caller, who releases it with free as FileSetRight
// does; on failure the output is null.
HRESULT FileGetRights(const WCHAR* path, PSECURITY_DESCRIPTOR* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const SECURITY_INFORMATION parts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  // This first call offers no room and is expected to fail, giving the size to allocate.
  if (GetFileSecurityW(path, parts, nullptr, 0, &needed)) return E_FAIL;  // a block is never empty
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return ConvertedLastError();
  void* block = malloc(needed);
  if (block == nullptr) return E_OUTOFMEMORY;
  if (!GetFileSecurityW(path, parts, block, needed, &needed)) {
    HRESULT hr = ConvertedLastError();
    free(block);
    return hr;
  }
  *out = block;
  return S_OK;
}

HRESULT FileSetRights(const WCHAR* path, PSECURITY_DESCRIPTOR sd) {
  const SECURITY_INFORMATION parts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  return SetFileSecurityW(path, parts, sd) ? S_OK : ConvertedLastError();
}

HRESULT FileSetRight(const WCHAR* source, const WCHAR* destination) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A source whose rights cannot be read leaves the destination unchanged.
  HRESULT hr = FileGetRights(source, &sd);
  if (FAILED(hr)) return hr;
  hr = FileSetRights(destination, sd);
  free(sd);
  return hr;
}

// Belongs after the last write to the destination, because a later write would update its times
// again.
HRESULT FileSetTimes(HANDLE source, HANDLE destination) {
  FILETIME creation, access, write;
  if (!GetFileTime(source, &creation, &access, &write)) return E_FAIL;
  if (!SetFileTime(destination, &creation, &access, &write)) return E_FAIL;
  return S_OK;
}
