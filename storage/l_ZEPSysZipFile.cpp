// The zip archive object.
#include "l_ZEPSysZipFile.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "KT7UrlText.h"
#include "KT7WinBase.h"
#include "ZEPFileCommitInternal.h"
#include "ZEPLockBytesFactory.h"
#include "ZEPMutex.h"
#include "ZEPSegMemLockBytes.h"
#include "ZEPSysSimpleHashTable.h"
#include "ZEPSysZipLockBytes2.h"
#include "ZEPSysZlibResultInternal.h"
#include "ZEPZipEntryInternal.h"
#include "ZEPZipEntryReaderInternal.h"
#include "ZEPZipLayoutInternal.h"
#include "ZEPZipLockFileInternal.h"
#include "ZEPZipWriteTrackInternal.h"

// What the objects of one sharing group have in common.
struct l_ZEPSysZipFileShared {
  // Guards the copies count. Copying an object and leaving the group take it for writing, and
  // Close holds it for reading while it lets go of the archive lock bytes.
  ZEPResourceLock resourceLock{1};
  // Held while the lock bytes are opened or closed, and for the whole of an extraction or a
  // commit, so these run one at a time within a group.
  ZEPMutex mutex{0, 1, 0};
  ZEPResourceLock tableLock{1};
  // Owns its ZipInfo records, which FreeTable deletes. The two maps below hold plain pointers to
  // the same records, so they have to be cleared or replaced whenever the table is.
  ZEPSysSimpleHashTable* table = nullptr;
  // Whether some entry of the table carries an Info-ZIP Unicode Path block
  // (the only extra block that names an entry): a listing reads extra
  // fields only then.
  bool unicodePaths = false;
  // Each entry's name as listed, and the entry of each listed name: one
  // decoding serves listing, look-up by name and extraction, so every
  // listed name opens its entry. Built with the table, under its lock.
  std::unordered_map<const ZipInfo*, std::u16string> listed;
  std::unordered_map<std::u16string, const ZipInfo*> byListed;
  std::atomic<int> copies{1};  // changed under the resource lock (write)
};

// The entry open for reading: minizip has it open raw, the reader inflates.
struct l_ZEPSysZipFileEntry {
  // Works on the minizip entry that is current in the object's handle, so DropReadEntry must run
  // before that handle moves to another entry.
  std::unique_ptr<ZEPZipEntryReader> reader;
  ULONGLONG size = 0;       // the directory's (64-bit) uncompressed size
  ULONGLONG delivered = 0;  // bytes handed out
  bool ended = false;       // the content reached its end
};

namespace {

constexpr int kTableBuckets = 10;
// The zip format stores the length of a name or extra field in 16 bits, so no single field can be
// longer than 65535 bytes.
constexpr size_t kMaxField = 65536;
// The largest 32-bit signed value. The entry reader returns its byte count as an int and uses
// negative values for errors, so one request must not exceed it.
constexpr ULONGLONG kReadPiece = 0x7FFFFFFFull;

// Serialises every access to the archive lock bytes that the objects of a
// group share: file lock bytes keep a position and a window of their own
// and serve one thread at a time, while copies read on several.
class SerialLockBytes final : public ZEPILockBytes {
 public:
  // Takes over the caller's reference to inner, which the destructor releases. The wrapper itself
  // starts with one reference, owned by whoever created it.
  explicit SerialLockBytes(ZEPILockBytes* inner) : m_inner(inner) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Hands out the wrapper and not the inner object, so a caller cannot get past the lock by
    // asking for the interface again.
    if (iid == IID_ZEPILockBytes || iid == KT7_IID_IUnknown) {
      AddRef();
      *out = static_cast<ZEPILockBytes*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The new count is kept in a local, because m_refs is gone once the object has deleted itself.
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override {
    std::lock_guard<std::mutex> guard(m_lock);
    // The offset travels with the call, so seek and read happen under one lock and another
    // thread's access cannot move the position in between.
    return m_inner->ReadAt(offset, buffer, count, read);
  }
  HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inner->WriteAt(offset, buffer, count, written);
  }
  HRESULT Flush() override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inner->Flush();
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inner->SetSize(size);
  }
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD type) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inner->LockRegion(offset, length, type);
  }
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD type) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inner->UnlockRegion(offset, length, type);
  }
  HRESULT Stat(STATSTG* stat, DWORD flags) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inner->Stat(stat, flags);
  }

 private:
  // Private, so the object can only live on the heap and end through Release.
  ~SerialLockBytes() { m_inner->Release(); }
  ZEPILockBytes* m_inner;
  std::atomic<ULONG> m_refs{1};
  std::mutex m_lock;
};

// The archive lock bytes for a path (a file, or an http(s) URL downloaded
// into a temporary copy), behind the serialising wrapper.
HRESULT OpenArchiveLockBytes(ZEPILockBytes*& out, const QVNSysPath& path, ZEPSTGM mode, DWORD create) {
  out = nullptr;
  ZEPILockBytes* lb = nullptr;
  HRESULT hr = QVNCreateOpenILockBytesOnFile(lb, path, mode, create, 0);
  if (FAILED(hr)) return hr;
  out = new (std::nothrow) SerialLockBytes(lb);
  // Without a wrapper nobody has taken over lb, so its reference is given back here.
  if (out == nullptr) {
    lb->Release();
    return ZEPSYS_E_OUTOFMEMORY;
  }
  return S_OK;
}

// The in-memory counterpart of OpenArchiveLockBytes, with the same wrapper and the same ownership:
// the caller gets one reference in out, or null together with a failure.
HRESULT OpenBufferLockBytes(ZEPILockBytes*& out, QVNSysMultiBuffer* buffer, ZEPSTGM mode, DWORD create) {
  out = nullptr;
  ZEPILockBytes* lb = nullptr;
  HRESULT hr = QVNCreateOpenILockBytesOnBuffers(&lb, buffer, mode, create, 0);
  if (FAILED(hr)) return hr;
  // A success without an object is turned into a failure, since the wrapper calls its inner lock
  // bytes without testing them.
  if (lb == nullptr) return E_FAIL;
  out = new (std::nothrow) SerialLockBytes(lb);
  if (out == nullptr) {
    lb->Release();
    return ZEPSYS_E_OUTOFMEMORY;
  }
  return S_OK;
}

// Releases the archive lock bytes, first uploading their content when a URL
// is given (an archive written to an http(s) URL). The reference is given
// up whatever the upload gave, so that nothing is left behind.
HRESULT CloseArchiveLockBytes(ZEPILockBytes*& lb, const char* url) {
  if (lb == nullptr) return E_FAIL;
  HRESULT hr = S_OK;
  if (url != nullptr) {
    STATSTG st;
    std::memset(&st, 0, sizeof st);
    hr = lb->Stat(&st, 1 /* STATFLAG_NONAME */);
    const ULONGLONG size = st.cbSize.QuadPart;
    // The body is read with one ReadAt and passed to the upload with a ULONG length, so content
    // over 4 GiB - 1 cannot be sent.
    if (SUCCEEDED(hr) && size > 0xFFFFFFFFull) hr = STG_E_CANTSAVE;
    std::unique_ptr<BYTE[]> body;
    if (SUCCEEDED(hr)) {
      // Empty content still gets a block of one byte, so that a null pointer means a failed
      // allocation and nothing else.
      body.reset(new (std::nothrow) BYTE[size > 0 ? size : 1]);
      if (!body) hr = ZEPSYS_E_OUTOFMEMORY;
    }
    ULONG got = 0;
    if (SUCCEEDED(hr) && size > 0) {
      ULARGE_INTEGER at;
      at.QuadPart = 0;
      hr = lb->ReadAt(at, body.get(), static_cast<ULONG>(size), &got);
      // A short read counts as a failure; otherwise a truncated archive would be uploaded and
      // reported as saved.
      if (SUCCEEDED(hr) && got != size) hr = STG_E_READFAULT;
    }
    if (SUCCEEDED(hr)) {
      // The upload is a hook that may be unset. A missing hook and a failed upload both come back
      // as STG_E_CANTSAVE.
      hr = g_ZEPUrlUpload ? g_ZEPUrlUpload(url, body.get(), static_cast<ULONG>(size)) : STG_E_CANTSAVE;
      if (FAILED(hr)) hr = STG_E_CANTSAVE;
    }
  }
  lb->Release();
  lb = nullptr;
  return hr;
}

// Compares the whole masked field, so another non-zero value inside the mask does not count as
// UTF-8 mode.
bool Utf8Options(DWORD options) { return (options & ZEPZIP_OPTION_UTF8_MASK) == ZEPZIP_OPTION_UTF8; }

DWORD With3MF(DWORD options) {
  return KT7GetEnvironment("QVNZIP_3MF", nullptr) ? options | ZEPZIP_OPTION_UTF8 : options;
}

// A mapped minizip failure that never reads as success.
HRESULT ZipFailure(int rc, HRESULT fallback) {
  // The fallback decides what a non-failing code becomes: the opening methods pass an error for
  // it, while CloseFileInZip passes S_OK so that a clean close stays a success.
  HRESULT hr = ZEPZipResult(rc);
  return FAILED(hr) ? hr : fallback;
}

