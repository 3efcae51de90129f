#pragma once
// The general multi-buffer: a table of heap segments of one size.
#include <atomic>

#include "QVNSysMultiBuffer.h"

class KT7_API l_ZEPSysMultiBuffer : public QVNSysMultiBuffer {
 public:
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Realloc(ULARGE_INTEGER size) override;
  HRESULT CopyTo(ULARGE_INTEGER offset, const void* source, ULONGLONG count, ULONGLONG* copied) override;
  HRESULT CopyFrom(ULARGE_INTEGER offset, void* destination, ULONGLONG count, ULONGLONG* copied) override;
  HRESULT GetSize(ULONGLONG* size) override;
  HRESULT GetBuffersInfo(ULONG* segmentCount, ULONGLONG* segmentSize) override;
  HRESULT GetBuffer(ULONG index, void** segment) override;
  // Forgets the content (size 0); the segments stay for reuse.
  HRESULT FlushBuffer(int segments) override;
  void setLock(int lock) override;
  int getLock() override;
  HRESULT CopyToInt(ULARGE_INTEGER offset, const void* source, ULONGLONG count, ULONGLONG* copied) override;
  HRESULT ReallocInt(ULARGE_INTEGER size) override;

  l_ZEPSysMultiBuffer(const l_ZEPSysMultiBuffer&) = delete;
  l_ZEPSysMultiBuffer& operator=(const l_ZEPSysMultiBuffer&) = delete;

 protected:
  explicit l_ZEPSysMultiBuffer(ULONGLONG segmentSize);
  virtual ~l_ZEPSysMultiBuffer();
  friend HRESULT QVNSysCreateMultiBuffer(QVNSysMultiBuffer*& buffer, ULONGLONG segmentSize, int flags);

  // Bytes the present segments can hold (saturating; never wraps).
  ULONGLONG Capacity() const;
  // True when every segment covering [begin, end) is present (not dropped).
  bool SegmentsPresent(ULONGLONG begin, ULONGLONG end) const;

  std::atomic<ULONG> m_refs;
  LONG m_lock;
  ULONGLONG m_size;
  ULONGLONG m_segmentSize;
  ULONG m_count;
  BYTE** m_segments;
  // Entries the segment table has room for (>= m_count); the table grows
  // geometrically so that appending a segment at a time stays cheap.
  ULONG m_tableSize;
};
