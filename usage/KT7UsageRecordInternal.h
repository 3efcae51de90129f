#pragma once
// Building usage records as JSON text on the caller's thread: one line per
// record, made with as few allocations as possible, so that recording an
// event costs the caller next to nothing and the writer thread only writes.
#include <cstddef>
#include <string>

#include "ZEPUnicodeString.h"

namespace KT7Usage {

// Appends the text as a JSON string (quotes included) with the escapes of
// the library's JSON output; text that is not valid UTF-8 (or UTF-16) has
// its broken sequences replaced by U+FFFD.
void AppendQuoted(std::string& out, const char* utf8, size_t length);
void AppendQuoted(std::string& out, const ZEPUnicodeString& text);
// The UTF-8 form of a text into `out` (ASCII without a detour).
void ToUtf8(const ZEPUnicodeString& text, std::string& out);
// The UTF-8 form of bytes that should be UTF-8, broken sequences replaced.
void CleanUtf8(const char* utf8, std::string& out);

// A record being built: the JSON text without its closing brace. A key is
// looked up in the text itself: a quote inside a string value is always
// escaped, so ,"key": or {"key": only ever stands at the start of a pair.
struct JsonRecord {
  std::string text;  // "{" then ,"key":value pairs (the first without comma)
  bool Has(const std::string& key) const;
  void Begin();  // the comma or nothing
  void AddText(const std::string& key, const std::string& utf8Value);
  void AddNumber(const std::string& key, long long value);
};

// A finished line handed to the writer: one block, freed with std::free.
struct Line {
  size_t length;
  char data[1];
};
Line* MakeLine(const std::string& text);

// 16 random bytes formatted as a lower-case UUID of version 4.
void NewEventId(char out[37]);

}  // namespace KT7Usage
