// The layer's small text helpers, its handle objects and the settings
// they inherit from their parents and from the process-wide defaults.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "KT7Ascii.h"
#include "KT7NeverDestroyed.h"
#include "KT7Utf.h"
#include "KT7WinInetInternal.h"
#include "KT7WinInetThreadRecord.h"

namespace kt7inet {

// ---- text helpers ----------------------------------------------------------
// The project's one conversion (platform/text/KT7Utf.h): each ill-formed
// piece becomes one U+FFFD, and nothing after it is lost.
std::string Utf16ToUtf8(const WCHAR* s, size_t n) {
  if (!s) return std::string();
  if (n == (size_t)-1) n = std::char_traits<char16_t>::length(s);
  return kt7text::Utf16ToUtf8(s, n);
}

std::u16string Utf8ToUtf16(const std::string& s) { return kt7text::Utf8ToUtf16(s.data(), s.size()); }

std::string Lower(std::string s) {
  kt7text::LowerAsciiInPlace(s);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) { return kt7text::EqualsNoCaseAscii(a, b); }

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
Handle::Handle(Kind k, std::shared_ptr<Handle> p, bool* parentCancelled) : kind(k), parent(std::move(p)) {
  if (parent) {
    MutexLock g(parent->mu);
    callback = parent->callback;
    async = parent->async;
    if (parentCancelled) *parentCancelled = parent->cancelled;
  }
}
Handle::~Handle() = default;

Connection::~Connection() {
  for (const KeptEasy& k : easyPool) DestroyEasy(k.easy);  // a kept handle keeps its Xfer
}

Request::~Request() {
  ReleaseLease(this);
  if (easy) DestroyEasy(easy);
  if (serialNoted) ForgetSerial(serial);
}

namespace {
// A request object is larger than the largest block the allocator keeps in
// its per-thread caches: each request made and closed took the allocator's
// general path, whose large requests also sweep its small free lists each
// time. The memory of requests gone is kept for the next ones instead, a few
// blocks per thread (the thread that lets a request's memory go is most
// often the one that makes the next: its caller). A block goes back to its
// list exactly when the allocator would have been given it back, so the
// objects live as long as before. AddressSanitizer builds keep none, so
// that a use of a request after its end is still caught there.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kKeptRequestBlocks = 0;
#else
constexpr unsigned kKeptRequestBlocks = 4;
#endif
struct RequestBlocks {
  void* at[kKeptRequestBlocks ? kKeptRequestBlocks : 1];
  unsigned count = 0;
  size_t size = 0;  // the size of the blocks kept (every block has the same)
  ~RequestBlocks() {
    for (unsigned i = 0; i < count; ++i) ::operator delete(at[i]);
  }
};
// The thread's list goes when its thread ends; memory let go after that,
// by a destructor on the same thread, goes to the allocator.
RequestBlocks* ThreadRequestBlocks() { return ThreadRecord<RequestBlocks>::Get(); }

void* TakeRequestBlock(size_t size) {
  if (kKeptRequestBlocks) {
    RequestBlocks* b = ThreadRecord<RequestBlocks>::Peek();
    if (b && b->count && b->size == size) return b->at[--b->count];
  }
  return ::operator new(size);
}

void GiveRequestBlock(void* p, size_t size) {
  if (kKeptRequestBlocks) {
    if (RequestBlocks* b = ThreadRequestBlocks()) {
      if (b->count == 0) b->size = size;
      if (b->size == size && b->count < kKeptRequestBlocks) {
        b->at[b->count++] = p;
        return;
      }
    }
  }
  ::operator delete(p);
}

// The allocator of a request's shared block (object and counts together).
template <class T>
struct RequestAlloc {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  RequestAlloc() = default;
  template <class U>
  RequestAlloc(const RequestAlloc<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(TakeRequestBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { GiveRequestBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RequestAlloc<U>&) const {
    return true;
  }
};
}  // namespace

std::shared_ptr<Request> NewRequest(const std::shared_ptr<Connection>& c, bool* parentCancelled) {
  return std::allocate_shared<Request>(RequestAlloc<Request>(), Kind::Request, c, parentCancelled);
}

namespace {
// Never destroyed: requests may still read their settings on a worker
// thread of a caller while the process exits.
kt7text::NeverDestroyed<Mutex> g_defMuHeld;
kt7text::NeverDestroyed<Settings> g_defaultsHeld;
kt7text::NeverDestroyed<ProxyConfig> g_proxyHeld;
Mutex& g_defMu = *g_defMuHeld;
Settings& g_defaults KT7_GUARDED_BY(g_defMu) = *g_defaultsHeld;
ProxyConfig& g_proxy KT7_GUARDED_BY(g_defMu) = *g_proxyHeld;
DWORD g_maxConns KT7_GUARDED_BY(g_defMu) = 0, g_maxConns10 KT7_GUARDED_BY(g_defMu) = 0,
      g_maxConnsProxy KT7_GUARDED_BY(g_defMu) = 0;
// Asked by every request's send: read without the lock the settings share.
std::atomic<DWORD> g_connectedState{INTERNET_STATE_CONNECTED};
// Every request's send reads the process-wide settings and proxy, which
// most processes never set: until one is handed out for writing, or set,
// they are known to be as they began, and the send takes no process-wide
// lock for them. Set under g_defMu, before the value changes; a reader
// that finds them unset behaves as one that came just before the change.
std::atomic<bool> g_defaultsTouched{false};
std::atomic<bool> g_proxySet{false};
}  // namespace

Mutex& DefaultsMutex() { return g_defMu; }
Settings& Defaults() {
  // The caller holds DefaultsMutex(), which is g_defMu: the checker cannot
  // see through the function that names it.
  g_defMu.AssertHeld();
  g_defaultsTouched.store(true);
  return g_defaults;
}

DWORD ResolveDword(Handle* h, std::optional<DWORD> Settings::*m, DWORD def) {
  for (Handle* p = h; p; p = p->parent.get()) {
    MutexLock g(p->mu);
    if (p->settings.*m) return *(p->settings.*m);
  }
  if (!g_defaultsTouched.load()) return def;
  MutexLock g(g_defMu);
  return (g_defaults.*m) ? *(g_defaults.*m) : def;
}

namespace {
// Calls f(a.x, b.x) for every setting x: the one list of the settings that
// a handle inherits and that a request's own ones override.
template <class F>
void EachSetting(Settings& a, const Settings& b, F f) {
  f(a.connectTimeout, b.connectTimeout);
  f(a.sendTimeout, b.sendTimeout);
  f(a.receiveTimeout, b.receiveTimeout);
  f(a.readBuffer, b.readBuffer);
  f(a.writeBuffer, b.writeBuffer);
  f(a.decoding, b.decoding);
  f(a.securityFlags, b.securityFlags);
  f(a.user, b.user);
  f(a.password, b.password);
  f(a.proxyUser, b.proxyUser);
  f(a.proxyPassword, b.proxyPassword);
  f(a.clientCert, b.clientCert);
}
void InheritAll(Settings& s, const Settings& from) {
  EachSetting(s, from, [](auto& mine, const auto& theirs) {
    if (!mine && theirs) mine = theirs;
  });
}
}  // namespace

Settings ResolveAll(Handle* h) {
  // One lock of each handle up the chain, not one per setting: the
  // session and connection handles are shared by every thread's requests.
  Settings s;
  for (Handle* p = h; p; p = p->parent.get()) {
    MutexLock g(p->mu);
    InheritAll(s, p->settings);
  }
  if (!g_defaultsTouched.load()) return s;
  MutexLock g(g_defMu);
  InheritAll(s, g_defaults);
  return s;
}

void Overlay(Settings& under, const Settings& own) {
  // What own sets wins over what under holds: the same as own inheriting
  // from under, without a copy of own to inherit into.
  EachSetting(under, own, [](auto& mine, const auto& theirs) {
    if (theirs) mine = theirs;
  });
}

std::optional<std::string> ResolveString(Handle* h, std::optional<std::string> Settings::*m) {
  for (Handle* p = h; p; p = p->parent.get()) {
    MutexLock g(p->mu);
    if (p->settings.*m) return p->settings.*m;
  }
  if (!g_defaultsTouched.load()) return std::nullopt;
  MutexLock g(g_defMu);
  return g_defaults.*m;
}

ProxyConfig DefaultProxy() {
  if (!g_proxySet.load()) return ProxyConfig{};
  MutexLock g(g_defMu);
  return g_proxy;
}
void SetDefaultProxy(const ProxyConfig& c) {
  MutexLock g(g_defMu);
  g_proxySet.store(true);
  g_proxy = c;
}
DWORD MaxConnsPerServer() {
  MutexLock g(g_defMu);
  return g_maxConns;
}
void SetMaxConns(DWORD option, DWORD v) {
  {
    MutexLock g(g_defMu);
    if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER) g_maxConns = v;
    if (option == INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER) g_maxConns10 = v;
    if (option == INTERNET_OPTION_MAX_CONNS_PER_PROXY) g_maxConnsProxy = v;
  }
  if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER)
    EachLane([v](Lane& l) {
      l.mu.AssertHeld();  // commands run under their lane
      if (CURLM* m = LaneMulti(l)) curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, (long)v);
    });
}
DWORD GlobalConnectedState() { return g_connectedState.load(std::memory_order_relaxed); }
void SetGlobalConnectedState(DWORD s) { g_connectedState.store(s, std::memory_order_relaxed); }

}  // namespace kt7inet

using namespace kt7inet;

extern "C" KT7WININET_API void KT7WinInetSetTraceHook(KT7WININET_TRACE_HOOK hook) { g_trace = hook; }
