#pragma once
// Helpers shared by the sources of the platform layer (not installed).
#include <cstring>
#include <mutex>
#include <string>

namespace kt7internal {

// ASCII case folding: names of modules, registry keys and arguments compare
// this way, as their Windows counterparts do for the texts the library uses.
inline char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }
inline std::string FoldAscii(const std::string& s) {
  std::string r(s);
  for (auto& c : r) c = FoldAscii(c);
  return r;
}
inline bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}
inline bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && EqualsNoCase(s.substr(s.size() - n), suffix);
}

// The process-wide lock of the environment (KT7WinEnvironment.cpp). Code
// that reads the environment block through the C library (spawning a child,
// the local-time conversion reading TZ) holds it as well.
std::mutex& EnvironmentMutex();

}  // namespace kt7internal
