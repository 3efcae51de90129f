#pragma once
// The WebSocket driver over the library's own sockets ('z'). The opening
// handshake goes through an inner socket driver ('D'); once the server has
// switched protocols (101 with the right Sec-WebSocket-Accept), this driver
// writes and reads RFC 6455 frames itself on that driver's socket.
//
// Use: OpenRequest("WS", "ws://host:port/path") upgrades the connection;
// AddRequestHeaders("WS_TEXT"), "WS_BINARY" or "WS_CLOSE" chooses the kind
// of the next messages; SendRequest sends one message (pieces of at most
// 65,535 bytes as one fragmented message beyond that), SendRawData one
// frame; CloseRequest sends the close frame. Answers are read one message
// per DownloadEx call, or, once FinalizeRequest has started the "WSDownload"
// reader (automatically after each message with the asynchronous mode),
// delivered as download chunk records to the callback object (option
// 10000) or queued for DownloadEx. Pings are answered, pongs ignored; a
// close frame from the server is answered and ends the stream.
//
// Built with a first number of 2 (the client's minor version) the driver is
// asynchronous. The operations of an HTTP driver that make no sense on a
// WebSocket answer -1.
#include "KT7Export.h"
#include "ZEPHttpDriver.h"

class ZEPHttpQVDriver;
class ZEPThreads;
struct ZEPHttpWSContext;

// Largest message (the payload of a frame, or of a fragmented message
// joined) the driver accepts from a server; a longer one fails the stream
// with ZEPHTTP_E_BODY_TOO_LARGE, so that a hostile length cannot make the
// driver allocate without bound.
#define ZEPHTTPWS_MAX_MESSAGE (256ull * 1024 * 1024)

class KT7_API ZEPHttpWSDriver : public ZEPHttpDriver {
 public:
  ZEPHttpWSDriver();
  // `major` 2 makes the driver asynchronous; the user agent is not kept
  // (the handshake carries the inner driver's default one).
  ZEPHttpWSDriver(const char* userAgent, unsigned short major, unsigned short minor);
  // Stops the reader, drops undelivered records, releases the inner driver,
  // the callback object and the context.
  ~ZEPHttpWSDriver() override;
  ZEPHttpWSDriver(const ZEPHttpWSDriver&) = delete;
  ZEPHttpWSDriver& operator=(const ZEPHttpWSDriver&) = delete;

  using ZEPHttpDriver::Delete;
  using ZEPHttpDriver::Link;

  // -1: not offered on a WebSocket.
  int Connect(const char* host, unsigned short port, int flags) override;
  int Connection(const char* url) override;
  // The opening handshake. `verb` must be "WS" and the driver not already
  // upgraded (E_FAIL). A ws:// URL is asked for as http://. 0 once
  // upgraded; -1 when the server does not switch protocols or answers a
  // wrong Sec-WebSocket-Accept; the inner driver's failure otherwise.
  int OpenRequest(const char* verb, const char* url, int flags, const char** acceptTypes) override;
  // "WS_TEXT", "WS_BINARY" or "WS_CLOSE" (as a header name) chooses the
  // message kind; other lines change nothing. E_INVALIDARG before the
  // upgrade.
  int AddRequestHeaders(const char* lines, unsigned int modifier) override;
  int SendRequestAsync(int lengthFlag) override;
  // One message. Without data (or length) and a chunk flag other than 1, a
  // fragmented message is begun instead (BeginSendRequest), which the
  // caller continues with SendRawData and ends with SendRawData(null, 0).
  int SendRequest(const char* body, LONGLONG length, int lengthFlag) override;
  int SendRequest(ZEPSysHttpStreamer* streamer) override;
  // `chunked` 1 begins a fragmented message. 0.
  int BeginSendRequest(int withLength, ULONGLONG totalLength, int chunked) override;
  // One frame: the chosen kind (or a continuation inside a fragmented
  // message; final unless a fragmented message is under way), always
  // masked with a fresh key. Null data with length 0 ends a fragmented
  // message. E_INVALIDARG before the upgrade, after the close frame, before
  // a kind was chosen or on a dead connection; a failed send's result.
  int SendRawData(const char* data, LONGLONG length) override;
  // The (empty) close frame.
  int CloseRequest() override;
  // Starts the reader for this connection unless one was started already.
  int FinalizeRequest() override;
  int GetResponseHeaders(char** text, LONGLONG* length, LONGLONG* index, unsigned int query, const char* name) override;
  int GetOptions(int option, void* buffer, LONGLONG* length) override;
  // Option 10000 (8 bytes): the callback object (referenced; null clears
  // it); 1. Anything else: E_INVALIDARG.
  int SetOptions(int option, void* buffer, LONGLONG length) override;
  // One whole message, appended to *body (a malloc block holding *size
  // bytes, or null): *body becomes a new NUL-terminated block with the old
  // content and the message, *size the total. When the server closed the
  // stream (close frame or end of connection) the result is 0 with nothing
  // added and *end, when given, set to 1. With the reader running, the next
  // queued message is taken instead of reading the socket.
  int DownloadEx(int flags, LONGLONG* size, char** body, int* end) override;
  int GetType() override;
  int GetThreads() override;
  int StartDLThread(bool start, long error) override;
  int StartCBThread(bool start, long error) override;
  int StartThreads(bool start, long error) override;
  int StopThreads() override;
  int AddHeaders(const char* text, unsigned int modifier, LONGLONG* outLength, char** outText) override;
  int CloseConnection() override;
  int GetBody(int flags, LONGLONG* size, char** body) override;
  int AnalysePath(const char* url, char** host, unsigned short* port, char** path, char** extraHeaders) override;
  int Authenticate(const char* url, int status, const char* block, LONGLONG length) override;

  // Added by this class.
  virtual int Delete(const char* url);
  virtual int Link(const char* url);
  // Stops the reader (without waiting for a receive time-out), frees the
  // buffer and every record still queued. 0; E_FAIL before OpenRequest.
  virtual int ReleaseData();

 private:
  int SendFrame(uint8_t first, const char* data, LONGLONG length);
  void StopReader();
  void ReleaseInner();
  int ReadMessage(LONGLONG* size, char** body, int* end);
  int PopMessage(LONGLONG* size, char** body, int* end);

  ZEPHttpWSContext* _Context;
  uint32_t _FragmentFlags;
  uint32_t _State;
  uint8_t _FinalFrame;
  int _MessageType;
  ZEPHttpQVDriver* _Inner;
  ZEPThreads* _Reader;
  uint8_t _Async;
  char* _Buffer;
  LONGLONG _BufferLength;
  // The kind chosen by AddRequestHeaders; a fragmented message sends it in
  // its first frame and continuations after, and the next message starts
  // with it again.
  int _ChosenType;
  // A reader was started for the current connection.
  uint8_t _ReaderStarted;
};
