#pragma once
// One resource of a bundle (QVNSysIndexEntry) and one directory of a bundle
// (QVNSysPathEntry). Names and paths are counted UTF-8 byte strings; a path
// uses '/' between its components and carries neither a leading nor a
// trailing separator.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPUnicodeString.h"

// Flag bits of an index entry.
#define QVN_RSC_FLAG_LZ4 0x0001u
#define QVN_RSC_FLAG_COMP2 0x0002u
#define QVN_RSC_FLAG_STORED 0x0004u
#define QVN_RSC_FLAG_SECABLE 0x0010u
#define QVN_RSC_FLAG_NOTSECABLE 0x0020u
#define QVN_RSC_FLAG_LIB 0x0040u
#define QVN_RSC_FLAG_FROMEDITED 0x1000u

class KT7_API QVNSysPathEntry {
 public:
  // A copy of `length` bytes of `path`; the id is taken as given.
  QVNSysPathEntry(const char* path, unsigned int length, unsigned int key, unsigned int id);
  virtual ~QVNSysPathEntry();
  // Member by member: the copy shares the source's path bytes, so only one
  // of the two may be destroyed.
  QVNSysPathEntry& operator=(const QVNSysPathEntry&) = default;

  unsigned int GetLength() const { return m_length; }
  // The bytes, followed by a zero byte (null for an empty path).
  const char* GetPath() const { return m_path; }
  unsigned int GetKey() const { return m_key; }
  unsigned int GetId() const { return m_id; }
  void SetId(unsigned int id) { m_id = id; }
  unsigned int GetRefCount() const { return m_refCount; }
  void AddRef() { ++m_refCount; }
  // Never below zero.
  void ReleaseRef() {
    if (m_refCount > 0) --m_refCount;
  }
  // Equal length and bytes.
  bool SameBytes(const char* bytes, unsigned int length) const;

 private:
  unsigned int m_length;
  char* m_path;
  unsigned int m_key;
  unsigned int m_id;
  unsigned int m_refCount;
};

class KT7_API QVNSysIndexEntry {
 public:
  // A copy (the name is duplicated; a path entry gains one count).
  QVNSysIndexEntry(const QVNSysIndexEntry& other);
  // A copy filed under another path entry.
  QVNSysIndexEntry(const QVNSysIndexEntry& other, QVNSysPathEntry* path);
  // From a name text (its UTF-8 form, keyed with ComputeHashKey).
  QVNSysIndexEntry(const ZEPUnicodeString& name, QVNSysPathEntry* path);
  QVNSysIndexEntry(const ZEPUnicodeString& name, QVNSysPathEntry* path, ULONGLONG offset, unsigned int compSize,
                   unsigned int rawSize, const unsigned char* checksum, unsigned int flags);
  // From name bytes with their key.
  QVNSysIndexEntry(const char* name, unsigned int nameLength, QVNSysPathEntry* path, ULONGLONG offset,
                   unsigned int compSize, unsigned int rawSize, const unsigned char* checksum, unsigned int flags,
                   unsigned int nameKey);
  virtual ~QVNSysIndexEntry();
  // Member by member: the target shares the source's name and path entry,
  // and only one of the two may be destroyed.
  QVNSysIndexEntry& operator=(const QVNSysIndexEntry&) = default;

  unsigned int GetFilePathId() const { return m_pathId; }
  void SetFilePathId(unsigned int id) { m_pathId = id; }
  unsigned int GetFileNameHash() const { return m_nameKey; }
  unsigned int GetFileNameSizeB() const { return m_nameLength; }
  // The name bytes (no zero byte behind them: use the length).
  const char* GetFileName2() const { return m_name; }
  // Copies exactly the name's bytes into `buffer` (which holds at least
  // GetFileNameSizeB bytes): S_OK, E_FAIL without a name or buffer.
  HRESULT GetFileName(char* buffer) const;
  // The name as text (empty without one).
  ZEPUnicodeString GetFileNameText() const;
  QVNSysPathEntry* GetPathEntry() const { return m_pathEntry; }
  // Replaces the pointer only; the caller keeps the counts right.
  void SetPathEntry(QVNSysPathEntry* path) { m_pathEntry = path; }
  ULONGLONG GetOffset() const { return m_offset; }
  void SetOffset(ULONGLONG offset) {
    m_offset = offset;
    m_checkedIn = 0;
  }
  LONGLONG GetCompSize() const { return m_compSize; }
  LONGLONG GetRawSize() const { return m_rawSize; }
  const unsigned char* GetChecksum() const { return m_checksum; }
  unsigned int GetFlag() const { return m_flags; }
  // 1 LZ4 block, 0 stored, 2 the second kind, -1 none of them.
  signed char GetCompType() const;
  bool GetIsSecable() const { return (m_flags & QVN_RSC_FLAG_SECABLE) != 0; }
  bool GetIsLib() const { return (m_flags & QVN_RSC_FLAG_LIB) != 0; }
  bool GetWasFromEditedBundleFlag() const { return (m_flags & QVN_RSC_FLAG_FROMEDITED) != 0; }
  void SetWasFromEditedBundleFlag(bool on) {
    m_flags = on ? (m_flags | QVN_RSC_FLAG_FROMEDITED) : (m_flags & ~QVN_RSC_FLAG_FROMEDITED);
  }
  // Replaces the content fields (offset, sizes, checksum when given, flags).
  void SetContent(ULONGLONG offset, unsigned int compSize, unsigned int rawSize, const unsigned char* checksum,
                  unsigned int flags);
  // Equal length and bytes.
  bool SameName(const char* bytes, unsigned int length) const;

 private:
  void InitMembers();
  void CreateIndexEntry(const char* name, unsigned int nameLength, QVNSysPathEntry* path, ULONGLONG offset,
                        unsigned int compSize, unsigned int rawSize, const unsigned char* checksum, unsigned int flags,
                        unsigned int nameKey);
  void CopyIndexEntry(const QVNSysIndexEntry& other, QVNSysPathEntry* path);

  unsigned int m_pathId;
  unsigned int m_nameKey;
  unsigned int m_nameLength;
  char* m_name;
  QVNSysPathEntry* m_pathEntry;
  ULONGLONG m_offset;
  unsigned int m_compSize;
  unsigned int m_rawSize;
  unsigned char m_checksum[32];
  unsigned int m_flags;
  // The bundle handler's stamp under which this content was found to match
  // its digest (0: never); any change of the content fields clears it.
  friend class QVNSysBundleHandlerImpl;
  mutable unsigned long long m_checkedIn;
};
