// The socket driver: request text, keep-alive, proxy, Basic credentials and
// the transport slots of the driver base over ZEPHttpSock.
#include "ZEPHttpQVDriver.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "KT7WinSock.h"
#include "QVNSysTrace.h"
#include "ZEPBwkCodePage.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpSock.h"
#include "ZEPHttpTools.h"
#include "ZEPSysUrlTools.h"
#include "ZEPThreadHttpDownload.h"

namespace {

const HRESULT kNoConnection = KT7_HR(0x80072F83u);  // ERROR_INTERNET_DISCONNECTED
const HRESULT kNotSentWhole = KT7_HR(0x80072EE4u);  // ERROR_INTERNET_INTERNAL_ERROR
const HRESULT kBadChallenge = KT7_HR(0x80072F78u);  // ERROR_HTTP_INVALID_SERVER_RESPONSE
const HRESULT kForceRetry = KT7_HR(0x80072F00u);    // ERROR_INTERNET_FORCE_RETRY

// Longest Accept line, its terminating NUL included.
const size_t kAcceptMax = 512;
// Interim answers passed over before a final one, at most.
const int kMaxInterimAnswers = 32;
// Largest piece read from the network in direct-read mode.
const DWORD kDirectPiece = 65536;
// How long a small body of announced length may keep its caller waiting
// for its last bytes before the download worker is left to read them.
const int kSmallBodyWaitMs = 2;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A byte that must not appear in a host or a request target: it would
// change the request line or start a header of its own.
bool IsUnsafeByte(unsigned char c) { return c <= 0x20 || c == 0x7F; }

bool IsSafeText(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (IsUnsafeByte(c)) return false;
  return true;
}

// End of the authority the way the URL splitter reads it: the first '/'
// after its start, else the first '?', else the end of the text.
size_t AuthorityEnd(const std::string& text, size_t start) {
  size_t slash = text.find('/', start);
  if (slash != std::string::npos) return slash;
  size_t query = text.find('?', start);
  return query != std::string::npos ? query : text.size();
}

// The absolute URL for a proxy: the user information (and the password in
// it) removed, and a "/" where the path is empty.
std::string AbsoluteTarget(const std::string& coded, size_t schemeLength) {
  size_t authEnd = AuthorityEnd(coded, schemeLength);
  size_t hostStart = schemeLength;
  for (size_t i = schemeLength; i < authEnd; ++i)
    if (coded[i] == '@') hostStart = i + 1;
  std::string out = coded.substr(0, schemeLength) + coded.substr(hostStart, authEnd - hostStart);
  if (authEnd >= coded.size() || coded[authEnd] != '/') out += '/';
  out += coded.substr(authEnd);
  return out;
}

// One proxy setting: the URL variable, else the host and port variables.
void ReadProxy(QVNSysTrace* trace, const char* urlVariable, const char* hostVariable, const char* portVariable,
               char** host, int* port) {
  static const char kScope[] = "ZEPHttpQVDriver::getProxyInfo";
  ZEPUnicodeString value;
  if (QVNGetEnvInt(urlVariable, value)) {
    std::string text = value.GetUTF8();
    URL_COMPONENTSA uc;
    memset(&uc, 0, sizeof uc);
    uc.dwStructSize = sizeof uc;
    if (ZEPSysCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &uc) != 0) {
      ReturnHR(0, trace, kScope, "ZEPSysCrackUrl 1", E_FAIL);
    } else if (uc.dwHostNameLength == 0) {
      ReturnHR(0, trace, kScope, "dwHostNameLength == 0", E_FAIL);
    } else {
      DWORD n = uc.dwHostNameLength;
      char* block = static_cast<char*>(calloc(n + 1, 1));
      if (!block) {
        ReturnOUTOFMEMORY(0, trace, kScope, "oHost");
      } else {
        URL_COMPONENTSA again;
        memset(&again, 0, sizeof again);
        again.dwStructSize = sizeof again;
        again.lpszHostName = block;
        again.dwHostNameLength = n + 1;
        if (ZEPSysCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &again) != 0) {
          free(block);
          ReturnHR(0, trace, kScope, "ZEPSysCrackUrl 2", E_FAIL);
        } else {
          *host = block;
          *port = again.nPort;
          return;
        }
      }
    }
  }
  ZEPUnicodeString hostValue;
  if (QVNGetEnvInt(hostVariable, hostValue)) {
    std::string h = hostValue.GetUTF8();
    // An empty value names no proxy.
    if (!h.empty()) *host = strdup(h.c_str());
  }
  int p = 0;
  if (QVNGetEnvInt(portVariable, p)) *port = p;
}

// The proxy settings and the socket layer's start, once per process.
void ProxySettingsOnce(QVNSysTrace* trace) {
  static std::once_flag once;
  std::call_once(once, [trace] {
    ReadProxy(trace, "http_proxy", "ZEPHttpProxy", "ZEPHttpProxyPort", &ZEPHttpDriverBase::_Proxy,
              &ZEPHttpDriverBase::_ProxyPort);
    ReadProxy(trace, "https_proxy", "ZEPHttpsProxy", "ZEPHttpsProxyPort", &ZEPHttpDriverBase::_SProxy,
              &ZEPHttpDriverBase::_SProxyPort);
    if (trace) {
      trace->Info("[%08u]ZEPHttpQVDriver::ZEPHttpQVDriver (PROXY HTTP DETECTED %s:%d)", ZEPHTTP_ID(),
                  ZEPHttpDriverBase::_Proxy ? ZEPHttpDriverBase::_Proxy : "NONE", ZEPHttpDriverBase::_ProxyPort);
      trace->Info("[%08u]ZEPHttpQVDriver::ZEPHttpQVDriver (PROXY HTTPS DETECTED %s:%d)", ZEPHTTP_ID(),
                  ZEPHttpDriverBase::_SProxy ? ZEPHttpDriverBase::_SProxy : "NONE", ZEPHttpDriverBase::_SProxyPort);
    }
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 0), &data);
    if (rc != 0 && trace) trace->Info("[%08u]ZEPHttpClient::ZEPHttpClient-> WSAStartup() %d", ZEPHTTP_ID(), rc);
  });
}

