#pragma once
// The engine's own state: lanes of transfers, their sockets, the engine
// thread. Shared by the engine and the caller drive only.
#include "KT7WinInetInternal.h"

namespace kt7inet {

struct Engine {
  Mutex mu;  // notices, running, stop
  std::vector<Notice> notices KT7_GUARDED_BY(mu);
  std::vector<Notice> delivering;  // the engine thread's alone: notices taken from `notices`
  bool stop KT7_GUARDED_BY(mu) = false;
  bool running KT7_GUARDED_BY(mu) = false;
  std::atomic<std::thread::id> tid{};
  Mutex lifeMu;  // starting and stopping the thread; taken before mu
  std::thread thread KT7_GUARDED_BY(lifeMu);
  CondVar exitedCv;  // over lifeMu: the thread's loop is over
  bool exited KT7_GUARDED_BY(lifeMu) = true;
  // Set once the thread runs, cleared before a stop looks at the count of
  // handles for the last time: while it is set, a handle made needs no
  // lock to know that the engine serves it (see EngineStartIfNeeded).
  std::atomic<bool> live{false};
  int wakeFd = -1;  // eventfd: commands, notices, an earlier timer
  int epollFd = -1;
  LanePtr main;  // the engine lane
  // When the sleeping engine wakes by itself; max while it runs (nothing to
  // tell it then: it looks at the timer before it sleeps again).
  std::atomic<int64_t> sleepUntil{INT64_MAX};
  Mutex lanesMu;
  std::vector<std::weak_ptr<Lane>> lanes KT7_GUARDED_BY(lanesMu);  // the connection lanes
  // Requests that were queued for a lane of their connection (taken last:
  // nothing is locked under it).
  Mutex waitMu;
  // Each with the number of its queueing (a request may queue again).
  std::vector<std::pair<std::weak_ptr<Request>, uint64_t>> waiters KT7_GUARDED_BY(waitMu);
};
// Never destroyed: sessions and connections are cached until the process
// ends, so the engine thread may still run at exit, and destroying a
// joinable thread would abort the process.
extern Engine& E;

// This thread's wake-up descriptor while it drives a request.
struct ThreadWake {
  int fd = -1;
  ~ThreadWake();
  int get();
};
extern thread_local ThreadWake t_wake;

void Signal(int fd);
void Drain(int fd);
void WakeEngine();
short PollEvents(int what);    // libcurl's interest as poll/epoll events
int CurlMask(uint32_t ready);  // poll or epoll readiness as CURL_CSELECT bits
void EpollSet(curl_socket_t s, SockRec& rec);
void EpollDrop(curl_socket_t s, SockRec& rec);
void SocketAction(Lane& l, curl_socket_t s, int mask) KT7_REQUIRES(l.mu);
// Runs libcurl's due timers, up to `rounds` times while they stay due. The
// engine runs them once per loop; another thread does it a few times, since
// libcurl asks to be called again at once now and then (after a read, a
// state change) and the engine should not be woken for that.
void TimeoutsDue(Lane& l, int rounds = 1) KT7_REQUIRES(l.mu);
constexpr int kRoundsHere = 3;
std::shared_ptr<Request> FindActive(Lane& l, Request* p) KT7_REQUIRES(l.mu);

// The lane's kept connections (KT7WinInetKept.cpp). A transfer that joins
// the lane opens and closes its sockets through the lane; the socket a
// transfer is watched on is in use; its end leaves it idle, if libcurl
// keeps it; before a transfer joins, an idle connection that holds bytes
// nobody asked for is made to look closed, so that libcurl never uses it
// again.
void KeptWatch(Lane& l, CURL* easy) KT7_REQUIRES(l.mu);
void KeptInUse(Lane& l, curl_socket_t s, Xfer* x) KT7_REQUIRES(l.mu);
void KeptIdle(Lane& l, Xfer* x) KT7_REQUIRES(l.mu);
void KeptDropSpoiled(Lane& l) KT7_REQUIRES(l.mu);

}  // namespace kt7inet
