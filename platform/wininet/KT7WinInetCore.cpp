// Handle table, notifications and the engine thread of the WinInet layer.
//
// One libcurl multi handle carries every HTTP transfer, guarded by one lock;
// its sockets are watched through an epoll set. The engine thread waits on
// that set, its wake-up descriptor and the WebSocket connections, and runs
// libcurl for whatever is ready or due. A thread that calls the layer may
// run libcurl too, under the same lock: an asynchronous call first lets
// libcurl do what it can at once (a request on a kept-alive connection goes
// out before the call returns), and a caller about to wait for its request
// drives it itself (KT7InternetDriveRequest): it takes the request's
// sockets out of the engine's set and polls them, so that no other thread
// is woken on the way. Notifications are delivered after libcurl has
// returned and with no lock of the layer held (callbacks call back into the
// layer): by the thread that moved the transfer on, else by the engine. The
// engine thread starts with the first handle and ends when the last one is
// closed.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "KT7WinInetInternal.h"

namespace kt7inet {

// ---- text helpers ----------------------------------------------------------
std::string Utf16ToUtf8(const WCHAR* s, size_t n) {
  std::string out;
  if (!s) return out;
  if (n == (size_t)-1) {
    n = 0;
    while (s[n]) ++n;
  }
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += (char)(0xE0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      out += (char)(0xF0 | (c >> 18));
      out += (char)(0x80 | ((c >> 12) & 0x3F));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char b = (unsigned char)s[i];
    uint32_t c;
    int extra;
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      out += (char16_t)0xFFFD;
      ++i;
      continue;
    }
    if (i + extra >= n + (extra ? 0 : 1)) {
      out += (char16_t)0xFFFD;
      break;
    }
    bool bad = false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char t = (unsigned char)s[i + k];
      if ((t & 0xC0) != 0x80) {
        bad = true;
        break;
      }
      c = (c << 6) | (t & 0x3F);
    }
    if (bad) {
      out += (char16_t)0xFFFD;
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += (char16_t)(0xD800 + (c >> 10));
      out += (char16_t)(0xDC00 + (c & 0x3FF));
    } else {
      out += (char16_t)c;
    }
  }
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

static std::atomic<KT7WININET_TRACE_HOOK> g_trace{nullptr};

void Trace(const char* fmt, ...) {
  KT7WININET_TRACE_HOOK hook = g_trace.load();
  if (!hook) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  hook(buf);
}

// ---- handles ---------------------------------------------------------------
Handle::Handle(Kind k, std::shared_ptr<Handle> p) : kind(k), parent(std::move(p)) {
  if (parent) {
    std::lock_guard<std::mutex> g(parent->mu);
    callback = parent->callback;
    async = parent->async;
  }
}
Handle::~Handle() = default;

void DestroyEasy(CURL* e) {
  if (!e) return;
  Xfer* x = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, (char**)&x);
  curl_easy_cleanup(e);
  delete x;
}

namespace {
// Enough for the requests that one caller runs one after another on a
// connection, and a few in parallel.
constexpr size_t kEasyPoolMax = 4;
}  // namespace

