#pragma once
// Behaviours every transport shows through the driver core, as one table of
// cases run against each driver of a factory list, so that the transports
// are seen to agree: redirects, the final-status rule, chunked bodies in
// both directions, downloads through the worker, callbacks, HEAD, gzip and
// connections that close after each answer.
//
// A test program includes this header once and instantiates the suite per
// driver, for example:
//   INSTANTIATE_TEST_SUITE_P(W, DriverAgreement, ::testing::Values(DriverFactory{"W", &MakeW}));
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "KT7DriverStream.h"
#include "KT7HttpLimits.h"
#include "KT7Nginx.h"
#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "KT7Wait.h"
#include "KT7WinInet.h"
#include "QVNSysTrace.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpDriver.h"
#include "ZEPThreadHttpDownload.h"

struct DriverFactory {
  const char* name;
  ZEPHttpDriver* (*make)();
  // For a driver over TLS: the certificate and key the scripted peer
  // serves (it then speaks https); null for plain http.
  std::vector<std::string> (*tlsPeer)() = nullptr;
};
inline std::ostream& operator<<(std::ostream& o, const DriverFactory& f) { return o << f.name; }

namespace kt7agree {

inline std::string PeerScript() {
  return kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/kt7_driver_peer.py");
}

inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

// A callback object that gathers the answer records.
class Collector : public ZEPHttpAsyncObject {
 public:
  bool IsChunkedSend() override { return false; }
  bool IsAsynchronous() override { return true; }
  HRESULT SendCallBack(int, ZEPHttpUploadRecord*) override { return S_OK; }
  HRESULT ReceiveCallBack(int, ZEPHttpDownloadChunkRecord* record) override {
    std::lock_guard<std::mutex> g(mu);
    if (record->result < 0) {
      error = record->result;
      done = true;
    } else if (record->pieceLength == 0 && !record->data) {
      done = true;
    } else if (record->data) {
      body.append(record->data, record->pieceLength);
    }
    free(record->data);
    record->data = nullptr;
    if (done) cv.notify_all();
    return S_OK;
  }
  bool Wait(int seconds) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(seconds), [this] { return done; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  int error = 0;
  bool done = false;
};

}  // namespace kt7agree

class DriverAgreement : public ::testing::TestWithParam<DriverFactory> {
 protected:
  void SetUp() override {
    std::vector<std::string> args;
    if (GetParam().tlsPeer) args = GetParam().tlsPeer();
    ASSERT_TRUE(peer_.Start(kt7agree::PeerScript(), args)) << peer_.log();
    driver_ = GetParam().make();
    ASSERT_NE(driver_, nullptr);
  }
  void TearDown() override {
    if (driver_) {
      driver_->ReleaseFromClient();
      driver_->Release();
    }
  }
  std::string Url(const std::string& path) const {
    return std::string(GetParam().tlsPeer ? "https" : "http") + "://127.0.0.1:" + std::to_string(peer_.port()) + path;
  }
  // GET through the verb; the answer text (empty for none) and the result.
  int Get(const std::string& url, std::string* body, int flags = 0) {
    char* answer = nullptr;
    int length = 0, kept = 0;
    int r = driver_->Get(url.c_str(), flags, &answer, &length, &kept);
    driver_->ClearVerbLevel();
    if (body) *body = answer ? std::string(answer, static_cast<size_t>(length)) : std::string();
    free(answer);
    return r;
  }
  std::string Header(const char* name) {
    char* text = nullptr;
    LONGLONG length = 0, index = 0;
    if (driver_->GetResponseHeaders(&text, &length, &index, HTTP_QUERY_CUSTOM, name) != 0 || !text) return "";
    std::string v(text, static_cast<size_t>(length));
    free(text);
    return v;
  }
  int Hits(const std::string& path) {
    std::string body;
    ZEPHttpDriver* other = GetParam().make();
    char* answer = nullptr;
    int length = 0, kept = 0;
    int r = other->Get(Url("/count?p=" + path).c_str(), 0, &answer, &length, &kept);
    if (r == 0 && answer) body.assign(answer, static_cast<size_t>(length));
    free(answer);
    other->ReleaseFromClient();
    other->Release();
    return atoi(body.c_str());
  }

