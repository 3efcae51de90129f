// Sessions, connections and HTTP requests of the WinInet layer over libcurl.
//
// A request's transfer is one libcurl easy handle in a lane's multi handle,
// run by the engine thread or by the caller's (see the engine).
// HttpSendRequestEx completes once the connection stands (libcurl's
// pre-request hook), InternetWriteFile once libcurl has taken the bytes,
// HttpEndRequest once the final response header is in, and reads as soon
// as body bytes are there. libcurl is driven so that the request goes out as
// the caller built it: HTTP/1.1, the target as given, no "Expect:", no
// redirects, no authentication beyond the Basic credentials of options
// 28/29 and 43/44, content decoding only with option 65, and a proxy that
// always comes from the session (never from the environment).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <string_view>

#include "KT7Ascii.h"
#include "KT7HeaderLines.h"
#include "KT7WinInetInternal.h"

namespace kt7inet {

namespace {

constexpr DWORD kDefaultConnectTimeout = 60000, kDefaultSendTimeout = 30000, kDefaultReceiveTimeout = 30000;
constexpr DWORD kMinBufferLimit = 1u << 20;
// libcurl's receive buffer: each write callback costs a lock, a notice and
// possibly a wake-up of the reader, so a long body should come in pieces
// larger than libcurl's default 16 KiB (64 KiB does as well as more on
// loopback, at a quarter of the memory per kept easy handle).
constexpr long kCurlReceiveBuffer = 64L * 1024;

}  // namespace

Effective ComputeEffective(Handle* h) {
  const Settings all = ResolveAll(h);
  Effective e;
  e.connectTimeout = all.connectTimeout.value_or(kDefaultConnectTimeout);
  e.sendTimeout = all.sendTimeout.value_or(kDefaultSendTimeout);
  e.receiveTimeout = all.receiveTimeout.value_or(kDefaultReceiveTimeout);
  e.readBuffer = all.readBuffer.value_or(0);
  e.decoding = all.decoding.value_or(0);
  e.security = all.securityFlags.value_or(0);
  e.user = all.user;
  e.password = all.password;
  e.proxyUser = all.proxyUser;
  e.proxyPassword = all.proxyPassword;
  e.clientCert = all.clientCert;
  return e;
}

namespace {

int FindHeader(const Request* r, const std::string& name) {
  for (size_t i = 0; i < r->headers.size(); ++i)
    if (IEquals(r->headers[i].first, name)) return (int)i;
  return -1;
}

// Applies header lines with WinInet's modifiers (request lock held).
DWORD AddHeaders(Request* r, const std::string& text, DWORD modifiers) {
  DWORD fail = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    std::string line = text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? text.size() : e + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Trim(line).empty()) continue;
    size_t colon = line.find(':');
    std::string name = Trim(line.substr(0, colon));
    std::string value = colon == std::string::npos ? std::string() : Trim(line.substr(colon + 1));
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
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
        r->headers[i].second += r->headers[i].second.empty() ? value : sep + value;
      } else {
        r->headers.emplace_back(name, value);
      }
    } else {
      r->headers.emplace_back(name, value);
    }
  }
  return fail;
}

// ---- libcurl callbacks (the transfer's lane held) ------------------------

void QueueStatus(Request* r, DWORD status, const void* info, DWORD len) {
  if (r->closed) return;
  EngineQueue(MakeNotice(r->self(), r->context, status, info, len));
}

// A paused download resumes once the reader took half of what the layer
// holds, not at the first read below the limit: libcurl is then paused and
// resumed (a wake-up of the engine each time) once per half buffer instead
// of once per read.
bool ResumeReceiving(Request* r) { return r->downPaused && r->down.size() - r->downOff <= r->bufferLimit / 2; }

void ServeRead(Request* r) {
  if (r->op.syncDone) return;
  size_t avail = r->down.size() - r->downOff;
  if (r->op.kind == OpKind::Read) {
    if (!avail && !r->bodyDone) return;
    DWORD n = (DWORD)std::min<size_t>(avail, r->op.size);
    if (n) memcpy(r->op.buffer, r->down.data() + r->downOff, n);
    r->downOff += n;
    if (r->op.out) *r->op.out = n;
    CompleteOp(r, r->op, true, 0);
  } else if (r->op.kind == OpKind::Query) {
    if (!avail && !r->bodyDone) return;
    if (r->op.out) *r->op.out = (DWORD)std::min<size_t>(avail, 0xFFFFFFFFu);
    CompleteOp(r, r->op, true, 0);
  } else {
    return;
  }
  if (r->downOff == r->down.size()) {
    r->down.clear();
    r->downOff = 0;
  }
  if (ResumeReceiving(r)) EngineUnpause(std::static_pointer_cast<Request>(r->self()));
}

