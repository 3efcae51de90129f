#include "ZEPHttpDriverInternal.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "KT7Ascii.h"
#include "KT7HeaderLines.h"

namespace zephttp {

namespace {

std::string LowerText(std::string s) {
  kt7text::LowerAsciiInPlace(s);
  return s;
}

int DefaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

// Hands out the value found at [v, e) of a header block, and how its line
// ends, to whichever of the out-parameters the caller asked for. Shared by
// the full search and the line index, which must answer alike.
void HandOutValue(const char* block, size_t length, size_t v, size_t e, size_t* valueStart, size_t* valueLength,
                  bool* lineEnd, size_t* lineEndLength) {
  const bool ended = e < length && (block[e] == '\n' || (block[e] == '\r' && e + 1 < length && block[e + 1] == '\n'));
  if (valueStart) *valueStart = v;
  if (valueLength) *valueLength = e - v;
  if (lineEnd) *lineEnd = ended;
  if (lineEndLength) *lineEndLength = !ended ? 0 : block[e] == '\r' ? 2 : 1;
}

}  // namespace

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return p;
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return p;
  }
  p.authority = sep + 3;
  // Plain scans: find_first_of calls memchr on its set once per byte, and
  // every request splits its URL several times.
  size_t end = p.authority;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  p.path = end;
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  p.host = p.authority;
  if (at != std::string::npos && at >= p.authority && at < end) {
    p.userEnd = at;
    p.host = at + 1;
  }
  // The port begins at the last ':' outside an IPv6 literal.
  size_t hostEnd = end;
  if (p.host < end && url[p.host] == '[') {
    size_t close = url.find(']', p.host);
    if (close != std::string::npos && close < end) hostEnd = close + 1;
    p.hostEnd = hostEnd;
  } else {
    size_t colon = url.find(':', p.host);
    p.hostEnd = (colon != std::string::npos && colon < end) ? colon : end;
  }
  size_t q = p.path;
  while (q < url.size() && url[q] != '?' && url[q] != '#') ++q;
  p.pathEnd = q;
  p.ok = true;
  return p;
}

