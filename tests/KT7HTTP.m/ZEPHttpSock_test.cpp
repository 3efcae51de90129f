// The library's HTTP sockets against real peers on loopback: nginx for
// plain, keep-alive and chunked answers, tinyproxy for the CONNECT tunnel,
// and a scripted peer for the framing cases that a well-behaved server
// never produces on purpose.
#include "ZEPHttpSock.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KT7Nginx.h"
#include "KT7Process.h"
#include "KT7TestSupport.h"
#include "KT7TinyProxy.h"
#include "KT7Wait.h"
#include "KT7WinBase.h"
#include "QVNSysTrace.h"

using kt7test::Nginx;
using kt7test::ServerProcess;
using kt7test::TempDir;
using kt7test::TinyProxy;

namespace {

// What Wait returns when its time runs out with nothing to read. A peer that has closed gives
// E_FAIL instead, so callers can tell the two apart.
const HRESULT kTimeoutHr = KT7_HR(0x8007041Du);
// What ConnectHTTP returns when the proxy does not open the tunnel, whatever the reason: the tests
// see it for a 403, a 407, an early close and an answer that makes no sense. A refused plain
// Connect gives E_FAIL instead.
const HRESULT kCannotConnect = KT7_HR(0x80072EFDu);
// What Connect returns when the lookup fails, which includes a ZEPHttpProtocol setting that does
// not fit the address given.
const HRESULT kNotResolved = KT7_HR(0x80072EE7u);

// The scripted peer of servers/, one scenario per server.
class ScriptedPeer {
 public:
  // The port is chosen here and bound later by the child process, so another process can take it
  // in between. A failed start is therefore tried again with a newly chosen port, three times at
  // most. Port() is meaningful only after this has returned true.
  bool Start(const std::string& scenario, const std::string& log = "", const std::string& host = "127.0.0.1") {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = kt7test::FreePort();
      std::vector<std::string> argv = {
          "/usr/bin/python3", std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/kt7_framing_server.py",
          "--host",           host,
          "--port",           std::to_string(port_),
          "--scenario",       scenario};
      // The log option is passed only when a path is given. The tunnel test uses it to read back
      // the exact request text that the peer received.
      if (!log.empty()) {
        argv.push_back("--log");
        argv.push_back(log);
      }
      if (process_.Start(argv, port_, dir_.file("server.log"))) return true;
    }
    return false;
  }
  int Port() const { return port_; }

 private:
  TempDir dir_;
  ServerProcess process_;
  int port_ = 0;
};

// `extra` must consist of whole header lines, each with its own line end, because the last "\r\n"
// added here is the empty line that closes the header. With no extra lines it follows the Host
// line directly.
std::string Get(const std::string& path = "/", const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Header value of `name` (case as written by the test's servers), or "".
std::string HeaderValue(const std::string& header, const std::string& name) {
  // The search runs on lower-cased copies, but the value is cut from the original text and so
  // keeps its case. Lowering works byte by byte and changes no lengths, which is why a position
  // found in the copy is also right for the original.
  std::string lower = header;
  std::string key = name + ":";
  for (auto& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (auto& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The line feed in front ties the match to the start of a line, so that "Content-Length" is not
  // found inside a longer header name. `at` then points to the line feed: for "X-Req" the key has
  // 6 characters and the value starts at `at` + 7.
  size_t at = lower.find("\n" + key);
  if (at == std::string::npos) return "";
  at += 1 + key.size();
  size_t end = header.find_first_of("\r\n", at);
  // If no line end follows, `end` is npos and the count is still larger than what is left, so
  // substr stops at the end of the text.
  std::string v = header.substr(at, end - at);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  return v;
}

// Sends a request and reads the answer header; the header text out.
int SendAndReadHeader(ZEPHttpSock& s, const std::string& request, std::string* header) {
  // Several tests send one request after another on the same socket through this helper, so the
  // reset comes before each send and the state kept for the previous answer does not reach the
  // next one.
  s.ResetForRequest();
  // A code of the helper's own for a send that failed or fell short. Being negative, it fails the
  // callers' check for a result above 0 just as a failed header read does.
  if (s.Send(request.data(), static_cast<int64_t>(request.size())) != static_cast<int>(request.size())) return -100;
  char* h = nullptr;
  int64_t len = 0;
  // The socket allocates the header block and the caller frees it. `h` starts as null and free
  // accepts null, so the free below is right on the failing path too; `header` then keeps its
  // former text.
  int rc = s.GetResponseHeader(&h, &len);
  if (rc > 0 && header) header->assign(h, static_cast<size_t>(len));
  std::free(h);
  return rc;
}

// Reads a body of known length through GetBody.
std::string ReadKnownLength(ZEPHttpSock& s, int64_t length, int* result = nullptr) {
  // The body type must be set after the header is read and before the body is: a value of 0 or
  // more is the announced length, -1 stands for chunked and -2 for a body that runs until the
  // connection closes.
  s.SetBodyType(length);
  std::string out;
  int64_t got = length;
  // One byte more than is asked for, because GetBody also clears the byte after the asked length,
  // as BlockAfterAShortBodyIsCleared checks.
  char* block = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  int rc = s.GetBody(0, &got, &block);
  if (result) *result = rc;
  // `got` went in as the room and comes back as the number of bytes delivered, so a body cut short
  // gives a shorter string. A failure gives an empty one, and only `result` tells it from an empty
  // body.
  if (rc >= 0) out.assign(block, static_cast<size_t>(got));
  std::free(block);
  return out;
}

// Reads a chunked body piece by piece (the way a driver's reads do), at
// most `maxCalls` calls.
std::string ReadChunked(ZEPHttpSock& s, int flags, int* result, int maxCalls = 100000, int64_t capacity = 65536,
                        std::vector<int64_t>* pieces = nullptr) {
  s.SetBodyType(-1);
  std::string out;
  char* block = static_cast<char*>(std::malloc(static_cast<size_t>(capacity) + 1));
  *result = 0;
  // The bound keeps a reader that never reports the end from looping for good. When it is reached,
  // the text so far is returned and the result stays 0, so the callers' comparison of the body is
  // what fails.
  for (int i = 0; i < maxCalls; ++i) {
    // Set anew in each round, since the call overwrites the room with the number of bytes it
    // delivered.
    int64_t len = capacity;
    int rc = s.AnalyseChunks(&block, &len, flags);
    if (rc < 0) {
      *result = rc;
      break;
    }
    // Recorded before the test for the end, so the closing piece of length 0 is in the list as
    // well. This is why the expected lists end in 0, as in {4, 5, 0}.
    if (pieces) pieces->push_back(len);
    out.append(block, static_cast<size_t>(len));
    if (len == 0) break;
  }
  std::free(block);
  return out;
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than its own
  // format, which is what a "gzip" content coding carries.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out counts the room left, so the difference is what this round produced: with 536
    // bytes left of 65536, 65000 are appended. The bytes are taken before the return code is
    // looked at, because the last round delivers data too.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  // Only Z_STREAM_END means that the whole stream, with its check value, was read. For input cut
  // short inflate can make no more progress and returns another code, which ends the loop and
  // gives an empty string instead of half a text.
  return rc == Z_STREAM_END ? out : "";
}

// Each line carries its own number, so a lost, repeated or misplaced block changes the text. The
// last line is cut wherever the exact size falls.
std::string TextFile(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i)
    s += "line " + std::to_string(i) + " of the test text, fairly compressible\n";
  s.resize(size);
  return s;
}

// The count includes "." and ".." and the descriptor that opendir itself holds. These are the same
// in every call, so the number is useful only when compared with another count from this function.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

bool AnyLineContains(const QVNSysTraceCapture& cap, const std::string& text) {
  for (const auto& m : cap.Messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// Counts messages, not occurrences: a message that holds the text twice counts once.
int CountLines(const QVNSysTraceCapture& cap, const std::string& text) {
  int n = 0;
  for (const auto& m : cap.Messages())
    if (m.find(text) != std::string::npos) ++n;
  return n;
}

// --- nginx -----------------------------------------------------------------

class NginxSock : public ::testing::Test {
 protected:
  // The one-second keep-alive makes the idle close come soon enough to wait for. Compression
  // applies only to requests that accept it, so the same file can be fetched with a Content-Length
  // or, with "Accept-Encoding: gzip", as a chunked answer. /conn.txt reports the connection's
  // number and how many requests it has served.
  void SetUp() override {
    nginx_.Put("hello.txt", "hello from nginx\n");
    big_ = TextFile(300000);
    nginx_.Put("big.txt", big_);
    nginx_.Put("conn.txt", "c");
    ASSERT_TRUE(
        nginx_.Start("    keepalive_timeout 1s;\n"
                     "    gzip on; gzip_types text/plain; gzip_min_length 0;\n"
                     "    location = /conn.txt { add_header X-Conn $connection; add_header X-Req "
                     "$connection_requests; }\n",
                     "  types { text/plain txt; }\n"))
        << nginx_.log();
  }
  std::string big_;
  Nginx nginx_;
};

TEST_F(NginxSock, PlainAnswerWithContentLength) {
  ZEPHttpSock s(7);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(nginx_.port()), nullptr, 0), 0);
  EXPECT_EQ(s.GetState(), ZEPSOCK_STATE_CONNECTED);
  EXPECT_STREQ(s.GetHost(), "127.0.0.1");
  EXPECT_EQ(s.GetPort(), nginx_.port());
  std::string header;
  ASSERT_GT(SendAndReadHeader(s, Get("/hello.txt"), &header), 0);
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(header.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(header.substr(header.size() - 4), "\r\n\r\n");
  EXPECT_EQ(s.GetHeaderLength(), static_cast<int64_t>(header.size()));
  int64_t length = std::atoll(HeaderValue(header, "Content-Length").c_str());
  // "hello from nginx" has 16 characters and the line feed is the 17th; the other tests that fetch
  // this file use the same 17.
  ASSERT_EQ(length, 17);
  EXPECT_EQ(ReadKnownLength(s, length), "hello from nginx\n");
  EXPECT_TRUE(s.IsTheEndReached());
}

TEST_F(NginxSock, KeepAliveServesSeveralRequestsOnOneConnection) {
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(nginx_.port()), nullptr, 0), 0);
  SOCKET handle = s.GetHandle();
  std::string connection;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(s.IsSocketAlive(), 0);
    std::string header;
    ASSERT_GT(SendAndReadHeader(s, Get("/conn.txt"), &header), 0) << i;
    if (i == 1) connection = HeaderValue(header, "X-Conn");
    EXPECT_EQ(HeaderValue(header, "X-Conn"), connection);
    EXPECT_EQ(HeaderValue(header, "X-Req"), std::to_string(i));
    // The one-byte body has to be read before the next round. Left on the connection, it would
    // stand in front of the next status line.
    EXPECT_EQ(ReadKnownLength(s, 1), "c");
    EXPECT_EQ(s.GetHandle(), handle);
  }
  // nginx drops the idle connection after its keep-alive time-out: the
  // liveness test notices and marks the socket for reconnection.
  kt7test::WaitUntil([&] { return kt7test::PeerHungUp(static_cast<int>(s.GetHandle())); },
                     "nginx closed the idle connection");
  // The probe does more than report: on finding the close it gives up the handle and sets the
  // reconnect state. The wait above needs the handle, so it has to come before the probe, and the
  // checks of the state after it.
  EXPECT_EQ(s.IsSocketAlive(), E_FAIL);
  EXPECT_EQ(s.GetHandle(), INVALID_SOCKET);
  EXPECT_TRUE(s.GetState() & ZEPSOCK_STATE_RECONNECT);
  EXPECT_FALSE(s.GetState() & ZEPSOCK_STATE_CONNECTED);
}

TEST_F(NginxSock, GzipAnswerComesChunkedAndDecodesWhole) {
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(nginx_.port()), nullptr, 0), 0);
  // Both rounds use the same connection, so the second also depends on the first having read its
  // answer to the last byte. The room of 4096 bytes per call is far below the 300,000 bytes of
  // text.
  for (int flags : {ZEPSOCK_BODY_CHUNKED | ZEPSOCK_BODY_ONE_PIECE, ZEPSOCK_BODY_CHUNKED}) {
    std::string header;
    ASSERT_GT(SendAndReadHeader(s, Get("/big.txt", "Accept-Encoding: gzip\r\n"), &header), 0);
    ASSERT_EQ(HeaderValue(header, "Transfer-Encoding"), "chunked") << header;
    int rc = 0;
    std::string body = ReadChunked(s, flags, &rc, 100000, 4096);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(s.IsTheEndReached());
    EXPECT_EQ(Gunzip(body), big_) << "flags " << flags;
  }
  // Nothing of the chunked answers is left over: the next plain answer
  // starts at its status line.
  std::string header;
  ASSERT_GT(SendAndReadHeader(s, Get("/hello.txt"), &header), 0);
  EXPECT_EQ(header.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(ReadKnownLength(s, 17), "hello from nginx\n");
}

