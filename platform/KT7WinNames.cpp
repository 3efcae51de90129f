// Names of the user and of the machine.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "KT7WinBase.h"

namespace {

// Windows NetBIOS names hold at most 15 characters; callers size their
// buffers for that (16 with the terminator).
constexpr size_t kMaxComputerName = 15;

template <typename Ch>
void CopyText(const std::basic_string<Ch>& s, Ch* buf) {
  std::memcpy(buf, s.data(), s.size() * sizeof(Ch));
  buf[s.size()] = 0;
}

}  // namespace

std::string KT7GetLoginName() {
  // getpwuid_r of the effective user: getlogin needs a controlling terminal
  // and fails in services, and $USER is whatever the parent put there.
  uid_t uid = geteuid();
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? (size_t)hint : 1024;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    if (rc == 0 && found && found->pw_name && *found->pw_name) return found->pw_name;
    break;
  }
  return std::to_string((unsigned long)uid);
}

std::string KT7GetComputerName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return std::string();
  std::string name(host);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  if (name.size() > kMaxComputerName) name.resize(kMaxComputerName);
  return name;
}

namespace {

// The computer name, or false with the last error from errno when the
// system gives none.
bool ComputerName(std::string& name) {
  name = KT7GetComputerName();
  if (!name.empty()) return true;
  KT7SetLastErrorFromErrno(errno ? errno : EINVAL);
  return false;
}

std::u16string Wide(const std::string& s) { return KT7Utf8ToUtf16(s.c_str(), s.size()); }

// The name functions' common answer: the name get() gives, into buf. Without
// room for it and its terminator, the size needed and the last error
// tooSmall; otherwise its length, counting the terminator when
// countsTerminator (GetUserName does, GetComputerName does not).
template <typename Ch, typename Get>
BOOL AnswerName(Ch* buf, DWORD* size, Get get, DWORD tooSmall, bool countsTerminator) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::basic_string<Ch> name;
  if (!get(name)) return FALSE;
  if (!buf || *size < name.size() + 1) {
    *size = (DWORD)name.size() + 1;
    SetLastError(tooSmall);
    return FALSE;
  }
  CopyText(name, buf);
  *size = (DWORD)name.size() + (countsTerminator ? 1 : 0);
  return TRUE;
}

}  // namespace

extern "C" BOOL GetComputerNameA(char* buf, DWORD* size) {
  return AnswerName(buf, size, ComputerName, ERROR_BUFFER_OVERFLOW, false);
}

extern "C" BOOL GetComputerNameW(WCHAR* buf, DWORD* size) {
  auto wide = [](std::u16string& name) {
    std::string narrow;
    if (!ComputerName(narrow)) return false;
    name = Wide(narrow);
    return true;
  };
  return AnswerName(buf, size, wide, ERROR_BUFFER_OVERFLOW, false);
}

// GetUserName counts the terminator in the size it gives back, on success
// and when the buffer is too small.
extern "C" BOOL GetUserNameA(char* buf, DWORD* size) {
  auto login = [](std::string& name) {
    name = KT7GetLoginName();
    return true;
  };
  return AnswerName(buf, size, login, ERROR_INSUFFICIENT_BUFFER, true);
}

extern "C" BOOL GetUserNameW(WCHAR* buf, DWORD* size) {
  auto login = [](std::u16string& name) {
    name = Wide(KT7GetLoginName());
    return true;
  };
  return AnswerName(buf, size, login, ERROR_INSUFFICIENT_BUFFER, true);
}
