/*
 * Keeps a bundle's index in memory as a hash table of file entries plus a table of the directories
 * they point to, and finds entries by name and directory. When built from serialized bytes, the
 * constructor sizes both tables and the fill methods then read record after record, handing on one
 * running position; the outcome is left in m_buildResult. From version 4 on, paths are read first
 * and entries linked by id; older indexes are read files first and linked by key at the end. New
 * entries pass through InsertIndexEntryInternal, which owns them only if it succeeds.
 */
#include "QVNSysBundleIndexTable.h"

#include <climits>
#include <string>
#include <unordered_map>

#include "KT7RSCInternal.h"
#include "QVNSysRscErrors.h"
#include "QVNSysTrace.h"
#include "ZEPMutex.h"
#include "ZEPSysSimpleHashTable.h"

#define RSC_FILE "QVNSysBundleIndexTable"

namespace {
constexpr ULONGLONG kFileRecordFixed = 64;  // every field of a file record but the name
constexpr ULONGLONG kContentStart = 28;     // the bundle header's size

// A bucket count no larger than what `room` bytes of records can fill.
int BucketsFor(unsigned int stored, ULONGLONG room, ULONGLONG smallestRecord) {
  // For example, a stored count of 1,000,000 with 640 bytes of room and 64-byte records gives 10
  // buckets. The count only sizes the table; the fill methods still use the stored one and fail
  // when the bytes run out.
  ULONGLONG most = room / smallestRecord;
  ULONGLONG n = stored < most ? stored : most;
  if (n > static_cast<ULONGLONG>(INT_MAX)) n = INT_MAX;
  return static_cast<int>(n);
}
}  // namespace

// Only the name's key is hashed, not the directory. Files of the same name in different
// directories therefore share a key, which lets FindEntry and FindEntriesNamed reach them all in
// one walk, and lets ForceLinkIndexEntryPathEntry change an entry's path while it is in the table.
unsigned int QVNSysBundleIndexTable::Hash(const void* entry) {
  return entry ? static_cast<const QVNSysIndexEntry*>(entry)->GetFileNameHash() : static_cast<unsigned int>(-1);
}

// Returns 1 for equal and 0 for different, unlike strcmp, and -1 when either is null. The path id
// is compared besides the path pointer because entries of older versions have no pointer yet while
// they are being read, and only the id then tells two directories apart.
int QVNSysBundleIndexTable::Compare(const void* a, const void* b) {
  if (!a || !b) return -1;
  const QVNSysIndexEntry* x = static_cast<const QVNSysIndexEntry*>(a);
  const QVNSysIndexEntry* y = static_cast<const QVNSysIndexEntry*>(b);
  return x->GetPathEntry() == y->GetPathEntry() && x->GetFilePathId() == y->GetFilePathId() &&
                 x->GetFileNameHash() == y->GetFileNameHash() && x->SameName(y->GetFileName2(), y->GetFileNameSizeB())
             ? 1
             : 0;
}

// Overwrites both table pointers without freeing them, so it may run only once per object, after
// initEntriesSize.
void QVNSysBundleIndexTable::Init(int entryBuckets, int pathBuckets, signed char version) {
  m_version = version;
  m_entries = new ZEPSysSimpleHashTable(entryBuckets, &Hash, &Compare);
  m_paths = new QVNSysBundlePathTable(pathBuckets, version);
}

// Brings the fields to a state the destructor can handle before anything can fail. The tables stay
// null until Init, as they do for good when the serialized buffer is refused.
void QVNSysBundleIndexTable::initEntriesSize(int entryBuckets) {
  m_entries = nullptr;
  m_paths = nullptr;
  m_version = QVN_RSC_BUNDLE_VERSION;
  m_trace = QVNSysTraceCreate__("RSC");
  m_entryMutex = new ZEPMutex(0, 1, 0);
  m_pathMutex = new ZEPMutex(0, 1, 0);
  m_buildResult = S_OK;
  (void)entryBuckets;
}

