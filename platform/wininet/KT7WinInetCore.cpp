// The layer's small text helpers, its handle objects and the settings
// they inherit from their parents and from the process-wide defaults.
#include <cstdarg>
#include <cstdio>
#include <cstring>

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
// Never destroyed: requests may still read their settings on a worker
// thread of a caller while the process exits.
std::mutex& g_defMu = *new std::mutex;
Settings& g_defaults = *new Settings;
ProxyConfig& g_proxy = *new ProxyConfig;
DWORD g_maxConns = 0, g_maxConns10 = 0, g_maxConnsProxy = 0;
DWORD g_connectedState = INTERNET_STATE_CONNECTED;
}  // namespace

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
      l.mu.AssertHeld();  // commands run under their lane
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

}  // namespace kt7inet

using namespace kt7inet;

extern "C" KT7WININET_API void KT7WinInetSetTraceHook(KT7WININET_TRACE_HOOK hook) { g_trace = hook; }
