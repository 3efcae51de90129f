#pragma once
// minizip over lock bytes: the file-function table that lets minizip read
// and write an archive held by a ZEPILockBytes, and the openers the zip
// layer uses instead of minizip's own (they report why an open failed and
// refuse to append to a zip64 archive unless zip64 records are wanted).
// Internal: callers of the library never see minizip types.
#include <unzip.h>
#include <zip.h>

#include <memory>

#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPILockBytes.h"

// minizip's result codes as the zip layer reads them.
#define ZEPZIP_R_OK 0
#define ZEPZIP_R_ERRNO (-1)
#define ZEPZIP_R_EOF (-100)
#define ZEPZIP_R_SYSERRNO (-101)
#define ZEPZIP_R_PARAMERROR (-102)
#define ZEPZIP_R_BADZIPFILE (-103)
#define ZEPZIP_R_INTERNALERROR (-104)
#define ZEPZIP_R_CRCERROR (-105)

// One stream minizip opened through the lock-bytes table. The lock bytes
// stay with their owner (no reference is taken).
class LockBytesZipStream {
 public:
  explicit LockBytesZipStream(ZEPILockBytes* lockBytes)
      : m_lockBytes(lockBytes),
        m_position(0),
        m_lastResult(S_OK),
        m_lead(0),
        m_cacheNext(0),
        m_gatherStart(0),
        m_gatherLength(0),
        m_writtenEnd(0) {}
  virtual ~LockBytesZipStream() = default;

  ZEPILockBytes* m_lockBytes;
  ULONGLONG m_position;
  HRESULT m_lastResult;
  // Zero bytes shown in front of the lock bytes' content (0 but for an
  // archive without entries, see the openers).
  ULONGLONG m_lead;
  // minizip reads headers a field (down to one byte) at a time: small reads
  // are served from read-ahead windows of the lock bytes, which any write
  // through the stream drops. Two of them, because a walk through an
  // archive reads its central directory (at the end) and its entries (in
  // front) by turns: one window serves each place, the one used longest ago
  // is the one that moves.
  struct Window {
    std::unique_ptr<BYTE[]> bytes;
    ULONGLONG start = 0;
    ULONG length = 0;
  };
  Window m_cache[2];
  int m_cacheNext;  // the window a miss reloads
  // minizip writes a header a field (2 or 4 bytes) at a time and, when the
  // entry is done, seeks back to fill in its CRC and sizes and then returns
  // to the end. Small writes are gathered here, a run of contiguous bytes
  // of the lock bytes (a rewrite inside it lands in it), and go out in one
  // WriteAt when a seek returns to the end of the bytes written after a
  // rewrite behind it (so an entry reaches the lock bytes whole, in one
  // write for a small one, and a failure to write it fails the close of
  // that entry), when the run cannot take a write, before a read or a look
  // at the size, and when the stream closes. Bytes the lock bytes refused
  // stay for the next try.
  std::unique_ptr<BYTE[]> m_gather;
  ULONGLONG m_gatherStart;
  ULONG m_gatherLength;
  // The end of the bytes written through the stream (gathered or not), as
  // a lock-bytes offset.
  ULONGLONG m_writtenEnd;
};

// Fills minizip's 64-bit table with the lock-bytes functions (open, read,
// write, tell, seek, close, test-error) and no opaque data. The "file name"
// minizip passes to open is then a ZEPILockBytes pointer.
void fill_lockbytes_filefunc64(zlib_filefunc64_def* table);

// The zip layer's result rule for a minizip or zlib result: 0 S_OK; -1 and
// -101 the converted system error (E_FAIL when none is set); -102..-106 the
// library's invalid parameter, invalid data, out of memory, buffer too small
// and bad format codes; anything else S_OK.
HRESULT ZEPZipResult(int result);

// minizip cannot find the end record of an archive that starts with it (an
// archive without entries): the openers then show minizip the bytes behind
// a few zero bytes, which it takes as leading data, as it does for
// self-extracting archives.
//
// Opens minizip for reading on the lock bytes. On failure null, `*error`
// gets -103 when the stream cannot be opened, else the failing step's code
// (-1 when the lock bytes failed, -103 for bytes that are no archive), and
// `*streamResult` (when given) the first failure the lock bytes reported
// (S_OK when they reported none). Success leaves 0 and S_OK.
unzFile ZEPUnzOpenOnLockBytes(ZEPILockBytes* lockBytes, int* error, HRESULT* streamResult);

// Opens minizip for writing on the lock bytes with the append status (0
// create, 1 create after existing data, 2 add in zip). An archive whose end
// records lie behind a zip64 end-of-central-directory locator is refused in
// add mode with -103 unless `zip64` is nonzero. On failure null and
// `*error` -104 when the stream cannot be opened, -103 for that refusal or
// for bytes that are no archive, else the loader's code; `*streamResult` as
// for reading.
zipFile ZEPZipOpenOnLockBytes(ZEPILockBytes* lockBytes, int append, int zip64, int* error, HRESULT* streamResult);

// Closes an archive handle opened for writing (minizip writes its central
// directory and end record, and the stream gives out what it gathered).
// minizip's result; with a failure `*streamResult` (when given) gets the
// first failure the lock bytes reported (S_OK when none did).
int ZEPZipCloseOnLockBytes(void* handle, HRESULT* streamResult);

// The result of a failed open: the lock bytes' own failure when they
// reported one, else the mapped minizip code, and 0x8FFE000D when neither
// names a failure (a failed open never reads as success).
HRESULT ZEPZipOpenFailure(int error, HRESULT streamResult);

// Whether the archive's end records are found through a zip64 locator.
// Reads the last 64 KiB plus the end record. S_OK with `*isZip64` set, or
// the lock bytes' failure.
HRESULT ZEPZipHasZip64Locator(ZEPILockBytes* lockBytes, bool* isZip64);

// Little-endian fields of zip records.
inline unsigned ZEPZipLe16(const BYTE* p) { return static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8); }
inline ULONG ZEPZipLe32(const BYTE* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}
inline ULONGLONG ZEPZipLe64(const BYTE* p) {
  return static_cast<ULONGLONG>(ZEPZipLe32(p)) | (static_cast<ULONGLONG>(ZEPZipLe32(p + 4)) << 32);
}
