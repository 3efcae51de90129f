// Win32 file handles over POSIX descriptors (see KT7WinFile.h for the
// semantics kept from Windows).
#include "KT7WinFileInternal.h"
#include "KT7WinFilePrivate.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace kt7file {

namespace {

__attribute__((tls_model("initial-exec"))) thread_local KT7FileFaultPlan* t_plan = nullptr;  // tested on every transfer

// Windows keeps the completion status of an operation in flight as
// STATUS_PENDING; every operation here completes before it returns.
constexpr ULONG_PTR kPending = 0x103;

int SetLock(int fd, int cmd, short type, off_t start, off_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  int rc;
  do {
    rc = fcntl(fd, cmd, &fl);
  } while (rc != 0 && errno == EINTR && cmd == F_OFD_SETLKW);
  return rc;
}

// True when an open file description other than fd's own holds a lock on
// the byte (the marks are read locks, so a write-lock test finds them).
bool MarkHeldByOther(int fd, off_t byte) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// The in-use test of rename and delete: does any handle have the regular
// file at `path` open? Files we cannot open are taken as not in use.
bool PathInUse(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool held = MarkHeldByOther(fd, kInUseMark);
  close(fd);
  return held;
}

// ERROR_PATH_NOT_FOUND when the folder part is missing, else the errno's.
BOOL FailMissing(const std::string& path, int err) {
  if (err == ENOENT) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      struct stat st;
      if (stat(path.substr(0, slash).c_str(), &st) != 0) return Fail(ERROR_PATH_NOT_FOUND);
    }
  }
  return FailErrno(err);
}

bool IsEmptyTime(const FILETIME* ft) {
  return ft == nullptr || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
         (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu);
}

bool StatHandle(int fd, struct statx* stx) {
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, stx) != 0) return false;
  return true;
}

FILETIME FromStatx(const struct statx_timestamp& t) { return KT7FileTimeFromUnix(t.tv_sec, t.tv_nsec); }

// The event of an overlapped transfer, looked up once: reset when the
// transfer starts and set when it ends, as ResetEvent and SetEvent would
// (a value that is no event leaves ERROR_INVALID_HANDLE as they do).
// Transfers are kept shallow (the helpers below are inlined) because
// every frame a system call returns through costs a mispredicted return.
class TransferEvent {
 public:
  explicit TransferEvent(HANDLE h) : m_handle(h), m_event(h) {
    if (m_event)
      m_event->Reset();
    else if (h)
      SetLastError(ERROR_INVALID_HANDLE);
  }
  void Set() {
    if (__builtin_expect(m_handle == nullptr, 1)) return;  // a transfer without an event, the common case
    if (m_event)
      m_event->Set();
    else
      SetLastError(ERROR_INVALID_HANDLE);
  }

 private:
  HANDLE m_handle;
  kt7handle::Ref<KT7EventObject> m_event;
};

// pread(2). On x86-64 the system call is made here rather than through
// the C library's wrapper, which saves a return of its own after the
// call: small reads from the page cache cost about as much as the code that
// runs after the system call, all of it with cold branch predictors. It is
// no cancellation point then, as ReadFile is none on Windows. Sanitized
// builds keep the wrapper, whose interceptor checks the buffer.
__attribute__((always_inline)) inline ssize_t SysPread(int fd, void* buffer, size_t count, off_t offset) {
#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
  long ret;
  register long r10 asm("r10") = (long)offset;
  asm volatile("syscall"
               : "=a"(ret)
               : "0"((long)SYS_pread64), "D"((long)fd), "S"(buffer), "d"(count), "r"(r10)
               : "rcx", "r11", "memory");
  if (__builtin_expect(ret < 0, 0)) {
    errno = (int)-ret;
    return -1;
  }
  return ret;
#else
  return pread(fd, buffer, count, offset);
#endif
}

constexpr size_t kMaxTransfer = 0x7FFFF000u;  // the most that one system read or write moves

// The rest of a read after its first system call answered `n` (see
// ReadAll); kept out of line so that the common case runs straight on.
__attribute__((noinline)) int ReadRest(FileObject& f, char* p, size_t count, bool positional, uint64_t offset,
                                       ssize_t n, size_t* done) {
  size_t chunk = std::min<size_t>(count, kMaxTransfer);
  *done = 0;
  for (;;) {
    if (n < 0) {
      if (errno != EINTR) return *done > 0 ? 0 : errno;  // bytes already read are reported first
    } else {
      *done += (size_t)n;
      if ((size_t)n < chunk || *done >= count) return 0;
    }
    chunk = std::min<size_t>(count - *done, kMaxTransfer);
    n = positional ? SysPread(f.fd, p + *done, chunk, (off_t)(offset + *done)) : read(f.fd, p + *done, chunk);
  }
}

