// The WebSocket driver over the library's own sockets ('z').
#include "ZEPHttpWSDriver.h"

#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "KT7HttpLimits.h"
#include "KT7LocksInternal.h"
#include "KT7WinSock.h"
#include "KT7WsFrame.h"
#include "QVNBwkDataQueue.h"
#include "QVNSysTrace.h"
#include "ZEPBwkSystem.h"
#include "ZEPEvent.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpChunkRecordInternal.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpQVDriver.h"
#include "ZEPHttpSock.h"
#include "ZEPHttpTools.h"
#include "ZEPHttpWSDriverInternal.h"
#include "ZEPHttpWSFrameInternal.h"
#include "ZEPMutex.h"
#include "ZEPThreadHttpDownload.h"
#include "ZEPThreads.h"
#include "ZEPUnicodeString.h"

namespace {

// Connection states.
const uint32_t kStateNew = 1;
const uint32_t kStateUpgraded = 3;
const uint32_t kStateClosed = 0;

// Message types.
const int kTypeNone = -1;
const int kTypeContinuation = 0;
const int kTypeText = 1;
const int kTypeBinary = 2;
const int kTypeClose = 8;

const uint32_t kFragmented = 0x1;
const uint32_t kFragmentLocked = 0x10;

const LONGLONG kPiece = 65535;
const unsigned int kAddReqCoalesce = 0x40000000u;
const HRESULT kTimeout = static_cast<HRESULT>(0x8007041Du);
const HRESULT kEndOfStream = ZEPWS_E_CONNECTION_LOST;
// The reader looks at its stop request this often while it waits.
const int kWaitSliceMs = 100;

const char kDefaultOrigin[] = "http://127.0.0.1";

// The Origin of the handshake: ZEPHttpWSOrigin, read once; a value that
// could not be one header line (empty, control characters) keeps the
// default.
const std::string& ConfiguredOrigin() {
  static const std::string origin = [] {
    ZEPUnicodeString value;
    if (QVNGetEnvInt("ZEPHttpWSOrigin", value)) {
      std::string text = value.GetUTF8();
      bool clean = !text.empty();
      for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) clean = false;
      if (clean) return text;
    }
    return std::string(kDefaultOrigin);
  }();
  return origin;
}

// A negative socket result as an HRESULT: a negated Winsock number becomes
// 0x8007xxxx, an HRESULT stays.
HRESULT SocketHR(long rc) {
  if (rc >= 0) return kEndOfStream;
  if (rc == -1) return E_FAIL;
  if (rc > -0x10000) return static_cast<HRESULT>(0x80070000u | static_cast<uint32_t>(-rc));
  return static_cast<HRESULT>(rc);
}

// Reads exactly n bytes: buffered bytes of the socket first, then the
// network (with the socket's receive time-out). 1 when complete, 0 when the
// connection ended first (*got says how many came), a negative HRESULT on
// failure. The connection is not closed here: the driver's thread may be
// sending on it, and only that thread closes it.
int ReadBytes(ZEPHttpSock* s, void* out, size_t n, size_t* got) {
  *got = 0;
  char* at = static_cast<char*>(out);
  while (*got < n) {
    if (s->GetBufferedCount() > 0) {
      int m = s->ReceiveFromBuff(at + *got, static_cast<int64_t>(n - *got));
      if (m > 0) {
        *got += static_cast<size_t>(m);
        continue;
      }
    }
    SOCKET fd = s->GetHandle();
    if (fd == INVALID_SOCKET) return 0;
    size_t want = n - *got;
    if (want > (1u << 30)) want = 1u << 30;
    int m = kt7wsa::recv(fd, at + *got, static_cast<int>(want), 0);
    if (m == 0) return 0;
    if (m < 0) return SocketHR(-static_cast<long>(WSAGetLastError()));
    *got += static_cast<size_t>(m);
  }
  return 1;
}

// What reading up to the next whole message gave.
enum class Outcome { Message, Closed, Failed, Stopped };

struct MessageResult {
  Outcome outcome = Outcome::Failed;
  char* data = nullptr;  // malloc block of length + 1 bytes (NUL-terminated) or null
  uint64_t length = 0;
  HRESULT error = S_OK;
};

void TraceCtx(ZEPHttpWSContext* ctx, const char* format, unsigned value) {
  if (ctx->trace) ctx->trace->Info(format, ZEPHTTP_ID(), value);
}

// The frame must fit the protocol and the message under way.
// This driver knows every opcode and follows fragmented messages; a
// message too long is its own error, not a protocol one.
HRESULT CheckHeader(const zepws::FrameHeader& h, bool inMessage, uint64_t soFar) {
  static const kt7ws::ServerFrameRules kRules;
  if (!kt7ws::ServerFrameAllowed(h, kRules, inMessage)) return ZEPWS_E_PROTOCOL;
  if (zepws::IsControl(h.opcode)) return S_OK;
  if (h.length > ZEPHTTPWS_MAX_MESSAGE || soFar + h.length > ZEPHTTPWS_MAX_MESSAGE) return ZEPHTTP_E_BODY_TOO_LARGE;
  return S_OK;
}

// Waits until a frame can be read: 1, or 0 when a stop was requested.
int WaitForFrame(ZEPHttpWSContext* ctx) {
  for (;;) {
    if (ctx->stop.load()) return 0;
    SOCKET fd;
    {
      ZEPMutexLocker lock(*ctx->mutex);
      if (ctx->socket->GetBufferedCount() > 0) return 1;
      fd = ctx->socket->GetHandle();
    }
    if (fd == INVALID_SOCKET) return 1;  // the read reports the end
    WSAPOLLFD p{fd, POLLIN, 0};
    int rc = WSAPoll(&p, 1, kWaitSliceMs);
    if (rc != 0) return 1;  // readable, closed or failed: the read tells which
  }
}

