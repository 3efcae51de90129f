#pragma once
// The stat record that callers store in their own files (every number
// big-endian), and small helpers around STATSTG.
#include "KT7Export.h"
#include "KT7WinTypes.h"

#define ZEPSTAT_RECORD_SIZE 68u        // long form
#define ZEPSTAT_SHORT_RECORD_SIZE 20u  // type, size, modification time
#define ZEPSTAT_SHORT 0x08000000u      // flag of Streamstat / UnstreamStat

// Writes 68 bytes, or 20 with ZEPSTAT_SHORT; the name is never written.
KT7_API void Streamstat(BYTE* out, STATSTG stat, DWORD flags);
// Reads a record written by Streamstat; the name field keeps its value.
// The short form also gives the modification time as creation and access
// time and leaves the other fields as they were.
KT7_API void UnstreamStat(const BYTE* in, STATSTG& stat, DWORD flags);
// Every field; the destination gets its own CoTaskMemAlloc copy of the
// source's name (null when that allocation fails) and keeps its name when
// the source has none.
KT7_API void CopyStat(STATSTG source, STATSTG& destination);
KT7_API void InitStat(STATSTG& stat);  // all zero, name null

// The current UTC time.
KT7_API void TimeEval(FILETIME* now);
// A fresh name ".<32 lowercase hexadecimal digits>" from a new UUID, in a
// heap block of 34 UTF-16 units that the caller frees with free().
KT7_API HRESULT GiveUidName(WCHAR** out);
