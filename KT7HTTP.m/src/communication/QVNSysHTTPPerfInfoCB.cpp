/*
 * Writes every performance event as one text line to the "HTTPPerfo" trace. A constructor opens a
 * trace handle, each event passes its own format and time to Line, and Line writes them if the
 * handle is there. Copies hold a separate handle, so that each destructor gives back only its own.
 */
#include "QVNSysHTTPPerfInfoCB.h"

#include "QVNSysTrace.h"

QVNSysHTTPPerfInfoCB::~QVNSysHTTPPerfInfoCB() = default;

namespace {
const char kPerfTrace[] = "HTTPPerfo";
}

QVNSysHTTPPerfInfoCBTrace::QVNSysHTTPPerfInfoCBTrace() : _Trace(QVNSysTraceCreate__(kPerfTrace)) {}

// A source without a trace gives a copy without one.
QVNSysHTTPPerfInfoCBTrace::QVNSysHTTPPerfInfoCBTrace(const QVNSysHTTPPerfInfoCBTrace& other)
    : QVNSysHTTPPerfInfoCB(other), _Trace(other._Trace ? QVNSysTraceCreate__(kPerfTrace) : nullptr) {}

QVNSysHTTPPerfInfoCBTrace& QVNSysHTTPPerfInfoCBTrace::operator=(const QVNSysHTTPPerfInfoCBTrace& other) {
  // Needed before the destroy: on self-assignment the handle tested next would already be gone.
  if (this == &other) return *this;
  QVNSysTraceDestroy__(_Trace);
  _Trace = other._Trace ? QVNSysTraceCreate__(kPerfTrace) : nullptr;
  return *this;
}

QVNSysHTTPPerfInfoCBTrace::~QVNSysHTTPPerfInfoCBTrace() { QVNSysTraceDestroy__(_Trace); }

// Answers 0 even without a trace; the cast matches %llu in the variadic call.
HRESULT QVNSysHTTPPerfInfoCBTrace::Line(const char* format, uint64_t time) {
  if (_Trace) _Trace->Info(format, static_cast<unsigned long long>(time));
  return 0;
}

// Joins literals at compile time: ("\t", ReadEnded) gives a tab, then
// "QVNSysHTTPPerfInfoCBTrace::ReadEnded (time=<%llu>)".
#define KT7_PERF_LINE(prefix, name) prefix "QVNSysHTTPPerfInfoCBTrace::" #name " (time=<%llu>)"

HRESULT QVNSysHTTPPerfInfoCBTrace::RequestStarted(uint64_t t) { return Line(KT7_PERF_LINE("", RequestStarted), t); }
HRESULT QVNSysHTTPPerfInfoCBTrace::RequestSent(uint64_t t, uint64_t, uint64_t) {
  return Line(KT7_PERF_LINE("", RequestSent), t);
}
HRESULT QVNSysHTTPPerfInfoCBTrace::RequestEnded(uint64_t t, uint64_t, uint64_t) {
  return Line(KT7_PERF_LINE("", RequestEnded), t);
}
HRESULT QVNSysHTTPPerfInfoCBTrace::WriteStarted(uint64_t t) { return Line(KT7_PERF_LINE("\t", WriteStarted), t); }
HRESULT QVNSysHTTPPerfInfoCBTrace::WriteEnded(uint64_t t) { return Line(KT7_PERF_LINE("\t", WriteEnded), t); }
HRESULT QVNSysHTTPPerfInfoCBTrace::SIDLWriteStarted(uint64_t t) {
  return Line(KT7_PERF_LINE("\t", SIDLWriteStarted), t);
}
HRESULT QVNSysHTTPPerfInfoCBTrace::SIDLWriteEnded(uint64_t t) { return Line(KT7_PERF_LINE("\t", SIDLWriteEnded), t); }
HRESULT QVNSysHTTPPerfInfoCBTrace::ReadStarted(uint64_t t) { return Line(KT7_PERF_LINE("\t", ReadStarted), t); }
HRESULT QVNSysHTTPPerfInfoCBTrace::ReadEnded(uint64_t t) { return Line(KT7_PERF_LINE("\t", ReadEnded), t); }
HRESULT QVNSysHTTPPerfInfoCBTrace::SIDLReadStarted(uint64_t t) { return Line(KT7_PERF_LINE("\t", SIDLReadStarted), t); }
HRESULT QVNSysHTTPPerfInfoCBTrace::SIDLReadEnded(uint64_t t) { return Line(KT7_PERF_LINE("\t", SIDLReadEnded), t); }
