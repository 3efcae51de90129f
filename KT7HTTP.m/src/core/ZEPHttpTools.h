#pragma once
// The "HTTP" trace and the error exits of the HTTP stack.
//
// A trace handle is a pointer-sized slot that holds a QVNSysTrace or null;
// a null handle writes nothing. Every line of the HTTP code begins with
// "[%08u]" and the request id, then, as a rule, a tab, the class and the
// method ("[%08u]\tZEPHttpDriver::Cancel"), details in parentheses or angle
// brackets. Tools called without a request print the request id 0.
//
// The exits write one line and return a code, so that a function can leave
// on a failure in one statement. When `destroy` is true the given trace is
// destroyed after the line (a copy of the handle is destroyed: the caller's
// own pointer keeps its value and must not be used again). The error lines
// carry the source file "ZEPHttpTools" and a line number.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"

class QVNSysTrace;

// The name of the trace that drivers, clients, the communication object and
// the tools write to.
#define ZEPHTTP_TRACE_NAME "HTTP"

// Opens the trace "HTTP" into *slot unless the slot already holds a trace.
// A null slot is ignored.
KT7_API void GetHttpTrace(QVNSysTrace** slot);

// Error line "[%08u]\t%s (%s Error 0x%x)" (request id, scope, step, the code
// returned). Returns a negative code unchanged and any other code ORed with
// 0x80070000: 0 gives 0x80070000, the Win32 error 2 gives 0x80070002.
KT7_API HRESULT ReturnHR(unsigned int requestId, void* trace, const char* scope, const char* step, LONG code,
                         bool destroy = false);

// Error line "[%08u]\t%s (E_OUTOFMEMORY on %s)"; returns E_OUTOFMEMORY.
KT7_API HRESULT ReturnOUTOFMEMORY(unsigned int requestId, void* trace, const char* scope, const char* step,
                                  bool destroy = false);

// Warning line in the caller's printf format, which takes two unsigned
// arguments: the request id and the code returned. Returns 0x80070000 ORed
// with the error number.
KT7_API HRESULT ReturnGetLastError(void* trace, bool destroy, const char* format, unsigned int requestId, DWORD error);

// Warning line "[%08u]\t%s (%s Session 0x%p)"; returns the session pointer
// unchanged (the handle caches trace the handles they hand out this way).
KT7_API void* ReturnSession(unsigned int requestId, void* trace, const char* scope, const char* step, void* session,
                            bool destroy = false);
