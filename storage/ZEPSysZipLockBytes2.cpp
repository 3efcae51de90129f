// One zip entry as read-only lock bytes.
#include "ZEPSysZipLockBytes2.h"

#include <cstring>
#include <memory>
#include <new>

#include "QVNSysMultiBuffer.h"
#include "ZEPSegMemLockBytes.h"
#include "ZEPSysZlibResultInternal.h"
#include "l_ZEPSysZipFile.h"

namespace {
// The most that Load reads from the archive at once; Open also passes it to
// QVNSysCreateMultiBuffer, so a change here affects both.
constexpr ULONGLONG kPiece = 65536;
}

// The count starts at 1: the creator holds the first reference and gives it up with Release.
ZEPSysZipLockBytes2::ZEPSysZipLockBytes2()
    : m_refs(1), m_zip(nullptr), m_name(nullptr), m_content(nullptr), m_mode(0), m_openCount(0) {}

ZEPSysZipLockBytes2::ZEPSysZipLockBytes2(QVNSysZipFile* zip, const WCHAR* name) : ZEPSysZipLockBytes2() {
  m_zip = zip;
  if (name != nullptr) {
    size_t n = 0;
    while (name[n] != 0) ++n;
    // If this allocation fails the name stays null, and Load passes that null on to OpenFileInZip.
    m_name = new (std::nothrow) WCHAR[n + 1];
    if (m_name != nullptr) std::memcpy(m_name, name, sizeof(WCHAR) * (n + 1));
  }
}

// The destructor is protected, so outside code ends the object through Release, and it must live
// on the heap.
ZEPSysZipLockBytes2::~ZEPSysZipLockBytes2() {
  if (m_content != nullptr) m_content->Release();
  if (m_zip != nullptr) {
    // A copy closes only its own handle.
    m_zip->Close(QVNSYSZIP_CLOSE_KEEPLOCK);
    delete m_zip;
  }
  delete[] m_name;
}

HRESULT ZEPSysZipLockBytes2::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (iid == IID_ZEPILockBytes2 || iid == IID_ZEPILockBytes) {
    AddRef();
    *out = static_cast<ZEPILockBytes2*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG ZEPSysZipLockBytes2::AddRef() { return ++m_refs; }

ULONG ZEPSysZipLockBytes2::Release() {
  // The new count is kept in a local because the member is gone once the object deletes itself.
  const ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

HRESULT ZEPSysZipLockBytes2::ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) {
  // The content exists only between the first successful Open and its matching Close.
  if (m_content == nullptr) return E_FAIL;
  return m_content->ReadAt(offset, buffer, count, read);
}

// The entry is read-only: every change is refused with the plain failure
// that callers of lock bytes test for.
HRESULT ZEPSysZipLockBytes2::WriteAt(ULARGE_INTEGER, const void*, ULONG, ULONG* written) {
  if (written != nullptr) *written = 0;
  return E_FAIL;
}
HRESULT ZEPSysZipLockBytes2::Flush() { return E_FAIL; }
HRESULT ZEPSysZipLockBytes2::SetSize(ULARGE_INTEGER) { return E_FAIL; }

HRESULT ZEPSysZipLockBytes2::LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) {
  if (m_content == nullptr) return E_FAIL;
  return m_content->LockRegion(offset, length, lockType);
}
HRESULT ZEPSysZipLockBytes2::UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) {
  if (m_content == nullptr) return E_FAIL;
  return m_content->UnlockRegion(offset, length, lockType);
}
HRESULT ZEPSysZipLockBytes2::Stat(STATSTG* stat, DWORD statFlags) {
  if (m_content == nullptr) return E_FAIL;
  return m_content->Stat(stat, statFlags);
}

