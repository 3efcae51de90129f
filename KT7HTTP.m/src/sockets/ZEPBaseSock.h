#pragma once
// The framing half of the library's own HTTP sockets: an abstract socket
// that reads an HTTP/1.x response (header, body of known length, body up to
// the connection's end, chunked body) through a receive buffer of 64 KiB.
//
// The transport (connect, send, the network read) is supplied by a derived
// class (ZEPHttpSock over TCP, a TLS socket over that). A socket belongs to
// one driver and is used by one thread at a time; the header length and the
// expected body length are atomic because a download worker and the
// caller's thread both read them.
//
// Results are int: a positive count or 0 on success as each operation says,
// and negative codes on failure: -1 a missing argument or handle, -4 a chunk
// that cannot be read or lacks its CRLF, -7 a chunk-size line without a
// hexadecimal number, -12 a line or body that cannot be read from the
// socket, a negated Winsock number for a failed socket call, or an HRESULT
// (E_FAIL, E_OUTOFMEMORY, E_INVALIDARG, 0x8007041D for a time-out).
//
// Memory handed across (the response header, body blocks) is C heap memory
// (malloc/free): the caller frees what it receives and provides body blocks
// that the socket may grow with realloc.
#include <atomic>
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinTypes.h"

class QVNSysTrace;

// Bits of the state word.
#define ZEPSOCK_STATE_CONNECTED 0x1
#define ZEPSOCK_STATE_RECONNECT 0x2

// Flags of GetBody and AnalyseChunks.
#define ZEPSOCK_BODY_CHUNKED 0x1
#define ZEPSOCK_BODY_ONE_PIECE 0x1000

// Size of the receive buffer.
#define ZEPSOCK_BUFFER_SIZE 65536

class KT7_API ZEPBaseSock {
 public:
  explicit ZEPBaseSock(uint32_t requestId);
  virtual ~ZEPBaseSock();
  ZEPBaseSock(const ZEPBaseSock&) = delete;
  ZEPBaseSock& operator=(const ZEPBaseSock&) = delete;

  // --- transport (supplied by the derived class) ---
  // Sends all `length` bytes: the count sent, or a negative code.
  virtual int Send(const char* data, int64_t length) = 0;
  // Delivers exactly `length` bytes unless the body ends or a read fails:
  // positive when all were delivered, 0 at the end (`received` tells how
  // many came before it), negative on failure.
  virtual int Receive(char* buffer, int64_t length, int64_t* received) = 0;
  // One line, its line end included, into at most `capacity` bytes; no NUL
  // is added. The total length, 0 when the peer closed, -1 when the line
  // does not fit, or a negative read error.
  virtual int ReceiveLine(char* buffer, int64_t capacity, int64_t* length) = 0;
  // The response header, up to and including its empty line, as a NUL-
  // terminated malloc block; the bytes after it stay buffered as the start
  // of the body. Positive on success.
  virtual int ReceiveHeader(char** header, int64_t* length) = 0;
  // Takes up to `length` buffered bytes; the number taken.
  virtual int ReceiveFromBuff(char* buffer, int64_t length) = 0;
  // One network read into the free part of the receive buffer: the count
  // read, 0 when the buffer is full or the peer closed, or a negative code.
  virtual int ReceiveNetwork() = 0;
  virtual int GetOptions(int option, void* buffer, int* length) = 0;
  virtual int SetOptions(int option, const void* buffer, int length) = 0;
  // Marks the socket must-reconnect; 0.
  virtual int CloseConnection();
  // Waits for something to read: 0, 0x8007041D on time-out, E_FAIL when
  // the peer closed or the wait failed.
  virtual int Wait(int milliseconds) = 0;
  // 0 when the connection is still usable; otherwise it is closed and the
  // result is E_FAIL (-1 without a handle). Buffered bytes are dropped.
  virtual int IsSocketAlive() = 0;

  // --- framing ---
  // The body up to the connection's end, into *buffer (a malloc block of
  // at least 64 KiB, grown in 64 KiB steps). *length: the bytes read.
  virtual int KeepReading(char** buffer, int64_t* length);
  // Chunked transfer coding. *length is the capacity on entry and the bytes
  // delivered on return; flag ZEPSOCK_BODY_ONE_PIECE delivers at most one
  // chunk's piece per call. 0 on success (0 bytes once the body ended).
  virtual int AnalyseChunks(char** buffer, int64_t* length, int flags);
  // ReceiveHeader; a positive result, or -12 with the header freed.
  virtual int GetResponseHeader(char** header, int64_t* length);
  // The body of the current response: chunked with ZEPSOCK_BODY_CHUNKED,
  // else *length bytes into *body (a block of at least *length + 1 bytes),
  // else everything up to the connection's end.
  virtual int GetBody(int flags, int64_t* length, char** body);
  // The Content-Length of the current response; negative: none. Returns 0.
  virtual HRESULT SetBodyType(int64_t length);
  virtual bool IsTheEndReached();
  virtual void SetTheEndReached(bool value);

  // --- state the drivers read and reset ---
  const char* GetHost() const { return m_host; }
  uint16_t GetPort() const { return m_port; }
  uint16_t GetState() const { return m_state; }
  void SetState(uint16_t state) { m_state = state; }
  uint32_t GetRequestId() const { return m_requestId; }
  void SetRequestId(uint32_t id) { m_requestId = id; }
  int64_t GetHeaderLength() const { return m_headerLength.load(); }
  int64_t GetBodyLength() const { return m_bodyLength.load(); }
  int64_t GetBodyReceived() const { return m_bodyReceived; }
  // Body bytes of announced length handed out for the current answer.
  int64_t GetBodyDelivered() const { return m_bodyDelivered; }
  int64_t GetNetworkBytes() const { return m_networkBytes; }
  uint32_t GetBufferedCount() const { return m_buffered; }
  // Start of a request: body counters and chunk state cleared, expected
  // length -2 (none yet), end flag false. Buffered bytes stay.
  void ResetForRequest();
  // A failure coded as a Win32 error (0x8007xxxx): the header caps, memory.
  static bool IsWin32Failure(int code);

 protected:
  // Dumps bytes to the trace: mode 0 one byte per line (the first 100, or
  // the last 50 of a longer run), other modes as text in 512-byte lines.
  void Trace(const char* data, int64_t length, int mode, QVNSysTrace* trace);
  // Error line "[%08u]\t%s (%s Error 0x%x)", a mode-0 dump; returns code.
  int ReturnHRDumpData(QVNSysTrace* trace, const char* scope, const char* step, int code, const char* data,
                       int64_t length);

  char* m_host;
  uint16_t m_port;
  uint16_t m_state;
  // Always followed by a NUL, so that the buffered bytes end as a text.
  char m_buffer[ZEPSOCK_BUFFER_SIZE + 1];
  uint32_t m_buffered;
  uint64_t m_chunkSize;
  uint64_t m_chunkDelivered;
  int64_t m_networkBytes;
  std::atomic<int64_t> m_headerLength;
  int64_t m_bodyReceived;
  // Body bytes of known length handed to the caller: a read never goes past
  // the announced length, so that bytes after the body stay where they are.
  int64_t m_bodyDelivered;
  std::atomic<int64_t> m_bodyLength;
  bool m_endReached;
  QVNSysTrace* m_trace;
  uint32_t m_requestId;
};