TEST_F(NginxSock, ChunkedThroughGetBody) {
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(nginx_.port()), nullptr, 0), 0);
  std::string header;
  ASSERT_GT(SendAndReadHeader(s, Get("/big.txt", "Accept-Encoding: gzip\r\n"), &header), 0);
  s.SetBodyType(-1);
  std::string body;
  char* block = static_cast<char*>(std::malloc(65537));
  for (int i = 0; i < 10000; ++i) {
    int64_t len = 65536;
    // GetBody with the chunked flag follows the same protocol as AnalyseChunks: the length goes in
    // as the room, comes back as the size of the piece, and 0 marks the end.
    ASSERT_GE(s.GetBody(ZEPSOCK_BODY_CHUNKED | ZEPSOCK_BODY_ONE_PIECE, &len, &block), 0);
    if (len == 0) break;
    body.append(block, static_cast<size_t>(len));
  }
  std::free(block);
  EXPECT_EQ(Gunzip(body), big_);
}

TEST_F(NginxSock, LargeKnownLengthBodyAndSmallPieces) {
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(nginx_.port()), nullptr, 0), 0);
  std::string header;
  ASSERT_GT(SendAndReadHeader(s, Get("/big.txt"), &header), 0);
  int64_t length = std::atoll(HeaderValue(header, "Content-Length").c_str());
  ASSERT_EQ(length, static_cast<int64_t>(big_.size()));
  s.SetBodyType(length);
  std::string body;
  std::vector<char> piece(10000);
  // The end is reached as soon as the last byte has come from the network, while part of the body
  // may still lie in the socket's own buffer. Testing only for the end could drop those bytes.
  while (!s.IsTheEndReached() || s.GetBufferedCount() > 0) {
    int64_t got = 0;
    int rc = s.Receive(piece.data(), static_cast<int64_t>(piece.size()), &got);
    // Appended before the result is looked at, because a read that fails can still have delivered
    // bytes: the stalled body further down ends in a time-out and yet hands over 5.
    body.append(piece.data(), static_cast<size_t>(got));
    if (rc < 1) break;
  }
  EXPECT_EQ(body, big_);
  EXPECT_EQ(s.GetBodyReceived(), length);
}

// Reads of sizes around the one from which a read goes straight from the
// network into the caller's block (with nothing buffered) deliver the body
// unchanged and nothing past it: the next answer on the connection starts
// at its status line.
TEST_F(NginxSock, BodyReadInPiecesOfEverySizeComesWholeAndLeavesTheNextAnswer) {
  // 8191, 8192 and 8193 lie on both sides of one limit, 65536 and 65537 on both sides of another.
  // 300000 is exactly the body, and 400000 asks for more than there is.
  const int64_t sizes[] = {100, 4096, 8191, 8192, 8193, 32768, 65536, 65537, 300000, 400000};
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(nginx_.port()), nullptr, 0), 0);
  for (int64_t size : sizes) {
    std::string header;
    ASSERT_GT(SendAndReadHeader(s, Get("/big.txt"), &header), 0) << size;
    int64_t length = std::atoll(HeaderValue(header, "Content-Length").c_str());
    ASSERT_EQ(length, static_cast<int64_t>(big_.size()));
    s.SetBodyType(length);
    std::string body;
    std::vector<char> block(static_cast<size_t>(size) + 1);
    // The smallest size needs at least 300000 / 100 = 3000 calls, so the limit of 10000 leaves
    // room for short reads and still ends a loop that makes no progress.
    for (int i = 0; i < 10000 && static_cast<int64_t>(body.size()) < length; ++i) {
      int64_t got = size;
      char* at = block.data();
      ASSERT_GE(s.GetBody(0, &got, &at), 0) << size;
      if (got == 0) break;
      body.append(block.data(), static_cast<size_t>(got));
    }
    EXPECT_TRUE(body == big_) << "piece size " << size << ", " << body.size() << " bytes";
    EXPECT_EQ(s.GetBodyReceived(), length) << size;
    EXPECT_TRUE(s.IsTheEndReached()) << size;
    EXPECT_EQ(s.GetBufferedCount(), 0u) << size;
  }
  std::string header;
  ASSERT_GT(SendAndReadHeader(s, Get("/hello.txt"), &header), 0);
  EXPECT_EQ(header.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(ReadKnownLength(s, 17), "hello from nginx\n");
}

