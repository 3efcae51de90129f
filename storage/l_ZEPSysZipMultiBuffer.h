#pragma once
// The streaming multi-buffer: a reader that has consumed the leading
// segments may drop them to bound memory, while offsets keep their meaning.
#include "l_ZEPSysMultiBuffer.h"

class KT7_API l_ZEPSysZipMultiBuffer : public l_ZEPSysMultiBuffer {
 public:
  // Frees the first `segments` segments (their bytes can no longer be read
  // or written: such accesses give E_FAIL); count and size stay. More
  // segments than exist give E_FAIL; fewer than 1 does nothing.
  HRESULT FlushBuffer(int segments) override;

 private:
  explicit l_ZEPSysZipMultiBuffer(ULONGLONG segmentSize);
  ~l_ZEPSysZipMultiBuffer() override;
  friend HRESULT QVNSysCreateMultiBuffer(QVNSysMultiBuffer*& buffer, ULONGLONG segmentSize, int flags);
};