CURL* TakeEasy(Connection* c) {
  if (c) {
    std::lock_guard<std::mutex> g(c->easyMu);
    if (!c->easyPool.empty()) {
      CURL* e = c->easyPool.back();
      c->easyPool.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void RecycleEasy(Connection* c, CURL* e) {
  if (!e) return;
  Xfer* x = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, (char**)&x);
  bool keep = c && (!x || x->recyclable);
  if (!keep) {
    DestroyEasy(e);
    return;
  }
  delete x;
  // Every option goes back to its default (the private data with it);
  // connections stay in the multi's cache.
  curl_easy_reset(e);
  {
    std::lock_guard<std::mutex> g(c->easyMu);
    if (c->easyPool.size() < kEasyPoolMax) {
      c->easyPool.push_back(e);
      return;
    }
  }
  curl_easy_cleanup(e);
}

Connection::~Connection() {
  for (CURL* e : easyPool) curl_easy_cleanup(e);
}

Request::~Request() {
  if (easy) DestroyEasy(easy);
  if (slist) curl_slist_free_all(slist);
  ForgetSerial(serial);
}

namespace {
std::mutex g_tableMu;
std::map<uint64_t, std::shared_ptr<Handle>> g_table;
uint64_t g_next = 0x10000;  // 64-bit counter: values are never handed out twice

std::mutex g_defMu;
Settings g_defaults;
ProxyConfig g_proxy;
DWORD g_maxConns = 0, g_maxConns10 = 0, g_maxConnsProxy = 0;
DWORD g_connectedState = INTERNET_STATE_CONNECTED;
}  // namespace

std::shared_ptr<Handle> Lookup(HINTERNET h) {
  std::lock_guard<std::mutex> g(g_tableMu);
  auto it = g_table.find((uint64_t)(uintptr_t)h);
  return it == g_table.end() ? nullptr : it->second;
}

void Register(const std::shared_ptr<Handle>& h) {
  {
    std::lock_guard<std::mutex> g(g_tableMu);
    h->value = (g_next += 4);
    g_table[h->value] = h;
  }
  if (h->parent) {
    std::lock_guard<std::mutex> g(h->parent->mu);
    auto& ch = h->parent->children;
    std::erase_if(ch, [](const std::weak_ptr<Handle>& w) { return w.expired(); });
    ch.push_back(h);
  }
  EngineStartIfNeeded();
}

bool Unregister(HINTERNET h, std::shared_ptr<Handle>* out) {
  std::lock_guard<std::mutex> g(g_tableMu);
  auto it = g_table.find((uint64_t)(uintptr_t)h);
  if (it == g_table.end()) return false;
  *out = it->second;
  g_table.erase(it);
  return true;
}

size_t HandleCount() {
  std::lock_guard<std::mutex> g(g_tableMu);
  return g_table.size();
}

Settings& Defaults() { return g_defaults; }
std::mutex& DefaultsMutex() { return g_defMu; }

DWORD ResolveDword(Handle* h, std::optional<DWORD> Settings::*m, DWORD def) {
  for (Handle* p = h; p; p = p->parent.get()) {
    std::lock_guard<std::mutex> g(p->mu);
    if (p->settings.*m) return *(p->settings.*m);
  }
  std::lock_guard<std::mutex> g(g_defMu);
  return (g_defaults.*m) ? *(g_defaults.*m) : def;
}

std::optional<std::string> ResolveString(Handle* h, std::optional<std::string> Settings::*m) {
  for (Handle* p = h; p; p = p->parent.get()) {
    std::lock_guard<std::mutex> g(p->mu);
    if (p->settings.*m) return p->settings.*m;
  }
  std::lock_guard<std::mutex> g(g_defMu);
  return g_defaults.*m;
}

ProxyConfig DefaultProxy() {
  std::lock_guard<std::mutex> g(g_defMu);
  return g_proxy;
}
void SetDefaultProxy(const ProxyConfig& c) {
  std::lock_guard<std::mutex> g(g_defMu);
  g_proxy = c;
}
DWORD MaxConnsPerServer() {
  std::lock_guard<std::mutex> g(g_defMu);
  return g_maxConns;
}
void SetMaxConns(DWORD option, DWORD v) {
  {
    std::lock_guard<std::mutex> g(g_defMu);
    if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER) g_maxConns = v;
    if (option == INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER) g_maxConns10 = v;
    if (option == INTERNET_OPTION_MAX_CONNS_PER_PROXY) g_maxConnsProxy = v;
  }
  if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER)
    EnginePost([v] {
      if (CURLM* m = EngineMulti()) curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, (long)v);
    });
}
DWORD GlobalConnectedState() {
  std::lock_guard<std::mutex> g(g_defMu);
  return g_connectedState;
}
void SetGlobalConnectedState(DWORD s) {
  std::lock_guard<std::mutex> g(g_defMu);
  g_connectedState = s;
}

// ---- notifications ---------------------------------------------------------
Notice MakeNotice(const std::shared_ptr<Handle>& h, DWORD_PTR ctx, DWORD status, const void* info, DWORD len) {
  Notice n;
  n.handle = h;
  n.context = ctx;
  n.status = status;
  if (info && len) n.info.assign((const uint8_t*)info, (const uint8_t*)info + len);
  return n;
}

void Deliver(Notice& n) {
  Handle* h = n.handle.get();
  INTERNET_STATUS_CALLBACK cb;
  {
    std::lock_guard<std::mutex> g(h->mu);
    if (h->closed || !n.context) return;
    cb = h->callback;
    if (!cb || cb == INTERNET_INVALID_STATUS_CALLBACK) return;
    ++h->inCallback;
    h->callbackThread = std::this_thread::get_id();
  }
  SetLastError(n.lastError);
  cb(h->hinternet(), n.context, n.status, n.info.empty() ? nullptr : n.info.data(), (DWORD)n.info.size());
  {
    std::lock_guard<std::mutex> g(h->mu);
    --h->inCallback;
  }
  h->callbackDone.notify_all();
}

