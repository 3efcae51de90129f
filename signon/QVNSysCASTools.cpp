// The CAS URL of the process, the ticket-granting cookie, validity,
// logout, transient tickets and the login-page test.
#include "QVNSysCASTools.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KT7WinBase.h"
#include "KT7WinError.h"
#include "KT7WinInet.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpClient.h"
#include "ZEPSysCookie.h"
#include "ZEPSysUrlTools.h"

namespace {
// The identity service names itself in every answer it sends; the name is
// asked for with its colon, as a custom header query.
const char kIamVersionHeader[] = "X-QV-IAM-VERSION:";
const unsigned kCustomQuery = 65535;
const DWORD kNoRedirect = INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_AUTO_REDIRECT;

std::string WithSlash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

// The status code of the client's last answer as text; empty when unread.
std::string StatusText(ZEPHttpClient& client) {
  char* text = nullptr;
  LONGLONG length = 0;
  std::string out;
  if (client.GetResponseHeaders(&text, &length, nullptr, HTTP_QUERY_STATUS_CODE, nullptr) == 0 && text) out = text;
  free(text);
  return out;
}

}  // namespace

bool IsRedirectedForLogin(ZEPHttpClient& client) {
  char* value = nullptr;
  LONGLONG length = 0;
  int hr = client.GetResponseHeaders(&value, &length, nullptr, kCustomQuery, kIamVersionHeader);
  bool found = hr >= 0 || value != nullptr;
  free(value);
  return found;
}

char* QVNSysGetCASUrl() {
  std::string value;
  if (!KT7GetEnvironment("TQUILLOER_CAS_URL", &value) || value.size() < 8) return nullptr;
  return strdup(WithSlash(value).c_str());
}

HRESULT QVNGetCASTGC(ZEPUnicodeString& casUrl, ZEPUnicodeString& cookie) {
  // Taken once: the CAS server of a process does not move while it runs.
  static std::once_flag once;
  static char* cached = nullptr;
  std::call_once(once, [] { cached = QVNSysGetCASUrl(); });
  if (!cached) return QVN_E_CAS_UNKNOWN_CREDENTIALS;
  casUrl = ZEPUnicodeString(cached);
  char* found = nullptr;
  if (ZEPSysGetCookie(cached, "CASTGC", &found, 0) >= 0 && found) {
    cookie = ZEPUnicodeString(found);
    free(found);
    return S_OK;
  }
  free(found);
  ZEPUnicodeString argument;
  if (QVNBwkGetArg("Cas", argument) == S_OK) {
    cookie = argument;
    return S_OK;
  }
  return QVN_E_CAS_NO_CREDENTIALS;
}

HRESULT QVNBuildCASTGC(ZEPUnicodeString url, ZEPUnicodeString cookie) {
  if (cookie.IsEmpty()) return E_INVALIDARG;
  std::string text = cookie.GetUTF8();
  // Unwrapping takes two characters off each end of an escaped text: one
  // shorter than that has nothing inside to store.
  if (text[0] == '\\' && text.size() < 4) return E_INVALIDARG;
  if (text[0] == '"' && text.size() < 2) return E_INVALIDARG;
  std::string u = url.GetUTF8();
  // Scheme and host located inside the text itself, whatever their length.
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = 1;
  parts.dwHostNameLength = 1;
  HRESULT hr = ZEPSysCrackUrl(u.c_str(), static_cast<DWORD>(u.size()), 0, &parts);
  if (hr < 0) return hr;
  std::string host = parts.lpszHostName ? std::string(parts.lpszHostName, parts.dwHostNameLength) : std::string();
  std::string cookieUrl = WithSlash(u);
  if (text[0] == '"')
    text = text.substr(1, text.size() - 2);
  else if (text[0] == '\\')
    text = text.substr(2, text.size() - 4);
  std::string line = text + "; Domain=" + host + "; Secure";
  return ZEPSysSetCookie(cookieUrl.c_str(), line.c_str(), 0);
}

HRESULT QVNBuildCASTGC(ZEPBwkUnicodeString url, ZEPBwkUnicodeString cookie) {
  ZEPUnicodeString u, c;
  QVN::Copy(u, url);
  QVN::Copy(c, cookie);
  return QVNBuildCASTGC(u, c);
}

HRESULT CheckIfCASValidV2(ZEPUnicodeString& user, ZEPUnicodeString& email, char*& body, uint32_t keepBody) {
  char* url = QVNSysGetCASUrl();
  ZEPUnicodeString casUrl(url);
  free(url);
  return CheckIfCASValidFromCASUrl(casUrl, user, email, body, keepBody);
}

bool CheckIfCASValid() {
  ZEPUnicodeString user, email;
  char* body = nullptr;
  HRESULT hr = CheckIfCASValidV2(user, email, body, 0);
  free(body);
  return hr >= 0;
}

HRESULT QVNSysValidateTransient(const ZEPUnicodeString& url) {
  ZEPHttpClient client(nullptr, 1, 1);
  std::string u = url.GetUTF8();
  int hr = client.Get(u.c_str(), INTERNET_FLAG_KEEP_CONNECTION, nullptr);
  if (hr < 0) return hr;
  return StatusText(client) == "200" ? S_OK : QVN_E_SIGNON_EXPIRED;
}

HRESULT QVNSysCASLogout(ZEPUnicodeString url) {
  std::string u = WithSlash(url.GetUTF8()) + "logout";
  ZEPHttpClient client(nullptr, 1, 1);
  char* body = nullptr;
  int length = 0;
  int hr = client.Get(u.c_str(), kNoRedirect, &body, &length, nullptr);
  free(body);
  return hr;
}
