#pragma once
// Private to the file lock bytes (not installed): the "ILB" trace, the
// opener that tells URLs from local paths, and the download behind a URL.
#include <string>

#include "QVNSysTrace.h"
#include "ZEPILockBytes.h"

// The process-wide lock-bytes trace, made once on first use and never
// destroyed; null when it cannot be made (lines are then skipped).
QVNSysTrace* ZEPILBTrace();

// A path or URL as trace lines may show it: the user information of a URL
// ("user:password@") is replaced by "***@". Null gives "".
std::string ZEPMaskUrlForTrace(const char* text);

// Opens `path` as a URL download (http and https) or with FileOpen.
HRESULT FileOpenByPathType(const WCHAR* path, const char* name, ZEPSTGM mode, DWORD create, HANDLE* out);
// Downloads `url` into a new temporary file that disappears when its handle
// closes, and opens it read-write at its start. 0x800704C9 when the URL
// cannot be reached, STG_E_INCOMPLETE when the download fails, is empty or
// cannot be stored; no temporary file is left behind on failure.
// The handle is not overlapped; positional transfers work on it all the same.
HRESULT FileOpenFromUrl(const char* url, ZEPSTGM mode, HANDLE* out);

// The transfer itself: the whole answer of a GET on `url` in a malloc block
// of `*length` bytes that the caller frees. S_OK, 0x800704C9 when no
// connection can serve the URL, or STG_E_INCOMPLETE. A synchronous HTTP
// client made for the transfer serves it; tests may point it elsewhere.
typedef HRESULT (*ZEPUrlDownloadHook)(const char* url, void** answer, ULONG* length);
extern ZEPUrlDownloadHook g_ZEPUrlDownload;

// 0x800704C9: no connection can serve an http(s) lock bytes.
#define ZEP_E_NOCONNECTION KT7_HR(0x800704C9u)
