/*
 * Plays an HTTP connection in memory for tests of the driver core: what the driver writes is
 * recorded, and what it reads comes from a queue of scripted answers. AnalysePath connects or
 * reuses the connection, RequestCreate prepares the head, BeginSendRequest writes it, and
 * CloseRequest takes the next answer and splits its header block from the body. ReadBody then
 * hands the body out by its framing, to either of the two network read methods. Script must queue
 * an answer before the request that needs it is closed. The mutex guards the record, queue and
 * connection state, and ScriptedCallback plays the client for uploads and downloads by callback.
 */
#include "KT7ScriptedDriver.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KT7WinInet.h"
#include "ZEPBwkCodePage.h"
#include "ZEPHttpDriverInternal.h"

namespace {
// Lowers the headers but not the name, so the name must be passed in lower case. It matches
// anywhere in the text.
bool HasHeader(const std::string& headers, const char* name) {
  std::string lower = headers;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower.find(name) != std::string::npos;
}
}  // namespace

// Header lines passed in must each end with a line break. A Content-Length is added unless the
// headers already set the framing: status 200, no headers and body "abc" get a length of 3.
ScriptedAnswer MakeAnswer(int status, const std::string& headers, const std::string& body) {
  ScriptedAnswer a;
  a.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers;
  if (!HasHeader(headers, "content-length:") && !HasHeader(headers, "transfer-encoding:"))
    a.raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  a.raw += "\r\n" + body;
  return a;
}

// The chunk size must be above zero, or the loop would not advance. Ten bytes in chunks of 4
// become chunks of 4, 4 and 2, with sizes written in hex. Without the end chunk, ReadBody reports
// -4 once the data is used up.
std::string ChunkedBody(const std::string& body, size_t chunk, bool withEnd) {
  std::string out;
  char line[32];
  for (size_t pos = 0; pos < body.size(); pos += chunk) {
    size_t n = std::min(chunk, body.size() - pos);
    snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + body.substr(pos, n) + "\r\n";
  }
  if (withEnd) out += "0\r\n\r\n";
  return out;
}

ScriptedDriver::ScriptedDriver(char type, const char* userAgent, unsigned short major, short minor)
    : ZEPHttpDriverBase(userAgent, major, minor), type_(type) {
  ManageUserAgent(userAgent);
}

ScriptedDriver::~ScriptedDriver() = default;

void ScriptedDriver::Script(const ScriptedAnswer& a) {
  std::lock_guard<std::mutex> g(lock_);
  script_.push_back(a);
}

// Returns a copy made under the lock, so a test can look at it while another thread still writes.
std::vector<std::string> ScriptedDriver::Requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}
std::string ScriptedDriver::Wire() {
  std::lock_guard<std::mutex> g(lock_);
  return wire_;
}
int ScriptedDriver::Connects() {
  std::lock_guard<std::mutex> g(lock_);
  return connects_;
}
int ScriptedDriver::Closes() {
  std::lock_guard<std::mutex> g(lock_);
  return closes_;
}
int ScriptedDriver::Authentications() {
  std::lock_guard<std::mutex> g(lock_);
  return auths_;
}
int ScriptedDriver::AnswersLeft() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(script_.size());
}

std::string ScriptedDriver::HeaderValue(const char* name) {
  // Looks the name up in the request-header table through a dummy add:
  // the table is private to the driver core, so read the last request.
  std::vector<std::string> r = Requests();
  if (r.empty()) return std::string();
  std::string req = r.back();
  // The leading line break ties the name to the start of a line, so "Length" does not find
  // "Content-Length". The case must match.
  std::string key = std::string("\r\n") + name + ": ";
  size_t at = req.find(key);
  if (at == std::string::npos) return std::string();
  size_t end = req.find("\r\n", at + key.size());
  return req.substr(at + key.size(), end - at - key.size());
}

void ScriptedDriver::SetResponseBlock(const std::string& block) {
  // The header block is held in malloc memory, so the old one is freed and the new one made with
  // strdup.
  free(_ResponseHeader);
  _ResponseHeader = strdup(block.c_str());
  _ResponseHeaderLen = static_cast<LONGLONG>(block.size());
}

