/*
 * Reads the entries of a single bundle file and writes them out to folders. OpenBundle loads the
 * header and index into m_table through m_lockBytes; lookups and walks use that table, while
 * GetContentForIndex fetches, unpacks and checks the bytes that the extraction methods write.
 * DeployFiles can also have entries deleted from the bundle, after which the table is discarded
 * and built anew. m_readLock covers a content read together with the file's stamp, but not the
 * replacing of m_lockBytes or m_table, so opening, closing and deploying must not overlap other
 * calls on the same handler.
 */
#include "QVNSysBundleHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "KT7RSCInternal.h"
#include "KT7WinFile.h"
#include "QVNSysBundleRead.h"
#include "QVNSysRscBundleTools.h"
#include "QVNSysRscErrors.h"
#include "QVNSysRscPathFunctions.h"
#include "QVNSysStdioFile.h"
#include "QVNSysTrace.h"
#include "ZEPBuffFileILB.h"
#include "ZEPBwkDigest.h"
#include "ZEPMutex.h"
#include "ZEPThrLibraryManager.h"

#define RSC_FILE "QVNSysBundleHandler"

// Which entries' contents were found to match their digests, so that an
// entry read again is not hashed again. A remembered content stays good only
// while the file is unchanged: its stamp (file, size, modification and
// change times) is taken after every read. A write changes the change time
// before it changes any byte, so a read that saw new bytes sees a new stamp;
// and a content is only remembered once the file's last change is two
// seconds old, so that a later write cannot carry the same time (times are
// kept to the clock's tick, or to the second on some file systems). On
// file systems whose times this machine does not keep (network ones), or
// when the descriptor cannot be had, every read is hashed.
struct QVNSysBundleVerified {
  // Owned here, and closed only by Reset: the struct has no destructor, so Reset must run before
  // it is deleted. -1 turns remembering off, and every checked read is then hashed.
  int fd = -1;  // the bundle file the lock bytes read, for its stamp
  struct stat stamp {};
  // The current stamp's number, unique in the process; entries found good
  // under it carry it (QVNSysIndexEntry::m_checkedIn).
  unsigned long long generation = 0;

  // Forgets the file. The new number also makes every entry checked so far count as unchecked,
  // even if the same file is opened again.
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
    NewGeneration();
  }
  // The counter is shared by all handlers and starts at 1, so a number left in an entry by one
  // opening can never equal that of another opening or another handler. It is atomic because
  // handlers on different threads draw from it under different locks.
  void NewGeneration() {
    static std::atomic<unsigned long long> stamps{0};
    generation = ++stamps;
  }
  // The change time is compared as well as the modification time because a program can set the
  // latter back after a write, and doing so moves the change time.
  static bool SameStamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
};

namespace {
// One flag byte, three version characters and three 64-bit offsets: 1 + 3 + 3 * 8 = 28.
constexpr ULONGLONG kHeaderSize = 28;
constexpr ULONGLONG kWindow = 4096;
constexpr unsigned int kOpenMode = 64;  // read, share deny none
// The index is read whole into memory and its counts are 32-bit.
constexpr ULONGLONG kLargestIndex = 0x7FFFFFFFull;
// One LZ4 block cannot expand more than this per compressed byte.
constexpr ULONGLONG kLz4MostRatio = 255;

// Copies the terminator too, so the text may have at most 63 characters; nothing here checks that.
// The callers pass short literals, the longest being the 9 characters of "ROOTSLASH".
void CopyText(char (&to)[64], unsigned int& length, const char* text) {
  length = static_cast<unsigned int>(strlen(text));
  memcpy(to, text, length + 1);
}

// Tells whether an entry carries a digest at all: GetContentForIndex takes 32 zero bytes as none
// and then makes no comparison.
bool AllZero(const unsigned char* d) {
  for (int i = 0; i < 32; ++i)
    if (d[i]) return false;
  return true;
}

// A counted name or directory that, joined under a folder, stays inside it:
// no empty, "." or ".." component, no drive letter, no zero byte, no
// leading separator.
bool SafeRelative(const char* bytes, size_t length, bool allowEmpty) {
  if (length == 0) return allowEmpty;
  if (!bytes) return false;
  size_t start = 0;
  // The loop runs one step past the last byte so that the final component is tested by the same
  // code as the others. In "a/../b" the separator at i = 4 closes a component with start = 2 and n
  // = 2, which is ".." and is refused. In "dir/" the step at i = 4 finds n = 0, so a trailing
  // separator is refused too.
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && bytes[i] == 0) return false;
    if (i < length && bytes[i] == ':') return false;
    if (i == length || bytes[i] == '/' || bytes[i] == '\\') {
      size_t n = i - start;
      if (n == 0) return false;
      if (n == 1 && bytes[start] == '.') return false;
      if (n == 2 && bytes[start] == '.' && bytes[start + 1] == '.') return false;
      start = i + 1;
    }
  }
  return true;
}

