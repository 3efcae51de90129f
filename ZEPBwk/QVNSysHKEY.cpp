/*
 * Owns one registry key handle and closes it on destruction, on move assignment and before another
 * key is opened. A null m_key means that no key is held; the value readers test for it before they
 * call the registry.
 */
#include "QVNSysHKEY.h"

#include <vector>

QVNSysHKEY::~QVNSysHKEY() { Close(); }

// The source gives up its handle, so that two destructors do not close the same key.
QVNSysHKEY::QVNSysHKEY(QVNSysHKEY&& other) noexcept : m_key(other.m_key) { other.m_key = nullptr; }

QVNSysHKEY& QVNSysHKEY::operator=(QVNSysHKEY&& other) noexcept {
  // Without this test a move onto itself would close the key and lose it.
  if (this != &other) {
    Close();
    m_key = other.m_key;
    other.m_key = nullptr;
  }
  return *this;
}

void QVNSysHKEY::Close() {
  if (m_key) ::RegCloseKey(m_key);
  m_key = nullptr;
}

LSTATUS QVNSysHKEY::RegOpenKeyW(HKEY root, const WCHAR* subKey, REGSAM access) {
  // The old key goes first, so a failed open leaves none held. `root` must therefore not be the
  // key this object holds.
  Close();
  HKEY k = nullptr;
  LSTATUS r = ::RegOpenKeyExW(root, subKey, 0, access, &k);
  if (r == ERROR_SUCCESS) m_key = k;
  return r;
}

LSTATUS QVNSysHKEY::RegOpenKeyW(HKEY root, const ZEPUnicodeString& subKey, REGSAM access) {
  return RegOpenKeyW(root, subKey.CastToUCS(), access);
}

LSTATUS QVNSysHKEY::RegCreateKeyW(HKEY root, const ZEPUnicodeString& subKey, REGSAM access) {
  Close();
  HKEY k = nullptr;
  DWORD disposition = 0;
  LSTATUS r = ::RegCreateKeyExW(root, subKey.CastToUCS(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &k,
                                &disposition);
  if (r == ERROR_SUCCESS) m_key = k;
  return r;
}

LSTATUS QVNSysHKEY::RegGetValueW(const WCHAR* subKey, const WCHAR* valueName, DWORD flags, DWORD* type, void* data,
                                 DWORD* size) const {
  if (!m_key) return ERROR_INVALID_HANDLE;
  return ::RegGetValueW(m_key, subKey, valueName, flags, type, data, size);
}

LSTATUS QVNSysHKEY::RegGetValueW(const ZEPUnicodeString& valueName, ZEPUnicodeString& text) const {
  if (!m_key) return ERROR_INVALID_HANDLE;
  DWORD type = 0, size = 0;
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ;
  LSTATUS r = ::RegGetValueW(m_key, nullptr, valueName.CastToUCS(), flags, &type, nullptr, &size);
  // The value may grow between the two calls: ask again a few times.
  for (int attempt = 0; attempt < 4 && r == ERROR_SUCCESS; ++attempt) {
    // The division rounds down and the extra unit makes up for it: 7 bytes give 3 + 1 units, which
    // hold 8 bytes.
    std::vector<WCHAR> buf(size / sizeof(WCHAR) + 1, 0);
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(WCHAR));
    r = ::RegGetValueW(m_key, nullptr, valueName.CastToUCS(), flags, &type, buf.data(), &got);
    if (r == ERROR_SUCCESS) {
      // `got` counts bytes including the terminator: "abc" arrives as 8 bytes, 4 units, and is
      // trimmed to 3.
      size_t units = got / sizeof(WCHAR);
      while (units > 0 && buf[units - 1] == 0) --units;
      text = ZEPUnicodeString(buf.data(), static_cast<int>(units));
      return ERROR_SUCCESS;
    }
    if (r == ERROR_MORE_DATA) {
      // `got` now holds the size needed; resetting `r` lets the loop try again, while other errors
      // end it.
      size = got;
      r = ERROR_SUCCESS;
    }
  }
  // Success here means the last attempt still found the buffer too small.
  return r == ERROR_SUCCESS ? ERROR_MORE_DATA : r;
}

LSTATUS QVNSysHKEY::RegGetValueW(const ZEPUnicodeString& valueName, DWORD& value) const {
  if (!m_key) return ERROR_INVALID_HANDLE;
  DWORD type = 0, v = 0, size = sizeof v;
  LSTATUS r = ::RegGetValueW(m_key, nullptr, valueName.CastToUCS(), RRF_RT_REG_DWORD, &type, &v, &size);
  // `value` stays untouched on failure, so a caller can preset a default.
  if (r == ERROR_SUCCESS) value = v;
  return r;
}
