#pragma once
// UTF-8 <-> UTF-16 conversion with one rule for bad input everywhere in the
// project: each ill-formed piece (a lone surrogate; in UTF-8 the longest
// prefix of a valid sequence, or a single byte that can start none)
// becomes one U+FFFD, as the Unicode standard recommends. No conversion
// fails, no input unit is read twice or skipped, nothing is read past the
// given length.
#include <cstddef>
#include <string>

namespace kt7text {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends one code point; a surrogate or a value above U+10FFFF is
// appended as U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);
void AppendUtf16(std::u16string& out, char32_t cp);

// Decodes the code point at s[i] (i < n) and moves i past it (past the
// ill-formed piece for U+FFFD).
char32_t DecodeUtf8(const unsigned char* s, size_t n, size_t& i);
char32_t DecodeUtf16(const char16_t* s, size_t n, size_t& i);

// True when the n bytes are well-formed UTF-8 (no overlong form, encoded
// surrogate, value above U+10FFFF or cut sequence).
bool IsWellFormedUtf8(const char* s, size_t n);
// True when the n units hold no lone surrogate, for callers that must
// refuse such text rather than have it replaced (a name of a file).
bool IsWellFormedUtf16(const char16_t* s, size_t n);

std::u16string Utf8ToUtf16(const char* s, size_t n);
std::string Utf16ToUtf8(const char16_t* s, size_t n);

}  // namespace kt7text
