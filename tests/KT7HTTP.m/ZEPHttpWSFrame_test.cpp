// WebSocket framing against the examples of RFC 6455.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "ZEPHttpWSFrameInternal.h"

namespace {

// Takes ints, so values such as 0xFA need no cast in the braces, and builds the string byte by
// byte, so zero bytes inside a header are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace

// RFC 6455, section 1.3.
TEST(HttpWSFrame, AcceptOfTheRfcExample) {
  EXPECT_EQ(zepws::AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HttpWSFrame, HandshakeKeysAreFresh24CharacterBase64) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string key = zepws::NewHandshakeKey();
    // 16 bytes in base64: five groups of three give 20 characters, and the one byte left over
    // gives two more and "==", 24 in all.
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    // insert reports false for a key already in the set, so a repeat within the 50 fails and is
    // printed.
    EXPECT_TRUE(seen.insert(key).second) << key;
  }
}

TEST(HttpWSFrame, MaskedHelloOfTheRfcExample) {
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  // 0x85 is the mask bit 0x80 with length 5. The key follows, then the payload XORed with it: 'H'
  // is 0x48, and 0x48 ^ 0x37 = 0x7f.
  EXPECT_EQ(zepws::EncodeFrame(0x81, "Hello", 5, key),
            Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(HttpWSFrame, LengthForms) {
  const uint8_t key[4] = {1, 2, 3, 4};
  struct Case {
    // The lengths sit on both sides of each change of form: up to 125 in the second byte itself,
    // 126 to 65535 as marker 126 and two bytes, above that as marker 127 and eight. Both are
    // big-endian, so 300 is 01 2C.
    uint64_t length;
    std::string header;  // without the key
  } cases[] = {
      {0, Bytes({0x82, 0x80})},
      {125, Bytes({0x82, 0x80 | 125})},
      {126, Bytes({0x82, 0xFE, 0x00, 0x7E})},
      {300, Bytes({0x82, 0xFE, 0x01, 0x2C})},
      {65535, Bytes({0x82, 0xFE, 0xFF, 0xFF})},
      {65536, Bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0})},
      {0x123456789ull, Bytes({0x82, 0xFF, 0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89})},
  };
  for (const Case& c : cases) {
    uint8_t out[ZEPWS_MAX_HEADER];
    size_t n = zepws::EncodeHeader(0x82, c.length, key, out);
    // The count returned includes the four key bytes, which come last.
    ASSERT_EQ(n, c.header.size() + 4) << c.length;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.header.size()), c.header) << c.length;
    EXPECT_EQ(memcmp(out + c.header.size(), key, 4), 0);

    // The server's form (no mask) decodes back to the same length.
    uint8_t second = static_cast<uint8_t>(out[1] & 0x7F);
    // With the mask bit cleared no key is counted, only the extended length: 0 bytes for 125, 2
    // for 300, 8 for 65536.
    size_t extra = zepws::ExtraHeaderBytes(second);
    ASSERT_EQ(extra, c.header.size() - 2);
    zepws::FrameHeader h;
    ASSERT_TRUE(zepws::DecodeHeader(out[0], second, out + 2, &h));
    EXPECT_EQ(h.length, c.length);
    EXPECT_TRUE(h.fin);
    EXPECT_EQ(h.opcode, ZEPWS_OP_BINARY);
    EXPECT_FALSE(h.masked);
  }
}

