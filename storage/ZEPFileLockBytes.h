#pragma once
// Lock bytes over one file on disk.
//
// ZEPFileLockBytes is the plain kind: a seek and one read or write per call.
// ZEPFileLockBytesEx is the positional kind: every transfer names its own
// offset, so no file-pointer state is kept. The buffered and memory-mapped
// kinds (ZEPBuffFileILB.h, ZEPMapFileLockBytes.h) derive from the plain one.
//
// The path may be an http or https URL: the object then works on a local
// temporary copy of the downloaded content, deleted when the object closes.
//
// Every kind writes the result of its open and the errors it meets at
// destruction to the process-wide trace "ILB"; errors at destruction also go
// to the caller's STGErrorInfo when one was given. Objects take no locks:
// one object serves one thread at a time.
#include "KT7WinFile.h"
#include "ZEPILockBytes.h"

class KT7_API ZEPFileLockBytes : public ZEPILockBytes {
 public:
  // No file: every transfer fails, Flush and SetSize answer S_OK.
  ZEPFileLockBytes();
  // Opens `path` (UTF-16) with the mode and create words of FileOpen. The
  // object exists whatever `*result` says and holds one reference; a failed
  // open leaves it without a file. `errorInfo` (may be null, never owned)
  // receives late errors.
  ZEPFileLockBytes(const WCHAR* path, ZEPSTGM mode, DWORD create, HRESULT* result, STGErrorInfo* errorInfo);
  ZEPFileLockBytes(const ZEPFileLockBytes&) = delete;
  ZEPFileLockBytes& operator=(const ZEPFileLockBytes&) = delete;

  // IID_ZEPILockBytes and IUnknown only.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // A short count at the end of the file is no error.
  HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override;
  // Without ZEPSTGM_LARGEFILE an end past 0xFFFFFFFE is refused with
  // STG_E_DOCFILETOOLARGE before anything is written.
  HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) override;
  HRESULT Flush() override;
  // STG_E_INVALIDFLAG on a read-only object; the 4 GB rule of WriteAt.
  HRESULT SetSize(ULARGE_INTEGER size) override;
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  // The size is asked of the file unless ZEPSTATFLAG_NOREFRESH is given
  // (then no name either); the times are those read at open.
  HRESULT Stat(STATSTG* stat, DWORD statFlags) override;
  // Flushes (unless ZEPSTGM_NOFLUSH or read only) and closes.
  virtual ~ZEPFileLockBytes();

 protected:
  bool IsReadOnly() const { return (m_stat.grfMode & ZEPSTGM_ACCESS_MASK) == STGM_READ; }
  bool IsLarge() const { return (m_stat.grfMode & ZEPSTGM_LARGEFILE) != 0; }
  // Stores a late error in the caller's record.
  void LateError(HRESULT hr);

  HANDLE m_handle;
  char* m_name;  // narrow form of the path, for trace lines
  STGErrorInfo* m_errorInfo;
  ULONG m_refs;
  STATSTG m_stat;
};

class KT7_API ZEPFileLockBytesEx : public ZEPFileLockBytes {
 public:
  ZEPFileLockBytesEx();
  // The plain constructor on an overlapped handle.
  ZEPFileLockBytesEx(const WCHAR* path, ZEPSTGM mode, DWORD create, HRESULT* result, STGErrorInfo* errorInfo);

  HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override;
  HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) override;
  HRESULT Stat(STATSTG* stat, DWORD statFlags) override;
  ~ZEPFileLockBytesEx() override;
};
