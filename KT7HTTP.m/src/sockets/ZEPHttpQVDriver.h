#pragma once
// The HTTP/1.x driver over the library's own sockets ('D'): it writes its
// own request text and reads the answer through a ZEPHttpSock instead of
// WinInet. It keeps one connection open across requests while host and
// port stay the same (keep-alive; an idle connection is tested before it is
// reused), speaks through the HTTP proxy of the environment (read once per
// process), answers a proxy's Basic challenge and sends the Basic
// credentials found in the URL's user information.
//
// The request/response pipeline (open, header table, uploads in pieces,
// download worker, body reading, header queries, options) is the one of
// ZEPHttpDriverBase; this class fills the transport slots. It adds no
// virtual operation of its own: the TLS driver derives from it and replaces
// Connect, SetOptions, GetType and CloseConnection.
#include <string>

#include "KT7Export.h"
#include "ZEPHttpDriverBase.h"

class ZEPHttpSock;

class KT7_API ZEPHttpQVDriver : public ZEPHttpDriverBase {
 public:
  ZEPHttpQVDriver();
  ZEPHttpQVDriver(const char* userAgent, unsigned short major, unsigned short minor);
  ~ZEPHttpQVDriver() override;
  ZEPHttpQVDriver(const ZEPHttpQVDriver&) = delete;
  ZEPHttpQVDriver& operator=(const ZEPHttpQVDriver&) = delete;

  // Slot 1: makes the socket on first use, gives it the driver's time-outs
  // and connects it (through the HTTP proxy for plain http). The socket's
  // result.
  int Connect(const char* host, unsigned short port, int flags) override;
  // Slot 2: AnalysePath on the URL (connects or reuses the connection); 0,
  // -1 for a null URL, -2 when the URL does not analyse.
  int Connection(const char* url) override;
  // Slot 18: declares the body (Content-Length or chunked), adds the stored
  // proxy credential for the HTTP proxy and sends the head of the request.
  int BeginSendRequest(int withLength, ULONGLONG totalLength, int chunked) override;
  // Slot 20: ends a chunked upload, reads and analyses the answer header
  // and starts the download worker on the body when there is one to read.
  int CloseRequest() override;
  int GetOptions(int option, void* buffer, LONGLONG* length) override;
  int SetOptions(int option, void* buffer, LONGLONG length) override;
  int GetType() override;
  int Cancel() override;
  // Slot 43: closes the connection; the next request reconnects.
  int CloseConnection() override;
  // Slot 48: codes and splits the URL, builds the request target (the
  // absolute URL, without user information, through the HTTP proxy), the
  // Authorization line from the user information, and connects or reuses
  // the open connection.
  int AnalysePath(const char* url, char** host, unsigned short* port, char** path, char** extraHeaders) override;
  // Slot 49: answers a Basic challenge of a 401 or 407 answer; the proxy's
  // credential is kept for every later request through the proxy.
  int Authenticate(const char* url, int status, const char* block, LONGLONG length) override;

  // Slots of ZEPHttpDriverBase.
  int QVInternetReadFileNetwork(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) override;
  int GetRawResponseHeaders(char** block, ULONGLONG* length) override;
  int QVHttpInternetWriteFile(const char* data, ULONGLONG length, DWORD& written) override;
  int QVInternetQueryDataAvailableNetwork(DWORD& available) override;
  int QVHttpOpenRequest(const char* verb, char* path, const char** acceptTypes, DWORD flags) override;
  int QVNHttpSetSecurityOptions() override;
  int GetAndApplySecurityContext() override;
  int RequestCreate(const char* verb, const char* path, const char* userAgentLine, DWORD flags,
                    const char** acceptTypes) override;

  // The download worker's read of a body over a plain connection: the
  // free part of its block (`at`, `room`) and `count` blocks beyond it
  // (`ahead`, `aheadRoom` bytes each) filled in turn by one read, so that
  // a large body costs a system call per several blocks. *read: the bytes
  // delivered in all. False, with nothing read, when this answer is not
  // read that way (only a body of announced length over a plain
  // connection is, outside direct-read mode); the worker
  // then reads the block through QVInternetReadFileNetwork. The result in
  // *result as QVInternetReadFileNetwork gives it (0 at the end, with
  // nothing read).
  bool ReadBodyAhead(char* at, DWORD room, char* const* ahead, int count, DWORD aheadRoom, DWORD& read, int* result);

  // The socket (null before the first Connect).
  ZEPHttpSock* GetSocket() const;
  // The lower-cased response header of the last answer (null before one).
  const char* GetLowerResponseHeader() const { return _ResponseHeader; }

 protected:
  // The TLS driver continues the state of a socket driver it replaces.
  friend class ZEPHttpSSLDriver;

  // True when the request goes in absolute form to the HTTP proxy: a proxy
  // is set and the URL is plain http (https goes through its own tunnel).
  bool UsesHttpProxy() const;
  // Stops the workers after a failure unless the download worker already
  // works or the body is read directly.
  void StopWorkersAfterFailure(int code);
  // After a failed body read: the connection, left inside an answer, is
  // closed and not used again.
  void CloseAfterFailedRead();
  // The answer header of a request sent on a reused connection failed
  // before its first byte: the peer had closed the idle connection. The
  // connection is made again and ERROR_INTERNET_FORCE_RETRY asks the send
  // loop for the request once more; a failing connect is the result.
  int ReconnectForResend();
  // Before the download worker starts: the bytes of a small body of
  // announced length already waiting on the connection are taken into the
  // receive buffer, without waiting for more.
  void TakeSmallBodyWaiting(ZEPHttpSock* s);

  // Proxy challenge answered (null until then): realm, scheme and the
  // Base64 credential that goes with every later request via the proxy.
  char* _ProxyRealm;
  char* _ProxyScheme;
  char* _ProxyAuth;
  void* _Reserved;
  // The request text: request line, Host, User-Agent and keep-alive lines.
  char* _RequestText;
  size_t _RequestLen;
  // The URL's scheme is https (the TLS driver's requests).
  uint8_t _Https;
  // The URL port the open connection was made for (0: none).
  unsigned short _ConnectedPort;
  // Total length declared by BeginSendRequest.
  ULONGLONG _UploadLength;
  // Verb of the current request (for the response analysis).
  std::string _RequestVerb;
  // The current answer has no body to read (1xx, 204, 304, HEAD): nothing
  // is read from the connection for it.
  uint8_t _NoBody;
  // The current request went out on a connection kept from an earlier one.
  uint8_t _Reused;

 private:
  // The URL of a request coded and split for AnalysePath: the host, the
  // request target, the port and the Authorization line of its user
  // information (null without). Sets _Https and _Scheme. 0, or the
  // failure AnalysePath returns.
  int CrackRequestUrl(const char* url, std::string* host, std::string* target, unsigned short* port,
                      char** authorization);

  // The last URL without user information that AnalysePath split, with
  // its encoding mode and what came of it.
  struct AnalysedUrl {
    bool valid = false;
    uint32_t mode = 0;
    std::string url;
    bool https = false;
    bool viaProxy = false;
    int scheme = 0;
    unsigned short port = 0;
    std::string host;
    std::string target;
  } _Analysed;
};
