#pragma once
// The socket-protocol framework: a protocol plug-in (ZEPISysSockProtocols)
// carries request objects (ZEPISysSockProtocolRq, in practice a
// ZEPSysHTTPRequest) to a server and fills the answer request; the
// framework (ZEPSysSPExchange) decides when each operation of the plug-in
// runs.
//
// Numbers the plug-ins and the framework share:
//   results     ZEPSysSPResult;
//   methods     ZEPSYS_SP_METHOD_*; a number not listed is sent as GET;
//   headers     ZEPSYS_SP_HEADER_* (GetRqHeader);
//   chunk kinds ZEPSYS_SP_CHUNK_*;
//   URI parts   ZEPSYS_SP_URI_* (GetURI; ZEPSYS_SP_URI_ALL the whole URL).
#include <cstdint>

#include "ZEPSysMultiThreadingExport.h"

class ZEPSockets;

enum ZEPSysSPResult {
  ZEPSYS_SP_OK = 0,
  ZEPSYS_SP_FAILED = 1,
  ZEPSYS_SP_FORBIDDEN = 3,
};

#define ZEPSYS_SP_METHOD_GET 1
#define ZEPSYS_SP_METHOD_POST 2
#define ZEPSYS_SP_METHOD_PUT 3
#define ZEPSYS_SP_METHOD_HEAD 4
#define ZEPSYS_SP_METHOD_NONE 6  // no method: refused by the plug-ins
#define ZEPSYS_SP_METHOD_DELETE 7

// Request headers a plug-in asks for. GetRqHeader answers 0 with the value
// copied (NUL-terminated) when the header is set and fits, 1 when it is not
// set, 2 when it is set but no buffer or too small a buffer was given.
#define ZEPSYS_SP_HEADER_CONNECTION 0  // set ("close"): do not keep the connection
#define ZEPSYS_SP_HEADER_HOST 1
#define ZEPSYS_SP_HEADER_ACCEPT 2
#define ZEPSYS_SP_HEADER_CONTENT_TYPE 3

#define ZEPSYS_SP_CHUNK_NONE 0
#define ZEPSYS_SP_CHUNK_FIRST 1
#define ZEPSYS_SP_CHUNK_MIDDLE 2
#define ZEPSYS_SP_CHUNK_LAST 3

#define ZEPSYS_SP_URI_ORIGIN 0x08  // scheme, host and port
#define ZEPSYS_SP_URI_PATH 0x10    // path and query
#define ZEPSYS_SP_URI_ALL (ZEPSYS_SP_URI_ORIGIN | ZEPSYS_SP_URI_PATH)

// Special flags of a request.
#define ZEPSYS_SP_SEND_AT_ONCE 0x800  // the content goes out in one call

// Status flags a plug-in sets in StartSend, Send and EndSend.
#define ZEPSYS_SP_SENT 0x1
// Flags of Receive: the answer could not be read whole.
#define ZEPSYS_SP_RECEIVE_BROKEN 0x3002

// Operations of Operate.
#define ZEPSYS_SP_OPERATE_READ_CHUNK 1
#define ZEPSYS_SP_OPERATE_GIVE_CHUNK 2
#define ZEPSYS_SP_OPERATE_LAST_ERROR 4

// The record Operate fills: a data pointer and its size.
struct ZEPSysSPData {
  char* data;
  int32_t size;
};

// A request (or an answer) as a plug-in sees it.
class ZEPMT_API ZEPISysSockProtocolRq {
 public:
  virtual ~ZEPISysSockProtocolRq();
  virtual bool IsChunked() = 0;
  virtual void GetChunkInfo(int* kind, uint16_t* size) = 0;
  virtual void SetChunkInfo(int kind, uint16_t size) = 0;
  // The URI parts asked for into buffer; the length written, -1 when the
  // buffer is too small (nothing written) or the request has no URI.
  virtual int GetURI(char* buffer, int size, int parts) = 0;
  virtual int GetMethod() = 0;
  virtual int GetRqHeader(int header, char* buffer, int size) = 0;
  virtual uint32_t GetSpecialFlags() = 0;
  virtual int64_t GetContentLength() = 0;
  // The content to send now (the current chunk of a chunked request); the
  // block stays the request's.
  virtual int TransmitContent(const char** data, int64_t* size) = 0;
  // Answer side: the raw header block, a piece of content.
  virtual int SetHeader(const char* block, int64_t length) = 0;
  virtual int SetContent(const char* data, int64_t length) = 0;
  virtual bool IsAnswerToHeadRequest() = 0;
  virtual int GetStatusCode() = 0;
};

// A protocol plug-in; the slot order is fixed for the plug-ins built
// against it.
class ZEPMT_API ZEPISysSockProtocols {
 public:
  virtual const char* GetProtocolId() = 0;
  virtual int Check(ZEPISysSockProtocolRq* request, int operation) = 0;
  virtual int StartSend(ZEPSockets* sockets, ZEPISysSockProtocolRq* request, int* status, char** data, int64_t* size,
                        void** extra) = 0;
  virtual int Send(ZEPSockets* sockets, ZEPISysSockProtocolRq* request, int* status, char** data, int64_t* size,
                   void** extra) = 0;
  virtual int EndSend(ZEPSockets* sockets, ZEPISysSockProtocolRq* request, int* status, char** data, int64_t* size,
                      void** extra) = 0;
  virtual int ReleaseData(int kind, char** data, void* pointer, int flags) = 0;
  virtual int Receive(ZEPSockets* sockets, ZEPISysSockProtocolRq** request, int* status, int* flags) = 0;
  virtual int PreConnect(ZEPSockets* sockets, ZEPISysSockProtocolRq* request, int* out, const char* host, int port) = 0;
  virtual int PostConnect(ZEPSockets* sockets, ZEPISysSockProtocolRq* request) = 0;
  virtual int Close(ZEPSockets* sockets, int flags) = 0;
  virtual int CheckPolicy(uint32_t policy) = 0;
  virtual int Wait(ZEPSockets* sockets, int milliseconds) = 0;
  virtual int Operate(ZEPISysSockProtocolRq* request, int operation, ZEPSysSPData* data) = 0;
  virtual int AddRef(int flags) = 0;
  virtual int Release(int flags) = 0;

 protected:
  ZEPISysSockProtocols() = default;
  ZEPISysSockProtocols(const ZEPISysSockProtocols&) = default;
  ZEPISysSockProtocols& operator=(const ZEPISysSockProtocols&) = default;
  // Plug-ins end through Release.
  ~ZEPISysSockProtocols() = default;
};