  kt7test::PyServer peer_;
  ZEPHttpDriver* driver_ = nullptr;
};

TEST_P(DriverAgreement, RedirectChainIsFollowedToTheFinalAnswer) {
  std::string body;
  EXPECT_EQ(Get(Url("/redirect?n=3"), &body), 0);
  EXPECT_EQ(body, "done");
  EXPECT_EQ(Hits("/redirect"), 4);
}

TEST_P(DriverAgreement, EndlessRedirectStopsAfterTenResendsAndCountsAsSuccess) {
  std::string body;
  EXPECT_EQ(Get(Url("/loop"), &body), 0);
  EXPECT_EQ(Hits("/loop"), 11);
}

TEST_P(DriverAgreement, NoAutoRedirectReportsTheLocation) {
  std::string body;
  EXPECT_EQ(Get(Url("/redirect?n=1"), &body, ZEPHTTP_FLAG_NO_AUTO_REDIRECT), 0);
  const char* last = driver_->GetLastRedirectUrl();
  ASSERT_NE(last, nullptr);
  EXPECT_NE(std::string(last).find("/redirect?n=0"), std::string::npos) << last;
  EXPECT_EQ(Hits("/redirect"), 1);
}

TEST_P(DriverAgreement, FinalErrorStatusBecomesItsNegationWithoutAnswer) {
  for (int code : {404, 500, 403}) {
    std::string body = "x";
    EXPECT_EQ(Get(Url("/status?code=" + std::to_string(code)), &body), -code);
    EXPECT_TRUE(body.empty());
  }
}

TEST_P(DriverAgreement, KeepErrorBodyKeepsTheBodyOfAnErrorStatus) {
  uint32_t keep = 1;
  ASSERT_EQ(driver_->SetOptions(static_cast<int>(ZEPHTTP_KEEP_ERROR_BODY), &keep, 4), 0);
  std::string body;
  EXPECT_EQ(Get(Url("/status?code=404"), &body), -404);
  EXPECT_EQ(body, "status body 404");
}

TEST_P(DriverAgreement, ChunkedAnswerIsReassembled) {
  std::string expect;
  for (int i = 0; i < 50; ++i) {
    char piece[16];
    snprintf(piece, sizeof piece, "piece%02d-", i);
    for (int k = 0; k <= i; ++k) expect += piece;
  }
  std::string body;
  EXPECT_EQ(Get(Url("/chunked"), &body), 0);
  EXPECT_EQ(body, expect);
}

TEST_P(DriverAgreement, PostWithLengthIsEchoed) {
  std::string data = kt7agree::Pattern(200000, 7);
  char* answer = nullptr;
  int length = 0, kept = 0;
  int r = driver_->Post(Url("/echo").c_str(), 0, data.data(), static_cast<LONGLONG>(data.size()),
                        ZEPHTTP_FORMAT_OCTET_STREAM, &kept, &answer, &length);
  EXPECT_EQ(r, 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(std::string(answer, static_cast<size_t>(length)), data);
  EXPECT_EQ(Header("X-Seen-Framing"), "length:200000");
  free(answer);
}

TEST_P(DriverAgreement, PostDeclaredChunkedGoesOutChunked) {
  std::string data = kt7agree::Pattern(150000, 9);
  char* answer = nullptr;
  LONGLONG length = 0;
  int kept = 0;
  int r = driver_->HttpSendDataEx("POST", Url("/echo").c_str(), 0, "Transfer-Encoding: chunked\r\n", data.data(),
                                  static_cast<LONGLONG>(data.size()), ZEPHTTP_FORMAT_OCTET_STREAM, &kept, &answer,
                                  &length, nullptr);
  EXPECT_EQ(r, 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(std::string(answer, static_cast<size_t>(length)), data);
  EXPECT_EQ(Header("X-Seen-Framing"), "chunked");
  free(answer);
  driver_->ClearVerbLevel();
}

TEST_P(DriverAgreement, ChunkedUploadGoesOutInPiecesOfAtMost65515Bytes) {
  // Each SendRawData call is cut into pieces of 65,515 bytes and one HTTP
  // chunk goes out for each piece, whoever frames the chunks.
  struct Case {
    std::vector<size_t> writes;
    const char* chunks;
  } cases[] = {
      {{200000}, "65515,65515,65515,3455"},
      {{70000, 130000}, "65515,4485,65515,64485"},
      {{1, 65515, 65516}, "1,65515,65515,1"},
      {{}, ""},
  };
  unsigned seed = 11;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.chunks);
    std::string sent;
    ASSERT_EQ(driver_->OpenRequest("POST", Url("/echo-chunks").c_str(), 0, nullptr), 0);
    ASSERT_EQ(driver_->BeginSendRequest(1, 0, 1), 0);
    for (size_t n : k.writes) {
      std::string piece = kt7agree::Pattern(n, ++seed);
      // The caller's buffer is its own again once the call returns.
      ASSERT_EQ(driver_->SendRawData(piece.data(), static_cast<LONGLONG>(n)), 0);
      sent += piece;
      std::fill(piece.begin(), piece.end(), '#');
    }
    ASSERT_EQ(driver_->SendRawData(nullptr, 0), 0);
    LONGLONG size = 0;
    char* body = nullptr;
    EXPECT_EQ(driver_->Download(&size, &body), 0);
    std::string got = body ? std::string(body, static_cast<size_t>(size)) : "";
    free(body);
    EXPECT_TRUE(got == sent) << got.size() << " bytes back of " << sent.size();
    EXPECT_EQ(Header("X-Seen-Framing"), "chunked");
    EXPECT_EQ(Header("X-Seen-Chunks"), k.chunks);
  }
}

TEST_P(DriverAgreement, BodyReadThroughTheDownloadWorker) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(nginx.Start("    location / { root " + nginx.root() + "; }\n")) << nginx.log();
  std::string data = kt7agree::Pattern(3 * 1024 * 1024 + 17, 3);
  nginx.Put("big.bin", data);
  uint32_t mode = 0;
  ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
  char* answer = nullptr;
  int length = 0, kept = 0;
  ASSERT_EQ(driver_->Get(url.c_str(), 0, &answer, &length, &kept), 0);
  EXPECT_EQ(answer, nullptr);
  std::string got;
  int end = 0;
  for (int guard = 0; guard < 100000 && !end; ++guard) {
    LONGLONG size = 0;
    char* piece = nullptr;
    ASSERT_EQ(driver_->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end), 0);
    if (piece) got.append(piece, static_cast<size_t>(size));
    free(piece);
  }
  driver_->ClearVerbLevel();
  EXPECT_EQ(end, 1);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Bodies streamed one after the other through one driver (the body mode is
// set for each verb: it lasts one verb), a chunked one among them; then a
// verb in the default mode reads its body whole, and a streaming read after
// it finds the end at once, without error.
TEST_P(DriverAgreement, StreamedBodiesFollowEachOtherThroughOneDriver) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(nginx.Start("    keepalive_requests 1000;\n    location / { root " + nginx.root() + "; }\n"))
      << nginx.log();
  std::string data = kt7agree::Pattern(2 * 1024 * 1024 + 5, 11);
  nginx.Put("big.bin", data);
  std::string chunked;
  for (int i = 0; i < 50; ++i) {
    char piece[16];
    snprintf(piece, sizeof piece, "piece%02d-", i);
    for (int k = 0; k <= i; ++k) chunked += piece;
  }
  const std::string big = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
  const std::pair<std::string, const std::string*> bodies[] = {
      {big, &data}, {big, &data}, {Url("/chunked"), &chunked}, {Url("/chunked"), &chunked}, {big, &data}};
  auto stream = [this](std::string* got, int* rc) {
    int end = 0;
    *rc = 0;
    for (int guard = 0; guard < 100000 && !end && *rc >= 0; ++guard) {
      LONGLONG size = 0;
      char* piece = nullptr;
      *rc = driver_->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end);
      if (piece && size > 0) got->append(piece, static_cast<size_t>(size));
      free(piece);
    }
    return end;
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.first);
    uint32_t mode = 0;
    ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
    char* answer = nullptr;
    int length = 0, kept = 0;
    ASSERT_EQ(driver_->Get(b.first.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &length, &kept), 0);
    EXPECT_EQ(answer, nullptr);
    free(answer);
    std::string got;
    int rc = 0;
    EXPECT_EQ(stream(&got, &rc), 1);
    EXPECT_EQ(rc, 0);
    driver_->ClearVerbLevel();
    EXPECT_EQ(got.size(), b.second->size());
    EXPECT_TRUE(got == *b.second);
  }
  for (const std::string& url : {big, Url("/chunked")}) {
    SCOPED_TRACE(url);
    std::string whole;
    ASSERT_EQ(Get(url, &whole, ZEPHTTP_FLAG_KEEP_CONNECTION), 0);
    EXPECT_TRUE(whole == (url == big ? data : chunked)) << whole.size();
    std::string after;
    int rc = 0;
    EXPECT_EQ(stream(&after, &rc), 1);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(after.empty());
  }
  std::string again;
  EXPECT_EQ(Get(big, &again), 0);
  EXPECT_TRUE(again == data);
}

