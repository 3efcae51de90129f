// The communication object: life cycle, clients, options, request set-up,
// sending and plain reading. The answer checks and error pairs are in
// QVNSysHTTPCommunicationChecks.cpp, the adapter in
// ZEPHttpCommunicationAsyncObject.cpp.
#include "QVNSysHTTPCommunication.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "QVNSysAsyncObject.h"
#include "QVNSysDumpMaskInternal.h"
#include "QVNSysFileLogging.h"
#include "QVNSysHTTPCommunicationSidlInternal.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "QVNSysTrace.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpClientPool.h"
#include "ZEPHttpCommunicationAsyncObjectInternal.h"
#include "ZEPHttpDriver.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPThrLibraryManager.h"

// One value for the whole process, not one per object: BeginRequest of any object overwrites it,
// so the trace prefix shows the request begun last.
ZEPHttpRequestId QVNSysHTTPCommunication::_DriverID{0};
ZEPUnicodeString QVNSysHTTPCommunication::S_SIDLServerUrl;

namespace {

// Relaxed order is enough, because the number only labels trace lines and clients and no other
// data is read on the strength of it.
#define COMM_ID() (QVNSysHTTPCommunication::_DriverID.load(std::memory_order_relaxed))

// The top bit is set, so the value is negative as an HRESULT and the "hr < 0" tests treat a
// missing client like any other failure.
const HRESULT kNoClient = static_cast<HRESULT>(0x800710D2u);
const char kScope[] = "QVNSysHTTPCommunication";
// The largest send buffer in plain mode.
const uint32_t kPlainMaxPacketSize = 65000;
// The room given to the first Write of a request, unless the data need more; the packet size caps
// it. With a packet size of 65000 the room is therefore 65000, not 512000.
const uint32_t kFirstSendBuffer = 512000;
// The binary mode's default packet size: a send block grows to it at once.
const uint64_t kUsualPacketSize = 0x500000;
// Write-timer units (microseconds) after which a slow writer's payload is
// flushed.
const uint64_t kFlushAfter = 15000000;
// Marks in _WriteTimerAccumulator that a packet has just gone out. It must differ from 0, which
// means that the clock is not running, and it must be excluded wherever the accumulator is
// compared with kFlushAfter, since it is larger than any real time.
const uint64_t kJustSent = ~0ull;
const unsigned int kAddReplace = 0x80000000u;
const unsigned int kAddCoalesce = 0x40000000u;

// Guards S_SIDLServerUrl and the one-time look-up of the locale entry. Being local to a function,
// the mutex exists from its first use, whatever the order in which static objects are built.
std::mutex& BackupUrlMutex() {
  static std::mutex m;
  return m;
}
// Serialises the part of the constructor that fetches the trace and sets up the dump.
std::mutex& DumpMutex() {
  static std::mutex m;
  return m;
}

// The group module's locale entry: fills the name, returns an HRESULT.
typedef HRESULT (*LocaleEntry)(ZEPUnicodeString& name);

// Exact comparisons of the method, without a text made for each one.
bool IsMethod(const ZEPUnicodeString& method, const char16_t* name) { return method.str() == name; }

// For these verbs InternalEndRequest starts the request without a body and leaves the send buffer
// alone. The comparison is exact, so a lower-case "get" is not among them.
bool IsBodylessVerb(const ZEPUnicodeString& method) {
  return IsMethod(method, u"GET") || IsMethod(method, u"DELETE") || IsMethod(method, u"LINK") ||
         IsMethod(method, u"OPTIONS") || IsMethod(method, u"HEAD");
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

QVNSysHTTPCommunication::QVNSysHTTPCommunication() : QVNSysHTTPCommunication(1) {}

// No client is made here: BeginRequest makes it, and until then calls that need one answer
// kNoClient. Every pointer starts as null, which lets the destructor free all of them whether or
// not a request was ever begun.
QVNSysHTTPCommunication::QVNSysHTTPCommunication(uint64_t clientKind)
    : _Trace(nullptr),
      _LastResult(0),
      _WriteTimerAccumulator(0),
      _PerfCallBack(nullptr),
      _AsyncClient(nullptr),
      _SyncClient(nullptr),
      _ClientKind(clientKind),
      _AsyncObject(nullptr),
      _Dump(nullptr),
      _SendBuffer(nullptr),
      _SendCapacity(0),
      _SendAllocated(0),
      _HeaderSize(0),
      _PayloadSize(0),
      _MaxPacketSize(kPlainMaxPacketSize),
      _PacketNumber(0),
      _ProcessorName(nullptr),
      _Protocol(nullptr),
      _Server(nullptr),
      _SessionId(nullptr),
      _RootPath(nullptr),
      _SidlParameters(nullptr),
      _LogonUserName(nullptr),
      _MaxServerPacketSize(0x100000),
      _CompressionTrigger(0),
      _BufferedMode(0),
      _ConstantField(15000),
      _CompressBuffer(nullptr),
      _CompressCapacity(0),
      _PingFlag(1),
      _LogonFlag(0),
      _RecvBuffer(nullptr),
      _RecvCapacity(0),
      _RecvFill(0),
      _RecvStart(0),
      _PacketH(0),
      _PacketD(0),
      _PacketKind(0),
      _PacketStatus(0),
      _PacketCompressed(0),
      _PacketRealSize(0),
      _Served(nullptr),
      _ServedSize(0),
      _ServedPos(0),
      _ServedBlock(nullptr),
      _ServedCapacity(0),
      _StreamLeft(0),
      _StreamPiece(nullptr),
      _SidlMode(0),
      _HeaderWritten(0),
      _KeepHttpError(0),
      _Failed(0),
      _AnswerStarted(0),
      _EndOfAnswer(0),
      _ContentTypeGiven(0),
      _SkipHeaderChecks(0),
      _AdapterAttached(0),
      _DirectAnswer(0),
      _RequestFlags(0) {
  {
    std::lock_guard<std::mutex> lock(DumpMutex());
    GetHttpTrace(&_Trace);
    ZEPUnicodeString folder;
    if (QVNGetEnvInt("ZEPComSidlTraceFilePath", folder) && !folder.IsEmpty()) {
      TraceInfo(
          "[%08u]ZIRSidlComStreamHTTPChunkedCltCommon::ZIRSidlComStreamHTTPChunkedCltCommon "
          "(ZEPComSidlTraceFilePath activated)",
          COMM_ID());
      _Dump = new (std::nothrow) QVNSysFileLogging(QVNSYSFILELOGGING_SHARED_SEQUENCE);
      // An object whose folder cannot be made drops its logger. From then on a null _Dump is the
      // single sign that nothing is dumped, and no request fails because of it.
      if (_Dump && _Dump->InitPath(folder) != 0) {
        delete _Dump;
        _Dump = nullptr;
      }
    }
  }
  TraceInfo("[%08u]QVNSysHTTPCommunication::QVNSysHTTPCommunication <0x%p>", COMM_ID(), static_cast<void*>(this));
}

// The client goes first, because it may have been given an adapter that holds a pointer to this
// object. The trace goes last, since ReleaseHttpClient still writes a line to it.
QVNSysHTTPCommunication::~QVNSysHTTPCommunication() {
  TraceInfo("[%08u]QVNSysHTTPCommunication::~QVNSysHTTPCommunication <0x%p>", COMM_ID(), static_cast<void*>(this));
  ReleaseHttpClient();
  if (_AsyncObject) _AsyncObject->Release();
  if (_PerfCallBack) _PerfCallBack->Release();
  free(_SendBuffer);
  FreeSidlTexts();
  free(_CompressBuffer);
  free(_RecvBuffer);
  free(_ServedBlock);
  kt7sidl::GiveBackPiece(_StreamPiece);
  delete _Dump;
  QVNSysTraceDestroy__(_Trace);
}

void QVNSysHTTPCommunication::TraceInfo(const char* format, ...) {
  // A request writes several information lines; nothing is formatted for a
  // trace nobody listens to.
  if (!_Trace || !_Trace->IsListened()) return;
  va_list args;
  va_start(args, format);
  _Trace->InfoV(format, args);
  va_end(args);
}

void QVNSysHTTPCommunication::TraceWarning(const char* format, ...) {
  if (!_Trace || !_Trace->IsListened()) return;
  va_list args;
  va_start(args, format);
  _Trace->WarningV(format, args);
  va_end(args);
}

// ---------------------------------------------------------------------------
// Settings

HRESULT QVNSysHTTPCommunication::SetUrl(const ZEPUnicodeString& url) {
  // An empty URL is refused and leaves the previous one in place. BeginRequest does not clear the
  // URL, so it serves later requests until it is replaced.
  if (url.IsEmpty()) return E_FAIL;
  _Url = url;
  return 0;
}
HRESULT QVNSysHTTPCommunication::SetUrl(const char* url) { return SetUrl(ZEPUnicodeString(url)); }
HRESULT QVNSysHTTPCommunication::SetMethod(const ZEPUnicodeString& method) {
  if (method.IsEmpty()) return E_FAIL;
  _Method = method;
  return 0;
}
HRESULT QVNSysHTTPCommunication::SetMethod(const char* method) { return SetMethod(ZEPUnicodeString(method)); }
HRESULT QVNSysHTTPCommunication::SetUserAgent(const ZEPUnicodeString& agent) {
  // The agent is read when a client is made, so a change takes effect with the next BeginRequest.
  // Empty text is allowed; the client is then given a null agent.
  _UserAgent = agent;
  return 0;
}
HRESULT QVNSysHTTPCommunication::SetUserAgent(const char* agent) { return SetUserAgent(ZEPUnicodeString(agent)); }

HRESULT QVNSysHTTPCommunication::SetAsyncObject(QVNSysAsyncObject* object) {
  if (_ClientKind != 1 || !object) return E_FAIL;
  // The new reference is taken before the old one is dropped, so that setting the same object
  // twice cannot destroy it in between. BeginRequest drops the object, so it has to be set after
  // that call for each request.
  object->AddRef();
  if (_AsyncObject) _AsyncObject->Release();
  _AsyncObject = object;
  return 0;
}
HRESULT QVNSysHTTPCommunication::SetAsycObject(QVNSysAsyncObject* object) { return SetAsyncObject(object); }

// ---------------------------------------------------------------------------
// Clients

HRESULT QVNSysHTTPCommunication::GetHttpClient() {
  // Makes the client for _ClientKind and overwrites the member without looking at it, so
  // ReleaseHttpClient must have run before. A result of 0 does not prove that there is a client: a
  // failed allocation also answers 0 and leaves the member null, which is why BeginRequest tests
  // the pointer too.
  std::lock_guard<std::mutex> lock(_ClientMutex);
  std::string agent = _UserAgent.GetUTF8();
  // The pointer refers to the local string above and is valid only until this method returns.
  const char* userAgent = _UserAgent.IsEmpty() ? nullptr : agent.c_str();
  uint64_t id = COMM_ID();
  switch (_ClientKind) {
    case 0: {
      auto* client = new (std::nothrow) ZEPHttpClient(userAgent, 1, 1);
      if (!client) return 0;
      client->SetOptions(ZEPHTTP_OPTION_REQUEST_ID, &id, 8);
      _SyncClient = client;
      return 0;
    }
    case 1: {
      auto* client = new (std::nothrow) ZEPHttpAsyncClient(userAgent, 1, 1, true);
      if (!client) return 0;
      client->SetOptions(ZEPHTTP_OPTION_REQUEST_ID, &id, 8);
      client->SetAsyncObject(nullptr);
      _AsyncClient = client;
      return 0;
    }
    case 2: {
      ZEPHttpClientPool* pool = ZEPHttpClientPool::GetPool();
      if (!pool) return ReturnHR(COMM_ID(), _Trace, kScope, "QVNSysHTTPCommunication_File", kNoClient);
      // The pool's client is on loan: ReleaseHttpClient gives it back instead of deleting it.
      _SyncClient = pool->Take();
      return 0;
    }
    default:
      return ReturnHR(COMM_ID(), _Trace, kScope, "QVNSysHTTPCommunication_Default", kNoClient);
  }
}

HRESULT QVNSysHTTPCommunication::ReleaseHttpClient() {
  std::lock_guard<std::mutex> lock(_ClientMutex);
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::Release", COMM_ID());
  // The members are cleared before the clients are let go, so a repeated call finds null and
  // releases nothing twice. The destructor and BeginRequest both rely on that.
  ZEPHttpAsyncClient* async = _AsyncClient;
  ZEPHttpClient* sync = _SyncClient;
  _AsyncClient = nullptr;
  _SyncClient = nullptr;
  if (_ClientKind == 0) {
    delete sync;
  } else if (_ClientKind == 1) {
    delete async;
  } else if (_ClientKind == 2 && sync) {
    ZEPHttpClientPool* pool = ZEPHttpClientPool::GetPool();
    // The cast holds because, for kind 2, _SyncClient is filled from the pool alone.
    if (pool) pool->Give(static_cast<ZEPHttpFileClient*>(sync));
  }
  return 0;
}

HRESULT QVNSysHTTPCommunication::GetCurHttpClient(ZEPHttpAsyncClient** client) {
  *client = nullptr;
  // Only an unknown kind is an error. Without a client the result is still 0 and the pointer null,
  // so callers have to test the pointer as well. The pointer is borrowed and dies with the next
  // ReleaseHttpClient.
  if (_ClientKind == 1) {
    *client = _AsyncClient;
  } else if (_ClientKind == 0 || _ClientKind == 2) {
    *client = _SyncClient;
  } else {
    return E_FAIL;
  }
  return 0;
}

namespace {
// The failing-step text of a missing client.
const char* MissingClientStep(uint64_t kind) {
  return kind == 1 ? "QVNSysHTTPCommunication_Async" : "QVNSysHTTPCommunication_Sync";
}
}  // namespace

HRESULT QVNSysHTTPCommunication::PurgePreviousHttpClient(ZEPHttpAsyncClient*) { return 0; }
HRESULT QVNSysHTTPCommunication::ReadPartOfMultyPart() { return E_FAIL; }
HRESULT QVNSysHTTPCommunication::Timeout() { return E_FAIL; }
HRESULT QVNSysHTTPCommunication::WriteFile() { return E_FAIL; }

// ---------------------------------------------------------------------------
// Options and headers

HRESULT QVNSysHTTPCommunication::SetOptions(int option, void* buffer, LONGLONG length) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::SetOptions <0x%x, 0x%p, %zd>", COMM_ID(), static_cast<unsigned>(option),
            buffer, static_cast<ssize_t>(length));
  ZEPHttpAsyncClient* client = nullptr;
  if (GetCurHttpClient(&client) != 0) return E_FAIL;
  // Options kept in this object are answered without a client; the others are passed on and need
  // the one made by BeginRequest. BeginRequest also resets the object's own options, so they are
  // set between it and the sending.
  switch (static_cast<uint32_t>(option)) {
    case ZEPHTTP_OPTION_SET_CALLBACK_AUTO_DELETE:
      // Only the length is checked; nothing is stored or passed on.
      if (length != 4) {
        TraceWarning(
            "[%08u]\tQVNSysHTTPCommunication::SetOptions (E_INVALIDARG iLen for "
            "ZEPHTTP_OPTION_SET_CALLBACK_AUTO_DELETE)",
            COMM_ID());
        return E_INVALIDARG;
      }
      return 0;
    case ZEPHTTP_OPTION_SET_PERFO_CALLBACK: {
      // The reference to the former callback is dropped first. The new one, which may be null, is
      // kept with a reference of its own, because SendAChunk sets it on the client again once the
      // request has started.
      if (_PerfCallBack) _PerfCallBack->Release();
      _PerfCallBack = nullptr;
      if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, MissingClientStep(_ClientKind), kNoClient);
      HRESULT hr = client->SetOptions(option, buffer, length);
      _PerfCallBack = static_cast<QVNSysHTTPPerfInfoCB*>(buffer);
      if (_PerfCallBack) _PerfCallBack->AddRef();
      return hr;
    }
    case QVNSYSHTTPCOMMUNICATION_OPTION_SKIP_CHECKS:
      _SkipHeaderChecks = 1;
      return 0;
    case QVNSYSHTTPCOMMUNICATION_OPTION_REQUEST_FLAGS:
      if (!buffer || length != 4) return E_INVALIDARG;
      // The flags are replaced, not combined: the keep-connection flag set by BeginRequest is lost
      // unless the caller's value includes it. The bytes are copied because the buffer is untyped
      // and need not be aligned.
      memcpy(&_RequestFlags, buffer, 4);
      return 0;
    case ZEPHTTP_KEEP_ERROR_BODY:
      // Noted here whatever the buffer holds, then passed on. BeginRequest sets the same option on
      // the client directly, which leaves this mark at 0: error answers count as failures until
      // the caller asks for them here.
      _KeepHttpError = 1;
      [[fallthrough]];
    default:
      if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, MissingClientStep(_ClientKind), kNoClient);
      return client->SetOptions(option, buffer, length);
  }
}

