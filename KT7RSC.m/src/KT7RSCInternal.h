#pragma once
// Small helpers shared by the bundle sources.
#include <cstdint>
#include <cstring>
#include <string>

#include "ZEPUnicodeString.h"

namespace kt7rsc {

inline uint32_t LoadU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadU64(const unsigned char* p) {
  return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}
inline void StoreU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline void StoreU64(unsigned char* p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v));
  StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// File systems of this machine's own disks and memory, whose changes the
// kernel reports through inotify whoever makes them and whose times it
// keeps itself (statfs's f_type). Network and user-space file systems are
// not among them.
inline bool LocalFileSystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0xF2F52010UL:  // f2fs
    case 0x794C7630UL:  // overlayfs
      return true;
    default:
      return false;
  }
}

// The UTF-8 form of a directory text with '/' between its components.
inline std::string SlashedUtf8(const ZEPUnicodeString& text) {
  std::string s = text.GetUTF8();
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace kt7rsc
