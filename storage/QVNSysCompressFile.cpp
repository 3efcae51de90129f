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

#include "KT7Utf.h"
#include "KT7WinBase.h"
#include "KT7WinError.h"
#include "QVNSysFileFunctions.h"
#include "QVNSysPath.h"
#include "QVNSysStdioFile.h"
#include "QVNSysStdioFileInternal.h"
#include "ZEPBwkSystem.h"
#include "ZEPSysZlibResultInternal.h"

namespace {

constexpr size_t kBlock = 65536;
constexpr size_t kCrcBlock = 4096;

// A caller's UTF-16 path as the file system takes it (separators of both
// kinds, UTF-8). Unpaired surrogates name no file and are refused.
bool ToSystemPath(const WCHAR* in, std::string& out) {
  if (!kt7text::IsWellFormedUtf16(in, std::char_traits<char16_t>::length(in))) return false;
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

// Opens a regular file for zlib to read without following it into a device
// or waiting on a pipe. The descriptor is closed on exec.
HRESULT OpenGzipSource(const std::string& path, int* fd) {
  int f = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (f < 0) return LastErrno();
  struct stat st;
  if (fstat(f, &st) != 0) {
    int e = errno;
    close(f);
    return Errno(e);
  }
  if (!S_ISREG(st.st_mode)) {
    close(f);
    return Errno(S_ISDIR(st.st_mode) ? EISDIR : EACCES);
  }
  // Back to blocking reads for the data itself.
  fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
  *fd = f;
  return S_OK;
}

// True when the file begins with the two gzip magic bytes.
bool StartsAsGzip(int fd) {
  unsigned char magic[2];
  ssize_t n;
  do {
    n = pread(fd, magic, sizeof magic, 0);
  } while (n < 0 && errno == EINTR);
  return n == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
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

// The output being written: a new private file (created exclusively, mode
// 0600) beside its target, removed unless it was moved into place. Writing
// under a name of its own and moving it with one rename is what keeps the
// source whole on any failure and never leaves the target's name empty.
class PendingOutput {
 public:
  ~PendingOutput() {
    QVNSysFClose(fd_);
    if (!path_.IsEmpty()) path_.Remove();
  }

  HRESULT Create(const QVNSysPath& besides) {
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < 8; ++attempt) {
      QVNSysPath p = besides;
      hr = p.AddExtension(ZEPUnicodeString(GeneratedExtension()));
      if (FAILED(hr)) return hr;
      hr = KT7SysFOpenNew(p, "wb", fd_);
      if (SUCCEEDED(hr)) {
        path_ = p;
        return S_OK;
      }
      if (hr != QVNConvertError(ERROR_FILE_EXISTS, QVN_ERROR_KIND_ERRNO)) return hr;
    }
    return hr;
  }

  QVNSysFileDescriptor& fd() { return fd_; }

  // Writes what the stream still holds: a failure is a write fault.
  HRESULT Finish() {
    if (FAILED(QVNSysFFlush(fd_))) return ZEPSYS_E_WRITEFAULT;
    return QVNSysFClose(fd_);
  }

  // Gives the closed file the source's times and permission bits and moves
  // it onto `target` in one step.
  HRESULT Commit(const QVNSysPath& source, const QVNSysPath& target) {
    struct _stat64 st;
    HRESULT hr = source.Stat(st);
    if (FAILED(hr)) return hr;
    hr = path_.SetTimes(st);
    if (FAILED(hr)) return hr;
    hr = path_.Chmod(st.st_mode & 0777);
    if (FAILED(hr)) return hr;
    hr = path_.Move(target);
    if (FAILED(hr)) return hr;
    path_ = QVNSysPath();
    return S_OK;
  }

 private:
  QVNSysFileDescriptor fd_;
  QVNSysPath path_;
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

struct Source {
  QVNSysFileDescriptor fd;
  ~Source() { QVNSysFClose(fd); }
};

bool HasExtension(const char* ext) { return ext != nullptr && *ext != '\0'; }

// The extension as the path functions add and remove it: with its '.'.
std::string DottedExtension(const char* ext) { return ext[0] == '.' ? std::string(ext) : "." + std::string(ext); }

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
  std::string check;
  if (!ToSystemPath(path, check) || check.empty()) return ZEPSYS_E_INVALIDPARAM;
  const QVNSysPath source{ZEPUnicodeString(path)};
  QVNSysPath target = source;
  if (hasExt) {
    HRESULT hr = target.AddExtension(ZEPUnicodeString(DottedExtension(extension)));
    if (FAILED(hr)) return ZEPSYS_E_INVALIDPARAM;
  }

  Source in;
  HRESULT hr = QVNSysFOpen(source, "rb", in.fd);
  if (FAILED(hr)) return hr;

  PendingOutput out;
  hr = out.Create(source);
  if (FAILED(hr)) return hr;
  int gzfd = dup(fileno(out.fd()._Stream));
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

  struct _stat64 st;
  hr = source.Stat(st);
  if (FAILED(hr)) return hr;

  static_assert(kBlock <= 0x7FFFFFFF);
  unsigned char* buf = new (std::nothrow) unsigned char[kBlock];
  if (buf == nullptr) return ZEPSYS_E_OUTOFMEMORY;
  struct Free {
    unsigned char* p;
    ~Free() { delete[] p; }
  } freeBuf{buf};

  int64_t remaining = st.st_size;
  while (remaining > 0) {
    DWORD want = remaining < (int64_t)kBlock ? (DWORD)remaining : (DWORD)kBlock;
    DWORD n = 0;
    hr = QVNSysFRead(in.fd, buf, want, n);
    if (FAILED(hr)) return hr;
    // The file ended before the size it had when opened: the output would
    // lack its end, and S_FALSE must not read as success.
    if (n == 0) return E_UNEXPECTED;
    if (gzwrite(gz.file, buf, n) != (int)n) return ZEPSYS_E_WRITEFAULT;
    remaining -= n;
  }

  hr = QVNSysFClose(in.fd);
  if (FAILED(hr)) return hr;

  // The compressed data are complete only once gzclose wrote the rest.
  int gzErr = 0;
  int zret = gz.Close(&gzErr);
  if (zret != Z_OK) return gzErr == 0 && zret == Z_ERRNO ? ZEPSYS_E_WRITEFAULT : GzipFailure(zret, gzErr);
  hr = out.Finish();
  if (FAILED(hr)) return hr;

  hr = out.Commit(source, target);
  if (FAILED(hr)) return hr;
  if (hasExt && !keepSource) return source.Remove();
  return S_OK;
}

HRESULT QVNSysUncompressFile(const WCHAR* path, const char* extension) {
  if (path == nullptr) return ZEPSYS_E_INVALIDPARAM;
  bool hasExt = HasExtension(extension);
  if (hasExt && !ValidExtension(extension)) return ZEPSYS_E_INVALIDPARAM;
  std::string sysSource;
  if (!ToSystemPath(path, sysSource) || sysSource.empty()) return ZEPSYS_E_INVALIDPARAM;
  const QVNSysPath source{ZEPUnicodeString(path)};
  QVNSysPath target = source;
  if (hasExt) {
    // The path must end with the extension and keep a name before it.
    if (FAILED(target.RemExtension(ZEPUnicodeString(DottedExtension(extension))))) return ZEPSYS_E_INVALIDPARAM;
  }

  int inFd = -1;
  HRESULT hr = OpenGzipSource(source.GetSystemPath(), &inFd);
  if (FAILED(hr)) return hr;
  // zlib copies input without a gzip header through unchanged; as gzip
  // does, such input (an empty file included) is refused and kept.
  if (!StartsAsGzip(inFd)) {
    close(inFd);
    return ZEPSYS_E_BADFORMAT;
  }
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
      DWORD written = 0;
      if (QVNSysFWrite(out.fd(), buf, (DWORD)n, &written) != S_OK || written != (DWORD)n) return ZEPSYS_E_WRITEFAULT;
      continue;
    }
    // A truncated file reads as a short stream followed by 0: the error is
    // only in gzerror.
    int zerr = Z_OK;
    gzerror(gz.file, &zerr);
    if (n < 0 || zerr != Z_OK) return GzipFailure(zerr != Z_OK ? zerr : Z_ERRNO, e);
    break;
  }