TEST(HttpWSFrame, DecodesMaskAndFlags) {
  // The RFC's masked "Hello" as a receiver sees it.
  const uint8_t extra[4] = {0x37, 0xfa, 0x21, 0x3d};
  // Length 5 needs no extended form, so the four bytes are the key alone.
  EXPECT_EQ(zepws::ExtraHeaderBytes(0x85), 4u);
  zepws::FrameHeader h;
  ASSERT_TRUE(zepws::DecodeHeader(0x81, 0x85, extra, &h));
  EXPECT_TRUE(h.masked);
  EXPECT_EQ(h.length, 5u);
  EXPECT_EQ(memcmp(h.key, extra, 4), 0);
  uint8_t payload[5] = {0x7f, 0x9f, 0x4d, 0x51, 0x58};
  // Source and destination are the same buffer; the same XOR that masks also unmasks.
  zepws::Mask(h.key, payload, payload, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 5), "Hello");

  // A non-final continuation with a reserved bit; a 64-bit length with the
  // top bit set is refused.
  ASSERT_TRUE(zepws::DecodeHeader(0x40, 0x00, nullptr, &h));
  EXPECT_FALSE(h.fin);
  // The reserved bits keep their place in the first byte and are not shifted down.
  EXPECT_EQ(h.rsv, 0x40);
  EXPECT_EQ(h.opcode, 0);
  const uint8_t top[8] = {0x80, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_FALSE(zepws::DecodeHeader(0x82, 0x7F, top, &h));
}

TEST(HttpWSFrame, MaskFollowsThePayloadOffset) {
  const uint8_t key[4] = {0xA0, 0xB1, 0xC2, 0xD3};
  uint8_t data[10];
  for (int i = 0; i < 10; ++i) data[i] = static_cast<uint8_t>(i);
  uint8_t whole[10], split[10];
  zepws::Mask(key, data, whole, 10);
  zepws::Mask(key, data, split, 3);
  // The last argument is the offset in the payload. Byte 3 must meet key[3], 0xD3; counting from 0
  // again would pair it with 0xA0.
  zepws::Mask(key, data + 3, split + 3, 7, 3);
  EXPECT_EQ(memcmp(whole, split, 10), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(whole[i], data[i] ^ key[i % 4]);
}

TEST(HttpWSFrame, RandomBytesDiffer) {
  uint8_t a[16] = {0}, b[16] = {0};
  ASSERT_TRUE(zepws::RandomBytes(a, sizeof(a)));
  ASSERT_TRUE(zepws::RandomBytes(b, sizeof(b)));
  // Both buffers start as zeros, so a call that reported success without filling them would fail
  // here.
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

TEST(HttpWSFrame, ClosePayloadsAndText) {
  EXPECT_TRUE(kt7ws::ClosePayloadAllowed("", 0));
  EXPECT_FALSE(kt7ws::ClosePayloadAllowed("\x03", 1));
  // The first two bytes are the close code, big-endian: 0x03E8 is 1000. One byte alone, as above,
  // can't hold it.
  EXPECT_TRUE(kt7ws::ClosePayloadAllowed("\x03\xe8", 2));
  // The space also ends the hex escape; "caf" straight after \xe8 would be read as more hex
  // digits.
  EXPECT_TRUE(kt7ws::ClosePayloadAllowed("\x03\xe8 caf\xc3\xa9", 8));
  EXPECT_FALSE(kt7ws::ClosePayloadAllowed("\x03\xe8\xc3", 3));
  EXPECT_FALSE(kt7ws::ClosePayloadAllowed("\x03\xe8\xed\xa0\x80", 5));
  const struct {
    std::string text;
    bool ok;
  } texts[] = {{"", true},
               {"plain", true},
               {"\xe2\x82\xac \xf0\x9f\x98\x80", true},
               {"\xc0\xaf", false},          // overlong
               {"\xed\xa0\x80", false},      // surrogate
               {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
               {"\xe2\x82", false},          // cut
               {"\xff", false}};
  for (const auto& t : texts) {
    // Whole, and one byte at a time.
    kt7ws::Utf8Check whole, bytes;
    // Feed alone can't refuse a cut sequence, as more bytes might follow; Complete tells whether
    // the text ends on a whole character.
    bool a = whole.Feed(t.text.data(), t.text.size()) && whole.Complete();
    bool b = true;
    // Feed stands before b, so the remaining bytes are still fed after a failure, and b must stay
    // false.
    for (char ch : t.text) b = bytes.Feed(&ch, 1) && b;
    b = b && bytes.Complete();
    EXPECT_EQ(a, t.ok) << t.text;
    EXPECT_EQ(b, t.ok) << t.text;
  }
}
