// The engine of the WinInet layer: lanes of transfers and the engine thread.
//
// A lane is one libcurl multi handle with its sockets, its timer, its
// transfers and its queued commands, under a lock of its own. A request whose
// caller drives it runs in a lane of its connection handle of its own: the
// lane that went idle last (with the kept-alive connection the previous
// request used, whichever thread sent it), else a new one. Requests of
// different threads thus never wait for each other's transfers, and a
// connection handle holds no more connections than requests ran on it at
// once. Every other transfer (synchronous sessions, asynchronous requests
// the layer moves on, WebSockets) runs in the engine lane, whose sockets
// the engine thread watches through an epoll set.
//
// The engine thread waits on that set, its wake-up descriptor and the
// WebSocket connections, and runs libcurl for whatever is ready or due in
// its lane. It also looks at every connection lane whenever it runs (at
// least once a second): it runs their queued commands and their due timers,
// and ends operations that nobody drove in time. It never watches their
// sockets: their callers do (see the caller drive).
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "KT7NeverDestroyed.h"
#include "KT7WinInetEngine.h"

namespace kt7inet {

namespace {
kt7text::NeverDestroyed<Engine> g_engine;  // never destroyed: the engine thread may outlive static destructors
}  // namespace
Engine& E = *g_engine;

namespace {

int64_t Ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The thread-local state of the engine, the caller drive and the handle
// table keeps the default (dynamic) model: a process may load this library
// late, with dlopen, and the static TLS room left for such libraries is
// small and shared by all of them.
struct NoticeLists;
// What the engine's functions look at for the calling thread, in one
// record: each of those functions fetches the thread's storage once (a
// variable of its own costs a fetch each in a library that keeps the
// default model).
struct EngineThread {
  NoticeScope* scope = nullptr;  // the notices of the innermost scope on this thread
  int wakeFd = -1;               // the thread's wake-up descriptor (t_wake), -1: none yet
  NoticeLists* lists = nullptr;  // see NoticeLists
  bool listsGone = false;
};
namespace {
thread_local EngineThread t_engineThread;
}  // namespace

// Lists of notices kept empty, with their room, for this thread's next
// scopes: a scope opens for nearly every call of a request, and its list
// would grow (and be freed) anew each time.
struct NoticeLists {
  std::vector<std::vector<Notice>> spare;
  std::vector<Notice> Take() {
    if (spare.empty()) return {};
    std::vector<Notice> v = std::move(spare.back());
    spare.pop_back();
    return v;
  }
  void Give(std::vector<Notice>& v) {
    v.clear();
    if (v.capacity() && spare.size() < 4) spare.push_back(std::move(v));
  }
};
namespace {
// Reached through a plain pointer, as the handle table's list of recent
// lookups: a thread_local object with a destructor is checked for being
// made at every use. None once the thread's copy went (a scope opened from
// a later destructor on the thread works without spare lists).
struct NoticeListsOwner {
  NoticeLists lists;
  NoticeListsOwner() { t_engineThread.lists = &lists; }
  ~NoticeListsOwner() {
    EngineThread& t = t_engineThread;
    t.lists = nullptr;
    t.listsGone = true;
  }
};
thread_local NoticeListsOwner t_noticeListsOwner;
NoticeLists* Lists(EngineThread& t) {
  if (NoticeLists* l = t.lists) return l;
  if (t.listsGone) return nullptr;
  return &t_noticeListsOwner.lists;  // made now, on its first use by this thread
}
std::vector<Notice> TakeList(EngineThread& t) {
  NoticeLists* l = Lists(t);
  return l ? l->Take() : std::vector<Notice>{};
}
void GiveList(EngineThread& t, std::vector<Notice>& v) {
  if (NoticeLists* l = t.lists) l->Give(v);
}

}  // namespace

thread_local ThreadWake t_wake;

void Signal(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}

void Drain(int fd) {
  uint64_t v;
  ssize_t n = read(fd, &v, sizeof v);
  (void)n;
}

int ThreadWake::get() {
  if (fd < 0) fd = t_engineThread.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}
ThreadWake::~ThreadWake() {
  t_engineThread.wakeFd = -1;
  if (fd >= 0) close(fd);
}

void WakeEngine() { Signal(E.wakeFd); }

// ---- sockets ---------------------------------------------------------------
// poll and epoll share their event bits on Linux: one mapping serves both.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR && POLLHUP == EPOLLHUP);

short PollEvents(int what) {
  return (short)(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
}

int CurlMask(uint32_t ready) {
  return ((ready & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) | ((ready & POLLOUT) ? CURL_CSELECT_OUT : 0) |
         ((ready & POLLERR) ? CURL_CSELECT_ERR : 0);
}

void EpollSet(curl_socket_t s, SockRec& rec) {
  epoll_event ev{};
  ev.events = (uint32_t)PollEvents(rec.what);
  ev.data.fd = s;
  if (rec.inEpoll) {
    if (epoll_ctl(E.epollFd, EPOLL_CTL_MOD, s, &ev) == 0) return;
    // Closed and reopened under the same number without our knowing.
  }
  rec.inEpoll = epoll_ctl(E.epollFd, EPOLL_CTL_ADD, s, &ev) == 0;
}

void EpollDrop(curl_socket_t s, SockRec& rec) {
  if (!rec.inEpoll) return;
  epoll_ctl(E.epollFd, EPOLL_CTL_DEL, s, nullptr);
  rec.inEpoll = false;
}

namespace {

// libcurl's socket and timer callbacks: called inside libcurl, lane held.
int SocketCb(CURL* easy, curl_socket_t s, int what, void* userp, void*) {
  Lane& l = *static_cast<Lane*>(userp);
  l.mu.AssertHeld();  // libcurl calls back from inside a call under it
  if (what == CURL_POLL_REMOVE) {
    auto it = l.socks.find(s);
    if (it == l.socks.end()) return 0;
    EpollDrop(s, it->second);
    if (it->second.claim >= 0 && it->second.claim != t_engineThread.wakeFd) Signal(it->second.claim);
    l.spareSock = l.socks.extract(it);
    return 0;
  }
  auto it = l.socks.find(s);
  if (it == l.socks.end()) {
    if (l.spareSock) {
      l.spareSock.key() = s;
      l.spareSock.mapped() = SockRec{};
      it = l.socks.insert(std::move(l.spareSock)).position;
    } else {
      it = l.socks.emplace(s, SockRec{}).first;
    }
  }
  SockRec& rec = it->second;
  bool changed = rec.what != what || rec.easy != easy;
  // Asked each time: a recycled easy handle keeps its address across
  // transfers, and the next one may not be driven by its caller.
  Xfer* x = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, (char**)&x);
  KeptInUse(l, s, x);
  rec.parked = !l.watched || (x && x->callerDrives);
  rec.easy = easy;
  rec.what = what;
  if (rec.claim >= 0) {
    // The claiming thread polls it: it must look at the new interest.
    if (changed && rec.claim != t_engineThread.wakeFd) Signal(rec.claim);
    return 0;
  }
  if (rec.parked)
    EpollDrop(s, rec);
  else
    EpollSet(s, rec);
  return 0;
}

int TimerCb(CURLM*, long ms, void* userp) {
  Lane& l = *static_cast<Lane*>(userp);
  l.mu.AssertHeld();  // libcurl calls back from inside a call under it
  l.timer = ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
  return 0;
}

CURLM* NewMulti(Lane* l) {
  CURLM* m = curl_multi_init();
  if (!m) return nullptr;
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, SocketCb);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, l);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, TimerCb);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, l);
  // A connection's lane carries one transfer at a time, on one connection.
  if (!l->watched)
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  else if (DWORD c = MaxConnsPerServer())
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, (long)c);
  return m;
}