// A block of the URL splitter: room for the component and its NUL.
char* ComponentBlock(DWORD length) { return static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1)); }

}  // namespace

// ---------------------------------------------------------------------------
ZEPHttpQVDriver::ZEPHttpQVDriver() : ZEPHttpQVDriver(nullptr, 1, 1) {}

ZEPHttpQVDriver::ZEPHttpQVDriver(const char* userAgent, unsigned short major, unsigned short minor)
    : ZEPHttpDriverBase(userAgent, major, static_cast<short>(minor)),
      _ProxyRealm(nullptr),
      _ProxyScheme(nullptr),
      _ProxyAuth(nullptr),
      _Reserved(nullptr),
      _RequestText(nullptr),
      _RequestLen(0),
      _Https(0),
      _ConnectedPort(0),
      _UploadLength(0),
      _NoBody(0),
      _Reused(0) {
  TraceLine("[%08u]ZEPHttpQVDriver::ZEPHttpQVDriver", ZEPHTTP_ID());
  ProxySettingsOnce(_Trace);
  ManageUserAgent(userAgent);
  size_t n = _UserAgent ? strlen(_UserAgent) : 0;
  char* line = static_cast<char*>(malloc(n + 120));
  if (!line) {
    ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, "ZEPHttpQVDriver::ZEPHttpQVDriver", "_RequestModifiers");
    return;
  }
  // A driver without user agent sends no User-Agent line.
  if (_UserAgent)
    snprintf(line, n + 120, "User-Agent: %s\r\n", _UserAgent);
  else
    line[0] = 0;
  _DriverSpecific = line;
}

ZEPHttpQVDriver::~ZEPHttpQVDriver() {
  TraceLine("[%08u]ZEPHttpQVDriver::~ZEPHttpQVDriver", ZEPHTTP_ID());
  free(_ProxyRealm);
  free(_ProxyScheme);
  zephttp::WipeFree(_ProxyAuth);
  free(_RequestText);
  _ProxyRealm = _ProxyScheme = _RequestText = nullptr;
  _Reserved = nullptr;
  // The socket (_Hdl) is deleted by the base.
}

ZEPHttpSock* ZEPHttpQVDriver::GetSocket() const { return static_cast<ZEPHttpSock*>(_Hdl); }

bool ZEPHttpQVDriver::UsesHttpProxy() const { return _Proxy && *_Proxy && !_Https; }

void ZEPHttpQVDriver::StopWorkersAfterFailure(int code) {
  if (!_DLStarted.load() && !_DirectRead.load()) StartThreads(false, code);
}

int ZEPHttpQVDriver::GetType() { return 'D'; }

// ---------------------------------------------------------------------------
int ZEPHttpQVDriver::Connect(const char* host, unsigned short port, int flags) {
  TraceLine("[%08u]\tZEPHttpQVDriver::Connect", ZEPHTTP_ID());
  (void)flags;
  if (!_Hdl) {
    _Hdl = new (std::nothrow) ZEPHttpSock(ZEPHTTP_ID());
    if (!_Hdl) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, "ZEPHttpQVDriver::Connect", "_Hdl");
  }
  ZEPHttpSock* s = GetSocket();
  s->SetOptions(ZEPSOCK_OPTION_RECEIVE_TIMEOUT, &_ReceiveTimeout, sizeof(DWORD));
  s->SetOptions(ZEPSOCK_OPTION_SEND_TIMEOUT, &_SendTimeout, sizeof(DWORD));
  bool viaProxy = UsesHttpProxy();
  int r = s->Connect(host, port, viaProxy ? _Proxy : nullptr, viaProxy ? static_cast<uint16_t>(_ProxyPort) : 0);
  if (r == 0) {
    _DefaultPort = port;
    _ConnectedPort = port;
  }
  return r;
}

int ZEPHttpQVDriver::Connection(const char* url) {
  TraceLine("[%08u]\tZEPHttpQVDriver::Connection", ZEPHTTP_ID());
  if (!url) return -1;
  char* host = nullptr;
  char* path = nullptr;
  char* extra = nullptr;
  unsigned short port = 0;
  int r = AnalysePath(url, &host, &port, &path, &extra);
  free(host);
  free(path);
  zephttp::WipeFree(extra);
  if (r != 0) return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpQVDriver::Connection", "AnalysePath", -2);
  return 0;
}