// The directory may be missing or empty, which places the entry directly in the target folder, but
// the name may not. Both are tested by component, so a name that itself holds separators passes if
// each part does.
bool SafeEntryPath(const QVNSysIndexEntry* e) {
  const QVNSysPathEntry* p = e->GetPathEntry();
  bool dirOk = !p || SafeRelative(p->GetPath(), p->GetLength(), true);
  return dirOk && SafeRelative(e->GetFileName2(), e->GetFileNameSizeB(), false);
}

std::string Directory(const QVNSysIndexEntry* e) {
  const QVNSysPathEntry* p = e->GetPathEntry();
  return p && p->GetPath() ? std::string(p->GetPath(), p->GetLength()) : std::string();
}
std::string Name(const QVNSysIndexEntry* e) {
  return e->GetFileName2() ? std::string(e->GetFileName2(), e->GetFileNameSizeB()) : std::string();
}
}  // namespace

QVNSysBundleHandlerImpl::QVNSysBundleHandlerImpl()
    : m_table(nullptr),
      m_lockBytes(nullptr),
      m_secableFolder(nullptr),
      m_libraryFolder(nullptr),
      m_nbFiles(0),
      m_nbFilesTot(0),
      m_listFileOffset(0),
      m_secablePartOffset(0),
      m_indexOffset(0),
      m_secableIncluded(255),
      m_open(0),
      m_headerLength(0),
      m_separatorLength(0),
      m_stat(nullptr),
      m_version(-1),
      m_upToDateVersion(QVN_RSC_BUNDLE_VERSION),
      m_trace(QVNSysTraceCreate__("RSC")),
      m_cursor(0),
      m_fileSize(0),
      m_readLock(new ZEPMutex(0, 1, 0)),
      m_verified(new QVNSysBundleVerified()) {
  // Empty texts go with the zero lengths above: until a bundle is loaded, IsListingEntry matches
  // nothing.
  m_listFileHeader[0] = 0;
  m_listFileSeparator[0] = 0;
}

// CloseBundle comes first because it takes m_readLock and closes the descriptor held in
// m_verified; both must still exist at that point.
QVNSysBundleHandlerImpl::~QVNSysBundleHandlerImpl() {
  CloseBundle();
  QVNSysTraceDestroy__(m_trace);
  delete m_readLock;
  delete m_verified;
}

