// A request's transfer: its settings resolved at send time, its easy handle
// set up so that the request goes out as the caller built it, reset for a
// resend, paused and resumed, failed, and done.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "KT7HeaderLines.h"
#include "KT7WinInetInternal.h"

namespace kt7inet {

namespace {

constexpr DWORD kDefaultConnectTimeout = 60000, kDefaultSendTimeout = 30000, kDefaultReceiveTimeout = 30000;
constexpr DWORD kMinBufferLimit = 1u << 20;
// libcurl's receive buffer: each write callback costs a lock, a notice and
// possibly a wake-up of the reader, so a long body should come in pieces
// larger than libcurl's default 16 KiB (64 KiB does as well as more on
// loopback for a reader that takes the body through the layer's buffer).
constexpr long kCurlReceiveBuffer = 64L * 1024;
// A caller that drives its request reads a long body ahead into blocks of
// its own, up to half a megabyte a read: libcurl receives at most its
// buffer per system call, and on a fast connection each receive costs an
// acknowledgement and its round through the peer's sending side besides the
// copy, so the fewer and larger the receives, the less a byte costs (a
// 1 GiB stream from a local server takes about two thirds of the time with
// 512 KiB rather than 64 KiB). 512 KiB is what the blocks of one such read
// hold, so that a receive seldom brings more than the read has room for.
// libcurl allocates the buffer when a transfer begins and frees it when
// the transfer is done: the memory is that of the transfers under way
// (about what their read-ahead blocks hold anyway), and a small answer
// touches only the pages it fills.
constexpr long kCurlDrivenReceiveBuffer = 512L * 1024;

}  // namespace

Effective ComputeEffective(Handle* h) { return EffectiveOf(ResolveAll(h)); }

Effective EffectiveOf(Settings&& all) {
  Effective e;
  e.connectTimeout = all.connectTimeout.value_or(kDefaultConnectTimeout);
  e.sendTimeout = all.sendTimeout.value_or(kDefaultSendTimeout);
  e.receiveTimeout = all.receiveTimeout.value_or(kDefaultReceiveTimeout);
  e.readBuffer = all.readBuffer.value_or(0);
  e.decoding = all.decoding.value_or(0);
  e.security = all.securityFlags.value_or(0);
  e.user = std::move(all.user);
  e.password = std::move(all.password);
  e.proxyUser = std::move(all.proxyUser);
  e.proxyPassword = std::move(all.proxyPassword);
  e.clientCert = std::move(all.clientCert);
  return e;
}

namespace {

void DetachTransfer(Request* r) KT7_REQUIRES(r->mu) {
  CURL* easy = r->easy;
  bool added = r->addedToMulti;
  r->easy = nullptr;
  r->addedToMulti = false;
  if (!easy) return;
  if (!added) {
    RecycleEasy(r->connection(), easy);
    return;
  }
  auto keep = std::static_pointer_cast<Request>(r->self());
  LanePost(r->lane, [easy, keep](Lane& l) {
    l.mu.AssertHeld();  // commands run under their lane
    curl_multi_remove_handle(LaneMulti(l), easy);
    RecycleEasy(keep->connection(), easy);
  });
}

std::string HostForUrl(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// The request's target, "/" for none.
std::string_view RequestPath(const Request* r) {
  return r->target.empty() ? std::string_view("/") : std::string_view(r->target);
}

std::atomic<uint64_t> g_serial{0};

}  // namespace

void NameServer(Connection* c) {
  const std::string host = HostForUrl(c->host);
  for (int secure = 0; secure < 2; ++secure) {
    const std::string_view scheme = secure ? "https" : "http";
    const INTERNET_PORT defaultPort = secure ? 443 : 80;
    const INTERNET_PORT port = c->port ? c->port : defaultPort;
    const std::string portText = std::to_string(port);
    c->serverUrl[secure].assign(scheme).append("://").append(host).append(":").append(portText).append("/");
    c->origin[secure].assign(scheme).append("://").append(host);
    if (port != defaultPort) c->origin[secure].append(":").append(portText);
  }
}

void CookieUrlOf(const Request* r, std::string* out) {
  const std::string_view path = RequestPath(r);
  if (path.compare(0, 4, "http") == 0) {
    out->assign(path);
    return;
  }
  const std::string& origin = r->connection()->origin[r->secure ? 1 : 0];
  out->reserve(origin.size() + path.size());
  out->assign(origin).append(path);
}

const char* UrlOf(const Request* r) {
  return r->url.empty() ? r->connection()->serverUrl[r->secure ? 1 : 0].c_str() : r->url.c_str();
}

void ResetTransfer(Request* r) {
  DetachTransfer(r);
  r->phase = ReqPhase::Idle;
  r->transferEnded = false;
  r->failError = 0;
  r->framing = BodyFraming::None;
  r->bodyTotal = r->bodyGiven = 0;
  r->up.clear();
  r->upOff = 0;
  r->upExt = nullptr;
  r->upExtLeft = 0;
  r->upEnd = r->upPaused = false;
  r->deframer = Request::Deframer{};
  r->block.clear();
  r->notes = Request::BlockNotes{};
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

void FailRequest(Request* r, DWORD error) {
  if (!r->failError) r->failError = error;
  if (r->op.kind == OpKind::Read && r->op.got && !r->op.syncDone) {
    // The bytes a read holds are the caller's: it gets them, and the
    // failure at its next read.
    r->op.filling = false;
    if (r->op.out) *r->op.out = r->op.got;
    CompleteOp(r, r->op, true, 0);
    return;
  }
  if (r->op.kind != OpKind::None) CompleteOp(r, r->op, false, r->failError);
}

void UnpauseLocked(Lane& l, const std::shared_ptr<Request>& r) {
  CURL* easy;
  int mask;
  {
    MutexLock g(r->mu);
    if (!r->addedToMulti || !r->easy || r->lane.get() != &l) return;
    easy = r->easy;
    bool downHold = r->downPaused && r->down.size() - r->downOff >= r->bufferLimit;
    bool upHold = r->upPaused && r->up.size() == r->upOff && !r->upExtLeft && !r->upEnd;
    r->downPaused = downHold;
    r->upPaused = upHold;
    mask = (downHold ? CURLPAUSE_RECV : 0) | (upHold ? CURLPAUSE_SEND : 0);
  }
  curl_easy_pause(easy, mask);
  // Unpausing hands over what libcurl kept meanwhile.
  FinishFillingReads();
}

// r->mu held.
void EngineUnpause(const std::shared_ptr<Request>& r) {
  if (!r) return;
  LanePost(r->lane, [r](Lane& l) {
    l.mu.AssertHeld();  // commands run under their lane
    UnpauseLocked(l, r);
  });
}

namespace {

// A header name against one of the names the layer looks for, the lengths
// first (most names differ in length from the one looked for).
// Names mostly come spelt as the names looked for: a byte is folded only
// where it differs, and then matches only as the other case of the same
// letter (what comparing both folded finds, for fewer instructions).
bool NameIs(std::string_view name, std::string_view wanted) {
  if (name.size() != wanted.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i], w = wanted[i];
    if (c == w) continue;
    const char lw = (char)(w | 0x20);
    if (lw < 'a' || lw > 'z' || (char)(c | 0x20) != lw) return false;
  }
  return true;
}

// A request's header lines, put together one after the other, each ended
// by a NUL. They are written into room on the stack (a usual request's
// lines fit), and only lines too many for it go to `spill` (a string that
// keeps its room from one transfer to the next): appended piece by piece
// to a string, every piece checked the string's room and moved its end,
// half of what putting the lines together cost.
class LineBuilder {
 public:
  explicit LineBuilder(std::string& spill) : spill_(spill) {}
  LineBuilder(const LineBuilder&) = delete;
  LineBuilder& operator=(const LineBuilder&) = delete;

  // Appends one line, its pieces one after the other. libcurl takes each
  // line as a C string: a line is cut at a NUL within it, so that the lines
  // compare the same as the lists they make.
  void Add(std::initializer_list<std::string_view> pieces) {
    size_t n = 1;
    for (std::string_view p : pieces) n += p.size();
    if (n > cap_ - size_) Grow(n);
    char* const start = at_ + size_;
    char* to = start;
    for (std::string_view p : pieces) {
      if (p.empty()) continue;
      memcpy(to, p.data(), p.size());
      to += p.size();
    }
    if (const void* nul = memchr(start, '\0', (size_t)(to - start))) to = (char*)nul;
    *to++ = '\0';
    size_ = (size_t)(to - at_);
  }
  std::string_view View() const { return {at_, size_}; }

 private:
  void Grow(size_t n) {
    const size_t cap = std::max(2 * cap_, size_ + n);
    const bool onStack = at_ == small_;
    spill_.resize(cap);
    if (onStack) memcpy(spill_.data(), small_, size_);
    at_ = spill_.data();
    cap_ = cap;
  }

  std::string& spill_;
  char* at_ = small_;
  size_t size_ = 0;
  size_t cap_ = sizeof small_;
  char small_[1024];
};

}  // namespace

bool BuildTransferWith(Request* r, const Effective& e) {
  Connection* conn = r->connection();
  CURL* c = TakeEasy(conn);
  if (!c) return false;
  Session* s = conn->session();
  const std::string_view scheme = r->secure ? "https" : "http";
  // The server's URL and origin were named once for the connection.
  const std::string& url = conn->serverUrl[r->secure ? 1 : 0];
  const std::string_view path = RequestPath(r);
  // The jar's URL of the request is made only while the jar holds cookies
  // (FinishHeaders makes it for the cookies an answer brings).
  const bool cookiesOn = !(r->flags & INTERNET_FLAG_NO_COOKIES);
  if (cookiesOn && CookiesStored())
    CookieUrlOf(r, &r->cookieUrl);
  else
    r->cookieUrl.clear();
  std::string proxy = ProxyFor(r, std::string(scheme));
  std::string absoluteTarget;
  if (!proxy.empty() && !r->secure && path[0] == '/') absoluteTarget.assign(conn->origin[0]).append(path);
  const std::string_view requestTarget = absoluteTarget.empty() ? path : std::string_view(absoluteTarget);

  r->decodingOn = e.decoding != 0;
  r->connectTimeout = e.connectTimeout;
  r->sendTimeout = e.sendTimeout;
  r->receiveTimeout = e.receiveTimeout;
  r->bufferLimit = std::max<DWORD>(e.readBuffer, kMinBufferLimit);
  if (r->serialNoted) {
    ForgetSerial(r->serial);
    r->serialNoted = false;
  }
  r->serial = ++g_serial;

  // A recycled handle comes with its Xfer and the options every transfer
  // sets alike (see Xfer); a new or reset one gets them here.
  Xfer* xf = nullptr;
  curl_easy_getinfo(c, CURLINFO_PRIVATE, (char**)&xf);
  if (xf && r->secure && !TlsPlacesKept(*xf)) {
    // The environment names other certificate places than the handle has:
    // it starts again from libcurl's defaults. Only a TLS transfer reads
    // them (a plain one leaves the places for the next that does, which
    // looks again).
    delete xf;
    xf = nullptr;
    curl_easy_reset(c);
  }
  if (xf) {
    xf->r = r;
    xf->serial = r->serial;
    xf->recyclable = true;
    xf->sock = CURL_SOCKET_BAD;
    xf->sockSerial = 0;
  } else {
    xf = new Xfer;
    xf->r = r;
    xf->serial = r->serial;
    curl_easy_setopt(c, CURLOPT_PRIVATE, xf);
  }
  xf->callerDrives = r->callerDrives && r->async;
  // Fixed for the whole transfer once it began (libcurl refuses it then):
  // set here, before the transfer is added, for what reads this one.
  const long receiveBuffer = xf->callerDrives ? kCurlDrivenReceiveBuffer : kCurlReceiveBuffer;
  if (xf->receiveBuffer != receiveBuffer) {
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, receiveBuffer);
    xf->receiveBuffer = receiveBuffer;
  }
  xf->user = std::this_thread::get_id();
  const bool fresh = !xf->baseSet;
  if (fresh) {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, xf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, xf);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, PrereqCb);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, xf);
    xf->baseSet = true;
  }
  if (!xf->namesSet || xf->url != url) {
    // A URL given as text is parsed again by libcurl for every transfer and
    // printed back into text (several thousand instructions a request); a
    // parsed one is only copied, and libcurl makes its text once for the
    // handle. It is parsed as libcurl parses the text (the same flags), so
    // it names the same server either way; one that does not parse goes as
    // text, and its transfer fails as before.
    if (!xf->urlHandle) xf->urlHandle = curl_url();
    const bool parsed = xf->urlHandle && curl_url_set(xf->urlHandle, CURLUPART_URL, url.c_str(),
                                                      CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME |
                                                          CURLU_PATH_AS_IS) == CURLUE_OK;
    // Without the text, libcurl makes it anew from the parsed URL.
    curl_easy_setopt(c, CURLOPT_URL, parsed ? nullptr : url.c_str());
    curl_easy_setopt(c, CURLOPT_CURLU, parsed ? xf->urlHandle : nullptr);
    xf->url = url;
  }
  if (!xf->namesSet || xf->target != requestTarget) {
    xf->target.assign(requestTarget);
    curl_easy_setopt(c, CURLOPT_REQUEST_TARGET, xf->target.c_str());
  }
  if (!xf->namesSet || xf->proxy != proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
    xf->proxy = proxy;
  }
  if (!proxy.empty()) {
    xf->special = true;
    curl_easy_setopt(c, CURLOPT_PROXYTYPE, (long)CURLPROXY_HTTP);
    if (e.proxyUser && !e.proxyUser->empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, e.proxyUser->c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, e.proxyPassword ? e.proxyPassword->c_str() : "");
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, (long)CURLAUTH_BASIC);
    }
  }

  // The caller's lines that decide what libcurl adds of its own, in one
  // look over them.
  int te = -1;
  bool hasAuthorization = false, hasUserAgent = false, hasAccept = false, hasContentType = false,
       hasAcceptEncoding = false;
  for (size_t i = 0; i < r->headers.size(); ++i) {
    const std::string& n = r->headers[i].first;
    if (te < 0 && NameIs(n, "Transfer-Encoding"))
      te = (int)i;
    else if (NameIs(n, "Authorization"))
      hasAuthorization = true;
    else if (NameIs(n, "User-Agent"))
      hasUserAgent = true;
    else if (NameIs(n, "Accept"))
      hasAccept = true;
    else if (NameIs(n, "Content-Type"))
      hasContentType = true;
    else if (NameIs(n, "Accept-Encoding"))
      hasAcceptEncoding = true;
  }

  const bool credentials = e.user && !e.user->empty() && !hasAuthorization && !(r->flags & INTERNET_FLAG_NO_AUTH);
  if (credentials) {
    xf->special = true;
    curl_easy_setopt(c, CURLOPT_USERNAME, e.user->c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, e.password ? e.password->c_str() : "");
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
  }
  const long connectTimeoutMs = (long)(e.connectTimeout ? e.connectTimeout : 0x7FFFFFFF);
  if (xf->connectTimeoutMs != connectTimeoutMs) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    xf->connectTimeoutMs = connectTimeoutMs;
  }
  // The agent's line. libcurl formats the agent option into a line of its
  // own on every transfer and then copies that line into the head, both a
  // byte at a time (a few thousand instructions per request); a line of the
  // header list is formatted once. libcurl writes its line right after Host
  // (and its proxy and credentials lines), the list's lines after all of its
  // own: so the agent goes first in the list when no line of libcurl's
  // own would stand between, which leaves the head the same byte for byte.
  // A caller's own User-Agent line stands instead of it either way, and an
  // agent of blanks only stays an option (libcurl sends no blank list line).
  const bool agentInList = !s->agent.empty() && proxy.empty() && !credentials &&
                           s->agent.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
  static const std::string kNoAgent;
  const std::string& agentOption = agentInList ? kNoAgent : s->agent;
  // No agent is libcurl's default: none.
  if (!xf->namesSet || xf->agent != agentOption) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, agentOption.empty() ? nullptr : agentOption.c_str());
    xf->agent = agentOption;
  }
  xf->namesSet = true;
  const int decoding = r->decodingOn ? 1 : 0;
  if (xf->decoding != decoding) {
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, r->decodingOn ? "" : nullptr);
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, (long)decoding);
    xf->decoding = decoding;
  }

  const bool chunked = te >= 0 && kt7text::ListHasToken(r->headers[te].second, "chunked");
  const std::string& verb = r->verb;
  bool bodyVerb = verb == "POST" || verb == "PUT" || verb == "PATCH";
  if (chunked)
    r->framing = BodyFraming::Chunked;
  else if (r->bodyTotal > 0 || bodyVerb)
    r->framing = BodyFraming::Length;
  else
    r->framing = BodyFraming::None;
  if (verb == "HEAD") {
    xf->special = true;
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r->framing != BodyFraming::None) {
    xf->special = true;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     r->framing == BodyFraming::Chunked ? (curl_off_t)-1 : (curl_off_t)r->bodyTotal);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadCb);
    curl_easy_setopt(c, CURLOPT_READDATA, xf);
    if (verb != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else {
    // A kept handle's last transfer was a plain GET as well: any other
    // left the handle special, and it was reset.
    if (fresh) curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (verb != "GET") {
      xf->special = true;
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
  }

  LineBuilder built(xf->nextLines);
  if (agentInList && !hasUserAgent) built.Add({"User-Agent: ", s->agent});
  std::string cookie;
  if (!r->cookieUrl.empty()) cookie = CookieHeaderFor(r->cookieUrl);
  bool cookieMerged = false;
  for (auto& h : r->headers) {
    if (r->framing == BodyFraming::Chunked && NameIs(h.first, "Content-Length")) continue;
    const std::string& v = h.second;
    if (!cookie.empty() && !cookieMerged && NameIs(h.first, "Cookie")) {
      cookieMerged = true;
      if (v.empty())
        built.Add({h.first, ": ", cookie});
      else
        built.Add({h.first, ": ", v, "; ", cookie});
    } else if (v.empty()) {
      built.Add({h.first, ";"});
    } else {
      built.Add({h.first, ": ", v});
    }
  }
  if (!cookie.empty() && !cookieMerged) built.Add({"Cookie: ", cookie});
  // libcurl asks for a 100-continue only for a body.
  if (r->framing != BodyFraming::None) built.Add({"Expect:"});
  if (!hasAccept) built.Add({"Accept:"});
  if (r->framing != BodyFraming::None && !hasContentType) built.Add({"Content-Type:"});
  if (r->decodingOn && !hasAcceptEncoding) built.Add({"Accept-Encoding:"});
  // The handle keeps the list of its last transfer: the next request with
  // the same lines (on a kept-alive connection, most are) uses it again.
  const std::string_view lines = built.View();
  if (!xf->headersSet || xf->headerLines != lines) {
    curl_slist* sl = nullptr;
    for (size_t pos = 0; pos < lines.size();) {
      const char* line = lines.data() + pos;
      curl_slist* grown = curl_slist_append(sl, line);
      if (!grown) {
        // Out of memory: the request goes out without the lines, as it did
        // when a line could not be added.
        curl_slist_free_all(sl);
        sl = nullptr;
        break;
      }
      sl = grown;
      pos += strlen(line) + 1;
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, sl);
    curl_slist_free_all(xf->headerList);
    xf->headerList = sl;
    xf->headersSet = sl || lines.empty();
    xf->headerLines.assign(lines);
  }

  ApplyTls(r, c, xf, e);
  r->easy = c;
  return true;
}

void OnTransferDone(Lane& l, const std::shared_ptr<Request>& r, CURLcode code, uint64_t serial) {
  CURL* easy = nullptr;
  {
    MutexLock g(r->mu);
    if (serial != r->serial || !r->addedToMulti) return;
    r->transferEnded = true;
    if (code == CURLE_OK && r->Reached(ReqPhase::HeaderIn)) {
      r->Reach(ReqPhase::BodyIn);
      ServeRead(r.get());
      if (r->op.kind == OpKind::Write) {
        if (r->op.out) *r->op.out = r->op.size;
        CompleteOp(r.get(), r->op, true, 0);
      }
      if (r->op.kind != OpKind::None) CompleteOp(r.get(), r->op, true, 0);
    } else if (!r->Reached(ReqPhase::Connected) && r->connectBlock.size() > 12 &&
               atoi(r->connectBlock.c_str() + 9) == 407) {
      // The proxy refused the tunnel: its answer is the response.
      r->block = r->connectBlock;
      r->notes = Request::BlockNotes{};
      r->blockStatus = 407;
      r->Reach(ReqPhase::Connected);
      FinishHeaders(r.get());
      r->Reach(ReqPhase::BodyIn);
      if (r->op.kind != OpKind::None) CompleteOp(r.get(), r->op, true, 0);
    } else {
      const bool asked = ClientCertAsked(r->serial);
      DWORD err = code == CURLE_OK ? ERROR_HTTP_INVALID_SERVER_RESPONSE : MapCurlError(r->easy, code, asked);
      long verify = 0, os = 0;
      curl_easy_getinfo(r->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      curl_easy_getinfo(r->easy, CURLINFO_OS_ERRNO, &os);
      Trace("request to %s failed: %s (curl %d, verify %ld, errno %ld) -> %u", UrlOf(r.get()), curl_easy_strerror(code),
            (int)code, verify, os, (unsigned)err);
      if (err == ERROR_INTERNET_CONNECTION_ABORTED || err == ERROR_INTERNET_CONNECTION_RESET) r->connClose = true;
      FailRequest(r.get(), err);
    }
    if (r->connClose && !r->closed) {
      QueueStatus(r.get(), INTERNET_STATUS_CLOSING_CONNECTION, nullptr, 0);
      QueueStatus(r.get(), INTERNET_STATUS_CONNECTION_CLOSED, nullptr, 0);
    }
    // The transfer leaves the lane (EngineAbortRequest) under this same
    // hold of the request's lock: the lane, held throughout, keeps what
    // decides it as it is.
    easy = TakeOutOfLane(l, r.get());
  }
  LetGoOfTransfer(l, r, easy);
}

}  // namespace kt7inet