void FinishHeaders(Request* r) {
  r->status = r->blockStatus;
  const std::string& raw = r->block;
  bool found = false;
  std::string conn = HeaderValue(raw, "Connection", 0, &found);
  bool http10 = raw.compare(0, 8, "HTTP/1.0") == 0;
  r->connClose = (found && kt7text::ListHasToken(conn, "close")) ||
                 (http10 && !(found && kt7text::ListHasToken(conn, "keep-alive")));
  bool enc = false;
  std::string ce = HeaderValue(raw, "Content-Encoding", 0, &enc);
  if (r->decodingOn && enc && !IEquals(Trim(ce), "identity")) {
    // The body is handed out decoded: its encoding and length are gone.
    std::string out;
    size_t pos = 0;
    while (pos < raw.size()) {
      size_t e = raw.find('\n', pos);
      std::string line = raw.substr(pos, e == std::string::npos ? std::string::npos : e + 1 - pos);
      pos = e == std::string::npos ? raw.size() : e + 1;
      size_t colon = line.find(':');
      std::string name = colon == std::string::npos ? "" : Trim(line.substr(0, colon));
      if (IEquals(name, "Content-Length") || IEquals(name, "Content-Encoding")) continue;
      out += line;
    }
    r->rawHeaders = std::move(out);
  } else {
    r->rawHeaders = raw;
  }
  r->headersDone = true;
  if (!(r->flags & INTERNET_FLAG_NO_COOKIES)) CookiesFromResponse(r->cookieUrl, r->block);
  if (r->op.kind == OpKind::End || r->op.kind == OpKind::SendFull || r->op.kind == OpKind::SendEx)
    CompleteOp(r, r->op, true, 0);
}

size_t HeaderCb(char* buf, size_t size, size_t nitems, void* ud) {
  Xfer* x = (Xfer*)ud;
  Request* r = x->r;
  size_t len = size * nitems;
  std::string_view line(buf, len);
  const bool statusLine = line.substr(0, 5) == "HTTP/";
  std::lock_guard<std::mutex> g(r->mu);
  if (r->closed || x->serial != r->serial) return 0;
  r->lastRecv = Clock::now();
  if (!r->prereq) {  // the proxy's answer to CONNECT
    if (statusLine)
      r->connectBlock.assign(buf, len);
    else
      r->connectBlock.append(buf, len);
    return len;
  }
  if (statusLine) {
    r->block.assign(buf, len);
    r->blockStatus = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) r->blockStatus = atoi(r->block.c_str() + sp + 1);
    return len;
  }
  r->block.append(buf, len);
  if (line == "\r\n" || line == "\n") {
    if (r->blockStatus >= 100 && r->blockStatus < 200) {
      r->block.clear();
      // The wait for the final answer's header begins now.
      r->headerBegun = true;
      r->headerStart = r->lastRecv;
      return len;
    }
    FinishHeaders(r);
  }
  return len;
}

