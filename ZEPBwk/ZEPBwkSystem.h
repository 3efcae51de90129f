#pragma once
// Small system services of ZEPBwk: error conversion and identifiers.
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPBwkExport.h"

// Kinds of QVNConvertError.
#define QVN_ERROR_KIND_WIN32 3
#define QVN_ERROR_KIND_ERRNO 7

// Converts a system error number to a result code. Kind 3 (Win32 error
// numbers) and kind 7 (the runtime's error numbers, which the callers of this
// library pass as Win32 numbers too) both give 0x80070000 plus the number;
// 0 gives S_OK; a value that is already a failure code is returned as it is.
ZEPBWK_API HRESULT QVNConvertError(DWORD error, int kind);

// Fills 16 bytes with a fresh random UUID (RFC 4122 version 4).
ZEPBWK_API void getuuid_impl(unsigned char out[16]);

// Application mode of the host. The host application switches JOV mode on
// or off (off by default); QVNSysNeutralCoreApplicationGetJOVIsOn answers 0
// in JOV mode and 1 otherwise.
ZEPBWK_API int QVNSysNeutralCoreApplicationGetJOVIsOn();
ZEPBWK_API void QVNSysNeutralCoreApplicationSetJOVIsOn(bool on);