QVNSysBundleIndexTable::QVNSysBundleIndexTable(int entryCount, int pathCount) {
  initEntriesSize(entryCount);
  // Without a path count, one path bucket is taken for every twenty entries: 200 entries give 10.
  Init(entryCount, pathCount != 0 ? pathCount : entryCount / 20, QVN_RSC_BUNDLE_VERSION);
}

// A constructor cannot return a result, so m_buildResult holds it. After a failure the table may
// be missing or only partly filled.
QVNSysBundleIndexTable::QVNSysBundleIndexTable(const unsigned char* buffer, ULONGLONG size, signed char version) {
  initEntriesSize(0);
  m_version = version;
  // The two counts take the first 8 bytes; this check is also what lets BuildFromSerializedBuffer
  // read them unchecked.
  if (!buffer || size < 8) {
    if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Fail at IndexTable creation from serialized buffer");
    m_buildResult = E_FAIL;
    return;
  }
  // The counts come from the file: the hash tables get no more buckets than
  // the index's bytes could fill with records.
  ULONGLONG room = size - 8;
  int entryBuckets = BucketsFor(kt7rsc::LoadU32(buffer), room, kFileRecordFixed);
  // 12 and 8 are the sizes of a path record with an empty path, with and without the id.
  int pathBuckets = BucketsFor(kt7rsc::LoadU32(buffer + 4), room, version >= 4 ? 12 : 8);
  Init(entryBuckets, pathBuckets, version);
  m_buildResult = BuildFromSerializedBuffer(buffer, size);
}

QVNSysBundleIndexTable::~QVNSysBundleIndexTable() {
  if (m_entries) {
    // Entries go first, while the path entries they point to still exist.
    for (int i = 0, n = m_entries->Size(); i < n; ++i) delete static_cast<QVNSysIndexEntry*>(m_entries->Get(i));
    m_entries->RemoveAll();
    delete m_entries;
  }
  delete m_paths;
  delete m_entryMutex;
  delete m_pathMutex;
  QVNSysTraceDestroy__(m_trace);
}

// Expects at least 8 bytes. The first failure ends the reading and leaves what was inserted so far
// in the tables, for the destructor to free.
HRESULT QVNSysBundleIndexTable::BuildFromSerializedBuffer(const unsigned char* buffer, ULONGLONG size) {
  unsigned int fileCount = kt7rsc::LoadU32(buffer);
  unsigned int pathCount = kt7rsc::LoadU32(buffer + 4);
  ULONGLONG position = 8;
  // Skips the counted block of versions 0 and 1: a count of 20 puts the first record at 32. The
  // sum is 64-bit and cannot wrap; a position past the end is caught by the check before the first
  // record.
  if ((m_version == 0 || m_version == 1) && size >= 12)
    position = 12 + static_cast<ULONGLONG>(kt7rsc::LoadU32(buffer + 8));
  // The order is that of the file and must match GetSerializedBuffer. FillIndexTable can link
  // entries by id only because the paths are already there.
  if (m_version >= 4) {
    HRESULT hr = FillPathTable(buffer, size, position, pathCount);
    if (FAILED(hr)) return hr;
    return FillIndexTable(buffer, size, position, fileCount);
  }
  HRESULT hr = FillIndexTable(buffer, size, position, fileCount);
  if (FAILED(hr)) return hr;
  hr = FillPathTableOld(buffer, size, position, pathCount);
  if (FAILED(hr)) return hr;
  // Only possible now that both tables are filled, since the files came before the paths.
  return ForceLinkIndexEntryPathEntry();
}

