/*
 * Carries an HTTP request from a verb call to its answer, following redirects and 401 or 407
 * challenges by sending again. The verbs end in HttpSendDataEx, which stores verb and URL, copies
 * the header table on the first pass and either hands the request to a callback worker or runs
 * SendPass. SendPass opens, sends and analyses the request and, to resend, calls HttpSendDataEx
 * again with _ResendCount raised. Whatever starts a new request must therefore reset that count
 * first. Download and DownloadEx read the body through GetBody; the transport steps here are only
 * defaults for a concrete driver.
 */
#include "ZEPHttpDriver.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "KT7Ascii.h"
#include "KT7NeverDestroyed.h"
#include "KT7WinInet.h"
#include "QVNBwkBlockCache.h"
#include "QVNBwkDataQueue.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "QVNSysNetworkQuery.h"
#include "QVNSysTrace.h"
#include "ZEPBwkSystem.h"
#include "ZEPEvent.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpDriverSeamsInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPMutex.h"
#include "ZEPSysHttpStreamer.h"
#include "ZEPThreadHttpDownload.h"

ZEPHttpRequestId ZEPHttpDriver::_DriverID{0};
char* ZEPHttpDriver::_Credential = nullptr;
char* ZEPHttpDriver::_ProxyCredential = nullptr;

namespace zephttp {
// The driver whose callback worker runs on this thread, null by default. HttpSendDataEx compares
// it with itself, so a request already on its own worker runs the pass there instead of being
// handed over again.
thread_local ZEPHttpDriver* t_callbackWorkerDriver = nullptr;
// Records can be queued while their wake-up is held back. A thread about to block on the network
// has to wake the consumer first, or queued records would sit unread until the network moves
// again.
thread_local QVNBwkDataQueue* t_batchingQueue = nullptr;
bool NetworkWaitHoldsRecords() { return t_batchingQueue && t_batchingQueue->HoldsWakeUp(); }
void WakeBeforeNetworkWait() {
  if (t_batchingQueue) t_batchingQueue->WakeConsumer();
}
}  // namespace zephttp

using zephttp::SaturatedLength;

