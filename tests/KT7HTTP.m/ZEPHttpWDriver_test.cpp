// The WinInet driver against real peers: nginx (plain, gzip, Basic
// authentication, TLS with a test authority and client certificates),
// tinyproxy and the scripted peer; plus the behaviours shared with the other
// transports (KT7DriverAgreementCases.h).
#include "ZEPHttpWDriver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KT7CredentialAgreementCases.h"
#include "KT7DriverAgreementCases.h"
#include "KT7Nginx.h"
#include "KT7PyServer.h"
#include "KT7TestCA.h"
#include "KT7TestSupport.h"
#include "KT7TinyProxy.h"
#include "KT7Wait.h"
#include "KT7WinBase.h"
#include "QVNSysTrace.h"
#include "ZEPHttpAsyncInternetInfo.h"
#include "ZEPHttpCaches.h"
#include "ZEPSysCookie.h"

namespace {

ZEPHttpDriver* MakeW() { return new ZEPHttpWDriver("KT7 agreement agent", 1, 1); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(W, DriverAgreement, ::testing::Values(DriverFactory{"W", &MakeW}));
INSTANTIATE_TEST_SUITE_P(W, CredentialAgreement, ::testing::Values(CredentialDriver{"W", &MakeW, nullptr, nullptr}));
INSTANTIATE_TEST_SUITE_P(W, DriverMisbehaving, ::testing::Values(DriverFactory{"W", &MakeW}));

namespace {

// Opens the driver's protected state to the tests.
class TestW : public ZEPHttpWDriver {
 public:
  explicit TestW(const char* agent = "KT7 test agent") : ZEPHttpWDriver(agent, 1, 1) {}
  using ZEPHttpWDriver::_InternetInfo;
  using ZEPHttpWDriver::_RequestState;
  using ZEPHttpWDriver::_ServerName;
  using ZEPHttpWDriver::_Session;
  using ZEPHttpWDriver::_DLStarted;
  using ZEPHttpWDriver::_FinalChunk;
  int QVHttpSendRequestEx(INTERNET_BUFFERSA* b) override {
    ++sends;
    if (sabotageSend && _InternetInfo && _InternetInfo->_HdlRequest) {
      // The request handle dies behind the driver's back: every send now
      // fails at once.
      InternetCloseHandle(_InternetInfo->_HdlRequest);
      sabotageSend = false;
    }
    return ZEPHttpWDriver::QVHttpSendRequestEx(b);
  }
  int sends = 0;
  bool sabotageSend = false;
};

struct Answer {
  int result = 0;
  std::string body;
};

Answer GetWith(ZEPHttpDriver* d, const std::string& url, int flags = 0) {
  Answer a;
  char* answer = nullptr;
  int length = 0, kept = 0;
  a.result = d->Get(url.c_str(), flags, &answer, &length, &kept);
  d->ClearVerbLevel();
  if (answer) a.body.assign(answer, static_cast<size_t>(length));
  free(answer);
  return a;
}

// The answer's header `name`; a failed query fails the case.
std::string HeaderOf(ZEPHttpDriver* d, const char* name) {
  char* text = nullptr;
  LONGLONG len = 0, index = 0;
  int rc = d->GetResponseHeaders(&text, &len, &index, HTTP_QUERY_CUSTOM, name);
  std::string out = text ? text : "";
  free(text);
  if (rc != 0) ADD_FAILURE() << "header " << name << ": " << rc;
  return out;
}

// The answer's body through Download; a failed download fails the case.
std::string BodyOf(ZEPHttpDriver* d) {
  LONGLONG size = 0;
  char* body = nullptr;
  int rc = d->Download(&size, &body);
  std::string out = body ? std::string(body, static_cast<size_t>(size)) : "";
  free(body);
  if (rc != 0) ADD_FAILURE() << "download: " << rc;
  return out;
}

void Drop(ZEPHttpDriver* d) {
  d->ReleaseFromClient();
  d->Release();
}

// Drivers are reference-counted: a worker may still hold one for a moment
// after the test is done with it.
class WRef {
 public:
  explicit WRef(TestW* p) : p_(p) {}
  ~WRef() { Drop(p_); }
  WRef(const WRef&) = delete;
  WRef& operator=(const WRef&) = delete;
  TestW* operator->() const { return p_; }
  TestW* get() const { return p_; }

 private:
  TestW* p_;
};

class WDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Start(kt7agree::PeerScript())) << peer_.log(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + path; }
  void ExpectOfflineStateKept(const char* setting);
  kt7test::PyServer peer_;
};

std::string HtpasswdLine(const std::string& user, const std::string& password) {
  std::string out;
  kt7test::Run("/usr/bin/openssl", {"passwd", "-apr1", password}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return user + ":" + out + "\n";
}

// nginx serving secret.txt ("inside") to kt7user:s3cret only.
bool StartBehindBasicAuth(kt7test::Nginx& nginx) {
  std::string htpasswd = nginx.dir() + "/htpasswd";
  kt7test::WriteFile(htpasswd, HtpasswdLine("kt7user", "s3cret"));
  if (!nginx.Start("    location / { root " + nginx.root() + "; auth_basic \"kt7\"; auth_basic_user_file " + htpasswd +
                   "; }\n"))
    return false;
  nginx.Put("secret.txt", "inside");
  return true;
}

}  // namespace

TEST_F(WDriverTest, TypeOptionsAndDefaults) {
  WRef d(new TestW());
  EXPECT_EQ(d->GetType(), 'W');
  DWORD v = 0;
  LONGLONG len = 4;
  ASSERT_EQ(d->GetOptions(ZEPHTTP_OPTION_HTTP_DECODING, &v, &len), 0);
  EXPECT_EQ(v, 1u);
  len = 0;
  ASSERT_EQ(d->GetOptions(ZEPHTTP_OPTION_CONNECT_TYPE, nullptr, &len), 0);
  EXPECT_EQ(len, 4);
  ASSERT_EQ(d->GetOptions(ZEPHTTP_OPTION_CONNECT_TYPE, &v, &len), 0);
  EXPECT_EQ(v, static_cast<DWORD>(INTERNET_OPEN_TYPE_PRECONFIG));
  DWORD proxy = INTERNET_OPEN_TYPE_PROXY;
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_CONNECT_TYPE, &proxy, 4), 0);
  ASSERT_EQ(d->GetOptions(ZEPHTTP_OPTION_CONNECT_TYPE, &v, &len), 0);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_HTTP_DECODING, &v, 2), E_INVALIDARG);
  len = 2;
  EXPECT_EQ(d->GetOptions(ZEPHTTP_OPTION_HTTP_DECODING, &v, &len), E_INVALIDARG);
  EXPECT_EQ(d->GetOptions(ZEPHTTP_OPTION_HTTP_DECODING, &v, nullptr), E_INVALIDARG);
  EXPECT_EQ(d->SetOptions(12345, &v, 4), E_INVALIDARG);
  EXPECT_EQ(d->Connection(nullptr), E_INVALIDARG);
  EXPECT_EQ(d->Connection("ftp://127.0.0.1/x"), -2);
}

