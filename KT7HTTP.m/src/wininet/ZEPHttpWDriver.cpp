// The WinInet driver: sessions and connections from the caches, one request
// handle per request, asynchronous calls joined through AsyncInternetInfo.
#include "ZEPHttpWDriver.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "KT7Ascii.h"
#include "KT7HttpLimits.h"
#include "KT7NeverDestroyed.h"
#include "KT7WinBase.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "QVNSysTrace.h"
#include "ZEPBwkCodePage.h"
#include "ZEPBwkSystem.h"
#include "ZEPEvent.h"
#include "ZEPHttpAsyncInternetInfo.h"
#include "ZEPHttpCaches.h"
#include "ZEPHttpCachesInternal.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpDriverSeamsInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPMutex.h"
#include "ZEPSysUrlTools.h"
#include "ZEPThrLibraryManager.h"
#include "ZEPUnicodeString.h"

namespace {

// A send that WinInet keeps refusing is tried this many times at most;
// the last pass answers the real error instead of "retry".
const int kMaxSendPasses = 3;

const DWORD kIgnoreCertFlags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                               SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_REVOCATION |
                               SECURITY_FLAG_IGNORE_WRONG_USAGE;
const DWORD kIgnoreCertRequestFlags = INTERNET_FLAG_IGNORE_CERT_CN_INVALID | INTERNET_FLAG_IGNORE_CERT_DATE_INVALID;

inline HRESULT FromWinInet(DWORD e) { return static_cast<HRESULT>(0x80070000u | (e & 0xFFFFu)); }

inline DWORD Bounded(DWORD timeout) { return zephttp::BoundedWinInetWait(timeout); }

// Two time-outs one after the other, without limit when either has none.
inline DWORD Sum(DWORD a, DWORD b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// How long a small answer body is waited for on the caller's thread after
// its header (ms); the download worker reads it when it is not whole by then.
constexpr DWORD kBodyWaitMs = 5;
// How long a download worker that holds records not yet handed over moves
// its request on before it hands them over and waits for the network.
constexpr DWORD kNetworkPauseMs = 1;

// Waits for the pending operation of the state's request. The waiting
// thread first moves the transfer on itself, so that the layer wakes no
// other thread on the way (a wake-up costs more than a small request on a
// kept-alive connection); the outcome then comes from the state's event as
// ever (already signalled unless the time ran out).
HRESULT DriveThenWait(AsyncInternetInfo* info, ZEPEvent* event, DWORD limit) {
  DWORD left = limit;
  if (HINTERNET request = info->_HdlRequest) {
    const auto start = std::chrono::steady_clock::now();
    KT7InternetDriveRequest(request, limit);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const uint64_t ms = static_cast<uint64_t>(spent.count());
    left = ms >= limit ? 0 : limit - static_cast<DWORD>(ms);
  }
  return info->WaitOperation(event, left);
}

// One environment setting, read once.
struct EnvValue {
  bool set = false;
  std::string value;
};
EnvValue ReadEnv(const char* name) {
  EnvValue v;
  ZEPUnicodeString text;
  if (QVNGetEnvInt(name, text)) {
    v.set = true;
    v.value = text.GetUTF8();
  }
  return v;
}
#define ZEPHTTP_ENV_ONCE(fn, name)           \
  const EnvValue& fn() {                     \
    static const EnvValue v = ReadEnv(name); \
    return v;                                \
  }
ZEPHTTP_ENV_ONCE(EnvDirect, "ZEPHTTP_DIRECT_CONNECT")
ZEPHTTP_ENV_ONCE(EnvTypeProxy, "ZEPHTTP_TYPE_PROXY")
ZEPHTTP_ENV_ONCE(EnvNoAutoProxy, "ZEPHTTP_PRECONFIG_WITH_NO_AUTOPROXY")
ZEPHTTP_ENV_ONCE(EnvReadSize, "ZEPHTTPBufferReadSize")
ZEPHTTP_ENV_ONCE(EnvWriteSize, "ZEPHTTPBufferWriteSize")
ZEPHTTP_ENV_ONCE(EnvDisableLocalhost, "ZEPHttpDisableLocalhost")
ZEPHTTP_ENV_ONCE(EnvNoRattrap, "QVNSysNoRattrap")
ZEPHTTP_ENV_ONCE(EnvDisableForceOnline, "DisableForceOnline")

DWORD AccessTypeFromEnvironment() {
  DWORD type = INTERNET_OPEN_TYPE_PRECONFIG;
  if (EnvDirect().set) type = INTERNET_OPEN_TYPE_DIRECT;
  if (EnvTypeProxy().set) type = INTERNET_OPEN_TYPE_PROXY;
  if (EnvNoAutoProxy().set) type = INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY;
  return type;
}

// The computer name, fetched once under the computer-name mutex.
std::string g_computerName;
bool g_computerNameKnown = false;

std::string LowerAscii(std::string s) {
  kt7text::LowerAsciiInPlace(s);
  return s;
}

// The session last found in the session cache, for the user agent it was
// found for, and the cache's clean-up count read before that look-up. A
// driver is made for every request of some callers, and each looks its
// session up when it is made and again before it connects; while no
// clean-up has run since, the cache still gives that session for that
// agent (its entries leave it only in a clean-up), so the agent's hash and
// the case-blind compare of the look-up are skipped.
struct SessionMemo {
  kt7::Mutex mutex;
  std::string agent KT7_GUARDED_BY(mutex);
  HINTERNET session KT7_GUARDED_BY(mutex) = nullptr;
  uint64_t cleanUps KT7_GUARDED_BY(mutex) = 0;
};

SessionMemo& TheSessionMemo() {
  static kt7text::NeverDestroyed<SessionMemo> memo;
  return *memo;
}

// The cached session of the user agent, or null. A traced look-up always
// goes to the cache, so that its lines are written. *cleanUpsRead: the
// cache's clean-up count read before the look-up.
HINTERNET CachedSession(const char* agent, unsigned int requestId, bool traced, uint64_t* cleanUpsRead) {
  SessionMemo& memo = TheSessionMemo();
  const uint64_t cleanUps = QVNSysSessionCleanUps();
  *cleanUpsRead = cleanUps;
  if (!traced) {
    ZEPHttpBriefLock<kt7::Mutex> lock(memo.mutex);
    if (memo.session && memo.cleanUps == cleanUps && memo.agent == agent) return memo.session;
  }
  HINTERNET session = QVNSysGetSession(agent, requestId, 1);
  if (session) {
    ZEPHttpBriefLock<kt7::Mutex> lock(memo.mutex);
    memo.agent = agent;
    memo.session = session;
    memo.cleanUps = cleanUps;
  }
  return session;
}

}  // namespace

// ---------------------------------------------------------------------------
ZEPHttpWDriver::ZEPHttpWDriver() : ZEPHttpWDriver(nullptr, 1, 1) {}

ZEPHttpWDriver::ZEPHttpWDriver(const char* userAgent, short major, short minor)
    : ZEPHttpDriverBase(userAgent, static_cast<unsigned short>(major), minor),
      _ServerPort(0),
      _ServerName(nullptr),
      _Session(nullptr),
      _InternetInfo(nullptr),
      _AccessType(0),
      _HttpDecoding(1),
      _UseClientCertificate(0),
      _SecurityFlagsByCaller(0),
      _SendPass(0),
      _AbortedRequest(nullptr) {
  if (_Trace) _Trace->Info("[%08u]ZEPHttpWDriver::ZEPHttpWDriver", ZEPHTTP_ID());
  ManageUserAgent(userAgent);
  LoadSecurityContextLib();
  _AccessType = AccessTypeFromEnvironment();
  QVInternetOpen();
}

ZEPHttpWDriver::~ZEPHttpWDriver() {
  if (_Trace) _Trace->Info("[%08u]ZEPHttpWDriver::~ZEPHttpWDriver", ZEPHTTP_ID());
  // The session stays in the session cache for the next driver.
  _Session = nullptr;
  free(_ServerName);
  _ServerName = nullptr;
  DisposeRetiredState();
  if (_InternetInfo) {
    CloseHandleRequest(_InternetInfo->_HdlRequest);
    _InternetInfo->Release();
    _InternetInfo = nullptr;
  }
  if (_SpareInfo) {
    _SpareInfo->Release();
    _SpareInfo = nullptr;
  }
}

int ZEPHttpWDriver::GetType() { return 'W'; }

void ZEPHttpWDriver::LoadSecurityContextLib() {
  TraceLine("[%08u]\tZEPHttpWDriver::LoadSecurityContextLib", ZEPHTTP_ID());
  // Looked up once per process, a missing module or entry included: a
  // driver is made for every request, and a failed look-up walks the whole
  // library search path each time. A module found stays loaded, so its
  // entry stays valid.
  static void* const entry = ZEPThrLibraryManager::GetFunctionAddress("SecurityContext", "getCertContext");
  _ClientCertEntry = entry;
}

// ---------------------------------------------------------------------------
// Session.

int ZEPHttpWDriver::QVInternetOpen() {
  const char* scope = "ZEPHttpWDriver::QVInternetOpen";
  const char* agent = _UserAgent ? _UserAgent : "";
  uint64_t cleanUps = 0;
  _SessionCached = false;
  HINTERNET session = CachedSession(agent, ZEPHTTP_ID(), _Trace && _Trace->IsListened(), &cleanUps);
  TraceLine("[%08u]\tZEPHttpWDriver::QVInternetOpen (Session=<0x%p>)", ZEPHTTP_ID(), session);
  if (session) {
    _Session = session;
    _SessionCached = true;
    _SessionCleanUps = cleanUps;
    return 0;
  }
  DWORD access = AccessTypeFromEnvironment();
  const char* proxy = EnvTypeProxy().set ? EnvTypeProxy().value.c_str() : nullptr;
  const char* bypass = EnvNoAutoProxy().set ? EnvNoAutoProxy().value.c_str() : nullptr;
  session = InternetOpenA(agent, access, proxy, bypass, INTERNET_FLAG_ASYNC);
  if (!session) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetOpenA", FromWinInet(GetLastError()));
  if (InternetSetStatusCallbackW(session, inetCallBackFn) == INTERNET_INVALID_STATUS_CALLBACK) {
    DWORD e = GetLastError();
    CloseHandleSession(session);
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetSetStatusCallback", FromWinInet(e));
  }
  cleanUps = QVNSysSessionCleanUps();
  const HRESULT filed = QVNSysSetSession(agent, session, ZEPHTTP_ID(), 1);
  if (filed == E_FAIL) {
    // Another driver cached its session for this user agent meanwhile:
    // share that one.
    HINTERNET cached = QVNSysGetSession(agent, ZEPHTTP_ID(), 1);
    if (cached) {
      CloseHandleAsync(_Trace, session);
      _Session = cached;
      _SessionCached = true;
      _SessionCleanUps = cleanUps;
      return 0;
    }
    QVNSysSetSession(agent, session, ZEPHTTP_ID(), 1);
  } else if (filed == S_OK) {
    _SessionCached = true;
    _SessionCleanUps = cleanUps;
  }
  QVNSysSetHdlSessionConnection(session, _Trace, ZEPHTTP_ID());
  _Session = session;
  TraceLine("[%08u]\tZEPHttpWDriver::QVInternetOpen (UserAgent:<%s> New session=<0x%p>)", ZEPHTTP_ID(), agent, session);
  return 0;
}

int ZEPHttpWDriver::EnsureSession() {
  const char* agent = _UserAgent ? _UserAgent : "";
  const bool traced = _Trace && _Trace->IsListened();
  // No clean-up since this driver's session was the cached one: it still
  // is (the user agent of a driver does not change).
  if (!traced && _Session && _SessionCached && QVNSysSessionCleanUps() == _SessionCleanUps) return 0;
  uint64_t cleanUps = 0;
  HINTERNET cached = CachedSession(agent, ZEPHTTP_ID(), traced, &cleanUps);
  if (cached && cached == _Session) {
    _SessionCached = true;
    _SessionCleanUps = cleanUps;
    return 0;
  }
  _SessionCached = false;
  // The caches were cleaned (cookies burnt) or another driver reopened the
  // session: ours is closed or about to be.
  if (_Trace && _Session)
    _Trace->Warning("[%08u]\tZEPHttpWDriver::EnsureSession (Session=<0x%p> no longer cached)", ZEPHTTP_ID(), _Session);
  _Session = nullptr;
  return QVInternetOpen();
}

// ---------------------------------------------------------------------------
// URL analysis and connection.

int ZEPHttpWDriver::AnalysePath(const char* url, char** host, unsigned short* port, char** path, char** extraHeaders) {
  const char* scope = "ZEPHttpWDriver::AnalysePath";
  TraceLine("[%08u]\tZEPHttpWDriver::AnalysePath", ZEPHTTP_ID());
  if (host) *host = nullptr;
  if (path) *path = nullptr;
  if (extraHeaders) *extraHeaders = nullptr;
  if (!url || !host || !port || !path || !extraHeaders)
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "E_INVALIDARG", E_INVALIDARG);
  std::string theHost, thePath, credentialHeader;
  // The parts handed out: those just cracked, or those kept.
  const std::string* hostPart = &theHost;
  const std::string* pathPart = &thePath;
  if (_Cracked.valid && _Cracked.mode == _UrlEncodeMode && _Cracked.url == url) {
    // The same URL as the request before, coded the same way: its parts
    // are those found then (coding and cracking depend on nothing else).
    _Scheme = _Cracked.scheme;
    hostPart = &_Cracked.host;
    pathPart = &_Cracked.path;
    *port = _Cracked.port;
  } else {
    char* coded = nullptr;
    if (ZEPSysCodeUrl(url, &coded, _UrlEncodeMode) != 0 || !coded) {
      free(coded);
      return E_FAIL;
    }
    size_t n = strlen(coded) + 1;
    // One block for the five parts (each may take the whole URL), cleared
    // only as far as it is handed out.
    std::unique_ptr<char[]> parts(new (std::nothrow) char[5 * n]);
    if (!parts) {
      free(coded);
      return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oParts");
    }
    char* const pwdBuf = parts.get() + 2 * n;
    URL_COMPONENTSA uc;
    memset(&uc, 0, sizeof uc);
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = parts.get();
    uc.dwHostNameLength = static_cast<DWORD>(n);
    uc.lpszUserName = parts.get() + n;
    uc.dwUserNameLength = static_cast<DWORD>(n);
    uc.lpszPassword = pwdBuf;
    uc.dwPasswordLength = static_cast<DWORD>(n);
    uc.lpszUrlPath = parts.get() + 3 * n;
    uc.dwUrlPathLength = static_cast<DWORD>(n);
    uc.lpszExtraInfo = parts.get() + 4 * n;
    uc.dwExtraInfoLength = static_cast<DWORD>(n);
    BOOL cracked = InternetCrackUrlA(coded, 0, 0, &uc);
    DWORD crackError = cracked ? 0 : GetLastError();
    free(coded);
    if (!cracked) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetCrackUrlA", FromWinInet(crackError));
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(scheme)", FromWinInet(ERROR_INTERNET_UNRECOGNIZED_SCHEME));
    _Scheme = uc.nScheme;

    theHost = LowerAscii(std::string(uc.lpszHostName, uc.dwHostNameLength));
    thePath.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
    if (thePath.empty()) thePath = "/";
    thePath.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    *port = uc.nPort;
    if (uc.dwUserNameLength && uc.dwPasswordLength) {
      std::string pair =
          std::string(uc.lpszUserName, uc.dwUserNameLength) + ":" + std::string(uc.lpszPassword, uc.dwPasswordLength);
      std::string b64 = ZEPBwkCodePage::ConvertToBase64(pair.data(), pair.size());
      credentialHeader = "Authorization: Basic " + b64 + "\r\n";
      // The credentials do not stay in memory longer than needed.
      memset(&pair[0], 0, pair.size());
      memset(&b64[0], 0, b64.size());
    }
    memset(pwdBuf, 0, n);
    if (!uc.dwUserNameLength && !uc.dwPasswordLength) {
      _Cracked.valid = true;
      _Cracked.mode = _UrlEncodeMode;
      _Cracked.url = url;
      _Cracked.scheme = _Scheme;
      _Cracked.host = theHost;
      _Cracked.port = *port;
      _Cracked.path = thePath;
    }
  }
  *host = strdup(hostPart->c_str());
  if (!*host) {
    if (!credentialHeader.empty()) memset(&credentialHeader[0], 0, credentialHeader.size());
    return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oHost");
  }
  *path = strdup(pathPart->c_str());
  if (!*path) {
    free(*host);
    *host = nullptr;
    if (!credentialHeader.empty()) memset(&credentialHeader[0], 0, credentialHeader.size());
    return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oPath");
  }
  if (!credentialHeader.empty()) {
    *extraHeaders = strdup(credentialHeader.c_str());
    memset(&credentialHeader[0], 0, credentialHeader.size());
    if (!*extraHeaders) {
      free(*host);
      free(*path);
      *host = *path = nullptr;
      return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oCredential");
    }
  }
  int r = Connect(*host, *port, 0);
  // After a redirect to another server the caller's credentials stay
  // behind: they were given for the server the caller opened.
  // Only a request that carries them needs the origin compared.
  if (r >= 0 && (_RequestState & ZEPHTTP_WSTATE_CREDENTIALS) && !CredentialsMayGoTo(url)) {
    TraceLine("[%08u]\tZEPHttpWDriver::AnalysePath (credentials not sent to another server)", ZEPHTTP_ID());
    _RequestState &= ~ZEPHTTP_WSTATE_CREDENTIALS;
  }
  return r;
}