  hr = out.Finish();
  if (FAILED(hr)) return hr;
  int gzErr = 0;
  int zret = gz.Close(&gzErr);
  if (zret != Z_OK) return GzipFailure(zret, gzErr);

  hr = out.Commit(source, target);
  if (FAILED(hr)) return hr;
  if (hasExt) return source.Remove();
  return S_OK;
}

HRESULT QVNSysMakeCRC32(const WCHAR* path, DWORD* crc) {
  if (path == nullptr || crc == nullptr) return E_FAIL;
  std::string p;
  if (!ToSystemPath(path, p)) return E_FAIL;
  // Opening a pipe would wait for a writer that may never come.
  struct _stat64 st;
  if (SUCCEEDED(QVNSysFileStat(path, &st)) && S_ISFIFO(st.st_mode)) return E_FAIL;
  FILE* in = QVNSysLocalFileOpen(path, "rb");
  if (in == nullptr) return E_FAIL;
  struct Close {
    FILE* f;
    ~Close() { QVNSysLocalFileClose(f); }
  } closeIn{in};

  unsigned char buf[kCrcBlock];
  uLong running = 0;
  unsigned long long total = 0;
  for (;;) {
    memset(buf, 0, sizeof buf);
    errno = 0;
    size_t n = fread(buf, 1, sizeof buf, in);
    // A read error is the answer, not the CRC of what came before it.
    if (ferror(in)) return ZEPSysSystemError(E_FAIL);
    running = crc32(running, buf, (uInt)n);
    total += n;
    if (n < sizeof buf) break;
  }
  // An empty file has no CRC to give; callers rely on that failure.
  if (total == 0) return E_FAIL;
  *crc = (DWORD)running;
  return S_OK;
}