// A request's trace lines are skipped while nobody reads the trace; read,
// every one is written as ever, the path of the request line masked.
TEST_F(WDriverTest, TraceLinesOfARequestAreWrittenWhenTheTraceIsRead) {
  WRef d(new TestW());
  ASSERT_EQ(GetWith(d.get(), Url("/headers")).result, 0) << "a request nobody traces";
  QVNSysTraceCapture cap("HTTP");
  ASSERT_EQ(GetWith(d.get(), Url("/headers?ticket=t0ps3cret")).result, 0);
  const std::vector<std::string> lines = cap.Messages();
  auto has = [&](const std::string& part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  const std::string port = std::to_string(peer_.port());
  for (const std::string& part :
       {std::string("\tZEPHttpWDriver::AnalysePath"), std::string("\tZEPHttpWDriver::Connect (127.0.0.1:") + port,
        std::string("\tZEPHttpWDriver::QVHttpOpenRequest (Verb=<GET> Object=</headers?ticket=***> Host=<127.0.0.1> "
                    "Port=<") +
            port + ">",
        std::string("\tZEPHttpWDriver::BeginSendRequest (Len=<0> Chunked=<"),
        std::string("\tZEPHttpWDriver::QVHttpEndRequest (After HttpEndRequest 0x0)"),
        std::string("\tZEPHttpWDriver::CloseRequest"), std::string("\tZEPHttpWDriver::inetCallBackFn (status=<")})
    EXPECT_TRUE(has(part)) << part;
  EXPECT_FALSE(has("t0ps3cret"));
}

TEST_F(WDriverTest, DriversShareTheSessionOfTheirUserAgent) {
  WRef a(new TestW("KT7 shared agent"));
  WRef b(new TestW("kt7 SHARED agent"));
  WRef c(new TestW("KT7 other agent"));
  ASSERT_NE(a->_Session, nullptr);
  EXPECT_EQ(a->_Session, b->_Session);
  EXPECT_NE(a->_Session, c->_Session);
  EXPECT_EQ(QVNSysGetSession("KT7 shared agent", 0, 1), a->_Session);
}

TEST_F(WDriverTest, HostNamedLikeTheComputerGoesToLocalhost) {
  char name[64] = {0};
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  std::string upper = name;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  WRef d(new TestW());
  Answer a = GetWith(d.get(), "http://" + upper + ":" + std::to_string(peer_.port()) + "/status?code=200");
  EXPECT_EQ(a.result, 0);
  ASSERT_NE(d->_ServerName, nullptr);
  EXPECT_STREQ(d->_ServerName, "localhost");
}

TEST_F(WDriverTest, AcceptEncodingWhileDecodingIsOnButNotForHead) {
  WRef d(new TestW());
  Answer a = GetWith(d.get(), Url("/headers"));
  ASSERT_EQ(a.result, 0);
  EXPECT_NE(a.body.find("accept-encoding: gzip, deflate\n"), std::string::npos) << a.body;
  struct stat64 st;
  ASSERT_EQ(d->Head(Url("/headers").c_str(), 0, &st), 0);
  d->ClearVerbLevel();
  EXPECT_EQ(HeaderOf(d.get(), "x-accept-encoding"), "none");
  DWORD off = 0;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_HTTP_DECODING, &off, 4), 0);
  a = GetWith(d.get(), Url("/headers"));
  EXPECT_EQ(a.body.find("accept-encoding"), std::string::npos) << a.body;
}

// Every request asks to keep its connection ("Proxy-Connection"), once,
// beside the caller's own lines in the order they were added; a caller's
// own "Proxy-Connection" goes out instead of ours.
TEST_F(WDriverTest, KeepAliveLineGoesOnceBesideTheCallersLines) {
  struct Case {
    const char* lines;     // the caller's lines, or none
    const char* expected;  // the request's header lines the peer saw, in order
  };
  const Case cases[] = {
      {nullptr, "proxy-connection: Keep-Alive\naccept-encoding: gzip, deflate\n"},
      {"X-One: 1\r\nX-Two: 2\r\n", "proxy-connection: Keep-Alive\nx-one: 1\nx-two: 2\naccept-encoding: gzip, deflate\n"},
      {"Proxy-Connection: close\r\nX-One: 1\r\n", "proxy-connection: close\nx-one: 1\naccept-encoding: gzip, deflate\n"},
      {"proxy-connection: close\r\n", "proxy-connection: close\naccept-encoding: gzip, deflate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines ? c.lines : "(none)");
    WRef d(new TestW());
    // Twice: the second request runs on the connection the first kept.
    for (int round = 0; round < 2; ++round) {
      if (c.lines) {
        ASSERT_EQ(d->AddRequestHeaders(c.lines, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA), 0);
      }
      Answer a = GetWith(d.get(), Url("/headers"));
      ASSERT_EQ(a.result, 0);
      // Only the lines this case is about, in the order the peer got them.
      std::string seen;
      for (size_t at = 0; at < a.body.size();) {
        size_t end = a.body.find('\n', at);
        if (end == std::string::npos) end = a.body.size();
        std::string line = a.body.substr(at, end - at);
        at = end + 1;
        if (line.rfind("proxy-connection:", 0) == 0 || line.rfind("x-", 0) == 0 ||
            line.rfind("accept-encoding:", 0) == 0)
          seen += line + "\n";
      }
      EXPECT_EQ(seen, c.expected) << a.body;
    }
  }
}

// The answer's header block comes over whole whatever its size: below,
// at and above the size the first query of the layer is made with.
TEST_F(WDriverTest, AnswerHeaderBlockOfAnySizeComesWhole) {
  // Header values of the answer to /h<n>: n bytes in lines of at most 500.
  auto values = [](size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; n > 0; ++i) {
      size_t k = n < 500 ? n : 500;
      v.push_back(std::string(k, static_cast<char>('a' + i % 26)));
      n -= k;
    }
    return v;
  };
  const size_t sizes[] = {0, 700, 760, 1000, 1024, 1100, 5000, 30000};
  std::string locations;
  for (size_t n : sizes) {
    locations += "    location = /h" + std::to_string(n) + " { ";
    int i = 0;
    for (auto& v : values(n)) locations += "add_header X-Big" + std::to_string(i++) + " " + v + "; ";
    locations += "return 200 \"ok\"; }\n";
  }
  kt7test::Nginx nginx;
  ASSERT_TRUE(nginx.Start(locations)) << nginx.log();
  WRef d(new TestW());
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    Answer a = GetWith(d.get(), "http://127.0.0.1:" + std::to_string(nginx.port()) + "/h" + std::to_string(n));
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(a.body, "ok");
    char* block = nullptr;
    LONGLONG len = 0;
    ASSERT_EQ(d->GetResponseHeaders(&block, &len, nullptr, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr), 0);
    ASSERT_NE(block, nullptr);
    std::string text(block, static_cast<size_t>(len));
    free(block);
    EXPECT_EQ(text.rfind("HTTP/1.1 200", 0), 0u) << text;
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    EXPECT_EQ(strlen(text.c_str()), text.size());
    int i = 0;
    for (auto& v : values(n)) EXPECT_EQ(HeaderOf(d.get(), ("X-Big" + std::to_string(i++)).c_str()), v);
  }
}

