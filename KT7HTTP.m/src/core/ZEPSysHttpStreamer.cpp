/*
 * Passes each piece of an upload to the driver bound earlier through SetDriver.
 */
#include "ZEPSysHttpStreamer.h"

#include "ZEPHttpDriver.h"

ZEPSysHttpStreamer::~ZEPSysHttpStreamer() = default;

int ZEPSysHttpStreamer::Send(const char* data, LONGLONG length) {
  if (!_Driver) return E_FAIL;
  return _Driver->SendRawData(data, length);
}
