#include "ZEPBaseSock.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QVNSysTrace.h"
#include "ZEPHttpTools.h"

namespace {

// A chunk-size line: optional blanks, an optional "0x", hexadecimal digits
// (at least one; the value must fit 64 bits), then anything (extensions
// after ';', the line end).
bool ParseChunkSize(const char* line, uint64_t* size) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
  uint64_t v = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    int d;
    char c = *p;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (digits == 0) return false;
  *size = v;
  return true;
}

}  // namespace

bool ZEPBaseSock::IsWin32Failure(int code) { return (static_cast<uint32_t>(code) & 0xFFFF0000u) == 0x80070000u; }

ZEPBaseSock::ZEPBaseSock(uint32_t requestId)
    : m_host(nullptr),
      m_port(0),
      m_state(ZEPSOCK_STATE_RECONNECT),
      m_buffered(0),
      m_chunkSize(0),
      m_chunkDelivered(0),
      m_networkBytes(0),
      m_headerLength(0),
      m_bodyReceived(0),
      m_bodyDelivered(0),
      m_bodyLength(-2),
      m_endReached(false),
      m_trace(nullptr),
      m_requestId(requestId) {
  m_buffer[0] = '\0';
  m_buffer[ZEPSOCK_BUFFER_SIZE] = '\0';
  GetHttpTrace(&m_trace);
  if (m_trace) m_trace->Info("[%08u]ZEPBaseSock::ZEPBaseSock", m_requestId);
}

ZEPBaseSock::~ZEPBaseSock() {
  if (m_trace) m_trace->Info("[%08u]ZEPBaseSock::~ZEPBaseSock", m_requestId);
  std::free(m_host);
  m_host = nullptr;
  m_state = ZEPSOCK_STATE_RECONNECT;
  QVNSysTraceDestroy__(m_trace);
}

int ZEPBaseSock::CloseConnection() {
  if (m_trace) m_trace->Info("[%08u]\tZEPBaseSock::CloseConnection", m_requestId);
  m_state = static_cast<uint16_t>((m_state & ~ZEPSOCK_STATE_CONNECTED) | ZEPSOCK_STATE_RECONNECT);
  return 0;
}

void ZEPBaseSock::ResetForRequest() {
  m_bodyReceived = 0;
  m_bodyDelivered = 0;
  m_networkBytes = 0;
  m_chunkSize = 0;
  m_chunkDelivered = 0;
  m_bodyLength.store(-2);
  m_endReached = false;
}

int ZEPBaseSock::KeepReading(char** buffer, int64_t* length) {
  if (m_trace) m_trace->Info("[%08u]\tZEPBaseSock::KeepReading", m_requestId);
  if (!buffer || !*buffer || !length)
    return ReturnOUTOFMEMORY(m_requestId, m_trace, "ZEPBaseSock::KeepReading", "*oBuffer");
  std::memset(*buffer, 0, ZEPSOCK_BUFFER_SIZE);
  int64_t total = 0;
  size_t blocks = 1;
  for (;;) {
    int64_t got = 0;
    int rc = Receive(*buffer + total, ZEPSOCK_BUFFER_SIZE, &got);
    if (rc > 0) {
      // A full block: grow by 64 KiB (the new part cleared) and go on.
      total += ZEPSOCK_BUFFER_SIZE;
      size_t newSize = (blocks + 1) * static_cast<size_t>(ZEPSOCK_BUFFER_SIZE);
      char* grown = static_cast<char*>(std::realloc(*buffer, newSize));
      if (!grown) {
        std::free(*buffer);
        *buffer = nullptr;
        *length = total;
        return E_OUTOFMEMORY;
      }
      std::memset(grown + blocks * ZEPSOCK_BUFFER_SIZE, 0, ZEPSOCK_BUFFER_SIZE);
      *buffer = grown;
      ++blocks;
      continue;
    }
    if (rc == 0) total += got;
    *length = total;
    return rc;
  }
}

