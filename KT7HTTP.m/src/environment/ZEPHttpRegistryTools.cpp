// Registry readers and writers of the HTTP stack, the browser-emulation
// value and the one-time WinInet set-up.
#include <cstring>
#include <mutex>
#include <string>

#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "KT7WinRegistry.h"
#include "QVNSysTrace.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpTools.h"
#include "ZEPHttpToolsInternal.h"

namespace {

// Prepares the process for WinInet by writing per-application feature switches to the registry and
// raising the connection limits. The one-time entry point runs the set-up with the caller's trace
// or one of its own; the set-up reads browser values for a trace line, writes the switches, then
// sets the limits from the pool size. The browser-emulation value has its own once-only guard and
// shares just the key writer. Failures along the way are at most traced, and both once-only
// functions still return 0.
const char kFeatureControl[] = "Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\";
const char kBrowserKey[] = "SOFTWARE\\Microsoft\\Internet Explorer";

QVNSysTrace* AsTrace(void* t) { return static_cast<QVNSysTrace*>(t); }

// No value is fetched, only whether the variable is there, so setting it to "0" turns a feature on
// just as "1" does.
bool EnvSet(const char* name) { return KT7GetEnvironment(name, nullptr); }

// A text value for a trace line only: true when it was obtained.
bool ReadForLine(const char* value, char* buffer, DWORD size) {
  DWORD n = size;
  return ReadRegKeysRegSZ(nullptr, HKEY_LOCAL_MACHINE, kBrowserKey, value, buffer, n) == ERROR_SUCCESS;
}

// The null handle makes the limit a default of the whole process instead of one session. A failure
// is only traced, so the remaining limits are still tried.
void SetMaxConns(void* trace, DWORD option, const char* name, DWORD n) {
  if (!InternetSetOptionA(nullptr, option, &n, sizeof n) && trace)
    AsTrace(trace)->Warning("[%08u]\tZEPHttpTools::InitializeRegKeys (InternetSetOption %s Error 0x%x)", 0u, name,
                            static_cast<unsigned>(GetLastError()));
}

}  // namespace

// The value name comes before the key path here, while ReadRegKeys takes the path first. Both are
// plain texts, so the compiler does not notice a swap.
HRESULT ZEPHttpTools::CreateRegKey(void* trace, HKEY root, const char* valueName, const char* keyPath, DWORD value,
                                   DWORD options) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(root, keyPath, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS)
    return ReturnGetLastError(trace, false, "[%08u]\tZEPHttpTools::CreateRegKey (RegCreateKeyExA Error 0x%x)", 0,
                              static_cast<DWORD>(rc));
  rc = RegSetValueExA(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  // Closed before the result is tested, so that success and failure both release the key.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return ReturnHR(0, trace, "ZEPHttpTools::CreateRegKey", "RegSetValueExA", rc);
  return S_OK;
}

// The result mixes two kinds of code: E_FAIL when the key cannot be opened, else the Win32 result
// of the query. On any failure a given `out` holds 0, so a caller that must tell a stored 0 from a
// missing value has to look at the result.
LONG ZEPHttpTools::ReadRegKeys(void* trace, HKEY root, const char* keyPath, const char* valueName, DWORD* out) {
  if (out) *out = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return E_FAIL;
  // The size tells the query that it has four bytes of room; a longer value is refused and cannot
  // overrun the variable.
  DWORD value = 0, size = sizeof value, type = 0;
  LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc == ERROR_SUCCESS && out) *out = value;
  if (trace)
    AsTrace(trace)->Info("[%08u]\tZEPHttpTools::ReadRegKeys (RegQueryValueExA Error 0x%x) %s = %d", 0u,
                         static_cast<unsigned>(rc), valueName ? valueName : "NULL", static_cast<int>(value));
  return rc;
}