int ZEPHttpWDriver::Connection(const char* url) {
  if (!url) return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWDriver::Connection", "(WhatToGet is NULL)", E_INVALIDARG);
  char* host = nullptr;
  char* path = nullptr;
  char* extra = nullptr;
  unsigned short port = 80;
  int r = AnalysePath(url, &host, &port, &path, &extra);
  free(host);
  free(path);
  zephttp::WipeFree(extra);
  return r == 0 ? 0 : -2;
}

int ZEPHttpWDriver::Connect(const char* host, unsigned short port, int flags) {
  const char* scope = "ZEPHttpWDriver::Connect";
  TraceLine("[%08u]\tZEPHttpWDriver::Connect (%s:%d flag:%x)", ZEPHTTP_ID(), host ? host : "null", port,
            static_cast<unsigned>(flags));
  if (!host) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "ERROR_INTERNET_NAME_NOT_RESOLVED", KT7_HR(0x80072EE7u));
  _ContentLength = 0;
  _Downloaded = 0;
  _FinalChunk = 0;
  std::string target = host;
  {
    // The previous request's state goes once the mutex is released, on
    // every path out of this step.
    struct Dispose {
      ZEPHttpWDriver* d;
      ~Dispose() { d->DisposeRetiredState(); }
    } dispose{this};
    ZEPHttpBriefLock<ZEPMutex> lock(ZEPHttpComputerNameMutex());
    if (!g_computerNameKnown) {
      char name[16] = {0};
      DWORD size = sizeof name;
      if (!GetComputerNameA(name, &size))
        return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "GetComputerNameA", FromWinInet(GetLastError()));
      g_computerName = name;
      g_computerNameKnown = true;
    }
    if (!EnvDisableLocalhost().set && !g_computerName.empty() && strcasecmp(host, g_computerName.c_str()) == 0)
      target = "localhost";
    int r = InitData();
    if (r < 0) return r;
    DWORD a = InternetAttemptConnect(0);
    if (a != 0) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetAttemptConnect", FromWinInet(a));
  }
  int r = ManageServerChange(target.c_str(), port);
  if (r < 0) return r;
  _ServerPort = port;
  if (!_ServerName) {
    _ServerName = strdup(target.c_str());
    if (!_ServerName) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "ServerName");
  }
  r = QVInternetConnect();
  if (r < 0) return r;
  if (!_InternetInfo) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "_InternetInfo == NULL", E_FAIL);

  // Credentials belong to this driver's request alone: the connection is
  // shared with every other driver of the process.
  if (_UserName || _Password) _RequestState |= ZEPHTTP_WSTATE_CREDENTIALS;

  HINTERNET conn = _InternetInfo->_Hdl;
  if (EnvReadSize().set) {
    DWORD v = static_cast<DWORD>(strtoul(EnvReadSize().value.c_str(), nullptr, 10));
    if (!InternetSetOptionA(conn, INTERNET_OPTION_READ_BUFFER_SIZE, &v, sizeof v))
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetSetOption INTERNET_OPTION_READ_BUFFER_SIZE",
                      FromWinInet(GetLastError()));
  }
  if (EnvWriteSize().set) {
    DWORD v = static_cast<DWORD>(strtoul(EnvWriteSize().value.c_str(), nullptr, 10));
    if (!InternetSetOptionA(conn, INTERNET_OPTION_WRITE_BUFFER_SIZE, &v, sizeof v))
      return ReturnGetLastError(_Trace, false, "[%08u]\tZEPHttpWDriver::Connect (WRITE_BUFFER_SIZE Error 0x%x)",
                                ZEPHTTP_ID(), GetLastError());
  }
  // Content decoding is set on each request (a connection serves drivers
  // with different wishes); the header that asks for it goes with it.
  // Compared in UTF-16 as the verb is kept: no conversion per request
  // (made once and never destroyed, so that a driver used while the
  // process ends finds it).
  static const ZEPUnicodeString* const kHead = new ZEPUnicodeString("HEAD");
  bool head = _Verb == *kHead || (_Verb.IsEmpty() && _DirectRead.load());
  if (_HttpDecoding == 1 && !head && !HeaderTableHas("Accept-Encoding")) AddAcceptEncoding();
  TraceLine("[%08u]\tZEPHttpWDriver::Connect (Decoding=%s ReceiveTimeout=%u SendTimeout=%u ConnectTimeout=%u)",
            ZEPHTTP_ID(), _HttpDecoding ? "TRUE" : "FALSE", _ReceiveTimeout, _SendTimeout, _ConnectTimeout);
  return 0;
}