void DeliverQueued() {
  // Only the engine thread comes here: the room of the last round's list
  // serves the next one.
  std::vector<Notice>& notices = E.delivering;
  {
    MutexLock g(E.mu);
    if (E.notices.empty()) return;
    notices.swap(E.notices);
  }
  DeliverList(notices.data(), notices.size());
  notices.clear();
}

// Everything a lane holds goes: its transfers are aborted, its connections
// closed; the lane can be used again afterwards (lane held).
void EmptyLane(Lane& l) KT7_REQUIRES(l.mu) {
  auto left = l.active;
  for (auto& r : left) {
    EngineAbortRequest(l, r);
    if (r->ws) WsRelease(r);
  }
  l.active.clear();
  for (auto& [s, rec] : l.socks) EpollDrop(s, rec);
  if (l.multi) curl_multi_cleanup(l.multi);
  l.multi = nullptr;
  l.socks.clear();
  l.timer = Clock::time_point::max();
}

// The live connection lanes (expired entries are dropped on the way).
std::vector<LanePtr> ConnectionLanes() {
  std::vector<LanePtr> out;
  MutexLock g(E.lanesMu);
  std::erase_if(E.lanes, [&](const std::weak_ptr<Lane>& w) {
    if (auto l = w.lock()) {
      out.push_back(std::move(l));
      return false;
    }
    return true;
  });
  return out;
}

