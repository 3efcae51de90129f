// WebSocket (RFC 6455) over a connect-only libcurl connection.
//
// A request with option 126 set connects with CURLOPT_CONNECT_ONLY (TCP, TLS
// and a proxy tunnel as for any request), then writes the upgrade request
// itself and reads the answer; HttpWebSocketCompleteUpgrade turns a 101 with
// the right Sec-WebSocket-Accept into a WebSocket handle. Frames go through
// the shared codec: client frames masked with a fresh random key, 7/16/64-bit lengths,
// pings answered, the close handshake completed. Each connection has its own
// multi handle so that no other transfer ever touches (or prunes) it; all its
// input and output runs on the engine thread.
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstring>

#include "KT7Base64.h"
#include "KT7HttpLimits.h"
#include "KT7WinInetInternal.h"
#include "KT7WsFrame.h"

namespace kt7inet {

namespace {

// The longest message taken from a peer, all its frames together (the
// socket WebSocket driver's cap): a longer one fails the connection with
// ERROR_FILE_TOO_LARGE and the close code 1009.
constexpr uint64_t kMaxMessage = 256ull << 20;
// What a connection holds for its reader, received bytes not yet handed
// out: at the bound the connection is not read until the reader takes some,
// so that a peer is held back by the network, not by this process's memory.
constexpr size_t kHoldBound = 4u << 20;

std::string Base64(const unsigned char* p, size_t n) { return kt7text::Base64Encode(p, n); }

std::string AcceptFor(const std::string& key) {
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1((const unsigned char*)s.data(), s.size(), d);
  return Base64(d, sizeof d);
}

// Client frames and the checks of server frames are the project's one codec
// (platform/text/KT7WsFrame.h); this layer knows no fragmented messages of
// its own (the caller reassembles them) and bounds a frame's length.
std::string ClientFrame(int opcode, bool fin, const void* data, size_t n) {
  unsigned char key[4];
  RAND_bytes(key, sizeof key);
  return kt7ws::EncodeFrame(static_cast<uint8_t>((fin ? kt7ws::kFin : 0) | (opcode & 0x0F)), data, n, key);
}

const kt7ws::ServerFrameRules kServerFrames{UINT64_MAX, false, false};

std::string ClosePayload(USHORT status, const void* reason, DWORD len) {
  std::string p;
  if (status == 1005) return p;  // "no status" is never sent
  p += (char)(status >> 8);
  p += (char)(status & 0xFF);
  if (reason && len) p.append((const char*)reason, std::min<DWORD>(len, 123));
  return p;
}

void Queue(WsConn* w, const std::string& frame) KT7_REQUIRES(w->mu) { w->tx += frame; }

uint64_t PendingEnd(WsConn* w) KT7_REQUIRES(w->mu) { return w->sentTotal + (w->tx.size() - w->txOff); }

WebSocketHandle* WsHandleOf(WsConn* w, std::shared_ptr<Handle>* keep) KT7_REQUIRES(w->mu) {
  *keep = w->wsHandle.lock();
  return *keep ? static_cast<WebSocketHandle*>(keep->get()) : nullptr;
}

bool AtHoldBound(const WsConn* w) KT7_REQUIRES(w->mu) { return w->rx.size() + w->held >= kHoldBound; }

// The reader took `n` held bytes: a connection that stopped reading at the
// bound goes on once half of it is free.
void TookHeld(WsConn* w, size_t n) KT7_REQUIRES(w->mu) {
  bool wasFull = AtHoldBound(w);
  w->held -= std::min(n, w->held);
  if (wasFull && !AtHoldBound(w)) EnginePost([] {});
}

// Writes what is queued without waiting (the connection is about to be
// given up: a close frame that says why should still reach the peer).
void FlushNow(WsConn* w) KT7_REQUIRES(w->mu) {
  for (int i = 0; i < 16 && w->easy && w->txOff < w->tx.size(); ++i) {
    size_t n = 0;
    if (curl_easy_send(w->easy, w->tx.data() + w->txOff, w->tx.size() - w->txOff, &n) != CURLE_OK) break;
    w->txOff += n;
    w->sentTotal += n;
  }
}

// Hands pieces to a waiting receive (request lock held).
void ServeReceive(Request* r, WebSocketHandle* h) KT7_REQUIRES(r->mu) {
  WsConn* w = r->ws.get();
  SameLock(r, w);
  if (!h) return;
  SameLock(r, h);
  if (h->recvOp.kind != OpKind::WsReceive || h->recvOp.syncDone) return;
  Op& op = h->recvOp;
  if (w->pieces.empty()) {
    if (w->phase >= WsPhase::Closed || w->closeReceived)
      CompleteOp(h, op, false, w->error ? w->error : ERROR_INVALID_OPERATION);
    return;
  }
  WsPiece& p = w->pieces.front();
  if (p.close) {
    if (op.out) *op.out = 0;
    if (op.outType) *op.outType = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
    w->pieces.pop_front();
    CompleteOp(h, op, true, 0);
    return;
  }
  size_t n = std::min<size_t>(p.data.size() - p.off, op.size);
  if (n) memcpy(op.buffer, p.data.data() + p.off, n);
  p.off += n;
  TookHeld(w, n);
  bool whole = p.off == p.data.size() && p.final;
  if (op.out) *op.out = (DWORD)n;
  if (op.outType)
    *op.outType =
        p.text
            ? (whole ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE : WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE)
            : (whole ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE : WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE);
  if (p.off == p.data.size()) w->pieces.pop_front();
  CompleteOp(h, op, true, 0);
}

// Serves a stream read of the request handle from the message payloads.
bool StreamServe(Request* r, void* buf, DWORD size, DWORD* out, bool query, bool* eof) KT7_REQUIRES(r->mu) {
  WsConn* w = r->ws.get();
  SameLock(r, w);
  while (!w->pieces.empty() && !w->pieces.front().close && w->pieces.front().off == w->pieces.front().data.size())
    w->pieces.pop_front();
  *eof = false;
  if (w->pieces.empty() || w->pieces.front().close) {
    if (w->closeReceived || w->phase >= WsPhase::Closed) {
      *eof = true;
      *out = 0;
      return true;
    }
    return false;
  }
  if (query) {
    size_t total = 0;
    for (auto& p : w->pieces) {
      if (p.close) break;
      total += p.data.size() - p.off;
    }
    *out = (DWORD)std::min<size_t>(total, 0xFFFFFFFFu);
    return true;
  }
  WsPiece& p = w->pieces.front();
  size_t n = std::min<size_t>(p.data.size() - p.off, size);
  if (n) memcpy(buf, p.data.data() + p.off, n);
  p.off += n;
  TookHeld(w, n);
  if (p.off == p.data.size()) w->pieces.pop_front();
  *out = (DWORD)n;
  return true;
}

void ServeStream(Request* r) KT7_REQUIRES(r->mu) {
  if ((r->op.kind != OpKind::Read && r->op.kind != OpKind::Query) || r->op.syncDone) return;
  DWORD n = 0;
  bool eof;
  if (!StreamServe(r, r->op.buffer, r->op.size, &n, r->op.kind == OpKind::Query, &eof)) return;
  WsConn* w = r->ws.get();
  SameLock(r, w);
  if (eof && w->error && !w->closeReceived) {
    CompleteOp(r, r->op, false, w->error);
    return;
  }
  if (r->op.out) *r->op.out = n;
  CompleteOp(r, r->op, true, 0);
}

void FailAll(Request* r, DWORD e) KT7_REQUIRES(r->mu) {
  WsConn* w = r->ws.get();
  SameLock(r, w);
  if (!w->error) w->error = e;
  w->phase = WsPhase::Closed;
  std::shared_ptr<Handle> keep;
  WebSocketHandle* h = WsHandleOf(w, &keep);
  SameLock(r, h);
  if (!w->upgraded) {
    FailRequest(r, e);
    return;
  }
  ServeStream(r);
  if (h) {
    ServeReceive(r, h);
    CompleteOp(h, h->sendOp, false, e);
    if (h->closeOp.kind != OpKind::None) {
      bool done = w->closeReceived && h->closeOp.kind == OpKind::WsClose;
      CompleteOp(h, h->closeOp, done, e);
    }
  }
}

// The Connection header of a switch names the "Upgrade" token (among
// others, in any case).
bool HasUpgradeToken(const std::string& list) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    if (IEquals(Trim(list.substr(at, comma - at)), "upgrade")) return true;
    at = comma + 1;
  }
  return false;
}

