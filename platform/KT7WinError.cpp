/*
 * Keeps one last-error code per thread and translates POSIX errno values into Win32 codes, so that
 * a failed system call can be reported as Win32 callers expect.
 */
#include "KT7WinError.h"

#include <cerrno>

namespace {
// Read and written on almost every call of the layer: the initial-exec
// model makes it a plain access of the thread's block instead of a call.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_lastError = 0;
}  // namespace

extern "C" DWORD GetLastError(void) { return t_lastError; }
extern "C" void SetLastError(DWORD err) { t_lastError = err; }

// Touches neither errno nor the last error. Callers save errno before any cleanup call such as
// close, which may overwrite it.
DWORD KT7Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    // ENOENT does not tell a missing file from a missing folder; FailMissing in KT7WinFile.cpp
    // checks the parent folder first.
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // CreateFileW passes EISDIR itself when the opened path turns out to be a directory.
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EAGAIN:  // a refused non-blocking byte-range lock
    case EDEADLK:
      return ERROR_LOCK_VIOLATION;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EIO:
      return ERROR_GEN_FAILURE;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ELOOP:
      return ERROR_INVALID_NAME;
    case EFAULT:
      return ERROR_NOACCESS;
    case ERANGE:
    case EOVERFLOW:
      return ERROR_ARITHMETIC_OVERFLOW;
    case ECANCELED:
      return ERROR_CANCELLED;
    // Only 0 maps to ERROR_SUCCESS: an unlisted errno still reads as a failure.
    default:
      return ERROR_GEN_FAILURE;
  }
}

// An err of 0 clears the thread's last error.
DWORD KT7SetLastErrorFromErrno(int err) {
  DWORD e = KT7Win32ErrorFromErrno(err);
  SetLastError(e);
  return e;
}
