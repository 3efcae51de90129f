// Header queries on the stored response block and body reading, from the
// network (direct-read mode) or from the download worker's queue.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QVNBwkDataQueue.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "QVNSysTrace.h"
#include "ZEPHttpDriverBase.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpDriverSeamsInternal.h"
#include "ZEPHttpRecordBoundInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPThreadHttpDownload.h"

namespace {

const HRESULT kNotFound = static_cast<HRESULT>(0x80072F76u);
const HRESULT kInvalid = static_cast<HRESULT>(0x80072F78u);
const HRESULT kDisconnected = static_cast<HRESULT>(0x80072F83u);
// The first allocation of a body of announced length is capped: the
// announcement is the peer's word, the bytes are what counts.
const LONGLONG kFirstRoomCap = 1 << 20;
// The largest body a verb returns (its length is an int): a block of
// announced length up to this is had at once.
const LONGLONG kWholeRoomLimit = INT_MAX;

// Reads a word as sscanf's "%<max>s" does (white space skipped, then at most
// `max` bytes up to the next white space); false when there is none. The
// status is asked for at least once per answer, and sscanf cost more than
// the rest of the query.
bool ScanWord(const char* s, char* out, size_t max) {
  while (*s && isspace(static_cast<unsigned char>(*s))) ++s;
  size_t n = 0;
  for (; n < max && s[n] && !isspace(static_cast<unsigned char>(s[n])); ++n) out[n] = s[n];
  out[n] = 0;
  return n > 0;
}

const char* HeaderName(unsigned q) {
  switch (q) {
    case 1:
      return "content-type";
    case 5:
      return "content-length";
    case 9:
      return "date";
    case 11:
      return "last-modified";
    case 23:
      return "connection";
    case 33:
      return "location";
    case 37:
      return "server";
    case 40:
      return "www-authenticate";
    case 41:
      return "proxy-authenticate";
    case 42:
      return "accept-ranges";
    case 43:
      return "set-cookie";
    case 47:
      return "content-disposition";
    case 54:
      return "etag";
    case 63:
      return "transfer-encoding";
    default:
      return nullptr;
  }
}

// The number the header line index knows a query's name by (0 for none):
// a search by number does not tell the name from its letters again.
uint8_t KnownNameOf(unsigned q) {
  switch (q) {
    case 1:
      return zephttp::HeaderLines::kContentType;
    case 5:
      return zephttp::HeaderLines::kContentLength;
    case 23:
      return zephttp::HeaderLines::kConnection;
    case 33:
      return zephttp::HeaderLines::kLocation;
    case 43:
      return zephttp::HeaderLines::kSetCookie;
    case 63:
      return zephttp::HeaderLines::kTransferEncoding;
    default:
      return 0;
  }
}

}  // namespace