// ---------------------------------------------------------------------------
int ZEPHttpQVDriver::CrackRequestUrl(const char* url, std::string* hostOut, std::string* targetOut,
                                     unsigned short* portOut, char** authorizationOut) {
  static const char kScope[] = "ZEPHttpQVDriver::AnalysePath";
  _Analysed.valid = false;
  char* codedText = nullptr;
  if (ZEPSysCodeUrl(url, &codedText, _UrlEncodeMode) != 0 || !codedText)
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "ZEPSysCodeUrl", E_INVALIDARG);
  HeapText codedHold(codedText);
  const std::string coded = codedText;

  // Lengths first, then the components into blocks of their own size.
  URL_COMPONENTSA uc;
  memset(&uc, 0, sizeof uc);
  uc.dwStructSize = sizeof uc;
  HRESULT hr = ZEPSysCrackUrl(coded.c_str(), static_cast<DWORD>(coded.size()), 0, &uc);
  if (hr != 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "ZEPSysCrackUrl", hr);
  const bool https = coded.compare(0, 6, "https:") == 0;
  _Https = https ? 1 : 0;
  DWORD pathLength = uc.dwUrlPathLength > 0 ? uc.dwUrlPathLength : 1;
  HeapText pathBlock(static_cast<char*>(calloc(static_cast<size_t>(pathLength) + 2 + uc.dwExtraInfoLength, 1)));
  if (!pathBlock) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "oPath");
  HeapText hostBlock(ComponentBlock(uc.dwHostNameLength));
  if (!hostBlock) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "oHost");
  HeapText schemeBlock(ComponentBlock(uc.dwSchemeLength));
  if (!schemeBlock) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "URL.lpszScheme");
  HeapText extraBlock(ComponentBlock(uc.dwExtraInfoLength));
  if (!extraBlock) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "URL.lpszExtraInfo");
  const bool withUser = uc.dwUserNameLength > 0 && uc.dwPasswordLength > 0;
  HeapText userBlock, passwordBlock;
  if (withUser) {
    userBlock.reset(ComponentBlock(uc.dwUserNameLength));
    if (!userBlock) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "User");
    passwordBlock.reset(ComponentBlock(uc.dwPasswordLength));
    if (!passwordBlock) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "pwd");
  }
  URL_COMPONENTSA parts;
  memset(&parts, 0, sizeof parts);
  parts.dwStructSize = sizeof parts;
  parts.lpszScheme = schemeBlock.get();
  parts.dwSchemeLength = uc.dwSchemeLength + 1;
  parts.lpszHostName = hostBlock.get();
  parts.dwHostNameLength = uc.dwHostNameLength + 1;
  parts.lpszExtraInfo = extraBlock.get();
  parts.dwExtraInfoLength = uc.dwExtraInfoLength + 1;
  parts.lpszUrlPath = pathBlock.get();
  parts.dwUrlPathLength = pathLength + 1;
  if (withUser) {
    parts.lpszUserName = userBlock.get();
    parts.dwUserNameLength = uc.dwUserNameLength + 1;
    parts.lpszPassword = passwordBlock.get();
    parts.dwPasswordLength = uc.dwPasswordLength + 1;
  }
  hr = ZEPSysCrackUrl(coded.c_str(), static_cast<DWORD>(coded.size()), 0, &parts);
  schemeBlock.reset();
  if (hr != 0) {
    if (passwordBlock) memset(passwordBlock.get(), 0, uc.dwPasswordLength);
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "ZEPSysCrackUrl", hr);
  }

  // The request target: origin form, or the absolute URL for the proxy.
  // Either way the user information stays out of it.
  std::string& target = *targetOut;
  const bool viaProxy = UsesHttpProxy();
  if (viaProxy) {
    target = AbsoluteTarget(coded, uc.dwSchemeLength);
  } else {
    target = pathBlock.get();
    if (target.empty()) target = "/";
    target += extraBlock.get();
  }
  std::string& hostText = *hostOut;
  hostText = hostBlock.get();
  if (!IsSafeText(hostText) || !IsSafeText(target)) {
    if (passwordBlock) memset(passwordBlock.get(), 0, uc.dwPasswordLength);
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "(Host|Path)", E_INVALIDARG);
  }

  _Scheme = parts.nScheme;
  *portOut = parts.nPort;

  // Basic credentials from the URL's user information.
  char*& authorization = *authorizationOut;
  if (withUser && userBlock.get()[0] && passwordBlock.get()[0]) {
    std::string pair = std::string(userBlock.get()) + ":" + passwordBlock.get();
    std::string coded64 = ZEPBwkCodePage::ConvertToBase64(pair.data(), pair.size());
    memset(pair.data(), 0, pair.size());
    std::string line = "Authorization: Basic " + coded64 + "\r\n";
    memset(coded64.data(), 0, coded64.size());
    authorization = strdup(line.c_str());
    memset(line.data(), 0, line.size());
  }
  if (passwordBlock) memset(passwordBlock.get(), 0, uc.dwPasswordLength);

  if (uc.dwUserNameLength == 0 && uc.dwPasswordLength == 0) {
    // Kept for the next request to the same URL; one with user information
    // is split anew each time, so that its credentials are not kept.
    _Analysed.valid = true;
    _Analysed.mode = _UrlEncodeMode;
    _Analysed.url = url;
    _Analysed.https = https;
    _Analysed.viaProxy = viaProxy;
    _Analysed.scheme = _Scheme;
    _Analysed.port = parts.nPort;
    _Analysed.host = hostText;
    _Analysed.target = target;
  }
  return 0;
}