size_t WriteCb(char* buf, size_t size, size_t nitems, void* ud) {
  Xfer* x = (Xfer*)ud;
  Request* r = x->r;
  size_t len = size * nitems;
  std::lock_guard<std::mutex> g(r->mu);
  if (r->closed || x->serial != r->serial) return 0;
  if (r->down.size() - r->downOff >= r->bufferLimit) {
    r->downPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (r->downOff > (1u << 16) && r->downOff * 2 > r->down.size()) {
    r->down.erase(0, r->downOff);
    r->downOff = 0;
  }
  r->lastRecv = Clock::now();
  DWORD n = (DWORD)len;
  QueueStatus(r, INTERNET_STATUS_RESPONSE_RECEIVED, &n, sizeof n);
  size_t taken = 0;
  if (r->op.kind == OpKind::Read && !r->op.syncDone && r->downOff == r->down.size() && r->op.size) {
    // A reader waits and nothing is held: its buffer gets the bytes first.
    DWORD k = (DWORD)std::min<size_t>(len, r->op.size);
    memcpy(r->op.buffer, buf, k);
    taken = k;
    r->down.clear();
    r->downOff = 0;
    if (r->op.out) *r->op.out = k;
    CompleteOp(r, r->op, true, 0);
  }
  r->down.append(buf + taken, len - taken);
  ServeRead(r);
  return len;
}

size_t ReadCb(char* buf, size_t size, size_t nitems, void* ud) {
  Xfer* x = (Xfer*)ud;
  Request* r = x->r;
  size_t room = size * nitems;
  std::lock_guard<std::mutex> g(r->mu);
  if (r->closed || x->serial != r->serial) return CURL_READFUNC_ABORT;
  size_t avail = r->up.size() - r->upOff;
  if (avail) {
    size_t n = std::min(avail, room);
    memcpy(buf, r->up.data() + r->upOff, n);
    r->upOff += n;
    r->lastSend = Clock::now();
    if (r->upOff == r->up.size()) {
      r->up.clear();
      r->upOff = 0;
      if (r->op.kind == OpKind::Write) {
        if (r->op.out) *r->op.out = r->op.size;
        CompleteOp(r, r->op, true, 0);
      }
    }
    return n;
  }
  if (r->upEnd) return 0;
  r->upPaused = true;
  return CURL_READFUNC_PAUSE;
}

int PrereqCb(void* ud, char* primaryIp, char*, int, int) {
  Xfer* x = (Xfer*)ud;
  Request* r = x->r;
  std::lock_guard<std::mutex> g(r->mu);
  if (r->closed || x->serial != r->serial) return CURL_PREREQFUNC_ABORT;
  if (r->secure && !r->hasClientCert && ClientCertAsked(x->serial)) return CURL_PREREQFUNC_ABORT;
  r->prereq = true;
  r->lastRecv = r->lastSend = Clock::now();
  std::string ip = primaryIp ? primaryIp : "";
  QueueStatus(r, INTERNET_STATUS_CONNECTED_TO_SERVER, ip.c_str(), (DWORD)ip.size() + 1);
  if (r->op.kind == OpKind::SendEx) CompleteOp(r, r->op, true, 0);
  return CURL_PREREQFUNC_OK;
}

// Caller-framed chunked bodies: the layer takes the framing off and libcurl
// frames the payload again, so that the bytes are never framed twice.
bool Deframe(Request* r, const char* p, size_t n, std::string& out) {
  auto& d = r->deframer;
  using P = Request::Deframer::Phase;
  size_t i = 0;
  while (i < n) {
    switch (d.state) {
      case P::SizeLine:
      case P::DataEnd:
      case P::Trailers: {
        char c = p[i++];
        if (c != '\n') {
          if (d.line.size() > 4096) return false;
          d.line += c;
          break;
        }
        std::string line = d.line;
        d.line.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (d.state == P::DataEnd) {
          if (!line.empty()) return false;
          d.state = P::SizeLine;
        } else if (d.state == P::Trailers) {
          if (line.empty()) d.state = P::Done;
        } else {
          size_t semi = line.find(';');
          std::string hex = Trim(line.substr(0, semi));
          if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
          d.left = strtoull(hex.c_str(), nullptr, 16);
          d.state = d.left ? P::Data : P::Trailers;
        }
        break;
      }
      case P::Data: {
        size_t k = (size_t)std::min<uint64_t>(d.left, n - i);
        out.append(p + i, k);
        i += k;
        d.left -= k;
        if (!d.left) d.state = P::DataEnd;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

void DetachTransfer(Request* r) {
  CURL* easy = r->easy;
  curl_slist* sl = r->slist;
  bool added = r->addedToMulti;
  r->easy = nullptr;
  r->slist = nullptr;
  r->addedToMulti = false;
  if (!easy && !sl) return;
  if (!added) {
    RecycleEasy(r->connection(), easy);
    if (sl) curl_slist_free_all(sl);
    return;
  }
  auto keep = std::static_pointer_cast<Request>(r->self());
  LanePost(r->lane, [easy, sl, keep](Lane& l) {
    l.mu.AssertHeld();  // commands run under their lane
    curl_multi_remove_handle(LaneMulti(l), easy);
    RecycleEasy(keep->connection(), easy);
    if (sl) curl_slist_free_all(sl);
  });
}

void ResetTransfer(Request* r) {
  DetachTransfer(r);
  r->started = r->prereq = r->headersDone = r->bodyDone = r->transferEnded = false;
  r->failError = 0;
  r->hasBody = r->chunkedFraming = r->knownLength = false;
  r->bodyTotal = r->bodyGiven = 0;
  r->up.clear();
  r->upOff = 0;
  r->upEnd = r->upPaused = false;
  r->deframer = Request::Deframer{};
  r->block.clear();
  r->connectBlock.clear();
  r->blockStatus = 0;
  r->rawHeaders.clear();
  r->status = 0;
  r->connClose = false;
  r->down.clear();
  r->downOff = 0;
  r->downPaused = false;
  r->headerBegun = false;
  r->nextProbe = Clock::time_point{};
}

std::string HostForUrl(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

std::atomic<uint64_t> g_serial{0};

}  // namespace

std::string HeaderValue(const std::string& raw, const std::string& name, size_t index, bool* found) {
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

std::string_view HeaderFields(const std::string& raw) {
  size_t nl = raw.find('\n');  // the status line is no field, even with a colon in its text
  return nl == std::string::npos ? std::string_view() : std::string_view(raw).substr(nl + 1);
}

void FailRequest(Request* r, DWORD error) {
  if (!r->failError) r->failError = error;
  if (r->op.kind != OpKind::None) CompleteOp(r, r->op, false, r->failError);
}

void UnpauseLocked(Lane& l, const std::shared_ptr<Request>& r) {
  CURL* easy;
  int mask;
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (!r->addedToMulti || !r->easy || r->lane.get() != &l) return;
    easy = r->easy;
    bool downHold = r->downPaused && r->down.size() - r->downOff >= r->bufferLimit;
    bool upHold = r->upPaused && r->up.size() == r->upOff && !r->upEnd;
    r->downPaused = downHold;
    r->upPaused = upHold;
    mask = (downHold ? CURLPAUSE_RECV : 0) | (upHold ? CURLPAUSE_SEND : 0);
  }
  curl_easy_pause(easy, mask);
}

// r->mu held.
void EngineUnpause(const std::shared_ptr<Request>& r) {
  if (!r) return;
  LanePost(r->lane, [r](Lane& l) {
    l.mu.AssertHeld();  // commands run under their lane
    UnpauseLocked(l, r);
  });
}

static bool BuildTransferWith(Request* r, const Effective& e) {
  Connection* conn = r->connection();
  CURL* c = TakeEasy(conn);
  if (!c) return false;
  Session* s = conn->session();
  std::string scheme = r->secure ? "https" : "http";
  INTERNET_PORT port = conn->port ? conn->port : (r->secure ? 443 : 80);
  std::string host = HostForUrl(conn->host);
  std::string hostPort = host + ((port == (r->secure ? 443 : 80)) ? "" : ":" + std::to_string(port));
  r->url = scheme + "://" + host + ":" + std::to_string(port) + "/";
  std::string path = r->target.empty() ? "/" : r->target;
  r->cookieUrl = path.compare(0, 4, "http") == 0 ? path : scheme + "://" + hostPort + path;
  std::string proxy = ProxyFor(r, scheme);
  std::string requestTarget = path;
  if (!proxy.empty() && !r->secure && path[0] == '/') requestTarget = "http://" + hostPort + path;

  r->decodingOn = e.decoding != 0;
  r->connectTimeout = e.connectTimeout;
  r->sendTimeout = e.sendTimeout;
  r->receiveTimeout = e.receiveTimeout;
  r->bufferLimit = std::max<DWORD>(e.readBuffer, kMinBufferLimit);
  ForgetSerial(r->serial);
  r->serial = ++g_serial;

  curl_easy_setopt(c, CURLOPT_URL, r->url.c_str());
  curl_easy_setopt(c, CURLOPT_REQUEST_TARGET, requestTarget.c_str());
  Xfer* xf = new Xfer{r, r->serial};
  xf->callerDrives = r->callerDrives && r->async;
  curl_easy_setopt(c, CURLOPT_PRIVATE, xf);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
  if (!proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXYTYPE, (long)CURLPROXY_HTTP);
    if (e.proxyUser && !e.proxyUser->empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, e.proxyUser->c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, e.proxyPassword ? e.proxyPassword->c_str() : "");
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, (long)CURLAUTH_BASIC);
    }
  }
  if (e.user && !e.user->empty() && FindHeader(r, "Authorization") < 0 && !(r->flags & INTERNET_FLAG_NO_AUTH)) {
    curl_easy_setopt(c, CURLOPT_USERNAME, e.user->c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, e.password ? e.password->c_str() : "");
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, (long)(e.connectTimeout ? e.connectTimeout : 0x7FFFFFFF));
  if (!s->agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, s->agent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, r->decodingOn ? "" : nullptr);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, r->decodingOn ? 1L : 0L);

  int te = FindHeader(r, "Transfer-Encoding");
  r->chunkedFraming = te >= 0 && kt7text::ListHasToken(r->headers[te].second, "chunked");
  std::string verb = r->verb;
  bool bodyVerb = verb == "POST" || verb == "PUT" || verb == "PATCH";
  r->hasBody = r->chunkedFraming || r->bodyTotal > 0 || bodyVerb;
  r->knownLength = r->hasBody && !r->chunkedFraming;
  if (verb == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r->hasBody) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, r->chunkedFraming ? (curl_off_t)-1 : (curl_off_t)r->bodyTotal);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadCb);
    curl_easy_setopt(c, CURLOPT_READDATA, xf);
    if (verb != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (verb != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  curl_slist* sl = nullptr;
  std::string cookie;
  if (!(r->flags & INTERNET_FLAG_NO_COOKIES)) cookie = CookieHeaderFor(r->cookieUrl);
  bool cookieMerged = false;
  for (auto& h : r->headers) {
    if (r->chunkedFraming && IEquals(h.first, "Content-Length")) continue;
    std::string v = h.second;
    if (IEquals(h.first, "Cookie") && !cookie.empty() && !cookieMerged) {
      v = v.empty() ? cookie : v + "; " + cookie;
      cookieMerged = true;
    }
    std::string line = v.empty() ? h.first + ";" : h.first + ": " + v;
    sl = curl_slist_append(sl, line.c_str());
  }
  if (!cookie.empty() && !cookieMerged) sl = curl_slist_append(sl, ("Cookie: " + cookie).c_str());
  sl = curl_slist_append(sl, "Expect:");
  if (FindHeader(r, "Accept") < 0) sl = curl_slist_append(sl, "Accept:");
  if (r->hasBody && FindHeader(r, "Content-Type") < 0) sl = curl_slist_append(sl, "Content-Type:");
  if (r->decodingOn && FindHeader(r, "Accept-Encoding") < 0) sl = curl_slist_append(sl, "Accept-Encoding:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, sl);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, xf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, xf);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kCurlReceiveBuffer);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, PrereqCb);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, xf);

  ApplyTls(r, c, e);
  r->easy = c;
  r->slist = sl;
  return true;
}

void OnTransferDone(Lane& l, const std::shared_ptr<Request>& r, CURLcode code, uint64_t serial) {
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (serial != r->serial || !r->addedToMulti) return;
    r->transferEnded = true;
    if (code == CURLE_OK && r->headersDone) {
      r->bodyDone = true;
      ServeRead(r.get());
      if (r->op.kind == OpKind::Write) {
        if (r->op.out) *r->op.out = r->op.size;
        CompleteOp(r.get(), r->op, true, 0);
      }
      if (r->op.kind != OpKind::None) CompleteOp(r.get(), r->op, true, 0);
    } else if (!r->prereq && r->connectBlock.size() > 12 && atoi(r->connectBlock.c_str() + 9) == 407) {
      // The proxy refused the tunnel: its answer is the response.
      r->block = r->connectBlock;
      r->blockStatus = 407;
      r->prereq = true;
      FinishHeaders(r.get());
      r->bodyDone = true;
      if (r->op.kind != OpKind::None) CompleteOp(r.get(), r->op, true, 0);
    } else {
      const bool asked = ClientCertAsked(r->serial);
      DWORD err = code == CURLE_OK ? ERROR_HTTP_INVALID_SERVER_RESPONSE : MapCurlError(r->easy, code, asked);
      long verify = 0, os = 0;
      curl_easy_getinfo(r->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      curl_easy_getinfo(r->easy, CURLINFO_OS_ERRNO, &os);
      Trace("request to %s failed: %s (curl %d, verify %ld, errno %ld) -> %u", r->url.c_str(), curl_easy_strerror(code),
            (int)code, verify, os, (unsigned)err);
      if (err == ERROR_INTERNET_CONNECTION_ABORTED || err == ERROR_INTERNET_CONNECTION_RESET) r->connClose = true;
      FailRequest(r.get(), err);
    }
    if (r->connClose && !r->closed) {
      QueueStatus(r.get(), INTERNET_STATUS_CLOSING_CONNECTION, nullptr, 0);
      QueueStatus(r.get(), INTERNET_STATUS_CONNECTION_CLOSED, nullptr, 0);
    }
  }
  EngineAbortRequest(l, r);
}

// When the transfer's connection last received bytes, asked of the system
// (libcurl hands header bytes over only once their line is whole, so a
// header that trickles in would look silent); false when it cannot tell.
bool LastBytesAt(Lane& l, CURL* easy, Clock::time_point now, Clock::time_point* at) KT7_REQUIRES(l.mu) {
  if (!easy) return false;
  for (auto& [s, rec] : l.socks) {
    if (rec.easy != easy) continue;
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || len < offsetof(tcp_info, tcpi_last_data_recv) + 4)
      return false;
    *at = now - std::chrono::milliseconds(ti.tcpi_last_data_recv);
    return true;
  }
  return false;
}

constexpr auto kProbeSlack = std::chrono::milliseconds(20);

// While the answer header is awaited, the connection is asked at this pace
// whether bytes came: often enough that the receive time-out bounds each
// wait for bytes to within a second.
DWORD ProbeInterval(const Request* r) {
  DWORD limit = r->receiveTimeout;
  if (r->headerTimeout && (!limit || r->headerTimeout < limit)) limit = r->headerTimeout;
  DWORD step = limit / 8;
  return std::clamp<DWORD>(step, 10, 1000);
}

bool CheckTimeoutsImpl(Lane& l, const std::shared_ptr<Request>& r, Clock::time_point now, Clock::time_point* next)
    KT7_REQUIRES(l.mu) {
  std::lock_guard<std::mutex> g(r->mu);
  // A synchronous operation already complete waits for nothing any more.
  if (!r->addedToMulti || r->transferEnded || !r->prereq || r->op.syncDone) return false;
  DWORD limit = 0;
  Clock::time_point base;
  switch (r->op.kind) {
    case OpKind::End:
    case OpKind::SendFull:
    case OpKind::Read:
    case OpKind::Query:
      if (r->downPaused) return false;
      if (!r->headersDone) {
        if (now >= r->nextProbe) {
          Clock::time_point at;
          // The system counts in clock ticks (a few ms): only a time clearly
          // after the last bytes libcurl handed over means new bytes.
          if (LastBytesAt(l, r->easy, now, &at) && at > r->lastRecv + kProbeSlack && at > r->op.started)
            r->lastRecv = at;
          r->nextProbe = now + std::chrono::milliseconds(ProbeInterval(r.get()));
        }
        if (r->nextProbe < *next) *next = r->nextProbe;
        if (r->headerTimeout) {
          // From the start of the wait for the answer, or from the end of
          // an interim answer (1xx) that came meanwhile.
          auto from = r->headerBegun ? std::max(r->headerStart, r->op.started) : r->op.started;
          auto whole = from + std::chrono::milliseconds(r->headerTimeout);
          if (now >= whole) {
            r->transferEnded = true;
            FailRequest(r.get(), ERROR_INTERNET_TIMEOUT);
            return true;
          }
          if (whole < *next) *next = whole;
        }
      }
      limit = r->receiveTimeout;
      base = std::max(r->lastRecv, r->op.started);
      break;
    case OpKind::Write:
      limit = r->sendTimeout;
      base = std::max(r->lastSend, r->op.started);
      break;
    default:
      return false;
  }
  if (!limit) return false;
  auto deadline = base + std::chrono::milliseconds(limit);
  if (now >= deadline) {
    r->transferEnded = true;
    FailRequest(r.get(), ERROR_INTERNET_TIMEOUT);
    return true;
  }
  if (deadline < *next) *next = deadline;
  return false;
}

void CheckTimeouts(Lane& l, const std::shared_ptr<Request>& r, Clock::time_point now, Clock::time_point* next) {
  if (CheckTimeoutsImpl(l, r, now, next)) EngineAbortRequest(l, r);
}

}  // namespace kt7inet

