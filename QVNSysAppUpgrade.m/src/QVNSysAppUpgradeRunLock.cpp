// The lock that keeps two upgrades of a user apart.
#include "QVNSysAppUpgradeRunLockInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "KT7WinBase.h"
#include "QVNSysAppUpgradeHelperInternal.h"

namespace {
std::mutex& ProcessLock() {
  static std::mutex* m = new std::mutex;  // kept for threads still running at exit
  return *m;
}
}  // namespace

std::string QVNSysAppUpgradeRunLockPath() {
  std::string folder = KT7GetRuntimeFolder();
  return folder.empty() ? std::string() : folder + "kt7-upgrade.lock";
}

bool QVNSysAppUpgradeRunLock::TryAcquire() {
  if (!ProcessLock().try_lock()) return false;
  m_process = true;
  std::string path = QVNSysAppUpgradeRunLockPath();
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Without the file the upgrades of this process are still kept apart.
    QVNSysAppUpgradeTrace()->Warning("The upgrade lock file %s cannot be opened (%i): other processes are not kept out",
                                     path.c_str(), errno);
    return true;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EAGAIN && errno != EACCES) {
    QVNSysAppUpgradeTrace()->Warning("The upgrade lock file %s cannot be locked (%i): other processes are not kept out",
                                     path.c_str(), errno);
    close(fd);
    return true;
  }
  if (rc != 0) {
    close(fd);
    ProcessLock().unlock();
    m_process = false;
    return false;
  }
  m_fd = fd;
  return true;
}

QVNSysAppUpgradeRunLock::~QVNSysAppUpgradeRunLock() {
  if (m_fd >= 0) close(m_fd);  // the lock goes with its descriptor
  if (m_process) ProcessLock().unlock();
}
