#pragma once
// Walking the lines of an HTTP header block ("Name: value" lines ended by
// CRLF or a bare LF; a status or request line without a colon is passed
// over) and finding a field by name, case-blind.
#include <cstddef>
#include <string_view>

namespace kt7text {

// Splits one line (without its line end) into a field name and a value with
// the optional white space around it trimmed. False for a line without a
// colon or with an empty name.
bool SplitHeaderLine(std::string_view line, std::string_view* name, std::string_view* value);

// Calls fn(name, value) for each field of `block`, in order, until it
// returns false.
template <class Fn>
void ForEachHeaderField(std::string_view block, Fn&& fn) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() && at != 0) break;  // the blank line ends the block
    std::string_view name, value;
    if (SplitHeaderLine(line, &name, &value) && !fn(name, value)) return;
    at = end + 1;
  }
}

// The value of the first field called `name`; false when there is none.
bool FindHeaderField(std::string_view block, std::string_view name, std::string_view* value);

// True when the list value of a field ("keep-alive, Close") holds `token`:
// the elements are separated by commas, each with optional white space
// (blanks, tabs) around it, and one equals the token in any case. Empty
// elements count for nothing; an element is one token, so "x close" does
// not hold "close".
bool ListHasToken(std::string_view list, std::string_view token);

}  // namespace kt7text
