// The layer's process-wide cookie jar (RFC 6265 storage model).
//
// Cookies are keyed by name, domain and path; a cookie set without a Domain
// attribute belongs to its host alone, one with a Domain attribute to that
// domain and its sub-domains (only when the setting host lies inside it).
// A URL without a host never sets or receives cookies. HttpOnly cookies are
// sent on requests and handed to callers that ask with
// INTERNET_COOKIE_HTTPONLY; Secure ones go only to https and wss URLs.
#include <atomic>
#include <cstring>
#include <ctime>

#include "KT7Ascii.h"
#include "KT7HeaderLines.h"
#include "KT7NeverDestroyed.h"
#include "KT7WinInetInternal.h"

using namespace kt7inet;

namespace {

// One jar entry. Name, domain and path together identify it: SetCookieLine erases an entry with
// the same three before adding a new one, so the jar holds no duplicates.
struct Cookie {
  std::string name, value, domain, path;
  // hostOnly demands an exact host match in FindCookies; when it is false, sub-domains match too.
  // expiry counts only while persistent is set; otherwise the cookie lasts until
  // CookiesEndSession.
  bool hostOnly = true, secure = false, httpOnly = false, persistent = false;
  time_t expiry = 0;
  // Position in creation order, taken from CookieJar::order. 0 means not yet numbered, which
  // SetCookieLine relies on to tell a new cookie from a replacement.
  uint64_t created = 0;
};

// The engine thread stores cookies from answers until the process ends:
// the jar is never destroyed, so no exit-time destructor races it.
struct CookieJar {
  Mutex mu;
  std::vector<Cookie> cookies KT7_GUARDED_BY(mu);
  uint64_t order KT7_GUARDED_BY(mu) = 0;  // of the last cookie made
  // Set for good with the first cookie stored: until then a look-up (one
  // per request sent) answers nothing without taking the jar's lock.
  std::atomic<bool> used{false};
  // Raised under the lock with every change of what the jar holds; 0 until
  // the first cookie is stored. A caller that copies the jar's cookies out
  // tells from it, without a look-up, that there is nothing new to copy.
  std::atomic<uint64_t> generation{0};
  void Changed() KT7_REQUIRES(mu) { generation.fetch_add(1, std::memory_order_release); }
};
CookieJar& Jar() {
  static kt7text::NeverDestroyed<CookieJar> j;
  return *j;
}

struct Url {
  std::string scheme, host, path;
  bool ok = false;
};

// Splits a URL into lower-case scheme, lower-case host and path. ok stays false without "://",
// with an empty scheme or with an empty host, and callers must check it before using the rest.
Url ParseUrl(const std::string& url) {
  Url u;
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return u;
  u.scheme = Lower(url.substr(0, sep));
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Everything up to the last '@' is user information. Searching from the right keeps an '@'
  // inside a password from being taken for the start of the host.
  size_t at = auth.rfind('@');
  if (at != std::string::npos) auth = auth.substr(at + 1);
  std::string host;
  // An IPv6 literal loses its brackets but keeps its colons. A host outside brackets is cut at its
  // first colon, the port, so a colon left in the host marks an IPv6 address for IsIp.
  if (!auth.empty() && auth[0] == '[') {
    size_t rb = auth.find(']');
    for (size_t i = 1; i < auth.size() && i != rb; ++i) host += auth[i];
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  u.host = Lower(host);
  while (!u.host.empty() && u.host.back() == '.') u.host.pop_back();
  std::string rest = end == std::string::npos ? "" : url.substr(end);
  size_t q = rest.find_first_of("?#");
  u.path = rest.substr(0, q);
  if (u.path.empty() || u.path[0] != '/') u.path.assign(1, '/');
  u.ok = !u.host.empty();
  return u;
}

bool IsIp(const std::string& h) {
  if (h.find(':') != std::string::npos) return true;
  return !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
}

bool DomainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  if (IsIp(host)) return false;
  // The suffix must start at a label boundary: for domain "example.com", "a.example.com" has a dot
  // just before it and matches, while "badexample.com" has a 'd' there and does not.
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool PathMatch(const std::string& reqPath, const std::string& cookiePath) {
  if (reqPath == cookiePath) return true;
  if (reqPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
  // The request path is now known to be longer than the cookie path, so the index is in range.
  // Cookie path "/docs" covers "/docs/x" but not "/docsearch". Stored paths begin with '/', so
  // back() has a character to read.
  return cookiePath.back() == '/' || reqPath[cookiePath.size()] == '/';
}

// The path for a cookie that names none: the request path up to, but not including, its last
// slash. "/a/b" gives "/a", "/a/" gives "/a", and "/a" gives "/".
std::string DefaultPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/";
  size_t last = path.rfind('/');
  return last == 0 ? "/" : path.substr(0, last);
}

// The cookie date of RFC 6265 section 5.1.1; false when it does not parse.
bool ParseCookieDate(const std::string& s, time_t* out) {
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  int hour = -1, minute = -1, second = -1, day = -1, month = -1, year = -1;
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : s) {
    // The colon (0x3A) is left out of the delimiters so that "08:49:37" stays one token, while '-'
    // is among them, so "06-Nov-94" splits into three.
    bool delim = c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                 (c >= 0x7B && c <= 0x7E);
    if (delim) {
      if (!cur.empty()) tokens.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) tokens.push_back(cur);
  // Each token fills the first field still unset whose form it fits, so the order of the parts
  // hardly matters. In "Sun, 06 Nov 1994 08:49:37 GMT", "Sun" and "GMT" fit none and are dropped.
  for (auto& t : tokens) {
    int a, b, c;
    if (hour < 0 && sscanf(t.c_str(), "%2d:%2d:%2d", &a, &b, &c) == 3) {
      hour = a;
      minute = b;
      second = c;
      continue;
    }
    // Tested before the year, so the first number of one or two digits is the day and a later one,
    // as in "06-Nov-94", can be the year.
    if (day < 0 && isdigit((unsigned char)t[0]) && t.size() <= 2) {
      day = atoi(t.c_str());
      continue;
    }
    if (month < 0 && t.size() >= 3) {
      std::string m = Lower(t.substr(0, 3));
      bool found = false;
      for (int i = 0; i < 12; ++i)
        if (m == months[i]) {
          month = i;
          found = true;
        }
      if (found) continue;
    }
    if (year < 0 && isdigit((unsigned char)t[0]) && t.size() >= 2 && t.size() <= 4) {
      year = atoi(t.c_str());
      continue;
    }
  }
  // Two-digit years: 94 becomes 1994 and 37 becomes 2037. Fields never found are still -1 and fail
  // the range check below.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > 31 || month < 0 || year < 1601 || hour < 0 || hour > 23 || minute > 59 || second > 59)
    return false;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *out = timegm(&tm);
  return true;
}

enum class SetResult { Stored, Removed, Rejected, HttpOnlyRefused };

// Parses one Set-Cookie style line and applies it to the jar. fromHttp says whether the caller may
// create or replace HttpOnly cookies. All parsing is done before the lock is taken.
SetResult SetCookieLine(const std::string& url, const std::string& line, bool fromHttp) {
  Url u = ParseUrl(url);
  if (!u.ok) return SetResult::Rejected;
  // Without a semicolon this is npos: the pair is then the whole line and the attribute loop does
  // not run.
  size_t semi = line.find(';');
  std::string pair = line.substr(0, semi);
  // Only the first '=' separates name from value, so "a=b=c" stores the value "b=c".
  size_t eq = pair.find('=');
  if (eq == std::string::npos) return SetResult::Rejected;
  Cookie c;
  c.name = Trim(pair.substr(0, eq));
  c.value = Trim(pair.substr(eq + 1));
  if (c.name.empty()) return SetResult::Rejected;
  std::string domainAttr, pathAttr;
  bool haveMaxAge = false, haveExpires = false;
  long long maxAge = 0;
  time_t expires = 0;
  size_t pos = semi;
  // Walks the attributes from one semicolon to the next. Unknown ones are ignored, and when one is
  // repeated the last usable value wins.
  while (pos != std::string::npos) {
    size_t next = line.find(';', pos + 1);
    std::string av = line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    size_t e = av.find('=');
    std::string key = Lower(Trim(av.substr(0, e)));
    std::string val = e == std::string::npos ? "" : Trim(av.substr(e + 1));
    if (key == "expires") {
      time_t t;
      if (ParseCookieDate(val, &t)) {
        haveExpires = true;
        expires = t;
      }
    } else if (key == "max-age") {
      if (!val.empty() && (isdigit((unsigned char)val[0]) || val[0] == '-')) {
        haveMaxAge = true;
        maxAge = atoll(val.c_str());
      }
    } else if (key == "domain") {
      if (!val.empty()) {
        // A leading dot is dropped, so ".example.com" and "example.com" give the same stored
        // domain and the same jar key.
        if (val[0] == '.') val = val.substr(1);
        domainAttr = Lower(val);
      }
    } else if (key == "path") {
      pathAttr = val;
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "httponly") {
      c.httpOnly = true;
    }
  }
  time_t now = time(nullptr);
  // Max-Age takes precedence over Expires, whichever came first in the line. Zero or less gives
  // expiry 0, which lies in the past and so turns the line into a removal.
  if (haveMaxAge) {
    c.persistent = true;
    c.expiry = maxAge <= 0 ? 0 : now + (time_t)maxAge;
  } else if (haveExpires) {
    c.persistent = true;
    c.expiry = expires;
  }
  if (!domainAttr.empty()) {
    // The domain must hold the setting host, and must not be a bare
    // top-level label (which would reach every host under it).
    if (!DomainMatch(u.host, domainAttr)) return SetResult::Rejected;
    if (domainAttr.find('.') == std::string::npos && domainAttr != u.host) return SetResult::Rejected;
    c.domain = domainAttr;
    c.hostOnly = false;
  } else {
    c.domain = u.host;
    c.hostOnly = true;
  }
  c.path = (!pathAttr.empty() && pathAttr[0] == '/') ? pathAttr : DefaultPath(u.path);
  if (c.httpOnly && !fromHttp) return SetResult::HttpOnlyRefused;
  bool expired = c.persistent && c.expiry <= now;
  CookieJar& jar = Jar();
  MutexLock g(jar.mu);
  for (auto it = jar.cookies.begin(); it != jar.cookies.end(); ++it) {
    if (it->name == c.name && it->domain == c.domain && it->path == c.path) {
      // A caller without HttpOnly rights can neither overwrite nor delete an HttpOnly cookie, even
      // with a line that does not itself say HttpOnly.
      if (it->httpOnly && !fromHttp) return SetResult::HttpOnlyRefused;
      // A replacement keeps the old creation number, so updating a value does not move the cookie
      // in the order FindCookies sends.
      c.created = it->created;
      jar.cookies.erase(it);
      // Counted here as well as after the insertion, because an expired line returns right after
      // the erase.
      jar.Changed();
      break;
    }
  }
  // An expired line is never stored; the result is Removed even when no entry matched.
  if (expired) return SetResult::Removed;
  if (!c.created) c.created = ++jar.order;
  jar.used.store(true, std::memory_order_release);
  jar.cookies.push_back(std::move(c));
  jar.Changed();
  return SetResult::Stored;
}

// Builds "a=1; b=2" from the cookies that fit the URL, or an empty string when none do. A null
// name selects all names. Expired cookies are purged here, so a look-up can change the jar and its
// generation.
std::string FindCookies(const std::string& url, const char* name, bool withHttpOnly) {
  if (!Jar().used.load(std::memory_order_acquire)) return "";
  Url u = ParseUrl(url);
  if (!u.ok) return "";
  bool secure = u.scheme == "https" || u.scheme == "wss";
  time_t now = time(nullptr);
  // Pointers into the jar's vector: they hold because the purge comes before they are gathered and
  // the lock is kept until the text is built.
  std::vector<const Cookie*> hits;
  CookieJar& jar = Jar();
  MutexLock g(jar.mu);
  if (std::erase_if(jar.cookies, [&](const Cookie& c) { return c.persistent && c.expiry <= now; })) jar.Changed();
  for (auto& c : jar.cookies) {
    if (c.hostOnly ? u.host != c.domain : !DomainMatch(u.host, c.domain)) continue;
    if (!PathMatch(u.path, c.path)) continue;
    if (c.secure && !secure) continue;
    if (c.httpOnly && !withHttpOnly) continue;
    if (name && c.name != name) continue;
    hits.push_back(&c);
  }
  // Longer paths come first, and the older cookie first among equal lengths, so "/a/b" precedes
  // "/a", which precedes "/".
  std::stable_sort(hits.begin(), hits.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string out;
  for (auto* c : hits) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

}  // namespace

namespace kt7inet {

void CookiesFromResponse(const std::string& url, const std::string& raw) {
  kt7text::ForEachHeaderField(HeaderFields(raw), [&](std::string_view name, std::string_view value) {
    // Each Set-Cookie field is applied on its own with HttpOnly allowed; a rejected one does not
    // stop those after it.
    if (kt7text::EqualsNoCaseAscii(name, "Set-Cookie")) SetCookieLine(url, std::string(value), true);
    return true;
  });
}

std::string CookieHeaderFor(const std::string& url) { return FindCookies(url, nullptr, true); }

bool CookiesStored() { return Jar().used.load(std::memory_order_acquire); }

// Drops the cookies that had no usable Expires or Max-Age. The used flag stays set, so
// CookiesStored still answers true afterwards.
void CookiesEndSession() {
  CookieJar& jar = Jar();
  MutexLock g(jar.mu);
  if (std::erase_if(jar.cookies, [](const Cookie& c) { return !c.persistent; })) jar.Changed();
}

}  // namespace kt7inet

namespace {
// Shared by both setters; returns 0 or an error code. httpOnly only grants the right to touch
// HttpOnly cookies and does not mark the new one so.
DWORD SetCommon(LPCSTR url, LPCSTR name, LPCSTR data, bool httpOnly) {
  if (!url || !data) return ERROR_INVALID_PARAMETER;
  // With name "id" and data "5; path=/" the line is "id=5; path=/". With a null or empty name,
  // data must carry the whole line itself.
  std::string line = name && *name ? std::string(name) + "=" + data : std::string(data);
  switch (SetCookieLine(url, line, httpOnly)) {
    case SetResult::Stored:
    case SetResult::Removed:
      return 0;
    case SetResult::HttpOnlyRefused:
      return ERROR_INVALID_OPERATION;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}
}  // namespace

extern "C" {

KT7WININET_API BOOL InternetSetCookieA(LPCSTR url, LPCSTR name, LPCSTR data) {
  DWORD e = SetCommon(url, name, data, false);
  if (e) {
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}

KT7WININET_API DWORD InternetSetCookieExA(LPCSTR url, LPCSTR name, LPCSTR data, DWORD flags, DWORD_PTR) {
  DWORD e = SetCommon(url, name, data, (flags & INTERNET_COOKIE_HTTPONLY) != 0);
  if (e) {
    SetLastError(e);
    return COOKIE_STATE_UNKNOWN;
  }
  return COOKIE_STATE_ACCEPT;
}

KT7WININET_API ULONGLONG KT7InternetCookieJarGeneration(void) {
  return Jar().generation.load(std::memory_order_acquire);
}

KT7WININET_API BOOL InternetGetCookieExA(LPCSTR url, LPCSTR name, LPSTR data, LPDWORD size, DWORD flags, LPVOID) {
  if (!url || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Checked ahead of the look-up, which returns an empty string both for a bad URL and for no
  // match; the two need different error codes.
  if (!ParseUrl(url).ok) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string out = FindCookies(url, name && *name ? name : nullptr, (flags & INTERNET_COOKIE_HTTPONLY) != 0);
  if (out.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  // The size asked for includes the terminator, while the size reported on success does not: "a=1"
  // needs 4 and reports 3. A null data pointer is a size query and succeeds.
  DWORD need = (DWORD)out.size() + 1;
  if (!data) {
    *size = need;
    return TRUE;
  }
  if (*size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(data, out.c_str(), need);
  *size = need - 1;
  return TRUE;
}

}  // extern "C"
