// A small stand-in for the suite's group module, for the tests and the
// example: the transacted file lock bytes look up its QVNGetRealPath at run
// time. A path resolves to itself; the descriptor handed back is the
// target's current rights, or none when the target does not exist.
#include <cstdlib>
#include <cstring>

#include "KT7WinBase.h"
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
