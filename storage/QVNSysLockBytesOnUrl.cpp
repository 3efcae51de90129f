/*
 * Copies the whole content into one heap block, uploads that, then gives up the caller's
 * reference.
 */
#include "QVNSysLockBytesOnUrl.h"

#include <cstdlib>

#include "KT7WinBase.h"
#include "KT7WinError.h"
#include "ZEPFileCommitInternal.h"
#include "ZEPILockBytes.h"

HRESULT QVNCloseILockBytesOnUrl(ZEPILockBytes*& lockBytes, const char* url, int) {
  if (lockBytes == nullptr) return E_FAIL;
  HRESULT result = S_OK;
  if (url != nullptr) {
    STATSTG st = {};
    HRESULT hr = lockBytes->Stat(&st, 0);
    // Freed before the test so that neither outcome leaks the name Stat may have allocated.
    CoTaskMemFree(st.pwcsName);
    if (FAILED(hr)) return hr;
    // A size of 0x100000000 would become 0 in the ULONG cast below and upload as empty.
    if (st.cbSize.QuadPart > 0xFFFFFFFFull) return STG_E_DOCFILETOOLARGE;
    ULONG size = static_cast<ULONG>(st.cbSize.QuadPart);
    // malloc(0) may return null, which would pass for a lack of memory.
    void* buffer = malloc(size ? size : 1);
    if (buffer == nullptr) return STG_E_INSUFFICIENTMEMORY;
    ULARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULONG read = 0;
    hr = lockBytes->ReadAt(zero, buffer, size, &read);
    if (FAILED(hr) || read != size) {
      free(buffer);
      // Nothing went out: a short read must not look like a saved file.
      return FAILED(hr) ? hr : STG_E_READFAULT;
    }
    // A failure is only kept here, so the release below still happens.
    result = PutBufferToUrl(buffer, size, url);
    free(buffer);
  }
  lockBytes->Release();
  lockBytes = nullptr;
  return result;
}
