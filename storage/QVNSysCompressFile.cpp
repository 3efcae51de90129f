#include "QVNSysCompressFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "KT7WinBase.h"
#include "KT7WinError.h"
#include "ZEPBwkSystem.h"
#include "ZEPSysZlibResultInternal.h"

namespace {

constexpr size_t kBlock = 65536;
constexpr size_t kCrcBlock = 4096;

// A caller's UTF-16 path as the file system takes it (separators of both
// kinds, UTF-8). Unpaired surrogates name no file and are refused.
bool ToSystemPath(const WCHAR* in, std::string& out) {
  for (const WCHAR* p = in; *p; ++p) {
    if (*p >= 0xD800 && *p <= 0xDBFF) {
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) return false;
      ++p;
    } else if (*p >= 0xDC00 && *p <= 0xDFFF) {
      return false;
    }
  }
  out = KT7SystemPath(in);
  return true;
}

// An extension is appended to a name: it may not lead into a folder.
bool ValidExtension(const char* ext) { return strchr(ext, '/') == nullptr && strchr(ext, '\\') == nullptr; }

HRESULT Errno(int err) {
  errno = err;
  return ZEPSysSystemError(E_FAIL);
}

HRESULT LastErrno() { return Errno(errno); }

// The failure of a gzip call: the errno behind Z_ERRNO, a stream that ends
// early (zlib's Z_BUF_ERROR on reading) as invalid data, else the table.
HRESULT GzipFailure(int zret, int savedErrno) {
  if (zret == Z_ERRNO) return Errno(savedErrno);
  if (zret == Z_BUF_ERROR) return ZEPSYS_E_INVALIDDATA;
  HRESULT hr = ZEPSysZlibResult(zret);
  return FAILED(hr) ? hr : E_FAIL;
}

// Opens a regular file for reading without following it into a device or
// waiting on a pipe. The descriptor is closed on exec.
HRESULT OpenSource(const std::string& path, int* fd, struct stat* st) {
  int f = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (f < 0) return LastErrno();
  if (fstat(f, st) != 0) {
    int e = errno;
    close(f);
    return Errno(e);
  }
  if (!S_ISREG(st->st_mode)) {
    close(f);
    return Errno(S_ISDIR(st->st_mode) ? EISDIR : EACCES);
  }
  // Back to blocking reads for the data itself.
  fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
  *fd = f;
  return S_OK;
}

// ".%x%x%x%x" from the four 32-bit words of a fresh UUID.
std::string GeneratedExtension() {
  unsigned char u[16];
  getuuid_impl(u);
  uint32_t w[4];
  memcpy(w, u, sizeof w);
  char text[40];
  snprintf(text, sizeof text, ".%x%x%x%x", w[0], w[1], w[2], w[3]);
  return text;
}

// The output being written: a new private file beside its target, removed
// unless it was moved into place.
class PendingOutput {
 public:
  ~PendingOutput() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  HRESULT Create(const std::string& besides) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string p = besides + GeneratedExtension();
      int f = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
      if (f >= 0) {
        fd_ = f;
        path_ = p;
        return S_OK;
      }
      if (errno != EEXIST) return LastErrno();
    }
    return Errno(EEXIST);
  }

  int fd() const { return fd_; }

  // Takes the source's times and permission bits, closes and moves the file
  // onto `target` in one step.
  HRESULT Commit(const struct stat& source, const std::string& target) {
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(fd_, times) != 0) return LastErrno();
    if (fchmod(fd_, source.st_mode & 0777) != 0) return LastErrno();
    int f = fd_;
    fd_ = -1;
    if (close(f) != 0) return LastErrno();
    if (rename(path_.c_str(), target.c_str()) != 0) return LastErrno();
    path_.clear();
    return S_OK;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads exactly `want` bytes unless the file ends first.
ssize_t ReadFull(int fd, unsigned char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  return (ssize_t)got;
}

bool WriteFull(int fd, const unsigned char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    len -= (size_t)n;
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct Gz {
  gzFile file = nullptr;
  ~Gz() {
    if (file != nullptr) gzclose(file);
  }
  // Closes once; gives zlib's result and the errno behind it.
  int Close(int* err) {
    errno = 0;
    int zret = gzclose(file);
    *err = errno;
    file = nullptr;
    return zret;
  }
};

bool HasExtension(const char* ext) { return ext != nullptr && *ext != '\0'; }

}  // namespace

HRESULT QVNSysCompressFile(const WCHAR* path, int level, const char* extension) {
  return QVNSysCompressFileEx(path, level, 0, extension);
}

