// The request pipeline of the driver base: construction, open, headers,
// the send forms, streamed uploads, options and the resend decision.
#include "ZEPHttpDriverBase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KT7WinRegistry.h"
#include "QVNBwkDataQueue.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "QVNSysTrace.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpDriverBaseInternal.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpDriverSeamsInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPHttpWindowHandler.h"
#include "ZEPSysHttpStreamer.h"
#include "ZEPThreadHttpDownload.h"

// Static, so one pair of proxy settings, each a host text and a port, is shared by all drivers of
// the process. The hosts start as null and the ports as 0.
char* ZEPHttpDriverBase::_Proxy = nullptr;
int ZEPHttpDriverBase::_ProxyPort = 0;
char* ZEPHttpDriverBase::_SProxy = nullptr;
int ZEPHttpDriverBase::_SProxyPort = 0;

namespace {

// At most this many passes of one send when the resend decision keeps
// asking for another.
const int kMaxSendPasses = 3;

// Whether `verb` is `name`, with the case as given. Verbs are short and
// mostly differ in their first letter: four of them are told apart on every
// request without a call into the library.
inline bool IsVerb(const char* verb, const char* name) {
  // A null verb matches no name, so OpenRequest treats it as a request without a body and with the
  // default Accept list.
  if (!verb) return false;
  // A verb shorter than the name stops the loop at its own terminator, which differs from the
  // letter expected there, so nothing past its end is read.
  for (; *name; ++verb, ++name)
    if (*verb != *name) return false;
  // The name has matched in full; the verb must end here too, or "POSTS" would pass for "POST".
  return *verb == '\0';
}

// 1 set, 0 clear, -1 not readable.
int ReadPolicy(HKEY root, const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != 0) return -1;
  DWORD type = 0, value = 0, size = sizeof value;
  // The size goes in as 4, so a longer value makes the query fail instead of overrunning the
  // DWORD.
  LSTATUS s = RegQueryValueExA(key, "PreventIgnoreCertErrors", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // A value of another type counts as not readable, not as clear, so the caller still goes on to
  // its next source.
  if (s != 0 || type != REG_DWORD) return -1;
  return value != 0 ? 1 : 0;
}

// The static is filled once, on the first call, and kept for the life of the process. A policy
// changed later is not seen until the process starts again.
bool PreventIgnoreCertErrors() {
  // The machine policy first; the user's when that cannot be read.
  static const bool mark = [] {
    int m = ReadPolicy(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
    // Only -1 leads to the user's key. A machine value of 0 is an answer and wins over a user
    // value of 1.
    if (m < 0)
      m = ReadPolicy(HKEY_CURRENT_USER, "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
    // When neither key can be read, the result is still -1 here and the policy counts as not set.
    return m == 1;
  }();
  return mark;
}

// Expects the bare code, not a whole HRESULT: IsResendRequest cuts off the upper 16 bits before it
// asks.
bool IsCertificateError(unsigned e) {
  return e == 12037 || e == 12038 || e == 12045 || e == 12055 || e == 12057 || e == 12170;
}

// Answers that lead to another request: redirects and the two authentication challenges. Inside
// the verb loop, the send forms leave the workers unstarted on these, because the body of such an
// answer is not the one the caller wants.
bool IsVerbResendStatus(int s) { return ZEPHttpDriver::IsHttpRedirect(s) || s == 401 || s == 407; }

}  // namespace

// ---------------------------------------------------------------------------
ZEPHttpDriverBase::ZEPHttpDriverBase() : ZEPHttpDriverBase(nullptr, 1, 1) {}

// Builds a driver with no request and no transport yet; OpenRequest creates the request object.
// The first parameter is not used. The scheme and port start as HTTP and 80.
ZEPHttpDriverBase::ZEPHttpDriverBase(const char*, unsigned short major, short minor)
    : _RequestState(0),
      _FinalChunk(0),
      _Closed(0),
      _MayResend(0),
      _DriverSpecific(nullptr),
      _DLStarted(0),
      _CBStarted(0),
      _DownloadThread(nullptr),
      _CallbackThread(nullptr),
      _HasBody(0),
      _Scheme(INTERNET_SCHEME_HTTP),
      _SecurityFlags(0),
      _ParentWindow(nullptr),
      _ClientCertEntry(nullptr),
      _ResponseHeader(nullptr),
      _ResponseHeaderLen(0),
      _ResponseHeader2(nullptr),
      _ResponseHeader2Len(0),
      _HostText(nullptr),
      _HostLen(0),
      _DefaultPort(80),
      _Major(major),
      _Minor(static_cast<unsigned short>(minor)),
      _DownloadQueue(nullptr),
      _Hdl(nullptr),
      _Hdl2(nullptr),
      _PreventIgnoreCertErrors(0),
      _Workers(new WorkerState) {
  _PreventIgnoreCertErrors = PreventIgnoreCertErrors() ? 1 : 0;
  ZEPHttpLinkToolsInitOnce(_Trace);
  ZEPHttpWindowHandler* handler = ZEPHttpWindowHandler::getInstance();
  // Without a window handler the desktop serves as the parent window.
  // ZEPHTTP_PARENT_WINDOW_HANDLER can replace it later.
  _ParentWindow = handler ? handler->getWindowHandler() : ZEPHTTP_DESKTOP_WINDOW;
  // Both conditions must hold before the version falls back to 1.1: 2.2 becomes 1.1, while 2.0 and
  // 1.2 stay as given.
  if (major != 1 && minor >= 2) {
    _Major = 1;
    _Minor = 1;
  }
}

ZEPHttpDriverBase::~ZEPHttpDriverBase() {
  // Chunk records still queued are popped and freed one by one before the queue is released. The
  // loop ends at the first pop that fails or yields null.
  if (_DownloadQueue) {
    void* item = nullptr;
    while (_DownloadQueue->PopLast(&item, 0) == 0 && item)
      ZEPHttpFreeChunkRecord(static_cast<ZEPHttpDownloadChunkRecord*>(item));
    _DownloadQueue->Release();
    _DownloadQueue = nullptr;
  }
  free(_ResponseHeader);
  free(_ResponseHeader2);
  free(_HostText);
  free(_DriverSpecific);
  ZEPHttpLinkDeleteTransport(_Hdl);
  ZEPHttpLinkDeleteTransport(_Hdl2);
  _Hdl = _Hdl2 = nullptr;
  _DownloadThread = nullptr;
  _CallbackThread = nullptr;
  _DLStarted = 0;
  _CBStarted = 0;
}

// Tells the transports for which OpenRequest has to attach the cookies itself.
bool ZEPHttpDriverBase::IsSocketKind() {
  int t = GetType();
  return t == 'D' || t == 's';
}

// ---------------------------------------------------------------------------
int ZEPHttpDriverBase::OpenRequest(const char* verb, const char* url, int flags, const char** acceptTypes) {
  TraceLine("[%08u]\tZEPHttpDriverBase::OpenRequest", ZEPHTTP_ID());
  // The previous answer may still be read by a worker, or lie unread in a
  // kept-alive connection.
  SettlePreviousAnswer();
  // Flags are added, not replaced: a bit given to an earlier open on this driver is still set for
  // this one.
  _Flags |= static_cast<uint32_t>(flags);
  bool head = IsVerb(verb, "HEAD");
  _DirectRead = head ? 1 : 0;
  _ReadByCaller = false;
  // A URL without dot segments (nearly all) is taken as given, uncopied.
  std::string resolved;
  // The last URL found free of dot segments is remembered, so opening the same URL again skips the
  // scan. A URL with an '@' is scanned each time, because it is not remembered.
  if (url && !(_UrlWithoutDots == url)) {
    if (zephttp::HasUrlDots(url))
      resolved = zephttp::ResolveUrlDots(url);
    else if (!strchr(url, '@'))  // user information is not kept beyond its request
      _UrlWithoutDots = url;
  }
  // A null URL is stored as an empty text. An empty `resolved` means that nothing had to be
  // rewritten, so the caller's text is used.
  SetFromUtf8(_Url, _UrlOrigin, !url ? "" : resolved.empty() ? url : resolved.c_str());
  // Has to run between setting the URL and reading it back, so that whatever it leaves in the
  // driver is what gets analysed and remembered below. On failure no worker has been taken yet, so
  // none has to be told.
  if (PreModificationOnUrl() != 0)
    return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriver::OpenRequest", "PreModificationOnUrl", E_INVALIDARG);
  // Read in place: nothing below sets the driver's URL.
  const std::string& theUrl = UrlUtf8();
  SetLastRedirectUrl(theUrl.c_str());
  // A request the caller opened, not a resend of the life cycle, names the
  // server that the credentials of options 28 and 29 are for.
  if (!_Resending && !(_CredentialOrigin && theUrl == _CredentialOrigin)) {
    free(_CredentialOrigin);
    _CredentialOrigin = strdup(theUrl.c_str());
  }
  // The mark holds for one open only. Left set, it would make the caller's next request look like
  // a resend and keep the old credential origin.
  _Resending = 0;
  bool onWorker = OnOwnCallbackWorker();
  // A resend that still holds its download worker skips this block and keeps it. Otherwise workers
  // are obtained: through GetThreads for a first send from a thread other than the driver's own
  // callback worker, through TakeWorkers in the remaining cases.
  if ((_ResendCount == 0 && !_CallbackRequest.load()) || _DLHanded || !_DownloadThread) {
    if (_ResendCount == 0) _Resent = 0;
    if (!onWorker && _ResendCount == 0)
      GetThreads();
    else
      TakeWorkers(false);
  }
  _ContentLength = 0;
  _Downloaded = 0;
  _HasBody = 0;
  // Must be cleared before the headers are added below: AddRequestHeaders refuses lines while the
  // state still says that a head was sent.
  _RequestState = 0;
  _FinalChunk = 0;
  _Closed = 0;
  _BodyLengthState = ZEPHTTP_BODYLEN_NOT_ANALYSED;
  _BodyEnd = 0;
  _ResponseAnalysed = 0;
  _BodyExpected = 0;
  _BodyReadWhole = false;
  _DLHanded = false;
  {
    // These two fields are shared with the workers, hence the lock. With no answer under way yet,
    // the body counts as complete.
    WorkerState& w = *_Workers;
    kt7::MutexLock lock(w.lock);
    w.dlBodyComplete = true;
    w.dlNothingToRead = false;
  }
  // The closed mark lives in the old request object, so it has to be looked at before that object
  // is released.
  if (_Request && _Request->_ConnectionClosed.load()) CloseConnection();
  if (_Request) _Request->Release();
  // The allocation does not throw and may leave `_Request` null; IsResendRequestSimple tests for
  // that.
  _Request = new (std::nothrow) ZEPHttpRequest;
  free(_ResponseHeader);
  free(_ResponseHeader2);
  free(_HostText);
  _ResponseHeader = _ResponseHeader2 = _HostText = nullptr;
  _ResponseHeaderLen = _ResponseHeader2Len = _HostLen = 0;
  // The copy belongs to the header block just freed, so both pointers are dropped with it.
  _HeaderCopy = _HeaderCopyOf = nullptr;

  static const char* const kAll[] = {"*/*", nullptr};
  static const char* const kNone[] = {nullptr};
  const char** accept;
  // PUT gets an empty Accept list, even when the caller passes one.
  if (IsVerb(verb, "PUT")) {
    accept = const_cast<const char**>(kNone);
    _HasBody = 1;
  } else {
    // Without a list from the caller, anything is accepted. Of the verbs that come here only POST
    // and PATCH are marked as having a body, and the match is by case: "post" is not.
    accept = acceptTypes ? acceptTypes : const_cast<const char**>(kAll);
    if (IsVerb(verb, "POST") || IsVerb(verb, "PATCH")) _HasBody = 1;
  }
  char* host = nullptr;
  unsigned short port = 80;
  char* path = nullptr;
  char* extra = nullptr;
  // Splits the URL into host, port and path. `extra` receives header lines drawn from the URL, or
  // stays null.
  int r = AnalysePath(theUrl.c_str(), &host, &port, &path, &extra);
  TraceLine("[%08u]\tZEPHttpDriverBase::OpenRequest (Host to connect : %s \nPort to connect : %d)", ZEPHTTP_ID(),
            host ? host : "None", port);
  if (r == 0) {
    if (extra) r = AddRequestHeaders(extra, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
    if (r == 0) {
      // RequestCreate is the hook for derived drivers. The transport is opened only when it
      // returns 0, which the base version does.
      r = RequestCreate(verb, path, static_cast<const char*>(_DriverSpecific), static_cast<DWORD>(_Flags), accept);
      if (r == 0) r = QVHttpOpenRequest(verb, path, accept, static_cast<DWORD>(_Flags));
      if (r < 0)
        r = ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::OpenRequest", "QVHttpOpenRequest | RequestCreate", r);
    }
    if (r == 0 && IsSocketKind()) {
      char* cookies = nullptr;
      // Failing to get cookies is no error: the request then goes out without them. Only a failure
      // to add the ones found is reported.
      if (ZEPHttpLinkGetCookie(theUrl.c_str(), nullptr, &cookies, 1) == 0 && cookies) {
        r = AddRequestHeaders(cookies, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
        if (r != 0) r = ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::OpenRequest", "AddRequestHeaders", r);
      }
      free(cookies);
    }
  }
  free(host);
  free(path);
  // Wiped before it is freed, as SetOptions does with replaced credentials.
  zephttp::WipeFree(extra);
  if (r < 0) {
    // Workers may have been taken above, so a failed open still calls StartThreads, with false as
    // the failed sends do.
    StartThreads(false, 0);
  } else if (_CallBack && _CallBack->IsAsynchronous()) {
    // With an asynchronous callback object, its worker starts at once, without waiting for a send.
    StartCBThread(true, 0);
  }
  return r;
}

int ZEPHttpDriverBase::AddRequestHeaders(const char* lines, unsigned int modifier) {
  TraceLine("[%08u]\tZEPHttpDriverBase::AddRequestHeaders", ZEPHTTP_ID());
  // The null test comes first, so null lines succeed even after the head is sent, while real lines
  // are then refused.
  if (!lines) return 0;
  if (_RequestState & ZEPHTTP_STATE_HEAD_SENT) return E_INVALIDARG;
  // Plain ASCII lines (nearly all of them) come back from UTF-16 byte for
  // byte, so they skip the trip through it; other text takes it, so that
  // bytes that are not UTF-8 are read as they always were.
  size_t n = 0;
  // One walk does two jobs: it looks for bytes of 0x80 and above and leaves the length in `n`,
  // which AddHeaderText needs.
  bool ascii = true;
  for (; lines[n]; ++n)
    if (static_cast<unsigned char>(lines[n]) >= 0x80) ascii = false;
  if (ascii) return AddHeaderText(lines, n, modifier);
  return NewAddHeaders(ZEPUnicodeString(lines), modifier);
}

// ---------------------------------------------------------------------------
int ZEPHttpDriverBase::SendRequest(const char* body, LONGLONG length, int lengthFlag) {
  TraceLine("[%08u]\tZEPHttpDriverBase::SendRequest", ZEPHTTP_ID());
  const char* scope = "ZEPHttpDriverBase::SendRequest";
  int r = 0;
  for (int pass = 0; pass < kMaxSendPasses; ++pass) {
    // Picks the framing. Without a body, or with an explicit flag, the flag is passed on. A body
    // with a Content-Length header in the table goes unchunked. Any other body is chunked: a POST
    // with flag 0 and no such header calls BeginSendRequest(1, length, 1).
    if (!_HasBody || lengthFlag != 0)
      r = BeginSendRequest(lengthFlag, static_cast<ULONGLONG>(length), 0);
    else if (HeaderTableHas("Content-Length"))
      r = BeginSendRequest(0, static_cast<ULONGLONG>(length), 0);
    else
      r = BeginSendRequest(1, static_cast<ULONGLONG>(length), 1);
    if (r < 0) {
      StartThreads(false, 0);
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "BeginSendRequest", r);
    }
    // Reset in each pass, because an earlier pass may already have gone through CloseRequest.
    _Closed = 0;
    TraceLine("[%08u]\tZEPHttpDriverBase::SendRequest (iBuffer <0x%p> Size <%zd>, Verb <%d>)", ZEPHTTP_ID(),
              static_cast<const void*>(body), static_cast<ssize_t>(length), _HasBody);
    // An empty body must not reach SendRawData, which takes a call without data as the end of the
    // request.
    if (body && length) {
      r = SendRawData(body, length);
      if (r < 0) {
        StartThreads(false, 0);
        // On plain HTTP a failed write ends the send here. With another scheme it falls through to
        // IsResendRequest below, which may ask for one more pass.
        if (_Scheme == INTERNET_SCHEME_HTTP) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "SendRawData", r);
      }
    }
    if (r >= 0) {
      // With a body verb and a flag other than 1, the body may still continue: the request stays
      // open, the caller sends further pieces through SendRawData and ends with an empty one.
      if (_HasBody && lengthFlag != 1) return r;
      // Set only while CloseRequest runs, where the whole body is at hand and can be sent once
      // more. SendRawData closes without it, since earlier pieces are not kept.
      _MayResend = 1;
      r = CloseRequest();
      _MayResend = 0;
      int status = 0;
      if (r >= 0) {
        char* location = nullptr;
        // Read in place: the analysis does not set the driver's URL.
        const std::string& url = UrlUtf8();
        r = AfterSend(url.c_str(), nullptr, &status, 0, &location, nullptr, nullptr, nullptr);
        free(location);
      }
      // Answers the verb loop resends are not downloaded here: the loop
      // starts the workers on the final answer.
      bool leaveToVerb = _VerbLevel && IsVerbResendStatus(status);
      // `status` is still 0 when closing failed, so a failure also enters this block and reaches
      // the workers.
      if (!IsHttpRedirect(status) && !leaveToVerb) {
        // The three cases come down to two: a body pointer was given, even with length 0, or the
        // verb takes no body.
        if (r >= 0 && ((body && length) || !_HasBody || (body && length == 0))) {
          if (_CallBack)
            StartThreads(true, r);
          else
            StartDLThread(true, r);
        } else if (r < 0 && body && length) {
          // A resend keeps the workers for its own answer.
          StartThreads(false, r);
        }
      }
    }
    if (r >= 0) return r;
    // Zero means send again. Otherwise `r` may have been rewritten through the reference, and that
    // new value is what the caller gets.
    if (IsResendRequest(r) != 0) return r;
  }
  return r;
}

int ZEPHttpDriverBase::SendRequest(ZEPSysHttpStreamer* streamer) {
  const char* scope = "ZEPHttpDriverBase::SendRequest (Streamer)";
  if (!streamer) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "iStreamer", E_INVALIDARG);
  TraceLine("[%08u]\tZEPHttpDriverBase::SendRequest (Streamer: %p)", ZEPHTTP_ID(), static_cast<void*>(streamer));
  int r = 0;
  for (int pass = 0; pass < kMaxSendPasses; ++pass) {
    if (pass > 0) {
      // A body that cannot start again is not sent again.
      int rw = streamer->Rewind();
      if (rw < 0) {
        StartThreads(false, 0);
        return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "Rewind", rw);
      }
    }
    // The streamer is tied to this driver before it is asked for its size and its data, and again
    // in each pass.
    streamer->SetDriver(this);
    LONGLONG total = 0;
    int chunked = 0;
    streamer->GetSize(&total, &chunked);
    // The streamer itself says how long the body is and whether it is chunked, so the header table
    // is not consulted as in the other form.
    r = BeginSendRequest(1, static_cast<ULONGLONG>(total), chunked);
    if (r < 0) {
      StartThreads(false, 0);
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "BeginSendRequest", r);
    }
    _Closed = 0;
    int state = ZEPSTREAM_MORE;
    int sr = 0;
    for (;;) {
      LONGLONG sent = 0;
      // Called again as long as it reports ZEPSTREAM_MORE. A negative result or ZEPSTREAM_ABORT is
      // a failure; another state ends the body normally.
      sr = streamer->Stream(&sent, &state);
      if (state == ZEPSTREAM_ABORT || sr < 0) break;
      if (state != ZEPSTREAM_MORE) break;
    }
    if (state == ZEPSTREAM_ABORT || sr < 0) {
      // A body that could not be produced must not end as a complete
      // request: no final chunk, the connection is dropped.
      CloseConnection();
      StartThreads(false, 0);
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "Stream", sr < 0 ? sr : E_ABORT);
    }
    {
      _MayResend = 1;
      r = CloseRequest();
      _MayResend = 0;
      if (r >= 0) {
        int status = 0;
        char* location = nullptr;
        std::string url = UrlUtf8();
        r = AfterSend(url.c_str(), nullptr, &status, 0, &location, nullptr, nullptr, nullptr);
        free(location);
        // Redirects and challenges are the verb loop's business.
        if (r >= 0 && !IsVerbResendStatus(status)) StartDLThread(true, r);
      }
    }
    if (r >= 0) return r;
    // The workers are told of the failure before it is known whether another pass follows.
    StartThreads(false, r);
    if (IsResendRequest(r) != 0) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "End", r);
  }
  return r < 0 ? ReturnHR(ZEPHTTP_ID(), _Trace, scope, "End", r) : r;
}

