#pragma once
// ZEPUnicodeString: the text type of the library. The text is kept as UTF-16
// code units; the narrow form of a text is always UTF-8 (narrow and UTF-8
// constructors and conversions are the same thing on this platform).
//
// Results follow the conventions the callers rely on:
//   Compare      2 for identical texts, 1 for texts equal but for letter case
//                (only when asked to ignore case), 0 otherwise;
//   SortCompare  -1, 0 or 1 (code-point order, case-sensitive);
//   SearchSubString  the index of the match or -1;
//   ComputeHashKey   32-bit FNV-1a over the UTF-16 code units, each taken as
//                two bytes, low byte first (offset basis 2166136261, prime
//                16777619). Case-sensitive. Keys are stored in bundle indexes
//                and file names, so the rule never changes.
#include <cstdarg>
#include <cstddef>
#include <string>

#include "KT7WinTypes.h"
#include "ZEPBwkExport.h"

// Search modes of SearchSubString.
#define ZEP_SEARCH_FORWARD 1
#define ZEP_SEARCH_BACKWARD 2

class ZEPBWK_API ZEPUnicodeString {
 public:
  ZEPUnicodeString() = default;
  ZEPUnicodeString(const char* utf8);              // null gives an empty text
  ZEPUnicodeString(const char* utf8, int length);  // length in bytes, -1: up to the NUL
  ZEPUnicodeString(const WCHAR* utf16);
  ZEPUnicodeString(const WCHAR* utf16, int length);  // length in units, -1: up to the NUL
  ZEPUnicodeString(const wchar_t* wide);
  ZEPUnicodeString(const std::string& utf8);
  ZEPUnicodeString(const std::u16string& utf16);
  ZEPUnicodeString(std::u16string&& utf16) noexcept;
  ZEPUnicodeString(const ZEPUnicodeString&) = default;
  ZEPUnicodeString(ZEPUnicodeString&&) noexcept = default;
  ZEPUnicodeString& operator=(const ZEPUnicodeString&) = default;
  ZEPUnicodeString& operator=(ZEPUnicodeString&&) noexcept = default;
  ZEPUnicodeString& operator=(const char* utf8);
  ZEPUnicodeString& operator=(const WCHAR* utf16);
  ~ZEPUnicodeString() = default;

  // --- building ---
  ZEPUnicodeString& BuildFromUTF8(const char* utf8, int length = -1);
  ZEPUnicodeString& BuildFromChar(const char* narrow, int length = -1) { return BuildFromUTF8(narrow, length); }
  ZEPUnicodeString& BuildFromWChar(const wchar_t* wide, int length = -1);
  ZEPUnicodeString& BuildFromUCS(const WCHAR* utf16, int length = -1);
  // printf-style: BuildFromNum("%d", n), BuildFromNum("%u_%s", a, b)...
  // Returns the new length in code units, or -1 on a formatting failure
  // (the text is then empty).
  int BuildFromNum(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int BuildFromNumV(const char* format, va_list args);
  // Appends printf-style output.
  int AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // --- reading numbers back: sscanf over the UTF-8 form; the count of
  // fields converted (EOF -1 when nothing could be read) ---
  int ConvertToNum(const char* format, ...) const __attribute__((format(scanf, 2, 3)));

  // --- size and access ---
  int GetLength() const { return static_cast<int>(m_text.size()); }  // UTF-16 units
  int GetLengthInByte() const { return static_cast<int>(m_text.size() * 2); }
  bool IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }
  const WCHAR* CastToUCS() const { return m_text.c_str(); }
  const WCHAR* c_str() const { return m_text.c_str(); }
  const std::u16string& str() const { return m_text; }
  WCHAR operator[](int index) const;  // 0 outside the text
  WCHAR GetAt(int index) const { return (*this)[index]; }

  // --- conversions ---
  // Fill a caller's buffer of `capacity` elements with the text and a NUL.
  // Returns the number of elements written without the NUL, or -1 when the
  // buffer is null or too small (the buffer then holds an empty text when
  // capacity > 0). ConvertToChar and ConvertToUTF8 both give UTF-8;
  // ConvertToWChar gives wchar_t code points.
  int ConvertToChar(char* buffer, int capacity) const;
  int ConvertToUTF8(char* buffer, int capacity) const;
  int ConvertToWChar(wchar_t* buffer, int capacity) const;
  int ConvertToUCS(WCHAR* buffer, int capacity) const;
  // Sizes needed for those buffers, NUL included.
  int GetUTF8Size() const;
  int GetWCharSize() const;
  std::string GetUTF8() const;
  std::wstring GetWString() const;

