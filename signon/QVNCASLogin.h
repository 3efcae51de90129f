#pragma once
// The step-by-step CAS login of a protected web service, with the error
// record that tells the calling application which step failed, so that it
// can show a translated message.
#include "KT7Export.h"
#include "KT7WinTypes.h"

class ZEPHttpClient;

// Catalog, key and up to three parameters of a failed sign-on step. Each
// text is null or a copy the record owns. Not thread-safe.
class KT7_API QVNCASLoginError {
 public:
  QVNCASLoginError();
  ~QVNCASLoginError();
  QVNCASLoginError(const QVNCASLoginError& other);
  QVNCASLoginError& operator=(const QVNCASLoginError& other);

  // Each non-null argument replaces its field with a copy; a null argument
  // leaves its field as it is.
  void setError(const char* catalog, const char* key, const char* param1, const char* param2, const char* param3);
  const char* getCatalog() const { return _Catalog; }
  const char* getKey() const { return _Key; }
  const char* getParam1() const { return _Param1; }
  const char* getParam2() const { return _Param2; }
  const char* getParam3() const { return _Param3; }

 private:
  char* _Catalog;
  char* _Key;
  char* _Param1;
  char* _Param2;
  char* _Param3;
};

// The catalog of every record the sign-on fills.
#define QVN_CAS_LOGIN_CATALOG "ZEPPLMxProviderLoginMsg"

// Maps a failed HTTP result of the caller's own request into a record: the
// results -404, -408 and -503 give "CASLogon_SERVICE_NOT_FOUND",
// "CASLogon_SERVICE_TIMEOUT" or "CASLogon_SERVICE_UNAVAILABLE" (returns 0,
// needs a record); any other result gives "ERR_<step>_FAILED" (returns 1,
// needs a record and a step). param1, when given, goes with the key. E_FAIL
// when nothing was filled. The client is not consulted.
KT7_API HRESULT QVNAnalyzeHttpResponseStatusError(int& result, ZEPHttpClient& client, QVNCASLoginError* error,
                                                  const char* param1, const char* step);

// Signs on to a CAS-protected service, one request at a time, following
// every redirect by hand: the service's redirect to the CAS server (which
// must lie under expectedCasUrl when one is given: same scheme, host and
// port, path below it), a login ticket, the credentials (percent-encoded),
// and the service ticket presented to the service. A redirect back is
// accepted only under the normalised service URL (followed by the end of
// the text or one of "/?#&").
//   serviceSuffix    appended to the normalised service URL (may be null);
//   user, password   required unless ticketCookie points to a non-empty
//                    text, which declares that the cookie store already
//                    holds the CAS server's ticket-granting cookie;
//   stopText         proves the login in the service's last answer (null:
//                    "You have successfully logged into the Central
//                    Authentication Service");
//   error            filled for a failed step (may be null);
//   ticketCookie     out: when the credentials answer sets "CASTGC", a new
//                    copy of that whole "Set-Cookie" value (free it). The
//                    text it pointed to before stays the caller's and is
//                    never freed here;
//   verbose          0 silent; other values print each request and answer
//                    on standard output (1: elapsed times, 2: cookies, 3:
//                    bodies), cookie values and tickets masked.
// 0 on success; E_INVALIDARG for missing arguments or a service URL that
// is not http(s); the negative result of the first request unchanged;
// 0x80070005 when the service's last answer lacks the stop text; E_FAIL
// otherwise.
KT7_API HRESULT QVNCASLogin(const char* expectedCasUrl, const char* serviceUrl, const char* serviceSuffix,
                            const char* user, const char* password, const char* stopText, QVNCASLoginError* error,
                            char** ticketCookie, int verbose);
