// The caller drive: a thread that calls the layer moves its own request on.
//
// An asynchronous call first lets libcurl do what it can at once (a request
// on a kept-alive connection goes out before the call returns; KickInline),
// and a caller about to wait for its request drives it itself
// (KT7InternetDriveRequest): it polls the request's sockets in its lane,
// taking them out of the engine's set if the engine lane holds them, so
// that no other thread is woken on the way. Notices raised meanwhile are
// delivered by the driving thread after libcurl has returned, with no lock
// of the layer held (callbacks call back into the layer).
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "KT7WinInetEngine.h"

namespace kt7inet {

namespace {
// The lane of a request's transfer (none before its first send).
LanePtr LaneOf(const std::shared_ptr<Request>& r) {
  MutexLock g(r->mu);
  return r->lane;
}
}  // namespace

namespace {
// KickInline and KickNewTransfer: `lane` is r's lane, `add` whether r's
// transfer, just set up, joins it first.
BOOL Kick(const std::shared_ptr<Request>& r, LanePtr lane, bool add, bool unpause, bool tryRead, bool tryWrite) {
  NoticeScope scope(r.get());
  if (!lane) lane = LaneOf(r);
  if (lane) {
    LaneLock ml(lane);
    Lane& l = *lane;
    l.mu.AssertHeld();
    if (l.multi) {
      // A read takes what the resumed transfer, the socket and the timers
      // due bring, one after the other.
      {
        FillRound fill;
        RunCommandsLocked(l);
        // After the commands posted before it, as a command of its own
        // would have run.
        if (add) EngineAddRequest(l, r);
        if (unpause) UnpauseLocked(l, r);
        if (tryRead || tryWrite) {
          // A streaming answer has its next bytes in the socket most of the
          // time, and an upload's socket has room for the next piece most of
          // the time: read or write now rather than pend and poll first.
          CURL* easy;
          {
            MutexLock g(r->mu);
            easy = r->addedToMulti && r->op.kind != OpKind::None ? r->easy : nullptr;
          }
          const int want = (tryRead ? CURL_POLL_IN : 0) | (tryWrite ? CURL_POLL_OUT : 0);
          std::pair<curl_socket_t, int> fds[4];
          size_t n = 0;
          if (easy)
            for (auto& [s, rec] : l.socks)
              if (rec.easy == easy && (rec.what & want) && rec.claim < 0 && n < 4)
                fds[n++] = {s, ((rec.what & want & CURL_POLL_IN) ? CURL_CSELECT_IN : 0) |
                                   ((rec.what & want & CURL_POLL_OUT) ? CURL_CSELECT_OUT : 0)};
          for (size_t i = 0; i < n; ++i) SocketAction(l, fds[i].first, fds[i].second);
        }
        TimeoutsDue(l, kRoundsHere);
      }
      ProcessDoneLocked(l);
    } else if (add) {
      // Nobody moves the lane on right now: the transfer joins it with its
      // next holder, as any command does.
      LanePostQuiet(lane, [r](Lane& held) {
        held.mu.AssertHeld();  // commands run under their lane
        EngineAddRequest(held, r);
      });
    }
  }
  scope.DeliverAll();
  if (scope.syncDone) {
    SetLastError(scope.syncOk ? 0 : scope.syncError);
    return scope.syncOk ? TRUE : FALSE;
  }
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}
}  // namespace

BOOL KickInline(const std::shared_ptr<Request>& r, bool unpause, bool tryRead, bool tryWrite) {
  return Kick(r, nullptr, false, unpause, tryRead, tryWrite);
}

BOOL KickNewTransfer(const std::shared_ptr<Request>& r, const LanePtr& lane) {
  return Kick(r, lane, true, false, false, false);
}

namespace {
// A thread that waits for an answer looks at its sockets for a few tens of
// microseconds (50) before it sleeps: a peer on the same machine or network
// often answers within that time, and a sleep and wake-up costs more than
// the answer itself. A thread whose answers come later spins less and less
// often (after n misses in a row, only every 2^n-th wait, up to 64), so a
// slow peer costs next to nothing.
// A spin only pays while a core is free for it: with many threads waiting
// at once, the spinners take the cores that the threads with an answer in
// hand (and the peer, when it is local) need. So only a few threads of the
// process spin at a time (half the cores); the others sleep at once.
//
// A read in the middle of a body waits for a peer that is sending anyway:
// the peer does not wait for the reader (the socket's buffers take what
// comes meanwhile), so a reader that sleeps and wakes a little later loses
// no time, while a spin burns the core the peer may need. Such a wait spins
// only for the bytes right behind the last ones (a few microseconds), and
// with a state of its own, so that a stream of late segments (a peer that
// corks its sends and sends a full segment at a time, a good 20 us apart on
// loopback) stops it spinning without taking the spin from the thread's
// next wait for an answer.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr auto kBodySpin = std::chrono::microseconds(8);
int SpinnersMax() {
  static const int n = std::max(1, (int)(std::thread::hardware_concurrency() / 2));
  return n;
}
std::atomic<int> g_spinners{0};

// How often a thread's waits of one kind spin: after n misses in a row,
// only every 2^n-th wait (n up to 6).
struct SpinBackoff {
  unsigned misses = 0, skip = 0;
};
thread_local SpinBackoff t_answerSpin, t_bodySpin;

int SpinPoll(std::vector<pollfd>& pfds, SpinBackoff& b, Clock::duration bound) {
  if (b.skip) {
    --b.skip;
    return 0;
  }
  if (g_spinners.fetch_add(1, std::memory_order_relaxed) >= SpinnersMax()) {
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
    return 0;
  }
  const auto end = Clock::now() + bound;
  int n;
  while ((n = poll(pfds.data(), pfds.size(), 0)) == 0 && Clock::now() < end) {
  }
  g_spinners.fetch_sub(1, std::memory_order_relaxed);
  if (n > 0) {
    b.misses = 0;
  } else {
    b.misses = std::min(b.misses + 1, 6u);
    b.skip = (1u << b.misses) - 1;
  }
  return n;
}

void TakeDriveNotices(Request* r, NoticeScope& scope) KT7_REQUIRES(r->mu) {
  for (auto& n : r->driveNotices) scope.list.push_back(std::move(n));
  r->driveNotices.clear();
}

// The room of this thread's last drive's lists, for its next one: taken
// while a drive runs (a drive from inside one of its callbacks starts
// with lists of its own) and given back when it ends.
struct DriveLists {
  std::vector<pollfd> pfds;
  std::vector<std::pair<curl_socket_t, int>> ready;
};
thread_local DriveLists t_driveLists;

// What the thread does not read any more is the engine's again (lane
// held): the sockets that the drive claimed with its wake-up `wake`.
void GiveClaimsBack(Lane& l, int wake) KT7_REQUIRES(l.mu) {
  for (auto& [s, rec] : l.socks) {
    if (rec.claim != wake) continue;
    rec.claim = -1;
    if (!rec.parked) EpollSet(s, rec);
  }
}

template <class T>
struct KeptList {
  explicit KeptList(std::vector<T>& h) : home(h), v(std::move(h)) { v.clear(); }
  ~KeptList() {
    v.clear();
    if (home.capacity() < v.capacity()) home = std::move(v);
  }
  KeptList(const KeptList&) = delete;
  KeptList& operator=(const KeptList&) = delete;
  std::vector<T>& home;
  std::vector<T> v;
};
}  // namespace

// Moves a request's transfer on from the calling thread until its pending
// operation completes or the time is up; see KT7InternetDriveRequest.
BOOL DriveRequest(const std::shared_ptr<Request>& r, DWORD ms, bool forBody, DWORD bodyLimit) {
  // Under r->mu: the drive is over. For a body: the whole body is in, or
  // more than the caller asked for, or the transfer ended otherwise, or a
  // call was started meanwhile.
  auto finished = [&]() KT7_REQUIRES(r->mu) {
    if (r->closed || r->cancelled) return true;
    if (!forBody) return r->op.kind == OpKind::None;
    return r->op.kind != OpKind::None || r->Reached(ReqPhase::BodyIn) || r->failError || r->transferEnded ||
           r->down.size() - r->downOff > bodyLimit;
  };
  // A wait for the next bytes of a body being read, rather than for an
  // answer (see kBodySpin).
  bool bodyRead = false;
  int wake = -1;
  LanePtr lane;
  {
    MutexLock g(r->mu);
    bodyRead = r->op.kind == OpKind::Read || r->op.kind == OpKind::Query;
    if (!r->async || r->ws || r->wsUpgrade || r->driveWake >= 0) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    if (forBody && (r->op.kind != OpKind::None || !r->Reached(ReqPhase::HeaderIn))) {
      SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
      return FALSE;
    }
    if (finished()) {
      SetLastError(0);
      return TRUE;
    }
    wake = t_wake.get();
    if (wake < 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    // No drain before the drive (a read that finds nothing, one system
    // call per wait): a wake-up left from an earlier drive only makes the
    // first poll below return at once, and the loop looks at the request
    // again.
    r->driveWake = wake;
    // The lane is the one of the transfer that pends; a send on another
    // thread meanwhile cannot move it (the request has a call pending).
    lane = r->lane;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  bool done = false, claimsGiven = false;
  KeptList<pollfd> pfdsKept(t_driveLists.pfds);
  KeptList<std::pair<curl_socket_t, int>> readyKept(t_driveLists.ready);
  std::vector<pollfd>& pfds = pfdsKept.v;
  std::vector<std::pair<curl_socket_t, int>>& ready = readyKept.v;
  NoticeScope scope(nullptr);
  for (;;) {
    CURL* easy = nullptr;
    Clock::time_point timer;
    // A request that waits for a lane of its connection gets one meanwhile.
    if (!lane) lane = LaneOf(r);
    if (!lane) {
      // Nothing was sent yet: the call that pends waits for a lane.
      MutexLock g(r->mu);
      TakeDriveNotices(r.get(), scope);
      done = finished();
      timer = Clock::time_point::max();
      pfds.clear();
      pfds.push_back(pollfd{wake, POLLIN, 0});
    } else {
      LaneLock ml(lane);
      Lane& l = *lane;
      l.mu.AssertHeld();
      if (!l.multi) break;
      {
        FillRound fill;
        RunCommandsLocked(l);
        for (auto& [s, mask] : ready) {
          auto it = l.socks.find(s);
          if (it != l.socks.end() && it->second.claim == wake) SocketAction(l, s, mask);
        }
        ready.clear();
        TimeoutsDue(l, kRoundsHere);
      }
      ProcessDoneLocked(l);
      {
        MutexLock g(r->mu);
        TakeDriveNotices(r.get(), scope);
        done = finished();
        easy = r->addedToMulti ? r->easy : nullptr;
      }
      if (done) {
        // The drive ends after this round: its sockets go back under the
        // hold of the lane it has, not under one more after the notices.
        GiveClaimsBack(l, wake);
        claimsGiven = true;
      }
      pfds.clear();
      pfds.push_back(pollfd{wake, POLLIN, 0});
      if (!done && easy) {
        for (auto& [s, rec] : l.socks) {
          if (rec.easy != easy) continue;
          if (rec.claim < 0) {
            EpollDrop(s, rec);
            rec.claim = wake;
          }
          pfds.push_back(pollfd{s, PollEvents(rec.what), 0});
        }
      }
      timer = l.timer;
    }
    // Callbacks delivered here may have moved the request on (or closed
    // it): it is looked at again before the wait. Without any, nothing of
    // this thread changed it since the look above, and another thread that
    // does wakes the wait below.
    const bool delivering = !scope.list.empty();
    scope.DeliverAll();
    if (done) break;
    if (delivering) {
      {
        MutexLock g(r->mu);
        TakeDriveNotices(r.get(), scope);
        if (finished()) {
          done = true;
          break;
        }
      }
      scope.DeliverAll();
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    auto until = std::min(deadline, timer);
    int64_t wait = until <= now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (wait > 1000) wait = 1000;
    if (pfds.size() == 1 && wait > 10) wait = 10;  // nothing of ours to watch yet: look again soon
    int n = 0;
    if (pfds.size() > 1 && wait > 0)
      n = bodyRead ? SpinPoll(pfds, t_bodySpin, kBodySpin) : SpinPoll(pfds, t_answerSpin, kSpin);
    if (n == 0) n = poll(pfds.data(), pfds.size(), (int)wait);
    if (n > 0) {
      if (pfds[0].revents & POLLIN) Drain(wake);
      for (size_t i = 1; i < pfds.size(); ++i)
        if (pfds[i].revents) ready.emplace_back(pfds[i].fd, CurlMask((uint16_t)pfds[i].revents));
    }
  }
  if (lane && !claimsGiven) {
    LaneLock ml(lane);
    Lane& l = *lane;
    l.mu.AssertHeld();
    GiveClaimsBack(l, wake);
  }
  {
    MutexLock g(r->mu);
    r->driveWake = -1;
    TakeDriveNotices(r.get(), scope);
  }
  scope.DeliverAll();
  if (done) {
    SetLastError(0);
    return TRUE;
  }
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

}  // namespace kt7inet