// One system read per call, more only where the system caps a single
// transfer: a short read of a file is its end (pipes and devices give what
// they have, as on Windows). Nothing is asked of the system for 0 bytes.
__attribute__((always_inline)) inline int ReadAll(FileObject& f, void* buffer, size_t count, bool positional,
                                                  uint64_t offset, size_t* done) {
  *done = 0;
  if (count == 0) return 0;
  char* p = static_cast<char*>(buffer);
  size_t chunk = std::min<size_t>(count, kMaxTransfer);
  ssize_t n = positional ? SysPread(f.fd, p, chunk, (off_t)offset) : read(f.fd, p, chunk);
  if (__builtin_expect((size_t)n == count, 1)) {
    *done = count;
    return 0;
  }
  return ReadRest(f, p, count, positional, offset, n, done);
}

__attribute__((always_inline)) inline int WriteAll(FileObject& f, const void* buffer, size_t count, bool positional,
                                                   uint64_t offset, size_t* done) {
  *done = 0;
  const char* p = static_cast<const char*>(buffer);
  while (*done < count) {
    size_t chunk = std::min<size_t>(count - *done, 0x7FFFF000u);
    ssize_t n = positional ? pwrite(f.fd, p + *done, chunk, (off_t)(offset + *done)) : write(f.fd, p + *done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    *done += (size_t)n;
  }
  return 0;
}

// Brings the lock state of fd over [offset, offset+length) in line with
// the handle's lock list: each piece gets the strongest lock of the list
// that covers it. Only upgrades can fail (another holder); downgrades and
// unlocks, as after removing a lock, always succeed.
int ApplyLocks(FileObject& f, uint64_t offset, uint64_t length, bool wait) {
  if (length == 0) return 0;
  uint64_t end = offset + length;
  std::vector<uint64_t> cuts{offset, end};
  for (const auto& l : f.locks) {
    if (l.length == 0) continue;
    uint64_t a = l.offset, b = l.offset + l.length;
    if (a > offset && a < end) cuts.push_back(a);
    if (b > offset && b < end) cuts.push_back(b);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    uint64_t a = cuts[i], b = cuts[i + 1];
    short type = F_UNLCK;
    for (const auto& l : f.locks) {
      if (l.length == 0 || l.offset >= b || l.offset + l.length <= a) continue;
      if (l.exclusive) {
        type = F_WRLCK;
        break;
      }
      type = F_RDLCK;
    }
    if (SetLock(f.fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, type, (off_t)a, (off_t)(b - a)) != 0) return errno;
  }
  return 0;
}

// Moves the kept file pointer of a seekable handle (positionLock held) to
// where a transfer ended. A position that bytes were just moved up to lies
// within the file; any other goes past the system's seek first, and where
// the system refuses it the pointer stays, as it would with lseek.
void Follow(FileObject& f, int64_t pos, bool transferred) {
  if (__builtin_expect(pos > f.seekChecked, 0)) {
    if (!transferred && lseek(f.fd, (off_t)pos, SEEK_SET) < 0) return;
    f.seekChecked = pos;
  }
  f.position = pos;
}

// The checks of a read before any byte moves, the test plan's injected
// failures among them: FALSE (and the last error) when the read is refused.
__attribute__((always_inline)) inline BOOL ReadAllowed(FileObject& f, const void* buffer, DWORD count,
                                                       bool withOverlapped) {
  if (t_plan) {
    if (t_plan->readLog) t_plan->readLog->push_back(count);
    if (t_plan->readFailures > 0) {
      --t_plan->readFailures;
      return Fail(t_plan->readError);
    }
  }
  if (!f.readable) return Fail(ERROR_ACCESS_DENIED);
  if (count > 0 && buffer == nullptr) return Fail(ERROR_NOACCESS);
  if (f.overlapped && !withOverlapped) return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

// Sets the kept file pointer of a seekable handle (positionLock held) to a
// position at or after the start. Past any position the system has
// accepted, its seek is asked first: false (errno set) when it refuses.
__attribute__((always_inline)) inline bool SeekTo(FileObject& f, int64_t target) {
  if (target > f.seekChecked) {
    if (lseek(f.fd, (off_t)target, SEEK_SET) < 0) return false;
    f.seekChecked = target;
  }
  f.position = target;
  return true;
}

// The last error of a refused seek.
BOOL SeekFailed() { return errno == EINVAL ? Fail(ERROR_NEGATIVE_SEEK) : FailErrno(errno); }

// The transfer of a read at an offset (at most LLONG_MAX): 0 or the errno.
__attribute__((always_inline)) inline int ReadAtOffset(FileObject& f, void* buffer, DWORD count, uint64_t offset,
                                                       size_t* done) {
  if (__builtin_expect(f.overlapped, 1)) return ReadAll(f, buffer, count, true, offset, done);
  // A synchronous handle leaves its file pointer after the transfer.
  std::unique_lock<PositionLock> g(f.positionLock, std::defer_lock);
  if (f.seekable) g.lock();
  int err = ReadAll(f, buffer, count, true, offset, done);
  if (f.seekable)
    Follow(f, (int64_t)(offset + *done), *done > 0);
  else
    lseek(f.fd, (off_t)(offset + *done), SEEK_SET);
  return err;
}

DWORD LockError(int err) {
  if (err == EAGAIN || err == EACCES || err == EDEADLK) return ERROR_LOCK_VIOLATION;
  if (err == EBADF) return ERROR_ACCESS_DENIED;  // lock kind not allowed by the handle's access
  return KT7Win32ErrorFromErrno(err);
}

}  // namespace

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL FailErrno(int err) {
  KT7SetLastErrorFromErrno(err);
  return FALSE;
}

void PositionLock::Contended() {
  for (unsigned round = 0;; ++round) {
    if (!m_held.load(std::memory_order_relaxed) && !m_held.exchange(true, std::memory_order_acquire)) return;
    if (round < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else if (round < 256) {
      sched_yield();
    } else {
      struct timespec nap = {0, 50000};  // a transfer that takes long: 50 us naps
      nanosleep(&nap, nullptr);
    }
  }
}

FileObject::~FileObject() {
  if (fd >= 0) CloseNow();
}

BOOL FileObject::OnClose() { return CloseNow(); }

BOOL FileObject::CloseNow() {
  if (deleteOnClose && !path.empty()) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) unlink(path.c_str());
  }
  if (markFd >= 0) close(markFd);
  markFd = -1;
  int rc = close(fd);
  int err = errno;
  fd = -1;
  if (rc != 0 && err != EINTR) return FailErrno(err);
  return TRUE;
}

