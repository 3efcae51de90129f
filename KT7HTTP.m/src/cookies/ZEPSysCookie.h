#pragma once
// The process-wide cookie store of the HTTP stack.
//
// Every client and driver of the process shares it: the drivers hand it
// each "Set-Cookie" header they receive, the socket drivers ask it for the
// "Cookie" header of each request, and the sign-on services keep the
// ticket-granting cookie "CASTGC" in it. It keeps WinInet's own cookie
// store in step: cookies it accepts are copied into WinInet, and before a
// look-up it copies WinInet's cookies for the URL into itself. On the
// first cookie it is given it imports, once per process, the cookies of
// that URL's host from the WinInet cookie cache. While the local
// communication hub is on, the store is not used: look-ups and the clearing
// go to the hub.
//
// Cookie values never appear in the "COOKIE" trace; lines show names,
// lengths, paths, domains and flags, and URLs without user information or
// query.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"

// Flags of ZEPSysSetCookie.
#define ZEPSYS_COOKIE_NO_WININET 0x1     // do not copy to WinInet, no CASTGC check
#define ZEPSYS_COOKIE_NO_PROTECTION 0x2  // no CASTGC check
#define ZEPSYS_COOKIE_HTTPONLY 0x2000    // copy to WinInet as HttpOnly

// Flags of ZEPSysGetCookie.
#define ZEPSYS_COOKIE_HEADER 0x1        // "Cookie: " in front, no paths
#define ZEPSYS_COOKIE_ONE_PER_LINE 0x2  // one "Cookie: " line per cookie
#define ZEPSYS_COOKIE_NO_COPY_IN 0x4    // do not copy WinInet's cookies in first

// Stores the cookies of `text` (one or more, CRLF-separated, each with an
// optional "Set-Cookie: " in front) received for `url`. Returns 0 or a
// negative HRESULT: E_INVALIDARG for a null argument; E_FAIL for a URL
// whose scheme is not http, https, ws or wss, a line without a name=value
// pair, or a secure cookie on a plain URL; 0x80070000 for a version
// attribute longer than 7 characters. A failing cookie ends the call; the
// ones before it stay stored. A cookie with a Domain attribute its host
// does not lie in is skipped.
KT7_API HRESULT ZEPSysSetCookie(const char* url, const char* text, int flags);

// The cookies for `url` (only those called `name` when it is not null) in a
// heap text the caller frees. 0; 0x80070103 when none matches (*out null);
// E_INVALIDARG; E_FAIL when the WinInet copy-in meets a bad URL.
KT7_API HRESULT ZEPSysGetCookie(const char* url, const char* name, char** out, unsigned long flags);

// Writes every stored cookie (name, path, secure flag, domain) to the
// "COOKIE" trace. Returns 0.
KT7_API HRESULT ZEPSysListCookies();

// Empties the store, closes the cached WinInet connections and sessions,
// forgets the cached handle entries and ends WinInet's browser session.
// With the hub on, the hub is asked instead. Returns 0 or the hub's result.
KT7_API HRESULT ZEPSysBurnCookies();

// Imports the WinInet cache cookies of a host and its path prefixes
// ("host[:port]/path[?query]"). E_INVALIDARG for null; E_FAIL when the text
// holds a ':' that no '/' follows (nothing imported) or holds no ':' at
// all (imported all the same); else 0. The first argument is ignored.
KT7_API HRESULT QVNSysInsertCookieFromIECache(void* reserved, const char* hostAndPath);