// Reads frames until a whole data message, the end of the stream or a
// failure; control frames in between are answered (ping) or dropped
// (pong). With `sliced` the waits between frames look at the stop request.
MessageResult ReadOneMessage(ZEPHttpWSContext* ctx, bool sliced) {
  MessageResult res;
  bool inMessage = false;
  bool text = false;
  kt7ws::Utf8Check utf8;
  uint64_t capacity = 0;  // of res.data
  // A message that cannot be read whole is a failure, never a message: what
  // had come of it goes. A fault of the server's is told to it in a close
  // frame (`closeCode`), and the connection ends either way.
  auto fail = [&](HRESULT error, uint16_t closeCode = 0) {
    free(res.data);
    res.data = nullptr;
    res.length = 0;
    res.outcome = Outcome::Failed;
    res.error = error;
    if (ctx->stop.load()) return res;  // the driver stops the reader: it keeps the connection
    ctx->failure = error;
    ctx->ended = 1;
    if (closeCode) zepws::SendCloseOn(ctx, closeCode);
    kt7::MutexLock lock(ctx->sendLock);
    SOCKET fd = ctx->socket ? ctx->socket->GetHandle() : INVALID_SOCKET;
    if (fd != INVALID_SOCKET) kt7wsa::shutdown(fd, SD_BOTH);
    return res;
  };
  for (;;) {
    if (sliced && !WaitForFrame(ctx)) {
      free(res.data);
      res.data = nullptr;
      res.length = 0;
      res.outcome = Outcome::Stopped;
      return res;
    }
    zepws::FrameHeader h;
    uint8_t control[ZEPWS_MAX_CONTROL + 1];
    size_t got = 0;
    int rc;
    {
      ZEPMutexLocker lock(*ctx->mutex);
      ctx->readState = 4;
      uint8_t head[2];
      rc = ReadBytes(ctx->socket, head, 2, &got);
      if (rc <= 0) {
        // Also between messages: a connection that ends without the
        // server's close frame did not end cleanly.
        ctx->readState = 0;
        return fail(rc < 0 ? rc : kEndOfStream);
      }
      uint8_t extra[12];
      size_t extraLen = zepws::ExtraHeaderBytes(head[1]);
      if (extraLen) {
        rc = ReadBytes(ctx->socket, extra, extraLen, &got);
        if (rc <= 0) {
          ctx->readState = 0;
          return fail(rc < 0 ? rc : kEndOfStream);
        }
      }
      if (!zepws::DecodeHeader(head[0], head[1], extra, &h)) {
        ctx->readState = 0;
        return fail(ZEPWS_E_PROTOCOL, kt7ws::kCloseProtocolError);
      }
      HRESULT check = CheckHeader(h, inMessage, res.length);
      if (check != S_OK) {
        ctx->readState = 0;
        if (ctx->trace)
          ctx->trace->Error("ZEPHttpWSDriver", __LINE__,
                            "[%08u]\tZEPHttpWSDriverReadLoop (frame 0x%02x 0x%02x refused, length %llu, Error 0x%x)",
                            ZEPHTTP_ID(), head[0], head[1], static_cast<unsigned long long>(h.length),
                            static_cast<unsigned>(check));
        return fail(check, check == ZEPWS_E_PROTOCOL ? kt7ws::kCloseProtocolError : kt7ws::kCloseTooBig);
      }
      uint8_t* into = control;
      if (!zepws::IsControl(h.opcode)) {
        // The block grows by doubling (within the cap), so that a message
        // of many small fragments is not copied once per fragment.
        const uint64_t need = res.length + h.length + 1;
        if (need > capacity) {
          uint64_t next = capacity ? capacity * 2 : need;
          if (next < need) next = need;
          if (next > ZEPHTTPWS_MAX_MESSAGE + 1) next = ZEPHTTPWS_MAX_MESSAGE + 1;
          char* grown = static_cast<char*>(realloc(res.data, static_cast<size_t>(next)));
          if (!grown) {
            ctx->readState = 0;
            return fail(E_OUTOFMEMORY);
          }
          res.data = grown;
          capacity = next;
        }
        into = reinterpret_cast<uint8_t*>(res.data + res.length);
      }
      got = 0;
      rc = h.length ? ReadBytes(ctx->socket, into, static_cast<size_t>(h.length), &got) : 1;
      ctx->readState = 0;
      if (!zepws::IsControl(h.opcode)) {
        res.length += got;
        res.data[res.length] = 0;
      }
      if (rc <= 0) return fail(rc < 0 ? rc : kEndOfStream);
      if (!zepws::IsControl(h.opcode)) {
        if (h.opcode != ZEPWS_OP_CONTINUATION) text = h.opcode == ZEPWS_OP_TEXT;
        if (text && (!utf8.Feed(into, static_cast<size_t>(h.length)) || (h.fin && !utf8.Complete())))
          return fail(ZEPWS_E_BAD_TEXT, kt7ws::kCloseInvalidData);
      }
    }
    switch (h.opcode) {
      case ZEPWS_OP_PING: {
        TraceCtx(ctx, "[%08u]\tZEPHttpWSDriverReadLoop (Ping %u bytes)", static_cast<unsigned>(h.length));
        int s = zepws::SendFrameOn(ctx, ZEPWS_FIN | ZEPWS_OP_PONG, control, h.length);
        if (s < 0) TraceCtx(ctx, "[%08u]\tZEPHttpWSDriverReadLoop (Pong not sent 0x%x)", static_cast<unsigned>(s));
        break;
      }
      case ZEPWS_OP_PONG:
        break;
      case ZEPWS_OP_CLOSE: {
        TraceCtx(ctx, "[%08u]\tZEPHttpWSDriverReadLoop (Close %u bytes)", static_cast<unsigned>(h.length));
        // A status of one byte, or a reason that is not UTF-8, is no clean
        // end but a fault of the server's.
        if (!kt7ws::ClosePayloadAllowed(control, static_cast<size_t>(h.length)))
          return fail(ZEPWS_E_PROTOCOL, kt7ws::kCloseProtocolError);
        ctx->closeReceived = 1;
        // The answer carries the status code back, as the protocol asks.
        if (!ctx->closeSent.exchange(1))
          zepws::SendFrameOn(ctx, ZEPWS_FIN | ZEPWS_OP_CLOSE, control, h.length >= 2 ? 2 : 0);
        // Both close frames have passed: the server may close the
        // connection now without waiting for ours to end. The descriptor
        // stays open (the driver's thread may still touch it) until the
        // inner driver goes.
        {
          kt7::MutexLock lock(ctx->sendLock);
          SOCKET fd = ctx->socket ? ctx->socket->GetHandle() : INVALID_SOCKET;
          if (fd != INVALID_SOCKET) kt7wsa::shutdown(fd, SD_BOTH);
        }
        free(res.data);
        res.data = nullptr;
        res.length = 0;
        ctx->ended = 1;
        res.outcome = Outcome::Closed;
        return res;
      }
      default:
        inMessage = true;
        if (h.fin) {
          if (!res.data) {
            res.data = static_cast<char*>(calloc(1, 1));
            if (!res.data) return fail(E_OUTOFMEMORY);
          }
          res.outcome = Outcome::Message;
          return res;
        }
        break;
    }
  }
}

