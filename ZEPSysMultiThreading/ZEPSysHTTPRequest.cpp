// The framework's request objects and its exchange of one request.
#include "ZEPSysHTTPRequest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Holds a request's URL, headers and content, and drives it through a protocol plug-in, which sees
// it through the ZEPISysSockProtocolRq interface. For chunked content, ZEPSysSPExchange selects
// one piece before each send, and the length and content getters then answer for that piece alone.
// The same class serves as the answer, filled through SetHeader, SetContent and SetChunkInfo; the
// chunk kind set there ends the exchange's reading loop.
ZEPISysSockProtocolRq::~ZEPISysSockProtocolRq() = default;

ZEPSysSHRequest::~ZEPSysSHRequest() = default;

void ZEPSysSHRequest::SetBody(const std::string& body) {
  body_ = body;
  chunks_.clear();
  chunked_ = false;
}

void ZEPSysSHRequest::SetChunks(const std::vector<std::string>& chunks) {
  chunks_.clear();
  // A chunk's size travels as 16 bits: longer pieces are split.
  for (const auto& c : chunks)
    for (size_t at = 0; at < c.size() || (at == 0 && c.empty()); at += 65535) {
      // substr clips the last piece, so 70,000 bytes become chunks of 65,535 and 4,465. An empty
      // string still adds one empty chunk.
      chunks_.push_back(c.substr(at, 65535));
      if (c.empty()) break;
    }
  body_.clear();
  chunked_ = true;
  current_ = -1;
}

// An index out of range, such as -1, leaves no current chunk and size 0 but keeps the kind, which
// is how an empty closing piece is announced. The cast loses nothing because SetChunks caps the
// sizes.
void ZEPSysSHRequest::SelectChunk(int index, int kind) {
  current_ = index >= 0 && static_cast<size_t>(index) < chunks_.size() ? index : -1;
  chunkKind_ = kind;
  chunkSize_ = current_ >= 0 ? static_cast<uint16_t>(chunks_[current_].size()) : 0;
}

void ZEPSysSHRequest::GetChunkInfo(int* kind, uint16_t* size) {
  if (kind) *kind = chunkKind_;
  if (size) *size = chunkSize_;
}

void ZEPSysSHRequest::SetChunkInfo(int kind, uint16_t size) {
  // An answer told a chunk kind arrives in chunks.
  if (kind != ZEPSYS_SP_CHUNK_NONE) chunked_ = true;
  chunkKind_ = kind;
  chunkSize_ = size;
}

int ZEPSysSHRequest::GetURI(char* buffer, int size, int parts) {
  if (url_.empty() || !buffer || size <= 0) return -1;
  size_t scheme = url_.find("://");
  size_t pathAt = scheme == std::string::npos ? 0 : url_.find('/', scheme + 3);
  if (pathAt == std::string::npos) pathAt = url_.size();
  std::string out;
  if (parts & ZEPSYS_SP_URI_ORIGIN) out += url_.substr(0, pathAt);
  if (parts & ZEPSYS_SP_URI_PATH) {
    std::string path = url_.substr(pathAt);
    out += path.empty() ? "/" : path;
  }
  if (out.size() + 1 > static_cast<size_t>(size)) return -1;
  memcpy(buffer, out.c_str(), out.size() + 1);
  return static_cast<int>(out.size());
}

int64_t ZEPSysSHRequest::GetContentLength() {
  if (chunked_) return current_ >= 0 ? static_cast<int64_t>(chunks_[current_].size()) : 0;
  return static_cast<int64_t>(body_.size());
}

int ZEPSysSHRequest::TransmitContent(const char** data, int64_t* size) {
  if (!data || !size) return ZEPSYS_SP_FAILED;
  // The caller gets a pointer into the stored string, valid until the content is replaced. A
  // chunked request with no current chunk gives null and 0, still with ZEPSYS_SP_OK.
  const std::string* piece = chunked_ ? (current_ >= 0 ? &chunks_[current_] : nullptr) : &body_;
  *data = piece ? piece->data() : nullptr;
  *size = piece ? static_cast<int64_t>(piece->size()) : 0;
  return ZEPSYS_SP_OK;
}

int ZEPSysSHRequest::SetContent(const char* data, int64_t length) {
  if (length < 0 || (!data && length > 0)) return ZEPSYS_SP_FAILED;
  // Pieces accumulate, so the answer's chunks end up joined in content_ in order of arrival.
  if (length) content_.append(data, static_cast<size_t>(length));
  return ZEPSYS_SP_OK;
}

ZEPSysHTTPRequest::~ZEPSysHTTPRequest() = default;

int ZEPSysHTTPRequest::GetRqHeader(int header, char* buffer, int size) {
  auto it = headers_.find(header);
  if (it == headers_.end()) return 1;
  if (!buffer || size <= 0 || it->second.size() + 1 > static_cast<size_t>(size)) return 2;
  memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  return 0;
}

int ZEPSysHTTPRequest::SetHeader(const char* block, int64_t length) {
  if (!block || length < 0) return ZEPSYS_SP_FAILED;
  header_.assign(block, static_cast<size_t>(length));
  int code = 0;
  // The starred version numbers are not counted, so one match means the code was read: "HTTP/1.1
  // 404 Not Found" gives 404. A line of another form gives 0, yet the call succeeds.
  status_ = sscanf(header_.c_str(), "HTTP/%*d.%*d %d", &code) == 1 ? code : 0;
  return ZEPSYS_SP_OK;
}

