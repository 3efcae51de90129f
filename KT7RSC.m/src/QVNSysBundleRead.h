#pragma once
// Positioned reads of bundle files, and the digest of bundle entries.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysStdioFile.h"
#include "ZEPBuffFileILB.h"

// Descriptor forms: seek to `offset` (-1: read at the current position),
// read, and give the position after the read when asked. Lock-bytes forms
// read at `offset`. E_FAIL for a failed seek or read or fewer bytes than
// asked; else the read's result.
KT7_API HRESULT QVNSysBundleRead(QVNSysFileDescriptor& fd, LONGLONG offset, void* buffer, DWORD count,
                                 LONGLONG* position = nullptr);
KT7_API HRESULT QVNSysBundleRead(QVNSysFileDescriptor& fd, LONGLONG offset, int& value, LONGLONG* position = nullptr);
KT7_API HRESULT QVNSysBundleRead(QVNSysFileDescriptor& fd, LONGLONG offset, LONGLONG& value,
                                 LONGLONG* position = nullptr);
KT7_API HRESULT QVNSysBundleRead(ZEPBuffFileILB* lockBytes, ULONGLONG offset, void* buffer, DWORD count);
KT7_API HRESULT QVNSysBundleRead(ZEPBuffFileILB* lockBytes, ULONGLONG offset, int& value);
KT7_API HRESULT QVNSysBundleRead(ZEPBuffFileILB* lockBytes, ULONGLONG offset, LONGLONG& value);

// SHA-256 of `length` bytes into the caller's 32 bytes: S_OK or E_FAIL.
KT7_API HRESULT QVNSysComputeCrc(const void* data, ULONGLONG length, unsigned char* out);
