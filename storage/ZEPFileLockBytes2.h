#pragma once
// Transacted file lock bytes.
//
// Open for writing of an existing local file D/N starts a transaction: the
// file is moved to the backup name D/.<uid>.N.bck (readable through
// GetTmpLockBytes or IID_ZEPILockBytesTmp), and reads and writes go to a new,
// empty working file D/.<uid>. The last Close either commits (the working
// file takes the name D/N and the backup goes) or reverts (the backup comes
// back under D/N). While the transaction is open the name D/N does not exist.
//
// A commit is durable before the previous content is removed: the working
// file is synced before it is renamed, and the folder after. A process that
// dies mid-transaction leaves its backup behind unlocked; the next Open of
// the target puts it back first.
//
// Opens that are not transacted work on the file itself: direct mode
// (ZEPSTGM_DIRECT, or the setting QVDIR beginning with "T"), read-only opens,
// and open flags whose low nibble is 2. A file that does not exist is created
// by an Open for writing, and deleted again by a revert.
//
// Paths are resolved by QVNGetRealPath of the run-time module KT7GROUP,
// looked up once per process; without it Open returns 0x8007045A. The
// suite's group module provides it; a program without that module provides
// the entry itself, before the first Open, with
//   KT7RegisterModuleEntry("KT7GROUP", "QVNGetRealPath", (void*)&MyRealPath)
// (KT7WinBase.h; the entry's form is ZEPRealPathEntry below). Paths are
// UTF-16 (WCHAR is char16_t): KT7Utf8ToUtf16 (KT7WinBase.h) converts a
// UTF-8 path. The steps go to the trace "ILB". Objects take no locks: one
// object serves one thread at a time.
#include "KT7WinBase.h"
#include "KT7WinFile.h"
#include "ZEPILockBytes.h"

// The run-time entry QVNGetRealPath: (path, out real path as a malloc'ed
// NUL-terminated UTF-16 text that the library frees, out security
// descriptor or null, out pointer the library does not read, 1 for a
// transacted write else 0). 0 is success; any other result is handed back
// to the caller of Open or Close.
typedef HRESULT (*ZEPRealPathEntry)(const WCHAR* path, WCHAR** realPath, PSECURITY_DESCRIPTOR* descriptor,
                                    void** unused, int transacted);

// Open flags of ZEPFileLockBytes2::Open (ZEPSTGM_NOBACKUP, 0x10000000, skips
// the backup lock bytes; 0x00800000 gives every lock bytes ZEPSTGM_NOFLUSH).
#define ZEPFLB2_OPEN_NOTRANSACTION 0x2u  // low nibble: work on the file itself
#define ZEPFLB2_CLOSE_REVERT 1u          // Close: any other value commits

// 0x8007045A: the run-time entry QVNGetRealPath cannot be found.
#define ZEP_E_NOREALPATH KT7_HR(0x8007045Au)

class KT7_API ZEPFileLockBytes2 final : public ZEPILockBytes2 {
 public:
  // No target: Open returns STG_E_INVALIDNAME.
  ZEPFileLockBytes2();
  // A null path gives STG_E_INVALIDNAME and no target; a path of at least
  // 3 characters ending with "." loses that last character. `value` is kept
  // and not used.
  ZEPFileLockBytes2(const WCHAR* path, HRESULT* result, int value);
  ZEPFileLockBytes2(const ZEPFileLockBytes2&) = delete;
  ZEPFileLockBytes2& operator=(const ZEPFileLockBytes2&) = delete;

  // IID_ZEPILockBytes, IID_ZEPILockBytes2 and IID_ZEPIFileLockBytes2: the
  // object; IID_ZEPILockBytesTmp: the backup lock bytes (E_NOINTERFACE
  // without one). IUnknown is not answered.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  // The last release commits an open transaction and frees the object.
  ULONG Release() override;
  // Forwarded to the working lock bytes; STG_E_INVALIDHANDLE when not open
  // (Flush then answers S_OK).
  HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override;
  HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) override;
  HRESULT Flush() override;
  HRESULT SetSize(ULARGE_INTEGER size) override;
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT Stat(STATSTG* stat, DWORD statFlags) override;
  // `value` and `size` are not read. A second Open while open only counts
  // (STG_E_INUSE when its access differs). Results: STG_E_INVALIDNAME,
  // STG_E_INUSE (also while another live transaction holds the target),
  // ZEP_E_NOREALPATH, the resolver's own failure, STG_E_INVALIDFLAG (read-only
  // open of a missing file), or the failure of a move or of a lock bytes,
  // the previous content back in place.
  HRESULT Open(DWORD mode, DWORD openFlags, LONGLONG value, ULARGE_INTEGER* size) override;
  // Counts down; the last Close commits or (ZEPFLB2_CLOSE_REVERT, or an error
  // left by the working lock bytes at its close) reverts. A failed commit
  // move gives TYPE_E_CANTCREATETMPFILE with the previous content in place.
  // STG_E_INVALIDHANDLE when not open.
  HRESULT Close(DWORD closeFlags) override;
  HRESULT Purge() override;

  // The backup lock bytes with a new reference; E_FAIL without one.
  HRESULT GetTmpLockBytes(ZEPILockBytes** out);

 private:
  ~ZEPFileLockBytes2();
  HRESULT OpenCore(DWORD mode, DWORD openFlags);
  HRESULT CloseLast(DWORD closeFlags);
  HRESULT RecoverStaleTransaction();
  void FreeTransactionPaths();

  ULONG m_refs;
  int m_pathKind;
  DWORD m_state;
  LONG m_openCount;
  int m_value;
  PSECURITY_DESCRIPTOR m_sd;
  STGErrorInfo* m_lateError;
  ZEPILockBytes* m_working;
  ZEPILockBytes* m_backup;
  WCHAR* m_target;
  WCHAR* m_tempPath;
  WCHAR* m_backupPath;
  void* m_guard;  // the lock that marks this object's transaction as live
};