int ZEPHttpDriverBase::SendRequestAsync(int lengthFlag) {
  TraceLine("[%08u]\tZEPThreadHttpCallback::ModeWrite", ZEPHTTP_ID());
  if (!_CallBack) return E_FAIL;
  ZEPHttpUploadRecord record;
  memset(&record, 0, sizeof record);
  // A callback that does not send in chunks hands over the whole body in one record, and the
  // ordinary send form does the rest with the caller's flag.
  if (!_CallBack->IsChunkedSend()) {
    int r = _CallBack->SendCallBack(0, &record);
    if (r < 0) return r;
    return SendRequest(static_cast<const char*>(record.pieceData), static_cast<LONGLONG>(record.pieceLength),
                       lengthFlag);
  }
  // For a body verb this sends the head only: flag 0 makes SendRequest return before it closes the
  // request, so the pieces below can follow.
  SendRequest(nullptr, 0, 0);
  int r = 0;
  for (;;) {
    // Cleared before each callback, so that one which fills in nothing reads as the end and the
    // previous piece is not sent twice.
    record.pieceLength = 0;
    record.pieceData = nullptr;
    r = _CallBack->SendCallBack(0, &record);
    if (r < 0) return r;
    bool last = !record.pieceData || record.pieceLength == 0;
    // The last round passes null and 0, which makes SendRawData end the request and read the
    // answer.
    r = SendRawData(last ? nullptr : static_cast<const char*>(record.pieceData),
                    last ? 0 : static_cast<LONGLONG>(record.pieceLength));
    if (r < 0) return r;
    // Counted only after the piece went out. The callback finds the running total in the record at
    // its next call.
    record.totalSent += record.pieceLength;
    if (last) break;
  }
  return r;
}