TEST_P(DriverAgreement, CallbackObjectReceivesTheBodyAndErrorsAreNotNegated) {
  auto* cb = new kt7agree::Collector;
  ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
  char* answer = nullptr;
  int length = 0, kept = 0;
  EXPECT_EQ(driver_->Get(Url("/chunked").c_str(), 0, &answer, &length, &kept), 0);
  ASSERT_TRUE(cb->Wait(30));
  EXPECT_EQ(cb->error, 0);
  EXPECT_NE(cb->body.find("piece49-"), std::string::npos);
  free(answer);
  driver_->WaitForRelease();

  auto* cb2 = new kt7agree::Collector;
  ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb2, 8), 0);
  EXPECT_GE(driver_->Get(Url("/status?code=404").c_str(), 0, &answer, &length, &kept), 0);
  ASSERT_TRUE(cb2->Wait(30));
  EXPECT_EQ(cb2->body, "status body 404");
  driver_->WaitForRelease();
  ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, nullptr, 8), 0);
  cb->Release();
  cb2->Release();
}

TEST_P(DriverAgreement, HeadReportsTheLength) {
  struct stat64 st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(driver_->Head(Url("/echo").c_str(), 0, &st), 0);
  driver_->ClearVerbLevel();
  EXPECT_EQ(Hits("/echo"), 1);
}

