#pragma once
// QVNSysHTTPCommunication: the request object of the suite's web services.
//
// A caller sets a URL and a method, opens a request with BeginRequest,
// writes a body, ends it with EndRequest and reads the answer:
//
//   QVNSysHTTPCommunication* c = new QVNSysHTTPCommunication(0);
//   c->SetUrl("http://host/service"); c->SetMethod("POST");
//   c->BeginRequest(); c->Write(body, n); c->EndRequest();
//   while ((hr = c->Read(&piece, &len)) == 0) { ...; free(piece); }
//   c->Release();
//
// Each request runs on an HTTP client chosen by the object's kind, fixed at
// construction: 0 a new ZEPHttpClient per request, 1 (the default) a new
// ZEPHttpAsyncClient per request, 2 a ZEPHttpFileClient borrowed from the
// process pool (ZEPHttpClientPool) that answers reads from local files.
//
// A body that fits into the send buffer goes out as one request; a longer
// one opens the request with its first piece and streams the rest with
// chunked framing. The answer is checked on its first read (status, and the
// identity service's login page); a failure is kept as an error pair
// (GetError) and in the process-wide last error
// (QVNSysHTTPCommuncationGetError). After a failure every send and read of
// the request returns E_FAIL until the next BeginRequest.
//
// With ZEPComSidlTraceFilePath set at construction the traffic is dumped
// into files of one folder per process (QVNSysFileLogging); credentials,
// cookies and tickets are masked there.
//
// One object serves one thread at a time.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysTimer.h"
#include "ZEPBwkTime.h"
#include "ZEPHttpRefCounted.h"
#include "ZEPHttpRequestId.h"
#include "ZEPUnicodeString.h"

class QVNSysTrace;
class QVNSysHTTPPerfInfoCB;
class QVNSysAsyncObject;
class QVNSysFileLogging;
class QVNBwkDico;
class ZEPHttpAsyncClient;
class ZEPHttpClient;

// The option that makes the object skip the answer checks of a request.
#define QVNSYSHTTPCOMMUNICATION_OPTION_SKIP_CHECKS 10005
// The option whose 32-bit value becomes the flags of the next verb.
#define QVNSYSHTTPCOMMUNICATION_OPTION_REQUEST_FLAGS 0x800000

class KT7_API QVNSysHTTPCommunication : public ZEPHttpRefCounted {
 public:
  QVNSysHTTPCommunication();
  explicit QVNSysHTTPCommunication(uint64_t clientKind);
  ~QVNSysHTTPCommunication() override;
  QVNSysHTTPCommunication(const QVNSysHTTPCommunication&) = delete;
  QVNSysHTTPCommunication& operator=(const QVNSysHTTPCommunication&) = delete;

  // An empty text gives E_FAIL and keeps the old value.
  HRESULT SetUrl(const ZEPUnicodeString& url);
  HRESULT SetUrl(const char* url);
  HRESULT SetMethod(const ZEPUnicodeString& method);
  HRESULT SetMethod(const char* method);
  // Used for the next client made.
  HRESULT SetUserAgent(const ZEPUnicodeString& agent);
  HRESULT SetUserAgent(const char* agent);
  const ZEPUnicodeString& GetUrl() const { return _Url; }
  const ZEPUnicodeString& GetMethod() const { return _Method; }
  uint64_t GetClientKind() const { return _ClientKind; }

  // Kind 1 only, after BeginRequest; takes a reference.
  HRESULT SetAsyncObject(QVNSysAsyncObject* object);
  HRESULT SetAsycObject(QVNSysAsyncObject* object);

  HRESULT BeginRequest();
  HRESULT EndRequest();
  HRESULT Cancel();

  // Header lines ("Name: value\r\n"), with the client's modifier flags.
  HRESULT AddRequestHeaders(const char* lines, unsigned int modifier);
  HRESULT SetOptions(int option, void* buffer, LONGLONG length);
  HRESULT GetOptions(int option, void* buffer, LONGLONG* length);
  HRESULT GetResponseHeaders(char** text, LONGLONG* length, LONGLONG* index, unsigned int query, const char* name);

