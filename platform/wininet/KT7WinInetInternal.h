#pragma once
// Private model of the WinInet layer: handles, operations, the engine thread
// that runs the libcurl multi handle, and the small text helpers.
#include <curl/curl.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "KT7WinError.h"
#include "KT7WinInet.h"
#include "KT7WinInetLocks.h"
#include "KT7WsFrame.h"

namespace kt7inet {

using Clock = std::chrono::steady_clock;

// ---- text helpers ----------------------------------------------------------
std::string Utf16ToUtf8(const WCHAR* s, size_t n = (size_t)-1);
std::u16string Utf8ToUtf16(const std::string& s);
std::string Lower(std::string s);
bool IEquals(std::string_view a, std::string_view b);
std::string Trim(const std::string& s);
std::vector<std::string> SplitList(const std::string& s, const char* seps);  // pieces between separators, none empty
void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- handles ---------------------------------------------------------------
enum class Kind { Session = 1, Connection = 2, Request = 3, WebSocket = 4 };

// Settings a handle may carry; unset values are taken from the parent, then
// from the process-wide defaults, at the moment they are used.
struct Settings {
  std::optional<DWORD> connectTimeout, sendTimeout, receiveTimeout, readBuffer, writeBuffer, decoding, securityFlags;
  std::optional<std::string> user, password, proxyUser, proxyPassword;
  std::optional<std::string> clientCert;  // PEM: certificate and key
};

struct Request;
struct WsConn;
struct Lane;
using LanePtr = std::shared_ptr<Lane>;

// One pending operation of a handle.
enum class OpKind { None, SendEx, SendFull, Write, End, Read, Query, WsSend, WsReceive, WsClose, WsShutdown };
struct Op {
  OpKind kind = OpKind::None;
  DWORD_PTR context = 0;
  void* buffer = nullptr;  // caller memory, written only under the handle lock
  DWORD size = 0;
  // A body read that may go on into further buffers once `buffer` is full
  // (KT7InternetReadFileAhead): each of `aheadSize` bytes, filled in turn.
  static constexpr int kMaxAhead = 15;
  void* ahead[kMaxAhead] = {};
  DWORD aheadCount = 0;
  DWORD aheadSize = 0;
  // A body read: the bytes delivered so far; and whether it waits, partly
  // filled, for the rest of libcurl's round (FinishFillingReads).
  DWORD got = 0;
  bool filling = false;
  DWORD* out = nullptr;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE* outType = nullptr;
  Clock::time_point started;
  // Synchronous sessions: the calling thread waits for these. A completed
  // synchronous operation keeps its kind until its caller woke up and took
  // the outcome (no other call may start meanwhile), so whatever serves
  // operations asks syncDone too: served twice, a read would hand its
  // caller's bytes over again or overwrite their count.
  bool sync = false, syncDone = false;
  DWORD syncError = 0;
};

struct Handle : std::enable_shared_from_this<Handle> {
  // Takes the parent's callback under the parent's lock, and with
  // parentCancelled whether the parent was cancelled, in the same hold.
  Handle(Kind k, std::shared_ptr<Handle> p, bool* parentCancelled = nullptr);
  virtual ~Handle();

  // ---- fixed before the handle is shared --------------------------------
  uint64_t value = 0;  // given by Register, before the table holds the handle
  Kind kind;
  std::shared_ptr<Handle> parent;
  bool async = false;

  // ---- atomics ------------------------------------------------------------
  // InternetCloseHandle ran: nothing more for it. Set once, and read by lane
  // threads that hold the parent request's lock rather than this handle's
  // (a WebSocket handle's state lives under its request), hence atomic.
  std::atomic<bool> closed{false};

  // ---- guarded by mu ------------------------------------------------------
  Mutex mu;  // guards every mutable field of the handle and its subclass
  DWORD_PTR context KT7_GUARDED_BY(mu) = 0;
  INTERNET_STATUS_CALLBACK callback KT7_GUARDED_BY(mu) = nullptr;
  Settings settings KT7_GUARDED_BY(mu);
  bool cancelled KT7_GUARDED_BY(mu) = false;  // a parent was closed: operations fail at once
  int inCallback KT7_GUARDED_BY(mu) = 0;
  std::thread::id callbackThread KT7_GUARDED_BY(mu);
  std::vector<std::weak_ptr<Handle>> children KT7_GUARDED_BY(mu);
  size_t childrenTrimAt KT7_GUARDED_BY(mu) = 16;  // size of `children` at which gone ones are trimmed
  // Waited on with mu held: callbacks that end, synchronous operations that
  // complete, and the close of the handle.
  CondVar callbackDone;

