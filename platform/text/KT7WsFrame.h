#pragma once
// The WebSocket frame codec (RFC 6455) shared by the two WebSocket drivers:
// client frames (always masked, shortest length form) and server frame
// headers, decoded and checked against each driver's rules.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kt7ws {

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kRsvBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;
// Longest header of a frame: 2 bytes, a 64-bit length and a masking key.
constexpr size_t kMaxHeader = 14;
// Longest payload of a control frame.
constexpr uint64_t kMaxControl = 125;

inline bool IsControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

// Writes the header of a client frame into `out` (kMaxHeader bytes of room):
// the first byte as given, the mask bit with the shortest length form (7
// bits below 126, 16 bits up to 65,535, else 64 bits, big-endian), then the
// masking key. Returns the header's length.
size_t EncodeHeader(uint8_t first, uint64_t length, const uint8_t key[4], uint8_t* out);

// XORs `n` bytes with the key; `offset` is the position of in[0] within the
// payload. in and out may be the same.
void Mask(const uint8_t key[4], const uint8_t* in, uint8_t* out, size_t n, uint64_t offset = 0);

// A whole masked client frame.
std::string EncodeFrame(uint8_t first, const void* payload, uint64_t length, const uint8_t key[4]);

struct FrameHeader {
  bool fin = false;
  uint8_t rsv = 0;     // the three reserved bits, in place (0x70 mask)
  uint8_t opcode = 0;  // low four bits of the first byte
  bool masked = false;
  uint64_t length = 0;
  uint8_t key[4] = {0, 0, 0, 0};
};

// How many header bytes follow the first two: the extended length (0, 2
// or 8) and the masking key (4 when the mask bit is set).
size_t ExtraHeaderBytes(uint8_t second);
// Only the extended length's bytes (0, 2 or 8).
size_t LengthBytes(uint8_t second);

// Decodes a header from its first two bytes and the bytes that follow
// (`extra`: ExtraHeaderBytes(second) of them, or only LengthBytes(second)
// when `withKey` is false). A 64-bit length with the top bit set, which the
// protocol forbids, gives false.
bool DecodeHeader(uint8_t first, uint8_t second, const uint8_t* extra, FrameHeader* out, bool withKey = true);

// What a driver accepts from a server. Every driver refuses reserved bits,
// masked server frames and fragmented or long control frames; the rest
// differs between them.
struct ServerFrameRules {
  uint64_t maxPayload = UINT64_MAX;  // longer frames break the connection
  bool knownOpcodesOnly = true;      // 0x3-0x7 and 0xB-0xF are refused
  bool checkContinuation = true;     // a continuation only inside a message, a new message only outside one
};

// True when a server frame with this header may be read; `inMessage` says
// whether a fragmented message is under way.
bool ServerFrameAllowed(const FrameHeader& h, const ServerFrameRules& rules, bool inMessage);

// Close codes a peer uses to say why it fails a connection.
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseInvalidData = 1007;
constexpr uint16_t kCloseTooBig = 1009;

// A close frame's payload is empty, or a 2-byte status code followed by a
// UTF-8 reason; one byte alone, or a reason that is not UTF-8, breaks the
// protocol.
bool ClosePayloadAllowed(const void* payload, size_t n);

// Checks that the pieces of one text message, fed in order, are UTF-8 as a
// whole (a code point may be split between pieces). Feed gives false at the
// first byte that can no longer belong to a well-formed sequence (overlong
// forms, surrogates and values above U+10FFFF among them); Complete gives
// false when the message ended inside a sequence.
class Utf8Check {
 public:
  bool Feed(const void* data, size_t n);
  bool Complete() const { return state_ == 0; }
  void Reset() { state_ = 0; }

 private:
  uint32_t state_ = 0;
};

}  // namespace kt7ws
