// libcurl's callbacks of a request's transfer: the connection stands, the
// answer's header lines and body bytes come in, the body goes out. Each
// takes the request's lock and serves the operation that waits.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "KT7Ascii.h"
#include "KT7HeaderLines.h"
#include "KT7WinInetInternal.h"
#include "KT7WinInetThreadRecord.h"

namespace kt7inet {

// ---- libcurl callbacks (the transfer's lane held) ------------------------

void QueueStatus(Request* r, DWORD status, const void* info, DWORD len) {
  if (r->closed) return;
  EngineQueue(MakeNotice(r->self(), r->context, status, info, len));
}

// A paused download resumes once the reader took most of what the layer
// holds (all but an eighth), not at the first read below the limit:
// libcurl is then paused and resumed (a wake-up of the engine each time)
// once per buffer instead of once per read. What is left unread when the
// bytes come again is moved to the front of the buffer (WriteCb), so the
// less is left, the less is copied twice: at half, three bytes in four
// were moved once more on a long body; an eighth is still more than the
// reader takes while a resumed transfer brings the next bytes.
bool ResumeReceiving(Request* r) { return r->downPaused && r->down.size() - r->downOff <= r->bufferLimit / 8; }

size_t ReadRoom(const Op& op) { return (size_t)op.size + (size_t)op.aheadCount * op.aheadSize; }

size_t CopyIntoRead(Op& op, const char* src, size_t n) {
  size_t done = 0;
  size_t at = op.got;
  if (at < op.size) {
    size_t k = std::min<size_t>(n, op.size - at);
    if (k) memcpy((char*)op.buffer + at, src, k);
    done = k;
    at += k;
  }
  for (DWORD i = 0; i < op.aheadCount && done < n; ++i) {
    const size_t begin = (size_t)op.size + (size_t)i * op.aheadSize;
    const size_t end = begin + op.aheadSize;
    if (at >= end) continue;
    size_t k = std::min<size_t>(n - done, end - at);
    memcpy((char*)op.ahead[i] + (at - begin), src + done, k);
    done += k;
    at += k;
  }
  op.got = (DWORD)at;
  return done;
}

// What this thread's calls into libcurl leave for the caller to finish.
// Every call into libcurl ends with a look at it (FinishFillingReads): one
// record reached through one plain pointer costs that look one fetch of
// the thread's storage, where a variable of its own costs one each.
struct FillState {
  // The reads of this thread's call into libcurl left open (WriteCb).
  std::vector<std::shared_ptr<Request>> filling;
  // While a caller drives its request (FillRound), its reads stay open
  // until the caller's calls into libcurl are over, not only until the
  // first one.
  int rounds = 0;
  // The request whose caller's read ahead this thread's round has filled:
  // the rest of the round stays in the socket (WriteCb).
  const Request* filled = nullptr;
};
namespace {
// The thread's record, made at its first use. A thread whose record went
// (its end, while a destructor still calls into the layer) gets one that
// is never freed.
FillState& Fill() { return ThreadRecord<FillState>::Must(); }

void CompleteRead(Request* r) KT7_REQUIRES(r->mu) {
  r->op.filling = false;
  if (r->op.out) *r->op.out = r->op.got;
  CompleteOp(r, r->op, true, 0);
}
}  // namespace

namespace {
void FinishFillingReadsOf(FillState* f) {
  if (!f || f->rounds) return;
  f->filled = nullptr;
  if (f->filling.empty()) return;
  std::vector<std::shared_ptr<Request>> list;
  list.swap(f->filling);
  for (auto& r : list) {
    MutexLock g(r->mu);
    if (r->op.kind == OpKind::Read && r->op.filling && !r->op.syncDone) CompleteRead(r.get());
  }
  // The list's room serves the next round (nothing was added meanwhile:
  // completing a read calls nothing of libcurl).
  list.clear();
  if (f->filling.empty()) f->filling.swap(list);
}
}  // namespace

void FinishFillingReads() { FinishFillingReadsOf(ThreadRecord<FillState>::Peek()); }

void KeepFilling(const std::shared_ptr<Request>& r) {
  if (r->op.filling) return;
  r->op.filling = true;
  Fill().filling.push_back(r);
}

// A round lives on its thread's stack: the thread's record, fetched when
// it opens, serves its end.
FillRound::FillRound() : state(&Fill()) { ++state->rounds; }

FillRound::~FillRound() {
  --state->rounds;
  FinishFillingReadsOf(state);
}

void ServeRead(Request* r) {
  if (r->op.syncDone) return;
  size_t avail = r->down.size() - r->downOff;
  if (r->op.kind == OpKind::Read) {
    if (!avail && !r->Reached(ReqPhase::BodyIn) && !r->op.got) return;
    DWORD n = (DWORD)CopyIntoRead(r->op, r->down.data() + r->downOff, avail);
    r->downOff += n;
    CompleteRead(r);
  } else if (r->op.kind == OpKind::Query) {
    if (!avail && !r->Reached(ReqPhase::BodyIn)) return;
    if (r->op.out) *r->op.out = (DWORD)std::min<size_t>(avail, 0xFFFFFFFFu);
    CompleteOp(r, r->op, true, 0);
  } else {
    return;
  }
  if (r->downOff == r->down.size()) {
    r->down.clear();
    r->downOff = 0;
  }
  if (ResumeReceiving(r)) {
    auto self = std::static_pointer_cast<Request>(r->self());
    self->mu.AssertHeld();  // self is r
    EngineUnpause(self);
  }
}

void FinishHeaders(Request* r) {
  r->status = r->blockStatus;
  // Through a pointer: clang's checker loses the request behind a
  // reference to one of its fields and would ask for a lock named `mu`.
  const std::string* rawp = &r->block;
  const std::string& raw = *rawp;
  // One walk over the fields finds all the layer itself needs of them (the
  // first of each name counts); the cookies get a walk of their own only
  // when there are any.
  std::string_view conn, ce;
  bool found = false, enc = false, cookies = false;
  if (r->notes.state == Request::BlockNotes::State::Whole) {
    // Noted as the lines came (HeaderCb).
    const Request::BlockNotes n = r->notes;
    found = n.conn;
    enc = n.enc;
    cookies = n.cookies;
    if (found) conn = std::string_view(raw).substr(n.connAt, n.connLen);
    if (enc) ce = std::string_view(raw).substr(n.encAt, n.encLen);
  } else {
    kt7text::ForEachHeaderField(HeaderFields(raw), [&](std::string_view n, std::string_view v) {
      if (!found && kt7text::EqualsNoCaseAscii(n, "Connection")) {
        conn = v;
        found = true;
      } else if (!enc && kt7text::EqualsNoCaseAscii(n, "Content-Encoding")) {
        ce = v;
        enc = true;
      } else if (!cookies && kt7text::EqualsNoCaseAscii(n, "Set-Cookie")) {
        cookies = true;
      }
      return true;
    });
  }
  bool http10 = raw.compare(0, 8, "HTTP/1.0") == 0;
  r->connClose = (found && kt7text::ListHasToken(conn, "close")) ||
                 (http10 && !(found && kt7text::ListHasToken(conn, "keep-alive")));
  if (r->decodingOn && enc && !IEquals(Trim(std::string(ce)), "identity")) {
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
    // The block is reported as it came: it moves over whole rather than
    // being copied. Lines that come after it (trailers) bring it back
    // first (HeaderCb), so that the block reported then is the whole again.
    r->rawHeaders = std::move(r->block);
    r->block.clear();
    rawp = &r->rawHeaders;
  }
  r->Reach(ReqPhase::HeaderIn);
  if (cookies && !(r->flags & INTERNET_FLAG_NO_COOKIES)) {
    if (r->cookieUrl.empty()) CookieUrlOf(r, &r->cookieUrl);  // not made at the send: the jar was empty
    CookiesFromResponse(r->cookieUrl, *rawp);
  }
  if (r->op.kind == OpKind::End || r->op.kind == OpKind::SendFull || r->op.kind == OpKind::SendEx)
    CompleteOp(r, r->op, true, 0);
}

namespace {
// One line of the block as libcurl hands it over: one whole line a call,
// its line end last. One without a line end (which libcurl does not hand
// over) leaves the block to be walked whole.
bool WholeLine(std::string_view line) { return !line.empty() && line.back() == '\n'; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of header line `line` (its line end taken off) when the
// line's field is called `lowerName`, a name in lower case without blanks
// or colon: the same field and value that splitting the line at its first
// colon finds, for the price of comparing the name's letters (a line
// whose name is longer or shorter is mostly told by the one byte where
// this name ends).
bool FieldNamed(std::string_view line, std::string_view lowerName, std::string_view* value) {
  const size_t len = lowerName.size();
  if (line.size() <= len || (line[len] != ':' && !IsBlank(line[len]))) return false;
  for (size_t k = 0; k < len; ++k) {
    const char n = lowerName[k], c = line[k];
    if (n >= 'a' && n <= 'z' ? (char)(c | 0x20) != n : c != n) return false;
  }
  size_t i = len;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size() || line[i] != ':') return false;
  std::string_view v = line.substr(i + 1);
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  *value = v;
  return true;
}

// Notes the field of `line`, a header line just appended to r->block at
// offset `at` (see Request::BlockNotes): the first of each name counts, as
// in a walk of the block.
void NoteField(Request* r, std::string_view line, size_t at) KT7_REQUIRES(r->mu) {
  Request::BlockNotes& n = *&r->notes;  // through a pointer, as in FinishHeaders
  if (!WholeLine(line) || at + line.size() > 0xFFFFFFFFu) {
    n.state = Request::BlockNotes::State::Off;
    return;
  }
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Only names that begin with C or S matter here: most lines go no further.
  const char c0 = line.empty() ? 0 : kt7text::LowerAscii(line[0]);
  std::string_view value;
  if (c0 == 'c') {
    if (!n.conn && FieldNamed(line, "connection", &value)) {
      n.conn = true;
      n.connAt = (uint32_t)(at + (size_t)(value.data() - line.data()));
      n.connLen = (uint32_t)value.size();
    } else if (!n.enc && FieldNamed(line, "content-encoding", &value)) {
      n.enc = true;
      n.encAt = (uint32_t)(at + (size_t)(value.data() - line.data()));
      n.encLen = (uint32_t)value.size();
    }
  } else if (c0 == 's') {
    if (!n.cookies && FieldNamed(line, "set-cookie", &value)) n.cookies = true;
  }
}
}  // namespace

size_t HeaderCb(char* buf, size_t size, size_t nitems, void* ud) {
  Xfer* x = (Xfer*)ud;
  Request* r = x->r;
  size_t len = size * nitems;
  std::string_view line(buf, len);
  const bool statusLine = line.substr(0, 5) == "HTTP/";
  MutexLock g(r->mu);
  if (r->closed || x->serial != r->serial) return 0;
  r->lastRecv = Clock::now();
  if (!r->Reached(ReqPhase::Connected)) {  // the proxy's answer to CONNECT
    if (statusLine)
      r->connectBlock.assign(buf, len);
    else
      r->connectBlock.append(buf, len);
    return len;
  }
  if (statusLine) {
    // The lines come one call each: room for a usual head at once, rather
    // than the block growing four or five times over the answer's lines.
    r->block.reserve(512);
    r->block.assign(buf, len);
    r->blockStatus = 0;
    r->notes = Request::BlockNotes{};
    if (WholeLine(line)) r->notes.state = Request::BlockNotes::State::Noting;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) r->blockStatus = atoi(r->block.c_str() + sp + 1);
    return len;
  }
  // The block moved over to the reported headers when they were done
  // (FinishHeaders): a line after them is the block's again.
  if (r->block.empty() && r->Reached(ReqPhase::HeaderIn)) r->block = r->rawHeaders;
  const size_t at = r->block.size();
  r->block.append(buf, len);
  if (line == "\r\n" || line == "\n") {
    if (r->notes.state == Request::BlockNotes::State::Noting) r->notes.state = Request::BlockNotes::State::Whole;
    if (r->blockStatus >= 100 && r->blockStatus < 200) {
      r->block.clear();
      r->notes = Request::BlockNotes{};
      // The wait for the final answer's header begins now.
      r->headerBegun = true;
      r->headerStart = r->lastRecv;
      return len;
    }
    FinishHeaders(r);
  } else if (r->notes.state == Request::BlockNotes::State::Noting) {
    NoteField(r, line, at);
  }
  return len;
}

