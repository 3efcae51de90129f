/*
 * Checks a tokenizer that cuts a text at any character of a separator set and hands out one token
 * per call. Runs of separators give no empty tokens, so an empty result marks the end, and All
 * relies on that to stop.
 */
#include "ZEPToken.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
std::vector<std::string> All(const char* text, const char* seps) {
  // With parentheses this line would declare a function, so braces are needed.
  ZEPToken t{ZEPUnicodeString(text), ZEPUnicodeString(seps)};
  std::vector<std::string> out;
  // The bound turns a tokenizer that never ends into a failed comparison instead of a hang.
  for (int guard = 0; guard < 100; ++guard) {
    ZEPUnicodeString tok = t.GetNextToken();
    if (tok.IsEmpty()) break;
    out.push_back(tok.GetUTF8());
  }
  return out;
}
}  // namespace

TEST(ZEPToken, CutsAtAnySeparatorCharacter) {
  struct Case {
    const char* text;
    const char* seps;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"2.6.0", ".", {"2", "6", "0"}},
      {"a;b,c", ";,", {"a", "b", "c"}},
      {"..a..b..", ".", {"a", "b"}},
      {"", ".", {}},
      {"...", ".", {}},
      {"whole", ".", {"whole"}},
  };
  for (const auto& c : cases) EXPECT_EQ(All(c.text, c.seps), c.tokens) << c.text;
}

TEST(ZEPToken, LastTokenIsEmpty) {
  ZEPToken t(ZEPUnicodeString("2.10"), ZEPUnicodeString("."));
  EXPECT_EQ(t.GetNextToken(), "2");
  EXPECT_EQ(t.GetNextToken(), "10");
  EXPECT_TRUE(t.GetNextToken().IsEmpty());
  EXPECT_TRUE(t.GetNextToken().IsEmpty());  // and stays empty
  t.Reset();
  ZEPUnicodeString first;
  EXPECT_TRUE(t.GetNextToken(first));
  EXPECT_EQ(first, "2");
}
