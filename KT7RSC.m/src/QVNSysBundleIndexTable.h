#pragma once
// The index of one bundle: its entries hashed by name key, and the table of
// its directories. Built empty (for writing) or from the serialized index
// found at the end of a bundle file.
//
// Serialized index, little-endian: entry count (4), path count (4); in
// versions 0 and 1 a counted block that readers skip (4-byte count n, then
// n bytes); then version 4: path records [length 4][bytes][key 4][id 4]
// followed by file records; versions 0-3: file records followed by path
// records [length 4][bytes][key 4]. A file record is [path id 4][name key
// 4][name length 4][name][offset 8][compressed size 4][raw size 4]
// [SHA-256 32][flags 4].
//
// Names and directories are keyed with the hash of the version: MurmurHash3
// of the UTF-8 bytes in versions 0 to 2, ZEPUnicodeString::ComputeHashKey
// from version 3 on.
#include <vector>

#include "KT7Export.h"
#include "KT7WinTypes.h"
#include "QVNSysBundlePathTable.h"
#include "QVNSysIndexEntry.h"
#include "QVNSysPath.h"
#include "ZEPUnicodeString.h"

class QVNSysTrace;
class ZEPMutex;
class ZEPSysSimpleHashTable;

// The version written by this library.
#define QVN_RSC_BUNDLE_VERSION 4

class KT7_API QVNSysBundleIndexTable {
 public:
  // An empty table of the current version.
  QVNSysBundleIndexTable(int entryCount, int pathCount);
  // From a serialized index. A buffer that cannot hold the counts gives a
  // table without hash tables, on which every operation fails.
  QVNSysBundleIndexTable(const unsigned char* buffer, ULONGLONG size, signed char version);
  virtual ~QVNSysBundleIndexTable();
  // Member by member: the target shares everything the source owns, and
  // only one of the two may be destroyed.
  QVNSysBundleIndexTable& operator=(const QVNSysBundleIndexTable&) = default;

  // The result of building from a serialized buffer (S_OK for an empty
  // table).
  HRESULT GetBuildResult() const { return m_buildResult; }
  bool HasTables() const { return m_entries != nullptr && m_paths != nullptr; }
  signed char GetVersion() const { return m_version; }

  HRESULT GetNbFile(int& count) const;
  HRESULT GetElem(QVNSysIndexEntry*& entry, int index) const;
  QVNSysBundlePathTable* GetPathTable() const { return m_paths; }

  // By name, optionally within a directory ('\' or '/'). S_OK;
  // QVN_E_RSC_NOCONTENT with the entry when it has no content yet;
  // QVN_E_RSC_NOTFOUND.
  HRESULT GetIndexEntryForName(QVNSysIndexEntry*& entry, const ZEPUnicodeString& name,
                               const ZEPUnicodeString* directory) const;
  // The same look-up on UTF-8 bytes with the name's key already computed
  // (KeyForName) and the directory already written with '/' (null or empty:
  // any directory): for callers that look one name up in many directories.
  HRESULT FindEntry(QVNSysIndexEntry*& entry, const char* name, unsigned int nameLength, unsigned int key,
                    const char* directory, unsigned int directoryLength) const;
  // The entries of that name in the order FindEntry tries them, for a walk
  // over many directories that hashes and compares the name once; then
  // PickForDirectory answers what FindEntry would for one directory.
  void FindEntriesNamed(std::vector<QVNSysIndexEntry*>& out, const char* name, unsigned int nameLength,
                        unsigned int key) const;
  static HRESULT PickForDirectory(const std::vector<QVNSysIndexEntry*>& named, QVNSysIndexEntry*& entry,
                                  const char* directory, unsigned int directoryLength);
  unsigned int KeyForName(const char* utf8, unsigned int length) const {
    return QVNSysBundlePathTable::ComputeKey(utf8, length, m_version);
  }
  // Directory plus name.
  HRESULT GetFullRelativePath(const QVNSysIndexEntry* entry, QVNSysPath& path) const;
  // The entry's directory ("" for the root).
  HRESULT GetRelativePathForEntry(ZEPUnicodeString& text, const QVNSysIndexEntry* entry) const;