namespace {

const char kScope[] = "ZEPHttpDriver::InternalHttpSendDataEx";

// Built once and never freed: drivers may die on worker threads while the
// process ends.
ZEPMutex& DriverMutex() {
  static kt7text::NeverDestroyed<ZEPMutex> m(0, 1, 0);
  return *m;
}

// Timeouts set by QVNSysTO for drivers built later. Zero means not set and leaves the
// constructor's value in place.
std::atomic<DWORD> g_toConnect{0}, g_toSend{0}, g_toReceive{0};

// ERROR_HTTP_INVALID_HEADER: header text that cannot go into a request.
const HRESULT kInvalidHeader = static_cast<HRESULT>(0x80072F79u);

// A character of a header name (a token).
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up stay
  // above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of the list, so c == 0 needs its own test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// ZEPHttpGlobalConnectTimeout: set or not, and its atoi value.
struct GlobalConnect {
  // Tells a variable that is present with value 0 from a missing one: the constructor applies the
  // 0 when this is true.
  bool set = false;
  DWORD value = 0;
};
const GlobalConnect& GlobalConnectTimeout() {
  // Read when the first driver is built and then kept, so a later change of the variable has no
  // effect. Text that does not begin with a number counts as 0, as atoi gives 0 for it.
  static const GlobalConnect g = [] {
    GlobalConnect r;
    ZEPUnicodeString v;
    if (QVNGetEnvInt("ZEPHttpGlobalConnectTimeout", v)) {
      r.set = true;
      r.value = static_cast<DWORD>(atoi(v.GetUTF8().c_str()));
    }
    return r;
  }();
  return g;
}

// Null makes SendPass add no Content-Type line; an unknown format goes out as text/plain.
const char* ContentTypeLine(int format) {
  switch (format) {
    case 0:
      return "Content-Type: application/x-www-form-urlencoded\r\n";
    case 1:
      return "Content-Type: text/HTML\r\n";
    case 2:
      return "Content-Type: text/plain\r\n";
    case 3:
      return "Content-Type: text/xml\r\n";
    case 4:
      return "Content-Type: text/xml;charset=utf-8\r\n";
    case 5:
      return "Content-Type: application/octetstream\r\n";
    case 6:
    case 7:
      return nullptr;
    default:
      return "Content-Type: text/plain\r\n";
  }
}

// 304 and other 3xx codes outside IsHttpRedirect's list are not resent. 401 and 407 are, to the
// same URL when no location came with them, so that the transport can answer the challenge.
bool IsResendStatus(int status) { return ZEPHttpDriver::IsHttpRedirect(status) || status == 401 || status == 407; }

// The same UTF-16 text. The driver asks this of its URL and verb several
// times a request; u16string's own comparison walks them a unit at a time,
// a memcmp takes a few wide steps.
bool SameText(const ZEPUnicodeString& a, const ZEPUnicodeString& b) {
  const std::u16string& x = a.str();
  const std::u16string& y = b.str();
  // Sizes are compared first, so memcmp stays inside both texts; it counts bytes, hence the
  // factor.
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(char16_t)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
ZEPHttpRequest::ZEPHttpRequest() : _ConnectionClosed(0) {}
ZEPHttpRequest::~ZEPHttpRequest() = default;

void QVNSysTO(DWORD connect, DWORD send, DWORD receive) {
  g_toConnect = connect;
  g_toSend = send;
  g_toReceive = receive;
}

// ---------------------------------------------------------------------------
ZEPHttpDriver::ZEPHttpDriver()
    : _Busy(0),
      _CallbackRequest(0),
      _DirectRead(0),
      _BodyEnd(0),
      _ResponseAnalysed(0),
      _KeepErrorBody(0),
      _ReceiveTimeout(36000000),
      _SendTimeout(36000000),
      _ConnectTimeout(9500),
      _BodyMode(1),
      _BodyLengthState(ZEPHTTP_BODYLEN_NOT_ANALYSED),
      _Resent(0),
      _UrlEncodeMode(0x80000007u),
      _UploadLimitation(0),
      _DownloadLimitation(0),
      _ContentLength(0),
      _Downloaded(0),
      _UserAgent(nullptr),
      _LastRedirectUrl(nullptr),
      _VerbLevel(0),
      _Flags(0),
      _Format(ZEPHTTP_FORMAT_NO_BODY),
      _UserName(nullptr),
      _Password(nullptr),
      _ProxyUserName(nullptr),
      _ProxyPassword(nullptr),
      _CallBackAutoDelete(0),
      _Trace(nullptr),
      _CallBack(nullptr),
      _PerfCallBack(nullptr),
      _PieceLength(0),
      _PieceData(nullptr),
      _ResendCount(0),
      _ReleaseEvent(nullptr),
      _LastStatus(0),
      _Request(nullptr),
      _Headers(new ZEPHttpHeaderTable),
      _BodyExpected(0),
      _CallerHeaders(new ZEPHttpHeaderTable),
      _Streamer(nullptr),
      _BodyToCallback(0),
      _CredentialOrigin(nullptr),
      _Resending(0) {
  {
    ZEPMutexLocker lock(DriverMutex());
    GetHttpTrace(&_Trace);
    _ReleaseEvent = CreateZEPEvent(1);
  }
  // Later assignments win: the built-in 9500, then a non-zero QVNSysTO value, then the environment
  // variable, even when that is 0. After QVNSysTO(5000, 0, 0) and a variable of "2000", the
  // connect timeout is 2000 and the other two keep 36000000.
  if (DWORD c = g_toConnect.load()) _ConnectTimeout = c;
  const GlobalConnect& g = GlobalConnectTimeout();
  if (g.set) _ConnectTimeout = g.value;
  if (DWORD s = g_toSend.load()) _SendTimeout = s;
  if (DWORD r = g_toReceive.load()) _ReceiveTimeout = r;
}

// User names and passwords go through WipeFree instead of free. The callback, performance and
// request objects are released rather than deleted, as other holders may still have references to
// them.
ZEPHttpDriver::~ZEPHttpDriver() {
  if (_Trace) QVNSysTraceDestroy__(_Trace);
  _ReceiveTimeout = _SendTimeout = _ConnectTimeout = 0;
  _Busy = 0;
  _CallbackRequest = 0;
  free(_UserAgent);
  free(_LastRedirectUrl);
  free(_CredentialOrigin);
  zephttp::WipeFree(_UserName);
  zephttp::WipeFree(_Password);
  zephttp::WipeFree(_ProxyUserName);
  zephttp::WipeFree(_ProxyPassword);
  FreeCurrentPiece();
  if (_CallBack) _CallBack->Release();
  if (_PerfCallBack) _PerfCallBack->Release();
  if (_Request) _Request->Release();
  DeleteZEPEvent(_ReleaseEvent);
  delete _Headers;
  delete _CallerHeaders;
}

#if !defined(__GNUC__) || defined(__clang__)
void ZEPHttpDriver::TraceLine(const char* format, ...) {
  // Dozens of lines a request: one nobody reads costs no argument list.
  if (!_Trace || !_Trace->IsListened()) return;
  va_list args;
  va_start(args, format);
  _Trace->InfoV(format, args);
  va_end(args);
}
#endif

// Unlike TraceLine this does not test _Trace, so the caller must have made sure it is not null.
void ZEPHttpDriver::WriteTraceLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  _Trace->InfoV(format, args);
  va_end(args);
}

void ZEPHttpDriver::SetFromUtf8(ZEPUnicodeString& field, Utf8Origin& origin, const char* text) {
  if (!text) text = "";
  // The same text gives the same value: the one made from it last time is
  // copied back (into the room the field kept when it was emptied at the
  // end of the request before) instead of converting the text again.
  if (origin.valid && origin.text == text) {
    // The field is compared too, because InitHeaders may have emptied it since origin.made was
    // built.
    if (!SameText(origin.made, field)) field = origin.made;
    return;
  }
  field = text;
  origin.text = text;
  origin.made = field;
  origin.valid = true;
  // Noted for VerbUtf8, which may hand the kept bytes back only when they are plain ASCII.
  origin.ascii = true;
  for (unsigned char c : origin.text)
    if (c >= 0x80) origin.ascii = false;
}

// The kept source text is used only while _Verb still equals the value made from it. It must also
// be ASCII: malformed UTF-8 bytes need not survive the way through UTF-16, so the kept text could
// differ from what GetUTF8 returns.
std::string ZEPHttpDriver::VerbUtf8() const {
  if (_VerbOrigin.valid && _VerbOrigin.ascii && SameText(_VerbOrigin.made, _Verb)) return _VerbOrigin.text;
  return _Verb.GetUTF8();
}

// Refills a cache inside a const method, so two threads must not call it on one driver at once.
// The reference shows the new text once a call after a URL change has rebuilt the cache; copy it
// to keep the old one.
const std::string& ZEPHttpDriver::UrlUtf8() const {
  // Compared as UTF-16 (a few dozen bytes) rather than converted again.
  if (!_UrlUtf8Made || !SameText(_UrlUtf8Of, _Url)) {
    _UrlUtf8 = _Url.GetUTF8();
    _UrlUtf8Of = _Url;
    _UrlUtf8Made = true;
  }
  return _UrlUtf8;
}

ZEPUnicodeString ZEPHttpDriver::MaskedUrl(const char* url) const { return ZEPUnicodeString(zephttp::MaskUrl(url)); }

void ZEPHttpDriver::FreeCurrentPiece() {
  // Most pieces are the download worker's record blocks: they go back to
  // the workers (any other block is freed).
  ZEPHttpRecordBlocks()->Give(_PieceData);
  // Cleared so that a second call, such as the destructor's, does not give the same block back
  // twice.
  _PieceData = nullptr;
  _PieceLength = 0;
}

void ZEPHttpDriver::ClearHeaderTable() { _Headers->entries.clear(); }

bool ZEPHttpDriver::HeaderTableHas(const char* name) const { return _Headers->Find(name) != nullptr; }

// Without a recorded origin every URL passes, even null. With one, only a URL of the same origin
// does, and null is refused.
bool ZEPHttpDriver::CredentialsMayGoTo(const char* url) const {
  if (!_CredentialOrigin) return true;
  return url && zephttp::SameOrigin(_CredentialOrigin, url);
}

// ---------------------------------------------------------------------------
// Verbs.

int ZEPHttpDriver::Get(const char* url, int flags, char** answer, int* answerLength, int* connectionKept) {
  // ZEPHTTP_FORMAT_NO_BODY has to go with a null body and length 0; SendPass answers E_INVALIDARG
  // otherwise.
  return HttpSendData("GET", url, flags, nullptr, 0, ZEPHTTP_FORMAT_NO_BODY, connectionKept, answer, answerLength,
                      nullptr);
}

// Turns the Content-Length of a HEAD answer into a stat record. The record is zeroed before
// sending, so after a failure it holds zeros and no old values.
int ZEPHttpDriver::Head(const char* url, int flags, struct stat64* st) {
  if (!url || !st) return E_INVALIDARG;
  // The pointer value 1 is a marker, not an address: the caller wants only the result, and nothing
  // may be written through it.
  bool wanted = st != reinterpret_cast<struct stat64*>(1);
  if (wanted) memset(st, 0, sizeof(*st));
  // Head calls HttpSendDataEx directly, so HttpSendData does not do this for it. A count left by
  // an earlier request would make the driver go on with that request's header copy.
  _ResendCount = 0;
  // Handed to a callback worker, the answer reaches the callback object.
  bool handed = _CallBack && _CallBack->IsAsynchronous();
  int r = HttpSendDataEx("HEAD", url, flags, nullptr, nullptr, 0, ZEPHTTP_FORMAT_NO_BODY, nullptr, nullptr, nullptr,
                         nullptr);
  // After a hand-over the 0 only says that the worker was started; there is no answer yet whose
  // headers could be read.
  if (r != 0 || handed) return r;
  char* text = nullptr;
  LONGLONG len = 0;
  int q = GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_CONTENT_LENGTH, nullptr);
  uint64_t size = 0;
  // A missing or unreadable Content-Length makes the call fail with E_FAIL although the request
  // itself succeeded, as with a chunked answer that announces no length.
  bool ok = q == 0 && text && zephttp::ParseU64(std::string(text, static_cast<size_t>(len)), &size);
  free(text);
  if (!ok) return E_FAIL;
  if (wanted) {
    // A length of 0 is reported through a different st_mode, with st_size left at 0.
    if (size) {
      st->st_size = static_cast<off64_t>(size);
      st->st_mode = 0x8180;
    } else {
      st->st_mode = 0x4180;
    }
  }
  return 0;
}