// Has two roles. With data it writes the bytes in pieces; without data, or with a length of 0, it
// ends the request, reads the answer and starts the workers.
int ZEPHttpDriverBase::SendRawData(const char* data, LONGLONG length) {
  TraceLine("[%08u]\tZEPHttpDriverBase::SendRawData (Buffer <0x%p> Len <%zd>)", ZEPHTTP_ID(),
            static_cast<const void*>(data), static_cast<ssize_t>(length));
  int r = 0;
  if (data && length > 0) {
    // Framed here only when nothing below frames the chunks.
    bool chunked = (_RequestState & ZEPHTTP_STATE_CHUNKED_UPLOAD) && !(_RequestState & ZEPHTTP_STATE_FRAMED_BELOW);
    LONGLONG pos = 0;
    // One buffer serves all pieces. The 20 spare bytes hold the size line, at most 8 hex digits
    // with CR LF, and the closing CR LF: 12 bytes at most.
    char* framed = chunked ? static_cast<char*>(malloc(ZEPHTTP_UPLOAD_PIECE + 20)) : nullptr;
    if (chunked && !framed) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::SendRawData", "chunk");
    while (pos < length) {
      LONGLONG piece = length - pos > ZEPHTTP_UPLOAD_PIECE ? ZEPHTTP_UPLOAD_PIECE : length - pos;
      const char* out = data + pos;
      ULONGLONG outLength = static_cast<ULONGLONG>(piece);
      int head = 0;
      if (chunked) {
        // A piece of 26 bytes gets the size line "1a" with CR LF, 4 bytes, so 4 + 26 + 2 = 32
        // bytes go out.
        head = snprintf(framed, 16, "%x\r\n", static_cast<unsigned>(piece));
        memcpy(framed + head, data + pos, static_cast<size_t>(piece));
        memcpy(framed + head + piece, "\r\n", 2);
        out = framed;
        outLength = static_cast<ULONGLONG>(head + piece + 2);
      }
      if (_PerfCallBack) _PerfCallBack->WriteStarted(_Time.GetTime());
      DWORD written = 0;
      r = QVHttpInternetWriteFile(out, outLength, written);
      if (_PerfCallBack) _PerfCallBack->WriteEnded(_Time.GetTime());
      if (r < 0) {
        free(framed);
        return r;
      }
      // Counts body bytes, not the framed length, because `pos` indexes the caller's data.
      pos += piece;
    }
    free(framed);
  } else {
    // Only a chunked upload needs an end mark. One with a known length goes straight to
    // CloseRequest.
    if (_RequestState & ZEPHTTP_STATE_CHUNKED_UPLOAD) {
      if (_PerfCallBack) _PerfCallBack->WriteStarted(_Time.GetTime());
      DWORD written = 0;
      // A transport that frames the chunks writes the final one itself
      // when the request ends.
      if (!(_RequestState & ZEPHTTP_STATE_FRAMED_BELOW)) r = QVHttpInternetWriteFile("0\r\n\r\n", 5, written);
      if (_PerfCallBack) _PerfCallBack->WriteEnded(_Time.GetTime());
      if (r < 0) return r;
      _FinalChunk = 1;
    }
    r = CloseRequest();
    int status = 0;
    if (r >= 0) {
      char* location = nullptr;
      int kept = 0;
      std::string url = UrlUtf8();
      r = AfterSend(url.c_str(), nullptr, &status, 0, &location, nullptr, nullptr, &kept);
      free(location);
    }
    if (r < 0) {
      if (length == 0) StartThreads(false, 0);
      return ReturnHR(ZEPHTTP_ID(), _Trace, "ZEPHttpDriverBase::SendRawData", "CloseRequest", r);
    }
    bool leaveToVerb = _VerbLevel && IsVerbResendStatus(status);
    // Workers start only on a true end call, null data with length 0, and not when the verb loop
    // will send the request again.
    if (!data && length == 0 && !leaveToVerb) {
      if (_CallBack)
        StartThreads(true, 0);
      else
        StartDLThread(true, 0);
    }
    // Without a callback object the status is the only way to report a refusal, so it comes back
    // negated: 404 gives -404, while 200 to 399 leave the result as it is.
    if (!_CallBack && (status < 200 || status > 399) && !leaveToVerb) r = -status;
  }
  TraceLine("[%08u]\tZEPHttpDriverBase::SendRawData (OK)", ZEPHTTP_ID());
  return r;
}

