/*
 * Serves reads and writes of a file by copying from and to a mapped view of it. Two sizes steer
 * the work: m_logical is where the content ends and bounds reads, while m_mapped is the limit at
 * which WriteAt calls SetSize, which has Map make a larger view. The file on disk can therefore be
 * longer than its content while a writer is open, and the destructor unmaps it and then cuts it to
 * m_logical.
 */
#include "ZEPMapFileLockBytes.h"

#include <cstring>

#include "KT7WinBase.h"
#include "ZEPFileLockBytesInternal.h"

namespace {
constexpr ULONGLONG kStep = 65536;

// Rounds down to a step and then adds one, so an exact multiple still moves up: 65535 gives 65536,
// and 65536 gives 131072.
ULONGLONG NextStep(ULONGLONG size) { return (size & ~(kStep - 1)) + kStep; }

HRESULT FromLastError() { return KT7_HR(0x80070000u | GetLastError()); }
}  // namespace

ZEPMapFileLockBytes::ZEPMapFileLockBytes()
    : ZEPFileLockBytes(), m_mapping(INVALID_HANDLE_VALUE), m_view(nullptr), m_mapped(0), m_logical(0) {}

ZEPMapFileLockBytes::ZEPMapFileLockBytes(const WCHAR* path, ZEPSTGM mode, DWORD create, HRESULT* result,
                                         STGErrorInfo* errorInfo)
    : ZEPFileLockBytes(path, mode, create, result, errorInfo),
      m_mapping(INVALID_HANDLE_VALUE),
      m_view(nullptr),
      m_mapped(0),
      m_logical(0) {
  if (m_handle == INVALID_HANDLE_VALUE) return;
  m_logical = m_stat.cbSize.QuadPart;
  ULONGLONG size = m_logical;
  if (size == 0) {
    // A read-only mapping cannot be larger than its file: an empty file is
    // mapped only once it has content, which a read-only object never adds.
    if (IsReadOnly()) return;
    size = kStep;
  }
  HRESULT hr = Map(size);
  if (SUCCEEDED(hr)) m_mapped = size;
  if (result) *result = hr;
}

ZEPMapFileLockBytes::~ZEPMapFileLockBytes() {
  // Windows refuses to shorten a file while the part to be cut is still mapped, so the view and
  // the mapping go first.
  Unmap();
  if (m_handle != INVALID_HANDLE_VALUE && !IsReadOnly()) {
    ULARGE_INTEGER size;
    size.QuadPart = m_logical;
    // The qualified call reaches the base class's resize; the override in this class would map the
    // file again.
    HRESULT hr = ZEPFileLockBytes::SetSize(size);
    if (FAILED(hr)) {
      LateError(hr);
      if (QVNSysTrace* t = ZEPILBTrace())
        t->Warning("Error flushing file %s, error code is %x", ZEPMaskUrlForTrace(m_name).c_str(), (unsigned)hr);
    }
  }
}

void ZEPMapFileLockBytes::Unmap() {
  if (m_view) UnmapViewOfFile(m_view);
  m_view = nullptr;
  if (m_mapping != INVALID_HANDLE_VALUE) CloseHandle(m_mapping);
  m_mapping = INVALID_HANDLE_VALUE;
  m_mapped = 0;
}

HRESULT ZEPMapFileLockBytes::Map(ULONGLONG size) {
  if (m_handle == INVALID_HANDLE_VALUE) return STG_E_INVALIDHANDLE;
  DWORD access = m_stat.grfMode & ZEPSTGM_ACCESS_MASK;
  if (access > STGM_READWRITE) return STG_E_INVALIDFUNCTION;
  bool readOnly = access == STGM_READ;
  HANDLE mapping = CreateFileMappingW(m_handle, nullptr, readOnly ? PAGE_READONLY : PAGE_READWRITE, (DWORD)(size >> 32),
                                      (DWORD)size, nullptr);
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) return FromLastError();
  void* view = MapViewOfFile(mapping, readOnly ? FILE_MAP_READ : FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view == nullptr) {
    // Read before CloseHandle, which may replace the thread's last error.
    HRESULT hr = FromLastError();
    CloseHandle(mapping);
    return hr;
  }
  // This also sets m_mapped to 0, so each caller stores the new size after Map succeeds.
  Unmap();
  m_mapping = mapping;
  m_view = static_cast<BYTE*>(view);
  return S_OK;
}

