#include "ZEPMemLockBytes.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Largest end of content: the class keeps 32-bit sizes.
constexpr ULONGLONG kMaxBytes = 0xFFFFFFFFull;
// The block grows in steps of this size.
constexpr ULONGLONG kStep = 65536;

ULONGLONG NextStep(ULONGLONG size) {
  ULONGLONG rounded = (size & ~(kStep - 1)) + kStep;
  return rounded > kMaxBytes ? kMaxBytes : rounded;
}
}  // namespace

ZEPMemLockBytes::ZEPMemLockBytes() : m_block(nullptr), m_refs(1), m_capacity(0), m_size(0), m_stat{}, m_owns(0) {
  m_stat.type = STGTY_LOCKBYTES;
}

ZEPMemLockBytes::ZEPMemLockBytes(int owns, void* block, ULONGLONG size, HRESULT* result) : ZEPMemLockBytes() {
  HRESULT hr = S_OK;
  if (block) {
    if (size > kMaxBytes) {
      hr = STG_E_DOCFILETOOLARGE;  // not taken: the caller keeps the block
    } else {
      m_block = static_cast<BYTE*>(block);
      m_capacity = size;
      m_size = size;
      m_stat.cbSize.QuadPart = size;
      SetOwned(owns != 0);
    }
  }
  if (result) *result = hr;
}

ZEPMemLockBytes::~ZEPMemLockBytes() {
  if (m_owns) std::free(m_block);
  m_block = nullptr;
  // The kept record never carries a name.
}

void ZEPMemLockBytes::SetOwned(int owns) {
  m_owns = owns;
  m_stat.grfMode = owns ? STGM_DELETEONRELEASE : 0;
}

HRESULT ZEPMemLockBytes::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_ZEPILockBytes2 || iid == IID_ZEPMemLockBytes || iid == IID_ZEPILockBytes) {
    AddRef();
    *out = static_cast<ZEPILockBytes2*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG ZEPMemLockBytes::AddRef() { return ++m_refs; }

ULONG ZEPMemLockBytes::Release() {
  if (m_refs <= 1) {
    m_refs = 0;
    delete this;
    return 0;
  }
  return --m_refs;
}

HRESULT ZEPMemLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) {
  if (read) *read = 0;
  if (count && !buffer) return STG_E_INVALIDPOINTER;
  if (!m_block || offset.QuadPart >= m_size) return S_OK;
  ULONGLONG n = m_size - offset.QuadPart;
  if (n > count) n = count;
  std::memcpy(buffer, m_block + offset.QuadPart, n);
  if (read) *read = static_cast<ULONG>(n);
  return S_OK;
}

HRESULT ZEPMemLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) {
  if (written) *written = 0;
  if (count && !buffer) return STG_E_INVALIDPOINTER;
  // The end is computed in 64 bits: an offset never loses its high half, and
  // offset plus count cannot wrap below the capacity.
  ULONGLONG begin = offset.QuadPart;
  if (begin > kMaxBytes || count > kMaxBytes - begin) return STG_E_DOCFILETOOLARGE;
  ULONGLONG end = begin + count;
  if (end >= m_capacity) {
    ULARGE_INTEGER wanted;
    wanted.QuadPart = NextStep(end);
    HRESULT hr = SetSize(wanted);
    if (FAILED(hr)) return hr;
  }
  if (end > m_capacity || !m_block) return STG_E_INSUFFICIENTMEMORY;
  // A write past the end leaves a gap that must read as zeros, not as
  // whatever the heap or an earlier, since-cut content left there.
  if (begin > m_size) std::memset(m_block + m_size, 0, begin - m_size);
  if (count) std::memcpy(m_block + begin, buffer, count);
  if (written) *written = count;
  if (end >= m_size) m_size = end;
  m_stat.cbSize.QuadPart = m_size;
  return S_OK;
}

