// Opening a file lock bytes on an http(s) URL: the content is downloaded
// into a private temporary file that disappears when its handle closes.
#include <cstdlib>
#include <cstring>

#include "QVNSysFileFunctions.h"
#include "ZEPFileLayer.h"
#include "ZEPFileLockBytesInternal.h"
#include "ZEPHttpClient.h"

namespace {

// One synchronous client per transfer: GET into a heap block.
HRESULT HttpDownload(const char* url, void** answer, ULONG* length) {
  if (answer) *answer = nullptr;
  if (length) *length = 0;
  if (url == nullptr || answer == nullptr || length == nullptr) return STG_E_INVALIDPARAMETER;
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  if (client.Connection(url) != 0) return ZEP_E_NOCONNECTION;
  char* body = nullptr;
  int got = 0;
  int r = client.Get(url, 1, &body, &got, nullptr);
  if (r != 0 || got < 0) {
    free(body);
    return STG_E_INCOMPLETE;
  }
  *answer = body;
  *length = static_cast<ULONG>(got);
  return S_OK;
}

}  // namespace

ZEPUrlDownloadHook g_ZEPUrlDownload = &HttpDownload;

std::string ZEPMaskUrlForTrace(const char* text) {
  std::string s = text ? text : "";
  size_t scheme = s.find("://");
  if (scheme == std::string::npos) return s;
  size_t authority = scheme + 3;
  size_t end = s.find_first_of("/?#", authority);
  if (end == std::string::npos) end = s.size();
  size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < authority) return s;
  return s.substr(0, authority) + "***" + s.substr(at);
}

HRESULT FileOpenByPathType(const WCHAR* path, const char* name, ZEPSTGM mode, DWORD create, HANDLE* out) {
  int kind = QVNSysGetPathType(path);
  if (kind == QVN_PATH_HTTP || kind == QVN_PATH_HTTPS) return FileOpenFromUrl(name, mode, out);
  return FileOpen(path, name, mode, create, out);
}

HRESULT FileOpenFromUrl(const char* url, ZEPSTGM mode, HANDLE* out) {
  if (out == nullptr) return STG_E_INVALIDPARAMETER;
  *out = INVALID_HANDLE_VALUE;
  if (url == nullptr) return STG_E_INVALIDPARAMETER;

  ZEPUnicodeString temp;
  HRESULT hr = QVNSysGetTempFileName(static_cast<const char*>(nullptr), "QVN", temp);
  if (FAILED(hr)) return hr;
  const WCHAR* tempPath = temp.str().c_str();

  void* answer = nullptr;
  ULONG length = 0;
  hr = g_ZEPUrlDownload ? g_ZEPUrlDownload(url, &answer, &length) : ZEP_E_NOCONNECTION;
  if (FAILED(hr) || length == 0 || answer == nullptr) {
    free(answer);
    FileDelete(tempPath);
    return hr == ZEP_E_NOCONNECTION ? hr : STG_E_INCOMPLETE;
  }

  // The copy is written here whatever the caller's access; the name was
  // made (empty) just above, so it is replaced, and it goes with its handle.
  ZEPSTGM local = mode | STGM_DELETEONRELEASE | STGM_CREATE;
  if ((local & ZEPSTGM_ACCESS_MASK) == STGM_READ) local |= STGM_WRITE;
  if ((local & ZEPSTGM_SHARE_MASK) == STGM_SHARE_DENY_NONE) local |= ZEPSTGM_SHAREWRITE;
  HANDLE h = INVALID_HANDLE_VALUE;
  hr = FileOpen(tempPath, url, local, ZEPSTG_CREATE, &h);
  if (FAILED(hr)) {
    free(answer);
    FileDelete(tempPath);
    return STG_E_INCOMPLETE;
  }
  LONG written = FileWrite(h, answer, length);
  free(answer);
  if (written < 0 || (ULONG)written != length || FileSeek(h, FILE_BEGIN, 0) != 0) {
    FileClose(h, local);
    return STG_E_INCOMPLETE;
  }
  *out = h;
  return S_OK;
}
