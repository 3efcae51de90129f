#pragma once
// The file reads and writes of the zip entry functions (adding a file's
// content, writing an extracted entry): the library's stdio-style
// functions, with a descriptor that closes itself. Results are theirs:
// S_OK, S_FALSE at the end of the file with nothing read, E_UNEXPECTED for
// a short write without a stream error, otherwise the converted system
// error. Internal.
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysPath.h"
#include "QVNSysStdioFile.h"

class ZEPZipFile {
 public:
  ZEPZipFile() = default;
  ~ZEPZipFile() { Close(); }
  ZEPZipFile(const ZEPZipFile&) = delete;
  ZEPZipFile& operator=(const ZEPZipFile&) = delete;

  // `buffered` false reads and writes straight through to the file, for
  // callers that move whole blocks (no stream buffer is made).
  HRESULT Open(const QVNSysPath& path, const char* mode, bool buffered = true);
  HRESULT Read(void* buffer, DWORD count, DWORD* read);
  HRESULT Write(const void* buffer, DWORD count);
  // S_FALSE when nothing is open; E_FAIL when the stream could not be closed.
  HRESULT Close();

 private:
  QVNSysFileDescriptor m_fd;
};
