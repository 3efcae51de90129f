#pragma once
// QVNSysRestClient: one plain-mode request of a communication object (kind
// 1) through a fixed sequence of states:
//
//   0 idle --begin--> 1 request begun --EndRequest--> 2 request ended
//   --Reset--> 0
//
// The body is written only in state 1, the answer's headers and body are
// read only in state 2, the error pair is asked for in states 1 and 2; any
// call in another state returns E_ABORT and changes nothing. A second
// request needs Reset first.
//
// Copies (by construction or assignment) share one communication object,
// which is released when the last copy lets it go. Results are HRESULTs.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPUnicodeString.h"

class QVNSysHTTPCommunication;

class KT7_API QVNSysRestClient {
 public:
  enum Method_t { GET = 0, POST = 1, PUT = 2, DELETE = 3, PATCH = 4 };

  QVNSysRestClient();
  QVNSysRestClient(const QVNSysRestClient& other);
  QVNSysRestClient& operator=(const QVNSysRestClient& other);
  ~QVNSysRestClient();

  // Begin a request whose body the caller then writes. `headers` holds
  // `count` complete header lines.
  HRESULT BeginSyncRequestWithBody(const ZEPUnicodeString& url, Method_t method);
  HRESULT BeginSyncRequestWithBody(const ZEPUnicodeString& url, Method_t method, const ZEPUnicodeString* headers,
                                   int count);
  HRESULT WriteRequestBody(const void* data, DWORD& size);
  HRESULT EndRequest();
  // Begin and at once end.
  HRESULT SyncRequestWithoutBody(const ZEPUnicodeString& url, Method_t method);
  HRESULT SyncRequestWithoutBody(const ZEPUnicodeString& url, Method_t method, const ZEPUnicodeString* headers,
                                 int count);
  // The answer's headers (a new buffer, freed with free); an empty name
  // asks for no single header.
  HRESULT GetResponseHeaders(char** buffer, LONGLONG* size, unsigned int query, const ZEPUnicodeString& name);
  // The next piece of the answer in a new buffer (freed with free): 0 while
  // more may come, 1 at the end.
  HRESULT ReadResponseBody(char** buffer, LONGLONG& size);
  HRESULT GetError(ZEPUnicodeString& catalog, ZEPUnicodeString& key, bool* reconnect);
  HRESULT Reset();

  // 0 idle, 1 request begun, 2 request ended.
  int GetState() const { return _State; }

 private:
  static const char* MethodToString(int method);
  HRESULT BeginRequest(const ZEPUnicodeString& url, Method_t method, const ZEPUnicodeString* headers, int count);

  QVNSysHTTPCommunication* _Communication;
  int _State;
};
