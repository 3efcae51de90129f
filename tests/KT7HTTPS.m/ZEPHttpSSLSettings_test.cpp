// The TLS settings, read once per process: each program of this source runs
// with one set of values (CMakeLists.txt) and the expectations in KT7_EXPECT_*:
//  KT7_EXPECT_SETUP     "ok" or "fail" (the context set-up)
//  KT7_EXPECT_VERSIONS  one mark per server version TLS 1.0, 1.1, 1.2, 1.3:
//                       '1' connects, '0' fails with 0x80072EFD, 'F' with
//                       0x80072F78
//  KT7_EXPECT_DEPTH, KT7_EXPECT_TIMEOUT, KT7_EXPECT_CACHE (session-cache mode)
//  KT7_EXPECT_LEGACY    "1" when the security level is lowered for TLS 1.0/1.1
//  KT7_EXPECT_CIPHER    the suite a TLS 1.2 server negotiates, when given
#include <openssl/ssl.h>

#include "KT7TlsPeers.h"
#include "QVNSysTrace.h"
#include "ZEPHttpSSLSetup.h"

using namespace kt7tls;

namespace {

std::string Expect(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class TlsSettings : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TheCerts().ok) << TheCerts().ca.log(); }
};

TEST_F(TlsSettings, ContextFollowsTheSettings) {
  QVNSysTraceCapture capture("HTTP");
  SSL_CTX* ctx = nullptr;
  HRESULT rc = ZEPHttpSSLSetupClient(&ctx, nullptr, 0);
  if (Expect("KT7_EXPECT_SETUP") == "fail") {
    EXPECT_EQ(kContextFailed, rc);
    EXPECT_EQ(nullptr, ctx);
    QVNSysTrace* trace = nullptr;
    QVNSysTraceCreate__(&trace, "HTTP");
    SSL_CTX* again = nullptr;
    EXPECT_EQ(kContextFailed, ZEPHttpSSLSetupClient(&again, trace, 5));
    QVNSysTraceDestroy__(trace);
    bool line = false;
    for (const auto& m : capture.Messages(QVN_TRACE_ERROR))
      line = line || m.rfind("[00000005]\tZEPHttpSSLSetupClient (Error cipher list: ", 0) == 0;
    EXPECT_TRUE(line);
    return;
  }
  ASSERT_EQ(0, rc);
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(std::atoi(Expect("KT7_EXPECT_DEPTH").c_str()), SSL_CTX_get_verify_depth(ctx));
  EXPECT_EQ(std::atol(Expect("KT7_EXPECT_TIMEOUT").c_str()), SSL_CTX_get_timeout(ctx));
  EXPECT_EQ(std::atol(Expect("KT7_EXPECT_CACHE").c_str()), SSL_CTX_get_session_cache_mode(ctx));
  EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(ctx));
  EXPECT_NE(0, SSL_CTX_get_mode(ctx) & SSL_MODE_AUTO_RETRY);
  uint64_t options = SSL_CTX_get_options(ctx);
  EXPECT_NE(0u, options & SSL_OP_IGNORE_UNEXPECTED_EOF);
  bool legacy = Expect("KT7_EXPECT_LEGACY") == "1";
  if (legacy) {
    EXPECT_EQ(0, SSL_CTX_get_security_level(ctx));
  } else {
    EXPECT_GE(SSL_CTX_get_security_level(ctx), 1);
  }
  // Whatever the level, no suite without authentication or encryption is
  // offered (the security level filters what the list would allow).
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(nullptr, ssl);
  STACK_OF(SSL_CIPHER)* offered = SSL_get1_supported_ciphers(ssl);
  ASSERT_NE(nullptr, offered);
  EXPECT_GT(sk_SSL_CIPHER_num(offered), 0);
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(offered, i);
    EXPECT_NE(NID_auth_null, SSL_CIPHER_get_auth_nid(c)) << SSL_CIPHER_get_name(c);
    EXPECT_NE(NID_undef, SSL_CIPHER_get_cipher_nid(c)) << SSL_CIPHER_get_name(c);
  }
  sk_SSL_CIPHER_free(offered);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST_F(TlsSettings, ProtocolVersionsOffered) {
  struct Version {
    const char* flag;
    int number;
  } versions[] = {
      {"-tls1", TLS1_VERSION}, {"-tls1_1", TLS1_1_VERSION}, {"-tls1_2", TLS1_2_VERSION}, {"-tls1_3", TLS1_3_VERSION}};
  std::string marks = Expect("KT7_EXPECT_VERSIONS");
  ASSERT_EQ(4u, marks.size());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(versions[i].flag);
    SServer server;
    ASSERT_TRUE(server.Start(TheCerts().good, versions[i].flag)) << server.log();
    ZEPHttpSSLSock sock(20);
    int rc = sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr);
    if (marks[i] == '1') {
      ASSERT_EQ(0, rc) << server.log();
      EXPECT_EQ(versions[i].number, SSL_version(sock.GetSSL()));
      std::string cipher = Expect("KT7_EXPECT_CIPHER");
      if (!cipher.empty() && versions[i].number == TLS1_2_VERSION) {
        EXPECT_STREQ(cipher.c_str(), SSL_get_cipher_name(sock.GetSSL()));
      }
      // s_server -www answers with its status page.
      std::string header, body;
      EXPECT_GE(Get(sock, "localhost", &header, &body, "/"), 0);
      EXPECT_EQ(0u, header.find("HTTP/1.0 200 ok")) << header;
    } else {
      EXPECT_EQ(marks[i] == 'F' ? kContextFailed : kCannotConnect, rc);
      EXPECT_EQ(nullptr, sock.GetSSL());
    }
  }
}

}  // namespace
