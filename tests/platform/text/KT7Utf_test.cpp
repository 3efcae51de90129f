// UTF conversion: exact round trips of well-formed text, one U+FFFD per
// ill-formed piece.
#include "KT7Utf.h"

#include <gtest/gtest.h>

#include <string>

using namespace kt7text;

namespace {
std::u16string From8(const std::string& s) { return Utf8ToUtf16(s.data(), s.size()); }
std::string From16(const std::u16string& s) { return Utf16ToUtf8(s.data(), s.size()); }
}  // namespace

TEST(KT7Utf, WellFormedTextRoundTrips) {
  const std::string text = "a\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
  std::u16string w = From8(text);
  EXPECT_EQ(w, (std::u16string{u'a', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0xD800, 0xDC00, 0xDBFF, 0xDFFF}));
  EXPECT_EQ(From16(w), text);
}

TEST(KT7Utf, IllFormedUtf8BecomesOneReplacementPerPiece) {
  const char16_t R = 0xFFFD;
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\x80", {R}},                       // continuation alone
      {"\xC0\x80", {R, R}},                // overlong lead, never valid
      {"\xE0\x80\x80", {R, R, R}},         // overlong three-byte form
      {"\xED\xA0\x80", {R, R, R}},         // an encoded surrogate
      {"\xF4\x90\x80\x80", {R, R, R, R}},  // above U+10FFFF
      {"\xE2\x82", {R}},                   // truncated: the valid prefix is one piece
      {"\xE2\x82x", {R, u'x'}},            // the breaking byte is read again
      {"\xF0\x9F\x98", {R}},               // truncated four-byte form
      {"\xFF\xFEz", {R, R, u'z'}},         // bytes that start nothing
      {"a\xC3", {u'a', R}},                // ends inside a sequence
  };
  for (const Case& c : cases) EXPECT_EQ(From8(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(KT7Utf, LoneSurrogatesBecomeReplacements) {
  EXPECT_EQ(From16(std::u16string{0xD800}), "\xEF\xBF\xBD");
  EXPECT_EQ(From16(std::u16string{0xDC00, u'a'}),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(From16(std::u16string{0xD800, 0xD800, 0xDC00}), "\xEF\xBF\xBD\xF0\x90\x80\x80");
  std::string out;
  AppendUtf8(out, 0x110000);
  AppendUtf8(out, 0xDFFF);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(KT7Utf, NullAndEmptyGiveEmpty) {
  EXPECT_TRUE(Utf8ToUtf16(nullptr, 5).empty());
  EXPECT_TRUE(Utf16ToUtf8(nullptr, 5).empty());
  EXPECT_TRUE(From8("").empty());
}

TEST(KT7Utf, WellFormedUtf16IsToldFromLoneSurrogates) {
  struct Case {
    std::u16string text;
    bool wellFormed;
  } cases[] = {
      {u"", true},
      {u"plain", true},
      {u"\U0001F600 pair", true},
      {u"\uFFFD given as such", true},
      {std::u16string(1, char16_t(0xD83D)), false},                 // high surrogate at the end
      {std::u16string{char16_t(0xD83D), u'x'}, false},              // high surrogate before a letter
      {std::u16string{u'x', char16_t(0xDE00)}, false},              // low surrogate alone
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, false},  // the pair the wrong way round
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsWellFormedUtf16(c.text.data(), c.text.size()), c.wellFormed) << From16(c.text);
}

TEST(KT7Utf, WellFormedUtf8IsToldFromEveryIllFormedPiece) {
  struct Case {
    std::string text;
    bool wellFormed;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xEF\xBF\xBD", true},                          // U+FFFD given as such
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\xAF", false},                             // overlong '/'
      {"\xE0\x80\xAF", false},                         // overlong, three bytes
      {"\xED\xA0\x80", false},                         // encoded surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},                     // no such lead byte
      {"\x80", false},                                 // continuation alone
      {"\xE2\x82", false},                             // cut at the end
      {"\xE2\x82x", false},                            // cut by a letter
      {"\xEF\xBF", false},                             // a cut U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(IsWellFormedUtf8(c.text.data(), c.text.size()), c.wellFormed) << c.text;
}

// Runs of ASCII are copied in one go: runs before, between and after other
// characters, an embedded NUL, and an ill-formed byte right after a run all
// convert as character by character.
TEST(KT7Utf, AsciiRunsBetweenOtherCharactersConvertExactly) {
  const char16_t R = 0xFFFD;
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"http://h/p?q=1", u"http://h/p?q=1"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"ab\xC3\xA9" "cd", {u'a', u'b', 0xE9, u'c', u'd'}},
      {"\xC3\xA9" "xyz", {0xE9, u'x', u'y', u'z'}},
      {"xyz\xF0\x90\x80\x80", {u'x', u'y', u'z', 0xD800, 0xDC00}},
      {"ab\x80" "c", {u'a', u'b', R, u'c'}},
      {"\x7F\x80\x7F", {0x7F, R, 0x7F}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(From8(c.in), c.out) << testing::PrintToString(c.in);
    if (c.out.find(R) == std::u16string::npos) {
      EXPECT_EQ(From16(c.out), c.in) << testing::PrintToString(c.in);
    }
  }
  EXPECT_EQ(From16(std::u16string{u'a', 0xDC00, u'b', u'c'}), "a\xEF\xBF\xBD" "bc");
}