int ScriptedDriver::Connect(const char* host, unsigned short port, int) {
  std::lock_guard<std::mutex> g(lock_);
  connected_ = true;
  host_ = host ? host : "";
  port_ = port;
  // Bytes of an earlier answer must not leak into the new connection; framing 0 makes ReadBody
  // report no data until CloseRequest has read a header block.
  inbound_.clear();
  framing_ = 0;
  ++connects_;
  return 0;
}

// Connects through AnalysePath and throws the parts of the URL away.
int ScriptedDriver::Connection(const char* url) {
  if (!url) return -1;
  char *h = nullptr, *p = nullptr, *e = nullptr;
  unsigned short port = 0;
  int r = AnalysePath(url, &h, &port, &p, &e);
  free(h);
  free(p);
  free(e);
  return r;
}

int ScriptedDriver::CloseConnection() {
  std::lock_guard<std::mutex> g(lock_);
  // Closing twice counts once.
  if (connected_) ++closes_;
  connected_ = false;
  inbound_.clear();
  // Wakes a stalled ReadBody, which waits for connected_ to become false.
  wake_.notify_all();
  return 0;
}

int ScriptedDriver::AnalysePath(const char* url, char** host, unsigned short* port, char** path, char** extra) {
  if (!url || strncmp(url, "http", 4) != 0 || !host) return E_INVALIDARG;
  std::string u = url;
  size_t a = u.find("://");
  if (a == std::string::npos) return -2;
  bool https = strncmp(url, "https", 5) == 0;
  _Scheme = https ? INTERNET_SCHEME_HTTPS : INTERNET_SCHEME_HTTP;
  a += 3;
  size_t end = u.find_first_of("/?#", a);
  if (end == std::string::npos) end = u.size();
  std::string authority = u.substr(a, end - a);
  std::string user, password;
  // The last @ ends the user part, so a password may contain one. Cutting that part off first also
  // keeps its colon from being taken for the port's.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = info.find(':');
    user = info.substr(0, colon);
    if (colon != std::string::npos) password = info.substr(colon + 1);
  }
  unsigned short p = https ? 443 : 80;
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    p = static_cast<unsigned short>(atoi(authority.c_str() + colon + 1));
    authority = authority.substr(0, colon);
  }
  std::string thePath = u.substr(end);
  if (thePath.empty() || thePath[0] != '/') thePath = "/" + thePath;
  *host = strdup(authority.c_str());
  if (port) *port = p;
  if (path) *path = strdup(thePath.c_str());
  if (extra) {
    *extra = nullptr;
    // Credentials need both a name and a password; otherwise extra stays null.
    if (!user.empty() && !password.empty()) {
      std::string pair = user + ":" + password;
      *extra = strdup(
          ("Authorization: Basic " + ZEPBwkCodePage::ConvertToBase64(pair.data(), pair.size()) + "\r\n").c_str());
    }
  }
  // Decided in a scope of its own because Connect takes the same mutex, which is not recursive.
  bool reuse;
  {
    std::lock_guard<std::mutex> g(lock_);
    reuse = connected_ && host_ == authority && port_ == p;
  }
  if (!reuse) Connect(authority.c_str(), p, 0);
  return 0;
}

int ScriptedDriver::RequestCreate(const char* verb, const char* path, const char*, DWORD, const char**) {
  std::lock_guard<std::mutex> g(lock_);
  verb_ = verb ? verb : "";
  head_ = verb_ + " " + (path ? path : "/") + " HTTP/" + std::to_string(_Major) + "." + std::to_string(_Minor) +
          "\r\nHost: " + host_ + "\r\n";
  if (_UserAgent) head_ += std::string("User-Agent: ") + _UserAgent + "\r\n";
  return 0;
}

