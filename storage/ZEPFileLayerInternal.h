#pragma once
// Private to the storage library (not installed): the common case of the
// file layer's reads and seeks, inlined into the file lock bytes.
//
// A small read from the page cache costs about as much as the frames it
// returns through: on the machines we run on, every return that follows a
// system call is mispredicted. The lock bytes' transfers therefore call the
// platform's ReadFile and SetFilePointerEx themselves instead of going
// through FileRead, FileReadEx and FileSeek (the plain kind's seek and
// read in one platform call); the rare cases (a read the
// system cannot take whole, an overlapped read that reports the end of the
// file or is still pending) stay out of line. FileRead, FileReadEx and
// FileSeek are these same functions, so both ways behave alike.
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

// FileReadEx after its ReadFile did not succeed at once: waits for the
// result of a pending transfer; the end of the file gives the bytes
// transferred.
LONG ReadExFinish(HANDLE h, OVERLAPPED* ov);

// Bytes read, or -1.
inline LONG Read(HANDLE h, void* buffer, DWORD count) {
  DWORD read = 0;
  if (ReadFile(h, buffer, count, &read, nullptr)) return (LONG)read;
  return ReadRetry(h, buffer, count);
}

// Bytes read at `offset`, or -1. No event is given: every transfer here
// completes before ReadFile returns, so an event would be made, reset, set
// and closed for nothing; a transfer still pending is waited for on the
// file handle itself, which Windows signals when no event is named.
inline LONG ReadAt(HANDLE h, void* buffer, DWORD count, ULONGLONG offset) {
  OVERLAPPED ov = OverlappedAt(offset);
  DWORD read = 0;
  if (ReadFile(h, buffer, count, &read, &ov)) return (LONG)read;
  return ReadExFinish(h, &ov);
}

// What SeekAndRead gives when the seek fails.
constexpr LONG kSeekFailed = -2;

// FileSeek to `offset` (FILE_BEGIN), then FileRead: the bytes read, -1
// when the read fails, kSeekFailed when the seek does (nothing is read
// then). `offset` is at most INT64_MAX.
inline LONG SeekAndRead(HANDLE h, ULONGLONG offset, void* buffer, DWORD count) {
  DWORD read = 0;
  KT7SeekReadResult r = KT7SeekAndReadFile(h, offset, buffer, count, &read);
  if (r == KT7_SEEKREAD_OK) return (LONG)read;
  if (r == KT7_SEEKREAD_SEEK_FAILED) return kSeekFailed;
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
