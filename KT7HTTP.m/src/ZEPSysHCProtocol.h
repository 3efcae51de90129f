#pragma once
// The HTTP protocol plug-in of the socket-protocol framework: each framework
// request (a ZEPSysHTTPRequest) goes through one of this library's HTTP
// clients instead of the framework's own sockets. The framework decides
// when each operation runs (ZEPSysSPExchange); the plug-in maps method,
// URI, headers, content and chunks onto the client and fills the answer
// request from the client's response.
//
// Copies share the client: it lives as long as one copy still holds it, so
// Close or the last Release of one copy never frees what another uses.
// Close drops this object's share; the next request makes a new client.
//
// Tracing: ZEPSysHTTPtrace (read once, at the first default construction)
// unset is off, "VERBOSE" adds header and content dumps, any other value
// is on. Lines go to the standard error stream; "ticket=" values in URIs
// and the values of cookie and authorisation headers are masked.
#include <cstdint>
#include <memory>

#include "KT7Export.h"
#include "KT7WinTypes.h"
#include "ZEPSysSockProtocols.h"

class ZEPHttpClient;

class KT7_API ZEPSysHCProtocol : public ZEPISysSockProtocols {
 public:
  ZEPSysHCProtocol();
  ZEPSysHCProtocol(const ZEPSysHCProtocol& other);
  ZEPSysHCProtocol(ZEPSysHCProtocol&& other) noexcept;
  ZEPSysHCProtocol& operator=(const ZEPSysHCProtocol& other);
  ZEPSysHCProtocol& operator=(ZEPSysHCProtocol&& other) noexcept;
  virtual ~ZEPSysHCProtocol();

  static const char* GetTheProtocolId();

  const char* GetProtocolId() override;
  int Check(ZEPISysSockProtocolRq* request, int operation) override;
  int StartSend(ZEPSockets* sockets, ZEPISysSockProtocolRq* request, int* status, char** data, int64_t* size,
                void** extra) override;
  int Send(ZEPSockets* sockets, ZEPISysSockProtocolRq* request, int* status, char** data, int64_t* size,
           void** extra) override;
  int EndSend(ZEPSockets* sockets, ZEPISysSockProtocolRq* request, int* status, char** data, int64_t* size,
              void** extra) override;
  int ReleaseData(int kind, char** data, void* pointer, int flags) override;
  int Receive(ZEPSockets* sockets, ZEPISysSockProtocolRq** request, int* status, int* flags) override;
  int PreConnect(ZEPSockets* sockets, ZEPISysSockProtocolRq* request, int* out, const char* host, int port) override;
  int PostConnect(ZEPSockets* sockets, ZEPISysSockProtocolRq* request) override;
  int Close(ZEPSockets* sockets, int flags) override;
  int CheckPolicy(uint32_t policy) override;
  int Wait(ZEPSockets* sockets, int milliseconds) override;
  int Operate(ZEPISysSockProtocolRq* request, int operation, ZEPSysSPData* data) override;
  // The count starts at 1; the last Release deletes the object (made with
  // new).
  int AddRef(int flags = 0) override;
  int Release(int flags = 0) override;

  // The client's AddRequestHeaders; E_FAIL without a client.
  HRESULT AddHTTPHeader(const char* lines, unsigned int modifier);

 private:
  bool EnsureClient();

  int32_t _RefCount;
  std::shared_ptr<ZEPHttpClient> _Client;
  HRESULT _LastError;
  int32_t _Sequence;
};