  HINTERNET hinternet() const { return (HINTERNET)(uintptr_t)value; }
  std::shared_ptr<Handle> self() { return shared_from_this(); }
};

struct Session : Handle {
  using Handle::Handle;
  // ---- fixed before the handle is shared
  std::string agent;
  // ---- atomics: written under mu with the lists below, and read without
  // it by a request whose proxy choice needs no list
  std::atomic<DWORD> accessType{0};
  // ---- guarded by mu: the proxy option of the session changes them
  std::string proxyList KT7_GUARDED_BY(mu), bypassList KT7_GUARDED_BY(mu);
};

struct Connection : Handle {
  using Handle::Handle;
  ~Connection() override;
  // ---- fixed before the handle is shared
  std::string host;
  INTERNET_PORT port = 0;
  // Named from host and port (NameServer), by whether a request is secure
  // (index 1) or not: the server's URL as libcurl is given it
  // (scheme://host:port/), and its origin (scheme://host, with the port
  // unless it is the scheme's own).
  std::string serverUrl[2], origin[2];
  Session* session() const { return static_cast<Session*>(parent.get()); }
  // Easy handles of finished transfers, reset, for the next requests of
  // this connection (a new easy handle per request costs more than the
  // request itself on a kept-alive connection). Guarded by easyMu alone.
  // Each kept handle remembers the thread that last set a transfer up on it: a thread takes
  // the one it used last where there is one, since libcurl frees what a
  // transfer allocated when the handle serves its next one, and memory
  // freed on the thread that allocated it goes back to that thread's cache
  // instead of to the allocator's shared lists (and their locks).
  Mutex easyMu;
  struct KeptEasy {
    CURL* easy;
    std::thread::id user;
  };
  std::vector<KeptEasy> easyPool KT7_GUARDED_BY(easyMu);
  size_t easyMade KT7_GUARDED_BY(easyMu) = 0;  // easy handles ever made for it
  // Lanes of the requests that their callers drive, each with its own
  // kept-alive connection to the server: a request takes the lane that
  // went idle last (the connection just used), or a new one, and gives it
  // back when its transfer leaves it; a thread prefers the idle lane it
  // took last (see easyPool: libcurl's state of the lane's connection and
  // multi handle was allocated there). Guarded by laneMu (taken last).
  Mutex laneMu;
  std::vector<LanePtr> idleLanes KT7_GUARDED_BY(laneMu);
  std::vector<std::weak_ptr<Lane>> lanes KT7_GUARDED_BY(laneMu);          // every lane made for this connection
  std::deque<std::weak_ptr<Request>> laneWaiters KT7_GUARDED_BY(laneMu);  // at the connection limit, in order
};

// Frames of a WebSocket message as they come in.
struct WsPiece {
  bool text = false, final = false, close = false;
  std::string data;
  size_t off = 0;
};

struct Notice {
  std::shared_ptr<Handle> handle;
  DWORD_PTR context = 0;
  DWORD status = 0;
  DWORD lastError = 0;
  // What the callback's info points to. Nearly every notice carries a
  // DWORD, an async result or an address: those are held in place, so a
  // notice costs no allocation; a longer one goes to the heap.
  DWORD infoLen = 0;
  std::unique_ptr<uint8_t[]> infoHeap;
  alignas(8) uint8_t infoHere[48];
  void SetInfo(const void* p, DWORD len);
  const void* Info() const { return infoLen ? (infoHeap ? infoHeap.get() : infoHere) : nullptr; }
};

// How far a request's transfer got, in order: a phase compares below every
// later one. A send (and a resend) starts again from Idle.
enum class ReqPhase {
  Idle,       // not sent
  Started,    // sent: its transfer is set up
  Connected,  // the connection stands: the request goes out (libcurl's pre-request hook)
  HeaderIn,   // the final answer header is in
  BodyIn,     // the whole answer body is in
};

// The body a request sends: none, one of the announced length, or one that
// its caller frames in chunks (the layer takes the framing off, libcurl
// frames the payload again; with KT7INTERNET_OPTION_BARE_CHUNKS the caller
// writes the payload bare).
enum class BodyFraming { None, Length, Chunked };

// Where a request that its caller drives stands with the lanes of its
// connection: none of its own, queued for one (at the connection limit),
// or holding a lease on one while a transfer of its own is in it or on its
// way there (a resend keeps it).
enum class LaneHold { None, Queued, Leased };

struct Request : Handle {
  using Handle::Handle;
  ~Request() override;
  Connection* connection() const { return static_cast<Connection*>(parent.get()); }

  // ---- fixed when the request is opened, before any other thread sees it
  std::string verb, target;
  DWORD flags = 0;
  bool secure = false;

  // ---- everything below is guarded by mu (the handle's lock) ------------
  // Options of the request.
  bool wsUpgrade KT7_GUARDED_BY(mu) = false;
  // The caller drives every operation that pends (option of this layer):
  // the transfer's sockets are never watched by the engine thread.
  bool callerDrives KT7_GUARDED_BY(mu) = false;
  std::vector<std::pair<std::string, std::string>> headers KT7_GUARDED_BY(mu);

  // Transfer state (libcurl side); the easy handle belongs to its lane,
  // which moves it on under the lane's lock.
  CURL* easy KT7_GUARDED_BY(mu) = nullptr;
  // scheme://host:port/ given to libcurl for a WebSocket; none for any
  // other request, whose URL is its connection's (see UrlOf).
  std::string url KT7_GUARDED_BY(mu);
  // URL used for the cookie jar: made at the send only while the jar holds
  // cookies, else when an answer brings some (empty: not made).
  std::string cookieUrl KT7_GUARDED_BY(mu);
  ReqPhase phase KT7_GUARDED_BY(mu) = ReqPhase::Idle;
  bool Reached(ReqPhase p) const KT7_REQUIRES(mu) { return phase >= p; }
  void Reach(ReqPhase p) KT7_REQUIRES(mu) {
    if (phase < p) phase = p;
  }
  // The transfer is over (done, failed or given up), whatever its phase.
  bool transferEnded KT7_GUARDED_BY(mu) = false;
  DWORD failError KT7_GUARDED_BY(mu) = 0;
  bool addedToMulti KT7_GUARDED_BY(mu) = false;  // the easy handle is in its lane's multi handle
  uint64_t serial KT7_GUARDED_BY(mu) = 0;
  // The serial is in the TLS table (RegisterSerial): a transfer that speaks
  // no TLS at all has nothing there to forget.
  bool serialNoted KT7_GUARDED_BY(mu) = false;
  // Settings resolved when the request was sent.
  bool decodingOn KT7_GUARDED_BY(mu) = false, hasClientCert KT7_GUARDED_BY(mu) = false;
  DWORD connectTimeout KT7_GUARDED_BY(mu) = 0, sendTimeout KT7_GUARDED_BY(mu) = 0, receiveTimeout KT7_GUARDED_BY(mu) = 0, bufferLimit KT7_GUARDED_BY(mu) = 0;

