#pragma once
// ASCII case folding and case-blind comparison. Only A-Z and a-z are
// folded: protocol text (header names, schemes, host names, cookie
// attributes) is compared this way whatever the locale, and bytes of
// UTF-8 sequences are never touched.
#include <cstddef>
#include <string>
#include <string_view>

namespace kt7text {

constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char16_t LowerAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Folds in place: a NUL-terminated text, a counted range, a string.
inline void LowerAsciiInPlace(char* s) {
  if (!s) return;
  for (; *s; ++s) *s = LowerAscii(*s);
}
inline void LowerAsciiInPlace(char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) s[i] = LowerAscii(s[i]);
}
inline void LowerAsciiInPlace(std::string& s) {
  for (char& c : s) c = LowerAscii(c);
}
inline void LowerAsciiInPlace(std::u16string& s) {
  for (char16_t& c : s) c = LowerAscii(c);
}

inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  LowerAsciiInPlace(out);
  return out;
}

inline bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}
inline bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// strcmp-like order of the folded texts (bytes compared unsigned).
inline int CompareNoCaseAscii(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(LowerAscii(a[i]));
    unsigned char y = static_cast<unsigned char>(LowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

inline bool StartsWithNoCaseAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCaseAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace kt7text
