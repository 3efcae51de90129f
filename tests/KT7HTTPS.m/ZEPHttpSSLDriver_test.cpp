// The TLS driver against nginx over TLS with the run's test CA: the
// factories and their look-up by name, certificates that must be refused,
// keep-alive and SNI, bodies through the download worker and uploads, the
// state a copy continues, and session resumption across drivers (one
// program per ZEPHttpSSLCacheMode value, KT7_CACHE_MODE).
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "../KT7HTTP.m/KT7QVDriverTestSupport.h"
#include "KT7TlsPeers.h"
#include "KT7Wait.h"
#include "ZEPHttpSSLDriver.h"
#include "ZEPHttpSSLSessionCache.h"
#include "ZEPThrLibraryManager.h"

using namespace kt7tls;
using qvtest::Answer;
using qvtest::Driver;

namespace {

// A driver's connection (and with it its TLS session) is closed when its
// last reference goes, which the download worker may hold a moment after
// the answer reached the caller: wait for the session to reach the cache.
[[maybe_unused]] size_t WaitForSessions(ZEPHttpSSLSessionCache* cache, size_t wanted) {
  kt7test::WaitUntil([&] { return cache->Count() >= wanted; }, "the sessions reached the cache");
  return cache->Count();
}

}  // namespace

namespace {

[[maybe_unused]] const int kCleared = (qvtest::ClearProxyEnvironment(), 0);
const HRESULT kNoConnection = KT7_HR(0x80072F83u);

[[maybe_unused]] std::string Pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 251 + 3) & 0xFF);
  return s;
}

// nginx over TLS; every request is logged as
// "<connection> <request number> <protocol> <reused> <server name> <request line> <status>".
class TlsServer {
 public:
  bool Start(const kt7test::CertFiles& cert) {
    std::string d = nginx_.dir();
    nginx_.Put("index.html", "hello over tls\n");
    std::string http =
        "  log_format tlsdrv '$connection $connection_requests $ssl_protocol $ssl_session_reused "
        "$ssl_server_name \"$request\" $status';\n";
    std::string server = "    access_log " + d +
                         "/drv.log tlsdrv;\n"
                         "    ssl_session_cache shared:KT7D:1m;\n"
                         "    ssl_session_tickets on;\n"
                         "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                         "    keepalive_requests 1000;\n"
                         "    keepalive_timeout 10s;\n";
    std::string body =
        "    location /dav/ { dav_methods PUT DELETE; create_full_put_path on; client_max_body_size 100m; }\n"
        "    location /sub/ { sub_filter 'a' 'A'; sub_filter_once off; sub_filter_types *; }\n"
        "    location = /post { return 200 \"posted\"; }\n";
    return nginx_.Start(body, http, true, cert.cert, cert.key, server);
  }
  int port() const { return nginx_.port(); }
  kt7test::Nginx& nginx() { return nginx_; }
  std::string url(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port()) + path;
  }
  std::string file(const std::string& rel) const { return kt7test::ReadFile(nginx_.root() + "/" + rel); }
  // The log's lines split in fields, waiting (bounded) for `count` lines.
  std::vector<std::vector<std::string>> Lines(size_t count) const {
    std::vector<std::vector<std::string>> lines;
    kt7test::WaitUntil(
        [&] {
          lines.clear();
          std::string text = kt7test::ReadFile(nginx_.dir() + "/drv.log");
          size_t at = 0;
          while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::vector<std::string> fields;
            std::string line = text.substr(at, end - at);
            size_t f = 0;
            while (f < line.size()) {
              size_t sp = line.find(' ', f);
              if (sp == std::string::npos) sp = line.size();
              fields.push_back(line.substr(f, sp - f));
              f = sp + 1;
            }
            lines.push_back(fields);
            at = end + 1;
          }
          return lines.size() >= count;
        },
        "nginx's log lines", std::chrono::milliseconds(2000));
    return lines;
  }
  size_t LogSize() const { return kt7test::ReadFile(nginx_.dir() + "/drv.log").size(); }

 private:
  kt7test::Nginx nginx_;
};