  // Upload.
  BodyFraming framing KT7_GUARDED_BY(mu) = BodyFraming::None;
  uint64_t bodyTotal KT7_GUARDED_BY(mu) = 0, bodyGiven KT7_GUARDED_BY(mu) = 0;
  std::string up KT7_GUARDED_BY(mu);
  size_t upOff KT7_GUARDED_BY(mu) = 0;
  bool upEnd KT7_GUARDED_BY(mu) = false;     // the caller gave the whole body (or ended the request)
  bool upPaused KT7_GUARDED_BY(mu) = false;  // libcurl waits for body bytes that are not there yet
  // A chunked body comes bare (KT7INTERNET_OPTION_BARE_CHUNKS): the option
  // as set, and as the current send took it.
  bool bareChunksSet KT7_GUARDED_BY(mu) = false, bareChunks KT7_GUARDED_BY(mu) = false;
  // The bare piece of the write under way, read where the caller holds it
  // until the write ends (only when `up` is empty: its bytes follow those
  // of `up`).
  const char* upExt KT7_GUARDED_BY(mu) = nullptr;
  size_t upExtLeft KT7_GUARDED_BY(mu) = 0;
  struct Deframer {
    enum class Phase { SizeLine, Data, DataEnd, Trailers, Done };
    Phase state = Phase::SizeLine;
    uint64_t left = 0;  // bytes of the chunk still to come
    std::string line;
  } deframer KT7_GUARDED_BY(mu);

  // Response.
  std::string block KT7_GUARDED_BY(mu), connectBlock KT7_GUARDED_BY(mu);
  int blockStatus KT7_GUARDED_BY(mu) = 0;
  // The fields of `block` that the layer itself reads, noted line by line
  // as the header comes in (HeaderCb), so that the whole block is not
  // walked again once it is in: where the first Connection and
  // Content-Encoding values lie in it, and whether a Set-Cookie came.
  // Noting: the lines come; Whole: the blank line came, the notes stand
  // for the block; Off: none (the block is walked, see FinishHeaders).
  struct BlockNotes {
    enum class State : uint8_t { Off, Noting, Whole };
    State state = State::Off;
    bool conn = false, enc = false, cookies = false;
    uint32_t connAt = 0, connLen = 0, encAt = 0, encLen = 0;
  } notes KT7_GUARDED_BY(mu);
  std::string rawHeaders KT7_GUARDED_BY(mu);  // final response, as reported
  int status KT7_GUARDED_BY(mu) = 0;
  bool connClose KT7_GUARDED_BY(mu) = false;
  std::string down KT7_GUARDED_BY(mu);
  size_t downOff KT7_GUARDED_BY(mu) = 0;
  bool downPaused KT7_GUARDED_BY(mu) = false;  // libcurl holds the download: the reader is behind
  Clock::time_point lastRecv KT7_GUARDED_BY(mu), lastSend KT7_GUARDED_BY(mu);
  // The answer header: the longest the wait for it may take (option of
  // this layer, 0: no bound), when an interim answer (1xx) ended that wait
  // and a new one began, and when the socket is next asked whether bytes
  // came (libcurl hands the header over a whole line at a time).
  DWORD headerTimeout KT7_GUARDED_BY(mu) = 0;
  bool headerBegun KT7_GUARDED_BY(mu) = false;
  Clock::time_point headerStart KT7_GUARDED_BY(mu), nextProbe KT7_GUARDED_BY(mu);

  // The pending operation.
  Op op KT7_GUARDED_BY(mu);
  // The wake-up descriptor of a thread that drives this request while it
  // waits for its pending operation (-1: none).
  int driveWake KT7_GUARDED_BY(mu) = -1;
  // Notices raised on other threads while a thread drives this request:
  // the driving thread delivers them.
  std::vector<Notice> driveNotices KT7_GUARDED_BY(mu);

  // The lane of the request's transfers, and how a driven request holds a
  // lane of its connection.
  LanePtr lane KT7_GUARDED_BY(mu);
  LaneHold laneHold KT7_GUARDED_BY(mu) = LaneHold::None;
  uint64_t laneQueueings KT7_GUARDED_BY(mu) = 0;  // how often it was queued for a lane

