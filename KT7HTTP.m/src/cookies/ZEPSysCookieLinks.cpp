// Where the cookie store meets the rest of the HTTP stack: the hub, the
// one-time WinInet set-up, the ticket-cookie check and the WinInet handle
// clean-up.
#include "QVNSysTrace.h"
#include "ZEPHttpCaches.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpToolsInternal.h"
#include "ZEPSysCookieInternal.h"

bool ZEPSysCookieHubIsOn() { return IsQVNCommunicationHubOn(); }

void ZEPSysCookieToolsInitOnce(void* trace) { ZEPHttpToolsInitOnce(trace); }

// The sign-on services that tell whether a ticket is still valid are not
// part of this library yet: no ticket cookie is protected.
bool ZEPSysCookieTicketIsProtected(const char*) { return false; }

// The hub's cookie services ("/QVHub/GetCookie", "/QVHub/BurnCookie") need
// the HTTP client objects, which are not part of this library yet: while
// the hub is on, look-ups and the clearing answer E_NOTIMPL.
HRESULT ZEPSysCookieHubGet(const char*, const char*, char** out, unsigned long) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT ZEPSysCookieHubBurn() { return E_NOTIMPL; }

void ZEPSysCookieCloseWinInetHandles() {
  QVNSysCleanAllconnection();
  QVNSysCleanAllSession();
  QVNSysCleanAllHdlSessionConnection();
  InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
}