// Field positions in a log line.
enum { kConn = 0, kReq = 1, kProto = 2, kReused = 3, kSni = 4 };

class SSLDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TheCerts().ok) << TheCerts().ca.log(); }
  static ZEPHttpSSLDriver* NewDriver() { return static_cast<ZEPHttpSSLDriver*>(ZEPBuildHttpDriver(nullptr, 1, 1)); }
};

// Exposes what the tests check of the driver's state.
class PeekDriver : public ZEPHttpSSLDriver {
 public:
  using ZEPHttpSSLDriver::ZEPHttpSSLDriver;
  DWORD Flags() const { return _SecurityFlags; }
  const char* ProxyAuth() const { return _ProxyAuth; }
  const char* UserName() const { return _UserName; }
  const char* RawHeader() const { return _ResponseHeader2; }
  uint8_t Https() const { return _Https; }
};

}  // namespace

#if KT7_CACHE_MODE == 2

TEST_F(SSLDriverTest, FactoriesAndTheirLookUpByName) {
  void* copy = ZEPThrLibraryManager::GetFunctionAddress("KT7HOLDBAY", "ZEPBuildHttpDriverWithCopy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy, reinterpret_cast<void*>(&ZEPBuildHttpDriverWithCopy));
  EXPECT_EQ(ZEPThrLibraryManager::GetFunctionAddress("KT7HOLDBAY", "ZEPBuildHttpDriver"),
            reinterpret_cast<void*>(&ZEPBuildHttpDriver));
  // What a client does with the entry it found.
  using CopyFactory = ZEPHttpDriver* (*)(ZEPHttpDriver*);
  Driver plain;
  Driver tls(static_cast<ZEPHttpQVDriver*>(reinterpret_cast<CopyFactory>(copy)(plain.get())));
  EXPECT_EQ(tls->GetType(), 's');
  EXPECT_EQ(static_cast<ZEPHttpSSLDriver*>(tls.get())->GetSessionCache(), ZEPHttpSSLBuiltinSessionCache());
  Driver built(static_cast<ZEPHttpQVDriver*>(ZEPBuildHttpDriver("agent/1.0", 1, 1)));
  EXPECT_EQ(built->GetType(), 's');
  EXPECT_STREQ(built->GetUserAgent(), "agent/1.0");
  // A null source gives a fresh driver.
  Driver fresh(static_cast<ZEPHttpQVDriver*>(ZEPBuildHttpDriverWithCopy(nullptr)));
  EXPECT_EQ(fresh->GetType(), 's');
  EXPECT_EQ(fresh->GetHttpMajor(), 1);
  EXPECT_EQ(fresh->GetHttpMinor(), 1);
}

TEST_F(SSLDriverTest, SecurityOptionIsOredIn) {
  auto* p = new PeekDriver(nullptr, 1, 1);
  Driver d(p);
  DWORD a = 0x100, b = 0x2000;
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_SECURITY, &a, 4), 0);
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_SECURITY, &b, 4), 0);
  EXPECT_EQ(p->Flags() & 0x2100u, 0x2100u);
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_SECURITY, nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_SECURITY, &a, 0), E_INVALIDARG);
  // Other options reach the socket driver.
  DWORD timeout = 4321;
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &timeout, 4), 0);
  DWORD got = 0;
  LONGLONG len = 4;
  EXPECT_EQ(d->GetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &got, &len), 0);
  EXPECT_EQ(got, 4321u);
  // Without a connection there is nothing to close.
  EXPECT_EQ(d->CloseConnection(), E_FAIL);
}

