// A request's own header lines, added with WinInet's modifiers, and the
// fields of an answer's header block.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "KT7Ascii.h"
#include "KT7HeaderLines.h"
#include "KT7WinInetInternal.h"

namespace kt7inet {

namespace {
// Blanks, tabs and line ends around a piece of a header line go.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

int FindHeader(const Request* r, std::string_view name) {
  for (size_t i = 0; i < r->headers.size(); ++i)
    if (r->headers[i].first.size() == name.size() && IEquals(r->headers[i].first, name)) return (int)i;
  return -1;
}

// Applies header lines with WinInet's modifiers (request lock held).
DWORD AddHeaders(Request* r, std::string_view text, DWORD modifiers) {
  DWORD fail = 0;
  // A request gets a few lines, often one call at a time: room for several
  // at once spares the list being moved at each of them.
  if (r->headers.capacity() == r->headers.size()) r->headers.reserve(std::max<size_t>(8, 2 * r->headers.size()));
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // The line's blanks at both ends go first, so that the name keeps only
    // its end to trim and the value only its start (a blank is never a
    // colon). A name with a blank inside is no name.
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* b = p;
    const char* e = nl ? nl : end;
    p = nl ? nl + 1 : end;
    while (b < e && IsBlank(*b)) ++b;
    while (e > b && IsBlank(e[-1])) --e;
    if (b == e) continue;
    const char* colon = static_cast<const char*>(memchr(b, ':', static_cast<size_t>(e - b)));
    if (!colon) colon = e;
    const char* ne = colon;
    while (ne > b && IsBlank(ne[-1])) --ne;
    const std::string_view name(b, static_cast<size_t>(ne - b));
    const char* vb = colon < e ? colon + 1 : e;
    while (vb < e && IsBlank(*vb)) ++vb;
    const std::string_view value(vb, static_cast<size_t>(e - vb));
    if (name.empty() || memchr(name.data(), ' ', name.size()) || memchr(name.data(), '\t', name.size())) {
      fail = ERROR_HTTP_INVALID_HEADER;
      continue;
    }
    int i = FindHeader(r, name);
    if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
      if (value.empty()) {
        if (i < 0) {
          fail = ERROR_HTTP_HEADER_NOT_FOUND;
          continue;
        }
        std::erase_if(r->headers, [&](auto& h) { return IEquals(h.first, name); });
      } else if (i >= 0) {
        r->headers[i].second = value;
      } else {
        // A replacement of a header not yet there adds it, so that a body
        // framing declared this way ("Transfer-Encoding") is never lost.
        r->headers.emplace_back(name, value);
      }
    } else if (modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) {
      if (i >= 0)
        fail = ERROR_HTTP_HEADER_ALREADY_EXISTS;
      else
        r->headers.emplace_back(name, value);
    } else if (modifiers & (HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA | HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
      if (i >= 0) {
        const char* sep = (modifiers & HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA) ? ", " : "; ";
        std::string& v = r->headers[i].second;
        if (!v.empty()) v += sep;
        v += value;
      } else {
        r->headers.emplace_back(name, value);
      }
    } else {
      r->headers.emplace_back(name, value);
    }
  }
  return fail;
}

std::string HeaderValue(std::string_view raw, std::string_view name, size_t index, bool* found) {
  *found = false;
  std::string value;
  size_t hit = 0;
  kt7text::ForEachHeaderField(HeaderFields(raw), [&](std::string_view n, std::string_view v) {
    if (!kt7text::EqualsNoCaseAscii(n, name) || hit++ != index) return true;
    *found = true;
    value.assign(v);
    return false;
  });
  return value;
}

std::string_view HeaderFields(std::string_view raw) {
  size_t nl = raw.find('\n');  // the status line is no field, even with a colon in its text
  return nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
}

// Used by the option and query code.
bool RequestHeadersBlock(Request* r, std::string* out) KT7_REQUIRES(r->mu) {
  std::string s = r->verb + " " + r->target + " HTTP/1.1\r\n";
  for (auto& h : r->headers) s += h.first + ": " + h.second + "\r\n";
  *out = s + "\r\n";
  return true;
}

}  // namespace kt7inet
