#pragma once
// Process-wide tools of the HTTP stack: connection pool size, user agents,
// operating-system and browser versions, the browser-emulation value, a
// registry text reader, the exit flags and the local communication hub.
//
// Settings read from the environment are taken once, at the first call, and
// kept until the process ends. Every environment access goes through the
// platform's environment lock.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinRegistry.h"
#include "KT7WinTypes.h"

class ZEPUnicodeString;

// Threads per worker pool: QVNSysMaxHTTPConnectionNumber when its decimal
// value lies in 1..32, else 16.
KT7_API int GetZEPHttpPoolSize();

// The exported user agent: "ZEPRA HTTP CLIENT v3.0-QV_MS" for type 'A',
// "...-QV_C" for 'D', "...-QV_Other" for any other letter, followed by
// "-(<version>)-(<operating system>)-<application>". Each of the three texts
// is built once. With `copy` every call returns a new heap copy that the
// caller frees with free(); without, the cached text, which the caller must
// not free. Null only when memory runs out. `trace` (an "HTTP" trace handle
// or null) and `requestId` serve the error line of that case.
KT7_API char* GetZEPHttpUserAgent(bool copy, char type, void* trace, unsigned int requestId);

// The operating-system version: the product name, a blank and the release
// (from the registry's read-only operating-system values, which come from
// /etc/os-release). A missing value is left empty.
KT7_API void ZEPHttpGetOSVersion(ZEPUnicodeString& out);

// The browser's major version from the registry ("svcVersion" and "Version"
// of HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Internet Explorer, the larger);
// 0 when neither is there (no browser engine here), asked again next time.
KT7_API unsigned int QVNSysGetIEVersion();

// Writes the browser-emulation value for this application once per process
// (QVNSysHSHTMLRenderingMode, else 11001) into the volatile key
// FEATURE_BROWSER_EMULATION under HKEY_CURRENT_USER's
// "Software\Microsoft\Internet Explorer\Main\FeatureControl". Failures are
// traced only; returns 0.
KT7_API HRESULT SetMSHTMLRenderingMode();

// Reads a text value into `buffer` of `size` bytes, zeroed first; the last
// byte is kept for the terminator, so the text always ends inside the
// buffer. `size` receives the size the registry reports. E_FAIL when the key
// cannot be opened, else the query's Win32 result (0 on success).
KT7_API LONG ReadRegKeysRegSZ(void* trace, HKEY root, const char* key, const char* valueName, char* buffer,
                              DWORD& size);

// Exit flags, never cleared: after ZEPHttpSetExitMode every request is
// refused as offline; after HTTPOnExit the WinInet status callback ignores
// every notification (the argument is not used). Both return 0.
KT7_API HRESULT ZEPHttpSetExitMode();
KT7_API bool ZEPHttpIsInExit();
KT7_API HRESULT HTTPOnExit(int reserved);

// The local communication hub. QVNCommunicationHub (read once) gives the
// port: unset, or a value below 1025 other than 1, or above 65535: the hub
// is off (port 0); 1: a free local port chosen by the system; else that
// port.
KT7_API int GetQVNCommunicationHubPort();
KT7_API bool IsQVNCommunicationHubOn();
// Once per process: starts the hub's launcher (the caller's program, or
// "QVNCommunicationHubLauncher" looked up on PATH) with the arguments
// "-Port=<port>" and "-LoginWithUI" (an argument vector, no shell), tries
// to connect to it at most three times, then sets the routing. Returns 0.
KT7_API HRESULT StartQVNCommunicationHub(ZEPUnicodeString* launcher);
// Once per process, while the hub is on: routes the process's HTTP traffic
// through the hub at port P (the given text, or the hub port when it is
// empty): the environment gets http_proxy=http=http://127.0.0.1:P,
// ZEPHTTP_TYPE_PROXY=http=http://127.0.0.1:P;https=http://127.0.0.1:P and
// DisableZepHttpClientFirstRequest=1, and WinInet's default connection gets
// that proxy list (bypass "local"). Returns 0.
KT7_API HRESULT SetQVNCommunicationHubEnv(const ZEPUnicodeString& port);
