/*
 * Splits a URL into a caller's record and codes or decodes URL text byte by byte. ZEPSysCrackUrl
 * gives the text to Crack, directly for mode 0 and otherwise after ZEPSysCodeUrl has made a coded
 * copy. Crack finds the boundaries by index and passes the pieces to CopyUrlComponent, which
 * reports a length, sets a pointer or fills a buffer as the record asks. The coders allocate for
 * the longest possible output first, then write through a moving pointer, and hand over a result
 * only on success.
 */
#include "ZEPSysUrlTools.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QVNStringView.h"
#include "QVNSysTrace.h"
#include "ZEPHttpTools.h"
#include "ZEPUnicodeString.h"

namespace {

constexpr HRESULT kInvalidUrl = static_cast<HRESULT>(0x80072EE5u);
constexpr HRESULT kBufferTooSmall = static_cast<HRESULT>(0x8007007Au);
constexpr HRESULT kNoNarrowForm = static_cast<HRESULT>(0x8007203Cu);
const char kCodeScope[] = "ZEPSysCodeUrl";

// The URL tools are called without a request: they print request id 0 into
// a handle of the "HTTP" trace kept for the process.
QVNSysTrace* UrlTrace() {
  static QVNSysTrace* trace = [] {
    QVNSysTrace* t = nullptr;
    GetHttpTrace(&t);
    return t;
  }();
  return trace;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Bytes that ZEPSysCodeUrl copies as they are.
bool IsUrlSafe(unsigned char c) {
  if (IsAsciiAlnum(c)) return true;
  // '%' lies within 0x24 to 0x2E, so Encode leaves an existing "%20" alone. '/', '?' and '#' are
  // left out because their treatment depends on the part of the URL.
  if (c == 0x21 || (c >= 0x24 && c <= 0x2E) || c == 0x3A || c == 0x3B || c == 0x3D || c == 0x40 || c == 0x5F ||
      c == 0x7E)
    return true;
  return false;
}

// Bytes that QVNEncodeURIComponent copies as they are.
bool IsUnreserved(unsigned char c) {
  // '%' is not in this set, so text that is already escaped is escaped again: "%20" becomes
  // "%2520".
  if (IsAsciiAlnum(c)) return true;
  return c == 0x21 || c == 0x27 || c == 0x28 || c == 0x29 || c == 0x2A || c == 0x2D || c == 0x2E || c == 0x5F ||
         c == 0x7E;
}

// Writes three bytes and returns the position after them, which is why the encoders allocate three
// times the input. Byte 0xE9 becomes "%E9".
char* PutEscape(char* out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  *out++ = '%';
  *out++ = kHex[c >> 4];
  *out++ = kHex[c & 0xF];
  return out;
}

// One hexadecimal digit as the decoders read it: the proper digits count
// 0..15; any other character counts as the low four bits of its code less
// 87 when it is at or above 'A', else as the low four bits of its code.
unsigned HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // 'G' is 71, and 71 - 87 = -16 has the low four bits 0; 'Z' gives 90 - 87 = 3. The mask keeps
  // the value within 0..15, so two digits fit one byte.
  if (c >= 'A') return static_cast<unsigned>(c - 87) & 0xFu;
  return c & 0xFu;
}

// A heap block of n * factor + 1 bytes, or null (also when the size would
// overflow).
char* AllocTimes(size_t n, size_t factor) {
  // The division keeps the test itself from overflowing.
  if (n > (SIZE_MAX - 1) / factor) return nullptr;
  return static_cast<char*>(std::malloc(n * factor + 1));
}

// The component rule of the splitter.
HRESULT CopyUrlComponent(const char* start, size_t length, LPSTR* pointer, DWORD* lengthField) {
  // Tested first, so a pointer given with length 0 is left untouched. Results overwrite requests,
  // so the lengths must be set again before a record is reused.
  if (*lengthField == 0) {
    *lengthField = static_cast<DWORD>(length);
    return S_OK;
  }
  if (!*pointer) {
    *pointer = const_cast<char*>(start);
    *lengthField = static_cast<DWORD>(length);
    return S_OK;
  }
  if (length == 0) {
    (*pointer)[0] = 0;
    *lengthField = 0;
    return S_OK;
  }
  // Equality fails too, because the NUL needs a byte: 11 characters need a buffer of 12.
  if (*lengthField <= length) return kBufferTooSmall;
  std::memset(*pointer, 0, length + 1);
  std::memcpy(*pointer, start, length);
  *lengthField = static_cast<DWORD>(length);
  return S_OK;
}

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The authority of the text after "://" ends at the first '/', '?' or '#'.
size_t AuthorityEnd(const std::string& text, size_t from) {
  size_t e = text.find_first_of("/?#", from);
  return e == std::string::npos ? text.size() : e;
}

// Fields are written as they are found, so a failure leaves the earlier ones filled; Build resets
// its record after one.
HRESULT Crack(const char* url, URL_COMPONENTSA* uc) {
  const std::string text(url);
  const char* base = url;
  uc->nScheme = INTERNET_SCHEME_UNKNOWN;
  size_t sep = text.find("://");
  if (sep == std::string::npos) return E_INVALIDARG;

  // Scheme, with its "://".
  size_t schemeLen;
  if (StartsWith(url, "http://")) {
    uc->nScheme = INTERNET_SCHEME_HTTP;
    schemeLen = 7;
  } else if (StartsWith(url, "https://")) {
    uc->nScheme = INTERNET_SCHEME_HTTPS;
    schemeLen = 8;
  } else {
    schemeLen = sep + 3;
  }
  HRESULT hr = CopyUrlComponent(base, schemeLen, &uc->lpszScheme, &uc->dwSchemeLength);
  if (FAILED(hr)) return hr;

  const size_t authStart = schemeLen;
  const size_t authEnd = AuthorityEnd(text, authStart);

  // User information: up to the last '@' of the authority (neither user,
  // password nor host may hold an unescaped '@').
  size_t hostStart = authStart;
  size_t at = std::string::npos;
  for (size_t i = authStart; i < authEnd; ++i)
    if (text[i] == '@') at = i;
  if (at != std::string::npos) {
    size_t colon = std::string::npos;
    // The first ':' ends the user name, so a password may hold more of them: "u:a:b@h" gives user
    // "u" and password "a:b".
    for (size_t i = authStart; i < at; ++i)
      if (text[i] == ':') {
        colon = i;
        break;
      }
    if (colon == std::string::npos) return kInvalidUrl;
    hr = CopyUrlComponent(base + authStart, colon - authStart, &uc->lpszUserName, &uc->dwUserNameLength);
    if (FAILED(hr)) return hr;
    hr = CopyUrlComponent(base + colon + 1, at - colon - 1, &uc->lpszPassword, &uc->dwPasswordLength);
    if (FAILED(hr)) return hr;
    hostStart = at + 1;
  } else {
    // The call is made even with nothing to report, so that a caller's buffer becomes an empty
    // string instead of keeping its old content.
    hr = CopyUrlComponent(base + authStart, 0, &uc->lpszUserName, &uc->dwUserNameLength);
    if (FAILED(hr)) return hr;
    hr = CopyUrlComponent(base + authStart, 0, &uc->lpszPassword, &uc->dwPasswordLength);
    if (FAILED(hr)) return hr;
  }

  // Port separator: after the closing bracket of an IPv6 literal, else the
  // first ':' of the host part.
  size_t portSep = std::string::npos;
  bool bracketed = false;
  if (hostStart < authEnd && text[hostStart] == '[') {
    for (size_t i = authEnd; i > hostStart + 1; --i) {
      if (text[i - 1] == ']') {
        if (i - 1 > hostStart + 1) {  // at least one character inside
          portSep = i;
          bracketed = true;
        }
        break;
      }
    }
  }
  if (!bracketed) {
    size_t c = text.find(':', hostStart);
    if (c != std::string::npos) portSep = c;
  }
  if (portSep != std::string::npos && portSep >= authEnd) portSep = std::string::npos;

  if (portSep != std::string::npos) {
    size_t portLen = authEnd - portSep - 1;
    if (portLen > 7) return static_cast<HRESULT>(-1);
    char portText[8] = {};
    std::memcpy(portText, base + portSep + 1, portLen);
    char* end = nullptr;
    long v = std::strtol(portText, &end, 10);
    // strtol stops at the first character it cannot use: "8080x" gives 8080, while an empty text,
    // "x" and "70000" give 80.
    uc->nPort = (end == portText || v < 0 || v > 65535) ? 80 : static_cast<INTERNET_PORT>(v);
  } else {
    uc->nPort = uc->nScheme == INTERNET_SCHEME_HTTPS ? 443 : 80;
  }

  // For a bracketed host portSep lies after the ']', so the host keeps its brackets.
  size_t hostEnd = portSep != std::string::npos ? portSep : authEnd;
  hr = CopyUrlComponent(base + hostStart, hostEnd - hostStart, &uc->lpszHostName, &uc->dwHostNameLength);
  if (FAILED(hr)) return hr;

  // Path and extra.
  if (authEnd >= text.size()) {
    hr = CopyUrlComponent(base + authEnd, 0, &uc->lpszExtraInfo, &uc->dwExtraInfoLength);
    if (FAILED(hr)) return hr;
    return CopyUrlComponent(base + authEnd, 0, &uc->lpszUrlPath, &uc->dwUrlPathLength);
  }
  size_t extraStart = text.find_first_of("?#", authEnd);
  if (extraStart == std::string::npos) extraStart = text.size();
  hr = CopyUrlComponent(base + extraStart, text.size() - extraStart, &uc->lpszExtraInfo, &uc->dwExtraInfoLength);
  if (FAILED(hr)) return hr;
  size_t pathLen = extraStart - authEnd;
  // Build does not come through here: its first pass measures the empty path as 0, so it allocates
  // no path buffer.
  if (pathLen == 0 && uc->lpszUrlPath && uc->dwUrlPathLength == 2) {
    // A request path of a single slash for "http://host?query".
    uc->lpszUrlPath[0] = '/';
    uc->lpszUrlPath[1] = 0;
    return S_OK;
  }
  return CopyUrlComponent(base + authEnd, pathLen, &uc->lpszUrlPath, &uc->dwUrlPathLength);
}

HRESULT Decode(const char* url, char** result) {
  size_t n = std::strlen(url);
  // An escape turns three characters into one byte and the rest map one to one, so the result is
  // never longer than the input.
  char* out = AllocTimes(n, 1);
  if (!out) return ReturnOUTOFMEMORY(0, UrlTrace(), kCodeScope, "*oStrUTF8 (3)");
  char* w = out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == '+') {
      *w++ = ' ';
    } else if (c == '%') {
      // "a%2" fails here: at i = 1 only two characters are left, the '%' included.
      if (n - i < 3) {  // a percent sign needs two characters after it
        std::free(out);
        return ReturnHR(0, UrlTrace(), kCodeScope, "Corrupted Url", E_FAIL);
      }
      unsigned hi = HexValue(static_cast<unsigned char>(url[i + 1]));
      unsigned lo = HexValue(static_cast<unsigned char>(url[i + 2]));
      *w++ = static_cast<char>((hi << 4) | lo);
      i += 2;
    } else {
      *w++ = static_cast<char>(c);
    }
  }
  *w = 0;
  *result = out;
  return S_OK;
}

