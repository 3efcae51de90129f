/*
 * Passes byte-store calls on to a multi-buffer and keeps a STATSTG with its size. The constructor
 * takes a reference and, on a buffer passed in, the lock flag; AddRef and Release then move the
 * buffer's count along with the object's own. RefreshSize copies the buffer's size when a passed
 * buffer is adopted and after each successful write. DropBuffer ends the hold, from the last
 * Release or from the destructor, whichever comes first.
 */
#include "ZEPSegMemLockBytes.h"

#include <new>

namespace {
constexpr ULONGLONG kOwnSegmentSize = 1024;
}

ZEPSegMemLockBytes::ZEPSegMemLockBytes() : ZEPSegMemLockBytes(nullptr, nullptr) {}

ZEPSegMemLockBytes::ZEPSegMemLockBytes(QVNSysMultiBuffer* buffer, HRESULT* result)
    : m_refs(1), m_size(0), m_sizeCopy(0), m_stat{}, m_buffer(nullptr), m_lockTaken(false) {
  m_stat.type = STGTY_LOCKBYTES;
  HRESULT hr = S_OK;
  // A buffer made here is not locked: m_lockTaken stays false, so Close and DropBuffer leave its
  // flag alone.
  if (!buffer) {
    QVNSysMultiBuffer* own = nullptr;
    hr = QVNSysCreateMultiBuffer(own, kOwnSegmentSize, QVNSYS_MULTIBUFFER_GENERAL);
    m_buffer = own;
  } else if (buffer->getLock() == 0) {
    buffer->AddRef();
    buffer->setLock(1);
    m_buffer = buffer;
    m_lockTaken = true;
    RefreshSize();
  } else {
    hr = E_ACCESSDENIED;
  }
  if (result) *result = hr;
}

ZEPSegMemLockBytes::~ZEPSegMemLockBytes() {
  // Release has normally given the buffer back already; an object that
  // lived on the stack gives it back here.
  DropBuffer();
}

void ZEPSegMemLockBytes::DropBuffer() {
  if (!m_buffer) return;
  // The flag is cleared before the reference is given up, because that Release may destroy the
  // buffer.
  if (m_lockTaken) m_buffer->setLock(0);
  m_lockTaken = false;
  m_buffer->Release();
  m_buffer = nullptr;
}

void ZEPSegMemLockBytes::RefreshSize() {
  ULONGLONG size = 0;
  // When GetSize fails, the sizes kept from the last success stay in place.
  if (m_buffer && SUCCEEDED(m_buffer->GetSize(&size))) {
    m_size = size;
    m_sizeCopy = size;
    m_stat.cbSize.QuadPart = size;
  }
}

HRESULT ZEPSegMemLockBytes::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_ZEPILockBytes || iid == IID_ZEPSegMemLockBytes || iid == IID_ZEPILockBytes2) {
    AddRef();
    *out = static_cast<ZEPILockBytes2*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG ZEPSegMemLockBytes::AddRef() {
  if (m_buffer) m_buffer->AddRef();
  return ++m_refs;
}

// Three references of the object mean three of the buffer: one from construction and two from
// AddRef. Two go back one by one below and the last in DropBuffer, after which the destructor
// finds no buffer and does nothing.
ULONG ZEPSegMemLockBytes::Release() {
  if (m_refs <= 1) {
    m_refs = 0;
    DropBuffer();
    delete this;
    return 0;
  }
  if (m_buffer) m_buffer->Release();
  return --m_refs;
}

HRESULT ZEPSegMemLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) {
  if (read) *read = 0;
  if (!m_buffer) return S_OK;
  ULONGLONG copied = 0;
  HRESULT hr = m_buffer->CopyFrom(offset, buffer, count, &copied);
  // Set before the result is returned, so a failed copy still reports whatever count CopyFrom
  // stored, or 0 if it stored none.
  if (read) *read = static_cast<ULONG>(copied);
  return hr;
}

HRESULT ZEPSegMemLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) {
  if (written) *written = 0;
  if (!m_buffer) return STG_E_WRITEFAULT;
  ULONGLONG copied = 0;
  // The unchecked write: the lock this object holds must not stop it.
  HRESULT hr = m_buffer->CopyToInt(offset, buffer, count, &copied);
  if (FAILED(hr)) return hr;
  if (written) *written = static_cast<ULONG>(copied);
  RefreshSize();
  return S_OK;
}

HRESULT ZEPSegMemLockBytes::Flush() { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT ZEPSegMemLockBytes::SetSize(ULARGE_INTEGER size) {
  if (!m_buffer) return STG_E_INVALIDHANDLE;
  return m_buffer->ReallocInt(size);
}

HRESULT ZEPSegMemLockBytes::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT ZEPSegMemLockBytes::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_UNIMPLEMENTEDFUNCTION; }

// The kept record's name is null from construction on, so the caller has no name to free, whatever
// the flags.
HRESULT ZEPSegMemLockBytes::Stat(STATSTG* stat, DWORD) {
  if (!stat) return STG_E_INVALIDPOINTER;
  *stat = m_stat;
  return S_OK;
}

HRESULT ZEPSegMemLockBytes::Open(DWORD, DWORD, LONGLONG, ULARGE_INTEGER*) { return S_OK; }

HRESULT ZEPSegMemLockBytes::Close(DWORD) {
  if (m_buffer && m_lockTaken) m_buffer->setLock(0);
  // With this cleared, a lock that someone else takes after Close is not undone by DropBuffer.
  // Writes through this object go on, since WriteAt uses the unchecked copy.
  m_lockTaken = false;
  return S_OK;
}

HRESULT ZEPSegMemLockBytes::Purge() { return S_OK; }

QVNSysMultiBuffer* ZEPSegMemLockBytes::GetBuff() { return m_buffer; }

HRESULT QVNSysCreateILockBytesOnBuffers(ZEPILockBytes** lockBytes, QVNSysMultiBuffer* buffer) {
  if (!lockBytes) return E_INVALIDARG;
  *lockBytes = nullptr;
  // The constructor would answer a null buffer by making one of its own; here null is refused
  // before it gets that far.
  if (!buffer) return E_INVALIDARG;
  HRESULT hr = S_OK;
  ZEPSegMemLockBytes* made = new (std::nothrow) ZEPSegMemLockBytes(buffer, &hr);
  if (!made) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    made->Release();  // holds neither the buffer nor its lock
    return hr;
  }
  *lockBytes = made;
  return hr;
}

HRESULT QVNCreateOpenILockBytesOnBuffers(ZEPILockBytes** lockBytes, QVNSysMultiBuffer* buffer, ZEPSTGM, DWORD, int) {
  return QVNSysCreateILockBytesOnBuffers(lockBytes, buffer);
}