kt7handle::Ref<FileObject> LookupFile(HANDLE h) {
  kt7handle::Ref<FileObject> f(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

}  // namespace kt7file

using namespace kt7file;

#ifdef KT7_TEST_HOOKS
void KT7SetFileFaultPlan(KT7FileFaultPlan* plan) { t_plan = plan; }
#endif

int KT7FileDescriptor(HANDLE h) {
  kt7handle::Ref<FileObject> f(h);
  return f ? f->fd : -1;
}

extern "C" HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                              DWORD flags, HANDLE) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string p = KT7SystemPath(path);
  if (p.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  bool wantRead = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
  bool wantWrite = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  int oflags = O_CLOEXEC | O_NOCTTY;
  if (wantRead && wantWrite)
    oflags |= O_RDWR;
  else if (wantWrite)
    oflags |= O_WRONLY;
  else
    oflags |= O_RDONLY;

  bool mayCreate = false, mustCreate = false, truncating = false;
  switch (disposition) {
    case CREATE_NEW:
      mayCreate = mustCreate = true;
      break;
    case CREATE_ALWAYS:
      mayCreate = truncating = true;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      mayCreate = true;
      break;
    case TRUNCATE_EXISTING:
      if (!wantWrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      truncating = true;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  mode_t createMode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;  // less the umask

  // Never O_TRUNC: the file is emptied only after the sharing check below.
  int fd = -1;
  bool created = false;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (!mustCreate) {
      fd = open(p.c_str(), oflags);
      if (fd >= 0 || errno != ENOENT || !mayCreate) break;
    }
    fd = open(p.c_str(), oflags | O_CREAT | O_EXCL, createMode);
    if (fd >= 0) {
      created = true;
    } else if (errno != EEXIST || mustCreate) {
      break;
    }
  }
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST)
      SetLastError(ERROR_FILE_EXISTS);
    else
      FailMissing(p, err);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  int statRc = fstat(fd, &st);
  if (statRc != 0 || S_ISDIR(st.st_mode)) {
    int err = statRc != 0 ? errno : EISDIR;
    close(fd);
    KT7SetLastErrorFromErrno(err);  // a directory is ERROR_ACCESS_DENIED
    return INVALID_HANDLE_VALUE;
  }

  auto f = std::make_shared<FileObject>();
  f->fd = fd;
  f->readable = (oflags & O_ACCMODE) != O_WRONLY;
  f->writable = (oflags & O_ACCMODE) != O_RDONLY;
  f->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  f->path = p;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    // A few regular files of pseudo file systems refuse positional reads
    // (ESPIPE); they keep the system's offset. Reading 0 bytes tells.
    char probe;
    f->seekable = !f->readable || pread(fd, &probe, 0, 0) == 0;
    f->seekChecked = st.st_size;
  }

  auto fail = [&](DWORD error) {
    if (created) unlink(p.c_str());
    f->deleteOnClose = false;
    f->CloseNow();
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };

  // The marks are read locks: a write-only handle keeps them on a second,
  // read-only description of the same file.
  int markFd = fd;
  if (!f->readable) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    f->markFd = open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    markFd = f->markFd;
  }
  if (markFd >= 0) {
    if (!(share & FILE_SHARE_DELETE)) SetLock(markFd, F_OFD_SETLK, F_RDLCK, kInUseMark, 1);
    if (!(share & FILE_SHARE_WRITE)) SetLock(markFd, F_OFD_SETLK, F_RDLCK, kDenyWriteMark, 1);
  }
  // Emptying or deleting a file needs every other handle's consent, as
  // Windows asks for FILE_SHARE_WRITE and FILE_SHARE_DELETE.
  if (!created) {
    if (truncating && MarkHeldByOther(fd, kDenyWriteMark)) return fail(ERROR_SHARING_VIOLATION);
    if ((flags & FILE_FLAG_DELETE_ON_CLOSE) && MarkHeldByOther(fd, kInUseMark)) return fail(ERROR_SHARING_VIOLATION);
    if (truncating && S_ISREG(st.st_mode)) {
      int rc = f->writable ? ftruncate(fd, 0) : truncate(p.c_str(), 0);
      if (rc != 0) return fail(KT7Win32ErrorFromErrno(errno));
    }
  }
  f->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  if (flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (flags & FILE_FLAG_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);

  HANDLE h = KT7RegisterHandle(f);
  if (!h) return fail(ERROR_NOT_ENOUGH_MEMORY);
  SetLastError((!created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
  return h;
}

extern "C" BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED ov) {
  if (read) *read = 0;
  auto f = LookupFile(h);
  if (!f) return FALSE;
  if (!ReadAllowed(*f, buffer, count, ov != nullptr)) return FALSE;
  size_t done = 0;
  if (ov == nullptr) {
    int err;
    if (f->seekable) {
      std::lock_guard<PositionLock> g(f->positionLock);
      err = ReadAll(*f, buffer, count, true, (uint64_t)f->position, &done);
      Follow(*f, f->position + (int64_t)done, done > 0);
    } else {
      err = ReadAll(*f, buffer, count, false, 0, &done);
    }
    if (err) return FailErrno(err);
    if (read) *read = (DWORD)done;
    return TRUE;
  }
  uint64_t offset = ((uint64_t)ov->OffsetHigh << 32) | ov->Offset;
  if (offset > (uint64_t)LLONG_MAX) return Fail(ERROR_INVALID_PARAMETER);
  ov->Internal = kPending;
  ov->InternalHigh = 0;
  TransferEvent event(ov->hEvent);
  int err = ReadAtOffset(*f, buffer, count, offset, &done);
  DWORD status = 0;
  if (__builtin_expect(err != 0 || (done == 0 && count > 0), 0))
    status = err ? KT7Win32ErrorFromErrno(err) : ERROR_HANDLE_EOF;
  ov->Internal = status;
  ov->InternalHigh = done;
  event.Set();
  if (read) *read = (DWORD)done;
  if (__builtin_expect(status != 0, 0)) return Fail(status);
  return TRUE;
}

extern "C" BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED ov) {
  if (written) *written = 0;
  auto f = LookupFile(h);
  if (!f) return FALSE;
  if (t_plan && t_plan->writeFailures > 0) {
    --t_plan->writeFailures;
    return Fail(t_plan->writeError);
  }
  if (!f->writable) return Fail(ERROR_ACCESS_DENIED);
  if (count > 0 && buffer == nullptr) return Fail(ERROR_NOACCESS);
  if (f->overlapped && ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  size_t done = 0;
  if (ov == nullptr) {
    int err;
    if (f->seekable) {
      std::lock_guard<PositionLock> g(f->positionLock);
      err = WriteAll(*f, buffer, count, true, (uint64_t)f->position, &done);
      Follow(*f, f->position + (int64_t)done, done > 0);
    } else {
      err = WriteAll(*f, buffer, count, false, 0, &done);
    }
    if (written) *written = (DWORD)done;
    if (err) return FailErrno(err);
    return TRUE;
  }
  uint64_t offset = ((uint64_t)ov->OffsetHigh << 32) | ov->Offset;
  if (offset > (uint64_t)LLONG_MAX) return Fail(ERROR_INVALID_PARAMETER);
  ov->Internal = kPending;
  ov->InternalHigh = 0;
  TransferEvent event(ov->hEvent);
  int err;
  if (f->overlapped) {
    err = WriteAll(*f, buffer, count, true, offset, &done);
  } else {
    std::unique_lock<PositionLock> g(f->positionLock, std::defer_lock);
    if (f->seekable) g.lock();
    err = WriteAll(*f, buffer, count, true, offset, &done);
    if (f->seekable)
      Follow(*f, (int64_t)(offset + done), done > 0);
    else
      lseek(f->fd, (off_t)(offset + done), SEEK_SET);
  }
  DWORD status = err ? KT7Win32ErrorFromErrno(err) : 0;
  ov->Internal = status;
  ov->InternalHigh = done;
  event.Set();
  if (written) *written = (DWORD)done;
  if (status) return Fail(status);
  return TRUE;
}

extern "C" BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL) {
  if (transferred) *transferred = 0;
  if (ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!LookupFile(h)) return FALSE;
  if (ov->Internal == kPending) return Fail(ERROR_IO_INCOMPLETE);  // nothing here is ever left in flight
  if (transferred) *transferred = (DWORD)ov->InternalHigh;
  if (ov->Internal != 0) return Fail((DWORD)ov->Internal);
  return TRUE;
}

