#pragma once
// Archives being written by the zip object: the number of entries each
// holds, so that an entry that its end record could not count is refused
// while zip64 records are off, and the zip64 end record and locator are
// written at the close whenever the count does not fit the classic end
// record (minizip writes them only for offsets beyond 4 GiB). Internal to
// the zip layer.
#include "KT7WinTypes.h"
#include "ZEPILockBytes.h"

// The classic end record's count field: 0xFFFF there is the mark that
// sends readers to the zip64 end record, so without one an archive holds
// at most 65,534 entries.
constexpr ULONGLONG kZEPZipClassicEntries = 0xFFFFull;
constexpr ULONGLONG kZEPZipClassicMaxEntries = kZEPZipClassicEntries - 1;

// Starts counting the entries of a handle just opened for writing on
// `lockBytes` (those already in the archive included).
void ZEPZipTrackArchive(void* handle, ZEPILockBytes* lockBytes);
// Whether one more entry fits: always with zip64 records, else while the
// classic end record can count it (65,534 entries). Handles that are not tracked always fit.
bool ZEPZipEntryFits(void* handle, bool zip64);
// Counts an entry opened in the archive.
void ZEPZipEntryAdded(void* handle);
// Closes the archive (minizip writes its directory), then gives it zip64
// end records when its entries do not fit the classic end record, and
// stops tracking it. minizip's result, or the failure of the lock bytes as
// ZEPZIP_R_ERRNO with `*failure` set (also when minizip's close failed on
// a write the lock bytes refused).
int ZEPZipCloseArchive(void* handle, HRESULT* failure);

// Adds the zip64 end record and locator in front of the end record of an
// archive whose entry count does not fit it. S_OK when nothing is needed.
HRESULT ZEPZipAddZip64End(ZEPILockBytes* lockBytes);
