#pragma once
// QVNSysPath: a file-system path.
//
// The text is kept as it was given (Windows forms such as "C:\x" or
// "\\?\UNC\srv\share" keep their text); at the file-system boundary '\'
// becomes '/' and a leading "\\?\" is dropped. Append joins with the
// separator the text already uses ('\' when it has '\' and no '/', else
// '/'). Comparisons (operator==) treat '\' and '/' as equal and ignore the
// letter case of ASCII letters.
#include <memory>

#include "KT7WinTypes.h"
#include "QVNSysFileFunctions.h"
#include "ZEPBwkExport.h"
#include "ZEPUnicodeString.h"

// Path types of getType.
#define QVN_PATHTYPE_LOCAL 1
#define QVN_PATHTYPE_HTTP 32
#define QVN_PATHTYPE_HTTPS 64

class QVNSysPathIterator;

class ZEPBWK_API QVNSysPath {
 public:
  QVNSysPath() = default;
  QVNSysPath(const ZEPUnicodeString& text) : m_text(text) {}
  QVNSysPath(const char* utf8) : m_text(utf8) {}
  QVNSysPath(const WCHAR* utf16) : m_text(utf16) {}

  // S_OK; E_INVALIDARG for an empty text or one with control characters
  // (the path is then left unchanged).
  HRESULT Set(const ZEPUnicodeString& text);
  HRESULT Set(const char* utf8) { return Set(ZEPUnicodeString(utf8)); }
  HRESULT Set(const WCHAR* utf16) { return Set(ZEPUnicodeString(utf16)); }
  // Adds a segment (leading separators of the segment are dropped); an
  // empty path becomes the segment. E_INVALIDARG for an empty segment.
  HRESULT Append(const ZEPUnicodeString& segment);
  // Adds an extension ('.' is put in front when missing). E_INVALIDARG for
  // an empty path or extension.
  HRESULT AddExtension(const ZEPUnicodeString& extension);
  // Removes the given extension from the end (with or without its '.'),
  // or, without an argument, the last extension of the name. E_FAIL when the
  // path does not end with it (or has none).
  HRESULT RemExtension(const ZEPUnicodeString& extension);
  HRESULT RemExtension();

  bool IsEmpty() const { return m_text.IsEmpty(); }
  bool Exists() const;
  bool IsFile() const;  // a regular file (links followed)
  bool IsDirectory() const;
  bool CanWrite() const;  // the user may write it (or create it in its folder)
  // Creates the directory and its missing parents (mode 0777 less the
  // umask). S_OK when it exists as a directory afterwards; the converted
  // error otherwise (ERROR_ALREADY_EXISTS when a file is in the way).
  HRESULT MakeDir() const;
  // Renames onto `target` (replacing a file there): S_OK or the converted
  // error (0x80070011 across file systems).
  HRESULT Move(const QVNSysPath& target) const;
  // Removes a file or an empty directory.
  HRESULT Remove() const;
  HRESULT Stat(struct _stat64& out) const;
  // Access and modification times of the record (seconds and nanoseconds).
  HRESULT SetTimes(const struct _stat64& times) const;
  HRESULT SetTimes(int64_t accessTime, int64_t modificationTime) const;  // seconds since 1970
  HRESULT GetTimes(struct _stat64& out) const { return Stat(out); }
  HRESULT Chmod(int mode) const;

  // The last component (after the last separator), or the whole text.
  ZEPUnicodeString GetName() const;
  // The name's extension with its '.', or empty.
  ZEPUnicodeString GetExtension() const;
  // The path without its last component: S_OK, E_FAIL when there is none.
  HRESULT GetParent(QVNSysPath& parent) const;

  const ZEPUnicodeString& ToString() const { return m_text; }
  // E_FAIL for an empty path.
  HRESULT ToString(ZEPUnicodeString& out) const;
  // The UTF-8 text handed to the system.
  std::string GetSystemPath() const;

  // 64 for "https://", 32 for "http://" (letter case ignored), else 1.
  int getType() const;

  bool operator==(const QVNSysPath& other) const;
  bool operator==(const char* utf8) const { return *this == QVNSysPath(utf8); }
  bool operator==(const ZEPUnicodeString& text) const { return *this == QVNSysPath(text); }
  bool operator!=(const QVNSysPath& other) const { return !(*this == other); }

  // Directory iteration: every entry but "." and "..", sorted by name, as
  // full paths (this path plus the entry's name). A path that is not a
  // readable directory gives an empty range.
  QVNSysPathIterator Begin() const;
  QVNSysPathIterator End() const;
  QVNSysPathIterator begin() const;
  QVNSysPathIterator end() const;

  // The user's temporary folder.
  static HRESULT getTempDirectory(QVNSysPath& out);
  // Creates a new empty file "<prefix>XXXXXX.tmp" in `folder` (null: the
  // temporary folder) and gives its path.
  static HRESULT GetTempFilePath(QVNSysPath& out, const ZEPUnicodeString& prefix, const QVNSysPath* folder = nullptr);

 private:
  ZEPUnicodeString m_text;
};

struct QVNSysPathListing;

class ZEPBWK_API QVNSysPathIterator {
 public:
  QVNSysPathIterator() = default;
  const QVNSysPath& operator*() const { return m_current; }
  const QVNSysPath* operator->() const { return &m_current; }
  QVNSysPathIterator& operator++();
  bool operator==(const QVNSysPathIterator& o) const;
  bool operator!=(const QVNSysPathIterator& o) const { return !(*this == o); }

 private:
  friend class QVNSysPath;
  void Load();
  std::shared_ptr<const QVNSysPathListing> m_listing;
  size_t m_index = 0;
  QVNSysPath m_current;
};

class ZEPBWK_API QVNSysPathImpl {
 public:
  static HRESULT getTempDirectory(QVNSysPath& out) { return QVNSysPath::getTempDirectory(out); }
  // The text without a leading "\\?\" ("\\?\UNC\srv" becomes "\\srv").
  static ZEPUnicodeString ToString_NoExtendedLengthPrefix(const QVNSysPath& path);
};

// The temporary folder as text (empty when there is none) and as a path.
ZEPBWK_API ZEPUnicodeString QVNSysPathImplGetTemporaryDirectoryPathW();
ZEPBWK_API QVNSysPath QVNSysPathTemporary();

namespace QVN {
// Full path of the running executable: S_OK or E_FAIL.
ZEPBWK_API HRESULT GetFilePathExecutable(ZEPUnicodeString& out);
}  // namespace QVN

// Looks for base + relative path (".." and "." resolved in the text): S_OK
// and the path when that file exists, S_FALSE when it does not,
// E_INVALIDARG for an empty relative path or base.
ZEPBWK_API HRESULT QVNFindFileByRelPath(const ZEPUnicodeString& relativePath, ZEPUnicodeString& out,
                                        const ZEPUnicodeString& base);