// Parses the upgrade answer once its head is complete.
void ParseHandshake(Request* r) KT7_REQUIRES(r->mu) {
  WsConn* w = r->ws.get();
  SameLock(r, w);
  size_t end = w->rx.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (w->rx.size() > 65536) FailAll(r, ERROR_HTTP_INVALID_SERVER_RESPONSE);
    return;
  }
  std::string head = w->rx.substr(0, end + 4);
  w->rx.erase(0, end + 4);
  if (head.compare(0, 7, "HTTP/1.") != 0) {
    FailAll(r, ERROR_HTTP_INVALID_SERVER_RESPONSE);
    return;
  }
  r->block = head;
  r->notes = Request::BlockNotes{};
  r->blockStatus = atoi(head.c_str() + 9);
  r->rawHeaders = head;
  r->status = r->blockStatus;
  r->Reach(ReqPhase::HeaderIn);
  if (!(r->flags & INTERNET_FLAG_NO_COOKIES)) CookiesFromResponse(r->cookieUrl, head);
  if (r->status == 101) {
    bool found = false;
    std::string accept = HeaderValue(head, "Sec-WebSocket-Accept", 0, &found);
    bool up = false;
    std::string upgrade = HeaderValue(head, "Upgrade", 0, &up);
    bool conn = false;
    std::string connection = HeaderValue(head, "Connection", 0, &conn);
    if (!found || accept != AcceptFor(w->key) || !up || !IEquals(Trim(upgrade), "websocket") || !conn ||
        !HasUpgradeToken(connection)) {
      FailAll(r, ERROR_HTTP_INVALID_SERVER_RESPONSE);
      return;
    }
    w->upgraded = true;
    w->phase = WsPhase::Open;
  } else {
    // Not upgraded: the rest of the connection is the answer's body.
    w->phase = WsPhase::PlainBody;
    r->down += w->rx;
    w->rx.clear();
  }
  if (r->op.kind == OpKind::SendFull || r->op.kind == OpKind::SendEx) CompleteOp(r, r->op, true, 0);
}

