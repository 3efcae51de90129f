// The HTTP protocol plug-in of the socket-protocol framework.
#include "ZEPSysHCProtocol.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "KT7WinBase.h"
#include "KT7WinError.h"
#include "KT7WinInet.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPSysHTTPRequest.h"

namespace {

enum TraceMode { kOff, kOn, kVerbose };
// Set at most once, under the once_flag of the default constructor, and read by every instance. It
// is atomic because other threads may already be tracing.
std::atomic<int> g_traceMode{kOff};
// Numbers the sends over all instances, so that the trace lines of one exchange can be matched. It
// advances only while tracing is on.
std::atomic<int32_t> g_sequence{0};
const int kUriRoom = 2048;
const int kContentTypeRoom = 256;
// First argument of both DownloadEx calls, in Receive and in Operate. Receive reports a piece's
// length to SetChunkInfo as 16 bits, so a piece must not exceed 65535 bytes; 0x1000 is 4096.
const int kDownloadPiece = 0x1000;

bool Tracing() { return g_traceMode.load() != kOff; }
bool Verbose() { return g_traceMode.load() == kVerbose; }

// Prints the block twice, first as hexadecimal and then as characters, 20 bytes to a row with
// decimal offsets. Bytes outside 0x20..0x7F show as a dot in the second pass.
void Dump(int sequence, const char* what, const char* data, size_t n) {
  fprintf(stderr, "hcp:%-d:%s:lnchk=%d\n", sequence, what, static_cast<int>(n));
  for (int pass = 0; pass < 2; ++pass) {
    fprintf(stderr, "00000000:");
    for (size_t i = 0; i < n; ++i) {
      // Long blocks show only their first 80 and last 40 bytes. With n = 300 the index jumps from
      // 80 to 260 and the rows go on at 280. As n is above 256, the jump always goes forward and
      // happens once per pass.
      if (n > 256 && i == 80) {
        i = n - 40;
        fprintf(stderr, "\n.. skipping..\n%08d :", static_cast<int>(i));
      } else if (i && i % 20 == 0) {
        fprintf(stderr, "\n%08d :", static_cast<int>(i));
      }
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (pass == 0)
        fprintf(stderr, "%02x ", c);
      else
        fprintf(stderr, "%c  ", c >= 0x20 && c < 0x80 ? c : '.');
    }
    fprintf(stderr, "\n");
  }
}

// A null result means that there is nothing to send, which StartSend turns into the InvalidVerb
// failure. Method values not listed here count as GET.
const char* Verb(int method) {
  switch (method) {
    case ZEPSYS_SP_METHOD_POST:
      return "POST";
    case ZEPSYS_SP_METHOD_PUT:
      return "PUT";
    case ZEPSYS_SP_METHOD_HEAD:
      return "HEAD";
    case ZEPSYS_SP_METHOD_DELETE:
      return "DELETE";
    case ZEPSYS_SP_METHOD_NONE:
      return nullptr;
    default:
      return "GET";
  }
}

}  // namespace

const char* ZEPSysHCProtocol::GetTheProtocolId() { return "HTTP Protocol"; }

ZEPSysHCProtocol::ZEPSysHCProtocol() : _RefCount(1), _LastError(0), _Sequence(0) {
  static std::once_flag once;
  // The variable is looked up on the first default construction only; changing it later in the
  // process has no effect.
  std::call_once(once, [] {
    std::string v;
    if (KT7GetEnvironment("ZEPSysHTTPtrace", &v)) g_traceMode = v == "VERBOSE" ? kVerbose : kOn;
  });
  // This form of the client takes no client name, so it never asks for an external driver factory,
  // unlike the client made by EnsureClient.
  _Client = std::make_shared<ZEPHttpClient>(nullptr, 1, 1);
}

ZEPSysHCProtocol::ZEPSysHCProtocol(const ZEPSysHCProtocol& other)
    : ZEPISysSockProtocols(other),
      _RefCount(other._RefCount),
      _Client(other._Client),
      _LastError(other._LastError),
      _Sequence(other._Sequence) {}

// Leaves the source without a client. The source's next StartSend or Receive makes a new one
// through EnsureClient, while its Operate and AddHTTPHeader fail until then.
ZEPSysHCProtocol::ZEPSysHCProtocol(ZEPSysHCProtocol&& other) noexcept
    : ZEPISysSockProtocols(other),
      _RefCount(other._RefCount),
      _Client(std::move(other._Client)),
      _LastError(other._LastError),
      _Sequence(other._Sequence) {}

