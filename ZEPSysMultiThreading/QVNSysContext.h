#pragma once
// The current application context of the process.
#include "ZEPSysMultiThreadingExport.h"

// The application context the host made current, or null (the default: a
// process whose host sets none has no current context). The object is the
// host's; this library only hands the pointer out.
ZEPMT_API void* QVNSysContextGetCurrentContext(void);
// Makes `context` (null allowed) the current application context for every
// thread and returns the previous one.
ZEPMT_API void* QVNSysContextSetCurrentContext(void* context);
