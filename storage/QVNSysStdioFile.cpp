#include "QVNSysStdioFile.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "KT7UrlText.h"
#include "KT7WinBase.h"
#include "KT7WinError.h"
#include "KT7WinFile.h"
#include "QVNSysStdioFileInternal.h"
#include "ZEPBwkSystem.h"

#ifndef ERROR_CANNOT_MAKE
#define ERROR_CANNOT_MAKE 82u
#endif

namespace {

constexpr size_t kCopyBlock = 65536;

HRESULT Converted(DWORD win32) {
  SetLastError(win32);
  return QVNConvertError(win32, QVN_ERROR_KIND_ERRNO);
}

// The failure of a runtime call, from the errno it left; never a success,
// even when the runtime left no number behind.
HRESULT ErrnoResult(int err) {
  DWORD e = err != 0 ? KT7Win32ErrorFromErrno(err) : GetLastError();
  return Converted(e != 0 ? e : ERROR_GEN_FAILURE);
}

HRESULT NoStream() { return Converted(ERROR_INVALID_HANDLE); }

// ---------------------------------------------------------------------------
// Mode texts

struct OpenMode {
  int flags = 0;               // open(2) flags
  bool deleteOnClose = false;  // "D"
  char streamMode[3] = {};     // for fdopen: "r", "w", "a", with '+'
};

bool ParseMode(const char* mode, OpenMode& out) {
  if (mode == nullptr) return false;
  const char* p = mode;
  while (*p == ' ') ++p;
  char kind = *p;
  if (kind != 'r' && kind != 'w' && kind != 'a') return false;
  bool plus = false, exclusive = false;
  for (++p; *p; ++p) {
    switch (*p) {
      case '+':
        plus = true;
        break;
      case 'x':
        exclusive = true;
        break;
      case 'D':
        out.deleteOnClose = true;
        break;
      // Binary and text are the same on this platform; the runtime's
      // caching, commit and inheritance hints change nothing here (streams
      // are never inherited).
      case 'b':
      case 't':
      case 'N':
      case 'T':
      case 'S':
      case 'R':
      case 'c':
      case 'n':
      case ' ':
        break;
      default:
        return false;
    }
  }
  if (exclusive && kind != 'w') return false;
  int access = plus ? O_RDWR : (kind == 'r' ? O_RDONLY : O_WRONLY);
  out.flags = access;
  if (kind == 'w') out.flags |= O_CREAT | O_TRUNC;
  if (kind == 'a') out.flags |= O_CREAT | O_APPEND;
  if (exclusive) out.flags |= O_EXCL;
  out.streamMode[0] = kind;
  out.streamMode[1] = plus ? '+' : '\0';
  return true;
}

// ---------------------------------------------------------------------------
// Files deleted when closed that keep their name while open. The table
// lives as long as the process (it is reached from the exit handler).

struct NamedTemporary {
  FILE* stream;
  std::string path;
  dev_t dev;
  ino_t ino;
  pid_t owner;
};

std::mutex& TableLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::vector<NamedTemporary>& Table() {
  static auto* t = new std::vector<NamedTemporary>;
  return *t;
}

// Removes the name only while it still names the file that was opened.
void UnlinkIfSame(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) unlink(path.c_str());
}

// Streams left open at exit still take their names with them; a forked
// child that exits leaves its parent's files alone.
void RemoveNamedAtExit() {
  std::lock_guard<std::mutex> lock(TableLock());
  pid_t self = getpid();
  for (const NamedTemporary& t : Table())
    if (t.owner == self) UnlinkIfSame(t.path, t.dev, t.ino);
  Table().clear();
}

void RegisterNamed(FILE* stream, const std::string& path) {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return;
  std::lock_guard<std::mutex> lock(TableLock());
  static bool handler = (std::atexit(RemoveNamedAtExit) == 0);
  (void)handler;
  Table().push_back({stream, path, st.st_dev, st.st_ino, getpid()});
}

