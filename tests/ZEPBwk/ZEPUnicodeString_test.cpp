/*
 * Checks a UTF-16 string class: comparison, search, conversion, formatting, hashing, editing and
 * copying to and from ZEPBwkUnicodeString. Lengths and positions count UTF-16 units, while UTF-8
 * sizes count bytes, so one character beyond U+FFFF takes two units but four bytes. The ConvertTo
 * calls for text return the length without the terminator. Non-ASCII input is mostly written as
 * byte escapes, which keeps it independent of the source encoding.
 */
#include "ZEPUnicodeString.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ZEPUnicodeString, CompareGivesTwoForIdenticalTexts) {
  struct Case {
    const char* a;
    const char* b;
    int caseSensitive;
    int expected;
  };
  // 2 means identical, 1 equal apart from letter case, and 0 different. Identical texts give 2
  // even when case is ignored, so a match must be tested as nonzero, not as 1. The last row shows
  // that case folding goes beyond ASCII.
  const Case cases[] = {
      {"abc", "abc", 1, 2}, {"", "", 1, 2},
      {"abc", "abd", 1, 0}, {"abc", "ABC", 1, 0},
      {"abc", "ABC", 0, 1}, {"abc", "abc", 0, 2},
      {"abc", "ab", 0, 0},  {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZEPUnicodeString(c.a).Compare(ZEPUnicodeString(c.b), c.caseSensitive), c.expected) << c.a << " / " << c.b;
  }
}

// Comparing plain units would go wrong for U+1F600: its first unit is 0xD83D, which is below
// 0xFFFD although the code point is above it.
TEST(ZEPUnicodeString, SortCompareOrders) {
  EXPECT_EQ(ZEPUnicodeString("a").SortCompare("b"), -1);
  EXPECT_EQ(ZEPUnicodeString("b").SortCompare("a"), 1);
  EXPECT_EQ(ZEPUnicodeString("ab").SortCompare("ab"), 0);
  EXPECT_EQ(ZEPUnicodeString("ab").SortCompare("abc"), -1);
  EXPECT_EQ(ZEPUnicodeString("B").SortCompare("a"), -1);  // case-sensitive code-point order
  // A supplementary character sorts above U+FFFD as code points do.
  EXPECT_EQ(ZEPUnicodeString("\xF0\x9F\x98\x80").SortCompare("\xEF\xBF\xBD"), 1);
}

TEST(ZEPUnicodeString, SearchSubStringBothModes) {
  ZEPUnicodeString url("https://host/https://x");
  EXPECT_EQ(url.SearchSubString("https://", 0, ZEP_SEARCH_FORWARD), 0);
  EXPECT_EQ(url.SearchSubString("https://", 1, ZEP_SEARCH_FORWARD), 13);
  EXPECT_EQ(url.SearchSubString("https://", -1, ZEP_SEARCH_BACKWARD), 13);
  // A backward search looks at its start position and then at lower ones, so from 12 the match at
  // 13 is not seen. A start of -1 means the end of the text.
  EXPECT_EQ(url.SearchSubString("https://", 12, ZEP_SEARCH_BACKWARD), 0);
  EXPECT_EQ(url.SearchSubString("nothere"), -1);
  // An empty pattern counts as not found, not as a match at 0.
  EXPECT_EQ(url.SearchSubString(""), -1);
  EXPECT_EQ(ZEPUnicodeString("ab").SearchSubString("abc"), -1);
  // The opener's test: a backward search from the last place the pattern
  // fits answers 0 only for a text that begins with the scheme.
  ZEPUnicodeString http("http://h");
  // The start is 8 - 7 = 1, so positions 1 and 0 are tried. In the next check the match at 1 is
  // met first and the answer is not 0.
  EXPECT_EQ(http.SearchSubString("http://", http.GetLength() - 7, ZEP_SEARCH_BACKWARD), 0);
  EXPECT_EQ(ZEPUnicodeString("xhttp://").SearchSubString("http://", 1, ZEP_SEARCH_BACKWARD), 1);
}