namespace {
// The bundle lock bytes, with their system handle within reach.
class BundleFileILB : public ZEPBuffFileILB {
 public:
  using ZEPBuffFileILB::ZEPBuffFileILB;
  // Needed by ReopenLockBytes, which compares the file behind this handle with the one its path
  // names.
  HANDLE Handle() const { return m_handle; }
};

// A descriptor of the file behind `handle`, opened by `path`, for its
// stamp; -1 when the path names another file now, or one whose times this
// machine does not keep.
int StampDescriptor(const std::string& path, HANDLE handle, struct stat& st) {
  // O_NONBLOCK keeps the open from hanging if the path has come to name a FIFO; the S_ISREG test
  // below then turns such a file down.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  struct statfs fs;
  // The path may have been given to another file since the handle was opened, so inode and device
  // are compared with what the handle reports. The 64-bit inode comes as two 32-bit halves, and
  // the device is folded into one number: major 8, minor 1 gives (8 << 20) ^ 1 = 0x800001. This
  // folding must stay the same as the one GetFileInformationByHandle uses, or no file would match
  // and every read would be hashed.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && GetFileInformationByHandle(handle, &info) &&
            info.nFileIndexLow == static_cast<DWORD>(st.st_ino) &&
            info.nFileIndexHigh == static_cast<DWORD>(static_cast<unsigned long long>(st.st_ino) >> 32) &&
            info.dwVolumeSerialNumber == static_cast<DWORD>((major(st.st_dev) << 20) ^ minor(st.st_dev)) &&
            fstatfs(fd, &fs) == 0 && kt7rsc::LocalFileSystem(fs.f_type);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// An entry's stored bytes, read from the file itself and not from the
// lock bytes' window: the window may hold bytes from before the file's
// last change, which the stamp taken after the read would not reveal.
HRESULT ReadFromFile(ZEPBuffFileILB* lockBytes, ULONGLONG offset, void* buffer, DWORD count) {
  ULARGE_INTEGER at;
  at.QuadPart = offset;
  ULONG read = 0;
  // The qualified name calls the base class's ReadAt directly, past any override in
  // ZEPBuffFileILB. A short read counts as a failure, so callers never see a partly filled buffer
  // reported as good.
  HRESULT hr = lockBytes->ZEPFileLockBytes::ReadAt(at, buffer, count, &read);
  if (FAILED(hr) || read != count) return E_FAIL;
  return hr;
}
}  // namespace

// Drops the stamp before the lock bytes, so no remembered check outlives the opening it was made
// under. Calling it with nothing open is harmless, and DeployFiles relies on this to let go of the
// file while it is edited.
void QVNSysBundleHandlerImpl::ReleaseLockBytes() {
  {
    ZEPMutexLocker lock(*m_readLock);
    m_verified->Reset();
  }
  if (m_lockBytes) {
    m_lockBytes->Release();
    m_lockBytes = nullptr;
  }
}

// Replaces only the lock bytes, the stamp and m_fileSize; the index table is left as it is.
// m_bundlePath must already be set.
HRESULT QVNSysBundleHandlerImpl::ReopenLockBytes(unsigned int mode) {
  ReleaseLockBytes();
  HRESULT hr = S_OK;
  ZEPUnicodeString path = m_bundlePath.ToString();
  BundleFileILB* lb = new BundleFileILB(path.CastToUCS(), mode, 0, &hr, kWindow, nullptr);
  if (FAILED(hr)) {
    lb->Release();
    return hr;
  }
  m_lockBytes = lb;
  {
    struct stat st;
    // Failing to get a descriptor is not an error: the bundle opens all the same, and KnownGood
    // then answers false for every entry.
    int fd = StampDescriptor(m_bundlePath.GetSystemPath(), lb->Handle(), st);
    ZEPMutexLocker lock(*m_readLock);
    m_verified->Reset();
    m_verified->fd = fd;
    m_verified->stamp = st;
  }
  STATSTG st;
  memset(&st, 0, sizeof st);
  hr = m_lockBytes->Stat(&st, 1 /* no name */);
  if (FAILED(hr)) return hr;
  m_fileSize = st.cbSize.QuadPart;
  return S_OK;
}

HRESULT QVNSysBundleHandlerImpl::OpenBundle(const QVNSysPath& bundlePath, const QVNSysPath* secableFolder,
                                            const QVNSysPath* libraryFolder) {
  if (bundlePath.IsEmpty() || !bundlePath.IsFile()) {
    if (m_trace)
      m_trace->Error(RSC_FILE, __LINE__, "Bundle file not found: %s", bundlePath.ToString().GetUTF8().c_str());
    return QVN_E_RSC_NOTFOUND;
  }
  // The bundle's own folder stands in for whichever target folder the caller leaves out.
  QVNSysPath parent;
  QVNSysGetParentDirectory(bundlePath, parent, nullptr);
  // A folder is set only when there is none yet, so opening again without CloseBundle keeps the
  // earlier folders, whatever is passed.
  if (!m_secableFolder) m_secableFolder = new QVNSysPath(secableFolder ? *secableFolder : parent);
  if (!m_libraryFolder) m_libraryFolder = new QVNSysPath(libraryFolder ? *libraryFolder : parent);
  // Set before LoadBundle, which opens the file through this member.
  m_bundlePath = bundlePath;
  HRESULT hr = LoadBundle(kOpenMode);
  if (SUCCEEDED(hr)) m_open = 1;
  return hr;
}

HRESULT QVNSysBundleHandlerImpl::OpenBundle(const ZEPUnicodeString& bundlePath, const ZEPUnicodeString* secableFolder,
                                            const ZEPUnicodeString* libraryFolder) {
  QVNSysPath sec, lib;
  if (secableFolder) sec = QVNSysPath(*secableFolder);
  if (libraryFolder) lib = QVNSysPath(*libraryFolder);
  return OpenBundle(QVNSysPath(bundlePath), secableFolder ? &sec : nullptr, libraryFolder ? &lib : nullptr);
}

// Used for the first opening and again after DeployFiles has changed the file. Everything derived
// from the old index goes first, including the count GetNbFiles keeps and the walk's cursor, so a
// failed load leaves no table and the methods that need one return E_FAIL.
HRESULT QVNSysBundleHandlerImpl::LoadBundle(unsigned int mode) {
  delete m_table;
  m_table = nullptr;
  m_nbFiles = 0;
  m_nbFilesTot = 0;
  m_cursor = 0;
  HRESULT hr = ReopenLockBytes(mode);
  if (FAILED(hr)) return hr;

  unsigned char header[kHeaderSize];
  if (m_fileSize < kHeaderSize || FAILED(QVNSysBundleRead(m_lockBytes, 0, header, kHeaderSize))) {
    if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Bundle header too short");
    return E_FAIL;
  }
  // Any first byte other than '0' counts as included; 255, set by the constructor and CloseBundle,
  // means that no header has been read.
  m_secableIncluded = header[0] != '0' ? 1 : 0;
  // The version decides which texts mark the listing entries. "DU0" is version 0 and has its own
  // pair; numbered versions share the other.
  if (memcmp(header + 1, "DU0", 3) == 0) {
    m_version = 0;
    CopyText(m_listFileHeader, m_headerLength, "ROOTSLASH");
    CopyText(m_listFileSeparator, m_separatorLength, "SLASH");
  } else {
    int v = 0;
    for (int i = 1; i <= 3; ++i) {
      if (header[i] < '0' || header[i] > '9') {
        v = -1;
        break;
      }
      // Three decimal digits, most significant first: "012" gives 0, then 1, then 12. A single
      // character that is not a digit makes the whole version invalid.
      v = v * 10 + (header[i] - '0');
    }
    if (v < 0 || v > QVN_RSC_BUNDLE_VERSION) {
      if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Bundle version not supported: %.3s", header + 1);
      return QVN_E_RSC_BADVERSION;
    }
    m_version = static_cast<signed char>(v);
    CopyText(m_listFileHeader, m_headerLength, "?#");
    CopyText(m_listFileSeparator, m_separatorLength, "?");
  }
  // The offsets lie back to back as little-endian 64-bit numbers at bytes 4, 12 and 20, which ends
  // the header at byte 28.
  m_secablePartOffset = kt7rsc::LoadU64(header + 4);
  m_listFileOffset = kt7rsc::LoadU64(header + 12);
  m_indexOffset = kt7rsc::LoadU64(header + 20);

  // The index runs from its offset to the end of the file, with at least one byte. Testing the
  // offset against the size first keeps the subtraction from wrapping: in a file of 1000 bytes,
  // offset 900 gives an index of 100 bytes, while offset 1000 is refused before it is used.
  if (m_indexOffset < kHeaderSize || m_indexOffset >= m_fileSize || m_fileSize - m_indexOffset > kLargestIndex) {
    if (m_trace)
      m_trace->Error(RSC_FILE, __LINE__, "Bad index offset %llu for a bundle of %llu bytes",
                     static_cast<unsigned long long>(m_indexOffset), static_cast<unsigned long long>(m_fileSize));
    return E_FAIL;
  }
  ULONGLONG indexSize = m_fileSize - m_indexOffset;
  // The raw index lives only until this method returns. Its size comes from the file, so the
  // allocation reports failure instead of throwing.
  std::unique_ptr<unsigned char[]> index(new (std::nothrow) unsigned char[indexSize]);
  if (!index) return E_OUTOFMEMORY;
  if (FAILED(QVNSysBundleRead(m_lockBytes, m_indexOffset, index.get(), static_cast<DWORD>(indexSize)))) {
    if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Cannot read the bundle index");
    return E_FAIL;
  }
  m_table = new QVNSysBundleIndexTable(index.get(), indexSize, m_version);
  if (!m_table->HasTables() || FAILED(m_table->GetBuildResult())) {
    // A damaged index is refused whole rather than served in part.
    hr = m_table->HasTables() ? m_table->GetBuildResult() : E_FAIL;
    if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Damaged bundle index (0x%x)", static_cast<unsigned>(hr));
    delete m_table;
    m_table = nullptr;
    return hr;
  }
  int n = 0;
  m_table->GetNbFile(n);
  m_nbFilesTot = static_cast<unsigned int>(n);
  return S_OK;
}

// Puts the members back to their constructed values whether or not the bundle was open, which also
// cleans up after an OpenBundle that failed halfway; S_FALSE only tells that it was not open.
// m_bundlePath keeps its old value, and GetBundlePath refuses to hand it out while m_open is 0.
HRESULT QVNSysBundleHandlerImpl::CloseBundle() {
  HRESULT hr = m_open ? S_OK : S_FALSE;
  ReleaseLockBytes();
  delete m_secableFolder;
  m_secableFolder = nullptr;
  delete m_libraryFolder;
  m_libraryFolder = nullptr;
  delete m_table;
  m_table = nullptr;
  free(m_stat);
  m_stat = nullptr;
  m_listFileHeader[0] = 0;
  m_listFileSeparator[0] = 0;
  m_headerLength = m_separatorLength = 0;
  m_listFileOffset = m_secablePartOffset = m_indexOffset = 0;
  m_nbFiles = m_nbFilesTot = 0;
  m_cursor = 0;
  m_fileSize = 0;
  m_version = -1;
  m_secableIncluded = 255;
  m_open = 0;
  return hr;
}

// Fills the caller's buffer, which is never replaced although it is passed by reference. It needs
// room for the raw size when count is 0 or at least that size, otherwise for count bytes. A whole
// read is unpacked and hashed in that buffer, so after a failure its contents must not be used.
HRESULT QVNSysBundleHandlerImpl::GetContentForIndex(char*& buffer, const QVNSysIndexEntry* entry, ULONG count) {
  if (!entry || !m_lockBytes || (!buffer && entry->GetRawSize() > 0)) return E_FAIL;
  ULONGLONG offset = entry->GetOffset();
  ULONGLONG raw = static_cast<ULONGLONG>(entry->GetRawSize());
  ULONGLONG comp = static_cast<ULONGLONG>(entry->GetCompSize());
  signed char type = entry->GetCompType();
  // The number of bytes the entry takes up in the file; an entry of type 0 is stored as it is, so
  // its compressed size is not consulted.
  ULONGLONG stored = type == 0 ? raw : comp;
  if (type != 0 && type != 1) return E_FAIL;
  // Comparing the offset first keeps the subtraction from wrapping, and no sum of offset and size
  // is formed that could overflow.
  if (offset > m_fileSize || m_fileSize - offset < stored) {
    if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Entry %s lies past the end of the bundle", Name(entry).c_str());
    return E_FAIL;
  }
  // The whole content is produced (the digest covers all of it); it lands in
  // the caller's buffer unless only a part was asked for.
  bool whole = count == 0 || count >= raw;
  std::unique_ptr<char[]> own;
  char* out = buffer;
  if (!whole) {
    own.reset(new (std::nothrow) char[raw]);
    if (!own) return E_OUTOFMEMORY;
    out = own.get();
  }
  bool checked = !AllZero(entry->GetChecksum());
  bool knownGood = false, settled = false;
  unsigned long long generation = 0;
  if (type == 0) {
    if (raw > 0) {
      ZEPMutexLocker lock(*m_readLock);
      if (FAILED(ReadFromFile(m_lockBytes, offset, out, static_cast<DWORD>(raw)))) return E_FAIL;
      // Asked under the same lock as the read and after it, so the stamp describes the file at a
      // moment no earlier than the bytes.
      if (checked) knownGood = KnownGood(entry, generation, settled);
    }
  } else {
    // Refuses sizes that do not fit LZ4's int arguments, and raw sizes no block of this length
    // could reach: 10 compressed bytes allow at most 10 * 255 + 16 = 2566.
    if (raw > 0x7FFFFFFFull || comp == 0 || comp > 0x7FFFFFFFull || raw > comp * kLz4MostRatio + 16) return E_FAIL;
    // Blocks of up to 4096 bytes are read onto the stack, which spares small entries an
    // allocation.
    char small[4096];
    std::unique_ptr<char[]> big;
    char* work = small;
    if (comp > sizeof small) {
      big.reset(new (std::nothrow) char[comp]);
      if (!big) return E_OUTOFMEMORY;
      work = big.get();
    }
    {
      ZEPMutexLocker lock(*m_readLock);
      if (FAILED(ReadFromFile(m_lockBytes, offset, work, static_cast<DWORD>(comp)))) return E_FAIL;
      // The lock ends with this block, so unpacking and hashing do not hold up other readers. That
      // is why the generation is carried along and compared again in VerifiedNow.
      if (checked) knownGood = KnownGood(entry, generation, settled);
    }
    int used = QVNSysLz4Uncompress(work, out, static_cast<int>(raw), static_cast<int>(comp));
    // The result is held against the compressed size: the block must be used up exactly, so one
    // that ends early or leaves bytes over is refused.
    if (used < 0 || static_cast<ULONGLONG>(used) != comp) {
      if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Bad LZ4 block for entry %s", Name(entry).c_str());
      return E_FAIL;
    }
  }
  if (checked && !knownGood) {
    unsigned char digest[32];
    if (FAILED(QVNSysComputeCrc(out, raw, digest)) || memcmp(digest, entry->GetChecksum(), 32) != 0) {
      if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Checksum mismatch for entry %s", Name(entry).c_str());
      return E_FAIL;
    }
    // Only a settled file is remembered. A match on a file changed a moment ago still serves this
    // read, but the next one hashes again.
    if (settled) VerifiedNow(entry, generation);
  }
  if (!whole) memcpy(buffer, out, count);
  return S_OK;
}

// Must be called with m_readLock held, straight after the entry's bytes were read. It brings the
// stamp up to date and hands back the generation that the bytes belong to; settled tells whether a
// successful check may be remembered under it.
bool QVNSysBundleHandlerImpl::KnownGood(const QVNSysIndexEntry* entry, unsigned long long& generation, bool& settled) {
  QVNSysBundleVerified& v = *m_verified;
  settled = false;
  generation = v.generation;
  if (v.fd < 0) return false;
  struct stat now;
  if (fstat(v.fd, &now) != 0) {
    // Nothing can be told about the file any more: every read is hashed.
    v.Reset();
    generation = v.generation;
    return false;
  }
  // Any difference in the stamp gives a new number, which makes the marks of all entries stale at
  // once without visiting them.
  if (!QVNSysBundleVerified::SameStamp(now, v.stamp)) {
    v.stamp = now;
    v.NewGeneration();
    generation = v.generation;
  }
  struct timespec clock;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0) return false;
  // Whole seconds are compared: for a file changed at second 100, second 102 is still too early
  // (100 > 100 fails) and 103 is enough. A change time ahead of the clock never counts as settled,
  // so such a file is hashed at every read.
  settled = clock.tv_sec - 2 > now.st_ctim.tv_sec;
  return settled && entry->m_checkedIn == generation;
}