TEST_F(WDriverTest, DecodingOffHandsTheCompressedBodyOver) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(
      nginx.Start("    gzip on;\n    gzip_min_length 10;\n    gzip_types text/plain;\n"
                  "    location / { root " +
                  nginx.root() + "; default_type text/plain; }\n"))
      << nginx.log();
  std::string text(50000, 'z');
  nginx.Put("z.txt", text);
  WRef d(new TestW());
  DWORD off = 0;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_HTTP_DECODING, &off, 4), 0);
  ASSERT_EQ(d->AddRequestHeaders("Accept-Encoding: gzip\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA), 0);
  Answer a = GetWith(d.get(), "http://127.0.0.1:" + std::to_string(nginx.port()) + "/z.txt");
  ASSERT_EQ(a.result, 0);
  ASSERT_GE(a.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(a.body[0]), 0x1Fu);
  EXPECT_LT(a.body.size(), text.size());
}

// A body streamed piece by piece comes in records of 32,768 bytes and a
// last one with the rest, byte for byte, however many of them one read of
// the download worker takes from the network at once; a chunked body too.
TEST_F(WDriverTest, StreamedBodyComesInWholeRecords) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(nginx.Start("    location / { root " + nginx.root() + "; }\n"
                          "    location /chunked/ { alias " + nginx.root() + "/; gzip on; gzip_min_length 1;"
                          " gzip_types *; gzip_comp_level 1; }\n"))
      << nginx.log();
  std::string big;
  for (size_t i = 0; big.size() < (3u << 20) + 5; ++i) big += static_cast<char>('A' + (i * 7919) % 53);
  nginx.Put("hundred.bin", std::string(100000, 'q'));
  nginx.Put("big.bin", big);
  struct Case {
    const char* path;
    size_t length;
  };
  for (Case c : {Case{"/hundred.bin", 100000}, Case{"/big.bin", big.size()}, Case{"/chunked/big.bin", big.size()}}) {
    SCOPED_TRACE(c.path);
    WRef d(new TestW());
    uint32_t mode = 0;
    ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
    // Through gzip the answer is chunked; the driver decodes it.
    if (std::string(c.path).rfind("/chunked/", 0) == 0) {
      ASSERT_EQ(d->AddRequestHeaders("Accept-Encoding: gzip\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA), 0);
    }
    Answer a = GetWith(d.get(), "http://127.0.0.1:" + std::to_string(nginx.port()) + c.path);
    ASSERT_EQ(a.result, 0);
    std::string got;
    std::vector<LONGLONG> sizes;
    int end = 0;
    for (int guard = 0; guard < 1000 && !end; ++guard) {
      LONGLONG size = 0;
      char* piece = nullptr;
      ASSERT_GE(d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end), 0);
      if (piece) got.append(piece, static_cast<size_t>(size));
      free(piece);
      if (size) sizes.push_back(size);
    }
    ASSERT_EQ(end, 1);
    ASSERT_EQ(got.size(), c.length);
    EXPECT_TRUE(got == (c.length == 100000 ? std::string(100000, 'q') : big));
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], 32768) << "record " << i;
    EXPECT_EQ(sizes.back(), static_cast<LONGLONG>(c.length % 32768 ? c.length % 32768 : 32768));
  }
}

TEST_F(WDriverTest, BasicCredentialsFromTheUrl) {
  WRef d(new TestW());
  Answer a = GetWith(d.get(), "http://kt7user:s3cret@127.0.0.1:" + std::to_string(peer_.port()) + "/headers");
  ASSERT_EQ(a.result, 0);
  EXPECT_NE(a.body.find("authorization: Basic a3Q3dXNlcjpzM2NyZXQ=\n"), std::string::npos) << a.body;

  kt7test::Nginx nginx;
  ASSERT_TRUE(StartBehindBasicAuth(nginx)) << nginx.log();
  std::string base = "127.0.0.1:" + std::to_string(nginx.port()) + "/secret.txt";
  EXPECT_EQ(GetWith(d.get(), "http://kt7user:s3cret@" + base).body, "inside");
  EXPECT_EQ(GetWith(d.get(), "http://kt7user:wrong@" + base).result, -401);
  EXPECT_EQ(GetWith(d.get(), "http://" + base).result, -401);
}