int ZEPHttpQVDriver::AnalysePath(const char* url, char** host, unsigned short* port, char** path, char** extraHeaders) {
  static const char kScope[] = "ZEPHttpQVDriver::AnalysePath";
  TraceLine("[%08u]\tZEPHttpQVDriver::AnalysePath", ZEPHTTP_ID());
  if (extraHeaders) *extraHeaders = nullptr;
  if (path) *path = nullptr;
  if (!url || strncmp(url, "http", 4) != 0 || !host)
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "AnalysePath", E_INVALIDARG);
  *host = nullptr;
  std::string hostText;
  std::string target;
  unsigned short urlPort = 0;
  char* authorization = nullptr;
  if (_Analysed.valid && _Analysed.mode == _UrlEncodeMode && _Analysed.url == url &&
      _Analysed.viaProxy == (_Proxy && *_Proxy && !_Analysed.https)) {
    // The same URL as the request before, coded the same way: coding and
    // splitting it depend on nothing else, and it carries no credentials.
    _Https = _Analysed.https ? 1 : 0;
    hostText = _Analysed.host;
    target = _Analysed.target;
    _Scheme = _Analysed.scheme;
    urlPort = _Analysed.port;
  } else {
    int r = CrackRequestUrl(url, &hostText, &target, &urlPort, &authorization);
    if (r != 0) return r;
  }
  _DefaultPort = urlPort;
  if (port) *port = urlPort;
  TraceLine("[%08u]\tZEPHttpQVDriver::AnalysePath (Host : <%s> | Port : <%d>)", ZEPHTTP_ID(), hostText.c_str(),
            static_cast<int>(urlPort));
  HeapText hostBlock(strdup(hostText.c_str()));
  if (!hostBlock) {
    zephttp::WipeFree(authorization);
    return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "oHost");
  }

  // Keep-alive: the open connection serves the request when it was made
  // for this host and port, nobody asked for a new one and it is still
  // alive (the peer may have closed an idle connection).
  ZEPHttpSock* s = GetSocket();
  bool reuse = s && s->GetHost() && strcmp(s->GetHost(), hostText.c_str()) == 0 && _ConnectedPort == urlPort &&
               (s->GetState() & ZEPSOCK_STATE_CONNECTED) && !(s->GetState() & ZEPSOCK_STATE_RECONNECT) &&
               s->GetHandle() != INVALID_SOCKET;
  // Bytes the peer sent after the last answer, asked by nobody, put the
  // connection out of step: it is not used again.
  const bool unasked = reuse && s->GetBufferedCount() > 0;
  if (reuse && !unasked && s->IsSocketAlive() != 0) reuse = false;
  // A probe that has just found nothing to read on the connection answers
  // for unasked bytes as well: looking again at once can only tell the same,
  // and costs every kept-alive request a system call.
  if (reuse && (unasked || (!s->QuietAtLastProbe() && s->HasUnaskedBytes()))) {
    TraceLine("[%08u]\tZEPHttpQVDriver::AnalysePath (Unasked bytes after the last answer)", ZEPHTTP_ID());
    s->CloseConnection();
    reuse = false;
  }
  _Reused = reuse ? 1 : 0;
  if (!reuse) {
    if (s) TraceLine("[%08u]\tZEPHttpQVDriver::AnalysePath (No more connected...So reconnection)", ZEPHTTP_ID());
    _ConnectedPort = 0;
    int r = Connect(hostText.c_str(), urlPort, 0);
    if (r != 0) {
      zephttp::WipeFree(authorization);
      return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Connect", kNoConnection);
    }
    _ConnectedPort = urlPort;
  }
  s = GetSocket();
  if (!s) {
    zephttp::WipeFree(authorization);
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "No _Hdl", kNoConnection);
  }
  s->SetState(ZEPSOCK_STATE_CONNECTED);

  if (path) *path = strdup(target.c_str());
  *host = hostBlock.release();
  if (extraHeaders)
    *extraHeaders = authorization;
  else
    zephttp::WipeFree(authorization);
  return 0;
}

// ---------------------------------------------------------------------------
int ZEPHttpQVDriver::RequestCreate(const char* verb, const char* path, const char* userAgentLine, DWORD flags,
                                   const char** acceptTypes) {
  static const char kScope[] = "ZEPHttpQVDriver::RequestCreate";
  TraceLine("[%08u]\tZEPHttpQVDriver::RequestCreate", ZEPHTTP_ID());
  if (!path || !userAgentLine || !verb) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "RequestCreate", E_INVALIDARG);
  ZEPHttpSock* s = GetSocket();
  if (!s) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "RequestCreate", E_FAIL);
  if (!(s->GetState() & ZEPSOCK_STATE_CONNECTED))
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "RequestCreate", kNoConnection);
  s->SetRequestId(ZEPHTTP_ID());
  s->ResetForRequest();
  _NoBody = 0;
  _RequestVerb = verb;

  const char* host = s->GetHost() ? s->GetHost() : "";
  const bool defaultPort = _DefaultPort == (_Https ? 443 : 80);
  std::string text = std::string(verb) + " " + path + " HTTP/" + std::to_string(_Major) + "." + std::to_string(_Minor) +
                     "\r\nHost: " + host;
  if (!defaultPort) text += ":" + std::to_string(_DefaultPort);
  text += "\r\n";
  text += userAgentLine;
  if (flags & ZEPHTTP_FLAG_KEEP_CONNECTION)
    text += UsesHttpProxy() ? "Proxy-Connection: Keep-Alive\r\n" : "Connection: Keep-Alive\r\n";

  if (acceptTypes && acceptTypes[0] && acceptTypes[0][0]) {
    std::string accept = "Accept: ";
    bool first = true;
    for (const char** t = acceptTypes; *t; ++t) {
      if (!**t) continue;
      if (!first) accept += ", ";
      accept += *t;
      first = false;
    }
    accept += "\r\n";
    if (accept.size() + 1 > kAcceptMax) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "Accept too big");
    if (!HeaderTableHas("Accept")) {
      int r = AddRequestHeaders(accept.c_str(), HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
      if (r != 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "AddRequestHeaders", r);
    }
  }
  char* copy = strdup(text.c_str());
  if (!copy) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "lRequest");
  free(_RequestText);
  _RequestText = copy;
  _RequestLen = text.size();
  return 0;
}

int ZEPHttpQVDriver::QVHttpOpenRequest(const char*, char*, const char**, DWORD) {
  TraceLine("[%08u]\tZEPHttpQVDriver::QVHttpOpenRequest", ZEPHTTP_ID());
  return 0;
}

int ZEPHttpQVDriver::QVNHttpSetSecurityOptions() {
  TraceLine("[%08u]\tZEPHttpQVDriver::QVNHttpSetSecurityOptions", ZEPHTTP_ID());
  return 0;
}

int ZEPHttpQVDriver::GetAndApplySecurityContext() {
  TraceLine("[%08u]\tZEPHttpQVDriver::GetAndApplySecurityContext", ZEPHTTP_ID());
  return 0;
}

