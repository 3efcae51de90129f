#pragma once
// UTF-8 / UTF-16 / UTF-32 conversions shared by the text classes of ZEPBwk.
// Invalid input (broken sequences, lone surrogates, overlong forms, values
// above U+10FFFF) becomes U+FFFD, one per ill-formed piece, by the rule of
// platform/text/KT7Utf.h, so that no conversion fails and nothing reads
// past the given length.
#include <cstddef>
#include <string>

namespace zepbwk {

void AppendUtf8(std::string& out, char32_t cp);
void AppendUtf16(std::u16string& out, char32_t cp);

std::u16string Utf8ToUtf16(const char* s, size_t n);
std::string Utf16ToUtf8(const char16_t* s, size_t n);
std::wstring Utf16ToWide(const char16_t* s, size_t n);
std::u16string WideToUtf16(const wchar_t* s, size_t n);

// Length of a NUL-terminated UTF-16 text.
size_t Utf16Len(const char16_t* s);

// Text at the file-system boundary: '\' becomes '/', a leading "\\?\" (or
// "\\?\UNC\" which keeps the two leading separators) is dropped.
std::string SystemPathFromUtf16(const std::u16string& path);

}  // namespace zepbwk
