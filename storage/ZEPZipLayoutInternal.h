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
