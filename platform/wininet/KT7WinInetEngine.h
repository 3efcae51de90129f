#pragma once
// The engine's own state: lanes of transfers, their sockets, the engine
// thread. Shared by the engine and the caller drive only.
#include <unordered_map>

#include "KT7WinInetInternal.h"

namespace kt7inet {

// A socket libcurl watches in a lane, as its socket callback reports it. A
// socket of the engine lane is in the engine's epoll set unless its
// transfer's caller drives it (parked) or a thread that waits for a request
// of its own polls it now (claimed): that thread then reads it itself, so
// the engine is not woken for bytes that the waiting thread reads anyway.
// A connection lane's sockets are always parked.
struct SockRec {
  CURL* easy = nullptr;
  int what = 0;          // CURL_POLL_IN / OUT / INOUT
  bool inEpoll = false;  // registered in the engine's epoll set
  bool parked = false;   // never in the set
  int claim = -1;        // wake-up descriptor of the claiming thread
};

// One libcurl multi handle and everything that belongs to it.
struct Lane {
  explicit Lane(bool watchedByEngine) : watched(watchedByEngine) {}
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  const bool watched;  // the engine lane: the engine thread watches its sockets
  int leases = 0;      // requests that hold it (guarded by their connection's laneMu)

  // Guarded by mu (LaneLock): libcurl is called for this lane's multi
  // handle only under it.
  std::mutex mu;
  CURLM* multi = nullptr;
  std::vector<std::shared_ptr<Request>> active;
  std::unordered_map<curl_socket_t, SockRec> socks;
  Clock::time_point timer = Clock::time_point::max();  // libcurl's next timeout

  // Commands for whoever holds the lane next (guarded by cmdMu, which is
  // taken after mu or alone; `pending` may be read without it).
  std::mutex cmdMu;
  std::vector<std::function<void(Lane&)>> cmds;
  bool accepting = true;  // the engine lane takes commands only while the engine runs
  std::atomic<bool> pending{false};
};

struct Engine {
  std::mutex mu;  // notices, running, stop
  std::vector<Notice> notices;
  bool stop = false, running = false;
  std::thread thread;
  std::atomic<std::thread::id> tid{};
  std::mutex lifeMu;  // starting and stopping the thread; taken before mu
  std::condition_variable exitedCv;
  bool exited = true;
  int wakeFd = -1;  // eventfd: commands, notices, an earlier timer
  int epollFd = -1;
  LanePtr main;  // the engine lane
  // When the sleeping engine wakes by itself; max while it runs (nothing to
  // tell it then: it looks at the timer before it sleeps again).
  std::atomic<int64_t> sleepUntil{INT64_MAX};
  std::mutex lanesMu;
  std::vector<std::weak_ptr<Lane>> lanes;  // the connection lanes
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
short PollEvents(int what);       // libcurl's interest as poll/epoll events
int CurlMask(uint32_t ready);     // poll or epoll readiness as CURL_CSELECT bits
void EpollSet(curl_socket_t s, SockRec& rec);
void EpollDrop(curl_socket_t s, SockRec& rec);
void SocketAction(Lane& l, curl_socket_t s, int mask);  // lane held
// Runs libcurl's due timers, up to `rounds` times while they stay due. The
// engine runs them once per loop; another thread does it a few times, since
// libcurl asks to be called again at once now and then (after a read, a
// state change) and the engine should not be woken for that.
void TimeoutsDue(Lane& l, int rounds = 1);
constexpr int kRoundsHere = 3;
std::shared_ptr<Request> FindActive(Lane& l, Request* p);

}  // namespace kt7inet