// Fails the connection for a fault of the peer's, telling it why in a close
// frame (`code`) when none went out yet.
void FailPeer(Request* r, USHORT code, DWORD error) KT7_REQUIRES(r->mu) {
  WsConn* w = r->ws.get();
  SameLock(r, w);
  if (!w->closeSent) {
    std::string cp = ClosePayload(code, nullptr, 0);
    Queue(w, ClientFrame(8, true, cp.data(), cp.size()));
    w->closeSent = true;
    w->closeMark = PendingEnd(w);
  }
  FlushNow(w);
  // The connection ends here: a peer that goes on sending must not be left
  // waiting on a connection nobody reads any more.
  if (w->fd != CURL_SOCKET_BAD) shutdown(w->fd, SHUT_RDWR);
  FailAll(r, error);
}

// Moves the payload bytes of the data frame being read into pieces, as far
// as they came. False when the connection failed.
bool TakeFramePayload(Request* r) KT7_REQUIRES(r->mu) {
  WsConn* w = r->ws.get();
  SameLock(r, w);
  size_t n = (size_t)std::min<uint64_t>(w->frameLeft, w->rx.size());
  if (n == 0 && w->frameLeft) return true;
  WsPiece p;
  p.text = w->fragmentInText;
  p.data = w->rx.substr(0, n);
  w->rx.erase(0, n);
  w->frameLeft -= n;
  p.final = w->frameLeft == 0 && w->frameFin;
  if (w->fragmentInText && (!w->text.Feed(p.data.data(), p.data.size()) || (p.final && !w->text.Complete()))) {
    FailPeer(r, kt7ws::kCloseInvalidData, ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  if (w->frameLeft == 0) {
    w->inFrame = false;
    w->fragmentIn = !w->frameFin;
    if (w->frameFin) w->messageLength = 0;
  }
  // An empty frame adds nothing to the stream; it still ends its message.
  if (!p.data.empty() || p.final) {
    w->held += p.data.size();
    w->pieces.push_back(std::move(p));
  }
  return true;
}

void ParseFrames(Request* r) KT7_REQUIRES(r->mu) {
  WsConn* w = r->ws.get();
  SameLock(r, w);
  for (;;) {
    if (w->inFrame) {
      if (!TakeFramePayload(r)) return;
      if (w->inFrame) return;  // the rest of the payload has not come yet
      continue;
    }
    if (w->rx.size() < 2) return;
    unsigned char b0 = (unsigned char)w->rx[0], b1 = (unsigned char)w->rx[1];
    bool fin = b0 & 0x80;
    int opcode = b0 & 0x0F;
    uint64_t len = b1 & 0x7F;
    size_t hdr = 2;
    if (len == 126) {
      if (w->rx.size() < 4) return;
      len = ((uint64_t)(unsigned char)w->rx[2] << 8) | (unsigned char)w->rx[3];
      hdr = 4;
    } else if (len == 127) {
      if (w->rx.size() < 10) return;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | (unsigned char)w->rx[2 + i];
      hdr = 10;
    }
    kt7ws::FrameHeader h;
    h.fin = fin;
    h.rsv = b0 & kt7ws::kRsvBits;
    h.opcode = static_cast<uint8_t>(opcode);
    h.masked = (b1 & kt7ws::kMaskBit) != 0;
    h.length = len;
    if (!kt7ws::ServerFrameAllowed(h, kServerFrames, false) || (len >> 63)) {
      // A server frame must not be masked nor use extension bits.
      FailPeer(r, kt7ws::kCloseProtocolError, ERROR_HTTP_INVALID_SERVER_RESPONSE);
      return;
    }
    switch (opcode) {
      case 0:
      case 1:
      case 2: {
        if ((opcode == 0) != w->fragmentIn) {
          FailPeer(r, kt7ws::kCloseProtocolError, ERROR_HTTP_INVALID_SERVER_RESPONSE);
          return;
        }
        // The cap is known from the header: nothing of a message too long
        // is taken.
        if (len > kMaxMessage - w->messageLength) {
          FailPeer(r, kt7ws::kCloseTooBig, ERROR_FILE_TOO_LARGE);
          return;
        }
        if (opcode) {
          w->fragmentInText = opcode == 1;
          w->text.Reset();
        }
        w->messageLength += len;
        w->rx.erase(0, hdr);
        w->inFrame = true;
        w->frameFin = fin;
        w->frameLeft = len;
        w->fragmentIn = true;
        continue;
      }
      default:
        break;
    }
    // Control frames (at most 125 bytes) are taken whole.
    if (w->rx.size() < hdr + len) return;
    std::string payload = w->rx.substr(hdr, (size_t)len);
    w->rx.erase(0, hdr + (size_t)len);
    switch (opcode) {
      case 8: {
        // A status of one byte, or a reason that is not UTF-8, is a fault.
        if (!kt7ws::ClosePayloadAllowed(payload.data(), payload.size())) {
          FailPeer(r, kt7ws::kCloseProtocolError, ERROR_HTTP_INVALID_SERVER_RESPONSE);
          return;
        }
        w->closeReceived = true;
        w->closeStatus =
            payload.size() >= 2 ? (USHORT)(((unsigned char)payload[0] << 8) | (unsigned char)payload[1]) : 1005;
        w->closeReason = payload.size() > 2 ? payload.substr(2) : "";
        WsPiece p;
        p.close = true;
        w->pieces.push_back(std::move(p));
        if (!w->closeSent) {
          // Complete the close handshake with the peer's status.
          std::string cp = ClosePayload(w->closeStatus == 1005 ? 1000 : w->closeStatus, nullptr, 0);
          Queue(w, ClientFrame(8, true, cp.data(), cp.size()));
          w->closeSent = true;
          w->closeMark = PendingEnd(w);
        }
        break;
      }
      case 9:
        Queue(w, ClientFrame(10, true, payload.data(), payload.size()));
        break;
      case 10:
        break;
      default:
        FailPeer(r, kt7ws::kCloseProtocolError, ERROR_HTTP_INVALID_SERVER_RESPONSE);
        return;
    }
  }
}

void Pump(Request* r) KT7_REQUIRES(r->mu) {
  WsConn* w = r->ws.get();
  SameLock(r, w);
  // Output first: the handshake, then queued frames.
  while (w->txOff < w->tx.size()) {
    size_t n = 0;
    CURLcode rc = curl_easy_send(w->easy, w->tx.data() + w->txOff, w->tx.size() - w->txOff, &n);
    if (rc == CURLE_AGAIN) break;
    if (rc != CURLE_OK) {
      FailAll(r, ERROR_INTERNET_CONNECTION_ABORTED);
      return;
    }
    w->txOff += n;
    w->sentTotal += n;
    r->lastSend = Clock::now();
  }
  if (w->txOff == w->tx.size()) {
    w->tx.clear();
    w->txOff = 0;
    if (w->phase == WsPhase::HandshakeOut) w->phase = WsPhase::HandshakeIn;
  }
  // Input.
  for (int guard = 0; guard < 64 && w->phase >= WsPhase::HandshakeIn && w->phase != WsPhase::Closed; ++guard) {
    if (w->phase == WsPhase::Open && AtHoldBound(w)) break;
    char buf[65536];
    size_t n = 0;
    CURLcode rc = curl_easy_recv(w->easy, buf, sizeof buf, &n);
    if (rc == CURLE_AGAIN) break;
    if (rc != CURLE_OK || n == 0) {
      if (w->phase == WsPhase::PlainBody) {
        r->Reach(ReqPhase::BodyIn);
        w->phase = WsPhase::Closed;
        ServeStream(r);
        if ((r->op.kind == OpKind::Read || r->op.kind == OpKind::Query) && !r->op.syncDone) {
          if (r->op.out) *r->op.out = 0;
          CompleteOp(r, r->op, true, 0);
        }
        return;
      }
      if (w->closeReceived) {
        // The peer ended the connection after the close handshake: no error.
        w->phase = WsPhase::Closed;
        std::shared_ptr<Handle> keep;
        if (WebSocketHandle* h = WsHandleOf(w, &keep)) {
          SameLock(r, h);
          if (h->closeOp.kind != OpKind::None)
            CompleteOp(h, h->closeOp, w->sentTotal >= w->closeMark, ERROR_INTERNET_CONNECTION_ABORTED);
          CompleteOp(h, h->sendOp, false, ERROR_INVALID_OPERATION);
          ServeReceive(r, h);
        }
        ServeStream(r);
        return;
      }
      FailAll(r, rc == CURLE_OK
                     ? ERROR_INTERNET_CONNECTION_ABORTED
                     : (rc == CURLE_RECV_ERROR ? ERROR_INTERNET_CONNECTION_RESET : ERROR_INTERNET_CONNECTION_ABORTED));
      return;
    }
    r->lastRecv = Clock::now();
    if (w->phase == WsPhase::PlainBody) {
      r->down.append(buf, n);
      continue;
    }
    w->rx.append(buf, n);
    if (w->phase == WsPhase::HandshakeIn) ParseHandshake(r);
    if (w->phase == WsPhase::Open) ParseFrames(r);
  }
}

}  // namespace

std::string CredentialsHeader(const Effective& e) {
  if (!e.user || e.user->empty()) return "";
  std::string up = *e.user + ":" + (e.password ? *e.password : "");
  return "Authorization: Basic " + Base64((const unsigned char*)up.data(), up.size()) + "\r\n";
}

bool WsStart(const std::shared_ptr<Request>& rp, const Effective& e) {
  Request* r = rp.get();
  r->mu.AssertHeld();  // r is rp
  auto w = std::make_shared<WsConn>(r->mu);
  SameLock(r, w.get());
  w->multi = curl_multi_init();
  w->easy = curl_easy_init();
  if (!w->multi || !w->easy) {
    if (w->easy) curl_easy_cleanup(w->easy);
    if (w->multi) curl_multi_cleanup(w->multi);
    return false;
  }
  Connection* conn = r->connection();
  std::string scheme = r->secure ? "https" : "http";
  INTERNET_PORT port = conn->port ? conn->port : (r->secure ? 443 : 80);
  std::string host = conn->host.find(':') != std::string::npos ? "[" + conn->host + "]" : conn->host;
  std::string hostPort = host + ((port == (r->secure ? 443 : 80)) ? "" : ":" + std::to_string(port));
  r->url = scheme + "://" + host + ":" + std::to_string(port) + "/";
  r->cookieUrl = (r->secure ? "https://" : "http://") + hostPort + r->target;
  r->connectTimeout = e.connectTimeout;
  r->sendTimeout = e.sendTimeout;
  r->receiveTimeout = e.receiveTimeout;
  CURL* c = w->easy;
  curl_easy_setopt(c, CURLOPT_URL, r->url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  std::string proxy = ProxyFor(r, scheme);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
  if (!proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (e.proxyUser && !e.proxyUser->empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, e.proxyUser->c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, e.proxyPassword ? e.proxyPassword->c_str() : "");
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, (long)CURLAUTH_BASIC);
    }
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, (long)(e.connectTimeout ? e.connectTimeout : 0x7FFFFFFF));
  ForgetSerial(r->serial);
  static std::atomic<uint64_t> serials{1ull << 62};
  r->serial = ++serials;
  ApplyTls(r, c, e);

  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  w->key = Base64(nonce, sizeof nonce);
  auto has = [&](const char* n) KT7_REQUIRES(r->mu) {
    for (auto& h : r->headers)
      if (IEquals(h.first, n)) return true;
    return false;
  };
  std::string req = "GET " + r->target + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (!has("Upgrade")) req += "Upgrade: websocket\r\n";
  if (!has("Connection")) req += "Connection: Upgrade\r\n";
  for (auto& h : r->headers) {
    if (IEquals(h.first, "Sec-WebSocket-Key")) w->key = h.second;
    req += h.first + ": " + h.second + "\r\n";
  }
  if (!has("Sec-WebSocket-Key")) req += "Sec-WebSocket-Key: " + w->key + "\r\n";
  if (!has("Sec-WebSocket-Version")) req += "Sec-WebSocket-Version: 13\r\n";
  Session* s = conn->session();
  if (!s->agent.empty() && !has("User-Agent")) req += "User-Agent: " + s->agent + "\r\n";
  if (!has("Authorization")) req += CredentialsHeader(e);
  if (!(r->flags & INTERNET_FLAG_NO_COOKIES)) {
    std::string ck = CookieHeaderFor(r->cookieUrl);
    if (!ck.empty()) req += "Cookie: " + ck + "\r\n";
  }
  req += "\r\n";
  w->tx = req;
  w->handshakeStart = Clock::now();
  curl_multi_add_handle(w->multi, c);
  r->ws = w;
  r->framing = BodyFraming::None;
  r->upEnd = true;
  return true;
}

