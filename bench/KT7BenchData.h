/*
 * Fills buffers from a 32-bit xorshift state: AppendMixed draws each block's kind and length from
 * it, and Mixed starts it from a seed, so equal sizes and seeds give equal bytes.
 */
#pragma once
// Deterministic mixed text and binary data for the compression benchmarks.
#include <cstdint>
#include <string>

namespace kt7bench {

// x must not be 0, as the shifts would keep it 0 and every block alike; its state carries on
// across calls.
inline void AppendMixed(std::string& out, size_t size, uint32_t& x) {
  static const char kWords[] = "the quick brown fox jumps over the lazy dog while compression engines count bytes and ";
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  size_t end = out.size() + size;
  while (out.size() < end) {
    uint32_t kind = next() % 4;
    size_t n = 64 + next() % 4032;
    for (size_t i = 0; i < n && out.size() < end; ++i) {
      switch (kind) {
        case 0:
        case 1:
          out.push_back(kWords[(i * 7 + (x >> 3)) % (sizeof kWords - 1)]);
          if (i % 61 == 0) next();
          break;
        case 2:
          out.push_back((char)((i * 31) ^ (i >> 5)));
          break;
        default:
          out.push_back((char)next());
          break;
      }
    }
  }
}

inline std::string Mixed(size_t size, uint32_t seed = 2463534242u) {
  std::string out;
  out.reserve(size);
  AppendMixed(out, size, seed);
  return out;
}

}  // namespace kt7bench
