/*
 * Keeps one growable run of bytes in a table of separately allocated heap segments of equal size,
 * so growth may move the table but leaves written bytes where they are. Byte pos lives in segment
 * pos / m_segmentSize at offset pos % m_segmentSize, and both copy directions walk the content
 * piece by piece on that rule. m_size counts the bytes that are content, while m_count segments
 * set the capacity, and writing past the capacity grows the table through ReallocInt. The lock set
 * by setLock stops Realloc and CopyTo alone; CopyToInt and ReallocInt work regardless of it.
 */
#include "l_ZEPSysMultiBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
constexpr ULONGLONG kDefaultSegmentSize = 1024;
constexpr ULONGLONG kMax64 = std::numeric_limits<ULONGLONG>::max();
}  // namespace

// The reference count starts at 1, which belongs to the creator. A segment size of 0 becomes 1024,
// so the divisions by m_segmentSize cannot divide by zero.
l_ZEPSysMultiBuffer::l_ZEPSysMultiBuffer(ULONGLONG segmentSize)
    : m_refs(1),
      m_lock(0),
      m_size(0),
      m_segmentSize(segmentSize ? segmentSize : kDefaultSegmentSize),
      m_count(0),
      m_segments(nullptr),
      m_tableSize(0) {}

l_ZEPSysMultiBuffer::~l_ZEPSysMultiBuffer() {
  // Dropped segments are null entries; free(nullptr) does nothing.
  for (ULONG i = 0; i < m_count; ++i) std::free(m_segments[i]);
  std::free(m_segments);
}

ULONG l_ZEPSysMultiBuffer::AddRef() { return m_refs.fetch_add(1) + 1; }

ULONG l_ZEPSysMultiBuffer::Release() {
  // fetch_sub gives the count before the decrement, so 1 marks the last reference. No member may
  // be touched after the delete.
  ULONG previous = m_refs.fetch_sub(1);
  if (previous == 1) {
    delete this;
    return 0;
  }
  return previous - 1;
}

ULONGLONG l_ZEPSysMultiBuffer::Capacity() const {
  // Dividing first detects a product that would not fit in 64 bits; the test for 0 keeps that
  // division valid.
  if (m_count != 0 && m_segmentSize > kMax64 / m_count) return kMax64;
  return m_segmentSize * m_count;
}

bool l_ZEPSysMultiBuffer::SegmentsPresent(ULONGLONG begin, ULONGLONG end) const {
  if (begin >= end) return true;
  ULONGLONG first = begin / m_segmentSize;
  // end is exclusive: with 1024-byte segments, end 2048 gives last 1, not 2.
  ULONGLONG last = (end - 1) / m_segmentSize;
  if (last >= m_count) return false;
  for (ULONGLONG i = first; i <= last; ++i)
    if (!m_segments[i]) return false;
  return true;
}

HRESULT l_ZEPSysMultiBuffer::Realloc(ULARGE_INTEGER size) {
  if (m_lock) return E_ACCESSDENIED;
  return ReallocInt(size);
}

HRESULT l_ZEPSysMultiBuffer::CopyTo(ULARGE_INTEGER offset, const void* source, ULONGLONG count, ULONGLONG* copied) {
  if (m_lock) {
    if (copied) *copied = 0;
    return E_ACCESSDENIED;
  }
  return CopyToInt(offset, source, count, copied);
}

HRESULT l_ZEPSysMultiBuffer::ReallocInt(ULARGE_INTEGER size) {
  // One segment more than the size needs, so an exact multiple still has
  // room for the next byte.
  ULONGLONG wanted64 = size.QuadPart / m_segmentSize + 1;
  // With 1024-byte segments, size 2048 asks for 3 segments and size 0 still asks for 1. The result
  // has to fit the ULONG that m_count is kept in.
  if (wanted64 > std::numeric_limits<ULONG>::max()) return STG_E_INSUFFICIENTMEMORY;
  ULONG wanted = static_cast<ULONG>(wanted64);

  if (wanted > m_count) {
    if (wanted > m_tableSize) {
      ULONGLONG table = m_tableSize ? ULONGLONG(m_tableSize) * 2 : 8;
      if (table < wanted) table = wanted;
      // The cap cannot fall below wanted, which was checked against the same limit above.
      if (table > std::numeric_limits<ULONG>::max()) table = std::numeric_limits<ULONG>::max();
      void* grown = std::realloc(m_segments, table * sizeof(BYTE*));
      if (!grown) return STG_E_INSUFFICIENTMEMORY;
      // Stored at once, because realloc may have freed the old table; a segment allocation failing
      // later then still finds a valid table.
      m_segments = static_cast<BYTE**>(grown);
      m_tableSize = static_cast<ULONG>(table);
    }
    for (ULONG i = m_count; i < wanted; ++i) {
      m_segments[i] = static_cast<BYTE*>(std::malloc(m_segmentSize));
      if (!m_segments[i]) {
        // Give back what this call took: the buffer stays as it was.
        for (ULONG j = m_count; j < i; ++j) {
          std::free(m_segments[j]);
          m_segments[j] = nullptr;
        }
        return STG_E_INSUFFICIENTMEMORY;
      }
    }
    m_count = wanted;
    return S_OK;
  }

  if (wanted < m_count) {
    for (ULONG i = wanted; i < m_count; ++i) {
      std::free(m_segments[i]);
      m_segments[i] = nullptr;
    }
    m_count = wanted;
    // The content is cut to whole segments, not to the requested size: 5000 bytes in 1024-byte
    // segments, reallocated to 1500, keep 2 segments and 2048 bytes.
    ULONGLONG capacity = Capacity();
    if (m_size > capacity) m_size = capacity;
    void* shrunk = std::realloc(m_segments, ULONGLONG(wanted) * sizeof(BYTE*));
    if (!shrunk) return STG_E_INSUFFICIENTMEMORY;  // the old table stays valid
    m_segments = static_cast<BYTE**>(shrunk);
    m_tableSize = wanted;
  }
  return S_OK;
}

