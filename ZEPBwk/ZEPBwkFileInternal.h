#pragma once
// File helpers shared inside ZEPBwk.
#include <sys/stat.h>

#include <string>

#include "KT7WinTypes.h"
#include "QVNSysFileFunctions.h"

namespace zepbwk {

// errno to a result code (0x8007xxxx with the Win32 number).
HRESULT ErrnoResult(int e);
void FillStat(const struct stat& sb, struct _stat64& out);
// Creates "<folder>/<prefix>XXXXXX.tmp" exclusively (mode 0600).
HRESULT MakeTempFile(const std::string& folder, const std::string& prefix, std::string& out);

}  // namespace zepbwk
