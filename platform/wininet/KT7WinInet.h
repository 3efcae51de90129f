#pragma once
// The WinInet-shaped HTTP client interface of the platform layer.
//
// Handles form a tree (session -> connection -> request -> WebSocket), each
// with an optional status callback inherited from its parent. In
// asynchronous sessions (INTERNET_FLAG_ASYNC) a call ends in one of three
// ways: TRUE at once (no notification follows), FALSE with an error other
// than ERROR_IO_PENDING, or FALSE with ERROR_IO_PENDING followed by exactly
// one INTERNET_STATUS_REQUEST_COMPLETE carrying {dwResult, dwError}; out
// values are filled before that notification. Notifications come from the
// layer's own thread, one at a time per handle, with no lock of the layer
// held, and only to handles whose context is not 0. After
// InternetCloseHandle returns, nothing more happens for that handle.
// Handle values are never reused.
#include "KT7WinError.h"
#include "KT7WinInetExport.h"
#include "KT7WinTypes.h"

typedef void* HINTERNET;
typedef HINTERNET* LPHINTERNET;
typedef WORD INTERNET_PORT;
#ifndef KT7_HWND_DEFINED
#define KT7_HWND_DEFINED
typedef void* HWND;
#endif

typedef void (*INTERNET_STATUS_CALLBACK)(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                         LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);
#define INTERNET_INVALID_STATUS_CALLBACK ((INTERNET_STATUS_CALLBACK)(intptr_t)-1)

typedef struct {
  DWORD_PTR dwResult;
  DWORD dwError;
} INTERNET_ASYNC_RESULT, *LPINTERNET_ASYNC_RESULT;

typedef struct _INTERNET_BUFFERSA {
  DWORD dwStructSize;
  struct _INTERNET_BUFFERSA* Next;
  LPCSTR lpcszHeader;
  DWORD dwHeadersLength;
  DWORD dwHeadersTotal;
  LPVOID lpvBuffer;
  DWORD dwBufferLength;
  DWORD dwBufferTotal;
  DWORD dwOffsetLow;
  DWORD dwOffsetHigh;
} INTERNET_BUFFERSA, *LPINTERNET_BUFFERSA;

typedef struct _INTERNET_BUFFERSW {
  DWORD dwStructSize;
  struct _INTERNET_BUFFERSW* Next;
  LPCWSTR lpcszHeader;
  DWORD dwHeadersLength;
  DWORD dwHeadersTotal;
  LPVOID lpvBuffer;
  DWORD dwBufferLength;
  DWORD dwBufferTotal;
  DWORD dwOffsetLow;
  DWORD dwOffsetHigh;
} INTERNET_BUFFERSW, *LPINTERNET_BUFFERSW;

typedef int INTERNET_SCHEME;
#define INTERNET_SCHEME_PARTIAL (-2)
#define INTERNET_SCHEME_UNKNOWN (-1)
#define INTERNET_SCHEME_DEFAULT 0
#define INTERNET_SCHEME_FTP 1
#define INTERNET_SCHEME_GOPHER 2
#define INTERNET_SCHEME_HTTP 3
#define INTERNET_SCHEME_HTTPS 4
#define INTERNET_SCHEME_FILE 5

typedef struct {
  DWORD dwStructSize;
  LPSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPSTR lpszUserName;
  DWORD dwUserNameLength;
  LPSTR lpszPassword;
  DWORD dwPasswordLength;
  LPSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
} URL_COMPONENTSA, *LPURL_COMPONENTSA;

typedef struct {
  DWORD dwConnectedState;
  DWORD dwFlags;
} INTERNET_CONNECTED_INFO, *LPINTERNET_CONNECTED_INFO;

typedef struct {
  DWORD dwOption;
  union {
    DWORD dwValue;
    LPSTR pszValue;
    FILETIME ftValue;
  } Value;
} INTERNET_PER_CONN_OPTIONA, *LPINTERNET_PER_CONN_OPTIONA;

typedef struct {
  DWORD dwSize;
  LPSTR pszConnection;
  DWORD dwOptionCount;
  DWORD dwOptionError;
  LPINTERNET_PER_CONN_OPTIONA pOptions;
} INTERNET_PER_CONN_OPTION_LISTA, *LPINTERNET_PER_CONN_OPTION_LISTA;

