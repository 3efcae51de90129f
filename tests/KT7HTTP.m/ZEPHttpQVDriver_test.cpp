// The socket driver against real peers on loopback: nginx (keep-alive and
// its limits, Basic authentication, redirects with bodies, 204 and 304,
// ranges, DAV uploads, chunked answers) and a scripted peer for the
// request text and the framing cases a well-behaved server never produces.
// No proxy here: the proxy settings are cleared before the first driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KT7Nginx.h"
#include "KT7QVDriverTestSupport.h"
#include "KT7Ref.h"
#include "KT7ScriptedDriver.h"
#include "KT7TestSupport.h"
#include "KT7Wait.h"
#include "QVNSysTrace.h"
#include "ZEPHttpSock.h"
#include "ZEPSysCookie.h"

using kt7test::Nginx;
using qvtest::Answer;
using qvtest::Driver;
using qvtest::Peer;

namespace {

[[maybe_unused]] const int kCleared = (qvtest::ClearProxyEnvironment(), 0);

const HRESULT kNoConnection = KT7_HR(0x80072F83u);
const HRESULT kBadChallenge = KT7_HR(0x80072F78u);

std::string Pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 251 + 3) & 0xFF);
  return s;
}

bool TraceHas(const QVNSysTraceCapture& cap, const std::string& text) {
  for (const auto& m : cap.Messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// nginx with the connection number and the request number on it in every
// answer and in its access log.
class NginxPeer {
 public:
  bool Start(const std::string& extraLocations = "") {
    std::string d = nginx_.dir();
    kt7test::WriteFile(d + "/htpasswd", "user:{PLAIN}secret\n");
    std::string body =
        "    access_log " + d +
        "/qv.log qv;\n"
        "    keepalive_requests 1000;\n"
        "    add_header X-Conn $connection always;\n"
        "    add_header X-Req $connection_requests always;\n"
        "    location /private/ { auth_basic \"area\"; auth_basic_user_file " +
        d +
        "/htpasswd; }\n"
        "    location = /r { return 301 /target.txt; }\n"
        "    location = /r302 { return 302 /target.txt; }\n"
        "    location = /nc { return 204; }\n"
        "    location /dav/ { dav_methods PUT DELETE; create_full_put_path on; client_max_body_size 100m; }\n"
        "    location /sub/ { sub_filter 'a' 'A'; sub_filter_once off; sub_filter_types *; }\n"
        "    location /once/ { keepalive_requests 1; }\n"
        "    location /short/ { keepalive_timeout 1s; }\n" +
        extraLocations;
    std::string http = "  log_format qv '$connection $connection_requests \"$request\" $status';\n";
    return nginx_.Start(body, http);
  }
  Nginx& nginx() { return nginx_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nginx_.port()) + path; }
  std::string accessLog() const { return kt7test::ReadFile(nginx_.dir() + "/qv.log"); }
  std::string file(const std::string& rel) const { return kt7test::ReadFile(nginx_.root() + "/" + rel); }

 private:
  Nginx nginx_;
};

// A driver whose credential provider is the test's: it counts the calls
// and records what the challenge parsing handed over.
class CredentialDriver : public ZEPHttpQVDriver {
 public:
  int calls = 0;
  std::string scheme, realm;
  int result = 0;
  int GetCredentials(const char*, int, const char* s, const char* r, char** credential) override {
    ++calls;
    scheme = s ? s : "";
    realm = r ? r : "";
    *credential = result == 0 ? strdup("dXNlcjpub3Bl") : nullptr;
    return result;
  }
  const char* ProxyScheme() const { return _ProxyScheme; }
  const char* ProxyAuth() const { return _ProxyAuth; }
  const char* ProxyRealm() const { return _ProxyRealm; }
};

}  // namespace

// --- request text -------------------------------------------------------

TEST(QVDriverRequest, GetWritesRequestLineHostAgentAndKeepAlive) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  EXPECT_EQ(d->GetType(), 'D');
  Answer a = qvtest::Get(d.get(), peer.url("/echo/a?b"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(a.rc, 0);
  std::string port = std::to_string(peer.port());
  EXPECT_EQ(a.body.rfind("GET /echo/a?b HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nUser-Agent: ", 0), 0u) << a.body;
  EXPECT_NE(a.body.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos);
  EXPECT_NE(a.body.find("\r\nAccept: */*\r\n"), std::string::npos);
  EXPECT_EQ(a.body.find("Authorization"), std::string::npos);
  EXPECT_EQ(a.body.substr(a.body.size() - 4), "\r\n\r\n");
  // Without the keep flag no Connection line.
  Answer b = qvtest::Get(d.get(), peer.url("/echo/c"));
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.body.find("Connection:"), std::string::npos);
}

TEST(QVDriverRequest, HttpVersionAndUserAgentOfTheConstructor) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d(new ZEPHttpQVDriver("Agent/7 \r\n", 1, 0));
  Answer a = qvtest::Get(d.get(), peer.url("/echo"));
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.body.rfind("GET /echo HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(a.body.find("\r\nUser-Agent: Agent/7\r\n"), std::string::npos);
}

TEST(QVDriverRequest, UserInformationGivesBasicAuthorization) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  std::string at = "127.0.0.1:" + std::to_string(peer.port());
  Answer a = qvtest::Get(d.get(), "http://Aladdin:open%20sesame@" + at + "/echo");
  ASSERT_EQ(a.rc, 0);
  // Base64 of "Aladdin:open%20sesame".
  EXPECT_NE(a.body.find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuJTIwc2VzYW1l\r\n"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.rfind("GET /echo HTTP/1.1", 0), 0u);
  // A user without password sends no Authorization line.
  Answer b = qvtest::Get(d.get(), "http://Aladdin:@" + at + "/echo");
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.body.find("Authorization"), std::string::npos);
}