// Frames the body if asked to, then writes the head prepared by RequestCreate together with the
// header table. Replacing the framing header keeps a repeated send from carrying it twice.
int ScriptedDriver::BeginSendRequest(int withLength, ULONGLONG totalLength, int chunked) {
  if (withLength) {
    int r;
    if (chunked) {
      r = AddRequestHeaders("Transfer-Encoding: chunked\r\n", HTTP_ADDREQ_FLAG_REPLACE);
      // Tells CloseRequest that the upload still needs its zero chunk.
      _RequestState |= ZEPHTTP_STATE_CHUNKED_UPLOAD;
    } else {
      char line[64];
      snprintf(line, sizeof line, "Content-Length: %llu\r\n", static_cast<unsigned long long>(totalLength));
      r = AddRequestHeaders(line, HTTP_ADDREQ_FLAG_REPLACE);
    }
    if (r != 0) return r;
  }
  std::string text;
  {
    std::lock_guard<std::mutex> g(lock_);
    text = head_;
    // Opens an empty entry that the following writes append to, so head and body of one request
    // end up in the same string.
    requests_.push_back(std::string());
  }
  for (auto& e : _Headers->entries) text += e.first + ": " + e.second + "\r\n";
  text += "\r\n";
  DWORD written = 0;
  int r = QVHttpInternetWriteFile(text.data(), text.size(), written);
  if (r < 0) return r;
  _RequestState |= ZEPHTTP_STATE_HEAD_SENT;
  return 0;
}

int ScriptedDriver::QVHttpInternetWriteFile(const char* data, ULONGLONG length, DWORD& written) {
  std::lock_guard<std::mutex> g(lock_);
  ++writes_;
  // Writes are counted from 1 over the driver's whole life, and 0 turns the failure off. The
  // failing write is counted but not recorded.
  if (failWriteAt && writes_ == failWriteAt) return static_cast<int>(0x80072EFEu);
  wire_.append(data, length);
  if (requests_.empty()) requests_.push_back(std::string());
  requests_.back().append(data, length);
  written = static_cast<DWORD>(length);
  return 0;
}

int ScriptedDriver::CloseRequest() {
  _RequestState &= ~ZEPHTTP_STATE_HEAD_SENT;
  // A second call returns at once and uses up no further answer.
  if (_Closed) return 0;
  _Closed = 1;
  // Remembered before the code below sets _FinalChunk itself; the choice about starting the
  // threads depends on the earlier value.
  bool lastChunkBefore = _FinalChunk != 0;
  if ((_RequestState & ZEPHTTP_STATE_CHUNKED_UPLOAD) && !_FinalChunk) {
    DWORD w = 0;
    int r = QVHttpInternetWriteFile("0\r\n\r\n", 5, w);
    if (r < 0) {
      StartThreads(false, 0);
      return r;
    }
    _FinalChunk = 1;
  }
  std::string block;
  {
    std::lock_guard<std::mutex> g(lock_);
    // With the queue empty, bytes still in inbound_ are tried as the answer. If they hold no
    // complete header block, the call ends with -4.
    if (!script_.empty()) {
      current_ = script_.front();
      script_.pop_front();
      // An answer after a close stands for a new connection and is counted as one.
      if (!connected_) {
        connected_ = true;
        ++connects_;
      }
      inbound_ += current_.raw;
    }
    size_t end = inbound_.find("\r\n\r\n");
    if (end != std::string::npos) {
      block = inbound_.substr(0, end + 4);
      inbound_.erase(0, end + 4);
    }
    delivered_ = 0;
    chunkLeft_ = 0;
    chunkDone_ = false;
    std::string lower = block;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The status follows the nine characters of "HTTP/1.1 ".
    int status = block.size() > 12 ? atoi(block.c_str() + 9) : 0;
    // Sets how ReadBody finds the end: 1 counts down left_, 2 follows chunks, 3 reads until the
    // bytes run out. Chunked wins over a length when both are present.
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      framing_ = 2;
    } else if (size_t cl = lower.find("\r\ncontent-length: "); cl != std::string::npos) {
      framing_ = 1;
      // Skips the 18 characters of the match: line break, name, colon and blank.
      left_ = strtoull(lower.c_str() + cl + 18, nullptr, 10);
    } else if (status == 204 || status == 304 || verb_ == "HEAD") {
      framing_ = 1;
      left_ = 0;
    } else {
      framing_ = 3;
    }
    // An answer to HEAD has no body even if it states a length, so this overrides the framing
    // chosen above.
    if (verb_ == "HEAD") {
      framing_ = 1;
      left_ = 0;
    }
  }
  if (block.empty() || strncmp(block.c_str(), "HTTP/", 5) != 0) {
    StartThreads(false, 0);
    return -4;
  }
  char* copy = strdup(block.c_str());
  ULONGLONG len = block.size();
  // Pointer and length go in by address, so what they hold afterwards is what gets stored.
  GetRawResponseHeaders(&copy, &len);
  free(_ResponseHeader);
  _ResponseHeader = copy;
  _ResponseHeaderLen = static_cast<LONGLONG>(len);
  int status = 0;
  char* location = nullptr;
  std::string url = _Url.GetUTF8();
  int r =
      AfterSend(url.c_str(), verb_.c_str(), &status, static_cast<int>(_Flags), &location, nullptr, nullptr, nullptr);
  free(location);
  if (!_VerbLevel) InitHeaders();
  if (r < 0) {
    StartThreads(false, r);
    return r;
  }
  bool redirect = IsHttpRedirect(status);
  // For 401, 407 and a redirect inside a running verb, the body is fetched just when error bodies
  // are kept and it is no redirect. In direct read mode no thread is started for a body, as the
  // caller pulls the pieces itself.
  if (status == 401 || status == 407 || (redirect && _VerbLevel)) {
    if (_KeepErrorBody && !redirect && !_DirectRead.load()) StartThreads(true, 0);
  } else if (!(_HasBody && (_RequestState & ZEPHTTP_STATE_CHUNKED_UPLOAD) && lastChunkBefore)) {
    if (!_DirectRead.load()) StartThreads(true, 0);
  }
  return r;
}