// A body shorter than the block asked for leaves the rest of the block
// (up to and including the byte after the asked length) cleared, for small
// and for large (direct) reads.
TEST_F(NginxSock, BlockAfterAShortBodyIsCleared) {
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(nginx_.port()), nullptr, 0), 0);
  for (int64_t size : {int64_t{4096}, int64_t{70000}}) {
    std::string header;
    ASSERT_GT(SendAndReadHeader(s, Get("/hello.txt"), &header), 0);
    s.SetBodyType(17);
    // Filled with 'x' so that a byte the call leaves untouched shows. For the size 4096 the block
    // has 4097 bytes: 17 hold the body and the other 4080 must be zero.
    std::vector<char> block(static_cast<size_t>(size) + 1, 'x');
    char* at = block.data();
    int64_t got = size;
    EXPECT_EQ(s.GetBody(0, &got, &at), 0);
    ASSERT_EQ(got, 17);
    EXPECT_EQ(std::string(block.data(), 17), "hello from nginx\n");
    EXPECT_TRUE(std::all_of(block.begin() + 17, block.end(), [](char c) { return c == 0; })) << size;
  }
}

TEST_F(NginxSock, ConnectClosesTheConnectionItHeld) {
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(nginx_.port()), nullptr, 0), 0);
  // Counted while one connection is already open. Every further Connect on the same object must
  // close the one before it, so the number stays equal; without that close it would grow by 20.
  int before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(nginx_.port()), nullptr, 0), 0);
  EXPECT_EQ(OpenDescriptors(), before);
  std::string header;
  ASSERT_GT(SendAndReadHeader(s, Get("/hello.txt"), &header), 0);
  EXPECT_EQ(ReadKnownLength(s, 17), "hello from nginx\n");
}

TEST_F(NginxSock, HostNamedLikeThisComputerGoesToLocalhost) {
  char name[16] = {0};
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  QVNSysTraceCapture cap("HTTP");
  ZEPHttpSock s(1);
  // Upper-cased so that the name has to be recognised whatever its case. Only the lookup goes to
  // localhost: GetHost still gives the name as the caller wrote it.
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(s.Connect(upper.c_str(), static_cast<uint16_t>(nginx_.port()), nullptr, 0), 0);
  EXPECT_TRUE(AnyLineContains(cap, "getaddrinfo (localhost:" + std::to_string(nginx_.port()) + ") => ret=0"));
  EXPECT_STREQ(s.GetHost(), upper.c_str());
}

// --- connect, options, time-outs ---------------------------------------------

TEST(HttpSockConnect, DisabledLocalhostKeepsTheComputerName) {
  // Only where the name is known locally, so that no name server is asked.
  char name[16] = {0};
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  std::string hosts = kt7test::ReadFile("/etc/hosts");
  if (hosts.find(name) == std::string::npos) GTEST_SKIP() << "computer name not in /etc/hosts";
  setenv("ZEPHttpDisableLocalhost", "1", 1);
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("chunked"));
  QVNSysTraceCapture cap("HTTP");
  ZEPHttpSock s(1);
  s.Connect(name, static_cast<uint16_t>(peer.Port()), nullptr, 0);
  EXPECT_TRUE(AnyLineContains(cap, std::string("getaddrinfo (") + name + ":"));
  EXPECT_FALSE(AnyLineContains(cap, "getaddrinfo (localhost:"));
}

TEST(HttpSockConnect, RefusedConnectIsRetriedOnceThenFails) {
  int port = kt7test::FreePort();
  QVNSysTraceCapture cap("HTTP");
  ZEPHttpSock s(3);
  EXPECT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(port), nullptr, 0), E_FAIL);
  EXPECT_EQ(CountLines(cap, "ZEPHttpSock::Connect() : RETRY CONNECTION ONLY ONCE"), 1);
  // Two errors for one retry message: the first attempt and the single repeat both fail. 0x274d is
  // 10061, the value of WSAECONNREFUSED, so this line and the next two checks show the same error
  // in three places.
  EXPECT_EQ(CountLines(cap, "ZEPHttpSock::Connect() Error=<0x274d><Connection refused>"), 2);
  EXPECT_TRUE(cap.Contains("[00000003]\tZEPHttpSock::Connect() /socket/connect Error=<10061>"));
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(s.GetHandle(), INVALID_SOCKET);
  // Compared as a whole, not bit by bit: after the failure no other state bit may be left set.
  EXPECT_EQ(s.GetState(), ZEPSOCK_STATE_RECONNECT);
  EXPECT_STREQ(s.GetHost(), "127.0.0.1");
  // Nothing to send on, nothing to wait for.
  EXPECT_EQ(s.Send("x", 1), -1);
  EXPECT_EQ(s.Wait(10), -1);
  EXPECT_EQ(s.IsSocketAlive(), -1);
}

TEST(HttpSockConnect, NullHostAndUnknownFamily) {
  ZEPHttpSock s(1);
  EXPECT_EQ(s.Connect(nullptr, 80, nullptr, 0), -1);
  setenv("ZEPHttpProtocol", "7", 1);  // no such Windows family
  EXPECT_EQ(s.Connect("127.0.0.1", 80, nullptr, 0), kNotResolved);
  EXPECT_TRUE(s.GetState() & ZEPSOCK_STATE_RECONNECT);
}

TEST(HttpSockConnect, ProtocolSettingSelectsTheFamily) {
  setenv("ZEPHttpProtocol", "23", 1);  // Windows' AF_INET6
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("chunked"));  // IPv4 only
  ZEPHttpSock s(1);
  // 127.0.0.1 has no IPv6 form: the resolver refuses it.
  EXPECT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), nullptr, 0), kNotResolved);
}

TEST(HttpSockConnect, BracketedIPv6Literal) {
  ScriptedPeer peer;
  if (!peer.Start("chunked", "", "::1")) GTEST_SKIP() << "no IPv6 loopback";
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("[::1]", static_cast<uint16_t>(peer.Port()), nullptr, 0), 0);
  EXPECT_STREQ(s.GetHost(), "[::1]");
  std::string header;
  ASSERT_GT(SendAndReadHeader(s, Get(), &header), 0);
  int rc = 0;
  EXPECT_EQ(ReadChunked(s, ZEPSOCK_BODY_CHUNKED, &rc), "Wikipedia");
}

TEST(HttpSockConnect, DescriptorZeroServesAsTheSocket) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("chunked"));
  ::close(0);
  ZEPHttpSock s(1);
  // A new descriptor gets the lowest free number, so with 0 closed the socket becomes 0. The peer
  // was started before that, so that nothing it opens takes the place. Code that reads a handle of
  // 0 as "no connection" would fail here; INVALID_SOCKET is the only value for that.
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), nullptr, 0), 0);
  ASSERT_EQ(s.GetHandle(), 0);
  std::string header;
  ASSERT_GT(SendAndReadHeader(s, Get(), &header), 0);
  int rc = 0;
  EXPECT_EQ(ReadChunked(s, ZEPSOCK_BODY_CHUNKED, &rc), "Wikipedia");
  EXPECT_EQ(s.CloseConnection(), 0);
  EXPECT_EQ(fcntl(0, F_GETFD), -1);  // descriptor 0 was closed, not leaked
}

TEST(HttpSockOptions, TimeOutsAndLengths) {
  ZEPHttpSock s(1);
  int len = 0;
  for (int option : {2, 5, 6}) {
    len = 0;
    // With no buffer the call only reports the size that the option needs.
    EXPECT_EQ(s.GetOptions(option, nullptr, &len), 0);
    EXPECT_EQ(len, 4);
  }
  DWORD v = 1234;
  EXPECT_EQ(s.SetOptions(6, &v, 4), 0);
  v = 567;
  EXPECT_EQ(s.SetOptions(5, &v, 4), 0);
  v = 99;
  EXPECT_EQ(s.SetOptions(2, &v, 4), 0);  // accepted, ignored
  DWORD out = 0;
  len = 4;
  EXPECT_EQ(s.GetOptions(6, &out, &len), 0);
  EXPECT_EQ(out, 1234u);
  // Option 2 reads back the value of option 6: the 99 written to it above changed nothing, and the
  // 1234 set through option 6 comes out.
  EXPECT_EQ(s.GetOptions(2, &out, &len), 0);
  EXPECT_EQ(out, 1234u);
  EXPECT_EQ(s.GetOptions(5, &out, &len), 0);
  EXPECT_EQ(out, 567u);
  struct Bad {
    int option;
    int length;
    bool nullBuffer;
  };
  // One case for each ground of refusal: an unknown option, a length above 4, a length below 4,
  // and no buffer. The length must be exactly 4 when reading a value too.
  for (const Bad& b : {Bad{7, 4, false}, Bad{6, 8, false}, Bad{6, 2, false}, Bad{6, 4, true}})
    EXPECT_EQ(s.SetOptions(b.option, b.nullBuffer ? nullptr : &v, b.length), E_INVALIDARG) << b.option;
  len = 8;
  EXPECT_EQ(s.GetOptions(6, &out, &len), E_INVALIDARG);
  len = 4;
  EXPECT_EQ(s.GetOptions(9, &out, &len), E_INVALIDARG);
  EXPECT_EQ(s.GetOptions(6, &out, nullptr), E_INVALIDARG);
}