HRESULT QVNSysHTTPCommunication::GetOptions(int option, void* buffer, LONGLONG* length) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::GetOptions <0x%x, 0x%p, %zd>", COMM_ID(), static_cast<unsigned>(option),
            buffer, static_cast<ssize_t>(length ? *length : 0));
  ZEPHttpAsyncClient* client = nullptr;
  if (GetCurHttpClient(&client) != 0) return E_FAIL;
  if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, MissingClientStep(_ClientKind), kNoClient);
  return client->GetOptions(option, buffer, length);
}

HRESULT QVNSysHTTPCommunication::AddRequestHeaders(const char* lines, unsigned int modifier) {
  if (!lines) return E_FAIL;
  ZEPHttpAsyncClient* client = nullptr;
  if (GetCurHttpClient(&client) != 0) return E_FAIL;
  if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, MissingClientStep(_ClientKind), kNoClient);
  // Searched without regard to case and anywhere in the lines, since one call may carry several.
  // The mark keeps StartRequestAt from adding a content type of its own.
  if (strcasestr(lines, "Content-Type:")) _ContentTypeGiven = 1;
  return client->AddRequestHeaders(lines, modifier);
}

HRESULT QVNSysHTTPCommunication::GetResponseHeaders(char** text, LONGLONG* length, LONGLONG* index, unsigned int query,
                                                    const char* name) {
  ZEPHttpAsyncClient* client = nullptr;
  if (GetCurHttpClient(&client) != 0) return E_FAIL;
  if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, MissingClientStep(_ClientKind), kNoClient);
  return client->GetResponseHeaders(text, length, index, query, name);
}