class ZEPHttpWSReaderThread : public ZEPThreads {
 public:
  explicit ZEPHttpWSReaderThread(ZEPHttpWSContext* context) : ZEPThreads("WSDownload", context, -1, 0, 0) {}
  ~ZEPHttpWSReaderThread() override {
    if (IsRunning()) Join();
  }

 protected:
  DWORD ThreadBody() override { return ZEPHttpWSDriverReadLoop(static_cast<ZEPHttpWSContext*>(GetArgument())); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Frames on the wire

int zepws::SendFrameOn(ZEPHttpWSContext* ctx, uint8_t first, const void* payload, uint64_t length) {
  uint8_t key[4];
  if (!zepws::RandomBytes(key, sizeof(key))) return E_FAIL;
  std::string frame = zepws::EncodeFrame(first, payload, length, key);
  kt7::MutexLock lock(ctx->sendLock);
  if (!ctx->socket) return E_FAIL;
  int r = ctx->socket->Send(frame.data(), static_cast<int64_t>(frame.size()));
  return r < 0 ? r : 0;
}

bool zepws::SendCloseOn(ZEPHttpWSContext* ctx, uint16_t code) {
  if (!ctx || ctx->closeSent.exchange(1)) return false;
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
  int r = zepws::SendFrameOn(ctx, ZEPWS_FIN | ZEPWS_OP_CLOSE, payload, sizeof payload);
  TraceCtx(ctx, "[%08u]\tZEPHttpWSDriver (Close %u sent)", code);
  return r == 0;
}

// ---------------------------------------------------------------------------
// The reader

namespace {

// Hands one record to the callback object (which then owns its data) or
// queues it; false when the callback object refused it.
bool Deliver(ZEPHttpWSContext* ctx, ZEPHttpDownloadChunkRecord* record) {
  if (!record) return false;
  // The driver that stops the reader drops what it would still deliver.
  if (ctx->stop.load()) {
    ZEPHttpFreeChunkRecord(record);
    return false;
  }
  ZEPHttpAsyncObject* callback = nullptr;
  QVNBwkDataQueue* queue = nullptr;
  {
    kt7::MutexLock lock(ctx->deliveryLock);
    callback = ctx->callback;
    queue = ctx->queue;
    if (callback) callback->AddRef();
    if (queue) queue->AddRef();
  }
  bool accepted = true;
  if (callback) {
    HRESULT hr = callback->ReceiveCallBack(0, record);
    free(record);
    accepted = hr >= 0;
  } else {
    const uint64_t cost = record->pieceLength + zepws::kRecordCost;
    {
      kt7::MutexLock lock(ctx->aheadLock);
      ctx->queuedBytes += cost;
    }
    if (!queue || queue->PushFirst(record, -1) != 0) {
      ZEPHttpFreeChunkRecord(record);
      kt7::MutexLock lock(ctx->aheadLock);
      ctx->queuedBytes -= cost;
    }
  }
  if (callback) callback->Release();
  if (queue) queue->Release();
  return accepted;
}

}  // namespace

DWORD ZEPHttpWSDriverReadLoop(ZEPHttpWSContext* ctx) {
  if (!ctx || ctx->stop.load()) return static_cast<DWORD>(E_FAIL);
  if (!ctx->socket || !ctx->mutex) return static_cast<DWORD>(E_FAIL);
  ctx->running = 1;
  if (ctx->trace) ctx->trace->Info("[%08u]\tZEPHttpWSDriverReadLoop (Begin)", ZEPHTTP_ID());
  uint64_t total = 0;
  HRESULT rc = S_OK;
  for (;;) {
    {
      // A caller that does not take the messages stops the reading here,
      // so that the server is held back by the connection rather than by
      // this process's memory.
      kt7::MutexLock lock(ctx->aheadLock);
      while (ctx->queuedBytes >= zepws::kReadAheadBound && !ctx->stop.load())
        ctx->aheadTaken.WaitFor(ctx->aheadLock, std::chrono::milliseconds(kWaitSliceMs));
    }
    MessageResult m = ReadOneMessage(ctx, true);
    if (m.outcome == Outcome::Stopped) {
      rc = E_FAIL;
      break;
    }
    if (m.outcome == Outcome::Message) {
      // An empty message is delivered too, with a data block of its own:
      // only a record without data is the end of the stream.
      total += m.length;
      ZEPHttpDownloadChunkRecord* r = ZEPHttpNewChunkRecord(0, static_cast<uint32_t>(m.length), m.data, total);
      if (!r) {
        free(m.data);
        rc = E_OUTOFMEMORY;
        Deliver(ctx, ZEPHttpNewChunkRecord(E_OUTOFMEMORY, 0, nullptr, 0));
        break;
      }
      if (!Deliver(ctx, r)) break;
      continue;
    }
    if (m.outcome == Outcome::Closed) {
      ZEPHttpDownloadChunkRecord* r = ZEPHttpNewChunkRecord(0, 0, nullptr, total);
      if (r) Deliver(ctx, r);
      break;
    }
    // A failure: the failure alone, nothing of the message it cut.
    rc = m.error;
    free(m.data);
    if (!ctx->stop.load()) {
      ZEPHttpDownloadChunkRecord* e = ZEPHttpNewChunkRecord(m.error, 0, nullptr, 0);
      if (e) Deliver(ctx, e);
    }
    break;
  }
  if (ctx->trace)
    ctx->trace->Info("[%08u]\tZEPHttpWSDriverReadLoop (End, total %llu, rc 0x%x)", ZEPHTTP_ID(),
                     static_cast<unsigned long long>(total), static_cast<unsigned>(rc));
  ctx->running = 0;
  return static_cast<DWORD>(rc);
}

// ---------------------------------------------------------------------------
// Construction

ZEPHttpWSDriver::ZEPHttpWSDriver() : ZEPHttpWSDriver(nullptr, 1, 1) {}

ZEPHttpWSDriver::ZEPHttpWSDriver(const char*, unsigned short major, unsigned short)
    : ZEPHttpDriver(),
      _Context(new (std::nothrow) ZEPHttpWSContext()),
      _FragmentFlags(0),
      _State(kStateNew),
      _FinalFrame(0),
      _MessageType(kTypeNone),
      _Inner(nullptr),
      _Reader(nullptr),
      _Async(major == 2 ? 1 : 0),
      _Buffer(nullptr),
      _BufferLength(0),
      _ChosenType(kTypeNone),
      _ReaderStarted(0) {
  _DirectRead = 0;
  if (_Context) _Context->trace = _Trace;
  TraceLine("[%08u]ZEPHttpWSDriver::ZEPHttpWSDriver", ZEPHTTP_ID());
}

ZEPHttpWSDriver::~ZEPHttpWSDriver() {
  TraceLine("[%08u]ZEPHttpWSDriver::~ZEPHttpWSDriver", ZEPHTTP_ID());
  // A connection still open is closed as the protocol asks, so that the
  // server learns that its peer went away on purpose.
  if (_Inner && _Context && _State == kStateUpgraded && _Context->socket && !_Context->ended.load())
    zepws::SendCloseOn(_Context, kt7ws::kCloseNormal);
  if (_Inner && _Context) ReleaseData();
  ReleaseInner();
  free(_Buffer);
  if (_Context) {
    for (ZEPEvent*& e : _Context->events) {
      DeleteZEPEvent(e);
      e = nullptr;
    }
    if (_Context->queue) _Context->queue->Release();
    if (_Context->callback) _Context->callback->Release();
    delete _Context->mutex;
    delete _Context;
    _Context = nullptr;
  }
}

void ZEPHttpWSDriver::StopReader() {
  if (!_Context) return;
  _Context->running = 0;
  {
    kt7::MutexLock lock(_Context->aheadLock);
    _Context->stop = 1;
  }
  _Context->aheadTaken.NotifyAll();
  if (!_Reader) return;
  if (_Reader->IsRunning() && _Context->socket) {
    // A reader inside a frame's read wakes at once rather than after the
    // receive time-out; between frames it looks at the stop request.
    SOCKET fd = _Context->socket->GetHandle();
    if (fd != INVALID_SOCKET) kt7wsa::shutdown(fd, SD_RECEIVE);
  }
  SetZEPEvent(_Context->events[1]);
  SetZEPEvent(_Context->events[2]);
  _Reader->Join();
  delete _Reader;
  _Reader = nullptr;
}

void ZEPHttpWSDriver::ReleaseInner() {
  StopReader();
  if (_Context) {
    kt7::MutexLock lock(_Context->sendLock);
    _Context->socket = nullptr;
  }
  if (_Inner) {
    _Inner->Release();
    _Inner = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Slots not offered on a WebSocket

int ZEPHttpWSDriver::Connect(const char*, unsigned short, int) { return -1; }
int ZEPHttpWSDriver::Connection(const char*) { return -1; }
int ZEPHttpWSDriver::SendRequest(ZEPSysHttpStreamer*) { return -1; }
int ZEPHttpWSDriver::GetResponseHeaders(char**, LONGLONG*, LONGLONG*, unsigned int, const char*) { return -1; }
int ZEPHttpWSDriver::GetOptions(int, void*, LONGLONG*) { return -1; }
int ZEPHttpWSDriver::CloseConnection() { return -1; }
int ZEPHttpWSDriver::GetBody(int, LONGLONG*, char**) { return -1; }
int ZEPHttpWSDriver::AnalysePath(const char*, char**, unsigned short*, char**, char**) { return -1; }
int ZEPHttpWSDriver::Authenticate(const char*, int, const char*, LONGLONG) { return -1; }
int ZEPHttpWSDriver::Delete(const char*) { return -1; }
int ZEPHttpWSDriver::Link(const char*) { return -1; }
int ZEPHttpWSDriver::SendRequestAsync(int) { return E_NOTIMPL; }
int ZEPHttpWSDriver::GetThreads() { return 0; }
int ZEPHttpWSDriver::StartDLThread(bool, long) { return 0; }
int ZEPHttpWSDriver::StartCBThread(bool, long) { return 0; }
int ZEPHttpWSDriver::StartThreads(bool, long) { return 0; }
int ZEPHttpWSDriver::StopThreads() { return 0; }
int ZEPHttpWSDriver::AddHeaders(const char*, unsigned int, LONGLONG*, char**) { return 0; }

int ZEPHttpWSDriver::GetType() {
  TraceLine("[%08u]\tZEPHttpWSDriver::GetType z", ZEPHTTP_ID());
  return 'z';
}

// ---------------------------------------------------------------------------
// Handshake

namespace {

// The value of the first header line named `name` (lower case, as the
// inner driver's header has its names), trimmed; empty without one.
std::string HeaderValue(const char* header, const char* name) {
  const std::string key = std::string("\n") + name + ":";
  const char* at = strstr(header, key.c_str());
  if (!at) return std::string();
  at += key.size();
  while (*at == ' ' || *at == '\t') ++at;
  const char* end = at;
  while (*end && *end != '\r' && *end != '\n') ++end;
  while (end > at && (end[-1] == ' ' || end[-1] == '\t')) --end;
  return std::string(at, static_cast<size_t>(end - at));
}

bool EqualsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Bounds the whole handshake (connection, request and answer) by the bound
// of an answer header: the receive time-out only bounds each wait for
// bytes, so a server that trickles would otherwise hold the caller for as
// long as it likes. Past the bound the connection is shut down under the
// inner driver, whose read then fails at once.
class HandshakeWatch {
 public:
  // `socket` is the inner driver's, made by its Connection before the
  // handshake starts; it lives as long as the inner driver.
  HandshakeWatch(ZEPHttpSock* socket, uint32_t ms) : _Socket(socket) {
    _Thread = std::thread([this, ms] {
      kt7::MutexLock lock(_Lock);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (!_Finished) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        _Done.WaitFor(_Lock, until - now);
      }
      if (_Finished) return;
      _Fired = true;
      // The caller takes this lock before it goes on with the inner
      // driver, and the handshake then counts as timed out. The caller's
      // thread may be connecting again (a redirect) or closing meanwhile:
      // the socket shuts down whatever handle it holds under its own lock,
      // never one it closed.
      if (_Socket) _Socket->Interrupt();
    });
  }
  ~HandshakeWatch() { Finish(); }
  HandshakeWatch(const HandshakeWatch&) = delete;
  HandshakeWatch& operator=(const HandshakeWatch&) = delete;

  // True when the bound was reached.
  bool Finish() {
    {
      kt7::MutexLock lock(_Lock);
      _Finished = true;
    }
    _Done.NotifyAll();
    if (_Thread.joinable()) _Thread.join();
    kt7::MutexLock lock(_Lock);
    return _Fired;
  }

 private:
  ZEPHttpSock* _Socket;
  kt7::Mutex _Lock;
  kt7::CondVar _Done;
  bool _Finished KT7_GUARDED_BY(_Lock) = false;
  bool _Fired KT7_GUARDED_BY(_Lock) = false;
  std::thread _Thread;
};

}  // namespace

int ZEPHttpWSDriver::OpenRequest(const char* verb, const char* url, int, const char**) {
  static const char kScope[] = "ZEPHttpWSDriver::OpenRequest";
  TraceLine("[%08u]ZEPHttpWSDriver::OpenRequest", ZEPHTTP_ID());
  if (!verb || strcmp(verb, "WS") != 0 || _State == kStateUpgraded)
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "WS / State", E_FAIL);
  if (!url) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Url", E_INVALIDARG);
  if (!_Context) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Invalid param", E_FAIL);

  // A connection of an earlier handshake goes with its reader.
  ReleaseInner();
  _Inner = new (std::nothrow) ZEPHttpQVDriver(_UserAgent, 1, 1);
  if (!_Inner) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "ZEPHttpQVDriver");

  std::string target(url);
  if (target.compare(0, 5, "ws://") == 0) target = "http://" + target.substr(5);
  int r = _Inner->Connection(target.c_str());
  if (r != 0) return r;
  r = _Inner->OpenRequest("GET", target.c_str(), 0, nullptr);
  if (r != 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "OpenRequest", r);

  const std::string key = zepws::NewHandshakeKey();
  if (key.empty()) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Sec-Websocket-Key", E_FAIL);
  const std::string lines = std::string("Upgrade: websocket\r\n") + "Connection: Upgrade\r\n" +
                            "Origin: " + ConfiguredOrigin() + "\r\n" + "Sec-Websocket-Key: " + key + "\r\n" +
                            "Sec-Websocket-Version: 13\r\n";
  r = _Inner->AddRequestHeaders(lines.c_str(), kAddReqCoalesce);
  if (r != 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "AddRequestHeaders", r);
  bool timedOut = false;
  {
    const uint32_t bound = kt7text::HttpHeaderTimeoutMs();
    const auto started = std::chrono::steady_clock::now();
    HandshakeWatch watch(_Inner->GetSocket(), bound);
    r = _Inner->SendRequest(nullptr, 0, 0);
    timedOut = watch.Finish();
    // The inner driver bounds the answer header by the same setting and may
    // give up a moment before the watch: a handshake that failed after its
    // whole bound timed out either way. Its waits count whole milliseconds
    // and a wait may end up to one early, so the last few count too.
    const auto whole = std::chrono::milliseconds(bound) - std::chrono::milliseconds(bound > 100 ? 10 : 0);
    if (r < 0 && std::chrono::steady_clock::now() - started >= whole) timedOut = true;
  }
  if (timedOut) {
    _Inner->CloseConnection();
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Handshake time-out", ZEPWS_E_HANDSHAKE_TIMEOUT);
  }

  const char* header = _Inner->GetLowerResponseHeader();
  std::string status;
  if (header && strlen(header) >= 12) status.assign(header + 9, 3);
  if (status == "101") {
    // The server must prove that it read this handshake's key, and switch
    // to this protocol by name.
    const std::string accept = HeaderValue(header, "sec-websocket-accept");
    if (accept.empty() || accept != zepws::AcceptFor(key)) {
      TraceLine("[%08u]ZEPHttpWSDriver::OpenRequest -> Echec (Sec-WebSocket-Accept)", ZEPHTTP_ID());
      _Inner->CloseConnection();
      return -1;
    }
    if (!EqualsNoCase(HeaderValue(header, "upgrade"), "websocket") ||
        !kt7text::ListHasToken(HeaderValue(header, "connection"), "upgrade")) {
      TraceLine("[%08u]ZEPHttpWSDriver::OpenRequest -> Echec (Upgrade / Connection)", ZEPHTTP_ID());
      _Inner->CloseConnection();
      return -1;
    }
    TraceLine("[%08u]ZEPHttpWSDriver::OpenRequest -> Upgrade WS effectu\xc3\xa9", ZEPHTTP_ID());
    _State = kStateUpgraded;
    _MessageType = kTypeNone;
    _ChosenType = kTypeNone;
    _FragmentFlags = 0;
    _FinalFrame = 0;
    _ReaderStarted = 0;
    ZEPHttpWSContext* ctx = _Context;
    {
      kt7::MutexLock lock(ctx->sendLock);
      ctx->socket = _Inner->GetSocket();
    }
    for (ZEPEvent*& e : ctx->events)
      if (!e) e = CreateZEPEvent(0);
    ctx->running = 0;
    ctx->stop = 0;
    ctx->ended = 0;
    ctx->closeSent = 0;
    ctx->closeReceived = 0;
    ctx->failure = 0;
    ctx->readState = 0;
    if (!ctx->mutex) ctx->mutex = new (std::nothrow) ZEPMutex(0, 1, 0);
    {
      kt7::MutexLock lock(ctx->deliveryLock);
      if (!ctx->queue) ctx->queue = QVNBwkDataQueue::CreateEmptyQueue(1, 0);
    }
    if (!ctx->socket || !ctx->mutex) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Context", E_FAIL);
    return 0;
  }
  if (status == "404") {
    TraceLine("[%08u]ZEPHttpWSDriver::OpenRequest -> Echec (404)", ZEPHTTP_ID());
    return -1;
  }
  TraceLine("[%08u]ZEPHttpWSDriver::OpenRequest -> Echec", ZEPHTTP_ID());
  // No answer at all: the inner driver's failure says why.
  if (status.empty() && r < 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "SendRequest", r);
  return -1;
}

// ---------------------------------------------------------------------------
// Message kind

int ZEPHttpWSDriver::AddRequestHeaders(const char* lines, unsigned int) {
  TraceLine("[%08u]\tZEPHttpWSDriver::AddRequestHeaders", ZEPHTTP_ID());
  if (!lines) return 0;
  if ((_FragmentFlags & kFragmentLocked) || _State != kStateUpgraded) return E_INVALIDARG;
  // The kind is named by a header line's name.
  const char* p = lines;
  while (*p) {
    const char* end = p;
    while (*end && *end != '\r' && *end != '\n') ++end;
    const char* nameEnd = p;
    while (nameEnd < end && *nameEnd != ':') ++nameEnd;
    const char* a = p;
    while (a < nameEnd && (*a == ' ' || *a == '\t')) ++a;
    const char* b = nameEnd;
    while (b > a && (b[-1] == ' ' || b[-1] == '\t')) --b;
    std::string name(a, static_cast<size_t>(b - a));
    int type = name == "WS_TEXT"     ? kTypeText
               : name == "WS_BINARY" ? kTypeBinary
               : name == "WS_CLOSE"  ? kTypeClose
                                     : kTypeNone;
    if (type != kTypeNone) {
      _ChosenType = type;
      // Inside a fragmented message the frames stay continuations; the new
      // kind starts with the next message.
      if (_MessageType != kTypeContinuation) _MessageType = type;
    }
    p = end;
    while (*p == '\r' || *p == '\n') ++p;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Sending

int ZEPHttpWSDriver::BeginSendRequest(int, ULONGLONG, int chunked) {
  if (chunked == 1) {
    _FragmentFlags |= kFragmented;
    _FinalFrame = 0;
  }
  return 0;
}

namespace {

// A look at the connection that takes nothing from it.
bool ConnectionAlive(ZEPHttpSock* s) {
  SOCKET fd = s->GetHandle();
  if (fd == INVALID_SOCKET || !(s->GetState() & ZEPSOCK_STATE_CONNECTED)) return false;
  return s->GetBufferedCount() > 0 || s->ProbeConnection() == 0;
}

}  // namespace

int ZEPHttpWSDriver::SendRawData(const char* data, LONGLONG length) {
  TraceLine("[%08u]\tZEPHttpWSDriver::SendRawData", ZEPHTTP_ID());
  if (!_Inner || !_Context)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "\tZEPHttpWSDriver::SendRawData", "Invalid param", E_FAIL);
  ZEPHttpWSContext* ctx = _Context;
  bool alive = false;
  if (ctx->mutex && ctx->socket) {
    if (ctx->mutex->TryLock() != 0) {
      // The reader is inside a frame's read: the connection was alive a
      // moment ago, and a send on a dead one fails by itself. The send does
      // not wait behind a slow frame.
      alive = true;
    } else {
      // Looks at the connection without taking anything from it: buffered
      // bytes and bytes waiting in the system stay for the reader.
      alive = ConnectionAlive(ctx->socket);
      ctx->mutex->Unlock();
    }
  }
  // Nothing may follow a close frame.
  if (!alive || _State != kStateUpgraded || ctx->closeSent.load() || _MessageType == kTypeNone || length < 0 ||
      (!data && length != 0))
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWSDriver::SendRequest", "SendRequest", E_INVALIDARG);

  if (!data && length == 0) _FinalFrame = 1;
  uint8_t first;
  const int type = _MessageType;
  const uint8_t opcode = type == kTypeContinuation ? ZEPWS_OP_CONTINUATION
                         : type == kTypeText       ? ZEPWS_OP_TEXT
                         : type == kTypeBinary     ? ZEPWS_OP_BINARY
                         : type == kTypeClose      ? ZEPWS_OP_CLOSE
                                                   : ZEPWS_OP_PING;
  bool final = _FinalFrame || !(_FragmentFlags & kFragmented);
  if (final) {
    first = static_cast<uint8_t>(ZEPWS_FIN | opcode);
    _FragmentFlags &= ~kFragmented;
    // The next message starts with its kind again.
    if (type == kTypeContinuation) _MessageType = _ChosenType;
  } else {
    first = opcode;
    _MessageType = kTypeContinuation;
  }
  if (opcode == ZEPWS_OP_CLOSE) {
    _State = kStateClosed;
    ctx->closeSent = 1;
  }
  int r = zepws::SendFrameOn(ctx, first, data, static_cast<uint64_t>(length));
  return r < 0 ? r : 0;
}

int ZEPHttpWSDriver::SendRequest(const char* body, LONGLONG length, int lengthFlag) {
  static const char kScope[] = "\tZEPHttpWSDriver::SendRequest";
  TraceLine("[%08u]\tZEPHttpWSDriver::SendRequest", ZEPHTTP_ID());
  // Without data a fragmented message begins. An empty body is a message of
  // its own: one empty final frame.
  if (!body && lengthFlag != 1) return BeginSendRequest(0, 0, 1);
  if (length < kPiece + 1) {
    int r = SendRawData(body, length);
    if (r < 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "SendRawData", r);
    if (_Async) FinalizeRequest();
    return r;
  }
  BeginSendRequest(0, 0, 1);
  LONGLONG sent = 0;
  bool first = true;
  while (sent < length) {
    LONGLONG piece = length - sent < kPiece ? length - sent : kPiece;
    int r = SendRawData(body + sent, piece);
    if (r < 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "SendRawData", r);
    if (first && _Async) FinalizeRequest();
    first = false;
    sent += piece;
  }
  return SendRawData(nullptr, 0);
}

int ZEPHttpWSDriver::CloseRequest() {
  AddRequestHeaders("WS_CLOSE", kAddReqCoalesce);
  // Also in the middle of a fragmented message: the close frame is a
  // control frame of its own, never a continuation.
  if (_State == kStateUpgraded) {
    _MessageType = kTypeClose;
    _FinalFrame = 1;
  }
  return SendRequest(nullptr, 0, 1);
}

// ---------------------------------------------------------------------------
// Reading

int ZEPHttpWSDriver::FinalizeRequest() {
  if (_DirectRead.load()) return 0;
  if (!_Context || !_Context->socket || !_Context->mutex)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWSDriver::FinalizeRequest", "Invalid param", E_FAIL);
  // One reader per connection: it reads until the stream ends.
  if (_ReaderStarted) return 0;
  auto* reader = new (std::nothrow) ZEPHttpWSReaderThread(_Context);
  if (!reader) return E_FAIL;
  _Reader = reader;
  _ReaderStarted = 1;
  if (FAILED(_Reader->Run())) {
    delete _Reader;
    _Reader = nullptr;
    return E_FAIL;
  }
  return 0;
}

int ZEPHttpWSDriver::DownloadEx(int, LONGLONG* size, char** body, int* end) {
  static const char kScope[] = "\tZEPHttpWSDriver::DownloadEx";
  TraceLine("[%08u]\tZEPHttpWSDriver::DownloadEx", ZEPHTTP_ID());
  if (!_Inner || !_Context) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Invalid param", E_FAIL);
  if (!size || !body) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "E_INVALIDARG", E_INVALIDARG);
  if (!_Context->socket || !_Context->mutex) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Not upgraded", E_FAIL);
  if (!*body || *size < 0) *size = 0;
  return _ReaderStarted ? PopMessage(size, body, end) : ReadMessage(size, body, end);
}

namespace {

// *body (holding *size bytes) followed by the message, in a new block.
int Append(LONGLONG* size, char** body, const char* data, uint64_t length) {
  size_t old = static_cast<size_t>(*size);
  char* block = static_cast<char*>(malloc(old + static_cast<size_t>(length) + 1));
  if (!block) return E_OUTOFMEMORY;
  if (old) memcpy(block, *body, old);
  if (length) memcpy(block + old, data, static_cast<size_t>(length));
  block[old + length] = 0;
  free(*body);
  *body = block;
  *size = static_cast<LONGLONG>(old + length);
  return 0;
}

}  // namespace

int ZEPHttpWSDriver::ReadMessage(LONGLONG* size, char** body, int* end) {
  static const char kScope[] = "\tZEPHttpWSDriver::DownloadEx";
  if (_Context->ended.load()) {
    // A stream that failed stays failed: only a close frame ends it cleanly.
    if (HRESULT f = _Context->failure.load()) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Frame", f);
    if (end) *end = 1;
    return 0;
  }
  MessageResult m = ReadOneMessage(_Context, false);
  if (m.outcome == Outcome::Message) {
    int r = Append(size, body, m.data, m.length);
    free(m.data);
    if (r < 0) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "*oBody");
    return 0;
  }
  free(m.data);
  if (m.outcome == Outcome::Closed) {
    if (end) *end = 1;
    return 0;
  }
  return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Frame", m.error);
}