TEST(HttpSockTimeouts, StalledBodyEndsWithTheReceiveTimeOut) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("stall"));
  ZEPHttpSock s(1);
  DWORD ms = 300;
  ASSERT_EQ(s.SetOptions(ZEPSOCK_OPTION_RECEIVE_TIMEOUT, &ms, 4), 0);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), nullptr, 0), 0);
  std::string header;
  ASSERT_GT(SendAndReadHeader(s, Get(), &header), 0);
  s.SetBodyType(10);
  char buf[16] = {0};
  int64_t got = 0;
  auto t0 = std::chrono::steady_clock::now();
  // Receive returns the negated socket error and still reports the 5 bytes that came before the
  // stall, so a caller must look at `got` even when the result is negative.
  EXPECT_EQ(s.Receive(buf, 10, &got), -WSAETIMEDOUT);
  // A wide limit for slow machines. It only separates a read that ended through the 300 ms
  // time-out from one that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(got, 5);
  EXPECT_EQ(std::string(buf, 5), "01234");
  // Through GetBody the same failure is the socket-read code.
  int64_t len = 5;
  char* block = static_cast<char*>(std::malloc(6));
  EXPECT_EQ(s.GetBody(0, &len, &block), -12);
  std::free(block);
}

TEST(HttpSockWait, TimeOutDataAndPeerClose) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("wait"));
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), nullptr, 0), 0);
  std::string req = Get();
  ASSERT_EQ(s.Send(req.data(), static_cast<int64_t>(req.size())), static_cast<int>(req.size()));
  EXPECT_EQ(QVpoll(nullptr, 0, s.GetHandle(), 30), 0);
  // This wait and the poll before it take about 80 ms together, and the peer has to stay silent
  // that long. A scenario that answers sooner would turn both results around.
  EXPECT_EQ(s.Wait(50), kTimeoutHr);
  EXPECT_EQ(s.Wait(5000), 0);
  EXPECT_EQ(QVpoll(nullptr, 0, s.GetHandle(), 0), 1);
  char* h = nullptr;
  int64_t hl = 0;
  ASSERT_GT(s.GetResponseHeader(&h, &hl), 0);
  std::free(h);
  // The body arrived in the same read as the header and now lies in the socket's own buffer, where
  // a poll of the descriptor cannot see it. Wait must therefore look at the buffer before it asks
  // the kernel.
  EXPECT_EQ(s.GetBufferedCount(), 2u);
  EXPECT_EQ(s.Wait(0), 0);  // the body is buffered already
  EXPECT_EQ(ReadKnownLength(s, 2), "ok");
  EXPECT_EQ(s.Wait(5000), E_FAIL);  // the peer closed
  EXPECT_EQ(QVpoll(nullptr, 0, -1, 0), 0);
}

TEST(HttpSockSend, LargeSendArrivesWholeInPiecesOf64000) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("echo_digest"));
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), nullptr, 0), 0);
  // 150,000 bytes in all: a 52-byte header and the body.
  std::string body(149948, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
  std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 149948\r\n\r\n" + body;
  ASSERT_EQ(request.size(), 150000u);
  // Set only in the run that this test starts under strace. There the test returns once the
  // transfer is done; otherwise each run would start another.
  const char* helper = getenv("KT7_SEND_TRACE_HELPER");
  ASSERT_EQ(s.Send(request.data(), static_cast<int64_t>(request.size())), static_cast<int>(request.size()));
  char* h = nullptr;
  int64_t hl = 0;
  ASSERT_GT(s.GetResponseHeader(&h, &hl), 0);
  int64_t length = std::atoll(HeaderValue(std::string(h, hl), "Content-Length").c_str());
  std::free(h);
  std::string answer = ReadKnownLength(s, length);
  // The answer begins with the number of body bytes that the peer counted, and only this number is
  // compared.
  EXPECT_EQ(answer.substr(0, 7), "149948 ");
  if (helper) return;  // the run under strace below
  EXPECT_EQ(s.Send("x", 0), 0);

  // The write pattern, seen from outside: this test once more, under strace
  // (without leak detection in that run, which cannot work under ptrace).
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  TempDir dir;
  std::string out = dir.file("strace.txt");
  char exe[4096] = {0};
  // readlink writes no terminator. The array is zeroed and one byte is held back, so the path
  // always ends properly.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string log;
  // The filter must name this very test, so renaming the test means changing this string as well.
  // strace passes on the exit status of the program it ran, so a result other than 0 can also mean
  // that the inner run failed.
  int rc = kt7test::Shell(
      "KT7_SEND_TRACE_HELPER=1 ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -qq -e trace=sendto -o " + out + " " +
          std::string(exe) + " --gtest_filter=HttpSockSend.LargeSendArrivesWholeInPiecesOf64000",
      &log);
  if (rc != 0 && log.find("PTRACE") != std::string::npos) GTEST_SKIP() << "tracing not permitted";
  ASSERT_EQ(rc, 0) << log;
  std::string text = kt7test::ReadFile(out);
  // 150000 bytes split into 64000 + 64000 + 22000. The text also holds the return value, so what
  // is found is a call that sent its whole piece at once.
  EXPECT_NE(text.find(", 64000, MSG_NOSIGNAL, NULL, 0) = 64000"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find(", 22000, MSG_NOSIGNAL, NULL, 0) = 22000"), std::string::npos) << text.substr(0, 2000);
}

// --- framing against the scripted peer ----------------------------------------

class Framing : public ::testing::Test {
 protected:
  // Returns nothing because the ASSERT macros need a void function. After it, the header has been
  // read and the body has not, and the test still has to set the body type.
  void Open(const std::string& scenario) {
    ASSERT_TRUE(peer_.Start(scenario));
    ASSERT_EQ(sock_.Connect("127.0.0.1", static_cast<uint16_t>(peer_.Port()), nullptr, 0), 0);
    ASSERT_GT(SendAndReadHeader(sock_, Get(), &header_), 0);
  }
  // The second answer of the connection is the plain "ok".
  void ExpectCleanSecondAnswer() {
    // May be called only once the first body has been read to its end. A byte left over from it,
    // such as a line end after the last chunk, would stand before the status line, and comparing
    // the whole header text would show it.
    std::string header;
    ASSERT_GT(SendAndReadHeader(sock_, Get(), &header), 0);
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(ReadKnownLength(sock_, 2), "ok");
  }
  // Declared before the socket and so destroyed after it: the client closes its end while the
  // server process is still there.
  ScriptedPeer peer_;
  ZEPHttpSock sock_{1};
  std::string header_;
};

TEST_F(Framing, ChunksWithLargeCapacityThenNothing) {
  Open("chunked");
  char* block = static_cast<char*>(std::malloc(65537));
  sock_.SetBodyType(-1);
  int64_t len = 65536;
  // Without the one-piece flag a call goes on to the next chunk while there is room, so the chunks
  // of 4 and 5 bytes come together as 9.
  EXPECT_EQ(sock_.AnalyseChunks(&block, &len, ZEPSOCK_BODY_CHUNKED), 0);
  EXPECT_EQ(std::string(block, static_cast<size_t>(len)), "Wikipedia");
  EXPECT_TRUE(sock_.IsTheEndReached());
  len = 65536;
  // Asking again after the end gives 0 bytes and leaves the connection as it was, ready for the
  // second answer.
  EXPECT_EQ(sock_.AnalyseChunks(&block, &len, ZEPSOCK_BODY_CHUNKED), 0);
  EXPECT_EQ(len, 0);
  std::free(block);
  ExpectCleanSecondAnswer();
}

TEST_F(Framing, OnePiecePerCall) {
  Open("chunked");
  int rc = 0;
  std::vector<int64_t> pieces;
  EXPECT_EQ(ReadChunked(sock_, ZEPSOCK_BODY_CHUNKED | ZEPSOCK_BODY_ONE_PIECE, &rc, 10, 65536, &pieces), "Wikipedia");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(pieces, (std::vector<int64_t>{4, 5, 0}));
}

TEST_F(Framing, SmallCapacitySplitsChunks) {
  Open("chunked");
  int rc = 0;
  std::vector<int64_t> pieces;
  EXPECT_EQ(ReadChunked(sock_, ZEPSOCK_BODY_CHUNKED, &rc, 20, 3, &pieces), "Wikipedia");
  EXPECT_EQ(rc, 0);
  // The room and not the chunk limits decides here: the chunks "Wiki" and "pedia" come out as
  // "Wik", "ipe" and "dia". The second piece takes the last byte of one chunk and the first two of
  // the next.
  EXPECT_EQ(pieces, (std::vector<int64_t>{3, 3, 3, 0}));
  ExpectCleanSecondAnswer();
}

TEST_F(Framing, FinalCrlfArrivingLaterIsConsumed) {
  Open("late_crlf");
  int rc = 0;
  EXPECT_EQ(ReadChunked(sock_, ZEPSOCK_BODY_CHUNKED, &rc), "Wikipedia");
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(sock_.IsTheEndReached());
  // The line end that closes the body must be taken even if it arrives after the last chunk's own
  // line. Otherwise it would be read as the start of the next answer.
  EXPECT_EQ(sock_.GetBufferedCount(), 0u);
  ExpectCleanSecondAnswer();
}

TEST_F(Framing, ChunkCrlfSplitAcrossReads) {
  Open("late_chunk_crlf");
  int rc = 0;
  EXPECT_EQ(ReadChunked(sock_, ZEPSOCK_BODY_CHUNKED, &rc), "Wikipedia");
  EXPECT_EQ(rc, 0);
  ExpectCleanSecondAnswer();
}

TEST_F(Framing, ByteByByteAnswerWithExtension) {
  Open("bytewise");
  int rc = 0;
  EXPECT_EQ(ReadChunked(sock_, ZEPSOCK_BODY_CHUNKED, &rc), "abcdefghijklmnopqrstuvwxyzWikipedia");
  EXPECT_EQ(rc, 0);
  ExpectCleanSecondAnswer();
}

TEST_F(Framing, ChunkExtensionIsIgnored) {
  Open("ext");
  int rc = 0;
  std::vector<int64_t> pieces;
  EXPECT_EQ(ReadChunked(sock_, ZEPSOCK_BODY_CHUNKED | ZEPSOCK_BODY_ONE_PIECE, &rc, 10, 65536, &pieces),
            "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(pieces.front(), 26);
}

TEST_F(Framing, BadChunksFail) {
  // The codes are those of AnalyseChunks itself. If no failure is reported, ReadChunked leaves the
  // result at 0, which matches none of them, so a bad answer that is accepted fails the test as
  // well.
  struct Case {
    const char* scenario;
    int code;
  };
  // Each case on a connection of its own.
  for (const Case& c : {Case{"badsize", -7}, Case{"overflow", -7}, Case{"nocrlf", -4}, Case{"longline", -12},
                        Case{"early_close_chunked", -4}}) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(c.scenario));
    ZEPHttpSock s(1);
    ASSERT_EQ(s.Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), nullptr, 0), 0);
    std::string header;
    ASSERT_GT(SendAndReadHeader(s, Get(), &header), 0) << c.scenario;
    int rc = 0;
    ReadChunked(s, ZEPSOCK_BODY_CHUNKED, &rc, 10);
    EXPECT_EQ(rc, c.code) << c.scenario;
  }
}