int ZEPBaseSock::AnalyseChunks(char** buffer, int64_t* length, int flags) {
  static const char kScope[] = "ZEPBaseSock::AnalyseChunks";
  if (m_trace) m_trace->Info("[%08u]\tZEPBaseSock::AnalyseChunks", m_requestId);
  if (!length || !buffer || !*buffer) return ReturnHR(m_requestId, m_trace, kScope, "INVALID_ARGS", -1);
  const uint64_t capacity = *length > 0 ? static_cast<uint64_t>(*length) : 0;
  uint64_t delivered = 0;
  for (;;) {
    int rc = 1;
    bool zeroChunk = false;
    if (m_chunkSize == m_chunkDelivered) {
      m_chunkSize = 0;
      m_chunkDelivered = 0;
      if (IsTheEndReached()) {
        *length = static_cast<int64_t>(delivered);
        return 0;
      }
      // One byte is kept for the terminator, so that the line always reads
      // as a text.
      char line[1024];
      std::memset(line, 0, sizeof line);
      int64_t lineLength = 0;
      rc = ReceiveLine(line, sizeof line - 1, &lineLength);
      if (rc < 1 || lineLength < 1 || line[lineLength - 1] != '\n') {
        *length = static_cast<int64_t>(delivered);
        return ReturnHRDumpData(m_trace, kScope, "ReceiveLine", -12, line, lineLength > 0 ? lineLength : 0);
      }
      uint64_t size = 0;
      if (!ParseChunkSize(line, &size)) {
        *length = static_cast<int64_t>(delivered);
        return ReturnHR(m_requestId, m_trace, kScope, "ReceiveLine for chunk", -7);
      }
      m_chunkSize = size;
    }
    if (m_chunkSize > 0) {
      if (delivered < capacity) {
        uint64_t want = std::min(capacity - delivered, m_chunkSize - m_chunkDelivered);
        int64_t got = 0;
        rc = Receive(*buffer + delivered, static_cast<int64_t>(want), &got);
        if (got > 0) {
          m_chunkDelivered += static_cast<uint64_t>(got);
          delivered += static_cast<uint64_t>(got);
        }
        // A body that ends inside a chunk is cut short: a failure, not the
        // end of the body.
        if (rc < 1) {
          *length = static_cast<int64_t>(delivered);
          return ReturnHRDumpData(m_trace, kScope, "Receive chunk", -4, *buffer + delivered - got, got);
        }
      }
    } else {
      zeroChunk = true;
    }
    if (m_chunkSize == m_chunkDelivered) {
      // The CRLF that closes the chunk (and, after the zero chunk, the
      // body) is read before the end is marked, also when it arrives in a
      // later read; otherwise it would be left in front of the next answer.
      char crlf[3] = {0, 0, 0};
      int64_t got = 0;
      rc = Receive(crlf, 2, &got);
      if (got != 2 || crlf[0] != '\r' || crlf[1] != '\n') {
        *length = static_cast<int64_t>(delivered);
        return ReturnHRDumpData(m_trace, kScope, "Receive CRLF", -4, crlf, got > 0 ? got : 0);
      }
      if (zeroChunk) SetTheEndReached(true);
    }
    if (rc < 1 || zeroChunk || delivered >= capacity || (flags & ZEPSOCK_BODY_ONE_PIECE)) {
      *length = static_cast<int64_t>(delivered);
      return 0;
    }
  }
}

int ZEPBaseSock::GetResponseHeader(char** header, int64_t* length) {
  if (m_trace) m_trace->Info("[%08u]\tZEPBaseSock::GetResponseHeader", m_requestId);
  if (!header || !length) return ReturnHR(m_requestId, m_trace, "ZEPBaseSock::GetResponseHeader", "INVALID_ARGS", -1);
  int rc = ReceiveHeader(header, length);
  if (rc > 0) return rc;
  std::free(*header);
  *header = nullptr;
  *length = 0;
  // A header refused for its size (or that could not be held) keeps its
  // own code; every other failure to read one is -12.
  if (IsWin32Failure(rc)) return ReturnHR(m_requestId, m_trace, "ZEPBaseSock::GetResponseHeader", "ReceiveHeader", rc);
  return ReturnHR(m_requestId, m_trace, "ZEPBaseSock::GetResponseHeader", "ReceiveHeader", -12);
}