TEST(ZEPUnicodeString, NonBmpRoundTripThroughUtf8) {
  const char* utf8 = "a\xF0\x9F\x98\x80z";  // a U+1F600 z
  ZEPUnicodeString s(utf8);
  ASSERT_EQ(s.GetLength(), 4);  // a, two surrogates, z
  // 0x1F600 - 0x10000 is 0xF600; its upper ten bits 0x3D give D83D and its lower ten 0x200 give
  // DE00.
  EXPECT_EQ(s[1], 0xD83D);
  EXPECT_EQ(s[2], 0xDE00);
  EXPECT_EQ(s.GetUTF8(), utf8);
  char buf[16];
  EXPECT_EQ(s.ConvertToUTF8(buf, sizeof buf), 6);
  EXPECT_STREQ(buf, utf8);
  wchar_t wbuf[8];
  // wchar_t has 32 bits here, so the surrogate pair becomes one element and the length drops from
  // 4 to 3.
  EXPECT_EQ(s.ConvertToWChar(wbuf, 8), 3);
  EXPECT_EQ(wbuf[1], static_cast<wchar_t>(0x1F600));
  ZEPUnicodeString back(wbuf);
  EXPECT_EQ(back.Compare(s), 2);
  WCHAR ubuf[8];
  EXPECT_EQ(s.ConvertToUCS(ubuf, 8), 4);
  EXPECT_EQ(ZEPUnicodeString(ubuf).Compare(s), 2);
}

TEST(ZEPUnicodeString, InvalidInputBecomesReplacementCharacter) {
  struct Case {
    const char* bytes;
    std::u16string expected;
  };
  // Each ill-formed piece gives its own U+FFFD. C0 cannot start a sequence and AF cannot stand
  // alone, which makes two; after ED the byte A0 is not allowed, so all three bytes count singly.
  const Case cases[] = {
      {"\xC3", u"\xFFFD"},                      // truncated sequence
      {"\xC0\xAF", u"\xFFFD\xFFFD"},            // overlong
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},  // encoded surrogate: three ill-formed pieces
      {"a\xFF"
       "b",
       u"a\xFFFD"
       "b"},  // not a lead byte
  };
  for (const auto& c : cases) EXPECT_EQ(ZEPUnicodeString(c.bytes).str(), c.expected);
  // A high surrogate without its partner has no UTF-8 form and comes out as EF BF BD; the y after
  // it must not be swallowed.
  const WCHAR lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(ZEPUnicodeString(lone).GetUTF8(), "x\xEF\xBF\xBDy");
}

TEST(ZEPUnicodeString, ConversionsRefuseSmallBuffers) {
  ZEPUnicodeString s("\xC3\xA9t\xC3\xA9");  // 3 characters, 5 UTF-8 bytes
  char small[5];
  // Five bytes of text need a sixth for the terminator. On refusal the buffer holds an empty
  // string, not a cut one.
  EXPECT_EQ(s.ConvertToChar(small, 5), -1);
  EXPECT_STREQ(small, "");
  char fits[6];
  EXPECT_EQ(s.ConvertToChar(fits, 6), 5);
  EXPECT_EQ(s.ConvertToChar(nullptr, 10), -1);
  // This size includes the terminator, so it can be used directly to allocate a buffer.
  EXPECT_EQ(s.GetUTF8Size(), 6);
}

TEST(ZEPUnicodeString, GetStringAsFillsOnlyWhenItFits) {
  ZEPUnicodeString s("0123456789");
  char inl[8];
  // A buffer that is too small still gets the full length 10 as the answer, where ConvertToChar
  // gives -1. The caller must compare the result with its buffer size before using the text.
  EXPECT_EQ(QVN::UCS::internal::_GetStringAs(s, inl, sizeof inl), 10u);
  char big[11];
  EXPECT_EQ(QVN::UCS::internal::_GetStringAs(s, big, sizeof big), 10u);
  EXPECT_STREQ(big, "0123456789");
  WCHAR w[11];
  EXPECT_EQ(QVN::UCS::internal::_GetStringAs(s, w, 11), 10u);
  EXPECT_EQ(w[9], u'9');
  EXPECT_EQ(w[10], 0);
}