// The client certificate of option 84 (INTERNET_OPTION_CLIENT_CERT_CONTEXT):
// a 40-byte record whose encoded form is a PEM text holding the certificate
// and its private key (pbCertEncoded, cbCertEncoded bytes).
typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;
  void* hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _INTERNET_CACHE_ENTRY_INFOW {
  DWORD dwStructSize;
  LPWSTR lpszSourceUrlName;
  LPWSTR lpszLocalFileName;
  DWORD CacheEntryType;
  DWORD dwUseCount;
  DWORD dwHitRate;
  DWORD dwSizeLow;
  DWORD dwSizeHigh;
  FILETIME LastModifiedTime;
  FILETIME ExpireTime;
  FILETIME LastAccessTime;
  FILETIME LastSyncTime;
  LPWSTR lpHeaderInfo;
  DWORD dwHeaderInfoSize;
  LPWSTR lpszFileExtension;
  union {
    DWORD dwReserved;
    DWORD dwExemptDelta;
  };
} INTERNET_CACHE_ENTRY_INFOW, *LPINTERNET_CACHE_ENTRY_INFOW;

typedef enum _WINHTTP_WEB_SOCKET_BUFFER_TYPE {
  WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE = 0,
  WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE = 1,
  WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE = 2,
  WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE = 3,
  WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE = 4
} WINHTTP_WEB_SOCKET_BUFFER_TYPE;

// Session access types and flags.
#define INTERNET_OPEN_TYPE_PRECONFIG 0
#define INTERNET_OPEN_TYPE_DIRECT 1
#define INTERNET_OPEN_TYPE_PROXY 3
#define INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY 4

#define INTERNET_SERVICE_HTTP 3
#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443

#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_RAW_DATA 0x40000000u
#define INTERNET_FLAG_EXISTING_CONNECT 0x20000000u
#define INTERNET_FLAG_ASYNC 0x10000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_SECURE 0x00800000u
#define INTERNET_FLAG_KEEP_CONNECTION 0x00400000u
#define INTERNET_FLAG_NO_AUTO_REDIRECT 0x00200000u
#define INTERNET_FLAG_NO_COOKIES 0x00080000u
#define INTERNET_FLAG_NO_AUTH 0x00040000u
#define INTERNET_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000u
#define INTERNET_FLAG_IGNORE_CERT_CN_INVALID 0x00001000u
#define INTERNET_FLAG_NO_UI 0x00000200u
#define INTERNET_FLAG_PRAGMA_NOCACHE 0x00000100u

// Status notifications.
#define INTERNET_STATUS_RESOLVING_NAME 10
#define INTERNET_STATUS_NAME_RESOLVED 11
#define INTERNET_STATUS_CONNECTING_TO_SERVER 20
#define INTERNET_STATUS_CONNECTED_TO_SERVER 21
#define INTERNET_STATUS_SENDING_REQUEST 30
#define INTERNET_STATUS_REQUEST_SENT 31
#define INTERNET_STATUS_RECEIVING_RESPONSE 40
#define INTERNET_STATUS_RESPONSE_RECEIVED 41
#define INTERNET_STATUS_CLOSING_CONNECTION 50
#define INTERNET_STATUS_CONNECTION_CLOSED 51
#define INTERNET_STATUS_HANDLE_CREATED 60
#define INTERNET_STATUS_HANDLE_CLOSING 70
#define INTERNET_STATUS_DETECTING_PROXY 80
#define INTERNET_STATUS_REQUEST_COMPLETE 100
#define INTERNET_STATUS_REDIRECT 110
#define INTERNET_STATUS_INTERMEDIATE_RESPONSE 120
#define INTERNET_STATUS_STATE_CHANGE 200
#define INTERNET_STATUS_COOKIE_SENT 320
#define INTERNET_STATUS_COOKIE_RECEIVED 321

