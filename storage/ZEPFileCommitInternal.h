#pragma once
// Private to the transacted file lock bytes (not installed): putting the
// new content of a transaction in the place of its target, which may be an
// http(s) URL.
#include "KT7WinTypes.h"

// `local` takes the place of `target`: an upload with PUT (and `local`
// deleted) when the target is an http(s) URL, else FileRename.
HRESULT FileCommitByPathType(const WCHAR* local, const WCHAR* target);
// Uploads the whole file with PUT and deletes it, whatever the upload gave.
// S_OK when the file does not exist; STG_E_CANTSAVE when the upload fails
// or the file cannot be read.
HRESULT FileUploadAndDelete(const WCHAR* local, const char* url);

// The transfer itself: a PUT of `length` bytes to `url`; S_OK when the
// server took it.
//
// This is where the HTTP client plugs in. Until it is part of the library
// the hook answers that no connection can serve the URL, so every upload
// fails with STG_E_CANTSAVE.
typedef HRESULT (*ZEPUrlUploadHook)(const char* url, const void* body, ULONG length);
extern ZEPUrlUploadHook g_ZEPUrlUpload;