TEST_P(DriverAgreement, GzipAnswerArrivesAsTheOriginalText) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(
      nginx.Start("    gzip on;\n    gzip_min_length 10;\n    gzip_types text/plain;\n"
                  "    location / { root " +
                  nginx.root() + "; default_type text/plain; }\n"))
      << nginx.log();
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
  nginx.Put("t.txt", text);
  std::string body;
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(nginx.port()) + "/t.txt", &body), 0);
  EXPECT_EQ(body.size(), text.size());
  EXPECT_TRUE(body == text);
}

TEST_P(DriverAgreement, ServerThatClosesAfterEachAnswerServesManyRequests) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(nginx.Start("    keepalive_requests 1;\n    location / { root " + nginx.root() + "; }\n")) << nginx.log();
  nginx.Put("k.txt", "kept?");
  for (int i = 0; i < 6; ++i) {
    std::string body;
    EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(nginx.port()) + "/k.txt", &body), 0) << i;
    EXPECT_EQ(body, "kept?");
  }
}

TEST_P(DriverAgreement, KeptAliveConnectionServesManyRequests) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(nginx.Start("    keepalive_requests 1000;\n    location / { root " + nginx.root() + "; }\n"))
      << nginx.log();
  std::string data = kt7agree::Pattern(1024, 5);
  nginx.Put("one.bin", data);
  for (int i = 0; i < 50; ++i) {
    std::string body;
    ASSERT_EQ(Get("http://127.0.0.1:" + std::to_string(nginx.port()) + "/one.bin", &body), 0) << i;
    ASSERT_TRUE(body == data);
  }
}