TEST(QVDriverRequest, RepeatedUrlsSendTheSameRequestEachTime) {
  // A URL sent again is coded and split as the first time: its target, its
  // credentials, and after it another URL's own.
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  std::string at = "127.0.0.1:" + std::to_string(peer.port());
  for (int i = 0; i < 3; ++i) {
    Answer a = qvtest::Get(d.get(), "http://Aladdin:open%20sesame@" + at + "/echo/u?q=1", ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.body.rfind("GET /echo/u?q=1 HTTP/1.1\r\nHost: " + at + "\r\n", 0), 0u) << i << a.body;
    EXPECT_NE(a.body.find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuJTIwc2VzYW1l\r\n"), std::string::npos) << i;
  }
  for (int i = 0; i < 3; ++i) {
    Answer a = qvtest::Get(d.get(), peer.url("/echo/a b"), ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.body.rfind("GET /echo/a%20b HTTP/1.1\r\nHost: " + at + "\r\n", 0), 0u) << i << a.body;
    EXPECT_EQ(a.body.find("Authorization"), std::string::npos) << i;
  }
  Answer other = qvtest::Get(d.get(), peer.url("/echo/other"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(other.rc, 0);
  EXPECT_EQ(other.body.rfind("GET /echo/other HTTP/1.1\r\n", 0), 0u) << other.body;
  Answer back = qvtest::Get(d.get(), peer.url("/echo/a b"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.body.rfind("GET /echo/a%20b HTTP/1.1\r\n", 0), 0u) << back.body;
  // The same URL by another name of the host: another connection, and its
  // own Host line.
  Answer local = qvtest::Get(d.get(), "http://localhost:" + std::to_string(peer.port()) + "/echo/a b");
  ASSERT_EQ(local.rc, 0);
  EXPECT_EQ(local.body.rfind("GET /echo/a%20b HTTP/1.1\r\nHost: localhost:", 0), 0u) << local.body;
}

TEST(QVDriverRequest, AcceptTypesJoinedInOneLine) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  const char* types[] = {"text/plain", "application/json", nullptr};
  ASSERT_EQ(d->OpenRequest("GET", peer.url("/echo").c_str(), 0, types), 0);
  ASSERT_EQ(d->SendRequest(nullptr, 0, 0), 0);
  std::string body;
  ASSERT_EQ(qvtest::Stream(d.get(), &body), 0);
  EXPECT_NE(body.find("\r\nAccept: text/plain, application/json\r\n"), std::string::npos) << body;
  // Too long a list is refused.
  std::string big(600, 'x');
  const char* bigTypes[] = {big.c_str(), nullptr};
  EXPECT_EQ(d->OpenRequest("GET", peer.url("/echo").c_str(), 0, bigTypes), E_OUTOFMEMORY);
}

TEST(QVDriverRequest, PostBodyWithContentTypeAndLength) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  std::string body = Pattern(200000);
  Answer a = qvtest::Send(d.get(), "POST", peer.url("/echo"), body, ZEPHTTP_FORMAT_TEXT_XML);
  ASSERT_EQ(a.rc, 0);
  EXPECT_NE(a.body.find("\r\nContent-Type: text/xml\r\n"), std::string::npos);
  EXPECT_NE(a.body.find("\r\nContent-Length: 200000\r\n"), std::string::npos);
  size_t head = a.body.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(a.body.substr(head + 4) == body);
}

TEST(QVDriverRequest, TraceMasksCookieAndAuthorization) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  QVNSysTraceCapture cap("HTTP");
  Driver d;
  std::string at = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_EQ(d->OpenRequest("GET", ("http://bob:hunter2@" + at + "/echo").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->AddRequestHeaders("Cookie: CASTGC=TGT-123-secretticket\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA), 0);
  ASSERT_EQ(d->SendRequest(nullptr, 0, 0), 0);
  std::string body;
  ASSERT_EQ(qvtest::Stream(d.get(), &body), 0);
  // The peer got both.
  EXPECT_NE(body.find("Cookie: CASTGC=TGT-123-secretticket"), std::string::npos);
  EXPECT_NE(body.find("Authorization: Basic Ym9iOmh1bnRlcjI="), std::string::npos);
  // The trace shows neither.
  EXPECT_TRUE(TraceHas(cap, "ZEPHttpQVDriver::BeginSendRequest (Headers=<"));
  for (const auto& m : cap.Messages()) {
    EXPECT_EQ(m.find("secretticket"), std::string::npos) << m;
    EXPECT_EQ(m.find("Ym9iOmh1bnRlcjI="), std::string::npos) << m;
    EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
  }
}

TEST(QVDriverRequest, UnsafeHostOrTargetIsRefusedBeforeAnythingIsSent) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  std::string port = std::to_string(peer.port());
  // The copy mode leaves the path as it is: a space, a CR LF or a tab in
  // the request target would change the request.
  DWORD copyMode = 0x20000000u;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_URL_ENCODE_MODE, &copyMode, 4), 0);
  for (const std::string& path : {std::string("/echo/a b"), std::string("/echo/a\r\nX-Injected: 1"),
                                  std::string("/echo/\t"), std::string("/echo/\x7f")}) {
    Answer a = qvtest::Get(d.get(), "http://127.0.0.1:" + port + path);
    EXPECT_LT(a.rc, 0) << path;
  }
  DWORD codeMode = 0x80000007u;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_URL_ENCODE_MODE, &codeMode, 4), 0);
  for (const std::string& host : {std::string("127.0.0.1\r\nX-Injected: 1"), std::string("127.0.0 .1")}) {
    Answer a = qvtest::Get(d.get(), "http://" + host + ":" + port + "/echo");
    EXPECT_LT(a.rc, 0) << host;
  }
  EXPECT_EQ(peer.count("GET"), 0) << peer.requests();
  // Coded, the space goes out escaped.
  Answer ok = qvtest::Get(d.get(), peer.url("/echo/a b"));
  ASSERT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.body.rfind("GET /echo/a%20b HTTP/1.1\r\n", 0), 0u);
}

TEST(QVDriverRequest, ConnectionAnalysesAndConnects) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  EXPECT_EQ(d->Connection(nullptr), -1);
  EXPECT_EQ(d->Connection("ftp://127.0.0.1/"), -2);
  EXPECT_EQ(d->Connection(peer.url("/").c_str()), 0);
  ASSERT_NE(d->GetSocket(), nullptr);
  EXPECT_TRUE(d->GetSocket()->GetState() & ZEPSOCK_STATE_CONNECTED);
  // A refused port reports the missing connection; the driver stays usable.
  int closed = kt7test::FreePort();
  EXPECT_EQ(d->Connection(("http://127.0.0.1:" + std::to_string(closed) + "/").c_str()), -2);
  Answer a = qvtest::Get(d.get(), "http://127.0.0.1:" + std::to_string(closed) + "/echo");
  EXPECT_EQ(a.rc, kNoConnection);
  EXPECT_EQ(qvtest::Get(d.get(), peer.url("/echo")).rc, 0);
}

