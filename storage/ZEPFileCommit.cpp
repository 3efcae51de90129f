// Commit of a transaction's new content onto its target.
#include <cstdio>
#include <cstdlib>

#include "KT7WinBase.h"
#include "QVNSysFileFunctions.h"
#include "QVNSysPath.h"
#include "ZEPFileCommitInternal.h"
#include "ZEPFileLayer.h"
#include "ZEPFileLockBytesInternal.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriver.h"

// A null buffer is accepted with length 0, for an empty body; whatever error the client reports
// comes back as the one code.
HRESULT PutBufferToUrl(const void* buffer, ULONG length, const char* url) {
  if (url == nullptr || (buffer == nullptr && length != 0)) return STG_E_CANTSAVE;
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  int kept = 0;
  int r = client.Put(url, 0, static_cast<const char*>(buffer), static_cast<LONGLONG>(length), ZEPHTTP_FORMAT_TEXT_PLAIN,
                     &kept, nullptr, nullptr);
  return r == 0 ? S_OK : STG_E_CANTSAVE;
}

namespace {

HRESULT HttpUpload(const char* url, const void* body, ULONG length) { return PutBufferToUrl(body, length, url); }

}  // namespace

// FileUploadAndDelete sends through this pointer; when it is null the upload counts as failed, yet
// the local file is still deleted.
ZEPUrlUploadHook g_ZEPUrlUpload = &HttpUpload;

HRESULT FileCommitByPathType(const WCHAR* local, const WCHAR* target) {
  if (local == nullptr || target == nullptr) return STG_E_INVALIDPARAMETER;
  int kind = QVNSysGetPathType(target);
  if (kind == QVN_PATH_HTTP || kind == QVN_PATH_HTTPS)
    return FileUploadAndDelete(local, KT7Utf16ToUtf8(target).c_str());
  return FileRename(local, target);
}

HRESULT FileUploadAndDelete(const WCHAR* local, const char* url) {
  QVNSysPath path;
  HRESULT hr = path.Set(local);
  if (FAILED(hr)) return hr;
  struct _stat64 st;
  // Nothing to upload is not a saved target: the caller must hear of it.
  if (FAILED(path.Stat(st))) return STG_E_CANTSAVE;

  // The content, read whole; a file that cannot be read cannot be saved.
  bool readable = st.st_size >= 0 && (ULONGLONG)st.st_size <= 0xFFFFFFFFull;
  // An empty file gets a block of 1 byte, so that null means a failed allocation or a size out of
  // range; sizes stop at 0xFFFFFFFF because the upload takes a 32-bit length.
  void* body = readable ? malloc(st.st_size > 0 ? (size_t)st.st_size : 1) : nullptr;
  if (body) {
    FILE* f = QVNSysLocalFileOpen(local, "rb");
    // An empty file passes as well: fread gives 0, which equals its size.
    readable = f != nullptr && fread(body, 1, (size_t)st.st_size, f) == (size_t)st.st_size;
    if (f) QVNSysLocalFileClose(f);
  } else {
    readable = false;
  }
  hr = readable && g_ZEPUrlUpload ? g_ZEPUrlUpload(url, body, (ULONG)st.st_size) : STG_E_CANTSAVE;
  free(body);
  // The content has been sent from memory and the file is closed by now; a failed deletion does
  // not change the result.
  FileDelete(local);
  return SUCCEEDED(hr) ? S_OK : STG_E_CANTSAVE;
}