ZEPSysHCProtocol& ZEPSysHCProtocol::operator=(const ZEPSysHCProtocol& other) {
  if (this != &other) {
    _RefCount = other._RefCount;
    _Client = other._Client;
    _LastError = other._LastError;
    _Sequence = other._Sequence;
  }
  return *this;
}

ZEPSysHCProtocol& ZEPSysHCProtocol::operator=(ZEPSysHCProtocol&& other) noexcept {
  if (this != &other) {
    _RefCount = other._RefCount;
    _Client = std::move(other._Client);
    _LastError = other._LastError;
    _Sequence = other._Sequence;
  }
  return *this;
}

ZEPSysHCProtocol::~ZEPSysHCProtocol() = default;

const char* ZEPSysHCProtocol::GetProtocolId() { return GetTheProtocolId(); }

int ZEPSysHCProtocol::Check(ZEPISysSockProtocolRq* request, int) { return request ? ZEPSYS_SP_OK : ZEPSYS_SP_FAILED; }

// Brings a client back after Close or after a move took it away. The name passed here selects the
// constructor that first tries the external driver factory. A new client knows nothing of a
// request opened on the former one.
bool ZEPSysHCProtocol::EnsureClient() {
  if (_Client) return true;
  ZEPHttpClient* c = new (std::nothrow) ZEPHttpClient("QVHttpClient", nullptr, 1, 1);
  if (!c) return false;
  _Client.reset(c);
  return true;
}

