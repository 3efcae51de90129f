// The entry points of sessions, connections and HTTP requests of the WinInet
// layer over libcurl.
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

#include <algorithm>
#include <cstring>

#include "KT7WinInetInternal.h"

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
// The same text, read where the caller holds it (valid for the call).
std::string_view NarrowView(LPCSTR s, DWORD len) {
  if (!s) return {};
  if (len == (DWORD)-1 || len == 0) return s;
  return std::string_view(s, strnlen(s, len));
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
  {
    MutexLock g(s->mu);  // not shared yet: for the checker, which cannot tell
    s->accessType = accessType;
    s->proxyList = proxy ? proxy : "";
    s->bypassList = bypass ? bypass : "";
  }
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
  MutexLock g(p->mu);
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
    MutexLock g(s->mu);
    if (s->cancelled) return FailNull<void>(ERROR_INTERNET_OPERATION_CANCELLED);
  }
  auto c = std::make_shared<Connection>(Kind::Connection, s);
  c->host = server;
  c->port = port;
  NameServer(c.get());
  {
    MutexLock g(c->mu);  // not shared yet: for the checker, which cannot tell
    c->context = context;
    if (user && *user) c->settings.user = user;
    if (password && *password) c->settings.password = password;
  }
  Register(c);
  INTERNET_ASYNC_RESULT res{(DWORD_PTR)c->hinternet(), 0};
  DeliverNow(c.get(), context, INTERNET_STATUS_HANDLE_CREATED, &res, sizeof res);
  SetLastError(0);
  return c->hinternet();
}

KT7WININET_API HINTERNET HttpOpenRequestA(HINTERNET hc, LPCSTR verb, LPCSTR object, LPCSTR, LPCSTR referrer,
                                          LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context) {
  auto c = LookupAs<Connection>(hc, Kind::Connection);
  if (!c) return nullptr;
  // The request takes its parent's callback and whether the parent was
  // cancelled under one hold of the parent's lock: a request of a
  // cancelled connection goes at once, never seen by anyone.
  bool cancelled = false;
  auto r = NewRequest(c, &cancelled);
  if (cancelled) return FailNull<void>(ERROR_INTERNET_OPERATION_CANCELLED);
  r->verb = verb && *verb ? verb : "GET";
  r->target = object && *object ? object : "/";
  r->flags = flags;
  r->secure = (flags & INTERNET_FLAG_SECURE) != 0;
  {
    MutexLock g(r->mu);  // not shared yet: for the checker, which cannot tell
    r->context = context;
    if (acceptTypes || (referrer && *referrer)) r->headers.reserve(8);  // the caller's lines follow (AddHeaders)
    if (acceptTypes) {
      std::string acc;
      for (LPCSTR* a = acceptTypes; *a; ++a) {
        if (!acc.empty()) acc.append(", ");
        acc.append(*a);
      }
      if (!acc.empty()) r->headers.emplace_back("Accept", std::move(acc));
    }
    if (referrer && *referrer) r->headers.emplace_back("Referer", referrer);
  }
  Register(r);
  INTERNET_ASYNC_RESULT res{(DWORD_PTR)r->hinternet(), 0};
  DeliverNow(r.get(), context, INTERNET_STATUS_HANDLE_CREATED, &res, sizeof res);
  SetLastError(0);
  return r->hinternet();
}

static BOOL AddHeadersCommon(HINTERNET h, std::string_view text, DWORD modifiers) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  MutexLock g(r->mu);
  DWORD e = AddHeaders(r.get(), text, modifiers);
  if (e) return Fail(e);
  return TRUE;
}

