#pragma once
// Lock bytes on one contiguous heap block, for example the content of a
// resource-bundle entry handed to a reader. The block is either owned by the
// object (freed at the last Release) or borrowed from the caller.
//
// The class holds at most 0xFFFFFFFF bytes: a write or size whose end lies
// past that is refused with STG_E_DOCFILETOOLARGE.
#include "ZEPILockBytes.h"

class KT7_API ZEPMemLockBytes final : public ZEPILockBytes2 {
 public:
  // No block yet: the first write allocates one (owned).
  ZEPMemLockBytes();
  // With a block, its capacity and content are `size` bytes. A nonzero
  // `owns` hands the block (from QVNMemAlloc or malloc) to the object.
  ZEPMemLockBytes(int owns, void* block, ULONGLONG size, HRESULT* result);
  // Frees an owned block; a borrowed one is only forgotten.
  ~ZEPMemLockBytes();
  ZEPMemLockBytes(const ZEPMemLockBytes&) = delete;
  ZEPMemLockBytes& operator=(const ZEPMemLockBytes&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override;
  HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) override;
  HRESULT Flush() override;
  // Sets the block's capacity (the content only ever shrinks here).
  HRESULT SetSize(ULARGE_INTEGER size) override;
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT Stat(STATSTG* stat, DWORD statFlags) override;
  HRESULT Open(DWORD mode, DWORD openFlags, LONGLONG value, ULARGE_INTEGER* size) override;
  HRESULT Close(DWORD closeFlags) override;
  HRESULT Purge() override;

  // The block and the bytes of content; the block stays the object's.
  HRESULT GiveMem(void** block, ULONGLONG* size);

 private:
  friend struct ZEPMemLockBytesTestPeer;
  void SetOwned(int owns);

  BYTE* m_block;
  ULONG m_refs;
  ULONGLONG m_capacity;
  ULONGLONG m_size;
  STATSTG m_stat;
  int m_owns;
};

// A new ZEPMemLockBytes on `block` (`size` bytes, owned when `owns` is
// nonzero). A nonzero size with a null block gives E_INVALIDARG. On failure
// `*lockBytes` is null and the caller keeps the block.
KT7_API HRESULT QVNCreateMemILockBytes(ZEPILockBytes** lockBytes, void* block, ULONGLONG size, int owns);
// The block and content size of a ZEPMemLockBytes (they stay its own). Null
// lock bytes give E_FAIL; any other kind STG_E_INVALIDPARAMETER.
KT7_API HRESULT QVNGetMemFromILockBytes(ZEPILockBytes* lockBytes, void** block, ULONGLONG* size);
// A C-heap block (null when the heap refuses); the form of block a
// ZEPMemLockBytes takes ownership of.
KT7_API HRESULT QVNMemAlloc(void** block, ULONGLONG size);
// Frees a block from QVNMemAlloc; null gives STG_E_INVALIDPARAMETER.
KT7_API HRESULT QVNMemFree(void* block);