// A driver asked for the URL of its request before reuses what it found
// in it; the credentials of a URL go with that URL alone, before and after
// requests for the same URL without them.
TEST_F(WDriverTest, RepeatedUrlAndTheSameUrlWithCredentials) {
  WRef d(new TestW());
  const std::string plain = Url("/headers");
  const std::string withUser = "http://kt7user:s3cret@127.0.0.1:" + std::to_string(peer_.port()) + "/headers";
  const char* const kLine = "authorization: Basic a3Q3dXNlcjpzM2NyZXQ=\n";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 2; ++i) {
      Answer a = GetWith(d.get(), plain);
      ASSERT_EQ(a.result, 0) << "round " << round << " request " << i;
      EXPECT_EQ(a.body.find("authorization:"), std::string::npos) << a.body;
    }
    for (int i = 0; i < 2; ++i) {
      Answer a = GetWith(d.get(), withUser);
      ASSERT_EQ(a.result, 0) << "round " << round << " request " << i;
      EXPECT_NE(a.body.find(kLine), std::string::npos) << a.body;
    }
  }
  // Another server after the same path: the parts of the URL before are
  // not taken for it.
  kt7test::Nginx nginx;
  ASSERT_TRUE(StartBehindBasicAuth(nginx)) << nginx.log();
  const std::string secret = "127.0.0.1:" + std::to_string(nginx.port()) + "/secret.txt";
  EXPECT_EQ(GetWith(d.get(), "http://" + secret).result, -401);
  EXPECT_EQ(GetWith(d.get(), "http://kt7user:s3cret@" + secret).body, "inside");
  EXPECT_EQ(GetWith(d.get(), "http://" + secret).result, -401);
  ASSERT_EQ(GetWith(d.get(), plain).result, 0);
}

TEST_F(WDriverTest, CredentialsOfOneDriverStayOffTheSharedConnection) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(StartBehindBasicAuth(nginx)) << nginx.log();
  std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/secret.txt";
  WRef a(new TestW("KT7 creds agent"));
  WRef b(new TestW("KT7 creds agent"));
  ASSERT_EQ(a->SetOptions(ZEPHTTP_OPTION_USERNAME, const_cast<char*>("kt7user"), 7), 0);
  ASSERT_EQ(a->SetOptions(ZEPHTTP_OPTION_PASSWORD, const_cast<char*>("s3cret"), 6), 0);
  EXPECT_EQ(GetWith(a.get(), url).body, "inside");
  // Same session, host and port: the same cached connection.
  EXPECT_EQ(GetWith(b.get(), url).result, -401);
  EXPECT_EQ(GetWith(a.get(), url).body, "inside");
}

