/*
 * Appends text to one active file and moves it aside under a numbered name once it is big enough.
 * Write does most of the work: it reopens the file if the last rotation closed it, appends the
 * data, and then may call RotateLocked to rename the file and PruneLocked to delete old ones. The
 * helpers with Locked in their name expect the caller to hold the state's mutex. The callback runs
 * after that mutex is released, so it may call back into the same object without deadlock.
 */
#include "QVNSysTraceRotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "KT7WinError.h"
#include "ZEPBwkSystem.h"

// The constructor sets the names, limits and callback and nothing changes them later, so they can
// be read without the lock. The lock guards fd, opened, size and nextNumber.
struct QVNSysTraceRotateState {
  std::string path;
  std::string folder;  // with trailing '/'
  std::string stem;    // file name without extension
  std::string ext;     // with its '.', or empty
  QVNSysTraceRotateFunc callback = nullptr;
  void* parameter = nullptr;
  unsigned long long fileSize = 0;
  unsigned long long fileCount = 0;
  bool forcedAtExit = false;
  mutable std::mutex lock;
  // This is -1 while no file is open, which can happen with opened still true: a rotation closes
  // the file and the next Write reopens it.
  int fd = -1;
  bool opened = false;  // between Open and Close
  // Counts the bytes of completed writes in the active file, including what it held when opened.
  unsigned long long size = 0;
  unsigned long nextNumber = 0;  // 0: not scanned yet
};

namespace {

HRESULT ErrnoResult(int e) { return QVNConvertError(KT7Win32ErrorFromErrno(e), QVN_ERROR_KIND_WIN32); }

// Numbers of the full files already beside the active file.
std::vector<unsigned long> ListNumbers(const QVNSysTraceRotateState& s) {
  std::vector<unsigned long> out;
  DIR* d = opendir(s.folder.empty() ? "." : s.folder.c_str());
  if (!d) return out;
  std::string prefix = s.stem + ".";
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // For "u.json" a match is "u." plus six digits plus ".json", 13 characters. Checking the
    // length first keeps the position arithmetic below within the name.
    if (n.size() != prefix.size() + 6 + s.ext.size()) continue;
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    if (n.compare(n.size() - s.ext.size(), s.ext.size(), s.ext) != 0) continue;
    std::string digits = n.substr(prefix.size(), 6);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.push_back(std::stoul(digits));
  }
  closedir(d);
  // Callers rely on the order: RotateLocked takes the highest number from the back, PruneLocked
  // the oldest from the front.
  std::sort(out.begin(), out.end());
  return out;
}

std::string NumberedPath(const QVNSysTraceRotateState& s, unsigned long n) {
  char num[16];
  std::snprintf(num, sizeof num, "%06lu", n % 1000000ul);
  return s.folder + s.stem + "." + num + s.ext;
}

// Closes and renames the active file; returns the full file's path, or empty
// when nothing was handed over. Runs under the lock.
std::string RotateLocked(QVNSysTraceRotateState& s) {
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  // An empty file is closed but keeps its name and uses up no number.
  if (s.size == 0) return std::string();
  // The folder is scanned only for the first number; after that the count goes on in memory. If
  // the highest file there is 000007, this one becomes 000008.
  if (s.nextNumber == 0) {
    auto nums = ListNumbers(s);
    s.nextNumber = nums.empty() ? 1 : nums.back() + 1;
  }
  std::string full = NumberedPath(s, s.nextNumber++);
  // If the rename fails, the data stay in the active file, and the next open appends to it and
  // reads its size again.
  if (::rename(s.path.c_str(), full.c_str()) != 0) return std::string();
  s.size = 0;
  return full;
}

void PruneLocked(QVNSysTraceRotateState& s) {
  if (s.fileCount == 0) return;
  auto nums = ListNumbers(s);
  // With fileCount 3 and files 4 to 8 present, 4 and 5 are deleted.
  while (nums.size() > s.fileCount) {
    ::unlink(NumberedPath(s, nums.front()).c_str());
    nums.erase(nums.begin());
  }
}

HRESULT OpenLocked(QVNSysTraceRotateState& s) {
  if (s.fd >= 0) return S_OK;
  // Never through a link: the file would land wherever the link points.
  int fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoResult(errno);
  struct stat sb;
  // A file left from an earlier run is continued, so its existing bytes count towards fileSize.
  s.size = fstat(fd, &sb) == 0 ? static_cast<unsigned long long>(sb.st_size) : 0;
  s.fd = fd;
  return S_OK;
}

}  // namespace