// Deletes the records one by one before the table that points to them, then clears the caller's
// pointer, so a second call returns at once.
void FreeTable(ZEPSysSimpleHashTable*& table) {
  if (table == nullptr) return;
  for (int i = table->Size() - 1; i >= 0; --i) delete static_cast<ZipInfo*>(table->Get(i));
  table->RemoveAll();
  delete table;
  table = nullptr;
}

// Walks the extra field as a chain of blocks, each with a two-byte id, a two-byte size (both
// little-endian) and then the data. The bytes 75 70 09 00 read as id 0x7075 with size 9, and the
// next block would start 13 bytes further on.
bool HasUnicodePath(const BYTE* extra, size_t length) {
  if (extra == nullptr) return false;
  for (size_t at = 0; at + 4 <= length;) {
    const unsigned id = extra[at] | (extra[at + 1] << 8);
    const size_t size = extra[at + 2] | (extra[at + 3] << 8);
    if (id == 0x7075u) return true;
    // A size reaching past the end moves at beyond length and ends the loop, so the header bytes
    // are read only inside the field.
    at += 4 + size;
  }
  return false;
}

// Local times of DOS dates. mktime asks the system about the time zone at
// every call; within one hour of one day the offset cannot change (zones
// change their offset on the hour), so one call serves every date of the
// same hour.
class DosTimes {
 public:
  // Keeps the converted start of the last hour and adds minutes and seconds to it. After a date at
  // 14:05:10, one at 14:20:30 on the same day costs no conversion and gives m_base + 1230.
  int64_t Convert(const tm_unz& date) {
    if (!m_valid || date.tm_year != m_key.tm_year || date.tm_mon != m_key.tm_mon || date.tm_mday != m_key.tm_mday ||
        date.tm_hour != m_key.tm_hour) {
      tm_unz hour = date;
      hour.tm_min = 0;
      hour.tm_sec = 0;
      // A failed conversion, or minutes or seconds of 60 and more, leave the cached hour invalid.
      // Such a date is converted whole, and the next call starts afresh even for the same hour.
      m_valid = SUCCEEDED(DosTimeToTime_t(hour, &m_base)) && m_base != -1 && date.tm_min < 60 && date.tm_sec < 60;
      m_key = date;
      if (!m_valid) {
        int64_t when = 0;
        DosTimeToTime_t(date, &when);
        return when;
      }
    }
    return m_base + 60 * static_cast<int64_t>(date.tm_min) + static_cast<int64_t>(date.tm_sec);
  }

 private:
  bool m_valid = false;
  tm_unz m_key{};
  int64_t m_base = 0;
};

// A block for one entry's name or extra field (at most 64 KiB each).
struct FieldBuffers {
  // Allocated without throwing, so ok() has to be asked before either block is used. The name
  // block has one byte more than the size passed to minizip.
  std::unique_ptr<char[]> name{new (std::nothrow) char[kMaxField + 1]};
  std::unique_ptr<BYTE[]> extra{new (std::nothrow) BYTE[kMaxField]};
  bool ok() const { return name && extra; }
};

}  // namespace

// ---- making ----

HRESULT QVNSysMakeZipFile(QVNSysZipFile*& out) {
  l_ZEPSysZipFile* z = new (std::nothrow) l_ZEPSysZipFile(0);
  out = z;
  return S_OK;
}

// S_OK is returned even when the object could not be allocated; a null *out is what tells the
// caller.
HRESULT QVNSysZipMakeZipFile(l_ZEPSysZipFile** out, DWORD options) {
  if (out != nullptr) *out = new (std::nothrow) l_ZEPSysZipFile(options);
  return S_OK;
}

// Starts closed, with mode -1 and no handle, in a sharing group of its own whose count of 1 stands
// for this object.
l_ZEPSysZipFile::l_ZEPSysZipFile(DWORD options)
    : m_state(0),
      m_mode(-1),
      m_handle(nullptr),
      m_shared(new l_ZEPSysZipFileShared),
      m_buffer(nullptr),
      m_openFlags(0),
      m_lockBytes(nullptr),
      m_options(options),
      m_entry(nullptr) {}

// Joins the source's group and shares its lock bytes, but takes neither its handle nor its path.
// The copy has to call OpenZip, which skips opening lock bytes for a copy and gives it a handle
// with its own position.
l_ZEPSysZipFile::l_ZEPSysZipFile(const l_ZEPSysZipFile& source)
    : QVNSysZipFile(),
      m_state(LZEPZIP_STATE_COPY),
      m_mode(-1),
      m_handle(nullptr),
      m_shared(source.m_shared),
      m_buffer(nullptr),
      m_openFlags(0),
      m_lockBytes(nullptr),
      m_options(0),
      m_entry(nullptr) {
  // The write lock keeps the source from releasing its lock bytes in Close, which holds this lock
  // for reading, before the copy has added its own reference.
  m_shared->resourceLock.WriteLock();
  m_shared->tableLock.ReadLock();
  ++m_shared->copies;
  m_lockBytes = source.m_lockBytes;
  if (m_lockBytes != nullptr) m_lockBytes->AddRef();
  m_buffer = source.m_buffer;
  // The lock file stays its holder's: a copy never releases it.
  m_openFlags = source.m_openFlags & ~LZEPZIP_OPEN_LOCKHELD;
  m_options = source.m_options;
  m_mode = source.m_mode;
  m_shared->tableLock.ReadUnlock();
  m_shared->resourceLock.WriteUnlock();
}

l_ZEPSysZipFile::~l_ZEPSysZipFile() {
  // A copy gives up only what it holds itself: its entry, its handle, its reference to the lock
  // bytes and its place in the group. Uploading, the temporary copy and the lock file are left to
  // the original.
  if (IsCopy()) {
    DropReadEntry();
    if (m_handle != nullptr) {
      if (ReadingMode()) {
        unzClose(static_cast<unzFile>(m_handle));
      } else {
        ZEPZipDiscardPendingEntry(m_handle);
        ZEPZipCloseArchive(m_handle, nullptr);
      }
      m_handle = nullptr;
    }
    if (m_lockBytes != nullptr) m_lockBytes->Release();
    m_lockBytes = nullptr;
    LeaveGroup();
    return;
  }
  // Close also covers a half-finished open, where a table, lock bytes or a lock file exist without
  // a handle.
  if (m_handle != nullptr || m_lockBytes != nullptr || m_shared->table != nullptr ||
      (m_openFlags & LZEPZIP_OPEN_LOCKHELD) != 0)
    Close(0);
  ReleaseLocks();
}

// Counts this object too: 1 means that it is alone in its group, and 0 that it has left it.
int l_ZEPSysZipFile::GetNbrCopies() const { return m_shared != nullptr ? m_shared->copies.load() : 0; }

// Leaves m_shared null, so a caller that goes on using the object must give it a new group, as
// Close and the opening methods do.
void l_ZEPSysZipFile::LeaveGroup() {
  if (m_shared == nullptr) return;
  l_ZEPSysZipFileShared* shared = m_shared;
  m_shared = nullptr;
  shared->resourceLock.WriteLock();
  // The result of the decrement is kept in a local, so exactly one leaving object sees 0 and frees
  // the group, however many leave at once.
  const int left = --shared->copies;
  // Unlocked before anything is freed, because the lock is itself part of the shared block.
  shared->resourceLock.WriteUnlock();
  if (left > 0) return;
  // The last of the group frees what the group shares.
  FreeTable(shared->table);
  shared->listed.clear();
  shared->byListed.clear();
  delete shared;
}

// Returns how many other objects remain in the group. It counts after Close, which may already
// have moved this object into a new group, where the answer is 0. Afterwards m_shared is null.
int l_ZEPSysZipFile::ReleaseLocks() {
  if (m_handle != nullptr) Close(0);
  if (m_shared == nullptr) return 0;
  m_shared->resourceLock.WriteLock();
  const int left = m_shared->copies - 1;
  m_shared->resourceLock.WriteUnlock();
  if (m_lockBytes != nullptr) {
    m_lockBytes->Release();
    m_lockBytes = nullptr;
  }
  LeaveGroup();
  return left;
}

// Also false for a closed object, whose mode is -1, so callers test m_handle as well before they
// take the object to be writing.
bool l_ZEPSysZipFile::ReadingMode() const { return m_mode == ZEPZIP_MODE_READ || m_mode == ZEPZIP_MODE_READSHARED; }

// Abandons the open entry without the content check that CloseFileInZip makes. It must come before
// the handle is closed or moved to another entry.
void l_ZEPSysZipFile::DropReadEntry() {
  if (m_entry == nullptr) return;
  if (m_handle != nullptr) unzCloseCurrentFile(static_cast<unzFile>(m_handle));
  delete m_entry;
  m_entry = nullptr;
  m_state &= ~LZEPZIP_STATE_READING;
}

// ---- opening ----

HRESULT l_ZEPSysZipFile::OpenZip(QVNSysMultiBuffer* buffer, ZEPSysZipOpenMode mode) { return OpenZip(buffer, mode, 0); }