void ZEPHttpWDriver::AddAcceptEncoding() {
  // The line is known to be well formed and the table holds no entry of
  // that name (the one comma coalescing would join it to): it becomes a
  // new entry, as adding the line would make it, without parsing the line
  // on every request.
  if (!_Headers) {
    NewAddHeaders(ZEPUnicodeString("Accept-Encoding: gzip, deflate\r\n"), HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
    return;
  }
  if (_Headers->entries.capacity() < 8) _Headers->entries.reserve(8);
  _Headers->entries.emplace_back("Accept-Encoding", "gzip, deflate");
}

int ZEPHttpWDriver::InitData() {
  if (!_Resent || !_InternetInfo) {
    if (_InternetInfo) {
      // Runs under the computer-name mutex, which every request of the
      // process takes: the old state is only put aside here, and its
      // request handle closed and the state let go after the mutex
      // (closing a handle costs more than the rest of the section).
      DisposeRetiredState();
      _RetiredInfo = _InternetInfo;
      _InternetInfo = nullptr;
    }
    if (_SpareInfo) {
      _InternetInfo = _SpareInfo;
      _SpareInfo = nullptr;
      _InternetInfo->Reuse(ZEPHTTP_ID());
    } else {
      _InternetInfo = new (std::nothrow) AsyncInternetInfo(ZEPHTTP_ID());
    }
    if (!_InternetInfo)
      return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWDriver::InitData", "Cannot create InternetInfo", E_FAIL);
    _InternetInfo->_Type = ZEPHTTP_ASYNC_ASYNCHRONOUS;
    if (!_InternetInfo->_Event || !_InternetInfo->_CloseEvent || !_InternetInfo->_HandleEvent)
      return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWDriver::InitData", "CreateEvent ", E_INVALIDARG);
    _InternetInfo->_ReceivedBytes.store(0);
  }
  // A resend keeps the state but runs for the new request object.
  if (_Request) {
    _InternetInfo->SetRequest(_Request, &_Request->_ConnectionClosed);
    _Request->_ConnectionClosed.store(0);
  }
  ReleaseData();
  // The three events are not reset here: every wait on one of them follows
  // a BeginOperation on it, which resets it under the state's mutex right
  // before the call whose completion it waits for, so a signal left from
  // an earlier request is cleared there in any case.
  return 0;
}

int ZEPHttpWDriver::ReleaseData() {
  FreeCurrentPiece();
  return 0;
}

int ZEPHttpWDriver::ManageServerChange(const char* host, unsigned short port) {
  if (!_InternetInfo)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWDriver::ManageServerChange", "_InternetInfo == NULL", E_FAIL);
  if (_InternetInfo->_Hdl && port == _ServerPort && _ServerName && host && strcasecmp(host, _ServerName) == 0) return 0;
  CloseHandleRequest(_InternetInfo->_HdlRequest);
  // The same text as kept: Connect would copy it again as it is.
  if (_ServerName && host && strcmp(host, _ServerName) == 0) return 0;
  free(_ServerName);
  _ServerName = nullptr;
  return 0;
}

int ZEPHttpWDriver::QVInternetConnect() {
  const char* scope = "ZEPHttpWDriver::QVInternetConnect";
  int r = EnsureSession();
  if (r < 0) return r;
  if (_PerfCallBack) _PerfCallBack->RequestStarted(_Time.GetTime());
  if (!_InternetInfo) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(No _InternetInfo)", KT7_HR(0x80072F83u));
  _InternetInfo->SetConnectionClosed(0);
  if (!_ServerName) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(No server)", KT7_HR(0x80072EE7u));

  for (int attempt = 0; attempt < 2; ++attempt) {
    // Read before the look-up: a removal after it makes the connection
    // kept below be asked for again.
    const uint64_t removals = QVNSysConnectionRemovals();
    KnownConnection& known = _KnownConnection;
    // A traced look-up always goes to the cache, so that its lines are
    // written.
    const bool isKnown = known.connection && known.removals == removals && known.session == _Session &&
                        known.port == _ServerPort && known.host == _ServerName && !QVNSysCachesTraced();
    HINTERNET conn =
        isKnown ? known.connection : QVNSysGetConnection(_ServerName, _ServerPort, _Session, ZEPHTTP_ID());
    TraceLine("[%08u]\tZEPHttpWDriver::QVInternetConnect (Hdl=<0x%p>)", ZEPHTTP_ID(), conn);
    bool cached = conn != nullptr;
    // Whether the cache holds `conn` for this server: found there, or filed
    // by this driver.
    bool filed = cached;
    if (!conn) {
      _InternetInfo->BeginOperation(ZEPHTTP_ASYNC_OP_CONNECT, _InternetInfo->_HandleEvent);
      // Context 0: the connection outlives this driver and serves others;
      // nothing of this request may reach it through notifications.
      conn = InternetConnectA(_Session, _ServerName, _ServerPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
      if (!conn) {
        DWORD e = GetLastError();
        if ((e == ERROR_INVALID_HANDLE || e == ERROR_INTERNET_INCORRECT_HANDLE_TYPE) && attempt == 0) {
          // The session was closed under us: open a new one and try again.
          _Session = nullptr;
          r = QVInternetOpen();
          if (r < 0) return r;
          continue;
        }
        return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetConnectA", FromWinInet(e));
      }
      HRESULT s = QVNSysSetConnection(_ServerName, _ServerPort, _Session, conn, ZEPHTTP_ID());
      filed = s == S_OK;
      if (s == E_FAIL) {
        // Another driver cached one first: use it, ours is not needed.
        HINTERNET other = QVNSysGetConnection(_ServerName, _ServerPort, _Session, ZEPHTTP_ID());
        if (other) {
          CloseHandleAsync(_Trace, conn);
          conn = other;
          cached = true;
          filed = true;
        }
      }
      if (!cached) {
        QVNSysSetHdlSessionConnection(conn, _Trace, ZEPHTTP_ID());
        TraceLine("[%08u]\tZEPHttpWDriver::QVInternetConnect (Server=<%s> Port=<%u> New Hdl=<0x%p>)", ZEPHTTP_ID(),
                  _ServerName, _ServerPort, conn);
      }
    }
    _InternetInfo->_Hdl = conn;
    if (filed && !isKnown) {
      known.connection = conn;
      known.session = _Session;
      known.port = _ServerPort;
      known.host = _ServerName;
      known.removals = removals;
      known.reports = false;
    }
    // Online, as nearly always: there is nothing to force, so the lock that
    // keeps forcing drivers apart is not waited for. Offline, the state is
    // asked again under it.
    DWORD connectedFlags = 0;
    if (InternetGetConnectedState(&connectedFlags, 0)) {
      r = 0;
    } else {
      ZEPHttpBriefLock<ZEPMutex> lock(ZEPHttpComputerNameMutex());
      r = PreForceOnline();
    }
    // Every driver gives a connection the same callback, and takes it back
    // only to close the connection, after it has left the cache.
    if (isKnown && known.reports) return r;
    if (InternetSetStatusCallbackW(conn, inetCallBackFn) == INTERNET_INVALID_STATUS_CALLBACK) {
      DWORD e = GetLastError();
      known.connection = nullptr;
      // A connection that cannot report is of no use to anyone: it leaves
      // the cache as well.
      QVNSysDelConnection(_ServerName, _ServerPort, _Session, conn, ZEPHTTP_ID());
      CloseHandleConnection(conn);
      _InternetInfo->_Hdl = nullptr;
      // A cached handle may have been closed by a clean-up: a new one is
      // tried once.
      if (cached && attempt == 0) continue;
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetSetStatusCallback", FromWinInet(e));
    }
    if (filed && known.connection == conn) known.reports = true;
    return r;
  }
  return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetConnectA", E_FAIL);
}

int ZEPHttpWDriver::PreForceOnline() {
  DWORD flags = 0;
  if (InternetGetConnectedState(&flags, 0)) return 0;
  if (EnvNoRattrap().set || !_ServerName || strcasecmp(_ServerName, "localhost") != 0) return 0;
  int r = ForceOnline(flags);
  if (r < 0) return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWDriver::PreForceOnline", "Failed to force Online Error", r);
  return 0;
}

int ZEPHttpWDriver::ForceOnline(DWORD flags) {
  if (EnvDisableForceOnline().set) return 0;
  if (!_InternetInfo) return E_FAIL;
  TraceLine("[%08u]\tZEPHttpWDriver::ForceOnline (Flags=<0x%x>)", ZEPHTTP_ID(), flags);
  if (flags & INTERNET_CONNECTION_OFFLINE) {
    INTERNET_CONNECTED_INFO ci = {INTERNET_STATE_CONNECTED, 0};
    TraceLine("[%08u]\tZEPHttpWDriver::ForceOnline (Old=<0x%x> New=<0x%x>)", ZEPHTTP_ID(), flags,
              static_cast<unsigned>(ci.dwConnectedState));
    if (!InternetSetOptionA(_InternetInfo->_Hdl, INTERNET_OPTION_CONNECTED_STATE, &ci, sizeof ci))
      return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWDriver::ForceOnline", "InternetSetOptionA",
                      FromWinInet(GetLastError()));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Handles.

int ZEPHttpWDriver::CloseHandleSession(HINTERNET& handle) {
  if (!handle) return 0;
  QVNSysDelHdlSessionConnection(handle, _Trace, ZEPHTTP_ID());
  if (!_InternetInfo) return CloseHandleAsync(_Trace, handle);
  return FuncCloseHandle(_Trace, handle, _InternetInfo);
}

int ZEPHttpWDriver::CloseHandleConnection(HINTERNET& handle) { return CloseHandleSession(handle); }

int ZEPHttpWDriver::CloseHandleRequest(HINTERNET& handle) { return CloseHandleRequestOf(handle, _InternetInfo); }

void ZEPHttpWDriver::DisposeRetiredState() {
  AsyncInternetInfo* old = _RetiredInfo;
  if (!old) return;
  _RetiredInfo = nullptr;
  CloseHandleRequestOf(old->_HdlRequest, old);
  if (!_SpareInfo && old->Retire()) {
    _SpareInfo = old;
    return;
  }
  old->Release();
}

int ZEPHttpWDriver::CloseHandleRequestOf(HINTERNET& handle, AsyncInternetInfo* state) {
  if (!handle) return 0;
  QVNSysDelHdlRequest(handle, _Trace, ZEPHTTP_ID());
  if (handle == _AbortedRequest.load()) {
    // Closed already while another thread was inside a call on it.
    _AbortedRequest.store(nullptr);
    handle = nullptr;
    return 0;
  }
  if (IsHdlInSessionConnection(handle, _Trace, ZEPHTTP_ID())) {
    if (_Trace)
      _Trace->Warning("[%08u]ZEPHttpWDriver::CloseHandleRequest (RequestHandle=<0x%p> has change of type)",
                      ZEPHTTP_ID(), handle);
    return E_FAIL;
  }
  if (!state) return CloseHandleAsync(_Trace, handle);
  return FuncCloseHandle(_Trace, handle, state);
}

HRESULT ZEPHttpWDriver::WaitRequestCall(DWORD timeout) {
  HRESULT r = DriveThenWait(_InternetInfo, _InternetInfo->_Event, Bounded(timeout));
  if (r == static_cast<HRESULT>(ERROR_INTERNET_TIMEOUT)) {
    // WinInet still holds the caller's buffer and counters: the request
    // is closed before they go out of scope.
    if (_Trace) _Trace->Warning("[%08u]\tZEPHttpWDriver::WaitRequestCall (time-out, request closed)", ZEPHTTP_ID());
    CloseHandleRequest(_InternetInfo->_HdlRequest);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Request.

int ZEPHttpWDriver::QVHttpOpenRequest(const char* verb, char* path, const char** acceptTypes, DWORD flags) {
  const char* scope = "ZEPHttpWDriver::QVHttpOpenRequest";
  // The masked path is built only for a trace that is read.
  if (_Trace && _Trace->IsListened())
    TraceLine("[%08u]\tZEPHttpWDriver::QVHttpOpenRequest (Verb=<%s> Object=<%s> Host=<%s> Port=<%u> Accept=<%s>)",
              ZEPHTTP_ID(), verb ? verb : "null", path ? zephttp::MaskUrl(path).c_str() : "null",
              _ServerName ? _ServerName : "null", _ServerPort, acceptTypes && acceptTypes[0] ? acceptTypes[0] : "null");
  if (!_InternetInfo) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(No _InternetInfo)", KT7_HR(0x80072F83u));
  _InternetInfo->SetConnectionClosed(0);
  if (!_InternetInfo->_Hdl)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::QVHttpOpenRequest", "_InternetInfo->_Hdl == NULL",
                    E_FAIL);
  CloseHandleRequest(_InternetInfo->_HdlRequest);
  DWORD all = flags | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT;
  if (_Scheme == INTERNET_SCHEME_HTTPS) all |= INTERNET_FLAG_SECURE;
  if ((flags & kIgnoreCertRequestFlags) && _Trace)
    _Trace->Warning("[%08u]\tZEPHttpWDriver::QVHttpOpenRequest (caller relaxes certificate checks: flags 0x%x)",
                    ZEPHTTP_ID(), static_cast<unsigned>(flags & kIgnoreCertRequestFlags));
  HRESULT r = 0;
  HINTERNET request = nullptr;
  {
    _InternetInfo->_Mutex.Lock();
    _InternetInfo->BeginOperation(ZEPHTTP_ASYNC_OP_REQUEST, _InternetInfo->_HandleEvent);
    request = HttpOpenRequestA(_InternetInfo->_Hdl, verb, path, nullptr, nullptr, acceptTypes, all,
                               reinterpret_cast<DWORD_PTR>(_InternetInfo));
    TraceLine("[%08u]\tZEPHttpWDriver::QVHttpOpenRequest (Hdl=<0x%p>)", ZEPHTTP_ID(), request);
    if (!request) {
      DWORD e = GetLastError();
      if (e == ERROR_IO_PENDING) {
        r = _InternetInfo->WaitOperation(_InternetInfo->_HandleEvent, Bounded(_ConnectTimeout));
        request = _InternetInfo->_HdlRequest;
        if (r == 0 && !request) r = FromWinInet(ERROR_INTERNET_INTERNAL_ERROR);
      } else {
        _InternetInfo->_Mutex.Unlock();
        ZEPUnicodeString retry;
        if (e == ERROR_INTERNET_INCORRECT_HANDLE_TYPE && QVNGetEnvInt("RetryInvalidHandle", retry) && _SendPass >= 0) {
          // The cached connection is not one any more: drop it, connect
          // again and open once more (once: the mark stops a second round).
          HINTERNET conn = _InternetInfo->_Hdl;
          QVNSysDelConnection(_ServerName, _ServerPort, _Session, conn, ZEPHTTP_ID());
          CloseHandleConnection(conn);
          _InternetInfo->_Hdl = nullptr;
          int c = QVInternetConnect();
          if (c < 0) return c;
          int saved = _SendPass;
          _SendPass = -1;
          int o = QVHttpOpenRequest(verb, path, acceptTypes, all);
          _SendPass = saved;
          return o;
        }
        return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "HttpOpenRequestA", FromWinInet(e));
      }
    }
    _InternetInfo->_HdlRequest = request;
    if (request) QVNSysSetHdlRequest(request, _Trace, ZEPHTTP_ID());
    _InternetInfo->_Mutex.Unlock();
  }
  if (!request) return r < 0 ? r : ReturnHR(ZEPHTTP_ID(), _Trace, scope, "HttpOpenRequestA", r);
  {
    // Every wait of this driver moves its request on itself (DriveThenWait):
    // no thread of the layer needs to watch the connection meanwhile.
    DWORD drives = 1;
    InternetSetOptionA(request, KT7INTERNET_OPTION_CALLER_DRIVES, &drives, sizeof drives);
    // A header that trickles in without end is cut after the process's
    // bound, however steadily its bytes come.
    DWORD header = kt7text::HttpHeaderTimeoutMs();
    InternetSetOptionA(request, KT7INTERNET_OPTION_HEADER_TIMEOUT, &header, sizeof header);
  }
  struct {
    DWORD option;
    DWORD value;
    const char* step;
  } settings[] = {
      {INTERNET_OPTION_RECEIVE_TIMEOUT, _ReceiveTimeout, "InternetSetOption INTERNET_OPTION_RECEIVE_TIMEOUT"},
      {INTERNET_OPTION_SEND_TIMEOUT, _SendTimeout, "InternetSetOption INTERNET_OPTION_SEND_TIMEOUT"},
      {INTERNET_OPTION_CONNECT_TIMEOUT, _ConnectTimeout, "InternetSetOption INTERNET_OPTION_CONNECT_TIMEOUT"},
      {INTERNET_OPTION_HTTP_DECODING, _HttpDecoding, "InternetSetOption INTERNET_OPTION_HTTP_DECODING"},
  };
  for (auto& s : settings) {
    DWORD v = s.value;
    if (!InternetSetOptionA(request, s.option, &v, sizeof v)) {
      DWORD e = GetLastError();
      if (s.option == INTERNET_OPTION_HTTP_DECODING) {
        if (_Trace)
          _Trace->Warning(
              "[%08u]\tZEPHttpWDriver::QVHttpOpenRequest (InternetSetOptionA on INTERNET_OPTION_HTTP_DECODING Error "
              "0x%x)",
              ZEPHTTP_ID(), static_cast<unsigned>(e));
        continue;
      }
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, s.step, FromWinInet(e));
    }
  }
  if (InternetSetStatusCallbackW(request, inetCallBackFn) == INTERNET_INVALID_STATUS_CALLBACK) {
    DWORD e = GetLastError();
    CloseHandleRequest(_InternetInfo->_HdlRequest);
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetSetStatusCallback", FromWinInet(e));
  }
  if (_SecurityFlags && _SecurityFlagsByCaller) QVNHttpSetSecurityOptions();
  _RequestState |= ZEPHTTP_WSTATE_REQUEST_OPEN;
  if (_Scheme == INTERNET_SCHEME_HTTPS && _UseClientCertificate) GetAndApplySecurityContext();
  return r;
}

int ZEPHttpWDriver::QVNHttpSetSecurityOptions() {
  const char* scope = "ZEPHttpWDriver::QVNHttpSetSecurityOptions";
  if (!_InternetInfo || !_InternetInfo->_HdlRequest) return E_FAIL;
  HINTERNET request = _InternetInfo->_HdlRequest;
  DWORD flags = 0, size = sizeof flags;
  if (!InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &size))
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetQueryOption", FromWinInet(GetLastError()));
  flags |= _SecurityFlags;
  if ((flags & kIgnoreCertFlags) && _Trace)
    _Trace->Warning(
        "[%08u]\tZEPHttpWDriver::QVNHttpSetSecurityOptions (certificate checks relaxed by the caller: 0x%x)",
        ZEPHTTP_ID(), static_cast<unsigned>(flags & kIgnoreCertFlags));
  if (!InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
    return FromWinInet(GetLastError());
  return 0;
}

int ZEPHttpWDriver::GetAndApplySecurityContext() {
  auto entry = reinterpret_cast<ZEPHttpGetCertContextFn>(_ClientCertEntry);
  if (!entry || !_InternetInfo || !_InternetInfo->_HdlRequest) return E_FAIL;
  PCCERT_CONTEXT context = entry();
  if (!context) return E_FAIL;
  if (!InternetSetOptionA(_InternetInfo->_HdlRequest, INTERNET_OPTION_CLIENT_CERT_CONTEXT,
                          const_cast<CERT_CONTEXT*>(context), sizeof(CERT_CONTEXT)))
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWDriver::GetAndApplySecurityContext", "InternetSetOptionA",
                    FromWinInet(GetLastError()));
  return 0;
}

int ZEPHttpWDriver::AddAuthentication() {
  const char* scope = "ZEPHttpWDriver::AddAuthentication";
  if (!_InternetInfo) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "_InternetInfo == NULL", E_FAIL);
  HINTERNET request = _InternetInfo->_HdlRequest;
  if (!request) return 0;
  // The caller's credentials go on this request only, never on the shared
  // connection or session.
  if (_RequestState & ZEPHTTP_WSTATE_CREDENTIALS) {
    if (_UserName &&
        !InternetSetOptionA(request, INTERNET_OPTION_USERNAME, _UserName, static_cast<DWORD>(strlen(_UserName))))
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetSetOptionA", FromWinInet(GetLastError()));
    if (_Password &&
        !InternetSetOptionA(request, INTERNET_OPTION_PASSWORD, _Password, static_cast<DWORD>(strlen(_Password))))
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetSetOptionA (2)", FromWinInet(GetLastError()));
  }
  if (_ProxyUserName && !InternetSetOptionA(request, INTERNET_OPTION_PROXY_USERNAME, _ProxyUserName,
                                            static_cast<DWORD>(strlen(_ProxyUserName))))
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetSetOptionA on ZEPHTTP_OPTION_PROXY_USERNAME",
                    FromWinInet(GetLastError()));
  if (_ProxyPassword && !InternetSetOptionA(request, INTERNET_OPTION_PROXY_PASSWORD, _ProxyPassword,
                                            static_cast<DWORD>(strlen(_ProxyPassword))))
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetSetOptionA on ZEPHTTP_OPTION_PROXY_PASSWORD",
                    FromWinInet(GetLastError()));
  return 0;
}

