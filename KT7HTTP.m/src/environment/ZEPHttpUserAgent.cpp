// User agents and the operating-system and browser versions.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KT7WinRegistry.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpTools.h"
#include "ZEPHttpToolsInternal.h"
#include "ZEPUnicodeString.h"

namespace {

#define ZEPHTTP_STR2(x) #x
#define ZEPHTTP_STR(x) ZEPHTTP_STR2(x)
const char kVersion[] = ZEPHTTP_STR(ZEPHTTP_PRODUCT_MAJOR) "." ZEPHTTP_STR(ZEPHTTP_PRODUCT_RELEASE);

const char kWindowsVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char kBrowserKey[] = "SOFTWARE\\Microsoft\\Internet Explorer";

const char* DriverBase(char type) {
  switch (type) {
    case 'D':
      return "ZEPRA HTTP CLIENT v3.0-QV_U";
    case 'I':
      return "ZEPRA HTTP CLIENT v3.0-QV_I";
    case 'M':
      return "ZEPRA HTTP CLIENT v3.0-QV_M";
    case 'W':
      return "ZEPRA HTTP CLIENT v3.0-QV_W";
    default:
      return "ZEPRA HTTP CLIENT v3.0-QV_D";
  }
}

// Which of the three exported caches a letter uses.
int ExportedClass(char type) { return type == 'A' ? 0 : type == 'D' ? 1 : 2; }

const char* ExportedBase(int cls) {
  static const char* const kBases[] = {"ZEPRA HTTP CLIENT v3.0-QV_MS", "ZEPRA HTTP CLIENT v3.0-QV_C",
                                       "ZEPRA HTTP CLIENT v3.0-QV_Other"};
  return kBases[cls];
}

// "<base>-(<version>)-(<operating system>)-<application>" in a heap block.
char* Compose(const char* base, void* trace, unsigned int requestId) {
  ZEPUnicodeString os;
  ZEPHttpGetOSVersion(os);
  std::string text = std::string(base) + "-(" + kVersion + ")-(" + os.GetUTF8() + ")-" + ZEPHttpApplicationName();
  char* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (!block) {
    ReturnOUTOFMEMORY(requestId, trace, "ZEPHttpDriver::ManageUerAgent", "lUserAgent");
    return nullptr;
  }
  std::memcpy(block, text.c_str(), text.size() + 1);
  return block;
}

char* Duplicate(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// A text value of at most size - 1 bytes into a zeroed buffer; false when
// the key or the value cannot be read.
bool ReadText(HKEY root, const char* key, const char* value, char* buffer, DWORD size) {
  std::memset(buffer, 0, size);
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, n = size - 1;
  LONG rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &n);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) {
    std::memset(buffer, 0, size);
    return false;
  }
  return true;
}

}  // namespace

char* ZEPHttpUserAgentBuild(char type, void* trace, unsigned int requestId) {
  return Compose(DriverBase(type), trace, requestId);
}

char* ZEPHttpUserAgentCached(bool copy, char type, void* trace, unsigned int requestId) {
  // Every driver of the process sends the user agent built for the first
  // one that asked.
  static char* const cached = ZEPHttpUserAgentBuild(type, trace, requestId);
  if (!copy) return cached;
  if (!cached) return nullptr;
  char* c = Duplicate(cached);
  if (!c) ReturnOUTOFMEMORY(requestId, trace, "ZEPHttpDriver::ManageUerAgent", "lUserAgent");
  return c;
}

char* GetZEPHttpUserAgent(bool copy, char type, void* trace, unsigned int requestId) {
  // Each cache is set once, under its own lock, with a complete text; a
  // build that ran out of memory leaves it empty for the next caller.
  static std::atomic<char*> caches[3];
  static std::mutex locks[3];
  int cls = ExportedClass(type);
  char* text = caches[cls].load(std::memory_order_acquire);
  if (!text) {
    std::lock_guard<std::mutex> g(locks[cls]);
    text = caches[cls].load(std::memory_order_acquire);
    if (!text) {
      text = Compose(ExportedBase(cls), trace, requestId);
      if (!text) return nullptr;
      caches[cls].store(text, std::memory_order_release);
    }
  }
  return copy ? Duplicate(text) : text;
}

void ZEPHttpGetOSVersion(ZEPUnicodeString& out) {
  char product[256], release[256];
  ReadText(HKEY_LOCAL_MACHINE, kWindowsVersionKey, "ProductName", product, sizeof product);
  ReadText(HKEY_LOCAL_MACHINE, kWindowsVersionKey, "ReleaseId", release, sizeof release);
  out = ZEPUnicodeString(std::string(product) + " " + release);
}

unsigned int QVNSysGetIEVersion() {
  static std::atomic<unsigned int> cache{0};
  unsigned int v = cache.load(std::memory_order_relaxed);
  if (v) return v;
  char svc[100], ver[100];
  ReadText(HKEY_LOCAL_MACHINE, kBrowserKey, "svcVersion", svc, sizeof svc);
  ReadText(HKEY_LOCAL_MACHINE, kBrowserKey, "Version", ver, sizeof ver);
  int a = ZEPHttpAtoi(svc), b = ZEPHttpAtoi(ver);
  int best = a > b ? a : b;
  v = best > 0 ? static_cast<unsigned int>(best) : 0;
  if (v) cache.store(v, std::memory_order_relaxed);
  return v;
}
