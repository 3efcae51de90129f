#pragma once
// Helpers of the usage tests: environment, file listing and the python
// reader of usage lines.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"

namespace kt7usage {

inline void SetEnv(const char* name, const char* value) { KT7SetEnvironment(name, value); }

using kt7test::ListFolder;

inline int Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// One line per record: "<keys joined by ','>\t<pairs as JSON>". The status of
// the reader (0: every line was one whole JSON object) goes to `status`.
inline std::vector<std::string> ReadLines(const std::vector<std::string>& files, int* status = nullptr) {
  std::string out;
  std::string cmd = "python3 " KT7_SOURCE_DIR "/tests/usage/usage_lines.py";
  for (const auto& f : files) cmd += " '" + f + "'";
  int rc = kt7test::Shell(cmd, &out);
  if (status) *status = rc;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

inline std::string Keys(const std::string& line) { return line.substr(0, line.find('\t')); }
inline std::string Pairs(const std::string& line) {
  size_t t = line.find('\t');
  return t == std::string::npos ? std::string() : line.substr(t + 1);
}

// The computer name as the library reads it (at most 15 characters).
inline std::string ComputerName() { return KT7GetComputerName(); }

}  // namespace kt7usage
