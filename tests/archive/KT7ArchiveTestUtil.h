#pragma once
// Helpers of the packed-tree tests: building packed files by hand.
#include <cstdint>
#include <string>
#include <vector>

#include "QVNSysArchivePath.h"

namespace kt7archivetest {

inline void Put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// One entry: the size, then the blob.
inline std::string Entry(int type, const std::string& path, const std::string& data) {
  std::string blob;
  uint32_t total = static_cast<uint32_t>(path.size() + 17 + data.size());
  Put32(blob, total);
  Put32(blob, static_cast<uint32_t>(type));
  Put32(blob, static_cast<uint32_t>(path.size() + 1));
  blob += path;
  blob.push_back('\0');
  Put32(blob, static_cast<uint32_t>(data.size()));
  blob += data;
  std::string entry;
  Put32(entry, total);
  return entry + blob;
}

inline std::string Magic() { return std::string("CU0\0", 4); }

// Packs the paths into `output`.
inline int Pack(const std::string& output, const std::vector<std::string>& paths) {
  QVNSysArchivePathList* list = nullptr;
  if (QVNSysArchivePathListCreateA(list) != 0) return -2;
  for (const auto& p : paths)
    if (QVNSysArchivePathListAddA(list, p.c_str()) != 0) return -2;
  int rc = QVNSysArchivePathPackFileTreeCustomA(output.c_str(), list);
  QVNSysArchivePathListDeleteA(list);
  return rc;
}

}  // namespace kt7archivetest
