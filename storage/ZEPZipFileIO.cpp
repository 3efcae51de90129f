// File reads and writes of the zip entry functions.
#include "ZEPZipFileIOInternal.h"

#include <cstdio>

// Thin pass-throughs to the stdio-style calls on one owned descriptor. Open closes the previous
// stream first, so an object can be reused, and drops buffering before any transfer, because
// setvbuf must precede the first one.
HRESULT ZEPZipFile::Open(const QVNSysPath& path, const char* mode, bool buffered) {
  Close();
  HRESULT hr = QVNSysFOpen(path, mode, m_fd, 0);
  if (SUCCEEDED(hr) && !buffered && m_fd._Stream != nullptr) setvbuf(m_fd._Stream, nullptr, _IONBF, 0);
  return hr;
}

HRESULT ZEPZipFile::Read(void* buffer, DWORD count, DWORD* read) {
  DWORD got = 0;
  HRESULT hr = QVNSysFRead(m_fd, buffer, count, got);
  if (read != nullptr) *read = got;
  return hr;
}

HRESULT ZEPZipFile::Write(const void* buffer, DWORD count) { return QVNSysFWrite(m_fd, buffer, count, nullptr); }

HRESULT ZEPZipFile::Close() { return QVNSysFClose(m_fd); }
