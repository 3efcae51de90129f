/*
 * Puts the socket driver's HTTP exchange on TLS by keeping a ZEPHttpSSLSock in the inherited _Hdl.
 * Construction settles which session cache applies; Connect then creates the socket on first use
 * and hands it the timeouts, the https proxy and that cache. The copying constructor takes over
 * another driver's state layer by layer, as far as the source's real type reaches, but leaves the
 * connection behind, so a copy has to connect for itself. Texts and blocks are duplicated, while
 * the request and callback objects are shared by reference count.
 */
#include "ZEPHttpSSLDriver.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "KT7WinSock.h"
#include "QVNSysTrace.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpSSLSessionCache.h"
#include "ZEPHttpSSLSock.h"
#include "ZEPHttpTools.h"

namespace {

// A heap copy of a nullable text (the old text freed; secrets wiped).
void CopyText(char*& to, const char* from, bool secret = false) {
  // The old text goes before the new one is copied, so `from` must not point into `to`. A failed
  // strdup leaves null, which looks the same as a source without the text.
  if (secret)
    zephttp::WipeFree(to);
  else
    free(to);
  to = from ? strdup(from) : nullptr;
}

// A heap copy of a block of `length` bytes with a NUL after it.
char* CopyBlock(const char* from, size_t length) {
  // Copies by length, so NUL bytes inside the block survive. Null means either no source or no
  // memory; callers set their length field only after a non-null result, which keeps pointer and
  // length in step.
  if (!from) return nullptr;
  char* to = static_cast<char*>(malloc(length + 1));
  if (!to) return nullptr;
  memcpy(to, from, length);
  to[length] = 0;
  return to;
}

}  // namespace

ZEPHttpSSLDriver::ZEPHttpSSLDriver(const char* userAgent, unsigned short major, unsigned short minor,
                                   ZEPHttpSSLSessionCache* cache)
    : ZEPHttpQVDriver(userAgent, major, minor), _SessionCache(nullptr) {
  InitSSLSessionCache(this, cache);
}

