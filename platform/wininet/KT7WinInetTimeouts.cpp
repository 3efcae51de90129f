// The time-outs of a request's pending operation: the wait for the answer
// header (probed at the socket, since libcurl hands header bytes over a
// whole line at a time), for body bytes, and for the upload to move on.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include "KT7WinInetInternal.h"

namespace kt7inet {

// When the transfer's connection last received bytes, asked of the system
// (libcurl hands header bytes over only once their line is whole, so a
// header that trickles in would look silent); false when it cannot tell.
bool LastBytesAt(Lane& l, CURL* easy, Clock::time_point now, Clock::time_point* at) KT7_REQUIRES(l.mu) {
  if (!easy) return false;
  for (auto& [s, rec] : l.socks) {
    if (rec.easy != easy) continue;
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || len < offsetof(tcp_info, tcpi_last_data_recv) + 4)
      return false;
    *at = now - std::chrono::milliseconds(ti.tcpi_last_data_recv);
    return true;
  }
  return false;
}

constexpr auto kProbeSlack = std::chrono::milliseconds(20);

// While the answer header is awaited, the connection is asked at this pace
// whether bytes came: often enough that the receive time-out bounds each
// wait for bytes to within a second.
DWORD ProbeInterval(const Request* r) KT7_REQUIRES(r->mu) {
  DWORD limit = r->receiveTimeout;
  if (r->headerTimeout && (!limit || r->headerTimeout < limit)) limit = r->headerTimeout;
  DWORD step = limit / 8;
  return std::clamp<DWORD>(step, 10, 1000);
}

bool CheckTimeoutsImpl(Lane& l, const std::shared_ptr<Request>& r, Clock::time_point now, Clock::time_point* next)
    KT7_REQUIRES(l.mu) {
  MutexLock g(r->mu);
  // A synchronous operation already complete waits for nothing any more.
  if (!r->addedToMulti || r->transferEnded || !r->Reached(ReqPhase::Connected) || r->op.syncDone) return false;
  DWORD limit = 0;
  Clock::time_point base;
  switch (r->op.kind) {
    case OpKind::End:
    case OpKind::SendFull:
    case OpKind::Read:
    case OpKind::Query:
      if (r->downPaused) return false;
      if (!r->Reached(ReqPhase::HeaderIn)) {
        if (now >= r->nextProbe) {
          Clock::time_point at;
          // The system counts in clock ticks (a few ms): only a time clearly
          // after the last bytes libcurl handed over means new bytes.
          if (LastBytesAt(l, r->easy, now, &at) && at > r->lastRecv + kProbeSlack && at > r->op.started)
            r->lastRecv = at;
          r->nextProbe = now + std::chrono::milliseconds(ProbeInterval(r.get()));
        }
        if (r->nextProbe < *next) *next = r->nextProbe;
        if (r->headerTimeout) {
          // From the start of the wait for the answer, or from the end of
          // an interim answer (1xx) that came meanwhile.
          auto from = r->headerBegun ? std::max(r->headerStart, r->op.started) : r->op.started;
          auto whole = from + std::chrono::milliseconds(r->headerTimeout);
          if (now >= whole) {
            r->transferEnded = true;
            FailRequest(r.get(), ERROR_INTERNET_TIMEOUT);
            return true;
          }
          if (whole < *next) *next = whole;
        }
      }
      limit = r->receiveTimeout;
      base = std::max(r->lastRecv, r->op.started);
      break;
    case OpKind::Write:
      limit = r->sendTimeout;
      base = std::max(r->lastSend, r->op.started);
      break;
    default:
      return false;
  }
  if (!limit) return false;
  auto deadline = base + std::chrono::milliseconds(limit);
  if (now >= deadline) {
    r->transferEnded = true;
    FailRequest(r.get(), ERROR_INTERNET_TIMEOUT);
    return true;
  }
  if (deadline < *next) *next = deadline;
  return false;
}

void CheckTimeouts(Lane& l, const std::shared_ptr<Request>& r, Clock::time_point now, Clock::time_point* next) {
  if (CheckTimeoutsImpl(l, r, now, next)) EngineAbortRequest(l, r);
}

}  // namespace kt7inet
