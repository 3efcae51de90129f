#pragma once
// Private to the storage library (not installed): the common case of the
// file layer's reads and seeks, inlined into the file lock bytes.
//
// A small read from the page cache costs about as much as the code that
// runs after its system call, where branch predictors are cold and every
// return is mispredicted. The lock bytes' transfers therefore call the
// platform's reads themselves instead of going through FileRead, FileReadEx
// and FileSeek: the positional kind its read at an offset, the plain kind
// its seek and read in one call. The rare cases (a read the system cannot
// take whole, a read at the end of the file) stay out of line. FileRead,
// FileReadEx and FileSeek are made of these same functions, so both ways
// behave alike.
#include "KT7WinBase.h"
#include "KT7WinFile.h"
#include "KT7WinFileInternal.h"

namespace zepfile {

inline OVERLAPPED OverlappedAt(ULONGLONG offset) {
  OVERLAPPED ov{};
  ov.Offset = (DWORD)offset;
  ov.OffsetHigh = (DWORD)(offset >> 32);
  return ov;
}

// FileRead after its first ReadFile failed: the piece-by-piece retry when
// the system could not take the request whole, else -1.
LONG ReadRetry(HANDLE h, void* buffer, DWORD count);

// FileReadEx after its read did not succeed: the end of the file gives
// the bytes transferred, any other failure -1.
LONG ReadExFinish(DWORD read);

// Bytes read, or -1.
inline LONG Read(HANDLE h, void* buffer, DWORD count) {
  DWORD read = 0;
  if (ReadFile(h, buffer, count, &read, nullptr)) return (LONG)read;
  return ReadRetry(h, buffer, count);
}

// Bytes read at `offset`, or -1: an overlapped read at the offset. No
// event is made for it: every transfer here completes before the read
// returns, so an event would be made, reset, set and closed for nothing,
// and there is no pending transfer to wait for.
inline LONG ReadAt(HANDLE h, void* buffer, DWORD count, ULONGLONG offset) {
  DWORD read = 0;
  if (KT7ReadFileAt(h, offset, buffer, count, &read)) return (LONG)read;
  return ReadExFinish(read);
}

// FileSeek to `offset` (FILE_BEGIN), then FileRead: the bytes read, or -1
// when either fails; `*seekFailed` tells which (nothing is read when the
// seek fails). `offset` is at most INT64_MAX.
inline LONG SeekAndRead(HANDLE h, ULONGLONG offset, void* buffer, DWORD count, bool* seekFailed) {
  DWORD read = 0;
  KT7SeekReadResult r = KT7SeekAndReadFile(h, offset, buffer, count, &read);
  *seekFailed = r == KT7_SEEKREAD_SEEK_FAILED;
  if (r == KT7_SEEKREAD_OK) return (LONG)read;
  if (r == KT7_SEEKREAD_SEEK_FAILED) return -1;
  return ReadRetry(h, buffer, count);  // the pointer is at `offset`
}

// The new position, or -1.
inline LONGLONG Seek(HANDLE h, DWORD moveMethod, LONGLONG distance) {
  LARGE_INTEGER d, pos;
  d.QuadPart = distance;
  if (!SetFilePointerEx(h, d, &pos, moveMethod)) return -1;
  return pos.QuadPart;
}

}  // namespace zepfile
