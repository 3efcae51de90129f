#pragma once
// Making the download chunk records that the download worker and the
// socket WebSocket driver's reader push: one maker, so that every record of
// the library is allocated the one way ZEPHttpFreeChunkRecord frees it.
#include <cstdint>

#include "ZEPThreadHttpDownload.h"

// A zeroed record holding `data` (owned by the record from now on); null
// when out of memory (`data` is then still the caller's).
ZEPHttpDownloadChunkRecord* ZEPHttpNewChunkRecord(int32_t result, uint32_t length, char* data, uint64_t total);
