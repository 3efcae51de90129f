#pragma once
// Links of the driver core to services of the HTTP stack that are built
// beside it: the exit mode, the communication hub, the pool size and the
// user agent of the environment tools, the header-name lower-casing, the
// one-time WinInet set-up, the cookie store and the socket transports.
//
// Each link is one small inline function, so that the driver code calls a
// single name whatever stands behind it. Where the service is not part of
// the library yet, the link gives the neutral answer described at the
// function (no exit mode, hub off, nothing stored...).
#include <cstdlib>
#include <cstring>

#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPBwkSystem.h"
#include "ZEPUnicodeString.h"

class QVNSysTrace;
class ZEPBaseSock;

// Exit mode: every request is refused as offline once the host entered it.
// Not wired yet: never in exit mode.
static inline bool ZEPHttpLinkIsInExit() { return false; }

// Communication hub: not wired yet: off.
static inline bool ZEPHttpLinkIsHubOn() { return false; }

// Size of each worker pool: QVNSysMaxHTTPConnectionNumber when its decimal
// value lies in 1..32, else 16. Read once per process.
static inline int ZEPHttpLinkPoolSize() {
  static const int size = [] {
    ZEPUnicodeString value;
    if (!QVNGetEnvInt("QVNSysMaxHTTPConnectionNumber", value)) return 16;
    int n = atoi(value.GetUTF8().c_str());
    return (n >= 1 && n <= 32) ? n : 16;
  }();
  return size;
}

// A heap copy of the library's default user agent for a driver kind (the
// caller frees it); null when out of memory.
static inline char* ZEPHttpLinkUserAgentCopy(char type, QVNSysTrace*, unsigned int) {
  const char* text = type == 'D' || type == 's' ? "ZEPRA HTTP CLIENT v3.0-QV_C"
                     : type == 'A'              ? "ZEPRA HTTP CLIENT v3.0-QV_MS"
                                                : "ZEPRA HTTP CLIENT v3.0-QV_Other";
  return strdup(text);
}

// Lower-cases, in place, every header name of a raw response block (the
// status line stays as it is).
static inline void ZEPHttpLinkLowerHeaderNames(char* block) {
  if (!block) return;
  char* p = strchr(block, '\n');
  while (p) {
    ++p;
    char* colon = p;
    while (*colon && *colon != ':' && *colon != '\n') ++colon;
    if (*colon != ':') break;
    for (char* c = p; c < colon; ++c)
      if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    p = strchr(colon, '\n');
  }
}

// One-time WinInet set-up of the environment tools. Not wired yet.
static inline int ZEPHttpLinkToolsInitOnce(QVNSysTrace*) { return 0; }

// Cookie store: every "Set-Cookie" of an answer is handed to it (flags
// ZEPSYS_COOKIE_* of ZEPSysCookie.h). Look-ups are not wired yet: nothing is
// found.
#include "ZEPSysCookie.h"
static inline int ZEPHttpLinkSetCookie(const char* url, const char* text, int flags) {
  return static_cast<int>(ZEPSysSetCookie(url, text, flags));
}
static inline int ZEPHttpLinkGetCookie(const char*, const char*, char** out, unsigned long) {
  if (out) *out = nullptr;
  return static_cast<int>(0x80070103u);
}

// Transport objects of the socket drivers, deleted through their virtual
// destructor; the Content-Length found by a header query is passed on as
// the expected body length.
#if __has_include("ZEPBaseSock.h")
#include "ZEPBaseSock.h"
static inline void ZEPHttpLinkDeleteTransport(ZEPBaseSock* t) { delete t; }
static inline void ZEPHttpLinkSetBodyLength(ZEPBaseSock* t, LONGLONG length) {
  if (t) t->SetBodyType(length);
}
#else
static inline void ZEPHttpLinkDeleteTransport(ZEPBaseSock*) {}
static inline void ZEPHttpLinkSetBodyLength(ZEPBaseSock*, LONGLONG) {}
#endif
