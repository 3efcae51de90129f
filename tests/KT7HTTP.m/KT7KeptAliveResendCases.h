/*
 * Checks the resend rule from the peer's side. The fixture starts a scripted Python peer in a
 * named mode, makes a driver from the test parameter and sends requests to it; the tests then
 * compare the driver's results with the connections and requests in the peer's log. Start has to
 * come first, because the request helpers need the driver and the peer's port. PieceStreamer
 * supplies uploads that can or cannot be rewound, which decides whether a streamed body may go out
 * twice.
 */
#pragma once
// A request sent on a kept-alive connection that the peer closes before a
// byte of the answer (its idle time-out crossing the request) is sent again
// once on a new connection; a new connection that fails is not. One table
// for the socket drivers: a test program includes this header once and
// instantiates the suite per driver, for example:
//   INSTANTIATE_TEST_SUITE_P(D, KeptAliveResend, ::testing::Values(ResendFactory{"D", &MakeD}));
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "ZEPHttpDriver.h"
#include "ZEPSysHttpStreamer.h"

// The driver that make returns belongs to the fixture, which releases it in TearDown.
struct ResendFactory {
  const char* name;
  ZEPHttpDriver* (*make)();
  // For a driver over TLS: the certificate and key the peer serves.
  std::vector<std::string> (*tlsPeer)() = nullptr;
};
// Lets gtest print a parameter by its name instead of as raw bytes.
inline std::ostream& operator<<(std::ostream& o, const ResendFactory& f) { return o << f.name; }

namespace kt7resend {

// An upload in pieces of 1000 bytes that starts again when rewound.
class PieceStreamer : public ZEPSysHttpStreamer {
 public:
  PieceStreamer(std::string body, bool rewinds) : body_(std::move(body)), rewinds_(rewinds) {}
  // Gives the full size up front and asks for no chunking, so the peer can log a length for the
  // upload.
  int GetSize(LONGLONG* total, int* chunked) override {
    *total = static_cast<LONGLONG>(body_.size());
    *chunked = 0;
    return 0;
  }
  // Sends one piece for each call and sets state to 1 with the last one. A body of 5500 bytes
  // takes six calls: five of 1000 bytes, then one of 500 that also reports the end.
  int Stream(LONGLONG* sent, int* state) override {
    size_t n = std::min<size_t>(1000, body_.size() - pos_);
    int r = Send(body_.data() + pos_, static_cast<LONGLONG>(n));
    pos_ += n;
    *sent = static_cast<LONGLONG>(n);
    *state = pos_ >= body_.size() ? 1 : 0;
    return r;
  }
  int Rewind() override {
    // Counted before the refusal, so a rewind that was asked for and denied shows up too.
    ++rewindCalls;
    if (!rewinds_) return E_NOTIMPL;
    pos_ = 0;
    return 0;
  }
  int rewindCalls = 0;

 private:
  std::string body_;
  size_t pos_ = 0;
  bool rewinds_;
};

// The i / 26 term shifts the letters after every 26 bytes: index 0 gives 'a' and index 26 gives
// 'b'. The text therefore repeats after 676 bytes rather than 26, and a 1000-byte piece sent twice
// or out of place does not match.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

}  // namespace kt7resend