// Opens in three steps: lock bytes, browsing table, then the minizip handle. For a copy the first
// step does nothing and the second finds the group's table, so it mostly costs a new handle. A
// failure in any step closes what the earlier ones opened.
HRESULT l_ZEPSysZipFile::OpenZip(QVNSysMultiBuffer* buffer, ZEPSysZipOpenMode mode, DWORD options) {
  HRESULT hr = Internal_OpenILBForZip(buffer, mode, options);
  if (SUCCEEDED(hr)) hr = Internal_Check_Build_Table();
  if (SUCCEEDED(hr)) hr = Internal_OpenZipOnILB(options);
  if (FAILED(hr)) Close(0);
  return hr;
}

HRESULT l_ZEPSysZipFile::OpenZip(const QVNSysPath& path, ZEPSysZipOpenMode mode, DWORD options) {
  HRESULT hr = Internal_OpenILBForZip(path, mode, options);
  if (SUCCEEDED(hr)) hr = Internal_Check_Build_Table();
  if (SUCCEEDED(hr)) hr = Internal_OpenZipOnILB(options);
  if (FAILED(hr)) Close(0);
  return hr;
}

HRESULT l_ZEPSysZipFile::Internal_OpenILBForZip(QVNSysMultiBuffer* buffer, ZEPSysZipOpenMode mode, DWORD options) {
  // A copy already received the lock bytes, mode and buffer in its constructor.
  if (IsCopy()) return S_OK;
  if (buffer == nullptr) return ZEPSYS_E_INVALIDPARAM;
  if (m_handle != nullptr || m_lockBytes != nullptr) Close(0);
  // A group still used by copies of an earlier archive is theirs.
  if (m_shared->copies > 1 || m_shared->table != nullptr) {
    LeaveGroup();
    m_shared = new l_ZEPSysZipFileShared;
  }
  m_mode = mode;
  // Kept without AddRef. The pointer serves as the sign of an in-memory archive, which Close and
  // OpenFileInZip test for.
  m_buffer = buffer;
  ZEPSTGM word = 0;
  int create = 0;
  BuildModes(mode, &word, &create);
  if ((options & ZEPZIP_OPTION_ZIP64_MASK) != 0) word |= ZEPSTGM_LARGEFILE;
  // Taken only now, because the mutex belongs to the group and the group may just have been
  // replaced.
  ZEPMutexLocker guard(m_shared->mutex);
  return OpenBufferLockBytes(m_lockBytes, buffer, word, static_cast<DWORD>(create));
}

HRESULT l_ZEPSysZipFile::Internal_OpenILBForZip(const QVNSysPath& path, ZEPSysZipOpenMode mode, DWORD options) {
  if (IsCopy()) return S_OK;
  if (path.IsEmpty()) return ZEPSYS_E_INVALIDPARAM;
  // Closing with 0 also gives up a held lock file. On the way through SwitchMode the object is
  // already closed here, so this is skipped and the lock stays.
  if (m_handle != nullptr || m_lockBytes != nullptr) Close(0);
  if (m_shared->copies > 1 || m_shared->table != nullptr) {
    LeaveGroup();
    m_shared = new l_ZEPSysZipFileShared;
  }
  m_buffer = nullptr;
  const bool local = path.getType() != QVN_PATHTYPE_HTTP && path.getType() != QVN_PATHTYPE_HTTPS;

  // The lock file sits beside the archive: a.zip is locked by a.zip.lock. An http or https archive
  // has none, and the empty path then makes a lock kept from another archive be released below.
  const std::string lockPath = local ? path.GetSystemPath() + ".lock" : std::string();
  // A lock file kept across a mode switch belongs to this path only.
  if ((m_openFlags & LZEPZIP_OPEN_LOCKHELD) != 0 && lockPath != m_lockFilePath) {
    ZEPZipLockFileRelease(m_lockFilePath, m_lockFile);
    m_openFlags &= ~LZEPZIP_OPEN_LOCKHELD;
    m_lockFilePath.clear();
  }

  if (local) {
    if (mode == QVNSYSZIP_MODE_LOCKED) {
      if ((m_openFlags & LZEPZIP_OPEN_LOCKHELD) == 0) {
        // Taken before the archive is looked at, so that two locked opens
        // of a missing archive cannot both create it.
        HRESULT hr = ZEPZipLockFileAcquire(lockPath, m_lockFile);
        if (FAILED(hr)) return hr;
        m_openFlags |= LZEPZIP_OPEN_LOCKHELD;
        m_lockFilePath = lockPath;
      }
    } else if ((mode == ZEPZIP_MODE_READ || mode == ZEPZIP_MODE_READSHARED) &&
               (m_openFlags & LZEPZIP_OPEN_LOCKHELD) == 0 && ZEPZipLockFileHeld(lockPath)) {
      // Someone else holds the archive. A lock held by this object does not lead here, so
      // SwitchMode can reopen its own locked archive for reading.
      return STG_E_INUSE;
    }
  }

  // The two special modes are reduced to plain ones: a private copy is read shared, and a locked
  // archive is read shared when it exists and created when it does not.
  ZEPSysZipOpenMode effective = mode;
  if (mode == QVNSYSZIP_MODE_PRIVATECOPY) effective = ZEPZIP_MODE_READSHARED;
  if (mode == QVNSYSZIP_MODE_LOCKED) effective = path.Exists() ? ZEPZIP_MODE_READSHARED : ZEPZIP_MODE_CREATE;
  m_mode = effective;
  ZEPSTGM word = 0;
  int create = 0;
  BuildModes(effective, &word, &create);
  if ((options & ZEPZIP_OPTION_ZIP64_MASK) != 0) word |= ZEPSTGM_LARGEFILE;

  // On a failure from here on, the caller's Close(0) cleans up whatever m_openFlags says is held.
  m_path = path;
  if (local && mode == QVNSYSZIP_MODE_PRIVATECOPY) {
    QVNSysPath copy;
    HRESULT hr = QVNSysPath::GetTempFilePath(copy, ZEPUnicodeString("QVNSysZipFile"));
    if (FAILED(hr)) return hr;
    hr = QVNSysFCopy(path, copy, 1);
    if (FAILED(hr)) {
      // Removed here because the private-copy flag is not set yet, so Close would leave a partly
      // written temporary file behind.
      copy.Remove();
      return hr;
    }
    // The flag and m_path change together once the copy is complete. Close deletes m_path when it
    // sees this flag, so setting it while m_path still named the original would delete the
    // caller's archive.
    m_openFlags |= LZEPZIP_OPEN_PRIVATECOPY;
    m_path = copy;
  } else if (local && mode == QVNSYSZIP_MODE_LOCKED && effective == ZEPZIP_MODE_READSHARED && !path.CanWrite()) {
    // A locked archive starts out in a reading mode, so missing write permission would otherwise
    // show only at a later switch to writing.
    return QVNSYSZIP_E_ACCESSDENIED;
  }

  ZEPMutexLocker guard(m_shared->mutex);
  return OpenArchiveLockBytes(m_lockBytes, m_path, word, static_cast<DWORD>(create));
}

HRESULT l_ZEPSysZipFile::Internal_Check_Build_Table() {
  m_shared->tableLock.ReadLock();
  const bool present = m_shared->table != nullptr;
  m_shared->tableLock.ReadUnlock();
  // Copies take this way out: they work with the table that the original built.
  if (present) return S_OK;
  // A new archive has no directory to read, so it starts with an empty table that fills as entries
  // are opened or added.
  if (m_mode == ZEPZIP_MODE_CREATE) {
    m_shared->tableLock.WriteLock();
    // Tested again, because another thread may have made the table between the read lock and the
    // write lock.
    if (m_shared->table == nullptr)
      m_shared->table = new (std::nothrow) ZEPSysSimpleHashTable(kTableBuckets, &ZipInfo::Hash, &ZipInfo::Compare);
    const bool made = m_shared->table != nullptr;
    m_shared->tableLock.WriteUnlock();
    return made ? S_OK : ZEPSYS_E_OUTOFMEMORY;
  }
  // Entries that share bytes or reach outside the archive are refused
  // before anything is listed or read.
  HRESULT hr = ZEPZipCheckLayout(m_lockBytes);
  if (FAILED(hr)) return hr;
  // A temporary reader on the same lock bytes does the walk, since the object's own handle is
  // opened only after this step. In adding mode this is also how the existing names become known.
  void* reader = nullptr;
  hr = OpenForUnzip(&reader, m_lockBytes);
  if (FAILED(hr)) return hr;
  hr = BuildBrowsingTable(reader);
  HRESULT closed = CloseUnzFile(reader);
  return FAILED(hr) ? hr : closed;
}