// Takes the stream's entry out of the table and removes its name.
void ForgetNamed(FILE* stream) {
  std::lock_guard<std::mutex> lock(TableLock());
  auto& t = Table();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].stream != stream) continue;
    struct stat st;
    int f = fileno(stream);
    if (f >= 0 && fstat(f, &st) == 0) UnlinkIfSame(t[i].path, st.st_dev, st.st_ino);
    t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

// ---------------------------------------------------------------------------
// Opening

// Opens a path for a stream. Pipes and devices are opened without waiting
// for the other end; directories are refused as the runtime refuses them.
HRESULT OpenDescriptor(const std::string& sysPath, int flags, mode_t createMode, int& out) {
  int f = open(sysPath.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, createMode);
  if (f < 0) return ErrnoResult(errno);
  struct stat st;
  if (fstat(f, &st) != 0) {
    int e = errno;
    close(f);
    return ErrnoResult(e);
  }
  if (S_ISDIR(st.st_mode)) {
    close(f);
    return Converted(ERROR_ACCESS_DENIED);
  }
  // The flag only kept a FIFO or a device from blocking the open; reads and
  // writes of a regular file ignore it, so it is cleared (two more system
  // calls per open) only for the others.
  if (!S_ISREG(st.st_mode)) fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
  out = f;
  return S_OK;
}

HRESULT StreamOn(int f, const char* streamMode, FILE*& out) {
  FILE* s = fdopen(f, streamMode);
  if (s == nullptr) {
    int e = errno;
    close(f);
    return ErrnoResult(e);
  }
  out = s;
  return S_OK;
}

HRESULT PlainOpen(const QVNSysPath& path, const char* mode, mode_t createMode, FILE*& out) {
  OpenMode m;
  if (!ParseMode(mode, m)) return ErrnoResult(EINVAL);
  std::string sysPath = path.GetSystemPath();
  int f = -1;
  HRESULT hr = OpenDescriptor(sysPath, m.flags, m.deleteOnClose ? 0600 : createMode, f);
  if (FAILED(hr)) return hr;
  hr = StreamOn(f, m.streamMode, out);
  if (FAILED(hr)) {
    // A file this call created must not stay behind.
    if (m.deleteOnClose) unlink(sysPath.c_str());
    return hr;
  }
  if (m.deleteOnClose) RegisterNamed(out, sysPath);
  return S_OK;
}

// A stream on a duplicate of the standard output (1) or error (2).
HRESULT StandardStream(int which, FILE*& out) {
  int d = fcntl(which, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return ErrnoResult(errno);
  FILE* s = fdopen(d, "a+");
  if (s == nullptr) s = fdopen(d, "w+");
  if (s == nullptr) s = fdopen(d, "w");
  if (s == nullptr) {
    int e = errno;
    close(d);
    return ErrnoResult(e);
  }
  out = s;
  return S_OK;
}

// The starting number of a name search: from the system's generator, so
// that names cannot be guessed and no caller's generator is touched.
UINT FreshUnique() {
  static std::atomic<uint32_t> counter{0};
  uint16_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    r = static_cast<uint16_t>(ts.tv_nsec ^ (ts.tv_nsec >> 16) ^ ++counter ^ GetCurrentThreadId() ^ getpid());
  }
  return r;
}