int ZEPHttpWDriver::BeginSendRequest(int, ULONGLONG totalLength, int chunkedArg) {
  const char* scope = "ZEPHttpWDriver::BeginSendRequest";
  TraceLine("[%08u]\tZEPHttpWDriver::BeginSendRequest (Len=<%llu> Chunked=<%d>)", ZEPHTTP_ID(),
            static_cast<unsigned long long>(totalLength), chunkedArg);
  _Closed = 0;
  bool chunked = _HasBody && chunkedArg;
  if (!chunked && _HasBody && totalLength > 0xFFFFFFFFull) {
    // WinInet declares a length in 32 bits: a body of 4 GiB or more goes
    // chunked, so that its Content-Length cannot come out wrong.
    TraceLine("[%08u]\tZEPHttpWDriver::BeginSendRequest (body of 4 GiB or more sent chunked)", ZEPHTTP_ID());
    chunked = true;
  }
  if (!_InternetInfo || !_InternetInfo->_Hdl || !_InternetInfo->_HdlRequest)
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "ERROR_INTERNET_DISCONNECTED", KT7_HR(0x80072F83u));
  HINTERNET request = _InternetInfo->_HdlRequest;
  INTERNET_BUFFERSA buffers;
  memset(&buffers, 0, sizeof buffers);
  buffers.dwStructSize = sizeof buffers;
  if (chunked) {
    _RequestState |= ZEPHTTP_STATE_CHUNKED_UPLOAD;
    _InternetInfo->_Chunked.store(1);
    if (!HttpAddRequestHeadersA(request, "Transfer-Encoding: chunked\r\n", static_cast<DWORD>(-1),
                                HTTP_ADDREQ_FLAG_REPLACE))
      TraceLine("[%08u]\tZEPHttpWDriver::BeginSendRequest (Transfer-Encoding Error 0x%x)", ZEPHTTP_ID(),
                GetLastError());
  } else {
    _InternetInfo->_Chunked.store(0);
    buffers.dwBufferTotal = static_cast<DWORD>(totalLength);
  }
  if (_HasBody) {
    // The layer frames a chunked body itself: it takes the pieces bare, so
    // that they are neither framed here nor unframed there, and ends the
    // body with the request. A body that the caller frames (its own
    // "Transfer-Encoding" header, sent unchunked here) keeps its framing.
    DWORD bare = chunked ? 1 : 0;
    if (InternetSetOptionA(request, KT7INTERNET_OPTION_BARE_CHUNKS, &bare, sizeof bare) && chunked)
      _RequestState |= ZEPHTTP_STATE_FRAMED_BELOW;
  }
  _ContentLength = totalLength;
  static const char kProxyKeepAlive[] = "Proxy-Connection: Keep-Alive\r\n";
  const bool tableHeaders = _Headers && !_Headers->entries.empty();
  // On a new request handle the keep-alive line and the caller's lines end
  // the same whether they go in one call or two (a caller's own
  // "Proxy-Connection" replaces ours either way), and one call parses one
  // block. With a caller's "Proxy-Connection" ours goes first, on its own,
  // as it always did.
  static const std::string* const kProxyConnection = new std::string("Proxy-Connection");
  const bool keepAliveInBlock = tableHeaders && !_Headers->FindNoCase(*kProxyConnection);
  if (!keepAliveInBlock &&
      !HttpAddRequestHeadersA(request, kProxyKeepAlive, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA))
    TraceLine("[%08u]\tZEPHttpWDriver::BeginSendRequest (Proxy-Connection Error 0x%x)", ZEPHTTP_ID(), GetLastError());
  int r = AddAuthentication();
  if (r < 0) return r;
  if (tableHeaders) {
    // The masked copy is built only for a trace that is read.
    const bool traced = _Trace && _Trace->IsListened();
    std::string names;
    // Made in place, in the room kept from the request before: no line is
    // put together apart.
    std::string& block = _HeaderBlock;
    block.clear();
    size_t room = keepAliveInBlock ? sizeof kProxyKeepAlive - 1 : 0;
    for (auto& e : _Headers->entries) room += e.first.size() + e.second.size() + 4;
    block.reserve(room);
    if (keepAliveInBlock) block.assign(kProxyKeepAlive, sizeof kProxyKeepAlive - 1);
    for (auto& e : _Headers->entries) {
      // The table decides the framing already written above.
      if (chunked && strcasecmp(e.first.c_str(), "Transfer-Encoding") == 0) continue;
      block.append(e.first).append(": ", 2).append(e.second).append("\r\n", 2);
      if (traced) names += e.first + ": ***\r\n";
    }
    if (traced) TraceLine("[%08u]\tZEPHttpWDriver::BeginSendRequest (Headers:[\n%s])", ZEPHTTP_ID(), names.c_str());
    if (!block.empty() && !HttpAddRequestHeadersA(request, block.c_str(), static_cast<DWORD>(block.size()),
                                                  HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD)) {
      DWORD e = GetLastError();
      memset(&block[0], 0, block.size());
      block.clear();
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "HttpAddRequestHeadersA", FromWinInet(e));
    }
    // The room stays for the next request; the values (credentials among
    // them) do not.
    if (!block.empty()) memset(&block[0], 0, block.size());
    block.clear();
  }
  for (_SendPass = 1;; ++_SendPass) {
    _InternetInfo->SetConnectionClosed(0);
    r = QVHttpSendRequestEx(&buffers);
    if (_Request && _Request->_ConnectionClosed.load()) {
      TraceLine("[%08u]\tZEPHttpWDriver::BeginSendRequest RESEND ON CONNECTION CLOSED", ZEPHTTP_ID());
      if (_SendPass == 1 && (static_cast<unsigned>(r) & 0xFFFFu) == ERROR_INTERNET_SECURITY_CHANNEL_ERROR) {
        if (_Trace)
          _Trace->Warning("[%08u]\tZEPHttpWDriver::BeginSendRequest : RETRY KRYPTOAPI CONNECTION ONLY ONCE",
                          ZEPHTTP_ID());
        r = static_cast<int>(ERROR_INTERNET_FORCE_RETRY);
      }
    }
    if (IsResendRequest(r) != 0) break;
    if (_SendPass >= kMaxSendPasses) {
      // Asked for yet another pass: the real error stands.
      if (r == 0) r = FromWinInet(ERROR_INTERNET_FORCE_RETRY);
      break;
    }
  }
  _SendPass = 0;
  if (r == 0) {
    _RequestState |= ZEPHTTP_STATE_HEAD_SENT;
    return 0;
  }
  return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "HttpSendRequestExA", r);
}

