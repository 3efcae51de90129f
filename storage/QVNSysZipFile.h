#pragma once
// The zip archive object: one object opens one archive (a local file, an
// http(s) URL, or a caller's multi-buffer) in one mode and offers adding
// files, directories and buffers, reading entries by name (as bytes or as
// lock bytes), extracting one or all entries, listing, committing and
// switching mode.
//
// Open modes:
//   1 create          a new archive (an existing one is replaced);
//   2 add             an existing archive, for adding entries;
//   3 read;
//   4 read shared     read, allowing other readers and writers of the file;
//   0x01000000 locked read shared when the archive exists, else create;
//                     the companion lock file (the archive's name plus
//                     ".lock") is held while the archive is open, and other
//                     objects' locked or reading opens meanwhile answer
//                     STG_E_INUSE;
//   0x10000000 private copy: the archive is copied to a temporary file
//                     (named "QVNSysZipFile...") opened read shared and
//                     removed at close.
//
// Options: bits 0-3 zip64, 0x10 UTF-8 names (see ZEPZipEntry.h). When the
// environment variable QVNZIP_3MF is defined (any value, read at every
// open), 0x10 is added to the options of that open.
//
// Results: 0x8FFE0001 an operation the mode does not allow, or a closed
// archive; 0x8FFE0057 bad arguments; 0x8FFE0002 a missing entry or no open
// entry; 0x8FFE00B7 a name already present; 0x8FFE0056 an entry that cannot
// be opened; 0x8FFE000D an archive whose directory cannot be read (or an
// entry shorter than its directory says); 0x8FFE0005 a locked open of an
// archive that cannot be written; STG_E_INUSE a lock file held by another;
// 1 for nothing to do (AddFile without paths, Commit in a reading mode,
// SwitchMode to the current mode).
//
// One object serves one thread at a time. Readers on other threads use the
// zip-entry lock bytes (OpenFileInZip with an out lock bytes), each reading
// through a copy of the object with a handle of its own.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysMultiBuffer.h"
#include "QVNSysPath.h"
#include "ZEPILockBytes.h"
#include "ZEPUnicodeString.h"

typedef int ZEPSysZipOpenMode;

#define QVNSYSZIP_MODE_CREATE 1
#define QVNSYSZIP_MODE_ADD 2
#define QVNSYSZIP_MODE_READ 3
#define QVNSYSZIP_MODE_READSHARED 4
#define QVNSYSZIP_MODE_LOCKED 0x01000000
#define QVNSYSZIP_MODE_PRIVATECOPY 0x10000000

// Close flag: keep the companion lock file (for a reopening in another
// mode).
#define QVNSYSZIP_CLOSE_KEEPLOCK 0x10000000u

// Codes of the archive object.
#define QVNSYSZIP_E_NOTALLOWED KT7_HR(0x8FFE0001u)
#define QVNSYSZIP_E_NOTFOUND KT7_HR(0x8FFE0002u)
#define QVNSYSZIP_E_ACCESSDENIED KT7_HR(0x8FFE0005u)
#define QVNSYSZIP_E_EXISTS KT7_HR(0x8FFE00B7u)

// The current entry as GetCurrentInfo gives it (32-bit sizes; larger ones
// read 0xFFFFFFFF).
struct fz_info_s {
  uint32_t crc;
  uint32_t uncompressed_size;
  uint32_t compressed_size;
  char name[4096];  // the raw stored name, zero-padded
};

class KT7_API QVNSysZipFile {
 public:
  // Opening. A failure leaves the object closed.
  virtual HRESULT OpenZip(QVNSysMultiBuffer* buffer, ZEPSysZipOpenMode mode, DWORD options) = 0;
  virtual HRESULT OpenZip(const QVNSysPath& path, ZEPSysZipOpenMode mode, DWORD options) = 0;

