// A small stand-in for the suite's group module, for the tests and the
// example: the transacted file lock bytes look up its QVNGetRealPath at run
// time, the upgrade client's level record its ZEPGetZEPRALevelInfo and
// QVNSysGetPackagingVersionLongName, the communication object its
// QVNGetUILocaleNameForHttp. A path resolves to itself; the
// descriptor handed back is the target's current rights, or none when the
// target does not exist. The level is a fixed one of this stand-in.
#include <cstdlib>
#include <cstring>

#include "KT7WinBase.h"
#include "QVNSysAppUpgradeCommon.h"
#include "ZEPFileLayer.h"
#include "ZEPUnicodeString.h"

extern "C" __attribute__((visibility("default"))) HRESULT QVNGetRealPath(const WCHAR* path, WCHAR** realPath,
                                                                         PSECURITY_DESCRIPTOR* sd, void** unused,
                                                                         int /*transacted*/) {
  if (realPath) *realPath = nullptr;
  if (sd) *sd = nullptr;
  if (unused) *unused = nullptr;
  if (path == nullptr || realPath == nullptr) return E_INVALIDARG;
  size_t n = KT7WcsLen(path);
  auto* copy = static_cast<WCHAR*>(malloc((n + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, path, (n + 1) * sizeof(WCHAR));
  *realPath = copy;
  if (sd && FAILED(FileGetRights(path, sd))) *sd = nullptr;
  return S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT ZEPGetZEPRALevelInfo(QVNSysZEPRALevelInfo* info) {
  if (info == nullptr) return E_INVALIDARG;
  info->Version = 6;
  info->Release = 424;
  info->ServicePack = 3;
  info->HotFix = 1;
  info->Date = "6-30-2022.13.45";
  return S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT QVNSysGetPackagingVersionLongName(ZEPUnicodeString& name) {
  name = "KT7 Group R424 SP3 HF1";
  return S_OK;
}

// The user-interface locale the communication object announces in
// "Accept-Language": KT7GROUP_UI_LOCALE when set (an empty value: no locale
// and E_FAIL), else "en-US".
extern "C" __attribute__((visibility("default"))) HRESULT QVNGetUILocaleNameForHttp(ZEPUnicodeString& name) {
  const char* locale = getenv("KT7GROUP_UI_LOCALE");
  if (locale && !*locale) {
    name.Empty();
    return E_FAIL;
  }
  name = locale ? locale : "en-US";
  return S_OK;
}