// Takes the lock itself, since the hashing ran without it and another thread may have noticed a
// change of the file in the meantime.
void QVNSysBundleHandlerImpl::VerifiedNow(const QVNSysIndexEntry* entry, unsigned long long generation) {
  ZEPMutexLocker lock(*m_readLock);
  QVNSysBundleVerified& v = *m_verified;
  // The file changed since this content was read: it is checked again at
  // its next read.
  if (v.fd < 0 || v.generation != generation) return;
  entry->m_checkedIn = generation;
}

HRESULT QVNSysBundleHandlerImpl::GetContentForName(char*& buffer, const ZEPUnicodeString& name,
                                                   const ZEPUnicodeString* directory, ULONG count) {
  QVNSysIndexEntry* entry = nullptr;
  HRESULT hr = GetIndexForName(entry, name, directory);
  // A success code other than S_OK also ends here, with the buffer untouched, so callers must
  // compare the result with S_OK and not just test for failure.
  if (hr != S_OK) return hr;
  return GetContentForIndex(buffer, entry, count);
}

HRESULT QVNSysBundleHandlerImpl::GetIndexForName(QVNSysIndexEntry*& entry, const ZEPUnicodeString& name,
                                                 const ZEPUnicodeString* directory) const {
  entry = nullptr;
  if (!m_table) return E_FAIL;
  return m_table->GetIndexEntryForName(entry, name, directory);
}