// ---------------------------------------------------------------------------
// Options.

int ZEPHttpDriverBase::SetOptions(int option, void* buffer, LONGLONG length) {
  const char* scope = "\tZEPHttpDriverBase::SetOptions";
  // Null is allowed for the two callback options only, where it removes the object. The length is
  // checked even then: removing a callback takes a null buffer with length 8.
  if ((!buffer && option != ZEPHTTP_OPTION_SET_CALLBACK && option != ZEPHTTP_OPTION_SET_PERFO_CALLBACK) ||
      length == 0) {
    if (_Trace) _Trace->Warning("[%08u]\tZEPHttpDriverBase::SetOptions (E_INVALIDARG %d)", ZEPHTTP_ID(), option);
    return E_INVALIDARG;
  }
  auto bad = [&](const char* step) { return ReturnHR(ZEPHTTP_ID(), _Trace, scope, step, E_INVALIDARG); };
  // Copies exactly 4 bytes, whatever the alignment of the buffer. Each case therefore checks the
  // length before it calls this or its 8-byte twin.
  auto u32 = [&]() {
    uint32_t v = 0;
    memcpy(&v, buffer, 4);
    return v;
  };
  auto u64 = [&]() {
    uint64_t v = 0;
    memcpy(&v, buffer, 8);
    return v;
  };
  switch (static_cast<unsigned>(option)) {
    case ZEPHTTP_OPTION_CONNECT_TIMEOUT:
      if (length != 4) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_CONNECT_TIMEOUT)");
      __atomic_store_n(&_ConnectTimeout, u32(), __ATOMIC_RELAXED);
      return 0;
    // The time-outs may change while a download worker waits with them
    // (a stream's options go to the driver at once): stored whole.
    case ZEPHTTP_OPTION_SEND_TIMEOUT:
      if (length != 4) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_SEND_TIMEOUT)");
      __atomic_store_n(&_SendTimeout, u32(), __ATOMIC_RELAXED);
      return 0;
    case ZEPHTTP_OPTION_RECEIVE_TIMEOUT:
      if (length != 4) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_RECEIVE_TIMEOUT)");
      __atomic_store_n(&_ReceiveTimeout, u32(), __ATOMIC_RELAXED);
      return 0;
    case ZEPHTTP_OPTION_USERNAME:
    case ZEPHTTP_OPTION_PASSWORD:
    case ZEPHTTP_OPTION_PROXY_USERNAME:
    case ZEPHTTP_OPTION_PROXY_PASSWORD: {
      // A negative length would turn into a huge size_t in the copy below.
      if (length < 0) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_USERNAME)");
      // At most the given length: the text need not be terminated inside it.
      char* copy = zephttp::DupN(static_cast<const char*>(buffer), static_cast<size_t>(length));
      // The copy is made before the old value goes, so a failed allocation leaves the earlier
      // credential in place.
      if (!copy) return ReturnOUTOFMEMORY(ZEPHTTP_ID(), _Trace, scope, "credential");
      char** slot = option == ZEPHTTP_OPTION_USERNAME         ? &_UserName
                    : option == ZEPHTTP_OPTION_PASSWORD       ? &_Password
                    : option == ZEPHTTP_OPTION_PROXY_USERNAME ? &_ProxyUserName
                                                              : &_ProxyPassword;
      zephttp::WipeFree(*slot);
      *slot = copy;
      return 0;
    }
    case ZEPHTTP_OPTION_SECURITY:
      if (length != 4) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_SECURITY)");
      // Bits are only added: this option cannot clear a security flag that was set before.
      _SecurityFlags |= u32();
      return 0;
    case ZEPHTTP_OPTION_SET_CALLBACK: {
      if (length != 8) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_SET_CALLBACK)");
      // The buffer is the object itself, not a pointer to a variable that holds it; 8 is merely
      // the size of a pointer.
      auto* object = static_cast<ZEPHttpAsyncObject*>(buffer);
      // The new object gains its reference before the old one loses its own. Setting the same
      // object again would otherwise risk destroying it in between.
      if (object) object->AddRef();
      if (_CallBack) _CallBack->Release();
      _CallBack = object;
      return 0;
    }
    case ZEPHTTP_OPTION_BODY_MODE:
      if (length != 4) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_BODY_MODE)");
      _BodyMode = static_cast<int>(u32());
      return 0;
    case ZEPHTTP_OPTION_SET_CALLBACK_AUTO_DELETE:
      if (length != 4) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_SET_CALLBACK_AUTO_DELETE)");
      _CallBackAutoDelete = static_cast<int>(u32());
      return 0;
    case ZEPHTTP_OPTION_SET_PERFO_CALLBACK: {
      if (length != 8) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_SET_PERFO_CALLBACK)");
      auto* object = static_cast<QVNSysHTTPPerfInfoCB*>(buffer);
      // The same order as for the callback object above: take the new reference first, then give
      // up the old one.
      if (object) object->AddRef();
      if (_PerfCallBack) _PerfCallBack->Release();
      _PerfCallBack = object;
      return 0;
    }
    case ZEPHTTP_OPTION_DOWNLOAD_LIMITATION:
      if (length != 8) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_DOWNLOAD_LIMITATION)");
      _DownloadLimitation = u64();
      return 0;
    case ZEPHTTP_OPTION_UPLOAD_LIMITATION:
      if (length != 8) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_UPLOAD_LIMITATION)");
      _UploadLimitation = u64();
      return 0;
    case ZEPHTTP_OPTION_REQUEST_ID:
      if (length != 8) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_REQUEST_ID)");
      ZEPHttpStoreRequestId(_DriverID, u64());
      return 0;
    case ZEPHTTP_OPTION_URL_ENCODE_MODE:
      if (length != 4) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_URL_ENCODE_MODE)");
      _UrlEncodeMode = u32();
      return 0;
    case ZEPHTTP_PARENT_WINDOW_HANDLER:
      if (length != 8) return bad("(E_INVALIDARG iLen for ZEPHTTP_PARENT_WINDOW_HANDLER)");
      // Here, unlike with the callback options, the buffer points to the handle, which is copied
      // out of it.
      memcpy(&_ParentWindow, buffer, sizeof(HWND));
      return 0;
    case ZEPHTTP_KEEP_ERROR_BODY:
      if (length != 4) return bad("(E_INVALIDARG iLen for ZEPHTTP_KEEP_ERROR_BODY)");
      _KeepErrorBody = u32();
      return 0;
    case ZEPHTTP_OPTION_CALLER_READS:
      if (length != 4) return bad("(E_INVALIDARG iLen for ZEPHTTP_OPTION_CALLER_READS)");
      _CallerReads = u32() != 0;
      return 0;
    default:
      return bad("(E_INVALIDARG 2)");
  }
}