  // Appends to the body; E_FAIL for "GET" or after a failure, E_INVALIDARG
  // for no data.
  HRESULT Write(const void* data, DWORD size);
  HRESULT WriteInt(int32_t value);
  HRESULT WriteInt64(int64_t value);
  HRESULT WriteDouble(double value);
  HRESULT WriteString(const ZEPUnicodeString& text);

  // Plain mode: the next piece of the answer into a new buffer (the
  // caller's, freed with free) and its length; 0 while more may come, 1 at
  // the end (the last piece may come with it), a failure otherwise.
  HRESULT Read(char** buffer, LONGLONG* length);
  // Into the caller's buffer: binary-packet mode only (E_FAIL otherwise).
  HRESULT Read(void* buffer, DWORD* length);
  HRESULT ReadInt(int32_t* value);
  HRESULT ReadInt64(int64_t* value);
  HRESULT ReadDouble(double* value);
  HRESULT ReadString(ZEPUnicodeString& text);

  // Binary-packet mode of the suite's request protocol.
  HRESULT SetConnectionParameters(QVNBwkDico* dictionary);
  HRESULT SetSIDLMode(bool mode);
  bool IsSIDLMode();

  // The error pair of the last failure, emptied by the call. `reconnect`
  // and `relogon` both true: the connection to the server must be set up
  // again.
  HRESULT GetError(ZEPUnicodeString& catalog, ZEPUnicodeString& key, bool* reconnect, bool* relogon);

  // The network test.
  HRESULT Ping(int count, uint64_t* loss, uint64_t* latency);
  HRESULT Download(uint64_t unused, uint64_t* rate);
  HRESULT Upload(uint64_t unused, uint64_t* rate);
  HRESULT NetworkTest(int value);

  static HRESULT SetBackupSIDLServerUrl(const char* url);
  // A new copy (freed with free), or null when none is set.
  static char* GetBackupSIDLServerUrl();

  HRESULT PurgePreviousHttpClient(ZEPHttpAsyncClient* client);
  HRESULT ReadPartOfMultyPart();
  HRESULT Timeout();
  HRESULT WriteFile();

  // The request id of this object's trace lines.
  static ZEPHttpRequestId _DriverID;
  // The backup server URL of the network test.
  static ZEPUnicodeString S_SIDLServerUrl;

 protected:
  friend class ZEPHttpCommunicationAsyncObject;

  HRESULT GetHttpClient();
  HRESULT ReleaseHttpClient();
  // The client of this kind's requests (the asynchronous one for kind 1),
  // or null; E_FAIL for a kind outside 0 to 2.
  HRESULT GetCurHttpClient(ZEPHttpAsyncClient** client);
  // `added` (may be null) says whether an "Accept-Language" line was added.
  HRESULT AddDefaultHeaders(ZEPHttpAsyncClient* client, bool* added = nullptr);
  HRESULT AddSecurityTokenHeaders(ZEPHttpAsyncClient* client);
  HRESULT AddSidlHeaders(ZEPHttpAsyncClient* client);
  HRESULT StartRequest(ZEPHttpAsyncClient* client, const ZEPUnicodeString& url, const char* data, DWORD size,
                       bool single);
  // StartRequest on a URL already in UTF-8; an empty one means the object's.
  HRESULT StartRequestAt(ZEPHttpAsyncClient* client, const std::string& url, const char* data, DWORD size, bool single);
  // The object's URL in UTF-8, converted again only when the URL changed.
  const std::string& UrlUtf8();
  HRESULT InternalEndRequest();
  HRESULT DecorateAndSendAChunk(bool last);
  HRESULT SendAChunk(const char* data, DWORD size, bool last);
  // A plain-mode piece that is not the last, sent from the caller's memory
  // as DecorateAndSendAChunk would send it from the send buffer.
  HRESULT SendPlainPiece(const char* data, DWORD size);
  // Makes `capacity` this request's send room, keeping the bytes already
  // written; E_OUTOFMEMORY when no block can be had.
  HRESULT SizeSendBuffer(uint64_t capacity);
  HRESULT AttachAdapter(ZEPHttpAsyncClient* client);

