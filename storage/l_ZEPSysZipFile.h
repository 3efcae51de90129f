#pragma once
// The zip archive object over minizip, reading and writing through lock
// bytes (file lock bytes for paths and URLs, segmented memory lock bytes
// for a caller's multi-buffer).
//
// Copies of an object share its archive lock bytes (one reference each),
// its locks, its browsing table and its copy counter; each copy opens a
// minizip handle of its own, so that copies on several threads read one
// archive at once (their reads of the shared lock bytes are serialised).
// The last object of a sharing group frees what the group shares. An
// object that closes or reopens while copies still use the old archive
// leaves their group and starts a new one.
#include <string>

#include "QVNSysStdioFile.h"
#include "QVNSysZipFile.h"
#include "ZEPZipEntry.h"

struct l_ZEPSysZipFileShared;
struct l_ZEPSysZipFileEntry;

// State word bits.
#define LZEPZIP_STATE_WRITING 0x10u     // an entry is open for writing (level in the low nibble)
#define LZEPZIP_STATE_READING 0x20u     // an entry is open for reading
#define LZEPZIP_STATE_COPY 0x10000000u  // this object is a copy
// Open flags.
#define LZEPZIP_OPEN_LOCKHELD 0x01000000u     // this object holds the companion lock file
#define LZEPZIP_OPEN_PRIVATECOPY 0x10000000u  // the archive path is a private temporary copy

class KT7_API l_ZEPSysZipFile : public virtual QVNSysZipFile {
 public:
  explicit l_ZEPSysZipFile(DWORD options = 0);
  // Shares the source's archive, locks, table and counter (see above); the
  // copy has no handle and no path of its own.
  l_ZEPSysZipFile(const l_ZEPSysZipFile& source);
  l_ZEPSysZipFile& operator=(const l_ZEPSysZipFile&) = delete;
  ~l_ZEPSysZipFile() override;

  HRESULT OpenZip(QVNSysMultiBuffer* buffer, ZEPSysZipOpenMode mode, DWORD options) override;
  HRESULT OpenZip(const QVNSysPath& path, ZEPSysZipOpenMode mode, DWORD options) override;
  HRESULT BrowseZip(wchar_t**& names, int& count, ULONGLONG** uncompressedSizes, ULONGLONG** compressedSizes,
                    int64_t** times) override;
  HRESULT BrowseZip(ZEPUnicodeString*& names, int& count, ULONGLONG** uncompressedSizes, ULONGLONG** compressedSizes,
                    int64_t** times) override;
  HRESULT BrowseZip(ZEPBwkUnicodeString*& names, int& count, ULONGLONG** uncompressedSizes, ULONGLONG** compressedSizes,
                    int64_t** times) override;
  HRESULT BrowseZip(WCHAR**& names, int& count, ULONGLONG** uncompressedSizes, ULONGLONG** compressedSizes,
                    int64_t** times) override;
  HRESULT OpenFileInZip(const wchar_t* name, int level, unsigned long flagBase, ZEPILockBytes2*& lockBytes) override;
  HRESULT OpenFileInZip(const wchar_t* name, int level, unsigned long flagBase) override;
  HRESULT OpenFileInZip(const ZEPUnicodeString& name, int level, unsigned long flagBase,
                        ZEPILockBytes2*& lockBytes) override;
  HRESULT OpenFileInZip(const ZEPUnicodeString& name, int level, unsigned long flagBase) override;
  HRESULT OpenFileInZip(const ZEPBwkUnicodeString& name, int level, unsigned long flagBase,
                        ZEPILockBytes2*& lockBytes) override;
  HRESULT OpenFileInZip(const WCHAR* name, int level, unsigned long flagBase, ZEPILockBytes2*& lockBytes) override;
  HRESULT OpenFileInZip(const ZEPBwkUnicodeString& name, int level, unsigned long flagBase) override;
  HRESULT OpenFileInZip(const WCHAR* name, int level, unsigned long flagBase) override;
  HRESULT Close(DWORD flags) override;
  HRESULT AddBufferInZip(const void* bytes, ULONGLONG length) override;
  HRESULT ReadBufferInZip(void* bytes, ULONGLONG size, ULONGLONG* read) override;
  HRESULT CloseFileInZip() override;
  HRESULT AddFile(const QVNSysPath* paths, int count, int level, const QVNSysPath* base,
                  unsigned long flagBase) override;
  HRESULT AddDirectory(const QVNSysPath& directory, int level, const QVNSysPath* base, unsigned long flagBase) override;
  HRESULT ExtractAll(const QVNSysPath& destination, DWORD options, int* count) override;
  HRESULT ExtractFile(const QVNSysPath& destination, const ZEPUnicodeString& name, DWORD options) override;
  HRESULT ExtractFile(const QVNSysPath& destination, const ZEPBwkUnicodeString& name, DWORD options) override;
  HRESULT SwitchMode(ZEPSysZipOpenMode mode) override;
  HRESULT Commit() override;
  HRESULT GetCurrentInfo(fz_info_s* info) override;

