/*
 * Holds text as UTF-16 units and converts at the edges: narrow and wide input is decoded on the
 * way in, and output is encoded into a fresh string or a caller's buffer. Formatting and scanning
 * go through a temporary UTF-8 string, because the C library functions behind them work on char.
 * Lengths, indexes and search positions count UTF-16 units, so a supplementary character counts as
 * two. The older wide text type is bridged at the end by QVN::Copy.
 */
#include "ZEPUnicodeString.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "ZEPBwkUtfInternal.h"

namespace {

// A null pointer counts as length 0 whatever `length` says. A given length is used as it stands,
// so NULs inside it become part of the text.
size_t Len8(const char* s, int length) { return !s ? 0 : (length < 0 ? std::strlen(s) : static_cast<size_t>(length)); }
size_t Len16(const WCHAR* s, int length) {
  return !s ? 0 : (length < 0 ? zepbwk::Utf16Len(s) : static_cast<size_t>(length));
}

char16_t FoldLower(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  // The Latin-1 capitals lie 32 below their small letters, as in ASCII; 0xD7 is the multiplication
  // sign in the middle of that range and has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}
char16_t FoldUpper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // 0xF7 is the division sign. 0xDF and 0xFF stay outside the range because their capitals are not
  // single Latin-1 units.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

// Formats into UTF-8 and returns false on a formatting failure.
bool FormatUtf8(std::string& out, const char* format, va_list args) {
  if (!format) return false;
  char small[256];
  va_list copy;
  // vsnprintf uses up the va_list it is given, so each pass works on its own copy and `args` stays
  // intact for the second one.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return false;
  // `n` leaves out the NUL: 255 bytes still fit in the 256-byte buffer, while 256 bytes take the
  // second pass with a block of 257.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
    return true;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_copy(copy, args);
  int m = std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  if (m < 0) return false;
  out.assign(big.data(), static_cast<size_t>(m));
  return true;
}

}  // namespace

ZEPUnicodeString::ZEPUnicodeString(const char* utf8) { BuildFromUTF8(utf8, -1); }
ZEPUnicodeString::ZEPUnicodeString(const char* utf8, int length) { BuildFromUTF8(utf8, length); }
ZEPUnicodeString::ZEPUnicodeString(const WCHAR* utf16) { BuildFromUCS(utf16, -1); }
ZEPUnicodeString::ZEPUnicodeString(const WCHAR* utf16, int length) { BuildFromUCS(utf16, length); }
ZEPUnicodeString::ZEPUnicodeString(const wchar_t* wide) { BuildFromWChar(wide, -1); }
ZEPUnicodeString::ZEPUnicodeString(const std::string& utf8) : m_text(zepbwk::Utf8ToUtf16(utf8.data(), utf8.size())) {}
ZEPUnicodeString::ZEPUnicodeString(const std::u16string& utf16) : m_text(utf16) {}
ZEPUnicodeString::ZEPUnicodeString(std::u16string&& utf16) noexcept : m_text(std::move(utf16)) {}

ZEPUnicodeString& ZEPUnicodeString::operator=(const char* utf8) { return BuildFromUTF8(utf8, -1); }
ZEPUnicodeString& ZEPUnicodeString::operator=(const WCHAR* utf16) { return BuildFromUCS(utf16, -1); }

ZEPUnicodeString& ZEPUnicodeString::BuildFromUTF8(const char* utf8, int length) {
  m_text = zepbwk::Utf8ToUtf16(utf8, Len8(utf8, length));
  return *this;
}

ZEPUnicodeString& ZEPUnicodeString::BuildFromWChar(const wchar_t* wide, int length) {
  size_t n = !wide ? 0 : (length < 0 ? std::wcslen(wide) : static_cast<size_t>(length));
  m_text = zepbwk::WideToUtf16(wide, n);
  return *this;
}

ZEPUnicodeString& ZEPUnicodeString::BuildFromUCS(const WCHAR* utf16, int length) {
  size_t n = Len16(utf16, length);
  // The source may be this text's own buffer, as when c_str() is passed back in. The text is then
  // only shortened, and a length beyond its end is clamped to the present size.
  if (utf16 == m_text.data()) {
    m_text.resize(std::min(n, m_text.size()));
  } else {
    m_text.assign(utf16 ? utf16 : u"", n);
  }
  return *this;
}

int ZEPUnicodeString::BuildFromNum(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = BuildFromNumV(format, args);
  va_end(args);
  return r;
}

int ZEPUnicodeString::BuildFromNumV(const char* format, va_list args) {
  std::string out;
  // The output is complete in `out` before m_text is touched.
  if (!FormatUtf8(out, format, args)) {
    m_text.clear();
    return -1;
  }
  m_text = zepbwk::Utf8ToUtf16(out.data(), out.size());
  return GetLength();
}

int ZEPUnicodeString::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out;
  bool ok = FormatUtf8(out, format, args);
  va_end(args);
  // Unlike BuildFromNum, a failure here leaves the existing text as it was.
  if (!ok) return -1;
  m_text += zepbwk::Utf8ToUtf16(out.data(), out.size());
  return GetLength();
}