HRESULT QVNSysHTTPCommunication::AddDefaultHeaders(ZEPHttpAsyncClient* client, bool* added) {
  if (added) *added = false;
  // A file client takes no header line (it answers 0 to every add): the
  // locale is not looked up for it at every request.
  if (_ClientKind == 2) return 0;
  static LocaleEntry entry = nullptr;
  static std::atomic<bool> looked{false};
  // Looked up once per process under the backup-URL mutex; once it is
  // known, a request reads it without taking the mutex.
  if (!looked.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(BackupUrlMutex());
    // Tested again under the lock, as another thread may have finished the look-up meanwhile. The
    // pointer is written before the release store, so whoever reads true also sees the pointer. A
    // look-up that found nothing is remembered too and not repeated.
    if (!looked.load(std::memory_order_relaxed)) {
      entry = reinterpret_cast<LocaleEntry>(
          ZEPThrLibraryManager::GetFunctionAddress("KT7GROUP", "QVNGetUILocaleNameForHttp"));
      looked.store(true, std::memory_order_release);
    }
  }
  if (!entry || !client) return 0;
  ZEPUnicodeString name;
  HRESULT hr = entry(name);
  // The line is optional: without a locale name the request goes on and the result is 0. With the
  // name "fr-FR" the line reads "Accept-Language: fr-FR".
  if (FAILED(hr) || name.IsEmpty()) return 0;
  std::string line = "Accept-Language: " + name.GetUTF8() + "\r\n";
  hr = client->AddRequestHeaders(line.c_str(), kAddReplace);
  if (added) *added = hr >= 0;
  return hr;
}