TEST(QVDriverRequest, OptionsArgumentChecks) {
  Driver d;
  LONGLONG len = 4;
  DWORD v = 0;
  EXPECT_EQ(d->GetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &v, nullptr), E_INVALIDARG);
  EXPECT_EQ(d->GetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &v, &len), 0);
  EXPECT_EQ(v, 36000000u);
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &v, 0), E_INVALIDARG);
  // The callback objects can be cleared.
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, nullptr, 8), 0);
  // Without a socket there is nothing to close.
  EXPECT_EQ(d->CloseConnection(), E_FAIL);
  EXPECT_EQ(d->Cancel(), 0);
}

// --- keep-alive -----------------------------------------------------------

TEST(QVDriverKeepAlive, RequestsShareTheConnectionUntilHostOrPortChange) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  n.nginx().Put("a.txt", "alpha");
  Peer other;
  ASSERT_TRUE(other.Start());
  Driver d;
  std::vector<int> conns, reqs;
  for (int i = 0; i < 3; ++i) {
    Answer a = qvtest::Get(d.get(), n.url("/a.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.body, "alpha");
    conns.push_back(qvtest::HeaderInt(d.get(), "X-Conn"));
    reqs.push_back(qvtest::HeaderInt(d.get(), "X-Req"));
  }
  EXPECT_EQ(conns[0], conns[1]);
  EXPECT_EQ(conns[1], conns[2]);
  EXPECT_EQ(reqs, (std::vector<int>{1, 2, 3}));
  // Another port: a new connection; back again: a new one there too.
  ASSERT_EQ(qvtest::Get(d.get(), other.url("/echo")).rc, 0);
  Answer back = qvtest::Get(d.get(), n.url("/a.txt"));
  ASSERT_EQ(back.rc, 0);
  EXPECT_NE(qvtest::HeaderInt(d.get(), "X-Conn"), conns[0]);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 1);
  // "localhost" is another host name: another connection.
  ASSERT_EQ(qvtest::Get(d.get(), "http://localhost:" + std::to_string(n.nginx().port()) + "/a.txt").rc, 0);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 1);
  // nginx's own log says the same.
  std::string log;
  kt7test::WaitUntil(
      [&] {
        log = n.accessLog();
        return log.find("/a.txt") != std::string::npos;
      },
      "nginx's access log", std::chrono::milliseconds(1000));
  EXPECT_NE(log.find(std::to_string(conns[0]) + " 3 \"GET /a.txt HTTP/1.1\" 200"), std::string::npos) << log;
}