// Moves the transfers of one lane on as far as their due timers go, ends
// the operations that nobody drove in time, and notes when that must be
// looked at again (lane held).
void ServiceLane(Lane& l, Clock::time_point now, Clock::time_point* next) KT7_REQUIRES(l.mu) {
  RunCommandsLocked(l);
  TimeoutsDue(l);
  ProcessDoneLocked(l);
  auto snapshot = l.active;
  for (auto& r : snapshot) {
    if (r->ws) WsService(r);
    CheckTimeouts(l, r, now, next);
  }
  std::erase_if(l.active, [&](const std::shared_ptr<Request>& r) {
    MutexLock g(r->mu);
    WsConn* w = r->ws.get();
    SameLock(r.get(), w);
    return (!r->addedToMulti || r->lane.get() != &l) && (!w || w->released);
  });
}

// The connection lanes, when the engine runs: a lane that a caller holds right
// now is its caller's to move on, and is looked at next time.
void ServiceConnectionLanes(Clock::time_point now, Clock::time_point* next) {
  for (auto& lp : ConnectionLanes()) {
    Lane& l = *lp;
    if (!l.mu.try_lock()) continue;
    if (l.multi) ServiceLane(l, now, next);
    l.mu.unlock();
  }
}

short WaitfdEvents(const curl_waitfd& w) {
  return (short)(((w.events & CURL_WAIT_POLLIN) ? POLLIN : 0) | ((w.events & CURL_WAIT_POLLPRI) ? POLLPRI : 0) |
                 ((w.events & CURL_WAIT_POLLOUT) ? POLLOUT : 0));
}

