#include "l_ZEPSysZipMultiBuffer.h"

#include <cstdlib>

l_ZEPSysZipMultiBuffer::l_ZEPSysZipMultiBuffer(ULONGLONG segmentSize) : l_ZEPSysMultiBuffer(segmentSize) {}

l_ZEPSysZipMultiBuffer::~l_ZEPSysZipMultiBuffer() = default;

HRESULT l_ZEPSysZipMultiBuffer::FlushBuffer(int segments) {
  if (segments > 0 && static_cast<ULONG>(segments) > m_count) return E_FAIL;
  if (segments < 1) return S_OK;
  // The entries stay (as null) so that offsets keep pointing at the same
  // segments; every access checks for a dropped one.
  for (int i = 0; i < segments; ++i) {
    std::free(m_segments[i]);
    m_segments[i] = nullptr;
  }
  return S_OK;
}
