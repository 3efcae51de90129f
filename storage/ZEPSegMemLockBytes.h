#pragma once
// Lock bytes on a multi-buffer. While the object lives it holds a reference
// to the buffer and its lock, so that nobody else resizes or writes the
// buffer through the checked operations; its own writes go through the
// unchecked ones.
#include "QVNSysMultiBuffer.h"
#include "ZEPILockBytes.h"

class KT7_API ZEPSegMemLockBytes : public ZEPILockBytes2 {
 public:
  // On a buffer of its own (1,024-byte segments).
  ZEPSegMemLockBytes();
  // On `buffer` (a null buffer: one of its own). A buffer locked by someone
  // else gives E_ACCESSDENIED in `*result`, and the object then holds no
  // buffer: reads give 0 bytes, writes STG_E_WRITEFAULT.
  ZEPSegMemLockBytes(QVNSysMultiBuffer* buffer, HRESULT* result);
  virtual ~ZEPSegMemLockBytes();
  ZEPSegMemLockBytes(const ZEPSegMemLockBytes&) = delete;
  ZEPSegMemLockBytes& operator=(const ZEPSegMemLockBytes&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  // Each reference of the object holds one reference of the buffer.
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override;
  HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) override;
  HRESULT Flush() override;
  // Resizes the buffer by whole segments (see QVNSysMultiBuffer::ReallocInt).
  HRESULT SetSize(ULARGE_INTEGER size) override;
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT Stat(STATSTG* stat, DWORD statFlags) override;
  HRESULT Open(DWORD mode, DWORD openFlags, LONGLONG value, ULARGE_INTEGER* size) override;
  // Gives the buffer's lock back (the reference stays until the last Release).
  HRESULT Close(DWORD closeFlags) override;
  HRESULT Purge() override;

  // The held buffer, without a new reference.
  QVNSysMultiBuffer* GetBuff();

 private:
  void RefreshSize();
  void DropBuffer();

  ULONG m_refs;
  ULONGLONG m_size;
  ULONGLONG m_sizeCopy;
  STATSTG m_stat;
  QVNSysMultiBuffer* m_buffer;
  // Set while the buffer's lock flag is the one this object set; only then
  // does it clear the flag again.
  bool m_lockTaken;
};

// A new ZEPSegMemLockBytes on `buffer`, which it locks and holds one
// reference of. A null buffer gives E_INVALIDARG, a buffer locked by another
// holder E_ACCESSDENIED; on failure `*lockBytes` is null.
KT7_API HRESULT QVNSysCreateILockBytesOnBuffers(ZEPILockBytes** lockBytes, QVNSysMultiBuffer* buffer);
// The same; mode, create word and `value` have no effect on a buffer.
KT7_API HRESULT QVNCreateOpenILockBytesOnBuffers(ZEPILockBytes** lockBytes, QVNSysMultiBuffer* buffer, ZEPSTGM mode,
                                                 DWORD create, int value);
