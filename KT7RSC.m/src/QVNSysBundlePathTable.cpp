/*
 * Keeps the distinct directories of one bundle in a hash table and hands out pointers to entries
 * that the table owns. A text is first turned into UTF-8 and then into a key by the rule of the
 * bundle's version; the insert methods look that key up and, only when it is absent, make a new
 * entry and pass it to the private Insert, which settles its ownership. Look-ups by text go
 * through the hash, while those by id or bare key scan the table. Until the table is destroyed, an
 * entry leaves it only with a reference count of zero.
 */
#include "QVNSysBundlePathTable.h"

#include "KT7RSCInternal.h"
#include "QVNSysTrace.h"
#include "ZEPBwkDigest.h"
#include "ZEPMutex.h"
#include "ZEPSysSimpleHashTable.h"

#define RSC_FILE "QVNSysBundleIndexTable"

// Versions 0, 1 and 2 hash the bytes as they stand; every other value, negative ones included,
// goes through ComputeHashKey. A key made under the wrong version would not match the stored ones.
unsigned int QVNSysBundlePathTable::ComputeKey(const char* utf8, size_t length, signed char version) {
  if (version >= 0 && version <= 2) return QVNSysUCAlgorithm::HashV3FromUTF8(utf8, length, 0);
  return ZEPUnicodeString(utf8, static_cast<int>(length)).ComputeHashKey();
}

unsigned int QVNSysBundlePathTable::Hash(const void* entry) {
  return entry ? static_cast<const QVNSysPathEntry*>(entry)->GetKey() : static_cast<unsigned int>(-1);
}

// Answers 1 for equal and 0 for different, unlike memcmp. The keys are compared first, so the
// bytes are looked at only when the keys agree.
int QVNSysBundlePathTable::Compare(const void* a, const void* b) {
  if (!a || !b) return -1;
  const QVNSysPathEntry* x = static_cast<const QVNSysPathEntry*>(a);
  const QVNSysPathEntry* y = static_cast<const QVNSysPathEntry*>(b);
  return x->GetKey() == y->GetKey() && x->SameBytes(y->GetPath(), y->GetLength()) ? 1 : 0;
}

QVNSysBundlePathTable::QVNSysBundlePathTable(int bucketCount, signed char version)
    : m_version(version),
      m_trace(QVNSysTraceCreate__("RSC")),
      m_table(new ZEPSysSimpleHashTable(bucketCount, &Hash, &Compare)),
      m_mutex(new ZEPMutex(0, 1, 0)) {}

QVNSysBundlePathTable::~QVNSysBundlePathTable() {
  if (m_table) {
    for (int i = 0, n = m_table->Size(); i < n; ++i) delete static_cast<QVNSysPathEntry*>(m_table->Get(i));
    m_table->RemoveAll();
    delete m_table;
  }
  delete m_mutex;
  QVNSysTraceDestroy__(m_trace);
}

// Takes ownership of `fresh`: it ends up in the table or is deleted here, so callers must go on
// with `path` alone.
HRESULT QVNSysBundlePathTable::Insert(QVNSysPathEntry*& path, QVNSysPathEntry* fresh, bool numberIfZero) {
  void* got = m_table->InsertAndReturn(fresh);
  if (!got) {
    delete fresh;
    path = nullptr;
    if (m_trace) m_trace->Error(RSC_FILE, __LINE__, "Fail at inserting relative path in PathTable");
    return E_FAIL;
  }
  if (got != fresh) {
    delete fresh;
    path = static_cast<QVNSysPathEntry*>(got);
    return S_OK;
  }
  // Size already counts the new entry, so numbering starts at 1: the third directory put into an
  // empty current table gets id 3.
  if (numberIfZero && fresh->GetId() == 0) fresh->SetId(static_cast<unsigned int>(m_table->Size()));
  path = fresh;
  return S_OK;
}

HRESULT QVNSysBundlePathTable::InsertPathEntry(QVNSysPathEntry*& path, const char* bytes, unsigned int length,
                                               unsigned int key, unsigned int id) {
  path = nullptr;
  if (!m_table) return E_FAIL;
  if (length == 0 || !bytes) return S_OK;
  // The key alone decides here; the bytes are not compared.
  if (void* present = m_table->KeyLocate(key)) {
    path = static_cast<QVNSysPathEntry*>(present);
    return S_OK;
  }
  return Insert(path, new QVNSysPathEntry(bytes, length, key, id != 0 ? id : key), true);
}

