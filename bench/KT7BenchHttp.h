#pragma once
// Shared by the HTTP benchmarks: one answer body streamed through a
// driver's DownloadEx, as a caller reading a large download would.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ZEPHttpDriver.h"

namespace kt7bench {

// Reads the file once, so that its pages are in the page cache before any
// measure: whichever side ran first would otherwise pay for bringing them
// in (for a sparse file, zero-filling every page). True when `size` bytes
// were read.
inline bool WarmUp(const std::string& path, long long size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  long long total = 0;
  for (;;) {
    ssize_t n = read(fd, block.data(), block.size());
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  return total == size;
}

// GET `url` on a kept connection and read the body piece by piece.
// Returns the body bytes received, or -1 when the request failed.
inline long long StreamBody(ZEPHttpDriver* d, const std::string& url) {
  DWORD mode = 0;
  d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4);
  char* answer = nullptr;
  int len = 0, kept = 0;
  if (d->Get(url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &len, &kept) != 0) return -1;
  d->ClearVerbLevel();
  long long got = 0;
  int end = 0;
  while (!end) {
    LONGLONG size = 0;
    char* piece = nullptr;
    if (d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end) < 0) break;
    got += size;
    free(piece);
  }
  return got;
}

// The process's peak resident size so far, in MiB.
inline double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace kt7bench