  HRESULT InsertIndexEntry(const ZEPUnicodeString& name, const ZEPUnicodeString& directory, ULONGLONG offset,
                           unsigned int compSize, unsigned int rawSize, const unsigned char* checksum,
                           unsigned int flags);
  QVNSysIndexEntry* InsertIndexEntry(const ZEPUnicodeString& name, const ZEPUnicodeString& directory, HRESULT* result);

  // --- editing and writing back ---
  // Compression type 1 LZ4, 2 the second kind, else stored.
  HRESULT UpdateIndexEntry(const ZEPUnicodeString& name, const ZEPUnicodeString& directory, ULONGLONG offset,
                           int compType, unsigned int compSize, unsigned int rawSize, const unsigned char* checksum,
                           bool secable, bool lib);
  HRESULT UpdateIndexEntry(QVNSysIndexEntry* entry, ULONGLONG offset, int compType, unsigned int compSize,
                           unsigned int rawSize, const unsigned char* checksum, bool secable, bool lib);
  HRESULT RemoveEntry(QVNSysIndexEntry*& entry);
  HRESULT RemoveEntryForName(const ZEPUnicodeString& name, const ZEPUnicodeString& directory);
  // Copies every path and entry into an existing table.
  HRESULT GetCopyOfIndexTable(QVNSysBundleIndexTable*& target) const;
  // Drops the directories no entry uses, then gives the exact size that
  // GetSerializedBuffer writes.
  HRESULT GetSerializedBufferSize(ULONGLONG& size);
  HRESULT GetSerializedBuffer(unsigned char* buffer);
  HRESULT ShiftMarkedSecableOffset(LONGLONG shift);

 private:
  void Init(int entryBuckets, int pathBuckets, signed char version);
  HRESULT BuildFromSerializedBuffer(const unsigned char* buffer, ULONGLONG size);
  HRESULT FillIndexTable(const unsigned char* buffer, ULONGLONG size, ULONGLONG& position, unsigned int count);
  HRESULT FillPathTable(const unsigned char* buffer, ULONGLONG size, ULONGLONG& position, unsigned int count);
  HRESULT FillPathTableOld(const unsigned char* buffer, ULONGLONG size, ULONGLONG& position, unsigned int count);
  HRESULT ForceLinkIndexEntryPathEntry();
  HRESULT InsertIndexEntryInternal(QVNSysIndexEntry* entry);
  HRESULT InsertIndexEntryWithCustomPath(const char* name, unsigned int nameLength, unsigned int nameKey,
                                         unsigned int pathId, ULONGLONG offset, unsigned int compSize,
                                         unsigned int rawSize, const unsigned char* checksum, unsigned int flags);
  HRESULT InsertIndexEntryWithCustomPath(const ZEPUnicodeString& name, unsigned int pathId, ULONGLONG offset,
                                         unsigned int compSize, unsigned int rawSize, const unsigned char* checksum,
                                         unsigned int flags);
  HRESULT InsertIndexEntryWithCustomPath(const QVNSysIndexEntry* source);
  QVNSysIndexEntry* BuildEntry(const ZEPUnicodeString& name, QVNSysPathEntry* path, ULONGLONG offset,
                               unsigned int compSize, unsigned int rawSize, const unsigned char* checksum,
                               unsigned int flags) const;
  void initEntriesSize(int entryBuckets);
  static unsigned int Hash(const void* entry);
  static int Compare(const void* a, const void* b);

  ZEPSysSimpleHashTable* m_entries;
  QVNSysBundlePathTable* m_paths;
  signed char m_version;
  QVNSysTrace* m_trace;
  ZEPMutex* m_entryMutex;
  ZEPMutex* m_pathMutex;
  HRESULT m_buildResult;
};