int ZEPHttpDriver::Options(const char* url, int flags) {
  if (!url) return E_INVALIDARG;
  _ResendCount = 0;
  return HttpSendDataEx("OPTIONS", url, flags, nullptr, nullptr, 0, ZEPHTTP_FORMAT_NO_BODY, nullptr, nullptr, nullptr,
                        nullptr);
}

int ZEPHttpDriver::Delete(const char* url, int flags, char** answer, int* answerLength, int* connectionKept) {
  return HttpSendData("DELETE", url, flags, nullptr, 0, ZEPHTTP_FORMAT_NO_BODY, connectionKept, answer, answerLength,
                      nullptr);
}

int ZEPHttpDriver::Link(const char* url, int flags, char** answer, int* answerLength, int* connectionKept) {
  return HttpSendData("LINK", url, flags, nullptr, 0, ZEPHTTP_FORMAT_NO_BODY, connectionKept, answer, answerLength,
                      nullptr);
}

// Mode 0 takes a start and a count: offset 100 and length 50 ask for "bytes=100-149". In mode 2
// `length` is the last position instead: 100 and 500 ask for "bytes=100-500". Mode 2 with offset 0
// and length 500 sends "bytes=-500", which HTTP reads as the last 500 bytes. Other modes are
// refused before anything is sent.
int ZEPHttpDriver::GetSegment(const char* url, int flags, int mode, long offset, LONGLONG length, char** answer,
                              int* answerLength, int* connectionKept) {
  char headers[2048];
  const char* ranges = "Accept-Ranges: bytes\r\n";
  if (mode == 0) {
    snprintf(headers, sizeof headers, "%s%s%ld-%zd%s", ranges, "Range: bytes=", offset,
             static_cast<ssize_t>(offset + length - 1), "\r\n");
  } else if (mode == 2 && offset != 0) {
    snprintf(headers, sizeof headers, "%s%s%ld-%zd%s", ranges, "Range: bytes=", offset, static_cast<ssize_t>(length),
             "\r\n");
  } else if (mode == 2) {
    snprintf(headers, sizeof headers, "%s%s-%zd%s", ranges, "Range: bytes=", static_cast<ssize_t>(length), "\r\n");
  } else {
    return E_INVALIDARG;
  }
  _ResendCount = 0;
  LONGLONG len = 0;
  int r = HttpSendDataEx("GET", url, flags, headers, nullptr, 0, ZEPHTTP_FORMAT_NO_BODY, connectionKept, answer, &len,
                         nullptr);
  if (answerLength) *answerLength = SaturatedLength(len);
  return r;
}

