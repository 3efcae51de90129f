#pragma once
// The companion lock file of a zip archive opened in locked mode: the
// archive's name plus ".lock". Internal to the zip archive object.
//
// The file exists while its holder keeps the archive open, and the holder
// keeps an open-file-description lock on it. A lock file is held when it
// exists and is locked: one left behind by a holder that died (its lock
// went with its process) is taken over by the next locked open. Taking the
// file is one atomic step (exclusive creation, or the lock on a file found
// in place), so two openers can never both believe they hold it.
#include <string>

#include "KT7WinError.h"
#include "QVNSysStdioFile.h"

// Takes the lock file at `lockPath` (system path): S_OK and the open
// descriptor, STG_E_INUSE when another holder has it, or the converted
// system error.
HRESULT ZEPZipLockFileAcquire(const std::string& lockPath, QVNSysFileDescriptor& fd);

// Whether a lock file at `lockPath` is held by anyone (this process
// included). A file that exists but cannot be tested counts as held.
bool ZEPZipLockFileHeld(const std::string& lockPath);

// Removes the lock file (only when the path still names the file this
// descriptor holds) and closes the descriptor, which drops the lock. S_OK,
// or the first failure (the descriptor is closed either way).
HRESULT ZEPZipLockFileRelease(const std::string& lockPath, QVNSysFileDescriptor& fd);
