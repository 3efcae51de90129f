#pragma once
// Helpers of the compression tests: test data and the Python zlib peer.
#include <cstdint>
#include <string>

#include "KT7TestSupport.h"

namespace kt7ztest {

// Deterministic mixed data: runs of text, repeated records and noise.
inline std::string MixedData(size_t size, uint32_t seed = 12345) {
  static const char kWords[] =
      "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore ";
  std::string out;
  out.reserve(size);
  uint32_t x = seed;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  while (out.size() < size) {
    uint32_t kind = next() % 3;
    size_t n = 64 + next() % 960;
    for (size_t i = 0; i < n && out.size() < size; ++i) {
      if (kind == 0)
        out.push_back(kWords[(i + x % 7) % (sizeof kWords - 1)]);
      else if (kind == 1)
        out.push_back((char)(i % 16));
      else
        out.push_back((char)next());
    }
  }
  return out;
}

// Runs `code` with /usr/bin/python3; the script reads the bytes of
// sys.argv[1] and writes its answer to sys.argv[2]. Returns the answer, or
// "<failed: ...>" with the peer's output when it exits with an error.
inline std::string Python(const std::string& code, const std::string& input) {
  kt7test::TempDir dir;
  std::string in = dir.file("in"), out = dir.file("out");
  kt7test::WriteFile(in, input);
  std::string script =
      "import sys, zlib\ndata = open(sys.argv[1], 'rb').read()\n" + code + "\nopen(sys.argv[2], 'wb').write(result)\n";
  std::string log;
  int rc = kt7test::Run("/usr/bin/python3", {"-c", script, in, out}, &log);
  if (rc != 0) return "<failed: " + log + ">";
  return kt7test::ReadFile(out);
}

}  // namespace kt7ztest