HRESULT QVNSysBundleHandlerImpl::GetFullRelativePath(const QVNSysIndexEntry* entry, QVNSysPath& path) const {
  if (!m_table) return E_FAIL;
  return m_table->GetFullRelativePath(entry, path);
}

HRESULT QVNSysBundleHandlerImpl::GetCopyOfIndexTable(QVNSysBundleIndexTable*& target) const {
  if (!m_table) return E_FAIL;
  return m_table->GetCopyOfIndexTable(target);
}

// Recognises a listing by the start of its name, "ROOTSLASH" in version 0 and "?#" in the others.
// The length is tested first because an empty header text would match every name.
bool QVNSysBundleHandlerImpl::IsListingEntry(const QVNSysIndexEntry* e) const {
  return e && m_headerLength > 0 && e->GetFileNameSizeB() >= m_headerLength &&
         memcmp(e->GetFileName2(), m_listFileHeader, m_headerLength) == 0;
}

// Starts the walk that GetNextIndex continues. Both share the handler's one cursor, so only one
// walk can be under way at a time.
HRESULT QVNSysBundleHandlerImpl::GetFirstIndex(QVNSysIndexEntry*& entry) {
  entry = nullptr;
  if (!m_table) return E_FAIL;
  m_cursor = 0;
  return GetNextIndex(entry);
}

