#pragma once
// The abstract HTTP driver: every transport of the HTTP stack (WinInet,
// own sockets, TLS, WebSocket) is an object of a class derived from
// ZEPHttpDriver. It holds the state of one request at a time and runs the
// request life cycle shared by all transports: offline check, Content-Type
// from the body format, open, headers, send, close, the response phase, the
// resend loop for redirects and authentication challenges and the rule that
// turns a final error status into a negative result.
//
// The virtual operations keep a fixed order (derived drivers and callers
// built against this interface rely on it); do not insert new ones in the
// middle. Texts are narrow (UTF-8) unless said otherwise; results are
// HRESULT-style values.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysTimer.h"
#include "QVNSysTrace.h"
#include "ZEPBwkTime.h"
#include "ZEPHttpRefCounted.h"
#include "ZEPHttpRequestId.h"
#include "ZEPUnicodeString.h"

class QVNSysTrace;
namespace zephttp {
class HeaderLines;
}
class ZEPHttpAsyncObject;
class QVNSysHTTPPerfInfoCB;
class ZEPSysHttpStreamer;
struct ZEPEvent;
struct ZEPHttpHeaderTable;

// Body format of a request; selects the Content-Type header.
enum tagTypeFormat {
  ZEPHTTP_FORMAT_FORM_URLENCODED = 0,  // application/x-www-form-urlencoded
  ZEPHTTP_FORMAT_TEXT_HTML = 1,        // text/HTML
  ZEPHTTP_FORMAT_TEXT_PLAIN = 2,       // text/plain
  ZEPHTTP_FORMAT_TEXT_XML = 3,         // text/xml
  ZEPHTTP_FORMAT_TEXT_XML_UTF8 = 4,    // text/xml;charset=utf-8
  ZEPHTTP_FORMAT_OCTET_STREAM = 5,     // application/octetstream
  ZEPHTTP_FORMAT_NO_BODY = 6,          // no body: a body or a length is refused
  ZEPHTTP_FORMAT_NO_CONTENT_TYPE = 7,  // a body without Content-Type line
};

// Driver options (SetOptions / GetOptions). Numbers follow WinInet's
// INTERNET_OPTION_* where one exists.
#define ZEPHTTP_OPTION_CONNECT_TYPE 1
#define ZEPHTTP_OPTION_CONNECT_TIMEOUT 2
#define ZEPHTTP_OPTION_SEND_TIMEOUT 5
#define ZEPHTTP_OPTION_RECEIVE_TIMEOUT 6
#define ZEPHTTP_OPTION_USERNAME 28
#define ZEPHTTP_OPTION_PASSWORD 29
#define ZEPHTTP_OPTION_SECURITY 31
#define ZEPHTTP_OPTION_PROXY_USERNAME 43
#define ZEPHTTP_OPTION_PROXY_PASSWORD 44
#define ZEPHTTP_OPTION_HTTP_DECODING 65
#define ZEPHTTP_OPTION_LAST_REDIRECT_URL 5000
#define ZEPHTTP_OPTION_SET_CALLBACK 10000
#define ZEPHTTP_OPTION_BODY_MODE 10001
#define ZEPHTTP_OPTION_SET_CALLBACK_AUTO_DELETE 10002
#define ZEPHTTP_OPTION_SET_PERFO_CALLBACK 10004
#define ZEPHTTP_OPTION_DOWNLOAD_LIMITATION 10100
#define ZEPHTTP_OPTION_UPLOAD_LIMITATION 10101
#define ZEPHTTP_OPTION_REQUEST_ID 0x10000000
#define ZEPHTTP_OPTION_URL_ENCODE_MODE 0x20000000
#define ZEPHTTP_PARENT_WINDOW_HANDLER 0x40000000
#define ZEPHTTP_KEEP_ERROR_BODY 0x80000000u

// Request flag bits that the shared life cycle tests (WinInet's meaning).
#define ZEPHTTP_FLAG_NO_AUTO_REDIRECT 0x00200000u
#define ZEPHTTP_FLAG_NO_AUTH 0x00040000u
#define ZEPHTTP_FLAG_NO_401_ANSWER 0x10000000u
#define ZEPHTTP_FLAG_NO_407_ANSWER 0x20000000u
#define ZEPHTTP_FLAG_KEEP_CONNECTION 0x00400000u

// Flags of GetBody / DownloadEx.
#define ZEPHTTP_BODY_CHUNKED 0x0001
#define ZEPHTTP_BODY_ONE_PIECE 0x1000