HRESULT QVNSysCompressFileEx(const WCHAR* path, int level, int keepSource, const char* extension) {
  if (path == nullptr) return ZEPSYS_E_INVALIDPARAM;
  bool hasExt = HasExtension(extension);
  // Keeping the source needs a second name for the output.
  if (keepSource && !hasExt) return ZEPSYS_E_INVALIDPARAM;
  if (level > 9) return ZEPSYS_E_INVALIDPARAM;
  if (hasExt && !ValidExtension(extension)) return ZEPSYS_E_INVALIDPARAM;
  std::string source;
  if (!ToSystemPath(path, source) || source.empty()) return ZEPSYS_E_INVALIDPARAM;
  const std::string target = hasExt ? source + extension : source;

  Fd in;
  struct stat st;
  HRESULT hr = OpenSource(source, &in.fd, &st);
  if (FAILED(hr)) return hr;

  PendingOutput out;
  hr = out.Create(source);
  if (FAILED(hr)) return hr;
  int gzfd = dup(out.fd());
  if (gzfd < 0) return LastErrno();
  // zlib reads the level as one digit of the mode; a negative level leaves
  // zlib's default.
  char mode[4] = {'w', 'b', level >= 0 ? (char)('0' + level) : '\0', '\0'};
  Gz gz;
  errno = 0;
  gz.file = gzdopen(gzfd, mode);
  if (gz.file == nullptr) {
    int e = errno;
    close(gzfd);
    return e != 0 ? Errno(e) : ZEPSYS_E_OUTOFMEMORY;
  }
  gzbuffer(gz.file, kBlock);

  static_assert(kBlock <= 0x7FFFFFFF);
  unsigned char* buf = new (std::nothrow) unsigned char[kBlock];
  if (buf == nullptr) return ZEPSYS_E_OUTOFMEMORY;
  struct Free {
    unsigned char* p;
    ~Free() { delete[] p; }
  } freeBuf{buf};

  off_t remaining = st.st_size;
  while (remaining > 0) {
    size_t want = remaining < (off_t)kBlock ? (size_t)remaining : kBlock;
    ssize_t n = ReadFull(in.fd, buf, want);
    if (n < 0) return LastErrno();
    // The file ended before the size it had when opened.
    if (n == 0) return E_UNEXPECTED;
    if (gzwrite(gz.file, buf, (unsigned)n) != (int)n) return ZEPSYS_E_WRITEFAULT;
    remaining -= n;
  }

  // The times after reading, as the output takes them.
  if (fstat(in.fd, &st) != 0) return LastErrno();
  int f = in.fd;
  in.fd = -1;
  if (close(f) != 0) return LastErrno();

  // The compressed data are complete only once gzclose wrote the rest.
  int gzErr = 0;
  int zret = gz.Close(&gzErr);
  if (zret != Z_OK) return gzErr == 0 && zret == Z_ERRNO ? ZEPSYS_E_WRITEFAULT : GzipFailure(zret, gzErr);

  hr = out.Commit(st, target);
  if (FAILED(hr)) return hr;
  if (hasExt && !keepSource && unlink(source.c_str()) != 0) return LastErrno();
  return S_OK;
}

HRESULT QVNSysUncompressFile(const WCHAR* path, const char* extension) {
  if (path == nullptr) return ZEPSYS_E_INVALIDPARAM;
  bool hasExt = HasExtension(extension);
  if (hasExt && !ValidExtension(extension)) return ZEPSYS_E_INVALIDPARAM;
  std::string source;
  if (!ToSystemPath(path, source) || source.empty()) return ZEPSYS_E_INVALIDPARAM;
  std::string target = source;
  if (hasExt) {
    size_t n = strlen(extension);
    // The path must end with the extension and keep a name before it.
    if (source.size() <= n || source.compare(source.size() - n, n, extension) != 0 ||
        source[source.size() - n - 1] == '/')
      return ZEPSYS_E_INVALIDPARAM;
    target = source.substr(0, source.size() - n);
  }

  int inFd = -1;
  struct stat st;
  HRESULT hr = OpenSource(source, &inFd, &st);
  if (FAILED(hr)) return hr;
  Gz gz;
  errno = 0;
  gz.file = gzdopen(inFd, "rb");
  if (gz.file == nullptr) {
    int e = errno;
    close(inFd);
    return e != 0 ? Errno(e) : ZEPSYS_E_OUTOFMEMORY;
  }
  gzbuffer(gz.file, kBlock);

  PendingOutput out;
  hr = out.Create(target);
  if (FAILED(hr)) return hr;

  unsigned char* buf = new (std::nothrow) unsigned char[kBlock];
  if (buf == nullptr) return ZEPSYS_E_OUTOFMEMORY;
  struct Free {
    unsigned char* p;
    ~Free() { delete[] p; }
  } freeBuf{buf};

  for (;;) {
    errno = 0;
    int n = gzread(gz.file, buf, (unsigned)kBlock);
    int e = errno;
    if (n > 0) {
      if (!WriteFull(out.fd(), buf, (size_t)n)) return ZEPSYS_E_WRITEFAULT;
      continue;
    }
    // A truncated file reads as a short stream followed by 0: the error is
    // only in gzerror.
    int zerr = Z_OK;
    gzerror(gz.file, &zerr);
    if (n < 0 || zerr != Z_OK) return GzipFailure(zerr != Z_OK ? zerr : Z_ERRNO, e);
    break;
  }

  int gzErr = 0;
  int zret = gz.Close(&gzErr);
  if (zret != Z_OK) return GzipFailure(zret, gzErr);

  hr = out.Commit(st, target);
  if (FAILED(hr)) return hr;
  if (hasExt && unlink(source.c_str()) != 0) return LastErrno();
  return S_OK;
}

HRESULT QVNSysMakeCRC32(const WCHAR* path, DWORD* crc) {
  if (path == nullptr || crc == nullptr) return E_FAIL;
  std::string p;
  if (!ToSystemPath(path, p)) return E_FAIL;
  Fd in;
  in.fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in.fd < 0) return E_FAIL;

  unsigned char buf[kCrcBlock];
  uLong running = 0;
  unsigned long long total = 0;
  for (;;) {
    memset(buf, 0, sizeof buf);
    ssize_t n = ReadFull(in.fd, buf, sizeof buf);
    if (n < 0) return LastErrno();
    running = crc32(running, buf, (uInt)n);
    total += (unsigned long long)n;
    if ((size_t)n < sizeof buf) break;
  }
  // An empty file has no CRC to give; callers rely on that failure.
  if (total == 0) return E_FAIL;
  *crc = (DWORD)running;
  return S_OK;
}
