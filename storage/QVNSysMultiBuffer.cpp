/*
 * Picks one of two buffer implementations by flag and supplies the default flush.
 */
#include "QVNSysMultiBuffer.h"

#include <new>

#include "l_ZEPSysMultiBuffer.h"
#include "l_ZEPSysZipMultiBuffer.h"

HRESULT QVNSysMultiBuffer::FlushBuffer(int) { return E_FAIL; }

HRESULT QVNSysCreateMultiBuffer(QVNSysMultiBuffer*& buffer, ULONGLONG segmentSize, int flags) {
  // Only this bit counts: flags 3 gives the general buffer, 1 the streaming one.
  if (flags & QVNSYS_MULTIBUFFER_GENERAL)
    buffer = new (std::nothrow) l_ZEPSysMultiBuffer(segmentSize);
  else
    buffer = new (std::nothrow) l_ZEPSysZipMultiBuffer(segmentSize);
  return buffer ? S_OK : E_OUTOFMEMORY;
}
