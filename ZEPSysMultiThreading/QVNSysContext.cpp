// The process's current application context.
#include "QVNSysContext.h"

#include <atomic>

namespace {
// Holds one process-wide pointer in an atomic, so threads read and swap it without a lock.
std::atomic<void*> g_currentContext{nullptr};
}

void* QVNSysContextGetCurrentContext(void) { return g_currentContext.load(); }
void* QVNSysContextSetCurrentContext(void* context) { return g_currentContext.exchange(context); }
