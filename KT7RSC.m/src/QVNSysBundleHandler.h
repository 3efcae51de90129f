#pragma once
// One open resource bundle: header, index, entry contents (stored or one
// LZ4 block each), iteration, extraction into folders and deployment of the
// secable and library entries.
//
// Bundle file, little-endian: [0] '0' when it holds no secable part;
// [1..3] version ("DU0" for 0, else "001".."004"); [4] secable-part offset
// (8); [12] list-file offset (8); [20] index offset (8); contents from 28 on;
// the serialized index from the index offset to the end of the file.
//
// Entries whose name begins with the list-file header ("?#", or
// "ROOTSLASH" in version 0) describe directories and are not counted or
// handed out as files.
//
// Reads of entries may run on several threads at once (the file's read
// window is guarded); an open, close or deploy must not run beside other
// calls on the same handler.

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysBundleIndexTable.h"
#include "QVNSysPath.h"
#include "ZEPUnicodeString.h"

class QVNSysTrace;
class ZEPBuffFileILB;
struct QVNSysBundleVerified;
class ZEPMutex;

class KT7_API QVNSysBundleHandlerImpl {
 public:
  QVNSysBundleHandlerImpl();
  virtual ~QVNSysBundleHandlerImpl();
  // Member by member: the copy shares the index table, lock bytes, folders
  // and trace, so only one of the two may be closed or destroyed.
  QVNSysBundleHandlerImpl(const QVNSysBundleHandlerImpl&) = default;
  QVNSysBundleHandlerImpl& operator=(const QVNSysBundleHandlerImpl&) = default;

  // Opens a bundle; null folders take the bundle's own folder. S_OK;
  // QVN_E_RSC_NOTFOUND for a missing file; QVN_E_RSC_BADVERSION; E_FAIL
  // for a damaged header or index.
  HRESULT OpenBundle(const QVNSysPath& bundlePath, const QVNSysPath* secableFolder = nullptr,
                     const QVNSysPath* libraryFolder = nullptr);
  HRESULT OpenBundle(const ZEPUnicodeString& bundlePath, const ZEPUnicodeString* secableFolder = nullptr,
                     const ZEPUnicodeString* libraryFolder = nullptr);
  // S_OK when it was open, S_FALSE when not; releases everything.
  HRESULT CloseBundle();

  // The raw content (its first `count` bytes when count is not 0) into the
  // caller's buffer of at least that size. The content's SHA-256 must match
  // the index (an all-zero digest is not checked). A content found to match
  // is not hashed again while the bundle file stays as it was (same file,
  // size, modification and change times, checked after every read, on
  // local file systems once its last change is two seconds old).
  HRESULT GetContentForIndex(char*& buffer, const QVNSysIndexEntry* entry, ULONG count);
  HRESULT GetContentForName(char*& buffer, const ZEPUnicodeString& name, const ZEPUnicodeString* directory,
                            ULONG count = 0);
  HRESULT GetIndexForName(QVNSysIndexEntry*& entry, const ZEPUnicodeString& name,
                          const ZEPUnicodeString* directory) const;
  HRESULT GetFullRelativePath(const QVNSysIndexEntry* entry, QVNSysPath& path) const;
  HRESULT GetCopyOfIndexTable(QVNSysBundleIndexTable*& target) const;

  // Iteration over the entries that are not listing entries; at the end the
  // entry is null and the result S_OK.
  HRESULT GetFirstIndex(QVNSysIndexEntry*& entry);
  HRESULT GetNextIndex(QVNSysIndexEntry*& entry);
  unsigned int GetNbFiles();
  unsigned int GetNbFilesTot() const { return m_nbFilesTot; }
  bool IsListingEntry(const QVNSysIndexEntry* entry) const;

  HRESULT GetBundleFileInfo(struct _stat64& info);
  HRESULT GetBundlePath(QVNSysPath& path) const;

  // Extraction writes only inside `folder`: an entry whose name or
  // directory would leave it is refused with QVN_E_RSC_BADENTRYPATH.
  HRESULT ExtractFileForIndex(const QVNSysPath& folder, QVNSysIndexEntry*& entry);
  // Every entry under `directory`; the first failure is returned once all
  // were tried.
  HRESULT ExtractFileForRelPath(const QVNSysPath& folder, const ZEPUnicodeString& directory);
  HRESULT ExtractFileAll(const QVNSysPath& folder);
  // Library entries to the library folder, the other secable entries to
  // the secable folder; with `deleteDeployed`, the secable entries written
  // are then deleted from the bundle through the bundle editor, and the
  // bundle is read again.
  HRESULT DeployFiles(int deleteDeployed);

  ULONGLONG GetListFileOffset() const { return m_listFileOffset; }
  ULONGLONG GetSecablePartOffset() const { return m_secablePartOffset; }
  ULONGLONG GetIndexOffset() const { return m_indexOffset; }
  unsigned char GetIsSecablePartIncluded() const { return m_secableIncluded == 255 ? 0 : m_secableIncluded; }
  unsigned char GetIsOpen() const { return m_open; }
  const char* GetListFileHeader() const { return m_listFileHeader; }
  const char* GetListFileSeparator() const { return m_listFileSeparator; }
  unsigned int GetListFileHeaderLength() const { return m_headerLength; }
  unsigned int GetListFileSeparatorLength() const { return m_separatorLength; }
  signed char GetBundleVersion() const { return m_version; }
  signed char GetBundleUpToDateVersion() const { return m_upToDateVersion; }
  QVNSysBundleIndexTable* GetIndexTable() const { return m_table; }

 private:
  // Opens the file with `mode`, reads the header and builds the index.
  HRESULT LoadBundle(unsigned int mode);
  HRESULT ReopenLockBytes(unsigned int mode);
  void ReleaseLockBytes();
  HRESULT ExtractOne(const QVNSysPath& folder, const QVNSysIndexEntry* entry);
  // Under the read lock, right after a read of the file: whether `entry`'s
  // content was verified since the file last changed; `generation` and
  // `settled` tell VerifiedNow whether the digest just checked may be
  // remembered.
  bool KnownGood(const QVNSysIndexEntry* entry, unsigned long long& generation, bool& settled);
  void VerifiedNow(const QVNSysIndexEntry* entry, unsigned long long generation);

  QVNSysBundleIndexTable* m_table;
  ZEPBuffFileILB* m_lockBytes;
  QVNSysPath* m_secableFolder;
  QVNSysPath* m_libraryFolder;
  QVNSysPath m_bundlePath;
  unsigned int m_nbFiles;
  unsigned int m_nbFilesTot;
  ULONGLONG m_listFileOffset;
  ULONGLONG m_secablePartOffset;
  ULONGLONG m_indexOffset;
  unsigned char m_secableIncluded;
  unsigned char m_open;
  char m_listFileHeader[64];
  char m_listFileSeparator[64];
  unsigned int m_headerLength;
  unsigned int m_separatorLength;
  struct _stat64* m_stat;
  signed char m_version;
  signed char m_upToDateVersion;
  QVNSysTrace* m_trace;
  unsigned int m_cursor;
  ULONGLONG m_fileSize;
  // Guards the bundle lock bytes, whose read window serves one reader at a
  // time, and the verified contents.
  ZEPMutex* m_readLock;
  QVNSysBundleVerified* m_verified;
};