int ZEPUnicodeString::ConvertToNum(const char* format, ...) const {
  if (!format) return -1;
  std::string s = GetUTF8();
  va_list args;
  va_start(args, format);
  // Fields read with %s receive UTF-8 bytes, not UTF-16 units.
  int r = std::vsscanf(s.c_str(), format, args);
  va_end(args);
  return r;
}

WCHAR ZEPUnicodeString::operator[](int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_text.size()) return 0;
  return m_text[static_cast<size_t>(index)];
}

namespace {
template <class T, class S>
int FillBuffer(const S& text, T* buffer, int capacity) {
  if (!buffer || capacity <= 0) return -1;
  // `capacity` counts elements and must include the NUL: "abc" needs 4. With 3, nothing is cut to
  // fit; the buffer becomes an empty text and the result is -1.
  if (text.size() + 1 > static_cast<size_t>(capacity)) {
    buffer[0] = 0;
    return -1;
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(T));
  buffer[text.size()] = 0;
  return static_cast<int>(text.size());
}
}  // namespace

int ZEPUnicodeString::ConvertToChar(char* buffer, int capacity) const { return ConvertToUTF8(buffer, capacity); }
int ZEPUnicodeString::ConvertToUTF8(char* buffer, int capacity) const {
  return FillBuffer(GetUTF8(), buffer, capacity);
}
int ZEPUnicodeString::ConvertToWChar(wchar_t* buffer, int capacity) const {
  return FillBuffer(GetWString(), buffer, capacity);
}
int ZEPUnicodeString::ConvertToUCS(WCHAR* buffer, int capacity) const { return FillBuffer(m_text, buffer, capacity); }
// Runs the whole conversion just to measure it, so asking for the size and then converting does
// the work twice.
int ZEPUnicodeString::GetUTF8Size() const { return static_cast<int>(GetUTF8().size() + 1); }
int ZEPUnicodeString::GetWCharSize() const { return static_cast<int>(GetWString().size() + 1); }
std::string ZEPUnicodeString::GetUTF8() const { return zepbwk::Utf16ToUtf8(m_text.data(), m_text.size()); }
std::wstring ZEPUnicodeString::GetWString() const { return zepbwk::Utf16ToWide(m_text.data(), m_text.size()); }

int ZEPUnicodeString::Compare(const ZEPUnicodeString& other, int caseSensitive) const {
  if (m_text == other.m_text) return 2;
  // Folding maps one unit to one unit, so texts of different lengths can't be equal even when case
  // is ignored.
  if (caseSensitive || m_text.size() != other.m_text.size()) return 0;
  for (size_t i = 0; i < m_text.size(); ++i)
    if (FoldLower(m_text[i]) != FoldLower(other.m_text[i])) return 0;
  return 1;
}