// ---------------------------------------------------------------------------
int ZEPHttpQVDriver::BeginSendRequest(int withLength, ULONGLONG totalLength, int chunked) {
  static const char kScope[] = "ZEPHttpQVDriver::BeginSendRequest";
  TraceLine("[%08u]\tZEPHttpQVDriver::BeginSendRequest", ZEPHTTP_ID());
  ZEPHttpSock* s = GetSocket();
  if (!s) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "BeginSendRequest", E_FAIL);
  if (!(s->GetState() & ZEPSOCK_STATE_CONNECTED) || !_RequestText)
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "(!CLIENT_CONNECTED...)", kNoConnection);
  if (withLength) {
    int r;
    if (chunked) {
      r = AddRequestHeaders("Transfer-Encoding: chunked\r\n", HTTP_ADDREQ_FLAG_REPLACE);
      if (r == 0) _RequestState |= ZEPHTTP_STATE_CHUNKED_UPLOAD;
    } else {
      char line[64];
      snprintf(line, sizeof line, "Content-Length: %llu\r\n", static_cast<unsigned long long>(totalLength));
      r = AddRequestHeaders(line, HTTP_ADDREQ_FLAG_REPLACE);
    }
    if (r != 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "AddRequestHeaders", r);
    _UploadLength = totalLength;
  }
  // The proxy's credential goes to the proxy only: never into a tunnel
  // or to a server reached directly.
  if (UsesHttpProxy() && _ProxyScheme && _ProxyAuth && !HeaderTableHas("Proxy-authorization")) {
    std::string line = std::string("Proxy-authorization: ") + " " + _ProxyScheme + " " + _ProxyAuth + "\r\n";
    int r = AddRequestHeaders(line.c_str(), HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
    memset(line.data(), 0, line.size());
    if (r != 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "AddRequestHeaders 2", r);
  }
  std::string text(_RequestText, _RequestLen);
  // A Host of the caller's takes the place of the driver's own line: a
  // request carries one Host.
  const std::string* callerHost = _Headers->FindNoCase("Host");
  if (callerHost) {
    size_t at = text.find("\r\nHost: ");
    size_t end = at == std::string::npos ? std::string::npos : text.find("\r\n", at + 2);
    if (end != std::string::npos) text.replace(at + 2, end - at - 2, "Host: " + *callerHost);
  }
  for (const auto& e : _Headers->entries) {
    if (callerHost && &e.second == callerHost) continue;
    text += e.first + ": " + e.second + "\r\n";
  }
  text += "\r\n";
  std::string shown;
  // The masked copy is made only for a trace that somebody reads.
  const bool traced = _Trace && _Trace->IsListened();
  if (traced) {
    shown = zephttp::MaskHeaderBlock(text.c_str(), text.size());
    TraceLine("[%08u]\tZEPHttpQVDriver::BeginSendRequest (Headers=<%s>)", ZEPHTTP_ID(), shown.c_str());
  }
  int rc = s->Send(text.data(), static_cast<int64_t>(text.size()));
  int err = rc < 0 ? WSAGetLastError() : 0;
  if (traced)
    TraceLine("[%08u]\tZEPHttpQVDriver::BeginSendRequest REQUEST:[%s] send: rc = %d\t errno = %d", ZEPHTTP_ID(),
              shown.c_str(), rc, err);
  // The credentials in the sent text are not left in freed memory.
  memset(text.data(), 0, text.size());
  if (rc < 0 || static_cast<size_t>(rc) != text.size())
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "_RequestLen", kNotSentWhole);
  _RequestState |= ZEPHTTP_STATE_HEAD_SENT;
  return 0;
}

int ZEPHttpQVDriver::QVHttpInternetWriteFile(const char* data, ULONGLONG length, DWORD& written) {
  static const char kScope[] = "ZEPHttpQVDriver::QVHttpInternetWriteFile";
  TraceLine("[%08u]\tZEPHttpQVDriver::QVHttpInternetWriteFile", ZEPHTTP_ID());
  ZEPHttpSock* s = GetSocket();
  if (!s) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "_Hdl", E_FAIL);
  if (!(s->GetState() & ZEPSOCK_STATE_CONNECTED))
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "!CLIENT_CONNECTED...", kNoConnection);
  int rc = s->Send(data, static_cast<int64_t>(length));
  if (rc > 0) written = static_cast<DWORD>(rc);
  if (rc < 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Send", rc);
  return 0;
}

// ---------------------------------------------------------------------------
int ZEPHttpQVDriver::GetRawResponseHeaders(char** block, ULONGLONG* length) {
  static const char kScope[] = "ZEPHttpQVDriver::GetRawResponseHeaders";
  TraceLine("[%08u]\tZEPHttpQVDriver::GetRawResponseHeaders", ZEPHTTP_ID());
  if (!block || !length) return -1;
  *block = nullptr;
  *length = 0;
  ZEPHttpSock* s = GetSocket();
  int64_t got = 0;
  int rc = -1;
  bool interimSeen = false;
  // Interim answers (100 Continue, 102, 103) come before the final one and
  // are passed over; 101 is final (the switch to another protocol). A
  // server that sends nothing but interim answers is not followed for ever.
  for (int interim = 0; s && interim <= kMaxInterimAnswers; ++interim) {
    free(*block);
    *block = nullptr;
    got = 0;
    rc = s->GetResponseHeader(block, &got);
    if (rc <= 0 || !*block) break;
    int status = zephttp::StatusCodeOf(*block, static_cast<size_t>(got));
    if (status < 100 || status > 199 || status == 101) break;
    TraceLine("[%08u]\tZEPHttpQVDriver::GetRawResponseHeaders (Interim answer %d passed over)", ZEPHTTP_ID(), status);
    interimSeen = true;
    if (interim == kMaxInterimAnswers) rc = -1;
  }
  if (rc <= 0 || !*block) {
    free(*block);
    *block = nullptr;
    // Not one byte of the answer, and the peer has ended the connection (a
    // wait that ran out leaves it alive): a kept-alive connection the peer
    // closed while the request was on its way. The request did not reach
    // a server that answers it; it goes again, once, on a new connection.
    if (_MayResend && _Reused && s && !interimSeen && !ZEPBaseSock::IsWin32Failure(rc) && s->GetNetworkBytes() == 0 &&
        s->IsSocketAlive() != 0)
      return ReconnectForResend();
    StopWorkersAfterFailure(rc);
    // Whatever is left of the answer cannot be told from the next one.
    CloseConnection();
    // A header refused for its size keeps its code (that of the WinInet
    // driver for the same answer).
    if (ZEPBaseSock::IsWin32Failure(rc)) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "(Header refused)", rc);
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "(Pas de header de reponse)", -4);
  }
  *length = static_cast<ULONGLONG>(got);
  return 0;
}