TEST_F(Framing, EarlyCloseInsideAChunkFailsThroughGetBody) {
  Open("early_close_chunked");
  sock_.SetBodyType(-1);
  char* block = static_cast<char*>(std::malloc(65537));
  int64_t len = 65536;
  // AnalyseChunks gives -4 for the same scenario in BadChunksFail, while GetBody reports its
  // socket-read code -12. Callers of GetBody cannot tell a broken chunk from a failed read by this
  // value.
  EXPECT_EQ(sock_.GetBody(ZEPSOCK_BODY_CHUNKED, &len, &block), -12);
  std::free(block);
}

TEST_F(Framing, HeaderEndAndFirstBodyBytesInOneRead) {
  Open("split");
  EXPECT_EQ(header_, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  // Body bytes that arrive in the same read as the header stay in the buffer and count as received
  // at once, before any body type is set. The full read then takes these 4 and fetches only the
  // other 6.
  EXPECT_EQ(sock_.GetBufferedCount(), 4u);
  EXPECT_EQ(sock_.GetBodyReceived(), 4);
  EXPECT_EQ(ReadKnownLength(sock_, 10), "0123456789");
}

TEST_F(Framing, NulByteInAHeaderDoesNotHideItsEnd) {
  Open("nul_header");
  // The text holds a zero byte, so its length must be given or the string would stop at "a". It is
  // 17 for the status line, 12 for X-Bin, 19 for Content-Length and 2 for the empty line, 50 in
  // all.
  std::string expected("HTTP/1.1 200 OK\r\nX-Bin: a\0b\r\nContent-Length: 3\r\n\r\n", 50);
  EXPECT_EQ(header_, expected);
  EXPECT_EQ(ReadKnownLength(sock_, 3), "abc");
}

TEST_F(Framing, BareLineFeedHeader) {
  Open("lf_only");
  EXPECT_EQ(header_, "HTTP/1.1 200 OK\nContent-Length: 2\n\n");
  EXPECT_EQ(ReadKnownLength(sock_, 2), "ok");
}

TEST_F(Framing, HeaderLargerThanTheReceiveBuffer) {
  Open("large_header");
  // Such a header cannot be found in one filling of the buffer, so it has to be gathered over
  // several reads, and its end must still be recognised with the body bytes left for later.
  EXPECT_GT(header_.size(), static_cast<size_t>(ZEPSOCK_BUFFER_SIZE));
  EXPECT_EQ(HeaderValue(header_, "Content-Length"), "3");
  EXPECT_EQ(header_.substr(header_.size() - 4), "\r\n\r\n");
  EXPECT_EQ(ReadKnownLength(sock_, 3), "xyz");
}

TEST_F(Framing, ContentLengthZeroIsCompleteAtOnce) {
  Open("zero_length");
  sock_.SetBodyType(0);
  EXPECT_TRUE(sock_.IsTheEndReached());
  char* block = static_cast<char*>(std::malloc(65536));
  int64_t len = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sock_.GetBody(0, &len, &block), 0);  // no read: the peer keeps the connection open
  // A read would block for good (no receive time-out is set).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(len, 0);
  std::free(block);
  ExpectCleanSecondAnswer();
}

TEST_F(Framing, BodyUntilTheConnectionCloses) {
  Open("until_close");
  sock_.SetBodyType(-2);
  char* block = static_cast<char*>(std::malloc(65536));
  // A length of 0 here means that no size is asked for: GetBody reads until the close and makes
  // the block larger as needed. The block starts at 65536 bytes and ends up holding 200000, so it
  // must come from malloc, and the pointer may have changed by the time it is freed.
  int64_t len = 0;
  EXPECT_EQ(sock_.GetBody(0, &len, &block), 0);
  ASSERT_EQ(len, 200000);
  std::string expected(200000, '\0');
  // The peer must build its body by the same formula. The pattern repeats every 251 bytes, which
  // fits no power-of-two block size, so a block put in the wrong place shows.
  for (int i = 0; i < 200000; ++i) expected[static_cast<size_t>(i)] = static_cast<char>((i * 7 + 3) % 251);
  EXPECT_EQ(std::string(block, 200000), expected);
  EXPECT_TRUE(sock_.IsTheEndReached());
  // Here the close is the end of the body, so success also leaves no connection behind, and a new
  // Connect is needed before the next request.
  EXPECT_EQ(sock_.GetHandle(), INVALID_SOCKET);
  EXPECT_TRUE(sock_.GetState() & ZEPSOCK_STATE_RECONNECT);
  std::free(block);
}

TEST_F(Framing, KnownLengthCutShortByThePeer) {
  Open("early_close_length");
  // Unlike a chunked body, one with a length that breaks off is no failure for GetBody: the helper
  // returns text only for a result of 0 or more, and here it returns 10 of the 100 bytes.
  std::string body = ReadKnownLength(sock_, 100);
  EXPECT_EQ(body, "0123456789");  // the caller sees the shortfall in the length
  EXPECT_TRUE(sock_.IsTheEndReached());
}