// Reads records of length, path bytes, key and id, and leaves position behind the last one, where
// the file records begin.
HRESULT QVNSysBundleIndexTable::FillPathTable(const unsigned char* buffer, ULONGLONG size, ULONGLONG& position,
                                              unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) {
    // The first test must come before the subtraction, which is unsigned and would wrap to a huge
    // value.
    if (position > size || size - position < 4) return E_FAIL;
    ULONGLONG length = kt7rsc::LoadU32(buffer + position);
    // length is held in 64 bits, so adding 8 cannot wrap even for 0xFFFFFFFF; such a length simply
    // exceeds the bytes left.
    if (size - position - 4 < length + 8) return E_FAIL;
    const unsigned char* p = buffer + position + 4;
    unsigned int key = kt7rsc::LoadU32(p + length);
    unsigned int id = kt7rsc::LoadU32(p + length + 4);
    QVNSysPathEntry* path = nullptr;
    HRESULT hr;
    {
      ZEPMutexLocker lock(*m_pathMutex);
      hr = m_paths->InsertPathEntry(path, reinterpret_cast<const char*>(p), static_cast<unsigned int>(length), key, id);
    }
    if (FAILED(hr)) return hr;
    position += 4 + length + 8;
  }
  return S_OK;
}

// Same as FillPathTable but for records that end after the key. No id is stored, so 0 is passed,
// and entries find these paths by key in ForceLinkIndexEntryPathEntry.
HRESULT QVNSysBundleIndexTable::FillPathTableOld(const unsigned char* buffer, ULONGLONG size, ULONGLONG& position,
                                                 unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) {
    if (position > size || size - position < 4) return E_FAIL;
    ULONGLONG length = kt7rsc::LoadU32(buffer + position);
    if (size - position - 4 < length + 4) return E_FAIL;
    const unsigned char* p = buffer + position + 4;
    unsigned int key = kt7rsc::LoadU32(p + length);
    QVNSysPathEntry* path = nullptr;
    HRESULT hr;
    {
      ZEPMutexLocker lock(*m_pathMutex);
      hr = m_paths->InsertPathEntry(path, reinterpret_cast<const char*>(p), static_cast<unsigned int>(length), key, 0);
    }
    if (FAILED(hr)) return hr;
    // A 3-byte path moves the position by 11, four bytes less than in version 4.
    position += 4 + length + 4;
  }
  return S_OK;
}

HRESULT QVNSysBundleIndexTable::FillIndexTable(const unsigned char* buffer, ULONGLONG size, ULONGLONG& position,
                                               unsigned int count) {
  // Entries are linked to their directory by id: one pass over the paths
  // keeps the first of each id, as a scan in index order would find it.
  std::unordered_map<unsigned int, QVNSysPathEntry*> byId;
  int pathCount = 0;
  m_paths->GetNbPath(pathCount);
  byId.reserve(static_cast<size_t>(pathCount));
  for (int i = 0; i < pathCount; ++i) {
    QVNSysPathEntry* p = nullptr;
    if (SUCCEEDED(m_paths->GetElem(p, i))) byId.emplace(p->GetId(), p);
  }
  for (unsigned int i = 0; i < count; ++i) {
    // The name's length must be readable before the rest of the record can be checked. The second
    // check below then covers the name and the 52 bytes behind it, so a 5-byte name needs 69 bytes
    // in all.
    if (position > size || size - position < 12) return E_FAIL;
    const unsigned char* r = buffer + position;
    unsigned int pathId = kt7rsc::LoadU32(r);
    unsigned int key = kt7rsc::LoadU32(r + 4);
    ULONGLONG nameLength = kt7rsc::LoadU32(r + 8);
    if (size - position - 12 < nameLength + 52) return E_FAIL;
    const unsigned char* t = r + 12 + nameLength;
    ULONGLONG offset = kt7rsc::LoadU64(t);
    unsigned int compSize = kt7rsc::LoadU32(t + 8);
    unsigned int rawSize = kt7rsc::LoadU32(t + 12);
    const unsigned char* checksum = t + 16;
    // Marks the entry as read from a file, whatever the stored flags say; ShiftMarkedSecableOffset
    // relies on it to tell these entries from ones added later.
    unsigned int flags = kt7rsc::LoadU32(t + 48) | QVN_RSC_FLAG_FROMEDITED;
    // An offset inside the header points at no content.
    if (offset < kContentStart) compSize = rawSize = 0;

    QVNSysPathEntry* path = nullptr;
    // An id no path has leaves the entry without a directory; it does not fail the load. In older
    // versions the path stays null until the linking step.
    if (m_version >= 4) {
      auto it = byId.find(pathId);
      if (it != byId.end()) path = it->second;
    }
    QVNSysIndexEntry* entry =
        new QVNSysIndexEntry(reinterpret_cast<const char*>(r + 12), static_cast<unsigned int>(nameLength), path, offset,
                             compSize, rawSize, checksum, flags, key);
    // Until the entry is linked, this id is the only trace of its directory. Compare needs it at
    // the insertion just below, and ForceLinkIndexEntryPathEntry needs it afterwards.
    if (m_version < 4) entry->SetFilePathId(pathId);
    HRESULT hr = InsertIndexEntryInternal(entry);
    if (FAILED(hr)) {
      // The table did not take the entry, so it is still owned here.
      delete entry;
      return hr;
    }
    position += 12 + nameLength + 52;
  }
  return S_OK;
}

