// In-place lower-casing of header names and cookie attribute names.
#include <cstring>

#include "KT7Ascii.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpToolsInternal.h"

namespace {

inline void Lower(char* p) { *p = kt7text::LowerAscii(*p); }

void LowerRange(char* from, char* to) {
  if (to > from) zephttp::LowerAsciiRange(from, static_cast<size_t>(to - from));
}

}  // namespace

void ZEPHttpCharToLower(char* c) {
  if (c) Lower(c);
}

namespace {

// The first `sep` (CRLF or LF) in [from, end), or null.
char* FindSeparator(char* from, char* end, bool crlf) {
  if (!crlf) return static_cast<char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
  for (char* p = from; p < end;) {
    p = static_cast<char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
    if (!p || p + 1 >= end) return nullptr;
    if (p[1] == '\n') return p;
    ++p;
  }
  return nullptr;
}

}  // namespace

void ZEPHttpLowerHeaderNames(char* block) {
  if (!block) return;
  // Lines end with CRLF when the block holds one anywhere, else with LF.
  // The text's length is taken once: every search below is bounded by it
  // rather than looking for the terminating NUL again line after line.
  char* const end = block + std::strlen(block);
  char* line = FindSeparator(block, end, true);
  const bool crlf = line != nullptr;
  if (!crlf) line = FindSeparator(block, end, false);
  if (!line) {
    char* colon = static_cast<char*>(std::memchr(block, ':', static_cast<size_t>(end - block)));
    if (colon) LowerRange(block, colon);
    return;
  }
  const size_t sepLen = crlf ? 2 : 1;
  // The status line stays as it is.
  while (line) {
    line += sepLen;
    if (line >= end) break;
    char* next = FindSeparator(line, end, crlf);
    char* lineEnd = next ? next : end;
    // The name runs to the line's ':'; a line without one ends the walk
    // (the blank line after the headers, or a line that is no header).
    char* colon = static_cast<char*>(std::memchr(line, ':', static_cast<size_t>(lineEnd - line)));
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
