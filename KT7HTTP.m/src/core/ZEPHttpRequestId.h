#pragma once
// The request id: a process-wide unsigned 32-bit number, 0 at load, printed
// at the head of every line of the "HTTP" trace ("[%08u]\t...").
//
// Two ids of this type exist: the drivers' one (the static member _DriverID
// of the driver class, which drivers, clients and workers print) and the
// communication object's own. Both are read without lock by trace lines, so
// a line may show the id of a request another thread started: the id is
// process-wide, not per object.
//
// A third counter, private to ZEPHttpNewRequestId, hands out fresh numbers.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "KT7Export.h"

typedef std::atomic<uint32_t> ZEPHttpRequestId;

// Atomically increments the request counter and returns the new value: the
// first call after load gives 1; the counter wraps modulo 2^32.
KT7_API uint32_t ZEPHttpNewRequestId();

// The request-id option of drivers and clients carries 8 bytes; the low 32
// bits become the id, by atomic exchange. Returns the previous id.
inline uint32_t ZEPHttpStoreRequestId(ZEPHttpRequestId& id, uint64_t value) {
  return id.exchange(static_cast<uint32_t>(value & 0xFFFFFFFFu));
}
