#include "KT7Utf.h"

namespace kt7text {

namespace {
bool Encodable(char32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }
}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (!Encodable(cp)) cp = kReplacementCharacter;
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
  if (!Encodable(cp)) cp = kReplacementCharacter;
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

char32_t DecodeUtf8(const unsigned char* s, size_t n, size_t& i) {
  unsigned char b = s[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    c = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return kReplacementCharacter;
  }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
    if (j >= n || s[j] < lo_k || s[j] > hi_k) {
      i = j;  // resume at the byte that broke the sequence
      return kReplacementCharacter;
    }
    c = (c << 6) | (s[j] & 0x3F);
  }
  i = j;
  return c;
}

char32_t DecodeUtf16(const char16_t* s, size_t n, size_t& i) {
  char16_t u = s[i++];
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i] - 0xDC00);
      ++i;
      return cp;
    }
    return kReplacementCharacter;  // high surrogate without its pair
  }
  if (u >= 0xDC00 && u <= 0xDFFF) return kReplacementCharacter;  // low surrogate alone
  return u;
}

bool IsWellFormedUtf8(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n;) {
    size_t at = i;
    // U+FFFD itself is the only three bytes starting with 0xEF that decode to it.
    if (DecodeUtf8(p, n, i) == kReplacementCharacter && !(i - at == 3 && p[at] == 0xEF)) return false;
  }
  return true;
}

bool IsWellFormedUtf16(const char16_t* s, size_t n) {
  for (size_t i = 0; i < n;) {
    size_t at = i;
    // A replacement character given as such is well formed.
    if (DecodeUtf16(s, n, i) == kReplacementCharacter && s[at] != kReplacementCharacter) return false;
  }
  return true;
}

std::u16string Utf8ToUtf16(const char* s, size_t n) {
  std::u16string out;
  if (!s) return out;
  out.reserve(n);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    // A run of ASCII (URLs, header names, most text here) is copied as it
    // is, without a decode and a push per character.
    size_t j = i;
    while (j < n && p[j] < 0x80) ++j;
    if (j > i) {
      out.append(p + i, p + j);
      i = j;
      continue;
    }
    AppendUtf16(out, DecodeUtf8(p, n, i));
  }
  return out;
}

std::string Utf16ToUtf8(const char16_t* s, size_t n) {
  std::string out;
  if (!s) return out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && s[j] < 0x80) ++j;
    if (j > i) {
      out.append(s + i, s + j);
      i = j;
      continue;
    }
    AppendUtf8(out, DecodeUtf16(s, n, i));
  }
  return out;
}

}  // namespace kt7text