TEST_F(SSLDriverTest, GoodCertificateKeepAliveAndServerName) {
  TlsServer s;
  ASSERT_TRUE(s.Start(TheCerts().good)) << s.nginx().log();
  Driver d(NewDriver());
  for (int i = 0; i < 3; ++i) {
    Answer a = qvtest::Get(d.get(), s.url("/index.html"), ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.body, "hello over tls\n");
  }
  auto lines = s.Lines(3);
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_GE(lines[i].size(), 5u);
    EXPECT_EQ(lines[i][kConn], lines[0][kConn]);
    EXPECT_EQ(lines[i][kReq], std::to_string(i + 1));
    EXPECT_EQ(lines[i][kProto], "TLSv1.3");
    EXPECT_EQ(lines[i][kSni], "localhost");
  }
  // Another host name for the same server: a new connection; an IP literal
  // sends no server name.
  Answer b = qvtest::Get(d.get(), s.url("/index.html", "127.0.0.1"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(b.rc, 0);
  lines = s.Lines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3][kConn], lines[0][kConn]);
  EXPECT_NE(lines[3][kSni], "127.0.0.1");
  EXPECT_NE(lines[3][kSni], "localhost");
  // A 404 over TLS reads like one over plain HTTP.
  EXPECT_EQ(qvtest::Get(d.get(), s.url("/none", "127.0.0.1")).rc, -404);
}

TEST_F(SSLDriverTest, CertificatesThatMustBeRefused) {
  struct Case {
    const char* name;
    const kt7test::CertFiles* cert;
    const char* host;
  };
  const Case cases[] = {
      {"wrong name", &TheCerts().wrongName, "localhost"},
      {"expired", &TheCerts().expired, "localhost"},
      {"unknown authority", &TheCerts().unknownAuthority, "localhost"},
      {"address not named", &TheCerts().dnsOnly, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer s;
    ASSERT_TRUE(s.Start(*c.cert)) << s.nginx().log();
    Driver d(NewDriver());
    EXPECT_EQ(d->Connect(c.host, static_cast<unsigned short>(s.port()), 0), kCannotConnect);
    Answer a = qvtest::Get(d.get(), s.url("/index.html", c.host));
    EXPECT_EQ(a.rc, kNoConnection);
    EXPECT_EQ(s.LogSize(), 0u) << "a request went to a server that did not verify";
  }
  // The name check passes for the name the certificate carries.
  TlsServer s;
  ASSERT_TRUE(s.Start(TheCerts().dnsOnly)) << s.nginx().log();
  Driver d(NewDriver());
  EXPECT_EQ(qvtest::Get(d.get(), s.url("/index.html")).rc, 0);
}

TEST_F(SSLDriverTest, SessionResumedByTheNextDriverAndAfterAClose) {
  TlsServer s;
  ASSERT_TRUE(s.Start(TheCerts().good)) << s.nginx().log();
  {
    Driver first(NewDriver());
    ASSERT_EQ(qvtest::Get(first.get(), s.url("/index.html"), ZEPHTTP_FLAG_KEEP_CONNECTION).rc, 0);
  }
  EXPECT_EQ(WaitForSessions(ZEPHttpSSLBuiltinSessionCache(), 1), 1u);
  Driver second(NewDriver());
  ASSERT_EQ(qvtest::Get(second.get(), s.url("/index.html"), ZEPHTTP_FLAG_KEEP_CONNECTION).rc, 0);
  // A closed connection leaves its session too, and its TLS objects go.
  ASSERT_EQ(second->CloseConnection(), 0);
  auto* sock = static_cast<ZEPHttpSSLDriver*>(second.get())->GetSSLSocket();
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(sock->GetSSL(), nullptr);
  ASSERT_EQ(qvtest::Get(second.get(), s.url("/index.html"), ZEPHTTP_FLAG_KEEP_CONNECTION).rc, 0);
  auto lines = s.Lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0][kReused], ".");
  EXPECT_EQ(lines[1][kReused], "r");
  EXPECT_EQ(lines[2][kReused], "r");
  EXPECT_NE(lines[1][kConn], lines[0][kConn]);
  EXPECT_NE(lines[2][kConn], lines[1][kConn]);
  // A session is never offered to another host.
  Driver other(NewDriver());
  ASSERT_EQ(qvtest::Get(other.get(), s.url("/index.html", "127.0.0.1")).rc, 0);
  lines = s.Lines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3][kReused], ".");
}

