#pragma once
// File lock bytes for callers that should not care which kind they get.
#include "QVNSysPath.h"
#include "ZEPILockBytes.h"

// Flag of ZEPCreateFileLockBytes (and of ZEPFileLockBytes2::Open): every
// lock bytes made gets ZEPSTGM_NOFLUSH.
#define ZEPFLB_FLAG_NOFLUSH 0x00800000u

// Makes file lock bytes on `path` (UTF-16; an http(s) URL is downloaded into
// a temporary copy) and returns them with one reference, or null. The kind:
//  - buffered (default window) when the mode has ZEPSTGM_BUFFERED and the
//    setting ZEPSysSTGBuff is not 2, or when ZEPSysSTGBuff is 1;
//  - memory-mapped when the mode has ZEPSTGM_MAPPED or ZEPSysSTGBuff is 2;
//  - plain when the mode lacks ZEPSTGM_POSITIONAL and ZEPSysSTGBuff is not 3;
//  - positional otherwise.
// ZEPSysSTGBuff (environment, decimal) is read once per process. Unless the
// mode has ZEPSTGM_NONAMEFILTER the path is checked by QVNSysNameFilter
// first. `*result` (may be null) gets the name check's result, then the
// open's; `errorInfo` (may be null, never owned) receives the late errors
// of the lock bytes. The steps go to the trace "ILB".
KT7_API ZEPILockBytes* ZEPCreateFileLockBytes(const WCHAR* path, ZEPSTGM mode, DWORD flags, DWORD create,
                                              HRESULT* result, STGErrorInfo* errorInfo);

// File lock bytes through ZEPCreateFileLockBytes (flags 0), with a late-error
// record of their own. S_OK and the lock bytes in `out`, or the factory's
// failure and `out` null. `reserved` is not used.
KT7_API HRESULT QVNCreateOpenILockBytesOnFile(ZEPILockBytes*& out, const QVNSysPath& path, ZEPSTGM mode, DWORD create,
                                              int reserved);
