#pragma once
// QVNSysHKEY: an open registry key that closes itself, over the platform's
// registry store.
#include "KT7WinError.h"
#include "KT7WinRegistry.h"
#include "KT7WinTypes.h"
#include "ZEPBwkExport.h"
#include "ZEPUnicodeString.h"

class ZEPBWK_API QVNSysHKEY {
 public:
  QVNSysHKEY() = default;
  ~QVNSysHKEY();
  QVNSysHKEY(const QVNSysHKEY&) = delete;
  QVNSysHKEY& operator=(const QVNSysHKEY&) = delete;
  QVNSysHKEY(QVNSysHKEY&& other) noexcept;
  QVNSysHKEY& operator=(QVNSysHKEY&& other) noexcept;

  // Opens `subKey` below `root` (a root key or an open key), closing the key
  // held before. Win32 results (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND...).
  LSTATUS RegOpenKeyW(HKEY root, const WCHAR* subKey, REGSAM access = KEY_READ);
  LSTATUS RegOpenKeyW(HKEY root, const ZEPUnicodeString& subKey, REGSAM access = KEY_READ);
  // Creates the key when missing (non-volatile) and opens it.
  LSTATUS RegCreateKeyW(HKEY root, const ZEPUnicodeString& subKey, REGSAM access = KEY_ALL_ACCESS);

  // RegGetValueW on the open key: `subKey` may be null; `flags` the RRF_RT_
  // types accepted; the Win32 size rules (a null data pointer asks for the
  // size, ERROR_MORE_DATA for too small a buffer). ERROR_INVALID_HANDLE when
  // no key is open.
  LSTATUS RegGetValueW(const WCHAR* subKey, const WCHAR* valueName, DWORD flags, DWORD* type, void* data,
                       DWORD* size) const;
  // A text value (REG_SZ or REG_EXPAND_SZ, unexpanded) of the open key.
  LSTATUS RegGetValueW(const ZEPUnicodeString& valueName, ZEPUnicodeString& text) const;
  // A REG_DWORD value of the open key.
  LSTATUS RegGetValueW(const ZEPUnicodeString& valueName, DWORD& value) const;

  bool IsOpen() const { return m_key != nullptr; }
  HKEY Get() const { return m_key; }
  operator HKEY() const { return m_key; }
  void Close();

 private:
  HKEY m_key = nullptr;
};