int ZEPHttpDriverBase::GetResponseHeaders(char** text, LONGLONG* length, LONGLONG* index, unsigned int query,
                                          const char* name) {
  const char* scope = "\tZEPHttpDriverBase::GetResponseHeaders";
  TraceLine("[%08u]\tZEPHttpDriverBase::GetResponseHeaders", ZEPHTTP_ID());
  if (!_ResponseHeader || _ResponseHeaderLen == 0 || !text || !length)
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "ResponseHeader...", E_INVALIDARG);
  *text = nullptr;
  *length = 0;
  unsigned q = query & 0x0FFFFFFFu;
  bool number = (query & 0x20000000u) != 0;
  if ((name && q != 65535) || (!name && q == 65535))
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "ResponseHeader...", E_INVALIDARG);
  size_t blockLen = strnlen(_ResponseHeader, static_cast<size_t>(_ResponseHeaderLen));
  if (q == 22 || q == 128) {
    const char* src = q == 22 ? _ResponseHeader : _ResponseHeader2;
    size_t n = q == 22 ? blockLen : (src ? strnlen(src, static_cast<size_t>(_ResponseHeader2Len)) : 0);
    *text = static_cast<char*>(malloc(n + 1));
    if (!*text) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oHeader");
    if (n) memcpy(*text, src, n);
    (*text)[n] = 0;
    *length = static_cast<LONGLONG>(n);
    if (q == 22) {
      _HeaderCopy = *text;
      _HeaderCopyOf = _ResponseHeader;
      _HeaderCopyLength = n;
    }
    return 0;
  }
  if (q == 20) {
    *text = static_cast<char*>(calloc(1, 2000));
    if (!*text) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oHeader");
    if (_LastStatus == 200) {
      strcpy(*text, "OK");
      *length = 2;
    } else if (_LastStatus == 201) {
      strcpy(*text, "Created");
      *length = 7;
    }
    return 0;
  }
  if (q == 19) {
    char word[10] = {0};
    if (!ScanWord(_ResponseHeader, word, 9))
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "ZEPHTTP_QUERY_STATUS_CODE", kInvalid);
    if (strncmp(word, "HTTP/1.", 7) != 0)
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "ZEPHTTP_QUERY_STATUS_CODE 2", kInvalid);
    char code[4] = {0};
    const char* after = _ResponseHeader + strlen(word);
    if (!ScanWord(after, code, 3))
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "ZEPHTTP_QUERY_STATUS_CODE", kInvalid);
    if (index) *index = 0;
    if (number) {
      int32_t v = atoi(code);
      *text = static_cast<char*>(malloc(4));
      if (!*text) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "line");
      memcpy(*text, &v, 4);
      *length = 4;
    } else {
      *text = strdup(code);
      if (!*text) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "line");
      *length = static_cast<LONGLONG>(strlen(code));
    }
    return 0;
  }
  const char* wanted = q == 65535 ? name : HeaderName(q);
  if (!wanted) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "default", kInvalid);
  int nth = index && *index > 0 ? static_cast<int>(*index) : 0;
  size_t vs = 0, vl = 0;
  bool ended = false;
  const zephttp::HeaderLines* lines = _AnswerLines;
  const bool found = lines && _HeaderCopy && _HeaderCopyOf == _ResponseHeader && _HeaderCopyLength == blockLen &&
                             lines->Of(_HeaderCopy, blockLen)
                         ? (q != 65535 && KnownNameOf(q) ? lines->FindKnown(KnownNameOf(q), nth, &vs, &vl, &ended)
                                                         : lines->Find(wanted, nth, &vs, &vl, &ended))
                         : zephttp::FindHeader(_ResponseHeader, blockLen, wanted, nth, &vs, &vl, &ended);
  if (!found) return kNotFound;
  if (!ended) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "CRLF", kInvalid);
  if (index) *index = nth + 1;
  // The value is read where it lies: it ends at its line end, and holds no
  // zero byte (a line's field ends at one).
  const std::string_view value(_ResponseHeader + vs, vl);
  if (number && q == 5) {
    uint64_t v = 0;
    if (!zephttp::ParseU64(value, &v)) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "content-length", kInvalid);
    _ContentLength = v;
    ZEPHttpLinkSetBodyLength(_Hdl, static_cast<LONGLONG>(v));
    if (_BodyLengthState == ZEPHTTP_BODYLEN_NOT_ANALYSED) _BodyLengthState = ZEPHTTP_BODYLEN_KNOWN;
    // The 4-byte form saturates: a larger length reads as 0xFFFFFFFF.
    uint32_t low = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    *text = static_cast<char*>(malloc(4));
    if (!*text) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "line");
    memcpy(*text, &low, 4);
    *length = 4;
    return 0;
  }
  *text = static_cast<char*>(malloc(value.size() + 1));
  if (!*text) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "line");
  memcpy(*text, value.data(), value.size());
  (*text)[value.size()] = 0;
  *length = static_cast<LONGLONG>(value.size());
  if (q == 63 && kt7text::ListHasToken(value, "chunked") && _BodyLengthState == ZEPHTTP_BODYLEN_NOT_ANALYSED)
    _BodyLengthState = ZEPHTTP_BODYLEN_CHUNKED;
  return 0;
}