int ZEPHttpWDriver::QVHttpSendRequestEx(INTERNET_BUFFERSA* buffers) {
  const char* scope = "ZEPHttpWDriver::QVHttpSendRequestEx";
  if (!_InternetInfo) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(No _InternetInfo)", KT7_HR(0x80072F83u));
  bool lastPass = _SendPass >= kMaxSendPasses;
  ZEPMutexLocker lock(_InternetInfo->_Mutex);
  _InternetInfo->BeginOperation(ZEPHTTP_ASYNC_OP_REQUEST, _InternetInfo->_Event);
  _InternetInfo->_Completed.store(0);
  if (HttpSendRequestExA(_InternetInfo->_HdlRequest, buffers, nullptr, 0, reinterpret_cast<DWORD_PTR>(_InternetInfo)))
    return 0;
  DWORD e = GetLastError();
  if (e == ERROR_IO_PENDING) {
    // Before it connects, the request may wait for a connection of its
    // own to the server (at the connection limit), which WinInet bounds by
    // the receive time-out.
    HRESULT r = DriveThenWait(_InternetInfo, _InternetInfo->_Event, Bounded(Sum(_ConnectTimeout, _ReceiveTimeout)));
    if (!_InternetInfo->_Completed.load() && !lastPass) {
      TraceLine("[%08u]\tZEPHttpWDriver::QVHttpSendRequestEx Wininet Async Connection Retry", ZEPHTTP_ID());
      return static_cast<int>(ERROR_INTERNET_FORCE_RETRY);
    }
    return r;
  }
  if (!_InternetInfo->_Completed.load() && !lastPass) {
    TraceLine("[%08u]\tZEPHttpWDriver::QVHttpSendRequestEx Wininet Sync Connection Retry (0x%x)", ZEPHTTP_ID(), e);
    e = ERROR_INTERNET_FORCE_RETRY;
  }
  return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "HttpSendRequestExA", FromWinInet(e));
}

