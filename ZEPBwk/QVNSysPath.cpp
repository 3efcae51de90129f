/*
 * Keeps a path as UTF-16 text and performs file system work on it. Text operations such as
 * joining, extensions and parents accept both slash and backslash and touch no disk. Operations on
 * files convert the text with GetSystemPath right before the system call and turn errno into a
 * result code through ErrnoResult. Directory iteration works on a sorted list of names read in one
 * go, which copies of an iterator share. Further functions supply temporary files, the path of the
 * running program and the search for a file relative to a base.
 */
#include "QVNSysPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "KT7Ascii.h"
#include "KT7WinError.h"
#include "ZEPBwkFileInternal.h"
#include "ZEPBwkInternal.h"
#include "ZEPBwkSystem.h"
#include "ZEPBwkUtfInternal.h"

// Names found by one Begin call. Iterators hold it through a shared pointer and do not change it
// afterwards.
struct QVNSysPathListing {
  ZEPUnicodeString base;
  std::vector<std::string> names;  // UTF-8
};

namespace {

bool IsSep(char16_t c) { return c == u'/' || c == u'\\'; }

// Follows the style already in the text: "C:\a" gives a backslash, while "a", "/a" and a mix of
// both give a slash.
char16_t SeparatorFor(const std::u16string& t) {
  bool back = t.find(u'\\') != std::u16string::npos;
  bool slash = t.find(u'/') != std::u16string::npos;
  return (back && !slash) ? u'\\' : u'/';
}

// Codes below 0x20 include the zero character, which would cut the path short when passed to a
// system call as a C string.
bool HasControl(const std::u16string& t) {
  for (char16_t c : t)
    if (c < 0x20) return true;
  return false;
}

// Only the text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(const std::u16string& t, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  if (t.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (kt7text::LowerAscii(t[i]) != static_cast<char16_t>(prefix[i])) return false;
  }
  return true;
}

// Start of the last component.
size_t NameStart(const std::u16string& t) {
  size_t p = t.find_last_of(u"/\\");
  return p == std::u16string::npos ? 0 : p + 1;
}

}  // namespace

namespace zepbwk {

HRESULT ErrnoResult(int e) { return QVNConvertError(KT7Win32ErrorFromErrno(e), QVN_ERROR_KIND_WIN32); }

void FillStat(const struct stat& sb, struct _stat64& out) {
  // Cleared first, so fields not set below are zero. Several fields are narrower than the
  // system's: a user id of 70000 arrives as 4464 in 16 bits.
  out = {};
  out.st_dev = static_cast<uint32_t>(sb.st_dev);
  out.st_ino = static_cast<uint64_t>(sb.st_ino);
  out.st_mode = static_cast<uint16_t>(sb.st_mode);
  out.st_nlink = static_cast<int16_t>(sb.st_nlink);
  out.st_uid = static_cast<int16_t>(sb.st_uid);
  out.st_gid = static_cast<int16_t>(sb.st_gid);
  out.st_rdev = static_cast<uint32_t>(sb.st_rdev);
  out.st_size = static_cast<int64_t>(sb.st_size);
  out.st_atim = {static_cast<int64_t>(sb.st_atim.tv_sec), static_cast<int64_t>(sb.st_atim.tv_nsec)};
  out.st_mtim = {static_cast<int64_t>(sb.st_mtim.tv_sec), static_cast<int64_t>(sb.st_mtim.tv_nsec)};
  out.st_ctim = {static_cast<int64_t>(sb.st_ctim.tv_sec), static_cast<int64_t>(sb.st_ctim.tv_nsec)};
}

// Creates the file rather than just inventing a name, so that no other process can take the name
// in between. The empty, closed file is left for the caller to use or remove.
HRESULT MakeTempFile(const std::string& folder, const std::string& prefix, std::string& out) {
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return E_FAIL;
  std::string safePrefix;
  // A separator in the prefix would point into another folder, so "a/b" becomes "a_b".
  for (char c : prefix) safePrefix.push_back((c == '/' || c == '\\') ? '_' : c);
  std::string templ = dir + "/" + safePrefix + "XXXXXX.tmp";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  // The call replaces the six X characters in place, hence the writable, terminated buffer. The 4
  // is the length of ".tmp", which must stay as the suffix.
  int fd = mkostemps(buf.data(), 4, O_CLOEXEC);
  if (fd < 0) return ErrnoResult(errno);
  ::close(fd);
  out.assign(buf.data());
  return S_OK;
}

}  // namespace zepbwk