// Small bodies of known length around the size of one record, which
// mostly arrive whole with their header: streamed they come as the
// worker's records (one per 32,768 bytes, then the end), read whole they
// come in the answer, a callback object still receives its records
// asynchronously, and every answer leaves the kept connection in step.
TEST_P(DriverAgreement, SmallBodiesKeepTheirRecordsAndTheConnection) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(
      nginx.Start("    keepalive_requests 1000;\n"
                  "    location / { root " +
                  nginx.root() +
                  "; add_header X-Conn $connection always;\n"
                  "                 add_header X-Req $connection_requests always; }\n"))
      << nginx.log();
  const size_t sizes[] = {1, 1024, 32767, 32768, 32769, 65536};
  for (size_t size : sizes)
    nginx.Put("s" + std::to_string(size) + ".bin", kt7agree::Pattern(size, static_cast<unsigned>(size)));
  auto url = [&](size_t size) {
    return "http://127.0.0.1:" + std::to_string(nginx.port()) + "/s" + std::to_string(size) + ".bin";
  };
  // Bodies the transport already holds whole are read on the caller's
  // thread; the records must not tell the difference.
  QVNSysTraceCapture trace("HTTP");
  std::string conn;
  int requests = 0;
  auto sameConnection = [&] {
    ++requests;
    if (conn.empty()) conn = Header("X-Conn");
    EXPECT_FALSE(conn.empty());
    EXPECT_EQ(Header("X-Conn"), conn);
    EXPECT_EQ(atoi(Header("X-Req").c_str()), requests);
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + " round " + std::to_string(round));
      const std::string expect = kt7agree::Pattern(size, static_cast<unsigned>(size));
      uint32_t mode = 0;
      ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
      char* answer = nullptr;
      int length = 0, kept = 0;
      ASSERT_EQ(driver_->Get(url(size).c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &length, &kept), 0);
      EXPECT_EQ(answer, nullptr);
      free(answer);
      std::string streamed;
      std::vector<size_t> pieces;
      ASSERT_EQ(kt7stream::Stream(driver_, &streamed, &pieces, nullptr, 10), 0);
      EXPECT_EQ(pieces, kt7stream::RecordSizes(size));
      EXPECT_TRUE(streamed == expect);
      sameConnection();
      driver_->ClearVerbLevel();
      std::string whole;
      ASSERT_EQ(Get(url(size), &whole, ZEPHTTP_FLAG_KEEP_CONNECTION), 0);
      EXPECT_TRUE(whole == expect) << whole.size();
      sameConnection();
    }
  }
  int onCaller = 0;
  for (const std::string& m : trace.Messages())
    if (m.find("StartDLThread (Body buffered") != std::string::npos) ++onCaller;
  // Most of these answers arrive whole with their header on loopback.
  EXPECT_GT(onCaller, 0);
  // Through a callback object: the records arrive on the callback worker.
  for (size_t size : {size_t{1024}, size_t{32768}}) {
    SCOPED_TRACE(size);
    auto* cb = new kt7agree::Collector;
    ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
    char* answer = nullptr;
    int length = 0, kept = 0;
    EXPECT_EQ(driver_->Get(url(size).c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &length, &kept), 0);
    free(answer);
    ASSERT_TRUE(cb->Wait(30));
    EXPECT_EQ(cb->error, 0);
    EXPECT_TRUE(cb->body == kt7agree::Pattern(size, static_cast<unsigned>(size))) << cb->body.size();
    driver_->WaitForRelease();
    driver_->ClearVerbLevel();
    ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, nullptr, 8), 0);
    cb->Release();
    sameConnection();
  }
  std::string last;
  EXPECT_EQ(Get(url(1), &last, ZEPHTTP_FLAG_KEEP_CONNECTION), 0);
  EXPECT_EQ(last, kt7agree::Pattern(1, 1));
  sameConnection();
}

// ---------------------------------------------------------------------------
// Misbehaving and hostile servers (the scripted peer's /bad/ paths): every
// driver ends such an answer the same way, with bounded memory, and keeps
// the connection only when it is still in step with the peer.

namespace kt7agree {

const HRESULT kHeaderBlockTooLarge = static_cast<HRESULT>(0x80070000u | kt7text::kHttpHeaderBlockTooLargeError);
const HRESULT kHeaderLineTooLong = static_cast<HRESULT>(0x80070000u | kt7text::kHttpHeaderLineTooLongError);
const HRESULT kInvalidHeader = static_cast<HRESULT>(0x80072F79u);

// The peak resident size of this process so far, in bytes (each case runs
// in a process of its own).
inline long long PeakResidentBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<long long>(u.ru_maxrss) * 1024;
}