  // --- comparison ---
  // 2 identical; 1 equal ignoring letter case (only with caseSensitive 0);
  // 0 otherwise.
  int Compare(const ZEPUnicodeString& other, int caseSensitive = 1) const;
  // -1, 0, 1 in code-point order.
  int SortCompare(const ZEPUnicodeString& other) const;
  unsigned int ComputeHashKey() const;
  bool operator==(const ZEPUnicodeString& o) const { return m_text == o.m_text; }
  bool operator!=(const ZEPUnicodeString& o) const { return m_text != o.m_text; }
  bool operator<(const ZEPUnicodeString& o) const { return SortCompare(o) < 0; }
  bool operator==(const char* utf8) const;
  bool operator!=(const char* utf8) const { return !(*this == utf8); }

  // --- search and edit ---
  // Mode ZEP_SEARCH_FORWARD: first match starting at `start` or later
  // (-1 means 0). Mode ZEP_SEARCH_BACKWARD: last match starting at `start`
  // or earlier (-1 means the last position where the pattern fits).
  // An empty pattern or an out-of-range start gives -1.
  int SearchSubString(const ZEPUnicodeString& pattern, int start = -1, int mode = ZEP_SEARCH_FORWARD) const;
  // `count` units from `start` (-1: to the end); clamped to the text.
  ZEPUnicodeString ExtractSubString(int start, int count = -1) const;
  // Replaces every occurrence; returns the number of replacements.
  int ReplaceSubString(const ZEPUnicodeString& from, const ZEPUnicodeString& to);
  // Removes `count` units at `start` (clamped).
  void RemoveSubString(int start, int count);
  void Insert(int position, const ZEPUnicodeString& text);
  void Truncate(int length);
  ZEPUnicodeString& ToLower();  // ASCII and Latin-1 letters
  ZEPUnicodeString& ToUpper();
  ZEPUnicodeString& Trim();  // blanks, tabs, CR and LF at both ends

  ZEPUnicodeString& Append(const ZEPUnicodeString& text);
  ZEPUnicodeString& Append(const char* utf8);
  ZEPUnicodeString& Append(WCHAR unit);
  ZEPUnicodeString& operator+=(const ZEPUnicodeString& t) { return Append(t); }
  ZEPUnicodeString& operator+=(const char* t) { return Append(t); }
  ZEPUnicodeString& operator+=(WCHAR u) { return Append(u); }

 private:
  std::u16string m_text;
};

ZEPBWK_API ZEPUnicodeString operator+(const ZEPUnicodeString& a, const ZEPUnicodeString& b);
ZEPBWK_API ZEPUnicodeString operator+(const ZEPUnicodeString& a, const char* b);
ZEPBWK_API ZEPUnicodeString operator+(const char* a, const ZEPUnicodeString& b);

// The older text type of the suite, kept for the interfaces that still pass
// it: a wide (wchar_t) text. QVN::Copy moves texts between the two types.
class ZEPBWK_API ZEPBwkUnicodeString {
 public:
  ZEPBwkUnicodeString() = default;
  ZEPBwkUnicodeString(const wchar_t* wide);
  ZEPBwkUnicodeString(const char* utf8);
  ZEPBwkUnicodeString(const std::wstring& wide) : m_text(wide) {}
  const wchar_t* c_str() const { return m_text.c_str(); }
  const std::wstring& str() const { return m_text; }
  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  bool operator==(const ZEPBwkUnicodeString& o) const { return m_text == o.m_text; }

 private:
  std::wstring m_text;
};

namespace QVN {
ZEPBWK_API void Copy(ZEPUnicodeString& to, const ZEPBwkUnicodeString& from);
ZEPBWK_API void Copy(ZEPBwkUnicodeString& to, const ZEPUnicodeString& from);

namespace UCS {
namespace internal {
// Converts a text into a caller's storage: char gives UTF-8, WCHAR UTF-16.
// Returns the length of the converted text in elements (without the NUL).
// When `capacity` holds that length plus one, the text and a NUL are written;
// otherwise nothing is written and the caller retries with a larger block.
ZEPBWK_API size_t _GetStringAs(const ZEPUnicodeString& text, char* storage, size_t capacity);
ZEPBWK_API size_t _GetStringAs(const ZEPUnicodeString& text, WCHAR* storage, size_t capacity);
}  // namespace internal
}  // namespace UCS
}  // namespace QVN