TEST(QVDriverKeepAlive, ServerEndingTheConnectionMeansANewOne) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  n.nginx().Put("once/x.txt", "one");
  n.nginx().Put("a.txt", "alpha");
  Driver d;
  ASSERT_EQ(qvtest::Get(d.get(), n.url("/once/x.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION).rc, 0);
  EXPECT_EQ(qvtest::Header(d.get(), "Connection"), "close");
  int first = qvtest::HeaderInt(d.get(), "X-Conn");
  Answer a = qvtest::Get(d.get(), n.url("/a.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.body, "alpha");
  EXPECT_NE(qvtest::HeaderInt(d.get(), "X-Conn"), first);
}

TEST(QVDriverKeepAlive, IdleConnectionClosedByTheServerIsTestedAndReplaced) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  n.nginx().Put("short/x.txt", "short");
  QVNSysTraceCapture cap("HTTP");
  Driver d;
  ASSERT_EQ(qvtest::Get(d.get(), n.url("/short/x.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION).rc, 0);
  int first = qvtest::HeaderInt(d.get(), "X-Conn");
  // nginx drops the idle connection after one second.
  kt7test::WaitUntil(
      [&] { return !d->GetSocket() || kt7test::PeerHungUp(static_cast<int>(d->GetSocket()->GetHandle())); },
      "nginx closed the idle connection");
  Answer a = qvtest::Get(d.get(), n.url("/short/x.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.body, "short");
  EXPECT_NE(qvtest::HeaderInt(d.get(), "X-Conn"), first);
  EXPECT_TRUE(TraceHas(cap, "ZEPHttpSock::IsSocketAlive"));
  EXPECT_TRUE(TraceHas(cap, "(No more connected...So reconnection)"));
}

TEST(QVDriverKeepAlive, PeerClosingWithoutNoticeIsReconnected) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  ASSERT_EQ(qvtest::Get(d.get(), peer.url("/closeafter")).rc, 0);
  int first = qvtest::HeaderInt(d.get(), "X-Conn");
  kt7test::WaitUntil(
      [&] { return !d->GetSocket() || kt7test::PeerHungUp(static_cast<int>(d->GetSocket()->GetHandle())); },
      "the peer closed the connection");
  Answer a = qvtest::Get(d.get(), peer.url("/echo"));
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Conn"), first + 1);
}

TEST(QVDriverKeepAlive, CloseConnectionForcesANewConnection) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  ASSERT_EQ(qvtest::Get(d.get(), peer.url("/echo")).rc, 0);
  int first = qvtest::HeaderInt(d.get(), "X-Conn");
  ASSERT_EQ(qvtest::Get(d.get(), peer.url("/echo")).rc, 0);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Conn"), first);
  EXPECT_EQ(d->CloseConnection(), 0);
  ASSERT_EQ(qvtest::Get(d.get(), peer.url("/echo")).rc, 0);
  EXPECT_GT(qvtest::HeaderInt(d.get(), "X-Conn"), first);
}

// --- answers --------------------------------------------------------------

TEST(QVDriverAnswers, BasicAuthenticationAgainstNginx) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  n.nginx().Put("private/p.txt", "inside");
  std::string at = "127.0.0.1:" + std::to_string(n.nginx().port());
  {
    Driver d;
    Answer a = qvtest::Get(d.get(), "http://user:secret@" + at + "/private/p.txt");
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.body, "inside");
  }
  {
    // A wrong password: the challenge is answered by the provider (here
    // the test's), the resends carry the URL's credentials again; the
    // first three requests answer the challenge, the final status is 401.
    auto* raw = new CredentialDriver;
    Driver d(raw);
    Answer a = qvtest::Get(d.get(), "http://user:wrong@" + at + "/private/p.txt");
    EXPECT_EQ(a.rc, -401);
    EXPECT_FALSE(a.hasBody);
    EXPECT_EQ(raw->calls, 3);
    EXPECT_EQ(raw->scheme, "Basic");
    EXPECT_EQ(raw->realm, "\"area\"");
  }
  {
    // Without a provider the challenge cannot be answered.
    Driver d;
    Answer a = qvtest::Get(d.get(), "http://" + at + "/private/p.txt");
    EXPECT_LT(a.rc, 0);
    EXPECT_NE(a.rc, -401);
  }
}

TEST(QVDriverAnswers, RedirectWithBodyIsFollowedOnTheSameConnection) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  n.nginx().Put("target.txt", "arrived");
  for (const char* from : {"/r", "/r302"}) {
    Driver d;
    Answer a = qvtest::Get(d.get(), n.url(from), ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(a.rc, 0) << from;
    EXPECT_EQ(a.body, "arrived");
    // The redirect's own body was read away: the second answer came on the
    // same connection.
    EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 2);
    EXPECT_EQ(std::string(d->GetLastRedirectUrl()), n.url("/target.txt"));
  }
  // Not followed: status 3xx counts as success and the body is there.
  Driver d;
  char* out = nullptr;
  int len = 0, kept = 0;
  EXPECT_EQ(d->Get(n.url("/r").c_str(), ZEPHTTP_FLAG_NO_AUTO_REDIRECT, &out, &len, &kept), 0);
  d->ClearVerbLevel();
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(std::string(d->GetLastRedirectUrl()), n.url("/target.txt"));
  // Its body is left for the download.
  std::string body;
  ASSERT_EQ(qvtest::Stream(d.get(), &body), 0);
  EXPECT_NE(body.find("301"), std::string::npos);
}

TEST(QVDriverAnswers, NoContentAndNotModifiedLeaveTheConnectionClean) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  n.nginx().Put("a.txt", "alpha");
  Driver d;
  Answer a = qvtest::Get(d.get(), n.url("/nc"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  EXPECT_EQ(a.rc, 0);
  EXPECT_FALSE(a.hasBody);
  Answer b = qvtest::Get(d.get(), n.url("/a.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(b.rc, 0);
  std::string etag = qvtest::Header(d.get(), "ETag");
  ASSERT_FALSE(etag.empty());
  ASSERT_EQ(d->OpenRequest("GET", n.url("/a.txt").c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, nullptr), 0);
  ASSERT_EQ(d->AddRequestHeaders(("If-None-Match: " + etag + "\r\n").c_str(), HTTP_ADDREQ_FLAG_REPLACE), 0);
  ASSERT_EQ(d->SendRequest(nullptr, 0, 0), 0);
  EXPECT_EQ(qvtest::Header(d.get(), "X-Req"), "3");
  std::string none;
  EXPECT_EQ(qvtest::Stream(d.get(), &none), 0);
  EXPECT_TRUE(none.empty());
  Answer c = qvtest::Get(d.get(), n.url("/a.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.body, "alpha");
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 4);
}

// The cookies a server sets go to the process's cookie store, and the
// store's cookies for the URL go out with the next requests, once each.
TEST(QVDriverAnswers, SetCookieReachesTheStoreAndComesBackOnTheNextRequest) {
  NginxPeer n;
  ASSERT_TRUE(n.Start(
      "    location = /setc { add_header Set-Cookie \"kt7qv=v42; Path=/\"; add_header X-Req $connection_requests; "
      "return 200 \"set\"; }\n"
      "    location = /echoc { add_header X-Cookie \"[$http_cookie]\" always; add_header X-Req $connection_requests; "
      "return 200 \"ok\"; }\n"))
      << n.nginx().log();
  Driver d;
  Answer before = qvtest::Get(d.get(), n.url("/echoc"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(before.rc, 0);
  EXPECT_EQ(qvtest::Header(d.get(), "X-Cookie"), "[]");
  Answer set = qvtest::Get(d.get(), n.url("/setc"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(set.rc, 0);
  EXPECT_EQ(set.body, "set");
  char* stored = nullptr;
  ASSERT_EQ(ZEPSysGetCookie(n.url("/echoc").c_str(), nullptr, &stored, ZEPSYS_COOKIE_HEADER), 0);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(std::string(stored).find("kt7qv=v42"), std::string::npos) << stored;
  free(stored);
  for (int i = 0; i < 2; ++i) {
    Answer echo = qvtest::Get(d.get(), n.url("/echoc"), ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(echo.rc, 0);
    EXPECT_EQ(echo.body, "ok");
    EXPECT_EQ(qvtest::Header(d.get(), "X-Cookie"), "[kt7qv=v42]");
    EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 3 + i);
  }
  // A second driver of the process shares the store.
  Driver other;
  Answer again = qvtest::Get(other.get(), n.url("/echoc"), 0);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(qvtest::Header(other.get(), "X-Cookie"), "[kt7qv=v42]");
}

TEST(QVDriverAnswers, SwitchingProtocolsLeavesTheNewProtocolsBytesOnTheSocket) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  ASSERT_EQ(d->OpenRequest("GET", peer.url("/101").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->AddRequestHeaders("Upgrade: websocket\r\nConnection: Upgrade\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA),
            0);
  d->SendRequest(nullptr, 0, 0);
  ASSERT_NE(d->GetLowerResponseHeader(), nullptr);
  EXPECT_EQ(std::string(d->GetLowerResponseHeader()).substr(9, 3), "101");
  // Give a worker that should not exist time to steal the bytes: nothing
  // to wait for but time.
  kt7test::LetTimePass(std::chrono::milliseconds(200));
  char frame[10] = {0};
  int64_t got = 0;
  ZEPHttpSock* s = d->GetSocket();
  s->ResetForRequest();
  ASSERT_GT(s->Receive(frame, 9, &got), 0);
  EXPECT_EQ(std::string(frame, 9), "FRAMEDATA");
}

TEST(QVDriverAnswers, ScriptedNoBodyAnswersThenTheNextOne) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  EXPECT_EQ(qvtest::Get(d.get(), peer.url("/204")).rc, 0);
  EXPECT_EQ(qvtest::Get(d.get(), peer.url("/304")).rc, 0);
  Answer a = qvtest::Get(d.get(), peer.url("/echo"));
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 3);
}

TEST(QVDriverAnswers, NotFoundIsNegatedAndTheBodyKeptOnlyOnRequest) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  n.nginx().Put("a.txt", "alpha");
  Driver d;
  Answer a = qvtest::Get(d.get(), n.url("/missing"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  EXPECT_EQ(a.rc, -404);
  EXPECT_FALSE(a.hasBody);
  DWORD keep = 1;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_KEEP_ERROR_BODY, &keep, 4), 0);
  Answer b = qvtest::Get(d.get(), n.url("/missing"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  EXPECT_EQ(b.rc, -404);
  EXPECT_NE(b.body.find("404"), std::string::npos);
  Answer c = qvtest::Get(d.get(), n.url("/a.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.body, "alpha");
}

TEST(QVDriverAnswers, HeadReportsSizeOrDirectory) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  n.nginx().Put("h.bin", Pattern(12345));
  n.nginx().Put("empty.txt", "");
  Driver d;
  struct stat64 st;
  ASSERT_EQ(d->Head(n.url("/h.bin").c_str(), 0, &st), 0);
  d->ClearVerbLevel();
  EXPECT_EQ(st.st_size, 12345);
  EXPECT_EQ(st.st_mode, 0x8180u);
  ASSERT_EQ(d->Head(n.url("/empty.txt").c_str(), 0, &st), 0);
  d->ClearVerbLevel();
  EXPECT_EQ(st.st_mode, 0x4180u);
  // The connection is still in step.
  Answer a = qvtest::Get(d.get(), n.url("/h.bin"));
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.body.size(), 12345u);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 3);
}

TEST(QVDriverAnswers, RangeRequests) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  std::string data = Pattern(5000);
  n.nginx().Put("range.bin", data);
  Driver d;
  struct Case {
    int mode;
    long offset;
    LONGLONG length;
    std::string expect;
  } cases[] = {
      {0, 10, 20, data.substr(10, 20)},
      {2, 0, 100, data.substr(4900)},
      {2, 4000, 4009, data.substr(4000, 10)},
  };
  for (const auto& c : cases) {
    char* out = nullptr;
    int len = 0, kept = 0;
    int rc = d->GetSegment(n.url("/range.bin").c_str(), 0, c.mode, c.offset, c.length, &out, &len, &kept);
    d->ClearVerbLevel();
    ASSERT_EQ(rc, 0) << c.mode << " " << c.offset;
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(std::string(out, len) == c.expect) << c.mode << " " << c.offset;
    free(out);
  }
  char* out = nullptr;
  int len = 0, kept = 0;
  EXPECT_EQ(d->GetSegment(n.url("/range.bin").c_str(), 0, 1, 0, 10, &out, &len, &kept), E_INVALIDARG);
}

TEST(QVDriverAnswers, ChunkedAnswerFromNginx) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "banana" + std::to_string(i) + "\n";
  n.nginx().Put("sub/t.txt", text);
  std::string expect = text;
  for (char& c : expect)
    if (c == 'a') c = 'A';
  Driver d;
  Answer a = qvtest::Get(d.get(), n.url("/sub/t.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(qvtest::Header(d.get(), "Transfer-Encoding"), "chunked");
  EXPECT_TRUE(a.body == expect) << a.body.size() << " vs " << expect.size();
  // Streamed, and the connection still in step afterwards.
  DWORD mode = 0;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  ASSERT_EQ(qvtest::Get(d.get(), n.url("/sub/t.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION).rc, 0);
  std::string streamed;
  ASSERT_EQ(qvtest::Stream(d.get(), &streamed), 0);
  EXPECT_TRUE(streamed == expect);
  EXPECT_EQ(qvtest::Get(d.get(), n.url("/sub/t.txt")).rc, 0);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 3);
}

TEST(QVDriverAnswers, LargeBodyStreamedThroughTheWorker) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  std::string data = Pattern(3 * 1024 * 1024 + 17);
  n.nginx().Put("big.bin", data);
  Driver d;
  DWORD mode = 0;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  ASSERT_EQ(qvtest::Get(d.get(), n.url("/big.bin")).rc, 0);
  std::string body;
  size_t maxPiece = 0;
  ASSERT_EQ(qvtest::Stream(d.get(), &body, &maxPiece), 0);
  EXPECT_TRUE(body == data);
  EXPECT_LE(maxPiece, 65536u);
  // Whole, in the answer.
  Answer a = qvtest::Get(d.get(), n.url("/big.bin"));
  ASSERT_EQ(a.rc, 0);
  EXPECT_TRUE(a.body == data);
}

// One kept connection carries streamed bodies one after the other: a big
// body of known length twice, a chunked one, and again. The body mode lasts
// one verb, so it is set before each. A verb that reads its body whole
// leaves nothing for a later DownloadEx, which finds the end at once and
// keeps the connection.
TEST(QVDriverAnswers, StreamedBodiesFollowEachOtherOnOneConnection) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  std::string data = Pattern(3 * 1024 * 1024 + 17);
  n.nginx().Put("big.bin", data);
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "banana" + std::to_string(i) + "\n";
  n.nginx().Put("sub/t.txt", text);
  std::string upper = text;
  for (char& c : upper)
    if (c == 'a') c = 'A';
  Driver d;
  const std::pair<const char*, const std::string*> bodies[] = {
      {"/big.bin", &data}, {"/big.bin", &data}, {"/sub/t.txt", &upper}, {"/big.bin", &data}, {"/sub/t.txt", &upper}};
  std::string conn;
  int round = 0;
  for (const auto& b : bodies) {
    SCOPED_TRACE(std::string(b.first) + " #" + std::to_string(++round));
    DWORD mode = 0;
    ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
    Answer a = qvtest::Get(d.get(), n.url(b.first), ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(a.rc, 0);
    EXPECT_FALSE(a.hasBody);
    if (conn.empty()) conn = qvtest::Header(d.get(), "X-Conn");
    EXPECT_EQ(qvtest::Header(d.get(), "X-Conn"), conn);
    EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), round);
    std::string streamed;
    size_t maxPiece = 0;
    ASSERT_EQ(qvtest::Stream(d.get(), &streamed, &maxPiece), 0);
    EXPECT_TRUE(streamed == *b.second) << streamed.size() << " of " << b.second->size();
    EXPECT_LE(maxPiece, 65536u);
  }
  // The body mode is back to 1: the verb reads the body whole.
  for (const char* path : {"/big.bin", "/sub/t.txt"}) {
    SCOPED_TRACE(path);
    Answer a = qvtest::Get(d.get(), n.url(path), ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(a.rc, 0);
    EXPECT_TRUE(a.body == (path[1] == 'b' ? data : upper)) << a.body.size();
    std::string after;
    EXPECT_EQ(qvtest::Stream(d.get(), &after), 0);
    EXPECT_TRUE(after.empty()) << after.size();
  }
  EXPECT_EQ(qvtest::Get(d.get(), n.url("/big.bin")).rc, 0);
  EXPECT_EQ(qvtest::Header(d.get(), "X-Conn"), conn);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), round + 3);
}

// Small bodies of known length, many of which arrive whole with their
// header: streamed they come in the worker's records (one per 32,768
// bytes, then the end), read whole they come in the answer, and a callback
// object still receives its records asynchronously; every answer leaves
// the kept connection in step.
TEST(QVDriverAnswers, SmallBodiesKeepTheirRecordsAndTheConnection) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  const size_t sizes[] = {1, 1024, 32767, 32768, 32769, 65536};
  for (size_t size : sizes)
    n.nginx().Put("s" + std::to_string(size) + ".bin", Pattern(size, static_cast<unsigned>(size)));
  Driver d;
  std::string conn;
  int requests = 0;
  auto sameConnection = [&] {
    ++requests;
    if (conn.empty()) conn = qvtest::Header(d.get(), "X-Conn");
    EXPECT_EQ(qvtest::Header(d.get(), "X-Conn"), conn);
    EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), requests);
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + " round " + std::to_string(round));
      const std::string path = "/s" + std::to_string(size) + ".bin";
      const std::string expect = Pattern(size, static_cast<unsigned>(size));
      // Streamed: the pieces are the worker's records.
      DWORD mode = 0;
      ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
      ASSERT_EQ(qvtest::Get(d.get(), n.url(path), ZEPHTTP_FLAG_KEEP_CONNECTION).rc, 0);
      std::string streamed;
      std::vector<size_t> pieces;
      ASSERT_EQ(kt7stream::Stream(d.get(), &streamed, &pieces, nullptr, 10), 0);
      EXPECT_EQ(pieces, kt7stream::RecordSizes(size));
      EXPECT_TRUE(streamed == expect);
      sameConnection();
      // Whole, in the answer.
      Answer a = qvtest::Get(d.get(), n.url(path), ZEPHTTP_FLAG_KEEP_CONNECTION);
      ASSERT_EQ(a.rc, 0);
      EXPECT_TRUE(a.body == expect);
      sameConnection();
    }
  }
  // Through a callback object: the records arrive on the callback worker.
  auto* cb = new ScriptedCallback;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
  char* answer = nullptr;
  int length = 0, kept = 0;
  EXPECT_EQ(d->Get(n.url("/s1024.bin").c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &length, &kept), 0);
  free(answer);
  ASSERT_TRUE(cb->WaitForEnd(10000));
  std::string got;
  for (const auto& r : cb->Records()) {
    EXPECT_GE(r.result, 0);
    got += r.data;
  }
  EXPECT_TRUE(got == Pattern(1024, 1024));
  d->WaitForRelease();
  d->ClearVerbLevel();
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, nullptr, 8), 0);
  cb->Release();
  EXPECT_EQ(qvtest::Get(d.get(), n.url("/s1.bin")).rc, 0);
  EXPECT_EQ(qvtest::Header(d.get(), "X-Conn"), conn);
}

TEST(QVDriverAnswers, CallbackObjectReceivesTheBody) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  std::string data = Pattern(300000);
  n.nginx().Put("cb.bin", data);
  kt7test::Ref<ScriptedCallback> cb(new ScriptedCallback);
  {
    Driver d;
    ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
    Answer a = qvtest::Get(d.get(), n.url("/cb.bin"));
    EXPECT_EQ(a.rc, 0);
    ASSERT_TRUE(cb->WaitForEnd(10000));
    std::string got;
    for (const auto& r : cb->Records()) {
      EXPECT_GE(r.result, 0);
      got += r.data;
    }
    EXPECT_TRUE(got == data) << got.size();
    d->WaitForRelease();
    d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, nullptr, 8);
  }
}