HRESULT l_ZEPSysZipFile::BuildBrowsingTable(void* readHandle) {
  if (readHandle == nullptr) return E_FAIL;
  ZEPResourceLock& lock = m_shared->tableLock;
  lock.ReadLock();
  if (m_shared->table != nullptr) {
    lock.ReadUnlock();
    return S_OK;
  }
  // The read lock is given up before the write lock is taken, which leaves a moment for another
  // thread and makes the second test below necessary.
  lock.ReadUnlock();
  lock.WriteLock();
  // Another thread may have built it meanwhile.
  if (m_shared->table != nullptr) {
    lock.WriteUnlock();
    return S_OK;
  }
  FieldBuffers fields;
  auto* table = new (std::nothrow) ZEPSysSimpleHashTable(kTableBuckets, &ZipInfo::Hash, &ZipInfo::Compare);
  if (table == nullptr || !fields.ok()) {
    delete table;
    lock.WriteUnlock();
    return ZEPSYS_E_OUTOFMEMORY;
  }
  int rc = unzGoToFirstFile_w(readHandle);
  // An archive without entries ends its list right here. That is no error: the loop does not run
  // and an empty table is published.
  if (rc != UNZ_OK && rc != UNZ_END_OF_LIST_OF_FILE) {
    delete table;
    lock.WriteUnlock();
    return ZEPSYS_E_INVALIDDATA;
  }
  HRESULT status = S_OK;
  bool unicodePaths = false;
  std::unordered_map<const ZipInfo*, std::u16string> listed;
  std::unordered_map<std::u16string, const ZipInfo*> byListed;
  // A later entry of a listed name takes the name over.
  auto forget = [&](const ZipInfo* record) {
    auto it = listed.find(record);
    if (it == listed.end()) return;
    auto named = byListed.find(it->second);
    if (named != byListed.end() && named->second == record) byListed.erase(named);
    listed.erase(it);
  };
  while (rc == UNZ_OK) {
    unz_file_info64 info;
    rc = unzGetCurrentFileInfo_w(readHandle, &info, fields.name.get(), kMaxField, fields.extra.get(), kMaxField,
                                 nullptr, 0);
    if (rc != UNZ_OK) break;
    // Has to come before info is copied into the record, as the listing takes its sizes from
    // there.
    ZEPZipFixZip64Sizes(info, fields.extra.get(), info.size_file_extra);
    if (!unicodePaths && HasUnicodePath(fields.extra.get(), info.size_file_extra)) unicodePaths = true;
    const int nameLength = static_cast<int>(info.size_filename < kMaxField ? info.size_filename : kMaxField);
    ZipInfo* record = new (std::nothrow) ZipInfo(fields.name.get(), nameLength);
    if (record != nullptr && (record->m_info == nullptr || record->m_name == nullptr)) {
      delete record;
      record = nullptr;
    }
    // The position lets a later open or extraction jump straight to the entry instead of walking
    // the directory again.
    if (record != nullptr) record->m_position = new (std::nothrow) unz64_file_pos;
    if (record == nullptr || record->m_position == nullptr ||
        unzGetFilePos_w(readHandle, record->m_position) != UNZ_OK) {
      delete record;
      status = ZEPSYS_E_OUTOFMEMORY;
    } else {
      *record->m_info = info;
      record->m_info->size_filename = static_cast<uLong>(nameLength);
      // Insert gives 1 for a new name and 0 when an equal one is already in the table; anything
      // else is treated as an error.
      int inserted = table->Insert(record);
      if (inserted == 0) {
        // A later entry of the same name replaces the earlier one.
        ZipInfo* earlier = static_cast<ZipInfo*>(table->Remove(record));
        // Comes before the delete, because both maps still point to the earlier record.
        forget(earlier);
        delete earlier;
        inserted = table->Insert(record);
      }
      if (inserted != 1) {
        delete record;
        status = E_UNEXPECTED;
      } else {
        ZEPUnicodeString name;
        const int extraLength = static_cast<int>(info.size_file_extra < kMaxField ? info.size_file_extra : kMaxField);
        if (SUCCEEDED(DecodeEntryName(name, nullptr, info.flag, record->m_name, nameLength, extraLength,
                                      fields.extra.get(), info.version))) {
          // Two different stored names can decode to the same listed name. The later entry then
          // owns that name, and the earlier record stays in the table without a listed one, so
          // BrowseZip decodes its name anew. A name that fails to decode ends up the same way.
          auto& earlier = byListed[name.str()];
          if (earlier != nullptr) listed.erase(earlier);
          earlier = record;
          listed[record] = name.str();
        }
      }
    }
    rc = unzGoToNextFile_w(readHandle);
  }
  // The walk has to end at the regular end of the list. Stopping anywhere else discards all
  // records, so a damaged directory is not listed in part.
  if (rc != UNZ_END_OF_LIST_OF_FILE) {
    FreeTable(table);
    lock.WriteUnlock();
    return ZEPSYS_E_INVALIDDATA;
  }
  // Everything was built in locals and reaches the group only here, under the write lock. A record
  // that failed earlier does not prevent this, but its error comes back in status and makes
  // OpenZip close the archive.
  m_shared->table = table;
  m_shared->unicodePaths = unicodePaths;
  m_shared->listed.swap(listed);
  m_shared->byListed.swap(byListed);
  lock.WriteUnlock();
  return status;
}

// Empties the table and both maps under one write lock, so no reader can follow a map entry to a
// deleted record.
HRESULT l_ZEPSysZipFile::InternalClearBrowsingTable() {
  m_shared->tableLock.WriteLock();
  FreeTable(m_shared->table);
  m_shared->listed.clear();
  m_shared->byListed.clear();
  m_shared->tableLock.WriteUnlock();
  return S_OK;
}

HRESULT l_ZEPSysZipFile::Internal_OpenZipOnILB(DWORD options) {
  options = With3MF(options);
  int error = 0;
  HRESULT streamResult = S_OK;
  void* handle = nullptr;
  if (m_lockBytes == nullptr) return ZEPSYS_E_INVALIDPARAM;
  if (ReadingMode()) {
    handle = ZEPUnzOpenOnLockBytes(m_lockBytes, &error, &streamResult);
  } else if (m_mode == ZEPZIP_MODE_CREATE || m_mode == ZEPZIP_MODE_ADD) {
    handle = ZEPZipOpenOnLockBytes(m_lockBytes, m_mode, static_cast<int>(options & ZEPZIP_OPTION_ZIP64_MASK), &error,
                                   &streamResult);
  } else {
    // An unknown mode takes the same failure path as a handle that could not be opened.
    error = ZEPZIP_R_PARAMERROR;
  }
  if (handle == nullptr) {
    // Dropping the lock bytes here also means that the Close following a failed open finds nothing
    // to flush or upload.
    m_lockBytes->Release();
    m_lockBytes = nullptr;
    return ZEPZipOpenFailure(error, streamResult);
  }
  if (!ReadingMode()) ZEPZipTrackArchive(handle, m_lockBytes);
  m_handle = handle;
  // Stored with the UTF-8 bit that With3MF may have added; the names of later look-ups and
  // additions are built from these options.
  m_options = options;
  return S_OK;
}

// ---- closing ----

HRESULT l_ZEPSysZipFile::Close(DWORD flags) {
  // Every step below runs even after a failure, and the first failure is the one returned.
  HRESULT first = S_OK;
  auto note = [&first](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  };
  DropReadEntry();
  if (m_handle != nullptr) {
    int rc;
    if (ReadingMode()) {
      rc = unzClose(static_cast<unzFile>(m_handle));
    } else {
      ZEPZipDiscardPendingEntry(m_handle);
      // The failure of the underlying stream is noted before minizip's own code, so the more
      // specific error wins.
      HRESULT failure = S_OK;
      rc = ZEPZipCloseArchive(m_handle, &failure);
      note(failure);
    }
    m_handle = nullptr;
    note(ZEPZipResult(rc));
  }
  // Clears the entry flags and the level but keeps the mark of a copy, which the next line and the
  // destructor rely on.
  m_state &= LZEPZIP_STATE_COPY;
  // A copy stays in its group and keeps its lock bytes, so it can be opened again; its destructor
  // gives both up.
  if (IsCopy()) return first;

  // Keeps a new copy from joining while the lock bytes are being released, as the copy constructor
  // needs this lock for writing.
  m_shared->resourceLock.ReadLock();
  if (m_lockBytes != nullptr) {
    ZEPMutexLocker guard(m_shared->mutex);
    const bool writing = m_mode == ZEPZIP_MODE_CREATE || m_mode == ZEPZIP_MODE_ADD;
    // Buffered file lock bytes write their window out when released, where
    // a failure could no longer be told: flushed here instead.
    if (writing && m_buffer == nullptr) note(m_lockBytes->Flush());
    if (m_buffer != nullptr) {
      m_lockBytes->Release();
      m_lockBytes = nullptr;
    } else {
      const int type = m_path.getType();
      // An archive that was only read is not sent back to its URL.
      const bool upload = writing && (type == QVN_PATHTYPE_HTTP || type == QVN_PATHTYPE_HTTPS);
      const std::string url = upload ? m_path.GetSystemPath() : std::string();
      note(CloseArchiveLockBytes(m_lockBytes, upload ? url.c_str() : nullptr));
    }
  }
  m_shared->resourceLock.ReadUnlock();

  if ((m_openFlags & LZEPZIP_OPEN_PRIVATECOPY) != 0) {
    // Comes after the lock bytes are released, so the temporary file is no longer open when it is
    // deleted.
    note(m_path.Remove());
    m_openFlags &= ~LZEPZIP_OPEN_PRIVATECOPY;
  }
  // The lock file goes after the content has been flushed, so the next holder finds a finished
  // archive. SwitchMode passes the flag that keeps it across the reopening.
  if ((m_openFlags & LZEPZIP_OPEN_LOCKHELD) != 0 && (flags & QVNSYSZIP_CLOSE_KEEPLOCK) == 0) {
    note(ZEPZipLockFileRelease(m_lockFilePath, m_lockFile));
    m_openFlags &= ~LZEPZIP_OPEN_LOCKHELD;
    m_lockFilePath.clear();
  }

  // The table goes with the archive; copies still reading it keep their
  // group (and its table), this object starts a new one.
  if (m_shared->copies <= 1) {
    InternalClearBrowsingTable();
  } else {
    LeaveGroup();
    m_shared = new l_ZEPSysZipFileShared;
  }
  // Reset last, since the steps above still need the mode to tell writing from reading. m_path
  // keeps its value.
  m_mode = -1;
  m_buffer = nullptr;
  return first;
}

