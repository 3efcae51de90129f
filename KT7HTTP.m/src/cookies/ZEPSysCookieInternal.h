#pragma once
// Records and helpers of the cookie store, shared by its source files and
// its tests.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"

// One cookie. Every text is a heap block owned by the record (free()).
struct ZEPHttpCookie {
  unsigned int hash;  // domain key (31 bits); first field: the table's hash
  int version;        // the "version" attribute, 1 when absent
  int nameLength, valueLength, pathLength, domainLength;
  char* url;   // origin plus path, or the request URL; null when imported
  char* text;  // the cookie as received from its name on, attribute names lower case
  char* name;
  char* value;   // null for a cookie without value
  char* path;    // always ends with '/'
  char* domain;  // lower case, may begin with '.'
  uint8_t secure;
  uint8_t httpOnly;
  ZEPHttpCookie* next;  // chains the records of one cache import
};

// Frees the six texts; with bit 0 of `flags` also the record.
KT7_TEST_API void ZEPHttpCookieDelete(ZEPHttpCookie* cookie, int flags);
// 1 when both name the same cookie (domain text, path, name), else 0.
KT7_TEST_API int ZEPHttpCookieCompare(const void* a, const void* b);
// The key of a domain text; a leading '.' is skipped.
KT7_TEST_API unsigned int ZEPHttpCookieDomainKey(const char* domain);

// Copies WinInet's cookies for one URL prefix into the store. 0, or
// E_OUTOFMEMORY.
KT7_TEST_API HRESULT ZEPSysGetOSCookie(const char* prefix, unsigned long flags);

// Reads an expiry date ("Wed, 09 Jun 2021 10:18:14 GMT", hyphens allowed
// between the date fields). True with the time in seconds since 1970 (UTC)
// when the text reads as a date.
KT7_TEST_API bool ZEPHttpCookieParseExpiry(const char* text, int64_t* when);

// ---- links to the rest of the HTTP stack -----------------------------------
// True while the local communication hub routes the process's traffic.
bool ZEPSysCookieHubIsOn();
// The one-time WinInet set-up of the HTTP stack.
void ZEPSysCookieToolsInitOnce(void* trace);
// Ticket-cookie check before a "CASTGC" cookie is replaced: true when the
// cookie must be left as it is (the call then stores nothing).
bool ZEPSysCookieTicketIsProtected(const char* url);
// The hub's cookie services.
HRESULT ZEPSysCookieHubGet(const char* url, const char* name, char** out, unsigned long flags);
HRESULT ZEPSysCookieHubBurn();
// Closes the cached WinInet handles and ends WinInet's browser session.
void ZEPSysCookieCloseWinInetHandles();
