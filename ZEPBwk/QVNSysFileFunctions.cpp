/*
 * Carries out small file operations on paths given as wide, narrow or ZEPUnicodeString text. The
 * pointer overloads turn their arguments into UTF-16 through Text16, where null becomes empty, and
 * then share one helper per operation, so both forms follow the same rules. Paths take the
 * system's form only at the call into the file system. Failures come back as result codes, except
 * that opening a file returns null and sets the last error.
 */
#include "QVNSysFileFunctions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "KT7Ascii.h"
#include "KT7WinError.h"
#include "ZEPBwkFileInternal.h"
#include "ZEPBwkInternal.h"
#include "ZEPBwkSystem.h"
#include "ZEPBwkUtfInternal.h"

namespace {

std::u16string Text16(const WCHAR* p) { return p ? std::u16string(p) : std::u16string(); }
std::u16string Text16(const char* p) { return p ? zepbwk::Utf8ToUtf16(p, std::strlen(p)) : std::u16string(); }

int PathType(const std::u16string& t) {
  if (t.empty()) return QVN_PATH_NONE;
  auto starts = [&](const char* pre) {
    size_t n = std::strlen(pre);
    if (t.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      // Only the text is lowered, so the prefixes passed in have to be lower case already.
      if (kt7text::LowerAscii(t[i]) != static_cast<char16_t>(pre[i])) return false;
    }
    return true;
  };
  if (starts("https://")) return QVN_PATH_HTTPS;
  if (starts("http://")) return QVN_PATH_HTTP;
  return QVN_PATH_LOCAL;
}

HRESULT StatText(const std::u16string& t, struct _stat64* out) {
  if (t.empty() || !out) return E_INVALIDARG;
  struct stat sb;
  // stat follows symbolic links, so a link whose target is gone is reported as a missing file.
  if (::stat(zepbwk::SystemPathFromUtf16(t).c_str(), &sb) != 0) return zepbwk::ErrnoResult(errno);
  zepbwk::FillStat(sb, *out);
  return S_OK;
}

HRESULT TempName(const std::u16string& folder, const std::u16string& prefix, ZEPUnicodeString& out) {
  std::string dir = folder.empty() ? zepbwk::UserTempFolder() : zepbwk::SystemPathFromUtf16(folder);
  std::string path;
  HRESULT hr = zepbwk::MakeTempFile(dir, zepbwk::Utf16ToUtf8(prefix.data(), prefix.size()), path);
  // `out` is assigned only on success; a failure leaves the caller's text as it was.
  if (FAILED(hr)) return hr;
  out = ZEPUnicodeString(path);
  return S_OK;
}

FILE* OpenText(const std::u16string& t, const char* mode) {
  if (t.empty() || !mode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  FILE* f = std::fopen(zepbwk::SystemPathFromUtf16(t).c_str(), mode);
  if (!f) KT7SetLastErrorFromErrno(errno);
  return f;
}

HRESULT DeleteText(const std::u16string& t) {
  if (t.empty()) return E_INVALIDARG;
  // unlink removes a symbolic link itself, not its target, and fails on a directory.
  if (::unlink(zepbwk::SystemPathFromUtf16(t).c_str()) != 0) return zepbwk::ErrnoResult(errno);
  return S_OK;
}

}  // namespace

int QVNSysGetPathType(const WCHAR* path) { return PathType(Text16(path)); }
int QVNSysGetPathType(const char* path) { return PathType(Text16(path)); }
int QVNSysGetPathType(const ZEPUnicodeString& path) { return PathType(path.str()); }

HRESULT QVNSysNameFilter(const WCHAR* path, int mode, char** narrowName) {
  // Cleared before any check, so each error return leaves a null pointer, which free() accepts.
  if (narrowName) *narrowName = nullptr;
  std::u16string t = Text16(path);
  if (t.empty()) return E_INVALIDARG;
  const HRESULT refused = QVNConvertError(ERROR_INVALID_NAME, QVN_ERROR_KIND_WIN32);
  for (char16_t c : t)
    if (c < 0x20 || c == 0x7F) return refused;
  int kind = PathType(t);
  if (kind == QVN_PATH_LOCAL) {
    // The '?' of a leading "\\?\" would be refused below, so the scan starts behind those four
    // characters: "\\?\C:\a" is checked from the "C".
    size_t from = (t.size() >= 4 && t.compare(0, 4, u"\\\\?\\") == 0) ? 4 : 0;
    for (size_t i = from; i < t.size(); ++i) {
      char16_t c = t[i];
      // Tested for local paths only, as a '?' in a URL starts its query.
      if (c == u'*' || c == u'?' || c == u'<' || c == u'>' || c == u'|' || c == u'"') return refused;
    }
  }
  if (mode == 1 && narrowName) {
    std::string s = zepbwk::Utf16ToUtf8(t.data(), t.size());
    // The block comes from malloc because the caller releases it with free(); the extra byte holds
    // the terminator.
    char* block = static_cast<char*>(std::malloc(s.size() + 1));
    if (!block) return E_OUTOFMEMORY;
    std::memcpy(block, s.c_str(), s.size() + 1);
    *narrowName = block;
  }
  return S_OK;
}

HRESULT QVNSysFileStat(const WCHAR* path, struct _stat64* out) { return StatText(Text16(path), out); }
HRESULT QVNSysFileStat(const char* path, struct _stat64* out) { return StatText(Text16(path), out); }

HRESULT QVNSysGetTempFileName(const WCHAR* folder, const WCHAR* prefix, ZEPUnicodeString& out) {
  return TempName(Text16(folder), Text16(prefix), out);
}
HRESULT QVNSysGetTempFileName(const char* folder, const char* prefix, ZEPUnicodeString& out) {
  return TempName(Text16(folder), Text16(prefix), out);
}

FILE* QVNSysLocalFileOpen(const WCHAR* path, const char* mode) { return OpenText(Text16(path), mode); }
FILE* QVNSysLocalFileOpen(const char* path, const char* mode) { return OpenText(Text16(path), mode); }
// fclose must not be given null, so that case is answered here.
int QVNSysLocalFileClose(FILE* file) { return file ? std::fclose(file) : EOF; }

HRESULT QVNSysSplitPath(const ZEPUnicodeString& path, ZEPUnicodeString& folder, ZEPUnicodeString& name) {
  const std::u16string& t = path.str();
  // Either separator counts, whichever comes last: "a/b\c.txt" gives "a/b" and "c.txt", "/x" gives
  // an empty folder, and "dir/" gives an empty name.
  size_t p = t.find_last_of(u"/\\");
  if (p == std::u16string::npos) {
    folder.Empty();
    name = path;
  } else {
    // Both parts are copied out before either output is assigned, so in this branch an output may
    // be the same object as `path`.
    std::u16string f = t.substr(0, p);
    std::u16string n = t.substr(p + 1);
    folder = ZEPUnicodeString(std::move(f));
    name = ZEPUnicodeString(std::move(n));
  }
  return S_OK;
}

HRESULT QVNSysDeleteFile(const WCHAR* path) { return DeleteText(Text16(path)); }
HRESULT QVNSysDeleteFile(const char* path) { return DeleteText(Text16(path)); }