HRESULT QVNSysPath::Set(const ZEPUnicodeString& text) {
  // Checked before assigning, so a refused text leaves the old path in place.
  if (text.IsEmpty() || HasControl(text.str())) return E_INVALIDARG;
  m_text = text;
  return S_OK;
}

// Leading separators of the segment are dropped, so appending "/b" to "/a" gives "/a/b" and does
// not restart at the root. A segment made only of separators is refused.
HRESULT QVNSysPath::Append(const ZEPUnicodeString& segment) {
  std::u16string seg = segment.str();
  size_t b = 0;
  while (b < seg.size() && IsSep(seg[b])) ++b;
  seg = seg.substr(b);
  if (seg.empty() || HasControl(seg)) return E_INVALIDARG;
  std::u16string t = m_text.str();
  // With no path yet the segment becomes the path, already without its leading separators.
  if (t.empty()) {
    m_text = ZEPUnicodeString(seg);
    return S_OK;
  }
  char16_t sep = SeparatorFor(t);
  if (!IsSep(t.back())) t.push_back(sep);
  t += seg;
  m_text = ZEPUnicodeString(std::move(t));
  return S_OK;
}

// Adds to whatever is there, with or without a dot in the argument: "a.txt" and "bak" give
// "a.txt.bak".
HRESULT QVNSysPath::AddExtension(const ZEPUnicodeString& extension) {
  if (m_text.IsEmpty() || extension.IsEmpty() || HasControl(extension.str())) return E_INVALIDARG;
  if (extension[0] != u'.') m_text.Append(u'.');
  m_text.Append(extension);
  return S_OK;
}

// The extension must match exactly, including case. "txt" and ".txt" mean the same, because a
// missing dot is added before comparing.
HRESULT QVNSysPath::RemExtension(const ZEPUnicodeString& extension) {
  if (extension.IsEmpty()) return RemExtension();
  std::u16string ext = extension.str();
  if (ext[0] != u'.') ext.insert(ext.begin(), u'.');
  const std::u16string& t = m_text.str();
  if (t.size() <= ext.size() || t.compare(t.size() - ext.size(), ext.size(), ext) != 0) return E_FAIL;
  if (t.size() - ext.size() <= NameStart(t)) return E_FAIL;  // nothing of the name would be left
  m_text.Truncate(static_cast<int>(t.size() - ext.size()));
  return S_OK;
}

HRESULT QVNSysPath::RemExtension() {
  ZEPUnicodeString ext = GetExtension();
  if (ext.IsEmpty()) return E_FAIL;
  // The extension includes its dot, so "a.tar.gz" becomes "a.tar".
  m_text.Truncate(m_text.GetLength() - ext.GetLength());
  return S_OK;
}

std::string QVNSysPath::GetSystemPath() const { return zepbwk::SystemPathFromUtf16(m_text.str()); }

bool QVNSysPath::Exists() const {
  if (m_text.IsEmpty()) return false;
  struct stat sb;
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  return ::stat(GetSystemPath().c_str(), &sb) == 0;
}

