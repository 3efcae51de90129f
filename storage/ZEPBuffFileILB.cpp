/*
 * Keeps one block of the file in memory in front of the plain file lock bytes, so that a run of
 * small reads costs one file access. ReadAt loads the window and copies out of it; WriteAt changes
 * loaded bytes in place, marks them dirty and passes the rest to the base class. Dirty bytes reach
 * the file through WriteBack, which has to run before the window is moved, reloaded or resized.
 * Window memory past the valid bytes stays zero, and WriteAt relies on that.
 */
#include "ZEPBuffFileILB.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ZEPBwkSystem.h"
#include "ZEPFileLockBytesInternal.h"

namespace {
// Every window load is one read, whose count is 32-bit and must stay a
// positive read result.
constexpr ULONGLONG kLargestWindow = 0x7FFFF000ull;
// Sits in the low four bits of m_state, which Dirty() compares with 1 as a whole; another flag set
// in those bits would make a dirty window look clean.
constexpr DWORD kDirty = 1u;

ULARGE_INTEGER At(ULONGLONG v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}
}  // namespace

ULONGLONG ZEPBuffFileILB::_SizeG = 256;

ZEPBuffFileILB::ZEPBuffFileILB()
    : ZEPFileLockBytes(),
      m_window(nullptr),
      m_windowSize(std::min(_SizeG, kLargestWindow)),
      m_windowStart(0),
      m_valid(0),
      m_state(0) {
  // Without memory the window size becomes 0; a read of one byte or more is then larger than the
  // window and goes straight to the file.
  if (m_windowSize > 0) {
    m_window = static_cast<BYTE*>(calloc(1, m_windowSize));
    if (m_window == nullptr) m_windowSize = 0;
  }
}

ZEPBuffFileILB::ZEPBuffFileILB(const WCHAR* path, ZEPSTGM mode, DWORD create, HRESULT* result, ULONGLONG windowSize,
                               STGErrorInfo* errorInfo)
    : ZEPFileLockBytes(path, mode, create, result, errorInfo),
      m_window(nullptr),
      m_windowSize(std::min(windowSize != 0 ? windowSize : _SizeG, kLargestWindow)),
      m_windowStart(0),
      m_valid(0),
      m_state(0) {
  if (m_windowSize > 0) {
    m_window = static_cast<BYTE*>(calloc(1, m_windowSize));
    if (m_window == nullptr) {
      m_windowSize = 0;
      if (result && SUCCEEDED(*result)) *result = STG_E_INSUFFICIENTMEMORY;
    }
  }
}

// The write-back must happen here, while the base part still exists; no caller is left to take its
// result.
ZEPBuffFileILB::~ZEPBuffFileILB() {
  HRESULT hr = WriteBack();
  if (FAILED(hr)) {
    LateError(hr);
    if (QVNSysTrace* t = ZEPILBTrace())
      t->Warning("Error flushing file %s, error code is %x", ZEPMaskUrlForTrace(m_name).c_str(), (unsigned)hr);
  }
  free(m_window);
  m_window = nullptr;
}

HRESULT ZEPBuffFileILB::WriteBack() {
  if (!Dirty()) return S_OK;
  ULONG written = 0;
  HRESULT hr = ZEPFileLockBytes::WriteAt(At(m_windowStart), m_window, (ULONG)m_valid, &written);
  // A short write counts as a failure too and leaves the dirty mark set, so the next attempt
  // writes the whole window again.
  if (FAILED(hr) || written < m_valid) return STG_E_WRITEFAULT;
  std::memset(m_window, 0, written);
  // The window ends up empty just behind what it wrote: start 1000 with 256 valid bytes becomes
  // start 1256 with none.
  m_windowStart += written;
  m_valid = 0;
  m_state &= ~0x0Fu;
  return S_OK;
}

HRESULT ZEPBuffFileILB::MoveTo(ULONGLONG position) {
  HRESULT hr = WriteBack();
  if (FAILED(hr)) return hr;
  if (m_valid > 0) std::memset(m_window, 0, m_valid);
  m_windowStart = position;
  m_valid = 0;
  return S_OK;
}