HRESULT l_ZEPSysMultiBuffer::CopyToInt(ULARGE_INTEGER offset, const void* source, ULONGLONG count, ULONGLONG* copied) {
  if (copied) *copied = 0;
  if (count && !source) return E_FAIL;
  ULONGLONG begin = offset.QuadPart;
  // Tested as a subtraction, since begin + count could wrap to a small end.
  if (count > kMax64 - begin) return E_FAIL;
  ULONGLONG end = begin + count;
  if (end > Capacity()) {
    ULARGE_INTEGER wanted;
    wanted.QuadPart = end;
    HRESULT hr = ReallocInt(wanted);
    if (FAILED(hr)) return hr;
  }
  ULONGLONG capacity = Capacity();
  if (begin / m_segmentSize >= m_count) return E_FAIL;
  if (end > capacity) end = capacity;  // only when a derived ReallocInt grew less
  if (!SegmentsPresent(begin, end)) return E_FAIL;

  // Bytes between the old end and this write must read as zero, not as
  // whatever an earlier, since-forgotten content left in the segments.
  if (begin > m_size) {
    // The gap can span several segments. Dropped ones are skipped, as they have no memory to
    // clear.
    for (ULONGLONG pos = m_size; pos < begin;) {
      ULONGLONG index = pos / m_segmentSize;
      ULONGLONG within = pos % m_segmentSize;
      ULONGLONG n = m_segmentSize - within;
      if (n > begin - pos) n = begin - pos;
      if (m_segments[index]) std::memset(m_segments[index] + within, 0, n);
      pos += n;
    }
  }

  const BYTE* from = static_cast<const BYTE*>(source);
  // With 1024-byte segments, 100 bytes at offset 1000 go as 24 bytes to the end of segment 0 and
  // 76 bytes to the start of segment 1.
  ULONGLONG pos = begin;
  while (pos < end) {
    ULONGLONG index = pos / m_segmentSize;
    ULONGLONG within = pos % m_segmentSize;
    ULONGLONG n = m_segmentSize - within;
    if (n > end - pos) n = end - pos;
    std::memcpy(m_segments[index] + within, from, n);
    from += n;
    pos += n;
  }
  if (copied) *copied = end - begin;
  // A write of 0 bytes beyond the old end also raises the size, up to its offset, over the gap
  // zeroed above.
  if (end > m_size) m_size = end;
  return S_OK;
}

HRESULT l_ZEPSysMultiBuffer::CopyFrom(ULARGE_INTEGER offset, void* destination, ULONGLONG count, ULONGLONG* copied) {
  if (copied) *copied = 0;
  // A buffer without segments reads as empty content: success with 0 copied, whatever the offset
  // or destination.
  if (m_count == 0) return S_OK;
  if (!destination) return E_FAIL;
  ULONGLONG begin = offset.QuadPart;
  if (begin > m_size) return E_FAIL;
  ULONGLONG n = m_size - begin;
  if (n > count) n = count;
  if (n == 0) return S_OK;
  ULONGLONG end = begin + n;
  if (!SegmentsPresent(begin, end)) return E_FAIL;

  BYTE* to = static_cast<BYTE*>(destination);
  for (ULONGLONG pos = begin; pos < end;) {
    ULONGLONG index = pos / m_segmentSize;
    ULONGLONG within = pos % m_segmentSize;
    ULONGLONG piece = m_segmentSize - within;
    if (piece > end - pos) piece = end - pos;
    std::memcpy(to, m_segments[index] + within, piece);
    to += piece;
    pos += piece;
  }
  if (copied) *copied = n;
  return S_OK;
}

HRESULT l_ZEPSysMultiBuffer::GetSize(ULONGLONG* size) {
  if (!size) return E_FAIL;
  *size = m_size;
  return S_OK;
}

HRESULT l_ZEPSysMultiBuffer::GetBuffersInfo(ULONG* segmentCount, ULONGLONG* segmentSize) {
  if (segmentCount) *segmentCount = m_count;
  if (segmentSize) *segmentSize = m_segmentSize;
  return S_OK;
}

HRESULT l_ZEPSysMultiBuffer::GetBuffer(ULONG index, void** segment) {
  if (!segment) return E_FAIL;
  *segment = nullptr;
  if (index >= m_count) return E_FAIL;
  if (!m_segments[index]) return E_FAIL;  // dropped by the streaming buffer
  *segment = m_segments[index];
  return S_OK;
}

HRESULT l_ZEPSysMultiBuffer::FlushBuffer(int) {
  m_size = 0;
  return S_OK;
}

void l_ZEPSysMultiBuffer::setLock(int lock) { m_lock = lock; }

int l_ZEPSysMultiBuffer::getLock() { return m_lock; }
