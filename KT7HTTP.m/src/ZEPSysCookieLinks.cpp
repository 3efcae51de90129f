// Where the cookie store meets the rest of the HTTP stack: the hub, the
// one-time WinInet set-up, the ticket-cookie check and the WinInet handle
// clean-up.
#include "QVNSysTrace.h"
#include "ZEPHttpCaches.h"
#include "ZEPSysCookieInternal.h"

// The hub routing is not part of this library yet: the hub counts as off,
// so the store always serves the process itself.
bool ZEPSysCookieHubIsOn() { return false; }

// The one-time WinInet set-up comes with the environment tools; nothing to
// do before them.
void ZEPSysCookieToolsInitOnce(void*) {}

// The sign-on services that tell whether a ticket is still valid are not
// part of this library yet: no ticket cookie is protected.
bool ZEPSysCookieTicketIsProtected(const char*) { return false; }

// The hub's cookie services are reached only while the hub is on.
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
