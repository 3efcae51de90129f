// The TLS socket against real peers on loopback: nginx with a per-run test
// CA (good, wrong name, expired, unknown authority, address literals), a
// scripted TLS server that closes without close_notify or right after the
// handshake, and tinyproxy for the CONNECT tunnel.
#include <openssl/ssl.h>
#include <signal.h>

#include "KT7TinyProxy.h"
#include "KT7TlsPeers.h"
#include "KT7Wait.h"
#include "QVNSysTrace.h"
#include "ZEPHttpSSLSessionCache.h"
#include "ZEPHttpSSLSetup.h"

using namespace kt7tls;

namespace {

// A fatal failure in SetUp keeps the test body from running, so a test can use certs() without
// checking that the certificates were made. certs() returns the same object as TheCerts(), by
// reference.
class TlsSock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TheCerts().ok) << TheCerts().ca.log(); }
  Certs& certs() { return TheCerts(); }
};

// Searches the captured messages for a substring, so a test need not know the socket number or the
// text around the part it looks for.
bool HasLine(const QVNSysTraceCapture& capture, const std::string& part) {
  for (const auto& m : capture.Messages())
    if (m.find(part) != std::string::npos) return true;
  return false;
}

// Counts messages, not occurrences: a message that holds the part twice adds one. No match gives
// 0, which lets a test check the exact number of attempts.
int CountLines(const QVNSysTraceCapture& capture, const std::string& part) {
  int n = 0;
  for (const auto& m : capture.Messages())
    if (m.find(part) != std::string::npos) ++n;
  return n;
}

