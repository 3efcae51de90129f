#pragma once
// Private to the socket WebSocket driver: the context that the driver and
// its "WSDownload" reader share, and the reader's loop.
#include <atomic>
#include <cstdint>

#include "KT7LocksInternal.h"
#include "KT7WinTypes.h"

class QVNBwkDataQueue;
class QVNSysTrace;
class ZEPHttpAsyncObject;
class ZEPHttpSock;
class ZEPMutex;
struct ZEPEvent;

struct ZEPHttpWSContext {
  // The inner socket driver's socket, set at the upgrade (not owned).
  ZEPHttpSock* socket = nullptr;
  // 4 while the reader reads a payload, else 0.
  std::atomic<uint32_t> readState{0};
  // Set while the reader runs; a stop request; the stream has ended (close
  // frame, end of connection or a frame that cannot be read).
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> ended{0};
  // The lock that guards the callback object and the queue pointer against
  // a change while the reader delivers.
  kt7::Mutex deliveryLock;
  // Records for DownloadEx when no callback object is set (one reference).
  QVNBwkDataQueue* queue KT7_GUARDED_BY(deliveryLock) = nullptr;
  // Held around every read of the socket and around the liveness check of a
  // send, so that neither sees the receive buffer half-changed.
  ZEPMutex* mutex = nullptr;
  ZEPEvent* events[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  // The callback object (one reference).
  ZEPHttpAsyncObject* callback KT7_GUARDED_BY(deliveryLock) = nullptr;
  // Frame writes of the driver's thread and of the reader (pongs, the
  // answer to a close) never interleave.
  kt7::Mutex sendLock;
  // A close frame went out (from the driver or as the reader's answer).
  std::atomic<uint8_t> closeSent{0};
  // The server's close frame came in.
  std::atomic<uint8_t> closeReceived{0};
  // Why the stream failed (0: it did not); later reads report it again.
  std::atomic<int32_t> failure{0};
  // What the reader's records waiting in the queue hold (payloads and a
  // record's own size each); the reader stops reading the socket while it
  // is at the bound and goes on as DownloadEx takes them.
  kt7::Mutex aheadLock;
  kt7::CondVar aheadTaken;
  uint64_t queuedBytes KT7_GUARDED_BY(aheadLock) = 0;
  // For the reader's lines.
  QVNSysTrace* trace = nullptr;
};

// The reader: reads frames until the stream ends or a stop is requested and
// delivers one data record per message (result 0, length, data, running
// total; an empty message has a data block of its own) to the callback
// object, or onto the queue; an end record (length 0, no data) when the
// server closes; only an error record when a message cannot be read whole
// (a frame that breaks the protocol, a message beyond the cap, a connection
// that ends without a close frame). Answers pings, ignores pongs. E_FAIL
// when stopped before it ran.
DWORD ZEPHttpWSDriverReadLoop(ZEPHttpWSContext* context);

namespace zepws {
// Writes one masked frame on the context's socket under its send lock. 0 or
// the failed send's result (E_FAIL when no key can be drawn).
int SendFrameOn(ZEPHttpWSContext* context, uint8_t first, const void* payload, uint64_t length);
// Sends a close frame with `code` unless one went out already; false when
// one had.
bool SendCloseOn(ZEPHttpWSContext* context, uint16_t code);
// Queued bytes the reader may hold before it stops reading the socket.
constexpr uint64_t kReadAheadBound = 16ull << 20;
// What one queued record counts for beside its payload.
constexpr uint64_t kRecordCost = 64;
}  // namespace zepws
