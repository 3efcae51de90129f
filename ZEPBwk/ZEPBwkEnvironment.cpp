/*
 * Reads environment variables, process arguments and the login name through the KT7 platform
 * functions, and starts programs from a command line. The lookups convert between UTF-8 strings
 * and ZEPUnicodeString, and leave the caller's value untouched when nothing is found.
 * QVNSysProcessParentStartByCommandLine first cuts its line with QVNSysSplitCommandLine, then
 * passes the argument list on.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KT7WinBase.h"
#include "ZEPBwkSystem.h"
#include "ZEPUnicodeString.h"

bool QVNGetEnvInt(const char* name, ZEPUnicodeString& value) {
  if (!name || !*name) return false;
  std::string v;
  if (!KT7GetEnvironment(name, &v)) return false;
  value = ZEPUnicodeString(v);
  return true;
}

bool QVNGetEnvInt(const char* name, int& value) {
  if (!name || !*name) return false;
  std::string v;
  if (!KT7GetEnvironment(name, &v)) return false;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  // "42x" gives 42, since reading stops at the first non-digit. Text without a leading number and
  // values outside the int range give 0, still with a true result.
  value = (end == v.c_str() || n > INT32_MAX || n < INT32_MIN) ? 0 : static_cast<int>(n);
  return true;
}

HRESULT QVNBwkGetArg(const char* name, ZEPUnicodeString& value) {
  if (!name || !*name) return E_INVALIDARG;
  std::string v;
  if (!KT7GetProcessArgument(name, &v)) return E_FAIL;
  value = ZEPUnicodeString(v);
  return S_OK;
}

HRESULT QVNBwkGetArg(const char* name) {
  // Only whether it is there (the offline switch, asked on every request):
  // no value is copied out.
  if (!name || !*name) return E_INVALIDARG;
  return KT7GetProcessArgument(name, nullptr) ? S_OK : E_FAIL;
}

HRESULT QVNBwkAddArg(const char* name, const ZEPUnicodeString& value) {
  if (!name || !*name || std::strchr(name, '=')) return E_INVALIDARG;
  KT7SetProcessArgument(name, value.GetUTF8());
  return S_OK;
}

int ZEPGetLoginName(char* buffer, int capacity) {
  if (!buffer || capacity < 1) return -1;
  std::string name = KT7GetLoginName();
  if (name.empty()) {
    buffer[0] = 0;
    return -1;
  }
  // One byte is kept for the NUL. With capacity 5, "abcé" (five bytes) starts at n = 4, inside the
  // "é", and the loop below steps back to 3, leaving "abc".
  size_t n = std::min(name.size(), static_cast<size_t>(capacity - 1));
  // Do not cut a UTF-8 sequence in two.
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, name.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

HRESULT ZEPGetLoginName(ZEPUnicodeString& name) {
  std::string n = KT7GetLoginName();
  if (n.empty()) return E_FAIL;
  name = ZEPUnicodeString(n);
  return S_OK;
}

std::vector<std::string> QVNSysSplitCommandLine(const char* commandLine) {
  std::vector<std::string> args;
  if (!commandLine) return args;
  const char* p = commandLine;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string arg;
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        // Backslashes are special only before a double quote, so the whole run is counted before
        // deciding.
        size_t slashes = 0;
        while (*p == '\\') {
          ++slashes;
          ++p;
        }
        if (*p == '"') {
          arg.append(slashes / 2, '\\');
          // Three backslashes and a quote give one backslash and a literal quote. With two, the
          // quote stays unread and the next pass treats it as opening or closing.
          if (slashes % 2) {
            arg.push_back('"');
            ++p;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (*p == '"') {
        if (quoted && p[1] == '"') {  // "" inside quotes is one quote
          arg.push_back('"');
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        arg.push_back(*p++);
      }
    }
    // Added even when empty, so a bare "" is kept as an argument. An unclosed quote runs to the
    // end of the line.
    args.push_back(arg);
  }
  return args;
}

HRESULT QVNSysProcessParentStartByCommandLine(HANDLE* processSlot, const char* commandLine, int flag, int reserved1,
                                              int reserved2, int reserved3, int reserved4) {
  (void)flag;
  (void)reserved1;
  (void)reserved2;
  (void)reserved3;
  (void)reserved4;
  std::vector<std::string> argv = QVNSysSplitCommandLine(commandLine);
  if (argv.empty() || argv[0].empty()) return E_INVALIDARG;
  int pid = 0;
  DWORD err = KT7StartProcess(argv, false, &pid, nullptr);
  if (err != 0) return QVNConvertError(err, QVN_ERROR_KIND_WIN32);
  // The slot holds the process id itself as a number, so it must not be dereferenced.
  if (processSlot) *processSlot = reinterpret_cast<HANDLE>(static_cast<intptr_t>(pid));
  return S_OK;
}