// Bodies large enough that the worker reads several records' worth of
// bytes at once still come in records of 32,768 bytes and one shorter last
// one, streamed and to a callback object alike, and leave the kept
// connection in step for the next answer.
TEST(QVDriverAnswers, LargeBodiesComeInWholeRecords) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  const size_t sizes[] = {100000, 3 * 32768, 4 * 32768 + 1, 3 * 1024 * 1024 + 17};
  for (size_t size : sizes)
    n.nginx().Put("r" + std::to_string(size) + ".bin", Pattern(size, static_cast<unsigned>(size % 251)));
  Driver d;
  std::string conn;
  int requests = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = "/r" + std::to_string(size) + ".bin";
    const std::string expect = Pattern(size, static_cast<unsigned>(size % 251));
    DWORD mode = 0;
    ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
    ASSERT_EQ(qvtest::Get(d.get(), n.url(path), ZEPHTTP_FLAG_KEEP_CONNECTION).rc, 0);
    std::string streamed;
    std::vector<size_t> pieces;
    ASSERT_EQ(kt7stream::Stream(d.get(), &streamed, &pieces), 0);
    EXPECT_EQ(pieces, kt7stream::RecordSizes(size));
    EXPECT_TRUE(streamed == expect) << streamed.size();
    ++requests;
    if (conn.empty()) conn = qvtest::Header(d.get(), "X-Conn");
    EXPECT_EQ(qvtest::Header(d.get(), "X-Conn"), conn);
    EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), requests);
    // Whole, in the answer.
    Answer a = qvtest::Get(d.get(), n.url(path), ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(a.rc, 0);
    EXPECT_TRUE(a.body == expect) << a.body.size();
    ++requests;
  }
  // To a callback object: the same records, running totals included.
  kt7test::Ref<ScriptedCallback> cb(new ScriptedCallback);
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
  const size_t size = 100000;
  Answer a = qvtest::Get(d.get(), n.url("/r100000.bin"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  EXPECT_EQ(a.rc, 0);
  ASSERT_TRUE(cb->WaitForEnd(10000));
  std::vector<size_t> lengths;
  std::string got;
  uint64_t total = 0;
  for (const auto& r : cb->Records()) {
    EXPECT_GE(r.result, 0);
    if (!r.length) continue;
    lengths.push_back(r.length);
    got += r.data;
    total += r.length;
    EXPECT_EQ(r.total, total);
  }
  EXPECT_EQ(lengths, kt7stream::RecordSizes(size));
  EXPECT_TRUE(got == Pattern(size, size % 251));
  d->WaitForRelease();
  d->ClearVerbLevel();
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, nullptr, 8), 0);
  EXPECT_EQ(qvtest::Get(d.get(), n.url("/r100000.bin")).rc, 0);
  EXPECT_EQ(qvtest::Header(d.get(), "X-Conn"), conn);
}