TEST_F(SSLDriverTest, BodiesThroughTheWorkerAndUploads) {
  TlsServer s;
  ASSERT_TRUE(s.Start(TheCerts().good)) << s.nginx().log();
  std::string data = Pattern(3 * 1024 * 1024 + 17);
  s.nginx().Put("big.bin", data);
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "banana" + std::to_string(i) + "\n";
  s.nginx().Put("sub/t.txt", text);
  std::string upper = text;
  for (char& c : upper)
    if (c == 'a') c = 'A';
  Driver d(NewDriver());
  // Whole bodies: known length and chunked.
  Answer a = qvtest::Get(d.get(), s.url("/big.bin"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(a.rc, 0);
  EXPECT_TRUE(a.body == data) << a.body.size();
  Answer c = qvtest::Get(d.get(), s.url("/sub/t.txt"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(qvtest::Header(d.get(), "Transfer-Encoding"), "chunked");
  EXPECT_TRUE(c.body == upper) << c.body.size();
  // Uploads: POST, PUT with a length and chunked.
  Answer p = qvtest::Send(d.get(), "POST", s.url("/post"), "field=value", ZEPHTTP_FORMAT_OCTET_STREAM,
                          ZEPHTTP_FLAG_KEEP_CONNECTION);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.body, "posted");
  std::string up = Pattern(200000, 11);
  EXPECT_EQ(qvtest::Send(d.get(), "PUT", s.url("/dav/one.bin"), up).rc, 0);
  EXPECT_TRUE(s.file("dav/one.bin") == up);
  ASSERT_EQ(d->AddRequestHeaders("Transfer-Encoding: chunked\r\n", HTTP_ADDREQ_FLAG_REPLACE), 0);
  EXPECT_EQ(qvtest::Send(d.get(), "PUT", s.url("/dav/two.bin"), up).rc, 0);
  EXPECT_TRUE(s.file("dav/two.bin") == up);
  // All of it on one connection.
  auto lines = s.Lines(5);
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) EXPECT_EQ(l[kConn], lines[0][kConn]);
  // Streamed through the download worker, in pieces of at most 64 KiB, one
  // body after the other on the same connection (the body mode lasts one
  // verb), then a whole body again.
  const std::pair<const char*, const std::string*> streams[] = {
      {"/big.bin", &data}, {"/big.bin", &data}, {"/sub/t.txt", &upper}, {"/big.bin", &data}};
  for (const auto& c : streams) {
    SCOPED_TRACE(c.first);
    DWORD mode = 0;
    ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
    Answer g = qvtest::Get(d.get(), s.url(c.first), ZEPHTTP_FLAG_KEEP_CONNECTION);
    ASSERT_EQ(g.rc, 0);
    EXPECT_FALSE(g.hasBody);
    std::string streamed;
    size_t maxPiece = 0;
    ASSERT_EQ(qvtest::Stream(d.get(), &streamed, &maxPiece), 0);
    EXPECT_TRUE(streamed == *c.second) << streamed.size();
    EXPECT_LE(maxPiece, 65536u);
  }
  // A body the verb read whole leaves nothing for a streaming read.
  Answer whole = qvtest::Get(d.get(), s.url("/big.bin"), ZEPHTTP_FLAG_KEEP_CONNECTION);
  ASSERT_EQ(whole.rc, 0);
  EXPECT_TRUE(whole.body == data);
  std::string none;
  EXPECT_EQ(qvtest::Stream(d.get(), &none), 0);
  EXPECT_TRUE(none.empty());
  auto all = s.Lines(10);
  ASSERT_EQ(all.size(), 10u);
  for (const auto& l : all) EXPECT_EQ(l[kConn], all[0][kConn]);
}

TEST_F(SSLDriverTest, CopyContinuesTheSocketDriversState) {
  kt7test::Nginx plainServer;
  ASSERT_TRUE(plainServer.Start("    add_header X-Seen yes;\n")) << plainServer.log();
  plainServer.Put("p.txt", "plain");
  TlsServer s;
  ASSERT_TRUE(s.Start(TheCerts().good)) << s.nginx().log();
  Driver plain(new ZEPHttpQVDriver("copy-agent/2", 1, 1));
  DWORD send = 1111, receive = 2222, encode = 0x20000000u;
  ASSERT_EQ(plain->SetOptions(ZEPHTTP_OPTION_SEND_TIMEOUT, &send, 4), 0);
  ASSERT_EQ(plain->SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &receive, 4), 0);
  ASSERT_EQ(plain->SetOptions(ZEPHTTP_OPTION_URL_ENCODE_MODE, &encode, 4), 0);
  ASSERT_EQ(plain->SetOptions(ZEPHTTP_OPTION_USERNAME, const_cast<char*>("someone"), 7), 0);
  Answer a = qvtest::Get(plain.get(), "http://127.0.0.1:" + std::to_string(plainServer.port()) + "/p.txt");
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(plain->AddRequestHeaders("X-Carried: along\r\n", HTTP_ADDREQ_FLAG_REPLACE), 0);

  auto* copy = new PeekDriver(plain.get());
  Driver tls(copy);
  EXPECT_EQ(tls->GetType(), 's');
  EXPECT_STREQ(tls->GetUserAgent(), "copy-agent/2");
  EXPECT_STREQ(copy->UserName(), "someone");
  DWORD got = 0;
  LONGLONG len = 4;
  ASSERT_EQ(tls->GetOptions(ZEPHTTP_OPTION_SEND_TIMEOUT, &got, &len), 0);
  EXPECT_EQ(got, send);
  ASSERT_EQ(tls->GetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &got, &len), 0);
  EXPECT_EQ(got, receive);
  ASSERT_EQ(tls->GetOptions(ZEPHTTP_OPTION_URL_ENCODE_MODE, &got, &len), 0);
  EXPECT_EQ(got, encode);
  // The last answer's header, as the old driver had it.
  EXPECT_EQ(qvtest::Header(tls.get(), "X-Seen"), "yes");
  ASSERT_NE(copy->RawHeader(), nullptr);
  EXPECT_NE(std::string(copy->RawHeader()).find("X-Seen: yes"), std::string::npos);
  // Its own connection; the socket driver's stays with it.
  EXPECT_EQ(copy->GetSSLSocket(), nullptr);
  Answer b = qvtest::Get(tls.get(), s.url("/index.html"));
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.body, "hello over tls\n");
  EXPECT_NE(plain->GetSocket(), nullptr);
}

