// The editing side of QVNSysBundleIndexTable: update, removal, copy, shift
// and writing the table back into its serialized form.
#include <string>

#include "KT7RSCInternal.h"
#include "QVNSysBundleIndexTable.h"
#include "QVNSysRscErrors.h"
#include "ZEPMutex.h"
#include "ZEPSysSimpleHashTable.h"

namespace {
// A compType other than 1 or 2 counts as stored. One of SECABLE and NOTSECABLE is set in each
// case, with LIB added on top: compType 1 with lib but not secable gives LZ4, LIB and NOTSECABLE.
// FROMEDITED, the mark ShiftMarkedSecableOffset looks for, is not set here.
unsigned int FlagsFor(int compType, bool secable, bool lib) {
  unsigned int flags = compType == 1 ? QVN_RSC_FLAG_LZ4 : compType == 2 ? QVN_RSC_FLAG_COMP2 : QVN_RSC_FLAG_STORED;
  if (lib && secable)
    flags |= QVN_RSC_FLAG_LIB | QVN_RSC_FLAG_SECABLE;
  else if (lib)
    flags |= QVN_RSC_FLAG_LIB | QVN_RSC_FLAG_NOTSECABLE;
  else if (secable)
    flags |= QVN_RSC_FLAG_SECABLE;
  else
    flags |= QVN_RSC_FLAG_NOTSECABLE;
  return flags;
}

// Versions 0 and 1 carry the counted block that readers skip: written
// empty, as its count alone.
ULONGLONG HeaderSize(signed char version) { return version == 0 || version == 1 ? 12 : 8; }
}  // namespace

// Looks the entry up first and only inserts a new one when the lookup says QVN_E_RSC_NOTFOUND, so
// an existing entry keeps its address and callers' pointers to it stay valid.
HRESULT QVNSysBundleIndexTable::UpdateIndexEntry(const ZEPUnicodeString& name, const ZEPUnicodeString& directory,
                                                 ULONGLONG offset, int compType, unsigned int compSize,
                                                 unsigned int rawSize, const unsigned char* checksum, bool secable,
                                                 bool lib) {
  QVNSysIndexEntry* entry = nullptr;
  HRESULT hr = GetIndexEntryForName(entry, name, &directory);
  if (hr == S_OK) return UpdateIndexEntry(entry, offset, compType, compSize, rawSize, checksum, secable, lib);
  if (hr == QVN_E_RSC_NOTFOUND)
    return InsertIndexEntry(name, directory, offset, compSize, rawSize, checksum, FlagsFor(compType, secable, lib));
  // QVN_E_RSC_NOCONTENT, the lookup's answer for an entry at offset 0, ends here with the table
  // unchanged; such an entry is updated through its pointer, with the overload below.
  return hr;
}

HRESULT QVNSysBundleIndexTable::UpdateIndexEntry(QVNSysIndexEntry* entry, ULONGLONG offset, int compType,
                                                 unsigned int compSize, unsigned int rawSize,
                                                 const unsigned char* checksum, bool secable, bool lib) {
  if (!entry) return E_FAIL;
  // Name, key and directory are not passed, so the entry can be changed in place without leaving
  // the hash table.
  entry->SetContent(offset, compSize, rawSize, checksum, FlagsFor(compType, secable, lib));
  return S_OK;
}

// On success the entry is deleted and the caller's pointer set to null; other pointers to it are
// dangling from then on. On failure the caller's pointer is left as it was. The directory stays in
// the path table until GetSerializedBufferSize finds it unreferenced.
HRESULT QVNSysBundleIndexTable::RemoveEntry(QVNSysIndexEntry*& entry) {
  if (!entry || !m_entries) return E_FAIL;
  void* removed;
  {
    ZEPMutexLocker lock(*m_entryMutex);
    removed = m_entries->Remove(entry);
    // The table removes by equality, not by address, so it may hand back an equal entry that is
    // another object. That one goes back in, and the call fails because the caller's entry was not
    // the one held.
    if (removed && removed != entry) m_entries->Insert(removed);
  }
  if (removed != entry) return E_FAIL;
  delete entry;
  entry = nullptr;
  return S_OK;
}

