#pragma once
// TCP client sockets and the free-local-port query.
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPSysMultiThreadingExport.h"

// The protocol plug-in interface of the socket-protocol framework.
class ZEPISysSockProtocols;

// A TCP client socket. Built from an existing socket descriptor (-1 for
// none) and the framework's protocol connector (null for a plain socket).
// The socket is closed on exec (SOCK_CLOEXEC), so started programs do not
// inherit it.
class ZEPMT_API ZEPSockets {
 public:
  explicit ZEPSockets(int socket = -1, ZEPISysSockProtocols* connector = nullptr);
  virtual ~ZEPSockets();  // closes the socket
  ZEPSockets(const ZEPSockets&) = delete;
  ZEPSockets& operator=(const ZEPSockets&) = delete;

  // Connects to `host` (a name or an IPv4/IPv6 address text) at `port`,
  // trying each address the name resolves to, each for at most 30 seconds.
  // A socket already open is closed first. Returns 0 on success, otherwise
  // HRESULT_FROM_WIN32 of the error: ERROR_INVALID_PARAMETER (null or empty
  // host, port outside 1..65535), ERROR_NOT_FOUND (name not resolved),
  // ERROR_CONNECTION_REFUSED, ERROR_TIMEOUT, or the system error's number.
  int Connect(int port, const char* host);
  // Closes the socket. 0, or 1 when none was open.
  int Close();

  // The descriptor, -1 when closed.
  int GetSocket() const { return fd_; }
  ZEPISysSockProtocols* GetConnector() const { return connector_; }

 private:
  int fd_;
  ZEPISysSockProtocols* connector_;
};

class ZEPMT_API QVNSysNetstatInfo {
 public:
  // A TCP port on 127.0.0.1 that was free at the time of the call (the
  // system picks it), or 0 when none could be had.
  static int GetLocalFreePort();
};
