// The user's temporary folder: private to the user.
//
// TMPDIR is taken as the user set it. Without it the folder is
// /tmp/kt7-<uid>/, made with mode 0700. /tmp is shared by every user, so a
// folder of that name that is a symbolic link, not a folder or owned by
// someone else is never used (another user could read or plant files in
// it); a private folder of a fresh name, made by mkdtemp, takes its place
// for this process. A folder of our own with a wider mode is narrowed back
// to 0700.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "KT7WinBase.h"

namespace {

// Opens `path` without following a link and checks that it is a folder of
// the effective user with no access for others (repairing the mode).
bool IsPrivateFolder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  if (ok && (st.st_mode & 07777) != 0700) ok = fchmod(fd, 0700) == 0;
  close(fd);
  return ok;
}

std::string PrivateFolderUnderTmp() {
  static std::mutex m;
  static std::string fallback;  // this process's replacement, once made
  std::lock_guard<std::mutex> lock(m);
  std::string path = "/tmp/kt7-" + std::to_string((unsigned long)geteuid());
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    if (IsPrivateFolder(path)) return path + "/";
  }
  if (!fallback.empty() && IsPrivateFolder(fallback)) return fallback + "/";
  std::string tmpl = path + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  fallback = buf.data();
  return IsPrivateFolder(fallback) ? fallback + "/" : std::string();
}

template <typename Ch>
DWORD CopyOut(const std::basic_string<Ch>& s, DWORD size, Ch* buf) {
  if (!buf || s.size() + 1 > size) return (DWORD)s.size() + 1;
  std::memcpy(buf, s.data(), s.size() * sizeof(Ch));
  buf[s.size()] = 0;
  return (DWORD)s.size();
}

}  // namespace

std::string KT7GetTempFolder() {
  std::string dir;
  if (KT7GetEnvironment("TMPDIR", &dir) && !dir.empty()) {
    if (dir.back() != '/') dir += '/';
    return dir;
  }
  return PrivateFolderUnderTmp();
}

std::string KT7GetRuntimeFolder() {
  std::string dir;
  if (KT7GetEnvironment("XDG_RUNTIME_DIR", &dir) && !dir.empty()) {
    if (dir.back() != '/') dir += '/';
    return dir;
  }
  return PrivateFolderUnderTmp();
}

extern "C" DWORD GetTempPathA(DWORD size, char* buf) {
  int saved = errno;
  std::string dir = KT7GetTempFolder();
  if (dir.empty()) {
    KT7SetLastErrorFromErrno(errno != saved && errno ? errno : EACCES);
    return 0;
  }
  return CopyOut(dir, size, buf);
}

extern "C" DWORD GetTempPathW(DWORD size, WCHAR* buf) {
  int saved = errno;
  std::string dir = KT7GetTempFolder();
  if (dir.empty()) {
    KT7SetLastErrorFromErrno(errno != saved && errno ? errno : EACCES);
    return 0;
  }
  return CopyOut(KT7Utf8ToUtf16(dir.c_str(), dir.size()), size, buf);
}
