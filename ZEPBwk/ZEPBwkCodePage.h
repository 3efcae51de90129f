#pragma once
// Code pages and Base64.
#include <cstddef>
#include <string>

#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPBwkExport.h"
#include "ZEPUnicodeString.h"

// A single-byte code page turned into UTF-16. Available: "437" (the IBM PC
// code page of zip entry names; "cp437" and "IBM437" name it too).
class ZEPBWK_API QVNSysCodePage {
 public:
  explicit QVNSysCodePage(const char* name);
  bool IsAvailable() const { return m_table != nullptr; }
  // Bytes of the code page to UTF-16: S_OK; E_FAIL when the code page is not
  // available; E_INVALIDARG for null bytes with a length above 0. A length
  // of -1 reads up to the NUL.
  HRESULT ConvertToUCS(const char* bytes, int length, ZEPUnicodeString& out) const;

 private:
  const char16_t* m_table;  // 256 entries, or null
};

class ZEPBWK_API ZEPBwkCodePage {
 public:
  // Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
  // Writes the text and a NUL into `out` and returns its length, or -1 when
  // the arguments are bad or `capacity` is below 4 * ((length + 2) / 3) + 1.
  static int ConvertToBase64(const void* data, int length, char* out, int capacity);
  static std::string ConvertToBase64(const void* data, size_t length);
  static ZEPUnicodeString ConvertToBase64(const ZEPUnicodeString& textAsUtf8);
  // Size of the buffer ConvertToBase64 needs, NUL included.
  static int GetBase64Size(int length) { return length < 0 ? -1 : 4 * ((length + 2) / 3) + 1; }
};