void WsPoll(const std::shared_ptr<Request>& r, std::vector<curl_waitfd>& fds) {
  MutexLock g(r->mu);
  WsConn* w = r->ws.get();
  SameLock(r.get(), w);
  if (!w || w->released || w->phase == WsPhase::Closed) return;
  if (w->phase == WsPhase::Connecting) {
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    int maxfd = -1;
    curl_multi_fdset(w->multi, &rd, &wr, &ex, &maxfd);
    for (int fd = 0; fd <= maxfd; ++fd) {
      short ev = (FD_ISSET(fd, &rd) ? CURL_WAIT_POLLIN : 0) | (FD_ISSET(fd, &wr) ? CURL_WAIT_POLLOUT : 0) |
                 (FD_ISSET(fd, &ex) ? CURL_WAIT_POLLPRI : 0);
      if (ev) fds.push_back(curl_waitfd{fd, ev, 0});
    }
    return;
  }
  // At the bound the connection is not read until the reader takes some.
  short ev = (w->phase == WsPhase::Open && AtHoldBound(w)) ? 0 : CURL_WAIT_POLLIN;
  if (w->txOff < w->tx.size()) ev |= CURL_WAIT_POLLOUT;
  if (ev) fds.push_back(curl_waitfd{w->fd, ev, 0});
}