// ---- listing ----

HRESULT l_ZEPSysZipFile::BrowseZip(ZEPUnicodeString*& names, int& count, ULONGLONG** uncompressedSizes,
                                   ULONGLONG** compressedSizes, int64_t** times) {
  if (m_handle == nullptr || !ReadingMode()) return QVNSYSZIP_E_NOTALLOWED;
  ZEPResourceLock& lock = m_shared->tableLock;
  lock.ReadLock();
  ZEPSysSimpleHashTable* table = m_shared->table;
  const int n = table != nullptr ? table->Size() : 0;
  // An empty archive succeeds without touching the caller's variables, so they have to be
  // initialised beforehand. The other forms of BrowseZip recognise this case by their texts still
  // being null.
  if (n <= 0) {
    lock.ReadUnlock();
    return S_OK;
  }
  std::unique_ptr<ZEPUnicodeString[]> outNames(new (std::nothrow) ZEPUnicodeString[n]);
  // A null array means either not asked for or not allocated, which is why the test below pairs
  // each array with its request.
  std::unique_ptr<ULONGLONG[]> outUncompressed(uncompressedSizes ? new (std::nothrow) ULONGLONG[n] : nullptr);
  std::unique_ptr<ULONGLONG[]> outCompressed(compressedSizes ? new (std::nothrow) ULONGLONG[n] : nullptr);
  std::unique_ptr<int64_t[]> outTimes(times ? new (std::nothrow) int64_t[n] : nullptr);
  if (!outNames || (uncompressedSizes && !outUncompressed) || (compressedSizes && !outCompressed) ||
      (times && !outTimes)) {
    lock.ReadUnlock();
    return ZEPSYS_E_OUTOFMEMORY;
  }
  // Each entry's name is decoded with its own extra field, read through a
  // handle of this listing (the object's own handle keeps its place).
  void* extraReader = nullptr;
  // Set at the first attempt, so a reader that cannot be opened is tried once and not again for
  // each entry.
  bool extraReaderTried = false;
  std::unique_ptr<BYTE[]> extra;
  DosTimes dosTimes;
  for (int i = 0; i < n; ++i) {
    const ZipInfo* r = static_cast<const ZipInfo*>(table->Get(i));
    const unz_file_info64& info = *r->m_info;
    if (outUncompressed) outUncompressed[i] = info.uncompressed_size;
    if (outCompressed) outCompressed[i] = info.compressed_size;
    if (outTimes) outTimes[i] = dosTimes.Convert(info.tmu_date);
    auto known = m_shared->listed.find(r);
    if (known != m_shared->listed.end()) {
      outNames[i] = ZEPUnicodeString(known->second);
      continue;
    }
    const BYTE* extraBytes = nullptr;
    int extraLength = 0;
    // The extra field is read only where it can change the name: some entry carries a Unicode
    // path, this one is not flagged as UTF-8, and it has an extra field at all.
    if (m_shared->unicodePaths && (info.flag & ZEPZIP_FLAG_UTF8) == 0 && info.size_file_extra > 0 &&
        r->m_position != nullptr) {
      if (!extraReaderTried) {
        extraReaderTried = true;
        extra.reset(new (std::nothrow) BYTE[kMaxField]);
        if (!extra || FAILED(OpenForUnzip(&extraReader, m_lockBytes))) extraReader = nullptr;
      }
      unz_file_info64 own;
      if (extraReader != nullptr && unzGoToFilePos64(static_cast<unzFile>(extraReader), r->m_position) == UNZ_OK &&
          unzGetCurrentFileInfo64(static_cast<unzFile>(extraReader), &own, nullptr, 0, extra.get(), kMaxField, nullptr,
                                  0) == UNZ_OK) {
        // Set only after all reads succeeded; otherwise the name is decoded from its stored bytes
        // alone.
        extraBytes = extra.get();
        extraLength = static_cast<int>(own.size_file_extra < kMaxField ? own.size_file_extra : kMaxField);
      }
    }
    DecodeEntryName(outNames[i], nullptr, info.flag, r->m_name, static_cast<int>(info.size_filename),
                    extraBytes != nullptr ? extraLength : 0, extraBytes, info.version);
  }
  lock.ReadUnlock();
  if (extraReader != nullptr) CloseUnzFile(extraReader);
  // The results are handed over only after everything has succeeded. The arrays come from new[],
  // and the caller owns them.
  count = n;
  names = outNames.release();
  if (uncompressedSizes) *uncompressedSizes = outUncompressed.release();
  if (compressedSizes) *compressedSizes = outCompressed.release();
  if (times) *times = outTimes.release();
  return S_OK;
}

namespace {

// The text forms of the listing: new NUL-terminated texts, in the caller's
// array when given, else in a new one.
template <class Char, class Fill>
HRESULT ConvertNames(ZEPUnicodeString* texts, int n, Char**& names, Fill fill) {
  // A caller's own array must have room for n pointers; its size is not known here.
  Char** out = names;
  std::unique_ptr<Char*[]> made;
  if (out == nullptr) {
    made.reset(new (std::nothrow) Char*[n]);
    if (!made) return ZEPSYS_E_OUTOFMEMORY;
    out = made.get();
  }
  for (int i = 0; i < n; ++i) {
    out[i] = fill(texts[i]);
    if (out[i] == nullptr) {
      // Takes back the texts made so far and leaves null in their places, so a caller's array
      // holds no dangling pointers after a failure.
      for (int j = 0; j < i; ++j) {
        delete[] out[j];
        out[j] = nullptr;
      }
      return ZEPSYS_E_OUTOFMEMORY;
    }
  }
  if (made) names = made.release();
  return S_OK;
}

}  // namespace

HRESULT l_ZEPSysZipFile::BrowseZip(WCHAR**& names, int& count, ULONGLONG** uncompressedSizes,
                                   ULONGLONG** compressedSizes, int64_t** times) {
  ZEPUnicodeString* texts = nullptr;
  int n = 0;
  HRESULT hr = BrowseZip(texts, n, uncompressedSizes, compressedSizes, times);
  // Leaves early for an empty archive as well, where no texts were made and names and count stay
  // as they were.
  if (FAILED(hr) || texts == nullptr) return hr;
  hr = ConvertNames<WCHAR>(texts, n, names, [](const ZEPUnicodeString& t) -> WCHAR* {
    // The length does not include a terminator, so one more unit is allocated and set to 0 by
    // hand.
    WCHAR* s = new (std::nothrow) WCHAR[static_cast<size_t>(t.GetLength()) + 1];
    if (s != nullptr) {
      std::memcpy(s, t.c_str(), sizeof(WCHAR) * static_cast<size_t>(t.GetLength()));
      s[t.GetLength()] = 0;
    }
    return s;
  });
  delete[] texts;
  if (SUCCEEDED(hr)) count = n;
  return hr;
}

HRESULT l_ZEPSysZipFile::BrowseZip(wchar_t**& names, int& count, ULONGLONG** uncompressedSizes,
                                   ULONGLONG** compressedSizes, int64_t** times) {
  ZEPUnicodeString* texts = nullptr;
  int n = 0;
  HRESULT hr = BrowseZip(texts, n, uncompressedSizes, compressedSizes, times);
  if (FAILED(hr) || texts == nullptr) return hr;
  hr = ConvertNames<wchar_t>(texts, n, names, [](const ZEPUnicodeString& t) -> wchar_t* {
    const int size = t.GetWCharSize();
    wchar_t* s = new (std::nothrow) wchar_t[size > 0 ? size : 1];
    // A name that cannot be converted becomes an empty text, so one bad name does not fail the
    // whole listing.
    if (s != nullptr && t.ConvertToWChar(s, size > 0 ? size : 1) < 0) s[0] = 0;
    return s;
  });
  delete[] texts;
  if (SUCCEEDED(hr)) count = n;
  return hr;
}

HRESULT l_ZEPSysZipFile::BrowseZip(ZEPBwkUnicodeString*& names, int& count, ULONGLONG** uncompressedSizes,
                                   ULONGLONG** compressedSizes, int64_t** times) {
  ZEPUnicodeString* texts = nullptr;
  int n = 0;
  HRESULT hr = BrowseZip(texts, n, uncompressedSizes, compressedSizes, times);
  if (FAILED(hr) || texts == nullptr) return hr;
  std::unique_ptr<ZEPBwkUnicodeString[]> out(new (std::nothrow) ZEPBwkUnicodeString[n]);
  if (!out) {
    delete[] texts;
    return ZEPSYS_E_OUTOFMEMORY;
  }
  for (int i = 0; i < n; ++i) QVN::Copy(out[i], texts[i]);
  delete[] texts;
  names = out.release();
  count = n;
  return S_OK;
}

