#pragma once
// The WebSocket driver over WinInet ('Z').
//
// A WinInet driver whose request is upgraded to a WebSocket when it is
// opened: QVHttpOpenRequest sends the upgrade request, and WinInet's
// WebSocket calls (looked up once per process in "wininet") turn the
// upgraded request into a WebSocket. Every piece written through the send
// path goes out as one binary message; the messages of the peer are read as
// one stream without length through the WinInet driver's reading path (the
// download worker and DownloadEx), which ends when the peer closes. The
// destructor closes the WebSocket with status 1000.
//
// Without the six WebSocket calls every operation of the driver answers
// 0x8007045A (its identity, GetType, stays 'Z').
#include <cstdint>
#include <memory>

#include "KT7Export.h"
#include "KT7WinInet.h"
#include "ZEPHttpWDriver.h"

// Result of every operation when WinInet's WebSocket calls are missing.
#define ZEPHTTP_E_NO_WEBSOCKET ((HRESULT)0x8007045Au)

class KT7_API ZEPHttpWWSDriver : public ZEPHttpWDriver {
 public:
  ZEPHttpWWSDriver();
  ZEPHttpWWSDriver(const char* userAgent, short major, short minor);
  ~ZEPHttpWWSDriver() override;

  // Slots of the WinInet driver filled here.
  int AddRequestHeaders(const char* lines, unsigned int modifier) override;
  int CloseRequest() override;
  int FinalizeRequest() override;
  int GetResponseHeaders(char** text, LONGLONG* length, LONGLONG* index, unsigned int query, const char* name) override;
  int GetType() override;
  int AnalyseResponse(const char* url, const char* verb, char* block, LONGLONG blockLength, int* minorVersion,
                      int* status, LONGLONG* contentLength, int* chunked, int* connectionKept, char** location,
                      int* bodyExpected, int* isText, int flags) override;
  int QVHttpInternetWriteFile(const char* data, ULONGLONG length, DWORD& written) override;
  int QVHttpOpenRequest(const char* verb, char* path, const char** acceptTypes, DWORD flags) override;
  int InitData() override;
  int ReleaseData() override;
  int QVHttpSendRequestEx(INTERNET_BUFFERSA* buffers) override;
  int QVHttpEndRequest() override;

  // What a WebSocket needs beside them: a ws:// URL is analysed as the
  // http:// URL of its handshake; a send is one message, never framed as a
  // chunked HTTP body nor cut in upload pieces; an open WebSocket is closed
  // before another request and when the client lets the driver go; a read
  // that times out is a failure, not the end of the stream.
  int OpenRequest(const char* verb, const char* url, int flags, const char** acceptTypes) override;
  int Connection(const char* url) override;
  int AnalysePath(const char* url, char** host, unsigned short* port, char** path, char** extraHeaders) override;
  int BeginSendRequest(int withLength, ULONGLONG totalLength, int chunked) override;
  // An empty body (not a null one) is a message too: one empty message.
  int SendRequest(const char* body, LONGLONG length, int lengthFlag) override;
  using ZEPHttpWDriver::SendRequest;
  int SendRawData(const char* data, LONGLONG length) override;
  int DownloadEx(int flags, LONGLONG* size, char** body, int* end) override;
  int ReleaseFromClient() override;
  int QVInternetReadFileNetwork(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) override;
  int QVInternetQueryDataAvailableNetwork(DWORD& available) override;
  // The reader takes a record of the download worker: the worker, held
  // back at the bound of what it may read ahead, goes on.
  int QVInternetQueryDataAvailableDLThread(DWORD& available) override;

 protected:
  // The buffer type of every send (0, a binary message).
  DWORD _BufferType;

 private:
  // Ends the WebSocket: close handshake with 1000 (each wait bounded by the
  // driver's time-outs), a reader that the handshake could not end is woken
  // by closing the request; with `closeHandle` the WebSocket handle goes too.
  void CloseWebSocket(bool closeHandle);
  // The download worker waits here while what it read and the reader has
  // not taken yet is at the bound, so that a peer sending faster than the
  // caller reads is held back by the network rather than by memory.
  void WaitForReader();
  void StopWaitingForReader();

  // How far the download worker has read ahead of the reader: a lock and
  // the counts it guards, touched from both threads.
  struct ReadAhead;
  std::unique_ptr<ReadAhead> _ReadAhead;
};

// WinInet status callback of the driver's request and WebSocket handles: it
// stores new handles by pending operation and completes the WebSocket's
// sends and closes; the other notifications of the request are those of the
// WinInet driver (inetCallBackFn).
KT7_API void ZEPHttpWWSDriverStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, void* statusInformation,
                                            DWORD statusInformationLength);