// ---------------------------------------------------------------------------
int ZEPHttpDriverBase::QVInternetQueryDataAvailable(DWORD& available) {
  return _DirectRead.load() ? QVInternetQueryDataAvailableNetwork(available)
                            : QVInternetQueryDataAvailableDLThread(available);
}

int ZEPHttpDriverBase::QVInternetReadFile(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) {
  return _DirectRead.load() ? QVInternetReadFileNetwork(size, body, toRead, read)
                            : QVInternetReadFileDLThread(size, body, toRead, read);
}

int ZEPHttpDriverBase::QVInternetQueryDataAvailableDLThread(DWORD& available) {
  const char* scope = "ZEPHttpDriverBase::QVInternetQueryDataAvailableDLThread";
  FreeCurrentPiece();
  available = 0;
  if (!_DownloadQueue) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(ERROR_INTERNET_DISCONNECTED)", kDisconnected);
  void* item = nullptr;
  if (_DownloadQueue->PopLast(&item, -1) != 0 || !item)
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "Queue is nullptr", -4);
  auto* record = static_cast<ZEPHttpDownloadChunkRecord*>(item);
  if (_DownloadBound) _DownloadBound->Taken(ZEPHttpRecordBound::CostOf(record));
  int r = 0;
  if (record->result == ZEPHTTP_RECORD_STOPPED) {
    // The worker was stopped: what follows is not the end of the body.
    r = E_ABORT;
    ZEPHttpFreeChunkRecord(record);
  } else if (record->result < 0) {
    r = record->result;
    ZEPHttpFreeChunkRecord(record);
  } else if (record->pieceLength && !record->data) {
    r = E_FAIL;
    free(record);
  } else {
    _PieceData = record->data;
    _PieceLength = record->pieceLength;
    available = record->pieceLength;
    free(record);
  }
  TraceLine("[%08u]\tZEPHttpDriverBase::QVInternetQueryDataAvailableDLThread (Body=<%p>, BodyLen=<%zd> Error=<%x>)",
            ZEPHTTP_ID(), (void*)_PieceData, static_cast<ssize_t>(_PieceLength), static_cast<unsigned>(r));
  return r;
}

int ZEPHttpDriverBase::QVInternetReadFileDLThread(ULONGLONG* size, char** body, DWORD, DWORD& read) {
  read = 0;
  if (!_PieceData || !size || !body || !*body)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::QVInternetReadFileDLThread",
                    "(ERROR_INTERNET_DISCONNECTED)", kDisconnected);
  memcpy(*body + *size, _PieceData, static_cast<size_t>(_PieceLength));
  *size += _PieceLength;
  read = static_cast<DWORD>(_PieceLength);
  FreeCurrentPiece();
  return 0;
}

