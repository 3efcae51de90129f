/*
 * Holds the data of one bundled resource and of one directory, each with its own heap copy of its
 * name or path bytes. The constructors of an index entry all end in CreateIndexEntry, which clears
 * the members, copies the name and takes a count on the directory; the destructor gives that count
 * back. The directory itself belongs to the path table, so index entries must be destroyed while
 * their path entries still exist.
 */
#include "QVNSysIndexEntry.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// A heap copy of `length` bytes followed by a zero byte; null for none.
char* CopyBytes(const char* bytes, unsigned int length) {
  if (!bytes || length == 0) return nullptr;
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (!copy) return nullptr;
  memcpy(copy, bytes, length);
  copy[length] = 0;
  return copy;
}
}  // namespace

QVNSysPathEntry::QVNSysPathEntry(const char* path, unsigned int length, unsigned int key, unsigned int id)
    : m_length(0), m_path(CopyBytes(path, length)), m_key(key), m_id(id), m_refCount(0) {
  // The length is set only when the copy exists, so a failed allocation leaves an empty path and
  // not a length without bytes.
  if (m_path) m_length = length;
}

QVNSysPathEntry::~QVNSysPathEntry() { free(m_path); }

bool QVNSysPathEntry::SameBytes(const char* bytes, unsigned int length) const {
  if (length != m_length) return false;
  return length == 0 || (m_path && bytes && memcmp(m_path, bytes, length) == 0);
}

void QVNSysIndexEntry::InitMembers() {
  m_pathId = 0;
  m_nameKey = 0;
  m_nameLength = 0;
  m_name = nullptr;
  m_pathEntry = nullptr;
  m_offset = 0;
  m_compSize = 0;
  m_rawSize = 0;
  memset(m_checksum, 0, sizeof m_checksum);
  m_flags = 0;
  m_checkedIn = 0;
}

void QVNSysIndexEntry::CreateIndexEntry(const char* name, unsigned int nameLength, QVNSysPathEntry* path,
                                        ULONGLONG offset, unsigned int compSize, unsigned int rawSize,
                                        const unsigned char* checksum, unsigned int flags, unsigned int nameKey) {
  // The constructors have no initializer lists, so the members hold garbage until this call; a
  // null path or checksum below relies on the zeros it sets.
  InitMembers();
  m_name = CopyBytes(name, nameLength);
  if (m_name) m_nameLength = nameLength;
  m_nameKey = nameKey;
  m_pathEntry = path;
  if (path) {
    // This count is what keeps CheckAndRemovePath from deleting a directory that is still in use.
    path->AddRef();
    m_pathId = path->GetId();
  }
  m_offset = offset;
  m_compSize = compSize;
  m_rawSize = rawSize;
  if (checksum) memcpy(m_checksum, checksum, sizeof m_checksum);
  m_flags = flags;
  m_checkedIn = 0;
}

void QVNSysIndexEntry::CopyIndexEntry(const QVNSysIndexEntry& other, QVNSysPathEntry* path) {
  CreateIndexEntry(other.m_name, other.m_nameLength, path, other.m_offset, other.m_compSize, other.m_rawSize,
                   other.m_checksum, other.m_flags, other.m_nameKey);
  // CreateIndexEntry took the id of `path`; the source's id is put back, so a copy filed under
  // another directory keeps the old id until SetFilePathId is called.
  m_pathId = other.m_pathId;
}

QVNSysIndexEntry::QVNSysIndexEntry(const QVNSysIndexEntry& other) { CopyIndexEntry(other, other.m_pathEntry); }

QVNSysIndexEntry::QVNSysIndexEntry(const QVNSysIndexEntry& other, QVNSysPathEntry* path) {
  CopyIndexEntry(other, path);
}

// The key is made with ComputeHashKey whatever the version of the bundle; names keyed by the older
// hash need the constructor that takes the key.
QVNSysIndexEntry::QVNSysIndexEntry(const ZEPUnicodeString& name, QVNSysPathEntry* path) {
  std::string utf8 = name.GetUTF8();
  CreateIndexEntry(utf8.data(), static_cast<unsigned int>(utf8.size()), path, 0, 0, 0, nullptr, 0,
                   name.ComputeHashKey());
}

QVNSysIndexEntry::QVNSysIndexEntry(const ZEPUnicodeString& name, QVNSysPathEntry* path, ULONGLONG offset,
                                   unsigned int compSize, unsigned int rawSize, const unsigned char* checksum,
                                   unsigned int flags) {
  std::string utf8 = name.GetUTF8();
  CreateIndexEntry(utf8.data(), static_cast<unsigned int>(utf8.size()), path, offset, compSize, rawSize, checksum,
                   flags, name.ComputeHashKey());
}

QVNSysIndexEntry::QVNSysIndexEntry(const char* name, unsigned int nameLength, QVNSysPathEntry* path, ULONGLONG offset,
                                   unsigned int compSize, unsigned int rawSize, const unsigned char* checksum,
                                   unsigned int flags, unsigned int nameKey) {
  CreateIndexEntry(name, nameLength, path, offset, compSize, rawSize, checksum, flags, nameKey);
}

QVNSysIndexEntry::~QVNSysIndexEntry() {
  if (m_pathEntry) m_pathEntry->ReleaseRef();
  free(m_name);
}

HRESULT QVNSysIndexEntry::GetFileName(char* buffer) const {
  if (!m_name || !buffer) return E_FAIL;
  memcpy(buffer, m_name, m_nameLength);
  return S_OK;
}

ZEPUnicodeString QVNSysIndexEntry::GetFileNameText() const {
  if (!m_name) return ZEPUnicodeString();
  return ZEPUnicodeString(m_name, static_cast<int>(m_nameLength));
}

signed char QVNSysIndexEntry::GetCompType() const {
  // The first matching bit wins, so LZ4 outranks stored: flags 0x0005 give 1, 0x0014 give 0 and
  // 0x0010 gives -1.
  if (m_flags & QVN_RSC_FLAG_LZ4) return 1;
  if (m_flags & QVN_RSC_FLAG_STORED) return 0;
  if (m_flags & QVN_RSC_FLAG_COMP2) return 2;
  return -1;
}

void QVNSysIndexEntry::SetContent(ULONGLONG offset, unsigned int compSize, unsigned int rawSize,
                                  const unsigned char* checksum, unsigned int flags) {
  m_offset = offset;
  m_compSize = compSize;
  m_rawSize = rawSize;
  // Without a new checksum the old digest stays, whereas CreateIndexEntry leaves zeros in that
  // case.
  if (checksum) memcpy(m_checksum, checksum, sizeof m_checksum);
  m_flags = flags;
}

bool QVNSysIndexEntry::SameName(const char* bytes, unsigned int length) const {
  if (length != m_nameLength) return false;
  return length == 0 || (m_name && bytes && memcmp(m_name, bytes, length) == 0);
}