int ZEPHttpQVDriver::ReconnectForResend() {
  static const char kScope[] = "ZEPHttpQVDriver::ReconnectForResend";
  TraceLine("[%08u]\tZEPHttpQVDriver::ReconnectForResend (Kept connection closed by the peer...So reconnection)",
            ZEPHTTP_ID());
  ZEPHttpSock* s = GetSocket();
  const std::string host = s && s->GetHost() ? s->GetHost() : "";
  const unsigned short port = _ConnectedPort;
  CloseConnection();
  _Reused = 0;
  s = host.empty() || !port || Connect(host.c_str(), port, 0) != 0 ? nullptr : GetSocket();
  if (!s) {
    StopWorkersAfterFailure(kNoConnection);
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Connect", kNoConnection);
  }
  _ConnectedPort = port;
  s->SetState(ZEPSOCK_STATE_CONNECTED);
  s->SetRequestId(ZEPHTTP_ID());
  s->ResetForRequest();
  // The workers stay for the answer of the resend.
  StopWorkersAfterFailure(kForceRetry);
  return kForceRetry;
}

int ZEPHttpQVDriver::CloseRequest() {
  static const char kScope[] = "\tZEPHttpQVDriver::CloseRequest";
  TraceLine("[%08u]\tZEPHttpQVDriver::CloseRequest", ZEPHTTP_ID());
  _RequestState &= ~ZEPHTTP_STATE_HEAD_SENT;
  auto initHeaders = [this] {
    if (!_VerbLevel) InitHeaders();
  };
  ZEPHttpSock* s = GetSocket();
  if (!s) {
    initHeaders();
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "CloseRequest", E_FAIL);
  }
  if (_Closed) return 0;
  _Closed = 1;
  if (!(s->GetState() & ZEPSOCK_STATE_CONNECTED) || !_RequestText) {
    initHeaders();
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "!CLIENT_CONNECTED...", kNoConnection);
  }
  const bool lastChunkBefore = _FinalChunk != 0;
  if ((_RequestState & ZEPHTTP_STATE_CHUNKED_UPLOAD) && !_FinalChunk) {
    int rc = s->Send("0\r\n\r\n", 5);
    _FinalChunk = 1;
    if (rc < 0) {
      StopWorkersAfterFailure(rc);
      initHeaders();
      return ReturnGetLastError(_Trace, false, "[%08u]\tZEPHttpQVDriver::CloseRequest (Send LastChunk Error 0x%x)",
                                ZEPHTTP_ID(), static_cast<DWORD>(-rc));
    }
  }
  // The request text is kept until the answer comes: a resend needs it.
  char* sentText = _RequestText;
  const size_t sentLength = _RequestLen;
  _RequestText = nullptr;
  _RequestLen = 0;

  char* raw = nullptr;
  ULONGLONG rawLength = 0;
  int r = GetRawResponseHeaders(&raw, &rawLength);
  if (r == kForceRetry) {
    // The send loop sends the same request again: text, header table and
    // body framing stay as they were.
    _RequestText = sentText;
    _RequestLen = sentLength;
    _FinalChunk = 0;
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "GetRawResponseHeaders", r);
  }
  free(sentText);
  if (r < 0) {
    StopWorkersAfterFailure(r);
    initHeaders();
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "GetRawResponseHeaders", r);
  }
  // The header as received, and a copy whose names are lower-cased for the
  // header queries.
  char* lower = static_cast<char*>(malloc(static_cast<size_t>(rawLength) + 1));
  if (!lower) {
    free(raw);
    StopWorkersAfterFailure(E_OUTOFMEMORY);
    initHeaders();
    return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "header");
  }
  // The header is searched as a text: a NUL byte in it (never valid in a
  // header) would hide everything after it, the framing headers included.
  for (char* z = static_cast<char*>(memchr(raw, 0, static_cast<size_t>(rawLength))); z;
       z = static_cast<char*>(memchr(z + 1, 0, static_cast<size_t>(raw + rawLength - (z + 1)))))
    *z = ' ';
  memcpy(lower, raw, static_cast<size_t>(rawLength));
  lower[rawLength] = 0;
  ULONGLONG lowerLength = rawLength;
  ZEPHttpDriverBase::GetRawResponseHeaders(&lower, &lowerLength);
  free(_ResponseHeader);
  free(_ResponseHeader2);
  _ResponseHeader = lower;
  _ResponseHeaderLen = static_cast<LONGLONG>(rawLength);
  _ResponseHeader2 = raw;
  _ResponseHeader2Len = static_cast<LONGLONG>(rawLength);

  int status = 0;
  char* location = nullptr;
  const std::string url = _Url.GetUTF8();
  const std::string verb = _RequestVerb;
  r = AfterSend(url.c_str(), verb.c_str(), &status, static_cast<int>(_Flags), &location, nullptr, nullptr, nullptr);
  initHeaders();
  free(location);
  if (r < 0) {
    StopWorkersAfterFailure(r);
    // An answer that cannot be analysed leaves the connection at an
    // unknown place.
    CloseConnection();
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "AfterSend", r);
  }

  // Interim answers (101 hands the connection over to another protocol),
  // 204, 304 and HEAD answers carry no body: nothing may be read for them,
  // or the bytes of the next answer (or of the new protocol) would go.
  const bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304 || verb == "HEAD";
  if (noBody) {
    _NoBody = 1;
    _BodyEnd = 1;
  }
  const bool redirect = IsHttpRedirect(status);
  bool start;
  if (status == 401 || status == 407 || (redirect && _VerbLevel))
    start = _KeepErrorBody && !redirect;
  else
    start = !(_HasBody && (_RequestState & ZEPHTTP_STATE_CHUNKED_UPLOAD) && lastChunkBefore);
  if (noBody) start = false;
  if (start && !_DLStarted.load() && !_DirectRead.load()) {
    TakeSmallBodyWaiting(s);
    StartThreads(true, 0);
  }
  return r;
}

