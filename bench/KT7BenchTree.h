#pragma once
// The file trees of the archive benchmarks: many small files of mixed data in
// folders, or one large file, made the same way for every benchmark that
// packs them, so that their figures stay comparable.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KT7BenchData.h"

namespace kt7bench {

inline void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
  fclose(f);
}

// 100 folders d0..d99 below root (which exists), each with 100 files
// f0.txt..f99.txt of 256 bytes to 4 KiB of mixed data. Every path made goes
// to *paths when given, each folder before its files. The bytes written.
inline long long MakeSmallFiles(const std::string& root, std::vector<std::string>* paths = nullptr) {
  long long bytes = 0;
  uint32_t x = 2463534242u;
  for (int d = 0; d < 100; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    if (paths) paths->push_back(dir);
    for (int f = 0; f < 100; ++f) {
      std::string data;
      AppendMixed(data, 256 + (x % 3840), x);
      std::string path = dir + "/f" + std::to_string(f) + ".txt";
      WriteFile(path, data);
      if (paths) paths->push_back(path);
      bytes += (long long)data.size();
    }
  }
  return bytes;
}

// One file of size bytes (a whole number of MiB) of mixed data, written a
// MiB at a time.
inline void MakeLargeFile(const std::string& path, long long size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  uint32_t x = 88172645u;
  std::string piece;
  for (long long done = 0; done < size; done += (long long)piece.size()) {
    piece.clear();
    AppendMixed(piece, 1u << 20, x);
    if (fwrite(piece.data(), 1, piece.size(), f) != piece.size()) abort();
  }
  fclose(f);
}

}  // namespace kt7bench
