#include "KT7WinError.h"
#include "QVNSysStdioFileInternal.h"
#include "ZEPBwkSystem.h"

// The opener's only way to the network. No transfer client is linked yet,
// so every URL is answered as unreachable; the temporary file that was made
// for the content vanishes when the opener closes its stream.
HRESULT KT7SysFOpenDownload(const ZEPUnicodeString& url, FILE* stream) {
  (void)url;
  if (stream == nullptr) return QVNConvertError(ERROR_INVALID_HANDLE, QVN_ERROR_KIND_ERRNO);
  SetLastError(ERROR_CONNECTION_REFUSED);
  return QVNConvertError(GetLastError(), QVN_ERROR_KIND_ERRNO);
}