extern "C" BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  int whence;
  switch (method) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  if (method == FILE_BEGIN && distance.QuadPart < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (!f->seekable) {
    off_t pos = lseek(f->fd, (off_t)distance.QuadPart, whence);
    if (pos < 0) return SeekFailed();
    if (newPosition) newPosition->QuadPart = pos;
    return TRUE;
  }
  std::lock_guard<PositionLock> g(f->positionLock);
  int64_t target;
  if (method == FILE_END) {
    // The end is the system's to know; its answer is a checked position.
    off_t pos = lseek(f->fd, (off_t)distance.QuadPart, SEEK_END);
    if (pos < 0) return SeekFailed();
    target = pos;
    f->seekChecked = std::max<int64_t>(f->seekChecked, target);
    f->position = target;
  } else {
    target = distance.QuadPart;
    // Before the start, or past the largest offset (the system's
    // arithmetic wraps to a negative one there): both are refused.
    if (method == FILE_CURRENT && __builtin_add_overflow(f->position, distance.QuadPart, &target))
      return Fail(ERROR_NEGATIVE_SEEK);
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    if (!SeekTo(*f, target)) return SeekFailed();
  }
  if (newPosition) newPosition->QuadPart = target;
  return TRUE;
}

BOOL KT7ReadFileAt(HANDLE h, ULONGLONG offset, LPVOID buffer, DWORD count, LPDWORD read) {
  if (read) *read = 0;
  auto f = LookupFile(h);
  if (!f) return FALSE;
  if (!ReadAllowed(*f, buffer, count, true)) return FALSE;
  if (offset > (uint64_t)LLONG_MAX) return Fail(ERROR_INVALID_PARAMETER);
  size_t done = 0;
  int err = ReadAtOffset(*f, buffer, count, offset, &done);
  if (read) *read = (DWORD)done;
  if (__builtin_expect(err != 0, 0)) return Fail(KT7Win32ErrorFromErrno(err));
  if (__builtin_expect(done == 0 && count > 0, 0)) return Fail(ERROR_HANDLE_EOF);
  return TRUE;
}

