#include <cstdlib>
#include <string>

#include "KT7WinError.h"
#include "QVNSysStdioFileInternal.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpClient.h"

namespace {
// Win32 ERROR_CANNOT_MAKE: the content could not be stored whole.
const DWORD kCannotMake = 82;
}  // namespace

// The opener's way to the network: one synchronous client per transfer.
// The content lands in the temporary stream the opener made for it, which
// is rewound for the caller; on a failure the opener closes the stream and
// the temporary file goes with it.
HRESULT KT7SysFOpenDownload(const ZEPUnicodeString& url, FILE* stream) {
  if (stream == nullptr) {
    DWORD error = GetLastError();
    return QVNConvertError(error ? error : ERROR_INVALID_HANDLE, QVN_ERROR_KIND_ERRNO);
  }
  std::string narrow = url.GetUTF8();
  char* answer = nullptr;
  int length = 0;
  int r;
  {
    ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
    r = client.Get(narrow.c_str(), 1, &answer, &length, nullptr);
  }
  if (r != 0 || answer == nullptr || length <= 0) {
    free(answer);
    // A failed or empty download is never a success, whatever the last
    // error says.
    DWORD error = GetLastError();
    HRESULT hr = QVNConvertError(error, QVN_ERROR_KIND_ERRNO);
    if (!FAILED(hr)) hr = QVNConvertError(ERROR_CONNECTION_REFUSED, QVN_ERROR_KIND_ERRNO);
    return hr;
  }
  size_t written = fwrite(answer, 1, static_cast<size_t>(length), stream);
  free(answer);
  if (written != static_cast<size_t>(length) || fflush(stream) != 0) {
    return QVNConvertError(kCannotMake, QVN_ERROR_KIND_ERRNO);
  }
  rewind(stream);
  return S_OK;
}
