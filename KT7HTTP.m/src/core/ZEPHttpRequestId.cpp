#include "ZEPHttpRequestId.h"

namespace {
// Zero-initialised before any code runs, so a call from another library's
// static constructor is safe too.
ZEPHttpRequestId g_requestCounter{0};
}  // namespace

uint32_t ZEPHttpNewRequestId() { return g_requestCounter.fetch_add(1, std::memory_order_relaxed) + 1; }