std::string RemoveDotSegments(const std::string& path) {
  std::string in = path;
  std::string out;
  while (!in.empty()) {
    if (in.compare(0, 3, "../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, "./") == 0) {
      in.erase(0, 2);
    } else if (in.compare(0, 3, "/./") == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t start = in[0] == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      if (next == std::string::npos) next = in.size();
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

namespace {
// Whether a segment of url[from, to) is "." or "..": a path without one
// comes out of RemoveDotSegments as it went in.
bool HasDotSegment(std::string_view url, size_t from, size_t to) {
  size_t start = from;
  for (size_t i = from; i <= to; ++i) {
    if (i < to && url[i] != '/') continue;
    const size_t n = i - start;
    if ((n == 1 && url[start] == '.') || (n == 2 && url[start] == '.' && url[start + 1] == '.')) return true;
    start = i + 1;
  }
  return false;
}
}  // namespace

bool HasUrlDots(std::string_view url) {
  UrlParts p = SplitUrl(url);
  return p.ok && HasDotSegment(url, p.path, p.pathEnd) && p.pathEnd > p.path;
}

std::string ResolveUrlDots(const std::string& url) {
  UrlParts p = SplitUrl(url);
  if (!p.ok) return url;
  // Nearly every URL: no copies of its parts to put it together again.
  if (!HasDotSegment(url, p.path, p.pathEnd)) return url;
  std::string path = url.substr(p.path, p.pathEnd - p.path);
  if (path.empty()) return url;
  return url.substr(0, p.path) + RemoveDotSegments(path) + url.substr(p.pathEnd);
}

std::string ResolveReference(const std::string& base, const std::string& ref) {
  UrlParts b = SplitUrl(base);
  if (!b.ok) return std::string();
  // An absolute reference (it has a scheme) stands for itself.
  UrlParts r = SplitUrl(ref);
  if (r.ok) return ResolveUrlDots(ref);
  std::string scheme = base.substr(0, b.authority - 3);
  if (ref.compare(0, 2, "//") == 0) return ResolveUrlDots(scheme + ":" + ref);
  std::string prefix = base.substr(0, b.path);  // scheme://authority
  std::string basePath = base.substr(b.path, b.pathEnd - b.path);
  std::string baseQuery;
  if (b.pathEnd < base.size() && base[b.pathEnd] == '?') {
    size_t hash = base.find('#', b.pathEnd);
    baseQuery = base.substr(b.pathEnd, hash == std::string::npos ? std::string::npos : hash - b.pathEnd);
  }
  size_t refPathEnd = ref.find_first_of("?#");
  std::string refPath = ref.substr(0, refPathEnd);
  std::string refRest = refPathEnd == std::string::npos ? std::string() : ref.substr(refPathEnd);
  std::string path;
  if (refPath.empty()) {
    path = basePath.empty() ? "/" : basePath;
    if (refRest.empty() || refRest[0] == '#') refRest = baseQuery + refRest;
  } else if (refPath[0] == '/') {
    path = RemoveDotSegments(refPath);
  } else {
    std::string merged;
    if (basePath.empty()) {
      merged = "/" + refPath;
    } else {
      size_t slash = basePath.rfind('/');
      merged = basePath.substr(0, slash + 1) + refPath;
    }
    path = RemoveDotSegments(merged);
  }
  return prefix + path + refRest;
}

bool SameOrigin(const std::string& a, const std::string& b) {
  UrlParts pa = SplitUrl(a), pb = SplitUrl(b);
  if (!pa.ok || !pb.ok) return false;
  std::string sa = LowerText(a.substr(0, pa.authority - 3)), sb = LowerText(b.substr(0, pb.authority - 3));
  if (sa != sb) return false;
  if (LowerText(a.substr(pa.host, pa.hostEnd - pa.host)) != LowerText(b.substr(pb.host, pb.hostEnd - pb.host)))
    return false;
  auto port = [](const std::string& u, const UrlParts& p, const std::string& s) {
    if (p.hostEnd < p.path && u[p.hostEnd] == ':') {
      std::string digits = u.substr(p.hostEnd + 1, p.path - p.hostEnd - 1);
      if (!digits.empty()) return atoi(digits.c_str());
    }
    return DefaultPort(s);
  };
  return port(a, pa, sa) == port(b, pb, sb);
}

std::string MaskUrl(const char* text) {
  if (!text) return std::string();
  std::string url = text;
  UrlParts p = SplitUrl(url);
  if (p.ok && p.userEnd != std::string::npos) {
    size_t colon = url.find(':', p.authority);
    if (colon != std::string::npos && colon < p.userEnd) url.replace(colon + 1, p.userEnd - colon - 1, "***");
  }
  // Ticket values in the query.
  size_t q = url.find('?');
  while (q != std::string::npos) {
    size_t hit = url.find("ticket=", q);
    if (hit == std::string::npos) break;
    bool atStart = hit > 0 && (url[hit - 1] == '?' || url[hit - 1] == '&');
    size_t valueStart = hit + 7;
    if (!atStart) {
      // A parameter whose name ends in "ticket" (loginticket=...) counts too.
      size_t back = hit;
      while (back > 0 && url[back - 1] != '?' && url[back - 1] != '&') --back;
      atStart = back > q;
    }
    size_t valueEnd = url.find_first_of("&#", valueStart);
    if (valueEnd == std::string::npos) valueEnd = url.size();
    if (atStart && valueEnd > valueStart) url.replace(valueStart, valueEnd - valueStart, "***");
    q = url.find('&', valueStart);
  }
  return url;
}

int StatusCodeOf(const char* block, size_t length) {
  if (!block || length < 12 || std::strncmp(block, "HTTP/", 5) != 0) return 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(block[5]) || block[6] != '.' || !digit(block[7]) || block[8] != ' ') return 0;
  if (!digit(block[9]) || !digit(block[10]) || !digit(block[11])) return 0;
  if (length > 12 && block[12] != ' ' && block[12] != '\r' && block[12] != '\n') return 0;
  return (block[9] - '0') * 100 + (block[10] - '0') * 10 + (block[11] - '0');
}

std::string MaskHeaderBlock(const char* block, size_t length) {
  std::string out;
  if (!block) return out;
  std::string in(block, strnlen(block, length));
  static const char* const kSecret[] = {"set-cookie", "cookie", "authorization", "proxy-authorization"};
  size_t pos = 0;
  while (pos < in.size()) {
    size_t eol = in.find('\n', pos);
    size_t lineEnd = eol == std::string::npos ? in.size() : eol + 1;
    std::string line = in.substr(pos, lineEnd - pos);
    bool masked = false;
    // A request line's target may carry a service ticket in its query.
    size_t sp1 = pos == 0 ? line.find(' ') : std::string::npos;
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 != std::string::npos && line.compare(sp2 + 1, 5, "HTTP/") == 0) {
      out += line.substr(0, sp1 + 1) + MaskUrl(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str()) + line.substr(sp2);
      masked = true;
    }
    // The field name as FindHeader reads it: blanks before the colon do not
    // hide a secret field from the mask.
    size_t colon = masked ? std::string::npos : line.find(':');
    if (colon != std::string::npos) {
      size_t nameEnd = line.find_last_not_of(" \t", colon == 0 ? std::string::npos : colon - 1);
      std::string_view name(line.data(), nameEnd == std::string::npos || colon == 0 ? 0 : nameEnd + 1);
      for (const char* secret : kSecret) {
        if (!kt7text::EqualsNoCaseAscii(name, secret)) continue;
        size_t n = colon + 1;
        size_t content = line.find_last_not_of("\r\n");
        size_t valueLen = content == std::string::npos || content < n ? 0 : content + 1 - n;
        out += line.substr(0, n) + " <" + std::to_string(valueLen) + " bytes>" +
               line.substr(content == std::string::npos ? line.size() : content + 1);
        masked = true;
        break;
      }
    }
    // A redirect may carry a service ticket in its query.
    if (!masked && kt7text::StartsWithNoCaseAscii(line, "location:")) {
      size_t content = line.find_last_not_of("\r\n");
      size_t end = content == std::string::npos ? line.size() : content + 1;
      out += "Location:" + MaskUrl(line.substr(9, end > 9 ? end - 9 : 0).c_str()) + line.substr(end);
      masked = true;
    }
    if (!masked) out += line;
    pos = lineEnd;
  }
  return out;
}

bool FindHeader(const char* block, size_t length, const char* name, int nth, size_t* valueStart, size_t* valueLength,
                bool* lineEnd, size_t* lineEndLength) {
  if (!block || !name) return false;
  std::string_view want(name);
  if (!want.empty() && want.back() == ' ') want.remove_suffix(1);  // "name: " searched as "name:"
  if (!want.empty() && want.back() == ':') want.remove_suffix(1);
  if (want.empty()) return false;  // no field has an empty name
  const char first = kt7text::LowerAscii(want[0]);
  std::string_view all(block, length);
  int hits = 0;
  // The first line is the status line: names start after a line break. A
  // line's field ends at its CR, LF or NUL, whichever comes first.
  for (size_t nl = all.find('\n'); nl != std::string_view::npos; nl = all.find('\n', nl + 1)) {
    size_t line = nl + 1;
    // A name starts its line: a line whose first letter rules the wanted
    // name out is passed at once, without looking for its end or splitting
    // it (every search of every answer walks the whole block).
    if (line >= length || kt7text::LowerAscii(block[line]) != first) continue;
    // A line of that name starts with the whole name, then its colon or
    // the blanks before it: the other lines of the same first letter are
    // passed too without looking for their end.
    if (length - line <= want.size() || !kt7text::EqualsNoCaseAscii(std::string_view(block + line, want.size()), want))
      continue;
    const char after = block[line + want.size()];
    if (after != ':' && after != ' ' && after != '\t') continue;
    size_t e = line;
    while (e < length && block[e] != '\r' && block[e] != '\n' && block[e] != '\0') ++e;
    if (e - line <= want.size()) continue;  // no room for the name and its colon
    std::string_view field = all.substr(line, e - line), fieldName, fieldValue;
    // The line starts with the wanted name (compared above): its own name
    // is the wanted one exactly when it is as long, with no second pass
    // over its letters.
    if (!kt7text::SplitHeaderLine(field, &fieldName, &fieldValue) || fieldName.size() != want.size()) continue;
    if (hits++ != nth) continue;
    // The value is handed out raw to its line end (callers trim what they need).
    size_t v = line + field.find(':') + 1;
    while (v < e && (block[v] == ' ' || block[v] == '\t')) ++v;
    HandOutValue(block, length, v, e, valueStart, valueLength, lineEnd, lineEndLength);
    return true;
  }
  return false;
}

HeaderLines::HeaderLines(const char* block, size_t length) : _Block(block), _Length(block ? length : 0) {
  // Offsets are kept in 32 bits: a larger block is left to FindHeader.
  if (!block || length > 0xFFFFFFFFu) {
    _Whole = false;
    return;
  }
  // The same lines FindHeader looks at: each starts after a line break
  // (the first line is the status line), its field ends at its CR, LF or
  // NUL, and its name runs to the first colon of the field, blanks before
  // the colon left out; a field without a colon, or with nothing but
  // blanks before it, has no name and never matches. Only the names are
  // walked here, a byte at a time; the values are jumped over to the next
  // line break, and a line's value and end are found when it is asked for.
  const char* const end = block + length;
  uint8_t last[kKnownNames] = {};
  // The stretch a line's name is looked for in is the one a fold to lower
  // case takes (see NamesFolded), unless it ends at a CR that no LF
  // follows, or at a NUL: the fold would then go on beyond it.
  bool folded = true;
  static_assert(kMaxLines < 255, "line numbers are kept in a byte");
  for (const char* nl = static_cast<const char*>(memchr(block, '\n', length)); nl;) {
    const char* const line = nl + 1;
    if (line >= end) break;
    const char* c = line;
    while (c < end && *c != ':' && *c != '\r' && *c != '\n' && *c != '\0') ++c;
    // (A known name told by its letters as they are is in lower case.)
    bool knownLower = false;
    if (folded && c < end && *c != ':' && *c != '\n' && (*c == '\0' || !(c + 1 < end && c[1] == '\n')))
      folded = false;
    if (c < end && *c == ':' && c != line) {
      const char* n = c;
      while (n > line && (n[-1] == ' ' || n[-1] == '\t')) --n;
      if (n != line) {
        if (_Count == kMaxLines) {
          _Whole = false;
          return;
        }
        bool lower = false;
        const uint8_t known = KnownName(line, static_cast<size_t>(n - line), &lower);
        knownLower = lower && n == c;
        _Lines[_Count] = {static_cast<uint32_t>(line - block), static_cast<uint32_t>(n - line),
                          static_cast<uint32_t>(c - block), known, 0};
        if (known) {
          if (last[known])
            _Lines[last[known] - 1].next = static_cast<uint8_t>(_Count + 1);
          else
            _First[known] = static_cast<uint8_t>(_Count + 1);
          last[known] = static_cast<uint8_t>(_Count + 1);
        }
        ++_Count;
      }
    }
    if (folded && !knownLower && HasUpperAscii(line, static_cast<size_t>(c - line))) folded = false;
    if (c >= end) break;
    nl = *c == '\n' ? c : static_cast<const char*>(memchr(c, '\n', static_cast<size_t>(end - c)));
  }
  _Folded = folded;
}

namespace {
// Whether the `n` bytes at `name` are `known` (n of them, in lower case)
// in any case: 0 for no, 1 for the same bytes, 2 for the same in another
// case. The length is a constant at each use below: the compare is then a
// few loads, not a call.
template <size_t n>
inline int IsKnownText(const char* name, const char (&known)[n + 1]) {
  // Names come in lower case nearly always (the driver folds the answer's
  // names, the analysis asks in lower case): one compare then tells. The
  // known names are in lower case, so only the other side is folded.
  if (std::memcmp(name, known, n) == 0) return 1;
  for (size_t i = 0; i < n; ++i)
    if (kt7text::LowerAscii(name[i]) != known[i]) return 0;
  return 2;
}

inline uint8_t Told(int match, uint8_t number, bool* lower) {
  if (lower) *lower = match == 1;
  return match ? number : 0;
}
}  // namespace

uint8_t HeaderLines::KnownName(const char* name, size_t length) { return KnownName(name, length, nullptr); }

uint8_t HeaderLines::KnownName(const char* name, size_t length, bool* lower) {
  if (lower) *lower = false;
  // Told by length first: most names of an answer have a length none of
  // these has, and are passed without looking at their letters.
  switch (length) {
    case 8:
      return Told(IsKnownText<8>(name, "location"), kLocation, lower);
    case 10:
      if (kt7text::LowerAscii(name[0]) == 'c') return Told(IsKnownText<10>(name, "connection"), kConnection, lower);
      return Told(IsKnownText<10>(name, "set-cookie"), kSetCookie, lower);
    case 12:
      return Told(IsKnownText<12>(name, "content-type"), kContentType, lower);
    case 14:
      return Told(IsKnownText<14>(name, "content-length"), kContentLength, lower);
    case 17:
      return Told(IsKnownText<17>(name, "transfer-encoding"), kTransferEncoding, lower);
    default:
      return 0;
  }
}

namespace {
const char* const kKnownTexts[] = {nullptr,        "location",       "connection",       "set-cookie",
                                   "content-type", "content-length", "transfer-encoding"};
}  // namespace

const char* HeaderLines::KnownText(uint8_t known) { return known < kKnownNames ? kKnownTexts[known] : nullptr; }

bool HeaderLines::Find(const char* name, int nth, size_t* valueStart, size_t* valueLength, bool* lineEnd,
                       size_t* lineEndLength) const {
  if (!_Block || !name) return false;
  std::string_view want(name);
  if (!want.empty() && want.back() == ' ') want.remove_suffix(1);
  if (!want.empty() && want.back() == ':') want.remove_suffix(1);
  if (want.empty()) return false;
  // Two names are the same exactly when both are the same known name, or
  // neither is known and their letters match.
  const uint8_t known = KnownName(want.data(), want.size());
  if (!_Whole || (!known && want.find(':') != std::string_view::npos))
    return FindHeader(_Block, _Length, name, nth, valueStart, valueLength, lineEnd, lineEndLength);
  if (known) return FindKnown(known, nth, valueStart, valueLength, lineEnd, lineEndLength);
  int hits = 0;
  for (size_t i = 0; i < _Count; ++i) {
    const Line& l = _Lines[i];
    if (l.known || l.nameLength != want.size() ||
        !kt7text::EqualsNoCaseAscii(std::string_view(_Block + l.start, l.nameLength), want))
      continue;
    if (hits++ == nth) return HandOutLine(l, valueStart, valueLength, lineEnd, lineEndLength);
  }
  return false;
}

bool HeaderLines::FindKnown(uint8_t known, int nth, size_t* valueStart, size_t* valueLength, bool* lineEnd,
                            size_t* lineEndLength) const {
  if (!_Block || !known || known >= kKnownNames) return false;
  if (!_Whole)
    return FindHeader(_Block, _Length, kKnownTexts[known], nth, valueStart, valueLength, lineEnd, lineEndLength);
  // Along the lines of that name, in block order.
  int hits = 0;
  for (uint8_t i = _First[known]; i; i = _Lines[i - 1].next)
    if (hits++ == nth) return HandOutLine(_Lines[i - 1], valueStart, valueLength, lineEnd, lineEndLength);
  return false;
}

bool HeaderLines::HandOutLine(const Line& l, size_t* valueStart, size_t* valueLength, bool* lineEnd,
                              size_t* lineEndLength) const {
  size_t v = l.colon + 1;
  while (v < _Length && (_Block[v] == ' ' || _Block[v] == '\t')) ++v;
  size_t e = v;
  while (e < _Length && _Block[e] != '\r' && _Block[e] != '\n' && _Block[e] != '\0') ++e;
  HandOutValue(_Block, _Length, v, e, valueStart, valueLength, lineEnd, lineEndLength);
  return true;
}

bool ParseU64(std::string_view text, uint64_t* out) {
  size_t s = 0, e = text.size();
  while (s < e && (text[s] == ' ' || text[s] == '\t')) ++s;
  while (e > s && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  if (s == e) return false;
  uint64_t v = 0;
  for (size_t i = s; i < e; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // v * 10 + d fits exactly when v is below the tenth of the bound, or
    // is that tenth and d is at most the bound's last digit: two compares
    // with constants rather than a division per digit.
    constexpr uint64_t kTenth = UINT64_MAX / 10, kLastDigit = UINT64_MAX % 10;
    if (v > kTenth || (v == kTenth && d > kLastDigit)) return false;
    v = v * 10 + d;
  }
  if (out) *out = v;
  return true;
}

void WipeFree(char*& text) {
  if (!text) return;
  volatile char* p = text;
  while (*p) *p++ = 0;
  free(text);
  text = nullptr;
}

const char* const kOriginBoundHeaders[4] = {"Authorization", "Proxy-Authorization", "Cookie", "SecurityToken"};

std::string WithoutHeaderLines(const char* lines, const char* const* names, size_t count) {
  std::string out;
  if (!lines) return out;
  const std::string text = lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string::npos ? text.size() : eol + 1;
    std::string line = text.substr(pos, (eol == std::string::npos ? text.size() : eol) - pos);
    pos = next;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon == std::string::npos ? 0 : colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    size_t lead = name.find_first_not_of(" \t");
    name = lead == std::string::npos ? std::string() : name.substr(lead);
    bool drop = false;
    for (size_t i = 0; i < count && !drop; ++i) drop = !name.empty() && strcasecmp(name.c_str(), names[i]) == 0;
    if (!drop && !line.empty()) out += line + "\r\n";
    memset(line.data(), 0, line.size());
  }
  return out;
}

char* DupN(const char* text, size_t max) {
  if (!text) return nullptr;
  size_t n = strnlen(text, max);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

}  // namespace zephttp

void ZEPHttpHeaderTable::EraseNoCase(const char* name) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (strcasecmp(it->first.c_str(), name) == 0) {
      memset(it->second.data(), 0, it->second.size());
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}
