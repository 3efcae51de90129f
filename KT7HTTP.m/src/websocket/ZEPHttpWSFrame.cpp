// WebSocket framing: handshake key and accept, client frames, server frame
// headers.
#include "ZEPHttpWSFrameInternal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "KT7Base64.h"

namespace zepws {

namespace {

// Supplies the random bytes and handshake texts of the WebSocket upgrade and passes frame work on
// to kt7ws. A client sends the key from NewHandshakeKey and compares the server's answer with
// AcceptFor of that same key. Nothing here keeps state between calls.
const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(const unsigned char* data, size_t n) { return kt7text::Base64Encode(data, n); }

}  // namespace

bool RandomBytes(uint8_t* out, size_t n) {
  if (n == 0) return true;
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return true;
  // OpenSSL's generator could not be seeded: ask the kernel directly.
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so each pass fills only the rest; a signal's
  // EINTR just retries.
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
  // Failure shows only as an empty string, so callers must test for it before sending the key.
  if (!RandomBytes(raw, sizeof(raw))) return std::string();
  return Base64(raw, sizeof(raw));
}

std::string AcceptFor(const std::string& key) {
  // The key goes in as its Base64 text, not decoded; the 20-byte SHA-1 digest then encodes to 28
  // characters.
  std::string text = key + kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return std::string();
  return Base64(digest, length);
}

// The frame codec itself is the project's one (platform/text/KT7WsFrame.h).
size_t EncodeHeader(uint8_t first, uint64_t length, const uint8_t key[4], uint8_t* out) {
  return kt7ws::EncodeHeader(first, length, key, out);
}

void Mask(const uint8_t key[4], const uint8_t* in, uint8_t* out, size_t n, uint64_t offset) {
  kt7ws::Mask(key, in, out, n, offset);
}

std::string EncodeFrame(uint8_t first, const void* payload, uint64_t length, const uint8_t key[4]) {
  return kt7ws::EncodeFrame(first, payload, length, key);
}

// Call this between reading the first two bytes and DecodeHeader, which needs that many bytes in
// extra.
size_t ExtraHeaderBytes(uint8_t second) { return kt7ws::ExtraHeaderBytes(second); }

bool DecodeHeader(uint8_t first, uint8_t second, const uint8_t* extra, FrameHeader* out) {
  return kt7ws::DecodeHeader(first, second, extra, out);
}

}  // namespace zepws
