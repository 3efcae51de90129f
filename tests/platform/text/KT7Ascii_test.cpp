// ASCII folding: only A-Z changes, whatever the bytes around it.
#include "KT7Ascii.h"

#include <gtest/gtest.h>

#include <string>

using namespace kt7text;

// These checks pin down folding that touches just the 26 Latin capitals, so header names and
// similar protocol text compare alike without any locale. The first runs a one-byte fold over the
// non-zero byte values, the next holds the in-place forms to the same rule, and the last covers
// the comparisons.
TEST(KT7Ascii, FoldsOnlyTheLatinLetters) {
  std::string all;
  // Starting at 1 leaves out NUL and puts byte c at index c - 1, which the second loop relies on.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string folded = ToLowerAscii(all);
  for (int c = 1; c < 256; ++c) {
    char want = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    EXPECT_EQ(folded[c - 1], want) << c;
  }
  EXPECT_EQ(LowerAscii(u'\u00C4'), u'\u00C4') << "no Latin-1 folding";
  EXPECT_EQ(LowerAscii(u'Q'), u'q');
  EXPECT_EQ(UpperAscii('q'), 'Q');
}

TEST(KT7Ascii, InPlaceFormsAgree) {
  char text[] = "Content-TYPE: Text/HTML\xC3\x84";
  LowerAsciiInPlace(text);
  EXPECT_STREQ(text, "content-type: text/html\xC3\x84");
  char counted[] = "ABCdef";
  LowerAsciiInPlace(counted, 3);
  EXPECT_STREQ(counted, "abcdef");
  LowerAsciiInPlace(static_cast<char*>(nullptr));  // nothing happens
  std::u16string w = u"HoST";
  LowerAsciiInPlace(w);
  EXPECT_EQ(w, u"host");
}

TEST(KT7Ascii, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    int order;
  } cases[] = {
      {"Set-Cookie", "set-cookie", true, 0},
      {"", "", true, 0},
      {"a", "B", false, -1},
      {"b", "A", false, 1},
      {"abc", "ABCD", false, -1},
      {"\xE9", "\xC9", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsNoCaseAscii(c.a, c.b), c.equal) << c.a << " " << c.b;
    // The order is matched exactly, so the result must be -1, 0 or 1 and not a byte difference.
    // "a" against "B" gives -1 because 'B' (66) folds to 98, above 97.
    EXPECT_EQ(CompareNoCaseAscii(c.a, c.b), c.order) << c.a << " " << c.b;
  }
  EXPECT_TRUE(EqualsNoCaseAscii(std::u16string_view(u"Path"), std::u16string_view(u"pATH")));
  EXPECT_TRUE(StartsWithNoCaseAscii("HTTP/1.1 200", "http/"));
  EXPECT_FALSE(StartsWithNoCaseAscii("HT", "http"));
}
