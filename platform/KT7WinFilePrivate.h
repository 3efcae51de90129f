#pragma once
// Private to the file layer of the platform library (not installed, not
// exported): the file handle object and small conversions it shares.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KT7WinBase.h"
#include "KT7WinFile.h"
#include "KT7WinHandleTableInternal.h"

namespace kt7file {

// One byte far beyond any real end of file carries the "in use" mark of
// every handle (a read lock of its open file description), a second one
// the "denies writing" mark. Others test them with F_OFD_GETLK from a
// descriptor of their own; a handle's own marks never conflict with itself.
constexpr off_t kInUseMark = 0x7FFFFFFFFFFFFFF0LL;
constexpr off_t kDenyWriteMark = 0x7FFFFFFFFFFFFFF1LL;
constexpr uint64_t kLockLimit = (uint64_t)kInUseMark;  // byte-range locks end at or below

struct LockRange {
  uint64_t offset;
  uint64_t length;
  bool exclusive;
};

// The lock of a handle's file pointer, held for the length of a transfer
// (Windows serialises the calls on a synchronous handle, as Linux holds a
// file's position lock through read(2)). It is nearly always free, so the
// free case costs one atomic exchange and the release a plain store; a
// thread that finds it held spins briefly, then yields, then naps.
class PositionLock {
 public:
  void lock() {
    if (!m_held.exchange(true, std::memory_order_acquire)) return;
    Contended();
  }
  void unlock() { m_held.store(false, std::memory_order_release); }

 private:
  void Contended();
  std::atomic<bool> m_held{false};
};

class FileObject : public KT7HandleObject {
 public:
  ~FileObject() override;
  BOOL OnClose() override;

  int fd = -1;
  int markFd = -1;  // a second descriptor for the marks of a write-only handle
  bool overlapped = false;
  bool deleteOnClose = false;
  bool readable = false;
  bool writable = false;
  std::string path;  // system form, for deletion on close
  dev_t dev = 0;
  ino_t ino = 0;
  std::mutex lockMutex;  // guards `locks`
  std::vector<LockRange> locks;

  // The file pointer. Handles are never duplicated, so no other descriptor
  // shares the open file description's offset: for a regular file the
  // pointer lives here and transfers are pread/pwrite at it, which saves
  // the system call of every seek. Pipes and devices (not `seekable`) keep
  // the system's offset and read(2)/write(2).
  bool seekable = false;
  PositionLock positionLock;  // guards the two below; held across a transfer
  int64_t position = 0;
  // Positions up to here are known to be accepted by the system's seek
  // (the file system's largest file size is fixed); a seek further out
  // asks the system once, so that its refusal still comes through.
  int64_t seekChecked = 0;

  // Deletes (on close) and closes; the last error on failure.
  BOOL CloseNow();
};

// The file object of a live handle for the length of a call; an empty one
// sets ERROR_INVALID_HANDLE.
kt7handle::Ref<FileObject> LookupFile(HANDLE h);

// Sets the last error from errno (or err) and returns FALSE.
BOOL FailErrno(int err);
BOOL Fail(DWORD error);

}  // namespace kt7file
