// UTF-16 <-> UTF-8 and the path text handed to the system.
#include "KT7WinBase.h"

#include "KT7Utf.h"

size_t KT7WcsLen(const WCHAR* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The project's one conversion (platform/text/KT7Utf.h): each ill-formed
// piece becomes one U+FFFD.
std::string KT7Utf16ToUtf8(const WCHAR* s, size_t n) {
  if (!s) return std::string();
  if (n == (size_t)-1) n = KT7WcsLen(s);
  return kt7text::Utf16ToUtf8(s, n);
}

std::u16string KT7Utf8ToUtf16(const char* s, size_t n) {
  if (!s) return std::u16string();
  if (n == (size_t)-1) n = std::char_traits<char>::length(s);
  return kt7text::Utf8ToUtf16(s, n);
}

std::string KT7SystemPathA(const char* path) {
  std::string s = path ? path : "";
  for (auto& c : s)
    if (c == '\\') c = '/';
  // Extended-length prefixes mean nothing to the system here.
  if (s.compare(0, 8, "//?/UNC/") == 0 || s.compare(0, 8, "//?/unc/") == 0) {
    s = "//" + s.substr(8);
  } else if (s.compare(0, 4, "//?/") == 0) {
    s = s.substr(4);
  }
  return s;
}

std::string KT7SystemPath(const WCHAR* path) {
  if (!path) return std::string();
  return KT7SystemPathA(KT7Utf16ToUtf8(path).c_str());
}
