#pragma once
// WebSocket framing (RFC 6455) for the socket WebSocket driver: the
// opening-handshake key and its expected accept value, client frame
// encoding (always masked) and server frame header decoding.
//
// Private to the library; the tests compile ZEPHttpWSFrame.cpp themselves
// to check the encodings against the RFC's examples.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KT7WinError.h"
#include "KT7WsFrame.h"

// Opcodes.
#define ZEPWS_OP_CONTINUATION 0x0
#define ZEPWS_OP_TEXT 0x1
#define ZEPWS_OP_BINARY 0x2
#define ZEPWS_OP_CLOSE 0x8
#define ZEPWS_OP_PING 0x9
#define ZEPWS_OP_PONG 0xA

// Bits of the two header bytes.
#define ZEPWS_FIN 0x80
#define ZEPWS_RSV_BITS 0x70
#define ZEPWS_MASK 0x80

// Longest header of a frame: 2 bytes, a 64-bit length and a masking key.
#define ZEPWS_MAX_HEADER 14
// Longest payload of a control frame.
#define ZEPWS_MAX_CONTROL 125

// A frame that breaks the protocol (reserved bits, unknown opcode, masked
// server frame, fragmented or long control frame, a continuation without a
// message, a 64-bit length with its top bit set).
#define ZEPWS_E_PROTOCOL ((HRESULT)0x8007000Du)
// A text message that is not UTF-8 (ERROR_NO_UNICODE_TRANSLATION).
#define ZEPWS_E_BAD_TEXT ((HRESULT)0x80070459u)
// The connection ended without the server's close frame
// (ERROR_HANDLE_EOF).
#define ZEPWS_E_CONNECTION_LOST ((HRESULT)0x80070026u)
// The opening handshake did not complete within its overall bound.
#define ZEPWS_E_HANDSHAKE_TIMEOUT ((HRESULT)0x8007041Du)

namespace zepws {

// Fills `out` with `n` bytes from the system's cryptographically strong
// source. False when the source fails (nothing weaker is used instead).
bool RandomBytes(uint8_t* out, size_t n);

// A new handshake key: the Base64 form (24 characters) of 16 fresh random
// bytes. Empty when the random source fails.
std::string NewHandshakeKey();

// The Sec-WebSocket-Accept value a server must answer for `key`:
// Base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string AcceptFor(const std::string& key);

// Writes the header of a client frame into `out` (ZEPWS_MAX_HEADER bytes of
// room): the first byte as given, the mask bit with the shortest length
// form (7 bits below 126, 16 bits up to 65,535, else 64 bits, big-endian),
// then the masking key. Returns the header's length.
size_t EncodeHeader(uint8_t first, uint64_t length, const uint8_t key[4], uint8_t* out);

// XORs `n` bytes with the key; `offset` is the position of in[0] within the
// payload (the key byte is chosen by position modulo 4). in and out may be
// the same.
void Mask(const uint8_t key[4], const uint8_t* in, uint8_t* out, size_t n, uint64_t offset = 0);

// A whole masked client frame.
std::string EncodeFrame(uint8_t first, const void* payload, uint64_t length, const uint8_t key[4]);

// A decoded frame header.
using FrameHeader = kt7ws::FrameHeader;

// How many header bytes follow the first two: the extended length (0, 2
// or 8) and the masking key (4 when the mask bit is set).
size_t ExtraHeaderBytes(uint8_t second);

// Decodes a header from its first two bytes and the `ExtraHeaderBytes`
// that follow them (`extra`). A 64-bit length with the top bit set, which
// the protocol forbids, gives false.
bool DecodeHeader(uint8_t first, uint8_t second, const uint8_t* extra, FrameHeader* out);

// True for 0x8 and above.
inline bool IsControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

}  // namespace zepws