void WsService(const std::shared_ptr<Request>& rp) {
  Request* r = rp.get();
  MutexLock g(r->mu);
  WsConn* w = r->ws.get();
  SameLock(r, w);
  if (!w || w->released || r->closed) return;
  if (w->phase == WsPhase::Connecting) {
    int running = 0;
    curl_multi_perform(w->multi, &running);
    int q;
    while (CURLMsg* m = curl_multi_info_read(w->multi, &q)) {
      if (m->msg != CURLMSG_DONE) continue;
      if (m->data.result != CURLE_OK) {
        FailAll(r, MapCurlError(w->easy, m->data.result, ClientCertAsked(r->serial)));
        return;
      }
      curl_socket_t fd = CURL_SOCKET_BAD;
      curl_easy_getinfo(w->easy, CURLINFO_ACTIVESOCKET, &fd);
      if (fd == CURL_SOCKET_BAD) {
        FailAll(r, ERROR_INTERNET_CANNOT_CONNECT);
        return;
      }
      w->fd = fd;
      w->phase = WsPhase::HandshakeOut;
      r->Reach(ReqPhase::Connected);
      r->lastRecv = r->lastSend = Clock::now();
      EngineQueue(MakeNotice(r->self(), r->context, INTERNET_STATUS_CONNECTED_TO_SERVER, nullptr, 0));
      if (r->op.kind == OpKind::SendEx) CompleteOp(r, r->op, true, 0);
    }
    if (w->phase == WsPhase::Connecting) return;
  }
  if (w->phase == WsPhase::Closed) return;
  Pump(r);
  if (w->phase <= WsPhase::HandshakeIn && r->op.kind != OpKind::None) {
    // Each wait for bytes within the receive time-out, the whole answer
    // within the bound of any answer header.
    const auto now = Clock::now();
    if ((r->receiveTimeout &&
         now - std::max(r->lastRecv, r->op.started) > std::chrono::milliseconds(r->receiveTimeout)) ||
        now - w->handshakeStart > std::chrono::milliseconds(kt7text::HttpHeaderTimeoutMs())) {
      FailAll(r, ERROR_INTERNET_TIMEOUT);
      return;
    }
  }
  if (w->phase == WsPhase::PlainBody || w->phase == WsPhase::Closed) {
    // Plain answer body (no upgrade) is read like any other.
    if ((r->op.kind == OpKind::Read || r->op.kind == OpKind::Query) && !r->op.syncDone) {
      size_t avail = r->down.size() - r->downOff;
      if (avail || r->Reached(ReqPhase::BodyIn) || w->phase == WsPhase::Closed) {
        if (r->op.kind == OpKind::Read) {
          DWORD n = (DWORD)std::min<size_t>(avail, r->op.size);
          if (n) memcpy(r->op.buffer, r->down.data() + r->downOff, n);
          r->downOff += n;
          if (r->op.out) *r->op.out = n;
        } else if (r->op.out) {
          *r->op.out = (DWORD)avail;
        }
        CompleteOp(r, r->op, true, 0);
      }
    }
    if (!w->upgraded) return;
  }
  std::shared_ptr<Handle> keep;
  WebSocketHandle* h = WsHandleOf(w, &keep);
  SameLock(r, h);
  if (h && !h->closed) {
    ServeReceive(r, h);
    if (h->sendOp.kind == OpKind::WsSend && w->sentTotal >= w->sendMark) CompleteOp(h, h->sendOp, true, 0);
    if (h->closeOp.kind == OpKind::WsShutdown && w->sentTotal >= w->closeMark) CompleteOp(h, h->closeOp, true, 0);
    if (h->closeOp.kind == OpKind::WsClose && w->sentTotal >= w->closeMark && w->closeReceived)
      CompleteOp(h, h->closeOp, true, 0);
  }
  if (!h || h->recvOp.kind == OpKind::None) ServeStream(r);
}