int ZEPHttpDriverBase::GetBody(int flags, LONGLONG* size, char** body) {
  const char* scope = "ZEPHttpDriverBase::GetBody";
  TraceLine("[%08u]\tZEPHttpDriverBase::GetBody", ZEPHTTP_ID());
  if (!size || !body) {
    TraceLine("[%08u]\tZEPHttpDriverBase::GetBody (ioLenResponse <%p>, oBody <%p>)", ZEPHTTP_ID(), (void*)size,
              (void*)body);
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "E_INVALIDARG", E_INVALIDARG);
  }
  LONGLONG expected = *size > 0 ? *size : 0;
  *size = 0;
  *body = nullptr;
  if (_BodyEnd.load()) return 0;
  // A whole answer goes back to the verbs, whose length is an int: a body
  // beyond INT_MAX bytes can never be returned, and is refused at that
  // bound as a body beyond the download limit is. Streaming reads are not
  // bounded.
  const ULONGLONG wholeBound = (flags & ZEPHTTP_BODY_WHOLE_ANSWER) ? static_cast<ULONGLONG>(INT_MAX) : ~0ull;
  LONGLONG room = 65535;
  char* buffer = nullptr;
  // One piece from the download worker: the worker's block becomes the
  // body itself (it holds the piece and the zero byte after it) instead of
  // being copied into a new block.
  const bool takePiece = (flags & ZEPHTTP_BODY_ONE_PIECE) && expected == 0 && !_DirectRead.load();
  if (expected > 0) {
    // A body of announced length that a verb can return gets its block
    // whole at once, so that it is never copied while it grows. Pages are
    // taken only as the bytes come in: an announcement larger than what
    // comes costs address space, not memory. Beyond that (or when such a
    // block cannot be had) the block starts capped and grows with the
    // bytes.
    if (expected <= kWholeRoomLimit &&
        (!_DownloadLimitation || static_cast<ULONGLONG>(expected) <= _DownloadLimitation)) {
      room = expected;
      buffer = static_cast<char*>(malloc(static_cast<size_t>(room) + 1));
    }
    if (!buffer) room = expected < kFirstRoomCap ? expected : kFirstRoomCap;
  }
  if (!buffer && !takePiece) {
    buffer = static_cast<char*>(malloc(static_cast<size_t>(room) + 1));
    if (!buffer) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oBody");
  }
  ULONGLONG got = 0;
  bool noData = false;
  for (;;) {
    DWORD available = 0;
    const int queried = QVInternetQueryDataAvailable(available);
    if (queried == E_OUTOFMEMORY && !_DirectRead.load()) {
      // The download worker ran out of memory for the body: the answer
      // cannot be held, as when this block cannot grow.
      free(buffer);
      _BodyEnd = 1;
      GiveUpTheAnswer();
      return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "download worker");
    }
    if (queried < 0) {
      noData = true;
      break;
    }
    if (available == 0) {
      _BodyEnd = 1;
      break;
    }
    ULONGLONG need = got + available;
    if ((_DownloadLimitation && need > _DownloadLimitation) || need > wholeBound) {
      free(buffer);
      GiveUpTheAnswer();
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(Download limitation)", ZEPHTTP_E_BODY_TOO_LARGE);
    }
    if (takePiece && got == 0 && !_DirectRead.load() && _PieceData && _PieceLength == available) {
      if (_PerfCallBack) _PerfCallBack->ReadStarted(_Time.GetTime());
      buffer = _PieceData;
      got = _PieceLength;
      _PieceData = nullptr;
      _PieceLength = 0;
      if (_PerfCallBack) _PerfCallBack->ReadEnded(_Time.GetTime());
      break;
    }
    if (!buffer) {
      buffer = static_cast<char*>(malloc(static_cast<size_t>(room) + 1));
      if (!buffer) {
        FreeCurrentPiece();
        GiveUpTheAnswer();
        return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oBody");
      }
    }
    if (need > static_cast<ULONGLONG>(room)) {
      LONGLONG grown = room * 2 > static_cast<LONGLONG>(need) ? room * 2 : static_cast<LONGLONG>(need);
      if (static_cast<ULONGLONG>(grown) > wholeBound) grown = static_cast<LONGLONG>(wholeBound);
      char* bigger = static_cast<char*>(realloc(buffer, static_cast<size_t>(grown) + 1));
      if (!bigger) {
        // The rest of the body stays unread: the answer is given up and
        // its connection with it.
        free(buffer);
        FreeCurrentPiece();
        GiveUpTheAnswer();
        return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oBody");
      }
      buffer = bigger;
      room = grown;
    }
    if (_PerfCallBack) _PerfCallBack->ReadStarted(_Time.GetTime());
    DWORD read = 0;
    int r = QVInternetReadFile(&got, &buffer, available, read);
    if (_PerfCallBack) _PerfCallBack->ReadEnded(_Time.GetTime());
    if (r < 0) {
      free(buffer);
      return r;
    }
    if (read == 0) break;
    if (flags & ZEPHTTP_BODY_ONE_PIECE) break;
  }
  if (noData) {
    TraceLine("[%08u]\tZEPHttpDriverBase::GetBody (NODATA)", ZEPHTTP_ID());
    _BodyEnd = 1;
    if (!_DirectRead.load()) {
      free(buffer);
      return -8;
    }
  }
  if (buffer) buffer[got] = 0;
  if (got == 0) {
    free(buffer);
    buffer = nullptr;
  }
  int type = GetType();
  if ((type == 'D' || type == 's') && !(flags & ZEPHTTP_BODY_ONE_PIECE) && _Request &&
      _Request->_ConnectionClosed.load()) {
    TraceLine("[%08u]\tZEPHttpQVDriver::GetBody (Connection Close)", ZEPHTTP_ID());
    CloseConnection();
  }
  if (expected > 0 && static_cast<LONGLONG>(got) != expected) {
    free(buffer);
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "LenResponse != Size", -4);
  }
  if (!noData && !(flags & ZEPHTTP_BODY_ONE_PIECE) && _BodyEnd.load()) _BodyReadWhole = true;
  *size = static_cast<LONGLONG>(got);
  *body = buffer;
  return 0;
}