KT7SeekReadResult KT7SeekAndReadFile(HANDLE h, ULONGLONG offset, LPVOID buffer, DWORD count, LPDWORD read) {
  if (read) *read = 0;
  auto f = LookupFile(h);
  if (!f) return KT7_SEEKREAD_SEEK_FAILED;
  if (offset > (ULONGLONG)LLONG_MAX) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return KT7_SEEKREAD_SEEK_FAILED;
  }
  if (!f->seekable) {
    if (lseek(f->fd, (off_t)offset, SEEK_SET) < 0) {
      SeekFailed();
      return KT7_SEEKREAD_SEEK_FAILED;
    }
    if (!ReadAllowed(*f, buffer, count, false)) return KT7_SEEKREAD_READ_FAILED;
    size_t done = 0;
    int err = ReadAll(*f, buffer, count, false, 0, &done);
    if (err) {
      FailErrno(err);
      return KT7_SEEKREAD_READ_FAILED;
    }
    if (read) *read = (DWORD)done;
    return KT7_SEEKREAD_OK;
  }
  // The seek and the read under one hold of the pointer lock: no other
  // transfer of the handle can come between them, as none could come
  // within either.
  std::lock_guard<PositionLock> g(f->positionLock);
  if (!SeekTo(*f, (int64_t)offset)) {
    SeekFailed();
    return KT7_SEEKREAD_SEEK_FAILED;
  }
  if (!ReadAllowed(*f, buffer, count, false)) return KT7_SEEKREAD_READ_FAILED;
  size_t done = 0;
  int err = ReadAll(*f, buffer, count, true, (uint64_t)f->position, &done);
  Follow(*f, f->position + (int64_t)done, done > 0);
  if (__builtin_expect(err != 0, 0)) {
    FailErrno(err);
    return KT7_SEEKREAD_READ_FAILED;
  }
  if (read) *read = (DWORD)done;
  return KT7_SEEKREAD_OK;
}

