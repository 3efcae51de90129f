// The session cache: which cache ZEPHttpSSLCacheMode chooses (one program
// per mode, KT7_CACHE_MODE), resumption against nginx only for the host
// and port a session was made with, and the rules of storing and taking.
#include <openssl/ssl.h>

#include <ctime>
#include <mutex>

#include "KT7TlsPeers.h"
#include "ZEPHttpSSLSessionCache.h"

using namespace kt7tls;

namespace {

// A caller's own cache.
class OwnCache : public ZEPHttpSSLSessionCache {
 public:
  void Lock() override {
    m_lock.lock();
    ++locks;
  }
  void Unlock() override { m_lock.unlock(); }
  int locks = 0;

 private:
  std::mutex m_lock;
};

class TlsCache : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TheCerts().ok) << TheCerts().ca.log(); }
  // The cache a driver of this program would use.
  ZEPHttpSSLSessionCache* Chosen() { return ZEPHttpSSLChooseSessionCache(&own_, nullptr, 0); }
  OwnCache own_;
};

TEST_F(TlsCache, ModeChoosesTheCache) {
#if KT7_CACHE_MODE == 1
  EXPECT_EQ(&own_, Chosen());
  EXPECT_EQ(nullptr, ZEPHttpSSLChooseSessionCache(nullptr, nullptr, 0));  // what the factories give
#elif KT7_CACHE_MODE == 2
  EXPECT_EQ(ZEPHttpSSLBuiltinSessionCache(), Chosen());
  EXPECT_EQ(ZEPHttpSSLBuiltinSessionCache(), ZEPHttpSSLBuiltinSessionCache());
#else
  EXPECT_EQ(nullptr, Chosen());
#endif
}

#if KT7_CACHE_MODE == 1 || KT7_CACHE_MODE == 2

// One request on a new connection, then the connection is closed.
std::string OneRequest(const char* host, int port, ZEPHttpSSLSessionCache* cache, bool* resumed = nullptr) {
  ZEPHttpSSLSock sock(30);
  int rc = sock.ConnectTLS(host, static_cast<uint16_t>(port), nullptr, 0, 0, cache);
  if (rc != 0) return "connect " + std::to_string(rc);
  if (resumed) *resumed = SSL_session_reused(sock.GetSSL()) == 1;
  std::string header, body;
  rc = Get(sock, host, &header, &body);
  sock.CloseConnection();
  return rc >= 0 ? body : "get " + std::to_string(rc);
}

// A session made by hand: resumable once it has an id.
SSL_SESSION* MadeSession(long age, long timeout) {
  SSL_SESSION* s = SSL_SESSION_new();
  const unsigned char id[4] = {1, 2, 3, 4};
  SSL_SESSION_set1_id(s, id, sizeof id);
  SSL_SESSION_set_protocol_version(s, TLS1_2_VERSION);
  SSL_SESSION_set_time(s, static_cast<long>(std::time(nullptr)) - age);
  SSL_SESSION_set_timeout(s, timeout);
  return s;
}

TEST_F(TlsCache, SessionIsResumedOnlyForItsHostAndPort) {
  ZEPHttpSSLSessionCache* cache = Chosen();
  ASSERT_NE(nullptr, cache);
  TlsNginx server, other;
  ASSERT_TRUE(server.Start(TheCerts().good)) << server.nginx().log();
  ASSERT_TRUE(other.Start(TheCerts().good)) << other.nginx().log();
  bool resumed = true;
  EXPECT_EQ("hello over tls\n", OneRequest("localhost", server.port(), cache, &resumed));
  EXPECT_FALSE(resumed);
  ASSERT_NE(nullptr, cache->GetContext());
  SSL_CTX* shared = cache->GetContext();
  EXPECT_EQ(1u, cache->Count());
  // The same server by its address, and another server on another port:
  // the session of localhost:port is offered to neither and stays.
  EXPECT_EQ("hello over tls\n", OneRequest("127.0.0.1", server.port(), cache, &resumed));
  EXPECT_FALSE(resumed);
  EXPECT_EQ("hello over tls\n", OneRequest("localhost", other.port(), cache, &resumed));
  EXPECT_FALSE(resumed);
  EXPECT_EQ(3u, cache->Count());
  // Back to the first: resumed, with the context made by the first
  // connection.
  EXPECT_EQ("hello over tls\n", OneRequest("localhost", server.port(), cache, &resumed));
  EXPECT_TRUE(resumed);
  EXPECT_EQ(shared, cache->GetContext());
  EXPECT_EQ(3u, cache->Count());
  auto lines = server.Lines(3);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("TLSv1.3 . localhost \"GET /index.html HTTP/1.1\"", lines[0]);
  EXPECT_EQ(0u, lines[1].find("TLSv1.3 . ")) << lines[1];
  EXPECT_EQ("TLSv1.3 r localhost \"GET /index.html HTTP/1.1\"", lines[2]);
  auto others = other.Lines(1);
  ASSERT_EQ(1u, others.size());
  EXPECT_EQ("TLSv1.3 . localhost \"GET /index.html HTTP/1.1\"", others[0]);
#if KT7_CACHE_MODE == 1
  EXPECT_GT(own_.locks, 0);
#endif
}

