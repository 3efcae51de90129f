/*
 * Reads the header time-out from the environment, falling back to the default for text that is not
 * wholly a number in range.
 */
#include "KT7HttpLimits.h"

#include <cerrno>
#include <cstdlib>

namespace kt7text {

uint32_t ParseHttpHeaderTimeout(const char* text) {
  if (!text || !*text) return kHttpHeaderTimeoutDefaultMs;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  // strtoull would accept a minus sign and wrap the value, so a digit must come first.
  if (*p < '0' || *p > '9') return kHttpHeaderTimeoutDefaultMs;
  // strtoull sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (errno != 0 || !end || *end != '\0' || v == 0 || v > 0xFFFFFFFFull) return kHttpHeaderTimeoutDefaultMs;
  return static_cast<uint32_t>(v);
}

uint32_t HttpHeaderTimeoutMs() {
  // A function-local static: thread-safe, read at the first answer.
  static const uint32_t value = ParseHttpHeaderTimeout(std::getenv("HTTPHeaderTimeout"));
  return value;
}

}  // namespace kt7text