class KeptAliveResend : public ::testing::TestWithParam<ResendFactory> {
 protected:
  void TearDown() override {
    // Still null when the peer did not start, as Start makes the driver last.
    if (driver_) {
      driver_->ReleaseFromClient();
      driver_->Release();
    }
  }
  // Starts the peer in the given mode (see servers/kt7_kept_alive_peer.py).
  void Start(const std::string& mode) {
    std::vector<std::string> args{mode};
    if (GetParam().tlsPeer) {
      // The mode stays the peer's first argument; certificate and key follow it.
      std::vector<std::string> tls = GetParam().tlsPeer();
      args.insert(args.end(), tls.begin(), tls.end());
    }
    std::string script = kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/kt7_kept_alive_peer.py");
    ASSERT_TRUE(peer_.Start(script, args)) << peer_.log();
    driver_ = GetParam().make();
    ASSERT_NE(driver_, nullptr);
  }
  std::string Url(const std::string& path) const {
    return std::string(GetParam().tlsPeer ? "https" : "http") + "://127.0.0.1:" + std::to_string(peer_.port()) + path;
  }
  // The body is overwritten on failure as well, with an empty string when no answer came, so text
  // from an earlier call cannot pass for this one's. The answer buffer is the caller's to free.
  int Get(const std::string& path, std::string* body) {
    char* answer = nullptr;
    int length = 0, kept = 0;
    int r = driver_->Get(Url(path).c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &length, &kept);
    driver_->ClearVerbLevel();
    *body = answer ? std::string(answer, static_cast<size_t>(length)) : std::string();
    free(answer);
    return r;
  }
  int Post(const std::string& path, const std::string& data, std::string* body) {
    char* answer = nullptr;
    int length = 0, kept = 0;
    int r = driver_->Post(Url(path).c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, data.data(),
                          static_cast<LONGLONG>(data.size()), ZEPHTTP_FORMAT_OCTET_STREAM, &kept, &answer, &length);
    driver_->ClearVerbLevel();
    *body = answer ? std::string(answer, static_cast<size_t>(length)) : std::string();
    free(answer);
    return r;
  }
  // Uses the Post overload that pulls the body from a streamer, so a second send depends on Rewind
  // rather than on a buffer the call holds.
  int PostStream(const std::string& path, ZEPSysHttpStreamer* streamer, std::string* body) {
    char* answer = nullptr;
    int length = 0, kept = 0;
    int r = driver_->Post(Url(path).c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, ZEPHTTP_FORMAT_OCTET_STREAM, streamer,
                          &kept, &answer, &length);
    driver_->ClearVerbLevel();
    *body = answer ? std::string(answer, static_cast<size_t>(length)) : std::string();
    free(answer);
    return r;
  }
  // The peer's log lines that begin with `prefix` (it writes each before
  // it answers or closes, so they are there when the call returns).
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(peer_.log());
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
  }
  // Requests the peer read for a verb and path, as "conn=N len=L".
  std::vector<std::string> Requests(const std::string& verb, const std::string& path) const {
    std::vector<std::string> out;
    // Drops the third word of the log line and matches verb and path exactly; what remains tells
    // which connection carried the request and how long its body was.
    for (const std::string& l : Lines("req ")) {
      std::istringstream in(l);
      std::string req, conn, index, v, p, len;
      in >> req >> conn >> index >> v >> p >> len;
      if (v == verb && p == path) out.push_back(conn + " " + len);
    }
    return out;
  }
  size_t Connections() const { return Lines("conn ").size(); }

  kt7test::PyServer peer_;
  ZEPHttpDriver* driver_ = nullptr;
};

// The failing tests check that this code does not reach the caller as the result.
const HRESULT kForceRetryHr = KT7_HR(0x80072F00u);

TEST_P(KeptAliveResend, GetOnAConnectionThePeerClosedIsSentAgainOnANewOne) {
  Start("once");
  std::string body;
  ASSERT_EQ(Get("/a", &body), 0) << peer_.log();
  EXPECT_EQ(body, "answer of /a");
  ASSERT_EQ(Get("/b", &body), 0) << peer_.log();
  EXPECT_EQ(body, "answer of /b");
  // The peer read the request on connection 1 before closing it, hence two entries for one Get.
  EXPECT_EQ(Requests("GET", "/b"), (std::vector<std::string>{"conn=1 len=0", "conn=2 len=0"})) << peer_.log();
  EXPECT_EQ(Connections(), 2u) << peer_.log();
  // The new connection is kept in its turn.
  ASSERT_EQ(Get("/c", &body), 0) << peer_.log();
  EXPECT_EQ(body, "answer of /c");
  // One entry on connection 2 proves that the new connection was reused without another resend.
  EXPECT_EQ(Requests("GET", "/c"), std::vector<std::string>{"conn=2 len=0"}) << peer_.log();
  EXPECT_EQ(Connections(), 2u);
}

