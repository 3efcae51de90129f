#include "ZEPBwkUtfInternal.h"

namespace zepbwk {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

namespace {

// Decodes one code point of UTF-8 at s[i] (i < n), advancing i.
char32_t DecodeUtf8(const unsigned char* s, size_t n, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    if (j >= n || (s[j] & 0xC0) != 0x80) {
      i = j;  // skip the broken lead and the continuation bytes seen
      return 0xFFFD;
    }
    cp = (cp << 6) | (s[j] & 0x3F);
  }
  i = j;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

// Decodes one code point of UTF-16 at s[i] (i < n), advancing i.
char32_t DecodeUtf16(const char16_t* s, size_t n, size_t& i) {
  char16_t u = s[i++];
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i] - 0xDC00);
      ++i;
      return cp;
    }
    return 0xFFFD;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) return 0xFFFD;
  return u;
}

}  // namespace

std::u16string Utf8ToUtf16(const char* s, size_t n) {
  std::u16string out;
  if (!s) return out;
  out.reserve(n);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) AppendUtf16(out, DecodeUtf8(p, n, i));
  return out;
}

std::string Utf16ToUtf8(const char16_t* s, size_t n) {
  std::string out;
  if (!s) return out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) AppendUtf8(out, DecodeUtf16(s, n, i));
  return out;
}

std::wstring Utf16ToWide(const char16_t* s, size_t n) {
  std::wstring out;
  if (!s) return out;
  size_t i = 0;
  while (i < n) {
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
