// The local communication hub: its port, the start of its launcher and the
// routing of the process's HTTP traffic through it.
#include <string>
#include <vector>

#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "QVNSysTrace.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpTools.h"
#include "ZEPHttpToolsInternal.h"
#include "ZEPSockets.h"
#include "ZEPUnicodeString.h"

namespace {

const char kDefaultLauncher[] = "QVNCommunicationHubLauncher";

// The value of QVNCommunicationHub as atoi reads it; false when unset.
bool HubSetting(int* value) {
  std::string v;
  if (!KT7GetEnvironment("QVNCommunicationHub", &v)) return false;
  *value = ZEPHttpAtoi(v.c_str());
  return true;
}

// "<template>" with every ":666" made ":" + port.
std::string Substitute(std::string text, const std::string& port) {
  const std::string from = ":666", to = ":" + port;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Puts "NAME=value" into the process environment (under its lock).
void PutEnv(const std::string& entry) {
  size_t eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) return;
  KT7SetEnvironment(entry.substr(0, eq), entry.c_str() + eq + 1);
}

void SetOption(QVNSysTrace* trace, DWORD option, const char* name, void* buffer, DWORD size) {
  if (!InternetSetOptionA(nullptr, option, buffer, size) && trace)
    trace->Warning("[%08u]\tQVNCommunicationHubSetProxy (InternetSetOption %s Error 0x%x)", 0u, name,
                   static_cast<unsigned>(GetLastError()));
}

}  // namespace

int GetQVNCommunicationHubPort() {
  static const int port = [] {
    int v = 0;
    if (!HubSetting(&v)) return 0;
    if (v == 1) return QVNSysNetstatInfo::GetLocalFreePort();
    // Below 1025 the hub is off; so it is above the last TCP port.
    if (v < 1025 || v > 65535) return 0;
    return v;
  }();
  return port;
}

bool IsQVNCommunicationHubOn() { return GetQVNCommunicationHubPort() != 0; }

HRESULT QVNCommunicationHubLaunch(ZEPUnicodeString* launcher) {
  int port = GetQVNCommunicationHubPort();
  if (port == 0) return E_FAIL;
  const std::string portText = std::to_string(port);

  // An argument vector, never a shell: the launcher's name is one argument
  // whatever it holds.
  std::vector<std::string> argv;
  argv.push_back(launcher ? launcher->GetUTF8() : std::string(kDefaultLauncher));
  argv.push_back("-Port=" + portText);
  argv.push_back("-LoginWithUI");
  static int launcherPid = 0;  // the hub lives as long as the process
  QVNSysTrace* trace = nullptr;
  GetHttpTrace(&trace);
  DWORD rc = KT7StartProcess(argv, false, &launcherPid, nullptr);
  if (trace) {
    trace->Info("[%08u]\tQVNCommunicationHubLaunch (Port <%d>, Start 0x%x)", 0u, port, static_cast<unsigned>(rc));
  }
  QVNSysTraceDestroy__(trace);

  // A few immediate attempts; whether the hub answers changes nothing.
  {
    ZEPSockets probe(-1, nullptr);
    for (int attempt = 0; attempt < 3; ++attempt)
      if (probe.Connect(port, "localhost") == 0) break;
    probe.Close();
  }

  SetQVNCommunicationHubEnv(ZEPUnicodeString(portText));
  return S_OK;
}

HRESULT StartQVNCommunicationHub(ZEPUnicodeString* launcher) {
  static const HRESULT result = QVNCommunicationHubLaunch(launcher);
  (void)result;
  return S_OK;
}

HRESULT QVNCommunicationHubSetProxy(const ZEPUnicodeString& portText) {
  if (!IsQVNCommunicationHubOn()) return S_OK;
  const std::string port = portText.IsEmpty() ? std::to_string(GetQVNCommunicationHubPort()) : portText.GetUTF8();

  PutEnv(Substitute("http_proxy=http=http://127.0.0.1:666", port));
  const std::string typed = Substitute("ZEPHTTP_TYPE_PROXY=http=http://127.0.0.1:666;https=http://127.0.0.1:666", port);
  PutEnv(typed);
  std::string list = typed.substr(typed.find('=') + 1);

  QVNSysTrace* trace = nullptr;
  GetHttpTrace(&trace);
  std::string bypass = "local";
  INTERNET_PER_CONN_OPTIONA options[3];
  options[0].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[0].Value.pszValue = list.data();
  options[1].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].Value.dwValue = PROXY_TYPE_PROXY;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = bypass.data();
  INTERNET_PER_CONN_OPTION_LISTA perConn;
  perConn.dwSize = sizeof perConn;
  perConn.pszConnection = nullptr;  // the default (LAN) connection
  perConn.dwOptionCount = 3;
  perConn.dwOptionError = 0;
  perConn.pOptions = options;
  SetOption(trace, INTERNET_OPTION_PER_CONNECTION_OPTION, "INTERNET_OPTION_PER_CONNECTION_OPTION", &perConn,
            sizeof perConn);
  SetOption(trace, INTERNET_OPTION_SETTINGS_CHANGED, "INTERNET_OPTION_SETTINGS_CHANGED", nullptr, 0);
  SetOption(trace, INTERNET_OPTION_PROXY_SETTINGS_CHANGED, "INTERNET_OPTION_PROXY_SETTINGS_CHANGED", nullptr, 0);
  SetOption(trace, INTERNET_OPTION_REFRESH, "INTERNET_OPTION_REFRESH", nullptr, 0);
  QVNSysTraceDestroy__(trace);

  PutEnv("DisableZepHttpClientFirstRequest=1");
  return S_OK;
}

HRESULT SetQVNCommunicationHubEnv(const ZEPUnicodeString& port) {
  static const HRESULT result = QVNCommunicationHubSetProxy(port);
  (void)result;
  return S_OK;
}