// A query value: what the peer's query parser reads back as `text`.
inline std::string QueryValue(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Whether the running driver is one of `names` (a case runs for the drivers
// it applies to).
inline bool DriverIsOneOf(std::initializer_list<const char*> names) {
  const char* current = ::testing::TestWithParam<DriverFactory>::GetParam().name;
  for (const char* n : names)
    if (strcmp(n, current) == 0) return true;
  return false;
}

// Lets the process map at most `room` bytes more than it maps now, until
// Restore() or the end of the scope: for cases where the library must meet
// an allocation that fails.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(long long room) {
    std::string status = kt7test::ReadFile("/proc/self/status");
    size_t at = status.find("VmSize:");
    if (at == std::string::npos || getrlimit(RLIMIT_AS, &old_) != 0) return;
    rlimit bound = old_;
    bound.rlim_cur = static_cast<rlim_t>(atoll(status.c_str() + at + 7) * 1024 + room);
    set_ = setrlimit(RLIMIT_AS, &bound) == 0;
  }
  ~AddressSpaceLimit() { Restore(); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
  bool set() const { return set_; }
  void Restore() {
    if (set_) setrlimit(RLIMIT_AS, &old_);
    set_ = false;
  }

 private:
  rlimit old_{};
  bool set_ = false;
};

}  // namespace kt7agree

// A suite of its own, instantiated for every driver it applies to,
// the TLS driver among them (the scripted peer then speaks https).
class DriverMisbehaving : public DriverAgreement {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DriverMisbehaving);

TEST_P(DriverMisbehaving, HeaderBeyondTheCapIsRefusedWithBoundedMemory) {
  struct Row {
    const char* what;
    const char* path;
    HRESULT rc;
  } rows[] = {
      {"a header block of 100 MiB in short lines", "/bad/bigheader?kind=block&mb=100", kt7agree::kHeaderBlockTooLarge},
      {"one header line of 100 MiB", "/bad/bigheader?kind=line&mb=100", kt7agree::kHeaderLineTooLong},
      {"a header block of 1 MiB", "/bad/bigheader?kind=block&mb=1", kt7agree::kHeaderBlockTooLarge},
      {"one header line of 1 MiB", "/bad/bigheader?kind=line&mb=1", kt7agree::kHeaderLineTooLong},
  };
  const long long before = kt7agree::PeakResidentBytes();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string body = "x";
    EXPECT_EQ(Get(Url(row.path), &body), row.rc);
    EXPECT_TRUE(body.empty());
  }
  // Nothing near the size of what the peer sent was held.
  EXPECT_LT(kt7agree::PeakResidentBytes() - before, 64ll << 20);
  // And the driver goes on.
  std::string body;
  EXPECT_EQ(Get(Url("/redirect?n=0"), &body), 0);
  EXPECT_EQ(body, "done");
}

// A body without end read whole by a verb: refused once it passes what the
// verbs' int length can return, with memory bounded by that.
TEST_P(DriverMisbehaving, EndlessChunkedBodyIsRefusedAtTheIntBound) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow of a 2 GiB block is several times its
  // size: the bound cannot be seen there, and the plain and address-checked
  // builds run this case.
  GTEST_SKIP() << "memory bounds are checked outside the thread sanitizer";
#endif
  std::string body = "x";
  EXPECT_EQ(Get(Url("/bad/endless"), &body), ZEPHTTP_E_BODY_TOO_LARGE);
  EXPECT_TRUE(body.empty());
  // The body block at its bound, once (a reallocation may copy it), and
  // the pieces in flight.
  EXPECT_LT(kt7agree::PeakResidentBytes(), 2ll * INT_MAX + (512ll << 20));
  std::string after;
  EXPECT_EQ(Get(Url("/redirect?n=0"), &after), 0);
  EXPECT_EQ(after, "done");
}

// The same body where the process may not grow by more than 768 MiB: the
// whole answer's block cannot be had, and the verb says so.
TEST_P(DriverMisbehaving, WholeBodyThatCannotBeHeldIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#else
  if (!kt7agree::DriverIsOneOf({"D", "s"})) GTEST_SKIP() << "not for this driver";
  // Everything a request needs is made first: the connection, the workers.
  std::string first;
  ASSERT_EQ(Get(Url("/redirect?n=0"), &first), 0);
  kt7agree::AddressSpaceLimit limit(768ll << 20);
  ASSERT_TRUE(limit.set());
  std::string body = "x";
  const int r = Get(Url("/bad/endless"), &body);
  limit.Restore();
  EXPECT_EQ(r, E_OUTOFMEMORY);
  EXPECT_TRUE(body.empty());
  // The driver goes on, on a new connection.
  std::string after;
  EXPECT_EQ(Get(Url("/redirect?n=0"), &after), 0);
  EXPECT_EQ(after, "done");
#endif
}

