#pragma once
// The library's own HTTP socket over TCP: name resolution, connect with one
// retry, time-outs, the proxy CONNECT tunnel, send, receive and liveness
// tests, under the framing of ZEPBaseSock.
//
// Failed socket calls give the negated Winsock error number (-10060 for a
// receive time-out, -10054 for a reset connection, ...). Sends never raise
// SIGPIPE. A socket keeps its connection across requests until
// CloseConnection, the peer's close or a failed liveness test.
#include <sys/uio.h>

#include <mutex>

#include "KT7WinSock.h"
#include "ZEPBaseSock.h"

// Socket options (4-byte values).
#define ZEPSOCK_OPTION_CONNECT_TIMEOUT 2  // accepted and ignored
#define ZEPSOCK_OPTION_SEND_TIMEOUT 5     // milliseconds, applied at the next Connect
#define ZEPSOCK_OPTION_RECEIVE_TIMEOUT 6  // milliseconds, applied at the next Connect

class KT7_API ZEPHttpSock : public ZEPBaseSock {
 public:
  explicit ZEPHttpSock(uint32_t requestId);
  ~ZEPHttpSock() override;

  int Send(const char* data, int64_t length) override;
  int Receive(char* buffer, int64_t length, int64_t* received) override;
  int ReceiveLine(char* buffer, int64_t capacity, int64_t* length) override;
  int ReceiveHeader(char** header, int64_t* length) override;
  int ReceiveFromBuff(char* buffer, int64_t length) override;
  int ReceiveNetwork() override;
  int GetOptions(int option, void* buffer, int* length) override;
  int SetOptions(int option, const void* buffer, int length) override;
  // Closes the handle (the end is marked reached) and marks the socket
  // must-reconnect. The result of the close, 0 without a handle.
  int CloseConnection() override;
  int Wait(int milliseconds) override;
  int IsSocketAlive() override;

  // Connects to host:port, or to the proxy when a proxy host is given (a
  // bracketed IPv6 literal loses its brackets). A connection still held is
  // closed first. Every address of the name is tried; a refused connect is
  // retried once on a fresh socket. 0, -1 for a null host, 0x80072EE7 when
  // the name does not resolve, E_FAIL when no address connects (the socket
  // then stays must-reconnect).
  virtual int Connect(const char* host, uint16_t port, const char* proxyHost, uint16_t proxyPort, int unused = 0);
  // The CONNECT tunnel through a proxy this socket is connected to. 0 once
  // the proxy answered 2xx; 0x80072EFD for any other answer; E_INVALIDARG
  // for a host with spaces or control characters; a negative send or
  // receive result as it came.
  virtual int ConnectHTTP(const char* host, uint16_t port, const char* proxyHost, uint16_t proxyPort, int unused = 0);

  SOCKET GetHandle() const { return m_socket; }
  // Shuts the connection down from another thread (a watchdog): a read or
  // write under way on the socket's own thread fails at once. The
  // handle is looked at under the lock that Connect and CloseConnection
  // change it under, so it is never one closed meanwhile (and perhaps
  // given to another connection).
  void Interrupt();
  // A look at the connection that takes nothing from it and changes
  // nothing: 0 while the peer is there (bytes waiting or none yet), -1 when
  // the wait on the handle failed, -2 when the peer closed or the
  // connection broke.
  int ProbeConnection() const;
  // True when the peer sent bytes nobody asked for: an idle connection
  // between answers with something to read is out of step with its peer.
  // Takes nothing from the connection.
  virtual bool HasUnaskedBytes();
  // True when the last IsSocketAlive of this socket found nothing at all to
  // read on the connection (its wait on the handle came back empty), false
  // after any other outcome and on a socket that was never probed.
  bool QuietAtLastProbe() const { return m_probeQuiet; }
  // Takes into the receive buffer, without waiting, the body bytes that
  // have already reached this end of the connection, until `upTo` are
  // buffered: a small body that came just behind its header is then had
  // whole without a wait for the network. Only bytes the system reports
  // waiting are read, so that the peer's close or a failure stays for the
  // next read to find. True when `upTo` bytes are buffered. A TLS socket
  // reads nothing here (its records are deciphered by its own reads).
  virtual bool TakeWaitingBytes(int64_t upTo);
  // TakeWaitingBytes that also waits, at most `milliseconds` (and at most
  // the receive time-out), for the rest of the `upTo` bytes to reach this
  // end: a small body a moment behind its header is then still had whole
  // on this thread. False, with whatever came buffered, when the time ran
  // out, the peer closed or the connection failed (the next read reports
  // those). A plain TCP socket only (ReadsBodyAhead); others take nothing.
  bool WaitForWaitingBytes(int64_t upTo, int milliseconds);

  // Body bytes (not chunked) read ahead into several blocks at once:
  // `blocks[i]` has room for `rooms[i]` bytes, and they are filled in
  // turn, never past the announced end. Buffered bytes are handed out
  // first without a network read; otherwise one system call takes what the
  // connection holds, up to all the room given, so that a large body costs
  // one read per several blocks instead of one per block. *received: the
  // bytes delivered. 1 when bytes came, 0 at the body's end (or the peer's
  // close), a negative code as GetBody gives it. Only a plain TCP socket
  // reads this way (ReadsBodyAhead); a derived socket has its own reads.
  int ReceiveBodyAhead(char* const* blocks, const int64_t* rooms, int count, int64_t* received);
  bool ReadsBodyAhead() const;

 protected:
  // One network read straight into `into` (at most `capacity` bytes),
  // bypassing the receive buffer, with the bookkeeping of ReceiveNetwork
  // (end marks, bytes from the network, the peer's close). Receive uses it
  // for large reads into the caller's block when nothing is buffered, so
  // that body bytes are not copied through the receive buffer. The count
  // read, 0 when the peer closed, or a negative code.
  virtual int ReceiveNetworkInto(char* into, int64_t capacity);
  // Clears the receive buffer, the tunnel-reply flag and the chunk state.
  int Init();
  // The plain socket read under ReceiveNetwork and ReceiveNetworkInto.
  int ReadSocket(char* into, int64_t capacity);
  // The same over several spans with one system call.
  int ReadSocketSpans(iovec* spans, int count);
  // The bookkeeping after a read of either: `n` as the read gave it.
  int AfterRead(int n);
  // Bytes that can be read at once without waiting for the network.
  virtual bool HasPendingBytes() const;
  // Waits at most `milliseconds` (and at most the receive time-out) for a
  // header byte: false when none came in time.
  bool WaitForHeaderBytes(int64_t milliseconds);

  DWORD m_receiveTimeout;
  DWORD m_sendTimeout;
  SOCKET m_socket;
  bool m_tunnelReply;

 private:
  // ProbeConnection that also tells whether the wait found nothing to read.
  int ProbeConnection(bool* quiet) const;

  bool m_probeQuiet = false;
  // Taken around every change of m_socket and by Interrupt; the socket's
  // own thread reads the handle without it.
  std::mutex m_handleLock;
};

// Waits up to `milliseconds` (negative: no limit) for `socket` to be
// readable. The poll result: 1 when readable (or closed by the peer), 0 on
// time-out, negative on failure. The first two arguments are not used.
KT7_API int QVpoll(void* unused1, unsigned unused2, SOCKET socket, int milliseconds);