void WsRelease(const std::shared_ptr<Request>& r) {
  CURLM* m;
  CURL* e;
  {
    MutexLock g(r->mu);
    WsConn* w = r->ws.get();
    SameLock(r.get(), w);
    if (!w || w->released) return;
    w->released = true;
    w->phase = WsPhase::Closed;
    m = w->multi;
    e = w->easy;
    w->multi = nullptr;
    w->easy = nullptr;
  }
  if (m && e) curl_multi_remove_handle(m, e);
  if (e) curl_easy_cleanup(e);
  if (m) curl_multi_cleanup(m);
}

BOOL WsReadStream(Request* r, void* buf, DWORD size, DWORD* read, bool query, UniqueLock& lk) {
  bool eof;
  DWORD n = 0;
  if (StreamServe(r, buf, size, &n, query, &eof)) {
    WsConn* w = r->ws.get();
    SameLock(r, w);
    if (eof && w->error && !w->closeReceived) {
      SetLastError(w->error);
      return FALSE;
    }
    *read = n;
    return TRUE;
  }
  DWORD_PTR ctx = r->op.context;
  r->op = Op{};
  r->op.kind = query ? OpKind::Query : OpKind::Read;
  r->op.context = ctx;
  r->op.buffer = buf;
  r->op.size = size;
  r->op.out = read;
  r->op.started = Clock::now();
  r->op.sync = !r->async;
  EnginePost([] {});
  return Pended(lk, r, r->op);
}

}  // namespace kt7inet