// A streamed body that the caller has not read yet is held by the download
// worker; where the process may not grow by more than 256 MiB, the worker
// runs out of memory for it. The pieces it queued still come, and then a
// failure: the caller never waits for a piece that cannot come. The pieces
// are kept until the end, so that no block the caller frees lets the
// worker read on. The limit comes once the first piece has: set before,
// how much of it the worker gets depends on where the C library puts the
// heaps of the threads that allocate first (64 MiB apiece), and now and
// then nothing is left for even one block.
TEST_P(DriverMisbehaving, StreamedBodyWhoseWorkerRunsOutOfMemoryEndsInAFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
  if (!kt7agree::DriverIsOneOf({"D", "s"})) GTEST_SKIP() << "not for this driver";
  std::string first;
  ASSERT_EQ(Get(Url("/redirect?n=0"), &first), 0);
  uint32_t mode = 0;
  ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  const std::string url = Url("/bad/endless");
  std::vector<char*> pieces;
  pieces.reserve(1 << 16);
  char* answer = nullptr;
  int length = 0, kept = 0;
  const int sent = driver_->Get(url.c_str(), 0, &answer, &length, &kept);
  int rc = 0, end = 0;
  long long total = 0;
  auto take = [&] {
    LONGLONG size = 0;
    char* piece = nullptr;
    rc = driver_->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end);
    if (piece) pieces.push_back(piece);
    if (rc >= 0) total += size;
    return rc >= 0;
  };
  ASSERT_EQ(sent, 0);
  ASSERT_TRUE(take());
  ASSERT_GT(total, 0) << "the first piece";
  kt7agree::AddressSpaceLimit limit(256ll << 20);
  ASSERT_TRUE(limit.set());
  while (!end && pieces.size() < pieces.capacity())
    if (!take()) break;
  for (char* piece : pieces) free(piece);
  limit.Restore();
  free(answer);
  driver_->ClearVerbLevel();
  EXPECT_EQ(sent, 0);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(end, 0);
  EXPECT_GT(total, 0);
  EXPECT_LT(pieces.size(), pieces.capacity());
  mode = 1;
  ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  std::string after;
  EXPECT_EQ(Get(Url("/redirect?n=0"), &after), 0);
  EXPECT_EQ(after, "done");
#endif
}

TEST_P(DriverMisbehaving, SlowButSteadyHeaderIsNotCutByTheReceiveTimeout) {
  DWORD ms = 1000;
  ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &ms, 4), 0);
  // Twelve bytes at one every 250 ms: three seconds in all, no wait near
  // the receive time-out.
  std::string body;
  EXPECT_EQ(Get(Url("/bad/trickle?ms=250&n=12"), &body), 0);
  EXPECT_EQ(body, "ok");
}

TEST_P(DriverMisbehaving, ReceiveTimeOutClosesTheConnection) {
  DWORD ms = 1000;
  ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &ms, 4), 0);
  std::string body = "x";
  EXPECT_LT(Get(Url("/bad/silent?s=4"), &body), 0);
  EXPECT_TRUE(body.empty());
  // The next request goes out on a new connection and reaches the server.
  std::string after;
  EXPECT_EQ(Get(Url("/redirect?n=0"), &after), 0);
  EXPECT_EQ(after, "done");
  EXPECT_EQ(Hits("/redirect"), 1);
}

