#pragma once
// Helpers of the WebSocket driver tests: the two peers of servers/, a
// parser for the client frames the scripted peer recorded, and a callback
// object that collects the records it receives.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "KT7Wait.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPThreadHttpDownload.h"

namespace kt7ws {

inline std::string Script(const char* name) {
  return kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/" + name);
}

// The byte-exact peer, one scenario per server.
struct RawPeer {
  kt7test::PyServer server;
  bool Start(const std::string& scenario) {
    return server.Start(Script("kt7_ws_raw_peer.py"), {scenario, server.dir()});
  }
  std::string Url(const std::string& path = "/chat") const {
    return "ws://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  std::string Request() const { return kt7test::ReadFile(server.dir() + "/request.txt"); }
  std::string Keys() const { return kt7test::ReadFile(server.dir() + "/keys.txt"); }
  std::string Received() const { return kt7test::ReadFile(server.dir() + "/frames.bin"); }
};

// The python3-websockets server.
struct WsServer {
  kt7test::PyServer server;
  bool Start() { return server.Start(Script("kt7_ws_server.py")); }
  std::string Url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(server.port()) + path; }
  // Waits (bounded) until the log holds `text`.
  bool WaitLog(const std::string& text, int ms = 10000) const {
    return kt7test::WaitUntil([&] { return server.log().find(text) != std::string::npos; }, text.c_str(),
                              std::chrono::milliseconds(ms));
  }
};

// A client frame as the peer received it.
struct ClientFrame {
  unsigned char first = 0;
  unsigned char second = 0;
  bool masked = false;
  uint64_t length = 0;
  std::string header;  // the bytes before the key
  unsigned char key[4] = {0, 0, 0, 0};
  std::string payload;  // unmasked
};

// Parses the recorded bytes into whole frames (an incomplete tail is left).
inline std::vector<ClientFrame> ParseFrames(const std::string& bytes) {
  std::vector<ClientFrame> out;
  size_t at = 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  while (at + 2 <= bytes.size()) {
    ClientFrame f;
    size_t p = at;
    f.first = byte(p++);
    f.second = byte(p++);
    f.masked = (f.second & 0x80) != 0;
    uint64_t len = f.second & 0x7F;
    size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (p + ext > bytes.size()) break;
    if (ext) {
      len = 0;
      for (size_t i = 0; i < ext; ++i) len = (len << 8) | byte(p++);
    }
    f.length = len;
    f.header = bytes.substr(at, p - at);
    if (f.masked) {
      if (p + 4 > bytes.size()) break;
      for (int i = 0; i < 4; ++i) f.key[i] = byte(p++);
    }
    if (p + len > bytes.size()) break;
    f.payload = bytes.substr(p, static_cast<size_t>(len));
    if (f.masked)
      for (size_t i = 0; i < f.payload.size(); ++i)
        f.payload[i] = static_cast<char>(static_cast<unsigned char>(f.payload[i]) ^ f.key[i % 4]);
    p += static_cast<size_t>(len);
    out.push_back(f);
    at = p;
  }
  return out;
}

// Waits (bounded) until the peer recorded at least `count` frames.
inline std::vector<ClientFrame> WaitFrames(const RawPeer& peer, size_t count, int ms = 10000) {
  std::vector<ClientFrame> frames;
  kt7test::WaitUntil(
      [&] {
        frames = ParseFrames(peer.Received());
        return frames.size() >= count;
      },
      "the peer's frames", std::chrono::milliseconds(ms));
  return frames;
}

// A delivered record, copied.
struct Got {
  int32_t result;
  uint32_t length;
  bool hasData;
  uint64_t total;
  std::string data;
};

// Collects the records the reader hands over; the data become its own.
class Collector : public ZEPHttpAsyncObject {
 public:
  bool IsChunkedSend() override { return false; }
  bool IsAsynchronous() override { return false; }
  HRESULT SendCallBack(int, ZEPHttpUploadRecord*) override { return E_NOTIMPL; }
  HRESULT ReceiveCallBack(int id, ZEPHttpDownloadChunkRecord* r) override {
    std::lock_guard<std::mutex> lock(m_);
    EXPECT_EQ(id, 0);
    got_.push_back({r->result, r->pieceLength, r->data != nullptr, r->total,
                    r->data ? std::string(r->data, r->pieceLength) : std::string()});
    free(r->data);
    cv_.notify_all();
    return refuse_ ? E_FAIL : S_OK;
  }
  // Waits (bounded) for `n` records, or for an end or error record.
  std::vector<Got> WaitFor(size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      if (got_.size() >= n) return true;
      return !got_.empty() && (got_.back().result < 0 || (got_.back().length == 0 && !got_.back().hasData));
    });
    return got_;
  }
  std::vector<Got> Now() {
    std::lock_guard<std::mutex> lock(m_);
    return got_;
  }
  void Refuse() { refuse_ = true; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  bool refuse_ = false;
};

inline std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
  return s;
}

}  // namespace kt7ws

namespace kt7ws {

// What a reader of the socket WebSocket driver was handed, in order.
struct Event {
  enum Kind { Message, End, Failure } kind;
  std::string data;
  int32_t code = 0;
  bool operator==(const Event& o) const { return kind == o.kind && data == o.data && code == o.code; }
};

inline Event Msg(const std::string& data) { return {Event::Message, data, 0}; }
inline Event EndOf() { return {Event::End, "", 0}; }
inline Event Fail(int32_t code) { return {Event::Failure, "", code}; }

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  if (e.kind == Event::Message) return os << "message \"" << e.data << "\"";
  if (e.kind == Event::End) return os << "end";
  return os << "failure 0x" << std::hex << static_cast<uint32_t>(e.code) << std::dec;
}

// The events of a callback object's records, up to the end or a failure.
inline std::vector<Event> EventsOf(const std::vector<Got>& got) {
  std::vector<Event> out;
  for (const Got& g : got) {
    if (g.result < 0)
      out.push_back(Fail(g.result));
    else if (g.length == 0 && !g.hasData)
      out.push_back(EndOf());
    else
      out.push_back(Msg(g.data));
    if (out.back().kind != Event::Message) break;
  }
  return out;
}

// The close frame among the client frames the peer recorded; its payload,
// or "<none>".
inline std::string ClosePayloadSent(const std::vector<ClientFrame>& frames) {
  for (const ClientFrame& f : frames)
    if ((f.first & 0x0F) == 0x8) return f.payload;
  return "<none>";
}

inline std::string CloseCode(uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

}  // namespace kt7ws