void Run() {
  E.tid = std::this_thread::get_id();
  Lane& main = *E.main;
  std::vector<pollfd> pfds;
  epoll_event evs[64];
  for (;;) {
    {
      LaneLock ml(E.main);
      main.mu.AssertHeld();
      RunCommandsLocked(main);
      int n = epoll_wait(E.epollFd, evs, 64, 0);
      for (int i = 0; i < n; ++i) {
        curl_socket_t s = evs[i].data.fd;
        auto it = main.socks.find(s);
        // A socket claimed meanwhile is served by the thread that claimed it.
        if (it == main.socks.end() || it->second.claim >= 0) continue;
        SocketAction(main, s, CurlMask(evs[i].events));
      }
      TimeoutsDue(main);
      ProcessDoneLocked(main);
    }
    // Completions go out as soon as libcurl has returned: a caller waiting
    // for one should not wait for the bookkeeping below as well.
    DeliverQueued();
    auto now = Clock::now();
    auto next = now + std::chrono::milliseconds(1000);
    std::vector<curl_waitfd> fds;
    {
      LaneLock ml(E.main);
      main.mu.AssertHeld();
      auto snapshot = main.active;
      for (auto& r : snapshot) {
        if (r->ws) WsService(r);
        CheckTimeouts(main, r, now, &next);
      }
      std::erase_if(main.active, [](const std::shared_ptr<Request>& r) {
        MutexLock g(r->mu);
        WsConn* w = r->ws.get();
        SameLock(r.get(), w);
        return (!r->addedToMulti || r->lane != E.main) && (!w || w->released);
      });
    }
    ServiceConnectionLanes(now, &next);
    CheckLaneWaiters(now, &next);
    DeliverQueued();
    {
      MutexLock g(E.mu);
      if (E.stop && E.notices.empty() && !main.pending.load()) break;
      if (!E.notices.empty() || main.pending.load()) continue;
    }
    int64_t wait;
    {
      LaneLock ml(E.main);
      main.mu.AssertHeld();
      for (auto& r : main.active)
        if (r->ws) WsPoll(r, fds);
      auto until = std::min(next, main.timer);
      now = Clock::now();
      wait = until <= now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      if (wait > 1000) wait = 1000;
      E.sleepUntil = Ticks(now) + wait * 1000000;
    }
    pfds.clear();
    pfds.push_back(pollfd{E.wakeFd, POLLIN, 0});
    pfds.push_back(pollfd{E.epollFd, POLLIN, 0});
    for (auto& f : fds) pfds.push_back(pollfd{f.fd, WaitfdEvents(f), 0});
    poll(pfds.data(), pfds.size(), (int)wait);
    E.sleepUntil = INT64_MAX;
    if (pfds[0].revents & POLLIN) Drain(E.wakeFd);
  }
  {
    LaneLock ml(E.main);
    main.mu.AssertHeld();
    RunCommandsLocked(main);
    EmptyLane(main);
  }
  // The last handle is gone: the connection lanes' connections go too (their
  // lanes make a new multi handle when they are used again).
  for (auto& lp : ConnectionLanes()) {
    LaneLock ml(lp);
    Lane& l = *lp;
    l.mu.AssertHeld();
    RunCommandsLocked(l);
    EmptyLane(l);
  }
  {
    MutexLock g(E.mu);
    E.notices.clear();
  }
  {
    MutexLock g(main.cmdMu);
    main.cmds.clear();
    main.pending = false;
    main.accepting = false;
  }
  E.tid = std::thread::id{};
  MutexLock g(E.lifeMu);
  E.exited = true;
  E.exitedCv.NotifyAll();
}

}  // namespace

// ---- lanes ----------------------------------------------------------------
// How many lanes this thread holds, and whether t_handoffs holds some:
// looked at by every lane let go, without the check of the list's
// construction that a use of the list costs. One record, which a lane
// lock fetches once, when taken, and keeps for its end.
struct LaneHolds {
  int held = 0;
  bool handoffsQueued = false;
};
namespace {
// Lanes freed on this thread while it held a lane, for the requests that
// waited for one: handed over as soon as the lane is let go.
thread_local std::vector<std::pair<LanePtr, std::shared_ptr<Request>>> t_handoffs;
thread_local LaneHolds t_laneHolds;

// A lane whose lease ended (c->laneMu held): the first request that waits
// for one gets it, else it goes idle. Answers the waiter, if any.
std::shared_ptr<Request> NextHolder(Connection* c, const LanePtr& l) KT7_REQUIRES(c->laneMu) {
  while (!c->laneWaiters.empty()) {
    auto w = c->laneWaiters.front().lock();
    c->laneWaiters.pop_front();
    if (w) {
      l->leases = 1;
      return w;
    }
  }
  c->idleLanes.push_back(l);
  return nullptr;
}

void Adopt(Lane& l, const LanePtr& lp, const std::shared_ptr<Request>& w) KT7_REQUIRES(l.mu);

void HandOver(const LanePtr& l, const std::shared_ptr<Request>& w) {
  if (t_laneHolds.held > 0) {
    t_handoffs.emplace_back(l, w);
    t_laneHolds.handoffsQueued = true;
    return;
  }
  // Nobody of this thread holds a lane: the lane's next holder (the
  // engine at the latest) hands it over.
  LanePost(l, [l, w](Lane& held) {
    held.mu.AssertHeld();  // commands run under their lane
    Adopt(held, l, w);
  });
}

// The lane goes to a request that waited for one (lane held): its transfer
// is added and its driving thread told. A waiter that went meanwhile passes
// the lane on.
void Adopt(Lane& l, const LanePtr& lp, const std::shared_ptr<Request>& w) KT7_REQUIRES(l.mu) {
  bool take;
  {
    MutexLock g(w->mu);
    take = w->laneHold == LaneHold::Queued && !w->closed && !w->cancelled;
    w->lane = lp;
    w->laneHold = LaneHold::Leased;
    if (!take) ReleaseLease(w.get());
  }
  if (!take) return;
  RunCommandsLocked(l);
  EngineAddRequest(l, w);
  MutexLock g(w->mu);
  WakeDriver(w.get());
}

void RunHandoffs() {
  while (!t_handoffs.empty()) {
    auto list = std::move(t_handoffs);
    t_handoffs.clear();
    t_laneHolds.handoffsQueued = false;
    for (auto& [lp, w] : list) {
      LaneLock lk(lp);
      Lane& l = *lp;
      l.mu.AssertHeld();
      Adopt(l, lp, w);
    }
  }
}
}  // namespace