int ZEPHttpWDriver::QVHttpInternetWriteFile(const char* data, ULONGLONG length, DWORD& written) {
  const char* scope = "ZEPHttpWDriver::QVHttpInternetWriteFile";
  written = 0;
  if (!_InternetInfo || !_InternetInfo->_HdlRequest)
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "ERROR_INTERNET_DISCONNECTED", KT7_HR(0x80072F83u));
  if (length > 0xFFFFFFFFull) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(length)", E_INVALIDARG);
  HRESULT r = 0;
  {
    ZEPMutexLocker lock(_InternetInfo->_Mutex);
    _InternetInfo->BeginOperation(ZEPHTTP_ASYNC_OP_REQUEST, _InternetInfo->_Event);
    if (InternetWriteFile(_InternetInfo->_HdlRequest, data, static_cast<DWORD>(length), &written)) {
      r = 0;
    } else {
      DWORD e = GetLastError();
      if (e == ERROR_IO_PENDING)
        r = WaitRequestCall(_SendTimeout);
      else
        r = ReturnHR(ZEPHTTP_ID(), _Trace, scope, "InternetWriteFile Data", FromWinInet(e));
    }
  }
  TraceLine("[%08u]\tZEPHttpWDriver::QVHttpInternetWriteFile (error=<0x%x>)", ZEPHTTP_ID(), static_cast<unsigned>(r));
  return r;
}

int ZEPHttpWDriver::QVHttpEndRequest() {
  const char* scope = "ZEPHttpWDriver::QVHttpEndRequest";
  if (!_InternetInfo) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "_InternetInfo == NULL", E_FAIL);
  HRESULT r = 0;
  {
    ZEPMutexLocker lock(_InternetInfo->_Mutex);
    _InternetInfo->BeginOperation(ZEPHTTP_ASYNC_OP_END, _InternetInfo->_Event);
    TraceLine("[%08u]\tZEPHttpWDriver::QVHttpEndRequest (Before HttpEndRequest)", ZEPHTTP_ID());
    if (HttpEndRequestW(_InternetInfo->_HdlRequest, nullptr, 0, 0)) {
      r = 0;
    } else {
      DWORD e = GetLastError();
      // The answer header: each wait for its bytes within the receive
      // time-out, the whole header within the header bound (WinInet ends
      // the call on either).
      if (e == ERROR_IO_PENDING)
        r = WaitRequestCall(Sum(_ReceiveTimeout, kt7text::HttpHeaderTimeoutMs()));
      else
        r = ReturnHR(ZEPHTTP_ID(), _Trace, scope, "HttpEndRequest LastChunk", FromWinInet(e));
    }
  }
  if (_PerfCallBack) _PerfCallBack->RequestSent(_Time.GetTime(), 0, 0);
  TraceLine("[%08u]\tZEPHttpWDriver::QVHttpEndRequest (After HttpEndRequest 0x%x)", ZEPHTTP_ID(),
            static_cast<unsigned>(r));
  return r;
}

