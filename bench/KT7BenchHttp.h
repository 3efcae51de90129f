#pragma once
// Shared by the HTTP benchmarks: one answer body streamed through a
// driver's DownloadEx, as a caller reading a large download would.
#include <cstdlib>
#include <string>

#include "ZEPHttpDriver.h"

namespace kt7bench {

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

}  // namespace kt7bench