int ZEPHttpDriverBase::GetOptions(int option, void* buffer, LONGLONG* length) {
  const char* scope = "\tZEPHttpDriverBase::GetOptions";
  // Works in two steps: a call with a null buffer stores the needed size in `length`, and a second
  // call with exactly that size fetches the value.
  if (!length) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(E_INVALIDARG ioLen)", E_INVALIDARG);
  unsigned o = static_cast<unsigned>(option);
  LONGLONG need = 0;
  switch (o) {
    case ZEPHTTP_OPTION_CONNECT_TIMEOUT:
    case ZEPHTTP_OPTION_SEND_TIMEOUT:
    case ZEPHTTP_OPTION_RECEIVE_TIMEOUT:
    case ZEPHTTP_OPTION_BODY_MODE:
    case ZEPHTTP_OPTION_URL_ENCODE_MODE:
    case ZEPHTTP_KEEP_ERROR_BODY:
    case ZEPHTTP_OPTION_CALLER_READS:
      need = 4;
      break;
    case ZEPHTTP_OPTION_LAST_REDIRECT_URL:
    case ZEPHTTP_PARENT_WINDOW_HANDLER:
      need = 8;
      break;
    // Options not listed keep a need of 0 and are refused below. Credentials, for one, can be set
    // but not read back.
    default:
      break;
  }
  if (!buffer) {
    // The body mode can be read with a 4-byte buffer, but asking for its size is refused.
    if (need == 0 || o == ZEPHTTP_OPTION_BODY_MODE)
      return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(E_INVALIDARG iOption)", E_INVALIDARG);
    *length = need;
    TraceLine("[%08u]\tZEPHttpDriverBase::GetOptions (ioLen should be %zd)", ZEPHTTP_ID(), static_cast<ssize_t>(need));
    return 0;
  }
  if (need == 0) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(default E_INVALIDARG)", E_INVALIDARG);
  // The size must match exactly; a larger buffer is refused as well.
  if (*length != need) return ReturnHR(ZEPHTTP_ID(), _Trace, scope, "(ZEPHTTP_OPTION E_INVALIDARG)", E_INVALIDARG);
  uint32_t v = 0;
  switch (o) {
    case ZEPHTTP_OPTION_CONNECT_TIMEOUT:
      v = _ConnectTimeout;
      break;
    case ZEPHTTP_OPTION_SEND_TIMEOUT:
      v = _SendTimeout;
      break;
    case ZEPHTTP_OPTION_RECEIVE_TIMEOUT:
      v = _ReceiveTimeout;
      break;
    case ZEPHTTP_OPTION_BODY_MODE:
      v = static_cast<uint32_t>(_BodyMode);
      break;
    case ZEPHTTP_OPTION_URL_ENCODE_MODE:
      v = _UrlEncodeMode;
      break;
    case ZEPHTTP_KEEP_ERROR_BODY:
      v = _KeepErrorBody;
      break;
    case ZEPHTTP_OPTION_CALLER_READS:
      // Reports what holds for the current request, not the wish stored by SetOptions: both marks
      // must be set, and OpenRequest resets them.
      v = _ReadByCaller && _DirectRead.load() ? 1 : 0;
      break;
    case ZEPHTTP_PARENT_WINDOW_HANDLER:
      memcpy(buffer, &_ParentWindow, sizeof(HWND));
      return 0;
    // The buffer must already hold a constructed ZEPUnicodeString, since it is assigned to and not
    // built in place. Without a redirect URL it becomes empty.
    case ZEPHTTP_OPTION_LAST_REDIRECT_URL:
      *static_cast<ZEPUnicodeString*>(buffer) = _LastRedirectUrl ? _LastRedirectUrl : "";
      return 0;
    default:
      break;
  }
  memcpy(buffer, &v, 4);
  return 0;
}