// Gives at most max bytes; result 0 with nothing got means the end. With failAfter 10, piece 4 and
// enough data, the reads give 4, 4 and 2 bytes, and the next returns failCode.
int ScriptedDriver::ReadBody(char* out, size_t max, size_t* got) {
  std::unique_lock<std::mutex> g(lock_);
  *got = 0;
  if (framing_ == 0) return 0;
  // Tested before the framing, so a failure set exactly at the body's length replaces the normal
  // end.
  if (current_.failAfter != std::string::npos && delivered_ >= current_.failAfter) {
    if (current_.stall) {
      stalled_ = true;
      // Waiting releases the mutex, which lets CloseConnection in to end the stall; otherwise it
      // ends after five seconds.
      wake_.wait_for(g, std::chrono::seconds(5), [this] { return !connected_; });
    }
    return current_.failCode;
  }
  size_t limit = max;
  if (current_.failAfter != std::string::npos) limit = std::min(limit, current_.failAfter - delivered_);
  if (current_.piece) limit = std::min(limit, current_.piece);
  size_t n = 0;
  if (framing_ == 1) {
    n = std::min({limit, left_, inbound_.size()});
    memcpy(out, inbound_.data(), n);
    inbound_.erase(0, n);
    left_ -= n;
  } else if (framing_ == 2) {
    if (chunkDone_) return 0;
    // A new size line is read when the last chunk is used up, so one read does not cross a chunk
    // border. The size is hex: "1a" means 26 bytes.
    if (chunkLeft_ == 0) {
      size_t eol = inbound_.find("\r\n");
      if (eol == std::string::npos) return -4;  // the body ends without its zero chunk
      size_t size = strtoull(inbound_.c_str(), nullptr, 16);
      inbound_.erase(0, eol + 2);
      if (size == 0) {
        size_t trailerEnd = inbound_.find("\r\n");
        if (trailerEnd != std::string::npos) inbound_.erase(0, trailerEnd + 2);
        chunkDone_ = true;
        return 0;
      }
      chunkLeft_ = size;
    }
    n = std::min({limit, chunkLeft_, inbound_.size()});
    // The chunk promised more bytes than were scripted, which is an error and not the end.
    if (n == 0) return -4;
    memcpy(out, inbound_.data(), n);
    inbound_.erase(0, n);
    chunkLeft_ -= n;
    // Takes the line break after the chunk's data away, so that the next read starts at a size
    // line.
    if (chunkLeft_ == 0 && inbound_.compare(0, 2, "\r\n") == 0) inbound_.erase(0, 2);
  } else {
    n = std::min(limit, inbound_.size());
    memcpy(out, inbound_.data(), n);
    inbound_.erase(0, n);
  }
  delivered_ += n;
  *got = n;
  return 0;
}