// Creates a new file "<folder>/<prefix><hex>.TMP" exclusively (mode 0600,
// never through a link), trying the next number on a clash. `nameFailure`
// is the Win32 error to give when no name can be built.
HRESULT CreateUnique(const ZEPUnicodeString& folder, const WCHAR* prefix, DWORD nameFailure, int& fdOut,
                     std::u16string& nameOut) {
  std::vector<WCHAR> buffer(static_cast<size_t>(folder.GetLength()) + 261, 0);
  UINT start = FreshUnique();
  for (UINT i = 0; i < 0x10000u; ++i) {
    UINT unique = (start + i) & 0xFFFFu;
    if (unique == 0) continue;
    if (GetTempFileNameW(folder.c_str(), prefix, unique, buffer.data()) == 0) {
      DWORD e = GetLastError();
      return Converted(nameFailure != 0 ? nameFailure : (e != 0 ? e : ERROR_GEN_FAILURE));
    }
    std::string sysPath = KT7SystemPath(buffer.data());
    int f = open(sysPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (f >= 0) {
      fdOut = f;
      nameOut.assign(buffer.data());
      return S_OK;
    }
    if (errno != EEXIST) {
      int e = errno;
      return nameFailure != 0 ? Converted(nameFailure) : ErrnoResult(e);
    }
  }
  return Converted(nameFailure != 0 ? nameFailure : ERROR_FILE_EXISTS);
}

// A new "HTP" file in the temporary folder, read and write, that has no
// name once open: it vanishes with its stream and with the process.
HRESULT AnonymousTemporary(FILE*& out) {
  QVNSysPath folder;
  if (FAILED(QVNSysPath::getTempDirectory(folder))) return Converted(ERROR_CANNOT_MAKE);
  int f = -1;
  std::u16string name;
  HRESULT hr = CreateUnique(folder.ToString(), u"HTP", ERROR_CANNOT_MAKE, f, name);
  if (FAILED(hr)) return hr;
  unlink(KT7SystemPath(name.c_str()).c_str());
  return StreamOn(f, "w+", out);
}

// The whole path is one of the pseudo names of the standard streams:
// STDOUT_FILENO, STDERR_FILENO, or -1.
int StandardName(const std::u16string& path) {
  if (path == u"ZEPSysSTDOUT") return STDOUT_FILENO;
  if (path == u"ZEPSysSTDERR") return STDERR_FILENO;
  return -1;
}

HRESULT CommonOpen(const QVNSysPath& path, const char* mode, QVNSysFileDescriptor& fd, int temporary, int type) {
  const std::u16string& text = path.ToString().str();
  if (text.empty() && temporary == 0) return Converted(ERROR_INVALID_HANDLE);
  FILE* stream = nullptr;
  HRESULT hr;
  int standard = StandardName(text);
  if (standard >= 0) {
    hr = StandardStream(standard, stream);
    if (FAILED(hr)) return hr;
    fd._Stream = stream;
    return S_OK;
  }
  bool download = false;
  if (type == QVN_PATHTYPE_HTTP || type == QVN_PATHTYPE_HTTPS) {
    // Nothing is made and nothing fetched for a URL opened to write.
    if (mode != nullptr && (std::strchr(mode, 'a') != nullptr || std::strchr(mode, 'w') != nullptr))
      return Converted(ERROR_ACCESS_DENIED);
    download = true;
  }
  if (temporary != 0) download = false;

  if (download || (temporary != 0 && text.empty())) {
    hr = AnonymousTemporary(stream);
  } else if (temporary != 0) {
    hr = PlainOpen(path, "w+bD", 0600, stream);
  } else {
    hr = PlainOpen(path, mode, 0666, stream);
  }
  if (FAILED(hr)) return hr;

  if (download) {
    hr = KT7SysFOpenDownload(path.ToString(), stream);
    if (FAILED(hr)) {
      fclose(stream);
      return hr;
    }
  }
  fd._Stream = stream;
  return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------

HRESULT KT7SysFOpenNew(const QVNSysPath& path, const char* mode, QVNSysFileDescriptor& fd) {
  OpenMode m;
  if (!ParseMode(mode, m) || m.deleteOnClose) return ErrnoResult(EINVAL);
  if (path.IsEmpty()) return Converted(ERROR_INVALID_HANDLE);
  int access = m.flags & O_ACCMODE;
  if (access == O_RDONLY) access = O_RDWR;
  std::string sysPath = path.GetSystemPath();
  int f =
      open(sysPath.c_str(), access | (m.flags & O_APPEND) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (f < 0) return ErrnoResult(errno);
  FILE* s = nullptr;
  HRESULT hr = StreamOn(f, m.streamMode[0] == 'r' ? "r+" : m.streamMode, s);
  if (FAILED(hr)) {
    unlink(sysPath.c_str());
    return hr;
  }
  fd._Stream = s;
  return S_OK;
}

HRESULT QVNSysFOpen(const ZEPUnicodeString& path, const char* mode, QVNSysFileDescriptor& fd, int temporary) {
  return CommonOpen(QVNSysPath(path), mode, fd, temporary, KT7UrlPathType(path));
}

HRESULT QVNSysFOpen(const QVNSysPath& path, const char* mode, QVNSysFileDescriptor& fd, int temporary) {
  return CommonOpen(path, mode, fd, temporary, path.getType());
}

HRESULT QVNSysFOpen(const char* path, const char* mode, QVNSysFileDescriptor& fd, int temporary) {
  QVNSysPath p;
  if (path != nullptr && *path != '\0') {
    HRESULT hr = p.Set(path);
    if (FAILED(hr)) return hr;
  }
  return QVNSysFOpen(p, mode, fd, temporary);
}

HRESULT QVNSysFClose(QVNSysFileDescriptor& fd) {
  FILE* s = fd._Stream;
  if (s == nullptr) return S_FALSE;
  fd._Stream = nullptr;
  ForgetNamed(s);
  return fclose(s) == 0 ? S_OK : E_FAIL;
}

HRESULT QVNSysFCopy(QVNSysFileDescriptor& source, QVNSysFileDescriptor& destination) {
  if (source._Stream == nullptr || destination._Stream == nullptr) return NoStream();
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyBlock]);
  if (!buffer) return E_OUTOFMEMORY;
  bool copied = false;
  for (;;) {
    errno = 0;
    size_t n = fread(buffer.get(), 1, kCopyBlock, source._Stream);
    if (n < kCopyBlock && !feof(source._Stream)) return ferror(source._Stream) ? ErrnoResult(errno) : E_UNEXPECTED;
    if (n == 0) return copied ? S_OK : S_FALSE;
    errno = 0;
    size_t w = fwrite(buffer.get(), 1, n, destination._Stream);
    if (w != n) return ferror(destination._Stream) ? ErrnoResult(errno) : E_UNEXPECTED;
    copied = true;
  }
}

HRESULT QVNSysFCopy(const QVNSysPath& source, const QVNSysPath& destination, int flags) {
  QVNSysFileDescriptor in, out;
  HRESULT hr = CommonOpen(source, "rb", in, 0, source.getType());
  if (FAILED(hr)) return hr;
  // Opening the destination empties it: a file copied onto itself would
  // be lost.
  struct stat s, d;
  if (destination.getType() == QVN_PATHTYPE_LOCAL && fstat(fileno(in._Stream), &s) == 0 &&
      stat(destination.GetSystemPath().c_str(), &d) == 0 && s.st_dev == d.st_dev && s.st_ino == d.st_ino) {
    QVNSysFClose(in);
    return Converted(ERROR_INVALID_PARAMETER);
  }
  hr = CommonOpen(destination, "w+b", out, 0, destination.getType());
  if (FAILED(hr)) {
    QVNSysFClose(in);
    return hr;
  }
  // The source's times as they were before this copy read it.
  struct _stat64 times {};
  HRESULT timesHr = (flags & 1) != 0 ? source.GetTimes(times) : S_OK;
  hr = QVNSysFCopy(in, out);
  if (hr == S_FALSE) hr = S_OK;
  // The destination is complete only once its stream is closed; its times
  // are set after that, so that the last write does not change them.
  HRESULT closeOut = QVNSysFClose(out);
  QVNSysFClose(in);
  if (SUCCEEDED(hr) && FAILED(closeOut)) hr = closeOut;
  if (SUCCEEDED(hr) && (flags & 1) != 0) {
    hr = timesHr;
    if (SUCCEEDED(hr)) hr = destination.SetTimes(times);
  }
  return hr;
}

bool QVNSysFEof(QVNSysFileDescriptor& fd) { return fd._Stream != nullptr && feof(fd._Stream) != 0; }

HRESULT QVNSysFFlush(QVNSysFileDescriptor& fd) {
  if (fd._Stream == nullptr) return NoStream();
  errno = 0;
  return fflush(fd._Stream) == 0 ? S_OK : ErrnoResult(errno);
}

HRESULT QVNSysFGetc(QVNSysFileDescriptor& fd, int& character) {
  character = EOF;
  if (fd._Stream == nullptr) return NoStream();
  errno = 0;
  character = fgetc(fd._Stream);
  if (character != EOF) return S_OK;
  return feof(fd._Stream) ? S_FALSE : ErrnoResult(errno);
}

HRESULT QVNSysFGets(char* buffer, int size, QVNSysFileDescriptor& fd) {
  if (buffer == nullptr || size <= 0) return E_INVALIDARG;
  if (fd._Stream == nullptr) return NoStream();
  errno = 0;
  if (fgets(buffer, size, fd._Stream) != nullptr) return S_OK;
  return feof(fd._Stream) ? S_FALSE : ErrnoResult(errno);
}

HRESULT QVNSysFPutc(QVNSysFileDescriptor& fd, int character) {
  if (fd._Stream == nullptr) return NoStream();
  errno = 0;
  return fputc(character, fd._Stream) != EOF ? S_OK : ErrnoResult(errno);
}

HRESULT QVNSysFPuts(const char* text, QVNSysFileDescriptor& fd, int* unused) {
  (void)unused;
  if (text == nullptr) return E_INVALIDARG;
  if (fd._Stream == nullptr) return NoStream();
  errno = 0;
  return fputs(text, fd._Stream) != EOF ? S_OK : ErrnoResult(errno);
}

HRESULT QVNSysFRead(QVNSysFileDescriptor& fd, void* buffer, DWORD count, DWORD& read) {
  read = 0;
  if (count == 0) return S_FALSE;
  if (fd._Stream == nullptr) return NoStream();
  if (buffer == nullptr) return E_INVALIDARG;
  errno = 0;
  size_t n = fread(buffer, 1, count, fd._Stream);
  read = static_cast<DWORD>(n);
  if (n == count) return S_OK;
  if (feof(fd._Stream)) return n == 0 ? S_FALSE : S_OK;
  return ferror(fd._Stream) ? ErrnoResult(errno) : E_UNEXPECTED;
}

HRESULT QVNSysFWrite(QVNSysFileDescriptor& fd, const void* buffer, DWORD count, DWORD* written) {
  if (written != nullptr) *written = 0;
  if (count == 0) return S_FALSE;
  if (fd._Stream == nullptr) return NoStream();
  if (buffer == nullptr) return E_INVALIDARG;
  errno = 0;
  size_t n = fwrite(buffer, 1, count, fd._Stream);
  if (written != nullptr) *written = static_cast<DWORD>(n);
  if (n == count) return S_OK;
  return ferror(fd._Stream) ? ErrnoResult(errno) : E_UNEXPECTED;
}

HRESULT QVNSysFSeek(QVNSysFileDescriptor& fd, int offset, int origin) {
  if (fd._Stream == nullptr) return NoStream();
  errno = 0;
  return fseek(fd._Stream, offset, origin) == 0 ? S_OK : ErrnoResult(errno);
}

HRESULT QVNSysFSeek(QVNSysFileDescriptor& fd, LONGLONG offset, LONGLONG origin) {
  if (fd._Stream == nullptr) return NoStream();
  if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) return ErrnoResult(EINVAL);
  errno = 0;
  return fseeko(fd._Stream, static_cast<off_t>(offset), static_cast<int>(origin)) == 0 ? S_OK : ErrnoResult(errno);
}

