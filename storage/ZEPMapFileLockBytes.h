#pragma once
// File lock bytes seen through a shared file mapping. The mapping grows in
// steps of 64 KiB past the end of each write that reaches it, so that a
// writer does not remap on every call; the file on disk grows with the
// mapping and is cut back to the size of its content at destruction.
//
// A read-only object on an empty file maps nothing (there is nothing to
// read); reads give 0 bytes.
#include "ZEPFileLockBytes.h"

class KT7_API ZEPMapFileLockBytes : public ZEPFileLockBytes {
 public:
  ZEPMapFileLockBytes();
  // The plain constructor, then the mapping: the file's size, or 64 KiB for
  // an empty file opened for writing. A failed mapping goes to `*result`.
  ZEPMapFileLockBytes(const WCHAR* path, ZEPSTGM mode, DWORD create, HRESULT* result, STGErrorInfo* errorInfo);

  HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override;
  // STG_E_ACCESSDENIED on a read-only object; the 4 GB rule of the plain
  // kind (the file is cut to the content at destruction, which must be
  // possible).
  HRESULT WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) override;
  // S_OK: the mapping is the file's own page cache.
  HRESULT Flush() override;
  // Grows the mapping, or cuts the content; a larger size alone leaves the
  // content's size as it is. STG_E_ACCESSDENIED on a read-only object.
  HRESULT SetSize(ULARGE_INTEGER size) override;
  // The content's size, without asking the file.
  HRESULT Stat(STATSTG* stat, DWORD statFlags) override;
  // Unmaps, cuts the file to the content, then closes as the plain kind.
  ~ZEPMapFileLockBytes() override;

 private:
  // Maps the file at `size` bytes. The previous view stays until the new
  // one exists, so a failure leaves the object as it was.
  HRESULT Map(ULONGLONG size);
  void Unmap();

  HANDLE m_mapping;
  BYTE* m_view;
  ULONGLONG m_mapped;   // at most the size of the current view; 0 without one
  ULONGLONG m_logical;  // the content's size
};
