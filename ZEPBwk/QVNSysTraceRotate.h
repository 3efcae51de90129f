#pragma once
// A rotating file: lines are appended to one active file; when it is full it
// is handed to a callback and a new one begins.
//
//  - The active file is `path` itself (its folder must exist).
//  - A write whose data end with '\n' checks the size: once the active file
//    holds `fileSize` bytes or more it is full. It is renamed to
//    "<stem>.<NNNNNN><ext>" beside it (path "/d/u.json" gives
//    "/d/u.000001.json"; the number continues after the highest one already
//    there), and the callback gets that full path and the parameter, on the
//    writing thread, after the file's lock is released. The next write
//    starts a new active file. Lines are never split between two files.
//  - `fileCount` full files are kept at most (0: no limit); after each
//    hand-over the oldest beyond that count are deleted, unless the callback
//    already moved or removed them.
//  - `fileSize` 0 means the file never fills.
//  - With `forcedAtExit`, Close (and the destructor) hand over a non-empty
//    active file as if it were full.
// Every operation is thread-safe.
#include <cstddef>

#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPBwkExport.h"

typedef void (*QVNSysTraceRotateFunc)(const char* fullFilePath, void* parameter);

struct QVNSysTraceRotateState;

class ZEPBWK_API QVNSysTraceRotate {
 public:
  QVNSysTraceRotate(const char* path, QVNSysTraceRotateFunc callback, void* parameter, unsigned long long fileSize,
                    unsigned long long fileCount, bool forcedAtExit);
  virtual ~QVNSysTraceRotate();
  QVNSysTraceRotate(const QVNSysTraceRotate&) = delete;
  QVNSysTraceRotate& operator=(const QVNSysTraceRotate&) = delete;

  // Opens (or creates, mode 0600) the active file for appending: 0, or the
  // converted system error; E_INVALIDARG for an empty path. Opening an open
  // file gives 0.
  HRESULT Open();
  // Closes the active file (handing it over with forcedAtExit): 0, or 1 when
  // it was not open.
  HRESULT Close();
  bool IsOpen() const;
  // Appends data: 0; E_UNEXPECTED when not open; the converted error of a
  // failed write.
  HRESULT Write(const char* text);
  HRESULT Write(const void* data, size_t length);
  // Appends the text and a '\n' in one write.
  HRESULT WriteLine(const char* text);
  const char* GetPath() const;

 private:
  QVNSysTraceRotateState* m_state;
};
