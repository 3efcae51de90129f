#pragma once
// File lock bytes with one read/write window kept in memory, for callers
// that parse a file (an index, a header) in many small reads: a read that
// misses the window reloads it with one read of the window's size, and
// reads larger than the window go straight to the file.
//
// Writes enter the window only while it holds data loaded by a read; a
// write that starts elsewhere, or the part of one that runs past the
// window's end, goes straight to the file. Data held in the window reach the
// file at Flush, SetSize, when the window moves, and at destruction; a
// failed write-back is reported (STG_E_WRITEFAULT) and keeps the data in the
// window, so nothing is dropped.
#include "ZEPFileLockBytes.h"

class KT7_API ZEPBuffFileILB : public ZEPFileLockBytes {
 public:
  // The default window size, 256 bytes unless changed: a constructor given
  // a window size of 0 takes the value current at that moment.
  static ULONGLONG _SizeG;

  // No file; a window of _SizeG bytes.
  ZEPBuffFileILB();
  ZEPBuffFileILB(const WCHAR* path, ZEPSTGM mode, DWORD create, HRESULT* result, ULONGLONG windowSize,
                 STGErrorInfo* errorInfo);

  HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override;
  HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) override;
  // Writes the window back; the file's own buffers are left to the system.
  HRESULT Flush() override;
  HRESULT SetSize(ULARGE_INTEGER size) override;
  // The size counts bytes written into the window past the file's end.
  HRESULT Stat(STATSTG* stat, DWORD statFlags) override;
  // Writes the window back (a failure goes to the STGErrorInfo and the
  // trace), then closes as the plain kind does.
  ~ZEPBuffFileILB() override;

 private:
  bool Inside(ULONGLONG position) const {
    return position >= m_windowStart && position - m_windowStart <= m_windowSize;
  }
  bool Dirty() const { return (m_state & 0x0Fu) == 1u; }
  // Writes the valid bytes back when the window is dirty: S_OK, or
  // STG_E_WRITEFAULT with nothing changed.
  HRESULT WriteBack();
  // Moves the window to `position`, empty, after writing it back.
  HRESULT MoveTo(ULONGLONG position);

  BYTE* m_window;
  ULONGLONG m_windowSize;
  ULONGLONG m_windowStart;
  ULONGLONG m_valid;
  DWORD m_state;
};