size_t WriteCb(char* buf, size_t size, size_t nitems, void* ud) {
  Xfer* x = (Xfer*)ud;
  Request* r = x->r;
  size_t len = size * nitems;
  MutexLock g(r->mu);
  if (r->closed || x->serial != r->serial) return 0;
  if (r->down.size() - r->downOff >= r->bufferLimit) {
    r->downPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (x->callerDrives && r->downOff == r->down.size()) {
    // A caller that drives its request reads ahead into the record blocks
    // it hands on: what its buffers cannot take would go through the
    // layer's buffer, a second copy of each byte, while the caller comes
    // back for them anyway. Once its buffers are as full as this round can
    // make them, libcurl is paused instead and the rest stays in the
    // socket (the piece at hand in libcurl) until the caller's next read,
    // which resumes the transfer and takes them straight into its buffers.
    const bool ahead = r->op.kind == OpKind::Read && !r->op.syncDone && r->op.aheadCount && !r->ws;
    FillState* f = ThreadRecord<FillState>::Peek();
    if (ahead ? r->op.got && len > ReadRoom(r->op) - r->op.got : f && f->filled == r) {
      if (ahead) CompleteRead(r);
      Fill().filled = r;
      r->downPaused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  if (r->downOff > (1u << 16) && r->downOff * 2 > r->down.size()) {
    r->down.erase(0, r->downOff);
    r->downOff = 0;
  }
  r->lastRecv = Clock::now();
  DWORD n = (DWORD)len;
  QueueStatus(r, INTERNET_STATUS_RESPONSE_RECEIVED, &n, sizeof n);
  size_t taken = 0;
  if (r->op.kind == OpKind::Read && !r->op.syncDone && r->downOff == r->down.size() && ReadRoom(r->op) > r->op.got) {
    // A reader waits and nothing is held: its buffers get the bytes first,
    // and only what they cannot take goes through the layer's buffer (a
    // second copy).
    taken = CopyIntoRead(r->op, buf, len);
    r->down.clear();
    r->downOff = 0;
    if (r->op.aheadCount && !r->ws && r->op.got < ReadRoom(r->op)) {
      // Room is left: the next bytes of this round go there too.
      if (!r->op.filling) {
        r->op.filling = true;
        Fill().filling.push_back(std::static_pointer_cast<Request>(r->self()));
      }
      return len;
    }
    if (x->callerDrives && r->op.aheadCount && !r->ws) Fill().filled = r;
    CompleteRead(r);
  }
  r->down.append(buf + taken, len - taken);
  ServeRead(r);
  return len;
}

namespace {
// Every byte of the caller's write is in libcurl's hands: the write is done.
void UploadTaken(Request* r) KT7_REQUIRES(r->mu) {
  r->up.clear();
  r->upOff = 0;
  if (r->op.kind == OpKind::Write) {
    if (r->op.out) *r->op.out = r->op.size;
    CompleteOp(r, r->op, true, 0);
  }
}
}  // namespace

size_t ReadCb(char* buf, size_t size, size_t nitems, void* ud) {
  Xfer* x = (Xfer*)ud;
  Request* r = x->r;
  size_t room = size * nitems;
  MutexLock g(r->mu);
  if (r->closed || x->serial != r->serial) return CURL_READFUNC_ABORT;
  if (r->upOff == r->up.size() && r->upExtLeft) {
    // A bare piece goes from the caller's buffer straight into libcurl's.
    size_t n = std::min(r->upExtLeft, room);
    memcpy(buf, r->upExt, n);
    r->upExt += n;
    r->upExtLeft -= n;
    r->lastSend = Clock::now();
    if (!r->upExtLeft) {
      r->upExt = nullptr;
      UploadTaken(r);
    }
    return n;
  }
  size_t avail = r->up.size() - r->upOff;
  if (avail) {
    size_t n = std::min(avail, room);
    memcpy(buf, r->up.data() + r->upOff, n);
    r->upOff += n;
    r->lastSend = Clock::now();
    if (r->upOff == r->up.size()) UploadTaken(r);
    return n;
  }
  if (r->upEnd) return 0;
  r->upPaused = true;
  return CURL_READFUNC_PAUSE;
}

int PrereqCb(void* ud, char* primaryIp, char*, int, int) {
  Xfer* x = (Xfer*)ud;
  Request* r = x->r;
  MutexLock g(r->mu);
  if (r->closed || x->serial != r->serial) return CURL_PREREQFUNC_ABORT;
  if (r->secure && !r->hasClientCert && ClientCertAsked(x->serial)) return CURL_PREREQFUNC_ABORT;
  r->Reach(ReqPhase::Connected);
  r->lastRecv = r->lastSend = Clock::now();
  const char* ip = primaryIp ? primaryIp : "";
  QueueStatus(r, INTERNET_STATUS_CONNECTED_TO_SERVER, ip, (DWORD)strlen(ip) + 1);
  if (r->op.kind == OpKind::SendEx) CompleteOp(r, r->op, true, 0);
  return CURL_PREREQFUNC_OK;
}

}  // namespace kt7inet