using namespace kt7inet;

namespace {
BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}
template <class T>
T* FailNull(DWORD e) {
  SetLastError(e);
  return nullptr;
}
std::string Narrow(LPCSTR s, DWORD len) {
  if (!s) return "";
  if (len == (DWORD)-1 || len == 0) return s;
  return std::string(s, strnlen(s, len));
}
std::string Wide(LPCWSTR s, DWORD len) {
  if (!s) return "";
  if (len == (DWORD)-1 || len == 0) return Utf16ToUtf8(s);
  size_t n = 0;
  while (n < len && s[n]) ++n;
  return Utf16ToUtf8(s, n);
}
}  // namespace

extern "C" {

KT7WININET_API HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR bypass, DWORD flags) {
  if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
      accessType != INTERNET_OPEN_TYPE_PROXY && accessType != INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY)
    return FailNull<void>(ERROR_INVALID_PARAMETER);
  if (accessType == INTERNET_OPEN_TYPE_PROXY && (!proxy || !*proxy)) return FailNull<void>(ERROR_INVALID_PARAMETER);
  auto s = std::make_shared<Session>(Kind::Session, nullptr);
  s->agent = agent ? agent : "";
  s->accessType = accessType;
  s->proxyList = proxy ? proxy : "";
  s->bypassList = bypass ? bypass : "";
  s->async = (flags & INTERNET_FLAG_ASYNC) != 0;
  Register(s);
  SetLastError(0);
  return s->hinternet();
}