TEST_P(KeptAliveResend, PostWhoseBodyTheCallHoldsIsSentAgainWhole) {
  Start("once");
  std::string body;
  ASSERT_EQ(Post("/first", "x", &body), 0) << peer_.log();
  EXPECT_EQ(body, "x");
  const std::string data = kt7resend::Pattern(70000);
  ASSERT_EQ(Post("/p", data, &body), 0) << peer_.log();
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 70000 bytes of text.
  EXPECT_TRUE(body == data) << body.size();
  EXPECT_EQ(Requests("POST", "/p"), (std::vector<std::string>{"conn=1 len=70000", "conn=2 len=70000"}))
      << peer_.log();
  EXPECT_EQ(Connections(), 2u);
}

TEST_P(KeptAliveResend, StreamedBodyThatRewindsIsSentAgainWhole) {
  Start("once");
  std::string body;
  ASSERT_EQ(Get("/a", &body), 0) << peer_.log();
  const std::string data = kt7resend::Pattern(5500);
  kt7resend::PieceStreamer streamer(data, true);
  ASSERT_EQ(PostStream("/s", &streamer, &body), 0) << peer_.log();
  EXPECT_TRUE(body == data) << body.size();
  // One rewind between the two sends; the full 5500 bytes on connection 2 show that the second
  // began at the start.
  EXPECT_EQ(streamer.rewindCalls, 1);
  EXPECT_EQ(Requests("POST", "/s"), (std::vector<std::string>{"conn=1 len=5500", "conn=2 len=5500"})) << peer_.log();
}

TEST_P(KeptAliveResend, StreamedBodyThatCannotRewindIsNotSentAgain) {
  Start("once");
  std::string body;
  ASSERT_EQ(Get("/a", &body), 0) << peer_.log();
  kt7resend::PieceStreamer streamer(kt7resend::Pattern(3000), false);
  int r = PostStream("/s", &streamer, &body);
  EXPECT_LT(r, 0);
  EXPECT_NE(r, kForceRetryHr);
  EXPECT_EQ(Requests("POST", "/s"), std::vector<std::string>{"conn=1 len=3000"}) << peer_.log();
  // The refused rewind ends the call before a second connection is opened.
  EXPECT_EQ(Connections(), 1u) << peer_.log();
}

TEST_P(KeptAliveResend, PeerThatClosesEveryConnectionFailsAfterOneResend) {
  Start("always");
  std::string body;
  ASSERT_EQ(Get("/a", &body), 0) << peer_.log();
  int r = Get("/b", &body);
  EXPECT_LT(r, 0);
  EXPECT_NE(r, kForceRetryHr);
  EXPECT_TRUE(body.empty());
  // Connection 2 is closed without an answer too, and no third attempt follows.
  EXPECT_EQ(Requests("GET", "/b"), (std::vector<std::string>{"conn=1 len=0", "conn=2 len=0"})) << peer_.log();
  EXPECT_EQ(Connections(), 2u) << peer_.log();
}

// Connection 1 is new when it fails, so even a Get without a body goes out just once.
TEST_P(KeptAliveResend, NoAnswerOnANewConnectionIsNotSentAgain) {
  Start("first");
  std::string body;
  int r = Get("/a", &body);
  EXPECT_LT(r, 0);
  EXPECT_NE(r, kForceRetryHr);
  EXPECT_EQ(Requests("GET", "/a"), std::vector<std::string>{"conn=1 len=0"}) << peer_.log();
  EXPECT_EQ(Connections(), 1u) << peer_.log();
  // The next request connects afresh and is answered.
  ASSERT_EQ(Get("/b", &body), 0) << peer_.log();
  EXPECT_EQ(body, "answer of /b");
}
