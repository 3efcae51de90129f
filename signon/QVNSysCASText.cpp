// Text helpers of the sign-on: form encoding, masks and URL checks.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KT7Ascii.h"
#include "KT7WinBase.h"
#include "QVNSysCASInternal.h"

// Builds the login form the sign-on posts, hides secrets in text meant for traces and files, and
// decides whether one URL lies under another. The form builder passes each value through the
// percent-encoder, and the maskers work on copies, so the text that goes to a server is unchanged.
// The server check splits both URLs into parts and then hands their paths to the plain prefix
// check. The only state kept between calls is the session folder, read once.
const char kQVNCASAccept[] =
    "Accept: text/plain, application/x-ms-application, image/jpeg, application/xaml+xml, image/gif, image/pjpeg, "
    "application/x-ms-xbap, application/vnd\r\n";
const char kQVNCASMask[] = "********";

const char* QVNCASJSessionDir() {
  static std::once_flag once;
  static std::string value;
  static bool set = false;
  // The string is written only inside this one-time call, so later callers read it without a lock,
  // and the returned pointer stays valid and must not be freed.
  std::call_once(once, [] { set = KT7GetEnvironment("YUX_KOZ_JSESSION_DIR", &value); });
  return set ? value.c_str() : nullptr;
}

std::string QVNCASFormValue(const std::string& value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, because a negative char would be out of range for isalnum and would index the hex
  // table below zero. The byte 0xC3 gives 12 and 3, so "%C3".
  for (unsigned char c : value) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string QVNCASLoginForm(const std::string& user, const std::string& password, const std::string& loginTicket) {
  // Values are encoded one by one and the separators stay literal: the user "a&b" is sent as
  // "a%26b" and cannot start a new field.
  return "username=" + QVNCASFormValue(user) + "&" + "password=" + QVNCASFormValue(password) +
         "&lt=" + QVNCASFormValue(loginTicket) + "&_eventId=submit";
}

namespace {

bool AttributeName(const std::string& name) {
  static const char* attributes[] = {"path",     "domain",  "expires",  "max-age", "secure",
                                     "httponly", "version", "samesite", "comment"};
  std::string lower = kt7text::ToLowerAscii(name);
  for (const char* a : attributes)
    if (lower == a) return true;
  return false;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string QVNCASMaskCookies(const std::string& cookies, const char* onlyName) {
  std::string out;
  size_t i = 0;
  while (i < cookies.size()) {
    // One item runs to the next ';' or line end.
    size_t end = cookies.find_first_of(";\r\n", i);
    if (end == std::string::npos) end = cookies.size();
    std::string item = cookies.substr(i, end - i);
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      std::string name = Trim(item.substr(0, eq));
      const std::string header = "Cookie:";
      std::string bare = name;
      // The header word is dropped only for the name test. "Cookie: a=1" is compared as "a" and
      // comes out as "Cookie: a=********".
      if (bare.compare(0, header.size(), header) == 0) bare = Trim(bare.substr(header.size()));
      bool mask = !AttributeName(bare) && (!onlyName || bare == onlyName);
      out += mask ? item.substr(0, eq + 1) + kQVNCASMask : item;
    } else {
      out += item;
    }
    // The separator is copied as found, so the line and item layout survives masking.
    if (end < cookies.size()) out += cookies[end];
    i = end + 1;
  }
  return out;
}

std::string QVNCASMaskSetCookie(const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return line;
  size_t end = line.find(';', eq);
  return line.substr(0, eq + 1) + kQVNCASMask + (end == std::string::npos ? std::string() : line.substr(end));
}

std::string QVNCASMaskTicket(const std::string& url) {
  std::string out = url;
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  // Starting at the '?' means a match lies at least one character later, so reading the character
  // before it is in range.
  size_t at = q;
  while (at < out.size() && (at = out.find("ticket=", at)) != std::string::npos) {
    char before = out[at - 1];
    size_t valueStart = at + 7;
    // Only a whole parameter name counts: "?ticket=ST-1&x=2" becomes "?ticket=********&x=2", while
    // "myticket=1" is left alone.
    if (before == '?' || before == '&') {
      size_t valueEnd = out.find_first_of("&#", valueStart);
      if (valueEnd == std::string::npos) valueEnd = out.size();
      out.replace(valueStart, valueEnd - valueStart, kQVNCASMask);
      at = valueStart + strlen(kQVNCASMask);
    } else {
      at = valueStart;
    }
  }
  return out;
}

bool QVNCASUrlUnder(const std::string& url, const std::string& prefix) {
  // An empty prefix is refused, as it would otherwise match the start of every URL.
  if (prefix.empty() || url.compare(0, prefix.size(), prefix) != 0) return false;
  if (url.size() == prefix.size()) return true;
  char last = prefix.back();
  if (last == '/' || last == '?') return true;
  char next = url[prefix.size()];
  return next == '/' || next == '?' || next == '#' || next == '&';
}

namespace {

struct Parts {
  std::string scheme, host, port, path;
};

bool Split(const std::string& url, Parts* p) {
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  p->scheme += kt7text::ToLowerAscii(std::string_view(url).substr(0, colon));
  size_t hostStart = colon + 3;
  size_t pathStart = url.find_first_of("/?#", hostStart);
  std::string authority =
      url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  // User information never names the server.
  if (authority.find('@') != std::string::npos) return false;
  size_t portColon = std::string::npos;
  // A bracketed IPv6 host has colons of its own, so the port is looked for only after the ']':
  // "[::1]:8443" gives host "[::1]" and port "8443".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portColon = close + 1;
    }
  } else {
    portColon = authority.find(':');
  }
  std::string host = portColon == std::string::npos ? authority : authority.substr(0, portColon);
  if (host.empty()) return false;
  p->host += kt7text::ToLowerAscii(host);
  p->port = portColon == std::string::npos ? std::string() : authority.substr(portColon + 1);
  if (p->port.empty()) p->port = p->scheme == "https" ? "443" : p->scheme == "http" ? "80" : "";
  p->path = pathStart == std::string::npos ? std::string("/") : url.substr(pathStart);
  // A query straight after the host gets a root path, "?x=1" becoming "/?x=1", so that it still
  // lies under a base whose path is "/".
  if (p->path[0] != '/') p->path = "/" + p->path;
  return true;
}

}  // namespace

bool QVNCASSameServerUnder(const std::string& url, const std::string& base) {
  Parts u, b;
  if (!Split(url, &u) || !Split(base, &b)) return false;
  if (u.scheme != b.scheme || u.host != b.host || u.port != b.port) return false;
  // Paths are compared with case: base path "/cas" covers "/cas/login" but neither "/CAS" nor
  // "/castle".
  return QVNCASUrlUnder(u.path, b.path);
}
