#pragma once
// One entry of a zip archive as read-only lock bytes. Made by the lock-bytes
// forms of QVNSysZipFile::OpenFileInZip: the archive object hands over a
// copy of itself (sharing the archive) with a handle of its own, which
// these lock bytes own. The first Open inflates the whole entry into a
// segmented memory buffer; reads are then memory copies. Open calls nest:
// the content goes at the Close that matches the first Open.
//
// Results: ReadAt, Stat, LockRegion and UnlockRegion are those of the
// memory content (E_FAIL before Open); WriteAt, Flush and SetSize answer
// 0x8FFE0001 (the entry cannot be written); Open gives STG_E_INVALIDHANDLE
// without an archive object, the archive's failures to open or read the
// entry (0x8FFE0002 missing, 0x8FFE0056 cannot be opened), and 0x8FFE000D
// for an entry whose content ends before the size its directory states.
// Memory taken never exceeds what the entry really holds, whatever size it
// claims.
#include "KT7Export.h"
#include "QVNSysZipFile.h"
#include "ZEPILockBytes.h"

class KT7_API ZEPSysZipLockBytes2 : public ZEPILockBytes2 {
 public:
  ZEPSysZipLockBytes2();
  // Takes ownership of `zip`; copies the name (a null name leaves none).
  ZEPSysZipLockBytes2(QVNSysZipFile* zip, const WCHAR* name);
  ZEPSysZipLockBytes2(const ZEPSysZipLockBytes2&) = delete;
  ZEPSysZipLockBytes2& operator=(const ZEPSysZipLockBytes2&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override;
  HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) override;
  HRESULT Flush() override;
  HRESULT SetSize(ULARGE_INTEGER size) override;
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT Stat(STATSTG* stat, DWORD statFlags) override;
  // Only `mode` is read: 1 and 2 load nothing (empty content), any other
  // mode loads the entry.
  HRESULT Open(DWORD mode, DWORD openFlags, LONGLONG value, ULARGE_INTEGER* size) override;
  HRESULT Close(DWORD closeFlags) override;
  HRESULT Purge() override;

 protected:
  virtual ~ZEPSysZipLockBytes2();

 private:
  HRESULT Load(QVNSysMultiBuffer* buffer);

  ULONG m_refs;
  QVNSysZipFile* m_zip;
  WCHAR* m_name;
  ZEPILockBytes* m_content;
  DWORD m_mode;
  ULONG m_openCount;
};
