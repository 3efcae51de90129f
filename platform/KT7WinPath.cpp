// UTF-16 <-> UTF-8 and the path text handed to the system.
#include "KT7WinBase.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += (char)c;
  } else if (c < 0x800) {
    out += (char)(0xC0 | (c >> 6));
    out += (char)(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += (char)(0xE0 | (c >> 12));
    out += (char)(0x80 | ((c >> 6) & 0x3F));
    out += (char)(0x80 | (c & 0x3F));
  } else {
    out += (char)(0xF0 | (c >> 18));
    out += (char)(0x80 | ((c >> 12) & 0x3F));
    out += (char)(0x80 | ((c >> 6) & 0x3F));
    out += (char)(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += (char16_t)c;
  } else {
    c -= 0x10000;
    out += (char16_t)(0xD800 + (c >> 10));
    out += (char16_t)(0xDC00 + (c & 0x3FF));
  }
}

}  // namespace

size_t KT7WcsLen(const WCHAR* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

std::string KT7Utf16ToUtf8(const WCHAR* s, size_t n) {
  std::string out;
  if (!s) return out;
  if (n == (size_t)-1) n = KT7WcsLen(s);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else {
        c = kReplacement;  // high surrogate without its pair
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;  // low surrogate alone
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Decodes UTF-8; each ill-formed piece (the longest prefix of a valid
// sequence, or one byte) becomes one U+FFFD, as the Unicode standard
// recommends, so that no input byte is ever read twice or skipped silently.
std::u16string KT7Utf8ToUtf16(const char* s, size_t n) {
  std::u16string out;
  if (!s) return out;
  if (n == (size_t)-1) n = std::char_traits<char>::length(s);
  out.reserve(n);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out += (char16_t)b;
      ++i;
      continue;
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
      out += (char16_t)kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
      if (j >= n || p[j] < lo_k || p[j] > hi_k) {
        ok = false;
        break;
      }
      c = (c << 6) | (p[j] & 0x3F);
    }
    if (!ok) {
      out += (char16_t)kReplacement;
      i = j;  // resume at the byte that broke the sequence
      continue;
    }
    AppendUtf16(out, c);
    i = j;
  }
  return out;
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
