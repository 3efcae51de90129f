// Where the cookie store meets the rest of the HTTP stack: the hub, the
// one-time WinInet set-up, the ticket-cookie check and the WinInet handle
// clean-up.
#include <cstdlib>
#include <cstring>
#include <string>

#include "KT7WinInet.h"
#include "QVNSysCASValidity.h"
#include "QVNSysTrace.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpCaches.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpToolsInternal.h"
#include "ZEPSysCookieInternal.h"

bool ZEPSysCookieHubIsOn() { return IsQVNCommunicationHubOn(); }

void ZEPSysCookieToolsInitOnce(void* trace) { ZEPHttpToolsInitOnce(trace); }

// A ticket-granting cookie is left alone while the hub's interactive login
// owns the sign-on, or while the sign-on it belongs to is still valid:
// replacing it would sign the user off behind their back.
bool ZEPSysCookieTicketIsProtected(const char* url) {
  if (QVNBwkGetArg("LoginWithUI") >= 0) return true;
  ZEPUnicodeString user, email;
  char* body = nullptr;
  HRESULT hr = CheckIfCASValidFromCASUrl(ZEPUnicodeString(url), user, email, body, 0);
  free(body);
  return hr >= 0;
}

namespace {

// One GET of a hub service; the body in *body (null when none).
int HubGet(const std::string& url, char** body) {
  *body = nullptr;
  ZEPHttpClient client(nullptr, 1, 1);
  int length = 0;
  return client.Get(url.c_str(), INTERNET_FLAG_KEEP_CONNECTION, body, &length, nullptr);
}

// The hub's URL takes the caller's texts as they stand; a line break or a
// blank in them would end the request line and let the text add headers of
// its own.
bool FitsRequestLine(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p <= ' ' || *p == 0x7F) return false;
  return true;
}

}  // namespace

HRESULT ZEPSysCookieHubGet(const char* url, const char* name, char** out, unsigned long flags) {
  *out = nullptr;
  if (!FitsRequestLine(url) || (name && !FitsRequestLine(name))) return E_INVALIDARG;
  std::string request = "http://127.0.0.1:" + std::to_string(GetQVNCommunicationHubPort()) + "/QVHub/GetCookie?Url=";
  request += url;
  if (name) {
    request += "&Params=";
    request += name;
  }
  // The hub reads the flags as one character whose code is their low byte.
  if (flags) {
    request += "&Flags=";
    request += static_cast<char>(flags & 0xFF);
  }
  char* body = nullptr;
  int hr = HubGet(request, &body);
  if (hr != 0) {
    free(body);
    return hr;
  }
  if (!body) return E_FAIL;
  HRESULT result = static_cast<HRESULT>(strtol(body, nullptr, 10));
  if (const char* nl = strchr(body, '\n')) {
    if (nl[1]) {
      *out = strdup(nl + 1);
      if (!*out) result = E_OUTOFMEMORY;
    }
  }
  free(body);
  return result;
}

HRESULT ZEPSysCookieHubBurn() {
  char* body = nullptr;
  int hr = HubGet("http://localhost:" + std::to_string(GetQVNCommunicationHubPort()) + "/QVHub/BurnCookie", &body);
  if (hr != 0) {
    free(body);
    return hr;
  }
  if (!body) return E_FAIL;
  HRESULT result = static_cast<HRESULT>(strtol(body, nullptr, 10));
  free(body);
  return result;
}

void ZEPSysCookieCloseWinInetHandles() {
  QVNSysCleanAllconnection();
  QVNSysCleanAllSession();
  QVNSysCleanAllHdlSessionConnection();
  InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
}
