#pragma once
// Search paths of the resource API: the caller's ordered directories in
// which a resource name is looked for under every install root, their
// merged range, and the directory listings cached per position.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysList.h"
#include "QVNSysPath.h"
#include "ZEPUnicodeString.h"

// Narrow texts, each stored as a copy without an extended-length prefix,
// a drive letter upper-cased and, for a drive path, '\' separators. The
// list owns its copies.
class KT7_API QVNSysRscListSearchPath : public QVNSysList {
 public:
  QVNSysRscListSearchPath();
  ~QVNSysRscListSearchPath() override;
  void* CopyItem(void* item) override;
  void DeleteItem(void* item) override;
  // 0 for texts equal over the longer length, else 1.
  int CompareItem(void* stored, void* item) override;
  HRESULT AddText(const char* text) { return Add(const_cast<char*>(text)); }
  // The text at a position (from 0), or null.
  const char* GetAt(int index);
};

// One directory listing: the sorted file names of a directory and where it
// lies.
class KT7_API QVNSysRscListFilesItem {
 public:
  QVNSysRscListFilesItem();
  virtual ~QVNSysRscListFilesItem();
  int GetNbFiles() const { return m_count; }
  // An empty path when none is set.
  QVNSysPath GetFolderPath() const;
  const ZEPUnicodeString* GetFileList() const { return m_names; }

 protected:
  QVNSysRscListFilesItem(const QVNSysRscListFilesItem&) = delete;
  QVNSysRscListFilesItem& operator=(const QVNSysRscListFilesItem&) = delete;
  int m_count;
  QVNSysPath* m_folder;
  ZEPUnicodeString* m_names;
  int m_allocated;
};

class KT7_API QVNSysRscListFilesItemImpl : public QVNSysRscListFilesItem {
 public:
  QVNSysRscListFilesItemImpl() = default;
  ~QVNSysRscListFilesItemImpl() override = default;
  // An array of n empty names (the count stays): E_FAIL for n <= 0.
  HRESULT AllocListNb(int n);
  // Into the next slot: E_FAIL without array, for a null text or when the
  // array is full.
  HRESULT AddFilePath(const ZEPUnicodeString& name);
  HRESULT AddFilePath(const char* name);
  HRESULT SetFolderPath(const QVNSysPath& folder);
  // Ascending by SortCompare: 1 without array, else 0.
  int Sort();
  bool HasNames() const { return m_names != nullptr; }
};

class QVNSysRscListingCache;

class KT7_API QVNSysRscSearchPathImpl {
 public:
  QVNSysRscSearchPathImpl();
  virtual ~QVNSysRscSearchPathImpl();
  QVNSysRscSearchPathImpl(const QVNSysRscSearchPathImpl&) = delete;
  QVNSysRscSearchPathImpl& operator=(const QVNSysRscSearchPathImpl&) = delete;

  HRESULT Add(const QVNSysPath& directory);
  HRESULT Add(const char* directory);
  // Adds each ';'-separated piece of `text` (not a variable's name); the
  // number of pieces taken.
  int AddEnvVariable(const char* text);
  HRESULT Get(QVNSysRscListSearchPath*& list) const;
  // Directories, the merged block counting as the roots it stands for.
  int GetCount() const;
  int GetCountInternal() const;
  void GetMergedInfo(int& start, unsigned int& count) const {
    start = m_mergedStart;
    count = m_mergedCount;
  }
  void SetMergedInfo(int start, unsigned int count) {
    m_mergedStart = start;
    m_mergedCount = count;
  }
  // A position counted before merging, mapped onto the directory list.
  int MapPosition(int position) const;
  // The directory at the (mapped) position; the path stays as it was past
  // the end.
  HRESULT GetSearchPath(QVNSysPath*& path, int position) const;
  // The listing of a position, built on first request and cached.
  HRESULT GetListFiles(QVNSysRscListFilesItem*& item, int position);
  HRESULT GetListFiles(void** context, QVNSysRscListFilesItem*& item, int position);
  // The cached item of a position (made empty when missing), or null.
  QVNSysRscListFilesItemImpl* CacheItem(int position);

 private:
  QVNSysRscListSearchPath* m_directories;
  int m_mergedStart;
  unsigned int m_mergedCount;
  QVNSysRscListingCache* m_cache;
};

class KT7_API QVNSysRscSearchPath {
 public:
  QVNSysRscSearchPath();
  ~QVNSysRscSearchPath();
  QVNSysRscSearchPath(const QVNSysRscSearchPath&) = delete;
  // Shares the other's implementation: only one of the two may be
  // destroyed.
  QVNSysRscSearchPath& operator=(const QVNSysRscSearchPath& other) {
    m_impl = other.m_impl;
    return *this;
  }
  HRESULT Add(const QVNSysPath& directory) { return m_impl ? m_impl->Add(directory) : E_FAIL; }
  HRESULT Add(const char* directory) { return m_impl ? m_impl->Add(directory) : E_FAIL; }
  int AddEnvVariable(const char* text) { return m_impl ? m_impl->AddEnvVariable(text) : static_cast<int>(E_FAIL); }
  int GetCount() const { return m_impl ? m_impl->GetCount() : static_cast<int>(E_FAIL); }
  QVNSysRscSearchPathImpl* GetSearchPathImpl() const { return m_impl; }

 private:
  QVNSysRscSearchPathImpl* m_impl;
};

// Listings of a search-path position, in the global (or current) context or
// in a given one.
KT7_API HRESULT QVNSysRscListFilesInSearchPath(QVNSysRscListFilesItem** item, QVNSysRscSearchPath& searchPath,
                                               int position);
KT7_API HRESULT QVNSysRscListFilesInSearchPathEx(void** context, QVNSysRscListFilesItem** item,
                                                 QVNSysRscSearchPath& searchPath, int position);
// Opens the listing entry of a position (or of the first directory whose
// listing is in a bundle), as a resource handle.
KT7_API HRESULT QVNSysRscOpenForListingFiles(void*& handle, QVNSysRscSearchPathImpl* searchPath, int* position,
                                             ZEPUnicodeString* listingName);
KT7_API HRESULT QVNSysRscOpenForListingFilesEx(void** context, void*& handle, QVNSysRscSearchPathImpl* searchPath,
                                               int* position, ZEPUnicodeString* listingName);