extern "C" BOOL SetEndOfFile(HANDLE h) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  if (!f->writable) return Fail(ERROR_ACCESS_DENIED);
  std::unique_lock<PositionLock> g(f->positionLock, std::defer_lock);
  off_t pos;
  if (f->seekable) {
    g.lock();
    pos = (off_t)f->position;
  } else {
    pos = lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0) return FailErrno(errno);
  }
  if (ftruncate(f->fd, pos) != 0) return FailErrno(errno);
  return TRUE;
}

extern "C" BOOL FlushFileBuffers(HANDLE h) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  if (!f->writable) return Fail(ERROR_ACCESS_DENIED);
  if (fsync(f->fd) != 0) {
    int err = errno;
    struct stat st;
    // Pipes and devices have nothing to write back.
    if ((err == EINVAL || err == EROFS) && fstat(f->fd, &st) == 0 && !S_ISREG(st.st_mode)) return TRUE;
    return FailErrno(err);
  }
  return TRUE;
}

extern "C" BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return FailErrno(errno);
  size->QuadPart = st.st_size;
  return TRUE;
}

extern "C" DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = (DWORD)((uint64_t)size.QuadPart >> 32);
  SetLastError(ERROR_SUCCESS);  // tells a real size 0xFFFFFFFF from a failure
  return (DWORD)size.QuadPart;
}