int ZEPBaseSock::GetBody(int flags, int64_t* length, char** body) {
  static const char kScope[] = "ZEPBaseSock::GetBody";
  if (m_trace) m_trace->Info("[%08u]\tZEPBaseSock::GetBody", m_requestId);
  if (!length) return ReturnHR(m_requestId, m_trace, kScope, "INVALID_ARGS", -1);
  if (flags & ZEPSOCK_BODY_CHUNKED) {
    int rc = AnalyseChunks(body, length, flags);
    return rc < 0 ? ReturnHR(m_requestId, m_trace, kScope, "AnalyseChunks", -12) : rc;
  }
  if (*length > 0) {
    if (!body || !*body) return ReturnOUTOFMEMORY(m_requestId, m_trace, kScope, "*oBody");
    // The block ends cleared after the bytes received (over length plus
    // one); only the part that the read did not fill needs clearing.
    const int64_t asked = *length;
    int64_t capacity = asked;
    const int64_t announced = m_bodyLength.load();
    bool cut = false;
    if (announced >= 0) {
      // Never past the announced end: what follows the body is not the
      // body's, and is not waited for.
      int64_t left = announced > m_bodyDelivered ? announced - m_bodyDelivered : 0;
      if (left < capacity) {
        capacity = left;
        cut = true;
      }
    }
    int64_t got = 0;
    int rc = capacity > 0 ? Receive(*body, capacity, &got) : 0;
    if (got < 0) got = 0;
    if (got > capacity) got = capacity;
    m_bodyDelivered += got;
    std::memset(*body + got, 0, static_cast<size_t>(asked - got) + 1);
    *length = got;
    if (rc < 0) return ReturnHR(m_requestId, m_trace, kScope, "Receive", -12);
    // Asked for more than the body holds: the read ended at its end.
    if (cut && got == capacity) {
      m_endReached = true;
      return 0;
    }
    return rc;
  }
  int rc = KeepReading(body, length);
  return rc < 0 ? ReturnHR(m_requestId, m_trace, kScope, "KeepReading", -12) : rc;
}

HRESULT ZEPBaseSock::SetBodyType(int64_t length) {
  if (m_trace) m_trace->Info("[%08u]\tZEPBaseSock::SetBodyType", m_requestId);
  m_bodyLength.store(length);
  return 0;
}

bool ZEPBaseSock::IsTheEndReached() {
  int64_t expected = m_bodyLength.load();
  // Bytes that came after the body (unasked) do not make it longer.
  if (expected >= 0 && (m_bodyReceived >= expected || m_bodyDelivered >= expected)) {
    m_endReached = true;
    return true;
  }
  return m_endReached;
}

void ZEPBaseSock::SetTheEndReached(bool value) { m_endReached = value; }

void ZEPBaseSock::Trace(const char* data, int64_t length, int mode, QVNSysTrace* trace) {
  if (!trace) return;
  if (!data || length < 0) length = 0;
  const unsigned id = m_requestId;
  if (mode == 0) {
    trace->Info("[%08u]\tZEPBaseSock::Trace (RECEIVE : %zd octets)", id, static_cast<ssize_t>(length));
    int64_t from = 0;
    if (length > 100) {
      trace->Info("[%08u]\tZEPBaseSock::Trace ....", id);
      from = length - 50;
    }
    for (int64_t i = from; i < length; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (c < 32)
        trace->Info("[%08u][%02x]", id, c);
      else
        trace->Info("[%08u]%c", id, c);
    }
    return;
  }
  trace->Info("[%08u]\tZEPBaseSock::Trace (RECEIVE: %zd)", id, static_cast<ssize_t>(length));
  int64_t at = 0;
  while (length - at > 512) {
    trace->Info("[%08u]%.512s", id, data + at);
    at += 512;
  }
  // The rest, printed as a text (up to a NUL, as the trace takes texts).
  std::string rest(data ? data + at : "", static_cast<size_t>(length - at));
  trace->Info("[%08u]\tZEPBaseSock::Trace (%s)", id, rest.c_str());
}

int ZEPBaseSock::ReturnHRDumpData(QVNSysTrace* trace, const char* scope, const char* step, int code, const char* data,
                                  int64_t length) {
  if (trace) {
    trace->Error("ZEPBaseSock", __LINE__, "[%08u]\t%s (%s Error 0x%x)", m_requestId, scope ? scope : "",
                 step ? step : "", static_cast<unsigned>(code));
    Trace(data, length, 0, trace);
  }
  return code;
}