KT7WININET_API INTERNET_STATUS_CALLBACK InternetSetStatusCallbackW(HINTERNET h, INTERNET_STATUS_CALLBACK cb) {
  auto p = Lookup(h);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INTERNET_INVALID_STATUS_CALLBACK;
  }
  std::lock_guard<std::mutex> g(p->mu);
  INTERNET_STATUS_CALLBACK old = p->callback;
  p->callback = cb;
  return old;
}

KT7WININET_API HINTERNET InternetConnectA(HINTERNET hs, LPCSTR server, INTERNET_PORT port, LPCSTR user, LPCSTR password,
                                          DWORD service, DWORD, DWORD_PTR context) {
  auto s = LookupAs<Session>(hs, Kind::Session);
  if (!s) return nullptr;
  if (!server || !*server) return FailNull<void>(ERROR_INTERNET_INVALID_URL);
  if (service != INTERNET_SERVICE_HTTP) return FailNull<void>(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->cancelled) return FailNull<void>(ERROR_INTERNET_OPERATION_CANCELLED);
  }
  auto c = std::make_shared<Connection>(Kind::Connection, s);
  c->host = server;
  c->port = port;
  c->context = context;
  if (user && *user) c->settings.user = user;
  if (password && *password) c->settings.password = password;
  Register(c);
  INTERNET_ASYNC_RESULT res{(DWORD_PTR)c->hinternet(), 0};
  Notice n = MakeNotice(c, context, INTERNET_STATUS_HANDLE_CREATED, &res, sizeof res);
  Deliver(n);
  SetLastError(0);
  return c->hinternet();
}

