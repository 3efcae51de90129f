#pragma once
// A reference-counted memory buffer made of equal-size segments. It grows a
// whole segment at a time without moving what it already holds, which suits
// byte streams of open-ended length (inflated zip entries, archives kept in
// memory). A lock flag lets one user (a segmented memory lock bytes) keep
// everybody else from resizing or writing the buffer through the checked
// operations.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"

class KT7_API QVNSysMultiBuffer {
 public:
  // Reference counting: the buffer is made with one reference; the last
  // Release deletes it. Both return the new count.
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // Resizes to hold `size` bytes; E_ACCESSDENIED while the lock flag is set.
  virtual HRESULT Realloc(ULARGE_INTEGER size) = 0;
  // Writes `count` bytes at `offset`, growing as needed; E_ACCESSDENIED while
  // the lock flag is set.
  virtual HRESULT CopyTo(ULARGE_INTEGER offset, const void* source, ULONGLONG count, ULONGLONG* copied) = 0;
  // Reads up to `count` bytes at `offset` (never past the size).
  virtual HRESULT CopyFrom(ULARGE_INTEGER offset, void* destination, ULONGLONG count, ULONGLONG* copied) = 0;
  // One past the highest byte written.
  virtual HRESULT GetSize(ULONGLONG* size) = 0;
  virtual HRESULT GetBuffersInfo(ULONG* segmentCount, ULONGLONG* segmentSize) = 0;
  virtual HRESULT GetBuffer(ULONG index, void** segment) = 0;
  // Forgets content; what exactly is the implementation's to say. The
  // abstract buffer has nothing to flush and answers E_FAIL.
  virtual HRESULT FlushBuffer(int segments);
  virtual void setLock(int lock) = 0;
  virtual int getLock() = 0;
  // CopyTo and Realloc without the lock test, for the holder of the lock.
  virtual HRESULT CopyToInt(ULARGE_INTEGER offset, const void* source, ULONGLONG count, ULONGLONG* copied) = 0;
  virtual HRESULT ReallocInt(ULARGE_INTEGER size) = 0;

 protected:
  // Deleted only by its own Release.
  ~QVNSysMultiBuffer() = default;
};

// Flag of QVNSysCreateMultiBuffer: the general buffer. Without it the
// streaming buffer, whose FlushBuffer drops consumed leading segments.
#define QVNSYS_MULTIBUFFER_GENERAL 0x2

// Makes a multi-buffer with one reference (segment size 0 means 1,024 bytes).
// S_OK; E_OUTOFMEMORY (and a null `buffer`) only when the heap refuses the
// object itself.
KT7_API HRESULT QVNSysCreateMultiBuffer(QVNSysMultiBuffer*& buffer, ULONGLONG segmentSize, int flags);
