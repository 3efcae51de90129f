#pragma once
// The small services around a CAS sign-on: the one-call login, the CAS
// server URL of the process, whether the sign-on is still valid, the
// ticket-granting cookie "CASTGC", logout, transient tickets, and the tools
// callers use on CAS answers.
#include "KT7Export.h"
#include "KT7WinTypes.h"

class ZEPHttpClient;

// True when the client's last answer came from the login service (it holds
// the "X-QV-IAM-VERSION" header): the caller asked for a resource and was
// sent to sign on instead. False when the header is absent.
KT7_API bool IsRedirectedForLogin(ZEPHttpClient& client);
