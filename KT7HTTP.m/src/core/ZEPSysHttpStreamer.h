#pragma once
// An upload source: the caller's subclass hands the request body to the
// driver piece by piece (Stream calls Send for each piece).
#include "KT7Export.h"
#include "KT7WinTypes.h"

class ZEPHttpDriver;

// States reported by Stream.
#define ZEPSTREAM_MORE 0
#define ZEPSTREAM_DONE 1
#define ZEPSTREAM_ABORT 2

class KT7_API ZEPSysHttpStreamer {
 public:
  ZEPSysHttpStreamer() : _Driver(nullptr) {}
  ZEPSysHttpStreamer(const ZEPSysHttpStreamer& o) : _Driver(o._Driver) {}
  ZEPSysHttpStreamer& operator=(const ZEPSysHttpStreamer& o) {
    _Driver = o._Driver;
    return *this;
  }
  virtual ~ZEPSysHttpStreamer();

  // Total length and whether the body goes out chunked.
  virtual int GetSize(LONGLONG* totalLength, int* chunked) = 0;
  // Sends the next piece; `state` 0 more to come, 1 done, 2 abort.
  virtual int Stream(LONGLONG* sent, int* state) = 0;
  // Starts the body again from its beginning.
  virtual int Rewind() = 0;

  void SetDriver(ZEPHttpDriver* driver) { _Driver = driver; }

 protected:
  // The bound driver's SendRawData, or E_FAIL without driver.
  int Send(const char* data, LONGLONG length);

 private:
  ZEPHttpDriver* _Driver;
};