TEST(QVDriverAnswers, DavPutWithLengthAndChunked) {
  NginxPeer n;
  ASSERT_TRUE(n.Start()) << n.nginx().log();
  Driver d;
  std::string body = Pattern(200000, 11);
  Answer a = qvtest::Send(d.get(), "PUT", n.url("/dav/one.bin"), body);
  EXPECT_EQ(a.rc, 0);
  EXPECT_TRUE(n.file("dav/one.bin") == body);
  // Chunked: the caller declares the framing; the body goes out in pieces
  // and the final chunk at the end.
  ASSERT_EQ(d->AddRequestHeaders("Transfer-Encoding: chunked\r\n", HTTP_ADDREQ_FLAG_REPLACE), 0);
  Answer b = qvtest::Send(d.get(), "PUT", n.url("/dav/two.bin"), body);
  EXPECT_EQ(b.rc, 0);
  EXPECT_TRUE(n.file("dav/two.bin") == body);
  // Streamed by the caller through SendRawData.
  ASSERT_EQ(d->OpenRequest("PUT", n.url("/dav/three.bin").c_str(), 0, nullptr), 0);
  ASSERT_EQ(d->SendRequest(nullptr, 0, 0), 0);
  for (size_t at = 0; at < body.size(); at += 70000)
    ASSERT_EQ(d->SendRawData(body.data() + at, static_cast<LONGLONG>(std::min<size_t>(70000, body.size() - at))), 0);
  EXPECT_EQ(d->SendRawData(nullptr, 0), 0);
  EXPECT_EQ(qvtest::Header(d.get(), "X-Req"), "3");
  EXPECT_TRUE(n.file("dav/three.bin") == body);
}

