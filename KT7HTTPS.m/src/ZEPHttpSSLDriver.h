#pragma once
// The socket driver over TLS ('s'): the request text, keep-alive, proxy
// handling, authentication and body framing are those of ZEPHttpQVDriver;
// this class only opens its connection through a ZEPHttpSSLSock (through
// the https proxy's CONNECT tunnel when one is set), closes it, and takes
// the security flags option.
//
// Which TLS session cache the driver uses follows ZEPHttpSSLCacheMode (see
// ZEPHttpSSLSessionCache.h). A driver that ends leaves its session in the
// cache, so that the next driver to the same host and port resumes it.
//
// Clients get the driver from the exported factories below; a client that
// moves from the plain socket driver to an https URL looks
// ZEPBuildHttpDriverWithCopy up by name and hands it the old driver.
#include "KT7Export.h"
#include "ZEPHttpQVDriver.h"

class ZEPHttpDriver;
class ZEPHttpSSLSessionCache;
class ZEPHttpSSLSock;

class KT7_API ZEPHttpSSLDriver : public ZEPHttpQVDriver {
 public:
  // `cache` is used only with ZEPHttpSSLCacheMode 1 and stays the
  // caller's; it must outlive the driver.
  ZEPHttpSSLDriver(const char* userAgent, unsigned short major, unsigned short minor,
                   ZEPHttpSSLSessionCache* cache = nullptr);
  // Continues the state of `source` (a socket or TLS driver; of another
  // driver only what the driver core holds) without taking its connection.
  // A null source gives a driver as (null, 1, 1).
  explicit ZEPHttpSSLDriver(ZEPHttpDriver* source);
  ~ZEPHttpSSLDriver() override;

  // Slot 1: the TLS connection to host:port (through the https proxy when
  // one is set). 0 or the socket's failure (see ZEPHttpSSLSock::ConnectTLS).
  int Connect(const char* host, unsigned short port, int flags) override;
  // Slot 25: ZEPHTTP_OPTION_SECURITY (4 bytes) is ORed into the security
  // flags; other options go to the socket driver.
  int SetOptions(int option, void* buffer, LONGLONG length) override;
  // Slot 28: 's'.
  int GetType() override;
  // Slot 43: closes the TLS connection (its session is kept in the cache);
  // the next request reconnects.
  int CloseConnection() override;

  // The session cache chosen at construction (null without one).
  ZEPHttpSSLSessionCache* GetSessionCache() const { return _SessionCache; }
  // The TLS socket (null before the first Connect).
  ZEPHttpSSLSock* GetSSLSocket() const;

  // Chooses the session cache by ZEPHttpSSLCacheMode (`given` for mode 1)
  // and initialises OpenSSL once per process.
  static void InitSSLSessionCache(ZEPHttpSSLDriver* driver, ZEPHttpSSLSessionCache* given);

 protected:
  ZEPHttpSSLSessionCache* _SessionCache;  // not owned
};

// A new TLS driver (the socket driver's constructor with these arguments),
// using the session cache ZEPHttpSSLCacheMode selects; null when memory is
// short. The caller holds its one reference.
KT7_CAPI ZEPHttpDriver* ZEPBuildHttpDriver(const char* userAgent, unsigned short major, unsigned short minor);
// A new TLS driver continuing the state of `source` (see the constructor);
// null when memory is short.
KT7_CAPI ZEPHttpDriver* ZEPBuildHttpDriverWithCopy(ZEPHttpDriver* source);