HRESULT ZEPSysZipLockBytes2::Load(QVNSysMultiBuffer* buffer) {
  if (m_zip == nullptr) return STG_E_INVALIDHANDLE;
  // A failure here returns at once because no entry was opened; every later failure falls through
  // to CloseFileInZip below.
  HRESULT hr = m_zip->OpenFileInZip(m_name, 0, 0);
  if (FAILED(hr)) return hr;
  // The directory's 64-bit size; the 32-bit record only when the object
  // is not the library's own.
  ULONGLONG left = 0;
  auto* own = dynamic_cast<l_ZEPSysZipFile*>(m_zip);
  if (own != nullptr) {
    hr = own->GetCurrentEntrySize(&left);
  } else {
    std::unique_ptr<fz_info_s> info(new (std::nothrow) fz_info_s);
    hr = info ? m_zip->GetCurrentInfo(info.get()) : ZEPSYS_E_OUTOFMEMORY;
    // A null info has already set a failure code, so the pointer is valid here.
    if (SUCCEEDED(hr)) left = info->uncompressed_size;
  }
  std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[kPiece]);
  if (SUCCEEDED(hr) && !block) hr = ZEPSYS_E_OUTOFMEMORY;
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  // The buffer grows with what is read: a size claimed but not delivered
  // costs nothing, and an entry that ends early is an error, not a wait.
  while (SUCCEEDED(hr) && left > 0) {
    // An entry of 150000 bytes is read as 65536, 65536 and 18928.
    const ULONGLONG want = left < kPiece ? left : kPiece;
    ULONGLONG got = 0;
    hr = m_zip->ReadBufferInZip(block.get(), want, &got);
    if (FAILED(hr)) break;
    // A read of 0 bytes would repeat this loop forever, and one larger than asked would wrap the
    // unsigned count of bytes left.
    if (got == 0 || got > want) {
      hr = ZEPSYS_E_INVALIDDATA;
      break;
    }
    ULONGLONG copied = 0;
    hr = buffer->CopyTo(at, block.get(), got, &copied);
    at.QuadPart += got;
    left -= got;
  }
  // The entry is closed on success and failure alike. An earlier error takes precedence; otherwise
  // a failure reported by the close fails the load.
  const HRESULT closed = m_zip->CloseFileInZip();
  return FAILED(hr) ? hr : closed;
}

HRESULT ZEPSysZipLockBytes2::Open(DWORD mode, DWORD, LONGLONG, ULARGE_INTEGER*) {
  // Nested calls only raise the count: their mode is ignored and the content of the first Open is
  // shared.
  if (++m_openCount > 1) return S_OK;
  m_mode = mode;
  QVNSysMultiBuffer* buffer = nullptr;
  HRESULT hr = QVNSysCreateMultiBuffer(buffer, kPiece, QVNSYS_MULTIBUFFER_GENERAL);
  // A null buffer counts as failure even when the result says success, since both Load and the
  // release below use it.
  if (FAILED(hr) || buffer == nullptr) {
    m_openCount = 0;
    return E_FAIL;
  }
  if (mode != 1 && mode != 2) hr = Load(buffer);
  // The lock bytes are made only after Load has succeeded, so a partly read entry is never exposed
  // as content.
  if (SUCCEEDED(hr)) hr = QVNSysCreateILockBytesOnBuffers(&m_content, buffer);
  // Gives up the reference held by Open, whether or not the steps above succeeded.
  buffer->Release();
  // A failed first Open leaves nothing open: the next Open tries again.
  if (FAILED(hr)) {
    if (m_content != nullptr) m_content->Release();
    m_content = nullptr;
    m_openCount = 0;
  }
  return hr;
}

HRESULT ZEPSysZipLockBytes2::Close(DWORD) {
  // An extra Close is accepted and changes nothing; without this test the unsigned count would
  // wrap below zero.
  if (m_openCount == 0) return S_OK;
  if (--m_openCount == 0 && m_content != nullptr) {
    m_content->Release();
    m_content = nullptr;
  }
  return S_OK;
}

HRESULT ZEPSysZipLockBytes2::Purge() { return S_OK; }
