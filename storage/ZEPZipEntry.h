#pragma once
// Zip entry helpers: adding files, directories and buffers to an archive
// being written, extracting the current entry of an archive being read,
// stored entry names, lock-bytes modes for the open modes of the zip
// object, DOS dates, and the record of the zip object's browsing table.
//
// Archives are minizip handles (zipFile for writing, unzFile for reading)
// passed as untyped pointers; they always read and write through a lock
// bytes (OpenForUnzip here, the zip archive object for writing).
//
// Options word of the zip layer:
//   bits 0-3  zip64: nonzero writes zip64 records where needed;
//   0x10      UTF-8 mode: names stored in UTF-8 with '/' separators,
//             general-purpose flag 0x800 on new entries, directories stored
//             as entries of their own;
//   0x100     kept for the zip archive object.
//
// Results are HRESULTs: S_OK, 0x8FFE0057 for bad arguments, 0x8FFE0003 for
// a UNC name without share, 0x8FFE0056 for an entry that cannot be opened
// (a wrong password included), 0x8FFE007B for an entry name that would
// leave the destination, the failures of the path and file functions, and
// minizip's results mapped as ZEPZipResult says (0x8FFE000D bad archive,
// 0x8FFE0008 out of memory, 0x8FFE007A CRC mismatch...).
//
// Passwords select traditional PKWARE encryption (entries readable by
// other zip tools given the password); they are never logged or kept.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysPath.h"
#include "ZEPILockBytes.h"
#include "ZEPUnicodeString.h"

// minizip's records, declared by their tags so that callers need no minizip
// header (include <unzip.h> to read their fields).
struct tm_unz_s;
struct unz_file_info64_s;
struct unz64_file_pos_s;

#define ZEPZIP_OPTION_ZIP64_MASK 0x0000000Fu
#define ZEPZIP_OPTION_UTF8 0x00000010u
#define ZEPZIP_OPTION_UTF8_MASK 0x000000F0u

// General-purpose flag bits.
#define ZEPZIP_FLAG_ENCRYPTED 0x0001u
#define ZEPZIP_FLAG_UTF8 0x0800u

// Id and value of the marker extra field the library writes on every entry:
// when present with a value of at least 16, the high half of the external
// attributes holds the file's mode bits.
#define ZEPZIP_MARKER_ID 0xCA50u
#define ZEPZIP_MARKER_VALUE 16u

// Open modes of the zip archive object (BuildModes).
#define ZEPZIP_MODE_CREATE 1
#define ZEPZIP_MODE_ADD 2
#define ZEPZIP_MODE_READ 3
#define ZEPZIP_MODE_READSHARED 4

// More codes of the zip layer.
#define ZEPSYS_E_NOSHARE KT7_HR(0x8FFE0003u)
#define ZEPSYS_E_CANTOPENENTRY KT7_HR(0x8FFE0056u)
#define ZEPSYS_E_INVALIDNAME KT7_HR(0x8FFE007Bu)
// An entry that the archive's end record could not count (more than 65,534
// entries without zip64 records: 65,535 is the field's zip64 mark).
#define ZEPSYS_E_TOOMANYENTRIES KT7_HR(0x8FFE00DFu)

// Writes `length` bytes into the entry being written (in pieces: any 64-bit
// length). `unused` and `unusedText` are not read. A level above 9, a null
// archive or a null buffer give 0x8FFE0057.
KT7_API HRESULT AddBufferInZip(void* archive, int level, unsigned long unused, const void* buffer, ULONGLONG length,
                               const char* unusedText);

// Adds each path as an entry: files with their content, directories (only
// in UTF-8 mode) as entries of their own; empty paths are skipped. Entries
// are dated with the file's modification time, carry the file's mode and
// the marker extra field, and are encrypted when `password` is given. Names
// come from BuildName with `base`. A count of 0 gives S_OK. A failure ends
// the call (later paths stay unadded).
KT7_API HRESULT AddFileInZip(void* archive, int level, const QVNSysPath* base, unsigned long flagBase,
                             const QVNSysPath* paths, int count, const char* password, DWORD options);

// Adds a directory tree: in UTF-8 mode the directory itself first, then its
// entries in name order (subdirectories recursively). E_FAIL when the path
// is no directory. The first failure ends the walk.
KT7_API HRESULT AddDirInZip(void* archive, int level, const QVNSysPath* base, unsigned long flagBase,
                            const QVNSysPath& directory, const char* password, DWORD options);