// In versions before 4 an entry's path id is the key of its directory, and 0 means none. When two
// paths share a key, emplace keeps the first.
HRESULT QVNSysBundleIndexTable::ForceLinkIndexEntryPathEntry() {
  std::unordered_map<unsigned int, QVNSysPathEntry*> byKey;
  int pathCount = 0;
  m_paths->GetNbPath(pathCount);
  byKey.reserve(static_cast<size_t>(pathCount));
  for (int i = 0; i < pathCount; ++i) {
    QVNSysPathEntry* p = nullptr;
    if (SUCCEEDED(m_paths->GetElem(p, i))) byKey.emplace(p->GetKey(), p);
  }
  for (int i = 0, n = m_entries->Size(); i < n; ++i) {
    QVNSysIndexEntry* e = static_cast<QVNSysIndexEntry*>(m_entries->Get(i));
    if (!e || e->GetFilePathId() == 0) continue;
    auto it = byKey.find(e->GetFilePathId());
    // Unlike an unknown id in version 4, a key without a path makes the whole load fail.
    if (it == byKey.end()) {
      if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Fail at linking index entry to its path");
      return E_FAIL;
    }
    e->SetPathEntry(it->second);
    // Counts the new link; GetSerializedBufferSize would otherwise see an unreferenced path and
    // try to remove it.
    it->second->AddRef();
  }
  return S_OK;
}

HRESULT QVNSysBundleIndexTable::GetNbFile(int& count) const {
  count = 0;
  if (!m_entries) return E_FAIL;
  count = m_entries->Size();
  return S_OK;
}

HRESULT QVNSysBundleIndexTable::GetElem(QVNSysIndexEntry*& entry, int index) const {
  entry = m_entries ? static_cast<QVNSysIndexEntry*>(m_entries->Get(index)) : nullptr;
  return entry ? S_OK : E_FAIL;
}

namespace {
// Serves the trace messages. The string is built from pointer and length, so the stored bytes need
// no terminator, and a missing directory gives an empty text.
std::string DirectoryText(const QVNSysIndexEntry* e) {
  const QVNSysPathEntry* p = e->GetPathEntry();
  return p && p->GetPath() ? std::string(p->GetPath(), p->GetLength()) : std::string();
}
std::string NameText(const QVNSysIndexEntry* e) {
  return e->GetFileName2() ? std::string(e->GetFileName2(), e->GetFileNameSizeB()) : std::string();
}
}  // namespace