int ZEPSysSPExchange(ZEPISysSockProtocols* protocol, ZEPSockets* sockets, ZEPSysHTTPRequest* request,
                     ZEPISysSockProtocolRq** answer, int32_t* lastError) {
  if (answer) *answer = nullptr;
  if (lastError) *lastError = 0;
  if (!protocol || !request || !answer) return ZEPSYS_SP_FAILED;
  // Asks the plug-in for its error number but passes the original result through, even when that
  // query fails.
  auto fail = [&](int rc) {
    ZEPSysSPData d{nullptr, 0};
    if (lastError && protocol->Operate(request, ZEPSYS_SP_OPERATE_LAST_ERROR, &d) == ZEPSYS_SP_OK) *lastError = d.size;
    return rc;
  };
  int rc = protocol->Check(request, 0);
  if (rc != ZEPSYS_SP_OK) return rc;
  int connected = 0;
  if ((rc = protocol->PreConnect(sockets, request, &connected, nullptr, 0)) != ZEPSYS_SP_OK) return rc;
  if ((rc = protocol->PostConnect(sockets, request)) != ZEPSYS_SP_OK) return rc;

  // The pieces to send: the whole request, or each chunk with its kind.
  struct Piece {
    int index, kind;
  };
  std::vector<Piece> pieces;
  size_t n = request->ChunkCount();
  if (!request->IsChunked()) {
    pieces.push_back({-1, ZEPSYS_SP_CHUNK_NONE});
  } else if (n == 0) {
    pieces.push_back({-1, ZEPSYS_SP_CHUNK_FIRST});
    pieces.push_back({-1, ZEPSYS_SP_CHUNK_LAST});
  } else {
    for (size_t i = 0; i < n; ++i) {
      // Three chunks go out as first, middle, last. A single chunk counts as first, because that
      // test comes first, so an empty last piece is added below.
      int kind = i == 0 ? ZEPSYS_SP_CHUNK_FIRST : i + 1 == n ? ZEPSYS_SP_CHUNK_LAST : ZEPSYS_SP_CHUNK_MIDDLE;
      pieces.push_back({static_cast<int>(i), kind});
    }
    if (n == 1) pieces.push_back({-1, ZEPSYS_SP_CHUNK_LAST});
  }
  for (const Piece& p : pieces) {
    if (request->IsChunked()) request->SelectChunk(p.index, p.kind);
    int status = 0;
    char* data = nullptr;
    int64_t size = 0;
    void* extra = nullptr;
    rc = protocol->StartSend(sockets, request, &status, &data, &size, &extra);
    // Released before the result is checked, so a failing call does not leak its data.
    if (data) protocol->ReleaseData(0, &data, extra, 0);
    if (rc != ZEPSYS_SP_OK) return fail(rc);
    // A plug-in that needs more turns gets them until it reports the
    // piece sent; one that never does is stopped after a bounded number.
    for (int turn = 0; !(status & ZEPSYS_SP_SENT) && turn < 1000; ++turn) {
      rc = protocol->Send(sockets, request, &status, &data, &size, &extra);
      if (data) protocol->ReleaseData(0, &data, extra, 0);
      if (rc != ZEPSYS_SP_OK) return fail(rc);
    }
    if (!(status & ZEPSYS_SP_SENT)) return fail(ZEPSYS_SP_FAILED);
  }
  int status = 0;
  char* data = nullptr;
  int64_t size = 0;
  void* extra = nullptr;
  rc = protocol->EndSend(sockets, request, &status, &data, &size, &extra);
  if (data) protocol->ReleaseData(0, &data, extra, 0);
  if (rc != ZEPSYS_SP_OK) return fail(rc);

  ZEPISysSockProtocolRq* got = new (std::nothrow) ZEPSysHTTPRequest();
  if (!got) return ZEPSYS_SP_FAILED;
  static_cast<ZEPSysHTTPRequest*>(got)->SetAnswerToHeadRequest(request->GetMethod() == ZEPSYS_SP_METHOD_HEAD);
  int flags = 0;
  // The plug-in may replace the object through &got. The pointer is handed out before the result
  // is checked, so after a failed Receive the caller still has an answer to delete.
  rc = protocol->Receive(sockets, &got, &status, &flags);
  *answer = got;
  if (rc != ZEPSYS_SP_OK) return fail(rc);
  // A chunked answer is read piece by piece until its last chunk.
  int kind = ZEPSYS_SP_CHUNK_NONE;
  uint16_t chunkSize = 0;
  got->GetChunkInfo(&kind, &chunkSize);
  for (int guard = 0; got->IsChunked() && kind != ZEPSYS_SP_CHUNK_LAST && guard < (1 << 24); ++guard) {
    ZEPSysSPData d{nullptr, 0};
    // Each read must move the answer's chunk kind forward through SetChunkInfo, since the loop
    // ends early only on the last kind or an error. The data is released with free, so it must
    // come from malloc.
    rc = protocol->Operate(got, ZEPSYS_SP_OPERATE_READ_CHUNK, &d);
    if (rc != ZEPSYS_SP_OK) {
      free(d.data);
      return fail(rc);
    }
    if (d.data && d.size > 0) got->SetContent(d.data, d.size);
    free(d.data);
    got->GetChunkInfo(&kind, &chunkSize);
  }
  return ZEPSYS_SP_OK;
}
