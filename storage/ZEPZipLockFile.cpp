// The companion lock file of zip archives opened in locked mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZEPBwkSystem.h"
#include "ZEPZipLockFileInternal.h"

namespace {

// Attempts against a file that vanishes or is replaced between our open and
// our lock (its holder closing at that moment).
constexpr int kAttempts = 16;

HRESULT ErrnoResult(int err) { return QVNConvertError(KT7Win32ErrorFromErrno(err), QVN_ERROR_KIND_ERRNO); }

struct flock WholeFile(short type) {
  struct flock lk;
  std::memset(&lk, 0, sizeof lk);
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  return lk;
}

// Whether the open file and the path are still one file.
bool SameFile(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

HRESULT ZEPZipLockFileAcquire(const std::string& lockPath, QVNSysFileDescriptor& fd) {
  if (lockPath.empty()) return E_INVALIDARG;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int h = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (h < 0 && errno == EEXIST) {
      // A lock file is there: held, or left by a holder that died.
      h = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (h < 0 && errno == ENOENT) continue;  // its holder just removed it
      if (h < 0 && (errno == EACCES || errno == EPERM || errno == ELOOP)) return STG_E_INUSE;
    }
    if (h < 0) return ErrnoResult(errno);
    struct flock lk = WholeFile(F_WRLCK);
    if (::fcntl(h, F_OFD_SETLK, &lk) != 0) {
      const int err = errno;
      ::close(h);
      if (err == EAGAIN || err == EACCES) return STG_E_INUSE;
      return ErrnoResult(err);
    }
    // Locked; but a holder may have removed the file between our open and
    // our lock, or another opener may have made a new one since.
    if (!SameFile(h, lockPath)) {
      ::close(h);
      continue;
    }
    FILE* stream = ::fdopen(h, "r+b");
    if (stream == nullptr) {
      const int err = errno;
      ::unlink(lockPath.c_str());
      ::close(h);
      return ErrnoResult(err);
    }
    fd._Stream = stream;
    return S_OK;
  }
  return STG_E_INUSE;
}

bool ZEPZipLockFileHeld(const std::string& lockPath) {
  int h = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (h < 0) return errno != ENOENT && errno != ENOTDIR;
  struct flock lk = WholeFile(F_WRLCK);
  bool held = true;
  if (::fcntl(h, F_OFD_GETLK, &lk) == 0) held = lk.l_type != F_UNLCK;
  ::close(h);
  return held;
}

HRESULT ZEPZipLockFileRelease(const std::string& lockPath, QVNSysFileDescriptor& fd) {
  if (fd._Stream == nullptr) return S_FALSE;
  HRESULT hr = S_OK;
  // Removed while still locked, so that no opener can take the old file
  // after we let it go.
  if (SameFile(::fileno(fd._Stream), lockPath) && ::unlink(lockPath.c_str()) != 0 && errno != ENOENT)
    hr = ErrnoResult(errno);
  if (std::fclose(fd._Stream) != 0 && SUCCEEDED(hr)) hr = E_FAIL;
  fd._Stream = nullptr;
  return hr;
}
