// Commit of a transaction's new content onto its target.
#include <cstdio>
#include <cstdlib>

#include "KT7WinBase.h"
#include "QVNSysFileFunctions.h"
#include "QVNSysPath.h"
#include "ZEPFileCommitInternal.h"
#include "ZEPFileLayer.h"
#include "ZEPFileLockBytesInternal.h"

namespace {

// No HTTP client in the library yet: no connection can serve any URL.
HRESULT NoUploadConnection(const char*, const void*, ULONG) { return ZEP_E_NOCONNECTION; }

}  // namespace

ZEPUrlUploadHook g_ZEPUrlUpload = &NoUploadConnection;

HRESULT FileCommitByPathType(const WCHAR* local, const WCHAR* target) {
  if (local == nullptr || target == nullptr) return STG_E_INVALIDPARAMETER;
  int kind = QVNSysGetPathType(target);
  if (kind == QVN_PATH_HTTP || kind == QVN_PATH_HTTPS) return FileUploadAndDelete(local, KT7Utf16ToUtf8(target).c_str());
  return FileRename(local, target);
}

HRESULT FileUploadAndDelete(const WCHAR* local, const char* url) {
  QVNSysPath path;
  HRESULT hr = path.Set(local);
  if (FAILED(hr)) return hr;
  struct _stat64 st;
  if (FAILED(path.Stat(st))) return S_OK;

  // The content, read whole; a file that cannot be read cannot be saved.
  bool readable = st.st_size >= 0 && (ULONGLONG)st.st_size <= 0xFFFFFFFFull;
  void* body = readable ? malloc(st.st_size > 0 ? (size_t)st.st_size : 1) : nullptr;
  if (body) {
    FILE* f = QVNSysLocalFileOpen(local, "rb");
    readable = f != nullptr && fread(body, 1, (size_t)st.st_size, f) == (size_t)st.st_size;
    if (f) QVNSysLocalFileClose(f);
  } else {
    readable = false;
  }
  hr = readable && g_ZEPUrlUpload ? g_ZEPUrlUpload(url, body, (ULONG)st.st_size) : STG_E_CANTSAVE;
  free(body);
  FileDelete(local);
  return SUCCEEDED(hr) ? S_OK : STG_E_CANTSAVE;
}