void CompleteOp(Handle* h, Op& op, bool ok, DWORD error) {
  if (op.kind == OpKind::None) return;
  if (op.sync) {
    op.syncDone = true;
    op.syncError = ok ? 0 : (error ? error : ERROR_INTERNET_INTERNAL_ERROR);
    h->callbackDone.notify_all();
    return;
  }
  DWORD_PTR ctx = op.context ? op.context : h->context;
  op = Op{};
  if (h->kind == Kind::Request) WakeDriver(static_cast<Request*>(h));
  if (h->closed) return;
  if (CaptureCompletion(h, ok, ok ? 0 : (error ? error : ERROR_INTERNET_INTERNAL_ERROR))) return;
  INTERNET_ASYNC_RESULT res{(DWORD_PTR)(ok ? TRUE : FALSE), ok ? 0u : error};
  Notice n = MakeNotice(h->self(), ctx, INTERNET_STATUS_REQUEST_COMPLETE, &res, sizeof res);
  n.lastError = ok ? 0 : error;
  EngineQueue(std::move(n));
}

BOOL WaitSync(std::unique_lock<std::mutex>& lk, Handle* h, Op& op) {
  while (!op.syncDone && !h->closed && !h->cancelled) h->callbackDone.wait(lk);
  DWORD e = op.syncDone ? op.syncError : ERROR_INTERNET_OPERATION_CANCELLED;
  op = Op{};
  if (e) {
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}

BOOL Pended(std::unique_lock<std::mutex>& lk, Handle* h, Op& op) {
  if (op.sync) return WaitSync(lk, h, op);
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

// ---- engine ----------------------------------------------------------------
namespace {

// The sockets libcurl watches, as its socket callback reports them. A socket
// is in the engine's epoll set unless a thread that waits for a request of
// its own drives it (claimed): that thread polls it itself, so the engine is
// not woken for bytes that the waiting thread reads anyway.
struct SockRec {
  CURL* easy = nullptr;
  int what = 0;          // CURL_POLL_IN / OUT / INOUT
  bool inEpoll = false;  // registered in the engine's epoll set
  bool parked = false;   // its transfer's caller drives it: never in the set
  int claim = -1;        // wake-up descriptor of the claiming thread
};

struct Engine {
  std::mutex mu;  // commands and notices
  std::vector<std::function<void()>> cmds;
  std::vector<Notice> notices;
  bool stop = false;
  std::thread thread;
  std::atomic<std::thread::id> tid{};
  std::mutex lifeMu;
  std::condition_variable exitedCv;
  bool running = false, exited = true;
  int wakeFd = -1;  // eventfd: commands, notices, an earlier timer
  int epollFd = -1;

  // Under the multi lock.
  std::recursive_mutex multiMu;
  int lockDepth = 0;
  CURLM* multi = nullptr;
  std::vector<std::shared_ptr<Request>> active;
  std::unordered_map<curl_socket_t, SockRec> socks;
  Clock::time_point timer = Clock::time_point::max();  // libcurl's next timeout
  // When the sleeping engine wakes by itself; max while it runs (nothing to
  // tell it then: it looks at the timer before it sleeps again).
  std::atomic<int64_t> sleepUntil{INT64_MAX};
};
// Never destroyed: sessions and connections are cached until the process
// ends, so the engine thread may still run at exit, and destroying a
// joinable thread would abort the process.
Engine& E = *new Engine;

int64_t Ticks(Clock::time_point t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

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

void WakeEngine() { Signal(E.wakeFd); }

// The notices of the innermost scope on this thread.
thread_local NoticeScope* t_scope = nullptr;

// This thread's wake-up descriptor while it drives a request.
struct ThreadWake {
  int fd = -1;
  ~ThreadWake() {
    if (fd >= 0) close(fd);
  }
  int get() {
    if (fd < 0) fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
  }
};
thread_local ThreadWake t_wake;

std::shared_ptr<Request> FindActive(Request* p) {
  for (auto& r : E.active)
    if (r.get() == p) return r;
  return nullptr;
}

// poll and epoll share their event bits on Linux: one mapping serves both.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR && POLLHUP == EPOLLHUP);

// libcurl's interest in a socket as poll/epoll events.
short PollEvents(int what) {
  return (short)(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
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

// libcurl's socket and timer callbacks: called inside libcurl, multi lock held.
int SocketCb(CURL* easy, curl_socket_t s, int what, void*, void*) {
  if (what == CURL_POLL_REMOVE) {
    auto it = E.socks.find(s);
    if (it == E.socks.end()) return 0;
    EpollDrop(s, it->second);
    if (it->second.claim >= 0 && it->second.claim != t_wake.fd) Signal(it->second.claim);
    E.socks.erase(it);
    return 0;
  }
  SockRec& rec = E.socks[s];
  bool changed = rec.what != what || rec.easy != easy;
  // Asked each time: a recycled easy handle keeps its address across
  // transfers, and the next one may not be driven by its caller.
  Xfer* x = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, (char**)&x);
  rec.parked = x && x->callerDrives;
  rec.easy = easy;
  rec.what = what;
  if (rec.claim >= 0) {
    // The claiming thread polls it: it must look at the new interest.
    if (changed && rec.claim != t_wake.fd) Signal(rec.claim);
    return 0;
  }
  if (rec.parked)
    EpollDrop(s, rec);
  else
    EpollSet(s, rec);
  return 0;
}

int TimerCb(CURLM*, long ms, void*) {
  E.timer = ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
  return 0;
}

void DeliverQueued() {
  std::vector<Notice> notices;
  {
    std::lock_guard<std::mutex> g(E.mu);
    if (E.notices.empty()) return;
    notices.swap(E.notices);
  }
  for (auto& n : notices) Deliver(n);
}

// Poll or epoll readiness as libcurl's CURL_CSELECT bits.
int CurlMask(uint32_t ready) {
  return ((ready & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) | ((ready & POLLOUT) ? CURL_CSELECT_OUT : 0) |
         ((ready & POLLERR) ? CURL_CSELECT_ERR : 0);
}

void SocketAction(curl_socket_t s, int mask) {
  int running = 0;
  curl_multi_socket_action(E.multi, s, mask, &running);
}

// Runs libcurl's due timers, up to `rounds` times while they stay due. The
// engine runs them once per loop; another thread does it a few times, since
// libcurl asks to be called again at once now and then (after a read, a
// state change) and the engine should not be woken for that.
void TimeoutsDue(int rounds = 1) {
  for (int i = 0; i < rounds && E.timer <= Clock::now(); ++i) SocketAction(CURL_SOCKET_TIMEOUT, 0);
}
constexpr int kRoundsHere = 3;

short WaitfdEvents(const curl_waitfd& w) {
  return (short)(((w.events & CURL_WAIT_POLLIN) ? POLLIN : 0) | ((w.events & CURL_WAIT_POLLPRI) ? POLLPRI : 0) |
                 ((w.events & CURL_WAIT_POLLOUT) ? POLLOUT : 0));
}

void Run() {
  E.tid = std::this_thread::get_id();
  std::vector<pollfd> pfds;
  epoll_event evs[64];
  for (;;) {
    {
      MultiLock ml;
      RunCommandsLocked();
      int n = epoll_wait(E.epollFd, evs, 64, 0);
      for (int i = 0; i < n; ++i) {
        curl_socket_t s = evs[i].data.fd;
        auto it = E.socks.find(s);
        // A socket claimed meanwhile is served by the thread that claimed it.
        if (it == E.socks.end() || it->second.claim >= 0) continue;
        SocketAction(s, CurlMask(evs[i].events));
      }
      TimeoutsDue();
      ProcessDoneLocked();
    }
    // Completions go out as soon as libcurl has returned: a caller waiting
    // for one should not wait for the bookkeeping below as well.
    DeliverQueued();
    auto now = Clock::now();
    auto next = now + std::chrono::milliseconds(1000);
    std::vector<curl_waitfd> fds;
    {
      MultiLock ml;
      auto snapshot = E.active;
      for (auto& r : snapshot) {
        if (r->ws) WsService(r);
        CheckTimeouts(r, now, &next);
      }
      std::erase_if(E.active, [](const std::shared_ptr<Request>& r) {
        std::lock_guard<std::mutex> g(r->mu);
        return !r->addedToMulti && (!r->ws || r->ws->released);
      });
    }
    DeliverQueued();
    {
      std::lock_guard<std::mutex> g(E.mu);
      if (E.stop && E.cmds.empty() && E.notices.empty()) break;
      if (!E.cmds.empty() || !E.notices.empty()) continue;
    }
    int64_t wait;
    {
      MultiLock ml;
      for (auto& r : E.active)
        if (r->ws) WsPoll(r, fds);
      auto until = std::min(next, E.timer);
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
    MultiLock ml;
    auto left = E.active;
    for (auto& r : left) {
      EngineAbortRequest(r);
      if (r->ws) WsRelease(r);
    }
    E.active.clear();
    curl_multi_cleanup(E.multi);
    E.multi = nullptr;
    for (auto& [s, rec] : E.socks) EpollDrop(s, rec);
    E.socks.clear();
    E.timer = Clock::time_point::max();
  }
  {
    std::lock_guard<std::mutex> g(E.mu);
    E.cmds.clear();
    E.notices.clear();
  }
  E.tid = std::thread::id{};
  std::lock_guard<std::mutex> g(E.lifeMu);
  E.exited = true;
  E.exitedCv.notify_all();
}
}  // namespace

MultiLock::MultiLock() {
  E.multiMu.lock();
  ++E.lockDepth;
}

MultiLock::~MultiLock() {
  bool wake = false;
  if (--E.lockDepth == 0) {
    // libcurl may want to be called earlier than the sleeping engine
    // would wake: tell it (never from the engine itself).
    wake = E.timer != Clock::time_point::max() && Ticks(E.timer) < E.sleepUntil.load() && !OnEngineThread();
  }
  E.multiMu.unlock();
  if (wake) WakeEngine();
}

void RunCommandsLocked() {
  std::vector<std::function<void()>> cmds;
  {
    std::lock_guard<std::mutex> g(E.mu);
    cmds.swap(E.cmds);
  }
  for (auto& c : cmds) c();
}

void ProcessDoneLocked() {
  if (!E.multi) return;
  int q = 0;
  while (CURLMsg* m = curl_multi_info_read(E.multi, &q)) {
    if (m->msg != CURLMSG_DONE) continue;
    Xfer* x = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, (char**)&x);
    auto r = x ? FindActive(x->r) : nullptr;
    CURLcode code = m->data.result;
    if (r) OnTransferDone(r, code, x->serial);
  }
}

NoticeScope::NoticeScope(Handle* syncFor) : outer(t_scope), syncFor(syncFor) { t_scope = this; }
NoticeScope::~NoticeScope() {
  DeliverAll();
  t_scope = outer;
}
void NoticeScope::DeliverAll() {
  while (!list.empty()) {
    std::vector<Notice> now;
    now.swap(list);
    // Callbacks may call into the layer: what they cause is theirs.
    NoticeScope* mine = t_scope;
    t_scope = outer;
    for (auto& n : now) Deliver(n);
    t_scope = mine;
  }
}
bool CaptureCompletion(Handle* h, bool ok, DWORD error) {
  NoticeScope* s = t_scope;
  if (!s || s->syncFor != h || s->syncDone) return false;
  s->syncDone = true;
  s->syncOk = ok;
  s->syncError = error;
  return true;
}

bool OnEngineThread() { return E.tid.load() == std::this_thread::get_id(); }

CURLM* EngineMulti() { return E.multi; }

// The engine thread looks at its commands and notices again before it
// polls: what it queues itself needs no wake-up.
void EnginePost(std::function<void()> fn) {
  bool self = OnEngineThread();
  {
    std::lock_guard<std::mutex> g(E.mu);
    if (!E.multi) return;
    E.cmds.push_back(std::move(fn));
  }
  if (!self) WakeEngine();
}

void EnginePostQuiet(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(E.mu);
  if (!E.multi) return;
  E.cmds.push_back(std::move(fn));
}

void EngineQueue(Notice n) {
  // Callers hold the handle's lock. A request that a thread drives has
  // its notices delivered by that thread, whoever raised them.
  if (n.handle && n.handle->kind == Kind::Request) {
    auto* r = static_cast<Request*>(n.handle.get());
    if (r->driveWake >= 0 && r->driveWake != t_wake.fd) {
      r->driveNotices.push_back(std::move(n));
      Signal(r->driveWake);
      return;
    }
  }
  if (NoticeScope* s = t_scope) {
    s->list.push_back(std::move(n));
    return;
  }
  bool self = OnEngineThread();
  {
    std::lock_guard<std::mutex> g(E.mu);
    if (!E.multi) return;
    E.notices.push_back(std::move(n));
  }
  if (!self) WakeEngine();
}

void EngineStartIfNeeded() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    E.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    E.epollFd = epoll_create1(EPOLL_CLOEXEC);
  });
  std::unique_lock<std::mutex> lk(E.lifeMu);
  if (E.running) return;
  E.exitedCv.wait(lk, [] { return E.exited; });
  if (E.thread.joinable()) E.thread.join();
  {
    MultiLock ml;
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, SocketCb);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, TimerCb);
    if (DWORD c = MaxConnsPerServer()) curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, (long)c);
    E.timer = Clock::time_point::max();
    std::lock_guard<std::mutex> g(E.mu);
    E.multi = m;
    E.stop = false;
  }
  E.exited = false;
  E.running = true;
  E.thread = std::thread(Run);
}