HRESULT Encode(const char* url, char** result, DWORD mode) {
  const std::string text(url);
  size_t sep = text.find("://");
  // sep is valid because ZEPSysCodeUrl lets only texts with one of its three prefixes through.
  size_t split = AuthorityEnd(text, sep + 3);
  if (split >= text.size()) {
    char* copy = AllocTimes(text.size(), 1);
    if (!copy) return ReturnOUTOFMEMORY(0, UrlTrace(), kCodeScope, "*oHttpPath (2)");
    std::memcpy(copy, url, text.size() + 1);
    *result = copy;
    return S_OK;
  }
  char* out = AllocTimes(text.size(), 3);
  if (!out) return ReturnOUTOFMEMORY(0, UrlTrace(), kCodeScope, "*oHttpPath");
  std::memcpy(out, url, split);
  char* w = out + split;
  const bool path = mode & ZEPSYS_CODEURL_PATH;
  const bool query = mode & ZEPSYS_CODEURL_QUERY;
  const bool fragment = query && (mode & ZEPSYS_CODEURL_FRAGMENT);
  enum { kPath, kQuery, kFragment } part = kPath;
  for (size_t i = split; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (part == kPath && (c == '?' || c == '#')) {
      part = c == '?' ? kQuery : kFragment;
      *w++ = static_cast<char>(c);
      continue;
    }
    if (part == kQuery && c == '#') {
      part = kFragment;
      *w++ = static_cast<char>(c);
      continue;
    }
    bool escape = false;
    if (part == kPath) {
      escape = path && c != '/' && !IsUrlSafe(c);
    } else if ((part == kQuery && query) || (part == kFragment && fragment)) {
      // IsUrlSafe accepts the apostrophe, so it must be named here to become "%27".
      escape = c == '\'' || (c != '/' && c != '?' && !IsUrlSafe(c));
    }
    if (escape)
      w = PutEscape(w, c);
    else
      *w++ = static_cast<char>(c);
  }
  *w = 0;
  *result = out;
  return S_OK;
}

}  // namespace

