/*
 * Translates zlib return codes into HRESULTs, with Z_ERRNO resolved through the thread's system
 * error.
 */
#include "ZEPSysZlibResultInternal.h"

#include <zlib.h>

#include <cerrno>

#include "ZEPBwkSystem.h"

HRESULT ZEPSysSystemError(HRESULT fallback) {
  // The compression functions set errno to 0 before calling zlib, so a nonzero value here comes
  // from that call.
  int err = errno;
  DWORD win32 = err != 0 ? KT7Win32ErrorFromErrno(err) : GetLastError();
  if (win32 == 0) return fallback;
  HRESULT hr = QVNConvertError(win32, QVN_ERROR_KIND_ERRNO);
  // A conversion that yields a success code is replaced by the fallback.
  return FAILED(hr) ? hr : fallback;
}

HRESULT ZEPSysZlibResult(int zlibResult) {
  switch (zlibResult) {
    case Z_NEED_DICT:
    case Z_STREAM_END:
    case Z_OK:
      return S_OK;
    case Z_ERRNO:
      return ZEPSysSystemError(E_FAIL);
    case Z_STREAM_ERROR:
      return ZEPSYS_E_INVALIDPARAM;
    case Z_DATA_ERROR:
      return ZEPSYS_E_INVALIDDATA;
    case Z_MEM_ERROR:
      return ZEPSYS_E_OUTOFMEMORY;
    case Z_BUF_ERROR:
      return ZEPSYS_E_BUFFERTOOSMALL;
    case Z_VERSION_ERROR:
      return ZEPSYS_E_BADFORMAT;
    default:
      return E_FAIL;
  }
}