TEST(QVDriverAnswers, ChunkedUploadFramingOnTheWire) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  Driver d;
  ASSERT_EQ(d->AddRequestHeaders("Transfer-Encoding: chunked\r\n", HTTP_ADDREQ_FLAG_REPLACE), 0);
  Answer a = qvtest::Send(d.get(), "POST", peer.url("/echo"), "hello world");
  ASSERT_EQ(a.rc, 0);
  EXPECT_NE(a.body.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(a.body.find("Content-Length"), std::string::npos);
  EXPECT_EQ(a.body.substr(a.body.find("\r\n\r\n") + 4), "b\r\nhello world\r\n0\r\n\r\n");
}

// --- crafted framing ------------------------------------------------------

namespace {
// The scripted peer started and a driver, for cases that need nothing else.
class PeerAndDriver : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer.Start()); }
  // The answer at path comes whole with `body`, and the connection serves
  // the next request after it.
  void ExpectAnswerThenNext(const char* path, const char* body) {
    Answer a = qvtest::Get(d.get(), peer.url(path));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.body, body);
    EXPECT_EQ(qvtest::Get(d.get(), peer.url("/echo")).rc, 0);
  }
  Peer peer;
  Driver d;
};
using QVDriverFraming = PeerAndDriver;
}  // namespace

TEST_F(QVDriverFraming, LateFinalCrlfIsConsumed) {
  // The final CRLF of a chunked body arrives late: consumed, and the next
  // answer on the same connection reads clean.
  Answer late = qvtest::Get(d.get(), peer.url("/latecrlf"));
  ASSERT_EQ(late.rc, 0);
  EXPECT_EQ(late.body, "Wikipedia");
  int conn = qvtest::HeaderInt(d.get(), "X-Conn");
  Answer next = qvtest::Get(d.get(), peer.url("/echo"));
  ASSERT_EQ(next.rc, 0);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Conn"), conn);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 2);
}

TEST_F(QVDriverFraming, ChunkedWinsOverContentLength) { ExpectAnswerThenNext("/clchunked", "hello"); }

TEST_F(QVDriverFraming, NulInAHeader) {
  ASSERT_NO_FATAL_FAILURE(ExpectAnswerThenNext("/nul", "ok"));
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 2);
}

TEST_F(QVDriverFraming, BodyUntilTheConnectionEnds) { ExpectAnswerThenNext("/untilclose", "all of it"); }

TEST_F(QVDriverFraming, BodyCutShortFails) {
  Answer cut = qvtest::Get(d.get(), peer.url("/earlyclose"));
  EXPECT_LT(cut.rc, 0);
  EXPECT_FALSE(cut.hasBody);
  // And the driver goes on.
  EXPECT_EQ(qvtest::Get(d.get(), peer.url("/echo")).rc, 0);
}

namespace {
// The bytes the scripted peer sends for its bodies.
std::string PeerPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xFF);
  return s;
}
}  // namespace

