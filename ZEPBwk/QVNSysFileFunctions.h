#pragma once
// The stat record and the small file functions of ZEPBwk.
//
// Paths are accepted with '\' or '/' separators; the system gets '/', and a
// leading "\\?\" is dropped at the file-system boundary. Narrow paths are
// UTF-8.
#include <cstdint>
#include <cstdio>

#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPBwkExport.h"
#include "ZEPUnicodeString.h"

// 64-bit stat record. The times are kept with nanoseconds; st_atime,
// st_mtime and st_ctime read their seconds (as with the C library's record).
struct QVNSysTimeSpec {
  int64_t tv_sec;
  int64_t tv_nsec;
};
struct _stat64 {
  uint32_t st_dev;
  uint64_t st_ino;
  uint16_t st_mode;  // S_IFREG, S_IFDIR... and the permission bits
  int16_t st_nlink;
  int16_t st_uid;
  int16_t st_gid;
  uint32_t st_rdev;
  int64_t st_size;
  QVNSysTimeSpec st_atim;
  QVNSysTimeSpec st_mtim;
  QVNSysTimeSpec st_ctim;
};
#ifndef st_atime
#define st_atime st_atim.tv_sec
#endif
#ifndef st_mtime
#define st_mtime st_mtim.tv_sec
#endif
#ifndef st_ctime
#define st_ctime st_ctim.tv_sec
#endif

// Kinds of QVNSysGetPathType.
#define QVN_PATH_NONE 0  // null or empty
#define QVN_PATH_LOCAL 1
#define QVN_PATH_HTTP 2    // "http://" (letter case ignored)
#define QVN_PATH_HTTPS 10  // "https://"

ZEPBWK_API int QVNSysGetPathType(const WCHAR* path);
ZEPBWK_API int QVNSysGetPathType(const char* path);
ZEPBWK_API int QVNSysGetPathType(const ZEPUnicodeString& path);

// Checks a path before it is opened. Refused (ERROR_INVALID_NAME as a
// result code, 0x8007007B): control characters anywhere, and in local paths
// the characters * ? < > | " (outside a leading "\\?\"). A null or empty
// path gives E_INVALIDARG. With mode 1 and a non-null `narrowName`, the
// UTF-8 form of the path (unchanged otherwise) is handed out in a block that
// the caller frees with free(). S_OK when accepted.
ZEPBWK_API HRESULT QVNSysNameFilter(const WCHAR* path, int mode, char** narrowName);

// Stat of a path: S_OK, or the converted system error (0x80070002 for a
// missing file); E_INVALIDARG for null arguments.
ZEPBWK_API HRESULT QVNSysFileStat(const WCHAR* path, struct _stat64* out);
ZEPBWK_API HRESULT QVNSysFileStat(const char* path, struct _stat64* out);

// Makes a new empty file with a unique name "<prefix><6 characters>.tmp" in
// `folder` (null or empty: the user's temporary folder) and gives its full
// path. The file is created exclusively, mode 0600. S_OK or the converted
// system error.
ZEPBWK_API HRESULT QVNSysGetTempFileName(const WCHAR* folder, const WCHAR* prefix, ZEPUnicodeString& out);
ZEPBWK_API HRESULT QVNSysGetTempFileName(const char* folder, const char* prefix, ZEPUnicodeString& out);

// fopen of a local path with a C mode text; null on failure (the last error
// is set).
ZEPBWK_API FILE* QVNSysLocalFileOpen(const WCHAR* path, const char* mode);
ZEPBWK_API FILE* QVNSysLocalFileOpen(const char* path, const char* mode);
ZEPBWK_API int QVNSysLocalFileClose(FILE* file);  // fclose; 0 or EOF (null gives EOF)

// Splits at the last '\' or '/': the folder (without that separator, empty
// when there is none) and the file name. S_OK.
ZEPBWK_API HRESULT QVNSysSplitPath(const ZEPUnicodeString& path, ZEPUnicodeString& folder, ZEPUnicodeString& name);

// Deletes a file: S_OK or the converted system error.
ZEPBWK_API HRESULT QVNSysDeleteFile(const WCHAR* path);
ZEPBWK_API HRESULT QVNSysDeleteFile(const char* path);