// On S_OK the table owns the entry; on a failure it stays the caller's, who must delete it. The
// hash table returns the entry itself when it was added, an entry already there when it clashes,
// and null when it could not insert. The caller may already hold m_pathMutex, so the locks are
// taken in the order path, then entry.
HRESULT QVNSysBundleIndexTable::InsertIndexEntryInternal(QVNSysIndexEntry* entry) {
  void* got;
  {
    ZEPMutexLocker lock(*m_entryMutex);
    got = m_entries->InsertAndReturn(entry);
  }
  if (!got) {
    if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Fail at inserting index entry in IndexTable");
    return E_FAIL;
  }
  if (got == entry) return S_OK;
  QVNSysIndexEntry* present = static_cast<QVNSysIndexEntry*>(got);
  if (!present->SameName(entry->GetFileName2(), entry->GetFileNameSizeB())) {
    if (m_trace) {
      m_trace->Error(RSC_FILE, __LINE__, " Conflict in InsertIndexEntryInternal");
      m_trace->Error(RSC_FILE, __LINE__, "  with  %s/%s", DirectoryText(present).c_str(), NameText(present).c_str());
      m_trace->Error(RSC_FILE, __LINE__, "  and   %s/%s", DirectoryText(entry).c_str(), NameText(entry).c_str());
    }
    return QVN_E_RSC_NAMECONFLICT;
  }
  // Older entries may not be linked yet, so their directories are compared by id; from version 4
  // on the path entry itself decides.
  bool samePlace = m_version >= 4 ? present->GetPathEntry() == entry->GetPathEntry()
                                  : present->GetFilePathId() == entry->GetFilePathId();
  if (samePlace) return QVN_E_RSC_ALREADYPRESENT;
  if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Fail at inserting index entry in IndexTable");
  return E_FAIL;
}

// The key must come from the UTF-8 bytes and the table's version, just as a lookup computes it, or
// the entry would never be found by name. The caller owns the result until it is inserted.
QVNSysIndexEntry* QVNSysBundleIndexTable::BuildEntry(const ZEPUnicodeString& name, QVNSysPathEntry* path,
                                                     ULONGLONG offset, unsigned int compSize, unsigned int rawSize,
                                                     const unsigned char* checksum, unsigned int flags) const {
  std::string utf8 = name.GetUTF8();
  unsigned int key = QVNSysBundlePathTable::ComputeKey(utf8.data(), utf8.size(), m_version);
  return new QVNSysIndexEntry(utf8.data(), static_cast<unsigned int>(utf8.size()), path, offset, compSize, rawSize,
                              checksum, flags, key);
}

HRESULT QVNSysBundleIndexTable::InsertIndexEntry(const ZEPUnicodeString& name, const ZEPUnicodeString& directory,
                                                 ULONGLONG offset, unsigned int compSize, unsigned int rawSize,
                                                 const unsigned char* checksum, unsigned int flags) {
  if (!HasTables() || name.IsEmpty()) return E_FAIL;
  // Held until the entry is in, so that the path found or added here cannot be changed under this
  // lock before the entry refers to it.
  ZEPMutexLocker lock(*m_pathMutex);
  QVNSysPathEntry* path = nullptr;
  HRESULT hr = m_paths->InsertPathEntry(path, directory);
  if (FAILED(hr)) return hr;
  QVNSysIndexEntry* entry = BuildEntry(name, path, offset, compSize, rawSize, checksum, flags);
  hr = InsertIndexEntryInternal(entry);
  if (FAILED(hr)) delete entry;
  return hr;
}

// Adds an entry with offset, sizes and flags all 0, to be filled in later through the returned
// pointer. Until then FindEntry answers QVN_E_RSC_NOCONTENT for it. The table owns the entry; null
// is returned on failure, with the reason in result if one was given.
QVNSysIndexEntry* QVNSysBundleIndexTable::InsertIndexEntry(const ZEPUnicodeString& name,
                                                           const ZEPUnicodeString& directory, HRESULT* result) {
  if (!HasTables() || name.IsEmpty()) {
    if (result) *result = E_FAIL;
    return nullptr;
  }
  ZEPMutexLocker lock(*m_pathMutex);
  QVNSysPathEntry* path = nullptr;
  if (FAILED(m_paths->InsertPathEntry(path, directory))) path = nullptr;
  QVNSysIndexEntry* entry = BuildEntry(name, path, 0, 0, 0, nullptr, 0);
  HRESULT hr = InsertIndexEntryInternal(entry);
  if (result) *result = hr;
  if (FAILED(hr)) {
    delete entry;
    return nullptr;
  }
  return entry;
}

