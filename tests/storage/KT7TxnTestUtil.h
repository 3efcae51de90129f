/*
 * Gives the transaction tests whole-file reads and writes, a sorting of the files a transaction
 * leaves in a folder, and a second process to act against. Child forks and runs the given body,
 * while parent and child keep in step through single bytes on two pipes: Tell is answered by
 * Listen, and Say by Hear. The parent collects the exit status with Wait, and the destructor kills
 * a child that was not waited for.
 */
#pragma once
// Helpers of the transacted file lock-bytes tests.
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "ZEPFileLockBytes2.h"

namespace kt7txn {

inline std::u16string W(const std::string& s) { return KT7Utf8ToUtf16(s.c_str()); }

inline ZEPFileLockBytes2* Make(const std::string& path) {
  HRESULT hr = E_FAIL;
  auto* lb = new ZEPFileLockBytes2(W(path).c_str(), &hr, 0);
  return lb;
}

inline HRESULT Write(ZEPILockBytes* lb, const std::string& data, ULONGLONG at = 0) {
  ULONG written = 0;
  ULARGE_INTEGER off;
  off.QuadPart = at;
  HRESULT hr = lb->WriteAt(off, data.data(), (ULONG)data.size(), &written);
  // A short write counts as a failure, so callers need to check only the result.
  if (SUCCEEDED(hr) && written != data.size()) return E_FAIL;
  return hr;
}

inline std::string ReadAll(ZEPILockBytes* lb) {
  STATSTG st{};
  if (FAILED(lb->Stat(&st, 1 /* STATFLAG_NONAME */))) return "<stat failed>";
  std::string out((size_t)st.cbSize.QuadPart, '\0');
  ULONG read = 0;
  if (!out.empty() && FAILED(lb->ReadAt(ULARGE_INTEGER{}, out.data(), (ULONG)out.size(), &read)))
    return "<read failed>";
  // Cuts the text to the bytes really read; for an empty file ReadAt is skipped and read stays 0.
  out.resize(read);
  return out;
}

// The names in a folder, sorted, without "." and "..".
inline std::vector<std::string> List(const std::string& dir) { return kt7test::ListFolder(dir); }

inline bool IsUidName(const std::string& n) {
  if (n.size() != 33 || n[0] != '.') return false;
  for (size_t i = 1; i < 33; ++i)
    if (!((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'))) return false;
  return true;
}

// The transaction's files beside `name` in `dir`: the working file
// ".<uid>" and the backup ".<uid>.<name>.bck".
struct TxnFiles {
  std::vector<std::string> working, backups, others;
};

inline TxnFiles Classify(const std::string& dir, const std::string& name) {
  TxnFiles f;
  for (const auto& n : List(dir)) {
    // With the name "a.txt", a dot and 32 hex digits is a working file, and the same 33 characters
    // followed by ".a.txt.bck" are a backup.
    if (n == name) continue;
    if (IsUidName(n))
      f.working.push_back(n);
    else if (n.size() > 33 && IsUidName(n.substr(0, 33)) && n.substr(33) == "." + name + ".bck")
      f.backups.push_back(n);
    else
      f.others.push_back(n);
  }
  return f;
}

}  // namespace kt7txn

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kt7txn {

// A forked child running `body`; it talks with the parent through two pipes
// of single bytes. Every wait is bounded.
class Child {
 public:
  explicit Child(const std::function<int(Child&)>& body) {
    if (pipe(m_up) != 0 || pipe(m_down) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(m_up[0]);
      close(m_down[1]);
      int rc = body(*this);
      // _exit skips the exit handlers and stdio buffers copied from the parent, which would
      // otherwise run or be written twice.
      _exit(rc);
    }
    close(m_up[1]);
    close(m_down[0]);
  }
  ~Child() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      Wait();
    }
    if (m_pid > 0) {
      close(m_up[0]);
      close(m_down[1]);
    }
  }
  bool Started() const { return m_pid > 0; }
  // Child side.
  void Tell(char c) { (void)!write(m_up[1], &c, 1); }
  char Hear(int timeoutMs = 20000) { return Get(m_down[0], timeoutMs); }
  // Parent side.
  char Listen(int timeoutMs = 20000) { return Get(m_up[0], timeoutMs); }
  void Say(char c) { (void)!write(m_down[1], &c, 1); }
  // The child's wait status (bounded: killed after the time-out).
  int Wait(int timeoutMs = 60000) {
    int status = 0;
    for (int waited = 0; !m_reaped; waited += 10) {
      pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_reaped = true;
        m_status = status;
        break;
      }
      // After the time-out the loop goes on until the killed child is reaped, so no zombie is
      // left.
      if (waited >= timeoutMs) kill(m_pid, SIGKILL);
      usleep(10000);
    }
    return m_status;
  }
  pid_t Pid() const { return m_pid; }

 private:
  static char Get(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // A time-out and a closed pipe both give 0, so a signal byte must not be 0.
    if (poll(&p, 1, timeoutMs) != 1) return 0;
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
  }
  int m_up[2] = {-1, -1}, m_down[2] = {-1, -1};
  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_status = 0;
};

}  // namespace kt7txn
