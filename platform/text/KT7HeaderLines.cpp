/*
 * Splits header lines, finds fields and searches comma lists without copying: names and values are
 * views into the caller's text, which must outlive them. FindHeaderField lets ForEachHeaderField
 * walk the block through SplitHeaderLine.
 */
#include "KT7HeaderLines.h"

#include "KT7Ascii.h"

namespace kt7text {

namespace {
bool IsOws(char c) { return c == ' ' || c == '\t'; }
}  // namespace

bool SplitHeaderLine(std::string_view line, std::string_view* name, std::string_view* value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view n = line.substr(0, colon);
  while (!n.empty() && IsOws(n.back())) n.remove_suffix(1);
  if (n.empty()) return false;
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && IsOws(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsOws(v.back())) v.remove_suffix(1);
  *name = n;
  *value = v;
  return true;
}

bool FindHeaderField(std::string_view block, std::string_view name, std::string_view* value) {
  bool found = false;
  ForEachHeaderField(block, [&](std::string_view n, std::string_view v) {
    if (!EqualsNoCaseAscii(n, name)) return true;
    *value = v;
    found = true;
    // Returning false stops the walk, so a later field of the same name cannot replace the value.
    return false;
  });
  return found;
}

bool ListHasToken(std::string_view list, std::string_view token) {
  // Without this, an empty token would equal the empty element in "a,,b".
  if (token.empty()) return false;
  size_t at = 0;
  // at may equal the size after a trailing comma, which gives one last empty element; the next
  // step goes past the size and ends the loop.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view e = list.substr(at, comma - at);
    while (!e.empty() && IsOws(e.front())) e.remove_prefix(1);
    while (!e.empty() && IsOws(e.back())) e.remove_suffix(1);
    if (EqualsNoCaseAscii(e, token)) return true;
    at = comma + 1;
  }
  return false;
}

}  // namespace kt7text
