#pragma once
// The small services around a CAS sign-on: the one-call login, the CAS
// server URL of the process, whether the sign-on is still valid, the
// ticket-granting cookie "CASTGC", logout, transient tickets, and the tools
// callers use on CAS answers.
//
// Ticket values (service tickets, login tickets, "CASTGC") and passwords
// never appear in a trace line or a written file: lines show lengths, and
// files show a mask in place of a "CASTGC" value.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinTypes.h"
#include "QVNSysCASValidity.h"
#include "ZEPUnicodeString.h"

class ZEPHttpClient;

// The ticket-granting cookie had no source: no CAS URL for the process
// (SEC_E_UNKNOWN_CREDENTIALS), or neither the cookie store nor the process
// argument "Cas" holds it (SEC_E_NO_CREDENTIALS).
#define QVN_E_CAS_UNKNOWN_CREDENTIALS static_cast<HRESULT>(0x8009030Du)
#define QVN_E_CAS_NO_CREDENTIALS static_cast<HRESULT>(0x8009030Eu)

// ---- sign-on ----------------------------------------------------------------
// Signs on at a CAS login page in one call: GET loginUrl (redirects
// followed), then, unless the page already proves the sign-on, POST the
// login form with the login ticket the page holds. One call at a time in
// the process. stopText (null: "You have successfully logged into the
// Central Authentication Service") is the text whose presence in the page
// proves the sign-on. Form values are percent-encoded. 0 on success;
// E_INVALIDARG without URL, user or password; E_FAIL when the page holds no
// login ticket or the first GET failed with a body; 0x80070005 when the
// server set no "CASTGC" cookie.
KT7_API HRESULT QVNSysCASLogin(const char* loginUrl, const char* user, const char* password, const char* stopText);
// The same with texts; an empty text counts as none.
KT7_API HRESULT QVNSysCASLoginUnicode(ZEPUnicodeString& loginUrl, ZEPUnicodeString& user, ZEPUnicodeString& password,
                                      ZEPUnicodeString& stopText);
// The older server's entry points: the first is QVNSysCASLoginUnicode, the
// other two do nothing and return 0.
KT7_API HRESULT QVNSysQuorixLoginUnicode(ZEPUnicodeString& loginUrl, ZEPUnicodeString& user, ZEPUnicodeString& password,
                                         ZEPUnicodeString& stopText);
KT7_API HRESULT QVNSysQuorixLogin(const char* loginUrl, const char* user, const char* password, const char* stopText);
KT7_API HRESULT QVNSysQuorixLogout(ZEPUnicodeString url);
// GETs url + "/logout" (no redirect followed); the GET's result.
KT7_API HRESULT QVNSysCASLogout(ZEPUnicodeString url);

// ---- CAS URL and ticket-granting cookie --------------------------------------
// The CAS server URL of the process: the environment variable
// TQUILLOER_CAS_URL, read at every call, with "/" appended when missing. A
// new copy the caller frees with free; null when unset or shorter than 8
// characters.
KT7_API char* QVNSysGetCASUrl();
// The CAS URL (taken once per process, at the first call) and the
// "CASTGC" cookie held for it, from the cookie store or else from the
// process argument "Cas". 0, QVN_E_CAS_UNKNOWN_CREDENTIALS (no CAS URL,
// nothing written) or QVN_E_CAS_NO_CREDENTIALS.
KT7_API HRESULT QVNGetCASTGC(ZEPUnicodeString& casUrl, ZEPUnicodeString& cookie);
// Puts a ticket-granting cookie for url into the cookie store, unwrapped
// from double quotes (or from backslash-escaped quotes), for url's host and
// marked Secure. E_INVALIDARG for a cookie text that is empty or too short
// to unwrap; the URL-cracking or cookie-store result otherwise.
KT7_API HRESULT QVNBuildCASTGC(ZEPUnicodeString url, ZEPUnicodeString cookie);
KT7_API HRESULT QVNBuildCASTGC(ZEPBwkUnicodeString url, ZEPBwkUnicodeString cookie);

// ---- validity ------------------------------------------------------------------
// CheckIfCASValidFromCASUrl (see QVNSysCASValidity.h) for the CAS URL of
// the process (an empty URL when it has none).
KT7_API HRESULT CheckIfCASValidV2(ZEPUnicodeString& user, ZEPUnicodeString& email, char*& body, uint32_t keepBody);
// True when the sign-on with the process's CAS server is still valid.
KT7_API bool CheckIfCASValid();
// GETs a transient-ticket URL (redirects followed): 0 when it answers 200,
// 0x803D0022 for any other status, the client's result when it fails.
KT7_API HRESULT QVNSysValidateTransient(const ZEPUnicodeString& url);

// ---- tools for callers ------------------------------------------------------------
// True when the client's last answer came from the login service (it holds
// the "X-QV-IAM-VERSION" header): the caller asked for a resource and was
// sent to sign on instead. False when the header is absent.
KT7_API bool IsRedirectedForLogin(ZEPHttpClient& client);

// For a test tool that replays sessions: when YUX_KOZ_JSESSION_DIR names a
// folder (read once per process), writes <pid>_<counter>_<tag>_URL.txt
// with url and <pid>_<counter>_<tag>_COOKIES.txt with the cookies the store
// holds for url (one a line, the "CASTGC" value masked), each a new file
// readable by its owner only. 0 when nothing is to be written; the
// cookie-store result when it holds no cookie for url; E_FAIL when a file
// cannot be written.
KT7_CAPI HRESULT SavCookies(const char* tag, const char* url);
KT7_CAPI HRESULT SavCookiesUnicode(ZEPUnicodeString tag, const char* url);
