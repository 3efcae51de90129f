// Pool size, exit flags and the application name.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KT7WinBase.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpToolsInternal.h"

namespace {

// Holds small process-wide facts that are settled once or only ever raised. The pool size and the
// application name are fixed by the first call and then returned unchanged, while the two flags go
// from 0 to 1 and nothing here lowers them. The number parser turns setting texts into an int for
// the pool size and other callers.
std::atomic<int> g_exitMode{0};
std::atomic<int> g_onExit{0};

}  // namespace

int ZEPHttpAtoi(const char* text) {
  if (!text) return 0;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text) return 0;
  // Clamping before the cast keeps the sign: with a 64-bit long, "3000000000" gives INT_MAX, not a
  // wrapped negative number.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int GetZEPHttpPoolSize() {
  static const int size = [] {
    int n = 16;
    std::string v;
    if (KT7GetEnvironment("QVNSysMaxHTTPConnectionNumber", &v)) {
      int asked = ZEPHttpAtoi(v.c_str());
      // A value outside the range is ignored, not clamped: "0", "33" and "abc" (parsed as 0) all
      // leave 16.
      if (asked >= 1 && asked <= 32) n = asked;
    }
    return n;
  }();
  return size;
}

HRESULT ZEPHttpSetExitMode() {
  g_exitMode.exchange(1);
  return S_OK;
}

bool ZEPHttpIsInExit() { return g_exitMode.load(std::memory_order_relaxed) != 0; }

HRESULT HTTPOnExit(int) {
  g_onExit.store(1, std::memory_order_relaxed);
  return S_OK;
}

bool ZEPHttpIsOnExit() { return g_onExit.load(std::memory_order_relaxed) != 0; }

const char* ZEPHttpApplicationName() {
  static char name[1024];
  static std::once_flag once;
  std::call_once(once, [] {
    char path[1024] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // The static buffer starts zeroed, so a failed lookup leaves an empty name, and call_once does
    // not try again.
    if (n == 0) return;
    path[sizeof path - 1] = 0;
    // The file name follows the last separator ('/' here, '\' in paths
    // written the Windows way).
    const char* base = path;
    for (const char* p = path; *p; ++p)
      if (*p == '/' || *p == '\\') base = p + 1;
    size_t len = std::strlen(base);
    if (len > sizeof name - 1) len = sizeof name - 1;
    std::memcpy(name, base, len);
    name[len] = 0;
  });
  return name;
}