KT7WININET_API HINTERNET HttpOpenRequestA(HINTERNET hc, LPCSTR verb, LPCSTR object, LPCSTR, LPCSTR referrer,
                                          LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context) {
  auto c = LookupAs<Connection>(hc, Kind::Connection);
  if (!c) return nullptr;
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->cancelled) return FailNull<void>(ERROR_INTERNET_OPERATION_CANCELLED);
  }
  auto r = std::make_shared<Request>(Kind::Request, c);
  r->verb = verb && *verb ? verb : "GET";
  r->target = object && *object ? object : "/";
  r->flags = flags;
  r->secure = (flags & INTERNET_FLAG_SECURE) != 0;
  r->context = context;
  if (acceptTypes) {
    std::string acc;
    for (LPCSTR* a = acceptTypes; *a; ++a) acc += (acc.empty() ? "" : ", ") + std::string(*a);
    if (!acc.empty()) r->headers.emplace_back("Accept", acc);
  }
  if (referrer && *referrer) r->headers.emplace_back("Referer", referrer);
  Register(r);
  INTERNET_ASYNC_RESULT res{(DWORD_PTR)r->hinternet(), 0};
  Notice n = MakeNotice(r, context, INTERNET_STATUS_HANDLE_CREATED, &res, sizeof res);
  Deliver(n);
  SetLastError(0);
  return r->hinternet();
}

static BOOL AddHeadersCommon(HINTERNET h, const std::string& text, DWORD modifiers) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  std::lock_guard<std::mutex> g(r->mu);
  DWORD e = AddHeaders(r.get(), text, modifiers);
  if (e) return Fail(e);
  return TRUE;
}

KT7WININET_API BOOL HttpAddRequestHeadersA(HINTERNET h, LPCSTR headers, DWORD len, DWORD modifiers) {
  if (!headers) return Fail(ERROR_INVALID_PARAMETER);
  return AddHeadersCommon(h, Narrow(headers, len), modifiers);
}

KT7WININET_API BOOL HttpAddRequestHeadersW(HINTERNET h, LPCWSTR headers, DWORD len, DWORD modifiers) {
  if (!headers) return Fail(ERROR_INVALID_PARAMETER);
  return AddHeadersCommon(h, Wide(headers, len), modifiers);
}

// Ends a call whose operation was just set up and must wait (handle lock
// held through lk). An asynchronous caller resumes its paused transfer
// itself, and one that drives its request reads what is there already;
// either may find the operation complete and answer at once. Otherwise the
// engine resumes it and the call pends as ever.
static BOOL PendOp(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Request>& r, bool paused, bool reading) {
  if (r->async && (paused || (reading && r->callerDrives))) {
    const bool tryRead = reading && r->callerDrives && r->prereq;
    lk.unlock();
    return KickInline(r, true, tryRead);
  }
  if (paused) EngineUnpause(r);
  return Pended(lk, r.get(), r->op);
}