// ---- entries by name ----

HRESULT l_ZEPSysZipFile::LookUp(const WCHAR* name, char** rawName, unz64_file_pos_s* position, bool* found) {
  *found = false;
  *rawName = nullptr;
  // In UTF-8 mode only the UTF-8 form; otherwise the narrow form, then the
  // UTF-8 one (which differs by its '/' separators).
  const DWORD narrow = m_options & ~ZEPZIP_OPTION_UTF8_MASK;
  // Index 0 is the narrow form and index 1 the UTF-8 one. UTF-8 mode starts the loop at 1 and so
  // skips the narrow form.
  const DWORD forms[2] = {narrow, narrow | ZEPZIP_OPTION_UTF8};
  std::string previous;
  for (int f = Utf8Options(m_options) ? 1 : 0; f < 2; ++f) {
    ZEPUnicodeString text(name);
    char* stored = nullptr;
    HRESULT hr = BuildName(&text, nullptr, &stored, 0, forms[f]);
    if (FAILED(hr)) return hr;
    std::unique_ptr<char, decltype(&std::free)> guard(stored, &std::free);
    // Both forms came out the same, so a second look-up would miss again.
    if (f == 1 && previous == stored) break;
    previous = stored;
    // A record built from the name alone serves as the search key, since the table compares
    // ZipInfo objects.
    ZipInfo probe(stored, static_cast<int>(std::strlen(stored)));
    if (probe.m_info == nullptr || probe.m_name == nullptr) return ZEPSYS_E_OUTOFMEMORY;
    m_shared->tableLock.ReadLock();
    const ZipInfo* hit =
        m_shared->table != nullptr ? static_cast<const ZipInfo*>(m_shared->table->Locate(&probe)) : nullptr;
    if (hit != nullptr) {
      *found = true;
      // Records entered while writing have no position. The position is copied under the lock,
      // because the record may be deleted once it is released.
      if (hit->m_position != nullptr)
        *position = *hit->m_position;
      else
        std::memset(position, 0, sizeof *position);
    }
    m_shared->tableLock.ReadUnlock();
    if (*found) {
      *rawName = guard.release();
      return S_OK;
    }
  }
  // Then the names as listed ('\\' standing for '/' as well).
  std::string raw;
  // Not finding the name is no failure: the result is S_OK with *found false, and the caller
  // chooses the error.
  if (!FindListed(ZEPUnicodeString(name), position, &raw)) return S_OK;
  *rawName = static_cast<char*>(std::malloc(raw.size() + 1));
  if (*rawName == nullptr) return ZEPSYS_E_OUTOFMEMORY;
  std::memcpy(*rawName, raw.c_str(), raw.size() + 1);
  *found = true;
  return S_OK;
}

bool l_ZEPSysZipFile::FindListed(const ZEPUnicodeString& name, unz64_file_pos_s* position, std::string* rawName) {
  std::u16string text = name.str();
  const ZipInfo* hit = nullptr;
  m_shared->tableLock.ReadLock();
  for (int pass = 0; pass < 2 && hit == nullptr; ++pass) {
    if (pass == 1) {
      bool changed = false;
      for (char16_t& c : text)
        if (c == u'\\') c = u'/', changed = true;
      // Without a backslash the second pass would only repeat the first.
      if (!changed) break;
    }
    auto it = m_shared->byListed.find(text);
    if (it != m_shared->byListed.end() && it->second->m_position != nullptr) hit = it->second;
  }
  if (hit != nullptr) {
    *position = *hit->m_position;
    if (rawName != nullptr) rawName->assign(hit->m_name, hit->m_info->size_filename);
  }
  m_shared->tableLock.ReadUnlock();
  return hit != nullptr;
}

HRESULT l_ZEPSysZipFile::OpenFileInZip(const WCHAR* name, int level, unsigned long flagBase) {
  if (m_handle == nullptr || name == nullptr) return ZEPSYS_E_INVALIDPARAM;
  if (ReadingMode()) {
    char* raw = nullptr;
    unz64_file_pos position;
    bool found = false;
    HRESULT hr = LookUp(name, &raw, &position, &found);
    // LookUp returns malloc memory on both of its successful ways, so free is the matching release
    // on every path out of here.
    std::unique_ptr<char, decltype(&std::free)> guard(raw, &std::free);
    if (FAILED(hr)) return hr;
    if (!found) return QVNSYSZIP_E_NOTFOUND;
    return Internal_OpenFileInZipAtPosition(raw, &position, level, flagBase);
  }
  // Writing: the stored name in the object's own form.
  ZEPUnicodeString text(name);
  char* stored = nullptr;
  HRESULT hr = BuildName(&text, nullptr, &stored, 0, m_options);
  if (FAILED(hr)) return hr;
  std::unique_ptr<char, decltype(&std::free)> guard(stored, &std::free);
  ZipInfo probe(stored, static_cast<int>(std::strlen(stored)));
  if (probe.m_info == nullptr || probe.m_name == nullptr) return ZEPSYS_E_OUTOFMEMORY;
  m_shared->tableLock.ReadLock();
  const bool present = m_shared->table != nullptr && m_shared->table->Locate(&probe) != nullptr;
  m_shared->tableLock.ReadUnlock();
  // A second entry of the same name is refused while writing, whether it came from the existing
  // archive or was added through this table.
  if (present) return QVNSYSZIP_E_EXISTS;
  return Internal_OpenFileInZipAtPosition(stored, nullptr, level, flagBase);
}

// When reading, jumps to position and sets up an entry reader; when writing, starts a new entry
// called name and ignores position. In both cases m_state then records what is open, which the
// buffer and closing methods depend on.
HRESULT l_ZEPSysZipFile::Internal_OpenFileInZipAtPosition(const char* name, const unz64_file_pos_s* position, int level,
                                                          unsigned long flagBase) {
  if (m_handle == nullptr || name == nullptr) return ZEPSYS_E_INVALIDPARAM;
  if (ReadingMode()) {
    if (position == nullptr) return ZEPSYS_E_INVALIDPARAM;
    // The handle has a single current entry, so the previous one has to be closed before the jump.
    DropReadEntry();
    unzFile uf = static_cast<unzFile>(m_handle);
    unz64_file_pos at = *position;
    int rc = unzGoToFilePos64(uf, &at);
    if (rc != UNZ_OK) return ZipFailure(rc, ZEPSYS_E_INVALIDDATA);
    FieldBuffers fields;
    if (!fields.ok()) return ZEPSYS_E_OUTOFMEMORY;
    unz_file_info64 info;
    // The extra field is needed because the sizes of a Zip64 entry are kept there and not in the
    // 32-bit fields.
    rc = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, fields.extra.get(), kMaxField, nullptr, 0);
    if (rc != UNZ_OK) return ZipFailure(rc, ZEPSYS_E_INVALIDDATA);
    ZEPZipFixZip64Sizes(info, fields.extra.get(), info.size_file_extra);
    // The object has no password to give: encrypted entries stay closed.
    if ((info.flag & ZEPZIP_FLAG_ENCRYPTED) != 0) return ZEPSYS_E_CANTOPENENTRY;
    int method = 0, entryLevel = 0;
    // The 1 asks minizip for the raw, still compressed bytes; ZEPZipEntryReader does the
    // inflating.
    if (unzOpenCurrentFile3(uf, &method, &entryLevel, 1, nullptr) != UNZ_OK) return ZEPSYS_E_CANTOPENENTRY;
    std::unique_ptr<l_ZEPSysZipFileEntry> entry(new (std::nothrow) l_ZEPSysZipFileEntry);
    if (entry) {
      entry->size = info.uncompressed_size;
      entry->reader.reset(new (std::nothrow) ZEPZipEntryReader(uf, method, false, static_cast<ULONG>(info.crc),
                                                               info.uncompressed_size));
    }
    // Only stored (0) and deflated entries can be read. On any failure the minizip entry is closed
    // again, so the handle has none open while m_entry is null.
    if (!entry || !entry->reader || (method != 0 && method != Z_DEFLATED) || FAILED(entry->reader->Begin())) {
      unzCloseCurrentFile(uf);
      return ZEPSYS_E_CANTOPENENTRY;
    }
    m_entry = entry.release();
    m_state |= LZEPZIP_STATE_READING;
    return S_OK;
  }
  const ZEPUnicodeString text(name);
  HRESULT hr = OpenFileInZipW(m_handle, level, &text, flagBase, nullptr, m_options);
  if (FAILED(hr)) return hr;
  // The low four bits carry the level for AddBufferInZip: level 9 is kept as 9, and level -1 as
  // 15.
  m_state = (m_state & LZEPZIP_STATE_COPY) | LZEPZIP_STATE_WRITING | (static_cast<DWORD>(level) & 0xFu);
  // Entered without a position, just so that a second open of the same name is refused. The entry
  // is already open in the archive, so failing to record it does not fail the call.
  ZipInfo* record = new (std::nothrow) ZipInfo(name, static_cast<int>(std::strlen(name)));
  if (record == nullptr) return S_OK;
  m_shared->tableLock.WriteLock();
  if (m_shared->table == nullptr || m_shared->table->Insert(record) != 1) delete record;
  m_shared->tableLock.WriteUnlock();
  return S_OK;
}