HRESULT ZEPMapFileLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) {
  if (read) *read = 0;
  if (count > 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
  if (m_view == nullptr || offset.QuadPart >= m_logical) return S_OK;
  ULONGLONG n = m_logical - offset.QuadPart;
  if (n > count) n = count;
  std::memcpy(buffer, m_view + offset.QuadPart, (size_t)n);
  if (read) *read = (ULONG)n;
  return S_OK;
}

HRESULT ZEPMapFileLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) {
  if (written) *written = 0;
  if (IsReadOnly()) return STG_E_ACCESSDENIED;
  if (count > 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
  const ULONGLONG start = offset.QuadPart;
  // Written as a subtraction so that start + count cannot wrap; end then fits a signed 64-bit file
  // size.
  if (start > (ULONGLONG)INT64_MAX - count) return STG_E_DOCFILETOOLARGE;
  const ULONGLONG end = start + count;
  if (!IsLarge() && end > ZEPSTG_SMALLFILE_LIMIT) return STG_E_DOCFILETOOLARGE;
  // With m_mapped at 65536, a write ending at 65535 needs no remapping. One ending at 65536 asks
  // SetSize for 131072, which rounds up once more and maps 196608.
  if (end >= m_mapped) {
    ULARGE_INTEGER grow;
    grow.QuadPart = NextStep(end);
    HRESULT hr = SetSize(grow);
    if (FAILED(hr)) return hr;
  }
  std::memcpy(m_view + start, buffer, count);
  if (written) *written = count;
  if (end >= m_logical) {
    m_logical = end;
    m_stat.cbSize.QuadPart = end;
  }
  return S_OK;
}

HRESULT ZEPMapFileLockBytes::Flush() { return S_OK; }

HRESULT ZEPMapFileLockBytes::SetSize(ULARGE_INTEGER size) {
  if (IsReadOnly()) return STG_E_ACCESSDENIED;
  const ULONGLONG rounded = NextStep(size.QuadPart);
  // A size within m_mapped whose next step lies beyond it keeps m_mapped: cutting a 1000-byte file
  // to 500 stays at 1000 instead of growing the mapping to 65536. A cut to 500 from 196608 lowers
  // the limit to 65536 without a new view.
  const ULONGLONG wanted = (size.QuadPart <= m_mapped && m_mapped < rounded) ? m_mapped : rounded;
  if (m_mapped < wanted) {
    HRESULT hr = Map(wanted);
    if (FAILED(hr)) return hr;
  }
  if (size.QuadPart < m_logical) {
    // The cut bytes stay in the view until the file is cut at destruction:
    // clear them, so that a later write past the new end reads back zeros
    // in between, as with any file, and not the old content.
    if (m_view) std::memset(m_view + size.QuadPart, 0, (size_t)(m_logical - size.QuadPart));
    m_logical = size.QuadPart;
  }
  // Never above the current view: writes below it need no remapping.
  m_mapped = wanted;
  m_stat.cbSize.QuadPart = m_logical;
  return S_OK;
}

HRESULT ZEPMapFileLockBytes::Stat(STATSTG* stat, DWORD statFlags) {
  if (stat == nullptr) return STG_E_INVALIDPARAMETER;
  m_stat.cbSize.QuadPart = m_logical;
  *stat = m_stat;
  // Drops the copied pointer to the object's own name: the caller gets either null or a separate
  // CoTaskMemAlloc copy, which it must free with CoTaskMemFree.
  stat->pwcsName = nullptr;
  if ((statFlags & 0xF0u) == ZEPSTATFLAG_NOREFRESH || (statFlags & 0x0Fu) == STATFLAG_NONAME ||
      m_stat.pwcsName == nullptr)
    return S_OK;
  size_t n = KT7WcsLen(m_stat.pwcsName);
  stat->pwcsName = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
  if (stat->pwcsName == nullptr) return STG_E_INSUFFICIENTMEMORY;
  std::memcpy(stat->pwcsName, m_stat.pwcsName, (n + 1) * sizeof(WCHAR));
  return S_OK;
}
