// Memory handed across interfaces: the caller frees it with CoTaskMemFree.
#include <cstdlib>

#include "KT7WinBase.h"

extern "C" void* CoTaskMemAlloc(SIZE_T cb) {
  // A zero-byte request still gives a block that can be freed.
  return std::malloc(cb ? cb : 1);
}

extern "C" void* CoTaskMemRealloc(void* pv, SIZE_T cb) {
  if (pv && cb == 0) {
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb ? cb : 1);
}

extern "C" void CoTaskMemFree(void* pv) { std::free(pv); }
