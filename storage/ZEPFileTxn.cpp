// Crash-safety helpers of the transacted file lock bytes, over POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "KT7WinBase.h"
#include "ZEPBwkSystem.h"
#include "ZEPFileTxnInternal.h"

namespace zeptxn {

namespace {

// Below the platform's own bookkeeping bytes and far beyond any real end
// of file; the file lock bytes lock nothing else than their first bytes.
constexpr off_t kGuardByte = 0x7FFFFFFFFFFFFF00LL;

std::atomic<StepHook> g_hook{nullptr};

HRESULT ErrnoResult(int err) { return QVNConvertError(KT7Win32ErrorFromErrno(err), QVN_ERROR_KIND_WIN32); }

std::string System(const std::u16string& path) { return KT7SystemPath(path.c_str()); }

// A symbolic link is refused, and O_NONBLOCK keeps a FIFO from stalling the open. The write-only
// retry serves files without read permission: a lock query and fsync work on such a descriptor
// too.
int OpenForLocks(const std::string& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == EACCES) fd = open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  return fd;
}

// Lower case only, so FindBackups passes over names with upper-case digits.
bool IsHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

}  // namespace

// "D/N" gives 2, a bare name gives 0, and a path ending in a separator gives its own length.
size_t NameStart(const std::u16string& path) {
  size_t p = path.find_last_of(u"\\/");
  return p == std::u16string::npos ? 0 : p + 1;
}

bool HeldByOther(const std::u16string& path) {
  int fd = OpenForLocks(System(path));
  if (fd < 0) return errno != ENOENT;
  struct flock fl;
  // Open-file-description lock commands require l_pid to be 0.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;  // conflicts with every lock, read or write
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, bookkeeping bytes included
  // The query places no lock: it sets l_type to F_UNLCK when nothing conflicts. A failed query
  // counts as held.
  bool held = fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

// The lock belongs to the open description, not the name, so it survives a rename of the file for
// as long as m_fd stays open. A guard held before is dropped first, even when the new one then
// fails.
bool Guard::Take(const std::u16string& path) {
  Release();
  int fd = OpenForLocks(System(path));
  if (fd < 0) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kGuardByte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

void Guard::Release() {
  if (m_fd >= 0) close(m_fd);  // the lock goes with its description
  m_fd = -1;
}

HRESULT RestoreName(const std::u16string& from, const std::u16string& to) {
  std::string f = System(from), t = System(to);
  if (renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return S_OK;
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // File systems without no-replace renames: a link refuses an existing
    // name as well.
    if (link(f.c_str(), t.c_str()) == 0) {
      if (unlink(f.c_str()) == 0) return S_OK;
      err = errno;
      // Takes the new name away again, so the file is left under its old name; the error was saved
      // before this call could change errno.
      unlink(t.c_str());
    } else {
      err = errno;
    }
  }
  // As FileRename answers a taken name.
  if (err == EEXIST) return QVNConvertError(ERROR_ALREADY_EXISTS, QVN_ERROR_KIND_WIN32);
  return ErrnoResult(err);
}

// fsync acts on the file, not the descriptor, so data written through another handle is flushed as
// well.
HRESULT SyncFile(const std::u16string& path) {
  int fd = OpenForLocks(System(path));
  if (fd < 0) return ErrnoResult(errno);
  int rc = fsync(fd);
  // Saved here because close may change errno.
  int err = errno;
  close(fd);
  return rc == 0 ? S_OK : ErrnoResult(err);
}

HRESULT SyncFolder(const std::u16string& folder) {
  std::string p = folder.empty() ? std::string(".") : System(folder);
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoResult(errno);
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  // Some file systems refuse to sync a folder; their renames are as
  // durable as they can be made.
  return rc == 0 || err == EINVAL || err == EROFS ? S_OK : ErrnoResult(err);
}

// O_EXCL makes an existing name, even a dangling link, an error.
HRESULT CreatePrivateFile(const std::u16string& path) {
  int fd = open(System(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoResult(errno);
  close(fd);
  return S_OK;
}

bool Exists(const std::u16string& path) {
  struct stat st;
  return lstat(System(path).c_str(), &st) == 0;
}

// `folder` must keep its trailing separator, since entry names are appended directly. A folder
// that cannot be opened gives an empty list, and the order is whatever readdir returns.
std::vector<std::u16string> FindBackups(const std::u16string& folder, const std::u16string& name) {
  std::vector<std::u16string> out;
  std::string dir = folder.empty() ? std::string(".") : System(folder);
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  const std::u16string tail = u"." + name + u".bck";
  while (struct dirent* e = readdir(d)) {
    std::u16string entry = KT7Utf8ToUtf16(e->d_name);
    // One dot, 32 digits, then the tail: for the name "N" the tail ".N.bck" has 6 units, so an
    // entry must have 39. The length test also keeps the indexing below in range.
    if (entry.size() != 33 + tail.size() || entry[0] != u'.') continue;
    bool hex = true;
    for (size_t i = 1; i < 33 && hex; ++i) hex = IsHex(entry[i]);
    if (!hex || entry.compare(33, tail.size(), tail) != 0) continue;
    out.push_back(folder + entry);
  }
  closedir(d);
  return out;
}

// An empty list gives 0 too, so check for that before indexing with the result.
size_t NewestFile(const std::vector<std::u16string>& paths) {
  size_t best = 0;
  bool have = false;
  struct timespec bestM {
  }, bestC{};
  auto later = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st;
    if (lstat(System(paths[i]).c_str(), &st) != 0) continue;
    // Change time decides only when the modification times are equal to the nanosecond; on a full
    // tie the earlier entry stays.
    bool newer = !have || later(st.st_mtim, bestM) || (!later(bestM, st.st_mtim) && later(st.st_ctim, bestC));
    if (newer) {
      best = i;
      bestM = st.st_mtim;
      bestC = st.st_ctim;
      have = true;
    }
  }
  return best;
}

std::u16string WorkingFileOfBackup(const std::u16string& backup, const std::u16string& name) {
  // The 5 is the dot before the name plus ".bck". For "N" the cut is 6, so a 41-unit "D/.<32
  // digits>.N.bck" leaves the 35 units of "D/.<32 digits>". The suffix itself is not checked.
  size_t cut = name.size() + 5;  // ".<name>.bck"
  return backup.size() > cut ? backup.substr(0, backup.size() - cut) : std::u16string();
}

void Step(const char* step) {
  // Loaded once, so a hook cleared by another thread after the test cannot turn this into a null
  // call.
  if (StepHook hook = g_hook.load()) hook(step);
}

}  // namespace zeptxn

#ifdef KT7_TEST_HOOKS
void ZEPFileLockBytes2SetStepHook(zeptxn::StepHook hook) { zeptxn::g_hook.store(hook); }
#endif
