/*
 * Finds a zero-terminated text inside raw bytes and reverses the byte order of 16- and 32-bit
 * units, either while copying or in place. The functions share no state and do nothing when given
 * a null pointer.
 */
#include "ZEPByteTools.h"

#include <cstring>

char* Memstr(const char* buffer, size_t length, const char* needle) {
  if (buffer == nullptr || needle == nullptr) return nullptr;
  size_t n = std::strlen(needle) + 1;  // the terminating zero is compared too
  if (n > length) return nullptr;
  const char* end = buffer + length;
  const char* p = buffer;
  while ((size_t)(end - p) >= n) {
    if (std::memcmp(p, needle, n) == 0) return const_cast<char*>(p);
    // Jumps to the next byte equal to the needle's first one; the loop condition then checks that
    // enough bytes are left for memcmp.
    const void* next = std::memchr(p + 1, (unsigned char)needle[0], (size_t)(end - p - 1));
    if (next == nullptr) return nullptr;
    p = static_cast<const char*>(next);
  }
  return nullptr;
}

void* Memcpy(void* destination, const uint16_t* unit, int) {
  if (destination == nullptr || unit == nullptr) return nullptr;
  unsigned char* d = static_cast<unsigned char*>(destination);
  uint16_t v = *unit;
  // The shifts put the high byte first on any host: 0x1234 is stored as 12 34.
  d[0] = (unsigned char)(v >> 8);
  d[1] = (unsigned char)v;
  return nullptr;
}

void* Memcpy(void* destination, const uint32_t* unit, int) {
  if (destination == nullptr || unit == nullptr) return nullptr;
  unsigned char* d = static_cast<unsigned char*>(destination);
  uint32_t v = *unit;
  d[0] = (unsigned char)(v >> 24);
  d[1] = (unsigned char)(v >> 16);
  d[2] = (unsigned char)(v >> 8);
  d[3] = (unsigned char)v;
  return nullptr;
}

void* WMemcpy(void* destination, const WCHAR* source, int lengthBytes) {
  if (destination == nullptr || source == nullptr || lengthBytes <= 0) return nullptr;
  unsigned char* d = static_cast<unsigned char*>(destination);
  // memmove lets source and destination overlap, or even be the same block; the swap then works on
  // the copy.
  std::memmove(d, source, (size_t)lengthBytes);
  for (int i = 0; i + 1 < lengthBytes; i += 2) {
    unsigned char t = d[i];
    d[i] = d[i + 1];
    d[i + 1] = t;
  }
  return nullptr;
}

void* TransWchar(WCHAR* units, int count) {
  if (units == nullptr || count < 1) return nullptr;
  // 0x1234 becomes 0x123412 in int arithmetic, and the cast keeps 0x3412.
  for (int i = 0; i < count; ++i) units[i] = (WCHAR)((units[i] >> 8) | (units[i] << 8));
  return nullptr;
}