HRESULT QVNSysBundleHandlerImpl::GetNextIndex(QVNSysIndexEntry*& entry) {
  entry = nullptr;
  if (!m_table) return E_FAIL;
  QVNSysIndexEntry* e = nullptr;
  while (SUCCEEDED(m_table->GetElem(e, static_cast<int>(m_cursor)))) {
    ++m_cursor;
    if (!IsListingEntry(e)) {
      entry = e;
      return S_OK;
    }
  }
  // The end of the walk is also S_OK, with a null entry; a loop must stop on the entry, not on the
  // result.
  return S_OK;
}

unsigned int QVNSysBundleHandlerImpl::GetNbFiles() {
  // Counted at the first call and kept until the next load. 0 doubles as "not counted yet", so a
  // bundle holding nothing but listings is walked again at each call. m_nbFilesTot, by contrast,
  // includes the listings.
  if (m_nbFiles == 0 && m_table) {
    unsigned int n = 0;
    QVNSysIndexEntry* e = nullptr;
    for (int i = 0; SUCCEEDED(m_table->GetElem(e, i)); ++i)
      if (!IsListingEntry(e)) ++n;
    m_nbFiles = n;
  }
  return m_nbFiles;
}

// The file is asked once and the answer kept until CloseBundle or a deployment that edits the
// bundle, so a change made by others in between does not show.
HRESULT QVNSysBundleHandlerImpl::GetBundleFileInfo(struct _stat64& info) {
  if (!m_stat) {
    if (!m_open) return E_FAIL;
    struct _stat64 st;
    HRESULT hr = m_bundlePath.Stat(st);
    if (FAILED(hr)) return hr;
    m_stat = static_cast<struct _stat64*>(malloc(sizeof st));
    if (!m_stat) return E_OUTOFMEMORY;
    *m_stat = st;
  }
  info = *m_stat;
  return S_OK;
}