// Links to a path already in the table and creates none, so the paths must be inserted first.
// nameKey is stored unchecked and has to be the one this table's version computes for the name.
HRESULT QVNSysBundleIndexTable::InsertIndexEntryWithCustomPath(const char* name, unsigned int nameLength,
                                                               unsigned int nameKey, unsigned int pathId,
                                                               ULONGLONG offset, unsigned int compSize,
                                                               unsigned int rawSize, const unsigned char* checksum,
                                                               unsigned int flags) {
  if (!HasTables()) return E_FAIL;
  QVNSysPathEntry* path = nullptr;
  m_paths->GetPathEntryForPathId(path, pathId);
  QVNSysIndexEntry* entry =
      new QVNSysIndexEntry(name, nameLength, path, offset, compSize, rawSize, checksum, flags, nameKey);
  if (m_version < 4) entry->SetFilePathId(pathId);
  HRESULT hr = InsertIndexEntryInternal(entry);
  if (FAILED(hr)) delete entry;
  return hr;
}

HRESULT QVNSysBundleIndexTable::InsertIndexEntryWithCustomPath(const ZEPUnicodeString& name, unsigned int pathId,
                                                               ULONGLONG offset, unsigned int compSize,
                                                               unsigned int rawSize, const unsigned char* checksum,
                                                               unsigned int flags) {
  std::string utf8 = name.GetUTF8();
  return InsertIndexEntryWithCustomPath(utf8.data(), static_cast<unsigned int>(utf8.size()),
                                        QVNSysBundlePathTable::ComputeKey(utf8.data(), utf8.size(), m_version), pathId,
                                        offset, compSize, rawSize, checksum, flags);
}

// The key is carried over, not computed again, so source and target should be of the same version;
// flags, including FROMEDITED, are copied too.
HRESULT QVNSysBundleIndexTable::InsertIndexEntryWithCustomPath(const QVNSysIndexEntry* source) {
  if (!source) return E_FAIL;
  return InsertIndexEntryWithCustomPath(
      source->GetFileName2(), source->GetFileNameSizeB(), source->GetFileNameHash(), source->GetFilePathId(),
      source->GetOffset(), static_cast<unsigned int>(source->GetCompSize()),
      static_cast<unsigned int>(source->GetRawSize()), source->GetChecksum(), source->GetFlag());
}

// The directory is brought to slashed UTF-8 because FindEntry compares it byte by byte with the
// stored path. A null or empty directory does not mean the top folder: the first entry of that
// name in any directory is returned.
HRESULT QVNSysBundleIndexTable::GetIndexEntryForName(QVNSysIndexEntry*& entry, const ZEPUnicodeString& name,
                                                     const ZEPUnicodeString* directory) const {
  entry = nullptr;
  if (!HasTables()) return QVN_E_RSC_NOTFOUND;
  std::string utf8 = name.GetUTF8();
  unsigned int length = static_cast<unsigned int>(utf8.size());
  std::string dir;
  if (directory && !directory->IsEmpty()) dir = kt7rsc::SlashedUtf8(*directory);
  return FindEntry(entry, utf8.data(), length, KeyForName(utf8.data(), length), dir.data(),
                   static_cast<unsigned int>(dir.size()));
}

