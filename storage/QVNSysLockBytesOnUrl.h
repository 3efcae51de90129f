#pragma once
// Closing a lock bytes onto an http(s) URL: its whole content is uploaded
// with PUT before it is released.
#include "KT7Export.h"
#include "KT7WinTypes.h"

class ZEPILockBytes;

// With a URL, uploads the content of `lockBytes` (Stat for the size, then
// one ReadAt from 0). A failed or short read returns its error (a short
// read STG_E_READFAULT) before anything is uploaded, and the lock bytes and
// the pointer stay with the caller. Otherwise the lock bytes is released
// and the pointer cleared; a failed upload returns STG_E_CANTSAVE. Without
// a URL it is only released. E_FAIL for a null lock bytes. `unused` is
// accepted for the callers that pass it.
KT7_API HRESULT QVNCloseILockBytesOnUrl(ZEPILockBytes*& lockBytes, const char* url, int unused);
