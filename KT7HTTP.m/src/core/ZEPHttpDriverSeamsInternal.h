#pragma once
// Links of the driver core to the services of the HTTP stack built beside
// it: the exit mode, the communication hub, the pool size and the user
// agent of the environment tools, the header-name lower-casing, the
// one-time WinInet set-up, the cookie store and the socket transports.
//
// Each link is one small inline function, so that the driver code names a
// single place for each service it relies on.
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPBaseSock.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpToolsInternal.h"
#include "ZEPSysCookie.h"

class QVNSysTrace;

static inline bool ZEPHttpLinkIsInExit() { return ZEPHttpIsInExit(); }

static inline bool ZEPHttpLinkIsHubOn() { return IsQVNCommunicationHubOn(); }

// Size of each worker pool (QVNSysMaxHTTPConnectionNumber in 1..32, else 16).
static inline int ZEPHttpLinkPoolSize() { return GetZEPHttpPoolSize(); }

// A heap copy of the process's driver user agent (the caller frees it);
// null when out of memory.
static inline char* ZEPHttpLinkUserAgentCopy(char type, QVNSysTrace* trace, unsigned int id) {
  return ZEPHttpUserAgentCached(true, type, trace, id);
}

// Lower-cases, in place, every header name of a raw response block.
static inline void ZEPHttpLinkLowerHeaderNames(char* block) {
  if (block) ZEPHttpLowerHeaderNames(block);
}

static inline int ZEPHttpLinkToolsInitOnce(QVNSysTrace* trace) { return ZEPHttpToolsInitOnce(trace); }

static inline int ZEPHttpLinkSetCookie(const char* url, const char* text, int flags) {
  return ZEPSysSetCookie(url, text, flags);
}
static inline int ZEPHttpLinkGetCookie(const char* url, const char* name, char** out, unsigned long flags) {
  return ZEPSysGetCookie(url, name, out, flags);
}

// Transport objects of the socket drivers, deleted through their virtual
// destructor; the Content-Length found by a header query becomes the
// transport's expected body length.
static inline void ZEPHttpLinkDeleteTransport(ZEPBaseSock* t) { delete t; }
static inline void ZEPHttpLinkSetBodyLength(ZEPBaseSock* t, LONGLONG length) {
  if (t) t->SetBodyType(length);
}
