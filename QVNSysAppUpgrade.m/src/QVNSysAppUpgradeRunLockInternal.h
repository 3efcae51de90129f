#pragma once
// One upgrade at a time for a user. Two upgrades run at once (two threads,
// two managers, two processes of the user) would both find the launcher
// missing and install it twice, or interleave their launcher functions.
// The lock is a mutex of the process and an open-file-description lock on
// "kt7-upgrade.lock" in the user's runtime folder, which other processes
// of the user see as well.
#include <string>

class QVNSysAppUpgradeRunLock {
 public:
  QVNSysAppUpgradeRunLock() = default;
  ~QVNSysAppUpgradeRunLock();
  QVNSysAppUpgradeRunLock(const QVNSysAppUpgradeRunLock&) = delete;
  QVNSysAppUpgradeRunLock& operator=(const QVNSysAppUpgradeRunLock&) = delete;

  // False when another upgrade holds the lock; never waits.
  bool TryAcquire();

 private:
  bool m_process = false;
  int m_fd = -1;
};

// The lock file (for the tests, which hold it from another process).
std::string QVNSysAppUpgradeRunLockPath();