bool QVNSysPath::IsFile() const {
  struct stat sb;
  return !m_text.IsEmpty() && ::stat(GetSystemPath().c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

bool QVNSysPath::IsDirectory() const {
  struct stat sb;
  return !m_text.IsEmpty() && ::stat(GetSystemPath().c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// For an existing path its own write permission decides. Otherwise the question is whether it
// could be created, which needs write and search permission on the parent folder.
bool QVNSysPath::CanWrite() const {
  if (m_text.IsEmpty()) return false;
  std::string p = GetSystemPath();
  if (::access(p.c_str(), F_OK) == 0) return ::access(p.c_str(), W_OK) == 0;
  size_t slash = p.rfind('/');
  // "new.txt" is checked against ".", "/new.txt" against "/", and "/a/new.txt" against "/a".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Succeeds if the directory is already there; anything else of that name gives
// ERROR_ALREADY_EXISTS.
HRESULT QVNSysPath::MakeDir() const {
  if (m_text.IsEmpty()) return E_INVALIDARG;
  std::string p = GetSystemPath();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat sb;
  if (::stat(p.c_str(), &sb) == 0)
    return S_ISDIR(sb.st_mode) ? S_OK : QVNConvertError(ERROR_ALREADY_EXISTS, QVN_ERROR_KIND_WIN32);
  // Create each missing level in turn.
  for (size_t i = 1; i <= p.size(); ++i) {
    // Stops at each separator and at the end: "/a/b" yields "/a" at i = 2 and "/a/b" at i = 4.
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (part.empty() || part == "/") continue;
    // EEXIST is accepted because upper levels usually exist and another process may create one
    // meanwhile. The process umask reduces the 0777.
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return zepbwk::ErrnoResult(errno);
  }
  // EEXIST does not tell a directory from a file, so the end result is checked once more.
  if (::stat(p.c_str(), &sb) != 0) return zepbwk::ErrnoResult(errno);
  return S_ISDIR(sb.st_mode) ? S_OK : QVNConvertError(ERROR_ALREADY_EXISTS, QVN_ERROR_KIND_WIN32);
}

HRESULT QVNSysPath::Move(const QVNSysPath& target) const {
  if (m_text.IsEmpty() || target.m_text.IsEmpty()) return E_INVALIDARG;
  // rename replaces an existing target file and cannot move between file systems; that case comes
  // back as an error.
  if (::rename(GetSystemPath().c_str(), target.GetSystemPath().c_str()) != 0) return zepbwk::ErrnoResult(errno);
  return S_OK;
}

HRESULT QVNSysPath::Remove() const {
  if (m_text.IsEmpty()) return E_INVALIDARG;
  // Deletes a file or an empty directory; a directory with content gives an error.
  if (::remove(GetSystemPath().c_str()) != 0) return zepbwk::ErrnoResult(errno);
  return S_OK;
}

HRESULT QVNSysPath::Stat(struct _stat64& out) const {
  if (m_text.IsEmpty()) return E_INVALIDARG;
  struct stat sb;
  if (::stat(GetSystemPath().c_str(), &sb) != 0) return zepbwk::ErrnoResult(errno);
  zepbwk::FillStat(sb, out);
  return S_OK;
}

// utimensat expects the access time first and the modification time second. The other fields of
// the structure are ignored.
HRESULT QVNSysPath::SetTimes(const struct _stat64& times) const {
  if (m_text.IsEmpty()) return E_INVALIDARG;
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(times.st_atim.tv_sec);
  ts[0].tv_nsec = static_cast<long>(times.st_atim.tv_nsec);
  ts[1].tv_sec = static_cast<time_t>(times.st_mtim.tv_sec);
  ts[1].tv_nsec = static_cast<long>(times.st_mtim.tv_nsec);
  if (::utimensat(AT_FDCWD, GetSystemPath().c_str(), ts, 0) != 0) return zepbwk::ErrnoResult(errno);
  return S_OK;
}

HRESULT QVNSysPath::SetTimes(int64_t accessTime, int64_t modificationTime) const {
  // Zeroed, so the nanoseconds of both times are 0; the arguments are whole seconds.
  struct _stat64 st {};
  st.st_atim.tv_sec = accessTime;
  st.st_mtim.tv_sec = modificationTime;
  return SetTimes(st);
}

HRESULT QVNSysPath::Chmod(int mode) const {
  if (m_text.IsEmpty()) return E_INVALIDARG;
  // The mask keeps the permission, set-id and sticky bits, so a full st_mode from Stat can be
  // passed: 0100644 becomes 0644.
  if (::chmod(GetSystemPath().c_str(), static_cast<mode_t>(mode & 07777)) != 0) return zepbwk::ErrnoResult(errno);
  return S_OK;
}

// A path that ends in a separator has an empty name: "/a/" gives "".
ZEPUnicodeString QVNSysPath::GetName() const {
  const std::u16string& t = m_text.str();
  return ZEPUnicodeString(t.substr(NameStart(t)));
}

ZEPUnicodeString QVNSysPath::GetExtension() const {
  const std::u16string& t = m_text.str();
  size_t ns = NameStart(t);
  size_t dot = t.rfind(u'.');
  // A dot before the name belongs to a folder ("/a.b/c"), and one at its start to the name itself
  // (".profile"); neither begins an extension.
  if (dot == std::u16string::npos || dot <= ns) return ZEPUnicodeString();
  return ZEPUnicodeString(t.substr(dot));
}

HRESULT QVNSysPath::GetParent(QVNSysPath& parent) const {
  const std::u16string& t = m_text.str();
  size_t p = t.find_last_of(u"/\\");
  if (p == std::u16string::npos) return E_FAIL;
  // The parent of "/a" is the root, so the separator itself is kept; cutting at 0 would leave an
  // empty path.
  if (p == 0) {
    parent.m_text = ZEPUnicodeString(t.substr(0, 1));
    return S_OK;
  }
  parent.m_text = ZEPUnicodeString(t.substr(0, p));
  return S_OK;
}

HRESULT QVNSysPath::ToString(ZEPUnicodeString& out) const {
  if (m_text.IsEmpty()) return E_FAIL;
  out = m_text;
  return S_OK;
}

int QVNSysPath::getType() const {
  const std::u16string& t = m_text.str();
  if (StartsWithNoCase(t, "https://")) return QVN_PATHTYPE_HTTPS;
  if (StartsWithNoCase(t, "http://")) return QVN_PATHTYPE_HTTP;
  return QVN_PATHTYPE_LOCAL;
}

// Separators count as equal and letters are compared after LowerAscii, so "C:\A" equals "c:/a".
// The lengths must agree, so "/a" and "/a/" differ.
bool QVNSysPath::operator==(const QVNSysPath& other) const {
  const std::u16string& a = m_text.str();
  const std::u16string& b = other.m_text.str();
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (IsSep(x) && IsSep(y)) continue;
    if (kt7text::LowerAscii(x) != kt7text::LowerAscii(y)) return false;
  }
  return true;
}

// Reads the whole directory and closes it before returning, so entries added or removed later do
// not affect the loop. A directory that is empty or cannot be opened gives an iterator equal to
// End.
QVNSysPathIterator QVNSysPath::Begin() const {
  QVNSysPathIterator it;
  auto listing = std::make_shared<QVNSysPathListing>();
  listing->base = m_text;
  if (!m_text.IsEmpty()) {
    if (DIR* d = ::opendir(GetSystemPath().c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        listing->names.push_back(n);
      }
      ::closedir(d);
    }
  }
  // readdir promises no order; sorting by bytes makes the sequence repeatable.
  std::sort(listing->names.begin(), listing->names.end());
  if (listing->names.empty()) return it;
  it.m_listing = listing;
  it.m_index = 0;
  it.Load();
  return it;
}

QVNSysPathIterator QVNSysPath::End() const { return QVNSysPathIterator(); }
QVNSysPathIterator QVNSysPath::begin() const { return Begin(); }
QVNSysPathIterator QVNSysPath::end() const { return End(); }

// Rebuilds the current path from the base and one name. Needs a listing and an index within it.
void QVNSysPathIterator::Load() {
  m_current = QVNSysPath(m_listing->base);
  m_current.Append(ZEPUnicodeString(m_listing->names[m_index]));
}

QVNSysPathIterator& QVNSysPathIterator::operator++() {
  if (!m_listing) return *this;
  if (++m_index >= m_listing->names.size()) {
    // Dropping the listing after the last name turns this iterator into the end iterator;
    // advancing it further does nothing.
    m_listing.reset();
    m_index = 0;
    m_current = QVNSysPath();
  } else {
    Load();
  }
  return *this;
}

// Iterators without a listing are all equal, which is how a loop ends. Running ones match only if
// they share a listing, so two separate Begin calls on a filled directory differ.
bool QVNSysPathIterator::operator==(const QVNSysPathIterator& o) const {
  if (!m_listing || !o.m_listing) return !m_listing && !o.m_listing;
  return m_listing == o.m_listing && m_index == o.m_index;
}

HRESULT QVNSysPath::getTempDirectory(QVNSysPath& out) {
  std::string t = zepbwk::UserTempFolder();
  if (t.empty()) return E_FAIL;
  out = QVNSysPath(ZEPUnicodeString(t));
  return S_OK;
}

// A null or empty folder means the user's temporary folder. On success the file already exists; on
// failure out is unchanged.
HRESULT QVNSysPath::GetTempFilePath(QVNSysPath& out, const ZEPUnicodeString& prefix, const QVNSysPath* folder) {
  std::string dir = folder && !folder->IsEmpty() ? folder->GetSystemPath() : zepbwk::UserTempFolder();
  std::string path;
  HRESULT hr = zepbwk::MakeTempFile(dir, prefix.GetUTF8(), path);
  if (FAILED(hr)) return hr;
  out = QVNSysPath(ZEPUnicodeString(path));
  return S_OK;
}

ZEPUnicodeString QVNSysPathImpl::ToString_NoExtendedLengthPrefix(const QVNSysPath& path) {
  const std::u16string& t = path.ToString().str();
  // The longer prefix is tested first because it begins with the shorter one. "\\?\UNC\srv\x"
  // gives "\\srv\x", and "\\?\C:\a" gives "C:\a".
  if (t.size() >= 8 && t.compare(0, 8, u"\\\\?\\UNC\\") == 0) return ZEPUnicodeString(u"\\\\" + t.substr(8));
  if (t.size() >= 4 && t.compare(0, 4, u"\\\\?\\") == 0) return ZEPUnicodeString(t.substr(4));
  return path.ToString();
}

ZEPUnicodeString QVNSysPathImplGetTemporaryDirectoryPathW() { return ZEPUnicodeString(zepbwk::UserTempFolder()); }

QVNSysPath QVNSysPathTemporary() {
  QVNSysPath p;
  // The result is not checked: if no folder is found, the path returned is empty.
  QVNSysPath::getTempDirectory(p);
  return p;
}

namespace QVN {
HRESULT GetFilePathExecutable(ZEPUnicodeString& out) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return E_FAIL;
  // readlink writes no terminator, so the length it returned is passed along.
  out = ZEPUnicodeString(buf, static_cast<int>(n));
  return S_OK;
}
}  // namespace QVN

// Gives S_OK and the joined path only for an existing regular file. Otherwise the answer is
// S_FALSE with out untouched; as that is a success code, callers must compare with S_OK.
HRESULT QVNFindFileByRelPath(const ZEPUnicodeString& relativePath, ZEPUnicodeString& out,
                             const ZEPUnicodeString& base) {
  if (relativePath.IsEmpty() || base.IsEmpty()) return E_INVALIDARG;
  // Join, then resolve "." and ".." in the text.
  std::u16string joined = base.str();
  char16_t sep = SeparatorFor(joined);
  if (!IsSep(joined.back())) joined.push_back(sep);
  joined += relativePath.str();
  bool absolute = IsSep(joined[0]);
  std::vector<std::u16string> parts;
  std::u16string cur;
  auto flush = [&] {
    if (cur.empty() || cur == u".") {
    } else if (cur == u"..") {
      // ".." removes the component before it. At the root of an absolute path it is dropped; in a
      // relative path it is kept, so "a" with "../../b" gives "../b".
      if (!parts.empty() && parts.back() != u"..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(cur);
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char16_t c : joined) {
    if (IsSep(c))
      flush();
    else
      cur.push_back(c);
  }
  // No separator follows the last component, so it has to be added here.
  flush();
  // Only the leading separator is put back before joining: "/x/y" with "../z" gives "/x/z".
  std::u16string result = absolute ? std::u16string(1, sep) : std::u16string();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) result.push_back(sep);
    result += parts[i];
  }
  QVNSysPath p{ZEPUnicodeString(result)};
  if (!p.IsFile()) return S_FALSE;
  out = p.ToString();
  return S_OK;
}