Lane::~Lane() {
  // Nothing holds the lane any more: no transfer is in it.
  for (auto& [s, rec] : socks) EpollDrop(s, rec);
  if (multi) curl_multi_cleanup(multi);
}

// The checker cannot follow the lane from the argument to the member: the
// attributes of the declaration say what the scope holds.
LaneLock::LaneLock(const LanePtr& l) KT7_NO_THREAD_SAFETY_ANALYSIS : lane(l), holds(&t_laneHolds) {
  lane->mu.lock();
  ++holds->held;
  if (!lane->multi && !lane->watched) lane->multi = NewMulti(lane.get());
}

LaneLock::~LaneLock() KT7_NO_THREAD_SAFETY_ANALYSIS {
  Lane& l = *lane;
  // libcurl may want the engine lane moved on earlier than the sleeping
  // engine would wake: tell it (never from the engine itself). A thread
  // lane is its callers' to move on; only commands left for it (posted
  // while it was held) call the engine.
  const bool wake =
      l.watched ? l.timer != Clock::time_point::max() && Ticks(l.timer) < E.sleepUntil.load() && !OnEngineThread()
                : l.pending.load();
  l.mu.unlock();
  if (--holds->held == 0 && holds->handoffsQueued) RunHandoffs();
  if (wake) WakeEngine();
}

LanePtr EngineLane() { return E.main; }

LanePtr TakeLane(Request* r) {
  Connection* c = r->connection();
  LanePtr l;
  MutexLock g(c->laneMu);
  const std::thread::id me = std::this_thread::get_id();
  if (!c->idleLanes.empty()) {
    // The idle lane this thread took last, else the one that went idle
    // last.
    auto& idle = c->idleLanes;
    size_t at = idle.size() - 1;
    for (size_t i = idle.size(); i-- > 0;)
      if (idle[i]->taker == me) {
        at = i;
        break;
      }
    l = std::move(idle[at]);
    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    std::erase_if(c->lanes, [](const std::weak_ptr<Lane>& w) { return w.expired(); });
    // At the limit of connections per server a request waits for a lane
    // of another to be free, in the order they came.
    const DWORD limit = MaxConnsPerServer();
    if (limit && c->lanes.size() >= limit) {
      auto self = std::static_pointer_cast<Request>(r->self());
      self->mu.AssertHeld();  // self is r
      c->laneWaiters.push_back(self);
      NoteLaneWaiter(self);
      return nullptr;
    }
    l = std::make_shared<Lane>(false);
    c->lanes.push_back(l);
    MutexLock g2(E.lanesMu);
    E.lanes.push_back(l);
  }
  l->leases = 1;
  l->taker = me;
  return l;
}

void ReleaseLease(Request* r) {
  if (r->laneHold != LaneHold::Leased) return;
  r->laneHold = LaneHold::None;
  Connection* c = r->connection();
  std::shared_ptr<Request> next;
  {
    MutexLock g(c->laneMu);
    r->lane->leases = 0;
    next = NextHolder(c, r->lane);
  }
  if (next) HandOver(r->lane, next);
}