HRESULT QVNSysHTTPCommunication::AddSecurityTokenHeaders(ZEPHttpAsyncClient* client) {
  // Added in SIDL mode alone. A missing or empty token is no error; the request then goes out
  // without the line.
  if (!_SidlMode || !client) return 0;
  ZEPUnicodeString token;
  if (QVNBwkGetArg("SecurityToken", token) != 0 || token.IsEmpty()) return 0;
  std::string line = "SecurityToken: " + token.GetUTF8() + "\r\n";
  return client->AddRequestHeaders(line.c_str(), kAddCoalesce);
}

HRESULT QVNSysHTTPCommunication::AddSidlHeaders(ZEPHttpAsyncClient* client) {
  if (!_SidlMode || !client) return 0;
  HRESULT hr = client->AddRequestHeaders("Content-Encoding: application/octet-stream\r\n", kAddCoalesce);
  // The first refused line ends the set-up, and its error reaches StartRequestAt, which sends
  // nothing in that case.
  if (hr < 0) {
    if (_Trace)
      _Trace->Error(__FILE__, __LINE__,
                    "[%08u]\tQVNSysHTTPCommunication::AddSidlHeaders <Accept-Encoding: SIDL, Error=0x%x>", COMM_ID(),
                    static_cast<unsigned>(hr));
    return hr;
  }
  return client->AddRequestHeaders("Accept-Encoding: SIDL\r\n", kAddCoalesce);
}

// ---------------------------------------------------------------------------
// Request

HRESULT QVNSysHTTPCommunication::BeginRequest() {
  // The order matters here: the new request number is stored before GetHttpClient, which hands it
  // to the client, and the former client is released before its member is overwritten.
  _RequestFlags = ZEPHTTP_FLAG_KEEP_CONNECTION;
  ZEPHttpStoreRequestId(_DriverID, ZEPHttpNewRequestId());
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::BeginRequest", COMM_ID());
  ReleaseHttpClient();
  HRESULT hr = GetHttpClient();
  if (hr < 0) return hr;
  ZEPHttpAsyncClient* client = nullptr;
  GetCurHttpClient(&client);
  if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, "No Client", kNoClient);
  ClearError();
  // InitSidl runs while _SidlMode still tells how the last request was made; the mode is cleared
  // just after. SIDL mode therefore has to be chosen anew for each request.
  if (_SidlMode) InitSidl();
  _WriteTimerAccumulator = 0;
  _SidlMode = 0;
  _KeepHttpError = 0;
  client->SetOptions(ZEPHTTP_OPTION_SET_PERFO_CALLBACK, nullptr, 8);
  if (_PerfCallBack) _PerfCallBack->Release();
  _PerfCallBack = nullptr;
  client->SetAsyncObject(nullptr);
  if (_AsyncObject) _AsyncObject->Release();
  _AsyncObject = nullptr;
  // Tested after the client was replaced and the callbacks were dropped, so a refused call has
  // already ended the previous request.
  if (_Url.IsEmpty() || _Method.IsEmpty()) return E_INVALIDARG;
  // One number per request: all dump files written until the next BeginRequest share it, unless
  // another is set.
  if (_Dump) _Dump->NextSequenceNumber();
  // The answer blocks of the last request are kept for the next one when
  // they are no larger than packets of the usual sizes make them; a block a
  // large answer needed is given back.
  if (_RecvCapacity > kt7sidl::kKeptAnswerBlock) {
    free(_RecvBuffer);
    _RecvBuffer = nullptr;
    _RecvCapacity = 0;
  }
  _RecvFill = _RecvStart = 0;
  // The send room starts again with each request (packets are cut by it);
  // the block under it stays, so that a request does not fault its pages
  // in again and grow them by copies.
  _SendCapacity = 0;
  if (_ServedCapacity > kt7sidl::kKeptAnswerBlock) {
    free(_ServedBlock);
    _ServedBlock = nullptr;
    _ServedCapacity = 0;
  }
  _Served = nullptr;
  _ServedSize = _ServedPos = 0;
  kt7sidl::GiveBackPiece(_StreamPiece);
  _StreamPiece = nullptr;
  _StreamLeft = 0;
  _PacketNumber = 0;
  _HeaderSize = 0;
  _PayloadSize = 0;
  _Failed = 0;
  _HeaderWritten = 0;
  _AnswerStarted = 0;
  _EndOfAnswer = 0;
  _ContentTypeGiven = 0;
  _LastResult = 0;
  _AdapterAttached = 0;
  _DirectAnswer = 0;
  DWORD keep = 1;
  client->SetOptions(static_cast<int>(ZEPHTTP_KEEP_ERROR_BODY), &keep, 4);
  _SkipHeaderChecks = 0;
  return 0;
}