extern "C" BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct statx stx;
  if (!StatHandle(f->fd, &stx)) return FailErrno(errno);
  std::memset(info, 0, sizeof *info);
  DWORD attributes = 0;
  if (S_ISDIR(stx.stx_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if ((stx.stx_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  info->dwFileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  info->ftLastWriteTime = FromStatx(stx.stx_mtime);
  info->ftLastAccessTime = FromStatx(stx.stx_atime);
  info->ftCreationTime = (stx.stx_mask & STATX_BTIME) ? FromStatx(stx.stx_btime) : info->ftLastWriteTime;
  info->dwVolumeSerialNumber = (DWORD)((stx.stx_dev_major << 20) ^ stx.stx_dev_minor);
  info->nFileSizeHigh = (DWORD)(stx.stx_size >> 32);
  info->nFileSizeLow = (DWORD)stx.stx_size;
  info->nNumberOfLinks = stx.stx_nlink;
  info->nFileIndexHigh = (DWORD)(stx.stx_ino >> 32);
  info->nFileIndexLow = (DWORD)stx.stx_ino;
  return TRUE;
}

extern "C" BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  struct statx stx;
  if (!StatHandle(f->fd, &stx)) return FailErrno(errno);
  FILETIME w = FromStatx(stx.stx_mtime);
  if (write) *write = w;
  if (access) *access = FromStatx(stx.stx_atime);
  if (creation) *creation = (stx.stx_mask & STATX_BTIME) ? FromStatx(stx.stx_btime) : w;
  return TRUE;
}

extern "C" BOOL SetFileTime(HANDLE h, const FILETIME*, const FILETIME* access, const FILETIME* write) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  // The creation (birth) time is the file system's own and cannot be set.
  struct timespec ts[2];
  const FILETIME* in[2] = {access, write};
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    if (IsEmptyTime(in[i])) {
      ts[i].tv_sec = 0;
      ts[i].tv_nsec = UTIME_OMIT;
      continue;
    }
    int64_t s, ns;
    KT7FileTimeToUnix(*in[i], &s, &ns);
    ts[i].tv_sec = (time_t)s;
    ts[i].tv_nsec = (long)ns;
    any = true;
  }
  if (any && futimens(f->fd, ts) != 0) return FailErrno(errno);
  return TRUE;
}

extern "C" BOOL LockFileEx(HANDLE h, DWORD flags, DWORD, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED ov) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  if (ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t offset = ((uint64_t)ov->OffsetHigh << 32) | ov->Offset;
  uint64_t length = ((uint64_t)lengthHigh << 32) | lengthLow;
  if (length > kLockLimit || offset > kLockLimit - length) return Fail(ERROR_INVALID_PARAMETER);
  bool exclusive = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
  std::lock_guard<std::mutex> g(f->lockMutex);
  if (exclusive && length > 0) {
    // An exclusive lock may not overlap any lock, the handle's own included.
    for (const auto& l : f->locks)
      if (l.length > 0 && l.offset < offset + length && offset < l.offset + l.length) return Fail(ERROR_LOCK_VIOLATION);
  }
  f->locks.push_back({offset, length, exclusive});
  int err = ApplyLocks(*f, offset, length, (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0);
  if (err) {
    f->locks.pop_back();
    ApplyLocks(*f, offset, length, false);  // back to what the list holds
    return Fail(LockError(err));
  }
  ov->Internal = 0;
  if (ov->hEvent) SetEvent(ov->hEvent);
  return TRUE;
}

extern "C" BOOL UnlockFileEx(HANDLE h, DWORD, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED ov) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  if (ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t offset = ((uint64_t)ov->OffsetHigh << 32) | ov->Offset;
  uint64_t length = ((uint64_t)lengthHigh << 32) | lengthLow;
  std::lock_guard<std::mutex> g(f->lockMutex);
  auto it = std::find_if(f->locks.begin(), f->locks.end(),
                         [&](const LockRange& l) { return l.offset == offset && l.length == length; });
  if (it == f->locks.end()) return Fail(ERROR_NOT_LOCKED);
  f->locks.erase(it);
  int err = ApplyLocks(*f, offset, length, false);
  if (err) return Fail(LockError(err));
  return TRUE;
}

extern "C" BOOL DeleteFileW(LPCWSTR path) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string p = KT7SystemPath(path);
  if (p.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return FailMissing(p, errno);
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (S_ISREG(st.st_mode) && PathInUse(p)) return Fail(ERROR_SHARING_VIOLATION);
  if (unlink(p.c_str()) != 0) return FailErrno(errno);
  return TRUE;
}

namespace {

// The last step of a move across file systems: a copy with the same
// permission bits, owner (where allowed), times and access ACL, then the
// source removed. Nothing is left at the destination when it fails.
BOOL CopyThenUnlink(const std::string& from, const std::string& to, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target((size_t)st.st_size + 2);
    ssize_t n = readlink(from.c_str(), target.data(), target.size() - 1);
    if (n < 0) return FailErrno(errno);
    target[(size_t)n] = 0;
    if (symlink(target.data(), to.c_str()) != 0) return errno == EEXIST ? Fail(ERROR_ALREADY_EXISTS) : FailErrno(errno);
    if (unlink(from.c_str()) != 0) {
      int err = errno;
      unlink(to.c_str());
      return FailErrno(err);
    }
    return TRUE;
  }
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return FailErrno(errno);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int err = errno;
    close(in);
    return err == EEXIST ? Fail(ERROR_ALREADY_EXISTS) : FailErrno(err);
  }
  int err = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buffer.data() + off, (size_t)(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      off += w;
    }
    if (err) break;
  }
  if (!err) {
    if (fchown(out, st.st_uid, st.st_gid) != 0) { /* kept as the mover's when not allowed */
    }
    if (fchmod(out, st.st_mode & 07777) != 0) err = errno;
  }
  if (!err) {
    acl_t acl = acl_extended_fd(in) == 1 ? acl_get_fd(in) : nullptr;
    if (acl) {
      if (acl_set_fd(out, acl) != 0 && errno != ENOTSUP) err = errno;
      acl_free(acl);
    }
  }
  if (!err) {
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    futimens(out, ts);
    if (fsync(out) != 0) err = errno;
  }
  close(in);
  if (close(out) != 0 && !err) err = errno;
  if (!err && unlink(from.c_str()) != 0) err = errno;
  if (err) {
    unlink(to.c_str());
    return FailErrno(err);
  }
  return TRUE;
}

}  // namespace

