// WebSocket framing: handshake key and accept, client frames, server frame
// headers.
#include "ZEPHttpWSFrameInternal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace zepws {

namespace {

const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(n));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

}  // namespace

bool RandomBytes(uint8_t* out, size_t n) {
  if (n == 0) return true;
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return true;
  // OpenSSL's generator could not be seeded: ask the kernel directly.
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string NewHandshakeKey() {
  uint8_t raw[16];
  if (!RandomBytes(raw, sizeof(raw))) return std::string();
  return Base64(raw, sizeof(raw));
}

std::string AcceptFor(const std::string& key) {
  std::string text = key + kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return std::string();
  return Base64(digest, length);
}

size_t EncodeHeader(uint8_t first, uint64_t length, const uint8_t key[4], uint8_t* out) {
  size_t n = 0;
  out[n++] = first;
  if (length < 126) {
    out[n++] = static_cast<uint8_t>(ZEPWS_MASK | length);
  } else if (length <= 0xFFFF) {
    out[n++] = ZEPWS_MASK | 126;
    out[n++] = static_cast<uint8_t>(length >> 8);
    out[n++] = static_cast<uint8_t>(length);
  } else {
    out[n++] = ZEPWS_MASK | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<uint8_t>(length >> shift);
  }
  memcpy(out + n, key, 4);
  return n + 4;
}

void Mask(const uint8_t key[4], const uint8_t* in, uint8_t* out, size_t n, uint64_t offset) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ key[(offset + i) & 3]);
}

std::string EncodeFrame(uint8_t first, const void* payload, uint64_t length, const uint8_t key[4]) {
  uint8_t header[ZEPWS_MAX_HEADER];
  size_t h = EncodeHeader(first, length, key, header);
  std::string out(h + length, '\0');
  memcpy(&out[0], header, h);
  if (length)
    Mask(key, static_cast<const uint8_t*>(payload), reinterpret_cast<uint8_t*>(&out[h]), static_cast<size_t>(length));
  return out;
}

size_t ExtraHeaderBytes(uint8_t second) {
  size_t n = 0;
  uint8_t len7 = second & 0x7F;
  if (len7 == 126) n = 2;
  if (len7 == 127) n = 8;
  if (second & ZEPWS_MASK) n += 4;
  return n;
}

bool DecodeHeader(uint8_t first, uint8_t second, const uint8_t* extra, FrameHeader* out) {
  FrameHeader h;
  h.fin = (first & ZEPWS_FIN) != 0;
  h.rsv = first & ZEPWS_RSV_BITS;
  h.opcode = first & 0x0F;
  h.masked = (second & ZEPWS_MASK) != 0;
  uint8_t len7 = second & 0x7F;
  size_t at = 0;
  if (len7 == 126) {
    h.length = (static_cast<uint64_t>(extra[0]) << 8) | extra[1];
    at = 2;
  } else if (len7 == 127) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | extra[i];
    if (v >> 63) return false;
    h.length = v;
    at = 8;
  } else {
    h.length = len7;
  }
  if (h.masked) memcpy(h.key, extra + at, 4);
  *out = h;
  return true;
}

}  // namespace zepws
