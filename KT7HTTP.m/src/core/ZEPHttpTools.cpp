/*
 * Opens the shared trace and turns failures into return codes. Each exit first settles the code it
 * returns, then writes its line if a trace was given, and destroys that trace last because the
 * line still needs it. A null trace skips both the line and the destruction but leaves the
 * returned value the same.
 */
#include "ZEPHttpTools.h"

#include "QVNSysTrace.h"

namespace {

// The file name the error lines carry.
const char kToolsFile[] = "ZEPHttpTools";

inline const char* Text(const char* s) { return s ? s : ""; }

void DestroyCopy(void* trace) {
  QVNSysTrace* copy = static_cast<QVNSysTrace*>(trace);
  QVNSysTraceDestroy__(copy);
}

}  // namespace

void GetHttpTrace(QVNSysTrace** slot) {
  if (!slot || *slot) return;
  QVNSysTraceCreate__(slot, ZEPHTTP_TRACE_NAME);
}

HRESULT ReturnHR(unsigned int requestId, void* trace, const char* scope, const char* step, LONG code, bool destroy) {
  // Negative codes already are failing HRESULTs and pass through; a Win32 number gets the prefix,
  // so 12002 (0x2EE2) becomes 0x80072EE2.
  HRESULT hr = code < 0 ? code : static_cast<HRESULT>(static_cast<uint32_t>(code) | 0x80070000u);
  if (trace) {
    static_cast<QVNSysTrace*>(trace)->Error(kToolsFile, __LINE__, "[%08u]\t%s (%s Error 0x%x)", requestId, Text(scope),
                                            Text(step), static_cast<unsigned>(hr));
    if (destroy) DestroyCopy(trace);
  }
  return hr;
}

HRESULT ReturnOUTOFMEMORY(unsigned int requestId, void* trace, const char* scope, const char* step, bool destroy) {
  if (trace) {
    static_cast<QVNSysTrace*>(trace)->Error(kToolsFile, __LINE__, "[%08u]\t%s (E_OUTOFMEMORY on %s)", requestId,
                                            Text(scope), Text(step));
    if (destroy) DestroyCopy(trace);
  }
  return E_OUTOFMEMORY;
}

HRESULT ReturnGetLastError(void* trace, bool destroy, const char* format, unsigned int requestId, DWORD error) {
  // There is no sign test here, unlike in ReturnHR, so the error must be a plain Win32 number: 5
  // gives 0x80070005.
  HRESULT hr = static_cast<HRESULT>(error | 0x80070000u);
  if (trace) {
    // A null format drops only the line; the trace is still destroyed when asked.
    if (format) static_cast<QVNSysTrace*>(trace)->Warning(format, requestId, static_cast<unsigned>(hr));
    if (destroy) DestroyCopy(trace);
  }
  return hr;
}

void* ReturnSession(unsigned int requestId, void* trace, const char* scope, const char* step, void* session,
                    bool destroy) {
  if (trace) {
    static_cast<QVNSysTrace*>(trace)->Warning("[%08u]\t%s (%s Session 0x%p)", requestId, Text(scope), Text(step),
                                              session);
    if (destroy) DestroyCopy(trace);
  }
  return session;
}