// Options.
#define INTERNET_OPTION_CONNECT_TIMEOUT 2
#define INTERNET_OPTION_SEND_TIMEOUT 5
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6
#define INTERNET_OPTION_HANDLE_TYPE 9
#define INTERNET_OPTION_READ_BUFFER_SIZE 12
#define INTERNET_OPTION_WRITE_BUFFER_SIZE 13
#define INTERNET_OPTION_USERNAME 28
#define INTERNET_OPTION_PASSWORD 29
#define INTERNET_OPTION_SECURITY_FLAGS 31
#define INTERNET_OPTION_REFRESH 37
#define INTERNET_OPTION_SETTINGS_CHANGED 39
#define INTERNET_OPTION_END_BROWSER_SESSION 42
#define INTERNET_OPTION_PROXY_USERNAME 43
#define INTERNET_OPTION_PROXY_PASSWORD 44
#define INTERNET_OPTION_CONNECTED_STATE 50
#define INTERNET_OPTION_HTTP_DECODING 65
#define INTERNET_OPTION_MAX_CONNS_PER_SERVER 73
#define INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER 74
#define INTERNET_OPTION_PER_CONNECTION_OPTION 75
#define INTERNET_OPTION_CLIENT_CERT_CONTEXT 84
#define INTERNET_OPTION_PROXY_SETTINGS_CHANGED 95
#define INTERNET_OPTION_MAX_CONNS_PER_PROXY 103
#define INTERNET_OPTION_UPGRADE_TO_WEB_SOCKET 126
// Of this layer, on a request handle: the number of answer body bytes not
// yet read, answered only once the whole body is in the layer (the transfer
// ended cleanly and no call is pending); otherwise it fails with
// ERROR_IO_INCOMPLETE. It never starts a call and changes nothing, so that
// a reader can choose to read a small, complete body on its own thread.
#define KT7INTERNET_OPTION_BODY_HELD 0x4B540001u
// Of this layer, on a request handle (a DWORD, taken at the next send):
// nonzero promises that the caller waits for every asynchronous operation
// of the request that pends by calling KT7InternetDriveRequest. Its
// connection is then read and written by the calling threads only: the
// layer's own thread is not woken for it (except for the time-outs), and
// answer bytes that nobody reads yet wait in the system's socket buffer.
// An operation that nobody drives ends with the receive or send time-out.
#define KT7INTERNET_OPTION_CALLER_DRIVES 0x4B540002u
// Of this layer, on a request handle (a DWORD of milliseconds, taken at the
// next send; 0, the default, sets no bound): the longest the wait for an
// answer header may take, from the start of the call that waits for it (or
// from the end of an interim answer). A header not whole by then fails the
// call with ERROR_INTERNET_TIMEOUT, however steadily its bytes come; the
// receive time-out still bounds each wait for bytes.
#define KT7INTERNET_OPTION_HEADER_TIMEOUT 0x4B540003u
// Of this layer, on a request handle (a DWORD, taken at the next send):
// nonzero makes a body that the request's headers declare chunked come to
// InternetWriteFile bare, as the payload bytes only: the layer frames them
// itself, as it frames every chunked body on the wire, and HttpEndRequest
// ends the body (no final chunk is written). Such a piece is read where the
// caller holds it: a write that pends keeps using the caller's buffer until
// it completes (or the handle is closed), as WinInet's own writes do. 0, the
// default: the caller writes the chunk framing, which the layer takes off
// again, and the bytes are copied.
#define KT7INTERNET_OPTION_BARE_CHUNKS 0x4B540004u

#define INTERNET_PER_CONN_FLAGS 1
#define INTERNET_PER_CONN_PROXY_SERVER 2
#define INTERNET_PER_CONN_PROXY_BYPASS 3
#define PROXY_TYPE_DIRECT 0x1
#define PROXY_TYPE_PROXY 0x2

#define INTERNET_STATE_CONNECTED 0x1
#define INTERNET_STATE_DISCONNECTED 0x2
#define INTERNET_STATE_DISCONNECTED_BY_USER 0x10

#define INTERNET_CONNECTION_MODEM 0x01
#define INTERNET_CONNECTION_LAN 0x02
#define INTERNET_CONNECTION_PROXY 0x04
#define INTERNET_CONNECTION_OFFLINE 0x20
#define INTERNET_CONNECTION_CONFIGURED 0x40

#define SECURITY_FLAG_SECURE 0x00000001u
#define SECURITY_FLAG_IGNORE_REVOCATION 0x00000080u
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100u
#define SECURITY_FLAG_IGNORE_WRONG_USAGE 0x00000200u
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000u
#define SECURITY_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000u

// Request headers.
#define HTTP_ADDREQ_INDEX_MASK 0x0000FFFFu
#define HTTP_ADDREQ_FLAGS_MASK 0xFFFF0000u
#define HTTP_ADDREQ_FLAG_ADD_IF_NEW 0x10000000u
#define HTTP_ADDREQ_FLAG_ADD 0x20000000u
#define HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA 0x40000000u
#define HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON 0x01000000u
#define HTTP_ADDREQ_FLAG_COALESCE HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA
#define HTTP_ADDREQ_FLAG_REPLACE 0x80000000u