TEST_F(WDriverTest, ChunkedUploadEndsWithOneFinalChunkEvenWhenClosedTwice) {
  WRef d(new TestW());
  ASSERT_EQ(d->OpenRequest("POST", Url("/echo").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->BeginSendRequest(1, 0, 1), 0);
  EXPECT_TRUE(d->_RequestState & ZEPHTTP_STATE_CHUNKED_UPLOAD);
  ASSERT_EQ(d->SendRawData("hello ", 6), 0);
  ASSERT_EQ(d->SendRawData("world", 5), 0);
  ASSERT_EQ(d->CloseRequest(), 0);
  EXPECT_EQ(d->_FinalChunk, 1);
  EXPECT_EQ(d->CloseRequest(), 0);
  EXPECT_EQ(HeaderOf(d.get(), "x-seen-framing"), "chunked");
  EXPECT_EQ(BodyOf(d.get()), "hello world");
}

TEST_F(WDriverTest, ChunkedUploadLeavesTheFramingToTheLayer) {
  // The layer frames every chunked body on the wire itself: the driver
  // hands it the pieces bare and writes no final chunk of its own.
  WRef d(new TestW());
  ASSERT_EQ(d->OpenRequest("POST", Url("/echo-chunks").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->BeginSendRequest(1, 0, 1), 0);
  EXPECT_TRUE(d->_RequestState & ZEPHTTP_STATE_FRAMED_BELOW);
  std::string data(70000, 'q');
  ASSERT_EQ(d->SendRawData(data.data(), static_cast<LONGLONG>(data.size())), 0);
  ASSERT_EQ(d->CloseRequest(), 0);
  EXPECT_EQ(d->_FinalChunk, 1);
  EXPECT_EQ(HeaderOf(d.get(), "x-seen-chunks"), "65515,4485");
  EXPECT_EQ(BodyOf(d.get()), data);
  // A counted body on the same driver: nothing is left of the mark.
  ASSERT_EQ(d->OpenRequest("POST", Url("/echo").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->BeginSendRequest(1, 5, 0), 0);
  EXPECT_FALSE(d->_RequestState & (ZEPHTTP_STATE_FRAMED_BELOW | ZEPHTTP_STATE_CHUNKED_UPLOAD));
  ASSERT_EQ(d->SendRawData("hello", 5), 0);
  ASSERT_EQ(d->CloseRequest(), 0);
  EXPECT_EQ(HeaderOf(d.get(), "x-seen-framing"), "length:5");
  EXPECT_EQ(BodyOf(d.get()), "hello");
}

// A driver keeps the state of an earlier request for a later one. Over a
// run of requests of every kind on one driver, each request must start
// from a clean state (framing, verb and body as asked), the previous
// request's handle must be closed once the next request connects, and the
// state's trace lines must still come once per request, with its id.
TEST_F(WDriverTest, EachRequestStartsFromACleanStateWhenStatesAreKept) {
  WRef d(new TestW());
  QVNSysTraceCapture cap("InternetInfo");
  struct Step {
    const char* verb;
    const char* path;
    bool chunked;
    const char* body;
    const char* framing;  // as the peer saw it; null: not asked
  };
  const Step steps[] = {
      {"POST", "/echo", true, "chunk one", "chunked"},   {"POST", "/echo", false, "hello", "length:5"},
      {"GET", "/echo", false, "", nullptr},              {"POST", "/echo", true, "chunk two", "chunked"},
      {"POST", "/echo", false, "again", "length:5"},     {"GET", "/headers", false, "", nullptr},
      {"POST", "/echo", true, "chunk three", "chunked"}, {"POST", "/echo", false, "last!", "length:5"},
  };
  HINTERNET previous = nullptr;
  AsyncInternetInfo* seen[2] = {nullptr, nullptr};
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(n) + " " + s.verb + " " + s.path);
    ASSERT_EQ(d->OpenRequest(s.verb, Url(s.path).c_str(), 0, nullptr), 0);
    ASSERT_NE(d->_InternetInfo, nullptr);
    EXPECT_EQ(d->_InternetInfo->_Chunked.load(), 0);
    EXPECT_EQ(d->_InternetInfo->_ReceivedBytes.load(), 0u);
    if (previous) {
      // Closed when this request connected.
      DWORD v = 0, size = sizeof v;
      EXPECT_FALSE(InternetQueryOptionA(previous, INTERNET_OPTION_RECEIVE_TIMEOUT, &v, &size));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    previous = d->_InternetInfo->_HdlRequest;
    ASSERT_NE(previous, nullptr);
    if (n < 2) seen[n] = d->_InternetInfo;
    const size_t length = strlen(s.body);
    ASSERT_EQ(d->BeginSendRequest(1, s.chunked ? 0 : length, s.chunked ? 1 : 0), 0);
    if (length) {
      ASSERT_EQ(d->SendRawData(s.body, static_cast<LONGLONG>(length)), 0);
    }
    ASSERT_EQ(d->CloseRequest(), 0);
    if (strcmp(s.path, "/echo") == 0) {
      if (s.framing) {
        EXPECT_EQ(HeaderOf(d.get(), "x-seen-framing"), s.framing);
      }
      EXPECT_EQ(HeaderOf(d.get(), "x-seen-method"), s.verb);
      EXPECT_EQ(BodyOf(d.get()), s.body);
    }
    ++n;
  }
  // Two states serve the run in turn.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_TRUE(d->_InternetInfo == seen[0] || d->_InternetInfo == seen[1]);
  const std::vector<std::string> lines = cap.Messages();
  int made = 0, gone = 0;
  for (const auto& l : lines) {
    if (l.find("]AsyncInternetInfo::AsyncInternetInfo") != std::string::npos) ++made;
    if (l.find("]AsyncInternetInfo::~AsyncInternetInfo") != std::string::npos) ++gone;
  }
  EXPECT_EQ(made, n);
  EXPECT_EQ(gone, n - 1);
}

TEST_F(WDriverTest, ChunkedUploadThatStallsGivesItsBufferBackWhenItFails) {
  // The peer answers at once and never reads the body: a bare piece's
  // write pends until the send time-out, and the failed upload leaves
  // nothing that reads the caller's buffer afterwards.
  WRef d(new TestW());
  uint32_t sendTimeout = 300;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SEND_TIMEOUT, &sendTimeout, 4), 0);
  ASSERT_EQ(d->OpenRequest("POST", Url("/stall?s=2").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->BeginSendRequest(1, 0, 1), 0);
  ASSERT_TRUE(d->_RequestState & ZEPHTTP_STATE_FRAMED_BELOW);
  {
    std::vector<char> data(64u << 20, 'x');
    EXPECT_LT(d->SendRawData(data.data(), static_cast<LONGLONG>(data.size())), 0);
  }
  d->CloseRequest();
}

TEST_F(WDriverTest, DeclaredLengthOf4GiBOrMoreGoesChunked) {
  WRef d(new TestW());
  ASSERT_EQ(d->OpenRequest("PUT", Url("/echo").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->BeginSendRequest(1, (5ull << 30), 0), 0);
  EXPECT_TRUE(d->_RequestState & ZEPHTTP_STATE_CHUNKED_UPLOAD);
  ASSERT_EQ(d->SendRawData("tail", 4), 0);
  ASSERT_EQ(d->SendRawData(nullptr, 0), 0);
  EXPECT_EQ(HeaderOf(d.get(), "x-seen-framing"), "chunked");
  EXPECT_EQ(BodyOf(d.get()), "tail");
}

TEST_F(WDriverTest, ChallengeWithoutKeepErrorBodyStartsNoDownloadWorker) {
  WRef d(new TestW());
  ASSERT_EQ(d->OpenRequest("GET", Url("/status?code=401").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->BeginSendRequest(0, 0, 0), 0);
  ASSERT_EQ(d->CloseRequest(), 0);
  EXPECT_EQ(d->_DLStarted.load(), 0);
  ASSERT_EQ(d->OpenRequest("GET", Url("/status?code=401").c_str(), 0, nullptr), 0);
  uint32_t keep = 1;
  ASSERT_EQ(d->SetOptions(static_cast<int>(ZEPHTTP_KEEP_ERROR_BODY), &keep, 4), 0);
  ASSERT_EQ(d->BeginSendRequest(0, 0, 0), 0);
  ASSERT_EQ(d->CloseRequest(), 0);
  EXPECT_EQ(d->_DLStarted.load(), 1);
  EXPECT_EQ(BodyOf(d.get()), "status body 401");
}

TEST_F(WDriverTest, SendRefusedAtOnceIsTriedThreeTimesThenFailsWithItsOwnError) {
  WRef d(new TestW());
  ASSERT_EQ(d->OpenRequest("GET", Url("/status?code=200").c_str(), 0, nullptr), 0);
  d->sabotageSend = true;
  int r = d->BeginSendRequest(0, 0, 0);
  EXPECT_LT(r, 0);
  EXPECT_EQ(static_cast<unsigned>(r), 0x80070000u | ERROR_INVALID_HANDLE);
  EXPECT_EQ(d->sends, 3);
  d->StartThreads(false, 0);
}

TEST_F(WDriverTest, WaitThatTimesOutClosesTheRequestBeforeReturning) {
  WRef d(new TestW());
  DWORD none = 0;  // WinInet's own receive time-out off: only the driver's bound is left
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &none, 4), 0);
  uint32_t mode = 0;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  auto start = std::chrono::steady_clock::now();
  Answer a = GetWith(d.get(), Url("/stall?s=8"));
  ASSERT_EQ(a.result, 0);
  std::string got;
  int end = 0, r = 0;
  for (int guard = 0; guard < 100 && !end; ++guard) {
    LONGLONG size = 0;
    char* piece = nullptr;
    r = d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end);
    if (piece) got.append(piece, static_cast<size_t>(size));
    free(piece);
    if (r < 0) break;
  }
  EXPECT_LT(r, 0);
  EXPECT_LE(got.size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The server sends the rest after the close: nothing may land in the
  // buffers the driver gave up (nothing to wait for but time).
  kt7test::LetTimePass(std::chrono::seconds(4));
  EXPECT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
}

TEST_F(WDriverTest, SessionIsReopenedAfterTheCachesWereCleaned) {
  WRef d(new TestW("KT7 burn agent"));
  EXPECT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
  HINTERNET before = d->_Session;
  ASSERT_EQ(ZEPSysBurnCookies(), 0);
  EXPECT_EQ(QVNSysGetSession("KT7 burn agent", 0, 1), nullptr);
  EXPECT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
  EXPECT_NE(d->_Session, nullptr);
  EXPECT_NE(d->_Session, before);
  EXPECT_EQ(QVNSysGetSession("KT7 burn agent", 0, 1), d->_Session);
}

// Drivers made one after the other for one agent find their session
// without the cache's look-up; a clean-up in between must not leave a new
// driver, or one made before it, on the closed session.
TEST_F(WDriverTest, DriversMadeAfterTheCachesWereCleanedTakeTheNewSession) {
  WRef a(new TestW("KT7 memo agent"));
  WRef b(new TestW("KT7 memo agent"));
  ASSERT_NE(a->_Session, nullptr);
  EXPECT_EQ(b->_Session, a->_Session);
  EXPECT_EQ(GetWith(b.get(), Url("/status?code=200")).result, 0);
  HINTERNET before = a->_Session;
  ASSERT_EQ(ZEPSysBurnCookies(), 0);
  WRef c(new TestW("KT7 memo agent"));
  ASSERT_NE(c->_Session, nullptr);
  EXPECT_NE(c->_Session, before);
  EXPECT_EQ(QVNSysGetSession("KT7 memo agent", 0, 1), c->_Session);
  EXPECT_EQ(GetWith(c.get(), Url("/status?code=200")).result, 0);
  // Made before the clean-up: its next request moves to the new session.
  EXPECT_EQ(GetWith(b.get(), Url("/status?code=200")).result, 0);
  EXPECT_EQ(b->_Session, c->_Session);
  // The agent in other case is the same cache entry.
  WRef d(new TestW("kt7 MEMO AGENT"));
  EXPECT_EQ(d->_Session, c->_Session);
  WRef e(new TestW("KT7 other memo agent"));
  EXPECT_NE(e->_Session, c->_Session);
  // Several clean-ups in a row, each followed by a new driver.
  for (int i = 0; i < 3; ++i) {
    HINTERNET old = QVNSysGetSession("KT7 memo agent", 0, 1);
    ASSERT_EQ(ZEPSysBurnCookies(), 0);
    WRef f(new TestW("KT7 memo agent"));
    ASSERT_NE(f->_Session, nullptr);
    EXPECT_NE(f->_Session, old);
    EXPECT_EQ(GetWith(f.get(), Url("/status?code=200")).result, 0);
  }
}

TEST_F(WDriverTest, ConnectionOutlivesTheDriverThatOpenedIt) {
  for (int i = 0; i < 5; ++i) {
    auto* d = new TestW("KT7 short-lived agent");
    EXPECT_EQ(GetWith(d, Url("/chunked")).result, 0);
    Drop(d);
  }
  HINTERNET session = QVNSysGetSession("KT7 short-lived agent", 0, 1);
  ASSERT_NE(session, nullptr);
  EXPECT_NE(QVNSysGetConnection("127.0.0.1", peer_.port(), session, 0), nullptr);
}

// A driver that keeps sending to one server takes the connection the cache
// gives; once the cache has let that connection go (a clean-up, or a
// removal), its next request must not stay on it.
TEST_F(WDriverTest, ConnectionLeftByTheCacheIsNotUsedAgain) {
  WRef d(new TestW("KT7 kept connection agent"));
  const unsigned port = static_cast<unsigned>(peer_.port());
  ASSERT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
  ASSERT_NE(d->_InternetInfo, nullptr);
  HINTERNET first = d->_InternetInfo->_Hdl;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(QVNSysGetConnection("127.0.0.1", static_cast<int>(port), d->_Session, 0), first);
  // The same server again: the same connection.
  ASSERT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
  EXPECT_EQ(d->_InternetInfo->_Hdl, first);

  // Closed and forgotten by a clean-up.
  ASSERT_EQ(QVNSysCleanAllconnection(), 0);
  ASSERT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
  HINTERNET second = d->_InternetInfo->_Hdl;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(QVNSysGetConnection("127.0.0.1", static_cast<int>(port), d->_Session, 0), second);

  // Forgotten (not closed) by a removal: the driver asks the cache, finds
  // nothing and files a connection of its own.
  ASSERT_EQ(QVNSysDelConnection("127.0.0.1", port, d->_Session, second, 0), 0);
  ASSERT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
  HINTERNET third = d->_InternetInfo->_Hdl;
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third, second);
  EXPECT_EQ(QVNSysGetConnection("127.0.0.1", static_cast<int>(port), d->_Session, 0), third);
  ASSERT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
  EXPECT_EQ(d->_InternetInfo->_Hdl, third);
  // The one only forgotten is still open, and nobody owns it any more.
  QVNSysDelHdlSessionConnection(second, nullptr, 0);
  CloseHandleAsync(nullptr, second);
}