int ZEPHttpWDriver::GetRawResponseHeaders(char** block, ULONGLONG* length) {
  const char* scope = "ZEPHttpWDriver::GetResponseHeaders";
  if (!block || !length) return -1;
  *block = nullptr;
  *length = 0;
  if (!_InternetInfo || !_InternetInfo->_HdlRequest)
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "ERROR_INTERNET_DISCONNECTED", KT7_HR(0x80072F83u));
  ZEPMutexLocker lock(_InternetInfo->_Mutex);
  // Most answer headers fit a block of this size: the first query then
  // fills it at once, and only a larger header asks for its size first.
  constexpr DWORD kFirstGuess = 1024;
  DWORD size = kFirstGuess;
  char* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  if (!text) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oHeader");
  DWORD got = size;
  if (HttpQueryInfoA(_InternetInfo->_HdlRequest, HTTP_QUERY_RAW_HEADERS_CRLF, text, &got, nullptr)) {
    text[got < size ? got : size] = 0;
  } else {
    DWORD e = GetLastError();
    free(text);
    if (e != ERROR_INSUFFICIENT_BUFFER) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "HttpQueryInfoA", FromWinInet(e));
    // `got` holds the size the header needs.
    size = got;
    text = static_cast<char*>(calloc(1, static_cast<size_t>(size) + 1));
    if (!text) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "oHeader");
    got = size;
    if (!HttpQueryInfoA(_InternetInfo->_HdlRequest, HTTP_QUERY_RAW_HEADERS_CRLF, text, &got, nullptr)) {
      e = GetLastError();
      free(text);
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "HttpQueryInfoA (2)", FromWinInet(e));
    }
  }
  *block = text;
  *length = strnlen(text, size);
  return 0;
}

int ZEPHttpWDriver::CloseRequest() {
  const char* scope = "ZEPHttpWDriver::CloseRequest";
  TraceLine("[%08u]\tZEPHttpWDriver::CloseRequest", ZEPHTTP_ID());
  if (_Closed) return 0;
  _Closed = 1;
  auto finish = [&] {
    if (!_VerbLevel) InitHeaders();
    _RequestState = 0;
  };
  if (!_InternetInfo || !_InternetInfo->_Hdl || !_InternetInfo->_HdlRequest) {
    finish();
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "ERROR_INTERNET_DISCONNECTED", KT7_HR(0x80072F83u));
  }
  int r = 0;
  const char* step = nullptr;
  bool chunkFailed = false;
  if ((_RequestState & ZEPHTTP_STATE_CHUNKED_UPLOAD) && !_FinalChunk) {
    DWORD written = 0;
    // The layer that frames the chunks ends them with the request.
    if (!(_RequestState & ZEPHTTP_STATE_FRAMED_BELOW)) r = QVHttpInternetWriteFile("0\r\n\r\n", 5, written);
    _FinalChunk = 1;
    if (r != 0) {
      step = "QVHttpInternetWriteFile";
      chunkFailed = true;
    }
  }
  if (!step) {
    r = QVHttpEndRequest();
    if (r != 0 && r < 0x10000) r = FromWinInet(static_cast<DWORD>(r));
    if (r < 0) step = "QVHttpEndRequest";
  }
  if (!step) {
    char* raw = nullptr;
    ULONGLONG len = 0;
    r = GetRawResponseHeaders(&raw, &len);
    if (r < 0) {
      step = "GetRawResponseHeaders";
    } else {
      // The block as received stays for query 128; header queries search a
      // copy with lower-case names.
      free(_ResponseHeader2);
      free(_ResponseHeader);
      _ResponseHeader2 = raw;
      _ResponseHeader2Len = static_cast<LONGLONG>(len);
      _ResponseHeader = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
      if (!_ResponseHeader) {
        _ResponseHeaderLen = 0;
        r = ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "header copy");
        step = "GetRawResponseHeaders";
      } else {
        memcpy(_ResponseHeader, raw, static_cast<size_t>(len) + 1);
        _ResponseHeaderLen = static_cast<LONGLONG>(len);
        ZEPHttpDriverBase::GetRawResponseHeaders(&_ResponseHeader, &len);
      }
    }
  }
  int status = 0;
  if (!step) {
    char* location = nullptr;
    int kept = 0;
    // A copy of the URL (the analysis may change the driver's own), made in
    // the room the request before left; taken out of the driver meanwhile,
    // so that nothing the analysis calls can write into it.
    std::string url;
    url.swap(_AfterSendUrl);
    url.assign(UrlUtf8());
    std::string verb = VerbUtf8();
    r = AfterSend(url.c_str(), verb.empty() ? nullptr : verb.c_str(), &status, static_cast<int>(_Flags), &location,
                  nullptr, nullptr, &kept);
    // The room stays; the text (it may name user information) does not.
    if (!url.empty()) memset(&url[0], 0, url.size());
    url.clear();
    _AfterSendUrl.swap(url);
    free(location);
    if (r < 0) step = "AfterSend";
  }
  finish();
  if (step) {
    if (!_DLStarted.load() && !_DirectRead.load()) StartThreads(false, chunkFailed ? 0 : r);
    return ReturnHR(ZEPHTTP_ID(), _Trace, scope, step, r);
  }
  bool challenge = (status == 401 || status == 407) && !_KeepErrorBody;
  bool verbRedirect = _VerbLevel && IsHttpRedirect(status);
  if (!_DLStarted.load() && !_DirectRead.load() && !challenge && !verbRedirect) StartThreads(true, 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Reading.

int ZEPHttpWDriver::QVInternetQueryDataAvailableNetwork(DWORD& available) {
  const char* scope = "ZEPHttpWDriver::QVInternetQueryDataAvailableNetwork";
  available = 0;
  if (!_InternetInfo) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "_InternetInfo == NULL", E_FAIL);
  ZEPMutexLocker lock(_InternetInfo->_Mutex);
  _InternetInfo->BeginOperation(ZEPHTTP_ASYNC_OP_QUERY, _InternetInfo->_Event);
  if (InternetQueryDataAvailable(_InternetInfo->_HdlRequest, &available, 0, 0)) return 0;
  DWORD e = GetLastError();
  HRESULT r;
  if (e == ERROR_IO_PENDING) {
    r = WaitRequestCall(__atomic_load_n(&_ReceiveTimeout, __ATOMIC_RELAXED));
  } else {
    TraceLine("[%08u]\tZEPHttpWDriver::QVInternetQueryDataAvailableNetwork (NODATA 0x%x)", ZEPHTTP_ID(), e);
    r = FromWinInet(e);
  }
  ResetZEPEvent(_InternetInfo->_Event);
  return r;
}

bool ZEPHttpWDriver::BodyHeldWhole(DWORD length) {
  if (!_InternetInfo || !length) return false;
  ZEPMutexLocker lock(_InternetInfo->_Mutex);
  if (!_InternetInfo->_HdlRequest) return false;
  DWORD held = 0, size = sizeof held;
  // Only a question: the caller's last error stays as it was.
  const DWORD lastError = GetLastError();
  bool answered = InternetQueryOptionA(_InternetInfo->_HdlRequest, KT7INTERNET_OPTION_BODY_HELD, &held, &size) != FALSE;
  if (!answered) {
    // The header is in and the rest of a small body is usually right
    // behind it: this thread waits for it a moment (it would wait for the
    // worker's records anyway) rather than wake the worker for it.
    size = sizeof held;
    answered = KT7InternetDriveBody(_InternetInfo->_HdlRequest, length, kBodyWaitMs) &&
               InternetQueryOptionA(_InternetInfo->_HdlRequest, KT7INTERNET_OPTION_BODY_HELD, &held, &size) != FALSE;
  }
  SetLastError(lastError);
  return answered && held == length;
}

int ZEPHttpWDriver::QVInternetReadFileNetwork(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) {
  read = 0;
  if (!_InternetInfo || !body || !size || !*body)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWDriver::QVInternetReadFileNetwork",
                    "_InternetInfo == NULL || oBody == NULL || ioLenResponse == NULL", E_FAIL);
  HRESULT r = ReadUnderLock(*body + *size, toRead, nullptr, 0, 0, read);
  *size += read;
  return r;
}