// Response queries.
#define HTTP_QUERY_CONTENT_TYPE 1
#define HTTP_QUERY_CONTENT_LENGTH 5
#define HTTP_QUERY_DATE 9
#define HTTP_QUERY_LAST_MODIFIED 11
#define HTTP_QUERY_VERSION 18
#define HTTP_QUERY_STATUS_CODE 19
#define HTTP_QUERY_STATUS_TEXT 20
#define HTTP_QUERY_RAW_HEADERS 21
#define HTTP_QUERY_RAW_HEADERS_CRLF 22
#define HTTP_QUERY_CONNECTION 23
#define HTTP_QUERY_CONTENT_ENCODING 29
#define HTTP_QUERY_LOCATION 33
#define HTTP_QUERY_SERVER 37
#define HTTP_QUERY_WWW_AUTHENTICATE 40
#define HTTP_QUERY_PROXY_AUTHENTICATE 41
#define HTTP_QUERY_ACCEPT_RANGES 42
#define HTTP_QUERY_SET_COOKIE 43
#define HTTP_QUERY_CONTENT_DISPOSITION 47
#define HTTP_QUERY_ETAG 54
#define HTTP_QUERY_TRANSFER_ENCODING 63
#define HTTP_QUERY_UPGRADE 64
#define HTTP_QUERY_CUSTOM 65535
#define HTTP_QUERY_FLAG_REQUEST_HEADERS 0x80000000u
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u

// Cookies.
#define INTERNET_COOKIE_HTTPONLY 0x00002000u
#define COOKIE_STATE_UNKNOWN 0
#define COOKIE_STATE_ACCEPT 1

// Error dialogs (none here: every dialog is answered as cancelled).
#define FLAGS_ERROR_UI_FILTER_FOR_ERRORS 0x01
#define FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS 0x02
#define FLAGS_ERROR_UI_FLAGS_GENERATE_DATA 0x04

// Error numbers.
#define ERROR_INVALID_OPERATION 4317u
#define ERROR_INTERNET_BASE 12000u
#define ERROR_INTERNET_OUT_OF_HANDLES 12001u
#define ERROR_INTERNET_TIMEOUT 12002u
#define ERROR_INTERNET_INTERNAL_ERROR 12004u
#define ERROR_INTERNET_INVALID_URL 12005u
#define ERROR_INTERNET_UNRECOGNIZED_SCHEME 12006u
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007u
#define ERROR_INTERNET_INVALID_OPTION 12009u
#define ERROR_INTERNET_BAD_OPTION_LENGTH 12010u
#define ERROR_INTERNET_OPTION_NOT_SETTABLE 12011u
#define ERROR_INTERNET_INCORRECT_PASSWORD 12014u
#define ERROR_INTERNET_OPERATION_CANCELLED 12017u
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018u
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019u
#define ERROR_INTERNET_CANNOT_CONNECT 12029u
#define ERROR_INTERNET_CONNECTION_ABORTED 12030u
#define ERROR_INTERNET_CONNECTION_RESET 12031u
#define ERROR_INTERNET_FORCE_RETRY 12032u
#define ERROR_INTERNET_SEC_CERT_DATE_INVALID 12037u
#define ERROR_INTERNET_SEC_CERT_CN_INVALID 12038u
#define ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED 12044u
#define ERROR_INTERNET_INVALID_CA 12045u
#define ERROR_INTERNET_SEC_CERT_ERRORS 12055u
#define ERROR_INTERNET_SEC_CERT_REV_FAILED 12057u
#define ERROR_HTTP_HEADER_NOT_FOUND 12150u
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152u
#define ERROR_HTTP_INVALID_HEADER 12153u
#define ERROR_HTTP_INVALID_QUERY_REQUEST 12154u
#define ERROR_HTTP_HEADER_ALREADY_EXISTS 12155u
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157u
#define ERROR_INTERNET_DISCONNECTED 12163u
#define ERROR_INTERNET_SEC_INVALID_CERT 12169u
#define ERROR_INTERNET_SEC_CERT_REVOKED 12170u

extern "C" {

// Sessions, connections, requests.
KT7WININET_API HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR lpszProxyBypass,
                                       DWORD dwFlags);