// A body read ahead into several blocks at once: the bytes buffered with
// the header come first, each read fills the blocks in turn, nothing past
// the announced end is taken (the next answer, sent in the same write,
// stays for its own read), and the end reads as 0.
TEST_F(Framing, BodyReadAheadIntoSeveralBlocksStopsAtTheAnnouncedEnd) {
  Open("length_then_ok");
  sock_.SetBodyType(200000);
  EXPECT_TRUE(sock_.ReadsBodyAhead());
  std::vector<std::vector<char>> storage(4, std::vector<char>(32768));
  std::string body;
  int reads = 0;
  for (;;) {
    char* blocks[4];
    int64_t rooms[4];
    // An uneven first room, as the worker's partly filled block has.
    for (int i = 0; i < 4; ++i) {
      blocks[i] = storage[static_cast<size_t>(i)].data();
      rooms[i] = i == 0 ? 1000 : 32768;
    }
    // Preset to a value that no read gives, so that the 0 expected at the end must have been
    // written by the call.
    int64_t got = -1;
    // A positive result means that bytes came, 0 that the announced end has been reached, and a
    // negative one that the read failed.
    int rc = sock_.ReceiveBodyAhead(blocks, rooms, 4, &got);
    ASSERT_GE(rc, 0);
    if (rc == 0) {
      EXPECT_EQ(got, 0);
      break;
    }
    ASSERT_GT(got, 0);
    // All four rooms together are 1000 + 3 * 32768 = 99304 bytes, so the 200000 bytes need at
    // least three reads.
    ASSERT_LE(got, 1000 + 3 * 32768);
    ++reads;
    int64_t left = got;
    for (int i = 0; i < 4 && left > 0; ++i) {
      // `got` is the sum over all blocks, and each block is full before the next one is used. Of
      // 40000 bytes, 1000 lie in the first block, 32768 in the second and 6232 in the third.
      const int64_t n = std::min(left, rooms[i]);
      body.append(blocks[i], static_cast<size_t>(n));
      left -= n;
    }
    ASSERT_LT(reads, 10000);
  }
  std::string expected(200000, '\0');
  for (int i = 0; i < 200000; ++i) expected[static_cast<size_t>(i)] = static_cast<char>((i * 7 + 3) % 251);
  EXPECT_TRUE(body == expected) << body.size();
  EXPECT_TRUE(sock_.IsTheEndReached());
  // An end found by length leaves the connection open, unlike a body that runs until the close, so
  // the second answer can follow.
  EXPECT_NE(sock_.GetHandle(), INVALID_SOCKET);
  ExpectCleanSecondAnswer();
}

TEST(FramingArgs, ReadAheadArguments) {
  ZEPHttpSock s(1);
  char block[16];
  char* blocks[1] = {block};
  int64_t rooms[1] = {16};
  // Starts at 5 so that the later checks for 0 show that even a refused call sets the count,
  // provided there is one to set.
  int64_t got = 5;
  EXPECT_EQ(s.ReceiveBodyAhead(blocks, rooms, 1, nullptr), -1);
  EXPECT_EQ(s.ReceiveBodyAhead(nullptr, rooms, 1, &got), -1);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(s.ReceiveBodyAhead(blocks, nullptr, 1, &got), -1);
  EXPECT_EQ(s.ReceiveBodyAhead(blocks, rooms, 0, &got), -1);
  // Nothing announced and no connection: a failed read.
  s.SetBodyType(10);
  EXPECT_LT(s.ReceiveBodyAhead(blocks, rooms, 1, &got), 0);
  EXPECT_EQ(got, 0);
  // An announced length of 0 is the end at once.
  s.SetBodyType(0);
  EXPECT_EQ(s.ReceiveBodyAhead(blocks, rooms, 1, &got), 0);
}

TEST_F(Framing, ChunkedWinsOverContentLength) {
  Open("cl_chunked");
  EXPECT_EQ(HeaderValue(header_, "Content-Length"), "5");
  int rc = 0;
  // The caller makes the choice: ReadChunked sets the body type -1 and the announced length goes
  // unused. Reading by that length would stop after 5 bytes, inside the chunk framing.
  EXPECT_EQ(ReadChunked(sock_, ZEPSOCK_BODY_CHUNKED, &rc), "Wikipedia");
  EXPECT_EQ(rc, 0);
  ExpectCleanSecondAnswer();
}

TEST(FramingArgs, MissingArgumentsAndBlocks) {
  ZEPHttpSock s(1);
  int64_t len = 10;
  char* none = nullptr;
  EXPECT_EQ(s.AnalyseChunks(nullptr, &len, 1), -1);
  EXPECT_EQ(s.AnalyseChunks(&none, &len, 1), -1);
  EXPECT_EQ(s.GetBody(0, nullptr, &none), -1);
  // A missing block counts as a failed allocation here, whereas AnalyseChunks treats it as a bad
  // argument and returns -1.
  EXPECT_EQ(s.GetBody(0, &len, &none), E_OUTOFMEMORY);
  len = 0;
  EXPECT_EQ(s.KeepReading(&none, &len), E_OUTOFMEMORY);
  EXPECT_EQ(s.GetResponseHeader(nullptr, &len), -1);
  EXPECT_EQ(s.ReceiveHeader(nullptr, &len), E_FAIL);
  // Without a connection there is no header to read.
  char* h = reinterpret_cast<char*>(1);
  // `h` starts as a pointer that is not null, so the null checked next must come from the call.
  // Callers free the pointer after a failure too, and so depend on this.
  EXPECT_EQ(s.GetResponseHeader(&h, &len), -12);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(len, 0);
}

TEST(FramingDump, ShortAndLongDumps) {
  // Being derived from the socket, it can hand the tracing members on to the test. The id 42 is
  // what appears, padded to eight digits, at the start of every line.
  struct Probe : ZEPHttpSock {
    Probe() : ZEPHttpSock(42) {}
    void Dump(const char* d, int64_t n, int mode) { Trace(d, n, mode, m_trace); }
    int Fail(const char* d, int64_t n) { return ReturnHRDumpData(m_trace, "Scope", "Step", -4, d, n); }
  } p;
  QVNSysTraceCapture cap("HTTP");
  p.Dump("a\r", 2, 0);
  EXPECT_TRUE(cap.Contains("[00000042]\tZEPBaseSock::Trace (RECEIVE : 2 octets)"));
  EXPECT_TRUE(cap.Contains("[00000042]a"));
  EXPECT_TRUE(cap.Contains("[00000042][0d]"));
  cap.Clear();
  // The last byte differs from the others, so the line with 'y' shows that a long dump prints its
  // end as well as its beginning, with "...." for what it leaves out.
  std::string big(150, 'x');
  big[149] = 'y';
  p.Dump(big.data(), 150, 0);
  EXPECT_TRUE(cap.Contains("[00000042]\tZEPBaseSock::Trace ...."));
  EXPECT_EQ(CountLines(cap, "[00000042]x"), 49);
  EXPECT_TRUE(cap.Contains("[00000042]y"));
  cap.Clear();
  std::string text(600, 't');
  // This mode writes text in pieces of up to 512 characters: 600 gives one of 512 and one of 88.
  p.Dump(text.data(), 600, 1);
  EXPECT_TRUE(cap.Contains("[00000042]\tZEPBaseSock::Trace (RECEIVE: 600)"));
  EXPECT_TRUE(cap.Contains("[00000042]" + std::string(512, 't')));
  EXPECT_TRUE(cap.Contains("[00000042]\tZEPBaseSock::Trace (" + std::string(88, 't') + ")"));
  cap.Clear();
  // The error code passed in is returned unchanged, so a caller can trace and return in one
  // statement. The trace shows it as an unsigned number, -4 as 0xfffffffc.
  EXPECT_EQ(p.Fail("zz", 2), -4);
  EXPECT_TRUE(cap.Contains("[00000042]\tScope (Step Error 0xfffffffc)"));
}

// --- the CONNECT tunnel --------------------------------------------------------

TEST(HttpSockTunnel, ExactRequestTextAndEstablishedTunnel) {
  TempDir dir;
  std::string log = dir.file("requests.txt");
  ScriptedPeer proxy;
  ASSERT_TRUE(proxy.Start("proxy_ok", log));
  ZEPHttpSock s(1);
  // With a proxy given, the connection goes to the proxy's address, and the origin's name is only
  // kept for GetHost. GetPort, however, gives the proxy's port. The tunnel itself is a second
  // step, made by ConnectHTTP on the open connection.
  ASSERT_EQ(s.Connect("origin.example", 443, "127.0.0.1", static_cast<uint16_t>(proxy.Port())), 0);
  EXPECT_STREQ(s.GetHost(), "origin.example");
  EXPECT_EQ(s.GetPort(), proxy.Port());
  ASSERT_EQ(s.ConnectHTTP("origin.example", 443, "127.0.0.1", static_cast<uint16_t>(proxy.Port())), 0);
  EXPECT_EQ(kt7test::ReadFile(log),
            "CONNECT origin.example:443 HTTP/1.0\r\nUser-Agent: HTTP-QV-Proxy\r\nProxy-Connection: "
            "Keep-Alive\r\nContent-Length: 0\r\nHost: origin.example\r\nPragma: no-cache\r\n\r\n");
  // From here on the socket talks to the origin. The proxy's own answer must have been read
  // completely, or its remains would be taken for this header.
  std::string header;
  ASSERT_GT(SendAndReadHeader(s, Get(), &header), 0);
  EXPECT_EQ(ReadKnownLength(s, 2), "ok");
}