// Opens a new entry for writing, dated now, a regular file with owner read
// and write permission; its content follows with AddBufferInZip and it ends
// with CloseFileInZip. With a password the entry's compressed content is
// held in memory until CloseFileInZip (its CRC leads the encrypted data).
KT7_API HRESULT OpenFileInZipW(void* archive, int level, const ZEPUnicodeString* name, unsigned long flagBase,
                               const char* password, DWORD options);

// Closes the entry being written. A null archive gives 0x8FFE0057.
KT7_API HRESULT CloseFileInZip(void* archive, const char* unusedText);

// Closes an archive being read.
KT7_API HRESULT CloseUnzFile(void* archive);

// Opens the archive held by `lockBytes` for reading. S_OK and the handle;
// otherwise a null handle and the lock bytes' failure, or the mapped minizip
// code (0x8FFE000D when the bytes are no archive).
KT7_API HRESULT OpenForUnzip(void** archive, ZEPILockBytes* lockBytes);

// Extracts the current entry under `destination`: with its folders when
// `*withFolders` is nonzero (else the file name alone), over an existing
// target only when `*overwrite` is nonzero. Names that would leave the
// destination (".." segments, rooted names, drive letters, UNC forms, '\'
// counting as a separator) or hold a NUL are refused with 0x8FFE007B, and
// so is a target reached through a symbolic link beneath the destination
// (the destination's own path may hold links). No more than the entry's
// declared size is written: content that goes on past it fails with -105.
// The target gets the entry's date and, from the marker, its permission
// bits (masked to 0777). Results: 0; 1 when the target existed and was left
// alone; an HRESULT failure; minizip's raw code of a failed read or close
// (-105 for a CRC or size mismatch).
KT7_API int ExtractFileInZip(const QVNSysPath& destination, void* archive, const int* withFolders, const int* overwrite,
                             const char* password);

// Lock-bytes mode word and create flag for an open mode of the zip object:
// 1 create 0x88001002 (create flag set to 1), 3 read 0x88000000, 4 read
// shared 0xC0000040, anything else 0x88000002. Always S_OK.
KT7_API HRESULT BuildModes(int mode, ZEPSTGM* modeWord, int* create);

// The stored name of `path`: after `base` when the path lies under it, else
// without its root (a leading "\\?\", "\\server\share\", "X:\" or '/').
// Outside UTF-8 mode a narrow text with the path's separators; in UTF-8
// mode UTF-8 with '/' and, for a directory, a trailing '/'. `*out` is a new
// block the caller frees with free(); `*path` is set to the name. A null
// path gives 0x8FFE0057, a UNC path without share 0x8FFE0003, a name of
// more than 65,535 bytes 0x8FFE0057.
KT7_API HRESULT BuildName(ZEPUnicodeString* path, const ZEPUnicodeString* base, char** out, int isDirectory,
                          DWORD options);

// The local time of a minizip date record as seconds since 1970.
KT7_API HRESULT DosTimeToTime_t(const tm_unz_s& date, int64_t* out);

// minizip's entry walk, results unchanged (but that going to the first
// entry of an archive without entries gives -100, the end of the list).
KT7_CAPI int unzGoToFirstFile_w(void* archive);
KT7_CAPI int unzGoToNextFile_w(void* archive);
KT7_CAPI int unzGetCurrentFileInfo_w(void* archive, unz_file_info64_s* info, char* name, unsigned long nameSize,
                                     void* extra, unsigned long extraSize, char* comment, unsigned long commentSize);
// The current entry's position: -102 for a null argument, -100 when there
// is no current entry, else 0.
KT7_CAPI int unzGetFilePos_w(void* archive, unz64_file_pos_s* position);

// One entry of the zip object's browsing table.
class KT7_API ZipInfo {
 public:
  // A new information record whose name size is `length`, a copy of the
  // raw name, no position record.
  ZipInfo(const char* rawName, int length);
  // New information and position records, no name.
  ZipInfo();
  ~ZipInfo();
  ZipInfo(const ZipInfo&) = delete;
  ZipInfo& operator=(const ZipInfo&) = delete;

  // The signed form of the one-at-a-time hash over the raw name;
  // 0xFFFFFFFF for a null entry.
  static unsigned int Hash(const void* entry);
  // 1 when both raw names are equal byte for byte, 0 otherwise; 0xFFFFFFFF
  // when either entry is null.
  static int Compare(const void* a, const void* b);

  unz_file_info64_s* m_info;     // minizip's information record (null when refused)
  unz64_file_pos_s* m_position;  // or null
  char* m_name;                  // NUL-terminated raw name, or null
};