// Puts an adapter around the caller's object and sets it on the client. _AdapterAttached then bars
// plain reads, since the callback worker takes the answer. _AsyncObject is null afterwards even if
// the client refused the adapter, so a second call does nothing.
HRESULT QVNSysHTTPCommunication::AttachAdapter(ZEPHttpAsyncClient* client) {
  if (!_AsyncObject || !client) return 0;
  auto* adapter = new (std::nothrow) ZEPHttpCommunicationAsyncObject(_AsyncObject, this);
  if (!adapter) return ReturnOUTOFMEMORY(COMM_ID(), _Trace, kScope, "ZEPHttpCommunicationAsyncObject");
  HRESULT hr = client->SetAsyncObject(adapter);
  if (hr >= 0) _AdapterAttached = 1;
  // Drops the reference that came with creating the adapter; this method must not use it after
  // this line.
  adapter->Release();
  _AsyncObject->Release();
  _AsyncObject = nullptr;
  return hr;
}

namespace {
// A negated HTTP status of 400 to 699: an error answer whose body the caller
// asked to read.
bool IsKeptHttpError(HRESULT hr) { return hr >= -699 && hr <= -400; }
}  // namespace

const std::string& QVNSysHTTPCommunication::UrlUtf8() {
  // Compared rather than kept up by SetUrl: the URL is also copied straight
  // into objects this class makes for itself.
  if (!(_UrlUtf8Source == _Url)) {
    _UrlUtf8 = _Url.GetUTF8();
    _UrlUtf8Source = _Url;
  }
  return _UrlUtf8;
}

HRESULT QVNSysHTTPCommunication::StartRequest(ZEPHttpAsyncClient* client, const ZEPUnicodeString& givenUrl,
                                              const char* data, DWORD size, bool single) {
  // An empty URL is not an error: StartRequestAt takes the empty string to mean the object's own
  // URL.
  if (givenUrl.IsEmpty()) return StartRequestAt(client, std::string(), data, size, single);
  return StartRequestAt(client, givenUrl.GetUTF8(), data, size, single);
}

void QVNSysHTTPCommunication::ClearFailedForKeptError() {
  // Before the request goes out, not after: with a callback object the
  // answer is checked on the callback worker, and a failed check's mark
  // set there must not be cleared by this thread once the send returns.
  if (_KeepHttpError) _Failed = 0;
}

HRESULT QVNSysHTTPCommunication::StartRequestAt(ZEPHttpAsyncClient* client, const std::string& givenUrl,
                                                const char* data, DWORD size, bool single) {
  // Starts the request in one of two ways. With "single" the data are the whole body, and one
  // client call by method name sends everything. Otherwise the request is opened, its headers are
  // sent and the data go out as the first raw piece; SendAChunk sends the rest and the closing
  // empty write.
  if (!client) {
    _Failed = 1;
    return ReturnHR(COMM_ID(), _Trace, kScope, "No Client", kNoClient);
  }
  // Both choices are strings that outlive the call, so the reference makes no copy.
  const std::string& url = givenUrl.empty() ? UrlUtf8() : givenUrl;
  const int flags = static_cast<int>(_RequestFlags);
  int kept = 0;
  HRESULT hr = 0;
  if (WantsDirectAnswer()) {
    // Asked of the driver before it opens the request: the answer is then
    // read on this thread, without a download worker copying it first.
    DWORD on = 1;
    client->SetOptions(ZEPHTTP_OPTION_CALLER_READS, &on, 4);
  }
  if (single) {
    bool language = false;
    if ((hr = AddDefaultHeaders(client, &language)) < 0 || (hr = AddSecurityTokenHeaders(client)) < 0 ||
        (hr = AddSidlHeaders(client)) < 0)
      return hr;
    DWORD mode = 0x10000;
    hr = client->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4);
    int format = _ContentTypeGiven ? ZEPHTTP_FORMAT_NO_CONTENT_TYPE : ZEPHTTP_FORMAT_OCTET_STREAM;
    client->AddRequestHeaders("Cache-control: no-cache\r\n", kAddCoalesce);
    // The default headers once more: when the first pass added the
    // "Accept-Language" line, a second would only replace it by itself
    // (a locale look-up and a header parse per request for nothing).
    if (!language) AddDefaultHeaders(client);
    ClearFailedForKeptError();
    const char* u = url.c_str();
    // Names are compared exactly, in upper case and as spelled here, "GETSEGTMENT" included.
    if (IsMethod(_Method, u"POST"))
      hr = client->Post(u, flags, data, size, format, &kept);
    else if (IsMethod(_Method, u"GET"))
      hr = client->Get(u, flags, &kept);
    else if (IsMethod(_Method, u"GETSEGTMENT"))
      hr = client->GetSegment(u, flags, 0, 0, 100, &kept);
    else if (IsMethod(_Method, u"HEAD"))
      hr = client->Head(u);
    else if (IsMethod(_Method, u"PUT"))
      hr = client->Put(u, flags, data, size, format, &kept, nullptr, nullptr);
    else if (IsMethod(_Method, u"PATCH"))
      hr = client->Patch(u, flags, data, size, format, &kept, nullptr, nullptr);
    else if (IsMethod(_Method, u"OPTIONS"))
      hr = client->Options(u, flags);
    else if (IsMethod(_Method, u"DELETE"))
      hr = client->Delete(u, flags, &kept);
    else if (IsMethod(_Method, u"LINK"))
      hr = client->Link(u, flags, &kept);
  } else {
    std::string method = _Method.GetUTF8();
    ClearFailedForKeptError();
    // Unlike the single form, the request is opened first and the headers are added to the open
    // request. SendRequest without data then sends them before any piece of the body.
    hr = client->OpenRequest(method.c_str(), url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, nullptr);
    if (hr >= 0) {
      client->AddRequestHeaders("Cache-control: no-cache\r\n", kAddCoalesce);
      DWORD mode = 0x10000;
      if ((hr = AddDefaultHeaders(client)) >= 0 && (hr = AddSecurityTokenHeaders(client)) >= 0 &&
          (hr = AddSidlHeaders(client)) >= 0 && (hr = client->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4)) >= 0 &&
          !_ContentTypeGiven)
        hr = client->AddRequestHeaders("Content-Type: application/octetstream\r\n", kAddCoalesce);
    }
    if (hr >= 0) hr = client->SendRequest(nullptr, 0);
    if (hr >= 0) hr = client->SendRawData(data, size);
  }
  if (_KeepHttpError) {
    TraceInfo("[%08u]\tQVNSysHTTPCommunication::StartRequest (Keep_HTTP_Error = <%d>)", COMM_ID(), _KeepHttpError);
    // With errors kept, a result of -404 becomes 0 and the caller reads the error page as an
    // ordinary answer. E_FAIL lies far below -699 and remains a failure.
    if (IsKeptHttpError(hr)) hr = 0;
  }
  if (hr < 0) {
    hr = ReturnHR(COMM_ID(), _Trace, kScope, "Error StartRequest", hr);
    // The mark makes later Write, SendAChunk and Read calls fail at once.
    _Failed = 1;
  }
  return hr;
}