  // Binary packets.
  void InitSidl();
  void FreeSidlTexts();
  HRESULT CreateHeader();
  HRESULT DecoratePacket(bool last);
  // The size, number, compression and flags fields of the packet head in
  // the send buffer, for a payload of _PayloadSize bytes.
  void PutPacketFields(bool last, uint32_t compressed);
  // A whole packet's payload that is not the last, sent from the caller's
  // data behind the head in the send buffer instead of being copied there.
  bool CanSendPacketInPlace(uint64_t payload) const;
  HRESULT SendPacketInPlace(const char* data, DWORD size);
  HRESULT ReadSidl(void* buffer, DWORD* size);
  HRESULT ReceiveFirstPacket();
  HRESULT ReceiveFullPacket();
  HRESULT ReceiveNextChunk();
  // The next piece of the answer (one download call, with its performance
  // callbacks): none at the end of the body, which is then marked; a piece
  // that ends the body marks it too.
  HRESULT FetchAnswerPiece(char** piece, LONGLONG* size);
  // The head of a plain data packet is in the receive buffer but not all
  // its data: 1 when it is now served as it arrives, 0 when it is to be
  // gathered whole (any other packet, or a dump that keeps whole packets).
  HRESULT StreamPacketFromBuffer();
  HRESULT ReceiveStreamedPiece();
  // Answers read straight from the transport (_DirectAnswer): up to `room`
  // bytes of the body into `at`, none at the end of the body (marked then,
  // as a read that ends the body marks it).
  HRESULT ReadAnswerInto(char* at, uint64_t room, uint64_t* got);
  // The next bytes of the packet being gathered, read into the receive
  // buffer: no further than the packet's head, or the packet's end for a
  // small packet or one that is not served as it arrives.
  HRESULT ReceiveDirectChunk();
  // Whether this request's answer may be read straight into the buffers,
  // so that the client is asked for it before the request goes out.
  bool WantsDirectAnswer() const;
  HRESULT AppendToReceiveBuffer(const char* data, uint64_t length);
  // 1 when a whole packet is at the head of the receive buffer, 0 when more
  // is needed, a failure for a packet that can never be valid.
  HRESULT IsPacketInBuffer();
  HRESULT StoreNextPacketFromBuffer();
  HRESULT StoreData(const char* packet);
  HRESULT TryRealloc(uint64_t needed);
  HRESULT ReadExactly(void* buffer, DWORD size);
  std::string FirstChunkUrl() const;
  // The network test's own object, and one exchange's start on it.
  QVNSysHTTPCommunication* NewNetworkTestObject();
  HRESULT BeginNetworkExchange(const int32_t* words, int count);
  HRESULT ReadServerTime(double* serverTime);

  // A kept HTTP error leaves the object usable: the failure mark is
  // cleared as its request goes out.
  void ClearFailedForKeptError();
  HRESULT CheckResponseHeader();
  HRESULT HasXSidlHeader();
  HRESULT HasWardGatelHeader();
  HRESULT GetRequestStatus(HRESULT result, int status, bool isSidlAnswer);
  HRESULT QueryStatus(ZEPHttpAsyncClient* client, int* status);
  void SetError(const char* catalog, const char* key);
  // Empties the object's pair under the lock its readers take.
  void ClearError();
  // Copies the object's pair, under the same lock, without emptying it:
  // the asynchronous adapter passes it on from the callback worker while
  // the caller's thread may ask for it (GetError empties it) or set it.
  void CopyError(ZEPUnicodeString& catalog, ZEPUnicodeString& key);

  // The traffic dump; each writes nothing without a dump.
  void Dump(const char* name, const void* data, size_t length);
  void DumpAnswerHeaders();
  const char* DumpBase() const;