TEST(HttpSockTunnel, RefusedTunnelFails) {
  for (const char* scenario : {"proxy_403", "proxy_close", "proxy_garbage"}) {
    ScriptedPeer proxy;
    ASSERT_TRUE(proxy.Start(scenario));
    QVNSysTraceCapture cap("HTTP");
    ZEPHttpSock s(1);
    ASSERT_EQ(s.Connect("origin.example", 443, "127.0.0.1", static_cast<uint16_t>(proxy.Port())), 0);
    EXPECT_EQ(s.ConnectHTTP("origin.example", 443, "127.0.0.1", static_cast<uint16_t>(proxy.Port())), kCannotConnect)
        << scenario;
    // A refused tunnel also closes the connection to the proxy, so another attempt has to begin
    // with Connect, not with ConnectHTTP.
    EXPECT_EQ(s.GetHandle(), INVALID_SOCKET) << scenario;
    EXPECT_TRUE(s.GetState() & ZEPSOCK_STATE_RECONNECT);
    if (std::string(scenario) == "proxy_403") {
      EXPECT_TRUE(AnyLineContains(cap, "Proxy answer status 403"));
    }
  }
}

TEST(HttpSockTunnel, HostWithLineBreakIsRefused) {
  ScriptedPeer proxy;
  ASSERT_TRUE(proxy.Start("proxy_ok"));
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("a", 443, "127.0.0.1", static_cast<uint16_t>(proxy.Port())), 0);
  // The host becomes part of the request line and of the Host header, where a space or a line
  // break would change the structure of the request. Such names are refused with E_INVALIDARG, a
  // missing one with -1.
  EXPECT_EQ(s.ConnectHTTP("a.example:443 HTTP/1.0\r\nX-Injected: 1\r\n", 443, "127.0.0.1", 0), E_INVALIDARG);
  EXPECT_EQ(s.ConnectHTTP("a b", 443, "127.0.0.1", 0), E_INVALIDARG);
  EXPECT_EQ(s.ConnectHTTP(nullptr, 443, "127.0.0.1", 0), -1);
}

class TinyproxyTunnel : public ::testing::Test {
 protected:
  // Only the origin is started here. Each test starts the proxy itself, because one of them needs
  // it to ask for credentials.
  void SetUp() override {
    nginx_.Put("hello.txt", "hello from nginx\n");
    ASSERT_TRUE(nginx_.Start("")) << nginx_.log();
  }
  Nginx nginx_;
  TinyProxy proxy_;
};

TEST_F(TinyproxyTunnel, ConnectThroughTinyproxyReachesNginx) {
  ASSERT_TRUE(proxy_.Start()) << proxy_.log();
  ZEPHttpSock s(1);
  uint16_t origin = static_cast<uint16_t>(nginx_.port());
  ASSERT_EQ(s.Connect("127.0.0.1", origin, "127.0.0.1", static_cast<uint16_t>(proxy_.port())), 0);
  ASSERT_EQ(s.ConnectHTTP("127.0.0.1", origin, "127.0.0.1", static_cast<uint16_t>(proxy_.port())), 0) << proxy_.log();
  // The second round shows that the tunnel outlasts one answer and carries keep-alive requests
  // like a direct connection.
  for (int i = 0; i < 2; ++i) {
    std::string header;
    ASSERT_GT(SendAndReadHeader(s, Get("/hello.txt"), &header), 0);
    EXPECT_EQ(header.rfind("HTTP/1.1 200", 0), 0u) << header;
    EXPECT_EQ(ReadKnownLength(s, 17), "hello from nginx\n");
  }
}

TEST_F(TinyproxyTunnel, ProxyAsksForCredentials) {
  ASSERT_TRUE(proxy_.Start("user", "secret")) << proxy_.log();
  QVNSysTraceCapture cap("HTTP");
  ZEPHttpSock s(1);
  uint16_t origin = static_cast<uint16_t>(nginx_.port());
  ASSERT_EQ(s.Connect("127.0.0.1", origin, "127.0.0.1", static_cast<uint16_t>(proxy_.port())), 0);
  EXPECT_EQ(s.ConnectHTTP("127.0.0.1", origin, "127.0.0.1", static_cast<uint16_t>(proxy_.port())), kCannotConnect);
  EXPECT_TRUE(AnyLineContains(cap, "Proxy answer status 407"));
  EXPECT_EQ(s.GetHandle(), INVALID_SOCKET);
}

}  // namespace

// TakeWaitingBytes against a peer of the test's own that sends the header
// first and each later step only when told, so that what waits on the
// connection when the socket looks is known.
namespace {

// Serves one client and does nothing by itself: each step is a call from the test. Port() stays 0
// if the listening socket could not be set up, so tests check it before connecting.
class StepPeer {
 public:
  StepPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port in the address is 0, so the kernel picks a free one and getsockname tells which. No
    // other process can take it in between, since it is bound from the start.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 1) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~StepPeer() {
    if (conn_ >= 0) ::close(conn_);
    if (listen_ >= 0) ::close(listen_);
  }
  uint16_t Port() const { return port_; }
  // Accepts the client and reads its request (up to the empty line).
  bool AcceptRequest() {
    // The kernel completes a client's connection while it still waits in the listen queue. One
    // thread can therefore connect, send its request and only then call this.
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
    std::string got;
    // Read one byte at a time so that nothing after the empty line is taken from the connection.
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(conn_, &c, 1, 0) == 1) got += c;
    return got.find("\r\n\r\n") != std::string::npos;
  }
  // True only if the whole text went out. MSG_NOSIGNAL turns writing to a closed connection into a
  // failed call, where a signal would otherwise end the test program.
  bool Send(const std::string& s) { return ::send(conn_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }
  void Close() {
    ::close(conn_);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another descriptor.
    conn_ = -1;
  }

 private:
  int listen_ = -1, conn_ = -1;
  uint16_t port_ = 0;
};

