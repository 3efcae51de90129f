#pragma once
// The performance callbacks a caller can attach to a request (option 10004
// of drivers and clients): eleven events, each with the 64-bit time of
// ZEPBwkTime::GetTime. Reference-counted like every shared object of the
// HTTP stack; each holder keeps one reference.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinTypes.h"
#include "ZEPHttpRefCounted.h"

class KT7_API QVNSysHTTPPerfInfoCB : public ZEPHttpRefCounted {
 public:
  QVNSysHTTPPerfInfoCB() = default;
  QVNSysHTTPPerfInfoCB(const QVNSysHTTPPerfInfoCB&) : ZEPHttpRefCounted() {}
  QVNSysHTTPPerfInfoCB& operator=(const QVNSysHTTPPerfInfoCB&) { return *this; }
  ~QVNSysHTTPPerfInfoCB() override;

  virtual HRESULT RequestStarted(uint64_t time) = 0;
  virtual HRESULT RequestSent(uint64_t time, uint64_t a, uint64_t b) = 0;
  virtual HRESULT RequestEnded(uint64_t time, uint64_t a, uint64_t b) = 0;
  virtual HRESULT WriteStarted(uint64_t time) = 0;
  virtual HRESULT WriteEnded(uint64_t time) = 0;
  virtual HRESULT SIDLWriteStarted(uint64_t time) = 0;
  virtual HRESULT SIDLWriteEnded(uint64_t time) = 0;
  virtual HRESULT ReadStarted(uint64_t time) = 0;
  virtual HRESULT ReadEnded(uint64_t time) = 0;
  virtual HRESULT SIDLReadStarted(uint64_t time) = 0;
  virtual HRESULT SIDLReadEnded(uint64_t time) = 0;
};

class QVNSysTrace;

// Writes every event, with its time, to the trace "HTTPPerfo". Copies open a
// handle of their own on the same trace, so each handle is destroyed once.
class KT7_API QVNSysHTTPPerfInfoCBTrace : public QVNSysHTTPPerfInfoCB {
 public:
  QVNSysHTTPPerfInfoCBTrace();
  QVNSysHTTPPerfInfoCBTrace(const QVNSysHTTPPerfInfoCBTrace& other);
  QVNSysHTTPPerfInfoCBTrace& operator=(const QVNSysHTTPPerfInfoCBTrace& other);
  ~QVNSysHTTPPerfInfoCBTrace() override;

  HRESULT RequestStarted(uint64_t time) override;
  HRESULT RequestSent(uint64_t time, uint64_t a, uint64_t b) override;
  HRESULT RequestEnded(uint64_t time, uint64_t a, uint64_t b) override;
  HRESULT WriteStarted(uint64_t time) override;
  HRESULT WriteEnded(uint64_t time) override;
  HRESULT SIDLWriteStarted(uint64_t time) override;
  HRESULT SIDLWriteEnded(uint64_t time) override;
  HRESULT ReadStarted(uint64_t time) override;
  HRESULT ReadEnded(uint64_t time) override;
  HRESULT SIDLReadStarted(uint64_t time) override;
  HRESULT SIDLReadEnded(uint64_t time) override;

 private:
  HRESULT Line(const char* format, uint64_t time);
  QVNSysTrace* _Trace;
};