static BOOL StartSend(const std::shared_ptr<Request>& r, const std::string& extra, const void* body, DWORD bodyLen,
                      DWORD total, bool full, DWORD_PTR context) {
  Effective eff = ComputeEffective(r.get());
  std::unique_lock<std::mutex> lk(r->mu);
  if (r->cancelled) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (r->op.kind != OpKind::None) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (!extra.empty()) AddHeaders(r.get(), extra, HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
  ResetTransfer(r.get());
  r->bodyTotal = total;
  if (body && bodyLen) r->bodyGiven = bodyLen;
  {
    // Requests that their caller drives run in a lane of their connection,
    // every other one in the engine's.
    const bool driven = r->async && r->callerDrives && !r->wsUpgrade;
    if (!driven) {
      ReleaseLease(r.get());
      r->lane = EngineLane();
    } else if (!r->leased && !r->waitingLane) {
      r->lane = TakeLane(r.get());
      r->leased = r->lane != nullptr;
      r->waitingLane = !r->leased;
    }
  }
  if (r->wsUpgrade) {
    r->started = true;
    if (!WsStart(r, eff)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    if (!BuildTransferWith(r.get(), eff)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (body && bodyLen) {
      if (r->chunkedFraming) {
        if (!Deframe(r.get(), (const char*)body, bodyLen, r->up)) return Fail(ERROR_INVALID_PARAMETER);
      } else {
        r->up.assign((const char*)body, bodyLen);
      }
    }
    if (full) r->upEnd = true;
    r->started = true;
  }
  r->op = Op{};
  r->op.kind = full ? OpKind::SendFull : OpKind::SendEx;
  r->op.context = context;
  r->op.started = Clock::now();
  r->op.sync = !r->async;
  if (r->wsUpgrade) {
    LanePost(EngineLane(), [r](Lane& l) {
      l.mu.AssertHeld();  // commands run under their lane
      EngineAddWs(l, r);
    });
    return Pended(lk, r.get(), r->op);
  }
  if (!r->async) {
    LanePost(r->lane, [r](Lane& l) {
      l.mu.AssertHeld();  // commands run under their lane
      EngineAddRequest(l, r);
    });
    return Pended(lk, r.get(), r->op);
  }
  // Asynchronous: the calling thread adds the transfer and lets libcurl do
  // what it can at once (on a kept-alive connection: send the request), so
  // that the engine thread is not woken for it.
  LanePostQuiet(r->lane, [r](Lane& l) {
    l.mu.AssertHeld();  // commands run under their lane
    EngineAddRequest(l, r);
  });
  lk.unlock();
  return KickInline(r, false);
}

KT7WININET_API BOOL HttpSendRequestExA(HINTERNET h, LPINTERNET_BUFFERSA in, LPINTERNET_BUFFERSA, DWORD,
                                       DWORD_PTR context) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  std::string extra;
  const void* body = nullptr;
  DWORD bodyLen = 0, total = 0;
  if (in) {
    if (in->lpcszHeader) extra = Narrow(in->lpcszHeader, in->dwHeadersLength);
    body = in->lpvBuffer;
    bodyLen = in->lpvBuffer ? in->dwBufferLength : 0;
    total = std::max(in->dwBufferTotal, bodyLen);
  }
  return StartSend(r, extra, body, bodyLen, total, false, context);
}

KT7WININET_API BOOL HttpSendRequestW(HINTERNET h, LPCWSTR headers, DWORD headersLen, LPVOID optional,
                                     DWORD optionalLen) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  std::string extra = headers ? Wide(headers, headersLen) : "";
  return StartSend(r, extra, optional, optional ? optionalLen : 0, optional ? optionalLen : 0, true, 0);
}

KT7WININET_API BOOL InternetWriteFile(HINTERNET h, LPCVOID buf, DWORD n, LPDWORD written) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  if (!buf && n) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_lock<std::mutex> lk(r->mu);
  if (r->cancelled) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (r->failError) return Fail(r->failError);
  if (!r->started || r->upEnd || r->op.kind != OpKind::None || r->wsUpgrade)
    return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (written) *written = 0;
  if (!r->hasBody) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  size_t before = r->up.size() - r->upOff;
  if (r->chunkedFraming) {
    if (!Deframe(r.get(), (const char*)buf, n, r->up)) return Fail(ERROR_INVALID_PARAMETER);
  } else {
    if (r->bodyGiven + n > r->bodyTotal) return Fail(ERROR_INVALID_PARAMETER);
    r->up.append((const char*)buf, n);
  }
  r->bodyGiven += n;
  if (r->transferEnded || r->up.size() - r->upOff == before) {
    // Nothing new for the wire (framing only), or the answer is already in.
    if (r->transferEnded) {
      r->up.clear();
      r->upOff = 0;
    }
    if (written) *written = n;
    return TRUE;
  }
  r->op = Op{};
  r->op.kind = OpKind::Write;
  r->op.size = n;
  r->op.out = written;
  r->op.started = Clock::now();
  r->op.sync = !r->async;
  return PendOp(lk, r, r->upPaused, false);
}

KT7WININET_API BOOL HttpEndRequestW(HINTERNET h, LPINTERNET_BUFFERSW, DWORD, DWORD_PTR context) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  std::unique_lock<std::mutex> lk(r->mu);
  if (r->cancelled) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (!r->started || r->op.kind != OpKind::None) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  r->upEnd = true;
  if (r->headersDone) return TRUE;
  if (r->failError) return Fail(r->failError);
  if (r->knownLength && r->bodyGiven < r->bodyTotal) {
    // The announced body never came whole: the request cannot be finished.
    r->transferEnded = true;
    FailRequest(r.get(), ERROR_INTERNET_CONNECTION_ABORTED);
    auto rr = r;
    LanePost(r->lane, [rr](Lane& l) {
      l.mu.AssertHeld();  // commands run under their lane
      EngineAbortRequest(l, rr);
    });
    return Fail(ERROR_INTERNET_CONNECTION_ABORTED);
  }
  r->op = Op{};
  r->op.kind = OpKind::End;
  r->op.context = context;
  r->op.started = Clock::now();
  r->op.sync = !r->async;
  return PendOp(lk, r, r->upPaused, false);
}

KT7WININET_API BOOL InternetQueryDataAvailable(HINTERNET h, LPDWORD avail, DWORD, DWORD_PTR context) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  if (!avail) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_lock<std::mutex> lk(r->mu);
  if (r->cancelled) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (r->op.kind != OpKind::None || !r->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (r->ws && r->ws->upgraded) {
    r->op.context = context;
    return WsReadStream(r.get(), nullptr, 0, avail, true, lk);
  }
  size_t n = r->down.size() - r->downOff;
  if (n) {
    *avail = (DWORD)std::min<size_t>(n, 0xFFFFFFFFu);
    return TRUE;
  }
  if (r->bodyDone) {
    *avail = 0;
    return TRUE;
  }
  if (r->failError) return Fail(r->failError);
  r->op = Op{};
  r->op.kind = OpKind::Query;
  r->op.context = context;
  r->op.out = avail;
  r->op.started = Clock::now();
  r->op.sync = !r->async;
  return PendOp(lk, r, r->downPaused, true);
}