QVNSysTraceRotate::QVNSysTraceRotate(const char* path, QVNSysTraceRotateFunc callback, void* parameter,
                                     unsigned long long fileSize, unsigned long long fileCount, bool forcedAtExit)
    : m_state(new QVNSysTraceRotateState()) {
  QVNSysTraceRotateState& s = *m_state;
  s.path = path ? path : "";
  for (auto& c : s.path)
    if (c == '\\') c = '/';
  size_t slash = s.path.rfind('/');
  s.folder = slash == std::string::npos ? std::string() : s.path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? s.path : s.path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot does not start an extension: ".trace" is all stem, while "a.b.json" splits into
  // "a.b" and ".json".
  if (dot == std::string::npos || dot == 0) {
    s.stem = name;
  } else {
    s.stem = name.substr(0, dot);
    s.ext = name.substr(dot);
  }
  s.callback = callback;
  s.parameter = parameter;
  s.fileSize = fileSize;
  s.fileCount = fileCount;
  s.forcedAtExit = forcedAtExit;
}

QVNSysTraceRotate::~QVNSysTraceRotate() {
  // Close still needs the state, and with forcedAtExit it may run the callback from here.
  Close();
  delete m_state;
}

HRESULT QVNSysTraceRotate::Open() {
  // A path ending in '/' has an empty stem and is refused too.
  if (m_state->path.empty() || m_state->stem.empty()) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_state->lock);
  HRESULT hr = OpenLocked(*m_state);
  if (SUCCEEDED(hr)) m_state->opened = true;
  return hr;
}

HRESULT QVNSysTraceRotate::Close() {
  std::string full;
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    if (!m_state->opened) return S_FALSE;
    m_state->opened = false;
    // The last rotation already closed the file and nothing was written since, so there is nothing
    // to hand over.
    if (m_state->fd < 0) return S_OK;
    if (m_state->forcedAtExit && m_state->size > 0) {
      full = RotateLocked(*m_state);
      PruneLocked(*m_state);
    } else {
      ::close(m_state->fd);
      m_state->fd = -1;
    }
  }
  if (!full.empty() && m_state->callback) m_state->callback(full.c_str(), m_state->parameter);
  return S_OK;
}

bool QVNSysTraceRotate::IsOpen() const {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->opened;
}

HRESULT QVNSysTraceRotate::Write(const char* text) { return Write(text, text ? std::strlen(text) : 0); }

HRESULT QVNSysTraceRotate::WriteLine(const char* text) {
  std::string line = text ? text : "";
  line.push_back('\n');
  return Write(line.data(), line.size());
}

HRESULT QVNSysTraceRotate::Write(const void* data, size_t length) {
  QVNSysTraceRotateState& s = *m_state;
  std::string full;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.opened) return E_UNEXPECTED;
    if (s.fd < 0) {
      // A rotation closed the active file: begin the next one.
      HRESULT hr = OpenLocked(s);
      if (FAILED(hr)) return hr;
    }
    if (length == 0) return S_OK;
    if (!data) return E_INVALIDARG;
    const char* p = static_cast<const char*>(data);
    size_t off = 0;
    // One call to write may take only part of the data, so the loop goes on from where it stopped.
    while (off < length) {
      ssize_t n = ::write(s.fd, p + off, length - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved now because ftruncate may overwrite errno.
        int e = errno;
        // A line cut short (a full disk) is taken back, so that readers of
        // the file only ever meet whole lines.
        if (off > 0) {
          // s.size does not yet include this call's bytes. If it is 100 and 30 of 50 bytes went
          // out, the file is cut back to 100.
          int rc = ::ftruncate(s.fd, static_cast<off_t>(s.size));
          (void)rc;
        }
        return ErrnoResult(e);
      }
      off += static_cast<size_t>(n);
    }
    s.size += length;
    // The check comes after the append, so a file may exceed the limit by part of a line: with a
    // limit of 100 and 90 bytes held, a 20-byte line gives a full file of 110.
    if (s.fileSize && p[length - 1] == '\n' && s.size >= s.fileSize) {
      full = RotateLocked(s);
      PruneLocked(s);
    }
  }
  if (!full.empty() && s.callback) s.callback(full.c_str(), s.parameter);
  return S_OK;
}

const char* QVNSysTraceRotate::GetPath() const { return m_state->path.c_str(); }