// The streamer supplies the body, so body and length stay empty. SendPass rewinds it before a
// resend, so it must be able to start over.
int ZEPHttpDriver::Post(const char* url, int flags, int format, ZEPSysHttpStreamer* streamer, int* connectionKept,
                        char** answer, int* answerLength) {
  return HttpSendData("POST", url, flags, nullptr, 0, format, connectionKept, answer, answerLength, streamer);
}

int ZEPHttpDriver::Post(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
                        char** answer, int* answerLength) {
  return HttpSendData("POST", url, flags, body, length, format, connectionKept, answer, answerLength, nullptr);
}

int ZEPHttpDriver::Put(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
                       char** answer, int* answerLength) {
  return HttpSendData("PUT", url, flags, body, length, format, connectionKept, answer, answerLength, nullptr);
}

int ZEPHttpDriver::Patch(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
                         char** answer, int* answerLength) {
  return HttpSendData("PATCH", url, flags, body, length, format, connectionKept, answer, answerLength, nullptr);
}

// ---------------------------------------------------------------------------
// Default slots.

int ZEPHttpDriver::SendRequestAsync(int) { return E_NOTIMPL; }
int ZEPHttpDriver::FinalizeRequest() { return E_NOTIMPL; }
const char* ZEPHttpDriver::GetLastRedirectUrl() { return _LastRedirectUrl; }

int ZEPHttpDriver::SetLastRedirectUrl(const char* url) {
  // Every request sets the URL it opens: mostly the one kept already.
  if (url && _LastRedirectUrl && strcmp(url, _LastRedirectUrl) == 0) return 0;
  // Copied before the old text is freed, because `url` may point into the kept text, which
  // GetLastRedirectUrl hands out. Null clears it.
  char* copy = url ? strdup(url) : nullptr;
  free(_LastRedirectUrl);
  _LastRedirectUrl = copy;
  return 0;
}

// Works through StopThreads alone, whose default does nothing; a driver with workers has to supply
// its own for a cancel to stop them.
int ZEPHttpDriver::Cancel() {
  TraceLine("[%08u]\tZEPHttpDriver::Cancel", ZEPHTTP_ID());
  StopThreads();
  return 0;
}

// The thread slots answer 0, not E_NOTIMPL, so a driver without workers still gets through:
// HttpSendDataEx returns a negative StartCBThread result to its caller, and SendPass calls
// StartThreads at the end of a pass.
int ZEPHttpDriver::GetThreads() { return 0; }
int ZEPHttpDriver::StartDLThread(bool, long) { return 0; }
int ZEPHttpDriver::StartCBThread(bool, long) { return 0; }
int ZEPHttpDriver::StartThreads(bool, long) { return 0; }
int ZEPHttpDriver::StopThreads() { return 0; }
int ZEPHttpDriver::ReleaseFromClient() { return E_NOTIMPL; }
int ZEPHttpDriver::AddHeaders(const char*, unsigned int, LONGLONG*, char**) { return 0; }
int ZEPHttpDriver::CloseConnection() { return E_NOTIMPL; }
int ZEPHttpDriver::QVInternetQueryDataAvailable(DWORD&) { return E_NOTIMPL; }
int ZEPHttpDriver::QVInternetReadFile(ULONGLONG*, char**, DWORD, DWORD&) { return E_NOTIMPL; }
int ZEPHttpDriver::GetBody(int, LONGLONG*, char**) { return E_NOTIMPL; }

// Fetches the body in a single GetBody call. On the way in *size carries the announced length, or
// 0 when it is unknown. A chunked answer has no usable Content-Length, so that header is not even
// asked for.
int ZEPHttpDriver::Download(LONGLONG* size, char** body) {
  if (!size || !body) return E_INVALIDARG;
  int chunked = 0;
  char* text = nullptr;
  LONGLONG len = 0;
  if (GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_TRANSFER_ENCODING, nullptr) == 0 && text &&
      kt7text::ListHasToken(std::string_view(text, static_cast<size_t>(len)), "chunked"))
    chunked = 1;
  free(text);
  *size = 0;
  if (!chunked) {
    char* number = nullptr;
    len = 0;
    // With HTTP_QUERY_FLAG_NUMBER the reply is a four-byte binary number and not text, which is
    // why the length must be exactly 4 before it is copied.
    if (GetResponseHeaders(&number, &len, nullptr, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, nullptr) == 0 &&
        number && len == 4) {
      // A length of 3000000000 shows up as a negative int32_t; the cast through uint32_t brings
      // the positive value back before it is widened.
      int32_t v = 0;
      memcpy(&v, number, 4);
      *size = static_cast<uint32_t>(v);
    }
    free(number);
  }
  return GetBody(chunked, size, body);
}

