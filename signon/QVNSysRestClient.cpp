#include "QVNSysRestClient.h"

#include <new>
#include <string>

#include "QVNSysHTTPCommunication.h"

namespace {

QVNSysHTTPCommunication* NewCommunication() { return new (std::nothrow) QVNSysHTTPCommunication(1); }

// Copies share the object through its reference count: the last Release
// deletes it, so it goes exactly once whatever the order of the copies.
void ReleaseCommunication(QVNSysHTTPCommunication*& c) {
  if (c) c->Release();
  c = nullptr;
}

}  // namespace

QVNSysRestClient::QVNSysRestClient() : _Communication(NewCommunication()), _State(0) {}

QVNSysRestClient::QVNSysRestClient(const QVNSysRestClient& other)
    : _Communication(other._Communication), _State(other._State) {
  if (_Communication) _Communication->AddRef();
}

QVNSysRestClient& QVNSysRestClient::operator=(const QVNSysRestClient& other) {
  if (this == &other) return *this;
  if (other._Communication) other._Communication->AddRef();
  ReleaseCommunication(_Communication);
  _Communication = other._Communication;
  _State = other._State;
  return *this;
}

QVNSysRestClient::~QVNSysRestClient() { ReleaseCommunication(_Communication); }

const char* QVNSysRestClient::MethodToString(int method) {
  switch (method) {
    case POST:
      return "POST";
    case PUT:
      return "PUT";
    case DELETE:
      return "DELETE";
    case PATCH:
      return "PATCH";
    default:
      return "GET";
  }
}

HRESULT QVNSysRestClient::BeginRequest(const ZEPUnicodeString& url, Method_t method, const ZEPUnicodeString* headers,
                                       int count) {
  if (url.IsEmpty() || !_Communication || (count > 0 && !headers)) return E_INVALIDARG;
  if (_State != 0) return E_ABORT;
  std::string u = url.GetUTF8();
  HRESULT hr = _Communication->SetUrl(u.c_str());
  if (hr < 0) return hr;
  hr = _Communication->SetMethod(MethodToString(method));
  if (hr < 0) return hr;
  hr = _Communication->BeginRequest();
  if (hr < 0) return hr;
  _State = 1;
  for (int i = 0; i < count; ++i) {
    std::string line = headers[i].GetUTF8();
    hr = _Communication->AddRequestHeaders(line.c_str(), 0x40000000u);
    if (hr < 0) return hr;
  }
  return hr;
}

HRESULT QVNSysRestClient::BeginSyncRequestWithBody(const ZEPUnicodeString& url, Method_t method) {
  return BeginRequest(url, method, nullptr, 0);
}

HRESULT QVNSysRestClient::BeginSyncRequestWithBody(const ZEPUnicodeString& url, Method_t method,
                                                   const ZEPUnicodeString* headers, int count) {
  return BeginRequest(url, method, headers, count);
}

HRESULT QVNSysRestClient::WriteRequestBody(const void* data, DWORD& size) {
  if (_State != 1 || !_Communication) return E_ABORT;
  return _Communication->Write(data, size);
}

HRESULT QVNSysRestClient::EndRequest() {
  if (_State != 1 || !_Communication) return E_ABORT;
  _State = 2;
  return _Communication->EndRequest();
}

HRESULT QVNSysRestClient::SyncRequestWithoutBody(const ZEPUnicodeString& url, Method_t method) {
  return SyncRequestWithoutBody(url, method, nullptr, 0);
}

HRESULT QVNSysRestClient::SyncRequestWithoutBody(const ZEPUnicodeString& url, Method_t method,
                                                 const ZEPUnicodeString* headers, int count) {
  HRESULT hr = BeginRequest(url, method, headers, count);
  // A begin that failed before state 1 leaves the client idle; one that
  // failed on a header still ends, so that the client is not left half open.
  if (_State != 1) return hr;
  HRESULT end = EndRequest();
  return hr < 0 ? hr : end;
}

HRESULT QVNSysRestClient::GetResponseHeaders(char** buffer, LONGLONG* size, unsigned int query,
                                             const ZEPUnicodeString& name) {
  if (_State != 2 || !_Communication) return E_ABORT;
  std::string n = name.GetUTF8();
  return _Communication->GetResponseHeaders(buffer, size, nullptr, query, name.IsEmpty() ? nullptr : n.c_str());
}

HRESULT QVNSysRestClient::ReadResponseBody(char** buffer, LONGLONG& size) {
  if (_State != 2 || !_Communication) return E_ABORT;
  return _Communication->Read(buffer, &size);
}

HRESULT QVNSysRestClient::GetError(ZEPUnicodeString& catalog, ZEPUnicodeString& key, bool* reconnect) {
  if (_State == 0 || !_Communication) return E_ABORT;
  bool first = false, second = false;
  HRESULT hr = _Communication->GetError(catalog, key, &first, &second);
  if (reconnect) *reconnect = first;
  return hr;
}

HRESULT QVNSysRestClient::Reset() {
  _State = 0;
  ReleaseCommunication(_Communication);
  _Communication = NewCommunication();
  return _Communication ? S_OK : E_OUTOFMEMORY;
}