HRESULT l_ZEPSysZipFile::OpenFileInZip(const WCHAR* name, int /*level*/, unsigned long /*flagBase*/,
                                       ZEPILockBytes2*& lockBytes) {
  lockBytes = nullptr;
  if (m_buffer != nullptr) return E_FAIL;
  // Two writers on one archive's bytes would corrupt it: entries are given
  // as lock bytes only while the archive is read.
  if (m_mode == ZEPZIP_MODE_CREATE || m_mode == ZEPZIP_MODE_ADD) return QVNSYSZIP_E_NOTALLOWED;
  // The copy has a handle of its own, so reading through the lock bytes does not move this
  // object's current entry.
  l_ZEPSysZipFile* copy = new (std::nothrow) l_ZEPSysZipFile(*this);
  if (copy == nullptr) return ZEPSYS_E_OUTOFMEMORY;
  HRESULT hr = copy->OpenZip(m_path, m_mode, 0);
  // The copy is passed on to the new lock bytes; if they cannot be allocated it is deleted here.
  ZEPSysZipLockBytes2* lb = new (std::nothrow) ZEPSysZipLockBytes2(copy, name);
  if (lb == nullptr) {
    delete copy;
    return FAILED(hr) ? hr : ZEPSYS_E_OUTOFMEMORY;
  }
  lockBytes = lb;
  return S_OK;
}

HRESULT l_ZEPSysZipFile::OpenFileInZip(const wchar_t* name, int level, unsigned long flagBase,
                                       ZEPILockBytes2*& lockBytes) {
  // Null is passed on as null instead of being wrapped in a string, so the WCHAR form decides what
  // to do with it.
  if (name == nullptr) return OpenFileInZip(static_cast<const WCHAR*>(nullptr), level, flagBase, lockBytes);
  ZEPUnicodeString text(name);
  return OpenFileInZip(text.c_str(), level, flagBase, lockBytes);
}
HRESULT l_ZEPSysZipFile::OpenFileInZip(const wchar_t* name, int level, unsigned long flagBase) {
  if (name == nullptr) return OpenFileInZip(static_cast<const WCHAR*>(nullptr), level, flagBase);
  ZEPUnicodeString text(name);
  return OpenFileInZip(text.c_str(), level, flagBase);
}
HRESULT l_ZEPSysZipFile::OpenFileInZip(const ZEPUnicodeString& name, int level, unsigned long flagBase,
                                       ZEPILockBytes2*& lockBytes) {
  return OpenFileInZip(name.c_str(), level, flagBase, lockBytes);
}
HRESULT l_ZEPSysZipFile::OpenFileInZip(const ZEPUnicodeString& name, int level, unsigned long flagBase) {
  return OpenFileInZip(name.c_str(), level, flagBase);
}
HRESULT l_ZEPSysZipFile::OpenFileInZip(const ZEPBwkUnicodeString& name, int level, unsigned long flagBase,
                                       ZEPILockBytes2*& lockBytes) {
  ZEPUnicodeString text;
  QVN::Copy(text, name);
  return OpenFileInZip(text, level, flagBase, lockBytes);
}
HRESULT l_ZEPSysZipFile::OpenFileInZip(const ZEPBwkUnicodeString& name, int level, unsigned long flagBase) {
  ZEPUnicodeString text;
  QVN::Copy(text, name);
  return OpenFileInZip(text, level, flagBase);
}

// ---- entry content ----

HRESULT l_ZEPSysZipFile::ReadBufferInZip(void* bytes, ULONGLONG size, ULONGLONG* read) {
  if (read != nullptr) *read = 0;
  if (m_handle == nullptr || !ReadingMode()) return QVNSYSZIP_E_NOTALLOWED;
  if (m_entry == nullptr) return QVNSYSZIP_E_NOTFOUND;
  if (bytes == nullptr && size > 0) return ZEPSYS_E_INVALIDPARAM;
  BYTE* out = static_cast<BYTE*>(bytes);
  ULONGLONG done = 0;
  // Goes on until the caller's block is full or the entry ends, so one call can take several
  // pieces. A 5 GiB request needs at least three, as one piece is at most 2 GiB - 1.
  while (done < size && !m_entry->ended) {
    const ULONGLONG want = size - done < kReadPiece ? size - done : kReadPiece;
    const int got = m_entry->reader->Next(out + done, static_cast<unsigned>(want));
    if (got < 0) {
      std::printf("error %d with zipfile in unzReadCurrentFile\n", got);
      // Bytes read before the error still count and are reported, so the caller can use that part
      // of its block.
      m_entry->delivered += done;
      if (read != nullptr) *read = done;
      if (got == ZEPZIP_R_ERRNO || got == ZEPZIP_R_SYSERRNO) return ZEPSysSystemError(E_FAIL);
      // The reader's codes are negative, so they read as failures when taken as an HRESULT.
      return static_cast<HRESULT>(got);
    }
    // Only a read of 0 bytes shows the end. Asking for exactly the entry's size does not set this,
    // which is why CloseFileInZip also compares delivered with size.
    if (got == 0) m_entry->ended = true;
    done += static_cast<ULONGLONG>(got);
  }
  m_entry->delivered += done;
  if (read != nullptr) *read = done;
  return S_OK;
}

HRESULT l_ZEPSysZipFile::GetCurrentEntrySize(ULONGLONG* size) const {
  if (size == nullptr) return ZEPSYS_E_INVALIDPARAM;
  if (m_entry == nullptr) return QVNSYSZIP_E_NOTFOUND;
  *size = m_entry->size;
  return S_OK;
}

HRESULT l_ZEPSysZipFile::AddBufferInZip(const void* bytes, ULONGLONG length) {
  if (m_handle == nullptr || ReadingMode() || (m_state & LZEPZIP_STATE_WRITING) == 0) return QVNSYSZIP_E_NOTALLOWED;
  // The level comes from the low bits that opening the entry stored, and the :: selects the free
  // function of the same name.
  return ::AddBufferInZip(m_handle, static_cast<int>(m_state & 0xFu), 0, bytes, length, nullptr);
}

HRESULT l_ZEPSysZipFile::CloseFileInZip() {
  if (m_handle == nullptr) return ZEPSYS_E_INVALIDPARAM;
  // A low byte below 0x10 holds no more than the level bits, so there is no open entry to close.
  if ((m_state & 0xFFu) < 0x10u) return QVNSYSZIP_E_NOTFOUND;
  HRESULT hr = S_OK;
  if (ReadingMode()) {
    int code = UNZ_OK;
    // Content read to its end (or to its stated size) is checked.
    if (m_entry != nullptr && (m_entry->ended || m_entry->delivered >= m_entry->size || m_entry->reader->Overrun()))
      code = m_entry->reader->CloseCode();
    // An entry left early, say after 10 of 100 bytes, skips the content check, because the
    // checksum covers the whole content. When both codes fail, the content's error wins over
    // minizip's.
    const int rc = unzCloseCurrentFile(static_cast<unzFile>(m_handle));
    if (code == UNZ_OK) code = rc;
    delete m_entry;
    m_entry = nullptr;
    hr = ZipFailure(code, S_OK);
  } else {
    hr = ::CloseFileInZip(m_handle, nullptr);
  }
  // The level bits go as well, so the next entry does not inherit them.
  m_state &= ~(LZEPZIP_STATE_WRITING | LZEPZIP_STATE_READING | 0xFu);
  return hr;
}

HRESULT l_ZEPSysZipFile::GetCurrentInfo(fz_info_s* info) {
  if (info == nullptr || m_handle == nullptr || !ReadingMode()) return E_FAIL;
  FieldBuffers fields;
  if (!fields.ok()) return E_FAIL;
  unz_file_info64 current;
  if (unzGetCurrentFileInfo64(static_cast<unzFile>(m_handle), &current, fields.name.get(), kMaxField,
                              fields.extra.get(), kMaxField, nullptr, 0) != UNZ_OK)
    return E_FAIL;
  ZEPZipFixZip64Sizes(current, fields.extra.get(), current.size_file_extra);
  // The result has 32-bit sizes, so larger ones are pinned instead of wrapping: 5 GiB is reported
  // as 0xFFFFFFFF.
  auto clamp = [](ULONGLONG v) { return static_cast<uint32_t>(v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v); };
  info->crc = static_cast<uint32_t>(current.crc);
  info->uncompressed_size = clamp(current.uncompressed_size);
  info->compressed_size = clamp(current.compressed_size);
  std::memset(info->name, 0, sizeof info->name);
  // A longer name is cut to leave the last byte free, which the memset above has already made the
  // terminator.
  const size_t length = current.size_filename < sizeof info->name - 1 ? current.size_filename : sizeof info->name - 1;
  std::memcpy(info->name, fields.name.get(), length);
  return S_OK;
}

// ---- adding ----

