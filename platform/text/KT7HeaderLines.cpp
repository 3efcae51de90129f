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
    return false;
  });
  return found;
}

}  // namespace kt7text