HRESULT ZEPSysCodeUrl(const char* url, char** result, DWORD mode) {
  if (!url || !result) return E_INVALIDARG;
  // Compared as a whole value and before the prefix test, so decoding takes text without a scheme.
  if (mode == ZEPSYS_CODEURL_DECODE) return Decode(url, result);
  if (!StartsWith(url, "http://") && !StartsWith(url, "https://") && !StartsWith(url, "ws://"))
    return ReturnHR(0, UrlTrace(), kCodeScope, "E_INVALIDARG", E_INVALIDARG);
  // Tested before the encode bit, so copying wins when both are set.
  if (mode & ZEPSYS_CODEURL_COPY) {
    size_t n = std::strcspn(url, "#");
    char* copy = AllocTimes(n, 1);
    if (!copy) return ReturnOUTOFMEMORY(0, UrlTrace(), kCodeScope, "*oHttpPath");
    std::memcpy(copy, url, n);
    copy[n] = 0;
    *result = copy;
    return S_OK;
  }
  if (!(mode & ZEPSYS_CODEURL_ENCODE)) return E_FAIL;
  return Encode(url, result, mode);
}

HRESULT ZEPSysCrackUrl(const char* url, DWORD /*urlLength*/, DWORD mode, URL_COMPONENTSA* uc) {
  if (!url || !uc) return E_INVALIDARG;
  // Pointers returned in this mode lead into url and are good only as long as that text lives.
  if (mode == 0) return Crack(url, uc);
  // A pointer into the coded copy would dangle once the copy is freed.
  if ((uc->dwSchemeLength && !uc->lpszScheme) || (uc->dwHostNameLength && !uc->lpszHostName) ||
      (uc->dwUserNameLength && !uc->lpszUserName) || (uc->dwPasswordLength && !uc->lpszPassword) ||
      (uc->dwUrlPathLength && !uc->lpszUrlPath) || (uc->dwExtraInfoLength && !uc->lpszExtraInfo))
    return E_INVALIDARG;
  char* coded = nullptr;
  HRESULT hr = ZEPSysCodeUrl(url, &coded, mode);
  if (FAILED(hr)) return hr;
  hr = Crack(coded, uc);
  std::free(coded);
  return hr;
}