#elif KT7_CACHE_MODE == 1

namespace {
// A caller's own cache.
class OwnCache : public ZEPHttpSSLSessionCache {
 public:
  void Lock() override { m_lock.lock(); }
  void Unlock() override { m_lock.unlock(); }

 private:
  std::mutex m_lock;
};
}  // namespace

TEST_F(SSLDriverTest, CallersCacheServesTheDriversMadeWithIt) {
  TlsServer s;
  ASSERT_TRUE(s.Start(TheCerts().good)) << s.nginx().log();
  OwnCache own;
  {
    // The exported factories give no cache of their own.
    Driver plain(NewDriver());
    EXPECT_EQ(static_cast<ZEPHttpSSLDriver*>(plain.get())->GetSessionCache(), nullptr);
  }
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      EXPECT_EQ(WaitForSessions(&own, 1), 1u);
    }
    Driver d(new ZEPHttpSSLDriver(nullptr, 1, 1, &own));
    EXPECT_EQ(static_cast<ZEPHttpSSLDriver*>(d.get())->GetSessionCache(), &own);
    ASSERT_EQ(qvtest::Get(d.get(), s.url("/index.html")).rc, 0);
  }
  EXPECT_EQ(own.Count(), 1u);
  auto lines = s.Lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0][kReused], ".");
  EXPECT_EQ(lines[1][kReused], "r");
}

#else  // no session cache

TEST_F(SSLDriverTest, NothingIsResumedWithoutACache) {
  TlsServer s;
  ASSERT_TRUE(s.Start(TheCerts().good)) << s.nginx().log();
  for (int i = 0; i < 2; ++i) {
    Driver d(NewDriver());
    EXPECT_EQ(static_cast<ZEPHttpSSLDriver*>(d.get())->GetSessionCache(), nullptr);
    ASSERT_EQ(qvtest::Get(d.get(), s.url("/index.html")).rc, 0);
  }
  auto lines = s.Lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0][kReused], ".");
  EXPECT_EQ(lines[1][kReused], ".");
}

#endif