CURLM* LaneMulti(Lane& l) { return l.multi; }

void NoteLaneWaiter(const std::shared_ptr<Request>& r) {
  const uint64_t n = ++r->laneQueueings;
  MutexLock g(E.waitMu);
  E.waiters.emplace_back(r, n);
}

void CheckLaneWaiters(Clock::time_point now, Clock::time_point* next) {
  std::vector<std::pair<std::shared_ptr<Request>, uint64_t>> list;
  {
    MutexLock g(E.waitMu);
    if (E.waiters.empty()) return;
    for (auto& [w, n] : E.waiters)
      if (auto r = w.lock()) list.emplace_back(std::move(r), n);
  }
  // The entries that are over: the request got a lane, went, queued again
  // since (a later entry stands for it) or waited too long.
  std::vector<std::pair<std::weak_ptr<Request>, uint64_t>> over;
  for (auto& entry : list) {
    const std::shared_ptr<Request>& r = entry.first;
    const uint64_t n = entry.second;
    MutexLock g(r->mu);
    if (r->laneHold != LaneHold::Queued || r->laneQueueings != n) {
      over.emplace_back(r, n);
      continue;
    }
    if (!r->receiveTimeout) continue;
    auto deadline = r->op.started + std::chrono::milliseconds(r->receiveTimeout);
    if (now < deadline) {
      if (deadline < *next) *next = deadline;
      continue;
    }
    // Waited its receive time-out for a connection of its own: the call
    // fails as a wait for an answer would, and the request leaves the
    // queue (a lane freed later goes to the next one).
    r->laneHold = LaneHold::None;
    {
      Connection* c = r->connection();
      MutexLock g2(c->laneMu);
      std::erase_if(c->laneWaiters, [&](const std::weak_ptr<Request>& w) {
        auto p = w.lock();
        return !p || p == r;
      });
    }
    r->transferEnded = true;
    FailRequest(r.get(), ERROR_INTERNET_TIMEOUT);
    over.emplace_back(r, n);
  }
  // Entries are told apart without taking a reference: a request must not
  // end under the list's lock.
  auto same = [](const std::weak_ptr<Request>& a, const std::weak_ptr<Request>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  };
  MutexLock g(E.waitMu);
  std::erase_if(E.waiters, [&](const std::pair<std::weak_ptr<Request>, uint64_t>& e) {
    if (e.first.expired()) return true;
    for (auto& o : over)
      if (o.second == e.second && same(o.first, e.first)) return true;
    return false;
  });
}

void SocketAction(Lane& l, curl_socket_t s, int mask) {
  int running = 0;
  curl_multi_socket_action(l.multi, s, mask, &running);
  FinishFillingReads();
}

void TimeoutsDue(Lane& l, int rounds) {
  for (int i = 0; i < rounds && l.multi && l.timer <= Clock::now(); ++i) SocketAction(l, CURL_SOCKET_TIMEOUT, 0);
}

std::shared_ptr<Request> FindActive(Lane& l, Request* p) {
  for (auto& r : l.active)
    if (r.get() == p) return r;
  return nullptr;
}

void RunCommandsLocked(Lane& l) {
  if (!l.pending.load(std::memory_order_acquire)) return;
  // Taken out while they run: a command that runs the lane's commands
  // itself finds an empty list of its own.
  std::vector<std::function<void(Lane&)>> cmds = std::move(l.cmdsRun);
  cmds.clear();
  {
    MutexLock g(l.cmdMu);
    cmds.swap(l.cmds);
    l.pending = false;
  }
  for (auto& c : cmds) c(l);
  cmds.clear();
  if (l.cmdsRun.capacity() < cmds.capacity()) l.cmdsRun = std::move(cmds);
}

void ProcessDoneLocked(Lane& l) {
  if (!l.multi) return;
  int q = 0;
  while (CURLMsg* m = curl_multi_info_read(l.multi, &q)) {
    if (m->msg != CURLMSG_DONE) continue;
    Xfer* x = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, (char**)&x);
    auto r = x ? FindActive(l, x->r) : nullptr;
    CURLcode code = m->data.result;
    KeptIdle(l, x);
    if (r) OnTransferDone(l, r, code, x->serial);
  }
}