LONG ReadRegKeysRegSZ(void* trace, HKEY root, const char* key, const char* valueName, char* buffer, DWORD& size) {
  HKEY k = nullptr;
  // The key is tried before the arguments are checked, so a missing key gives E_FAIL even with a
  // null buffer, and leaves `buffer` and `size` untouched.
  if (RegOpenKeyExA(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return E_FAIL;
  if (!buffer || size == 0) {
    RegCloseKey(k);
    return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  }
  std::memset(buffer, 0, size);
  // The last byte stays 0: a text that fills the room is cut short by the
  // query (ERROR_MORE_DATA) rather than left without its terminator.
  DWORD room = size - 1, type = 0;
  LONG rc = RegQueryValueExA(k, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &room);
  RegCloseKey(k);
  // For a buffer of 100 bytes the query was offered 99. When the text did not fit, the reported
  // size can exceed the buffer, so it must not be used as an index into it.
  size = room;
  if (trace)
    AsTrace(trace)->Info("[%08u]\tZEPHttpTools::ReadRegKeysRegSZ (RegQueryValueExA Error 0x%x) %s = %c", 0u,
                         static_cast<unsigned>(rc), valueName ? valueName : "NULL", buffer[0]);
  return rc;
}

HRESULT SetMSHTMLRenderingMode() {
  // The initialiser of the static does the work: the first call runs it, and calls arriving
  // meanwhile wait for it to finish.
  static const int done = [] {
    DWORD mode = 11001;
    std::string v;
    // A variable that is set replaces 11001 whatever it holds: "11000" is stored as 11000, and a
    // text without a leading number as 0.
    if (KT7GetEnvironment("QVNSysHSHTMLRenderingMode", &v)) mode = static_cast<DWORD>(ZEPHttpAtoi(v.c_str()));
    QVNSysTrace* trace = nullptr;
    GetHttpTrace(&trace);
    std::string key = std::string(kFeatureControl) + "FEATURE_BROWSER_EMULATION";
    ZEPHttpTools::CreateRegKey(trace, HKEY_CURRENT_USER, ZEPHttpApplicationName(), key.c_str(), mode,
                               REG_OPTION_VOLATILE);
    QVNSysTraceDestroy__(trace);
    return 0;
  }();
  return done;
}

// No step depends on the success of an earlier one: results of the registry writes are dropped and
// S_OK is returned in every case.
HRESULT ZEPHttpTools::InitializeRegKeys(void* trace) {
  QVNSysTrace* t = AsTrace(trace);
  const char* app = ZEPHttpApplicationName();
  if (t) {
    t->Info("[%08u]\tZEPHttpTools::InitializeRegKeys in LAMBDA %p", 0u, trace);
    t->Info("[%08u]\tZEPHttpTools::InitializeRegKeys (AppName <%s>, Build <%s>)", 0u, app, __DATE__);
  }

  // These buffers start uninitialised, and the reader returns before clearing them when the key
  // cannot be opened. The flags therefore decide whether a buffer may be printed.
  char svc[100], ver[100], kb[100];
  bool haveSvc = ReadForLine("svcVersion", svc, sizeof svc);
  bool haveVer = ReadForLine("Version", ver, sizeof ver);
  bool haveKb = ReadForLine("svcKBNumber", kb, sizeof kb);
  if (t)
    t->Info("[%08u]\tZEPHttpTools::InitializeRegKeys (IE <%s>, IESVC <%s>, KB <%s>)", 0u, haveVer ? ver : "NULL",
            haveSvc ? svc : "NULL", haveKb ? kb : "NULL");

  auto feature = [](const char* name) { return std::string(kFeatureControl) + name; };
  // Each feature is a key of its own, holding a value named after the application. This one is
  // written unconditionally; those below need their environment variable.
  CreateRegKey(trace, HKEY_CURRENT_USER, app, feature("FEATURE_SKIP_POST_RETRY_ON_INTERNETWRITEFILE_KB895954").c_str(),
               1, 0);
  if (EnvSet("ZEPHTTP_ENABLE_KB843289"))
    CreateRegKey(trace, HKEY_LOCAL_MACHINE, app, feature("FEATURE_FIX_CHUNKED_PROXY_SCRIPT_DOWNLOAD_KB843289").c_str(),
                 1, 0);
  if (EnvSet("ZEPHTTP_ENABLE_KB914453")) {
    std::string k = feature("FEATURE_CHUNK_TIMEOUT_KB914453");
    CreateRegKey(trace, HKEY_CURRENT_USER, app, k.c_str(), 1, 0);
    // The timeout sits beside the application's switch in the same key under a fixed name, so it
    // is not tied to this application.
    CreateRegKey(trace, HKEY_CURRENT_USER, "ChunkSelectTimeout", k.c_str(), 0xFFFFFFFFu, 0);
  }
  if (EnvSet("ZEPHTTP_ENABLE_KB936882"))
    CreateRegKey(trace, HKEY_CURRENT_USER, app, feature("FEATURE_CERT_TRUST_VERIFIED_KB936882").c_str(), 1, 0);
  if (EnvSet("ZEPHTTP_ENABLE_KB886801")) {
    std::string k = feature("FEATURE_WAIT_TIME_THREAD_TERMINATE_KB886801");
    CreateRegKey(trace, HKEY_LOCAL_MACHINE, app, k.c_str(), 1, 0);
    CreateRegKey(trace, HKEY_LOCAL_MACHINE, "ThreadTerminateWaitTime", k.c_str(), 2000, 0);
  }

  // All three limits get the number of pool threads, 16 by default, so that many connections to
  // one server may be open at once.
  DWORD n = static_cast<DWORD>(GetZEPHttpPoolSize());
  if (t) t->Info("[%08u]\tZEPHttpTools::InitializeRegKeys (InternetSetOption MAX_CONNS = %d)", 0u, static_cast<int>(n));
  SetMaxConns(trace, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, "INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER", n);
  SetMaxConns(trace, INTERNET_OPTION_MAX_CONNS_PER_PROXY, "INTERNET_OPTION_MAX_CONNS_PER_PROXY", n);
  SetMaxConns(trace, INTERNET_OPTION_MAX_CONNS_PER_SERVER, "INTERNET_OPTION_MAX_CONNS_PER_SERVER", n);
  // These two calls announce changed settings to WinInet, so they follow the writes above. Their
  // results are not looked at.
  InternetSetOptionA(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0);
  return S_OK;
}

// Only the first caller's trace is ever used; later calls return at once, whatever trace they
// bring.
HRESULT ZEPHttpToolsInitOnce(void* trace) {
  static std::once_flag once;
  std::call_once(once, [trace] {
    if (trace) {
      ZEPHttpTools::InitializeRegKeys(trace);
      return;
    }
    // A trace passed in stays the caller's, so only the one obtained here is destroyed.
    QVNSysTrace* own = nullptr;
    GetHttpTrace(&own);
    ZEPHttpTools::InitializeRegKeys(own);
    QVNSysTraceDestroy__(own);
  });
  return S_OK;
}