// Body-length states.
#define ZEPHTTP_BODYLEN_NOT_ANALYSED (-2)
#define ZEPHTTP_BODYLEN_ANALYSING (-5)
#define ZEPHTTP_BODYLEN_KNOWN (-4)
#define ZEPHTTP_BODYLEN_CHUNKED (-1)
#define ZEPHTTP_BODYLEN_STREAM (-3)

// Result of a body larger than the download limitation (option 10100).
#define ZEPHTTP_E_BODY_TOO_LARGE ((HRESULT)0x800700DFu)
// More body bytes than the Content-Length announced.
#define ZEPHTTP_E_BODY_OVERRUN ((HRESULT)0x80080011u)

// The per-request object: a driver makes a new one at each OpenRequest.
class KT7_API ZEPHttpRequest : public ZEPHttpRefCounted {
 public:
  ZEPHttpRequest();
  ~ZEPHttpRequest() override;
  // Set when a response says that the server closes the connection.
  std::atomic<uint8_t> _ConnectionClosed;
};

class KT7_API ZEPHttpDriver : public ZEPHttpRefCounted {
 public:
  ZEPHttpDriver();
  // Slot 0.
  ~ZEPHttpDriver() override;

  // Slots 1-2: connection.
  virtual int Connect(const char* host, unsigned short port, int flags) = 0;
  virtual int Connection(const char* url) = 0;
  // Slots 3-12: the verbs. Answer lengths are the low half of the 64-bit
  // length, saturated at 0xFFFFFFFF.
  virtual int Get(const char* url, int flags, char** answer, int* answerLength, int* connectionKept);
  virtual int Head(const char* url, int flags, struct stat64* stat);
  virtual int Options(const char* url, int flags);
  virtual int Delete(const char* url, int flags, char** answer, int* answerLength, int* connectionKept);
  virtual int Link(const char* url, int flags, char** answer, int* answerLength, int* connectionKept);
  virtual int GetSegment(const char* url, int flags, int mode, long offset, LONGLONG length, char** answer,
                         int* answerLength, int* connectionKept);
  virtual int Post(const char* url, int flags, int format, ZEPSysHttpStreamer* streamer, int* connectionKept,
                   char** answer, int* answerLength);
  virtual int Post(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
                   char** answer, int* answerLength);
  virtual int Put(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
                  char** answer, int* answerLength);
  virtual int Patch(const char* url, int flags, const char* body, LONGLONG length, int format, int* connectionKept,
                    char** answer, int* answerLength);
  // Slots 13-22: the step-by-step request.
  virtual int OpenRequest(const char* verb, const char* url, int flags, const char** acceptTypes) = 0;
  virtual int AddRequestHeaders(const char* lines, unsigned int modifier) = 0;
  virtual int SendRequestAsync(int lengthFlag);
  virtual int SendRequest(const char* body, LONGLONG length, int lengthFlag) = 0;
  virtual int SendRequest(ZEPSysHttpStreamer* streamer) = 0;
  virtual int BeginSendRequest(int withLength, ULONGLONG totalLength, int chunked) = 0;
  virtual int SendRawData(const char* data, LONGLONG length) = 0;
  virtual int CloseRequest() = 0;
  virtual int FinalizeRequest();
  virtual const char* GetLastRedirectUrl();
  // Slots 23-27: answers and options.
  virtual int GetResponseHeaders(char** text, LONGLONG* length, LONGLONG* index, unsigned int query,
                                 const char* name) = 0;
  virtual int GetOptions(int option, void* buffer, LONGLONG* length) = 0;
  virtual int SetOptions(int option, void* buffer, LONGLONG length) = 0;
  virtual int Download(LONGLONG* size, char** body);
  virtual int DownloadEx(int flags, LONGLONG* size, char** body, int* end);
  // Slots 28-35: identity, cancel and workers.
  virtual int GetType() = 0;
  virtual int Cancel();
  virtual int GetThreads();
  virtual int StartDLThread(bool start, long error);
  virtual int StartCBThread(bool start, long error);
  virtual int StartThreads(bool start, long error);
  virtual int StopThreads();
  virtual int ReleaseFromClient();
  // Slots 36-42: traces, response analysis, credentials, headers.
  virtual int Trace(const char* data, LONGLONG length, int isText);
  virtual int ComputeTrace(const char* data, LONGLONG from, LONGLONG to);
  virtual int AnalyseResponse(const char* url, const char* verb, char* block, LONGLONG blockLength, int* minorVersion,
                              int* status, LONGLONG* contentLength, int* chunked, int* connectionKept, char** location,
                              int* bodyExpected, int* isText, int flags);
  virtual int GetCredentials(const char* url, int status, const char* scheme, const char* realm, char** credential);
  virtual int NewAddHeaders(const ZEPUnicodeString& lines, unsigned int modifier);
  virtual int AddHeaders(const char* text, unsigned int modifier, LONGLONG* outLength, char** outText);
  virtual int InitHeaders();
  // Slots 43-49: connection, body reading, URL analysis, authentication.
  virtual int CloseConnection();
  virtual int QVInternetQueryDataAvailable(DWORD& available);
  virtual int QVInternetReadFile(ULONGLONG* size, char** body, DWORD toRead, DWORD& read);
  virtual int GetBody(int flags, LONGLONG* size, char** body);
  virtual int SetLastRedirectUrl(const char* url);
  virtual int AnalysePath(const char* url, char** host, unsigned short* port, char** path, char** extraHeaders) = 0;
  virtual int Authenticate(const char* url, int status, const char* block, LONGLONG length) = 0;