HRESULT ZEPBuffFileILB::ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) {
  if (read) *read = 0;
  if (count > 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
  const ULONGLONG start = offset.QuadPart;
  HRESULT hr = S_OK;
  if (!Inside(start)) {
    hr = MoveTo(start);
    if (FAILED(hr)) return hr;
  }
  if (count == 0) return S_OK;

  BYTE* out = static_cast<BYTE*>(buffer);
  ULONG done = 0;
  while (done < count) {
    const ULONGLONG pos = start + done;
    const ULONG remaining = count - done;
    // With a full 256-byte window at 0, a read of 300 bytes at 200 takes 56 bytes here, then
    // reloads at 256 and takes the other 244 on the next pass.
    if (pos >= m_windowStart && pos - m_windowStart < m_valid) {
      ULONG n = (ULONG)std::min<ULONGLONG>(remaining, m_windowStart + m_valid - pos);
      std::memcpy(out + done, m_window + (pos - m_windowStart), n);
      done += n;
      continue;
    }
    // At or past the end of the valid bytes: the window must be reloaded.
    hr = WriteBack();
    if (FAILED(hr)) break;
    if (m_valid > 0) std::memset(m_window, 0, m_valid);
    m_valid = 0;
    ULONG got = 0;
    if (remaining > m_windowSize) {
      // Larger than the window: straight into the caller's buffer.
      hr = ZEPFileLockBytes::ReadAt(At(pos), out + done, remaining, &got);
      m_windowStart = pos + got;
      if (FAILED(hr)) break;
      done += got;
    } else {
      m_windowStart = pos;
      hr = ZEPFileLockBytes::ReadAt(At(pos), m_window, (ULONG)m_windowSize, &got);
      if (FAILED(hr)) {
        std::memset(m_window, 0, m_windowSize);
        break;
      }
      m_valid = got;
    }
    if (got == 0) break;  // end of the file
  }
  if (read) *read = done;
  return hr;
}

HRESULT ZEPBuffFileILB::WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) {
  if (written) *written = 0;
  if (count > 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
  const ULONGLONG start = offset.QuadPart;
  // Checked here, not only at the file: bytes accepted into the window must
  // be bytes the file can take.
  if (!IsLarge() && start + count > ZEPSTG_SMALLFILE_LIMIT) return STG_E_DOCFILETOOLARGE;
  if (IsReadOnly()) return QVNConvertError(ERROR_ACCESS_DENIED, QVN_ERROR_KIND_WIN32);
  HRESULT hr;
  if (!Inside(start)) {
    hr = MoveTo(start);
    if (FAILED(hr)) return hr;
  }
  const BYTE* in = static_cast<const BYTE*>(buffer);
  ULONG done = 0;
  // An empty window takes no bytes: WriteBack writes from m_windowStart on, so a write further in
  // would put zeros over file content that was not loaded.
  if (m_valid > 0) {
    const ULONGLONG at = start - m_windowStart;
    done = (ULONG)std::min<ULONGLONG>(count, m_windowSize - at);
    if (done > 0) {
      std::memcpy(m_window + at, in, done);
      // A write may begin past the valid bytes when the file ended early: with 100 valid, 10 bytes
      // at 150 make 160 valid, and the gap of 50 goes out as zeros.
      m_valid = std::max(m_valid, at + done);
      m_state |= kDirty;
    }
    // A write that overruns has filled the window, so the window is written back before the
    // remainder: with a full 256-byte window at 0, 100 bytes at 200 put 56 here and 44 straight at
    // offset 256.
    if (at + done == m_windowSize && Dirty()) {
      hr = WriteBack();
      if (FAILED(hr)) {
        if (written) *written = done;
        return hr;
      }
    }
  }
  if (done == count) {
    if (written) *written = done;
    return S_OK;
  }
  // The rest goes straight to the file; the window follows it, empty.
  if (m_valid > 0) std::memset(m_window, 0, m_valid);
  ULONG passed = 0;
  hr = ZEPFileLockBytes::WriteAt(At(start + done), in + done, count - done, &passed);
  m_windowStart = start + done + passed;
  m_valid = 0;
  if (written) *written = done + passed;
  return hr;
}

HRESULT ZEPBuffFileILB::Flush() { return WriteBack(); }

HRESULT ZEPBuffFileILB::SetSize(ULARGE_INTEGER size) {
  if (IsReadOnly()) return STG_E_INVALIDFLAG;
  if (m_handle == INVALID_HANDLE_VALUE) return S_OK;
  // A failed write-back keeps the window as it is, so that its data are not
  // lost to the resize.
  HRESULT hr = WriteBack();
  if (FAILED(hr)) return hr;
  hr = ZEPFileLockBytes::SetSize(size);
  // Cannot fail, since nothing is dirty any more; it drops loaded bytes that may now lie past the
  // end.
  MoveTo(size.QuadPart);
  return hr;
}

HRESULT ZEPBuffFileILB::Stat(STATSTG* stat, DWORD statFlags) {
  HRESULT hr = ZEPFileLockBytes::Stat(stat, statFlags);
  if (stat == nullptr) return hr;
  // Bytes written into the window past the file's end are content too.
  if (Dirty() && m_windowStart + m_valid > m_stat.cbSize.QuadPart) {
    m_stat.cbSize.QuadPart = m_windowStart + m_valid;
    stat->cbSize = m_stat.cbSize;
  }
  return hr;
}