HRESULT QVNSysFTell(QVNSysFileDescriptor& fd, LONG& position) {
  position = -1;
  if (fd._Stream == nullptr) return NoStream();
  errno = 0;
  off_t p = ftello(fd._Stream);
  if (p < 0) return ErrnoResult(errno);
  if (p > INT32_MAX) return Converted(ERROR_ARITHMETIC_OVERFLOW);
  position = static_cast<LONG>(p);
  return S_OK;
}

HRESULT QVNSysFTell(QVNSysFileDescriptor& fd, LONGLONG& position) {
  position = -1;
  if (fd._Stream == nullptr) return NoStream();
  errno = 0;
  off_t p = ftello(fd._Stream);
  if (p < 0) return ErrnoResult(errno);
  position = static_cast<LONGLONG>(p);
  return S_OK;
}

namespace {

// The size of the file behind a stream, counting what the stream still
// holds for it.
HRESULT StreamFileSize(FILE* s, LONGLONG& size) {
  if (s == nullptr) return NoStream();
  int f = fileno(s);
  if (f < 0) return Converted(ERROR_INVALID_HANDLE);
  errno = 0;
  if (__fpending(s) > 0 && fflush(s) != 0) return ErrnoResult(errno);
  struct stat st;
  if (fstat(f, &st) != 0) return ErrnoResult(errno);
  size = static_cast<LONGLONG>(st.st_size);
  return S_OK;
}

}  // namespace