HRESULT l_ZEPSysZipFile::AddFile(const QVNSysPath* paths, int count, int level, const QVNSysPath* base,
                                 unsigned long flagBase) {
  if (m_handle == nullptr || ReadingMode()) return QVNSYSZIP_E_NOTALLOWED;
  // 1 is a success code that says there was nothing to do.
  if (count <= 0) return 1;
  if (paths == nullptr) return ZEPSYS_E_INVALIDPARAM;
  const bool utf8 = Utf8Options(m_options);
  ZEPUnicodeString baseText;
  if (base != nullptr) baseText = base->ToString();
  // Remembers the records this call has entered, so that a name clash can be undone. Adding a.txt,
  // b.txt and a.txt again fails at the third: the first two are taken out and nothing has been
  // written.
  std::vector<ZipInfo*> inserted;
  // Held until the files are in the archive, so no other thread sees the reserved names before the
  // add has finished.
  m_shared->tableLock.WriteLock();
  for (int i = 0; i < count && m_shared->table != nullptr; ++i) {
    // Paths the add skips (empty ones, directories outside UTF-8 mode)
    // take no name.
    if (paths[i].IsEmpty()) continue;
    const bool isDirectory = paths[i].IsDirectory();
    if (isDirectory && !utf8) continue;
    ZEPUnicodeString text = paths[i].ToString();
    char* stored = nullptr;
    if (FAILED(BuildName(&text, base != nullptr ? &baseText : nullptr, &stored, isDirectory ? 1 : 0, m_options)))
      break;  // the add reports it
    std::unique_ptr<char, decltype(&std::free)> guard(stored, &std::free);
    if (stored[0] == '\0') continue;
    ZipInfo* record = new (std::nothrow) ZipInfo(stored, static_cast<int>(std::strlen(stored)));
    // A record that could not be built counts as -1, which is neither entered nor a clash; the
    // file itself is still added.
    const int rc = record != nullptr && record->m_name != nullptr && record->m_info != nullptr
                       ? m_shared->table->Insert(record)
                       : -1;
    if (rc == 1) {
      inserted.push_back(record);
      continue;
    }
    delete record;
    if (rc == 0) {
      for (ZipInfo* mine : inserted) {
        m_shared->table->Remove(mine);
        delete mine;
      }
      m_shared->tableLock.WriteUnlock();
      return QVNSYSZIP_E_EXISTS;
    }
  }
  // Ends any entry state, so AddBufferInZip is refused until OpenFileInZip starts a new entry.
  m_state &= ~(LZEPZIP_STATE_WRITING | 0xFu);
  HRESULT hr = AddFileInZip(m_handle, level, base, flagBase, paths, count, nullptr, m_options);
  m_shared->tableLock.WriteUnlock();
  return hr;
}

HRESULT l_ZEPSysZipFile::AddDirectory(const QVNSysPath& directory, int level, const QVNSysPath* base,
                                      unsigned long flagBase) {
  if (m_handle == nullptr || ReadingMode()) return QVNSYSZIP_E_NOTALLOWED;
  // The entry state is dropped for the same reason as in AddFile.
  m_state &= ~(LZEPZIP_STATE_WRITING | 0xFu);
  return AddDirInZip(m_handle, level, base, flagBase, directory, nullptr, m_options);
}

// ---- extracting ----

HRESULT l_ZEPSysZipFile::ExtractAll(const QVNSysPath& destination, DWORD options, int* count) {
  if (m_handle == nullptr || !ReadingMode()) return QVNSYSZIP_E_NOTALLOWED;
  if (count != nullptr) *count = 0;
  // Two four-bit fields share the options: 0x12 means 1 for folders and 2 for overwriting.
  const int withFolders = static_cast<int>((options >> 4) & 0xFu);
  const int overwrite = static_cast<int>(options & 0xFu);
  ZEPMutexLocker guard(m_shared->mutex);
  // The walk moves the handle through all entries, so an entry open for reading cannot survive it.
  DropReadEntry();
  int rc = unzGoToFirstFile_w(m_handle);
  int last = 0;
  while (rc == UNZ_OK) {
    last = ExtractFileInZip(destination, m_handle, &withFolders, &overwrite, nullptr);
    // The first failing entry stops the extraction. *count then tells how many were extracted
    // before it, and their files stay.
    if (last < 0) return static_cast<HRESULT>(last);
    if (count != nullptr) ++*count;
    rc = unzGoToNextFile_w(m_handle);
  }
  // Success returns the last entry's non-negative result, or 0 for an archive without entries.
  if (rc == UNZ_END_OF_LIST_OF_FILE) return static_cast<HRESULT>(last);
  return ZipFailure(rc, ZEPSYS_E_INVALIDDATA);
}

HRESULT l_ZEPSysZipFile::ExtractFile(const QVNSysPath& destination, const ZEPUnicodeString& name, DWORD options) {
  if (name.IsEmpty() || m_handle == nullptr || !ReadingMode()) return QVNSYSZIP_E_NOTALLOWED;
  const int withFolders = static_cast<int>((options >> 4) & 0xFu);
  const int overwrite = static_cast<int>(options & 0xFu);
  ZEPMutexLocker guard(m_shared->mutex);
  DropReadEntry();
  const std::string text = name.GetUTF8();  // narrow texts are UTF-8 here too
  // The browsing table finds the stored name at once (the same exact,
  // case-sensitive match as minizip's walk through the directory, which
  // would make extracting every entry by name quadratic); a name stored
  // twice gives the later entry, as OpenFileInZip does.
  unz64_file_pos position;
  bool found = false;
  ZipInfo probe(text.c_str(), static_cast<int>(text.size()));
  if (probe.m_info != nullptr && probe.m_name != nullptr) {
    m_shared->tableLock.ReadLock();
    const ZipInfo* hit =
        m_shared->table != nullptr ? static_cast<const ZipInfo*>(m_shared->table->Locate(&probe)) : nullptr;
    if (hit != nullptr && hit->m_position != nullptr) {
      // Copied while the lock is held, since the record belongs to the table.
      position = *hit->m_position;
      found = true;
    }
    m_shared->tableLock.ReadUnlock();
  }
  // Then the names as listed.
  if (!found) found = FindListed(name, &position, nullptr);
  // If the jump fails, found becomes false again and minizip's own case-sensitive search gets a
  // try before the name is given up.
  if (found) found = unzGoToFilePos64(static_cast<unzFile>(m_handle), &position) == UNZ_OK;
  if (!found && unzLocateFile(static_cast<unzFile>(m_handle), text.c_str(), 1) != UNZ_OK) return QVNSYSZIP_E_NOTFOUND;
  return static_cast<HRESULT>(ExtractFileInZip(destination, m_handle, &withFolders, &overwrite, nullptr));
}

HRESULT l_ZEPSysZipFile::ExtractFile(const QVNSysPath& destination, const ZEPBwkUnicodeString& name, DWORD options) {
  ZEPUnicodeString text;
  QVN::Copy(text, name);
  return ExtractFile(destination, text, options);
}

// ---- commit and mode switch ----

HRESULT l_ZEPSysZipFile::Commit() {
  // An archive opened for reading has nothing to write; 1 reports this as a success.
  if (ReadingMode()) return 1;
  if (m_handle == nullptr) return QVNSYSZIP_E_NOTALLOWED;
  ZEPMutexLocker guard(m_shared->mutex);
  ZEPZipDiscardPendingEntry(m_handle);
  HRESULT failure = S_OK;
  // Closing makes minizip write the central directory, which turns the bytes written so far into a
  // complete archive. The handle is reopened below for further additions.
  const int rc = ZEPZipCloseArchive(m_handle, &failure);
  // Cleared before any failure can return, so that a later Close does not use the closed handle.
  m_handle = nullptr;
  m_state &= LZEPZIP_STATE_COPY;
  HRESULT hr = FAILED(failure) ? failure : ZEPZipResult(rc);
  // The lock bytes are flushed only once the directory was written without error.
  if (SUCCEEDED(hr)) hr = m_lockBytes != nullptr ? m_lockBytes->Flush() : ZEPSYS_E_INVALIDPARAM;
  if (FAILED(hr)) return hr;
  int error = 0;
  HRESULT streamResult = S_OK;
  m_handle = ZEPZipOpenOnLockBytes(m_lockBytes, APPEND_STATUS_ADDINZIP, 1, &error, &streamResult);
  if (m_handle == nullptr) return ZEPZipOpenFailure(error, streamResult);
  ZEPZipTrackArchive(m_handle, m_lockBytes);
  // A created archive counts as one being added to from now on, so Close still flushes and uploads
  // it. The browsing table is kept, and names already written stay refused.
  m_mode = ZEPZIP_MODE_ADD;
  return S_OK;
}

HRESULT l_ZEPSysZipFile::SwitchMode(ZEPSysZipOpenMode mode) {
  if (mode < ZEPZIP_MODE_CREATE || mode > ZEPZIP_MODE_READSHARED) return ZEPSYS_E_INVALIDPARAM;
  if (mode == m_mode) return 1;
  // Needs the lock file: the archive is closed for a moment below, and the held lock keeps another
  // locked open from taking it in between.
  if (IsCopy() || (m_openFlags & LZEPZIP_OPEN_LOCKHELD) == 0) return E_FAIL;
  // Local copies, because Close and OpenZip change the members they come from.
  const QVNSysPath path = m_path;
  const DWORD options = m_options;
  HRESULT hr = Close(QVNSYSZIP_CLOSE_KEEPLOCK);
  if (SUCCEEDED(hr)) hr = OpenZip(path, mode, options);
  // Also covers a first Close that failed: it kept the lock file, and this one gives it up.
  if (FAILED(hr)) Close(0);
  return hr;
}