  void TraceInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void TraceWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));

  QVNSysTrace* _Trace;
  HRESULT _LastResult;
  uint64_t _WriteTimerAccumulator;
  QVNSysTimer _WriteTimer;
  std::mutex _ClientMutex;
  ZEPBwkTime _Time;
  QVNSysHTTPPerfInfoCB* _PerfCallBack;
  ZEPUnicodeString _ErrorCatalog;
  ZEPUnicodeString _ErrorKey;
  ZEPUnicodeString _Url;
  // _Url in UTF-8 and the text it was made from (see UrlUtf8).
  std::string _UrlUtf8;
  ZEPUnicodeString _UrlUtf8Source;
  ZEPUnicodeString _Method;
  ZEPUnicodeString _UserAgent;
  ZEPHttpAsyncClient* _AsyncClient;
  ZEPHttpClient* _SyncClient;
  uint64_t _ClientKind;
  QVNSysAsyncObject* _AsyncObject;
  QVNSysFileLogging* _Dump;

  // Send side. _SendCapacity is this request's packet room (0 before its
  // first write), which restarts with each request; the block under it,
  // _SendAllocated bytes, is kept from request to request.
  char* _SendBuffer;
  uint32_t _SendCapacity;
  uint32_t _SendAllocated;
  uint32_t _HeaderSize;
  uint32_t _PayloadSize;
  uint32_t _MaxPacketSize;
  uint32_t _PacketNumber;
  char* _ProcessorName;
  char* _Protocol;
  char* _Server;
  char* _SessionId;
  char* _RootPath;
  char* _SidlParameters;
  char* _LogonUserName;
  uint32_t _MaxServerPacketSize;
  uint32_t _CompressionTrigger;
  uint32_t _BufferedMode;
  uint32_t _ConstantField;
  char* _CompressBuffer;
  uint64_t _CompressCapacity;
  uint8_t _PingFlag;
  uint8_t _LogonFlag;

  // Receive side: the bytes of the answer not yet cut into packets, and the
  // data of the packet being served.
  char* _RecvBuffer;
  uint64_t _RecvCapacity;
  uint64_t _RecvFill;   // bytes not yet cut, from _RecvStart on
  uint64_t _RecvStart;  // where they begin: cut packets are stepped over, not moved
  uint32_t _PacketH;
  uint32_t _PacketD;
  int32_t _PacketKind;
  int32_t _PacketStatus;
  uint32_t _PacketCompressed;
  uint32_t _PacketRealSize;
  // The data being served: a stored packet's bytes inside the receive
  // buffer (left in place until they are all served: the buffer takes no
  // new bytes before that), or the expanded data of a compressed packet in
  // the block below.
  char* _Served;
  uint64_t _ServedSize;
  uint64_t _ServedPos;
  char* _ServedBlock;  // owned; kept from packet to packet of one answer
  uint64_t _ServedCapacity;
  // A plain data packet larger than what has come of it is served as its
  // pieces arrive, each straight from the piece (held here, owned), instead
  // of being gathered in the receive buffer first: the bytes of its data
  // still to come.
  uint64_t _StreamLeft;
  char* _StreamPiece;

  // Flags of the request.
  uint8_t _SidlMode;
  uint8_t _HeaderWritten;
  uint8_t _KeepHttpError;
  uint8_t _Failed;
  uint8_t _AnswerStarted;
  uint8_t _EndOfAnswer;
  uint8_t _ContentTypeGiven;
  uint8_t _SkipHeaderChecks;
  // The answer of this request goes to the caller's callback object.
  uint8_t _AdapterAttached;
  // The client reads the answer on this thread into the buffers it is
  // given (no download worker): packet heads go into the receive buffer,
  // the data of a plain packet straight into the caller's buffer.
  uint8_t _DirectAnswer;
  uint32_t _RequestFlags;
};

// The process-wide last error (the first failure since it was last read),
// emptied by the call; the flags as for GetError.
KT7_API HRESULT QVNSysHTTPCommuncationGetError(ZEPUnicodeString& catalog, ZEPUnicodeString& key, bool* reconnect,
                                               bool* relogon);

// The error pair of an HTTP status: empty and 0 for 200 to 399; a listed
// status gives "ZIRSidlError" and its key, any other "ZEPComSidlError" /
// "ZEPComSidl_151001"; both E_FAIL.
KT7_API HRESULT QVNSysHTTPStatusToSidlError(int status, ZEPUnicodeString& catalog, ZEPUnicodeString& key);