// ---------------------------------------------------------------------------
// Resend decision.

int ZEPHttpDriverBase::IsResendRequest(int& error) {
  TraceLine("[%08u]\tZEPHttpDriverBase::IsResendRequest", ZEPHTTP_ID());
  // The result is 0 for "send again" and nonzero for "stop". Success also gives 1, because there
  // is nothing to repeat.
  if (error == 0) return 1;
  // Reduces an HRESULT to its code: 0x80072F00 gives 0x2F00, which is 12032. A bare 12032 gives
  // the same.
  unsigned low = static_cast<unsigned>(error) & 0xFFFFu;
  TraceLine("[%08u]\tZEPHttpDriverBase::IsResendRequest %x", ZEPHTTP_ID(), low);
  // Rebuilds the full HRESULT from the code, so 12029 becomes 0x80072EFD. It is never 0 and
  // therefore also means "stop".
  auto convert = [&] {
    error = static_cast<int>(0x80070000u | low);
    return error;
  };
  auto dialog = [&] {
    int answer = DisplayDlg(low);
    // Certificate errors are never sent again, whatever the dialog says.
    if (answer == 0 && IsCertificateError(low)) return convert();
    error = answer;
    return answer;
  };
  // Outside HTTPS, one code is sent again at once, three are put to the dialog and the rest are
  // final.
  if (_Scheme != INTERNET_SCHEME_HTTPS) {
    if (low == 12032) return 0;
    if (low == 12166 || low == 12167 || low == 12168) return dialog();
    return convert();
  }
  // The bounds are the lowest and the highest code handled below, so anything outside them is
  // final.
  if (low < 12014 || low > 12170) return convert();
  if (low == 12014 || low == 12039 || low == 12041 || low == 12042 || low == 12044 || low == 12052) return dialog();
  if (low == 12032) return 0;
  if (IsCertificateError(low)) {
    // Under the policy the dialog is not even shown, and one fixed error replaces the certificate
    // error.
    if (_PreventIgnoreCertErrors) {
      error = static_cast<int>(0x800720DDu);
      return error;
    }
    return dialog();
  }
  return convert();
}