using namespace kt7inet;

namespace {

BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

// The WebSocket handle with its request locked; null (last error set) when
// the handle is not a usable WebSocket.
std::shared_ptr<WebSocketHandle> Open(HINTERNET h, std::shared_ptr<Request>* req) {
  auto w = LookupAs<WebSocketHandle>(h, Kind::WebSocket);
  if (!w) return nullptr;
  *req = std::static_pointer_cast<Request>(w->parent);
  return w;
}

BOOL Pend(UniqueLock& lk, WebSocketHandle* h, Op& op, OpKind kind) {
  op = Op{};
  op.kind = kind;
  op.started = Clock::now();
  op.sync = !h->async;
  EnginePost([] {});
  return Pended(lk, h, op);
}

}  // namespace

extern "C" {

KT7WININET_API HINTERNET HttpWebSocketCompleteUpgrade(HINTERNET hRequest, DWORD_PTR context) {
  auto r = LookupAs<Request>(hRequest, Kind::Request);
  if (!r) return nullptr;
  {
    // An upgraded connection gives its socket even when the engine has
    // already seen its end (a server that closes right after the
    // handshake, or a reset): the close frame and the error are then
    // reported through the socket's own calls instead of being lost.
    MutexLock g(r->mu);
    WsConn* c = r->ws.get();
    SameLock(r.get(), c);
    if (!c || !c->upgraded || c->released || c->wsHandle.lock()) {
      SetLastError(ERROR_INVALID_OPERATION);
      return nullptr;
    }
    if (!context) context = r->context;
  }
  auto w = std::make_shared<WebSocketHandle>(Kind::WebSocket, r);
  {
    MutexLock g(w->mu);  // not shared yet: for the checker, which cannot tell
    w->context = context;
  }
  {
    MutexLock g(r->mu);
    WsConn* c = r->ws.get();
    SameLock(r.get(), c);
    if (c->wsHandle.lock()) {
      SetLastError(ERROR_INVALID_OPERATION);
      return nullptr;
    }
    c->wsHandle = w;
  }
  Register(w);
  INTERNET_ASYNC_RESULT res{(DWORD_PTR)w->hinternet(), 0};
  DeliverNow(w.get(), context, INTERNET_STATUS_HANDLE_CREATED, &res, sizeof res);
  SetLastError(0);
  return w->hinternet();
}

KT7WININET_API BOOL HttpWebSocketSend(HINTERNET h, WINHTTP_WEB_SOCKET_BUFFER_TYPE type, PVOID buf, DWORD len) {
  std::shared_ptr<Request> r;
  auto w = Open(h, &r);
  if (!w) return FALSE;
  if (!buf && len) return Fail(ERROR_INVALID_PARAMETER);
  UniqueLock lk(r->mu);
  WsConn* c = r->ws.get();
  SameLock(r.get(), c);
  SameLock(r.get(), w.get());
  if (w->CancelledUnderRequest()) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (w->sendOp.kind != OpKind::None || c->closeSent) return Fail(ERROR_INVALID_OPERATION);
  if (c->phase == WsPhase::Closed) return Fail(c->error ? c->error : ERROR_INVALID_OPERATION);
  int opcode;
  bool fin;
  switch (type) {
    case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
    case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
    case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
    case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE: {
      bool text =
          type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE || type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
      fin =
          type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE || type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
      opcode = c->fragmentOut ? 0 : (text ? 1 : 2);
      c->fragmentOut = !fin;
      break;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  Queue(c, ClientFrame(opcode, fin, buf, len));
  c->sendMark = PendingEnd(c);
  return Pend(lk, w.get(), w->sendOp, OpKind::WsSend);
}

KT7WININET_API BOOL HttpWebSocketReceive(HINTERNET h, PVOID buf, DWORD len, DWORD* read,
                                         WINHTTP_WEB_SOCKET_BUFFER_TYPE* type) {
  std::shared_ptr<Request> r;
  auto w = Open(h, &r);
  if (!w) return FALSE;
  if (!buf || !len || !read || !type) return Fail(ERROR_INVALID_PARAMETER);
  UniqueLock lk(r->mu);
  WsConn* c = r->ws.get();
  SameLock(r.get(), c);
  SameLock(r.get(), w.get());
  if (w->CancelledUnderRequest()) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (w->recvOp.kind != OpKind::None) return Fail(ERROR_INVALID_OPERATION);
  w->recvOp = Op{};
  w->recvOp.kind = OpKind::WsReceive;
  w->recvOp.buffer = buf;
  w->recvOp.size = len;
  w->recvOp.out = read;
  w->recvOp.outType = type;
  w->recvOp.sync = true;  // served at once if a piece is there
  if (!c->pieces.empty()) {
    ServeReceive(r.get(), w.get());
    DWORD e = w->recvOp.syncError;
    w->recvOp = Op{};
    return e ? Fail(e) : TRUE;
  }
  if (c->phase == WsPhase::Closed || c->closeReceived) {
    w->recvOp = Op{};
    return Fail(c->error ? c->error : ERROR_INVALID_OPERATION);
  }
  Op keep = w->recvOp;
  keep.sync = !w->async;
  keep.started = Clock::now();
  w->recvOp = keep;
  EnginePost([] {});
  return Pended(lk, w.get(), w->recvOp);
}

static BOOL CloseCommon(HINTERNET h, USHORT status, PVOID reason, DWORD len, bool wait) {
  std::shared_ptr<Request> r;
  auto w = Open(h, &r);
  if (!w) return FALSE;
  if (len > 123 || (!reason && len)) return Fail(ERROR_INVALID_PARAMETER);
  UniqueLock lk(r->mu);
  WsConn* c = r->ws.get();
  SameLock(r.get(), c);
  SameLock(r.get(), w.get());
  if (w->CancelledUnderRequest()) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (w->closeOp.kind != OpKind::None) return Fail(ERROR_INVALID_OPERATION);
  if (!c->closeSent) {
    if (c->phase == WsPhase::Closed) return Fail(c->error ? c->error : ERROR_INVALID_OPERATION);
    std::string p = ClosePayload(status, reason, len);
    Queue(c, ClientFrame(8, true, p.data(), p.size()));
    c->closeSent = true;
    c->closeMark = PendingEnd(c);
  }
  bool flushed = c->sentTotal >= c->closeMark;
  if (flushed && (!wait || c->closeReceived)) return TRUE;
  if (c->phase == WsPhase::Closed) return Fail(c->error ? c->error : ERROR_INVALID_OPERATION);
  return Pend(lk, w.get(), w->closeOp, wait ? OpKind::WsClose : OpKind::WsShutdown);
}

KT7WININET_API BOOL HttpWebSocketClose(HINTERNET h, USHORT status, PVOID reason, DWORD len) {
  return CloseCommon(h, status, reason, len, true);
}

KT7WININET_API BOOL HttpWebSocketShutdown(HINTERNET h, USHORT status, PVOID reason, DWORD len) {
  return CloseCommon(h, status, reason, len, false);
}

KT7WININET_API BOOL HttpWebSocketQueryCloseStatus(HINTERNET h, USHORT* status, PVOID reason, DWORD len,
                                                  DWORD* consumed) {
  std::shared_ptr<Request> r;
  auto w = Open(h, &r);
  if (!w) return FALSE;
  if (!status || !consumed || (!reason && len)) return Fail(ERROR_INVALID_PARAMETER);
  MutexLock g(r->mu);
  WsConn* c = r->ws.get();
  SameLock(r.get(), c);
  SameLock(r.get(), w.get());
  if (!c->closeReceived) return Fail(ERROR_INVALID_OPERATION);
  *status = c->closeStatus;
  if (c->closeReason.size() > len) {
    *consumed = (DWORD)c->closeReason.size();
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  if (!c->closeReason.empty()) memcpy(reason, c->closeReason.data(), c->closeReason.size());
  *consumed = (DWORD)c->closeReason.size();
  return TRUE;
}

}  // extern "C"
