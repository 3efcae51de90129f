// Options, response queries, URL cracking and the small connectivity calls
// of the WinInet layer.
#include <cstring>

#include "KT7WinInetInternal.h"

namespace kt7inet {
// Fills a string with the request's own header block for QueryText, which uses it when the caller
// asks about the headers sent and not those received. The request's lock must be held.
bool RequestHeadersBlock(Request* r, std::string* out) KT7_REQUIRES(r->mu);
}

using namespace kt7inet;

namespace {

// Sets the thread's last error and gives FALSE, so a failing path can leave in one statement:
// return Fail(code).
BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

// Answers a DWORD by the size protocol of the API. A null or short buffer gets
// ERROR_INSUFFICIENT_BUFFER with the needed 4 in *len; a null len leaves nowhere to report a size
// and is a parameter error. On success *len is the size written.
BOOL PutDword(LPVOID buf, LPDWORD len, DWORD v) {
  if (!len) return Fail(ERROR_INVALID_PARAMETER);
  if (!buf || *len < sizeof(DWORD)) {
    *len = sizeof(DWORD);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // Copied bytewise, as the caller's buffer need not be aligned for a DWORD.
  memcpy(buf, &v, sizeof v);
  *len = sizeof v;
  return TRUE;
}

// The same protocol for text, but *len means two things: on a short buffer it counts the
// terminator, on success it does not. For "bob" a buffer of 3 fails and reports 4; a buffer of 4
// succeeds and reports 3.
BOOL PutString(LPVOID buf, LPDWORD len, const std::string& v) {
  if (!len) return Fail(ERROR_INVALID_PARAMETER);
  if (!buf || *len < v.size() + 1) {
    *len = (DWORD)v.size() + 1;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  memcpy(buf, v.c_str(), v.size() + 1);
  *len = (DWORD)v.size();
  return TRUE;
}

// Maps an option number to the field of Settings that holds it. A pointer to member fits a
// handle's settings and the process defaults alike, so setting and querying share this one table.
// Null means that the option is not a plain DWORD setting, and the callers go on to their other
// cases.
std::optional<DWORD> Settings::*DwordMember(DWORD option) {
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
      return &Settings::connectTimeout;
    case INTERNET_OPTION_SEND_TIMEOUT:
      return &Settings::sendTimeout;
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
      return &Settings::receiveTimeout;
    case INTERNET_OPTION_READ_BUFFER_SIZE:
      return &Settings::readBuffer;
    case INTERNET_OPTION_WRITE_BUFFER_SIZE:
      return &Settings::writeBuffer;
    case INTERNET_OPTION_HTTP_DECODING:
      return &Settings::decoding;
    case INTERNET_OPTION_SECURITY_FLAGS:
      return &Settings::securityFlags;
    default:
      return nullptr;
  }
}

// The text counterpart of DwordMember, used in the same way: null sends the caller on to its
// switch.
std::optional<std::string> Settings::*StringMember(DWORD option) {
  switch (option) {
    case INTERNET_OPTION_USERNAME:
      return &Settings::user;
    case INTERNET_OPTION_PASSWORD:
      return &Settings::password;
    case INTERNET_OPTION_PROXY_USERNAME:
      return &Settings::proxyUser;
    case INTERNET_OPTION_PROXY_PASSWORD:
      return &Settings::proxyPassword;
    default:
      return nullptr;
  }
}

// What a query answers for a DWORD option that was never set. An option not listed here, such as
// the security flags or decoding, answers 0. A new entry in DwordMember needs one here if 0 is the
// wrong answer for it.
DWORD DefaultDword(DWORD option) {
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
      return 60000;
    case INTERNET_OPTION_SEND_TIMEOUT:
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
      return 30000;
    case INTERNET_OPTION_READ_BUFFER_SIZE:
    case INTERNET_OPTION_WRITE_BUFFER_SIZE:
      return 8192;
    default:
      return 0;
  }
}

// The DWORD options of a handle: its settings, and the two of a request
// that a driver gives each of its requests. Every request is given them,
// one call each: they go apart from the other options, whose long
// function's setting up each call paid. Checked in the same order as there:
// the handle, its kind, then the value.
BOOL SetHandleDword(HINTERNET h, std::optional<DWORD> Settings::*m, DWORD option, LPVOID buf, DWORD len) {
  // The shared pointer keeps the handle alive to the end of the call, even if another thread
  // closes it meanwhile.
  std::shared_ptr<Handle> p = Lookup(h);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  // Without a member the option is one of the two that live in Request itself, so the kind must be
  // checked before the cast below.
  if (!m && p->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  if (!buf || len < sizeof(DWORD)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
  DWORD v;
  memcpy(&v, buf, sizeof v);
  if (m) {
    MutexLock g(p->mu);
    p->settings.*m = v;
    return TRUE;
  }
  auto* r = static_cast<Request*>(p.get());
  MutexLock g(r->mu);
  if (option == KT7INTERNET_OPTION_CALLER_DRIVES)
    r->callerDrives = v != 0;
  else
    r->headerTimeout = v;
  return TRUE;
}

// Sets whatever SetOptionImpl does not send down the short path. A null handle is valid here and
// means the process-wide defaults, or an option that has no handle at all; a handle that is given
// but unknown is an error.
[[gnu::noinline]] BOOL SetOtherOption(HINTERNET h, DWORD option, LPVOID buf, DWORD len, bool wide) {
  std::shared_ptr<Handle> p;
  if (h) {
    p = Lookup(h);
    if (!p) return Fail(ERROR_INVALID_HANDLE);
  }
  // Reads the DWORD argument. It sets the last error itself when the buffer is null or too short,
  // so callers return a bare FALSE and must not call Fail after it.
  auto needDword = [&](DWORD* v) -> bool {
    if (!buf || len < sizeof(DWORD)) {
      SetLastError(ERROR_INTERNET_BAD_OPTION_LENGTH);
      return false;
    }
    memcpy(v, buf, sizeof(DWORD));
    return true;
  };
  if (auto m = DwordMember(option)) {
    DWORD v;
    if (!needDword(&v)) return FALSE;
    if (p) {
      MutexLock g(p->mu);
      p->settings.*m = v;
    } else {
      // The defaults are shared by the whole process and have a mutex of their own; no handle's
      // lock guards them.
      MutexLock g(DefaultsMutex());
      Defaults().*m = v;
    }
    return TRUE;
  }
  if (auto m = StringMember(option)) {
    // Text options need a buffer, yet an empty text is a valid value: it is stored as set and
    // empty, which differs from never set.
    if (!buf) return Fail(ERROR_INVALID_PARAMETER);
    std::string v;
    if (wide) {
      // A length of 0 means that the text ends at its NUL. Otherwise len is a limit counted in
      // characters, not bytes, and a NUL before it still ends the text: len 10 over "abc" and a
      // NUL stores "abc".
      const WCHAR* w = (const WCHAR*)buf;
      size_t n = 0;
      while ((len == 0 || n < len) && w[n]) ++n;
      v = Utf16ToUtf8(w, n);
    } else {
      v = len ? std::string((const char*)buf, strnlen((const char*)buf, len)) : std::string((const char*)buf);
    }
    if (p) {
      MutexLock g(p->mu);
      p->settings.*m = v;
    } else {
      MutexLock g(DefaultsMutex());
      Defaults().*m = v;
    }
    return TRUE;
  }
  switch (option) {
    case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
    case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER:
    case INTERNET_OPTION_MAX_CONNS_PER_PROXY: {
      // Connection limits belong to the process, so a handle of any kind is refused.
      if (p) return Fail(ERROR_INTERNET_INVALID_OPTION);
      DWORD v;
      if (!needDword(&v)) return FALSE;
      SetMaxConns(option, v);
      return TRUE;
    }
    // Accepted without effect, so that a caller announcing changed settings gets success.
    case INTERNET_OPTION_REFRESH:
    case INTERNET_OPTION_SETTINGS_CHANGED:
    case INTERNET_OPTION_PROXY_SETTINGS_CHANGED:
      return TRUE;
    case INTERNET_OPTION_END_BROWSER_SESSION:
      CookiesEndSession();
      return TRUE;
    case INTERNET_OPTION_CONNECTED_STATE: {
      // The argument is a whole structure and its size is checked before it is copied; of its
      // fields only dwConnectedState is used.
      if (!buf || len < sizeof(INTERNET_CONNECTED_INFO)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
      INTERNET_CONNECTED_INFO ci;
      memcpy(&ci, buf, sizeof ci);
      SetGlobalConnectedState(ci.dwConnectedState);
      return TRUE;
    }
    case INTERNET_OPTION_PER_CONNECTION_OPTION: {
      // The list is read as the ANSI structure with char strings. A wide caller's pointers would
      // be misread, so the wide entry point refuses the option.
      if (wide) return Fail(ERROR_INTERNET_INVALID_OPTION);
      if (p && p->kind != Kind::Session) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      if (!buf || len < sizeof(INTERNET_PER_CONN_OPTION_LISTA)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
      auto* list = (INTERNET_PER_CONN_OPTION_LISTA*)buf;
      if (list->dwOptionCount && !list->pOptions) return Fail(ERROR_INVALID_PARAMETER);
      // The list changes a copy of the process default, also when the target is a session. An
      // entry that the list leaves out therefore takes the default's value, not what the session
      // had before. Nothing is stored until the whole list has been read.
      ProxyConfig c = DefaultProxy();
      for (DWORD i = 0; i < list->dwOptionCount; ++i) {
        auto& o = list->pOptions[i];
        switch (o.dwOption) {
          case INTERNET_PER_CONN_FLAGS:
            c.flags = o.Value.dwValue;
            break;
          case INTERNET_PER_CONN_PROXY_SERVER:
            c.server = o.Value.pszValue ? o.Value.pszValue : "";
            break;
          case INTERNET_PER_CONN_PROXY_BYPASS:
            c.bypass = o.Value.pszValue ? o.Value.pszValue : "";
            break;
          default:
            break;  // auto-configuration is not available here
        }
      }
      if (p) {
        // A session's own copy: its proxy list and access type change.
        auto s = std::static_pointer_cast<Session>(p);
        MutexLock g(s->mu);
        // The flags alone choose between proxy and direct. A list with a server but without
        // PROXY_TYPE_PROXY gives direct access, although the server text is still stored.
        s->accessType = (c.flags & PROXY_TYPE_PROXY) ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_DIRECT;
        s->proxyList = c.server;
        s->bypassList = c.bypass;
      } else {
        SetDefaultProxy(c);
      }
      return TRUE;
    }
    case INTERNET_OPTION_CLIENT_CERT_CONTEXT: {
      if (!p || p->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      if (!buf || len < sizeof(CERT_CONTEXT)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
      auto* cc = (const CERT_CONTEXT*)buf;
      // An empty certificate is refused here, so a stored clientCert always has at least one byte
      // when set through this option.
      if (!cc->pbCertEncoded || !cc->cbCertEncoded) return Fail(ERROR_INVALID_PARAMETER);
      MutexLock g(p->mu);
      // The encoded bytes are copied with their explicit length: the encoding is binary and may
      // contain NULs, and the caller may free its context after the call.
      p->settings.clientCert = std::string((const char*)cc->pbCertEncoded, cc->cbCertEncoded);
      return TRUE;
    }
    case KT7INTERNET_OPTION_CALLER_DRIVES: {
      if (!p || p->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      DWORD v;
      if (!needDword(&v)) return FALSE;
      auto r = std::static_pointer_cast<Request>(p);
      MutexLock g(r->mu);
      r->callerDrives = v != 0;
      return TRUE;
    }
    // Stored as a flag: any value other than 0 turns it on. It is set for one request and has no
    // default for a session or the process.
    case KT7INTERNET_OPTION_BARE_CHUNKS: {
      if (!p || p->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      DWORD v;
      if (!needDword(&v)) return FALSE;
      auto r = std::static_pointer_cast<Request>(p);
      MutexLock g(r->mu);
      r->bareChunksSet = v != 0;
      return TRUE;
    }
    case KT7INTERNET_OPTION_HEADER_TIMEOUT: {
      if (!p || p->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      DWORD v;
      if (!needDword(&v)) return FALSE;
      auto r = std::static_pointer_cast<Request>(p);
      MutexLock g(r->mu);
      r->headerTimeout = v;
      return TRUE;
    }
    case INTERNET_OPTION_UPGRADE_TO_WEB_SOCKET: {
      if (!p || p->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      auto r = std::static_pointer_cast<Request>(p);
      MutexLock g(r->mu);
      // Whether to upgrade must be known before the request starts, so a later call fails with a
      // state error. The check and the write share one lock, so the request cannot start between
      // them. The buffer is not looked at: setting the option is enough.
      if (r->Reached(ReqPhase::Started)) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
      r->wsUpgrade = true;
      return TRUE;
    }
    default:
      return Fail(ERROR_INTERNET_INVALID_OPTION);
  }
}

// Chooses the path. With a handle, the DWORD settings and the two per-request values take the
// short function; everything else, and every call with a null handle, goes to SetOtherOption,
// where DWORD options then change the process defaults.
BOOL SetOptionImpl(HINTERNET h, DWORD option, LPVOID buf, DWORD len, bool wide) {
  if (h) {
    if (auto m = DwordMember(option)) return SetHandleDword(h, m, option, buf, len);
    if (option == KT7INTERNET_OPTION_CALLER_DRIVES || option == KT7INTERNET_OPTION_HEADER_TIMEOUT)
      return SetHandleDword(h, nullptr, option, buf, len);
  }
  return SetOtherOption(h, option, buf, len, wide);
}

}  // namespace

extern "C" {

KT7WININET_API BOOL InternetSetOptionA(HINTERNET h, DWORD option, LPVOID buf, DWORD len) {
  return SetOptionImpl(h, option, buf, len, false);
}
// The wide form matters in two places only: text options are converted from UTF-16 to UTF-8, and
// the per-connection list is refused.
KT7WININET_API BOOL InternetSetOptionW(HINTERNET h, DWORD option, LPVOID buf, DWORD len) {
  return SetOptionImpl(h, option, buf, len, true);
}
KT7WININET_API BOOL InternetSetOption(HINTERNET h, DWORD option, LPVOID buf, DWORD len) {
  return SetOptionImpl(h, option, buf, len, false);
}

// Reads in the order in which the setters look: DWORD settings, then text settings, then the
// special cases. A null handle asks for the process defaults. Every answer follows the size
// protocol of PutDword, so a call with a null buffer learns the size.
KT7WININET_API BOOL InternetQueryOptionA(HINTERNET h, DWORD option, LPVOID buf, LPDWORD len) {
  if (!len) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Handle> p;
  if (h) {
    p = Lookup(h);
    if (!p) return Fail(ERROR_INVALID_HANDLE);
  }
  if (auto m = DwordMember(option)) {
    DWORD v;
    if (p) {
      v = ResolveDword(p.get(), m, DefaultDword(option));
    } else {
      MutexLock g(DefaultsMutex());
      // Unset and 0 are different: a connect timeout set to 0 answers 0, one never set answers
      // 60000.
      v = (Defaults().*m) ? *(Defaults().*m) : DefaultDword(option);
    }
    // Whether a request is secure is a fact about the request, not a stored setting, so the bit is
    // added to the answer only and the settings stay as they are.
    if (option == INTERNET_OPTION_SECURITY_FLAGS && p && p->kind == Kind::Request &&
        static_cast<Request*>(p.get())->secure)
      v |= SECURITY_FLAG_SECURE;
    return PutDword(buf, len, v);
  }
  if (auto m = StringMember(option)) {
    std::optional<std::string> v;
    if (p) {
      v = ResolveString(p.get(), m);
    } else {
      MutexLock g(DefaultsMutex());
      v = Defaults().*m;
    }
    return PutString(buf, len, v ? *v : std::string());
  }
  switch (option) {
    case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
      // A limit of 0 stands for none set and is answered as 2.
      return PutDword(buf, len, MaxConnsPerServer() ? MaxConnsPerServer() : 2);
    case INTERNET_OPTION_CONNECTED_STATE: {
      INTERNET_CONNECTED_INFO ci{GlobalConnectedState(), 0};
      if (!buf || *len < sizeof ci) {
        *len = sizeof ci;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      memcpy(buf, &ci, sizeof ci);
      *len = sizeof ci;
      return TRUE;
    }
    case INTERNET_OPTION_HANDLE_TYPE:
      if (!p) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      // A session answers 1, a connection 4, and a handle of any other kind 13.
      return PutDword(buf, len, p->kind == Kind::Session ? 1u : p->kind == Kind::Connection ? 4u : 13u);
    case KT7INTERNET_OPTION_BODY_HELD: {
      if (!p || p->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      auto* r = static_cast<Request*>(p.get());
      DWORD held = 0;
      {
        MutexLock g(r->mu);
        // A WebSocket's messages have no end to wait for; a failed or
        // cancelled transfer answers its error through the reads.
        if (r->cancelled || r->closed || r->ws || r->failError || !r->Reached(ReqPhase::BodyIn) ||
            r->op.kind != OpKind::None)
          return Fail(ERROR_IO_INCOMPLETE);
        // Bytes received and not yet read: with 5000 bytes in the buffer and 1200 already taken,
        // the answer is 3800. An amount that does not fit a DWORD is refused, not cut short.
        size_t n = r->down.size() - r->downOff;
        if (n > 0xFFFFFFFFu) return Fail(ERROR_IO_INCOMPLETE);
        held = static_cast<DWORD>(n);
      }
      return PutDword(buf, len, held);
    }
    default:
      return Fail(ERROR_INTERNET_INVALID_OPTION);
  }
}

KT7WININET_API DWORD InternetAttemptConnect(DWORD) { return ERROR_SUCCESS; }

KT7WININET_API BOOL InternetGetConnectedState(LPDWORD flags, DWORD) {
  DWORD s = GlobalConnectedState();
  bool offline = (s & (INTERNET_STATE_DISCONNECTED | INTERNET_STATE_DISCONNECTED_BY_USER)) != 0;
  // The flags are filled in the offline case too, with the offline bit added, so a caller can read
  // them after FALSE. A null pointer skips them.
  if (flags)
    *flags = INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_CONFIGURED | (offline ? INTERNET_CONNECTION_OFFLINE : 0);
  return offline ? FALSE : TRUE;
}

KT7WININET_API DWORD InternetErrorDlg(HWND, HINTERNET, DWORD, DWORD, LPVOID*) {
  // No dialogs here: nothing is approved, least of all a certificate error.
  SetLastError(ERROR_CANCELLED);
  return ERROR_CANCELLED;
}

}  // extern "C"

// ---- response queries ------------------------------------------------------
namespace {

// Turns the number of a header query into the header's name. A number without an entry gives null,
// which QueryText reports as an invalid query, not as a missing header.
const char* QueryName(DWORD level) {
  switch (level) {
    case 0:
      return "MIME-Version";
    case 1:
      return "Content-Type";
    case 2:
      return "Content-Transfer-Encoding";
    case 5:
      return "Content-Length";
    case 6:
      return "Content-Language";
    case 7:
      return "Allow";
    case 9:
      return "Date";
    case 10:
      return "Expires";
    case 11:
      return "Last-Modified";
    case 17:
      return "Pragma";
    case 23:
      return "Connection";
    case 24:
      return "Accept";
    case 26:
      return "Accept-Encoding";
    case 28:
      return "Authorization";
    case 29:
      return "Content-Encoding";
    case 33:
      return "Location";
    case 35:
      return "Referer";
    case 36:
      return "Retry-After";
    case 37:
      return "Server";
    case 39:
      return "User-Agent";
    case 40:
      return "WWW-Authenticate";
    case 41:
      return "Proxy-Authenticate";
    case 42:
      return "Accept-Ranges";
    case 43:
      return "Set-Cookie";
    case 44:
      return "Cookie";
    case 47:
      return "Content-Disposition";
    case 48:
      return "Age";
    case 49:
      return "Cache-Control";
    case 51:
      return "Content-Location";
    case 53:
      return "Content-Range";
    case 54:
      return "ETag";
    case 55:
      return "Host";
    case 62:
      return "Range";
    case 63:
      return "Transfer-Encoding";
    case 64:
      return "Upgrade";
    case 65:
      return "Vary";
    case 66:
      return "Via";
    case 67:
      return "Warning";
    default:
      return nullptr;
  }
}

// The text a query answers, in *out; 0 or an error number. *out points
// into the request's own header block where the answer is a piece of it
// (valid while r->mu is held), else into *store: most queries copy nothing
// before the caller's buffer.
DWORD QueryText(Request* r, DWORD level, std::string_view custom, DWORD* index, std::string* store,
                std::string_view* out) KT7_REQUIRES(r->mu) {
  bool reqHeaders = (level & HTTP_QUERY_FLAG_REQUEST_HEADERS) != 0;
  // The low 16 bits say what is asked; the high bits are modifiers such as the request-header and
  // number flags.
  DWORD what = level & 0x0000FFFFu;
  std::string requestBlock;
  std::string_view raw;
  if (reqHeaders) {
    RequestHeadersBlock(r, &requestBlock);
    raw = requestBlock;
  } else {
    // Answer headers exist only once the request has reached HeaderIn. The headers sent can be
    // asked for earlier, which is why this check sits in this branch alone.
    if (!r->Reached(ReqPhase::HeaderIn)) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
    raw = r->rawHeaders;
  }
  switch (what) {
    case HTTP_QUERY_RAW_HEADERS_CRLF:
      // The block of sent headers is a local string, so it is moved into *store before *out points
      // at it; a view of the local would dangle after the return.
      if (reqHeaders) {
        *store = std::move(requestBlock);
        *out = *store;
      } else {
        *out = raw;
      }
      return 0;
    // Each line end becomes one NUL and empty lines are dropped: "HTTP/1.1 200 OK", "Server: x"
    // and the closing blank line give the two texts, each with a NUL behind it. QueryInfo adds its
    // terminator after that, which makes the double NUL that ends the list.
    case HTTP_QUERY_RAW_HEADERS: {
      std::string& s = *store;
      s.clear();
      size_t pos = 0;
      while (pos < raw.size()) {
        size_t e = raw.find("\r\n", pos);
        if (e == std::string_view::npos) e = raw.size();
        if (e > pos) {
          s.append(raw.substr(pos, e - pos));
          s.push_back('\0');
        }
        pos = e + 2;
      }
      *out = s;
      return 0;
    }
    case HTTP_QUERY_VERSION:
    case HTTP_QUERY_STATUS_CODE:
    case HTTP_QUERY_STATUS_TEXT: {
      // A request's first line is laid out differently, so version and status are answered for
      // received headers only.
      if (reqHeaders) return ERROR_HTTP_INVALID_QUERY_REQUEST;
      std::string_view statusLine = raw.substr(0, raw.find("\r\n"));
      // The line is split at its first two spaces, so the status text may hold spaces itself.
      // "HTTP/1.1 404 Not Found" has them at 8 and 12: version "HTTP/1.1", code "404", text "Not
      // Found". With a space missing, the code or the text is empty, and the query still succeeds.
      size_t s1 = statusLine.find(' ');
      size_t s2 = s1 == std::string_view::npos ? std::string_view::npos : statusLine.find(' ', s1 + 1);
      if (what == HTTP_QUERY_VERSION) *out = statusLine.substr(0, s1);
      if (what == HTTP_QUERY_STATUS_CODE)
        *out = s1 == std::string_view::npos
                   ? std::string_view()
                   : statusLine.substr(s1 + 1, s2 == std::string_view::npos ? std::string_view::npos : s2 - s1 - 1);
      if (what == HTTP_QUERY_STATUS_TEXT) *out = s2 == std::string_view::npos ? std::string_view() : statusLine.substr(s2 + 1);
      return 0;
    }
    default:
      break;
  }
  const char* known = QueryName(what);
  std::string_view name = what == HTTP_QUERY_CUSTOM ? custom : (known ? std::string_view(known) : std::string_view());
  if (name.empty()) return ERROR_HTTP_INVALID_QUERY_REQUEST;
  // A caller may write a custom name with its colon: "X-Id:" is looked up as "X-Id".
  if (name.back() == ':') name.remove_suffix(1);
  bool found = false;
  *store = HeaderValue(raw, name, index ? *index : 0, &found);
  if (!found) return ERROR_HTTP_HEADER_NOT_FOUND;
  *out = *store;
  return 0;
}

BOOL QueryInfo(HINTERNET h, DWORD level, LPVOID buf, LPDWORD len, LPDWORD index, bool wide) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  if (!len) return Fail(ERROR_INVALID_PARAMETER);
  std::string custom;
  if ((level & 0xFFFF) == HTTP_QUERY_CUSTOM) {
    // For a custom query the buffer is input and output: it brings the header's name and receives
    // the value. The name is copied first, since the answer overwrites it.
    if (!buf) return Fail(ERROR_INVALID_PARAMETER);
    custom = wide ? Utf16ToUtf8((const WCHAR*)buf) : std::string((const char*)buf);
  }
  std::string store;
  // The answer is copied out under the request's lock: it may be a view of
  // the request's header block.
  MutexLock g(r->mu);
  std::string_view text;
  DWORD e = QueryText(r.get(), level, custom, index, &store, &text);
  if (e) return Fail(e);
  if (level & HTTP_QUERY_FLAG_NUMBER) {
    // The view is not NUL-terminated, so a string is made of it for strtoul. Parsing stops at the
    // first character that is no digit, and text without a leading number gives 0, not an error.
    DWORD v = (DWORD)strtoul(std::string(text).c_str(), nullptr, 10);
    if (!buf || *len < sizeof v) {
      *len = sizeof v;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(buf, &v, sizeof v);
    *len = sizeof v;
  } else if (wide) {
    std::u16string w = Utf8ToUtf16(std::string(text));
    // Sizes are in bytes here too. "text/html" has 9 characters and needs 20 bytes; on success 18
    // is reported, without the terminator. The narrow branch gives 10 and 9 for the same text.
    DWORD need = (DWORD)((w.size() + 1) * sizeof(WCHAR));
    if (!buf || *len < need) {
      *len = need;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(buf, w.c_str(), need);
    *len = need - sizeof(WCHAR);
  } else {
    DWORD need = (DWORD)text.size() + 1;
    if (!buf || *len < need) {
      *len = need;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(buf, text.data(), text.size());
    static_cast<char*>(buf)[text.size()] = '\0';
    *len = need - 1;
  }
  // Moves on to the next header of the same name, so a loop reads every Set-Cookie in turn.
  // Failures return earlier and leave the index alone: a retry with a larger buffer gets the same
  // header again.
  if (index) ++*index;
  return TRUE;
}

// ---- URL cracking ------------------------------------------------------------
bool PutPart(LPSTR* ptr, DWORD* len, const char* src, size_t n, bool* small) {
  if (*len == 0 && !*ptr) return true;  // not asked for
  // A null pointer with a length other than 0 asks for a place, not a copy: the part points into
  // the caller's URL, has no NUL behind it and is valid only as long as that URL.
  if (!*ptr) {
    *ptr = const_cast<LPSTR>(src);
    *len = (DWORD)n;
    return true;
  }
  // The copy needs room for its NUL. The size is reported and *small set, but the caller goes on
  // with the other parts.
  if (*len < n + 1) {
    *len = (DWORD)n + 1;
    *small = true;
    return false;
  }
  memcpy(*ptr, src, n);
  (*ptr)[n] = '\0';
  *len = (DWORD)n;
  return true;
}

}  // namespace

extern "C" {

KT7WININET_API BOOL HttpQueryInfoA(HINTERNET h, DWORD level, LPVOID buf, LPDWORD len, LPDWORD index) {
  return QueryInfo(h, level, buf, len, index, false);
}
KT7WININET_API BOOL HttpQueryInfoW(HINTERNET h, DWORD level, LPVOID buf, LPDWORD len, LPDWORD index) {
  return QueryInfo(h, level, buf, len, index, true);
}

KT7WININET_API BOOL InternetCrackUrlA(LPCSTR url, DWORD urlLen, DWORD, LPURL_COMPONENTSA uc) {
  if (!url || !uc || uc->dwStructSize < sizeof(URL_COMPONENTSA)) return Fail(ERROR_INVALID_PARAMETER);
  // A given length is an upper limit, and a NUL before it still ends the URL. All searches below
  // stay within end, because the text need not be terminated.
  size_t n = urlLen ? strnlen(url, urlLen) : strlen(url);
  const char* end = url + n;
  const char* colon = (const char*)memchr(url, ':', n);
  if (!colon || colon == url) return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  for (const char* p = url; p < colon; ++p)
    if (!isalnum((unsigned char)*p) && *p != '+' && *p != '-' && *p != '.')
      return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  std::string scheme = Lower(std::string(url, colon));
  INTERNET_SCHEME ns = scheme == "http"    ? INTERNET_SCHEME_HTTP
                       : scheme == "https" ? INTERNET_SCHEME_HTTPS
                       : scheme == "ftp"   ? INTERNET_SCHEME_FTP
                       : scheme == "file"  ? INTERNET_SCHEME_FILE
                                           : INTERNET_SCHEME_UNKNOWN;
  const char* p = colon + 1;
  if (end - p < 2 || p[0] != '/' || p[1] != '/') return Fail(ERROR_INTERNET_INVALID_URL);
  p += 2;
  const char* authEnd = p;
  while (authEnd < end && *authEnd != '/' && *authEnd != '?' && *authEnd != '#') ++authEnd;
  const char* at = nullptr;
  // The last '@' ends the user information, and the first ':' in it splits name from password.
  // "u:p@ss@host" gives user "u", password "p@ss" and host "host".
  for (const char* q = p; q < authEnd; ++q)
    if (*q == '@') at = q;
  const char *user = p, *userEnd = p, *pass = p, *passEnd = p;
  const char* host = p;
  if (at) {
    const char* c = (const char*)memchr(p, ':', at - p);
    userEnd = c ? c : at;
    pass = c ? c + 1 : at;
    passEnd = at;
    host = at + 1;
  }
  const char* hostEnd = authEnd;
  const char* portStart = nullptr;
  // An IPv6 literal holds colons, so its port is looked for behind the bracket only. "[::1]:8080"
  // gives host "[::1]", brackets kept, and port 8080; anything but a colon after the bracket is an
  // error.
  if (host < authEnd && *host == '[') {
    const char* rb = (const char*)memchr(host, ']', authEnd - host);
    if (!rb) return Fail(ERROR_INTERNET_INVALID_URL);
    hostEnd = rb + 1;
    if (hostEnd < authEnd) {
      if (*hostEnd != ':') return Fail(ERROR_INTERNET_INVALID_URL);
      portStart = hostEnd + 1;
    }
  } else {
    const char* c = (const char*)memchr(host, ':', authEnd - host);
    if (c) {
      hostEnd = c;
      portStart = c + 1;
    }
  }
  INTERNET_PORT port = ns == INTERNET_SCHEME_HTTPS  ? 443
                       : ns == INTERNET_SCHEME_HTTP ? 80
                       : ns == INTERNET_SCHEME_FTP  ? 21
                                                    : 0;
  if (portStart) {
    if (portStart == authEnd) {
      // "host:" keeps the default port
    } else {
      unsigned long v = 0;
      for (const char* q = portStart; q < authEnd; ++q) {
        if (!isdigit((unsigned char)*q)) return Fail(ERROR_INTERNET_INVALID_URL);
        v = v * 10 + (*q - '0');
        // Checked after each digit, so v cannot overflow however long the number is: "99999" is
        // refused at its fifth digit.
        if (v > 65535) return Fail(ERROR_INTERNET_INVALID_URL);
      }
      port = (INTERNET_PORT)v;
    }
  }
  if (host == hostEnd && (ns == INTERNET_SCHEME_HTTP || ns == INTERNET_SCHEME_HTTPS))
    return Fail(ERROR_INTERNET_INVALID_URL);
  const char* path = authEnd;
  const char* pathEnd = path;
  while (pathEnd < end && *pathEnd != '?' && *pathEnd != '#') ++pathEnd;
  bool small = false;
  PutPart(&uc->lpszScheme, &uc->dwSchemeLength, url, colon - url, &small);
  PutPart(&uc->lpszHostName, &uc->dwHostNameLength, host, hostEnd - host, &small);
  PutPart(&uc->lpszUserName, &uc->dwUserNameLength, user, userEnd - user, &small);
  PutPart(&uc->lpszPassword, &uc->dwPasswordLength, pass, passEnd - pass, &small);
  PutPart(&uc->lpszUrlPath, &uc->dwUrlPathLength, path, pathEnd - path, &small);
  PutPart(&uc->lpszExtraInfo, &uc->dwExtraInfoLength, pathEnd, end - pathEnd, &small);
  uc->nScheme = ns;
  uc->nPort = port;
  if (small) return Fail(ERROR_INSUFFICIENT_BUFFER);
  return TRUE;
}

}  // extern "C"
