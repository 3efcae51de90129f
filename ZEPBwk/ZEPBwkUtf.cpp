/*
 * Converts text between UTF-8, UTF-16 and wchar_t strings, and turns Windows-style paths into
 * system paths. The UTF-8 and UTF-16 work is passed to kt7text; the wide conversions here add only
 * the handling of wchar_t's size.
 */
#include "ZEPBwkUtfInternal.h"

#include "KT7Utf.h"

namespace zepbwk {

// The project's one conversion (platform/text/KT7Utf.h): each ill-formed
// piece becomes one U+FFFD.
void AppendUtf8(std::string& out, char32_t cp) { kt7text::AppendUtf8(out, cp); }
void AppendUtf16(std::u16string& out, char32_t cp) { kt7text::AppendUtf16(out, cp); }

namespace {
char32_t DecodeUtf16(const char16_t* s, size_t n, size_t& i) { return kt7text::DecodeUtf16(s, n, i); }
}  // namespace

std::u16string Utf8ToUtf16(const char* s, size_t n) { return kt7text::Utf8ToUtf16(s, n); }
std::string Utf16ToUtf8(const char16_t* s, size_t n) { return kt7text::Utf16ToUtf8(s, n); }

std::wstring Utf16ToWide(const char16_t* s, size_t n) {
  std::wstring out;
  if (!s) return out;
  size_t i = 0;
  while (i < n) {
    // DecodeUtf16 moves i forward itself, by two units for a surrogate pair.
    char32_t cp = DecodeUtf16(s, n, i);
    if constexpr (sizeof(wchar_t) >= 4) {
      out.push_back(static_cast<wchar_t>(cp));
    } else {
      std::u16string tmp;
      AppendUtf16(tmp, cp);
      for (char16_t u : tmp) out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

std::u16string WideToUtf16(const wchar_t* s, size_t n) {
  std::u16string out;
  if (!s) return out;
  for (size_t i = 0; i < n; ++i) {
    if constexpr (sizeof(wchar_t) >= 4) {
      AppendUtf16(out, static_cast<char32_t>(s[i]));
    } else {
      // A 16-bit wchar_t already holds UTF-16 units, so they are copied one by one.
      out.push_back(static_cast<char16_t>(s[i]));
    }
  }
  return out;
}

size_t Utf16Len(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

std::string SystemPathFromUtf16(const std::u16string& path) {
  std::u16string p = path;
  // The longer prefix must be tested first, because the shorter one matches it too.
  // "\\?\UNC\srv\x" ends up as "//srv/x", and "\\?\C:\a" as "C:/a".
  if (p.size() >= 8 && p.compare(0, 8, u"\\\\?\\UNC\\") == 0) {
    p = u"\\\\" + p.substr(8);
  } else if (p.size() >= 4 && p.compare(0, 4, u"\\\\?\\") == 0) {
    p = p.substr(4);
  }
  for (auto& c : p)
    if (c == u'\\') c = u'/';
  return Utf16ToUtf8(p.data(), p.size());
}

}  // namespace zepbwk