void EngineStopIfIdle() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(E.lifeMu);
    if (!E.running || HandleCount() > 0) return;
    E.running = false;
    {
      std::lock_guard<std::mutex> g(E.mu);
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

void EngineAddRequest(const std::shared_ptr<Request>& r) {
  std::lock_guard<std::mutex> g(r->mu);
  if (r->closed || r->cancelled || !r->easy || r->addedToMulti) return;
  if (!E.multi || curl_multi_add_handle(E.multi, r->easy) != CURLM_OK) {
    FailRequest(r.get(), ERROR_INTERNET_INTERNAL_ERROR);
    return;
  }
  r->addedToMulti = true;
  if (!FindActive(r.get())) E.active.push_back(r);
}

void EngineAddWs(const std::shared_ptr<Request>& r) {
  if (!FindActive(r.get())) E.active.push_back(r);
}

void EngineAbortRequest(const std::shared_ptr<Request>& r) {
  CURL* easy = nullptr;
  curl_slist* sl = nullptr;
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->addedToMulti) {
      easy = r->easy;
      sl = r->slist;
      r->easy = nullptr;
      r->slist = nullptr;
      r->addedToMulti = false;
    }
  }
  if (easy) {
    if (E.multi) curl_multi_remove_handle(E.multi, easy);
    RecycleEasy(r->connection(), easy);
  }
  if (sl) curl_slist_free_all(sl);
}

