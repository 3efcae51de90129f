/*
 * Turns code page 437 bytes into UTF-16 through a lookup table, and encodes bytes or text as
 * Base64. The QVNSysCodePage constructor picks the table by name, and without one ConvertToUCS
 * fails. The Base64 overloads for a caller's buffer and for Unicode text both go through the
 * std::string one.
 */
#include "ZEPBwkCodePage.h"

#include <strings.h>

#include <cstring>

#include "KT7Base64.h"
#include "KT7WinError.h"

namespace {

// IBM code page 437: 0x00-0x7F are ASCII.
const char16_t kHigh437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Builds the full table on first use, and the static initialisation makes that happen once even
// with several threads. Byte 0x41 maps to itself, byte 0x80 to kHigh437[0], 0x00C7.
const char16_t* Table437() {
  static const char16_t* t = [] {
    static char16_t full[256];
    for (int i = 0; i < 128; ++i) full[i] = static_cast<char16_t>(i);
    for (int i = 0; i < 128; ++i) full[128 + i] = kHigh437[i];
    return full;
  }();
  return t;
}

}  // namespace

QVNSysCodePage::QVNSysCodePage(const char* name) : m_table(nullptr) {
  if (name && (std::strcmp(name, "437") == 0 || strcasecmp(name, "cp437") == 0 || strcasecmp(name, "ibm437") == 0))
    m_table = Table437();
}

HRESULT QVNSysCodePage::ConvertToUCS(const char* bytes, int length, ZEPUnicodeString& out) const {
  if (!m_table) return E_FAIL;
  // Null bytes with a zero or negative length count as empty text, so strlen below never sees
  // null.
  if (!bytes) {
    if (length > 0) return E_INVALIDARG;
    out.Empty();
    return S_OK;
  }
  size_t n = length < 0 ? std::strlen(bytes) : static_cast<size_t>(length);
  std::u16string s;
  s.reserve(n);
  // Where char is signed, byte 0x80 would be index -128 without the cast.
  for (size_t i = 0; i < n; ++i) s.push_back(m_table[static_cast<unsigned char>(bytes[i])]);
  out = ZEPUnicodeString(std::move(s));
  return S_OK;
}

int ZEPBwkCodePage::ConvertToBase64(const void* data, int length, char* out, int capacity) {
  if (length < 0 || (!data && length > 0) || !out) return -1;
  // Five bytes need 4 * ((5 + 2) / 3) + 1 = 9: eight characters and the NUL.
  if (capacity < GetBase64Size(length)) return -1;
  std::string s = ConvertToBase64(data, static_cast<size_t>(length));
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  return static_cast<int>(s.size());
}

std::string ZEPBwkCodePage::ConvertToBase64(const void* data, size_t length) {
  if (!data) return std::string();
  return kt7text::Base64Encode(data, length);
}

// The UTF-8 bytes are encoded, not the UTF-16 units: "é" is C3 A9 and gives "w6k=".
ZEPUnicodeString ZEPBwkCodePage::ConvertToBase64(const ZEPUnicodeString& textAsUtf8) {
  std::string u = textAsUtf8.GetUTF8();
  return ZEPUnicodeString(ConvertToBase64(u.data(), u.size()));
}