void ZEPHttpQVDriver::TakeSmallBodyWaiting(ZEPHttpSock* s) {
  // A small body of announced length usually reaches the connection a few
  // microseconds behind its header. Taking it now, when it is there, lets
  // the download pass run on this thread (the body is then buffered whole)
  // instead of waking the worker and waiting for its records. Only a
  // request whose records this driver pops itself gains. When it is not
  // all there yet, this thread waits a little for the rest: the worker it
  // would otherwise wake has to wait for those same bytes, and this thread
  // for the worker, each wake-up a switch of threads while the request
  // holds one of the few pooled workers. A body later than that is read by
  // the worker as any other.
  if (!s || _CallBack || _PerfCallBack || _BodyLengthState != ZEPHTTP_BODYLEN_KNOWN) return;
  if (_ContentLength == 0 || _ContentLength > ZEPHTTP_RECORD_BLOCK) return;
  const int64_t length = static_cast<int64_t>(_ContentLength);
  if (s->GetBodyLength() != length || s->GetBodyReceived() >= length) return;
  s->WaitForWaitingBytes(length, kSmallBodyWaitMs);
}

// ---------------------------------------------------------------------------
int ZEPHttpQVDriver::QVInternetReadFileNetwork(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) {
  static const char kScope[] = "ZEPHttpQVDriver::QVInternetReadFileNetwork";
  if (!size || !body) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "ioLenResponse == NULL || oBody == NULL", E_FAIL);
  read = 0;
  if (_DirectRead.load()) {
    if (_PieceData && _PieceLength && *body) {
      memcpy(*body + *size, _PieceData, static_cast<size_t>(_PieceLength));
      read = static_cast<DWORD>(_PieceLength);
      *size += _PieceLength;
    }
    FreeCurrentPiece();
    return 0;
  }
  if (_NoBody || toRead == 0) return 0;
  ZEPHttpSock* s = GetSocket();
  if (!s) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "_Hdl", E_FAIL);
  char* at = *body ? *body + *size : nullptr;
  if (!at) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "ioLenResponse == NULL || oBody == NULL", E_FAIL);
  int64_t got = toRead;
  int flags = ZEPSOCK_BODY_ONE_PIECE | (_BodyLengthState == ZEPHTTP_BODYLEN_CHUNKED ? ZEPSOCK_BODY_CHUNKED : 0);
  if (!(flags & ZEPSOCK_BODY_CHUNKED)) {
    // GetBody clears the block over what it is asked for: a record block
    // of 32 KiB for a body of 1 KiB was cleared whole twice per answer (for
    // the body, then for the read that finds its end), bytes that no
    // reader looks at. A body of announced length is asked for one byte
    // more than what is left of it, so that the read stops at the body's
    // end and reports it exactly as with the whole block.
    const int64_t announced = s->GetBodyLength();
    if (announced >= 0) {
      const int64_t delivered = s->GetBodyDelivered();
      const int64_t left = announced > delivered ? announced - delivered : 0;
      if (left < got) got = left + 1;
    }
  }
  int rc = s->GetBody(flags, &got, &at);
  if (got > 0) {
    read = static_cast<DWORD>(got);
    *size += static_cast<ULONGLONG>(got);
  }
  // A body read that failed (a time-out among them) leaves the rest of the
  // answer on the connection: it is not used again.
  if (rc < 0) CloseAfterFailedRead();
  return rc < 0 ? rc : 0;
}

bool ZEPHttpQVDriver::ReadBodyAhead(char* at, DWORD room, char* const* ahead, int count, DWORD aheadRoom,
                                    DWORD& read, int* result) {
  read = 0;
  *result = 0;
  // Bodies of announced length only: the chunk framing reads its lines
  // through the receive buffer.
  if (_DirectRead.load() || _NoBody || GetType() != 'D' || _BodyLengthState != ZEPHTTP_BODYLEN_KNOWN) return false;
  ZEPHttpSock* s = GetSocket();
  if (!s || !s->ReadsBodyAhead() || !at || room == 0 || count < 0 || count > 15) return false;
  char* blocks[16];
  int64_t rooms[16];
  blocks[0] = at;
  rooms[0] = room;
  for (int i = 0; i < count; ++i) {
    blocks[i + 1] = ahead[i];
    rooms[i + 1] = aheadRoom;
  }
  int64_t got = 0;
  int rc = s->ReceiveBodyAhead(blocks, rooms, count + 1, &got);
  if (got > 0) read = static_cast<DWORD>(got);
  // A body read that failed leaves the rest of the answer on the
  // connection: it is not used again.
  if (rc < 0) CloseAfterFailedRead();
  *result = rc < 0 ? rc : 0;
  return true;
}

void ZEPHttpQVDriver::CloseAfterFailedRead() {
  if (_Request) _Request->_ConnectionClosed.exchange(1);
  CloseConnection();
}