  // ---- set once under mu, then read by the lane thread without it -------
  // WebSocket over a connect-only connection: set by the send before the
  // request joins the engine lane, whose thread then reads the pointer under
  // the lane's lock (the connection's state is guarded by mu).
  std::shared_ptr<WsConn> ws;
};

// A new request handle of connection c (not registered yet); with
// parentCancelled whether c was cancelled when it was made.
std::shared_ptr<Request> NewRequest(const std::shared_ptr<Connection>& c, bool* parentCancelled);

struct WebSocketHandle : Handle {
  using Handle::Handle;
  Request* request() const { return static_cast<Request*>(parent.get()); }
  // Guarded by the request's mu, not by this handle's: the operations of
  // a WebSocket and its `cancelled` flag live under the lock of the
  // connection they share. Code that holds the request's lock under a name
  // of its own tells the checker with SameLock (below).
  Op sendOp KT7_GUARDED_BY(request()->mu), recvOp KT7_GUARDED_BY(request()->mu),
      closeOp KT7_GUARDED_BY(request()->mu);
  // `cancelled` is declared guarded by the handle's own mu, which a
  // WebSocket handle never takes for it.
  bool& CancelledUnderRequest() KT7_REQUIRES(request()->mu) KT7_NO_THREAD_SAFETY_ANALYSIS { return cancelled; }
};

// Where a WebSocket connection stands, in order: a phase compares below
// every later one.
enum class WsPhase {
  Connecting,    // the connect-only transfer runs
  HandshakeOut,  // the upgrade request goes out
  HandshakeIn,   // its answer comes in
  Open,          // upgraded: frames both ways
  Closed,        // over, with or without a close handshake
  PlainBody,     // not upgraded: the rest of the connection is the answer's body
};

// The state of one WebSocket connection, guarded by its request's mutex
// (`mu` is that mutex).
struct WsConn {
  explicit WsConn(Mutex& requestMu) : mu(requestMu) {}
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;
  Mutex& mu;
  CURLM* multi KT7_GUARDED_BY(mu) = nullptr;
  CURL* easy KT7_GUARDED_BY(mu) = nullptr;
  curl_socket_t fd KT7_GUARDED_BY(mu) = CURL_SOCKET_BAD;
  WsPhase phase KT7_GUARDED_BY(mu) = WsPhase::Connecting;
  std::string key KT7_GUARDED_BY(mu);
  std::string tx KT7_GUARDED_BY(mu);
  size_t txOff KT7_GUARDED_BY(mu) = 0;
  std::string rx KT7_GUARDED_BY(mu);
  std::deque<WsPiece> pieces KT7_GUARDED_BY(mu);
  bool fragmentOut KT7_GUARDED_BY(mu) = false;  // a fragmented message is being sent
  bool fragmentIn KT7_GUARDED_BY(mu) = false;
  bool fragmentInText KT7_GUARDED_BY(mu) = false;
  bool closeSent KT7_GUARDED_BY(mu) = false, closeReceived KT7_GUARDED_BY(mu) = false;
  USHORT closeStatus KT7_GUARDED_BY(mu) = 1005;
  std::string closeReason KT7_GUARDED_BY(mu);
  size_t sendMark KT7_GUARDED_BY(mu) = 0;  // tx offset that completes the pending send
  size_t closeMark KT7_GUARDED_BY(mu) = 0;  // tx offset of the end of our close frame
  DWORD error KT7_GUARDED_BY(mu) = 0;
  std::weak_ptr<Handle> wsHandle KT7_GUARDED_BY(mu);
  bool upgraded KT7_GUARDED_BY(mu) = false;
  bool released KT7_GUARDED_BY(mu) = false;
  uint64_t sentTotal KT7_GUARDED_BY(mu) = 0;
  // The data frame being read: its payload comes in as it arrives, as
  // pieces of its message, so that a long frame is never held whole.
  bool inFrame KT7_GUARDED_BY(mu) = false;
  bool frameFin KT7_GUARDED_BY(mu) = false;
  uint64_t frameLeft KT7_GUARDED_BY(mu) = 0;
  uint64_t messageLength KT7_GUARDED_BY(mu) = 0;  // of the message under way, all its frames
  kt7ws::Utf8Check text KT7_GUARDED_BY(mu);  // the text message under way is UTF-8
  // Payload bytes of `pieces` not yet handed out; with `rx` what the
  // connection holds for its reader.
  size_t held KT7_GUARDED_BY(mu) = 0;
  // When the upgrade request began to go out.
  Clock::time_point handshakeStart KT7_GUARDED_BY(mu);
};

// A WebSocket's connection and the operations of its handle are guarded by
// its request's lock, which they name through pointers of their own
// (WsConn::mu refers to it; a WebSocket handle's request is its parent).
// The checker cannot tell that two names are one lock: where r->mu is held
// these say so, and debug builds check it. What they say holds until the
// function returns, so functions that give up the request's lock on the
// way do it only through Pended or WaitSync, which end them.
inline void SameLock(const Request* r, const WsConn* w) KT7_REQUIRES(r->mu) KT7_ASSERT_CAPABILITY(w->mu) {
  assert(!w || &w->mu == &r->mu);
  (void)r;
  (void)w;
}
inline void SameLock(const Request* r, const WebSocketHandle* w) KT7_REQUIRES(r->mu)
    KT7_ASSERT_CAPABILITY(w->request()->mu) {
  assert(!w || w->request() == r);
  (void)r;
  (void)w;
}
// r is a WebSocket request whose connection was upgraded (r->mu held).
inline bool WsUpgraded(const Request* r) KT7_REQUIRES(r->mu) {
  const WsConn* w = r->ws.get();
  SameLock(r, w);
  return w && w->upgraded;
}

// ---- lanes ----------------------------------------------------------------
// A socket libcurl watches in a lane, as its socket callback reports it. A
// socket of the engine lane is in the engine's epoll set unless its
// transfer's caller drives it (parked) or a thread that waits for a request
// of its own polls it now (claimed): that thread then reads it itself, so
// the engine is not woken for bytes that the waiting thread reads anyway.
// A connection lane's sockets are always parked.
struct SockRec {
  CURL* easy = nullptr;
  int what = 0;          // CURL_POLL_IN / OUT / INOUT
  bool inEpoll = false;  // registered in the engine's epoll set
  bool parked = false;   // never in the set
  int claim = -1;        // wake-up descriptor of the claiming thread
};

// One libcurl multi handle and everything that belongs to it.
struct Lane {
  explicit Lane(bool watchedByEngine) : watched(watchedByEngine) {}
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  const bool watched;  // the engine lane: the engine thread watches its sockets
  int leases = 0;      // requests that hold it (guarded by their connection's laneMu)
  std::thread::id taker;  // the thread that took it last (guarded by its connection's laneMu)

