#include "KT7UrlText.h"

#include <cstring>
#include <type_traits>

#include "KT7Ascii.h"

namespace {

template <typename Ch>
bool StartsNoCase(const Ch* text, size_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned units: a byte or unit outside ASCII never folds
    // onto a letter of the prefix.
    using Unit = std::make_unsigned_t<Ch>;
    if (static_cast<Unit>(kt7text::LowerAscii(text[i])) != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

template <typename Ch>
int TypeOf(const Ch* text, size_t length) {
  if (StartsNoCase(text, length, "https://")) return 64;
  if (StartsNoCase(text, length, "http://")) return 32;
  return 1;
}

}  // namespace

int KT7UrlPathType(const ZEPUnicodeString& path) { return TypeOf(path.str().data(), path.str().size()); }

int KT7UrlPathType(const char* path) { return path ? TypeOf(path, std::strlen(path)) : 1; }

std::string KT7MaskUrlForTrace(const std::string& text) {
  size_t scheme = text.find("://");
  if (scheme == std::string::npos || scheme == 0) return text;
  // The scheme is letters, digits, '+', '-' and '.'; anything else means
  // the "://" is not the end of a scheme.
  for (size_t i = 0; i < scheme; ++i) {
    char c = text[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return text;
  }
  size_t start = scheme + 3;
  size_t end = text.find_first_of("/?#\\", start);
  if (end == std::string::npos) end = text.size();
  // The user information ends at the last '@' of the authority (a password
  // may hold an unescaped '@').
  size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return text;
  return text.substr(0, start) + "***" + text.substr(at);
}
