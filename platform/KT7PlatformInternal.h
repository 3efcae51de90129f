#pragma once
// Helpers shared by the sources of the platform layer (not installed).
#include <cstring>
#include <mutex>
#include <string>

#include "KT7Ascii.h"

namespace kt7internal {

// ASCII case folding: names of modules, registry keys and arguments compare
// this way, as their Windows counterparts do for the texts the library uses.
inline char FoldAscii(char c) { return kt7text::LowerAscii(c); }
inline std::string FoldAscii(const std::string& s) { return kt7text::ToLowerAscii(s); }
inline bool EqualsNoCase(const std::string& a, const std::string& b) { return kt7text::EqualsNoCaseAscii(a, b); }
inline bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && EqualsNoCase(s.substr(s.size() - n), suffix);
}

// The process-wide lock of the environment (KT7WinEnvironment.cpp). Code
// that reads the environment block through the C library (spawning a child,
// the local-time conversion reading TZ) holds it as well.
std::mutex& EnvironmentMutex();

}  // namespace kt7internal
