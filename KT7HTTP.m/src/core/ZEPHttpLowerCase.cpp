// In-place lower-casing of header names and cookie attribute names.
#include <cstring>

#include "KT7Ascii.h"
#include "ZEPHttpToolsInternal.h"

namespace {

inline void Lower(char* p) { *p = kt7text::LowerAscii(*p); }

void LowerRange(char* from, char* to) {
  if (to > from) kt7text::LowerAsciiInPlace(from, static_cast<size_t>(to - from));
}

}  // namespace

void ZEPHttpCharToLower(char* c) {
  if (c) Lower(c);
}

void ZEPHttpLowerHeaderNames(char* block) {
  if (!block) return;
  const char* sep = std::strstr(block, "\r\n") ? "\r\n" : std::strchr(block, '\n') ? "\n" : nullptr;
  if (!sep) {
    char* colon = std::strchr(block, ':');
    if (colon) LowerRange(block, colon);
    return;
  }
  const size_t sepLen = std::strlen(sep);
  // The status line stays as it is.
  char* line = std::strstr(block, sep);
  while (line) {
    line += sepLen;
    if (!*line) break;
    char* next = std::strstr(line, sep);
    char* end = next ? next : line + std::strlen(line);
    // The name runs to the line's ':'; a line without one ends the walk
    // (the blank line after the headers, or a line that is no header).
    char* colon = static_cast<char*>(std::memchr(line, ':', static_cast<size_t>(end - line)));
    if (!colon) break;
    LowerRange(line, colon);
    line = next;
  }
}

HRESULT ZEPHttpLowerCookieAttrNames(char* line) {
  if (!line) return E_FAIL;
  char* end = std::strstr(line, "\r\n");
  if (!end) end = line + std::strlen(line);
  char* colon = std::strchr(line, ':');
  char* from = colon && colon < end ? colon + 1 : line;
  char* p = static_cast<char*>(std::memchr(from, ';', static_cast<size_t>(end - from)));
  // Every attribute name: from a ';' to the next '=' or ';'.
  while (p && p < end) {
    char* q = p + 1;
    while (q < end && *q != '=' && *q != ';') ++q;
    LowerRange(p + 1, q);
    if (q >= end) break;
    p = *q == ';' ? q : static_cast<char*>(std::memchr(q, ';', static_cast<size_t>(end - q)));
  }
  return S_OK;
}