// Decides without a dialog and takes the error by value, so the caller's copy stays unchanged. The
// result reads as in IsResendRequest: 0 asks for another send. A missing request gives 1.
int ZEPHttpDriverBase::IsResendRequestSimple(int error) {
  TraceLine("[%08u]\tZEPHttpDriverBase::IsResendRequestSimple", ZEPHTTP_ID());
  if (!_Request || error == 0) return 1;
  TraceLine("[%08u]\tZEPHttpDriverBase::IsResendRequestSimple Error=<%x> Closed=<%s>", ZEPHTTP_ID(),
            static_cast<unsigned>(error), _Request->_ConnectionClosed.load() ? "true" : "false");
  TraceLine("[%08u]\tZEPHttpDriverBase::IsResendRequestSimple %x", ZEPHTTP_ID(),
            static_cast<unsigned>(error) & 0xFFFFu);
  // 0x2F00 is 12032, the code that IsResendRequest also repeats without asking.
  return (static_cast<unsigned>(error) & 0xFFFFu) == 0x2F00u ? 0 : 1;
}

// Default of the hook that OpenRequest calls before it opens the transport; 0 lets the open go
// ahead.
int ZEPHttpDriverBase::RequestCreate(const char*, const char*, const char*, DWORD, const char**) {
  TraceLine("[%08u]\tZEPHttpDriverBase::RequestCreate", ZEPHTTP_ID());
  return 0;
}