TEST_P(DriverMisbehaving, BytesAfterTheBodyNeverSpoilTheAnswer) {
  struct Row {
    const char* what;
    const char* path;
    const char* sent;  // the peer's line once the unasked bytes went out
  } rows[] = {
      {"in the same write as the body", "/bad/trailing?ms=0&tag=a", "trailing sent a"},
      {"after the body, later", "/bad/trailing?ms=300&tag=b", "trailing sent b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string body;
    EXPECT_EQ(Get(Url(row.path), &body, ZEPHTTP_FLAG_KEEP_CONNECTION), 0);
    EXPECT_EQ(body, "hello");
    ASSERT_TRUE(kt7test::WaitUntil([&] { return peer_.log().find(row.sent) != std::string::npos; },
                                   "the peer's unasked bytes", std::chrono::milliseconds(10000)));
    // The connection with the unasked bytes is not used again.
    std::string after;
    EXPECT_EQ(Get(Url("/redirect?n=0"), &after, ZEPHTTP_FLAG_KEEP_CONNECTION), 0);
    EXPECT_EQ(after, "done");
  }
}

TEST_P(DriverMisbehaving, InterimAnswersArePassedOverToTheFinalOne) {
  std::string body;
  EXPECT_EQ(Get(Url("/bad/interim"), &body), 0);
  EXPECT_EQ(body, "final");
}

TEST_P(DriverMisbehaving, StatusOfOtherThanThreeDigitsIsAMalformedAnswer) {
  const char* malformed[] = {"HTTP/1.1 -200 X", "HTTP/1.1 20 X", "HTTP/1.1 2000 X", "HTTP/1.1 +200 X",
                             "HTTP/1.1 2x0 X"};
  for (const char* line : malformed) {
    SCOPED_TRACE(line);
    std::string body = "x";
    int r = Get(Url("/bad/status?line=" + kt7agree::QueryValue(line)), &body);
    EXPECT_LT(r, 0);
    EXPECT_NE(r, -200);
    EXPECT_NE(r, -20);
    EXPECT_TRUE(body.empty());
  }
  // Three digits without a reason phrase are a status.
  std::string body;
  EXPECT_EQ(Get(Url("/bad/status?line=" + kt7agree::QueryValue("HTTP/1.1 200")), &body), 0);
  EXPECT_EQ(body, "ok");
}

TEST_P(DriverMisbehaving, CallerHeaderTextThatWouldBreakTheRequestIsRefused) {
  struct Row {
    const char* what;
    const char* lines;
    int rc;
  } rows[] = {
      {"an empty line, then a request of its own", "X-A: 1\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n",
       kt7agree::kInvalidHeader},
      {"a line without a name and colon", "GET /smuggled HTTP/1.1\r\n", kt7agree::kInvalidHeader},
      {"a name with a space", "X Bad: 1\r\n", kt7agree::kInvalidHeader},
      {"a second Host", "Host: a.example\r\nHost: b.example\r\n", kt7agree::kInvalidHeader},
      {"an empty line at the end only", "X-Fine: 1\r\n\r\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    char* answer = nullptr;
    LONGLONG length = 0;
    int kept = 0;
    int r = driver_->HttpSendDataEx("GET", Url("/headers").c_str(), 0, row.lines, nullptr, 0, ZEPHTTP_FORMAT_NO_BODY,
                                    &kept, &answer, &length, nullptr);
    driver_->ClearVerbLevel();
    EXPECT_EQ(r, row.rc);
    if (row.rc == 0) {
      ASSERT_NE(answer, nullptr);
      EXPECT_NE(std::string(answer, static_cast<size_t>(length)).find("x-fine: 1"), std::string::npos);
    }
    free(answer);
  }
  // Only the sound request went out; nothing reached /smuggled.
  EXPECT_EQ(Hits("/headers"), 1);
  EXPECT_EQ(Hits("/smuggled"), 0);
}

// The overall bound on one answer header, in a program whose
// HTTPHeaderTimeout is low (read once per process): a header that keeps
// trickling, each byte well within the receive time-out, ends at the bound
// with the receive time-out's error.
class DriverHeaderBound : public DriverAgreement {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DriverHeaderBound);

TEST_P(DriverHeaderBound, TricklingHeaderEndsAtTheOverallBound) {
  const uint32_t bound = kt7text::HttpHeaderTimeoutMs();
  ASSERT_LT(bound, kt7text::kHttpHeaderTimeoutDefaultMs) << "HTTPHeaderTimeout is not set low for this program";
  DWORD ms = 1000;
  ASSERT_EQ(driver_->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &ms, 4), 0);
  // The same error as a header that stops coming at all.
  std::string body = "x";
  const int stopped = Get(Url("/bad/silent?s=3"), &body);
  EXPECT_LT(stopped, 0);
  EXPECT_TRUE(body.empty());
  // One byte every 200 ms without end.
  body = "x";
  EXPECT_EQ(Get(Url("/bad/trickle?ms=200&n=0"), &body), stopped);
  EXPECT_TRUE(body.empty());
  // A header that completes within the bound is read.
  std::string ok;
  EXPECT_EQ(Get(Url("/bad/trickle?ms=100&n=5"), &ok), 0);
  EXPECT_EQ(ok, "ok");
}
