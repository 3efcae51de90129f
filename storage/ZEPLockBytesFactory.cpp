// The file lock-bytes factory and the exported opener over it.
#include "ZEPLockBytesFactory.h"

#include <cstdlib>
#include <string>

#include "KT7UrlText.h"
#include "KT7WinBase.h"
#include "QVNSysFileFunctions.h"
#include "ZEPBuffFileILB.h"
#include "ZEPFileLockBytes.h"
#include "ZEPFileLockBytesInternal.h"
#include "ZEPMapFileLockBytes.h"

namespace {

// ZEPSysSTGBuff forces a kind: 1 buffered, 2 memory-mapped, 3 positional.
int ForcedKind() {
  // The lambda runs on the first call and the static keeps its answer, so a later change of the
  // variable has no effect.
  static const int kind = [] {
    std::string value;
    // Unset, or text without a leading number, gives 0, which forces nothing.
    return KT7GetEnvironment("ZEPSysSTGBuff", &value) ? std::atoi(value.c_str()) : 0;
  }();
  return kind;
}

// Called before the factory's null check, hence the empty string for a null path.
std::string TraceName(const WCHAR* path) { return path ? KT7MaskUrlForTrace(KT7Utf16ToUtf8(path)) : std::string(); }

}  // namespace

ZEPILockBytes* ZEPCreateFileLockBytes(const WCHAR* path, ZEPSTGM mode, DWORD flags, DWORD create, HRESULT* result,
                                      STGErrorInfo* errorInfo) {
  HRESULT local = S_OK;
  HRESULT* hr = result ? result : &local;
  QVNSysTrace* trace = ZEPILBTrace();
  if (flags & ZEPFLB_FLAG_NOFLUSH) mode |= ZEPSTGM_NOFLUSH;
  if (trace) trace->Info("Opening file %s", TraceName(path).c_str());
  if (path == nullptr) {
    *hr = STG_E_INVALIDNAME;
    return nullptr;
  }

  if (!(mode & ZEPSTGM_NONAMEFILTER)) {
    *hr = QVNSysNameFilter(path, 1, nullptr);
    if (trace) trace->Info("Name filter return code is %x", (unsigned)*hr);
    if (FAILED(*hr)) return nullptr;
  }

  const int forced = ForcedKind();
  ZEPFileLockBytes* lb;
  // The order of the tests decides: a mode with both ZEPSTGM_BUFFERED and ZEPSTGM_MAPPED gets the
  // buffered kind unless the setting is 2. A setting of 3 overrides neither bit; it only turns
  // what would be the plain kind into the positional one.
  if (((mode & ZEPSTGM_BUFFERED) && forced != 2) || forced == 1) {
    if (trace) trace->Info("Creating buffered FLB");
    lb = new ZEPBuffFileILB(path, mode, create, hr, 0, errorInfo);
  } else if ((mode & ZEPSTGM_MAPPED) || forced == 2) {
    if (trace) trace->Info("Creating MemoryMapped FLB");
    lb = new ZEPMapFileLockBytes(path, mode, create, hr, errorInfo);
  } else if (!(mode & ZEPSTGM_POSITIONAL) && forced != 3) {
    if (trace) trace->Info("Creating regular FLB");
    lb = new ZEPFileLockBytes(path, mode, create, hr, errorInfo);
  } else {
    if (trace) trace->Info("Creating pread enabled FLB");
    lb = new ZEPFileLockBytesEx(path, mode, create, hr, errorInfo);
  }
  // The constructors report through hr and new does not return null here, so a failed open still
  // leaves an object whose one reference must be dropped.
  if (FAILED(*hr)) {
    if (trace) trace->Warning("Failed creating FLB, return code was %x", (unsigned)*hr);
    lb->Release();
    return nullptr;
  }
  return lb;
}

HRESULT QVNCreateOpenILockBytesOnFile(ZEPILockBytes*& out, const QVNSysPath& path, ZEPSTGM mode, DWORD create,
                                      int /*reserved*/) {
  out = nullptr;
  // Late errors of these lock bytes reach the trace only: no caller could
  // ever read a record made here, so none is made (it could never be freed).
  HRESULT hr = S_OK;
  // The temporary string behind c_str() lives until the end of this full expression, so the
  // pointer is valid for the whole call and no longer.
  ZEPILockBytes* lb = ZEPCreateFileLockBytes(path.ToString().str().c_str(), mode, 0, create, &hr, nullptr);
  if (FAILED(hr) || lb == nullptr) {
    if (lb) lb->Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  out = lb;
  return S_OK;
}
