// Entry counts of archives being written, and their zip64 end records.
#include "ZEPZipWriteTrackInternal.h"

#include <zip.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "KT7WinError.h"
#include "ZEPSysZlibResultInternal.h"
#include "ZEPZipLayoutInternal.h"
#include "ZEPZipLockBytesIOInternal.h"

namespace {

// Keeps a count of entries per open archive handle and, at the close, adds zip64 end records when
// the classic count field is too small. Tracking starts with the entries already present, each
// added entry raises the count, and the fit test reads it before another is added. The map is
// shared by all archives and is used only under one mutex, which is not held during reads or
// writes of the archive. The close recounts from the central directory instead of relying on the
// tracked number.
struct Tracked {
  ZEPILockBytes* lockBytes;
  ULONGLONG entries;
};

std::mutex& TrackLock() {
  static std::mutex* lock = new std::mutex;  // lives until exit
  return *lock;
}
// The map is never destroyed, so an archive closed during static destruction still finds it.
// Callers must hold TrackLock.
std::map<void*, Tracked>& Archives() {
  static auto* archives = new std::map<void*, Tracked>;
  return *archives;
}

void Put16(BYTE* p, unsigned v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void Put32(BYTE* p, ULONG v) {
  Put16(p, v & 0xFFFFu);
  Put16(p + 2, v >> 16);
}
void Put64(BYTE* p, ULONGLONG v) {
  Put32(p, static_cast<ULONG>(v));
  Put32(p + 4, static_cast<ULONG>(v >> 32));
}

HRESULT SizeOf(ZEPILockBytes* lb, ULONGLONG* size) {
  STATSTG st;
  std::memset(&st, 0, sizeof st);
  HRESULT hr = lb->Stat(&st, STATFLAG_NONAME);
  *size = st.cbSize.QuadPart;
  return hr;
}

// The central records between `from` and `from + length`, counted.
HRESULT CountRecords(ZEPILockBytes* lb, ULONGLONG from, ULONGLONG length, ULONGLONG* count) {
  *count = 0;
  ULONGLONG at = 0;
  // 46 bytes is the fixed part of a central record; a shorter rest cannot hold one.
  while (at + 46 <= length) {
    BYTE h[46];
    bool whole = false;
    HRESULT hr = ZEPZipReadWhole(lb, from + at, h, sizeof h, &whole);
    if (FAILED(hr)) return hr;
    // A wrong signature or short read ends the count without an error, and the records found so
    // far stand.
    if (!whole || ZEPZipLe32(h) != 0x02014b50u) break;
    ++*count;
    // Name, extra field and comment follow the fixed part: with lengths 5, 0 and 0 the next record
    // starts 51 bytes on.
    at += 46ull + ZEPZipLe16(h + 28) + ZEPZipLe16(h + 30) + ZEPZipLe16(h + 32);
  }
  return S_OK;
}

}  // namespace

void ZEPZipTrackArchive(void* handle, ZEPILockBytes* lockBytes) {
  if (handle == nullptr || lockBytes == nullptr) return;
  ULONGLONG entries = 0, size = 0;
  ZEPZipDirectory dir;
  HRESULT failure = S_OK;
  if (SUCCEEDED(SizeOf(lockBytes, &size)) && ZEPZipFindDirectory(lockBytes, size, &dir, &failure)) {
    entries = dir.entries;
    // A classic end record that says 65,535 may stand for more.
    if (!dir.zip64 && entries == kZEPZipClassicEntries)
      CountRecords(lockBytes, static_cast<ULONGLONG>(dir.before) + dir.offset, dir.size, &entries);
  }
  std::lock_guard<std::mutex> guard(TrackLock());
  // A handle's address may be reused after a close that bypassed tracking.
  Archives()[handle] = Tracked{lockBytes, entries};
}

bool ZEPZipEntryFits(void* handle, bool zip64) {
  if (zip64) return true;
  std::lock_guard<std::mutex> guard(TrackLock());
  auto it = Archives().find(handle);
  // With 65,533 entries one more fits; with 65,534 it does not.
  return it == Archives().end() || it->second.entries < kZEPZipClassicMaxEntries;
}

void ZEPZipEntryAdded(void* handle) {
  std::lock_guard<std::mutex> guard(TrackLock());
  auto it = Archives().find(handle);
  if (it != Archives().end()) ++it->second.entries;
}

int ZEPZipCloseArchive(void* handle, HRESULT* failure) {
  if (failure != nullptr) *failure = S_OK;
  ZEPILockBytes* lockBytes = nullptr;
  {
    std::lock_guard<std::mutex> guard(TrackLock());
    auto it = Archives().find(handle);
    if (it != Archives().end()) {
      lockBytes = it->second.lockBytes;
      // Erased before the close frees the handle: afterwards a new archive could get the same
      // address and lose its own entry.
      Archives().erase(it);
    }
  }
  HRESULT streamFailure = S_OK;
  int rc = ZEPZipCloseOnLockBytes(handle, &streamFailure);
  if (rc != ZIP_OK) {
    if (failure != nullptr) *failure = streamFailure;
    return rc;
  }
  if (lockBytes == nullptr) return rc;
  // This has to follow the close, which is what writes the directory and end record searched for
  // here.
  HRESULT hr = ZEPZipAddZip64End(lockBytes);
  if (FAILED(hr)) {
    if (failure != nullptr) *failure = hr;
    return ZEPZIP_R_ERRNO;
  }
  return ZIP_OK;
}

HRESULT ZEPZipAddZip64End(ZEPILockBytes* lockBytes) {
  if (lockBytes == nullptr) return ZEPSYS_E_INVALIDPARAM;
  ULONGLONG size = 0;
  HRESULT hr = SizeOf(lockBytes, &size);
  if (FAILED(hr)) return hr;
  ZEPZipDirectory dir;
  if (!ZEPZipFindDirectory(lockBytes, size, &dir, &hr)) return hr;
  if (dir.zip64 || dir.entries < kZEPZipClassicEntries) return S_OK;
  const ULONGLONG base = static_cast<ULONGLONG>(dir.before);
  ULONGLONG entries = 0;
  // The 16-bit field cannot tell 65,535 from more, so the records themselves are counted.
  hr = CountRecords(lockBytes, base + dir.offset, dir.size, &entries);
  if (FAILED(hr)) return hr;
  if (entries < kZEPZipClassicEntries) return S_OK;

  // The end record (and its comment) moves behind the two new records.
  const ULONGLONG endLength = size - dir.endAt;
  // An end record is 22 bytes plus a comment of at most 65,535.
  if (endLength < 22 || endLength > 22 + 0xFFFFull) return ZEPSYS_E_INVALIDDATA;
  std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[56 + 20 + endLength]);
  if (!block) return ZEPSYS_E_OUTOFMEMORY;
  bool whole = false;
  hr = ZEPZipReadWhole(lockBytes, dir.endAt, block.get() + 76, static_cast<ULONG>(endLength), &whole);
  if (FAILED(hr)) return hr;
  if (!whole) return ZEPSYS_E_INVALIDDATA;
  BYTE* record = block.get();
  Put32(record, 0x06064b50u);
  // The 56-byte record less its 4-byte signature and this 8-byte field gives 44.
  Put64(record + 4, 44);   // the record's size after this field
  Put16(record + 12, 45);  // version made by
  Put16(record + 14, 45);  // version needed to extract
  Put32(record + 16, 0);   // this disk
  Put32(record + 20, 0);   // disk of the central directory
  Put64(record + 24, entries);
  Put64(record + 32, entries);
  Put64(record + 40, dir.size);
  Put64(record + 48, dir.offset);
  BYTE* locator = record + 56;
  Put32(locator, 0x07064b50u);
  Put32(locator + 4, 0);
  // The zip64 record takes the place where the old end record began. With 100 bytes before the
  // archive and that place at 5,100, the locator says 5,000.
  Put64(locator + 8, dir.endAt - base);
  Put32(locator + 16, 1);
  BYTE* end = locator + 20;
  // Only the two counts change; the other fields and the comment are kept as read.
  Put16(end + 8, 0xFFFFu);  // the counts are in the zip64 record
  Put16(end + 10, 0xFFFFu);
  ULARGE_INTEGER at;
  at.QuadPart = dir.endAt;
  ULONG written = 0;
  const ULONG total = static_cast<ULONG>(76 + endLength);
  // One write replaces the old end record and lengthens the archive by 76 bytes.
  hr = lockBytes->WriteAt(at, block.get(), total, &written);
  if (FAILED(hr)) return hr;
  return written == total ? S_OK : ZEPSYS_E_WRITEFAULT;
}
