#pragma once
// Whether the sign-on with a CAS server is still valid, asked of the server
// itself. The cookie store asks it before it replaces a stored
// ticket-granting cookie "CASTGC", so it lives with the HTTP stack; the
// sign-on services build on it.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinTypes.h"
#include "ZEPUnicodeString.h"

// The sign-on is no longer valid: no ticket-granting cookie is held.
#define QVN_E_SIGNON_EXPIRED static_cast<HRESULT>(0x803D0022u)

// GETs casUrl + "api/authenticated/user/me" ("/" put between when needed)
// with 3-second time-outs and asks the cookie store whether a "CASTGC"
// cookie is held for it. Results:
//   0           the server answered 200 and a "CASTGC" cookie is held;
//   0x803D0022  no "CASTGC" cookie is held (user and e-mail are filled all
//               the same when the server answered 200);
//   E_FAIL      a cookie is held but the server did not confirm, or the URL
//               is empty (nothing is sent).
// user and email are emptied first and filled from the 200 answer's JSON.
// With keepBody 1 the answer body (or null) is handed over in body, to be
// released with free; with any other value body is set to null.
KT7_API HRESULT CheckIfCASValidFromCASUrl(ZEPUnicodeString casUrl, ZEPUnicodeString& user, ZEPUnicodeString& email,
                                          char*& body, uint32_t keepBody);

// The value after the first occurrence of keyPrefix (for instance
// "\"username\":\"") in text, up to the next double quote, read as UTF-8.
// 0 with value set; E_FAIL with value emptied when no closing quote
// follows; E_FAIL with value unchanged when the prefix is absent or text is
// null.
KT7_API HRESULT GetValueFromCAS(const char* text, ZEPUnicodeString keyPrefix, ZEPUnicodeString& value);