int ZEPHttpWSDriver::PopMessage(LONGLONG* size, char** body, int* end) {
  static const char kScope[] = "\tZEPHttpWSDriver::DownloadEx";
  ZEPHttpWSContext* ctx = _Context;
  QVNBwkDataQueue* queue;
  {
    kt7::MutexLock lock(ctx->deliveryLock);
    if (ctx->callback) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Answers go to the callback object", E_FAIL);
    queue = ctx->queue;
    if (queue) queue->AddRef();
  }
  if (!queue) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "No queue", E_FAIL);
  int result = 0;
  DWORD waited = 0;
  for (;;) {
    void* item = nullptr;
    if (queue->PopLast(&item, kWaitSliceMs) == 0 && item) {
      auto* rec = static_cast<ZEPHttpDownloadChunkRecord*>(item);
      {
        kt7::MutexLock lock(ctx->aheadLock);
        const uint64_t cost = rec->pieceLength + zepws::kRecordCost;
        ctx->queuedBytes -= cost <= ctx->queuedBytes ? cost : ctx->queuedBytes;
      }
      ctx->aheadTaken.NotifyAll();
      if (rec->result < 0) {
        result = ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Frame", rec->result);
      } else if (rec->pieceLength == 0 && !rec->data) {
        if (end) *end = 1;
      } else if (Append(size, body, rec->data, rec->pieceLength) < 0) {
        result = ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "*oBody");
      }
      ZEPHttpFreeChunkRecord(rec);
      break;
    }
    // The reader has ended and left nothing more.
    if ((!_Reader || !_Reader->IsRunning()) && queue->GetCurrentLength() == 0) {
      if (HRESULT f = ctx->failure.load())
        result = ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Frame", f);
      else if (end)
        *end = 1;
      break;
    }
    waited += kWaitSliceMs;
    if (_ReceiveTimeout && waited >= _ReceiveTimeout) {
      result = ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Receive time-out", kTimeout);
      break;
    }
  }
  queue->Release();
  return result;
}