HRESULT QVNSysBundleHandlerImpl::GetBundlePath(QVNSysPath& path) const {
  if (!m_open) return E_FAIL;
  path = m_bundlePath;
  return S_OK;
}

// Shared by all extraction methods, which test m_table before calling it. The order matters: the
// path is judged before any folder is made, and the content is read before the target is opened.
HRESULT QVNSysBundleHandlerImpl::ExtractOne(const QVNSysPath& folder, const QVNSysIndexEntry* entry) {
  if (!SafeEntryPath(entry)) {
    if (m_trace)
      m_trace->Error(RSC_FILE, __LINE__, "Refused to extract %s/%s outside the folder", Directory(entry).c_str(),
                     Name(entry).c_str());
    return QVN_E_RSC_BADENTRYPATH;
  }
  QVNSysPath relative;
  HRESULT hr = m_table->GetFullRelativePath(entry, relative);
  if (FAILED(hr)) return hr;
  QVNSysPath target = folder;
  hr = target.Append(relative.ToString());
  if (FAILED(hr)) return hr;
  QVNSysPath parent;
  if (SUCCEEDED(target.GetParent(parent))) {
    hr = parent.MakeDir();
    if (FAILED(hr)) return hr;
  }
  ULONGLONG raw = static_cast<ULONGLONG>(entry->GetRawSize());
  std::unique_ptr<char[]> content;
  if (raw > 0) {
    // Read before the target is touched: a bad entry leaves no file.
    content.reset(new (std::nothrow) char[raw]);
    if (!content) return E_OUTOFMEMORY;
    char* p = content.get();
    hr = GetContentForIndex(p, entry, 0);
    if (FAILED(hr)) return hr;
  }
  QVNSysFileDescriptor fd;
  // Opening for "wb" empties an existing file, so this waits until the content is in memory. An
  // entry of raw size 0 skips reading and writing and becomes an empty file.
  hr = QVNSysFOpen(target, "wb", fd);
  if (FAILED(hr)) return hr;
  if (raw > 0) {
    DWORD written = 0;
    hr = QVNSysFWrite(fd, content.get(), static_cast<DWORD>(raw), &written);
    if (SUCCEEDED(hr) && written != raw) hr = E_FAIL;
  }
  HRESULT closed = QVNSysFClose(fd);
  // Closing can report a write error that came late, so its result counts, but it does not hide an
  // earlier failure.
  if (SUCCEEDED(hr) && FAILED(closed)) hr = closed;
  if (FAILED(hr)) {
    // A partly written file is not left behind. If a file of that name existed before, it is gone
    // as well.
    target.Remove();
    return hr;
  }
  return S_OK;
}

HRESULT QVNSysBundleHandlerImpl::ExtractFileForIndex(const QVNSysPath& folder, QVNSysIndexEntry*& entry) {
  if (!m_table || !entry) return E_FAIL;
  return ExtractOne(folder, entry);
}

