/*
 * Builds masked client frames, and decodes and judges server frame headers. On the way out,
 * EncodeFrame has EncodeHeader lay out the header and key, then masks the payload with that same
 * key. On the way in, the second byte tells through ExtraHeaderBytes or LengthBytes how much more
 * to read before DecodeHeader, and ServerFrameAllowed checks the result. Only Utf8Check keeps
 * state between calls, so a text message can be checked piece by piece.
 */
#include "KT7WsFrame.h"

#include <cstring>

namespace kt7ws {

size_t EncodeHeader(uint8_t first, uint64_t length, const uint8_t key[4], uint8_t* out) {
  size_t n = 0;
  out[n++] = first;
  if (length < 126) {
    out[n++] = static_cast<uint8_t>(kMaskBit | length);
  } else if (length <= 0xFFFF) {
    // A length of 300 gives 126 with the mask bit, then 0x01 and 0x2C.
    out[n++] = kMaskBit | 126;
    out[n++] = static_cast<uint8_t>(length >> 8);
    out[n++] = static_cast<uint8_t>(length);
  } else {
    out[n++] = kMaskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<uint8_t>(length >> shift);
  }
  memcpy(out + n, key, 4);
  return n + 4;
}

void Mask(const uint8_t key[4], const uint8_t* in, uint8_t* out, size_t n, uint64_t offset) {
  // The key repeats every four bytes of the payload, not of the piece: a piece starting at offset
  // 5 begins with key[1]. A wrong offset would garble everything after the first piece.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ key[(offset + i) & 3]);
}

std::string EncodeFrame(uint8_t first, const void* payload, uint64_t length, const uint8_t key[4]) {
  uint8_t header[kMaxHeader];
  size_t h = EncodeHeader(first, length, key, header);
  std::string out(h + length, '\0');
  memcpy(&out[0], header, h);
  // An empty payload may come with a null pointer, since it is not touched here.
  if (length)
    Mask(key, static_cast<const uint8_t*>(payload), reinterpret_cast<uint8_t*>(&out[h]), static_cast<size_t>(length));
  return out;
}

size_t LengthBytes(uint8_t second) {
  uint8_t len7 = second & 0x7F;
  return len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
}

size_t ExtraHeaderBytes(uint8_t second) { return LengthBytes(second) + ((second & kMaskBit) ? 4 : 0); }

bool DecodeHeader(uint8_t first, uint8_t second, const uint8_t* extra, FrameHeader* out, bool withKey) {
  FrameHeader h;
  h.fin = (first & kFin) != 0;
  h.rsv = first & kRsvBits;
  h.opcode = first & 0x0F;
  h.masked = (second & kMaskBit) != 0;
  uint8_t len7 = second & 0x7F;
  size_t at = 0;
  if (len7 == 126) {
    h.length = (static_cast<uint64_t>(extra[0]) << 8) | extra[1];
    at = 2;
  } else if (len7 == 127) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | extra[i];
    // Refused before the result is stored, so the caller's header keeps its old contents.
    if (v >> 63) return false;
    h.length = v;
    at = 8;
  } else {
    h.length = len7;
  }
  // The key follows the extended length, so at is 0, 2 or 8. Without withKey, extra may end before
  // the key, and h.key stays zero.
  if (h.masked && withKey) memcpy(h.key, extra + at, 4);
  *out = h;
  return true;
}

bool ServerFrameAllowed(const FrameHeader& h, const ServerFrameRules& rules, bool inMessage) {
  if (h.rsv || h.masked) return false;
  if (h.length > rules.maxPayload) return false;
  if (IsControl(h.opcode)) {
    if (!h.fin || h.length > kMaxControl) return false;
    // Control opcodes run from 0x8 to 0xF, so the comparison refuses 0xB to 0xF.
    return !(rules.knownOpcodesOnly && h.opcode > kPong);
  }
  if (rules.knownOpcodesOnly && h.opcode > kBinary) return false;
  // Both sides must agree: inside a message only a continuation passes, outside one only a new
  // message. Control frames have returned above, so they may come between fragments.
  if (rules.checkContinuation && (h.opcode == kContinuation) != inMessage) return false;
  return true;
}

namespace {

// Byte classes and transitions of the UTF-8 automaton (after Bjoern
// Hoehrmann's table): state 0 accepts, state 12 rejects for good. Rows of
// 32 byte classes, then of two states' 12 transitions each.
// clang-format off
const uint8_t kUtf8Class[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

const uint8_t kUtf8Next[108] = {
    0,  12, 24, 36, 60, 96, 84, 12, 12, 12, 48, 72, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 0,  12, 12, 12, 12, 12, 0,  12, 0,  12, 12, 12, 24, 12, 12, 12, 12, 12, 24, 12, 24, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12, 12, 12, 12, 24, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12, 12, 36, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12,
    12, 36, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
};
// clang-format on

const uint32_t kUtf8Reject = 12;

}  // namespace

bool Utf8Check::Feed(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t s = state_;
  // States are multiples of 12, one row of the table each, so state plus byte class is the index
  // of the next state. Once rejected, the state stays so over later calls until Reset.
  for (size_t i = 0; i < n && s != kUtf8Reject; ++i) s = kUtf8Next[s + kUtf8Class[p[i]]];
  state_ = s;
  return s != kUtf8Reject;
}

bool ClosePayloadAllowed(const void* payload, size_t n) {
  if (n == 0) return true;
  if (n == 1 || n > kMaxControl) return false;
  Utf8Check reason;
  // The reason starts after the two status bytes, whose value is not checked here. Complete is
  // needed too, as Feed alone accepts a reason cut inside a code point.
  return reason.Feed(static_cast<const uint8_t*>(payload) + 2, n - 2) && reason.Complete();
}

}  // namespace kt7ws
