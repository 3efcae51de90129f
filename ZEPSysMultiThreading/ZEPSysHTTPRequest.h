#pragma once
// The framework's request objects: ZEPSysSHRequest holds what every
// protocol needs (method, URL, content, chunks), ZEPSysHTTPRequest adds
// HTTP headers and the answer's status, headers and content.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ZEPSysMultiThreadingExport.h"
#include "ZEPSysSockProtocols.h"

class ZEPMT_API ZEPSysSHRequest : public ZEPISysSockProtocolRq {
 public:
  ZEPSysSHRequest() = default;
  ~ZEPSysSHRequest() override;

  // ---- building a request ----
  void SetMethod(int method) { method_ = method; }
  // An absolute http(s) URL.
  void SetURL(const std::string& url) { url_ = url; }
  void SetSpecialFlags(uint32_t flags) { special_ = flags; }
  // The whole content, sent in one piece (or at once with the special
  // flag ZEPSYS_SP_SEND_AT_ONCE).
  void SetBody(const std::string& body);
  // The content as chunks of at most 65,535 bytes each; the framework sends
  // them one at a time.
  void SetChunks(const std::vector<std::string>& chunks);
  size_t ChunkCount() const { return chunks_.size(); }
  // The framework's choice of the chunk sent next (-1: none, an empty
  // closing piece), with its kind.
  void SelectChunk(int index, int kind);

  // ---- what a plug-in reads ----
  bool IsChunked() override { return chunked_; }
  void GetChunkInfo(int* kind, uint16_t* size) override;
  void SetChunkInfo(int kind, uint16_t size) override;
  int GetURI(char* buffer, int size, int parts) override;
  int GetMethod() override { return method_; }
  uint32_t GetSpecialFlags() override { return special_; }
  int64_t GetContentLength() override;
  int TransmitContent(const char** data, int64_t* size) override;

  // ---- the answer ----
  int SetContent(const char* data, int64_t length) override;
  const std::string& Content() const { return content_; }
  bool IsAnswerToHeadRequest() override { return answersHead_; }
  void SetAnswerToHeadRequest(bool head) { answersHead_ = head; }

 protected:
  int method_ = ZEPSYS_SP_METHOD_GET;
  std::string url_;
  uint32_t special_ = 0;
  bool chunked_ = false;
  std::string body_;
  std::vector<std::string> chunks_;
  int current_ = -1;
  int chunkKind_ = ZEPSYS_SP_CHUNK_NONE;
  uint16_t chunkSize_ = 0;
  std::string content_;
  bool answersHead_ = false;
};

class ZEPMT_API ZEPSysHTTPRequest : public ZEPSysSHRequest {
 public:
  ZEPSysHTTPRequest() = default;
  ~ZEPSysHTTPRequest() override;

  void SetRqHeader(int header, const std::string& value) { headers_[header] = value; }
  int GetRqHeader(int header, char* buffer, int size) override;

  // The answer's raw header block ("HTTP/1.1 200 OK\r\n..."); its status
  // code is read from the status line.
  int SetHeader(const char* block, int64_t length) override;
  const std::string& Header() const { return header_; }
  int GetStatusCode() override { return status_; }

 private:
  std::map<int, std::string> headers_;
  std::string header_;
  int status_ = 0;
};

// Runs one request through a plug-in, deciding when each operation runs:
// Check, PreConnect and PostConnect; StartSend (once, or once a chunk with
// its kind: first, middle, last, a closing empty piece after a single
// chunk), then Send and EndSend until the plug-in reports the request sent;
// Receive; for a chunked answer, Operate(read chunk) until the last chunk.
// The answer (a new ZEPSysHTTPRequest unless the plug-in supplied one) is
// handed out in *answer, for the caller to delete. Returns ZEPSYS_SP_OK or
// the first failing result; *lastError receives the plug-in's error code
// (Operate, last error) after a failure.
ZEPMT_API int ZEPSysSPExchange(ZEPISysSockProtocols* protocol, ZEPSockets* sockets, ZEPSysHTTPRequest* request,
                               ZEPISysSockProtocolRq** answer, int32_t* lastError);
