#pragma once
// Byte helpers and limits of the binary packet format.
#include <cstdint>
#include <string>
#include <vector>

namespace kt7sidl {

// The largest answer packet taken (header and data): beyond this no
// legitimate server packet goes, and a hostile size is refused before any
// room is made for it.
constexpr uint64_t kMaxAnswerPacket = 256ull << 20;
// The largest receive and expansion blocks kept from one request to the
// next (those of 5 MiB packets fit); larger ones are given back.
constexpr uint64_t kKeptAnswerBlock = 8ull << 20;
// Kind, status, flags and real size: the header part every answer packet
// must hold.
constexpr uint64_t kAnswerFixedFields = 16;

// zlib cannot expand a stream by more than about 1032 to 1: a declared size
// beyond that cannot be the truth.
inline uint64_t MaxInflatedSize(uint64_t compressed) { return compressed * 1032ull + 1024ull; }

inline uint32_t GetBE32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint32_t GetLE32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutBE32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void PutLE32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Parses the error stream of an error packet: 0 with catalog and key (and
// the parameters that fit), -1 for a malformed stream.
int BuildErrorFromStream(const unsigned char* stream, uint64_t length, std::string* catalog, std::string* key,
                         std::vector<std::string>* parameters);

// Hands a piece of the answer (a block of the download worker) back once
// its bytes are taken: the worker fills the same few blocks again instead
// of allocating and faulting in a block per piece. Null is ignored; a block
// of another size is freed.
void GiveBackPiece(char* piece);

}  // namespace kt7sidl