// The key must belong to the same name bytes. It only narrows the walk, as different names can
// share a key, hence the SameName test.
HRESULT QVNSysBundleIndexTable::FindEntry(QVNSysIndexEntry*& entry, const char* name, unsigned int nameLength,
                                          unsigned int key, const char* dir, unsigned int dirLength) const {
  entry = nullptr;
  if (!HasTables()) return QVN_E_RSC_NOTFOUND;
  bool withDirectory = dir && dirLength > 0;
  for (void* e = m_entries->KeyLocate(key); e; e = m_entries->NextWithKey(e)) {
    QVNSysIndexEntry* candidate = static_cast<QVNSysIndexEntry*>(e);
    if (!candidate->SameName(name, nameLength)) continue;
    if (withDirectory) {
      const QVNSysPathEntry* p = candidate->GetPathEntry();
      if (!p || !p->SameBytes(dir, dirLength)) continue;
    }
    entry = candidate;
    // An offset of 0 means no content was recorded. The entry is set all the same, so a caller can
    // tell this case from a missing name and still use it.
    return candidate->GetOffset() == 0 ? QVN_E_RSC_NOCONTENT : S_OK;
  }
  return QVN_E_RSC_NOTFOUND;
}

// Collects the files of one name across all directories, in the order FindEntry would meet them,
// so that one walk can serve several calls of PickForDirectory. The pointers stay the table's and
// are good only until their entries are removed.
void QVNSysBundleIndexTable::FindEntriesNamed(std::vector<QVNSysIndexEntry*>& out, const char* name,
                                              unsigned int nameLength, unsigned int key) const {
  out.clear();
  if (!HasTables()) return;
  for (void* e = m_entries->KeyLocate(key); e; e = m_entries->NextWithKey(e)) {
    QVNSysIndexEntry* candidate = static_cast<QVNSysIndexEntry*>(e);
    if (candidate->SameName(name, nameLength)) out.push_back(candidate);
  }
}

// Applies FindEntry's rules to a list from FindEntriesNamed. If the list holds the name under "a"
// and then "b", asking for "b" gives the second, and an empty directory gives the first.
HRESULT QVNSysBundleIndexTable::PickForDirectory(const std::vector<QVNSysIndexEntry*>& named, QVNSysIndexEntry*& entry,
                                                 const char* dir, unsigned int dirLength) {
  entry = nullptr;
  bool withDirectory = dir && dirLength > 0;
  for (QVNSysIndexEntry* candidate : named) {
    if (withDirectory) {
      const QVNSysPathEntry* p = candidate->GetPathEntry();
      if (!p || !p->SameBytes(dir, dirLength)) continue;
    }
    entry = candidate;
    return candidate->GetOffset() == 0 ? QVN_E_RSC_NOCONTENT : S_OK;
  }
  return QVN_E_RSC_NOTFOUND;
}

// Joins directory and name as the index holds them. An entry without a directory gives the name
// alone, and fails when that is empty too.
HRESULT QVNSysBundleIndexTable::GetFullRelativePath(const QVNSysIndexEntry* entry, QVNSysPath& path) const {
  if (!m_paths || !entry) return E_FAIL;
  ZEPUnicodeString name = entry->GetFileNameText();
  const QVNSysPathEntry* p = entry->GetPathEntry();
  if (!p || p->GetLength() == 0) {
    if (name.IsEmpty()) return E_FAIL;
    return path.Set(name);
  }
  HRESULT hr = path.Set(ZEPUnicodeString(p->GetPath(), static_cast<int>(p->GetLength())));
  if (FAILED(hr)) return hr;
  return path.Append(name);
}

// An empty text with S_OK means the entry has no directory; only a null entry is an error.
HRESULT QVNSysBundleIndexTable::GetRelativePathForEntry(ZEPUnicodeString& text, const QVNSysIndexEntry* entry) const {
  if (!entry) return E_FAIL;
  const QVNSysPathEntry* p = entry->GetPathEntry();
  if (!p || p->GetLength() == 0)
    text.Empty();
  else
    text = ZEPUnicodeString(p->GetPath(), static_cast<int>(p->GetLength()));
  return S_OK;
}