  // Guarded by mu (LaneLock): libcurl is called for this lane's multi
  // handle only under it.
  Mutex mu;
  CURLM* multi KT7_GUARDED_BY(mu) = nullptr;
  std::vector<std::shared_ptr<Request>> active KT7_GUARDED_BY(mu);
  std::unordered_map<curl_socket_t, SockRec> socks KT7_GUARDED_BY(mu);
  // The entry of the socket libcurl let go of last, kept for the next one
  // it watches (a kept-alive request takes and gives back one each).
  std::unordered_map<curl_socket_t, SockRec>::node_type spareSock KT7_GUARDED_BY(mu);
  Clock::time_point timer KT7_GUARDED_BY(mu) = Clock::time_point::max();  // libcurl's next timeout

  // Commands for whoever holds the lane next (guarded by cmdMu, which is
  // taken after mu or alone; `pending` may be read without it).
  Mutex cmdMu KT7_ACQUIRED_AFTER(mu);
  std::vector<std::function<void(Lane&)>> cmds KT7_GUARDED_BY(cmdMu);
  // The room of the commands last run, swapped for `cmds` when they are
  // taken: posting needs no allocation once both have grown.
  std::vector<std::function<void(Lane&)>> cmdsRun KT7_GUARDED_BY(mu);
  // The engine lane takes commands only while the engine runs.
  bool accepting KT7_GUARDED_BY(cmdMu) = true;
  std::atomic<bool> pending{false};

