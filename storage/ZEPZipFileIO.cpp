// File reads and writes of the zip entry functions.
#include <cerrno>

#include "QVNSysFileFunctions.h"
#include "ZEPSysZlibResultInternal.h"
#include "ZEPZipFileIOInternal.h"

HRESULT ZEPZipFile::Open(const QVNSysPath& path, const char* mode) {
  Close();
  if (path.IsEmpty()) return E_INVALIDARG;
  errno = 0;
  SetLastError(0);
  m_file = QVNSysLocalFileOpen(path.ToString().CastToUCS(), mode);
  return m_file != nullptr ? S_OK : ZEPSysSystemError(E_FAIL);
}

HRESULT ZEPZipFile::Read(void* buffer, DWORD count, DWORD* read) {
  if (read != nullptr) *read = 0;
  if (m_file == nullptr) return E_INVALIDARG;
  if (count == 0) return S_FALSE;
  errno = 0;
  size_t got = std::fread(buffer, 1, count, m_file);
  if (read != nullptr) *read = static_cast<DWORD>(got);
  if (got == count) return S_OK;
  if (std::feof(m_file)) return got == 0 ? S_FALSE : S_OK;
  return std::ferror(m_file) ? ZEPSysSystemError(E_UNEXPECTED) : E_UNEXPECTED;
}

HRESULT ZEPZipFile::Write(const void* buffer, DWORD count) {
  if (m_file == nullptr) return E_INVALIDARG;
  if (count == 0) return S_FALSE;
  errno = 0;
  size_t put = std::fwrite(buffer, 1, count, m_file);
  if (put == count) return S_OK;
  return std::ferror(m_file) ? ZEPSysSystemError(E_UNEXPECTED) : E_UNEXPECTED;
}

HRESULT ZEPZipFile::Close() {
  if (m_file == nullptr) return S_FALSE;
  int rc = QVNSysLocalFileClose(m_file);
  m_file = nullptr;
  return rc == 0 ? S_OK : E_FAIL;
}