void WakeDriver(Request* r) {
  if (r->driveWake >= 0 && r->driveWake != t_wake.fd) Signal(r->driveWake);
}

BOOL KickInline(const std::shared_ptr<Request>& r, bool unpause, bool tryRead) {
  NoticeScope scope(r.get());
  {
    MultiLock ml;
    if (E.multi) {
      RunCommandsLocked();
      if (unpause) UnpauseLocked(r);
      if (tryRead) {
        // A streaming answer has its next bytes in the socket most of the
        // time: read them now rather than pend and poll first.
        CURL* easy;
        {
          std::lock_guard<std::mutex> g(r->mu);
          easy = r->addedToMulti && r->op.kind != OpKind::None ? r->easy : nullptr;
        }
        curl_socket_t fds[4];
        size_t n = 0;
        if (easy)
          for (auto& [s, rec] : E.socks)
            if (rec.easy == easy && (rec.what & CURL_POLL_IN) && rec.claim < 0 && n < 4) fds[n++] = s;
        for (size_t i = 0; i < n; ++i) SocketAction(fds[i], CURL_CSELECT_IN);
      }
      TimeoutsDue(kRoundsHere);
      ProcessDoneLocked();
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

namespace {
// A thread that waits for an answer looks at its sockets for a few tens of
// microseconds (50) before it sleeps: a peer on the same machine or network
// often answers within that time, and a sleep and wake-up costs more than
// the answer itself. A thread whose answers come later spins less and less
// often (after n misses in a row, only every 2^n-th wait, up to 64), so a
// slow peer costs next to nothing.
constexpr auto kSpin = std::chrono::microseconds(50);
thread_local unsigned t_spinMisses = 0, t_spinSkip = 0;

int SpinPoll(std::vector<pollfd>& pfds) {
  if (t_spinSkip) {
    --t_spinSkip;
    return 0;
  }
  const auto end = Clock::now() + kSpin;
  int n;
  while ((n = poll(pfds.data(), pfds.size(), 0)) == 0 && Clock::now() < end) {
  }
  if (n > 0) {
    t_spinMisses = 0;
  } else {
    t_spinMisses = std::min(t_spinMisses + 1, 6u);
    t_spinSkip = (1u << t_spinMisses) - 1;
  }
  return n;
}

void TakeDriveNotices(Request* r, NoticeScope& scope) {
  for (auto& n : r->driveNotices) scope.list.push_back(std::move(n));
  r->driveNotices.clear();
}
}  // namespace

// Moves a request's transfer on from the calling thread until its pending
// operation completes or the time is up; see KT7InternetDriveRequest.
BOOL DriveRequest(const std::shared_ptr<Request>& r, DWORD ms, bool forBody, DWORD bodyLimit) {
  // Under r->mu: the drive is over. For a body: the whole body is in, or
  // more than the caller asked for, or the transfer ended otherwise, or a
  // call was started meanwhile.
  auto finished = [&] {
    if (r->closed || r->cancelled) return true;
    if (!forBody) return r->op.kind == OpKind::None;
    return r->op.kind != OpKind::None || r->bodyDone || r->failError || r->transferEnded ||
           r->down.size() - r->downOff > bodyLimit;
  };
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (!r->async || r->ws || r->wsUpgrade || r->driveWake >= 0) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    if (forBody && (r->op.kind != OpKind::None || !r->headersDone)) {
      SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
      return FALSE;
    }
    if (finished()) {
      SetLastError(0);
      return TRUE;
    }
  }
  int wake = t_wake.get();
  if (wake < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  Drain(wake);
  {
    std::lock_guard<std::mutex> g(r->mu);
    r->driveWake = wake;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  bool done = false;
  std::vector<pollfd> pfds;
  std::vector<std::pair<curl_socket_t, int>> ready;
  NoticeScope scope(nullptr);
  for (;;) {
    CURL* easy = nullptr;
    Clock::time_point timer;
    {
      MultiLock ml;
      if (!E.multi) break;
      RunCommandsLocked();
      for (auto& [s, mask] : ready) {
        auto it = E.socks.find(s);
        if (it != E.socks.end() && it->second.claim == wake) SocketAction(s, mask);
      }
      ready.clear();
      TimeoutsDue(kRoundsHere);
      ProcessDoneLocked();
      {
        std::lock_guard<std::mutex> g(r->mu);
        TakeDriveNotices(r.get(), scope);
        done = finished();
        easy = r->addedToMulti ? r->easy : nullptr;
      }
      pfds.clear();
      pfds.push_back(pollfd{wake, POLLIN, 0});
      if (!done && easy) {
        for (auto& [s, rec] : E.socks) {
          if (rec.easy != easy) continue;
          if (rec.claim < 0) {
            EpollDrop(s, rec);
            rec.claim = wake;
          }
          pfds.push_back(pollfd{s, PollEvents(rec.what), 0});
        }
      }
      timer = E.timer;
    }
    scope.DeliverAll();
    if (done) break;
    {
      std::lock_guard<std::mutex> g(r->mu);
      TakeDriveNotices(r.get(), scope);
      if (finished()) {
        done = true;
        break;
      }
    }
    scope.DeliverAll();
    auto now = Clock::now();
    if (now >= deadline) break;
    auto until = std::min(deadline, timer);
    int64_t wait = until <= now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (wait > 1000) wait = 1000;
    if (pfds.size() == 1 && wait > 10) wait = 10;  // nothing of ours to watch yet: look again soon
    int n = pfds.size() > 1 && wait > 0 ? SpinPoll(pfds) : 0;
    if (n == 0) n = poll(pfds.data(), pfds.size(), (int)wait);
    if (n > 0) {
      if (pfds[0].revents & POLLIN) Drain(wake);
      for (size_t i = 1; i < pfds.size(); ++i)
        if (pfds[i].revents) ready.emplace_back(pfds[i].fd, CurlMask((uint16_t)pfds[i].revents));
    }
  }
  {
    MultiLock ml;
    // What the thread did not read any more is the engine's again.
    for (auto& [s, rec] : E.socks) {
      if (rec.claim != wake) continue;
      rec.claim = -1;
      if (!rec.parked) EpollSet(s, rec);
    }
    std::lock_guard<std::mutex> g(r->mu);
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

using namespace kt7inet;

extern "C" KT7WININET_API void KT7WinInetSetTraceHook(KT7WININET_TRACE_HOOK hook) { g_trace = hook; }