// Fetches the next piece of the body, or all of it without ZEPHTTP_BODY_ONE_PIECE. The caller
// repeats the call until *end is 1. *end is also read on entry, so it must be set to something
// other than 1 before the first call, and a call after the end gets E_INVALIDARG.
int ZEPHttpDriver::DownloadEx(int flags, LONGLONG* size, char** body, int* end) {
  TraceLine("[%08u]\tZEPHttpDriver::DownloadEx", ZEPHTTP_ID());
  if (!size || !body || !end || *end == 1)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriver::DownloadEx", "E_INVALIDARG", E_INVALIDARG);
  *size = 0;
  *end = 0;
  int r;
  if (_BodyLengthState != ZEPHTTP_BODYLEN_CHUNKED && _BodyLengthState != ZEPHTTP_BODYLEN_STREAM) {
    r = GetBody(flags, size, body);
    if (r >= 0) _Downloaded += static_cast<ULONGLONG>(*size);
    if (flags & ZEPHTTP_BODY_ONE_PIECE) {
      // With 100 bytes announced, pieces of 60 and 50 make 110: the transfer is cancelled and the
      // overrun reported. Pieces of 60 and 40 meet the length exactly and end the body normally,
      // without a further empty read.
      if (r >= 0 && _BodyLengthState == ZEPHTTP_BODYLEN_KNOWN && _Downloaded > _ContentLength) {
        Cancel();
        *end = 1;
        r = ZEPHTTP_E_BODY_OVERRUN;
      } else if (r >= 0 && _BodyLengthState == ZEPHTTP_BODYLEN_KNOWN && _Downloaded == _ContentLength) {
        *end = 1;
      } else if (r >= 0 && *size == 0) {
        // An empty piece before the announced length is a cut body.
        *end = 1;
        // Only a known length can prove the cut; in the other states an empty piece is the regular
        // end. The connection is closed because part of this answer is still outstanding on it.
        if (_BodyLengthState == ZEPHTTP_BODYLEN_KNOWN) {
          r = -4;
          CloseConnection();
        }
      }
    } else if (r >= 0) {
      *end = 1;
    }
  } else {
    // Here no length tells where the body stops, so only an empty piece ends it: a body of three
    // pieces takes four calls. _Downloaded is not counted in this branch.
    r = GetBody(flags | ZEPHTTP_BODY_CHUNKED, size, body);
    if (r >= 0 && *size == 0) *end = 1;
  }
  if (*end == 1) {
    // Reported once the body has ended, which includes the overrun and the cut body.
    if (_PerfCallBack) _PerfCallBack->RequestEnded(_Time.GetStoredTime(), 0, 0);
    if ((flags & ZEPHTTP_BODY_ONE_PIECE) && _BodyLengthState != ZEPHTTP_BODYLEN_STREAM && _Request &&
        _Request->_ConnectionClosed.load())
      CloseConnection();
  }
  TraceLine("[%08u]\tZEPHttpDriver::DownloadEx (Error 0x%x)", ZEPHTTP_ID(), static_cast<unsigned>(r));
  return r;
}

// ---------------------------------------------------------------------------
// Request-header table.

int ZEPHttpDriver::NewAddHeaders(const ZEPUnicodeString& lines, unsigned int modifier) {
  if (lines.IsEmpty()) return 0;
  if (modifier != HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON && modifier != HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA &&
      modifier != HTTP_ADDREQ_FLAG_REPLACE)
    return static_cast<int>(0x80072EE9u);
  // Refused here because AddHeaderText tests values only for CR and LF.
  for (WCHAR u : lines.str())
    if (u == 0) return E_INVALIDARG;
  const std::string text = lines.GetUTF8();
  return AddHeaderText(text.data(), text.size(), modifier);
}