KT7WININET_API BOOL HttpAddRequestHeadersA(HINTERNET h, LPCSTR headers, DWORD len, DWORD modifiers) {
  if (!headers) return Fail(ERROR_INVALID_PARAMETER);
  // The lines are parsed where the caller holds them: the request keeps
  // copies of the names and values only.
  return AddHeadersCommon(h, NarrowView(headers, len), modifiers);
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
static BOOL PendOp(UniqueLock& lk, const std::shared_ptr<Request>& r, bool paused, bool reading)
    KT7_REQUIRES(r->mu) {
  // A caller's write on a request that its caller drives is handed to
  // libcurl at once: the caller would otherwise poll the socket and find
  // room, one round of its drive per piece of the upload.
  const bool writing = r->op.kind == OpKind::Write && r->callerDrives;
  if (r->async && (paused || (reading && r->callerDrives) || writing)) {
    const bool connected = r->callerDrives && r->Reached(ReqPhase::Connected);
    const bool tryRead = reading && connected;
    const bool tryWrite = writing && connected;
    lk.UnlockForCaller();  // the caller sees it through lk.owns_lock()
    return KickInline(r, true, tryRead, tryWrite);
  }
  if (paused) EngineUnpause(r);
  return Pended(lk, r.get(), r->op);
}

static BOOL StartSend(const std::shared_ptr<Request>& r, const std::string& extra, const void* body, DWORD bodyLen,
                      DWORD total, bool full, DWORD_PTR context) {
  // The settings of the request's parents and the defaults, with no lock
  // held; the request's own are read under its lock, which the send takes
  // anyway (one hold of it rather than two).
  Settings all = ResolveAll(r->parent.get());
  UniqueLock lk(r->mu);
  if (r->cancelled) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (r->op.kind != OpKind::None) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  Overlay(all, r->settings);
  Effective eff = EffectiveOf(std::move(all));
  if (!extra.empty()) AddHeaders(r.get(), extra, HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
  ResetTransfer(r.get());
  r->bareChunks = r->bareChunksSet;
  r->bodyTotal = total;
  if (body && bodyLen) r->bodyGiven = bodyLen;
  {
    // Requests that their caller drives run in a lane of their connection,
    // every other one in the engine's.
    const bool driven = r->async && r->callerDrives && !r->wsUpgrade;
    if (!driven) {
      ReleaseLease(r.get());
      r->lane = EngineLane();
    } else if (r->laneHold == LaneHold::None) {
      r->lane = TakeLane(r.get());
      r->laneHold = r->lane ? LaneHold::Leased : LaneHold::Queued;
    }
  }
  if (r->wsUpgrade) {
    r->Reach(ReqPhase::Started);
    if (!WsStart(r, eff)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    if (!BuildTransferWith(r.get(), eff)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (body && bodyLen) {
      if (r->framing == BodyFraming::Chunked && !r->bareChunks) {
        if (!Deframe(r.get(), (const char*)body, bodyLen, r->up)) return Fail(ERROR_INVALID_PARAMETER);
      } else {
        r->up.assign((const char*)body, bodyLen);
      }
    }
    if (full) r->upEnd = true;
    r->Reach(ReqPhase::Started);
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
  // that the engine thread is not woken for it. It adds it itself, under
  // the lane it takes for that anyway, rather than through a command of
  // the lane that it would run a moment later. A request queued for a lane
  // has none yet: the lane's next holder adds it when it hands the lane
  // over.
  LanePtr lane = r->lane;
  lk.unlock();
  if (!lane) return KickInline(r, false);
  return KickNewTransfer(r, lane);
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
  UniqueLock lk(r->mu);
  if (r->cancelled) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (r->failError) return Fail(r->failError);
  if (!r->Reached(ReqPhase::Started) || r->upEnd || r->op.kind != OpKind::None || r->wsUpgrade)
    return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (written) *written = 0;
  if (r->framing == BodyFraming::None) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  size_t before = r->up.size() - r->upOff;
  bool lent = false;
  if (r->framing == BodyFraming::Chunked && !r->bareChunks) {
    if (!Deframe(r.get(), (const char*)buf, n, r->up)) return Fail(ERROR_INVALID_PARAMETER);
  } else if (r->framing == BodyFraming::Chunked && before == 0 && n && !r->transferEnded) {
    // A bare piece with nothing before it: libcurl takes it from the
    // caller's buffer, with no copy in between. The buffer is the layer's
    // until the write completes, as with every write that pends.
    r->up.clear();
    r->upOff = 0;
    r->upExt = (const char*)buf;
    r->upExtLeft = n;
    lent = true;
  } else if (r->framing == BodyFraming::Chunked) {
    r->up.append((const char*)buf, n);
  } else {
    if (r->bodyGiven + n > r->bodyTotal) return Fail(ERROR_INVALID_PARAMETER);
    r->up.append((const char*)buf, n);
  }
  r->bodyGiven += n;
  if (r->transferEnded || (!lent && r->up.size() - r->upOff == before)) {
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
  BOOL ok = PendOp(lk, r, r->upPaused, false);
  if (lent && !r->async) {
    // A synchronous write that returns is over, whatever ended it: the
    // buffer is the caller's again.
    DWORD e = GetLastError();
    lk.LockIfReleased();  // PendOp may have given it up
    r->upExt = nullptr;
    r->upExtLeft = 0;
    SetLastError(e);
  }
  return ok;
}

KT7WININET_API BOOL HttpEndRequestW(HINTERNET h, LPINTERNET_BUFFERSW, DWORD, DWORD_PTR context) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  UniqueLock lk(r->mu);
  if (r->cancelled) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (!r->Reached(ReqPhase::Started) || r->op.kind != OpKind::None) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  r->upEnd = true;
  if (r->Reached(ReqPhase::HeaderIn)) return TRUE;
  if (r->failError) return Fail(r->failError);
  if (r->framing == BodyFraming::Length && r->bodyGiven < r->bodyTotal) {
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
  UniqueLock lk(r->mu);
  if (r->cancelled) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (r->op.kind != OpKind::None || !r->Reached(ReqPhase::Started)) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (WsUpgraded(r.get())) {
    r->op.context = context;
    return WsReadStream(r.get(), nullptr, 0, avail, true, lk);
  }
  size_t n = r->down.size() - r->downOff;
  if (n) {
    *avail = (DWORD)std::min<size_t>(n, 0xFFFFFFFFu);
    return TRUE;
  }
  if (r->Reached(ReqPhase::BodyIn)) {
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

namespace {
BOOL ReadBody(HINTERNET h, LPVOID buf, DWORD size, LPVOID const* ahead, DWORD aheadCount, DWORD aheadSize,
              LPDWORD read) {
  auto r = LookupAs<Request>(h, Kind::Request);
  if (!r) return FALSE;
  if (!read || (!buf && size)) return Fail(ERROR_INVALID_PARAMETER);
  // The count read is a DWORD: so is the room of all the buffers.
  if (aheadCount > (DWORD)Op::kMaxAhead || (aheadCount && (!ahead || !aheadSize || !size)) ||
      (uint64_t)size + (uint64_t)aheadCount * aheadSize > 0xFFFFFFFFull)
    return Fail(ERROR_INVALID_PARAMETER);
  for (DWORD i = 0; i < aheadCount; ++i)
    if (!ahead[i]) return Fail(ERROR_INVALID_PARAMETER);
  UniqueLock lk(r->mu);
  if (r->cancelled) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (r->op.kind != OpKind::None || !r->Reached(ReqPhase::Started)) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // A WebSocket's stream is read message by message into the first buffer.
  if (WsUpgraded(r.get())) return WsReadStream(r.get(), buf, size, read, false, lk);
  Op want;
  want.buffer = buf;
  want.size = size;
  for (DWORD i = 0; i < aheadCount; ++i) want.ahead[i] = ahead[i];
  want.aheadCount = aheadCount;
  want.aheadSize = aheadCount ? aheadSize : 0;
  size_t n = r->down.size() - r->downOff;
  if (n || r->Reached(ReqPhase::BodyIn) || !size) {
    DWORD k = (DWORD)CopyIntoRead(want, r->down.data() + r->downOff, n);
    r->downOff += k;
    *read = k;
    if (r->downOff == r->down.size()) {
      r->down.clear();
      r->downOff = 0;
      if (r->async && r->callerDrives && aheadCount && want.got < ReadRoom(want) && !r->ws &&
          !r->Reached(ReqPhase::BodyIn) && !r->failError) {
        // A caller that drives its request and reads ahead took what the
        // layer held: its buffers' room left is filled straight from
        // libcurl in the same call (the transfer resumed when paused),
        // rather than the call returning the held bytes alone and the
        // bytes of the next round going through the layer's buffer again.
        // The read completes at the end of this call's rounds with what
        // it holds.
        r->op = want;
        r->op.kind = OpKind::Read;
        r->op.out = read;
        r->op.started = Clock::now();
        KeepFilling(r);
        return PendOp(lk, r, r->downPaused, true);
      }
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
  r->op = want;
  r->op.kind = OpKind::Read;
  r->op.out = read;
  r->op.started = Clock::now();
  r->op.sync = !r->async;
  return PendOp(lk, r, r->downPaused, true);
}
}  // namespace

KT7WININET_API BOOL InternetReadFile(HINTERNET h, LPVOID buf, DWORD size, LPDWORD read) {
  return ReadBody(h, buf, size, nullptr, 0, 0, read);
}

KT7WININET_API BOOL KT7InternetReadFileAhead(HINTERNET h, LPVOID buf, DWORD size, LPVOID const* ahead,
                                             DWORD aheadCount, DWORD aheadSize, LPDWORD read) {
  return ReadBody(h, buf, size, ahead, aheadCount, aheadSize, read);
}

KT7WININET_API BOOL InternetCloseHandle(HINTERNET h) {
  std::shared_ptr<Handle> p;
  if (!Unregister(h, &p)) return Fail(ERROR_INVALID_HANDLE);
  if (p->kind == Kind::WebSocket) {
    // WebSocket operations are guarded by the request's lock.
    auto* w = static_cast<WebSocketHandle*>(p.get());
    MutexLock g(w->request()->mu);
    for (Op* o : {&w->sendOp, &w->recvOp, &w->closeOp}) {
      if (o->sync) {
        o->syncDone = true;
        o->syncError = ERROR_INTERNET_OPERATION_CANCELLED;
      } else {
        *o = Op{};
      }
    }
    MutexLock g2(p->mu);
    p->closed = true;
  }
  bool engineWork = true;
  bool children = true;
  LanePtr lane;
  {
    UniqueLock lk(p->mu);
    p->closed = true;
    // Whether there are children to cancel, read under this hold rather
    // than under one more of the same lock (a request has none but its
    // WebSocket).
    children = !p->children.empty();
    if (p->kind == Kind::Request) {
      auto* r = static_cast<Request*>(p.get());
      r->mu.AssertHeld();  // r is p
      if (r->op.sync) {
        r->op.syncDone = true;
        r->op.syncError = ERROR_INTERNET_OPERATION_CANCELLED;
      } else {
        r->op = Op{};
      }
      // A write that pends is over: its caller's buffer is not read again.
      r->upExt = nullptr;
      r->upExtLeft = 0;
    }
    p->callbackDone.NotifyAll();
    if (p->kind == Kind::Request) WakeDriver(static_cast<Request*>(p.get()));
    // A callback running for this handle on another thread is waited for.
    while (p->inCallback > 0 && p->callbackThread != std::this_thread::get_id()) p->callbackDone.Wait(p->mu);
    if (p->kind == Kind::Request) {
      // A transfer that is over left nothing in the multi: the engine is not
      // woken for it (the easy handle, if any, goes with the request). Read
      // while the lock is still held for the close.
      auto* r = static_cast<Request*>(p.get());
      r->mu.AssertHeld();  // r is p
      engineWork = r->addedToMulti || r->ws || (r->Reached(ReqPhase::Started) && !r->transferEnded);
      lane = r->lane;
    }
  }
  if (p->kind == Kind::Request && engineWork) {
    auto r = std::static_pointer_cast<Request>(p);
    LanePost(lane, [r](Lane& l) {
      l.mu.AssertHeld();  // commands run under their lane
      EngineAbortRequest(l, r);
      if (r->ws) {
        bool wsOpen;
        {
          MutexLock g(r->mu);
          WsConn* c = r->ws.get();
          SameLock(r.get(), c);
          auto w = c->wsHandle.lock();
          wsOpen = w && !w->closed;
        }
        if (!wsOpen) WsRelease(r);
      }
    });
  } else if (p->kind == Kind::WebSocket) {
    auto r = std::static_pointer_cast<Request>(p->parent);
    EnginePost([r] { WsRelease(r); });
  }
  if (children) CancelTree(p);
  Unlink(p);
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
  MutexLock g(r->mu);
  if (r->Reached(ReqPhase::BodyIn) && !r->failError && r->op.kind == OpKind::None &&
      r->down.size() - r->downOff <= maxBytes) {
    SetLastError(0);
    return TRUE;
  }
  SetLastError(r->failError ? r->failError : ERROR_IO_INCOMPLETE);
  return FALSE;
}

}  // extern "C"
