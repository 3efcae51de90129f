// The process environment behind one lock.
//
// The C library's getenv hands out pointers into the environment block that
// setenv may free or move; the library's hub routing writes variables while
// other threads read them, so every read and write of this layer goes
// through one process-wide mutex and reads copy the value out under it.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "KT7NeverDestroyed.h"
#include "KT7PlatformInternal.h"
#include "KT7WinBase.h"

namespace kt7internal {
std::mutex& EnvironmentMutex() {
  static kt7text::NeverDestroyed<std::mutex> m;  // never destroyed: usable during exit
  return *m;
}
}  // namespace kt7internal

namespace {

bool ValidName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

// Copies `value` into a caller buffer of `size` characters the Win32 way:
// the length without terminator when it fits, else the size needed.
template <typename Ch>
DWORD CopyOut(const std::basic_string<Ch>& value, Ch* buf, DWORD size) {
  if (value.size() + 1 > size || !buf) return (DWORD)value.size() + 1;
  std::memcpy(buf, value.data(), value.size() * sizeof(Ch));
  buf[value.size()] = 0;
  return (DWORD)value.size();
}

}  // namespace

bool KT7GetEnvironment(const std::string& name, std::string* value) {
  if (!ValidName(name)) return false;
  std::lock_guard<std::mutex> lock(kt7internal::EnvironmentMutex());
  const char* v = getenv(name.c_str());
  if (!v) return false;
  if (value) *value = v;
  return true;
}

bool KT7SetEnvironment(const std::string& name, const char* value) {
  if (!ValidName(name)) return false;
  std::lock_guard<std::mutex> lock(kt7internal::EnvironmentMutex());
  int rc = value ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
  return rc == 0;
}

extern "C" DWORD GetEnvironmentVariableA(const char* name, char* buf, DWORD size) {
  std::string value;
  if (!name || !KT7GetEnvironment(name, &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return CopyOut(value, buf, size);
}

extern "C" DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buf, DWORD size) {
  std::string value;
  if (!name || !KT7GetEnvironment(KT7Utf16ToUtf8(name), &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return CopyOut(KT7Utf8ToUtf16(value.c_str(), value.size()), buf, size);
}

extern "C" BOOL SetEnvironmentVariableA(const char* name, const char* value) {
  if (!name || !ValidName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!KT7SetEnvironment(name, value)) {
    KT7SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL SetEnvironmentVariableW(const WCHAR* name, const WCHAR* value) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string n = KT7Utf16ToUtf8(name);
  if (!value) return SetEnvironmentVariableA(n.c_str(), nullptr);
  std::string v = KT7Utf16ToUtf8(value);
  return SetEnvironmentVariableA(n.c_str(), v.c_str());
}
