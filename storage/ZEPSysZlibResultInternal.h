#pragma once
// The one translation of zlib results into the library's own result codes,
// shared by the compression functions and the zip layer. Internal: not part
// of the library's public headers.
#include "KT7WinError.h"
#include "KT7WinTypes.h"

// The library's own compression and zip codes: 0x8FFE0000 plus a Win32
// error number.
#define ZEPSYS_E_INVALIDPARAM KT7_HR(0x8FFE0057u)
#define ZEPSYS_E_INVALIDDATA KT7_HR(0x8FFE000Du)
#define ZEPSYS_E_OUTOFMEMORY KT7_HR(0x8FFE0008u)
#define ZEPSYS_E_BUFFERTOOSMALL KT7_HR(0x8FFE007Au)
#define ZEPSYS_E_BADFORMAT KT7_HR(0x8FFE000Bu)
#define ZEPSYS_E_WRITEFAULT KT7_HR(0x8FFE001Du)

// Maps a zlib result: Z_OK, Z_STREAM_END and Z_NEED_DICT give S_OK; the
// negative results give their 0x8FFE code. Z_ERRNO is not looked up: it
// gives the system error of the calling thread (errno when set, else the
// last error) converted by QVNConvertError; E_FAIL when neither is set, so
// a failure never reads as success. Unknown results give E_FAIL.
HRESULT ZEPSysZlibResult(int zlibResult);

// The converted system error after a failed system or zlib call: errno when
// set, else the thread's last error; `fallback` when neither holds one.
HRESULT ZEPSysSystemError(HRESULT fallback);