ZEPHttpSSLDriver::ZEPHttpSSLDriver(ZEPHttpDriver* source) : ZEPHttpQVDriver(nullptr, 1, 1), _SessionCache(nullptr) {
  TraceLine("[%08u]ZEPHttpSSLDriver::ZEPHttpSSLDriver from ZEPHttpQVDriver", ZEPHTTP_ID());
  // A null source skips all the copying and leaves the state the base constructor made from (null,
  // 1, 1); the session cache is still chosen at the end.
  if (source) {
    // What the driver core holds.
    if (source->_Headers && _Headers) *_Headers = *source->_Headers;
    if (source->_CallerHeaders && _CallerHeaders) *_CallerHeaders = *source->_CallerHeaders;
    // The extra header lines travel in the header table; only their length
    // goes into the trace (they may hold credentials).
    size_t extra = 0;
    // Counts 2 bytes for the separator and 2 for the line end of an entry: a name of 6 characters
    // with a value of 3 adds 6 + 2 + 3 + 2 = 13.
    if (_Headers)
      for (const auto& e : _Headers->entries) extra += e.first.size() + 2 + e.second.size() + 2;
    TraceLine("[%08u]ZEPHttpSSLDriver::ZEPHttpSSLDriver (extra headers length: %zu)", ZEPHTTP_ID(), extra);
    _KeepErrorBody = source->_KeepErrorBody;
    _ReceiveTimeout = source->_ReceiveTimeout;
    _SendTimeout = source->_SendTimeout;
    _ConnectTimeout = source->_ConnectTimeout;
    _BodyMode = source->_BodyMode;
    _BodyLengthState = source->_BodyLengthState;
    // The source's object gains its reference before this driver's own is released, so the count
    // cannot reach zero in between if both are the same object. The callback below follows the
    // same order.
    if (source->_Request) source->_Request->AddRef();
    if (_Request) _Request->Release();
    _Request = source->_Request;
    _UrlEncodeMode = source->_UrlEncodeMode;
    _ContentLength = source->_ContentLength;
    _Downloaded = source->_Downloaded;
    CopyText(_UserAgent, source->_UserAgent);
    CopyText(_LastRedirectUrl, source->_LastRedirectUrl);
    CopyText(_UserName, source->_UserName, true);
    CopyText(_Password, source->_Password, true);
    CopyText(_ProxyUserName, source->_ProxyUserName, true);
    CopyText(_ProxyPassword, source->_ProxyPassword, true);
    _DirectRead = source->_DirectRead.load();
    _CallBackAutoDelete = source->_CallBackAutoDelete;
    if (source->_CallBack) source->_CallBack->AddRef();
    if (_CallBack) _CallBack->Release();
    _CallBack = source->_CallBack;
    _Url = source->_Url;

    // What the driver base holds.
    if (auto* base = dynamic_cast<ZEPHttpDriverBase*>(source)) {
      // Reached only when the source really is a ZEPHttpDriverBase; for another driver these
      // fields keep what the base constructor gave them.
      _DefaultPort = base->_DefaultPort;
      _Major = base->_Major;
      _Minor = base->_Minor;
      _SecurityFlags = base->_SecurityFlags;
      _RequestState = base->_RequestState;
      _FinalChunk = base->_FinalChunk;
      _Closed = base->_Closed;
      // The user-agent line.
      free(_DriverSpecific);
      _DriverSpecific = base->_DriverSpecific ? strdup(static_cast<const char*>(base->_DriverSpecific)) : nullptr;
      // Pointer and length are cleared first, so a source without a header, or a failed copy,
      // leaves null with length 0 rather than a length that belongs to the freed block.
      free(_ResponseHeader);
      _ResponseHeader = nullptr;
      _ResponseHeaderLen = 0;
      if (base->_ResponseHeader) {
        _ResponseHeader = CopyBlock(base->_ResponseHeader, static_cast<size_t>(base->_ResponseHeaderLen));
        if (_ResponseHeader) _ResponseHeaderLen = base->_ResponseHeaderLen;
      }
      free(_ResponseHeader2);
      _ResponseHeader2 = nullptr;
      _ResponseHeader2Len = 0;
      if (base->_ResponseHeader2) {
        _ResponseHeader2 = CopyBlock(base->_ResponseHeader2, static_cast<size_t>(base->_ResponseHeader2Len));
        if (_ResponseHeader2) _ResponseHeader2Len = base->_ResponseHeader2Len;
      }
    }

    // What the socket driver holds; its connection stays with it.
    if (auto* qv = dynamic_cast<ZEPHttpQVDriver*>(source)) {
      // The proxy authorisation text is wiped when replaced, like the credentials above; realm and
      // scheme are freed plainly.
      CopyText(_ProxyRealm, qv->_ProxyRealm);
      CopyText(_ProxyScheme, qv->_ProxyScheme);
      CopyText(_ProxyAuth, qv->_ProxyAuth, true);
      free(_RequestText);
      _RequestText = nullptr;
      _RequestLen = 0;
      if (qv->_RequestText) {
        _RequestText = CopyBlock(qv->_RequestText, qv->_RequestLen);
        if (_RequestText) _RequestLen = qv->_RequestLen;
      }
      _Https = qv->_Https;
    }
  }
  // The source's cache is not taken over. With null as the given cache, mode 1 leaves this driver
  // without one, while mode 2 gives it the process-wide cache.
  InitSSLSessionCache(this, nullptr);
}

ZEPHttpSSLDriver::~ZEPHttpSSLDriver() {
  TraceLine("[%08u]ZEPHttpSSLDriver::~ZEPHttpSSLDriver", ZEPHTTP_ID());
  // Closing the TLS connection leaves its session in the cache.
  if (ZEPHttpSSLSock* s = GetSSLSocket()) s->CloseConnection();
}

// Works through the cache chooser, which also initialises OpenSSL, so a constructed driver has
// that done before its first Connect.
void ZEPHttpSSLDriver::InitSSLSessionCache(ZEPHttpSSLDriver* driver, ZEPHttpSSLSessionCache* given) {
  if (!driver) return;
  driver->TraceLine("[%08u]ZEPHttpSSLDriver::InitSSLSessionCache", ZEPHTTP_ID());
  driver->_SessionCache = ZEPHttpSSLChooseSessionCache(given, driver->_Trace, ZEPHTTP_ID());
}

