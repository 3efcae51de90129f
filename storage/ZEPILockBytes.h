#pragma once
// The byte-store interface of the storage layer: the lock bytes, in the slot
// order of the COM ILockBytes interface, and its extension with Open, Close
// and Purge. Offsets and sizes are 64-bit unsigned, transfer counts 32-bit.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"

class ZEPILockBytes {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  virtual HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) = 0;
  virtual HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) = 0;
  virtual HRESULT Flush() = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD statFlags) = 0;
};

class ZEPILockBytes2 : public ZEPILockBytes {
 public:
  // Which implementations read `value` and `size` is theirs to say.
  virtual HRESULT Open(DWORD mode, DWORD openFlags, LONGLONG value, ULARGE_INTEGER* size) = 0;
  virtual HRESULT Close(DWORD closeFlags) = 0;
  virtual HRESULT Purge() = 0;
};

// Receives errors that happen after a call returned (a flush or close that
// fails at destruction). The lock bytes overwrite `hr` and never free it.
struct STGErrorInfo {
  HRESULT hr;
};

// Interface identifiers.
extern "C" {
KT7_API extern IID IID_ZEPILockBytes;  // the standard ILockBytes identifier
KT7_API extern IID IID_ZEPILockBytes2;
KT7_API extern const IID IID_ZEPIFileLockBytes2;
KT7_API extern const IID IID_ZEPILockBytesTmp;
KT7_API extern IID IID_ZEPMemLockBytes;
KT7_API extern IID IID_ZEPSegMemLockBytes;
}
// IUnknown, answered by some classes alongside their own identifiers.
inline constexpr IID KT7_IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The 32-bit mode word of every lock-bytes constructor and open.
typedef DWORD ZEPSTGM;

#define STGM_READ 0x00000000u
#define STGM_WRITE 0x00000001u
#define STGM_READWRITE 0x00000002u
#define STGM_SHARE_DENY_NONE 0x00000040u
#define STGM_SHARE_DENY_READ 0x00000030u
#define STGM_SHARE_DENY_WRITE 0x00000020u
#define STGM_SHARE_EXCLUSIVE 0x00000010u
#define STGM_CREATE 0x00001000u
#define STGM_DELETEONRELEASE 0x04000000u

#define ZEPSTGM_ACCESS_MASK 0x0000000Fu
#define ZEPSTGM_SHARE_MASK 0x000000F0u
#define ZEPSTGM_SHAREWRITE 0x00000200u
#define ZEPSTGM_SEQUENTIAL 0x00000400u
#define ZEPSTGM_NOLARGEFILE 0x00004000u
#define ZEPSTGM_LARGEFILE 0x00008000u
#define ZEPSTGM_DIRECT_MASK 0x000F0000u
#define ZEPSTGM_DIRECT 0x00010000u
#define ZEPSTGM_NOFLUSH 0x00800000u
#define ZEPSTGM_BUFFERED 0x08000000u
#define ZEPSTGM_NOBACKUP 0x10000000u
#define ZEPSTGM_MAPPED 0x20000000u
#define ZEPSTGM_POSITIONAL 0x40000000u
#define ZEPSTGM_NONAMEFILTER 0x80000000u

// Create word (third argument of FileOpen and the file lock-bytes
// constructors).
#define ZEPSTG_CREATE_MASK 0x0000000Fu
#define ZEPSTG_CREATE 0x00000001u
#define ZEPSTG_OVERLAPPED_MASK 0x000000F0u
#define ZEPSTG_OVERLAPPED 0x00000010u

// Stat flag of the library's own: return the kept record without asking the
// file again and without a name.
#define ZEPSTATFLAG_NOREFRESH 0x00000010u

// Largest size without ZEPSTGM_LARGEFILE.
#define ZEPSTG_SMALLFILE_LIMIT 0xFFFFFFFEull