HRESULT QVNSysBundleIndexTable::RemoveEntryForName(const ZEPUnicodeString& name, const ZEPUnicodeString& directory) {
  QVNSysIndexEntry* entry = nullptr;
  HRESULT hr = GetIndexEntryForName(entry, name, &directory);
  // With QVN_E_RSC_NOCONTENT the lookup has still set the entry, so an entry without content can
  // be removed too.
  if (FAILED(hr) && hr != QVN_E_RSC_NOCONTENT) return hr;
  return RemoveEntry(entry);
}

// Moves the entries read from a serialized index after their secable part has changed place;
// entries added since lack the FROMEDITED mark and keep their offsets.
HRESULT QVNSysBundleIndexTable::ShiftMarkedSecableOffset(LONGLONG shift) {
  if (!m_entries) return E_FAIL;
  if (shift == 0) return S_OK;
  for (int i = 0, n = m_entries->Size(); i < n; ++i) {
    QVNSysIndexEntry* e = static_cast<QVNSysIndexEntry*>(m_entries->Get(i));
    if (!e) return E_FAIL;
    unsigned int f = e->GetFlag();
    if ((f & QVN_RSC_FLAG_FROMEDITED) && (f & QVN_RSC_FLAG_SECABLE)) {
      // A negative shift works through unsigned wrap-around: offset 1000 with shift -200 gives
      // 800.
      e->SetOffset(e->GetOffset() + static_cast<ULONGLONG>(shift));
      // Clearing the mark keeps a later call from moving the same entry twice.
      e->SetWasFromEditedBundleFlag(false);
    }
  }
  return S_OK;
}

HRESULT QVNSysBundleIndexTable::GetCopyOfIndexTable(QVNSysBundleIndexTable*& target) const {
  if (!target || !m_entries || !m_paths || !target->HasTables()) return E_FAIL;
  HRESULT hr = E_FAIL;
  int pathCount = 0;
  m_paths->GetNbPath(pathCount);
  // Paths go first: each entry is inserted by its path id, which is looked up among the target's
  // own paths.
  for (int i = 0; i < pathCount; ++i) {
    QVNSysPathEntry* source = nullptr;
    if (FAILED(m_paths->GetElem(source, i))) continue;
    QVNSysPathEntry* copy = nullptr;
    ZEPMutexLocker lock(*m_pathMutex);
    hr = target->m_paths->InsertPathEntry(copy, source);
  }
  for (int i = 0, n = m_entries->Size(); i < n; ++i) {
    const QVNSysIndexEntry* e = static_cast<const QVNSysIndexEntry*>(m_entries->Get(i));
    if (e) target->InsertIndexEntryWithCustomPath(e);
  }
  return hr;
}

// Not a mere query: paths no entry refers to are removed on the way. Call it right before
// GetSerializedBuffer and change nothing in between, since that method writes what the table then
// holds into a buffer of this size. In version 4, one 3-byte path and one file with a 5-byte name
// take 8 + (3 + 12) + (5 + 64) = 92 bytes.
HRESULT QVNSysBundleIndexTable::GetSerializedBufferSize(ULONGLONG& size) {
  size = 0;
  if (!HasTables()) return E_FAIL;
  ULONGLONG total = HeaderSize(m_version);
  // Length and key take 4 bytes each; from version 4 on the id adds 4 more.
  ULONGLONG perPath = m_version >= 4 ? 12 : 8;
  {
    ZEPMutexLocker lock(*m_paths->GetMutex());
    int count = 0;
    m_paths->GetNbPath(count);
    for (int i = 0; i < count;) {
      QVNSysPathEntry* p = nullptr;
      if (FAILED(m_paths->GetElem(p, i))) {
        ++i;
        continue;
      }
      // A null p tells that the path was really removed; a path that was kept is counted below
      // like the others.
      if (p->GetRefCount() == 0 && SUCCEEDED(m_paths->CheckAndRemovePath(p)) && !p) {
        // The walk goes on at the same index, which now holds the next path.
        --count;
        continue;
      }
      total += p->GetLength() + perPath;
      ++i;
    }
  }
  for (int i = 0, n = m_entries->Size(); i < n; ++i) {
    const QVNSysIndexEntry* e = static_cast<const QVNSysIndexEntry*>(m_entries->Get(i));
    // 12 bytes stand before the name (path id, key, name length) and 52 after it (offset 8, two
    // sizes 8, digest 32, flags 4).
    if (e) total += e->GetFileNameSizeB() + 64;
  }
  size = total;
  return S_OK;
}