int ZEPHttpQVDriver::QVInternetQueryDataAvailableNetwork(DWORD& available) {
  static const char kScope[] = "ZEPHttpQVDriver::QVInternetQueryDataAvailableNetwork";
  TraceLine("[%08u]\tZEPHttpQVDriver::QVInternetQueryDataAvailableNetwork", ZEPHTTP_ID());
  FreeCurrentPiece();
  available = 0;
  ZEPHttpSock* s = GetSocket();
  if (!s) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "_Hdl", E_FAIL);
  if (_NoBody) return 0;
  DWORD want = kDirectPiece;
  if (_BodyLengthState == ZEPHTTP_BODYLEN_KNOWN) {
    ULONGLONG left = _ContentLength > _Downloaded ? _ContentLength - _Downloaded : 0;
    want = left < kDirectPiece ? static_cast<DWORD>(left) : kDirectPiece;
    if (want == 0) return 0;
  }
  char* block = static_cast<char*>(malloc(static_cast<size_t>(want) + 1));
  if (!block) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "piece");
  int64_t got = want;
  int flags = ZEPSOCK_BODY_ONE_PIECE | (_BodyLengthState == ZEPHTTP_BODYLEN_CHUNKED ? ZEPSOCK_BODY_CHUNKED : 0);
  int rc = s->GetBody(flags, &got, &block);
  if (rc < 0 || got <= 0) {
    free(block);
    if (rc < 0) CloseAfterFailedRead();
    return rc < 0 ? rc : 0;
  }
  _PieceData = block;
  _PieceLength = static_cast<ULONGLONG>(got);
  available = static_cast<DWORD>(got);
  return 0;
}

// ---------------------------------------------------------------------------
int ZEPHttpQVDriver::Authenticate(const char* url, int status, const char* block, LONGLONG length) {
  static const char kScope[] = "ZEPHttpQVDriver::Authenticate";
  TraceLine("[%08u]\tZEPHttpQVDriver::Authenticate", ZEPHTTP_ID());
  if (!block) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Authenticate", E_INVALIDARG);
  const char* wanted;
  if (status == 407) {
    if (_ProxyScheme && _ProxyAuth) return 0;
    wanted = "proxy-authenticate: ";
  } else if (status == 401) {
    wanted = "www-authenticate: ";
  } else {
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "!401", E_INVALIDARG);
  }
  const std::string text(block, length > 0 ? strnlen(block, static_cast<size_t>(length)) : strlen(block));
  const size_t wantedLength = strlen(wanted);
  for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
    size_t p = at + wantedLength;
    size_t lineEnd = text.find('\n', p);
    if (lineEnd == std::string::npos) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "CRLF", kBadChallenge);
    size_t contentEnd = lineEnd > p && text[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd;
    while (p < contentEnd && (text[p] == ' ' || text[p] == '\t')) ++p;
    size_t wordEnd = p;
    while (wordEnd < contentEnd && text[wordEnd] != ' ' && text[wordEnd] != '\t' && wordEnd - p < 127) ++wordEnd;
    if (wordEnd == p) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "realm", kBadChallenge);
    std::string scheme = text.substr(p, wordEnd - p);
    if (strcasecmp(scheme.c_str(), "Basic") != 0) continue;
    // The realm: what follows "realm=" on this line (quotes kept), or the
    // rest of the line; never beyond it.
    size_t r = wordEnd;
    while (r < contentEnd && (text[r] == ' ' || text[r] == '\t')) ++r;
    if (contentEnd - r >= 6 && strncasecmp(text.c_str() + r, "realm=", 6) == 0) r += 6;
    std::string realm = text.substr(r, contentEnd - r);
    char* credential = nullptr;
    int g = GetCredentials(url, status, scheme.c_str(), realm.c_str(), &credential);
    if (g != 0) {
      zephttp::WipeFree(credential);
      return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "GetCredentials", g);
    }
    if (status == 407) {
      free(_ProxyScheme);
      free(_ProxyRealm);
      zephttp::WipeFree(_ProxyAuth);
      _ProxyScheme = strdup(scheme.c_str());
      _ProxyRealm = strdup(realm.c_str());
      _ProxyAuth = credential;
      if (!_ProxyScheme || !_ProxyRealm) {
        zephttp::WipeFree(_ProxyAuth);
        return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kScope, "scheme");
      }
    } else {
      // The resend carries the credentials of the URL's user information;
      // this one is not kept.
      zephttp::WipeFree(credential);
    }
    return 0;
  }
  return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Authenticate", kBadChallenge);
}

// ---------------------------------------------------------------------------
int ZEPHttpQVDriver::GetOptions(int option, void* buffer, LONGLONG* length) {
  TraceLine("[%08u]\tZEPHttpQVDriver::GetOptions", ZEPHTTP_ID());
  if (!length)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpQVDriver::GetOptions", "(E_INVALIDARG ioLen)", E_INVALIDARG);
  return ZEPHttpDriverBase::GetOptions(option, buffer, length);
}

int ZEPHttpQVDriver::SetOptions(int option, void* buffer, LONGLONG length) {
  TraceLine("[%08u]\tZEPHttpQVDriver::SetOptions", ZEPHTTP_ID());
  // The callback objects may be cleared with a null object.
  bool nullAllowed = option == ZEPHTTP_OPTION_SET_CALLBACK || option == ZEPHTTP_OPTION_SET_PERFO_CALLBACK;
  if ((!buffer && !nullAllowed) || length == 0)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpQVDriver::SetOptions", "(E_INVALIDARG)", E_INVALIDARG);
  return ZEPHttpDriverBase::SetOptions(option, buffer, length);
}

int ZEPHttpQVDriver::Cancel() {
  TraceLine("[%08u]\tZEPHttpQVDriver::Cancel", ZEPHTTP_ID());
  ZEPHttpDriver::Cancel();
  return 0;
}

int ZEPHttpQVDriver::CloseConnection() {
  TraceLine("[%08u]\tZEPHttpQVDriver::CloseConnection", ZEPHTTP_ID());
  ZEPHttpSock* s = GetSocket();
  if (!s) return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpQVDriver::CloseConnection", "CloseConnection", E_FAIL);
  s->SetState(static_cast<uint16_t>(s->GetState() | ZEPSOCK_STATE_RECONNECT));
  // A download worker blocked in a read on this connection wakes up.
  if (s->GetHandle() != INVALID_SOCKET) kt7wsa::shutdown(s->GetHandle(), SD_BOTH);
  s->CloseConnection();
  _ConnectedPort = 0;
  return 0;
}
