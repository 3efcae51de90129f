#pragma once
// Login tickets and the security context of the suite's server.
//
// QVNSysGetLoginTicket signs on at the CAS login URL, then does what
// QVNSysGetLoginTicketAuth does: it opens the server session with a GET of
// server + "/?tenant=" + tenant, records the security context and the server
// URL as the process arguments "Ctx" and "Url" when they are not given,
// selects the context (QVNSysSetSecurityContext), and asks
// server + "/ticket/get?tenant=" + tenant + "&runasctx=" + context for the
// ticket: the text between the first "<ticket>" of the answer and the first
// "</ticket>" after it (empty when either is missing). An empty tenant is
// "OnPremise". Query values are percent-encoded (plain values unchanged).
// The result is that of the answer's last read (1 at its end) or the first
// failure; a failed sign-on gives E_FAIL with the error text
// "Error: CAS Authentication failed". Tickets never go into a trace.
//
// QVNSysSetSecurityContext posts "Role=<role>&Organization=<org>&Project=
// <project>" (from the "Ctx" argument "role.org.project"; a context without
// "." is the role alone) to Url + "common/wvkSecurityContextSelectionProcess.jsp"
// (with "?tenant=<tenant>&preferred=true" when a tenant is given): 0 when
// the post went through, E_FAIL without "Ctx" or "Url" or when it failed.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPUnicodeString.h"

KT7_API HRESULT QVNSysGetLoginTicket(const ZEPUnicodeString& casLoginUrl, const ZEPUnicodeString& serverUrl,
                                     const ZEPUnicodeString& user, const ZEPUnicodeString& password,
                                     const ZEPUnicodeString& securityContext, const ZEPUnicodeString& tenant,
                                     ZEPUnicodeString& ticket, ZEPUnicodeString& errorText,
                                     ZEPUnicodeString& secondText);
// `user` is not read.
KT7_API HRESULT QVNSysGetLoginTicketAuth(const ZEPUnicodeString& serverUrl, const ZEPUnicodeString& user,
                                         const ZEPUnicodeString& securityContext, const ZEPUnicodeString& tenant,
                                         ZEPUnicodeString& ticket, ZEPUnicodeString& errorText,
                                         ZEPUnicodeString& secondText);
// `tenant` may be null; `unused` is not read.
KT7_API HRESULT QVNSysSetSecurityContext(const char* tenant, int32_t unused);