// Does the whole sending work through the client, so the framework gets no data, size or extra
// pointer to send itself. A plain request is opened, sent and closed in one call. A chunked one
// takes one call per piece: the first opens it, the last closes it, and all of them need the same
// client in between.
int ZEPSysHCProtocol::StartSend(ZEPSockets*, ZEPISysSockProtocolRq* request, int* status, char** data, int64_t* size,
                                void** extra) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  if (extra) *extra = nullptr;
  if (Tracing()) _Sequence = g_sequence.fetch_add(1);
  if (!request) {
    if (status) *status |= ZEPSYS_SP_SENT;
    return ZEPSYS_SP_FAILED;
  }
  bool chunked = request->IsChunked();
  int kind = ZEPSYS_SP_CHUNK_NONE;
  uint16_t chunkSize = 0;
  if (chunked) request->GetChunkInfo(&kind, &chunkSize);
  if (!EnsureClient()) {
    if (Tracing()) fprintf(stderr, "hcp:snd:rc=ko:new failed\n");
    return ZEPSYS_SP_FAILED;
  }
  char uri[kUriRoom];
  // Makes the buffer a valid empty string in case GetURI writes nothing; it is also printed in the
  // trace line below.
  uri[0] = 0;
  request->GetURI(uri, sizeof uri, ZEPSYS_SP_URI_ALL);
  const char* verb = Verb(request->GetMethod());
  int flags = request->GetRqHeader(ZEPSYS_SP_HEADER_CONNECTION, nullptr, 0) == 1 ? INTERNET_FLAG_KEEP_CONNECTION : 0;
  int64_t contentLength = request->GetContentLength();
  const char* step = "";
  int rc = ZEPSYS_SP_OK;
  int hr = 0;
  bool closed = false;
  // Keeps the four failure records in step: the step name and code for the trace line, the code
  // for a later last-error query through Operate, and the result. InvalidVerb records code 0, so
  // such a query then reads 0 although the send failed.
  auto fail = [&](const char* text, int result) {
    step = text;
    hr = result;
    _LastError = result;
    rc = ZEPSYS_SP_FAILED;
  };

  // Tested first, so that a request without a verb never reaches the client.
  if (!verb) {
    fail("InvalidVerb", 0);
  } else if (!chunked && (request->GetSpecialFlags() & ZEPSYS_SP_SEND_AT_ONCE)) {
    // In one call; the client's keep-connection shorthand is 1.
    if (contentLength > 0) {
      const char* content = nullptr;
      int64_t n = 0;
      request->TransmitContent(&content, &n);
      int kept = 0;
      // The answer's body stays with the client for Receive.
      hr = _Client->Post(uri, flags ? 1 : 0, content, n, 5, &kept);
      if (hr < 0) fail("Post fail", hr);
    }
  } else {
    // Later pieces skip this block and continue the request that the first piece opened. Opening
    // again would start another request in the middle of the body.
    if (!chunked || kind == ZEPSYS_SP_CHUNK_FIRST) {
      hr = _Client->OpenRequest(verb, uri, flags, nullptr);
      if (hr < 0) fail("OpenRq fail", hr);
      if (rc == ZEPSYS_SP_OK) {
        char type[kContentTypeRoom];
        // Answer 0 means that the buffer holds the type to send, and answer 1 selects the general
        // binary type. Any other answer adds no header. The line has to be added between
        // OpenRequest and the sending of the request.
        int answer = request->GetRqHeader(ZEPSYS_SP_HEADER_CONTENT_TYPE, type, sizeof type);
        std::string line;
        if (answer == 1) line = "Content-Type: application/octet-stream\r\n";
        if (answer == 0) line = std::string("Content-Type: ") + type + "\r\n";
        if (!line.empty()) _Client->AddRequestHeaders(line.c_str(), HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
        fflush(stdout);
      }
    }
    if (rc == ZEPSYS_SP_OK) {
      const char* content = nullptr;
      int64_t n = 0;
      // The number of bytes sent is the n given by TransmitContent; contentLength only tells
      // whether there is content to fetch.
      if (contentLength > 0) request->TransmitContent(&content, &n);
      if (!chunked) {
        hr = _Client->SendRequest(contentLength > 0 ? content : nullptr, contentLength > 0 ? n : 0);
        if (hr < 0) fail(contentLength > 0 ? "SndRq failed/1/" : "SndRq failed/2/", hr);
      } else {
        // The total is not known at the first piece, so the request begins as chunked with length
        // 0. Each step runs only if the one before succeeded, and a piece without content sends
        // nothing. The closed mark keeps the last piece from closing the request a second time
        // below.
        if (kind == ZEPSYS_SP_CHUNK_FIRST) hr = _Client->BeginSendRequest(1, 0);
        if (hr >= 0 && contentLength > 0) hr = _Client->SendRawData(content, n);
        if (hr >= 0 && kind == ZEPSYS_SP_CHUNK_LAST) {
          hr = _Client->CloseRequest();
          closed = true;
        }
        if (hr < 0)
          fail(contentLength > 0 || kind != ZEPSYS_SP_CHUNK_LAST ? "BeginSndRq or SndRawDat failed" : "SndRq failed/2/",
               hr);
      }
      // The request is complete once its last piece went: the answer can be
      // read. A failed request is closed as well.
      if (!closed && (rc != ZEPSYS_SP_OK || !chunked)) _Client->CloseRequest();
    }
  }
  // The sent bit is added to whatever the caller already has in status. After a failed step the
  // status stays as it was.
  if (rc == ZEPSYS_SP_OK && status) *status |= ZEPSYS_SP_SENT;
  if (Tracing())
    fprintf(stderr, "hcp:%-d:snd:rc=%s:lURI=%s:verb=%s:keep=%d:chunkinfo=(%d,%d):sz=%d:inf=(%s,%x)\n", _Sequence,
            rc == ZEPSYS_SP_OK ? "ok" : "ko", zephttp::MaskUrl(uri).c_str(), verb ? verb : "(null)", flags,
            chunked ? 1 : 0, kind, static_cast<int>(contentLength), step, static_cast<unsigned>(hr));
  return rc;
}

// StartSend has already passed everything to the client, so this only reports the request as sent.
// Unlike StartSend it overwrites the other status bits.
int ZEPSysHCProtocol::Send(ZEPSockets*, ZEPISysSockProtocolRq*, int* status, char**, int64_t*, void**) {
  if (status) *status = ZEPSYS_SP_SENT;
  return ZEPSYS_SP_OK;
}

int ZEPSysHCProtocol::EndSend(ZEPSockets* sockets, ZEPISysSockProtocolRq* request, int* status, char** data,
                              int64_t* size, void** extra) {
  return Send(sockets, request, status, data, size, extra);
}

// Counterpart of Operate's chunk reading, whose buffers come from the C heap. The pointer must be
// null or come from malloc; it is cleared, so a second call with the same variable does nothing.
int ZEPSysHCProtocol::ReleaseData(int, char** data, void*, int) {
  if (data) {
    free(*data);
    *data = nullptr;
  }
  return ZEPSYS_SP_OK;
}