// Default for drivers without a dialog of their own. The result is never 0, so IsResendRequest
// takes it as a refusal to send again.
int ZEPHttpDriverBase::DisplayDlg(DWORD error) {
  TraceLine("[%08u]\tZEPHttpDriverBase::DisplayDlg", ZEPHTTP_ID());
  // Without a dialog nobody decided to go on: the error stands.
  return static_cast<int>(0x80070000u | (error & 0xFFFFu));
}

// Works on a block that is already filled in: traces it and then lowers the header names in place.
// Null arguments give -1.
int ZEPHttpDriverBase::GetRawResponseHeaders(char** block, ULONGLONG* length) {
  if (!block || !length) return -1;
  // A new answer block: no copy handed out so far is of it.
  _HeaderCopy = _HeaderCopyOf = nullptr;
  // Masking copies the whole block, so it is done only when somebody listens to the trace.
  if (_Trace && _Trace->IsListened() && *block) {
    std::string masked = zephttp::MaskHeaderBlock(*block, static_cast<size_t>(*length));
    TraceLine("[%08u]\tZEPHttpDriverBase::GetRawResponseHeaders HeaderLen=<%zd> Headers:[\n%s]", ZEPHTTP_ID(),
              static_cast<ssize_t>(*length), masked.c_str());
  }
  // Comes after the trace, which thus shows the names as they were received.
  ZEPHttpLinkLowerHeaderNames(*block);
  return 0;
}