// ---------------------------------------------------------------------------
// Options and release

int ZEPHttpWSDriver::SetOptions(int option, void* buffer, LONGLONG length) {
  static const char kScope[] = "\tZEPHttpWSDriver::SetOptions";
  TraceLine("[%08u]\tZEPHttpWSDriver::SetOptions", ZEPHTTP_ID());
  if (!_Context) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Invalid param", E_FAIL);
  if (option == ZEPHTTP_OPTION_SET_CALLBACK) {
    if (length != 8) {
      if (_Trace)
        _Trace->Warning("[%08u]\tZEPHttpWSDriver::SetOptions (E_INVALIDARG iLen for ZEPHTTP_OPTION_SET_CALLBACK)",
                        ZEPHTTP_ID());
      return E_INVALIDARG;
    }
    // The value is the callback object itself; null clears it. The
    // context holds its own reference, as the reader may deliver to it
    // after the caller let go.
    auto* callback = static_cast<ZEPHttpAsyncObject*>(buffer);
    if (callback) callback->AddRef();
    ZEPHttpAsyncObject* old;
    {
      kt7::MutexLock lock(_Context->deliveryLock);
      old = _Context->callback;
      _Context->callback = callback;
    }
    if (old) old->Release();
    return 1;
  }
  if (_Trace)
    _Trace->Warning("[%08u]\tZEPHttpWSDriver::SetOptions (E_INVALIDARG iBuffer <0x%p> iLen <%zd>)", ZEPHTTP_ID(),
                    buffer, static_cast<ssize_t>(length));
  return E_INVALIDARG;
}

int ZEPHttpWSDriver::ReleaseData() {
  if (_Trace) _Trace->Info("[%08u]\tZEPHttpWSDriver::ReleaseData (%p)", ZEPHTTP_ID(), static_cast<void*>(this));
  if (!_Inner || !_Context)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "\tZEPHttpWSDriver::ReleaseData", "Invalid param", E_FAIL);
  StopReader();
  free(_Buffer);
  _Buffer = nullptr;
  _BufferLength = 0;
  QVNBwkDataQueue* queue;
  {
    kt7::MutexLock lock(_Context->deliveryLock);
    queue = _Context->queue;
    _Context->queue = nullptr;
  }
  if (queue) {
    void* item = nullptr;
    while (queue->PopLast(&item, 0) == 0 && item) {
      ZEPHttpFreeChunkRecord(static_cast<ZEPHttpDownloadChunkRecord*>(item));
      item = nullptr;
    }
    queue->Release();
  }
  {
    kt7::MutexLock lock(_Context->aheadLock);
    _Context->queuedBytes = 0;
  }
  for (ZEPEvent* e : _Context->events) ResetZEPEvent(e);
  return 0;
}
