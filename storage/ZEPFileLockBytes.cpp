/*
 * Implements lock bytes over a single file handle. The opening constructor fills the handle, a
 * narrow name for traces and a STATSTG record, and the other methods work from these. The mode
 * kept in that record decides whether the size limit applies, whether the destructor flushes, and
 * how the close undoes the lock. Reads and writes move the file pointer first, so each call stands
 * alone. Failures during destruction can't be returned, so they go to the trace and the caller's
 * error record.
 */
#include "ZEPFileLockBytes.h"

#include <cstdlib>
#include <cstring>

#include "KT7WinBase.h"
#include "QVNSysFileFunctions.h"
#include "ZEPBwkSystem.h"
#include "ZEPFileLayer.h"
#include "ZEPFileLayerInternal.h"
#include "ZEPFileLockBytesInternal.h"
#include "ZEPStatRecord.h"

namespace {

HRESULT ConvertedLastError() { return QVNConvertError(GetLastError(), QVN_ERROR_KIND_WIN32); }

// Allocated with malloc because the destructor releases m_name with free(), whichever branch of
// the constructor set it.
char* NarrowCopy(const WCHAR* path) {
  std::string s = KT7Utf16ToUtf8(path);
  char* out = static_cast<char*>(malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Uses the COM task allocator because the copies leave through Stat, whose callers release them
// with CoTaskMemFree.
WCHAR* TaskCopy(const WCHAR* text) {
  if (text == nullptr) return nullptr;
  size_t n = KT7WcsLen(text);
  auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
  if (out) std::memcpy(out, text, (n + 1) * sizeof(WCHAR));
  return out;
}

}  // namespace

QVNSysTrace* ZEPILBTrace() {
  static QVNSysTrace* trace = QVNSysTraceCreate__("ILB");
  return trace;
}

ZEPFileLockBytes::ZEPFileLockBytes()
    : m_handle(INVALID_HANDLE_VALUE), m_name(nullptr), m_errorInfo(nullptr), m_refs(1), m_stat{} {
  InitStat(m_stat);
}

// Delegating first gives every early return a null name and an invalid handle, so the destructor
// then skips the flush and close.
ZEPFileLockBytes::ZEPFileLockBytes(const WCHAR* path, ZEPSTGM mode, DWORD create, HRESULT* result,
                                   STGErrorInfo* errorInfo)
    : ZEPFileLockBytes() {
  m_errorInfo = errorInfo;
  HRESULT hr;
  if (!(mode & ZEPSTGM_NONAMEFILTER)) {
    hr = QVNSysNameFilter(path, 1, &m_name);
    if (FAILED(hr)) {
      if (result) *result = hr;
      return;
    }
  } else {
    m_name = NarrowCopy(path);
  }
  // Covers a filter that succeeds without producing a name; the open and the trace line below both
  // need one.
  if (m_name == nullptr) m_name = NarrowCopy(path);
  if (m_name == nullptr) {
    if (result) *result = STG_E_INSUFFICIENTMEMORY;
    return;
  }

  hr = FileOpenByPathType(path, m_name, mode, create, &m_handle);
  if (QVNSysTrace* t = ZEPILBTrace())
    t->Info("Just tried to open file %s, return code is %x", ZEPMaskUrlForTrace(m_name).c_str(), (unsigned)hr);
  if (result) *result = hr;
  if (FAILED(hr)) {
    // A handle that came back with a failure is not ours to use; the layer
    // has already closed it.
    m_handle = INVALID_HANDLE_VALUE;
    return;
  }

  m_stat.pwcsName = TaskCopy(path);
  // Recorded only after a successful open. FileClose must later get this same mode, since it tells
  // whether there is a lock to undo.
  m_stat.grfMode = mode;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(m_handle, &info)) {
    m_stat.ctime = info.ftCreationTime;
    m_stat.atime = info.ftLastAccessTime;
    m_stat.mtime = info.ftLastWriteTime;
    // Joins the two 32-bit halves: high 1 and low 0x10 give 0x100000010.
    m_stat.cbSize.QuadPart = ((ULONGLONG)info.nFileSizeHigh << 32) | info.nFileSizeLow;
  }
}

ZEPFileLockBytes::~ZEPFileLockBytes() {
  if (m_handle != INVALID_HANDLE_VALUE) {
    if (!(m_stat.grfMode & ZEPSTGM_NOFLUSH) && !IsReadOnly()) {
      HRESULT hr = FileFlush(m_handle);
      if (FAILED(hr)) {
        LateError(hr);
        if (QVNSysTrace* t = ZEPILBTrace())
          t->Warning("Error flushing file %s, error code is %x", ZEPMaskUrlForTrace(m_name).c_str(), (unsigned)hr);
      }
    }
    HRESULT hr = FileClose(m_handle, m_stat.grfMode);
    if (FAILED(hr)) {
      LateError(hr);
      if (QVNSysTrace* t = ZEPILBTrace())
        t->Warning("Error closing file %s, error code is %x", ZEPMaskUrlForTrace(m_name).c_str(), (unsigned)hr);
    }
  }
  CoTaskMemFree(m_stat.pwcsName);
  m_stat.pwcsName = nullptr;
  free(m_name);
  m_name = nullptr;
  m_handle = INVALID_HANDLE_VALUE;
}

// The last error wins: if both the flush and the close fail, the record ends up with the close
// error.
void ZEPFileLockBytes::LateError(HRESULT hr) {
  if (m_errorInfo) m_errorInfo->hr = hr;
}

HRESULT ZEPFileLockBytes::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == IID_ZEPILockBytes || iid == KT7_IID_IUnknown) {
    AddRef();
    *out = static_cast<ZEPILockBytes*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG ZEPFileLockBytes::AddRef() { return ++m_refs; }

ULONG ZEPFileLockBytes::Release() {
  if (m_refs <= 1) {
    m_refs = 0;
    delete this;
    // A literal, because m_refs no longer exists after the delete.
    return 0;
  }
  return --m_refs;
}

HRESULT ZEPFileLockBytes::ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) {
  if (read) *read = 0;
  if (count > 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
  // The seek takes a signed 64-bit position, so larger offsets are refused before the call.
  if (offset.QuadPart > (ULONGLONG)INT64_MAX) return STG_E_SEEKERROR;
  // FileSeek and FileRead in one platform call (see ZEPFileLayerInternal.h).
  bool seekFailed;
  LONG n = zepfile::SeekAndRead(m_handle, offset.QuadPart, buffer, count, &seekFailed);
  if (seekFailed) return STG_E_SEEKERROR;
  if (n < 0) return STG_E_READFAULT;
  if (read) *read = (ULONG)n;
  return S_OK;
}

HRESULT ZEPFileLockBytes::WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) {
  if (written) *written = 0;
  if (count > 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
  // The range test runs first, so the cast can't turn a huge offset negative.
  if (offset.QuadPart > (ULONGLONG)INT64_MAX || FileSeek(m_handle, FILE_BEGIN, (LONGLONG)offset.QuadPart) < 0)
    return STG_E_SEEKERROR;
  // The sum is 64-bit and can't wrap after the range test above. With a limit of 0xFFFFFFFE,
  // offset 0xFFFFFFF0 plus 0x0E bytes passes and 0x0F bytes is refused.
  if (!IsLarge() && offset.QuadPart + count > ZEPSTG_SMALLFILE_LIMIT) return STG_E_DOCFILETOOLARGE;
  LONG n = FileWrite(m_handle, buffer, count);
  // Unlike a short read, a short write is a failure, and the reported count stays 0.
  if (n < 0 || (ULONG)n < count) return ConvertedLastError();
  if (written) *written = (ULONG)n;
  return S_OK;
}

HRESULT ZEPFileLockBytes::Flush() { return m_handle != INVALID_HANDLE_VALUE ? FileFlush(m_handle) : S_OK; }

HRESULT ZEPFileLockBytes::SetSize(ULARGE_INTEGER size) {
  if (IsReadOnly()) return STG_E_INVALIDFLAG;
  if (m_handle == INVALID_HANDLE_VALUE) return S_OK;
  if (!IsLarge() && size.QuadPart > ZEPSTG_SMALLFILE_LIMIT) return STG_E_DOCFILETOOLARGE;
  return FileResize(m_handle, size.QuadPart);
}

HRESULT ZEPFileLockBytes::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT ZEPFileLockBytes::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT ZEPFileLockBytes::Stat(STATSTG* stat, DWORD statFlags) {
  if (stat == nullptr) return STG_E_INVALIDPARAMETER;
  // The refresh choice sits in bits 4 to 7 of the flags and the name choice in bits 0 to 3, so
  // each is masked out separately.
  bool noRefresh = (statFlags & 0xF0u) == ZEPSTATFLAG_NOREFRESH;
  HRESULT hr = S_OK;
  if (!noRefresh) {
    LARGE_INTEGER size;
    if (GetFileSizeEx(m_handle, &size))
      m_stat.cbSize.QuadPart = (ULONGLONG)size.QuadPart;
    else
      hr = ConvertedLastError();
  }
  *stat = m_stat;
  // The structure copy also copied the pointer to this object's own name; it is cleared so that
  // the caller can't free it.
  stat->pwcsName = nullptr;
  if (!noRefresh && (statFlags & 0x0Fu) != STATFLAG_NONAME && m_stat.pwcsName != nullptr) {
    stat->pwcsName = TaskCopy(m_stat.pwcsName);
    // An earlier size error is kept in preference to the memory error. The caller's record is
    // filled in either case, with the last known size.
    if (stat->pwcsName == nullptr && SUCCEEDED(hr)) hr = STG_E_INSUFFICIENTMEMORY;
  }
  return hr;
}