// Adds CRLF-separated header lines to the table. Returns 0, 0x80072EE9 for an unknown modifier,
// E_INVALIDARG for a lone CR or LF inside a line, and kInvalidHeader for a malformed line or a
// conflicting Host.
int ZEPHttpDriver::AddHeaderText(const char* data, size_t size, unsigned int modifier) {
  if (size == 0) return 0;
  if (modifier != HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON && modifier != HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA &&
      modifier != HTTP_ADDREQ_FLAG_REPLACE)
    return static_cast<int>(0x80072EE9u);
  const std::string_view text(data, size);
  // Parse everything first: a refused line leaves the table unchanged. The
  // block must stay header lines of one request: an empty line inside it
  // would end the header and start text of its own on the wire (a second
  // request), and a line without a name and colon, a name that is not one
  // token, or a second Host would make the request malformed.
  std::vector<std::pair<std::string, std::string>> parsed;
  size_t pos = 0;
  bool emptyLineSeen = false;
  bool hostSeen = false;
  // Blanks and tabs alone give an empty view; without that test the end position would be computed
  // from npos.
  auto strip = [](std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::string_view();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
  };
  // Position size is still visited and size + 1 stops the loop. "A: 1\r\n" has 6 characters: the
  // first round moves pos to 6, the second sees an empty last line and moves it to 7.
  while (pos <= text.size()) {
    size_t eol = text.find("\r\n", pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() + 1 : eol + 2;
    if (line.empty()) {
      // Empty lines before the first header are skipped, and those at the end do no harm. The flag
      // leads to a refusal only when another non-empty line follows.
      emptyLineSeen = !parsed.empty();
      continue;
    }
    if (emptyLineSeen) return kInvalidHeader;
    // A lone CR or LF would split the line on the wire.
    // (A plain scan: find_first_of would call memchr once per byte.)
    for (char c : line)
      if (c == '\r' || c == '\n') return E_INVALIDARG;
    // The first colon divides the line, so "Host: a:80" gives the name "Host" and the value
    // "a:80".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return kInvalidHeader;
    std::string_view name = strip(line.substr(0, colon));
    std::string_view value = strip(line.substr(colon + 1));
    if (name.empty()) return kInvalidHeader;
    for (unsigned char c : name)
      if (!IsTokenChar(c)) return kInvalidHeader;
    parsed.emplace_back(std::string(name), std::string(value));
    if (kt7text::EqualsNoCaseAscii(parsed.back().first, "Host")) {
      // One Host per block; one already in the table is only replaced, or
      // given again as it stands (a resend adds the caller's lines anew).
      if (hostSeen) return kInvalidHeader;
      hostSeen = true;
      const std::string* present = _Headers->FindNoCase("Host");
      if (present && modifier != HTTP_ADDREQ_FLAG_REPLACE && *present != parsed.back().second) return kInvalidHeader;
    }
  }
  // Room for a request's usual few lines at once: a driver made for a
  // single request otherwise grows its table line by line, moving every
  // line already in it each time.
  if (_Headers->entries.capacity() < 8) _Headers->entries.reserve(8);
  for (auto& [name, value] : parsed) {
    // Looked up afresh for each line: an earlier line of this block may have added the same name,
    // and emplace_back may have moved the entries, which makes old pointers invalid.
    std::string* present = _Headers->Find(name);
    // The parse above has already made sure that a Host in the table has the same value. It is
    // skipped because joining would send the host name twice in one line.
    if (kt7text::EqualsNoCaseAscii(name, "Host") && modifier != HTTP_ADDREQ_FLAG_REPLACE &&
        _Headers->FindNoCase("Host"))
      continue;
    // With "a" in the table and "b" given for the same name, replacing leaves "b", the comma
    // modifier makes "a, b" and the semicolon modifier "a; b". A new name is simply appended.
    if (modifier == HTTP_ADDREQ_FLAG_REPLACE) {
      if (present)
        *present = std::move(value);
      else
        _Headers->entries.emplace_back(std::move(name), std::move(value));
    } else if (present) {
      *present += modifier == HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA ? ", " : "; ";
      *present += value;
    } else {
      _Headers->entries.emplace_back(std::move(name), std::move(value));
    }
  }
  return 0;
}

// Resets the fields of one request. Once HttpSendDataEx has set _VerbLevel, the header table is
// left alone here, and SendPass empties it itself when a pass has run to its end.
int ZEPHttpDriver::InitHeaders() {
  _Verb.Empty();
  _Url.Empty();
  _Flags = 0;
  _Format = ZEPHTTP_FORMAT_NO_BODY;
  _CallbackRequest = 0;
  _BodyMode = 1;
  if (!_VerbLevel) ClearHeaderTable();
  return 0;
}

// ---------------------------------------------------------------------------
// Offline check and release event.

bool ZEPHttpDriver::IsOffline() {
  // During process exit the answer is true. With the network found down it is false, even with the
  // "offline" argument. Otherwise, also when the network query fails, the argument decides.
  TraceLine("[%08u]\tZEPHttpDriver::IsOffline", ZEPHTTP_ID());
  if (ZEPHttpLinkIsInExit()) {
    if (_Trace)
      _Trace->Error("ZEPHttpDriver", __LINE__, "[%08u]\tZEPHttpDriver::IsOffline NO HTTP IN EXIT", ZEPHTTP_ID());
    return true;
  }
  // Without the "offline" argument the answer is false whatever the
  // network state, which then only shows in the trace: the query (a walk
  // of the interfaces) is made only when its answer can be seen.
  const bool offlineArg = QVNBwkGetArg("offline") == 0;
  bool connected = false;
  if ((offlineArg || (_Trace && _Trace->IsListened())) && QVNSysIsNetworkConnected(connected) == 0 && !connected) {
    // Loopback services (the local launcher, the hub) stay reachable.
    if (_Trace)
      _Trace->Error("ZEPHttpDriver", __LINE__, "[%08u]\tZEPHttpDriver::IsOffline NO HTTP WITH NO NETWORK",
                    ZEPHTTP_ID());
    return false;
  }
  bool offline = offlineArg;
  TraceLine("[%08u]\tZEPHttpDriver::IsOffline WorkOffline=<%s>", ZEPHTTP_ID(), offline ? "true" : "false");
  return offline;
}

int ZEPHttpDriver::SetRelease() {
  if (_ReleaseEvent) SetZEPEvent(_ReleaseEvent);
  return 0;
}

int ZEPHttpDriver::ResetWait() {
  if (_ReleaseEvent) ResetZEPEvent(_ReleaseEvent);
  return 0;
}

// Waits only while _Busy is set, so a busy driver needs a SetRelease call to let the waiter go.
// The event is reset afterwards in either case, so that an old signal cannot end the next wait at
// once.
int ZEPHttpDriver::WaitForRelease() {
  if (_Busy.load() && _ReleaseEvent) WaitForSingleEvent(_ReleaseEvent, -1);
  if (_ReleaseEvent) ResetZEPEvent(_ReleaseEvent);
  return 0;
}

// Only the codes that send the client to another URL count; 300 and 304 do not.
bool ZEPHttpDriver::IsHttpRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool ZEPHttpDriver::IsHttpRedirectSameMethod(int status) { return status == 303 || status == 307 || status == 308; }

// ---------------------------------------------------------------------------
// The life cycle.

int ZEPHttpDriver::HttpSendData(const char* verb, const char* url, int flags, const char* body, LONGLONG length,
                                int format, int* connectionKept, char** answer, int* answerLength,
                                ZEPSysHttpStreamer* streamer) {
  _ResendCount = 0;
  // The pass counts in 64 bits while callers of this form get an int, so the length goes through
  // SaturatedLength rather than a plain cast.
  LONGLONG len = 0;
  int r = HttpSendDataEx(verb, url, flags, nullptr, body, length, format, connectionKept, answer, &len, streamer);
  if (answerLength) *answerLength = SaturatedLength(len);
  return r;
}

int ZEPHttpDriver::HttpSendDataEx(const char* verb, const char* url, int flags, const char* extraHeaders,
                                  const char* body, LONGLONG length, int format, int* connectionKept, char** answer,
                                  LONGLONG* answerLength, ZEPSysHttpStreamer* streamer) {
  // The caller's texts may belong to this driver, for example the pointer from GetLastRedirectUrl.
  // SendPass can free that text by storing a new location while verb and URL are still needed.
  std::string verbCopy = verb ? verb : "";
  std::string urlCopy = url ? url : "";
  SetFromUtf8(_Verb, _VerbOrigin, verbCopy.c_str());
  SetFromUtf8(_Url, _UrlOrigin, urlCopy.c_str());
  _Flags = static_cast<uint32_t>(flags);
  _Format = format;
  _VerbLevel = 1;
  // The caller's own headers, restored at every resend so that the lines a
  // pass adds (extra lines, cookies, credentials) are not added twice.
  if (_ResendCount == 0) *_CallerHeaders = *_Headers;
  bool onOwnWorker = zephttp::t_callbackWorkerDriver == this;
  if (_CallBack && !onOwnWorker && _CallBack->IsAsynchronous()) {
    // Verb, URL, flags, format and streamer stay in fields for the worker. Only the streamer's
    // pointer is kept, so the object must outlive this call.
    _Streamer = streamer;
    GetThreads();
    _BodyEnd = 0;
    _CallbackRequest = 1;
    _KeepErrorBody = 1;
    // Started last, because the worker may run at once and has to find the fields above already
    // set. A result of 0 means only that it was started.
    int r = StartCBThread(true, 0);
    return r < 0 ? r : 0;
  }
  // The copies above live through the pass: no second copy of them.
  int r = SendPass(verbCopy.c_str(), url ? urlCopy.c_str() : nullptr, flags, extraHeaders, body, length, format,
                   connectionKept, answer, answerLength, streamer);
  // Runs after failed passes as well, so verb, URL and flags do not leak into the next request.
  InitHeaders();
  return r;
}

// The same pass without HttpSendDataEx's other work: it neither copies the caller's headers nor
// hands over to a worker, and it does not call InitHeaders afterwards.
int ZEPHttpDriver::InternalHttpSendDataEx(const char* verbIn, const char* urlIn, int flags, const char* extraHeaders,
                                          const char* body, LONGLONG length, int format, int* connectionKept,
                                          char** answer, LONGLONG* answerLength, ZEPSysHttpStreamer* streamer) {
  // Own copies: the driver's URL and verb fields change during the pass.
  std::string verbText = verbIn ? verbIn : "";
  std::string urlText = urlIn ? urlIn : "";
  return SendPass(verbIn ? verbText.c_str() : nullptr, urlIn ? urlText.c_str() : nullptr, flags, extraHeaders, body,
                  length, format, connectionKept, answer, answerLength, streamer);
}

// Runs one pass and, where needed, the resends nested inside it. Returns 0 or more on success, the
// negative result of a failed step, or the negated HTTP status when the answer is an error and no
// callback object is attached.
int ZEPHttpDriver::SendPass(const char* verb, const char* url, int flags, const char* extraHeaders, const char* body,
                            LONGLONG length, int format, int* connectionKept, char** answer, LONGLONG* answerLength,
                            ZEPSysHttpStreamer* streamer) {
  _BodyEnd = 0;
  if (_Trace && _Trace->IsListened())
    TraceLine("[%08u]\tZEPHttpDriver::InternalHttpSendDataEx url=<%s>", ZEPHTTP_ID(), zephttp::MaskUrl(url).c_str());
  // Lets the workers go when a step fails. The argument checks below return without it, as nothing
  // has been opened by then.
  auto release = [this] { StartThreads(false, 0); };
  if (!url || IsOffline()) return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Url || Offline", E_INVALIDARG);
  // A body comes from either the streamer or the buffer, not both, and the format without body
  // allows neither a buffer nor a length.
  if ((streamer && body) || (format == ZEPHTTP_FORMAT_NO_BODY && (body || length)))
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "Other args error", E_INVALIDARG);
  if (answer) {
    // *answer must be null or a heap block on entry, so callers have to initialise it. On a resend
    // this also drops the text a redirect or challenge may have left there.
    free(*answer);
    *answer = nullptr;
  }
  if (answerLength) *answerLength = 0;
  // The first pass and two resends may answer challenges; from the third resend on the flag is
  // set, so wrong credentials are not tried at every remaining pass.
  uint32_t extraFlags = _ResendCount >= 3 ? ZEPHTTP_FLAG_NO_AUTH : 0;
  const char* contentType = ContentTypeLine(format);

  // The transport analyses the answer itself and must know that it no
  // longer answers challenges.
  int r = OpenRequest(verb, url, static_cast<int>(static_cast<uint32_t>(flags) | extraFlags), nullptr);
  if (r != 0) {
    release();
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "OpenRequest", r);
  }
  // A Content-Type the caller has put into the table wins over the one derived from the format.
  if (contentType && !HeaderTableHas("Content-Type")) {
    r = AddRequestHeaders(contentType, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
    if (r != 0) {
      release();
      return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "AddRequestHeaders(ContentType)", r);
    }
  }
  if (extraHeaders) {
    r = AddRequestHeaders(extraHeaders, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
    if (r != 0) {
      release();
      return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "AddRequestHeaders(iHeaders)", r);
    }
  }
  // HTTP does not allow a Content-Length beside Transfer-Encoding, so the flag is 0 when the
  // caller set that header, and also for a request without body.
  int lengthFlag = (HeaderTableHas("Transfer-Encoding") || format == ZEPHTTP_FORMAT_NO_BODY) ? 0 : 1;

  // The streamer goes first, even with a callback object attached. A callback object that is not
  // asynchronous still gets the ordinary buffer send.
  if (streamer) {
    // A resend starts the body again from its beginning.
    if (_ResendCount > 0) streamer->Rewind();
    r = SendRequest(streamer);
  } else if (!_CallBack || !_CallBack->IsAsynchronous()) {
    r = SendRequest(body, length, lengthFlag);
  } else {
    r = SendRequestAsync(lengthFlag);
  }
  if (r < 0) {
    release();
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "SendRequest", r);
  }
  r = CloseRequest();
  if (r < 0) {
    release();
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "CloseRequest", r);
  }
  int effective = static_cast<int>(static_cast<uint32_t>(flags) | extraFlags);
  int status = 0;
  // Heap text that AfterSend may set and this method owns, so each way out after that call frees
  // it.
  char* location = nullptr;
  // Read in place: nothing before the resend below sets the driver's URL
  // (the resend takes a copy of its own).
  const std::string& storedUrl = UrlUtf8();
  r = AfterSend(storedUrl.c_str(), verb, &status, effective, &location, answer, answerLength, connectionKept);
  TraceLine("[%08u]\tZEPHttpDriver::InternalHttpSendDataEx verb=<%s>, httprc=<%i>, flags=<%x>", ZEPHTTP_ID(),
            verb ? verb : "", status, static_cast<unsigned>(effective));
  if (r < 0) {
    free(location);
    release();
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "AfterSend", r);
  }
  if (location) SetLastRedirectUrl(location);
  // Ten resends at most, so eleven passes in all. After the last one the status is treated as
  // final: a 302 ends as 0, a 401 without callback object as -401.
  if (_ResendCount < 10 && !(static_cast<uint32_t>(flags) & ZEPHTTP_FLAG_NO_AUTO_REDIRECT) && IsResendStatus(status)) {
    // A real copy in both cases: `location` is freed before the resend, and storedUrl refers to
    // the driver's cache, which the nested call rebuilds. Without a location, as with many
    // challenges, the same URL is asked again.
    const std::string nextUrl = location ? std::string(location) : storedUrl;
    _Resent = 1;
    // Raised before the nested call, because a count above 0 makes HttpSendDataEx keep the saved
    // caller headers instead of saving the current table.
    ++_ResendCount;
    std::string nextVerb = verb ? verb : "";
    const char* nextHeaders = extraHeaders;
    const char* nextBody = body;
    LONGLONG nextLength = length;
    int nextFormat = format;
    ZEPSysHttpStreamer* nextStreamer = streamer;
    // With the hub on, a status other than 303, 307 or 308 starts over as a plain GET without body
    // or caller headers. In all other cases verb, body and format go out again unchanged.
    if (!IsHttpRedirectSameMethod(status) && ZEPHttpLinkIsHubOn()) {
      _CallerHeaders->entries.clear();
      nextVerb = "GET";
      nextHeaders = nullptr;
      nextBody = nullptr;
      nextLength = 0;
      nextFormat = ZEPHTTP_FORMAT_NO_CONTENT_TYPE;
      nextStreamer = nullptr;
    }
    // Back to the caller's headers; credentials and cookies stay with
    // their origin, whether the caller put them into the table or gave
    // them as the verb's extra lines.
    std::string keptLines;
    if (IsHttpRedirect(status) && !zephttp::SameOrigin(storedUrl, nextUrl)) {
      // Removed from the saved copy itself, so these headers also stay away from later hops, even
      // one that leads back to the first origin.
      for (const char* secret : zephttp::kOriginBoundHeaders) _CallerHeaders->EraseNoCase(secret);
      if (nextHeaders) {
        keptLines = zephttp::WithoutHeaderLines(nextHeaders, zephttp::kOriginBoundHeaders,
                                                std::size(zephttp::kOriginBoundHeaders));
        // nextHeaders now points into keptLines, which therefore has to live until the nested call
        // has returned.
        nextHeaders = keptLines.empty() ? nullptr : keptLines.c_str();
      }
    }
    *_Headers = *_CallerHeaders;
    free(location);
    _Resending = 1;
    r = HttpSendDataEx(nextVerb.c_str(), nextUrl.c_str(), effective, nextHeaders, nextBody, nextLength, nextFormat,
                       connectionKept, answer, answerLength, nextStreamer);
    _Resending = 0;
    // The kept lines are still the caller's own header text, so they are overwritten before the
    // string gives up its memory.
    if (!keptLines.empty()) memset(keptLines.data(), 0, keptLines.size());
    InitHeaders();
    // Needed besides InitHeaders, which leaves the table alone while _VerbLevel is set.
    ClearHeaderTable();
    if (r >= 0) return r;
    return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "HttpSendDataEx", r);
  }
  free(location);
  if (r == 0) {
    bool redirectKept = (static_cast<uint32_t>(flags) & ZEPHTTP_FLAG_NO_AUTO_REDIRECT) && IsHttpRedirect(status);
    // Without a callback object a 404 comes back as -404, while 200 to 399 stay 0. With one, the
    // result remains 0.
    if (!_CallBack && (status < 200 || status > 399)) r = -status;
    if (redirectKept) {
      r = 0;
      StartThreads(true, 0);
    } else if (r == 0 || _KeepErrorBody) {
      // _KeepErrorBody lets the body of an error answer be read too; the negative status is still
      // returned.
      StartThreads(true, 0);
    } else {
      release();
    }
  } else {
    release();
  }
  // Freed here so that a caller who sees an error without _KeepErrorBody finds a null answer and
  // length 0.
  if (r != 0 && !_KeepErrorBody) {
    if (answer) {
      free(*answer);
      *answer = nullptr;
    }
    if (answerLength) *answerLength = 0;
  }
  // The next request on this driver must not inherit this one's headers.
  ClearHeaderTable();
  if (r >= 0) return r;
  return ReturnHR(ZEPHTTP_ID(), _Trace, kScope, "HttpSendDataEx exit", r);
}
