#pragma once
// Private to the transacted file lock bytes (not installed): putting the
// new content of a transaction in the place of its target, which may be an
// http(s) URL.
#include "KT7WinTypes.h"

// `local` takes the place of `target`: an upload with PUT (and `local`
// deleted) when the target is an http(s) URL, else FileRename.
HRESULT FileCommitByPathType(const WCHAR* local, const WCHAR* target);
// Uploads the whole file with PUT and deletes it, whatever the upload gave.
// STG_E_CANTSAVE when the file cannot be found or read whole, or when the
// upload fails.
HRESULT FileUploadAndDelete(const WCHAR* local, const char* url);

// A PUT of a memory block (format text/plain) through a synchronous client
// made for it: S_OK when the server took it, else STG_E_CANTSAVE.
HRESULT PutBufferToUrl(const void* buffer, ULONG length, const char* url);

// The transfer itself: a PUT of `length` bytes to `url`; S_OK when the
// server took it. Tests may point it elsewhere.
typedef HRESULT (*ZEPUrlUploadHook)(const char* url, const void* body, ULONG length);
extern ZEPUrlUploadHook g_ZEPUrlUpload;
