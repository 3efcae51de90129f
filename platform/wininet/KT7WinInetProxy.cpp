// The proxy of a request: from its session's own list, or from the
// process-wide settings of the default connection; never from the
// environment.
#include <cstring>

#include "KT7WinInetInternal.h"

namespace kt7inet {

std::vector<std::string> SplitList(const std::string& s, const char* seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (strchr(seps, c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

namespace {

std::string ToLowerAscii(const std::string& s) { return Lower(s); }

bool GlobMatch(const std::string& pat, const std::string& s) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[t])) {
      ++p;
      ++t;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// The proxy for one request, from a WinInet proxy list ("host:port",
// "http=host:port;https=host:port", "http://host:port", ...); "" for none.
std::string ChooseProxy(const std::string& list, const std::string& bypass, const std::string& scheme,
                        const std::string& host) {
  std::string lhost = ToLowerAscii(host);
  for (auto& b : SplitList(bypass, "; ,\t")) {
    std::string lb = ToLowerAscii(b);
    if (lb == "<local>") {
      if (lhost.find('.') == std::string::npos && lhost.find(':') == std::string::npos) return "";
    } else if (GlobMatch(lb, lhost)) {
      return "";
    }
  }
  std::string generic, specific;
  for (auto& e : SplitList(list, "; \t")) {
    size_t eq = e.find('=');
    size_t sep = e.find("://");
    if (eq != std::string::npos && (sep == std::string::npos || eq < sep)) {
      if (ToLowerAscii(e.substr(0, eq)) == scheme && specific.empty()) specific = e.substr(eq + 1);
    } else if (generic.empty()) {
      generic = e;
    }
  }
  std::string p = specific.empty() ? generic : specific;
  if (p.empty()) return "";
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}

}  // namespace

std::string ProxyFor(Request* r, const std::string& scheme) {
  Session* s = r->connection()->session();
  const std::string& host = r->connection()->host;
  // The session's proxy option may change them on another thread meanwhile:
  // the lists are copied under the session's lock (taken after the
  // request's; no thread holds a session's lock while it waits for a
  // request's), and only when the choice needs them, for the session is
  // shared by every thread's requests.
  DWORD accessType = s->accessType.load();
  std::string proxyList, bypassList;
  if (accessType == INTERNET_OPEN_TYPE_PROXY || accessType == INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY) {
    MutexLock g(s->mu);
    accessType = s->accessType.load();
    proxyList = s->proxyList;
    bypassList = s->bypassList;
  }
  switch (accessType) {
    case INTERNET_OPEN_TYPE_DIRECT:
      return "";
    case INTERNET_OPEN_TYPE_PROXY:
      return ChooseProxy(proxyList, bypassList, scheme, host);
    default: {
      ProxyConfig c = DefaultProxy();
      if (!(c.flags & PROXY_TYPE_PROXY)) return "";
      std::string bypass = c.bypass;
      if (accessType == INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY && !bypassList.empty())
        bypass += ";" + bypassList;
      return ChooseProxy(c.server, bypass, scheme, host);
    }
  }
}

}  // namespace kt7inet