// Bytes that the client's end holds unread.
int Unread(ZEPHttpSock& s) {
  // Counts what the kernel holds, not what the socket has already moved into its own buffer. Where
  // a header read may have taken body bytes along, the tests add GetBufferedCount to it.
  int n = 0;
  return ::ioctl(s.GetHandle(), FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

TEST(HttpSockWaitingBytes, TakesWhatWaitsAndNeverWaits) {
  struct Case {
    const char* name;
    std::string sentLater;  // after the header, before the look
    bool closeAfter;        // the peer closes after sending it
    bool whole;             // TakeWaitingBytes answers true
    int64_t bufferedAfter;  // body bytes buffered after the look
  } cases[] = {
      {"nothing yet", "", false, false, 0},
      {"the whole body", "0123456789", false, true, 10},
      {"half the body", "01234", false, false, 5},
      {"the body then the close", "0123456789", true, true, 10},
      {"the close alone", "", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepPeer peer;
    ASSERT_NE(peer.Port(), 0);
    ZEPHttpSock s(1);
    ASSERT_EQ(s.Connect("127.0.0.1", peer.Port(), nullptr, 0), 0);
    std::string req = Get();
    ASSERT_EQ(s.Send(req.data(), static_cast<int64_t>(req.size())), static_cast<int>(req.size()));
    ASSERT_TRUE(peer.AcceptRequest());
    ASSERT_TRUE(peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"));
    char* h = nullptr;
    int64_t hl = 0;
    ASSERT_GT(s.GetResponseHeader(&h, &hl), 0);
    std::free(h);
    s.SetBodyType(10);
    ASSERT_EQ(s.GetBufferedCount(), 0u);
    if (!c.sentLater.empty()) {
      ASSERT_TRUE(peer.Send(c.sentLater));
      // Bytes sent on loopback are not readable at the same instant. TakeWaitingBytes does not
      // wait, so its answer is fixed only once all of them have arrived.
      ASSERT_TRUE(kt7test::WaitUntil([&] { return Unread(s) == static_cast<int>(c.sentLater.size()); }, "bytes"));
    }
    if (c.closeAfter) {
      peer.Close();
      ASSERT_TRUE(kt7test::WaitUntil([&] { return kt7test::PeerHungUp(s.GetHandle()); }, "the close"));
    }
    // Never waits: with nothing there it answers at once.
    EXPECT_EQ(s.TakeWaitingBytes(10), c.whole);
    EXPECT_EQ(static_cast<int64_t>(s.GetBufferedCount()), c.bufferedAfter);
    // Bytes taken ahead count as received although no caller has them yet; the later read must
    // deliver them from the buffer without counting on the network for them.
    EXPECT_EQ(s.GetBodyReceived(), c.bufferedAfter);
    // The socket stays usable: the rest comes through the ordinary reads,
    // and a close is found by them.
    if (!c.closeAfter && !c.whole) {
      // Sends exactly what is still missing: after "01234" the part from position 5, "56789", and
      // after nothing the whole ten bytes.
      ASSERT_TRUE(peer.Send(std::string("0123456789").substr(c.sentLater.size())));
    }
    int rc = 0;
    std::string body = ReadKnownLength(s, 10, &rc);
    if (c.closeAfter && !c.whole) {
      EXPECT_NE(body, "0123456789");
    } else {
      EXPECT_EQ(body, "0123456789");
      EXPECT_GE(rc, 0);
    }
  }
}

TEST(HttpSockWaitingBytes, StopsAtTheReceiveBuffer) {
  StepPeer peer;
  ASSERT_NE(peer.Port(), 0);
  ZEPHttpSock s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", peer.Port(), nullptr, 0), 0);
  std::string req = Get();
  ASSERT_EQ(s.Send(req.data(), static_cast<int64_t>(req.size())), static_cast<int>(req.size()));
  ASSERT_TRUE(peer.AcceptRequest());
  const std::string body(100000, 'b');
  ASSERT_TRUE(peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"));
  char* h = nullptr;
  int64_t hl = 0;
  ASSERT_GT(s.GetResponseHeader(&h, &hl), 0);
  std::free(h);
  s.SetBodyType(100000);
  // Sent from a thread of its own, because a send of this size may block until the client reads,
  // which it does only further down.
  std::thread sender([&] { peer.Send(body); });
  // Adds both places where body bytes can lie, because the header read may already have brought
  // some into the buffer.
  ASSERT_TRUE(kt7test::WaitUntil([&] { return Unread(s) + static_cast<int>(s.GetBufferedCount()) >= ZEPSOCK_BUFFER_SIZE; },
                                 "a buffer's worth of bytes"));
  // More than the receive buffer is asked: it fills, and no more is read.
  EXPECT_FALSE(s.TakeWaitingBytes(100000));
  EXPECT_EQ(s.GetBufferedCount(), static_cast<uint32_t>(ZEPSOCK_BUFFER_SIZE));
  EXPECT_EQ(ReadKnownLength(s, 100000), body);
  // The join must come after the body has been read: the sender may still be waiting for room that
  // only this read makes.
  sender.join();
}

namespace {

// Whether the thread `tid` of this process sleeps (in the kernel, as a
// poll does).
bool ThreadSleeps(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return false;
  char line[512] = {0};
  bool sleeps = false;
  if (fgets(line, sizeof line, f)) {
    // The line has the form "id (name) state ...", and the name may itself contain spaces and
    // brackets. The last closing bracket is the sure end of it, and the state letter stands two
    // characters further on.
    const char* end = strrchr(line, ')');
    sleeps = end && end[1] == ' ' && end[2] == 'S';
  }
  fclose(f);
  return sleeps;
}

}  // namespace

// WaitForWaitingBytes: half of a 10-byte body is there when it looks; what
// the peer does next decides the answer. The peer acts once the waiting
// thread sleeps, so that the wait itself is what finds the rest (or the
// close); should it act earlier, the answers are the same.
TEST(HttpSockWaitingBytes, WaitsForTheRestOfASmallBody) {
  enum Then { kSendRest, kClose, kNothing, kNothingWithReceiveTimeout };
  struct Case {
    const char* name;
    Then then;
    int waitMs;
    bool whole;
  } cases[] = {
      // A wait that ran out would make these fail only after a minute:
      // each must end when the rest, or the close, comes.
      {"the rest comes", kSendRest, 60000, true},
      {"the peer closes", kClose, 60000, false},
      {"nothing comes in time", kNothing, 20, false},
      {"the receive time-out is shorter", kNothingWithReceiveTimeout, 60000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepPeer peer;
    ASSERT_NE(peer.Port(), 0);
    ZEPHttpSock s(1);
    ASSERT_EQ(s.Connect("127.0.0.1", peer.Port(), nullptr, 0), 0);
    if (c.then == kNothingWithReceiveTimeout) {
      // Far shorter than the 60000 ms given to the call, so a quick answer shows that the receive
      // time-out limits this wait too.
      DWORD ms = 20;
      ASSERT_EQ(s.SetOptions(ZEPSOCK_OPTION_RECEIVE_TIMEOUT, &ms, 4), 0);
    }
    std::string req = Get();
    ASSERT_EQ(s.Send(req.data(), static_cast<int64_t>(req.size())), static_cast<int>(req.size()));
    ASSERT_TRUE(peer.AcceptRequest());
    ASSERT_TRUE(peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234"));
    char* h = nullptr;
    int64_t hl = 0;
    ASSERT_GT(s.GetResponseHeader(&h, &hl), 0);
    std::free(h);
    s.SetBodyType(10);
    // Header and half body go out in one send, so the 5 bytes may be in the buffer, still in the
    // kernel, or divided between the two. Only the sum is certain.
    ASSERT_TRUE(kt7test::WaitUntil([&] { return Unread(s) + static_cast<int>(s.GetBufferedCount()) == 5; },
                                   "the first half"));
    // Zero means that the waiting thread has not announced itself yet. It is atomic because one
    // thread writes it while the other polls it.
    std::atomic<pid_t> waiter{0};
    std::thread peerThread([&] {
      if (c.then != kSendRest && c.then != kClose) return;
      kt7test::WaitUntil([&] { return waiter.load() != 0 && ThreadSleeps(waiter.load()); }, "the wait");
      if (c.then == kSendRest)
        peer.Send("56789");
      else
        peer.Close();
    });
    // /proc lists threads by the kernel's id, which is what this call gives. It is stored last,
    // right before the wait, so that the peer looks for the sleep in the wait and not in an
    // earlier step.
    waiter = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_EQ(s.WaitForWaitingBytes(10, c.waitMs), c.whole);
    peerThread.join();
    // A false answer does not throw away what is there: the 5 bytes are in the buffer afterwards,
    // whether the wait ran out or the peer closed.
    EXPECT_EQ(static_cast<int64_t>(s.GetBufferedCount()), c.whole ? 10 : 5);
    // Nothing is lost either way: the ordinary reads give the rest, and
    // find the close.
    if (c.then == kNothing || c.then == kNothingWithReceiveTimeout) {
      // Takes the short time-out off again, so that the last read waits for the second half
      // however long it takes to arrive.
      DWORD none = 0;
      ASSERT_EQ(s.SetOptions(ZEPSOCK_OPTION_RECEIVE_TIMEOUT, &none, 4), 0);
      ASSERT_TRUE(peer.Send("56789"));
    }
    int rc = 0;
    std::string body = ReadKnownLength(s, 10, &rc);
    if (c.then == kClose) {
      EXPECT_NE(body, "0123456789");
    } else {
      EXPECT_EQ(body, "0123456789");
      EXPECT_GE(rc, 0);
    }
  }
}

// The liveness probe tells whether its look found nothing at all to read:
// only then may a caller take it as the answer to HasUnaskedBytes as well.
TEST(HttpSockProbe, QuietOnlyWhenTheLookFoundNothingToRead) {
  StepPeer peer;
  ASSERT_NE(peer.Port(), 0);
  ZEPHttpSock s(1);
  // Without any probe made yet, the answer is no: quiet has to be the finding of a look, never a
  // default.
  EXPECT_FALSE(s.QuietAtLastProbe());
  ASSERT_EQ(s.Connect("127.0.0.1", peer.Port(), nullptr, 0), 0);
  std::string req = Get();
  ASSERT_EQ(s.Send(req.data(), static_cast<int64_t>(req.size())), static_cast<int>(req.size()));
  ASSERT_TRUE(peer.AcceptRequest());
  // An idle connection: alive and quiet, and nothing unasked.
  EXPECT_EQ(s.IsSocketAlive(), 0);
  EXPECT_TRUE(s.QuietAtLastProbe());
  EXPECT_FALSE(s.HasUnaskedBytes());
  // Bytes nobody asked for: alive, not quiet, and they are found.
  ASSERT_TRUE(peer.Send("x"));
  ASSERT_TRUE(kt7test::WaitUntil([&] { return Unread(s) == 1; }, "the unasked byte"));
  EXPECT_EQ(s.IsSocketAlive(), 0);
  EXPECT_FALSE(s.QuietAtLastProbe());
  EXPECT_TRUE(s.HasUnaskedBytes());
  // The peer's close: the probe fails and is not quiet either.
  peer.Close();
  ASSERT_TRUE(kt7test::WaitUntil([&] { return kt7test::PeerHungUp(s.GetHandle()); }, "the close"));
  // The unasked byte has to be read first. While it waits, the probe finds something to read and
  // calls the connection alive, as it did above; only with the queue empty does the close show.
  char sink[8];
  int64_t got = 0;
  s.Receive(sink, 1, &got);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(s.IsSocketAlive(), E_FAIL);
  EXPECT_FALSE(s.QuietAtLastProbe());
}
