// File mappings: a mapping object holds its own description of the file
// (so that it outlives the file handle, as on Windows, and keeps the file
// from being renamed or deleted); views are shared memory maps of it.
#include "KT7WinFilePrivate.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "KT7NeverDestroyed.h"

using namespace kt7file;

namespace {

// Also a multiple of the 4, 16 and 64 KiB pages Linux uses, so an offset that passes this test is
// one mmap accepts.
constexpr uint64_t kGranularity = 65536;  // view offsets are multiples of it

// Owns its descriptor and closes it once: through OnClose when CloseHandle can report the outcome,
// else in the destructor, as when another call still used the object or registration failed.
class MappingObject : public KT7HandleObject {
 public:
  ~MappingObject() override {
    if (fd >= 0) close(fd);
  }
  BOOL OnClose() override {
    // Linux frees the descriptor even when close fails with EINTR, so that counts as success.
    // Clearing fd keeps the destructor from closing a reused number.
    int rc = close(fd);
    fd = -1;
    return rc == 0 || errno == EINTR ? TRUE : FailErrno(errno);
  }
  int fd = -1;
  uint64_t size = 0;
  bool writable = false;
};

// munmap needs a length but UnmapViewOfFile gets only an address, so each view's length is kept
// under its start address.
struct ViewTable {
  std::mutex mutex;
  std::map<uintptr_t, size_t> views;
};

ViewTable& Views() {
  static kt7text::NeverDestroyed<ViewTable> table;  // lives until the process ends
  return *table;
}

}  // namespace

extern "C" HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                                     LPCWSTR name) {
  if (name != nullptr && name[0] != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto f = LookupFile(file);
  if (!f) return nullptr;
  bool writable;
  switch (protect & 0xFF) {
    case PAGE_READONLY:
      writable = false;
      break;
    case PAGE_READWRITE:
      writable = true;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
  // A writable mapping needs read access too: its views are readable as well, and mmap wants a
  // readable descriptor.
  if (!f->readable || (writable && !f->writable)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    FailErrno(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t size = ((uint64_t)sizeHigh << 32) | sizeLow;
  uint64_t fileSize = (uint64_t)st.st_size;
  if (size == 0) size = fileSize;
  if (size == 0) {
    SetLastError(ERROR_FILE_INVALID);
    return nullptr;
  }
  if (size > fileSize) {
    // Only a writable mapping may grow the file; the space is reserved now
    // so that a full disk shows here rather than as a fault in the view.
    if (!writable) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    if (size > (uint64_t)INT64_MAX) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // For a file of 1000 bytes and a size of 5000 this reserves 4000 bytes from offset 1000. The
    // error is returned, not left in errno. Where space cannot be reserved, ftruncate only extends
    // the length.
    int err = posix_fallocate(f->fd, (off_t)fileSize, (off_t)(size - fileSize));
    if (err == EOPNOTSUPP || err == EINVAL) err = ftruncate(f->fd, (off_t)size) == 0 ? 0 : errno;
    if (err) {
      FailErrno(err);
      return nullptr;
    }
  }
  auto m = std::make_shared<MappingObject>();
  std::string self = "/proc/self/fd/" + std::to_string(f->fd);
  // Opening through /proc gives a new open file description even if the file was renamed since.
  // The F_DUPFD_CLOEXEC fallback shares the handle's description, which then lives until both
  // descriptors are closed.
  m->fd = open(self.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  if (m->fd < 0) m->fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
  if (m->fd < 0) {
    FailErrno(errno);
    return nullptr;
  }
  struct flock fl;
  // Locks of this kind demand a zero l_pid. Being a read lock, the mark can be held by several
  // descriptions at once.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kInUseMark;
  fl.l_len = 1;
  fcntl(m->fd, F_OFD_SETLK, &fl);
  m->size = size;
  m->writable = writable;
  HANDLE h = KT7RegisterHandle(m);
  if (h) SetLastError(ERROR_SUCCESS);
  return h;
}

extern "C" LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  auto m = KT7LookupHandleAs<MappingObject>(mapping);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uint64_t offset = ((uint64_t)offsetHigh << 32) | offsetLow;
  if (offset % kGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  // Testing offset first keeps the subtraction from wrapping. With a size of 100000 and an offset
  // of 65536, up to 34464 bytes fit.
  if (offset >= m->size || (bytes != 0 && bytes > m->size - offset)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (bytes == 0) bytes = (SIZE_T)(m->size - offset);
  int prot;
  if (access & FILE_MAP_WRITE) {
    if (!m->writable) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    prot = PROT_READ | PROT_WRITE;
  } else if (access & FILE_MAP_READ) {
    prot = PROT_READ;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* view = mmap(nullptr, bytes, prot, MAP_SHARED, m->fd, (off_t)offset);
  if (view == MAP_FAILED) {
    FailErrno(errno);
    return nullptr;
  }
  ViewTable& t = Views();
  std::lock_guard<std::mutex> g(t.mutex);
  t.views[reinterpret_cast<uintptr_t>(view)] = bytes;
  return view;
}

extern "C" BOOL UnmapViewOfFile(LPCVOID address) {
  ViewTable& t = Views();
  size_t bytes;
  {
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.views.find(reinterpret_cast<uintptr_t>(address));
    if (it == t.views.end()) return Fail(ERROR_INVALID_ADDRESS);
    bytes = it->second;
    // The entry goes before munmap: once the range is free, another thread's mmap may get the same
    // address, and erasing later could remove the record of that new view.
    t.views.erase(it);
  }
  if (munmap(const_cast<void*>(address), bytes) != 0) return FailErrno(errno);
  return TRUE;
}