int ZEPUnicodeString::SortCompare(const ZEPUnicodeString& other) const {
  // Code-point order: surrogates (supplementary characters) rank above every
  // BMP unit, U+E000..U+FFFF included.
  auto rank = [](char16_t u) -> uint32_t { return (u >= 0xD800 && u <= 0xDFFF) ? 0x20000u + u : u; };
  size_t n = std::min(m_text.size(), other.m_text.size());
  for (size_t i = 0; i < n; ++i) {
    uint32_t a = rank(m_text[i]);
    uint32_t b = rank(other.m_text[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  // One text is a prefix of the other here, and the shorter sorts first.
  if (m_text.size() == other.m_text.size()) return 0;
  return m_text.size() < other.m_text.size() ? -1 : 1;
}

unsigned int ZEPUnicodeString::ComputeHashKey() const {
  uint32_t h = 2166136261u;
  for (char16_t u : m_text) {
    h ^= static_cast<uint32_t>(u & 0xFF);
    // The product wraps modulo 2^32 as part of the hash. The high byte is mixed in even when it is
    // zero, so hashing the UTF-8 bytes of an ASCII text would not give the same key.
    h *= 16777619u;
    h ^= static_cast<uint32_t>(u >> 8);
    h *= 16777619u;
  }
  return h;
}

// A null pointer builds an empty text, so it compares equal to one.
bool ZEPUnicodeString::operator==(const char* utf8) const { return *this == ZEPUnicodeString(utf8); }

int ZEPUnicodeString::SearchSubString(const ZEPUnicodeString& pattern, int start, int mode) const {
  const size_t n = m_text.size();
  const size_t m = pattern.m_text.size();
  // Ruling out a pattern longer than the text also keeps the unsigned n - m below from wrapping.
  if (m == 0 || m > n) return -1;
  if (mode == ZEP_SEARCH_BACKWARD) {
    size_t last = n - m;
    // A start past the last fitting position is pulled back to it. For "abc" in "abcabc" that
    // position is 3: start 5 finds 3, and start 2 finds 0.
    size_t from = start < 0 ? last : std::min(static_cast<size_t>(start), last);
    size_t pos = m_text.rfind(pattern.m_text, from);
    return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
  }
  // Any mode other than ZEP_SEARCH_BACKWARD searches forward.
  size_t from = start < 0 ? 0 : static_cast<size_t>(start);
  if (from > n - m) return -1;
  size_t pos = m_text.find(pattern.m_text, from);
  return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
}

ZEPUnicodeString ZEPUnicodeString::ExtractSubString(int start, int count) const {
  if (start < 0) start = 0;
  if (static_cast<size_t>(start) >= m_text.size()) return ZEPUnicodeString();
  size_t c = count < 0 ? std::u16string::npos : static_cast<size_t>(count);
  return ZEPUnicodeString(m_text.substr(static_cast<size_t>(start), c));
}

int ZEPUnicodeString::ReplaceSubString(const ZEPUnicodeString& from, const ZEPUnicodeString& to) {
  // An empty pattern would match at every position without advancing, and the loop would never
  // end.
  if (from.m_text.empty()) return 0;
  int count = 0;
  std::u16string out;
  size_t pos = 0;
  for (;;) {
    // The search runs over the original text and resumes after each match, so inserted text is
    // never searched again. Replacing "aa" by "b" in "aaa" gives "ba" and a count of 1.
    size_t hit = m_text.find(from.m_text, pos);
    if (hit == std::u16string::npos) break;
    out.append(m_text, pos, hit - pos);
    out += to.m_text;
    pos = hit + from.m_text.size();
    ++count;
  }
  if (count) {
    out.append(m_text, pos, std::u16string::npos);
    // m_text changes only here, so `from` or `to` may be this same object.
    m_text.swap(out);
  }
  return count;
}

void ZEPUnicodeString::RemoveSubString(int start, int count) {
  // A negative start removes nothing here, whereas ExtractSubString takes it as 0.
  if (start < 0 || count <= 0 || static_cast<size_t>(start) >= m_text.size()) return;
  m_text.erase(static_cast<size_t>(start), static_cast<size_t>(count));
}

void ZEPUnicodeString::Insert(int position, const ZEPUnicodeString& text) {
  // Positions outside the text are clamped: a negative one inserts at the front, one past the end
  // appends.
  size_t p = position < 0 ? 0 : std::min(static_cast<size_t>(position), m_text.size());
  m_text.insert(p, text.m_text);
}

void ZEPUnicodeString::Truncate(int length) {
  // Only ever shortens; a negative or larger length leaves the text alone.
  if (length >= 0 && static_cast<size_t>(length) < m_text.size()) m_text.resize(static_cast<size_t>(length));
}

ZEPUnicodeString& ZEPUnicodeString::ToLower() {
  for (auto& c : m_text) c = FoldLower(c);
  return *this;
}

ZEPUnicodeString& ZEPUnicodeString::ToUpper() {
  for (auto& c : m_text) c = FoldUpper(c);
  return *this;
}

ZEPUnicodeString& ZEPUnicodeString::Trim() {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  size_t b = 0, e = m_text.size();
  while (b < e && blank(m_text[b])) ++b;
  while (e > b && blank(m_text[e - 1])) --e;
  m_text = m_text.substr(b, e - b);
  return *this;
}

ZEPUnicodeString& ZEPUnicodeString::Append(const ZEPUnicodeString& text) {
  m_text += text.m_text;
  return *this;
}

ZEPUnicodeString& ZEPUnicodeString::Append(const char* utf8) {
  // Each call decodes its piece on its own, so a UTF-8 sequence split across two calls turns into
  // U+FFFD instead of one character.
  if (utf8) m_text += zepbwk::Utf8ToUtf16(utf8, std::strlen(utf8));
  return *this;
}

ZEPUnicodeString& ZEPUnicodeString::Append(WCHAR unit) {
  m_text.push_back(unit);
  return *this;
}

ZEPUnicodeString operator+(const ZEPUnicodeString& a, const ZEPUnicodeString& b) {
  ZEPUnicodeString r(a);
  r.Append(b);
  return r;
}
ZEPUnicodeString operator+(const ZEPUnicodeString& a, const char* b) {
  ZEPUnicodeString r(a);
  r.Append(b);
  return r;
}
ZEPUnicodeString operator+(const char* a, const ZEPUnicodeString& b) {
  ZEPUnicodeString r(a);
  r.Append(b);
  return r;
}

ZEPBwkUnicodeString::ZEPBwkUnicodeString(const wchar_t* wide) : m_text(wide ? wide : L"") {}
ZEPBwkUnicodeString::ZEPBwkUnicodeString(const char* utf8) {
  std::u16string u = zepbwk::Utf8ToUtf16(utf8, utf8 ? std::strlen(utf8) : 0);
  m_text = zepbwk::Utf16ToWide(u.data(), u.size());
}

namespace QVN {
// Passing the length, not just the pointer, carries over NULs inside the text.
void Copy(ZEPUnicodeString& to, const ZEPBwkUnicodeString& from) { to.BuildFromWChar(from.c_str(), from.GetLength()); }
void Copy(ZEPBwkUnicodeString& to, const ZEPUnicodeString& from) { to = ZEPBwkUnicodeString(from.GetWString()); }

namespace UCS {
namespace internal {
size_t _GetStringAs(const ZEPUnicodeString& text, char* storage, size_t capacity) {
  std::string s = text.GetUTF8();
  // The length is returned whether or not the text was written, so a call with null storage serves
  // to measure, and the caller detects a short buffer by comparing the result with its capacity.
  if (storage && capacity >= s.size() + 1) {
    std::memcpy(storage, s.data(), s.size());
    storage[s.size()] = 0;
  }
  return s.size();
}
size_t _GetStringAs(const ZEPUnicodeString& text, WCHAR* storage, size_t capacity) {
  const std::u16string& s = text.str();
  if (storage && capacity >= s.size() + 1) {
    std::memcpy(storage, s.data(), s.size() * sizeof(WCHAR));
    storage[s.size()] = 0;
  }
  return s.size();
}
}  // namespace internal
}  // namespace UCS
}  // namespace QVN