HRESULT QVNSysHTTPCommunication::Write(const void* data, DWORD size) {
  if (_Failed || IsMethod(_Method, u"GET")) return E_FAIL;
  if (!data || size == 0) return E_INVALIDARG;
  // Summed in 64 bits, since three 32-bit sizes together could wrap round and look small.
  uint64_t need = static_cast<uint64_t>(_HeaderSize) + _PayloadSize + size;
  HRESULT hr = 0;
  // A room of 0 means the first Write since BeginRequest. Later writes double the room or take
  // what is needed: 512000 with a need of 600000 becomes 1024000, or the packet size if that is
  // smaller.
  if (_SendCapacity == 0) {
    uint64_t capacity = need > kFirstSendBuffer ? need : kFirstSendBuffer;
    if (capacity > _MaxPacketSize) capacity = _MaxPacketSize;
    if ((hr = SizeSendBuffer(capacity)) < 0) return hr;
  } else if (_SendCapacity < need && _SendCapacity < _MaxPacketSize) {
    uint64_t capacity = static_cast<uint64_t>(_SendCapacity) * 2;
    if (need > capacity) capacity = need;
    if (capacity > _MaxPacketSize) capacity = _MaxPacketSize;
    if ((hr = SizeSendBuffer(capacity)) < 0) return hr;
  }
  // Comes after the sizing, because payload is placed behind the header in the send buffer and
  // _HeaderSize must be settled before any byte is copied.
  if (_SidlMode && !_HeaderWritten && (hr = CreateHeader()) < 0) return hr;
  // 0 means that no packet has gone out yet, so the first one is never flushed by time. After a
  // send, the marker turns into 0 and the laps add up: 6, 5 and 5 seconds make 16000000, beyond
  // kFlushAfter. The time is tested inside Write only; nothing is flushed while the caller is
  // silent.
  if (_WriteTimerAccumulator != 0) {
    if (_WriteTimerAccumulator == kJustSent) _WriteTimerAccumulator = 0;
    LONGLONG lap = 0;
    _WriteTimer.GetTime(&lap);
    if (lap > 0) _WriteTimerAccumulator += static_cast<uint64_t>(lap);
  }
  const char* p = static_cast<const char*>(data);
  uint64_t left = size;
  // Data that exactly fill the room are sent at once, so what stays buffered is always less than a
  // packet. With a room of 65000 and no header, a first write of 150000 bytes sends two pieces of
  // 65000 and keeps 20000.
  if (static_cast<uint64_t>(_HeaderSize) + _PayloadSize + left >= _SendCapacity) {
    while (static_cast<uint64_t>(_HeaderSize) + _PayloadSize + left >= _SendCapacity) {
      uint32_t room = _SendCapacity - _HeaderSize - _PayloadSize;
      // Without this test a full room would loop for ever, as no byte would be consumed.
      if (room == 0) return E_FAIL;
      if (CanSendPacketInPlace(room)) {
        hr = SendPacketInPlace(p, room);
      } else if (!_SidlMode && _PayloadSize == 0) {
        // A whole plain piece of the caller's data with nothing buffered
        // before it: it goes out from where it lies, in the same pieces and
        // calls as through the send buffer, without being copied there.
        hr = SendPlainPiece(p, room);
      } else {
        // The general way: the piece is completed in the send buffer behind what earlier writes
        // left there, then sent from it.
        memcpy(_SendBuffer + _HeaderSize + _PayloadSize, p, room);
        _PayloadSize += room;
        hr = DecorateAndSendAChunk(false);
      }
      p += room;
      left -= room;
      if (hr < 0) return hr;
      _WriteTimer.GetTime();
      _WriteTimerAccumulator = kJustSent;
      // Only the payload is reset. _HeaderSize stays, so the next packet's payload again starts
      // behind the header.
      _PayloadSize = 0;
    }
  } else if (_WriteTimerAccumulator >= kFlushAfter && _WriteTimerAccumulator != kJustSent && _PayloadSize) {
    // Sends only what earlier writes left; the data of this call are buffered below and wait for
    // the next packet.
    hr = DecorateAndSendAChunk(false);
    TraceInfo("[%08u]\tQVNSysHTTPCommunication::Write FLUSH!!!!!!!!!! (HR <0x%x>)", COMM_ID(),
              static_cast<unsigned>(hr));
    if (hr < 0) return hr;
    _WriteTimer.GetTime();
    _WriteTimerAccumulator = kJustSent;
    _PayloadSize = 0;
  }
  if (left) {
    // The rest fits: either the loop above ended because it did, or the loop was never needed for
    // the same reason.
    memcpy(_SendBuffer + _HeaderSize + _PayloadSize, p, left);
    _PayloadSize += static_cast<uint32_t>(left);
  }
  return hr;
}

HRESULT QVNSysHTTPCommunication::SizeSendBuffer(uint64_t capacity) {
  // A room beyond the first grows toward the packet size within this
  // request: the block is taken at once as large as the usual packets
  // (never beyond this request's packet size), and its pages are only
  // touched as far as the room reaches, instead of being copied at each
  // doubling; a larger packet size still grows it by the room's doublings.
  // A block kept from a request of larger packets is given back, so that
  // the block never outgrows this request's packet size.
  const uint64_t packet = _MaxPacketSize > capacity ? _MaxPacketSize : capacity;
  // _SendCapacity is the room packets are cut by; _SendAllocated is the real size of the block.
  // With a packet size of 0x500000, a room of 1024000 takes a block of 5242880 bytes, and the next
  // doubling to 2048000 only moves the room.
  uint64_t wanted = capacity;
  if (capacity > kFirstSendBuffer) {
    const uint64_t usual = packet < kUsualPacketSize ? packet : kUsualPacketSize;
    if (usual > wanted) wanted = usual;
  }
  if (!_SendBuffer || _SendAllocated < capacity || _SendAllocated > packet) {
    // A room of 0 means that the block holds nothing of this request. It is then freed first, and
    // realloc of null simply allocates, instead of copying stale bytes.
    const uint64_t kept = _SendCapacity ? static_cast<uint64_t>(_HeaderSize) + _PayloadSize : 0;
    if (!kept) {
      free(_SendBuffer);
      _SendBuffer = nullptr;
      _SendAllocated = 0;
    }
    char* block = static_cast<char*>(realloc(_SendBuffer, wanted));
    if (!block && wanted > capacity) {
      // The larger block was only a convenience, so the bare need is tried before giving up.
      wanted = capacity;
      block = static_cast<char*>(realloc(_SendBuffer, wanted));
    }
    // The old block, when there was one, is still the buffer.
    if (!block) return E_OUTOFMEMORY;
    _SendBuffer = block;
    _SendAllocated = static_cast<uint32_t>(wanted);
  }
  _SendCapacity = static_cast<uint32_t>(capacity);
  return 0;
}