// Appends behind the *size bytes already in the buffer, which must have room for the new ones. In
// direct read mode it delivers the piece fetched by QVInternetQueryDataAvailableNetwork, whatever
// toRead says.
int ScriptedDriver::QVInternetReadFileNetwork(ULONGLONG* size, char** body, DWORD toRead, DWORD& read) {
  read = 0;
  if (!size || !body || !*body) return E_FAIL;
  if (_DirectRead.load()) {
    if (_PieceData) memcpy(*body + *size, _PieceData, _PieceLength);
    *size += _PieceLength;
    // Taken before the piece is freed on the next line.
    read = static_cast<DWORD>(_PieceLength);
    FreeCurrentPiece();
    return 0;
  }
  size_t got = 0;
  int r = ReadBody(*body + *size, toRead, &got);
  if (r < 0) return r;
  *size += got;
  read = static_cast<DWORD>(got);
  return 0;
}

// Drops the previous piece and reads the next, up to 65536 bytes. Result 0 with nothing available
// means the end; on success the buffer passes to _PieceData.
int ScriptedDriver::QVInternetQueryDataAvailableNetwork(DWORD& available) {
  FreeCurrentPiece();
  available = 0;
  char* buffer = static_cast<char*>(malloc(65537));
  if (!buffer) return E_OUTOFMEMORY;
  size_t got = 0;
  int r = ReadBody(buffer, 65536, &got);
  if (r < 0 || got == 0) {
    free(buffer);
    return r;
  }
  _PieceData = buffer;
  _PieceLength = got;
  available = static_cast<DWORD>(got);
  return 0;
}

int ScriptedDriver::Authenticate(const char*, int, const char*, LONGLONG) {
  std::lock_guard<std::mutex> g(lock_);
  // Counts the call and adds no credentials, so tests can check how often the core asks.
  ++auths_;
  return 0;
}

int ScriptedDriver::DisplayDlg(DWORD error) {
  ++dialogs_;
  // A negative dialogAnswer leaves the decision to the base class.
  if (dialogAnswer >= 0) return dialogAnswer;
  return ZEPHttpDriverBase::DisplayDlg(error);
}

// ---------------------------------------------------------------------------
HRESULT ScriptedCallback::SendCallBack(int, ZEPHttpUploadRecord* record) {
  std::lock_guard<std::mutex> g(lock_);
  if (next_ < pieces.size()) {
    // Points into the pieces list without copying, so the list must stay unchanged while the
    // upload runs. After the last piece, a null pointer with length 0 marks the end.
    record->pieceData = pieces[next_].data();
    record->pieceLength = pieces[next_].size();
    ++next_;
  } else {
    record->pieceData = nullptr;
    record->pieceLength = 0;
  }
  return 0;
}

HRESULT ScriptedCallback::ReceiveCallBack(int, ZEPHttpDownloadChunkRecord* record) {
  std::lock_guard<std::mutex> g(lock_);
  Got r{record->result, record->contentLength, record->pieceLength, record->total,
        record->data ? std::string(record->data, record->pieceLength) : std::string()};
  got_.push_back(r);
  // The data is copied above; this callback owns the buffer, frees it and clears the pointer.
  free(record->data);
  record->data = nullptr;
  if (r.length == 0) ended_ = true;
  cv_.notify_all();
  // Counted from 0: a value of 2 fails the third record and those after it. The failing record has
  // been stored by then.
  if (failReceiveAt >= 0 && static_cast<int>(got_.size()) > failReceiveAt) return E_FAIL;
  return 0;
}

// Returns true at once if the empty last record has already arrived, and false when the time runs
// out.
bool ScriptedCallback::WaitForEnd(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return ended_; });
}

std::vector<ScriptedCallback::Got> ScriptedCallback::Records() {
  std::lock_guard<std::mutex> g(lock_);
  return got_;
}