namespace {
// A handle's status callback, read by setting it and putting it back.
INTERNET_STATUS_CALLBACK CallbackOf(HINTERNET h) {
  INTERNET_STATUS_CALLBACK cb = InternetSetStatusCallbackW(h, nullptr);
  if (cb != INTERNET_INVALID_STATUS_CALLBACK) InternetSetStatusCallbackW(h, cb);
  return cb;
}
}  // namespace

// Each connection a driver sends on has the driver's status callback,
// whether the driver found it in the cache, made it, or came back to it
// after another server, a removal, a clean-up or a new session.
TEST_F(WDriverTest, EveryConnectionADriverSendsOnHasItsCallback) {
  WRef d(new TestW("KT7 reporting agent"));
  const unsigned port = static_cast<unsigned>(peer_.port());
  const std::string here = Url("/status?code=200");
  const std::string other = "http://localhost:" + std::to_string(port) + "/status?code=200";
  struct Step {
    const char* what;
    std::function<void()> before;
    bool otherServer;
  };
  HINTERNET forgotten = nullptr;
  const Step steps[] = {
      {"first", [] {}, false},
      {"again", [] {}, false},
      {"again twice", [] {}, false},
      {"other server", [] {}, true},
      {"other server again", [] {}, true},
      {"back", [] {}, false},
      {"after a clean-up", [] { ASSERT_EQ(QVNSysCleanAllconnection(), 0); }, false},
      {"after the clean-up again", [] {}, false},
      {"after a removal",
       [&] {
         forgotten = d->_InternetInfo->_Hdl;
         ASSERT_EQ(QVNSysDelConnection("127.0.0.1", port, d->_Session, forgotten, 0), 0);
       },
       false},
      {"after the removal again", [] {}, false},
      {"new session", [] { ASSERT_EQ(ZEPSysBurnCookies(), 0); }, false},
      {"new session again", [] {}, false},
      {"other server on the new session", [] {}, true},
  };
  HINTERNET previous = nullptr;
  for (const Step& s : steps) {
    s.before();
    ASSERT_EQ(GetWith(d.get(), s.otherServer ? other : here).result, 0) << s.what;
    ASSERT_NE(d->_InternetInfo, nullptr) << s.what;
    HINTERNET conn = d->_InternetInfo->_Hdl;
    ASSERT_NE(conn, nullptr) << s.what;
    EXPECT_EQ(CallbackOf(conn), &inetCallBackFn) << s.what;
    EXPECT_EQ(QVNSysGetConnection(s.otherServer ? "localhost" : "127.0.0.1", static_cast<int>(port), d->_Session, 0),
              conn)
        << s.what;
    if (std::string(s.what).find("again") != std::string::npos) {
      EXPECT_EQ(conn, previous) << s.what;
    }
    previous = conn;
  }
  ASSERT_NE(forgotten, nullptr);
  QVNSysDelHdlSessionConnection(forgotten, nullptr, 0);
  CloseHandleAsync(nullptr, forgotten);
}