  // --- non-virtual members ---
  int HttpSendData(const char* verb, const char* url, int flags, const char* body, LONGLONG length, int format,
                   int* connectionKept, char** answer, int* answerLength, ZEPSysHttpStreamer* streamer);
  int HttpSendDataEx(const char* verb, const char* url, int flags, const char* extraHeaders, const char* body,
                     LONGLONG length, int format, int* connectionKept, char** answer, LONGLONG* answerLength,
                     ZEPSysHttpStreamer* streamer);
  int InternalHttpSendDataEx(const char* verb, const char* url, int flags, const char* extraHeaders, const char* body,
                             LONGLONG length, int format, int* connectionKept, char** answer, LONGLONG* answerLength,
                             ZEPSysHttpStreamer* streamer);
  // The header-table update of NewAddHeaders on UTF-8 text of `size` bytes.
  int AddHeaderText(const char* text, size_t size, unsigned int modifier);
  static bool IsHttpRedirect(int status);
  static bool IsHttpRedirectSameMethod(int status);
  bool IsOffline();
  int SetRelease();
  int ResetWait();
  int WaitForRelease();

  // Accessors used by clients (driver switch) and workers.
  const char* GetUserAgent() const { return _UserAgent; }
  bool IsBusy() const { return _Busy.load() != 0; }
  void ClearVerbLevel() { _VerbLevel = 0; }
  ZEPHttpAsyncObject* GetCallbackObject() const { return _CallBack; }
  QVNSysTrace* GetTraceHandle() const { return _Trace; }

  // Exported data members.
  static ZEPHttpRequestId _DriverID;
  static char* _Credential;
  static char* _ProxyCredential;

  // Shared with the workers: single bytes changed by atomic exchange.
  std::atomic<uint8_t> _Busy;
  std::atomic<uint8_t> _CallbackRequest;
  std::atomic<uint8_t> _DirectRead;
  std::atomic<uint8_t> _BodyEnd;
  std::atomic<uint8_t> _ResponseAnalysed;

 protected:
  friend class ZEPThreadHttpDownload;
  friend class ZEPThreadHttpCallback;
  // The TLS driver continues the state of a driver it replaces.
  friend class ZEPHttpSSLDriver;

  int AfterSend(const char* url, const char* verb, int* status, int flags, char** location, char** answer,
                LONGLONG* answerLength, int* connectionKept);
  // The lines of the answer header that AfterSend found, for AnalyseResponse
  // and the header queries of the same analysis; set only while AfterSend
  // analyses that block.
  const zephttp::HeaderLines* _AnswerLines = nullptr;
  // InternalHttpSendDataEx on a verb and URL that stay as they are for the
  // whole pass (the caller's own copies, never the driver's fields).
  int SendPass(const char* verb, const char* url, int flags, const char* extraHeaders, const char* body,
               LONGLONG length, int format, int* connectionKept, char** answer, LONGLONG* answerLength,
               ZEPSysHttpStreamer* streamer);
  int PreModificationOnUrl();
  static bool AsPreModified(const std::string& url, size_t schemeLength);
  // The last URL OpenRequest found without dot segments, and the last one
  // PreModificationOnUrl found as its steps (without the hub) leave it:
  // most requests of a driver name the URL of the request before, whose
  // answers depend on its text alone. Empty: none known. A URL with user
  // information is never kept.
  std::string _UrlWithoutDots;
  std::string _UrlAsPreModified;
  int ManageUserAgent(const char* text);
  // Writes an information line "[%08u]\t<text>" with the request id.
#if defined(__GNUC__) && !defined(__clang__)
  // Dozens of lines a request: one nobody reads costs a test where it is
  // written, neither a call nor an argument list.
  __attribute__((always_inline, format(printf, 2, 3))) void TraceLine(const char* format, ...) {
    if (_Trace && _Trace->IsListened()) WriteTraceLine(format, __builtin_va_arg_pack());
  }
#else
  void TraceLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif
  void WriteTraceLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The driver's URL with passwords and ticket values masked, for lines.
  ZEPUnicodeString MaskedUrl(const char* url) const;
  // Empties the request-header table.
  void ClearHeaderTable();
  bool HeaderTableHas(const char* name) const;
  // Frees the current body piece.
  void FreeCurrentPiece();
  // Whether the credentials of options 28 and 29 may go with a request to
  // `url`: they belong to the server of the request the caller opened, not
  // to the servers a redirect leads to.
  bool CredentialsMayGoTo(const char* url) const;