extern "C" BOOL MoveFileW(LPCWSTR from, LPCWSTR to) {
  if (from == nullptr || to == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string s = KT7SystemPath(from), d = KT7SystemPath(to);
  if (s.empty() || d.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (lstat(s.c_str(), &st) != 0) return FailMissing(s, errno);
  if (S_ISREG(st.st_mode) && PathInUse(s)) return Fail(ERROR_SHARING_VIOLATION);
  if (renameat2(AT_FDCWD, s.c_str(), AT_FDCWD, d.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
  int err = errno;
  if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // File systems without no-replace renames: a hard link refuses an
    // existing name atomically; where links are not offered either, the
    // name is checked just before the rename.
    if (!S_ISDIR(st.st_mode)) {
      if (link(s.c_str(), d.c_str()) == 0) {
        if (unlink(s.c_str()) == 0) return TRUE;
        err = errno;
        unlink(d.c_str());
        return FailErrno(err);
      }
      err = errno;
      if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    }
    if (err != EXDEV) {
      struct stat dst;
      if (lstat(d.c_str(), &dst) == 0) return Fail(ERROR_ALREADY_EXISTS);
      if (rename(s.c_str(), d.c_str()) == 0) return TRUE;
      err = errno;
    }
  }
  if (err == EXDEV && !S_ISDIR(st.st_mode)) {
    struct stat dst;
    if (lstat(d.c_str(), &dst) == 0) return Fail(ERROR_ALREADY_EXISTS);
    return CopyThenUnlink(s, d, st);
  }
  return FailMissing(d, err);
}

extern "C" UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR out) {
  if (path == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string dir(path);
  if (!dir.empty() && dir.back() != u'/' && dir.back() != u'\\') dir.push_back(u'/');
  if (prefix) {
    for (int i = 0; i < 3 && prefix[i]; ++i) dir.push_back(prefix[i]);
  }
  auto build = [&](UINT u) {
    char hex[16];
    snprintf(hex, sizeof hex, "%X", u & 0xFFFFu);
    std::u16string name = dir;
    for (const char* c = hex; *c; ++c) name.push_back((char16_t)*c);
    name += u".TMP";
    return name;
  };
  if (dir.size() + 4 + 4 + 1 > MAX_PATH) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  auto emit = [&](const std::u16string& name) {
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
  };
  if (unique != 0) {
    emit(build(unique));
    SetLastError(ERROR_SUCCESS);
    return unique;
  }
  uint16_t start = 0;
  if (getrandom(&start, sizeof start, 0) != (ssize_t)sizeof start) start = (uint16_t)(getpid() ^ time(nullptr));
  for (UINT i = 0; i < 0x10000; ++i) {
    UINT u = (start + i) & 0xFFFFu;
    if (u == 0) continue;
    std::u16string name = build(u);
    name.push_back(0);
    std::string p = KT7SystemPath(reinterpret_cast<const WCHAR*>(name.c_str()));
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      name.pop_back();
      emit(name);
      SetLastError(ERROR_SUCCESS);
      return u;
    }
    if (errno != EEXIST) {
      FailMissing(p, errno);
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}
