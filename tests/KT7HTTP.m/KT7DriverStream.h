#pragma once
// Reading an answer body through a driver's DownloadEx, one piece per call,
// as the tests of every driver check it.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZEPHttpDriver.h"
#include "ZEPThreadHttpDownload.h"

namespace kt7stream {

// The whole body, at most `calls` calls: 0 once the end came, the first
// failing call's result, or -1 when the end never came. Each piece's size
// goes to `pieces` and the largest to `maxPiece` when given.
inline int Stream(ZEPHttpDriver* d, std::string* body, std::vector<size_t>* pieces = nullptr,
                  size_t* maxPiece = nullptr, int calls = 1000000) {
  int end = 0;
  for (int i = 0; i < calls && !end; ++i) {
    LONGLONG size = 0;
    char* piece = nullptr;
    int rc = d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end);
    if (piece && size > 0) {
      body->append(piece, static_cast<size_t>(size));
      if (maxPiece && static_cast<size_t>(size) > *maxPiece) *maxPiece = static_cast<size_t>(size);
    }
    free(piece);
    if (rc < 0) return rc;
    if (pieces) pieces->push_back(static_cast<size_t>(size));
  }
  return end ? 0 : -1;
}

// The sizes of the download worker's records for a body of `size` bytes.
inline std::vector<size_t> RecordSizes(size_t size) {
  std::vector<size_t> records;
  for (size_t left = size; left > 0; left -= std::min<size_t>(left, ZEPHTTP_RECORD_BLOCK))
    records.push_back(std::min<size_t>(left, ZEPHTTP_RECORD_BLOCK));
  return records;
}

}  // namespace kt7stream
