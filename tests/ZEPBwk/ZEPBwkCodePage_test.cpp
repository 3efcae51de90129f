/*
 * Checks decoding of code page 437 into UTF-16 and Base64 encoding, both against fixed vectors. A
 * decoder is made from a page name and asked with IsAvailable whether it knows that page; for an
 * unknown one the conversion itself answers E_FAIL. Base64 is tried through the overloads that
 * return a string and through the one that fills a caller's buffer and returns a length or -1.
 */
#include "ZEPBwkCodePage.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(QVNSysCodePage, Cp437KnownVectors) {
  QVNSysCodePage cp("437");
  ASSERT_TRUE(cp.IsAvailable());
  struct Case {
    unsigned char byte;
    char16_t unit;
  };
  const Case cases[] = {{0x41, u'A'},   {0x80, 0x00C7}, {0x81, 0x00FC}, {0x9B, 0x00A2}, {0x9E, 0x20A7},
                        {0xA9, 0x2310}, {0xB0, 0x2591}, {0xC4, 0x2500}, {0xDB, 0x2588}, {0xE1, 0x00DF},
                        {0xE3, 0x03C0}, {0xEC, 0x221E}, {0xF8, 0x00B0}, {0xFE, 0x25A0}, {0xFF, 0x00A0}};
  for (const auto& c : cases) {
    // Where char is signed, 0x80 arrives as -128 and must still decode to U+00C7.
    char b = static_cast<char>(c.byte);
    ZEPUnicodeString out;
    ASSERT_EQ(cp.ConvertToUCS(&b, 1, out), S_OK);
    ASSERT_EQ(out.GetLength(), 1);
    EXPECT_EQ(out[0], c.unit) << std::hex << int(c.byte);
  }
  ZEPUnicodeString name;
  // The literal is split because a \x escape swallows every hex digit after it, so \xE1 followed
  // by e would become one escape. Length -1 means up to the terminator.
  ASSERT_EQ(cp.ConvertToUCS("Gr\x81\xE1"
                            "e.txt",
                            -1, name),
            S_OK);
  EXPECT_EQ(name.GetUTF8(),
            "Gr\xC3\xBC\xC3\x9F"
            "e.txt");
}

TEST(QVNSysCodePage, UnknownCodePageIsNotAvailable) {
  QVNSysCodePage cp("1252");
  EXPECT_FALSE(cp.IsAvailable());
  ZEPUnicodeString out;
  EXPECT_EQ(cp.ConvertToUCS("a", 1, out), E_FAIL);
  EXPECT_TRUE(QVNSysCodePage("cp437").IsAvailable());
  EXPECT_FALSE(QVNSysCodePage(nullptr).IsAvailable());
  EXPECT_EQ(QVNSysCodePage("437").ConvertToUCS(nullptr, 3, out), E_INVALIDARG);
}

TEST(ZEPBwkCodePage, Base64Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"user:password", "dXOdmcazLCVlf29zKA=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(ZEPBwkCodePage::ConvertToBase64(c.in, std::strlen(c.in)), c.out);
    char buf[64];
    int n = ZEPBwkCodePage::ConvertToBase64(c.in, static_cast<int>(std::strlen(c.in)), buf, sizeof buf);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)));
    EXPECT_STREQ(buf, c.out);
  }
  // FB FF BF cuts into the 6-bit values 62, 63, 62, 63, which are the two symbols + and /. The
  // trailing zero byte must be encoded too, so the length decides, not a terminator.
  const unsigned char bin[] = {0xFB, 0xFF, 0xBF, 0x00};
  EXPECT_EQ(ZEPBwkCodePage::ConvertToBase64(bin, 4), "+/+/AA==");
  char tight[5];
  // Four characters and the terminator need 5 bytes, so a buffer of 4 is refused.
  EXPECT_EQ(ZEPBwkCodePage::ConvertToBase64("foo", 3, tight, 5), 4);
  EXPECT_EQ(ZEPBwkCodePage::ConvertToBase64("foo", 3, tight, 4), -1);
  EXPECT_EQ(ZEPBwkCodePage::ConvertToBase64(nullptr, 3, tight, 5), -1);
  // The string overload encodes the UTF-8 bytes C3 A9, not the UTF-16 unit 00E9.
  EXPECT_EQ(ZEPBwkCodePage::ConvertToBase64(ZEPUnicodeString("\xC3\xA9")), "w6k=");
}