KT7WININET_API INTERNET_STATUS_CALLBACK InternetSetStatusCallbackW(HINTERNET hInternet,
                                                                   INTERNET_STATUS_CALLBACK lpfnInternetCallback);
KT7WININET_API HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                                          LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                                          DWORD_PTR dwContext);
KT7WININET_API HINTERNET HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName,
                                          LPCSTR lpszVersion, LPCSTR lpszReferrer, LPCSTR* lplpszAcceptTypes,
                                          DWORD dwFlags, DWORD_PTR dwContext);
KT7WININET_API BOOL HttpAddRequestHeadersA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                                           DWORD dwModifiers);
KT7WININET_API BOOL HttpAddRequestHeadersW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                                           DWORD dwModifiers);
KT7WININET_API BOOL HttpSendRequestExA(HINTERNET hRequest, LPINTERNET_BUFFERSA lpBuffersIn,
                                       LPINTERNET_BUFFERSA lpBuffersOut, DWORD dwFlags, DWORD_PTR dwContext);
KT7WININET_API BOOL HttpSendRequestW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                                     DWORD dwOptionalLength);
KT7WININET_API BOOL InternetWriteFile(HINTERNET hFile, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                                      LPDWORD lpdwNumberOfBytesWritten);
KT7WININET_API BOOL HttpEndRequestW(HINTERNET hRequest, LPINTERNET_BUFFERSW lpBuffersOut, DWORD dwFlags,
                                    DWORD_PTR dwContext);
KT7WININET_API BOOL InternetQueryDataAvailable(HINTERNET hFile, LPDWORD lpdwNumberOfBytesAvailable, DWORD dwFlags,
                                               DWORD_PTR dwContext);
KT7WININET_API BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                                     LPDWORD lpdwNumberOfBytesRead);
KT7WININET_API BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                                   LPDWORD lpdwIndex);
KT7WININET_API BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                                   LPDWORD lpdwIndex);
KT7WININET_API BOOL InternetCloseHandle(HINTERNET hInternet);

// Options (a null handle addresses the process-wide settings).
KT7WININET_API BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                                         LPDWORD lpdwBufferLength);
KT7WININET_API BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength);
KT7WININET_API BOOL InternetSetOptionW(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength);
KT7WININET_API BOOL InternetSetOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength);

// URLs, connectivity, dialogs.
KT7WININET_API BOOL InternetCrackUrlA(LPCSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags,
                                      LPURL_COMPONENTSA lpUrlComponents);
KT7WININET_API DWORD InternetAttemptConnect(DWORD dwReserved);
KT7WININET_API BOOL InternetGetConnectedState(LPDWORD lpdwFlags, DWORD dwReserved);
KT7WININET_API DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags, LPVOID* lppvData);

// Cookies (the layer's process-wide jar).
KT7WININET_API BOOL InternetSetCookieA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPCSTR lpszCookieData);
KT7WININET_API DWORD InternetSetCookieExA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPCSTR lpszCookieData, DWORD dwFlags,
                                          DWORD_PTR dwReserved);
KT7WININET_API BOOL InternetGetCookieExA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPSTR lpszCookieData, LPDWORD lpdwSize,
                                         DWORD dwFlags, LPVOID lpReserved);

// URL cache streams (there is no cache here: look-ups answer "not found").
KT7WININET_API HANDLE RetrieveUrlCacheEntryStreamW(LPCWSTR lpszUrlName, LPINTERNET_CACHE_ENTRY_INFOW lpCacheEntryInfo,
                                                   LPDWORD lpcbCacheEntryInfo, BOOL fRandomRead, DWORD dwReserved);
KT7WININET_API BOOL ReadUrlCacheEntryStream(HANDLE hUrlCacheStream, DWORD dwLocation, LPVOID lpBuffer, LPDWORD lpdwLen,
                                            DWORD dwReserved);
KT7WININET_API BOOL UnlockUrlCacheEntryStream(HANDLE hUrlCacheStream, DWORD dwReserved);

// WebSocket over an upgraded request.
KT7WININET_API HINTERNET HttpWebSocketCompleteUpgrade(HINTERNET hRequest, DWORD_PTR dwContext);
KT7WININET_API BOOL HttpWebSocketSend(HINTERNET hWebSocket, WINHTTP_WEB_SOCKET_BUFFER_TYPE eBufferType, PVOID pvBuffer,
                                      DWORD dwBufferLength);