// The unchecked cast relies on _Hdl holding nothing but the ZEPHttpSSLSock that Connect creates.
// Code that stores another socket type there would break every caller of this method.
ZEPHttpSSLSock* ZEPHttpSSLDriver::GetSSLSocket() const { return static_cast<ZEPHttpSSLSock*>(_Hdl); }

int ZEPHttpSSLDriver::GetType() { return 's'; }

int ZEPHttpSSLDriver::Connect(const char* host, unsigned short port, int flags) {
  TraceLine("[%08u]\tZEPHttpSSLDriver::Connect (host: %s port:%d flags:%x)", ZEPHTTP_ID(), host ? host : "NULL",
            static_cast<int>(port), static_cast<unsigned>(flags));
  // A socket left from an earlier Connect is used again; only a driver without one allocates it,
  // and a failed allocation is reported before anything else is touched.
  if (!_Hdl) {
    _Hdl = new (std::nothrow) ZEPHttpSSLSock(ZEPHTTP_ID());
    if (!_Hdl) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, "ZEPHttpSSLDriver::Connect", "_Hdl");
  }
  ZEPHttpSSLSock* s = GetSSLSocket();
  // Set on every Connect, not just on creation, so timeouts changed since the last connection
  // reach a reused socket too.
  s->SetOptions(ZEPSOCK_OPTION_RECEIVE_TIMEOUT, &_ReceiveTimeout, sizeof(DWORD));
  s->SetOptions(ZEPSOCK_OPTION_SEND_TIMEOUT, &_SendTimeout, sizeof(DWORD));
  // Only the https proxy carries TLS (as a CONNECT tunnel); the http
  // proxy and its credential are never used for it.
  const bool viaProxy = _SProxy && *_SProxy;
  int r = s->ConnectTLS(host, port, viaProxy ? _SProxy : nullptr, viaProxy ? static_cast<uint16_t>(_SProxyPort) : 0,
                        flags, _SessionCache);
  // The ports change only on success; after a failed attempt they still describe the previous
  // connection.
  if (r == 0) {
    _DefaultPort = port;
    _ConnectedPort = port;
  }
  return r;
}

int ZEPHttpSSLDriver::SetOptions(int option, void* buffer, LONGLONG length) {
  TraceLine("[%08u]\tZEPHttpSSLDriver::SetOptions", ZEPHTTP_ID());
  // This check comes before the option is looked at, so a null buffer or zero length is refused
  // for the options of the base driver as well.
  if (!buffer || length == 0)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpSSLDriver::SetOptions", "(E_INVALIDARG)", E_INVALIDARG);
  // Bits only accumulate: setting 0x100 and then 0x200 leaves 0x300, and passing 0 clears nothing.
  // A security option of another length falls through to the socket driver.
  if (option == ZEPHTTP_OPTION_SECURITY && length == 4) {
    DWORD value = 0;
    memcpy(&value, buffer, sizeof value);
    _SecurityFlags |= value;
    return 0;
  }
  return ZEPHttpQVDriver::SetOptions(option, buffer, length);
}

int ZEPHttpSSLDriver::CloseConnection() {
  TraceLine("[%08u]\tZEPHttpSSLDriver::CloseConnection", ZEPHTTP_ID());
  // The connection is really closed (and its TLS objects freed) rather than
  // only marked: a later Connect must not find a stale TLS connection.
  return ZEPHttpQVDriver::CloseConnection();
}

// ---------------------------------------------------------------------------
ZEPHttpDriver* ZEPBuildHttpDriver(const char* userAgent, unsigned short major, unsigned short minor) {
  // The nothrow form turns a failed allocation of the driver into a null result, so callers must
  // test it.
  return new (std::nothrow) ZEPHttpSSLDriver(userAgent, major, minor, nullptr);
}

// The source is only read from and its own reference count is left alone, so the caller still has
// to release it.
ZEPHttpDriver* ZEPBuildHttpDriverWithCopy(ZEPHttpDriver* source) { return new (std::nothrow) ZEPHttpSSLDriver(source); }
