#pragma once
// Tools the drivers, clients, cookie store and sign-on services share inside
// the library; not part of its boundary.
#include "KT7WinError.h"
#include "KT7WinRegistry.h"
#include "KT7WinTypes.h"

class ZEPUnicodeString;

// The product's version in the user agents ("<major>.<release>").
#ifndef ZEPHTTP_PRODUCT_MAJOR
#define ZEPHTTP_PRODUCT_MAJOR 6
#endif
#ifndef ZEPHTTP_PRODUCT_RELEASE
#define ZEPHTTP_PRODUCT_RELEASE 424
#endif

// The running executable's file name (the part after the last path
// separator), at most 1,023 characters; built once.
const char* ZEPHttpApplicationName();

// A decimal value read the way atoi reads it (leading blanks, a sign,
// digits; 0 when none), kept within the int range.
int ZEPHttpAtoi(const char* text);

// The driver user agent for a type letter ('D' -> suffix U, 'I', 'M', 'W',
// any other -> D): a new heap text, or null (with an error line) when memory
// runs out.
char* ZEPHttpUserAgentBuild(char type, void* trace, unsigned int requestId);
// The driver user agent of the process, built once from the first call's
// letter; later letters are ignored. With `copy` a new heap copy (null when
// memory runs out), else the cached text.
char* ZEPHttpUserAgentCached(bool copy, char type, void* trace, unsigned int requestId);

// The one-time WinInet set-up (feature-control values, connection limits);
// without a trace the "HTTP" trace is opened for the call. Returns 0.
HRESULT ZEPHttpToolsInitOnce(void* trace);

namespace ZEPHttpTools {
HRESULT InitializeRegKeys(void* trace);
// Creates root\keyPath (KEY_ALL_ACCESS, the given options) and sets the
// DWORD `valueName` = `value`. 0, or 0x80070000 | the Win32 error.
HRESULT CreateRegKey(void* trace, HKEY root, const char* valueName, const char* keyPath, DWORD value, DWORD options);
// Reads a DWORD value: *out is 0 unless the query succeeds. E_FAIL when the
// key cannot be opened, else the query's Win32 result.
LONG ReadRegKeys(void* trace, HKEY root, const char* keyPath, const char* valueName, DWORD* out);
}  // namespace ZEPHttpTools

// In-place lower-casing of ASCII letters.
void ZEPHttpCharToLower(char* c);
// Raw response headers: the names of every header line after the status
// line (or, for a block without line break, the text before its first ':').
void ZEPHttpLowerHeaderNames(char* block);
// One "Set-Cookie" line: the attribute names after the cookie's own
// name=value. E_FAIL for a null line, else 0.
HRESULT ZEPHttpLowerCookieAttrNames(char* line);

// True once HTTPOnExit was called (read by the WinInet status callback).
bool ZEPHttpIsOnExit();

// The bodies behind StartQVNCommunicationHub and SetQVNCommunicationHubEnv.
HRESULT QVNCommunicationHubLaunch(ZEPUnicodeString* launcher);
HRESULT QVNCommunicationHubSetProxy(const ZEPUnicodeString& port);