TEST(ZEPUnicodeString, BuildFromNumAndConvertToNum) {
  ZEPUnicodeString s;
  EXPECT_EQ(s.BuildFromNum("%u_%s_%05d", 42u, "x", 7), 10);
  EXPECT_EQ(s, "42_x_00007");
  int year = 0, month = 0;
  EXPECT_EQ(ZEPUnicodeString("2022").ConvertToNum("%d", &year), 1);
  EXPECT_EQ(year, 2022);
  // The result counts the fields converted, as with sscanf; "x6" does not start with a number and
  // gives 0.
  EXPECT_EQ(ZEPUnicodeString("x6").ConvertToNum("%d", &month), 0);
  std::string longText(600, 'q');
  // Long results must come back whole, not cut to some fixed buffer size.
  EXPECT_EQ(s.BuildFromNum("%s", longText.c_str()), 600);
}

TEST(ZEPUnicodeString, ComputeHashKeyIsStableFnv1aOverUtf16) {
  // FNV-1a 32 over the UTF-16 units, low byte first.
  EXPECT_EQ(ZEPUnicodeString("").ComputeHashKey(), 0x811C9DC5u);
  // An independent reference. Shifting the unit, instead of reading its memory, makes the order
  // the same on every machine: U+20AC feeds AC, then 20.
  auto fnv = [](const std::u16string& s) {
    uint32_t h = 2166136261u;
    for (char16_t u : s) {
      h = (h ^ (u & 0xFF)) * 16777619u;
      h = (h ^ (u >> 8)) * 16777619u;
    }
    return h;
  };
  for (const char* t : {"a", "Bundle.QVNRsc", "dir/name.txt", "\xE2\x82\xAC"}) {
    ZEPUnicodeString s(t);
    EXPECT_EQ(s.ComputeHashKey(), fnv(s.str())) << t;
  }
  // The fixed value holds the hash in place even if the class and the lambda were changed alike.
  EXPECT_EQ(ZEPUnicodeString("a").ComputeHashKey(), 0x2B24D044u);
  EXPECT_NE(ZEPUnicodeString("A").ComputeHashKey(), ZEPUnicodeString("a").ComputeHashKey());
  EXPECT_EQ(ZEPUnicodeString("same").ComputeHashKey(), ZEPUnicodeString(u"same").ComputeHashKey());
}

TEST(ZEPUnicodeString, EditOperations) {
  ZEPUnicodeString s("  a-b-c \r\n");
  s.Trim();
  EXPECT_EQ(s, "a-b-c");
  EXPECT_EQ(s.ReplaceSubString("-", "::"), 2);
  EXPECT_EQ(s, "a::b::c");
  EXPECT_EQ(s.ExtractSubString(3, 1), "b");
  EXPECT_EQ(s.ExtractSubString(5), ":c");
  // A start beyond the end gives an empty text, and likewise an index beyond the end reads as 0
  // below.
  EXPECT_EQ(s.ExtractSubString(50), "");
  // The arguments are start and count: removing two units at 1 turns "a::b::c" into "ab::c".
  s.RemoveSubString(1, 2);
  EXPECT_EQ(s, "ab::c");
  s.Insert(0, "<");
  s += ">";
  EXPECT_EQ(s, "<ab::c>");
  EXPECT_EQ(ZEPUnicodeString("MiXeD").ToLower(), "mixed");
  EXPECT_EQ(("x" + ZEPUnicodeString("y") + "z"), "xyz");
  EXPECT_EQ(s[100], 0);
}

TEST(ZEPBwkUnicodeString, CopyBothWays) {
  // The text mixes a two-byte character and one beyond U+FFFF, so both copies must handle
  // surrogate pairs for the round trip to hold.
  ZEPBwkUnicodeString old(L"caf\u00e9 \U0001F600");
  ZEPUnicodeString u;
  QVN::Copy(u, old);
  EXPECT_EQ(u.GetUTF8(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  ZEPBwkUnicodeString back;
  QVN::Copy(back, u);
  EXPECT_TRUE(back == old);
}