HRESULT QVNSysBundleHandlerImpl::ExtractFileAll(const QVNSysPath& folder) {
  if (!m_table) return E_FAIL;
  HRESULT first = S_OK;
  QVNSysIndexEntry* e = nullptr;
  for (int i = 0; SUCCEEDED(m_table->GetElem(e, i)); ++i) {
    if (IsListingEntry(e)) continue;
    HRESULT hr = ExtractOne(folder, e);
    // One bad entry does not stop the rest; the first failure is kept as the result. DeployFiles
    // differs and stops at its first failure.
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

HRESULT QVNSysBundleHandlerImpl::ExtractFileForRelPath(const QVNSysPath& folder, const ZEPUnicodeString& directory) {
  if (!m_table) return E_FAIL;
  // The caller's separators are turned into '/' before the comparison; the entry's directory is
  // compared as it stands in the index. An empty directory selects every entry except the
  // listings.
  std::string dir = kt7rsc::SlashedUtf8(directory);
  HRESULT first = S_OK;
  QVNSysIndexEntry* e = nullptr;
  for (int i = 0; SUCCEEDED(m_table->GetElem(e, i)); ++i) {
    if (IsListingEntry(e)) continue;
    std::string entryDir = Directory(e);
    if (entryDir.compare(0, dir.size(), dir) != 0) continue;
    HRESULT hr = ExtractOne(folder, e);
    if (SUCCEEDED(hr)) {
      if (m_trace) m_trace->Info("Extracted file %s/%s", entryDir.c_str(), Name(e).c_str());
    } else {
      if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Cannot extract file %s/%s", entryDir.c_str(), Name(e).c_str());
      if (SUCCEEDED(first)) first = hr;
    }
  }
  return first;
}

// Writes library entries to the library folder and secable ones to the secable folder, and passes
// over entries that are neither. With deleteDeployed, the secable entries are then removed from
// the bundle, which is loaded again.
HRESULT QVNSysBundleHandlerImpl::DeployFiles(int deleteDeployed) {
  if (!m_table) return E_FAIL;
  QVNSysRscBundleInitializeFn initialize = nullptr;
  QVNSysRscBundleEntryDeleteFn erase = nullptr;
  QVNSysRscBundleFinalizeFn finalize = nullptr;
  if (deleteDeployed) {
    ReleaseLockBytes();
    initialize = reinterpret_cast<QVNSysRscBundleInitializeFn>(
        ZEPThrLibraryManager::GetFunctionAddress(QVN_RSC_TOOLS_MODULE, "QVNSysRscBundleInitialize"));
    erase = reinterpret_cast<QVNSysRscBundleEntryDeleteFn>(
        ZEPThrLibraryManager::GetFunctionAddress(QVN_RSC_TOOLS_MODULE, "QVNSysRscBundleEntryDelete"));
    finalize = reinterpret_cast<QVNSysRscBundleFinalizeFn>(
        ZEPThrLibraryManager::GetFunctionAddress(QVN_RSC_TOOLS_MODULE, "QVNSysRscBundleFinalize"));
    // Without the three functions the files are still deployed, but nothing is deleted, and the
    // result is that of the deployment alone.
    if (!initialize || !erase || !finalize) {
      if (m_trace) m_trace->Error(RSC_FILE, __LINE__, " Cannot retrieve functions");
    }
    // Only the file is opened again, in mode 0; the index table from the earlier load stays in use
    // for the walk below.
    HRESULT hr = ReopenLockBytes(0);
    if (FAILED(hr)) return hr;
  }

  // Secable entries written whole, by full relative path: only these may be
  // deleted from the bundle afterwards.
  std::vector<std::string> written;
  HRESULT hr = S_OK;
  unsigned int files = GetNbFiles();
  unsigned int walked = 0;
  QVNSysIndexEntry* e = nullptr;
  for (int i = 0; walked < files && SUCCEEDED(m_table->GetElem(e, i)); ++i) {
    if (IsListingEntry(e)) continue;
    ++walked;
    // An entry marked both library and secable goes to the library folder, yet is still noted as
    // secable below and so may be deleted from the bundle.
    const QVNSysPath* folder = e->GetIsLib() ? m_libraryFolder : e->GetIsSecable() ? m_secableFolder : nullptr;
    if (!folder) continue;
    hr = ExtractOne(*folder, e);
    if (FAILED(hr)) {
      if (m_trace)
        m_trace->Error(RSC_FILE, __LINE__, "Cannot deploy file %s/%s", Directory(e).c_str(), Name(e).c_str());
      break;
    }
    if (e->GetIsSecable()) {
      QVNSysPath rel;
      // Paths are kept as text and not as entry pointers, because the delete function takes a
      // path.
      if (SUCCEEDED(m_table->GetFullRelativePath(e, rel))) written.push_back(rel.ToString().GetUTF8());
    }
  }
  if (!deleteDeployed || !initialize || !erase || !finalize) return hr;
  // Nothing is deleted after a failed deployment: the bundle stays whole.
  if (FAILED(hr)) return hr;
  if (written.empty()) return hr;

  // Lets go of the handler's own handle and stamp before the file is edited.
  ReleaseLockBytes();
  void* context = nullptr;
  HRESULT edit = initialize(&context, &m_bundlePath, 0, 0, 0);
  if (SUCCEEDED(edit)) {
    for (const std::string& rel : written) {
      edit = erase(context, rel.c_str());
      if (FAILED(edit)) break;
    }
    // Runs even when a deletion failed, and also after a failed initialize, so the context is
    // finalized on every path. The earlier error wins: finalize's result counts only if all
    // deletions succeeded.
    HRESULT fin = finalize(&context);
    edit = FAILED(edit) ? edit : fin;
  } else {
    finalize(&context);
  }
  // The file changed under the handler: its header and index are read again.
  free(m_stat);
  m_stat = nullptr;
  // Done whether or not the editing succeeded, since the lock bytes were released above and the
  // file may have changed in part. A failed reload hides the editing result and leaves the handler
  // without a table.
  HRESULT reload = LoadBundle(0);
  if (FAILED(reload)) {
    if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Cannot read the bundle again after deleting entries");
    return E_FAIL;
  }
  return edit;
}
