// A small stand-in for the suite's group module, for the tests and the
// example: the transacted file lock bytes look up its QVNGetRealPath at run
// time. A path resolves to itself; the descriptor handed back is the
// target's current rights, or none when the target does not exist.
#include <cstdlib>
#include <cstring>

#include "KT7WinBase.h"
#include "ZEPFileLayer.h"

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