KT7WININET_API BOOL HttpWebSocketReceive(HINTERNET hWebSocket, PVOID pvBuffer, DWORD dwBufferLength,
                                         DWORD* pdwBytesRead, WINHTTP_WEB_SOCKET_BUFFER_TYPE* peBufferType);
KT7WININET_API BOOL HttpWebSocketClose(HINTERNET hWebSocket, USHORT usStatus, PVOID pvReason, DWORD dwReasonLength);
KT7WININET_API BOOL HttpWebSocketShutdown(HINTERNET hWebSocket, USHORT usStatus, PVOID pvReason, DWORD dwReasonLength);
KT7WININET_API BOOL HttpWebSocketQueryCloseStatus(HINTERNET hWebSocket, USHORT* pusStatus, PVOID pvReason,
                                                  DWORD dwReasonLength, DWORD* pdwReasonLengthConsumed);

// Layer services outside the WinInet surface.
// The trace hook receives the layer's warnings (for example a request whose
// certificate checks were turned off); none is set by default.
typedef void (*KT7WININET_TRACE_HOOK)(const char* line);
KT7WININET_API void KT7WinInetSetTraceHook(KT7WININET_TRACE_HOOK hook);
// The calling thread is about to wait for the pending asynchronous
// operation of request hRequest: it moves the transfer on itself (reads and
// writes the request's connection, and delivers the notifications that come
// of it, REQUEST_COMPLETE included) until that operation has completed or
// dwMilliseconds have passed, so that no other thread has to be woken on
// the way. Every notification raised for the request while the call runs
// is delivered on the calling thread before it returns. TRUE: no operation
// is pending any more (one that the layer completed before the call began
// was notified by the layer's thread, as ever); FALSE with ERROR_IO_PENDING:
// still pending, and the layer goes on in the background as ever;
// ERROR_NOT_SUPPORTED: not done for this handle (a synchronous session, a
// WebSocket request, a request another thread drives already).
KT7WININET_API BOOL KT7InternetDriveRequest(HINTERNET hRequest, DWORD dwMilliseconds);
// With no call pending on asynchronous request hRequest whose answer
// header is in: the calling thread moves the transfer on (as above) until
// the whole answer body is in the layer, for a reader that would rather
// take a small body on its own thread. TRUE: the body is whole and holds
// at most dwMaxBytes unread bytes; FALSE: ERROR_IO_INCOMPLETE (more than
// dwMaxBytes, or not whole within dwMilliseconds), the transfer's error,
// ERROR_INTERNET_INCORRECT_HANDLE_STATE (a call is pending, or no answer
// header yet) or ERROR_NOT_SUPPORTED as above. Nothing is read or started.
KT7WININET_API BOOL KT7InternetDriveBody(HINTERNET hRequest, DWORD dwMaxBytes, DWORD dwMilliseconds);
// InternetReadFile into lpBuffer and, once its dwNumberOfBytesToRead bytes
// are full, on into dwAheadCount further buffers of dwAheadSize bytes each
// (at most 15), filled in turn: a reader that hands its next buffers too
// takes a large piece of the body straight into them, where one buffer
// would leave the rest to be copied once more through the layer.
// *lpdwNumberOfBytesRead: the bytes delivered in all. Completes as
// InternetReadFile does (ERROR_IO_PENDING, then REQUEST_COMPLETE, on an
// asynchronous request); every buffer must stay valid until then. A
// WebSocket request reads into lpBuffer only.
KT7WININET_API BOOL KT7InternetReadFileAhead(HINTERNET hRequest, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                                             LPVOID const* lplpAheadBuffers, DWORD dwAheadCount, DWORD dwAheadSize,
                                             LPDWORD lpdwNumberOfBytesRead);
// A count the layer's cookie jar raises with every change of what it
// holds (a cookie stored, replaced or removed, expired or session cookies
// dropped): 0 while it has never held a cookie. Equal counts read at two
// moments mean that no cookie was stored or removed in between (one that
// expired meanwhile is dropped, and counted, by the next look-up).
KT7WININET_API ULONGLONG KT7InternetCookieJarGeneration(void);
#ifdef KT7_TEST_HOOKS
// Test hook, only in a build with test hooks: files an entry of the URL
// cache under its name, so that callers of the cache stream functions can
// be exercised. A null data pointer removes the entry.
KT7WININET_API BOOL KT7WinInetTestSetUrlCacheEntry(LPCWSTR lpszUrlName, const void* data, DWORD size);
#endif
}