// The buffer must hold at least the size GetSerializedBufferSize returned; no bound is checked
// while writing.
HRESULT QVNSysBundleIndexTable::GetSerializedBuffer(unsigned char* buffer) {
  if (!HasTables() || !buffer) return S_OK;
  HRESULT hr = S_OK;
  int fileCount = m_entries->Size();
  int pathCount = 0;
  m_paths->GetNbPath(pathCount);
  unsigned char* w = buffer;
  kt7rsc::StoreU32(w, static_cast<unsigned int>(fileCount));
  kt7rsc::StoreU32(w + 4, static_cast<unsigned int>(pathCount));
  w += 8;
  if (m_version == 0 || m_version == 1) {
    kt7rsc::StoreU32(w, 0);
    w += 4;
  }
  // Both lambdas advance the same w, so whichever runs second continues where the first stopped.
  auto writePaths = [&]() {
    for (int i = 0; i < pathCount; ++i) {
      QVNSysPathEntry* p = nullptr;
      if (FAILED(m_paths->GetElem(p, i))) {
        // The counts are already written and now exceed the records, so a buffer returned with
        // E_FAIL is no usable index.
        hr = E_FAIL;
        continue;
      }
      kt7rsc::StoreU32(w, p->GetLength());
      if (p->GetLength()) memcpy(w + 4, p->GetPath(), p->GetLength());
      w += 4 + p->GetLength();
      kt7rsc::StoreU32(w, p->GetKey());
      w += 4;
      if (m_version >= 4) {
        kt7rsc::StoreU32(w, p->GetId());
        w += 4;
      }
    }
  };
  auto writeFiles = [&]() {
    for (int i = 0; i < fileCount; ++i) {
      const QVNSysIndexEntry* e = static_cast<const QVNSysIndexEntry*>(m_entries->Get(i));
      if (!e) {
        hr = E_FAIL;
        continue;
      }
      unsigned int n = e->GetFileNameSizeB();
      kt7rsc::StoreU32(w, e->GetFilePathId());
      kt7rsc::StoreU32(w + 4, e->GetFileNameHash());
      kt7rsc::StoreU32(w + 8, n);
      if (n) memcpy(w + 12, e->GetFileName2(), n);
      // The fields after the name start at a place that depends on its length and may be
      // unaligned: a 5-byte name puts them at w + 17 and the next record at w + 69.
      unsigned char* t = w + 12 + n;
      kt7rsc::StoreU64(t, e->GetOffset());
      kt7rsc::StoreU32(t + 8, static_cast<unsigned int>(e->GetCompSize()));
      kt7rsc::StoreU32(t + 12, static_cast<unsigned int>(e->GetRawSize()));
      memcpy(t + 16, e->GetChecksum(), 32);
      kt7rsc::StoreU32(t + 48, e->GetFlag());
      w += 64 + n;
    }
  };
  // The current version keeps the paths first, so that entries can be
  // linked by id as they are read; older versions read the files first.
  if (m_version >= 4) {
    writePaths();
    writeFiles();
  } else {
    writeFiles();
    writePaths();
  }
  return hr;
}