HRESULT QVNSysFSize(QVNSysFileDescriptor& fd, DWORD& size) {
  size = INVALID_FILE_SIZE;
  LONGLONG full = 0;
  HRESULT hr = StreamFileSize(fd._Stream, full);
  if (FAILED(hr)) return hr;
  // A size cut to its low 32 bits would have callers read part of a file
  // as if it were all of it.
  if (full > static_cast<LONGLONG>(0xFFFFFFFFu)) return Converted(ERROR_ARITHMETIC_OVERFLOW);
  size = static_cast<DWORD>(full);
  return S_OK;
}

HRESULT QVNSysFSize(QVNSysFileDescriptor& fd, LONGLONG& size) {
  size = 0;
  return StreamFileSize(fd._Stream, size);
}

HRESULT QVNSysFTruncate(QVNSysFileDescriptor& fd, LONGLONG size) {
  FILE* s = fd._Stream;
  if (s == nullptr) return NoStream();
  int f = fileno(s);
  if (f < 0) return Converted(ERROR_INVALID_HANDLE);
  if (size < 0) return Converted(ERROR_NEGATIVE_SEEK);
  int fl = fcntl(f, F_GETFL);
  if (fl >= 0 && (fl & O_ACCMODE) == O_RDONLY) return Converted(ERROR_ACCESS_DENIED);
  // Output still held by the stream would land after the new end.
  errno = 0;
  if (fflush(s) != 0) return ErrnoResult(errno);
  if (ftruncate(f, static_cast<off_t>(size)) != 0) return ErrnoResult(errno);
  if (fseeko(s, static_cast<off_t>(size), SEEK_SET) != 0) return ErrnoResult(errno);
  return S_OK;
}

HRESULT QVNSysFGetLine(QVNSysFileDescriptor& fd, ZEPUnicodeString& line) {
  (void)fd;
  (void)line;
  return E_FAIL;
}

HRESULT QVNSysCreateTempFile(QVNSysFileDescriptor& fd, QVNSysPath& folder, const ZEPUnicodeString* prefix) {
  QVNSysPath where = folder;
  if (!where.IsDirectory()) {
    HRESULT hr = QVNSysPathImpl::getTempDirectory(where);
    if (FAILED(hr)) return hr;
  }
  int f = -1;
  std::u16string name;
  HRESULT hr =
      CreateUnique(where.ToString(), prefix != nullptr && !prefix->IsEmpty() ? prefix->c_str() : nullptr, 0, f, name);
  if (FAILED(hr)) return hr;
  std::string sysPath = KT7SystemPath(name.c_str());
  FILE* s = nullptr;
  hr = StreamOn(f, "a+", s);
  if (FAILED(hr)) {
    unlink(sysPath.c_str());
    return hr;
  }
  RegisterNamed(s, sysPath);
  folder = QVNSysPath(ZEPUnicodeString(name));
  fd._Stream = s;
  return S_OK;
}