  // The multi-buffer form with options 0.
  virtual HRESULT OpenZip(QVNSysMultiBuffer* buffer, ZEPSysZipOpenMode mode);
  // Closes an open handle, leaves the sharing group and gives the number of
  // objects still in it (0 when this one was the last and freed it).
  virtual int ReleaseLocks();
  virtual HRESULT Internal_OpenILBForZip(QVNSysMultiBuffer* buffer, ZEPSysZipOpenMode mode, DWORD options);
  virtual HRESULT Internal_OpenILBForZip(const QVNSysPath& path, ZEPSysZipOpenMode mode, DWORD options);
  virtual HRESULT Internal_OpenZipOnILB(DWORD options);
  virtual HRESULT Internal_OpenFileInZipAtPosition(const char* name, const unz64_file_pos_s* position, int level,
                                                   unsigned long flagBase);
  virtual HRESULT BuildBrowsingTable(void* readHandle);
  virtual HRESULT Internal_Check_Build_Table();
  virtual HRESULT InternalClearBrowsingTable();
  // Objects sharing this one's archive (1 without copies).
  int GetNbrCopies() const;

  // The 64-bit uncompressed size of the entry open for reading
  // (0x8FFE0002 when none is open).
  HRESULT GetCurrentEntrySize(ULONGLONG* size) const;
  // Current mode (-1 when closed) and open flags, for tests and callers
  // that inspect the object.
  ZEPSysZipOpenMode GetMode() const { return m_mode; }
  DWORD GetOpenFlags() const { return m_openFlags; }
  const QVNSysPath& GetArchivePath() const { return m_path; }

 private:
  bool IsCopy() const { return (m_state & LZEPZIP_STATE_COPY) != 0; }
  bool ReadingMode() const;
  void DropReadEntry();
  void LeaveGroup();
  HRESULT LookUp(const WCHAR* name, char** rawName, unz64_file_pos_s* position, bool* found);
  // The entry whose listed name is `name`: its position and raw name.
  bool FindListed(const ZEPUnicodeString& name, unz64_file_pos_s* position, std::string* rawName);

  DWORD m_state;
  ZEPSysZipOpenMode m_mode;
  void* m_handle;
  l_ZEPSysZipFileShared* m_shared;  // resource lock, mutex, copy counter, table, table lock
  QVNSysPath m_path;
  QVNSysMultiBuffer* m_buffer;
  DWORD m_openFlags;
  ZEPILockBytes* m_lockBytes;
  QVNSysFileDescriptor m_lockFile;
  DWORD m_options;
  std::string m_lockFilePath;
  l_ZEPSysZipFileEntry* m_entry;  // the entry open for reading
};

// A new archive object with the given options; always S_OK (a null object
// when memory is refused).
KT7_API HRESULT QVNSysZipMakeZipFile(l_ZEPSysZipFile** out, DWORD options);
