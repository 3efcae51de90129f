#pragma once
// The layout of an archive being read, checked from its own directory:
// every entry's local header and data must lie inside the archive, before
// the central directory, and no two entries may share bytes. An archive
// whose entries overlap can make a few kilobytes extract as gigabytes (each
// entry inflating the same data again), so it is refused as a whole before
// any entry is read. Internal to the zip layer.
#include "KT7WinTypes.h"
#include "ZEPILockBytes.h"

// S_OK when the layout is sound, or when the end records cannot be found
// (the reader then reports the archive itself); 0x8FFE000D when an entry
// overlaps another or lies outside the archive; the lock bytes' failure.
HRESULT ZEPZipCheckLayout(ZEPILockBytes* lockBytes);

// Reads `count` bytes at `at`: `*whole` tells whether all of them came.
HRESULT ZEPZipReadWhole(ZEPILockBytes* lockBytes, ULONGLONG at, BYTE* out, ULONG count, bool* whole);

// The central directory as the end records place it, found the way the
// reader finds it (the last end record within reach of its comment, and
// the zip64 end record through its locator).
struct ZEPZipDirectory {
  ULONGLONG offset = 0, size = 0, entries = 0;
  ULONGLONG endAt = 0;  // where the classic end record starts
  LONGLONG before = 0;  // bytes in front of the archive (self-extractors)
  bool zip64 = false;   // the values come from the zip64 end record
};
// False when no end record can be trusted (`*failure` then holds a failure
// of the lock bytes, or S_OK).
bool ZEPZipFindDirectory(ZEPILockBytes* lockBytes, ULONGLONG size, ZEPZipDirectory* dir, HRESULT* failure);