HRESULT QVNSysHTTPCommunication::DecorateAndSendAChunk(bool last) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::DecorateAndSendAChunk <%d>", COMM_ID(), last ? 1 : 0);
  // Counted before sending, because SendAChunk takes number 1 as the sign that the request has
  // still to be started.
  ++_PacketNumber;
  if (_SidlMode) {
    HRESULT hr = DecoratePacket(last);
    if (hr < 0) return hr;
  } else if (_SendBuffer && _PayloadSize) {
    Dump("HTTP.txt", _SendBuffer + _HeaderSize, _PayloadSize);
  }
  // No write in this request: no body, whatever block is kept.
  return SendAChunk(_SendCapacity ? _SendBuffer : nullptr, _HeaderSize + _PayloadSize, last);
}

HRESULT QVNSysHTTPCommunication::SendPlainPiece(const char* data, DWORD size) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::DecorateAndSendAChunk <%d>", COMM_ID(), 0);
  // Counts like DecorateAndSendAChunk, so that a piece sent from the caller's memory can also be
  // the one that starts the request.
  ++_PacketNumber;
  Dump("HTTP.txt", data, size);
  return SendAChunk(data, size, false);
}

HRESULT QVNSysHTTPCommunication::SendAChunk(const char* data, DWORD size, bool last) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::SendAChunk <0x%p, %d, %d>", COMM_ID(), static_cast<const void*>(data),
            static_cast<int>(size), last ? 1 : 0);
  // The first packet starts the request, later ones are sent raw, and a last one that was not also
  // the first is followed by an empty closing write. Three packets thus make one start, two raw
  // sends and one closing write; a lone packet makes a single start and no closing write.
  if (_Failed) return E_FAIL;
  ZEPHttpAsyncClient* client = nullptr;
  GetCurHttpClient(&client);
  if (!client) {
    _Failed = 1;
    return ReturnHR(COMM_ID(), _Trace, kScope, "No Client", kNoClient);
  }
  HRESULT hr = 0;
  bool single = false;
  if (_PacketNumber != 1) {
    // An empty last piece has nothing to carry: the closing write below
    // ends the body.
    if (size) hr = client->SendRawData(data, size);
    if (hr < 0) _Failed = 1;
  } else {
    single = last;
    if (_LogonFlag && !single) {
      // A logon must fit into one packet.
      _Failed = 1;
      return E_FAIL;
    }
    // The adapter has to be in place before the request starts, as callbacks can begin with it.
    if (_AsyncObject) AttachAdapter(client);
    // A plain body goes to the object's URL as it stands; only SIDL mode
    // builds a URL of its own for the first chunk.
    hr = _SidlMode ? StartRequestAt(client, FirstChunkUrl(), data, size, single)
                   : StartRequestAt(client, UrlUtf8(), data, size, single);
    // Happens once, with the first packet: the callback is set again and the reference held since
    // SetOptions is dropped.
    if (_PerfCallBack) {
      client->SetOptions(ZEPHTTP_OPTION_SET_PERFO_CALLBACK, _PerfCallBack, 8);
      _PerfCallBack->Release();
      _PerfCallBack = nullptr;
    }
  }
  // A single request is already complete, and a logon has no streamed body to end.
  if (last && !single && !_LogonFlag && hr >= 0) {
    ++_PacketNumber;
    hr = client->SendRawData(nullptr, 0);
    // The answer of a streamed body arrives here: an error answer the caller
    // asked to keep is read like any other.
    if (_KeepHttpError && IsKeptHttpError(hr)) hr = 0;
    if (hr < 0) hr = ReturnHR(COMM_ID(), _Trace, kScope, "SendRawData", hr);
  }
  if (hr < 0) _Failed = 1;
  return hr;
}

HRESULT QVNSysHTTPCommunication::EndRequest() {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::EndRequest", COMM_ID());
  HRESULT hr;
  ZEPHttpAsyncClient* client = nullptr;
  GetCurHttpClient(&client);
  // _AsyncObject is null once an earlier Write has sent a packet, because SendAChunk gave it to
  // the adapter. A request streamed that way therefore ends through InternalEndRequest.
  if (_AsyncObject && _AsyncObject->IsAsynchronous()) {
    if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, "No Client", kNoClient);
    DWORD keep = 1;
    client->SetOptions(static_cast<int>(ZEPHTTP_KEEP_ERROR_BODY), &keep, 4);
    // Set before the start, so that an HTTP error status does not come back as a failed start.
    _KeepHttpError = 1;
    hr = AttachAdapter(client);
    if (hr >= 0) hr = StartRequestAt(client, std::string(), nullptr, 0, true);
  } else {
    hr = InternalEndRequest();
  }
  if (hr < 0) return ReturnHR(COMM_ID(), _Trace, kScope, "Error", hr);
  return hr;
}

HRESULT QVNSysHTTPCommunication::InternalEndRequest() {
  if (_Failed) return E_FAIL;
  ZEPHttpAsyncClient* client = nullptr;
  GetCurHttpClient(&client);
  HRESULT hr;
  // Any other method goes through the last chunk, even when Write was never called; the body is
  // then empty. Payload still in the send buffer leaves with that chunk.
  if (IsBodylessVerb(_Method)) {
    if (_AsyncObject) AttachAdapter(client);
    if (_Dump) {
      std::string text = "URL: " + UrlUtf8();
      Dump((_Method.GetUTF8() + ".txt").c_str(), text.data(), text.size());
    }
    hr = StartRequestAt(client, std::string(), nullptr, 0, true);
  } else {
    hr = DecorateAndSendAChunk(true);
    // The counters return to 0 so that nothing of the finished body is counted again.
    _PacketNumber = 0;
    _PayloadSize = 0;
  }
  if (_ClientKind == 0 && _Dump && hr >= 0) DumpAnswerHeaders();
  if (hr < 0) _Failed = 1;
  return hr;
}

