#include "ZEPSysCookie.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "KT7Ascii.h"
#include "KT7LocksInternal.h"
#include "KT7NeverDestroyed.h"
#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "QVNSysTrace.h"
#include "ZEPHttpCachesInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPMutex.h"
#include "ZEPSysCookieInternal.h"
#include "ZEPSysSimpleHashTable.h"
#include "ZEPSysUrlTools.h"

// ---- records ---------------------------------------------------------------

void ZEPHttpCookieDelete(ZEPHttpCookie* c, int flags) {
  if (!c) return;
  free(c->url);
  free(c->text);
  free(c->name);
  free(c->value);
  free(c->path);
  free(c->domain);
  c->url = c->text = c->name = c->value = c->path = c->domain = nullptr;
  if (flags & 1) free(c);
}

static bool SameText(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

int ZEPHttpCookieCompare(const void* a, const void* b) {
  auto* x = static_cast<const ZEPHttpCookie*>(a);
  auto* y = static_cast<const ZEPHttpCookie*>(b);
  if (!x || !y) return -1;
  if (!SameText(x->domain, y->domain)) return 0;
  if (x->pathLength != y->pathLength || !SameText(x->path, y->path)) return 0;
  if (x->nameLength != y->nameLength || !x->text || !y->text) return 0;
  // The text begins with the name.
  return memcmp(x->text, y->text, static_cast<size_t>(x->nameLength)) == 0 ? 1 : 0;
}

unsigned int ZEPHttpCookieDomainKey(const char* domain) {
  if (!domain) return 0;
  return ZEPHttpTextKey(domain, strlen(domain), domain[0] == '.' ? 1 : 0);
}

// ---- the store -------------------------------------------------------------

namespace {

const char kTraceName[] = "COOKIE";
const char kSetScope[] = "ZEPHttpCookie->ZEPSysSetCookie";
const char kGetScope[] = "ZEPHttpCookie->ZEPSysGetCookie";
const char kOsScope[] = "ZEPHttpCookie->ZEPSysGetOSCookie";
const char kAttrScope[] = "ZEPHttpCookie->GetCookieAttr";
const char kPropScope[] = "ZEPHttpCookie->GetCookiePropertie";
const char kDomainScope[] = "ZEPHttpCookie->IsValidDomain";

// The store's reader/writer lock (the threading library's), under a name
// of its own. The lock exists from load and is never destroyed: cookie
// calls may come from any thread until the process is gone. The checker
// sees the lock held through a pointer as another lock than this one, so
// the four forwarding calls are not looked into; their callers are.
class KT7_CAPABILITY("rwlock") StoreLock {
 public:
  void Lock() KT7_ACQUIRE() KT7_NO_THREAD_SAFETY_ANALYSIS { _Lock->WriteLock(); }
  void Unlock() KT7_RELEASE() KT7_NO_THREAD_SAFETY_ANALYSIS { _Lock->WriteUnlock(); }
  void LockShared() KT7_ACQUIRE_SHARED() KT7_NO_THREAD_SAFETY_ANALYSIS { _Lock->ReadLock(); }
  void UnlockShared() KT7_RELEASE_SHARED() KT7_NO_THREAD_SAFETY_ANALYSIS { _Lock->ReadUnlock(); }

 private:
  ZEPResourceLock* const _Lock = new ZEPResourceLock(1);
};
StoreLock g_lock;

// The table holds the records; the index lists the records of each domain
// key in insertion order, so that a look-up visits only the cookies of the
// domains it asks for.
struct Store {
  ZEPSysSimpleHashTable* const table KT7_PT_GUARDED_BY(g_lock);
  std::unordered_map<unsigned int, std::vector<ZEPHttpCookie*>> byKey KT7_GUARDED_BY(g_lock);
  // Set for good, under the write lock, before the first record goes in.
  // Until then a look-up (one per request of the socket drivers, from
  // every thread) has nothing to find and takes no lock.
  std::atomic<bool> used{false};
  Store() : table(new (std::nothrow) ZEPSysSimpleHashTable(53, ZEPHttpEntryHash, ZEPHttpCookieCompare)) {}
};

Store& S() {
  static kt7text::NeverDestroyed<Store> s;
  return *s;
}

struct KT7_SCOPED_CAPABILITY WriteLock {
  WriteLock() KT7_ACQUIRE(g_lock) { g_lock.Lock(); }
  ~WriteLock() KT7_RELEASE() { g_lock.Unlock(); }
};
struct KT7_SCOPED_CAPABILITY ReadLock {
  ReadLock() KT7_ACQUIRE_SHARED(g_lock) { g_lock.LockShared(); }
  ~ReadLock() KT7_RELEASE() { g_lock.UnlockShared(); }
};

// Under the write lock: takes out the record equal to `c` (or null).
ZEPHttpCookie* RemoveEqual(Store& s, const ZEPHttpCookie* c) KT7_REQUIRES(g_lock) {
  auto* old = static_cast<ZEPHttpCookie*>(s.table->Remove(c));
  if (!old) return nullptr;
  auto it = s.byKey.find(old->hash);
  if (it != s.byKey.end()) {
    auto& v = it->second;
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == old) {
        v.erase(v.begin() + static_cast<long>(i));
        break;
      }
    if (v.empty()) s.byKey.erase(it);
  }
  return old;
}

// Under the write lock: true when inserted.
bool InsertRecord(Store& s, ZEPHttpCookie* c) KT7_REQUIRES(g_lock) {
  try {
    s.used.store(true, std::memory_order_release);
    auto& v = s.byKey[c->hash];
    v.reserve(v.size() + 1);
    if (s.table->Insert(c) != 1) {
      if (v.empty()) s.byKey.erase(c->hash);
      return false;
    }
    v.push_back(c);
    return true;
  } catch (...) {
    return false;
  }
}

struct TraceHandle {
  QVNSysTrace* t = nullptr;
  TraceHandle() { QVNSysTraceCreate__(&t, kTraceName); }
  ~TraceHandle() { QVNSysTraceDestroy__(t); }
  // For the exits that destroy the trace themselves.
  QVNSysTrace* Release() {
    QVNSysTrace* r = t;
    t = nullptr;
    return r;
  }
};

inline bool StartsWith(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// `p` is lower-case already.
inline bool StartsWithI(const char* s, const char* p) {
  for (; *p; ++s, ++p)
    if (kt7text::LowerAscii(*s) != *p) return false;
  return true;
}

std::string Lower(std::string s) {
  kt7text::LowerAsciiInPlace(s);
  return s;
}

inline bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string TrimBlanks(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && Blank(s[a])) ++a;
  while (b > a && Blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// A URL as the trace may show it: no user information, no query or
// fragment (tickets and credentials travel there).
std::string TraceUrl(const char* url) {
  if (!url) return "null";
  std::string u(url);
  size_t cut = u.find_first_of("?#");
  bool query = cut != std::string::npos;
  if (query) u.resize(cut);
  size_t sep = u.find("://");
  size_t start = sep == std::string::npos ? 0 : sep + 3;
  size_t end = u.find('/', start);
  size_t at = u.rfind('@', end == std::string::npos ? u.size() : end);
  if (at != std::string::npos && at >= start) u.erase(start, at + 1 - start);
  if (query) u += "?...";
  return u;
}

// Host and path of a URL (the path without query or fragment; "/" when
// empty), cracked by the URL tools. False when the URL does not crack or
// has no host.
bool CrackHostPath(const std::string& url, std::string* host, std::string* path) {
  std::vector<char> hostBuf(url.size() + 2), pathBuf(url.size() + 2);
  URL_COMPONENTSA uc;
  memset(&uc, 0, sizeof uc);
  uc.dwStructSize = sizeof uc;
  uc.lpszHostName = hostBuf.data();
  uc.dwHostNameLength = static_cast<DWORD>(hostBuf.size());
  uc.lpszUrlPath = pathBuf.data();
  uc.dwUrlPathLength = static_cast<DWORD>(pathBuf.size());
  if (ZEPSysCrackUrl(url.c_str(), 0, 0, &uc) != S_OK) return false;
  host->assign(hostBuf.data());
  if (host->size() > 1 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  if (host->empty()) return false;
  path->assign(pathBuf.data());
  size_t q = path->find_first_of("?#");
  if (q != std::string::npos) path->resize(q);
  if (path->empty() || (*path)[0] != '/') path->insert(0, 1, '/');
  return true;
}

// Lower-cases the attribute names of a cookie line (the text from each ';'
// up to the next '=' or ';'); name, value and attribute values stay.
void LowerAttrNames(std::string& line) {
  size_t i = line.find(';');
  while (i != std::string::npos && i < line.size()) {
    size_t j = i + 1;
    while (j < line.size() && line[j] != '=' && line[j] != ';') {
      line[j] = kt7text::LowerAscii(line[j]);
      ++j;
    }
    i = line.find(';', j);
  }
}

char* Dup(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// One attribute of the lowered line.
struct Attr {
  std::string name;   // trimmed, lower case
  std::string value;  // trimmed; empty when none
  bool hasEquals;
  size_t valueStart;  // in the line, after the '=' (for the expiry date)
};

std::vector<Attr> SplitAttrs(const std::string& line, size_t from) {
  std::vector<Attr> out;
  size_t i = from;
  while (i != std::string::npos && i < line.size()) {
    size_t end = line.find(';', i + 1);
    std::string part = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    Attr a;
    size_t eq = part.find('=');
    a.hasEquals = eq != std::string::npos;
    a.name = TrimBlanks(a.hasEquals ? part.substr(0, eq) : part);
    a.value = a.hasEquals ? TrimBlanks(part.substr(eq + 1)) : std::string();
    a.valueStart = a.hasEquals ? i + 1 + eq + 1 : std::string::npos;
    out.push_back(std::move(a));
    i = end;
  }
  return out;
}

const Attr* FindAttr(const std::vector<Attr>& attrs, const char* name) {
  for (const auto& a : attrs)
    if (a.hasEquals && a.name == name && !a.value.empty()) return &a;
  return nullptr;
}

bool FlagWord(const std::vector<Attr>& attrs, const char* word) {
  for (const auto& a : attrs)
    if (!a.hasEquals && Lower(a.name).find(word) != std::string::npos) return true;
  return false;
}

// Host inside the domain attribute's domain. A domain without an inner dot
// (a top-level name) is accepted only for that very host.
bool IsValidDomain(const std::string& host, const std::string& attr) {
  std::string d = Lower(attr[0] == '.' ? attr.substr(1) : attr);
  std::string h = Lower(host);
  if (d.empty()) return false;
  if (h == d) return true;
  size_t dot = d.find('.');
  if (dot == std::string::npos || dot == 0 || dot == d.size() - 1) return false;
  return h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.';
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Digits(const char* p, int n) {
  for (int i = 0; i < n; ++i)
    if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

int Num(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n && isdigit(static_cast<unsigned char>(p[i])); ++i) v = v * 10 + (p[i] - '0');
  return v;
}

}  // namespace

bool ZEPHttpCookieParseExpiry(const char* text, int64_t* when) {
  if (!text) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '"') ++p;
  size_t n = strlen(p);
  if (n < 28) return false;
  // The weekday, then commas and blanks.
  p += 3;
  while (isalpha(static_cast<unsigned char>(*p))) ++p;
  while (*p == ',' || *p == ' ') ++p;
  if (strlen(p) < 20) return false;
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (strncmp(p + 3, kMonths + 3 * m, 3) == 0) month = m;
  if (month < 0 || !Digits(p, 1) || !Digits(p + 7, 4) || !Digits(p + 12, 1) || !Digits(p + 15, 1) || !Digits(p + 18, 1))
    return false;
  int day = Num(p, 2), year = Num(p + 7, 4), hour = Num(p + 12, 2), minute = Num(p + 15, 2), second = Num(p + 18, 2);
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  *when = DaysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
          minute * 60 + second;
  return true;
}

// ---- setting ---------------------------------------------------------------

namespace {

// One cookie line, parsed into a record. Returns 0, or the failure with
// which the call ends; *skip is set for a cookie that is silently left out.
HRESULT BuildRecord(QVNSysTrace* trace, const std::string& url, bool secureUrl, const std::string& line,
                    ZEPHttpCookie** out, bool* skip, bool* remove) {
  *out = nullptr;
  *skip = false;
  *remove = false;
  std::string lowered = line;
  LowerAttrNames(lowered);

  // Name and value: the pair before the first ';'.
  size_t semi = lowered.find(';');
  std::string pair = lowered.substr(0, semi);
  size_t eq = pair.find('=');
  std::string name = eq == std::string::npos ? std::string() : TrimBlanks(pair.substr(0, eq));
  if (eq == std::string::npos || name.empty()) {
    ReturnHR(0, trace, kAttrScope, "No =", E_FAIL);
    return E_FAIL;
  }
  std::string value = TrimBlanks(pair.substr(eq + 1));
  while (!value.empty() && (value.back() == ';' || Blank(value.back()))) value.pop_back();

  std::vector<Attr> attrs = SplitAttrs(lowered, semi);
  const Attr* pathAttr = FindAttr(attrs, "path");
  const Attr* domainAttr = FindAttr(attrs, "domain");
  const Attr* versionAttr = FindAttr(attrs, "version");
  int version = 1;
  if (versionAttr) {
    if (versionAttr->value.size() > 7) return ReturnHR(0, trace, kAttrScope, "GetCookieAttr version", 0);
    version = Num(versionAttr->value.c_str(), 7);
  }
  std::string path;
  if (pathAttr) {
    path = pathAttr->value;
    if (path.back() != '/') path += '/';
  }

  // URL of the record.
  std::string recordUrl;
  size_t sep = url.find("://");
  if (pathAttr) {
    size_t slash = url.find('/', sep + 3);
    std::string origin = slash == std::string::npos ? url : url.substr(0, slash);
    recordUrl = origin + (path[0] == '/' ? "" : "/") + path;
  } else {
    recordUrl = url;
  }

  // Domain.
  std::string host, urlPath;
  std::string crackMe = recordUrl;
  if (crackMe.back() != '/') crackMe += '/';
  bool cracked = CrackHostPath(crackMe, &host, &urlPath);
  std::string domain;
  if (domainAttr) {
    std::string reqHost, ignored;
    std::string u = url;
    if (u.back() != '/') u += '/';
    if (!CrackHostPath(u, &reqHost, &ignored) || !IsValidDomain(reqHost, domainAttr->value)) {
      if (trace)
        trace->Warning("[%08u]\t%s (cookie <%s> refused for domain <%s>)", 0u, kDomainScope, name.c_str(),
                       domainAttr->value.c_str());
      *skip = true;
      return S_OK;
    }
    domain = Lower(domainAttr->value);
  } else {
    if (!cracked) return ReturnHR(0, trace, kSetScope, "ZEPSysCrackUrl", E_FAIL);
    domain = Lower(host);
  }

  // Path without attribute: the record URL's directory.
  if (!pathAttr) {
    size_t hostEnd = recordUrl.find_first_of("/?#", sep + 3);
    if (hostEnd == std::string::npos || recordUrl[hostEnd] != '/') {
      path.assign(1, '/');
    } else {
      size_t q = recordUrl.find_first_of("?#", hostEnd);
      std::string p = recordUrl.substr(hostEnd, q == std::string::npos ? std::string::npos : q - hostEnd);
      path = p.substr(0, p.rfind('/') + 1);
    }
  }

  bool secure = FlagWord(attrs, "secure");
  bool httpOnly = FlagWord(attrs, "httponly");
  if (secure && !secureUrl)
    return ReturnHR(0, trace, kPropScope, "Trying to insert secure cookie on non secured URL", E_FAIL);

  // Removal: no value, an expiry date in the past, or the word "delete".
  *remove = value.empty() || FlagWord(attrs, "delete");
  for (const auto& a : attrs) {
    if (!a.hasEquals || a.name != "expires") continue;
    int64_t when;
    if (ZEPHttpCookieParseExpiry(lowered.c_str() + a.valueStart, &when)) {
      if (when < static_cast<int64_t>(time(nullptr))) *remove = true;
    } else if (trace) {
      trace->Warning("[%08u]\t%s (cookie <%s>: expiry date not understood, ignored)", 0u, kAttrScope, name.c_str());
    }
    break;
  }

  auto* c = static_cast<ZEPHttpCookie*>(calloc(1, sizeof(ZEPHttpCookie)));
  if (!c) return ReturnOUTOFMEMORY(0, trace, kSetScope, "ZEPHttpCookie");
  c->version = version;
  c->url = Dup(recordUrl);
  c->text = Dup(lowered.substr(lowered.find_first_not_of(" \t")));
  c->name = Dup(name);
  c->value = value.empty() ? nullptr : Dup(value);
  c->path = Dup(path);
  c->domain = Dup(domain);
  if (!c->url || !c->text || !c->name || (!value.empty() && !c->value) || !c->path || !c->domain) {
    ZEPHttpCookieDelete(c, 1);
    return ReturnOUTOFMEMORY(0, trace, kSetScope, "ZEPHttpCookie texts");
  }
  c->nameLength = static_cast<int>(name.size());
  c->valueLength = static_cast<int>(value.size());
  c->pathLength = static_cast<int>(path.size());
  c->domainLength = static_cast<int>(domain.size());
  c->secure = secure;
  c->httpOnly = httpOnly;
  c->hash = ZEPHttpCookieDomainKey(c->domain);
  *out = c;
  return S_OK;
}

// The cookie line starting at `pos`: up to the next CRLF (or LF) or the end;
// a "Set-Cookie:" or "Cookie:" header name at its start is dropped.
std::string NextLine(const std::string& text, size_t* pos) {
  size_t start = *pos;
  size_t end = text.find('\n', start);
  size_t next = end == std::string::npos ? text.size() : end + 1;
  if (end == std::string::npos) end = text.size();
  if (end > start && text[end - 1] == '\r') --end;
  *pos = next;
  std::string line = text.substr(start, end - start);
  size_t lead = line.find_first_not_of(" \t");
  if (lead == std::string::npos) return std::string();
  const char* p = line.c_str() + lead;
  size_t skip = 0;
  if (StartsWithI(p, "set-cookie:"))
    skip = 11;
  else if (StartsWithI(p, "cookie:"))
    skip = 7;
  if (skip) {
    lead += skip;
    while (lead < line.size() && Blank(line[lead])) ++lead;
  }
  return line.substr(lead);
}

}  // namespace

HRESULT ZEPSysSetCookie(const char* url, const char* text, int flags) {
  if (ZEPSysCookieHubIsOn()) return S_OK;
  TraceHandle th;
  QVNSysTrace* trace = th.t;
  ZEPSysCookieToolsInitOnce(trace);
  if (trace)
    trace->Info("[%08u]\t%s (url=<%s> text=<%s> length=%zu flags=0x%x)", 0u, kSetScope, TraceUrl(url).c_str(),
                text ? "given" : "null", text ? strlen(text) : 0u, static_cast<unsigned>(flags));
  if (!url || !text) return ReturnHR(0, th.Release(), kSetScope, "INVALIDARG", E_INVALIDARG, true);
  std::string u(url);
  bool secureUrl = StartsWith(u, "https://") || StartsWith(u, "wss://");
  if (!secureUrl && !StartsWith(u, "http://") && !StartsWith(u, "ws://"))
    return ReturnHR(0, th.Release(), kSetScope, "No Protocol", E_FAIL, true);

  static std::once_flag importOnce;
  std::call_once(importOnce, [&] { QVNSysInsertCookieFromIECache(nullptr, url + u.find("://") + 3); });

  if (!(flags & (ZEPSYS_COOKIE_NO_WININET | ZEPSYS_COOKIE_NO_PROTECTION)) && strstr(text, "CASTGC=") &&
      ZEPSysCookieTicketIsProtected(url)) {
    if (trace) trace->Info("\tZEPSysSetCookie Protected");
    return S_OK;
  }

  Store& s = S();
  if (!s.table) return ReturnOUTOFMEMORY(0, th.Release(), kSetScope, "ZEPHttpCookieTable", true);
  std::string all(text);
  bool lastInsertFailed = false;
  size_t pos = 0;
  while (pos < all.size()) {
    std::string line = NextLine(all, &pos);
    if (line.empty()) continue;
    ZEPHttpCookie* rec = nullptr;
    bool skip = false, remove = false;
    HRESULT hr = BuildRecord(trace, u, secureUrl, line, &rec, &skip, &remove);
    if (FAILED(hr)) return ReturnHR(0, th.Release(), kSetScope, "GetCookieAttr", hr, true);
    if (skip) continue;
    WriteLock lock;
    if (ZEPHttpCookie* old = RemoveEqual(s, rec)) {
      if (trace)
        trace->Info("[%08u]\t%s (deleted <%s> domain=<%s> path=<%s>)", 0u, kSetScope, old->name, old->domain,
                    old->path);
      ZEPHttpCookieDelete(old, 1);
    }
    if (trace)
      trace->Info("[%08u]\t%s (%s <%s> value length=%d domain=<%s> path=<%s> secure=%d httponly=%d)", 0u, kSetScope,
                  remove ? "removed" : "stored", rec->name, rec->valueLength, rec->domain, rec->path, rec->secure,
                  rec->httpOnly);
    std::string recordUrl = rec->url;
    bool httpOnly = rec->httpOnly;
    if (remove) {
      ZEPHttpCookieDelete(rec, 1);
    } else {
      lastInsertFailed = !InsertRecord(s, rec);
      if (lastInsertFailed) ZEPHttpCookieDelete(rec, 1);
    }
    if (!(flags & ZEPSYS_COOKIE_NO_WININET)) {
      if (!httpOnly && !(flags & ZEPSYS_COOKIE_HTTPONLY))
        InternetSetCookieA(recordUrl.c_str(), nullptr, line.c_str());
      else
        InternetSetCookieExA(recordUrl.c_str(), nullptr, line.c_str(), INTERNET_COOKIE_HTTPONLY, 0);
    }
  }
  if (lastInsertFailed) return ReturnHR(0, th.Release(), kSetScope, "End", E_FAIL, true);
  if (trace) trace->Info("\tZEPSysSetCookie OK");
  return S_OK;
}

// ---- looking up ------------------------------------------------------------

namespace {

// The copy-in of the layer's cookies for one URL prefix (ZEPSysGetOSCookie);
// *answered tells whether the layer had any cookie for it.
HRESULT CopyInPrefix(const char* prefix, unsigned long flags, bool* answered);

// The last URL (without query or fragment, as the copy-in cuts it) for
// which every prefix found nothing in the layer's jar on this thread, and
// the jar's change count read before those look-ups. While the count stays
// the same the jar holds no cookie that was not there then (one that
// expired meanwhile can only have left), so the look-ups would find nothing
// again: a client sending request after request to the same URL asks once.
struct EmptyCopyIn {
  ULONGLONG generation = 0;
  std::string base;
};
thread_local EmptyCopyIn t_emptyCopyIn;

// CrackHostPath for the look-ups: the host and path of the URL split last
// on this thread are kept (the split depends on the URL alone), so that a
// client sending request after request to one URL splits it once.
bool CrackHostPathForLookUp(const std::string& url, std::string* host, std::string* path) {
  struct Split {
    std::string url, host, path;
  };
  thread_local Split last;
  if (!last.url.empty() && last.url == url) {
    *host = last.host;
    *path = last.path;
    return true;
  }
  if (!CrackHostPath(url, host, path)) return false;
  last.url = url;
  last.host = *host;
  last.path = *path;
  return true;
}

}  // namespace

HRESULT ZEPSysGetOSCookie(const char* prefix, unsigned long flags) {
  bool answered = false;
  return CopyInPrefix(prefix, flags, &answered);
}

namespace {

HRESULT CopyInPrefix(const char* prefix, unsigned long flags, bool* answered) {
  TraceHandle th;
  QVNSysTrace* trace = th.t;
  std::string p(prefix ? prefix : "");
  if (p.empty() || p.back() != '/') p += '/';
  // The URL is made fit for the trace only when someone reads it.
  if (trace && trace->IsListened()) trace->Info("[%08u]\t%s (%s)", 0u, kOsScope, TraceUrl(p.c_str()).c_str());
  std::vector<char> buf;
  DWORD size = 1024;
  bool ok = false;
  for (int guard = 0; guard < 4096; ++guard) {
    try {
      buf.assign(size + 1, 0);
    } catch (...) {
      return ReturnOUTOFMEMORY(0, th.Release(), kOsScope, "lpszData", true);
    }
    DWORD len = size;
    if (InternetGetCookieExA(p.c_str(), nullptr, buf.data(), &len, INTERNET_COOKIE_HTTPONLY, nullptr)) {
      ok = true;
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    size = (len > size + 1024 ? len : size + 1024);
  }
  if (!ok) return S_OK;
  *answered = true;
  std::string jar(buf.data());
  size_t i = 0;
  while (i < jar.size()) {
    while (i < jar.size() && (jar[i] == ';' || Blank(jar[i]))) ++i;
    size_t end = jar.find(';', i);
    std::string pair = TrimBlanks(jar.substr(i, end == std::string::npos ? std::string::npos : end - i));
    i = end == std::string::npos ? jar.size() : end + 1;
    size_t eq = pair.find('=');
    if (pair.empty() || eq == std::string::npos || eq == 0) continue;
    std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    char* found = nullptr;
    HRESULT hr =
        ZEPSysGetCookie(prefix, name.c_str(), &found,
                        (flags & ~static_cast<unsigned long>(ZEPSYS_COOKIE_HEADER | ZEPSYS_COOKIE_ONE_PER_LINE)) |
                            ZEPSYS_COOKIE_NO_COPY_IN);
    bool known = hr == S_OK && found && strstr(found, value.c_str());
    free(found);
    if (!known) ZEPSysSetCookie(p.c_str(), pair.c_str(), ZEPSYS_COOKIE_NO_WININET | ZEPSYS_COOKIE_NO_PROTECTION);
  }
  return S_OK;
}

}  // namespace

HRESULT ZEPSysGetCookie(const char* url, const char* name, char** out, unsigned long flags) {
  TraceHandle th;
  QVNSysTrace* trace = th.t;
  if (trace && trace->IsListened())
    trace->Info("[%08u]\t%s (url=<%s> name=<%s> flags=0x%lx)", 0u, kGetScope, TraceUrl(url).c_str(),
                name ? name : "null", flags);
  if (!url || !out) return ReturnHR(0, th.Release(), kGetScope, "INVALIDARG", E_INVALIDARG, true);
  *out = nullptr;
  if (ZEPSysCookieHubIsOn()) return ZEPSysCookieHubGet(url, name, out, flags);
  ZEPSysCookieToolsInitOnce(trace);

  std::string u(url);
  // The URL without query or fragment, for the copy-in and the look-up.
  const size_t cut = strcspn(url, "?#");
  if (!(flags & ZEPSYS_COOKIE_NO_COPY_IN)) {
    if (u.size() < 8) {
      if (trace) trace->Warning("[%08u]\t%s (No a valid URL)", 0u, kGetScope);
      return ReturnHR(0, th.Release(), kGetScope, "ZEPSysGetOSCookieFromRoot", E_FAIL, true);
    }
    // A jar that never held a cookie has none to give; nor has one that
    // has not changed since it had none for this URL. The count is read
    // before the look-ups: a cookie stored while they run changes it. A
    // listened trace gets the copy-in's lines as always, so the look-ups
    // are skipped only when nobody reads them.
    const bool heard = trace && trace->IsListened();
    const ULONGLONG generation = KT7InternetCookieJarGeneration();
    EmptyCopyIn& last = t_emptyCopyIn;
    // Prefixes of the URL (scheme and host, then each longer path), without
    // query or fragment, shortest first.
    std::string base;
    if (generation != 0 || heard) {
      base.assign(u, 0, cut);
      if (base.back() != '/') base += '/';
    }
    if (heard || (generation != 0 && (generation != last.generation || base != last.base))) {
      bool answered = false;
      for (size_t i = 8; i < base.size(); ++i) {
        if (base[i] != '/') continue;
        if (FAILED(CopyInPrefix(base.substr(0, i).c_str(), flags, &answered)))
          return ReturnHR(0, th.Release(), kGetScope, "ZEPSysGetOSCookieFromRoot", E_FAIL, true);
      }
      if (!answered) {
        last.generation = generation;
        last.base = base;
      }
    }
  }

  std::string host, path;
  std::string crackMe(u, 0, cut);
  crackMe += '/';
  if (!CrackHostPathForLookUp(crackMe, &host, &path))
    return ReturnHR(0, th.Release(), kGetScope, "ZEPSysCrackUrl", E_FAIL, true);
  // The path of the URL read as a directory, so that a cookie of /app/ is
  // sent to /app and /app/x but not to /apple.
  if (path.back() != '/') path += '/';
  host = Lower(host);
  bool secureUrl = StartsWith(u, "https://") || StartsWith(u, "wss://");

  std::string result;
  int taken = 0;
  if (S().used.load(std::memory_order_acquire)) {
    // Domain suffixes, shortest first: com, example.com, a.example.com.
    std::vector<std::string> suffixes;
    for (size_t i = host.size(); i-- > 0;)
      if (host[i] == '.') suffixes.push_back(host.substr(i + 1));
    suffixes.push_back(host);

    ReadLock lock;
    Store& s = S();
    for (const auto& suffix : suffixes) {
      if (suffix.empty()) continue;
      auto it = s.byKey.find(ZEPHttpCookieDomainKey(suffix.c_str()));
      if (it == s.byKey.end()) continue;
      for (ZEPHttpCookie* c : it->second) {
        // Records of another domain that share the key are not candidates.
        const char* d = c->domain[0] == '.' ? c->domain + 1 : c->domain;
        if (suffix != d) continue;
        if (c->secure && !secureUrl) continue;
        if (strncmp(path.c_str(), c->path, static_cast<size_t>(c->pathLength)) != 0) continue;
        if (name && strcmp(name, c->name) != 0) continue;
        if (taken == 0)
          result += (flags & ZEPSYS_COOKIE_HEADER) ? "Cookie: " : "";
        else
          result += (flags & ZEPSYS_COOKIE_ONE_PER_LINE) ? "\r\nCookie: " : "; ";
        result += c->name;
        result += '=';
        if (c->value) result += c->value;
        if (!(flags & ZEPSYS_COOKIE_HEADER)) {
          result += "; Path=";
          result += c->path;
        }
        ++taken;
      }
    }
  }
  if (taken == 0) {
    if (trace) trace->Info("[%08u]\t%s (nothing for <%s>)", 0u, kGetScope, host.c_str());
    return ReturnHR(0, th.Release(), kGetScope, "End", static_cast<LONG>(0x80070103u), true);
  }
  if (flags) result += "\r\n";
  *out = Dup(result);
  if (!*out) return ReturnOUTOFMEMORY(0, th.Release(), kGetScope, "oCookie", true);
  if (trace) trace->Info("[%08u]\t%s (%d cookies, length %zu)", 0u, kGetScope, taken, result.size());
  return S_OK;
}

// ---- listing and clearing --------------------------------------------------

HRESULT ZEPSysListCookies() {
  if (ZEPSysCookieHubIsOn()) return S_OK;
  TraceHandle th;
  QVNSysTrace* trace = th.t;
  WriteLock lock;
  Store& s = S();
  if (!s.table) return S_OK;
  int n = s.table->Size();
  if (trace) trace->Info("[%08u]\tZEPHttpCookie->ZEPSysListCookies (%d cookies)", 0u, n);
  for (int i = 0; i < n; ++i) {
    auto* c = static_cast<ZEPHttpCookie*>(s.table->Get(i));
    if (!c || !trace) continue;
    trace->Info("\tCookie <%s>", c->name);
    trace->Info("\t\tProperties: path=<%s>, Secure=<%s>, HttpOnly=<%s>, Domain=<%s>", c->path,
                c->secure ? "true" : "false", "none", c->domain);
  }
  return S_OK;
}

HRESULT ZEPSysBurnCookies() {
  if (ZEPSysCookieHubIsOn()) return ZEPSysCookieHubBurn();
  TraceHandle th;
  QVNSysTrace* trace = th.t;
  {
    WriteLock lock;
    Store& s = S();
    if (s.table) {
      int n = s.table->Size();
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<ZEPHttpCookie*>(s.table->Get(i));
        if (!c) continue;
        if (trace) trace->Info("[%08u]\tZEPHttpCookie->ZEPSysBurnCookies (<%s>)", 0u, c->name);
        ZEPHttpCookieDelete(c, 1);
      }
      s.table->RemoveAll();
      s.byKey.clear();
    }
  }
  ZEPSysCookieCloseWinInetHandles();
  return S_OK;
}

// ---- the WinInet cookie cache ----------------------------------------------

namespace {

// One entry of the cache as text, or empty.
std::string ReadCacheEntry(const std::u16string& entryName) {
  DWORD size = 0;
  if (RetrieveUrlCacheEntryStreamW(entryName.c_str(), nullptr, &size, FALSE, 0) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < sizeof(INTERNET_CACHE_ENTRY_INFOW))
    return std::string();
  std::vector<char> infoBuf(size);
  auto* info = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOW*>(infoBuf.data());
  HANDLE stream = RetrieveUrlCacheEntryStreamW(entryName.c_str(), info, &size, FALSE, 0);
  if (!stream) return std::string();
  std::string content;
  DWORD want = info->dwSizeLow;
  if (want) {
    content.resize(want);
    DWORD got = want;
    if (!ReadUrlCacheEntryStream(stream, 0, content.data(), &got, 0)) got = 0;
    content.resize(got);
  }
  UnlockUrlCacheEntryStream(stream, 0);
  return content;
}

bool ReadLine(const std::string& s, size_t* pos, std::string* line) {
  size_t e = s.find('\n', *pos);
  if (e == std::string::npos) return false;
  *line = s.substr(*pos, e - *pos);
  *pos = e + 1;
  return true;
}

// Parses the records of one entry onto `out`; false when a record ended
// early (the import stops there).
bool ParseCacheRecords(const std::string& s, std::vector<ZEPHttpCookie*>* out) {
  size_t pos = 0;
  while (pos < s.size()) {
    std::string name, value, where, numbers[5], star;
    if (!ReadLine(s, &pos, &name) || !ReadLine(s, &pos, &value) || !ReadLine(s, &pos, &where)) return false;
    for (auto& n : numbers)
      if (!ReadLine(s, &pos, &n)) return false;
    if (!ReadLine(s, &pos, &star) || star != "*") return false;
    char* endp = nullptr;
    unsigned long cookieFlags = strtoul(numbers[0].c_str(), &endp, 10);
    if (endp == numbers[0].c_str()) return false;
    size_t slash = where.find('/');
    std::string domain = Lower(where.substr(0, slash));
    std::string path = slash == std::string::npos ? "/" : where.substr(slash);
    if (path.back() != '/') path += '/';
    if (name.empty() || domain.empty()) continue;
    auto* c = static_cast<ZEPHttpCookie*>(calloc(1, sizeof(ZEPHttpCookie)));
    if (!c) return false;
    c->version = 1;
    c->text = Dup(name + "=" + value);
    c->name = Dup(name);
    c->value = value.empty() ? nullptr : Dup(value);
    c->path = Dup(path);
    c->domain = Dup(domain);
    if (!c->text || !c->name || (!value.empty() && !c->value) || !c->path || !c->domain) {
      ZEPHttpCookieDelete(c, 1);
      return false;
    }
    c->nameLength = static_cast<int>(name.size());
    c->valueLength = static_cast<int>(value.size());
    c->pathLength = static_cast<int>(path.size());
    c->domainLength = static_cast<int>(domain.size());
    c->secure = (cookieFlags & 1) ? 1 : 0;
    c->hash = ZEPHttpCookieDomainKey(c->domain);
    out->push_back(c);
  }
  return true;
}

}  // namespace

HRESULT QVNSysInsertCookieFromIECache(void*, const char* hostAndPath) {
  if (!hostAndPath) return E_INVALIDARG;
  std::string s(hostAndPath);
  s = s.substr(0, s.find('?'));
  HRESULT hr = E_FAIL;
  size_t colon = s.find(':');
  if (colon != std::string::npos) {
    size_t slash = s.find('/');
    if (slash == std::string::npos || slash < colon) return E_FAIL;
    s.erase(colon, slash - colon);
    hr = S_OK;
  }
  WCHAR user[257] = {0};
  DWORD userLen = 256;
  if (!GetUserNameW(user, &userLen)) user[0] = 0;
  std::u16string prefixName = u"cookie:";
  prefixName += user;
  prefixName += u"@";

  std::vector<ZEPHttpCookie*> records;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '/') continue;
    std::u16string entry = prefixName;
    for (size_t k = 0; k <= i; ++k) entry += static_cast<char16_t>(static_cast<unsigned char>(s[k]));
    kt7text::LowerAsciiInPlace(entry);
    std::string content = ReadCacheEntry(entry);
    if (!content.empty() && !ParseCacheRecords(content, &records)) break;
  }
  if (!records.empty()) {
    TraceHandle th;
    WriteLock lock;
    Store& st = S();
    for (ZEPHttpCookie* c : records) {
      if (!st.table) {
        ZEPHttpCookieDelete(c, 1);
        continue;
      }
      if (ZEPHttpCookie* old = RemoveEqual(st, c)) ZEPHttpCookieDelete(old, 1);
      if (th.t)
        th.t->Info("[%08u]\tZEPHttpCookie->QVNSysInsertCookieFromIECache (<%s> domain=<%s> path=<%s>)", 0u, c->name,
                   c->domain, c->path);
      if (!InsertRecord(st, c)) ZEPHttpCookieDelete(c, 1);
    }
  }
  return hr;
}