TEST_F(WDriverTest, ManyDriversRacingForOneNewConnectionAllSucceed) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      auto* d = new TestW("KT7 racing agent");
      for (int i = 0; i < 5; ++i)
        if (GetWith(d, Url("/status?code=200")).result == 0) ++ok;
      Drop(d);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST_F(WDriverTest, EverySetCookieGoesToTheCookieStore) {
  WRef d(new TestW());
  EXPECT_EQ(GetWith(d.get(), Url("/cookie")).result, 0);
  for (const char* name : {"kt7first", "kt7second"}) {
    char* out = nullptr;
    EXPECT_EQ(ZEPSysGetCookie(Url("/").c_str(), name, &out, ZEPSYS_COOKIE_NO_COPY_IN), 0) << name;
    ASSERT_NE(out, nullptr);
    EXPECT_NE(std::string(out).find(name), std::string::npos);
    free(out);
  }
}

TEST_F(WDriverTest, RetryInvalidHandleReconnectsWhenTheCachedConnectionIsNotOne) {
  for (bool retry : {false, true}) {
    WRef d(new TestW("KT7 poisoned agent"));
    // A handle of the wrong kind filed as this host's connection.
    HINTERNET stray = InternetOpenA("stray", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(stray, nullptr);
    QVNSysDelConnection("127.0.0.1", static_cast<unsigned>(peer_.port()), d->_Session, nullptr, 0);
    ASSERT_EQ(QVNSysSetConnection("127.0.0.1", static_cast<unsigned>(peer_.port()), d->_Session, stray, 0), 0);
    if (retry)
      setenv("RetryInvalidHandle", "1", 1);
    else
      unsetenv("RetryInvalidHandle");
    Answer a = GetWith(d.get(), Url("/status?code=200"));
    if (retry) {
      EXPECT_EQ(a.result, 0);
    } else {
      EXPECT_EQ(static_cast<unsigned>(a.result), 0x80070000u | ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      QVNSysDelConnection("127.0.0.1", static_cast<unsigned>(peer_.port()), d->_Session, stray, 0);
      InternetCloseHandle(stray);
    }
  }
  unsetenv("RetryInvalidHandle");
}

TEST_F(WDriverTest, OfflineStateIsForcedOnlineForLocalhostOnly) {
  INTERNET_CONNECTED_INFO offline = {INTERNET_STATE_DISCONNECTED, 0};
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_CONNECTED_STATE, &offline, sizeof offline));
  WRef d(new TestW());
  EXPECT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
  DWORD flags = 0;
  EXPECT_FALSE(InternetGetConnectedState(&flags, 0));
  EXPECT_EQ(GetWith(d.get(), "http://localhost:" + std::to_string(peer_.port()) + "/status?code=200").result, 0);
  EXPECT_TRUE(InternetGetConnectedState(&flags, 0));
}

// One driver's kept-alive requests each look at the connected state again:
// going offline between two of them is seen by the next, and only a request
// for localhost forces the process back online.
TEST_F(WDriverTest, ConnectedStateIsSeenAgainByEveryRequestOfOneDriver) {
  WRef d(new TestW());
  const std::string ip = Url("/status?code=200");
  const std::string local = "http://localhost:" + std::to_string(peer_.port()) + "/status?code=200";
  struct Step {
    const char* what;
    const std::string& url;
    bool offlineBefore;
    bool onlineAfter;
  } steps[] = {
      {"online, by address", ip, false, true},
      {"again, by address", ip, false, true},
      {"gone offline, by address", ip, true, false},
      {"still offline, by address", ip, false, false},
      {"still offline, localhost", local, false, true},
      {"online again, localhost", local, false, true},
      {"gone offline, localhost", local, true, true},
      {"online, by address after localhost", ip, false, true},
  };
  for (const Step& s : steps) {
    if (s.offlineBefore) {
      INTERNET_CONNECTED_INFO offline = {INTERNET_STATE_DISCONNECTED, 0};
      ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_CONNECTED_STATE, &offline, sizeof offline)) << s.what;
    }
    EXPECT_EQ(GetWith(d.get(), s.url).result, 0) << s.what;
    DWORD flags = 0;
    EXPECT_EQ(InternetGetConnectedState(&flags, 0) != FALSE, s.onlineAfter) << s.what;
  }
}

// ---- TLS -------------------------------------------------------------------

class WDriverTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok()) << ca_.log();
    server_ = ca_.Issue("server", "DNS:localhost,IP:127.0.0.1");
  }
  bool StartNginx(const std::string& extra = "") {
    bool ok =
        nginx_.Start("    location / { root " + nginx_.root() + "; }\n", "", true, server_.cert, server_.key, extra);
    nginx_.Put("s.txt", "secure body");
    return ok;
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(nginx_.port()) + "/s.txt"; }
  kt7test::TestCA ca_;
  kt7test::CertFiles server_;
  kt7test::Nginx nginx_;
};

TEST_F(WDriverTlsTest, TrustedServerAnswersAndUntrustedFailsWithItsCertificateError) {
  ASSERT_TRUE(StartNginx()) << nginx_.log();
  unsetenv("SSL_CERT_FILE");
  WRef untrusted(new TestW());
  Answer a = GetWith(untrusted.get(), Url());
  // The layer never approves a certificate dialog: the error itself comes back.
  EXPECT_EQ(static_cast<unsigned>(a.result), 0x80070000u | ERROR_INTERNET_INVALID_CA);
  setenv("SSL_CERT_FILE", ca_.caFile().c_str(), 1);
  WRef trusted(new TestW());
  a = GetWith(trusted.get(), Url());
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.body, "secure body");
  unsetenv("SSL_CERT_FILE");
}