  // State (see the member comments for who changes what).
  uint32_t _KeepErrorBody;
  DWORD _ReceiveTimeout;
  DWORD _SendTimeout;
  DWORD _ConnectTimeout;
  int _BodyMode;
  LONGLONG _BodyLengthState;
  uint8_t _Resent;
  uint32_t _UrlEncodeMode;
  QVNSysTimer _Timer1;
  QVNSysTimer _Timer2;
  ULONGLONG _UploadLimitation;
  ULONGLONG _DownloadLimitation;
  ULONGLONG _ContentLength;
  ULONGLONG _Downloaded;
  char* _UserAgent;
  char* _LastRedirectUrl;
  // Set by a verb on the caller's thread, read by the callback worker that
  // closes the request: a single byte changed atomically, like the other
  // marks a driver shares with its workers.
  std::atomic<uint8_t> _VerbLevel;
  ZEPUnicodeString _Url;
  // _Url in UTF-8, as GetUTF8 makes it, and the text it was made from: a
  // request reads its URL in UTF-8 half a dozen times, and most requests
  // of a driver name the same URL as the one before (see UrlUtf8). Used
  // by the caller's thread alone, as _Url is set.
  mutable std::string _UrlUtf8;
  mutable ZEPUnicodeString _UrlUtf8Of;
  mutable bool _UrlUtf8Made = false;
  const std::string& UrlUtf8() const;
  ZEPUnicodeString _Verb;
  // The UTF-8 text a field was last set from through SetFromUtf8, and the
  // value that made: most requests of a driver name the verb and URL of
  // the request before, which need not be converted (and allocated)
  // again. Set with the field, and read where the field is read.
  struct Utf8Origin {
    std::string text;
    ZEPUnicodeString made;
    bool valid = false;
    bool ascii = false;  // text is plain ASCII: the value's UTF-8 is text again
  };
  Utf8Origin _UrlOrigin;
  Utf8Origin _VerbOrigin;
  static void SetFromUtf8(ZEPUnicodeString& field, Utf8Origin& origin, const char* text);
  // _Verb in UTF-8, as GetUTF8 makes it.
  std::string VerbUtf8() const;
  uint32_t _Flags;
  int _Format;
  char* _UserName;
  char* _Password;
  char* _ProxyUserName;
  char* _ProxyPassword;
  int _CallBackAutoDelete;
  QVNSysTrace* _Trace;
  ZEPHttpAsyncObject* _CallBack;
  ZEPBwkTime _Time;
  QVNSysHTTPPerfInfoCB* _PerfCallBack;
  ULONGLONG _PieceLength;
  char* _PieceData;
  int _ResendCount;
  ZEPEvent* _ReleaseEvent;
  int _LastStatus;
  ZEPHttpRequest* _Request;
  ZEPHttpHeaderTable* _Headers;

  // Kept by the response phase for the clean-up of unread bodies.
  int _BodyExpected;
  // The request-header table as the caller left it before the first pass
  // of a verb; restored at every resend.
  ZEPHttpHeaderTable* _CallerHeaders;
  // The extra header lines and body source of the current verb, so that a
  // callback worker can resend them.
  ZEPSysHttpStreamer* _Streamer;
  // Set while a callback worker pops the answer's records: the driver then
  // reads no body itself.
  uint8_t _BodyToCallback;
  // The URL (as rewritten for opening) of the request the caller opened
  // last; set by every OpenRequest that is not a resend of the life cycle.
  char* _CredentialOrigin;
  // Set by the life cycle just before it resends, taken by the OpenRequest
  // of that resend.
  uint8_t _Resending;
};

// Process-wide time-out overrides in milliseconds for drivers built later
// (0 keeps the default).
KT7_API void QVNSysTO(DWORD connect, DWORD send, DWORD receive);
