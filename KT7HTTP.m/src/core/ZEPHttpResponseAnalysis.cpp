// The response phase of the driver: reading the answer's header block,
// settling length or chunked transfer, the status-line and header analysis,
// the cookie hand-off, the Basic credentials, the URL rewriting before a
// request is opened, the user agent and the body traces.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "KT7Ascii.h"
#include "KT7WinError.h"
#include "KT7WinInet.h"
#include "QVNSysTrace.h"
#include "ZEPBwkCodePage.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpDriver.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpDriverSeamsInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPThrLibraryManager.h"

namespace {

const char kAnalyse[] = "ZEPHttpDriver::AnalyseResponse";
const HRESULT kInvalidResponse = static_cast<HRESULT>(0x80072F78u);

bool IsResendStatus(int s) { return ZEPHttpDriver::IsHttpRedirect(s) || s == 401 || s == 407; }

// Body contents go to the trace only when ZEPHttpTraceBody is "1": bodies
// carry tickets, tokens and personal data.
bool TraceBodies() {
  static const bool on = [] {
    ZEPUnicodeString v;
    return QVNGetEnvInt("ZEPHttpTraceBody", v) && v == "1";
  }();
  return on;
}

// What the Content-Length lines of a block say.
enum class LengthKind { None, Valid, Invalid };
LengthKind ContentLengthOf(const char* block, const zephttp::HeaderLines& lines, uint64_t* value) {
  LengthKind kind = LengthKind::None;
  uint64_t first = 0;
  for (int i = 0;; ++i) {
    size_t vs = 0, vl = 0;
    bool ended = false;
    if (!lines.FindKnown(zephttp::HeaderLines::kContentLength, i, &vs, &vl, &ended)) break;
    // One line may also carry a list ("5, 5") of equal values.
    const std::string_view text(block + vs, vl);
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t comma = text.find(',', pos);
      const std::string_view item =
          text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      uint64_t v = 0;
      if (!zephttp::ParseU64(item, &v)) return LengthKind::Invalid;
      if (kind == LengthKind::Valid && v != first) return LengthKind::Invalid;
      first = v;
      kind = LengthKind::Valid;
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  if (value) *value = first;
  return kind;
}

bool IsChunkedBlock(const char* block, const zephttp::HeaderLines& lines) {
  for (int i = 0;; ++i) {
    size_t vs = 0, vl = 0;
    bool ended = false;
    if (!lines.FindKnown(zephttp::HeaderLines::kTransferEncoding, i, &vs, &vl, &ended)) return false;
    if (kt7text::ListHasToken(std::string_view(block + vs, vl), "chunked")) return true;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
int ZEPHttpDriver::AfterSend(const char* url, const char* verb, int* status, int flags, char** location, char** answer,
                             LONGLONG* answerLength, int* connectionKept) {
  if (_Trace && _Trace->IsListened())
    TraceLine("[%08u]\tZEPHttpDriver::AfterSend url=<%s> verb=<%s>, httprc=<%i>, flags=<%x>", ZEPHTTP_ID(),
              zephttp::MaskUrl(url).c_str(), verb ? verb : "", status ? *status : 0, static_cast<unsigned>(flags));
  int localKept = 1, localStatus = 0;
  int* kept = connectionKept ? connectionKept : &localKept;
  if (!status) status = &localStatus;
  // The verb given is read where it is; only a missing one is made.
  std::string ownVerb;
  if (!verb) ownVerb = VerbUtf8();
  const char* const verbText = verb ? verb : ownVerb.c_str();
  const bool isHead = strcmp(verbText, "HEAD") == 0;
  int chunked = 0, bodyExpected = 1, isText = 0;

  if (_ResponseAnalysed.load()) {
    *kept = (_Request && _Request->_ConnectionClosed.load()) ? 0 : 1;
    if (IsHttpRedirect(_LastStatus) && _LastRedirectUrl && location) {
      free(*location);
      *location = strdup(_LastRedirectUrl);
    }
    *status = _LastStatus;
    chunked = _BodyLengthState == ZEPHTTP_BODYLEN_CHUNKED;
    if (_LastStatus == 204 || _LastStatus == 304 || isHead ||
        (_BodyLengthState == ZEPHTTP_BODYLEN_KNOWN && _ContentLength == 0))
      bodyExpected = 0;
    // Whether the body is text only shapes the lines that trace it: a
    // trace nobody reads does not search the header block for it (this
    // branch runs once more for every answer already analysed).
    if (_Trace && _Trace->IsListened()) {
      char* type = nullptr;
      LONGLONG tl = 0;
      if (GetResponseHeaders(&type, &tl, nullptr, HTTP_QUERY_CONTENT_TYPE, nullptr) == 0 && type &&
          strstr(type, "text/"))
        isText = 1;
      free(type);
    }
  } else {
    _ResponseAnalysed.exchange(1);
    if (location && *location) {
      free(*location);
      *location = nullptr;
    }
    char* block = nullptr;
    LONGLONG blockLength = 0;
    int r = GetResponseHeaders(&block, &blockLength, nullptr, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr);
    if (r != 0) return r;
    size_t blen = static_cast<size_t>(blockLength);
    _Downloaded = 0;
    // The lines of the block are found once, for the framing questions
    // here and the searches of AnalyseResponse.
    const zephttp::HeaderLines lines(block, blen);
    bool chunkedBlock = IsChunkedBlock(block, lines);
    uint64_t declared = 0;
    LengthKind lengthKind = ContentLengthOf(block, lines, &declared);
    if (lengthKind == LengthKind::Invalid && !chunkedBlock) {
      // A length that is not a number, does not fit or contradicts itself
      // leaves the framing of the connection unknown.
      free(block);
      if (_Request) _Request->_ConnectionClosed.exchange(1);
      CloseConnection();
      return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriver::AfterSend", "(Content-Length)", kInvalidResponse);
    }
    // From here to the end of the cookie hand-off, the lines also answer
    // the header queries made on this block (see GetResponseHeaders).
    const zephttp::HeaderLines* const outerLines = _AnswerLines;
    _AnswerLines = &lines;
    if (_BodyLengthState == ZEPHTTP_BODYLEN_NOT_ANALYSED || _BodyLengthState == ZEPHTTP_BODYLEN_ANALYSING) {
      _BodyLengthState = ZEPHTTP_BODYLEN_ANALYSING;
      if (chunkedBlock) {
        _ContentLength = 0;
        _BodyLengthState = ZEPHTTP_BODYLEN_CHUNKED;
      } else if (lengthKind == LengthKind::Valid) {
        // The number query also hands the length to the transport.
        char* number = nullptr;
        LONGLONG nl = 0;
        GetResponseHeaders(&number, &nl, nullptr, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, nullptr);
        free(number);
        _ContentLength = declared;
        _BodyLengthState = ZEPHTTP_BODYLEN_KNOWN;
      } else {
        _ContentLength = 0;
      }
    }
    LONGLONG cl = 0;
    int ar = AnalyseResponse(url, verbText, block, blockLength, nullptr, status, &cl, &chunked, kept, location,
                             &bodyExpected, &isText, flags & ~0x00010000);
    _LastStatus = *status;
    if (chunkedBlock && lengthKind != LengthKind::None) {
      // Both framings announced: chunked wins, and the connection is not
      // trusted for another answer.
      *kept = 0;
      if (_Request) _Request->_ConnectionClosed.exchange(1);
    }
    int type = GetType();
    if (type != 'Z') {
      int cookieFlags = (type == 'A' || type == 'M' || type == 'W') ? 3 : 2;
      LONGLONG index = 0;
      for (int guard = 0; guard < 1000; ++guard) {
        char* value = nullptr;
        LONGLONG vl = 0;
        LONGLONG before = index;
        if (GetResponseHeaders(&value, &vl, &index, HTTP_QUERY_SET_COOKIE, nullptr) != 0 || !value) {
          free(value);
          break;
        }
        int cr = ZEPHttpLinkSetCookie(url, value, cookieFlags);
        if (cr < 0 && _Trace)
          _Trace->Warning("[%08u]\tZEPHttpDriver::AfterSend (Set-Cookie refused 0x%x, %zd bytes)", ZEPHTTP_ID(),
                          static_cast<unsigned>(cr), static_cast<ssize_t>(vl));
        free(value);
        if (index <= before) break;
      }
    }
    _AnswerLines = outerLines;
    free(block);
    if (ar != 0) return ar;
  }
  _BodyExpected = bodyExpected;
  if (IsResendStatus(*status)) return 0;
  if (!bodyExpected || _BodyMode != 1 || !answer || _BodyToCallback) return 0;
  if (_BodyLengthState == ZEPHTTP_BODYLEN_KNOWN && ((_DownloadLimitation && _ContentLength > _DownloadLimitation) ||
                                                    _ContentLength > static_cast<ULONGLONG>(INT_MAX))) {
    if (_Request) _Request->_ConnectionClosed.exchange(1);
    CloseConnection();
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriver::AfterSend", "(Download limitation)",
                    ZEPHTTP_E_BODY_TOO_LARGE);
  }
  LONGLONG size = _BodyLengthState == ZEPHTTP_BODYLEN_KNOWN ? static_cast<LONGLONG>(_ContentLength) : 0;
  int r = GetBody(chunked | ZEPHTTP_BODY_WHOLE_ANSWER, &size, answer);
  if (r >= 0) {
    Trace(*answer, size, isText);
    if (answerLength) *answerLength = size;
  }
  return r;
}

// ---------------------------------------------------------------------------
int ZEPHttpDriver::AnalyseResponse(const char* url, const char* verb, char* block, LONGLONG blockLength,
                                   int* minorVersion, int* status, LONGLONG* contentLength, int* chunked,
                                   int* connectionKept, char** location, int* bodyExpected, int* isText, int flags) {
  TraceLine("[%08u]\tZEPHttpDriver::AnalyseResponse", ZEPHTTP_ID());
  if (!location || !status || !chunked || !contentLength || !bodyExpected || !isText)
    return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(E_INVALIDARG)", E_INVALIDARG);
  *location = nullptr;
  *status = 0;
  *chunked = 0;
  *contentLength = 0;
  *bodyExpected = 1;
  *isText = 0;
  if (!block) return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(iResponse)", E_INVALIDARG);
  size_t len = strnlen(block, static_cast<size_t>(blockLength > 0 ? blockLength : 0));
  // Header names in lower case; the status line stays as it is. The lines
  // AfterSend found in this very block tell when that changes nothing.
  if (!_AnswerLines || !_AnswerLines->Of(block, len) || !_AnswerLines->NamesFolded()) {
    // Each line to its first ':' or its end, whichever comes first.
    char* const end = block + len;
    char* nl = static_cast<char*>(memchr(block, '\n', len));
    while (nl) {
      char* const line = nl + 1;
      nl = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
      char* const lineEnd = nl ? nl : end;
      char* const colon = static_cast<char*>(memchr(line, ':', static_cast<size_t>(lineEnd - line)));
      zephttp::LowerAsciiRange(line, static_cast<size_t>((colon ? colon : lineEnd) - line));
    }
  }
  if (len < 5 || strncmp(block, "HTTP/", 5) != 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(HTTP/)", -7);
  if (len < 7 || block[6] != '.') return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(lDupResp)", -7);
  // A status is three digits: a sign, fewer or more digits make the answer
  // malformed, never a status of another value. The version's numbers are
  // one digit each around the '.' (block[6]): the major one is 0 unless
  // block[5] is a digit, and a status is only found after a digit at
  // block[7] and a space.
  const int major = block[5] >= '0' && block[5] <= '9' ? block[5] - '0' : 0;
  int code = zephttp::StatusCodeOf(block, len);
  if (major == 0 || code == 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(version|HttpRC)", -7);
  if (minorVersion) *minorVersion = block[7] - '0';
  *status = code;

  // The lines of the block, found once for the searches below: those that
  // AfterSend found in this very block, or found here (the names are in
  // lower case now; the searches ignore case anyway).
  std::optional<zephttp::HeaderLines> own;
  if (!_AnswerLines || !_AnswerLines->Of(block, len)) own.emplace(block, len);
  const zephttp::HeaderLines& lines = own ? *own : *_AnswerLines;

  int keptLocal = 1;
  int* kept = connectionKept ? connectionKept : &keptLocal;
  *kept = 1;
  for (int i = 0;; ++i) {
    size_t vs = 0, vl = 0;
    bool ended = false;
    if (!lines.FindKnown(zephttp::HeaderLines::kConnection, i, &vs, &vl, &ended)) break;
    if (kt7text::ListHasToken(std::string_view(block + vs, vl), "close")) {
      *kept = 0;
      if (_Request) _Request->_ConnectionClosed.exchange(1);
      TraceLine("[%08u]\tZEPHttpDriver::AnalyseResponse (Connection Close)", ZEPHTTP_ID());
      break;
    }
  }

  uint32_t f = static_cast<uint32_t>(flags);
  if (!(f & ZEPHTTP_FLAG_NO_AUTH) &&
      ((code == 407 && !(f & ZEPHTTP_FLAG_NO_407_ANSWER)) || (code == 401 && !(f & ZEPHTTP_FLAG_NO_401_ANSWER)))) {
    int r = Authenticate(url, code, block, static_cast<LONGLONG>(len));
    if (r < 0) return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(proxy|serveur)", r);
  }
  if (code == 204 || code == 304 || (verb && strcmp(verb, "HEAD") == 0)) *bodyExpected = 0;

  if (IsHttpRedirect(code)) {
    size_t vs = 0, vl = 0, el = 0;
    bool ended = false;
    if (!lines.FindKnown(zephttp::HeaderLines::kLocation, 0, &vs, &vl, &ended, &el))
      return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(no Location)", kInvalidResponse);
    if (!ended || el != 2) return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(no Location CRLF)", kInvalidResponse);
    std::string target(block + vs, vl);
    while (!target.empty() && (target.back() == ' ' || target.back() == '\t')) target.pop_back();
    for (unsigned char c : target)
      if (c < 0x20 || c == 0x7F) return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(Location)", kInvalidResponse);
    std::string resolved;
    if (strncasecmp(target.c_str(), "http://", 7) == 0 || strncasecmp(target.c_str(), "https://", 8) == 0) {
      resolved = target;
    } else {
      if (!url || !strstr(url, "://")) return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(no ://)", E_INVALIDARG);
      resolved = zephttp::ResolveReference(url, target);
      if (resolved.empty()) return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(no /)", E_INVALIDARG);
    }
    *location = strdup(resolved.c_str());
    if (!*location) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, kAnalyse, "(oLocation)");
    SetLastRedirectUrl(*location);
  }

  {
    size_t vs = 0, vl = 0;
    bool ended = false;
    if (lines.FindKnown(zephttp::HeaderLines::kContentType, 0, &vs, &vl, &ended) &&
        std::string_view(block + vs, vl).find("text/") != std::string_view::npos)
      *isText = 1;
  }
  bool lengthPresent = false;
  {
    size_t vs = 0, vl = 0;
    bool ended = false;
    uint64_t v = 0;
    if (lines.FindKnown(zephttp::HeaderLines::kContentLength, 0, &vs, &vl, &ended) &&
        zephttp::ParseU64(std::string_view(block + vs, vl), &v)) {
      lengthPresent = true;
      *contentLength = static_cast<LONGLONG>(v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : v);
      if (v == 0) *bodyExpected = 0;
    }
  }
  if (code < 200 || code > 599) return 0;
  size_t vs = 0, vl = 0;
  bool ended = false;
  if (lines.FindKnown(zephttp::HeaderLines::kTransferEncoding, 0, &vs, &vl, &ended)) {
    if (!ended) return ReturnHR(ZEPHTTP_ID(), _Trace, kAnalyse, "(TRANSENCODING)", -7);
    if (IsChunkedBlock(block, lines)) {
      *chunked = 1;
      *contentLength = 0;
      if (lengthPresent) *bodyExpected = !(code == 204 || code == 304 || (verb && strcmp(verb, "HEAD") == 0));
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
int ZEPHttpDriver::GetCredentials(const char* url, int status, const char* scheme, const char* realm,
                                  char** credential) {
  if (!scheme || !realm || !credential)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriver::GetCredentials", "(E_INVALIDARG)", E_INVALIDARG);
  *credential = nullptr;
  if (strcasecmp(scheme, "Basic") != 0) return -1;
  typedef int (*GetUserPwd)(const char* url, char** user, char** password);
  GetUserPwd entry =
      reinterpret_cast<GetUserPwd>(ZEPThrLibraryManager::GetFunctionAddress("ZEPSysBasicAuth", "ZEPSysGetUserPwd"));
  TraceLine("[%08u]ZEPGetEntryPoint errno: %d", ZEPHTTP_ID(), static_cast<int>(GetLastError()));
  std::string pair;
  if (entry) {
    char* user = nullptr;
    char* password = nullptr;
    int r = entry(url, &user, &password);
    if (r != 0 || !user || !password) {
      free(user);
      zephttp::WipeFree(password);
      return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriver::GetCredentials", "(Function)", E_FAIL);
    }
    pair = std::string(user) + ":" + password;
    free(user);
    zephttp::WipeFree(password);
  } else {
    // The process password only ever goes to the proxy that asked for it
    // (a 407), never to any server that sends a challenge.
    if (status != 407) return E_FAIL;
    ZEPUnicodeString value;
    if (!QVNGetEnvInt("Passwd", value)) return E_FAIL;
    char login[257] = {0};
    if (ZEPGetLoginName(login, sizeof login) < 0) login[0] = 0;
    std::string password = value.GetUTF8();
    pair = std::string(login) + ":" + password;
    memset(password.data(), 0, password.size());
  }
  std::string coded = ZEPBwkCodePage::ConvertToBase64(pair.data(), pair.size());
  memset(pair.data(), 0, pair.size());
  *credential = strdup(coded.c_str());
  memset(coded.data(), 0, coded.size());
  if (!*credential) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, "ZEPHttpDriver::GetCredentials", "credential");
  return 0;
}

// ---------------------------------------------------------------------------
int ZEPHttpDriver::PreModificationOnUrl() {
  // Read in place: nothing below sets _Url before the end.
  const std::string& given = UrlUtf8();
  if (_Trace && _Trace->IsListened())
    TraceLine("[%08u]\tZEPHttpDriver::PreModificationOnUrl url=<%s>", ZEPHTTP_ID(),
              zephttp::MaskUrl(given.c_str()).c_str());
  if (given.empty()) return E_FAIL;
  if (given.size() < 8 && given.compare(0, 4, "http") != 0) return E_FAIL;
  size_t schemeLength = (given.size() > 4 && given[4] == 's') ? 8 : 7;
  const bool hub = ZEPHttpLinkIsHubOn();
  if (!hub) {
    if (given == _UrlAsPreModified) return 0;
    if (AsPreModified(given, schemeLength)) {
      // User information is not kept beyond its request.
      if (given.find('@') == std::string::npos) _UrlAsPreModified = given;
      return 0;
    }
  }
  std::string url = given;
  if (schemeLength == 8 && hub) {
    url = "http://" + url.substr(8);
    schemeLength = 7;
    TraceLine("[%08u]\tZEPHttpDriver::PreModificationOnUrl with QVNCommunicationHub url=<%s>", ZEPHTTP_ID(),
              zephttp::MaskUrl(url.c_str()).c_str());
  } else if (schemeLength == 7 && hub) {
    AddRequestHeaders("X-QVN-HTTP: true\r\n", HTTP_ADDREQ_FLAG_REPLACE);
  }
  zephttp::UrlParts p = zephttp::SplitUrl(url);
  if (p.ok) {
    // Only the host: user information and path keep their case.
    for (size_t i = p.host; i < p.hostEnd; ++i) url[i] = kt7text::LowerAscii(url[i]);
    std::string port = p.hostEnd < p.path ? url.substr(p.hostEnd, p.path - p.hostEnd) : std::string();
    bool slashAfter = p.path < url.size() && url[p.path] == '/';
    if (slashAfter && ((schemeLength == 7 && port == ":80") || (schemeLength == 8 && port == ":443")))
      url.erase(p.hostEnd, port.size());
  }
  for (size_t at = url.find("Sidl%20Request"); at != std::string::npos; at = url.find("Sidl%20Request", at))
    url.replace(at, 14, "Sidl+Request");
  // Most URLs come out as they went in: the text the driver holds is that
  // one already, and converting it back would only copy it.
  if (url != given) _Url = url.c_str();
  return 0;
}

bool ZEPHttpDriver::AsPreModified(const std::string& url, size_t schemeLength) {
  // Whether the steps of PreModificationOnUrl (without the hub) would
  // leave the URL as it is: a host in lower case, no default port before
  // a path, no coded SIDL request name. Most URLs are, and need no copy.
  zephttp::UrlParts p = zephttp::SplitUrl(url);
  if (p.ok) {
    for (size_t i = p.host; i < p.hostEnd; ++i)
      if (kt7text::LowerAscii(url[i]) != url[i]) return false;
    bool slashAfter = p.path < url.size() && url[p.path] == '/';
    if (slashAfter && p.hostEnd < p.path) {
      const size_t n = p.path - p.hostEnd;
      if ((schemeLength == 7 && url.compare(p.hostEnd, n, ":80") == 0) ||
          (schemeLength == 8 && url.compare(p.hostEnd, n, ":443") == 0))
        return false;
    }
  }
  return url.find("Sidl%20Request") == std::string::npos;
}

// ---------------------------------------------------------------------------
int ZEPHttpDriver::ManageUserAgent(const char* text) {
  free(_UserAgent);
  _UserAgent = nullptr;
  if (!text || !*text) {
    _UserAgent = ZEPHttpLinkUserAgentCopy(static_cast<char>(GetType()), _Trace, ZEPHTTP_ID());
    if (!_UserAgent) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, "ZEPHttpDriver::ManageUerAgent", "_UserAgent");
    return 0;
  }
  size_t n = strlen(text);
  if (n == 1) return 0;
  while (n > 1 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  if (n <= 1) return 0;
  _UserAgent = zephttp::DupN(text, n);
  if (!_UserAgent) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, "ZEPHttpDriver::ManageUerAgent", "_UserAgent");
  return 0;
}

// ---------------------------------------------------------------------------
int ZEPHttpDriver::Trace(const char* data, LONGLONG length, int isText) {
  // Every line below is a trace line: a trace nobody reads has none.
  if (!_Trace || !_Trace->IsListened()) return 0;
  TraceLine("[%08u]\tZEPHttpDriver::Trace", ZEPHTTP_ID());
  if (!isText) {
    TraceLine("[%08u]\tZEPHttpDriver::Trace (RECEIVE : %zd octets)", ZEPHTTP_ID(), static_cast<ssize_t>(length));
    if (!TraceBodies() || !data || length <= 0) return 0;
    if (length <= 100) return ComputeTrace(data, 0, length);
    ComputeTrace(data, 0, 50);
    TraceLine("[%08u]\tZEPHttpDriver::Trace ....", ZEPHTTP_ID());
    return ComputeTrace(data, length - 50, length);
  }
  TraceLine("[%08u]\tZEPHttpDriver::Trace (RECEIVE: %zd)", ZEPHTTP_ID(), static_cast<ssize_t>(length));
  if (!TraceBodies() || !data || length <= 0) return 0;
  LONGLONG pos = 0;
  while (length - pos >= 512) {
    TraceLine("[%08u]\t%.511s", ZEPHTTP_ID(), data + pos);
    pos += 511;
  }
  std::string rest(data + pos, static_cast<size_t>(length - pos));
  TraceLine("[%08u]\tZEPHttpDriver::Trace (%s)", ZEPHTTP_ID(), rest.c_str());
  return 0;
}

int ZEPHttpDriver::ComputeTrace(const char* data, LONGLONG from, LONGLONG to) {
  if (!_Trace || !data || to <= from) return 0;
  std::string text;
  try {
    text.reserve(static_cast<size_t>(to - from) * 4);
  } catch (...) {
    return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, "ZEPHttpDriver::ComputeTrace", "tmpToAff");
  }
  char hex[8];
  for (LONGLONG i = from; i < to; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c <= 0x7E) {
      text += static_cast<char>(c);
    } else {
      snprintf(hex, sizeof hex, "[%02X]", c);
      text += hex;
    }
  }
  TraceLine("[%08u]\tZEPHttpDriver::ComputeTrace (%s)", ZEPHTTP_ID(), text.c_str());
  return 0;
}
