// The WebSocket frame codec: the RFC 6455 examples, the three length
// forms, and each driver's rules for server frames.
#include "KT7WsFrame.h"

#include <gtest/gtest.h>

#include <string>

using namespace kt7ws;

// Frame headers are encoded and decoded, payloads are masked, and decoded headers are judged
// against a set of rules. The first test checks a whole frame byte for byte, the next two take
// header and mask apart, and the last builds headers by hand so that the rules are tested without
// the decoder.
TEST(KT7WsFrame, MaskedHelloOfTheRfc) {
  const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string f = EncodeFrame(kFin | kText, "Hello", 5, key);
  // The second byte 0x85 is the mask bit plus length 5, and 'H' (0x48) xor 0x37 gives 0x7F. The
  // explicit 11 is 2 header, 4 key and 5 payload bytes.
  EXPECT_EQ(f, std::string("\x81\x85\x37\xFA\x21\x3D\x7F\x9F\x4D\x51\x58", 11));
}

TEST(KT7WsFrame, LengthFormsRoundTrip) {
  const uint8_t key[4] = {1, 2, 3, 4};
  // The lengths sit on both sides of each change of form: 125 is the last that fits the second
  // byte, 65535 the last that fits 16 bits.
  for (uint64_t len : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
    uint8_t h[kMaxHeader];
    size_t n = EncodeHeader(kBinary, len, key, h);
    EXPECT_EQ(n, 2 + ExtraHeaderBytes(h[1])) << len;
    // Each size includes the 4 key bytes: 2 + 4, 2 + 2 + 4 and 2 + 8 + 4.
    EXPECT_EQ(n, len < 126 ? 6u : len <= 0xFFFF ? 8u : 14u) << len;
    FrameHeader d;
    ASSERT_TRUE(DecodeHeader(h[0], h[1], h + 2, &d)) << len;
    EXPECT_EQ(d.length, len);
    EXPECT_TRUE(d.masked);
    EXPECT_EQ(d.key[3], 4);
    EXPECT_EQ(d.opcode, kBinary);
    EXPECT_FALSE(d.fin);
  }
  const uint8_t top[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};
  FrameHeader d;
  EXPECT_FALSE(DecodeHeader(0x82, 127, top, &d)) << "a 64-bit length with its top bit set";
  const uint8_t two[2] = {0x01, 0x00};
  // The mask bit is set but the buffer holds just the two length bytes, so the last argument must
  // keep the decoder from reading a key beyond them. The bytes are big-endian: 0x01 0x00 is 256.
  ASSERT_TRUE(DecodeHeader(0x82, 0x80 | 126, two, &d, false));
  EXPECT_EQ(d.length, 256u);
  // This counts the length field alone, while ExtraHeaderBytes above also counts the key.
  EXPECT_EQ(LengthBytes(0x80 | 126), 2u);
}

TEST(KT7WsFrame, MaskIsItsOwnInverseAtAnyOffset) {
  const uint8_t key[4] = {0xA, 0xB, 0xC, 0xD};
  uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
  uint8_t tmp[7];
  Mask(key, data, tmp, 3, 0);
  // The offset carries the key position across pieces: byte 3 takes key[3] and byte 4 starts again
  // at key[0]. With offset 0 the second piece would differ from the one-pass result.
  Mask(key, data + 3, tmp + 3, 4, 3);
  uint8_t whole[7];
  Mask(key, data, whole, 7);
  EXPECT_EQ(0, memcmp(tmp, whole, 7));
  // Source and destination are the same buffer, so masking must work in place.
  Mask(key, whole, whole, 7);
  EXPECT_EQ(0, memcmp(whole, data, 7));
}

TEST(KT7WsFrame, ServerFrameRules) {
  auto header = [](uint8_t first, uint64_t length, bool masked = false) {
    FrameHeader h;
    h.fin = first & kFin;
    h.rsv = first & kRsvBits;
    h.opcode = first & 0x0F;
    h.length = length;
    h.masked = masked;
    return h;
  };
  ServerFrameRules strict;                               // the socket driver's
  // The lenient set accepts unknown opcodes and frames out of message order, but still refuses
  // masked frames, reserved bits, and control frames that are fragmented or longer than 125 bytes.
  // Its limit is 256 MiB, and one byte more is refused.
  ServerFrameRules lenient{256ull << 20, false, false};  // the WinInet layer's
  struct Case {
    FrameHeader h;
    bool inMessage;
    bool strictOk;
    bool lenientOk;
  } cases[] = {
      {header(kFin | kText, 5), false, true, true},
      {header(kFin | kText, 5, true), false, false, false},   // masked server frame
      {header(kFin | 0x40 | kText, 5), false, false, false},  // reserved bit
      {header(kPing, 0), false, false, false},                // fragmented control frame
      {header(kFin | kClose, 126), false, false, false},      // long control frame
      {header(kFin | 0x3, 1), false, false, true},            // unknown data opcode
      {header(kFin | 0xB, 1), false, false, true},            // unknown control opcode
      {header(kFin | kContinuation, 1), false, false, true},  // continuation without a message
      {header(kFin | kText, 1), true, false, true},           // new message inside one
      {header(kFin | kContinuation, 1), true, true, true},
      {header(kFin | kBinary, (256ull << 20) + 1), false, true, false},  // above the layer's limit
  };
  int i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(ServerFrameAllowed(c.h, strict, c.inMessage), c.strictOk) << i;
    EXPECT_EQ(ServerFrameAllowed(c.h, lenient, c.inMessage), c.lenientOk) << i;
    ++i;
  }
}