TEST_F(TlsCache, ResumptionWithTls12) {
  ZEPHttpSSLSessionCache* cache = Chosen();
  ASSERT_NE(nullptr, cache);
  TlsNginx server;
  ASSERT_TRUE(server.Start(TheCerts().good, "TLSv1.2")) << server.nginx().log();
  bool resumed = true;
  EXPECT_EQ("hello over tls\n", OneRequest("localhost", server.port(), cache, &resumed));
  EXPECT_FALSE(resumed);
  EXPECT_EQ("hello over tls\n", OneRequest("localhost", server.port(), cache, &resumed));
  EXPECT_TRUE(resumed);
  auto lines = server.Lines(2);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("TLSv1.2 r localhost \"GET /index.html HTTP/1.1\"", lines[1]);
}

TEST_F(TlsCache, TlsThirteenSessionWithoutTicketIsNotKept) {
  ZEPHttpSSLSessionCache* cache = Chosen();
  ASSERT_NE(nullptr, cache);
  TlsNginx server;
  ASSERT_TRUE(server.Start(TheCerts().good)) << server.nginx().log();
  {
    ZEPHttpSSLSock sock(31);
    ASSERT_EQ(0, sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, cache));
    // Closed before anything was read: the server's tickets were never
    // taken in, so there is nothing to resume.
  }
  EXPECT_EQ(0u, cache->Count());
}

TEST_F(TlsCache, StoreAndTakeRules) {
  ZEPHttpSSLSessionCache* cache = Chosen();
  ASSERT_NE(nullptr, cache);
  // Not resumable (no id, no ticket): not kept.
  cache->Store("h.example", 443, SSL_SESSION_new());
  EXPECT_EQ(0u, cache->Count());
  cache->Store("h.example", 443, nullptr);
  EXPECT_EQ(0u, cache->Count());
  // Kept under host:port, the host without regard to case.
  cache->Store("H.Example", 443, MadeSession(0, 300));
  EXPECT_EQ(1u, cache->Count());
  EXPECT_EQ(nullptr, cache->Take("h.example", 444));
  EXPECT_EQ(nullptr, cache->Take("other.example", 443));
  SSL_SESSION* s = cache->Take("h.EXAMPLE", 443);
  EXPECT_NE(nullptr, s);
  SSL_SESSION_free(s);
  EXPECT_EQ(0u, cache->Count());
  EXPECT_EQ(nullptr, cache->Take("h.example", 443));  // handed out once
  // A session past its time-out is dropped.
  cache->Store("h.example", 443, MadeSession(1000, 10));
  EXPECT_EQ(nullptr, cache->Take("h.example", 443));
  EXPECT_EQ(0u, cache->Count());
  // Free places are used again before the array grows.
  cache->Store("a", 1, MadeSession(0, 300));
  cache->Store("b", 2, MadeSession(0, 300));
  EXPECT_EQ(2u, cache->Count());
  SSL_SESSION_free(cache->Take("a", 1));
  cache->Store("c", 3, MadeSession(0, 300));
  EXPECT_EQ(2u, cache->Count());
  SSL_SESSION_free(cache->Take("b", 2));
  SSL_SESSION_free(cache->Take("c", 3));
  EXPECT_EQ(0u, cache->Count());
}

#endif

}  // namespace