HRESULT ZEPMemLockBytes::Flush() { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT ZEPMemLockBytes::SetSize(ULARGE_INTEGER sizeArg) {
  ULONGLONG size = sizeArg.QuadPart;
  if (size > kMaxBytes) return STG_E_DOCFILETOOLARGE;

  if (!m_block) {
    if (size == 0) return S_OK;
    void* fresh = std::malloc(size);
    if (!fresh) return STG_E_INSUFFICIENTMEMORY;
    m_block = static_cast<BYTE*>(fresh);
    m_capacity = size;
    SetOwned(1);  // a block the object made is the object's to free
    return S_OK;
  }

  if (size == 0) {
    if (m_owns) std::free(m_block);
    m_block = nullptr;
    m_capacity = 0;
    m_size = 0;
    m_stat.cbSize.QuadPart = 0;
    return S_OK;
  }

  ULONGLONG target = size;
  if (size <= m_capacity) {
    target = NextStep(size);
    if (target > m_capacity) target = m_capacity;
  }
  if (target != m_capacity) {
    if (m_owns) {
      void* moved = std::realloc(m_block, target);
      if (!moved) return STG_E_INSUFFICIENTMEMORY;
      m_block = static_cast<BYTE*>(moved);
      m_capacity = target;
    } else if (target > m_capacity) {
      // A borrowed block is the caller's (it may not even be on the heap):
      // growing moves the content into a block of the object's own.
      void* fresh = std::malloc(target);
      if (!fresh) return STG_E_INSUFFICIENTMEMORY;
      std::memcpy(fresh, m_block, m_size);
      m_block = static_cast<BYTE*>(fresh);
      m_capacity = target;
      SetOwned(1);
    }
    // A borrowed block is never shrunk in place; only the content is cut.
  }
  if (size < m_size) {
    m_size = size;
    m_stat.cbSize.QuadPart = m_size;
  }
  return S_OK;
}

HRESULT ZEPMemLockBytes::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT ZEPMemLockBytes::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT ZEPMemLockBytes::Stat(STATSTG* stat, DWORD) {
  if (!stat) return STG_E_INVALIDPOINTER;
  *stat = m_stat;
  return S_OK;
}

HRESULT ZEPMemLockBytes::Open(DWORD, DWORD, LONGLONG, ULARGE_INTEGER*) { return S_OK; }

HRESULT ZEPMemLockBytes::Close(DWORD) { return S_OK; }

HRESULT ZEPMemLockBytes::Purge() { return S_OK; }

HRESULT ZEPMemLockBytes::GiveMem(void** block, ULONGLONG* size) {
  if (block) *block = m_block;
  if (size) *size = m_size;
  return S_OK;
}

HRESULT QVNCreateMemILockBytes(ZEPILockBytes** lockBytes, void* block, ULONGLONG size, int owns) {
  if (!lockBytes) return E_INVALIDARG;
  *lockBytes = nullptr;
  if (size && !block) return E_INVALIDARG;
  HRESULT hr = S_OK;
  ZEPMemLockBytes* made = new (std::nothrow) ZEPMemLockBytes(owns, block, size, &hr);
  if (!made) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    made->Release();  // it holds no block on failure
    return hr;
  }
  *lockBytes = made;
  return hr;
}

HRESULT QVNGetMemFromILockBytes(ZEPILockBytes* lockBytes, void** block, ULONGLONG* size) {
  if (!lockBytes) return E_FAIL;
  void* found = nullptr;
  if (FAILED(lockBytes->QueryInterface(IID_ZEPMemLockBytes, &found)) || !found) return STG_E_INVALIDPARAMETER;
  ZEPMemLockBytes* mem = static_cast<ZEPMemLockBytes*>(static_cast<ZEPILockBytes2*>(found));
  mem->GiveMem(block, size);
  mem->Release();
  return S_OK;
}

HRESULT QVNMemAlloc(void** block, ULONGLONG size) {
  if (!block) return E_INVALIDARG;
  *block = std::malloc(size);
  return S_OK;
}

HRESULT QVNMemFree(void* block) {
  if (!block) return STG_E_INVALIDPARAMETER;
  std::free(block);
  return S_OK;
}