// Reads the answer in order: headers, transfer encoding, then either the first chunk or the whole
// body. When the caller passes a null request, one is created and stays with the caller, even if a
// later step fails.
int ZEPSysHCProtocol::Receive(ZEPSockets* sockets, ZEPISysSockProtocolRq** request, int* status, int* flags) {
  (void)status;
  if (!sockets || !request) return ZEPSYS_SP_FAILED;
  if (!*request) {
    *request = new (std::nothrow) ZEPSysHTTPRequest();
    if (!*request) return ZEPSYS_SP_FAILED;
  }
  if (!EnsureClient()) return ZEPSYS_SP_FAILED;
  ZEPISysSockProtocolRq* rq = *request;
  int rc = ZEPSYS_SP_OK;
  // Marks the receive as broken for the framework and keeps the code for a later last-error query.
  // The method still runs on to its end, so that buffers are freed and the trace line is written.
  auto broken = [&](int hr) {
    if (flags) *flags = ZEPSYS_SP_RECEIVE_BROKEN;
    _LastError = hr;
    rc = ZEPSYS_SP_FAILED;
  };
  char* header = nullptr;
  LONGLONG headerLength = 0;
  _Client->GetResponseHeaders(&header, &headerLength, nullptr, 22, nullptr);
  if (Verbose()) {
    fprintf(stderr, "hcp:%-d:rcv:lnhdr=%zd\n", _Sequence, static_cast<ssize_t>(headerLength));
    std::string shown = zephttp::MaskHeaderBlock(header, static_cast<size_t>(headerLength > 0 ? headerLength : 0));
    fprintf(stderr, "hcp:%-d:header:[%.*s]\n", _Sequence, static_cast<int>(shown.size()), shown.c_str());
  }
  if (header && headerLength >= 4) rq->SetHeader(header, headerLength);
  free(header);

  char* te = nullptr;
  LONGLONG teLength = 0;
  bool chunked = _Client->GetResponseHeaders(&te, &teLength, nullptr, HTTP_QUERY_TRANSFER_ENCODING, nullptr) == 0 &&
                 te && strstr(te, "chunked");
  free(te);
  size_t got = 0;
  // Only one piece is read here. The framework fetches the others through Operate until the chunk
  // information says last.
  if (chunked) {
    LONGLONG n = 0;
    char* piece = nullptr;
    int end = 0;
    int hr = _Client->DownloadEx(kDownloadPiece, &n, &piece, &end);
    if (hr < 0) {
      broken(hr);
    } else {
      if (piece && n > 0) rq->SetContent(piece, n);
      got = static_cast<size_t>(n > 0 ? n : 0);
      if (Verbose() && piece) Dump(_Sequence, "rcv", piece, got);
      // Chunks follow until the last one, read through Operate.
      rq->SetChunkInfo(end || n <= 0 ? ZEPSYS_SP_CHUNK_LAST : ZEPSYS_SP_CHUNK_FIRST, static_cast<uint16_t>(got));
    }
    free(piece);
  } else {
    char* number = nullptr;
    LONGLONG nl = 0;
    // Zero stands for an unknown length and switches off the comparison below. The value arrives
    // as four raw bytes, hence the length test and the memcpy.
    uint32_t expected = 0;
    if (_Client->GetResponseHeaders(&number, &nl, nullptr, 0x20000005, nullptr) == 0 && number && nl == 4)
      memcpy(&expected, number, 4);
    free(number);
    // An answer to HEAD carries no body, whatever length its headers announce, so nothing is
    // downloaded or compared.
    if (!rq->IsAnswerToHeadRequest()) {
      LONGLONG n = 0;
      char* body = nullptr;
      int hr = _Client->Download(&n, &body);
      if (hr < 0) {
        broken(hr);
      } else if (expected == 0 || static_cast<LONGLONG>(expected) == n) {
        if (body && n > 0) rq->SetContent(body, n);
        got = static_cast<size_t>(n > 0 ? n : 0);
        if (Verbose() && body) Dump(_Sequence, "rcv", body, got);
      } else {
        // A body of the wrong length is dropped as a whole: with 500 bytes expected and 300
        // received, the request gets no content and the receive counts as broken.
        broken(E_FAIL);
      }
      free(body);
    }
  }
  // After a success, inf can still show the code of an earlier failure, because _LastError is
  // cleared only when Operate reports it.
  if (Tracing())
    fprintf(stderr, "hcp:%-d:rcv:rc=%s:sts=%d:chunk=%d:sz=%zd:inf=(%x)\n", _Sequence, rc == ZEPSYS_SP_OK ? "ok" : "ko",
            rq->GetStatusCode(), chunked ? 1 : 0, static_cast<ssize_t>(got), static_cast<unsigned>(_LastError));
  return rc;
}

