// Base64: the RFC 4648 test vectors, both ways, and refused input.
#include "KT7Base64.h"

#include <gtest/gtest.h>

#include <string>

using namespace kt7text;

// The encoder, its length calculation and the decoder are held to the same table, so each row must
// agree in both directions. The second test feeds the decoder malformed text and checks that a
// failure is reported without touching the caller's string.
TEST(KT7Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.coded);
    // The length counts padding but no terminator: 4 plain bytes give 8 characters.
    EXPECT_EQ(Base64Length(strlen(c.plain)), strlen(c.coded));
    std::string back;
    ASSERT_TRUE(Base64Decode(c.coded, &back)) << c.coded;
    EXPECT_EQ(back, c.plain);
  }
  const unsigned char bytes[] = {0xFB, 0xFF, 0x00};
  // The 24 bits split into 62, 63, 60 and 0, which reaches both '+' and '/'.
  EXPECT_EQ(Base64Encode(bytes, 3), "+/8A");
}

TEST(KT7Base64, RefusesBadInputAndLeavesTheOutputAlone) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg="}) {
    std::string out = "kept";
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
    EXPECT_EQ(out, "kept");
  }
}