HRESULT QVNSysHTTPCommunication::Cancel() {
  // File clients offer no cancelling. For the other kinds the call goes to the current client,
  // which must exist.
  if (_ClientKind == 2) return E_FAIL;
  ZEPHttpAsyncClient* client = nullptr;
  if (GetCurHttpClient(&client) != 0) return E_FAIL;
  if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, "No Client", kNoClient);
  if (_ClientKind == 0) return static_cast<ZEPHttpClient*>(client)->Cancel();
  return client->Cancel();
}

// ---------------------------------------------------------------------------
// Reading

HRESULT QVNSysHTTPCommunication::Read(char** buffer, LONGLONG* length) {
  // Returns 0 while more may follow, 1 at the end and a negative value on failure. In SIDL mode
  // *length says on entry how much is wanted; in plain mode it is output only and the client
  // decides the size of the piece.
  if (_Failed) return E_FAIL;
  if (!buffer || !length) return E_INVALIDARG;
  if (_SidlMode) {
    *buffer = nullptr;
    // The limit keeps the conversion to a 32-bit DWORD from losing bits.
    if (*length < 0 || *length > 0xFFFFFFFFll) return E_INVALIDARG;
    DWORD wanted = static_cast<DWORD>(*length);
    // At least one byte is asked for, because malloc(0) may answer null and would look like a lack
    // of memory.
    char* out = static_cast<char*>(malloc(wanted ? wanted : 1));
    if (!out) return E_OUTOFMEMORY;
    HRESULT hr = ReadSidl(out, &wanted);
    *length = wanted;
    // An empty read hands out no block, so a caller has something to free only when *buffer is not
    // null.
    if (hr < 0 || wanted == 0) {
      free(out);
    } else {
      *buffer = out;
    }
    return hr;
  }
  *buffer = nullptr;
  *length = 0;
  ZEPHttpAsyncClient* client = nullptr;
  GetCurHttpClient(&client);
  if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, "No Client", kNoClient);
  // The callback worker reads this answer: nothing may be read here.
  if (_AdapterAttached) return E_FAIL;
  if (!_AnswerStarted) {
    // Set before the check, so the headers are examined once per request, at its first plain read.
    _AnswerStarted = 1;
    if (!_SkipHeaderChecks) {
      HRESULT hr = HasWardGatelHeader();
      if (hr < 0) {
        _LastResult = hr;
        _Failed = 1;
        return hr;
      }
    }
  }
  // Nothing is asked of the client once the answer ended.
  if (_EndOfAnswer) return 1;
  LONGLONG size = 0;
  char* piece = nullptr;
  int end = 0;
  HRESULT hr = client->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end);
  if (hr < 0) {
    free(piece);
    _Failed = 1;
    return ReturnHR(COMM_ID(), _Trace, kScope, "DownloadEx", hr);
  }
  if (piece && size > 0) Dump("HTTPAnswer.txt", piece, static_cast<size_t>(size));
  // A file client tells its end by an empty piece.
  if (size == 0) end = 1;
  *buffer = piece;
  *length = size;
  // The last piece may carry data together with the result 1, so the caller has to use the buffer
  // before stopping. A further call answers 1 with a null buffer and length 0.
  if (end) {
    _EndOfAnswer = 1;
    return 1;
  }
  return 0;
}

HRESULT QVNSysHTTPCommunication::Read(void* buffer, DWORD* length) {
  // This form fills memory of the caller and exists for SIDL answers alone; plain answers come in
  // blocks through the other form.
  if (!_SidlMode) return E_FAIL;
  if (!length) return E_INVALIDARG;
  return ReadSidl(buffer, length);
}

// ---------------------------------------------------------------------------
// Traffic dump

const char* QVNSysHTTPCommunication::DumpBase() const {
  if (!_SidlMode) return "HTTP";
  // A null or empty processor name falls back to the fixed one.
  return _ProcessorName && *_ProcessorName ? _ProcessorName : "XQQL";
}

void QVNSysHTTPCommunication::Dump(const char* name, const void* data, size_t length) {
  if (!_Dump || !name) return;
  // Masking makes a copy, so the data on their way to the server or the caller stay unchanged. The
  // result of the write is ignored: a full disk costs the dump, not the request.
  std::string masked = kt7comm::MaskSecrets(static_cast<const char*>(data), length);
  _Dump->Write(name, masked.data(), masked.size());
}

void QVNSysHTTPCommunication::DumpAnswerHeaders() {
  if (!_Dump) return;
  char* headers = nullptr;
  LONGLONG length = 0;
  if (GetResponseHeaders(&headers, &length, nullptr, 22, nullptr) >= 0 && headers && length > 0) {
    std::string name = std::string(DumpBase()) + "_AnswerHeader.txt";
    Dump(name.c_str(), headers, static_cast<size_t>(length));
  }
  // Runs on failure as well; the pointer starts as null, which free accepts.
  free(headers);
}

// ---------------------------------------------------------------------------
// Backup server URL

HRESULT QVNSysHTTPCommunication::SetBackupSIDLServerUrl(const char* url) {
  if (!url) return E_FAIL;
  std::lock_guard<std::mutex> lock(BackupUrlMutex());
  ZEPUnicodeString text(url);
  // Empty text is accepted and clears the URL, after which GetBackupSIDLServerUrl answers null.
  if (text != S_SIDLServerUrl) S_SIDLServerUrl = text;
  return 0;
}

char* QVNSysHTTPCommunication::GetBackupSIDLServerUrl() {
  std::lock_guard<std::mutex> lock(BackupUrlMutex());
  if (S_SIDLServerUrl.IsEmpty()) return nullptr;
  // The copy is made under the lock, so a concurrent change cannot touch it. It comes from malloc
  // and the caller frees it; null can also mean that memory ran out.
  return strdup(S_SIDLServerUrl.GetUTF8().c_str());
}