TEST_F(QVDriverFraming, BodyInPausedPiecesComesInWholeRecords) {
  // The peer sends its body 10,000 bytes at a time with pauses between:
  // the records are still whole blocks, and the connection serves the
  // next request.
  DWORD mode = 0;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  ASSERT_EQ(qvtest::Get(d.get(), peer.url("/trickle"), ZEPHTTP_FLAG_KEEP_CONNECTION).rc, 0);
  const int conn = qvtest::HeaderInt(d.get(), "X-Conn");
  std::string streamed;
  std::vector<size_t> pieces;
  ASSERT_EQ(kt7stream::Stream(d.get(), &streamed, &pieces), 0);
  EXPECT_EQ(pieces, kt7stream::RecordSizes(200000));
  EXPECT_TRUE(streamed == PeerPattern(200000));
  ASSERT_EQ(qvtest::Get(d.get(), peer.url("/echo")).rc, 0);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Conn"), conn);
  EXPECT_EQ(qvtest::HeaderInt(d.get(), "X-Req"), 2);
}

TEST_F(QVDriverFraming, BodyCutAfter40000BytesGivesItsRecordsThenFails) {
  // 40,000 bytes of 100,000 announced, then the peer's close: a full
  // record, the 7,232 bytes of the second, and the cut is a failure.
  DWORD mode = 0;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  ASSERT_EQ(qvtest::Get(d.get(), peer.url("/cut40000")).rc, 0);
  std::string streamed;
  std::vector<size_t> pieces;
  EXPECT_LT(kt7stream::Stream(d.get(), &streamed, &pieces), 0);
  EXPECT_EQ(pieces, (std::vector<size_t>{32768, 7232}));
  EXPECT_TRUE(streamed == PeerPattern(40000));
  // And the driver goes on, on a new connection.
  EXPECT_EQ(qvtest::Get(d.get(), peer.url("/echo")).rc, 0);
}

TEST_F(QVDriverFraming, StalledBodyEndsWithTheReceiveTimeout) {
  DWORD ms = 500;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &ms, 4), 0);
  auto t0 = std::chrono::steady_clock::now();
  Answer a = qvtest::Get(d.get(), peer.url("/stall"));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(a.rc, 0);
  EXPECT_FALSE(a.hasBody);
  // The peer stalls for good: only the time-out ends the read.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

// --- challenges -----------------------------------------------------------

TEST(QVDriverAuthenticate, ChallengeParsing) {
  struct Case {
    int status;
    std::string block;
    int rc;
    std::string scheme, realm;
  } cases[] = {
      {401, "HTTP/1.1 401 X\r\nwww-authenticate: Basic realm=\"area\"\r\n\r\n", 0, "Basic", "\"area\""},
      // A bare scheme: the realm is empty, nothing after the line is read.
      {401, "HTTP/1.1 401 X\r\nwww-authenticate: Basic\r\nx-next: realm=\"no\"\r\n\r\n", 0, "Basic", ""},
      {401, "HTTP/1.1 401 X\r\nwww-authenticate: Basic\n\n", 0, "Basic", ""},
      {401, "HTTP/1.1 401 X\r\nwww-authenticate: Negotiate\r\nwww-authenticate: BASIC realm=r\r\n\r\n", 0, "BASIC",
       "r"},
      {401, "HTTP/1.1 401 X\r\nwww-authenticate: Negotiate\r\n\r\n", kBadChallenge, "", ""},
      {401, "HTTP/1.1 401 X\r\nwww-authenticate: \r\n\r\n", kBadChallenge, "", ""},
      {401, "HTTP/1.1 401 X\r\nwww-authenticate: Basic realm=x", kBadChallenge, "", ""},
      {401, "HTTP/1.1 401 X\r\n\r\n", kBadChallenge, "", ""},
      {407, "HTTP/1.1 407 X\r\nproxy-authenticate: basic realm=\"p\"\r\n\r\n", 0, "basic", "\"p\""},
      {500, "HTTP/1.1 500 X\r\n\r\n", E_INVALIDARG, "", ""},
  };
  for (const auto& c : cases) {
    auto* raw = new CredentialDriver;
    Driver d(raw);
    int rc = raw->Authenticate("http://h/", c.status, c.block.c_str(), static_cast<LONGLONG>(c.block.size()));
    EXPECT_EQ(rc, c.rc) << c.block;
    if (c.rc == 0) {
      EXPECT_EQ(raw->scheme, c.scheme) << c.block;
      EXPECT_EQ(raw->realm, c.realm) << c.block;
    }
  }
  // 407: the credential is kept, and a second challenge is not asked again.
  auto* raw = new CredentialDriver;
  Driver d(raw);
  std::string block = "HTTP/1.1 407 X\r\nproxy-authenticate: Basic realm=\"p\"\r\n\r\n";
  ASSERT_EQ(raw->Authenticate("http://h/", 407, block.c_str(), static_cast<LONGLONG>(block.size())), 0);
  ASSERT_NE(raw->ProxyAuth(), nullptr);
  EXPECT_STREQ(raw->ProxyScheme(), "Basic");
  EXPECT_STREQ(raw->ProxyRealm(), "\"p\"");
  ASSERT_EQ(raw->Authenticate("http://h/", 407, block.c_str(), static_cast<LONGLONG>(block.size())), 0);
  EXPECT_EQ(raw->calls, 1);
  EXPECT_EQ(raw->Authenticate("http://h/", 401, nullptr, 0), E_INVALIDARG);
  // A provider that fails: its code.
  raw->result = E_FAIL;
  std::string b401 = "HTTP/1.1 401 X\r\nwww-authenticate: Basic realm=a\r\n\r\n";
  EXPECT_EQ(raw->Authenticate("http://h/", 401, b401.c_str(), static_cast<LONGLONG>(b401.size())), E_FAIL);
}

TEST(QVDriverAuthenticate, BareBasicChallengeOverTheWire) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  auto* raw = new CredentialDriver;
  Driver d(raw);
  Answer a = qvtest::Get(d.get(), peer.url("/bare401"));
  EXPECT_EQ(a.rc, -401);
  EXPECT_EQ(raw->calls, 3);
  EXPECT_EQ(raw->realm, "");
}