HRESULT QVNSysBundlePathTable::InsertPathEntry(QVNSysPathEntry*& path, const ZEPUnicodeString& text) {
  path = nullptr;
  if (!m_table) return E_FAIL;
  if (text.IsEmpty()) return S_OK;
  std::string utf8 = kt7rsc::SlashedUtf8(text);
  unsigned int key = ComputeKey(utf8.data(), utf8.size(), m_version);
  if (void* present = m_table->KeyLocate(key)) {
    path = static_cast<QVNSysPathEntry*>(present);
    return S_OK;
  }
  // Older tables link entries to their directory by its key, so a directory
  // added to one of them is known by its key; current tables number theirs.
  unsigned int id = m_version < 4 ? key : 0;
  return Insert(path, new QVNSysPathEntry(utf8.data(), static_cast<unsigned int>(utf8.size()), key, id), true);
}

HRESULT QVNSysBundlePathTable::InsertPathEntry(QVNSysPathEntry*& path, const QVNSysPathEntry* source) {
  path = nullptr;
  if (!m_table || !source) return E_FAIL;
  if (void* present = m_table->KeyLocate(source->GetKey())) {
    path = static_cast<QVNSysPathEntry*>(present);
    return S_OK;
  }
  // The id is copied as it is, even 0, because copied index entries keep the path id of their
  // source.
  return Insert(path, new QVNSysPathEntry(source->GetPath(), source->GetLength(), source->GetKey(), source->GetId()),
                false);
}

HRESULT QVNSysBundlePathTable::GetPathEntryForPathHash(QVNSysPathEntry*& path, unsigned int key) const {
  path = nullptr;
  if (!m_table) return E_FAIL;
  for (int i = 0, n = m_table->Size(); i < n; ++i) {
    QVNSysPathEntry* p = static_cast<QVNSysPathEntry*>(m_table->Get(i));
    if (p && p->GetKey() == key) {
      path = p;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT QVNSysBundlePathTable::GetPathEntryForPathId(QVNSysPathEntry*& path, unsigned int id) const {
  path = nullptr;
  if (!m_table) return E_FAIL;
  // The table is hashed by key, not by id, so an id can only be found by a scan.
  for (int i = 0, n = m_table->Size(); i < n; ++i) {
    QVNSysPathEntry* p = static_cast<QVNSysPathEntry*>(m_table->Get(i));
    if (p && p->GetId() == id) {
      path = p;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT QVNSysBundlePathTable::GetPathEntryForRelativePath(QVNSysPathEntry*& path, const ZEPUnicodeString& text) const {
  path = nullptr;
  if (!m_table) return E_FAIL;
  std::string utf8 = kt7rsc::SlashedUtf8(text);
  unsigned int key = ComputeKey(utf8.data(), utf8.size(), m_version);
  // Different texts can share a key, so the entries of that key are walked until the bytes agree
  // as well.
  for (void* e = m_table->KeyLocate(key); e; e = m_table->NextWithKey(e)) {
    QVNSysPathEntry* p = static_cast<QVNSysPathEntry*>(e);
    if (p->SameBytes(utf8.data(), static_cast<unsigned int>(utf8.size()))) {
      path = p;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT QVNSysBundlePathTable::GetElem(QVNSysPathEntry*& path, int index) const {
  path = m_table ? static_cast<QVNSysPathEntry*>(m_table->Get(index)) : nullptr;
  return path ? S_OK : E_FAIL;
}

HRESULT QVNSysBundlePathTable::GetNbPath(int& count) const {
  count = 0;
  if (!m_table) return E_FAIL;
  count = m_table->Size();
  return S_OK;
}

HRESULT QVNSysBundlePathTable::CheckAndRemovePath(QVNSysPathEntry*& path) {
  if (!path || !m_table) return E_FAIL;
  // A path still in use is no error: it stays, and the caller's pointer is left set.
  if (path->GetRefCount() > 0) return S_OK;
  ZEPMutexLocker lock(*m_mutex);
  void* removed = m_table->Remove(path);
  if (removed != path) {
    // Another object equal to it was taken out: put it back untouched.
    if (removed) m_table->Insert(removed);
    return E_FAIL;
  }
  delete path;
  path = nullptr;
  return S_OK;
}