HRESULT ZEPHttpWDriver::ReadUnderLock(char* at, DWORD room, char* const* ahead, DWORD count, DWORD aheadRoom,
                                      DWORD& read) {
  ZEPMutexLocker lock(_InternetInfo->_Mutex);
  _InternetInfo->BeginOperation(ZEPHTTP_ASYNC_OP_READ, _InternetInfo->_Event);
  const BOOL done = count == 0
                        ? InternetReadFile(_InternetInfo->_HdlRequest, at, room, &read)
                        : KT7InternetReadFileAhead(_InternetInfo->_HdlRequest, at, room,
                                                   reinterpret_cast<LPVOID const*>(ahead), count, aheadRoom, &read);
  if (done) {
    TraceLine("[%08u]\tZEPHttpWDriver::QVInternetReadFileNetwork (%u bytes)", ZEPHTTP_ID(),
              static_cast<unsigned>(read));
    return 0;
  }
  DWORD e = GetLastError();
  return e == ERROR_IO_PENDING ? FinishPendingRead(read) : FromWinInet(e);
}

HRESULT ZEPHttpWDriver::FinishPendingRead(DWORD& read) {
  // A download worker hands over the records it holds before it waits for
  // the network. On a fast peer the next bytes are right behind the last
  // ones: the worker moves its request on for a moment first, and only a
  // wait beyond that moment wakes the reader, which would otherwise be
  // woken for each pause of the socket and put back to sleep at once for
  // the next batch.
  if (zephttp::NetworkWaitHoldsRecords() && !KT7InternetDriveRequest(_InternetInfo->_HdlRequest, kNetworkPauseMs))
    zephttp::WakeBeforeNetworkWait();
  // The download worker's read: the caller may set a new time-out
  // meanwhile.
  HRESULT r = WaitRequestCall(__atomic_load_n(&_ReceiveTimeout, __ATOMIC_RELAXED));
  if (r != 0) read = 0;
  return r;
}

int ZEPHttpWDriver::ReadBodyInto(char* at, DWORD room, DWORD& read) {
  read = 0;
  if (!_InternetInfo || !at || room == 0)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWDriver::ReadBodyInto", "_InternetInfo == NULL || oBody == NULL",
                    E_FAIL);
  // A plain read ends with the first piece WinInet delivers, and the rest
  // of its round would wait in the layer's buffer (a second copy). The same
  // buffer given as a first part and the parts beyond it is read as the
  // worker reads ahead: filled as far as the round brings bytes. A stream
  // of messages is handed on as it comes.
  const DWORD kPart = 16384;
  if (_BodyLengthState == ZEPHTTP_BODYLEN_STREAM || room < 2 * kPart)
    return ReadUnderLock(at, room, nullptr, 0, 0, read);
  DWORD count = room / kPart - 1;
  if (count > 15) count = 15;
  const DWORD aheadRoom = room / (count + 1);
  const DWORD first = room - count * aheadRoom;
  char* ahead[15];
  for (DWORD i = 0; i < count; ++i) ahead[i] = at + first + i * aheadRoom;
  return ReadUnderLock(at, first, ahead, count, aheadRoom, read);
}

bool ZEPHttpWDriver::ReadBodyAhead(char* at, DWORD room, char* const* ahead, int count, DWORD aheadRoom, DWORD& read,
                                   int* result) {
  read = 0;
  *result = 0;
  // A stream of messages is handed on as it comes (see the worker), and
  // the direct-read mode reads its pieces itself.
  if (_DirectRead.load() || _BodyLengthState == ZEPHTTP_BODYLEN_STREAM || !_InternetInfo || !at || room == 0 ||
      count < 0 || count > 15 || (count > 0 && aheadRoom == 0))
    return false;
  *result = ReadUnderLock(at, room, ahead, static_cast<DWORD>(count), aheadRoom, read);
  return true;
}

// ---------------------------------------------------------------------------
// Dialogs, options, cancel.

int ZEPHttpWDriver::DisplayDlg(DWORD error) {
  HINTERNET request = _InternetInfo ? _InternetInfo->_HdlRequest : nullptr;
  if (error == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED && _ClientCertEntry && !_UseClientCertificate &&
      _Scheme == INTERNET_SCHEME_HTTPS) {
    // The server asks for a client certificate and the SecurityContext
    // module gives one: present it from now on and send again.
    _UseClientCertificate = 1;
    if (GetAndApplySecurityContext() == 0) {
      TraceLine("[%08u]\tZEPHttpWDriver::DisplayDlg (client certificate from SecurityContext)", ZEPHTTP_ID());
      return 0;
    }
  }
  DWORD answer = InternetErrorDlg(
      _ParentWindow, request, error,
      FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS | FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
      nullptr);
  if (answer == ERROR_SUCCESS || answer == ERROR_INTERNET_FORCE_RETRY) return 0;
  // Nobody approved: the error the dialog was shown for stands (never a
  // last error of 0, which would read as "send again").
  if (_Trace)
    _Trace->Error("ZEPHttpWDriver", __LINE__, "[%08u]\tZEPHttpDriverBase::DisplayDlg (InternetErrorDlg Error 0x%x)",
                  ZEPHTTP_ID(), static_cast<unsigned>(answer));
  return FromWinInet(error);
}

int ZEPHttpWDriver::Authenticate(const char*, int, const char*, LONGLONG) {
  if (!_InternetInfo)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpWDriver::Authenticate", "_InternetInfo == NULL", E_FAIL);
  DWORD answer = InternetErrorDlg(
      _ParentWindow, _InternetInfo->_HdlRequest, ERROR_INTERNET_INCORRECT_PASSWORD,
      FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS | FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
      nullptr);
  // Not approved is no failure: the challenge is answered as it came.
  return answer == ERROR_INTERNET_FORCE_RETRY ? 0 : static_cast<int>(answer ? answer : 1);
}

int ZEPHttpWDriver::SetOptions(int option, void* buffer, LONGLONG length) {
  const char* scope = "ZEPHttpWDriver::SetOptions";
  if (option == ZEPHTTP_OPTION_CONNECT_TYPE || option == ZEPHTTP_OPTION_HTTP_DECODING) {
    if (!buffer || length != 4) {
      if (_Trace)
        _Trace->Warning("[%08u]\tZEPHttpWDriver::SetOptions (E_INVALIDARG length for %d)", ZEPHTTP_ID(), option);
      return E_INVALIDARG;
    }
    DWORD v = 0;
    memcpy(&v, buffer, 4);
    // The session is open already: the access type is only reported.
    if (option == ZEPHTTP_OPTION_CONNECT_TYPE)
      _AccessType |= v;
    else
      _HttpDecoding = v;
    return 0;
  }
  int r = ZEPHttpDriverBase::SetOptions(option, buffer, length);
  if (r >= 0) {
    if (option == ZEPHTTP_OPTION_SECURITY) {
      _SecurityFlagsByCaller = 1;
      if ((_SecurityFlags & kIgnoreCertFlags) && _Trace)
        _Trace->Warning("[%08u]\tZEPHttpWDriver::SetOptions (caller relaxes certificate checks: 0x%x)", ZEPHTTP_ID(),
                        static_cast<unsigned>(_SecurityFlags & kIgnoreCertFlags));
    }
    return r;
  }
  (void)scope;
  return r;
}

int ZEPHttpWDriver::GetOptions(int option, void* buffer, LONGLONG* length) {
  const char* scope = "ZEPHttpWDriver::GetOptions";
  if (!length) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "E_INVALIDARG ioLen", E_INVALIDARG);
  if (option == ZEPHTTP_OPTION_CONNECT_TYPE || option == ZEPHTTP_OPTION_HTTP_DECODING) {
    if (!buffer) {
      *length = 4;
      return 0;
    }
    if (*length != 4) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "E_INVALIDARG iLen", E_INVALIDARG);
    DWORD v = option == ZEPHTTP_OPTION_CONNECT_TYPE ? _AccessType : _HttpDecoding;
    memcpy(buffer, &v, 4);
    return 0;
  }
  return ZEPHttpDriverBase::GetOptions(option, buffer, length);
}

int ZEPHttpWDriver::CloseConnection() {
  TraceLine("[%08u]\tZEPHttpWDriver::CloseConnection", ZEPHTTP_ID());
  if (!_InternetInfo) return E_FAIL;
  // Connections stay cached: only the request goes.
  if (_InternetInfo->_Mutex.TryLock() == 0) {
    CloseHandleRequest(_InternetInfo->_HdlRequest);
    _InternetInfo->_Mutex.Unlock();
    return 0;
  }
  // Another thread (the download worker) waits inside a call on the
  // request: close it under that call and wake the waiter; the owner of the
  // handle only forgets it afterwards.
  HINTERNET request = _InternetInfo->_HdlRequest;
  if (request && _AbortedRequest.load() != request) {
    _AbortedRequest.store(request);
    InternetCloseHandle(request);
    _InternetInfo->_Result.store(FromWinInet(ERROR_INTERNET_OPERATION_CANCELLED));
    SetZEPEvent(_InternetInfo->_Event);
  }
  return 0;
}

int ZEPHttpWDriver::Cancel() {
  ZEPHttpDriver::Cancel();
  if (_InternetInfo) {
    CloseConnection();
    WaitForWorkers(true, false);
    CloseHandleRequest(_InternetInfo->_HdlRequest);
    _InternetInfo->Release();
    _InternetInfo = nullptr;
  }
  ReleaseData();
  return 0;
}