TEST_F(TlsSock, GoodCertificateByNameSendsSniAndServesTheBody) {
  TlsNginx server;
  ASSERT_TRUE(server.Start(certs().good)) << server.nginx().log();
  // The capture has to exist before the socket, because the constructor's own trace line is
  // checked next. The number 41 given to the socket appears there padded to eight digits, as
  // [00000041].
  QVNSysTraceCapture capture("HTTP");
  ZEPHttpSSLSock sock(41);
  EXPECT_TRUE(capture.Contains("[00000041]ZEPHttpSSLSock::ZEPHttpSSLSock"));
  // The null host and the 0 after the port mean no proxy; the last null means no session cache, so
  // the handshake is a full one.
  ASSERT_EQ(0, sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
  ASSERT_NE(nullptr, sock.GetSSL());
  EXPECT_EQ(TLS1_3_VERSION, SSL_version(sock.GetSSL()));
  EXPECT_EQ(ZEPSOCK_STATE_CONNECTED, sock.GetState());
  std::string header, body;
  EXPECT_GE(Get(sock, "localhost", &header, &body), 0);
  EXPECT_EQ(0u, header.find("HTTP/1.1 200")) << header;
  EXPECT_EQ("hello over tls\n", body);
  // Kept alive: a second request on the same connection.
  EXPECT_GE(Get(sock, "localhost", &header, &body), 0);
  EXPECT_EQ("hello over tls\n", body);
  // A log line holds the protocol, the reuse mark ("." for a new session, "r" for a resumed one),
  // the server name the client sent and the request line.
  auto lines = server.Lines(2);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("TLSv1.3 . localhost \"GET /index.html HTTP/1.1\"", lines[0]);
  // A first handshake that failed and was repaired by the retry would pass the checks above; only
  // the trace would show it.
  EXPECT_FALSE(HasLine(capture, "RETRY SSL CONNECTION"));
}

// A large body over TLS, read in pieces of sizes around the one from which
// a read goes straight from TLS into the caller's block, comes unchanged,
// and the next answer on the connection starts clean.
TEST_F(TlsSock, LargeBodyReadInPiecesOfEverySizeComesWhole) {
  // The running number makes the records differ, so a piece that is lost, repeated or out of order
  // shows up in the comparison. The text ends at the first record that reaches 1,000,000 bytes.
  std::string big;
  for (size_t i = 0; big.size() < 1000000; ++i) big += "record " + std::to_string(i) + " of the tls body\n";
  TlsNginx server;
  server.nginx().Put("big.txt", big);
  ASSERT_TRUE(server.Start(certs().good)) << server.nginx().log();
  ZEPHttpSSLSock sock(1);
  ASSERT_EQ(0, sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
  const std::string request = Request("localhost", "/big.txt");
  // 8191 and 8192 lie on either side of a boundary, 16384 is the largest plaintext of one TLS
  // record, and 2000000 asks for more than the whole body. The sizes take turns on one connection,
  // so bytes left over from one answer would spoil the next.
  for (int64_t size : {int64_t{1000}, int64_t{8191}, int64_t{8192}, int64_t{16384}, int64_t{32768}, int64_t{65537},
                       int64_t{2000000}}) {
    sock.ResetForRequest();
    ASSERT_EQ(static_cast<int>(request.size()), sock.Send(request.data(), static_cast<int64_t>(request.size())));
    char* h = nullptr;
    int64_t hlen = 0;
    ASSERT_GT(sock.GetResponseHeader(&h, &hlen), 0);
    // The header is copied by its length, and before the free: the block belongs to the caller
    // once GetResponseHeader has returned it.
    std::string header(h, static_cast<size_t>(hlen));
    std::free(h);
    ASSERT_EQ(0u, header.find("HTTP/1.1 200")) << header;
    // The length comes from the text built above, not from the header, so the end of the body is
    // known to the socket before the first GetBody.
    sock.SetBodyType(static_cast<int64_t>(big.size()));
    std::string body;
    std::vector<char> block(static_cast<size_t>(size) + 1);
    // The bound stops a read that makes hardly any progress. With pieces of 1000 bytes the body
    // needs at least 1000 full reads, so 10000 turns leave room for many short ones.
    for (int i = 0; i < 10000 && body.size() < big.size(); ++i) {
      // GetBody takes the wanted size in got and returns the received size there. It must be set
      // again on each turn, or one short read would shrink the reads that follow.
      int64_t got = size;
      char* at = block.data();
      ASSERT_GE(sock.GetBody(0, &got, &at), 0) << size;
      if (got == 0) break;
      body.append(block.data(), static_cast<size_t>(got));
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of a million bytes; the
    // size and the byte count are reported instead.
    EXPECT_TRUE(body == big) << "piece size " << size << ", " << body.size() << " bytes";
    EXPECT_TRUE(sock.IsTheEndReached()) << size;
  }
  std::string header, body;
  EXPECT_GE(Get(sock, "localhost", &header, &body), 0);
  EXPECT_EQ("hello over tls\n", body);
}

// ConnectTLS returns 0 only if the certificate was accepted for the name as typed, so a comparison
// by exact bytes would fail here.
TEST_F(TlsSock, HostNameIsComparedWithoutRegardToCase) {
  TlsNginx server;
  ASSERT_TRUE(server.Start(certs().good)) << server.nginx().log();
  ZEPHttpSSLSock sock(1);
  EXPECT_EQ(0, sock.ConnectTLS("LocalHost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
}

// Each refused certificate fails the handshake, is retried once on a new
// connection, and ends with 0x80072EFD; the reason is in the trace.
TEST_F(TlsSock, CertificatesThatDoNotVerifyFailAfterOneRetry) {
  // The certificate is a pointer to a member of Certs, resolved by certs().*c.cert when the server
  // starts. The reason is the text OpenSSL gives for the verify error.
  struct Case {
    const char* name;
    kt7test::CertFiles Certs::*cert;
    const char* host;
    const char* reason;
  } cases[] = {
      {"wrong name", &Certs::wrongName, "localhost", "hostname mismatch"},
      {"expired", &Certs::expired, "localhost", "certificate has expired"},
      {"unknown authority", &Certs::unknownAuthority, "localhost", "unable to get local issuer certificate"},
      {"address not in the certificate", &Certs::dnsOnly, "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsNginx server;
    ASSERT_TRUE(server.Start(certs().*c.cert)) << server.nginx().log();
    // A new capture for each case starts the counts below from zero; one shared by the loop would
    // add up the lines of earlier cases.
    QVNSysTraceCapture capture("HTTP");
    ZEPHttpSSLSock sock(7);
    EXPECT_EQ(kCannotConnect, sock.ConnectTLS(c.host, static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
    EXPECT_EQ(nullptr, sock.GetSSL());
    EXPECT_EQ(ZEPSOCK_STATE_RECONNECT, sock.GetState());
    EXPECT_EQ(1, CountLines(capture, "[00000007]\tZEPHttpSock::Connect() : RETRY SSL CONNECTION ONLY ONCE"));
    // Two errors are the first attempt and its single retry. One would mean that no retry was
    // made, three that the retry repeats itself.
    EXPECT_EQ(2, CountLines(capture, "[00000007]\tZEPHttpSSLDriver::Connect (Error SSL_connect:"));
    EXPECT_TRUE(HasLine(capture, c.reason));
    // No request ever reached the server.
    EXPECT_TRUE(kt7test::ReadFile(server.nginx().dir() + "/tls.log").empty());
  }
}

TEST_F(TlsSock, AddressLiteralIsVerifiedAsAnAddressAndSendsNoServerName) {
  TlsNginx server;
  ASSERT_TRUE(server.Start(certs().good)) << server.nginx().log();
  ZEPHttpSSLSock sock(2);
  ASSERT_EQ(0, sock.ConnectTLS("127.0.0.1", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
  std::string header, body;
  EXPECT_GE(Get(sock, "127.0.0.1", &header, &body), 0);
  EXPECT_EQ("hello over tls\n", body);
  auto lines = server.Lines(1);
  ASSERT_EQ(1u, lines.size());
  // nginx logs an empty server name as "-"... or as nothing.
  EXPECT_TRUE(lines[0] == "TLSv1.3 .  \"GET /index.html HTTP/1.1\"" ||
              lines[0] == "TLSv1.3 . - \"GET /index.html HTTP/1.1\"")
      << lines[0];
}

TEST_F(TlsSock, CloseAndReconnectFreeTheOldConnection) {
  TlsNginx server;
  ASSERT_TRUE(server.Start(certs().good)) << server.nginx().log();
  ZEPHttpSSLSock sock(3);
  uint16_t port = static_cast<uint16_t>(server.port());
  ASSERT_EQ(0, sock.ConnectTLS("localhost", port, nullptr, 0, 0, nullptr));
  // Used only to show that a connection exists. Comparing it with the later pointer would prove
  // nothing, as the allocator may give the new SSL the address of the freed one.
  SSL* first = sock.GetSSL();
  ASSERT_NE(nullptr, first);
  // A second connect replaces the connection (the old one is shut down and
  // freed: the leak checker of the sanitizer build sees any left behind).
  ASSERT_EQ(0, sock.ConnectTLS("localhost", port, nullptr, 0, 0, nullptr));
  std::string header, body;
  EXPECT_GE(Get(sock, "localhost", &header, &body), 0);
  EXPECT_EQ("hello over tls\n", body);
  EXPECT_EQ(0, sock.CloseConnection());
  EXPECT_EQ(nullptr, sock.GetSSL());
  EXPECT_EQ(INVALID_SOCKET, sock.GetHandle());
  EXPECT_EQ(ZEPSOCK_STATE_RECONNECT, sock.GetState());
  // After the close, sending and receiving must report -1 and not touch the SSL object that is
  // gone.
  EXPECT_EQ(-1, sock.Send("x", 1));
  EXPECT_EQ(-1, sock.ReceiveNetwork());
  EXPECT_EQ(0, sock.CloseConnection());  // twice is harmless
}

TEST_F(TlsSock, IsSocketAliveDoesNotWaitForAPendingSessionTicket) {
  TlsNginx server;
  ASSERT_TRUE(server.Start(certs().good)) << server.nginx().log();
  ZEPHttpSSLSock sock(4);
  // A receive time-out bounds the test even if the peek did block.
  DWORD timeout = 30000;
  ASSERT_EQ(0, sock.SetOptions(ZEPSOCK_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout));
  ASSERT_EQ(0, sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
  // Only TLS 1.3 sends tickets after the handshake. With TLS 1.2 they are part of it, and the poll
  // below would find nothing to read.
  ASSERT_EQ(TLS1_3_VERSION, SSL_version(sock.GetSSL()));
  // The server's tickets come right after the handshake; nothing else does.
  WSAPOLLFD p{sock.GetHandle(), POLLIN, 0};
  // Without this wait IsSocketAlive could run before the tickets arrive, and the case under test,
  // a readable socket with no application data, might not occur.
  ASSERT_EQ(1, WSAPoll(&p, 1, 10000));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, sock.IsSocketAlive());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A peek that blocked would wait for the 30 s receive time-out.
  EXPECT_LT(took.count(), 10000);
  // Still a working connection, and still blocking for the reads.
  std::string header, body;
  EXPECT_GE(Get(sock, "localhost", &header, &body), 0);
  EXPECT_EQ("hello over tls\n", body);
  EXPECT_EQ(0, sock.IsSocketAlive());
}

TEST_F(TlsSock, IsSocketAliveSeesThePeersClose) {
  TlsNginx server;
  ASSERT_TRUE(server.Start(certs().good)) << server.nginx().log();
  ZEPHttpSSLSock sock(5);
  ASSERT_EQ(0, sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
  std::string header, body;
  ASSERT_GE(Get(sock, "localhost", &header, &body), 0);
  // nginx closes an idle kept connection after its keepalive_timeout (2 s).
  WSAPOLLFD p{sock.GetHandle(), POLLIN, 0};
  ASSERT_EQ(1, WSAPoll(&p, 1, 20000));
  // The socket may become readable as soon as nginx's close_notify arrives, ahead of the TCP
  // close. Waiting for the FIN as well gives IsSocketAlive the same state on every run.
  kt7test::WaitUntil([&] { return kt7test::PeerHungUp(static_cast<int>(sock.GetHandle())); }, "nginx's FIN arrived");
  // The call does more than report: once it sees the close it also drops the connection, as the
  // next two checks show. The caller then has to connect again.
  EXPECT_EQ(E_FAIL, sock.IsSocketAlive());
  EXPECT_EQ(nullptr, sock.GetSSL());
  EXPECT_EQ(ZEPSOCK_STATE_RECONNECT, sock.GetState());
  EXPECT_EQ(E_FAIL, sock.IsSocketAlive());  // no handle any more
}

TEST_F(TlsSock, WaitTimesOutThenSeesData) {
  TlsNginx server;
  ASSERT_TRUE(server.Start(certs().good)) << server.nginx().log();
  ZEPHttpSSLSock sock(6);
  ASSERT_EQ(0, sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
  std::string header, body;
  ASSERT_GE(Get(sock, "localhost", &header, &body), 0);
  // The answer has been read whole and the connection is idle, so there is nothing to wait for and
  // the time-out is the expected result.
  EXPECT_EQ(kTimeoutHr, sock.Wait(100));
  std::string req = Request("localhost");
  ASSERT_EQ(static_cast<int>(req.size()), sock.Send(req.data(), static_cast<int64_t>(req.size())));
  // The answer to the request just sent is left unread on purpose, since Wait only has to notice
  // it. After the close below, the result is E_FAIL and not a time-out.
  EXPECT_EQ(0, sock.Wait(3000));
  sock.CloseConnection();
  EXPECT_EQ(E_FAIL, sock.Wait(10));
}

TEST_F(TlsSock, CloseWithoutCloseNotifyEndsTheBodyCleanly) {
  kt7test::PyServer server;
  ASSERT_TRUE(server.Start(kScriptedTlsServer, {certs().good.cert, certs().good.key, "eof", "200000"}));
  QVNSysTraceCapture capture("HTTP");
  ZEPHttpSSLSock sock(8);
  ASSERT_EQ(0, sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
  std::string header, body;
  EXPECT_EQ(0, Get(sock, "localhost", &header, &body)) << server.log();
  EXPECT_EQ(0u, header.find("HTTP/1.0 200 OK"));
  ASSERT_EQ(200000u, body.size());
  // Byte i of the body is (i * 7) % 251: 0, 7, 14, and at i = 36 it is 252 % 251 = 1. The period
  // of 251 fits no power of two, so a shift by a buffer size is noticed. The cast matters from i =
  // 19 on, where 133 would be negative in a signed char.
  for (size_t i = 0; i < body.size(); ++i)
    if (static_cast<unsigned char>(body[i]) != (i * 7) % 251) FAIL() << "byte " << i;
  EXPECT_TRUE(sock.IsTheEndReached());
  // The context sets SSL_OP_IGNORE_UNEXPECTED_EOF, so OpenSSL reports a bare TCP close as
  // SSL_ZERO_RETURN. Without that option the same close would be an error and not the end of the
  // body.
  EXPECT_TRUE(capture.Contains("[00000008]\tZEPHttpSSLSock::ReceiveNetwork (SSL_ZERO_RETURN)"));
  EXPECT_EQ(nullptr, sock.GetSSL());
}

TEST_F(TlsSock, WritingToAClosedConnectionRaisesNoSignal) {
  // SIGPIPE's default action would end this test program.
  ASSERT_EQ(SIG_DFL, signal(SIGPIPE, SIG_DFL));
  kt7test::PyServer server;
  ASSERT_TRUE(server.Start(kScriptedTlsServer, {certs().good.cert, certs().good.key, "close"}));
  ZEPHttpSSLSock sock(9);
  ASSERT_EQ(0, sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
  std::string big(64000, 'x');
  int last = 0;
  // The first sends can succeed, because the kernel accepts data until the peer's reset has come
  // back. Sending is therefore repeated until one fails, and last keeps that result for the check
  // below.
  kt7test::WaitUntil([&] { return (last = sock.Send(big.data(), static_cast<int64_t>(big.size()))) < 0; },
                     "a send fails on the closed connection");
  EXPECT_LT(last, 0);
  // Only the reconnect bit is tested, so other state bits may be set as well after a failed send.
  EXPECT_EQ(ZEPSOCK_STATE_RECONNECT, sock.GetState() & ZEPSOCK_STATE_RECONNECT);
  EXPECT_EQ(0, sock.CloseConnection());
}

TEST_F(TlsSock, HttpsProxyTunnelThenHandshakeInside) {
  TlsNginx server;
  ASSERT_TRUE(server.Start(certs().good)) << server.nginx().log();
  kt7test::TinyProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.log();
  ZEPHttpSSLSock sock(10);
  ASSERT_EQ(0, sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), "127.0.0.1",
                               static_cast<uint16_t>(proxy.port()), 0, nullptr));
  std::string header, body;
  EXPECT_GE(Get(sock, "localhost", &header, &body), 0);
  EXPECT_EQ("hello over tls\n", body);
  auto lines = server.Lines(1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("TLSv1.3 . localhost \"GET /index.html HTTP/1.1\"", lines[0]);
  // A direct connection would pass the checks above too; only the proxy's log proves that the
  // tunnel was used.
  EXPECT_NE(std::string::npos, proxy.log().find("CONNECT")) << proxy.log();
}

TEST_F(TlsSock, RefusedTunnelIsReturnedAndLeavesNoConnection) {
  kt7test::TinyProxy proxy;
  // The proxy is started with a user and password that the socket is never given, so CONNECT is
  // refused. Nothing needs to listen on port 443.
  ASSERT_TRUE(proxy.Start("user", "secret")) << proxy.log();
  ZEPHttpSSLSock sock(11);
  EXPECT_EQ(kCannotConnect,
            sock.ConnectTLS("localhost", 443, "127.0.0.1", static_cast<uint16_t>(proxy.port()), 0, nullptr));
  EXPECT_EQ(nullptr, sock.GetSSL());
  EXPECT_EQ(INVALID_SOCKET, sock.GetHandle());
}

TEST_F(TlsSock, RefusedTcpConnectIsReturned) {
  ZEPHttpSSLSock sock(12);
  // Nothing listens on the free port, so TCP itself fails. The result is then E_FAIL, unlike the
  // kCannotConnect of a failed handshake or a refused tunnel.
  EXPECT_EQ(E_FAIL, sock.ConnectTLS("127.0.0.1", static_cast<uint16_t>(kt7test::FreePort()), nullptr, 0, 0, nullptr));
  EXPECT_EQ(-1, sock.ConnectTLS(nullptr, 443, nullptr, 0, 0, nullptr));
  EXPECT_EQ(nullptr, sock.GetSSL());
}

TEST_F(TlsSock, WithoutCacheNothingIsResumed) {
  TlsNginx server;
  ASSERT_TRUE(server.Start(certs().good)) << server.nginx().log();
  for (int i = 0; i < 2; ++i) {
    ZEPHttpSSLSock sock(13);
    ASSERT_EQ(0, sock.ConnectTLS("localhost", static_cast<uint16_t>(server.port()), nullptr, 0, 0, nullptr));
    std::string header, body;
    // Reading an answer also takes in the server's tickets, so the second turn would have a
    // session to resume if one were kept somewhere.
    EXPECT_GE(Get(sock, "localhost", &header, &body), 0);
  }
  auto lines = server.Lines(2);
  ASSERT_EQ(2u, lines.size());
  // Only the second line matters: the first connection has nothing to resume in any case, and an
  // "r" here would mean that a session outlived its socket.
  EXPECT_EQ("TLSv1.3 . localhost \"GET /index.html HTTP/1.1\"", lines[1]);
  // Without ZEPHttpSSLCacheMode no cache is chosen.
  EXPECT_EQ(nullptr, ZEPHttpSSLChooseSessionCache(ZEPHttpSSLBuiltinSessionCache(), nullptr, 0));
}

}  // namespace