HRESULT ZEPSysCodeUrlParam(const char*, char**, DWORD) { return S_OK; }

HRESULT ZEPSysDecodeUrlParam(const char* text, char** result, DWORD) {
  if (!text || !result) return E_FAIL;
  size_t n = std::strlen(text);
  char* out = n < SIZE_MAX ? static_cast<char*>(std::calloc(n + 1, 1)) : nullptr;
  if (!out) return E_FAIL;
  char* w = out;
  for (size_t i = 0; i < n; ++i) {
    // Unlike Decode, this keeps a '%' with too little after it: "50%" comes back unchanged, and
    // "%41" gives "A". The zeroed block already holds the final NUL.
    if (text[i] == '%' && n - i > 2) {
      unsigned hi = HexValue(static_cast<unsigned char>(text[i + 1]));
      unsigned lo = HexValue(static_cast<unsigned char>(text[i + 2]));
      *w++ = static_cast<char>((hi << 4) | lo);
      i += 2;
    } else {
      *w++ = text[i];
    }
  }
  *result = out;
  return S_OK;
}

HRESULT QVNEncodeURIComponent(const ZEPUnicodeString& in, ZEPUnicodeString& out, int) {
  if (in.IsEmpty()) return E_INVALIDARG;
  QVNStringView<char> view(in);
  const char* narrow = view.Get();
  if (!narrow || !*narrow) return kNoNarrowForm;
  const size_t n = view.GetLength();
  char* work = AllocTimes(n, 3);
  if (!work) return E_OUTOFMEMORY;
  char* w = work;
  // Works byte by byte, so a character of the two UTF-8 bytes C3 A9 becomes "%C3%A9".
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(narrow[i]);
    if (IsUnreserved(c))
      *w++ = static_cast<char>(c);
    else
      w = PutEscape(w, c);
  }
  *w = 0;
  out = ZEPUnicodeString(work);
  std::free(work);
  return S_OK;
}