void ZEPHttpDriverBase::GiveUpTheAnswer() {
  if (_Request) _Request->_ConnectionClosed.exchange(1);
  StopThreads();
  // The download worker may be inside a read on the connection (inside the
  // TLS connection's state for the TLS driver): it is let go before the
  // connection is closed under it.
  if (!_DirectRead.load()) WaitForWorkers(true, false);
  CloseConnection();
}

int ZEPHttpDriverBase::Download(LONGLONG* size, char** body) {
  if (!size || !body) return E_INVALIDARG;
  *size = static_cast<LONGLONG>(_ContentLength);
  return GetBody(_BodyLengthState == ZEPHTTP_BODYLEN_CHUNKED ? ZEPHTTP_BODY_CHUNKED : 0, size, body);
}

int ZEPHttpDriverBase::DownloadEx(int flags, LONGLONG* size, char** body, int* end) {
  TraceLine("[%08u]\tZEPHttpDriverBase::DownloadEx", ZEPHTTP_ID());
  if (!size || !body || !end || *end == 1)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::DownloadEx", "E_INVALIDARG", E_INVALIDARG);
  if (flags & ZEPHTTP_BODY_INTO_CALLER) return DownloadInto(size, *body, end);
  *size = static_cast<LONGLONG>(_ContentLength);
  *end = 0;
  int r;
  if (_BodyLengthState == ZEPHTTP_BODYLEN_CHUNKED || _BodyLengthState == ZEPHTTP_BODYLEN_STREAM) {
    *size = 0;
    r = GetBody(flags | ZEPHTTP_BODY_CHUNKED, size, body);
    if (r >= 0 && *size == 0) *end = 1;
  } else {
    bool onePiece = flags & ZEPHTTP_BODY_ONE_PIECE;
    if (onePiece) *size = 0;
    r = GetBody(flags, size, body);
    if (r >= 0) _Downloaded += static_cast<ULONGLONG>(*size);
    if (onePiece && _BodyLengthState == ZEPHTTP_BODYLEN_KNOWN) {
      if (r >= 0 && _Downloaded > _ContentLength) {
        Cancel();
        *end = 1;
        r = ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::DownloadEx", "(Overrun)", ZEPHTTP_E_BODY_OVERRUN);
      } else if (r >= 0 && _Downloaded == _ContentLength) {
        *end = 1;
      } else if (r >= 0 && *size == 0 && _BodyReadWhole) {
        // The verb already read the whole body: nothing is left, and the
        // connection is in step for the next answer.
        *end = 1;
      } else if (r >= 0 && *size == 0) {
        // The answer ended before its announced length: a cut body.
        *end = 1;
        if (_Request) _Request->_ConnectionClosed.exchange(1);
        r = ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::DownloadEx", "(Cut body)", -4);
      }
    } else if (r >= 0 && *size == 0) {
      *end = 1;
    }
  }
  if (*end == 1) {
    if (_PerfCallBack) _PerfCallBack->RequestEnded(_Time.GetTime(), 0, 0);
    if ((flags & ZEPHTTP_BODY_ONE_PIECE) && _BodyLengthState != ZEPHTTP_BODYLEN_STREAM && _Request &&
        _Request->_ConnectionClosed.load())
      CloseConnection();
  }
  TraceLine("[%08u]\tZEPHttpDriverBase::DownloadEx (Error 0x%x)", ZEPHTTP_ID(), static_cast<unsigned>(r));
  return r;
}
