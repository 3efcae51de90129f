/*
 * Lock bytes over a file handle that the path constructor asks its base class to open in
 * overlapped mode. ReadAt and WriteAt pass the caller's offset along with each transfer, and Stat
 * answers from a description kept in the object, bringing its size up to date unless told not to.
 * The handle, that description and the large-file test come from the base class.
 */
#include <cstring>

#include "KT7WinBase.h"
#include "ZEPBwkSystem.h"
#include "ZEPFileLayer.h"
#include "ZEPFileLayerInternal.h"
#include "ZEPFileLockBytes.h"

namespace {
HRESULT ConvertedLastError() { return QVNConvertError(GetLastError(), QVN_ERROR_KIND_WIN32); }
}  // namespace

ZEPFileLockBytesEx::ZEPFileLockBytesEx() = default;

// Any overlapped setting in `create` is cleared before the overlapped one goes in, so the caller's
// choice has no effect.
ZEPFileLockBytesEx::ZEPFileLockBytesEx(const WCHAR* path, ZEPSTGM mode, DWORD create, HRESULT* result,
                                       STGErrorInfo* errorInfo)
    : ZEPFileLockBytes(path, mode, (create & ~ZEPSTG_OVERLAPPED_MASK) | ZEPSTG_OVERLAPPED, result, errorInfo) {}

ZEPFileLockBytesEx::~ZEPFileLockBytesEx() = default;

HRESULT ZEPFileLockBytesEx::ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) {
  if (read) *read = 0;
  if (count > 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
  LONG n = zepfile::ReadAt(m_handle, buffer, count, offset.QuadPart);  // FileReadEx, inlined
  // A short count is a success, told through `read`; WriteAt treats one as a failure.
  if (n < 0) return STG_E_READFAULT;
  if (read) *read = (ULONG)n;
  return S_OK;
}

HRESULT ZEPFileLockBytesEx::WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) {
  if (written) *written = 0;
  if (count > 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
  if (!IsLarge() && offset.QuadPart + count > ZEPSTG_SMALLFILE_LIMIT) return STG_E_DOCFILETOOLARGE;
  LONG n = FileWriteEx(m_handle, buffer, count, offset.QuadPart);
  if (n < 0 || (ULONG)n < count) return ConvertedLastError();
  if (written) *written = (ULONG)n;
  return S_OK;
}

HRESULT ZEPFileLockBytesEx::Stat(STATSTG* stat, DWORD statFlags) {
  if (stat == nullptr) return STG_E_INVALIDPARAMETER;
  *stat = m_stat;
  // The struct copy also took the object's own name pointer. Clearing it means the caller gets
  // null or a separate CoTaskMemAlloc copy to free.
  stat->pwcsName = nullptr;
  if ((statFlags & 0xF0u) == ZEPSTATFLAG_NOREFRESH) return S_OK;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(m_handle, &size)) return ConvertedLastError();
  stat->cbSize.QuadPart = (ULONGLONG)size.QuadPart;
  if ((statFlags & 0x0Fu) != STATFLAG_NONAME && m_stat.pwcsName != nullptr) {
    size_t n = KT7WcsLen(m_stat.pwcsName);
    stat->pwcsName = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
    if (stat->pwcsName == nullptr) return STG_E_INSUFFICIENTMEMORY;
    std::memcpy(stat->pwcsName, m_stat.pwcsName, (n + 1) * sizeof(WCHAR));
  }
  return S_OK;
}