KT7WININET_API BOOL InternetReadFile(HINTERNET h, LPVOID buf, DWORD size, LPDWORD read) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  if (!read || (!buf && size)) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_lock<std::mutex> lk(r->mu);
  if (r->cancelled) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (r->op.kind != OpKind::None || !r->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (r->ws && r->ws->upgraded) return WsReadStream(r.get(), buf, size, read, false, lk);
  size_t n = r->down.size() - r->downOff;
  if (n || r->bodyDone || !size) {
    DWORD k = (DWORD)std::min<size_t>(n, size);
    if (k) memcpy(buf, r->down.data() + r->downOff, k);
    r->downOff += k;
    *read = k;
    if (r->downOff == r->down.size()) {
      r->down.clear();
      r->downOff = 0;
    }
    if (ResumeReceiving(r.get())) {
      if (!r->async) {
        EngineUnpause(r);
      } else {
        // The reader resumes the download itself: libcurl reads on at once,
        // on this thread, instead of waking the layer's thread for it.
        lk.unlock();
        KickInline(r, true);
      }
    }
    SetLastError(0);
    return TRUE;
  }
  if (r->failError) return Fail(r->failError);
  *read = 0;
  r->op = Op{};
  r->op.kind = OpKind::Read;
  r->op.buffer = buf;
  r->op.size = size;
  r->op.out = read;
  r->op.started = Clock::now();
  r->op.sync = !r->async;
  return PendOp(lk, r, r->downPaused, true);
}

KT7WININET_API BOOL InternetCloseHandle(HINTERNET h) {
  std::shared_ptr<Handle> p;
  if (!Unregister(h, &p)) return Fail(ERROR_INVALID_HANDLE);
  if (p->kind == Kind::WebSocket) {
    // WebSocket operations are guarded by the request's lock.
    auto* w = static_cast<WebSocketHandle*>(p.get());
    std::lock_guard<std::mutex> g(p->parent->mu);
    for (Op* o : {&w->sendOp, &w->recvOp, &w->closeOp}) {
      if (o->sync) {
        o->syncDone = true;
        o->syncError = ERROR_INTERNET_OPERATION_CANCELLED;
      } else {
        *o = Op{};
      }
    }
    std::lock_guard<std::mutex> g2(p->mu);
    p->closed = true;
  }
  {
    std::unique_lock<std::mutex> lk(p->mu);
    p->closed = true;
    if (p->kind == Kind::Request) {
      auto* r = static_cast<Request*>(p.get());
      if (r->op.sync) {
        r->op.syncDone = true;
        r->op.syncError = ERROR_INTERNET_OPERATION_CANCELLED;
      } else {
        r->op = Op{};
      }
    }
    p->callbackDone.notify_all();
    if (p->kind == Kind::Request) WakeDriver(static_cast<Request*>(p.get()));
    // A callback running for this handle on another thread is waited for.
    while (p->inCallback > 0 && p->callbackThread != std::this_thread::get_id()) p->callbackDone.wait(lk);
  }
  bool engineWork = true;
  LanePtr lane;
  if (p->kind == Kind::Request) {
    // A transfer that is over left nothing in the multi: the engine is not
    // woken for it (the easy handle, if any, goes with the request).
    auto* r = static_cast<Request*>(p.get());
    std::lock_guard<std::mutex> g(p->mu);
    engineWork = r->addedToMulti || r->ws || (r->started && !r->transferEnded);
    lane = r->lane;
  }
  if (p->kind == Kind::Request && engineWork) {
    auto r = std::static_pointer_cast<Request>(p);
    LanePost(lane, [r](Lane& l) {
      l.mu.AssertHeld();  // commands run under their lane
      EngineAbortRequest(l, r);
      if (r->ws) {
        bool wsOpen;
        {
          std::lock_guard<std::mutex> g(r->mu);
          auto w = r->ws->wsHandle.lock();
          wsOpen = w && !w->closed;
        }
        if (!wsOpen) WsRelease(r);
      }
    });
  } else if (p->kind == Kind::WebSocket) {
    auto r = std::static_pointer_cast<Request>(p->parent);
    EnginePost([r] { WsRelease(r); });
  }
  CancelTree(p);
  EngineStopIfIdle();
  return TRUE;
}

KT7WININET_API BOOL KT7InternetDriveRequest(HINTERNET h, DWORD ms) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  return DriveRequest(r, ms);
}

KT7WININET_API BOOL KT7InternetDriveBody(HINTERNET h, DWORD maxBytes, DWORD ms) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  if (!DriveRequest(r, ms, true, maxBytes)) {
    if (GetLastError() == ERROR_IO_PENDING) SetLastError(ERROR_IO_INCOMPLETE);  // not whole in time
    return FALSE;
  }
  std::lock_guard<std::mutex> g(r->mu);
  if (r->bodyDone && !r->failError && r->op.kind == OpKind::None && r->down.size() - r->downOff <= maxBytes) {
    SetLastError(0);
    return TRUE;
  }
  SetLastError(r->failError ? r->failError : ERROR_IO_INCOMPLETE);
  return FALSE;
}

}  // extern "C"

// Used by the option and query code.
namespace kt7inet {
bool RequestHeadersBlock(Request* r, std::string* out) {
  std::string s = r->verb + " " + r->target + " HTTP/1.1\r\n";
  for (auto& h : r->headers) s += h.first + ": " + h.second + "\r\n";
  *out = s + "\r\n";
  return true;
}
}  // namespace kt7inet