TEST_F(WDriverTlsTest, CallerSetIgnoreFlagsAreHonoured) {
  ASSERT_TRUE(StartNginx()) << nginx_.log();
  unsetenv("SSL_CERT_FILE");
  WRef d(new TestW());
  DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SECURITY, &flags, 4), 0);
  EXPECT_EQ(GetWith(d.get(), Url()).body, "secure body");
}

TEST_F(WDriverTlsTest, ClientCertificateComesFromTheSecurityContextModule) {
  kt7test::CertFiles client = ca_.Issue("client", "DNS:kt7client", false, true);
  ASSERT_TRUE(StartNginx("    ssl_client_certificate " + ca_.caFile() + ";\n    ssl_verify_client on;\n"))
      << nginx_.log();
  setenv("SSL_CERT_FILE", ca_.caFile().c_str(), 1);
  unsetenv("KT7_TEST_CLIENT_CERT");
  {
    WRef without(new TestW());
    EXPECT_LT(GetWith(without.get(), Url()).result, 0);
  }
  setenv("KT7_TEST_CLIENT_CERT", client.both.c_str(), 1);
  WRef with(new TestW());
  Answer a = GetWith(with.get(), Url());
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.body, "secure body");
  // The next request presents it from the start.
  EXPECT_EQ(GetWith(with.get(), Url()).body, "secure body");
  unsetenv("KT7_TEST_CLIENT_CERT");
  unsetenv("SSL_CERT_FILE");
}

// ---- settings read once per process (each case runs as its own process) ----

TEST_F(WDriverTest, ProxyListFromTheEnvironmentWithBasicAuthAndConnect) {
  kt7test::TinyProxy proxy;
  ASSERT_TRUE(proxy.Start("kt7proxy", "pr0xy")) << proxy.log();
  setenv("ZEPHTTP_TYPE_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  WRef d(new TestW("KT7 proxied agent"));
  DWORD type = 0;
  LONGLONG len = 4;
  ASSERT_EQ(d->GetOptions(ZEPHTTP_OPTION_CONNECT_TYPE, &type, &len), 0);
  EXPECT_EQ(type, static_cast<DWORD>(INTERNET_OPEN_TYPE_PROXY));
  EXPECT_EQ(GetWith(d.get(), Url("/status?code=200")).result, -407);
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_PROXY_USERNAME, const_cast<char*>("kt7proxy"), 8), 0);
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_PROXY_PASSWORD, const_cast<char*>("pr0xy"), 5), 0);
  Answer a = GetWith(d.get(), Url("/redirect?n=2"));
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.body, "done");

  kt7test::TestCA ca;
  ASSERT_TRUE(ca.ok());
  kt7test::CertFiles server = ca.Issue("server", "DNS:localhost,IP:127.0.0.1");
  kt7test::Nginx nginx;
  ASSERT_TRUE(nginx.Start("    location / { root " + nginx.root() + "; }\n", "", true, server.cert, server.key))
      << nginx.log();
  nginx.Put("t.txt", "tunnelled");
  setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
  a = GetWith(d.get(), "https://127.0.0.1:" + std::to_string(nginx.port()) + "/t.txt");
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.body, "tunnelled");
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
  unsetenv("SSL_CERT_FILE");
}

TEST_F(WDriverTest, AccessTypeLaterRowWins) {
  setenv("ZEPHTTP_DIRECT_CONNECT", "1", 1);
  setenv("ZEPHTTP_TYPE_PROXY", "127.0.0.1:9", 1);
  setenv("ZEPHTTP_PRECONFIG_WITH_NO_AUTOPROXY", "127.0.0.1", 1);
  WRef d(new TestW("KT7 access agent"));
  DWORD type = 0;
  LONGLONG len = 4;
  ASSERT_EQ(d->GetOptions(ZEPHTTP_OPTION_CONNECT_TYPE, &type, &len), 0);
  EXPECT_EQ(type, static_cast<DWORD>(INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY));
  // The bypass list keeps loopback direct.
  EXPECT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
}

TEST_F(WDriverTest, DirectConnectIgnoresTheDefaultProxy) {
  setenv("ZEPHTTP_DIRECT_CONNECT", "", 1);
  INTERNET_PER_CONN_OPTIONA opts[2];
  opts[0].dwOption = INTERNET_PER_CONN_FLAGS;
  opts[0].Value.dwValue = PROXY_TYPE_PROXY;
  opts[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  opts[1].Value.pszValue = const_cast<char*>("127.0.0.1:9");
  INTERNET_PER_CONN_OPTION_LISTA list = {sizeof list, nullptr, 2, 0, opts};
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list));
  WRef d(new TestW("KT7 direct agent"));
  EXPECT_EQ(GetWith(d.get(), Url("/status?code=200")).result, 0);
  WRef broken(new TestW("KT7 direct agent"));
  EXPECT_EQ(GetWith(broken.get(), Url("/chunked")).result, 0);
}

TEST_F(WDriverTest, DisableLocalhostKeepsTheComputerName) {
  setenv("ZEPHttpDisableLocalhost", "1", 1);
  char name[64] = {0};
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  WRef d(new TestW());
  GetWith(d.get(), "http://" + std::string(name) + ":" + std::to_string(peer_.port()) + "/status?code=200");
  ASSERT_NE(d->_ServerName, nullptr);
  std::string lower = name;
  for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(std::string(d->_ServerName), lower);
}

// With `setting` on, a request made while the layer says it is offline
// goes through and leaves the offline state as it was.
void WDriverTest::ExpectOfflineStateKept(const char* setting) {
  setenv(setting, "1", 1);
  INTERNET_CONNECTED_INFO offline = {INTERNET_STATE_DISCONNECTED, 0};
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_CONNECTED_STATE, &offline, sizeof offline));
  WRef d(new TestW());
  EXPECT_EQ(GetWith(d.get(), "http://localhost:" + std::to_string(peer_.port()) + "/status?code=200").result, 0);
  DWORD flags = 0;
  EXPECT_FALSE(InternetGetConnectedState(&flags, 0));
  INTERNET_CONNECTED_INFO online = {INTERNET_STATE_CONNECTED, 0};
  InternetSetOptionA(nullptr, INTERNET_OPTION_CONNECTED_STATE, &online, sizeof online);
}

TEST_F(WDriverTest, DisableForceOnlineLeavesTheOfflineState) { ExpectOfflineStateKept("DisableForceOnline"); }

TEST_F(WDriverTest, NoRattrapLeavesTheOfflineState) { ExpectOfflineStateKept("QVNSysNoRattrap"); }