void LanePostQuiet(const LanePtr& l, std::function<void(Lane&)> fn) {
  if (!l) return;
  MutexLock g(l->cmdMu);
  if (!l->accepting) return;  // the engine lane while the engine is not running
  l->cmds.push_back(std::move(fn));
  l->pending.store(true, std::memory_order_release);
}

// The engine thread looks at its commands and notices again before it
// polls: what it queues itself needs no wake-up.
void LanePost(const LanePtr& l, std::function<void(Lane&)> fn) {
  LanePostQuiet(l, std::move(fn));
  if (!OnEngineThread()) WakeEngine();
}

void EnginePost(std::function<void()> fn) {
  LanePost(E.main, [f = std::move(fn)](Lane&) { f(); });
}

void EachLane(const std::function<void(Lane&)>& fn) {
  LanePost(E.main, fn);
  for (auto& l : ConnectionLanes()) LanePost(l, fn);
}

// ---- notices ---------------------------------------------------------------
// A scope lives on its thread's stack: the thread's record is fetched once,
// by its opening, and serves its delivery and its end.
NoticeScope::NoticeScope(Handle* syncFor) : outer(nullptr), syncFor(syncFor), thread(&t_engineThread) {
  EngineThread& t = *thread;
  outer = t.scope;
  list = TakeList(t);
  t.scope = this;
}
NoticeScope::~NoticeScope() {
  DeliverAll();
  EngineThread& t = *thread;
  t.scope = outer;
  GiveList(t, list);
}
void NoticeScope::DeliverAll() {
  if (list.empty()) return;
  EngineThread& t = *thread;
  while (!list.empty()) {
    std::vector<Notice> now = TakeList(t);
    now.swap(list);
    // Callbacks may call into the layer: what they cause is theirs.
    NoticeScope* mine = t.scope;
    t.scope = outer;
    DeliverList(now.data(), now.size());
    t.scope = mine;
    GiveList(t, now);
  }
}
bool CaptureCompletion(Handle* h, bool ok, DWORD error) {
  NoticeScope* s = t_engineThread.scope;
  if (!s || s->syncFor != h || s->syncDone) return false;
  s->syncDone = true;
  s->syncOk = ok;
  s->syncError = error;
  return true;
}

bool OnEngineThread() { return E.tid.load() == std::this_thread::get_id(); }

void EngineQueue(Notice n) {
  // Callers hold the handle's lock. A request that a thread drives has
  // its notices delivered by that thread, whoever raised them.
  if (n.handle && n.handle->kind == Kind::Request) {
    auto* r = static_cast<Request*>(n.handle.get());
    r->mu.AssertHeld();  // the caller holds the handle's lock
    if (r->driveWake >= 0 && r->driveWake != t_engineThread.wakeFd) {
      r->driveNotices.push_back(std::move(n));
      Signal(r->driveWake);
      return;
    }
  }
  if (NoticeScope* s = t_engineThread.scope) {
    s->list.push_back(std::move(n));
    return;
  }
  bool self = OnEngineThread();
  {
    MutexLock g(E.mu);
    if (!E.running) return;
    E.notices.push_back(std::move(n));
  }
  if (!self) WakeEngine();
}

void WakeDriver(Request* r) {
  if (r->driveWake >= 0 && r->driveWake != t_engineThread.wakeFd) Signal(r->driveWake);
}

