#pragma once
// The distinct directories of one bundle, hashed by their key. The table
// owns its path entries; index entries point to them and hold counts.
#include "KT7Export.h"
#include "KT7WinTypes.h"
#include "QVNSysIndexEntry.h"
#include "ZEPUnicodeString.h"

class QVNSysTrace;
class ZEPMutex;
class ZEPSysSimpleHashTable;

class KT7_API QVNSysBundlePathTable {
 public:
  QVNSysBundlePathTable(int bucketCount, signed char version);
  virtual ~QVNSysBundlePathTable();
  // Member by member: the target shares the source's hash table, entries,
  // mutex and trace, and only one of the two may be destroyed.
  QVNSysBundlePathTable& operator=(const QVNSysBundlePathTable&) = default;

  // From a text ('\' or '/' separators are kept as given): an empty text
  // gives a null path and S_OK.
  HRESULT InsertPathEntry(QVNSysPathEntry*& path, const ZEPUnicodeString& text);
  // From bytes with their key and id (id 0: the key in old tables, else the
  // table's new size). Length 0 gives a null path and S_OK. A path with
  // this key already in the table is handed back unchanged.
  HRESULT InsertPathEntry(QVNSysPathEntry*& path, const char* bytes, unsigned int length, unsigned int key,
                          unsigned int id);
  // A copy of another table's path entry (same key and id, count 0).
  HRESULT InsertPathEntry(QVNSysPathEntry*& path, const QVNSysPathEntry* source);

  // First path in index order with that key / id: E_FAIL when none.
  HRESULT GetPathEntryForPathHash(QVNSysPathEntry*& path, unsigned int key) const;
  HRESULT GetPathEntryForPathId(QVNSysPathEntry*& path, unsigned int id) const;
  // By the key of the text, then length and bytes: E_FAIL when none.
  HRESULT GetPathEntryForRelativePath(QVNSysPathEntry*& path, const ZEPUnicodeString& text) const;
  HRESULT GetElem(QVNSysPathEntry*& path, int index) const;
  HRESULT GetNbPath(int& count) const;

  // Removes and destroys a path that no entry uses (clearing the caller's
  // pointer); a used path stays. E_FAIL for null.
  HRESULT CheckAndRemovePath(QVNSysPathEntry*& path);

  signed char GetVersion() const { return m_version; }
  // The key of a path text or name by the rule of the table's version.
  static unsigned int ComputeKey(const char* utf8, size_t length, signed char version);
  bool HasTable() const { return m_table != nullptr; }
  ZEPMutex* GetMutex() const { return m_mutex; }

 private:
  static unsigned int Hash(const void* entry);
  static int Compare(const void* a, const void* b);
  HRESULT Insert(QVNSysPathEntry*& path, QVNSysPathEntry* fresh, bool numberIfZero);

  signed char m_version;
  QVNSysTrace* m_trace;
  ZEPSysSimpleHashTable* m_table;
  ZEPMutex* m_mutex;
};