int ZEPSysHCProtocol::PreConnect(ZEPSockets*, ZEPISysSockProtocolRq* request, int*, const char*, int) {
  return request ? ZEPSYS_SP_OK : ZEPSYS_SP_FAILED;
}

int ZEPSysHCProtocol::PostConnect(ZEPSockets*, ZEPISysSockProtocolRq*) { return ZEPSYS_SP_OK; }

// Ends any chunk reading on this object. Operate needs a client even for the last-error query, so
// the error has to be fetched before closing.
int ZEPSysHCProtocol::Close(ZEPSockets*, int) {
  _Client.reset();
  return ZEPSYS_SP_OK;
}

// Only bit 0x4 counts: 0x6 is accepted, 0x3 is not.
int ZEPSysHCProtocol::CheckPolicy(uint32_t policy) { return (policy & 0x4) ? ZEPSYS_SP_OK : ZEPSYS_SP_FAILED; }

int ZEPSysHCProtocol::Wait(ZEPSockets*, int) { return ZEPSYS_SP_OK; }

// Serves three operations: reporting the last error, reading the next chunk of an answer begun by
// Receive, and a give-chunk operation that succeeds without touching data. Others are forbidden.
int ZEPSysHCProtocol::Operate(ZEPISysSockProtocolRq* request, int operation, ZEPSysSPData* data) {
  if (!data || !_Client) return ZEPSYS_SP_FAILED;
  if (operation == ZEPSYS_SP_OPERATE_LAST_ERROR) {
    // The code travels in the size field and is cleared by the reading, so a second query gives 0.
    data->size = _LastError;
    _LastError = 0;
    return ZEPSYS_SP_OK;
  }
  int rc = ZEPSYS_SP_OK;
  const char* name = "unknown";
  if (operation == ZEPSYS_SP_OPERATE_READ_CHUNK) {
    name = "wchk";
    LONGLONG n = 0;
    char* piece = nullptr;
    int end = 0;
    int hr = _Client->DownloadEx(kDownloadPiece, &n, &piece, &end);
    if (hr < 0) {
      free(piece);
      data->data = nullptr;
      data->size = 0;
      _LastError = hr;
      rc = ZEPSYS_SP_FAILED;
    } else {
      // The buffer now belongs to the caller, who gives it back through ReleaseData. On the
      // failure path above it is freed here instead.
      data->data = piece;
      data->size = static_cast<int32_t>(n > 0 ? n : 0);
      // The last piece may still carry bytes. The chunk length is set to 0 all the same, so the
      // caller must take the length from data->size.
      if ((end || n <= 0) && request) request->SetChunkInfo(ZEPSYS_SP_CHUNK_LAST, 0);
      if (Verbose() && piece) Dump(_Sequence, name, piece, static_cast<size_t>(data->size));
    }
  } else if (operation == ZEPSYS_SP_OPERATE_GIVE_CHUNK) {
    name = "gchk";
  } else {
    rc = ZEPSYS_SP_FORBIDDEN;
  }
  if (Tracing())
    fprintf(stderr, "hcp:%-d:opr:%s:rc=%s:sz=%d\n", _Sequence, name,
            rc == ZEPSYS_SP_OK          ? "ok"
            : rc == ZEPSYS_SP_FORBIDDEN ? "forbidden"
                                        : "ko",
            data->size);
  return rc;
}

// The count is a plain integer, so calls from several threads need a lock outside.
int ZEPSysHCProtocol::AddRef(int) { return ++_RefCount; }

int ZEPSysHCProtocol::Release(int) {
  // A count already below 1 is neither changed nor deleted again: at 0 the answer is -1.
  if (_RefCount < 1) return _RefCount - 1;
  // The new count is kept in a local because the object may be gone by the time it is returned.
  int left = --_RefCount;
  if (left == 0) delete this;
  return left;
}

HRESULT ZEPSysHCProtocol::AddHTTPHeader(const char* lines, unsigned int modifier) {
  if (!_Client) return E_FAIL;
  return _Client->AddRequestHeaders(lines, modifier);
}
