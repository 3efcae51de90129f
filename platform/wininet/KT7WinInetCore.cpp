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
#include <shared_mutex>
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
// Enough for one per thread of a busy process sharing a connection handle
// (each holds libcurl's 64 KiB receive buffer): a new easy handle per
// request costs more than a kept-alive request itself.
constexpr size_t kEasyPoolMax = 64;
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
  ReleaseLease(this);
  if (easy) DestroyEasy(easy);
  if (slist) curl_slist_free_all(slist);
  ForgetSerial(serial);
}

namespace {
// Read by every call of the layer, written only when a handle comes or
// goes: readers do not wait for each other.
std::shared_mutex g_tableMu;
std::map<uint64_t, std::shared_ptr<Handle>> g_table;
uint64_t g_next = 0x10000;  // 64-bit counter: values are never handed out twice

std::mutex g_defMu;
Settings g_defaults;
ProxyConfig g_proxy;
DWORD g_maxConns = 0, g_maxConns10 = 0, g_maxConnsProxy = 0;
DWORD g_connectedState = INTERNET_STATE_CONNECTED;
}  // namespace

std::shared_ptr<Handle> Lookup(HINTERNET h) {
  std::shared_lock<std::shared_mutex> g(g_tableMu);
  auto it = g_table.find((uint64_t)(uintptr_t)h);
  return it == g_table.end() ? nullptr : it->second;
}

void Register(const std::shared_ptr<Handle>& h) {
  {
    std::unique_lock<std::shared_mutex> g(g_tableMu);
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
  std::unique_lock<std::shared_mutex> g(g_tableMu);
  auto it = g_table.find((uint64_t)(uintptr_t)h);
  if (it == g_table.end()) return false;
  *out = it->second;
  g_table.erase(it);
  return true;
}

size_t HandleCount() {
  std::shared_lock<std::shared_mutex> g(g_tableMu);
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

namespace {
template <class T>
void Inherit(std::optional<T>& mine, const std::optional<T>& from) {
  if (!mine && from) mine = from;
}
void InheritAll(Settings& s, const Settings& from) {
  Inherit(s.connectTimeout, from.connectTimeout);
  Inherit(s.sendTimeout, from.sendTimeout);
  Inherit(s.receiveTimeout, from.receiveTimeout);
  Inherit(s.readBuffer, from.readBuffer);
  Inherit(s.writeBuffer, from.writeBuffer);
  Inherit(s.decoding, from.decoding);
  Inherit(s.securityFlags, from.securityFlags);
  Inherit(s.user, from.user);
  Inherit(s.password, from.password);
  Inherit(s.proxyUser, from.proxyUser);
  Inherit(s.proxyPassword, from.proxyPassword);
  Inherit(s.clientCert, from.clientCert);
}
}  // namespace

Settings ResolveAll(Handle* h) {
  // One lock of each handle up the chain, not one per setting: the
  // session and connection handles are shared by every thread's requests.
  Settings s;
  for (Handle* p = h; p; p = p->parent.get()) {
    std::lock_guard<std::mutex> g(p->mu);
    InheritAll(s, p->settings);
  }
  std::lock_guard<std::mutex> g(g_defMu);
  InheritAll(s, g_defaults);
  return s;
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
    EachLane([v](Lane& l) {
      if (CURLM* m = LaneMulti(l)) curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, (long)v);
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

}  // namespace kt7inet

using namespace kt7inet;

extern "C" KT7WININET_API void KT7WinInetSetTraceHook(KT7WININET_TRACE_HOOK hook) { g_trace = hook; }
