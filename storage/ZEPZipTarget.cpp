// Extraction targets resolved beneath their destination without links.
#include "ZEPZipTargetInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "KT7WinBase.h"
#include "KT7WinError.h"
#include "QVNSysPath.h"
#include "ZEPBwkSystem.h"
#include "ZEPZipEntry.h"

namespace {

// Reaches an extraction target through directory descriptors, so that each step below the
// destination is opened relative to a folder already held. Resolve comes first and leaves the
// leaf's folder open; MakeDir or OpenFile then opens the leaf, Write fills a file, and Finish sets
// mode and times and closes it. Resolve drops what an earlier target left open, so one object can
// serve many entries. System errors come back as converted HRESULTs.
HRESULT ErrnoResult(int err) { return QVNConvertError(KT7Win32ErrorFromErrno(err), QVN_ERROR_KIND_WIN32); }

// A link where a folder or file is expected is refused as the name of a
// path that leaves the destination.
HRESULT OpenResult(int err) { return err == ELOOP || err == ENOTDIR ? ZEPSYS_E_INVALIDNAME : ErrnoResult(err); }

// With these flags a symbolic link fails to open instead of being followed, which OpenResult turns
// into an invalid name.
int OpenFolderAt(int dir, const char* name) {
  int fd;
  do {
    fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

ZEPZipTarget::~ZEPZipTarget() { CloseAll(); }

void ZEPZipTarget::CloseAll() {
  if (m_leaf >= 0) close(m_leaf);
  if (m_dir >= 0) close(m_dir);
  // Resetting both keeps a later call from closing a number the system has since given to another
  // file.
  m_leaf = m_dir = -1;
}

HRESULT ZEPZipTarget::Resolve(const std::string& destination, const std::vector<std::string>& folders,
                              const std::string& leaf, bool makeFolders) {
  CloseAll();
  m_name = leaf;
  m_missing = false;
  const std::string start = destination.empty() ? std::string(".") : destination;
  m_dir = open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_dir < 0 && errno == ENOENT && !makeFolders) {
    m_missing = true;
    return S_OK;
  }
  if (m_dir < 0 && errno == ENOENT) {
    HRESULT hr = QVNSysPath(ZEPUnicodeString(KT7Utf8ToUtf16(start.c_str()).c_str())).MakeDir();
    if (FAILED(hr)) return hr;
    m_dir = open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (m_dir < 0) return ErrnoResult(errno);
  for (const std::string& part : folders) {
    if (part.empty() || part == ".") continue;
    // A ".." is a real folder and not a link, so O_NOFOLLOW would let it climb out.
    if (part == "..") return ZEPSYS_E_INVALIDNAME;
    int next = OpenFolderAt(m_dir, part.c_str());
    if (next < 0 && errno == ENOENT && !makeFolders) {
      m_missing = true;
      return S_OK;
    }
    if (next < 0 && errno == ENOENT) {
      // Another process may make the folder first, hence EEXIST passes; the open that follows
      // still refuses a link.
      if (mkdirat(m_dir, part.c_str(), 0777) != 0 && errno != EEXIST) return ErrnoResult(errno);
      next = OpenFolderAt(m_dir, part.c_str());
    }
    if (next < 0) return OpenResult(errno);
    // The parent is released only once the child is open, since the child is looked up through it.
    close(m_dir);
    m_dir = next;
  }
  if (m_name == "..") return ZEPSYS_E_INVALIDNAME;
  return S_OK;
}

bool ZEPZipTarget::Exists() const {
  struct stat st;
  return !m_missing && m_dir >= 0 &&
         fstatat(m_dir, m_name.empty() ? "." : m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

HRESULT ZEPZipTarget::MakeDir() {
  if (m_missing) return ErrnoResult(ENOENT);
  if (m_dir < 0) return E_UNEXPECTED;
  if (m_name.empty() || m_name == ".") {
    // A duplicate lets Finish close the leaf while the folder descriptor stays valid.
    m_leaf = dup(m_dir);
    return m_leaf >= 0 ? S_OK : ErrnoResult(errno);
  }
  if (mkdirat(m_dir, m_name.c_str(), 0777) != 0 && errno != EEXIST) return ErrnoResult(errno);
  m_leaf = OpenFolderAt(m_dir, m_name.c_str());
  if (m_leaf < 0) {
    // Something other than a folder holds the name.
    int err = errno;
    return err == ENOTDIR ? QVNConvertError(ERROR_ALREADY_EXISTS, QVN_ERROR_KIND_WIN32) : OpenResult(err);
  }
  return S_OK;
}

HRESULT ZEPZipTarget::OpenFile() {
  // A folder that is not there (the destination itself without folders).
  if (m_missing) return ErrnoResult(ENOENT);
  if (m_dir < 0 || m_name.empty()) return E_UNEXPECTED;
  do {
    m_leaf = openat(m_dir, m_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  } while (m_leaf < 0 && errno == EINTR);
  if (m_leaf < 0) return OpenResult(errno);
  struct stat st;
  // The test is made on the open descriptor, so the name cannot be switched between test and use;
  // a device or pipe is refused here.
  if (fstat(m_leaf, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(m_leaf);
    m_leaf = -1;
    return QVNConvertError(ERROR_ACCESS_DENIED, QVN_ERROR_KIND_WIN32);
  }
  return S_OK;
}

HRESULT ZEPZipTarget::Write(const void* data, DWORD count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    // A write may take only part: 4096 of 10000 bytes leaves 5904 for the next round.
    ssize_t n = write(m_leaf, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoResult(errno);
    }
    if (n == 0) return E_UNEXPECTED;
    p += n;
    count -= static_cast<DWORD>(n);
  }
  return S_OK;
}

HRESULT ZEPZipTarget::Finish(int mode, bool hasTime, int64_t when) {
  if (m_leaf < 0) return S_FALSE;
  // The mask drops the set-id and sticky bits; a mode of 0 keeps the mode from creation.
  if (mode != 0) fchmod(m_leaf, static_cast<mode_t>(mode & 0777));
  // Times come after all data, because a later write would move the modification time again.
  if (hasTime) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(when);
    t[0].tv_nsec = t[1].tv_nsec = 0;
    futimens(m_leaf, t);
  }
  int rc = close(m_leaf);
  m_leaf = -1;
  return rc == 0 || errno == EINTR ? S_OK : ErrnoResult(errno);
}