  // Lists the entries (reading modes): the count and new arrays of names
  // and, for each non-null array pointer, of uncompressed sizes, compressed
  // sizes and modification times (seconds since 1970). The caller frees the
  // arrays with delete[] (and each text of the text forms with delete[]).
  // An archive without entries leaves count and arrays untouched. The text
  // forms fill a caller's array when it is not null (it must have room for
  // every entry).
  virtual HRESULT BrowseZip(wchar_t**& names, int& count, ULONGLONG** uncompressedSizes, ULONGLONG** compressedSizes,
                            int64_t** times) = 0;
  virtual HRESULT BrowseZip(ZEPUnicodeString*& names, int& count, ULONGLONG** uncompressedSizes,
                            ULONGLONG** compressedSizes, int64_t** times) = 0;
  virtual HRESULT BrowseZip(ZEPBwkUnicodeString*& names, int& count, ULONGLONG** uncompressedSizes,
                            ULONGLONG** compressedSizes, int64_t** times) = 0;
  virtual HRESULT BrowseZip(WCHAR**& names, int& count, ULONGLONG** uncompressedSizes, ULONGLONG** compressedSizes,
                            int64_t** times) = 0;

  // Reading modes: opens the entry of that name for ReadBufferInZip, or,
  // with `lockBytes`, gives new read-only lock bytes over it (its content is
  // loaded at the lock bytes' Open). Writing modes: opens a new entry of
  // that name for AddBufferInZip (level 0 stores, 1-9 deflate).
  virtual HRESULT OpenFileInZip(const wchar_t* name, int level, unsigned long flagBase, ZEPILockBytes2*& lockBytes) = 0;
  virtual HRESULT OpenFileInZip(const wchar_t* name, int level, unsigned long flagBase) = 0;
  virtual HRESULT OpenFileInZip(const ZEPUnicodeString& name, int level, unsigned long flagBase,
                                ZEPILockBytes2*& lockBytes) = 0;
  virtual HRESULT OpenFileInZip(const ZEPUnicodeString& name, int level, unsigned long flagBase) = 0;
  virtual HRESULT OpenFileInZip(const ZEPBwkUnicodeString& name, int level, unsigned long flagBase,
                                ZEPILockBytes2*& lockBytes) = 0;
  virtual HRESULT OpenFileInZip(const WCHAR* name, int level, unsigned long flagBase, ZEPILockBytes2*& lockBytes) = 0;
  virtual HRESULT OpenFileInZip(const ZEPBwkUnicodeString& name, int level, unsigned long flagBase) = 0;
  virtual HRESULT OpenFileInZip(const WCHAR* name, int level, unsigned long flagBase) = 0;

  // Closes the archive (writing its directory in writing modes). The whole
  // clean-up runs whatever fails; the first failure is returned.
  virtual HRESULT Close(DWORD flags) = 0;
  virtual HRESULT AddBufferInZip(const void* bytes, ULONGLONG length) = 0;
  // Reads from the open entry; `*read` (when given) gets the count.
  virtual HRESULT ReadBufferInZip(void* bytes, ULONGLONG size, ULONGLONG* read) = 0;
  virtual HRESULT CloseFileInZip() = 0;
  virtual HRESULT AddFile(const QVNSysPath* paths, int count, int level, const QVNSysPath* base,
                          unsigned long flagBase) = 0;
  virtual HRESULT AddDirectory(const QVNSysPath& directory, int level, const QVNSysPath* base,
                               unsigned long flagBase) = 0;
  // Options: low nibble overwrite, second nibble with folders (0x10).
  virtual HRESULT ExtractAll(const QVNSysPath& destination, DWORD options, int* count) = 0;
  virtual HRESULT ExtractFile(const QVNSysPath& destination, const ZEPUnicodeString& name, DWORD options) = 0;
  virtual HRESULT ExtractFile(const QVNSysPath& destination, const ZEPBwkUnicodeString& name, DWORD options) = 0;
  // Locked archives only: reopens in another mode keeping the lock file.
  virtual HRESULT SwitchMode(ZEPSysZipOpenMode mode) = 0;
  // Writing modes: writes the directory and goes on in add mode.
  virtual HRESULT Commit() = 0;
  virtual HRESULT GetCurrentInfo(fz_info_s* info) = 0;
  virtual ~QVNSysZipFile() = default;
};

// A new archive object (options 0); always S_OK (a null object when memory
// is refused). The caller deletes it.
KT7_API HRESULT QVNSysMakeZipFile(QVNSysZipFile*& out);