  // The sockets libcurl opened for this lane's connections, each with the
  // number of its opening, and whether it sits idle in the connection cache
  // (its last transfer ended) rather than in use or being opened.
  struct KeptSocket {
    uint64_t serial = 0;
    bool idle = false;
  };
  std::unordered_map<curl_socket_t, KeptSocket> kept KT7_GUARDED_BY(mu);
  uint64_t keptSerial KT7_GUARDED_BY(mu) = 0;
};

// ---- handle table ----------------------------------------------------------
std::shared_ptr<Handle> Lookup(HINTERNET h);
template <class T>
std::shared_ptr<T> LookupAs(HINTERNET h, Kind k) {
  auto p = Lookup(h);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (p->kind != k) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(p);
}
void Register(const std::shared_ptr<Handle>& h);  // gives a new value; starts the engine
bool Unregister(HINTERNET h, std::shared_ptr<Handle>* out);
// A closed handle leaves its parent's list of children at once, on the
// closing thread: a handle made by make_shared keeps its memory while any
// weak reference to it stands, and the list is otherwise trimmed by
// whichever thread registers a handle next, far from the thread whose
// allocator cache the memory came from.
void Unlink(const std::shared_ptr<Handle>& h);
size_t HandleCount();

// Settings resolved through the parents, then the process-wide defaults.
DWORD ResolveDword(Handle* h, std::optional<DWORD> Settings::*m, DWORD def);
std::optional<std::string> ResolveString(Handle* h, std::optional<std::string> Settings::*m);
Settings ResolveAll(Handle* h);  // every setting at once (h null: the defaults alone)
// Each setting that `own` sets put over the one `under` holds: `under`
// becomes own with each setting it leaves unset taken from under.
void Overlay(Settings& under, const Settings& own);
Mutex& DefaultsMutex();
Settings& Defaults() KT7_REQUIRES(DefaultsMutex());

// Process-wide proxy settings of the default connection (option 75).
struct ProxyConfig {
  DWORD flags = PROXY_TYPE_DIRECT;
  std::string server, bypass;
};
ProxyConfig DefaultProxy();
void SetDefaultProxy(const ProxyConfig& c);
DWORD MaxConnsPerServer();
void SetMaxConns(DWORD option, DWORD v);
DWORD GlobalConnectedState();
void SetGlobalConnectedState(DWORD s);

// ---- notifications ---------------------------------------------------------
Notice MakeNotice(std::shared_ptr<Handle> h, DWORD_PTR ctx, DWORD status, const void* info, DWORD len);
// Calls h's callback now, on this thread (no lock held by the caller): one
// notice, its information read where the caller holds it.
void DeliverNow(Handle* h, DWORD_PTR ctx, DWORD status, void* info, DWORD len);
// The same for each of ns[0..count), in order.
void DeliverList(Notice* ns, size_t count);
// Completes a pending operation (handle lock held): queues the
// REQUEST_COMPLETE notification, or wakes a synchronous caller.
void CompleteOp(Handle* h, Op& op, bool ok, DWORD error);
// Waits for a synchronous operation (handle lock held through `lk`).
BOOL WaitSync(UniqueLock& lk, Handle* h, Op& op);
// Ends a call that pended: FALSE + ERROR_IO_PENDING (async) or the outcome.
BOOL Pended(UniqueLock& lk, Handle* h, Op& op);

// ---- engine ----------------------------------------------------------------
// A lane: one libcurl multi handle, its sockets, timer, transfers and queued
// commands, guarded by a lock of its own (see KT7WinInetEngine.cpp). The
// engine lane carries every transfer that the layer moves on; a lane of a
// connection handle carries one driven request's transfer at a time. Lock
// order: a lane, then a handle's mu, then the lane's commands, the engine's
// notices or a connection's laneMu; a request's mu before its session's
// (the proxy settings, read when the request is built); libcurl is never
// called with a handle's mu held, and a thread holds one lane at a time.
struct LaneHolds;  // the lanes the calling thread holds
struct KT7_SCOPED_CAPABILITY LaneLock {
  explicit LaneLock(const LanePtr& l) KT7_ACQUIRE(l->mu);
  ~LaneLock() KT7_RELEASE();
  LaneLock(const LaneLock&) = delete;
  LaneLock& operator=(const LaneLock&) = delete;
  LanePtr lane;
  LaneHolds* holds;  // the record of the thread whose stack holds the lock
};
LanePtr EngineLane();
// A lane of r's connection for a driven request (r->mu held): the one that
// went idle last, or a new one; none at the connection limit, where r is
// queued and adopted by the next lane let go.
LanePtr TakeLane(Request* r) KT7_REQUIRES(r->mu);
void ReleaseLease(Request* r) KT7_REQUIRES(r->mu);  // r->mu held: the lane goes back to r's connection
CURLM* LaneMulti(Lane& l) KT7_REQUIRES(l.mu);
void RunCommandsLocked(Lane& l) KT7_REQUIRES(l.mu);  // the lane's queued commands, in order
void ProcessDoneLocked(Lane& l) KT7_REQUIRES(l.mu);  // its finished transfers

// Notices raised on this thread while a scope is open are delivered by the
// thread itself, after libcurl has returned, instead of by the engine. A
// scope for a handle also catches the completion of that handle's pending
// asynchronous operation: the call that started it then answers at once.
struct EngineThread;  // the engine's record of the calling thread
struct NoticeScope {
  explicit NoticeScope(Handle* syncFor);
  ~NoticeScope();
  NoticeScope(const NoticeScope&) = delete;
  NoticeScope& operator=(const NoticeScope&) = delete;
  void DeliverAll();
  NoticeScope* outer;
  Handle* syncFor;
  std::vector<Notice> list;
  bool syncDone = false, syncOk = false;
  DWORD syncError = 0;
  EngineThread* thread;  // the record of the thread whose stack holds the scope
};
bool CaptureCompletion(Handle* h, bool ok, DWORD error);

// Runs fn under the lane's lock: on the engine thread, or on the thread
// that holds the lane next (a connection lane's caller).
void LanePost(const LanePtr& l, std::function<void(Lane&)> fn);
void LanePostQuiet(const LanePtr& l, std::function<void(Lane&)> fn);  // the same, for a caller that runs them itself
void EnginePost(std::function<void()> fn);                            // in the engine lane
void EachLane(const std::function<void(Lane&)>& fn);                  // in every lane
void EngineQueue(Notice n);  // delivers n from the engine thread (or the open scope)
bool OnEngineThread();
void EngineStartIfNeeded();
void EngineStopIfIdle();
void EngineAddRequest(Lane& l, const std::shared_ptr<Request>& r) KT7_REQUIRES(l.mu);  // r->lane is l
void EngineAbortRequest(Lane& l, const std::shared_ptr<Request>& r) KT7_REQUIRES(l.mu);
// EngineAbortRequest in its two steps, for a caller that holds r->mu
// already: the transfer's easy handle taken from r when it is in lane l
// (null: none), then, with r->mu let go (libcurl is called), the handle
// out of the lane's multi and kept for the next request, and r out of the
// lane's transfers.
CURL* TakeOutOfLane(Lane& l, Request* r) KT7_REQUIRES(l.mu, r->mu);
void LetGoOfTransfer(Lane& l, const std::shared_ptr<Request>& r, CURL* easy) KT7_REQUIRES(l.mu);
void EngineAddWs(Lane& l, const std::shared_ptr<Request>& r) KT7_REQUIRES(l.mu);  // the engine lane
void EngineUnpause(const std::shared_ptr<Request>& r) KT7_REQUIRES(r->mu);  // resumes paused directions
void WakeDriver(Request* r) KT7_REQUIRES(r->mu);                          // r->mu held: its driving thread looks again
// Runs the queued commands (then resumes the paused directions of `r` that
// may go on, and with tryRead or tryWrite lets libcurl read or write the
// sockets of its transfer at once) and libcurl's due work of r's lane on the
// calling thread (no handle lock held) for an asynchronous call of `r` that
// just pended: TRUE or FALSE with the error when the call's operation
// completed meanwhile, else FALSE with ERROR_IO_PENDING.
BOOL KickInline(const std::shared_ptr<Request>& r, bool unpause, bool tryRead = false, bool tryWrite = false);
// The same for an asynchronous send whose transfer was just set up for
// `lane`, r's lane (no handle lock held): the transfer joins the lane
// first, on this thread, after the commands queued for it before.
BOOL KickNewTransfer(const std::shared_ptr<Request>& r, const LanePtr& lane);
void UnpauseLocked(Lane& l, const std::shared_ptr<Request>& r) KT7_REQUIRES(l.mu);
// Moves r on from the calling thread until its pending operation is over,
// or (forBody) until its answer body is whole or holds more than bodyLimit
// bytes, at most ms.
BOOL DriveRequest(const std::shared_ptr<Request>& r, DWORD ms, bool forBody = false, DWORD bodyLimit = 0);
void CancelTree(const std::shared_ptr<Handle>& h);  // a parent was closed

// ---- requests and their transfers -----------------------------------------
// The private data of an easy handle: callbacks of a transfer that was
// replaced (a resend on the same request) find a newer serial and stop.
struct Xfer {
  Xfer() = default;
  ~Xfer() {
    curl_slist_free_all(headerList);
    curl_url_cleanup(urlHandle);
  }
  Xfer(const Xfer&) = delete;
  Xfer& operator=(const Xfer&) = delete;
  Request* r = nullptr;
  uint64_t serial = 0;
  // False once the transfer relaxed certificate checks: its handle keeps
  // TLS sessions that a later strict transfer must not resume.
  bool recyclable = true;
  bool callerDrives = false;  // the request's callerDrives when it was sent
  // The size of libcurl's receive buffer that the handle was given (0: none
  // yet, libcurl's default); see BuildTransferWith.
  long receiveBuffer = 0;
  // The thread that set the transfer up: the kept handle goes back to it
  // (see Connection::easyPool), whichever thread ends the transfer.
  std::thread::id user;
  // The lane socket the transfer last used, and the number of its opening
  // (written under the lane's lock).
  curl_socket_t sock = CURL_SOCKET_BAD;
  uint64_t sockSerial = 0;
  // A recycled easy handle keeps its options and this record: the options
  // every transfer sets alike are set once (`baseSet`), and one that set
  // any option other transfers leave at its default (`special`) has the
  // handle reset before it serves again.
  bool baseSet = false;
  bool special = false;
  // The certificate places of the environment that the handle was given
  // ("" none), once `caSet`: a kept handle whose places the environment no
  // longer names is reset before it serves again.
  bool caSet = false;
  std::string caFile, caDir;
  // The TLS options of every transfer (peer check, context hook), once
  // `tlsHooksSet`, and the host check the handle was given (-1: none yet).
  bool tlsHooksSet = false;
  long verifyHost = -1;
  // The URL, proxy and agent the handle was last given (once `namesSet`):
  // libcurl copies each option text it is given, so the same text is not
  // given again.
  bool namesSet = false;
  std::string url, proxy, agent, target;
  // The URL parsed once for the handle (null: libcurl has the URL as text,
  // see BuildTransferWith); it goes with the record.
  CURLU* urlHandle = nullptr;
  // The settings the handle was last given that differ from one transfer
  // to the next (-1: none yet, as after a reset).
  long connectTimeoutMs = -1;
  int decoding = -1;
  // The header list the handle was last given, and its lines, each ended
  // by a NUL: a request whose lines are the same uses the list again. The
  // list goes with the record. `nextLines` takes the next transfer's lines
  // when they are too many for the room BuildTransferWith has for them (it
  // keeps its room).
  curl_slist* headerList = nullptr;
  bool headersSet = false;
  std::string headerLines, nextLines;
  // The lane whose socket callbacks the handle was given (see KeptWatch):
  // a handle that joins the same lane again keeps them.
  const Lane* keptFor = nullptr;
};
void DestroyEasy(CURL* e);  // frees its Xfer too
// An easy handle of an earlier transfer of `c` (with its Xfer, or reset),
// or a new one.
CURL* TakeEasy(Connection* c);
// Gives back an easy handle that is in no multi any more: kept for `c`
// (with its options and Xfer, or reset when its transfer set special ones),
// or destroyed.
void RecycleEasy(Connection* c, CURL* e);
void OnTransferDone(Lane& l, const std::shared_ptr<Request>& r, CURLcode code, uint64_t serial) KT7_REQUIRES(l.mu);
void RegisterSerial(uint64_t serial, DWORD ignore);
bool ClientCertAsked(uint64_t serial);
void CheckTimeouts(Lane& l, const std::shared_ptr<Request>& r, Clock::time_point now, Clock::time_point* next)
    KT7_REQUIRES(l.mu);
// Requests queued for a lane of their connection: each waits no longer
// than its receive time-out (the engine looks at them in its loop). Noted
// with the request's lock held.
void NoteLaneWaiter(const std::shared_ptr<Request>& r) KT7_REQUIRES(r->mu);
void CheckLaneWaiters(Clock::time_point now, Clock::time_point* next);
DWORD MapCurlError(CURL* easy, CURLcode code, bool clientCertAsked);
void FailRequest(Request* r, DWORD error) KT7_REQUIRES(r->mu);  // r->mu held: sticky error, pending op failed
// Settings of a request resolved at send time.
struct Effective {
  DWORD connectTimeout, sendTimeout, receiveTimeout, readBuffer, decoding, security;
  std::optional<std::string> user, password, proxyUser, proxyPassword, clientCert;
};
Effective ComputeEffective(Handle* h);  // no handle lock held
Effective EffectiveOf(Settings&& all);   // the same from settings resolved already
std::string ProxyFor(Request* r, const std::string& scheme);
void ApplyTls(Request* r, CURL* c, const Effective& e) KT7_REQUIRES(r->mu);  // r->mu held
// True when the certificate places a kept handle was given are the ones
// the environment names now.
bool TlsPlacesKept(const Xfer& x);
// The same for a transfer's handle with its Xfer `x` (null: none).
void ApplyTls(Request* r, CURL* c, Xfer* x, const Effective& e) KT7_REQUIRES(r->mu);
std::string CredentialsHeader(const Effective& e);
// Sets up r's easy handle for its next transfer (r->mu held); false when
// no easy handle could be made.
bool BuildTransferWith(Request* r, const Effective& e) KT7_REQUIRES(r->mu);
// Names c's server for its requests (Connection::serverUrl, origin),
// before c is shared.
void NameServer(Connection* c);
// The URL of r for the cookie jar, into *out.
void CookieUrlOf(const Request* r, std::string* out);
// The URL of r's server, for traces (r->mu held).
const char* UrlOf(const Request* r) KT7_REQUIRES(r->mu);
// Leaves r as before its first send (r->mu held): its transfer, if any,
// goes out of its lane, and what the last one sent and received is gone.
void ResetTransfer(Request* r) KT7_REQUIRES(r->mu);

// ---- header lines (KT7WinInetHeaders.cpp) ----------------------------------
int FindHeader(const Request* r, std::string_view name) KT7_REQUIRES(r->mu);  // index in r->headers, -1: none
// Applies header lines with WinInet's modifiers (request lock held).
DWORD AddHeaders(Request* r, std::string_view text, DWORD modifiers) KT7_REQUIRES(r->mu);
std::string HeaderValue(std::string_view raw, std::string_view name, size_t index, bool* found);
// The header fields of a response block: all that follows its status line.
std::string_view HeaderFields(std::string_view raw);

// ---- libcurl callbacks (KT7WinInetCallbacks.cpp) ---------------------------
// Called by libcurl with the transfer's lane held; each takes the request's
// lock. Their data is the transfer's Xfer.
size_t HeaderCb(char* buf, size_t size, size_t nitems, void* ud);
size_t WriteCb(char* buf, size_t size, size_t nitems, void* ud);
size_t ReadCb(char* buf, size_t size, size_t nitems, void* ud);
int PrereqCb(void* ud, char* primaryIp, char*, int, int);
// With r->mu held: a notice of r, unless it is closed; whether a paused
// download may resume; the pending read or query served from what came;
// the final answer header taken in.
void QueueStatus(Request* r, DWORD status, const void* info, DWORD len) KT7_REQUIRES(r->mu);
bool ResumeReceiving(Request* r) KT7_REQUIRES(r->mu);
void ServeRead(Request* r) KT7_REQUIRES(r->mu);
// The room of body read `op`: its buffer and the buffers ahead of it.
size_t ReadRoom(const Op& op);
// Copies up to `n` bytes of `src` into the buffers of body read `op`,
// after the op.got bytes it holds already, the first buffer first; adds
// them to op.got and returns them.
size_t CopyIntoRead(Op& op, const char* src, size_t n);
// A body read with buffers ahead that the bytes of a libcurl callback left
// partly filled stays open for the next callbacks of the same call into
// libcurl (one call reads the socket several times), so that they too go
// straight into its buffers; whoever calls libcurl on a transfer's lane
// completes those reads once libcurl returns, with what they hold. Takes
// the locks of the requests concerned; the calling thread's reads only.
void FinishFillingReads();
// The pending read of r (r->mu held) goes on filling its buffers in the
// calling thread's next calls into libcurl (see FinishFillingReads).
void KeepFilling(const std::shared_ptr<Request>& r) KT7_REQUIRES(r->mu);
// Held while a caller drives its request through several calls into
// libcurl (a resumed transfer, its socket, the timers due): the reads that
// the calls fill are completed when it ends, so that one read takes what
// all of them bring.
struct FillState;  // what the calling thread's calls into libcurl leave open
struct FillRound {
  FillRound();
  ~FillRound();
  FillRound(const FillRound&) = delete;
  FillRound& operator=(const FillRound&) = delete;
  FillState* state;  // the record of the thread whose stack holds the round
};
void FinishHeaders(Request* r) KT7_REQUIRES(r->mu);

// ---- chunk deframer (KT7WinInetDeframer.cpp) -------------------------------
// Appends the payload of the caller-framed chunked bytes p[0..n) to out,
// carrying the framing's state in r->deframer; false on broken framing.
bool Deframe(Request* r, const char* p, size_t n, std::string& out) KT7_REQUIRES(r->mu);

// ---- WebSocket (KT7WinInetWebSocket.cpp) ----------------------------------
bool WsStart(const std::shared_ptr<Request>& r, const Effective& e) KT7_REQUIRES(r->mu);
void WsPoll(const std::shared_ptr<Request>& r, std::vector<curl_waitfd>& fds);  // engine lane held
void WsService(const std::shared_ptr<Request>& r);                              // engine lane held
void WsRelease(const std::shared_ptr<Request>& r);                              // engine lane held
BOOL WsReadStream(Request* r, void* buf, DWORD size, DWORD* read, bool query, UniqueLock& lk) KT7_REQUIRES(r->mu);

// ---- cookies (KT7WinInetCookies.cpp) --------------------------------------
void CookiesFromResponse(const std::string& url, const std::string& rawHeaders);
std::string CookieHeaderFor(const std::string& url);
// Whether the jar ever held a cookie (until then every look-up answers none).
bool CookiesStored();
void CookiesEndSession();

// ---- TLS helpers -----------------------------------------------------------
CURLcode SslContextHook(CURL* easy, void* sslctx, void* userp);
void ForgetSerial(uint64_t serial);

}  // namespace kt7inet