// ---- life ------------------------------------------------------------------
void EngineStartIfNeeded() {
  // Every handle made comes here, on every thread: while the engine runs it
  // takes none of the process-wide locks below. The maker counted its
  // handle before (Register), and a stop clears the mark before it counts
  // the handles for the last time, so the stop sees this handle or this
  // thread sees the mark cleared and takes the locks.
  if (E.live.load()) return;
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    E.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    E.epollFd = epoll_create1(EPOLL_CLOEXEC);
    E.main = std::make_shared<Lane>(true);
  });
  MutexLock lk(E.lifeMu);
  // A stopping thread is waited for; meanwhile another maker may take the
  // lock first and start the engine again, which this one must see (the
  // new thread does not exit: waiting for that hung the maker).
  for (;;) {
    {
      MutexLock g(E.mu);
      if (E.running) return;
    }
    if (E.exited) break;
    E.exitedCv.Wait(E.lifeMu);
  }
  if (E.thread.joinable()) E.thread.join();
  {
    LaneLock ml(E.main);
    Lane& main = *E.main;
    main.mu.AssertHeld();
    CURLM* m = NewMulti(E.main.get());
    main.timer = Clock::time_point::max();
    main.multi = m;
    MutexLock g(main.cmdMu);
    main.accepting = true;
  }
  {
    MutexLock g(E.mu);
    E.stop = false;
    E.running = true;
  }
  E.exited = false;
  E.thread = std::thread(Run);
  E.live.store(true);
}

void EngineStopIfIdle() {
  // Most closes leave other handles open: they need not queue on the
  // process-wide start-and-stop lock to find that out. The close of the
  // last handle takes the lock and looks again.
  if (HandleCount() > 0) return;
  std::thread t;
  {
    MutexLock lk(E.lifeMu);
    if (!E.thread.joinable()) return;
    // Cleared before the last count: a handle made meanwhile is either
    // counted here, or its maker finds the mark cleared and waits for
    // this lock (see EngineStartIfNeeded).
    const bool wasLive = E.live.exchange(false);
    if (HandleCount() > 0) {
      if (wasLive) E.live.store(true);
      return;
    }
    {
      MutexLock g(E.mu);
      if (!E.running) return;
      E.running = false;
      E.stop = true;
    }
    WakeEngine();
    if (OnEngineThread())
      E.thread.detach();  // closed from inside a callback: the thread ends by itself
    else
      t = std::move(E.thread);
  }
  if (t.joinable()) t.join();
}

// ---- transfers in lanes -----------------------------------------------------
void EngineAddRequest(Lane& l, const std::shared_ptr<Request>& r) {
  MutexLock g(r->mu);
  if (r->lane.get() != &l || r->addedToMulti) return;
  if (r->closed || r->cancelled || !r->easy) {
    ReleaseLease(r.get());
    return;
  }
  KeptWatch(l, r->easy);
  KeptDropSpoiled(l);
  if (!l.multi || curl_multi_add_handle(l.multi, r->easy) != CURLM_OK) {
    ReleaseLease(r.get());
    FailRequest(r.get(), ERROR_INTERNET_INTERNAL_ERROR);
    return;
  }
  r->addedToMulti = true;
  if (!FindActive(l, r.get())) l.active.push_back(r);
}

void EngineAddWs(Lane& l, const std::shared_ptr<Request>& r) {
  if (!FindActive(l, r.get())) l.active.push_back(r);
}

CURL* TakeOutOfLane(Lane& l, Request* r) {
  if (!r->addedToMulti || r->lane.get() != &l) return nullptr;
  CURL* easy = r->easy;
  r->easy = nullptr;
  r->addedToMulti = false;
  // Taken by the next request once the transfer is out (lane held).
  ReleaseLease(r);
  return easy;
}

void EngineAbortRequest(Lane& l, const std::shared_ptr<Request>& r) {
  CURL* easy = nullptr;
  {
    MutexLock g(r->mu);
    easy = TakeOutOfLane(l, r.get());
  }
  LetGoOfTransfer(l, r, easy);
}

void LetGoOfTransfer(Lane& l, const std::shared_ptr<Request>& r, CURL* easy) {
  if (easy) {
    if (l.multi) curl_multi_remove_handle(l.multi, easy);
    RecycleEasy(r->connection(), easy);
  }
  // A connection lane lets go of the request at once (its requests hold it:
  // neither would ever go otherwise); the engine lane also keeps its
  // WebSockets, and lets go in its loop.
  if (!l.watched) std::erase_if(l.active, [&](const std::shared_ptr<Request>& a) { return a == r; });
}

}  // namespace kt7inet
