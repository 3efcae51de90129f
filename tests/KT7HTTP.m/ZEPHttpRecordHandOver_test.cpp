// The download worker hands its records over in batches while a body
// streams in, and wakes the driver's thread before it waits for the network
// itself: a body that the peer sends one step at a time, each step only once
// the client has received the previous one, must reach the caller step by
// step through every transport that batches ('D', 'W'), with a length or
// chunked, read piece by piece or through a callback object. A record held
// back while the worker waits would stop the body for good.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KT7PyServer.h"
#include "KT7TestCA.h"
#include "KT7TestSupport.h"
#include "KT7Wait.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpQVDriver.h"
#include "ZEPHttpSSLDriver.h"
#include "ZEPHttpWDriver.h"
#include "ZEPThreadHttpDownload.h"

namespace {

// GET /steps?n=N&size=S&chunked=0|1 answers N steps of S bytes ('a' + step);
// step i > 0 goes out only once the file "go<i>" exists in the folder given
// as the script's first argument; with a certificate and key as the next
// two, the server speaks TLS.
const char kStepServer[] = R"PY(
import os, ssl, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs

folder = sys.argv[2]

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_GET(self):
        q = parse_qs(urlparse(self.path).query)
        n = int(q["n"][0]); size = int(q["size"][0]); chunked = q["chunked"][0] == "1"
        self.send_response(200)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n * size))
        self.end_headers()
        self.wfile.flush()
        for i in range(n):
            if i > 0:
                while not os.path.exists(os.path.join(folder, "go%d" % i)):
                    time.sleep(0.005)
            data = bytes([ord("a") + i]) * size
            if chunked:
                self.wfile.write(b"%x\r\n" % size + data + b"\r\n")
            else:
                self.wfile.write(data)
            self.wfile.flush()
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";

// Two whole records per step: what a step brings can all be handed over
// before the next one is asked for.
const size_t kStep = 2 * ZEPHTTP_RECORD_BLOCK;
const int kSteps = 4;

struct Case {
  const char* name;
  char driver;
  bool chunked;
  bool callback;
};

std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.name; }

ZEPHttpDriver* MakeDriver(char type) {
  if (type == 'W') return new ZEPHttpWDriver("KT7 hand-over agent", 1, 1);
  if (type == 's') return ZEPBuildHttpDriver("KT7 hand-over agent", 1, 1);
  return new ZEPHttpQVDriver("KT7 hand-over agent", 1, 1);
}

// The TLS peer's certificate, from a CA made for the run, which is the only
// one trusted.
struct Tls {
  kt7test::TestCA ca{"KT7 Hand-over CA"};
  kt7test::CertFiles cert;
  kt7test::TempDir emptyDir;
  bool ok = false;
  Tls() {
    if (!ca.ok()) return;
    cert = ca.Issue("handover", "DNS:localhost,IP:127.0.0.1");
    setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
    setenv("SSL_CERT_DIR", emptyDir.path().c_str(), 1);
    ok = !cert.cert.empty();
  }
};

// What the caller has received so far, from any thread.
struct Received {
  std::mutex m;
  std::string body;
  bool ended = false;
  int failure = 0;
  void Add(const char* p, size_t n) {
    std::lock_guard<std::mutex> g(m);
    body.append(p, n);
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(m);
    return body.size();
  }
};

// A callback object that appends each record's data.
class Gatherer : public ZEPHttpAsyncObject {
 public:
  explicit Gatherer(Received* r) : r_(r) {}
  bool IsChunkedSend() override { return false; }
  bool IsAsynchronous() override { return true; }
  HRESULT SendCallBack(int, ZEPHttpUploadRecord*) override { return S_OK; }
  HRESULT ReceiveCallBack(int, ZEPHttpDownloadChunkRecord* record) override {
    if (!record) return S_OK;
    if (record->data && record->pieceLength) r_->Add(record->data, record->pieceLength);
    free(record->data);
    record->data = nullptr;
    std::lock_guard<std::mutex> g(r_->m);
    if (record->result < 0) r_->failure = record->result;
    if (record->result != 0 || record->pieceLength == 0) r_->ended = true;
    return S_OK;
  }

 private:
  Received* r_;
};

class RecordHandOver : public ::testing::TestWithParam<Case> {};

TEST_P(RecordHandOver, AStepwiseBodyReachesTheCallerStepByStep) {
  const Case& c = GetParam();
  kt7test::PyServer server;
  kt7test::TempDir signals;
  std::vector<std::string> args = {signals.path()};
  std::unique_ptr<Tls> tls;
  if (c.driver == 's') {
    tls = std::make_unique<Tls>();
    ASSERT_TRUE(tls->ok);
    args.push_back(tls->cert.cert);
    args.push_back(tls->cert.key);
  }
  ASSERT_TRUE(server.Start(kStepServer, args)) << server.log();
  ZEPHttpDriver* d = MakeDriver(c.driver);
  ASSERT_NE(d, nullptr);
  Gatherer* gatherer = nullptr;
  Received got;
  if (c.callback) {
    gatherer = new Gatherer(&got);
    ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, gatherer, 8), 0);
  }
  DWORD mode = 0;
  if (!c.callback) {
    ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  }
  const std::string url = std::string(c.driver == 's' ? "https://localhost:" : "http://127.0.0.1:") +
                          std::to_string(server.port()) + "/steps?n=" + std::to_string(kSteps) +
                          "&size=" + std::to_string(kStep) + "&chunked=" + (c.chunked ? "1" : "0");
  char* answer = nullptr;
  int length = 0, kept = 0;
  ASSERT_EQ(d->Get(url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &length, &kept), 0);
  free(answer);
  d->ClearVerbLevel();
  // Without a callback object the caller's thread reads piece by piece.
  std::thread reader;
  if (!c.callback) {
    reader = std::thread([&] {
      int end = 0;
      while (!end) {
        LONGLONG size = 0;
        char* piece = nullptr;
        int rc = d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end);
        if (piece && size > 0) got.Add(piece, static_cast<size_t>(size));
        free(piece);
        if (rc < 0) {
          std::lock_guard<std::mutex> g(got.m);
          got.failure = rc;
          break;
        }
      }
      std::lock_guard<std::mutex> g(got.m);
      got.ended = true;
    });
  }
  bool stepsArrived = true;
  for (int i = 1; i <= kSteps; ++i) {
    if (stepsArrived)
      stepsArrived = kt7test::WaitUntil([&] { return got.Size() >= i * kStep; },
                                        "the caller receives a step before the next is sent");
    // Asked for even after a failure, so that the peer ends its answer.
    if (i < kSteps) kt7test::WriteFile(signals.file("go" + std::to_string(i)), "");
  }
  EXPECT_TRUE(stepsArrived) << "received " << got.Size() << " bytes";
  EXPECT_TRUE(kt7test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(got.m);
        return got.ended;
      },
      "the body ends"));
  if (reader.joinable()) reader.join();
  std::string expected;
  for (int i = 0; i < kSteps; ++i) expected += std::string(kStep, static_cast<char>('a' + i));
  EXPECT_EQ(got.failure, 0);
  EXPECT_TRUE(got.body == expected) << "received " << got.body.size() << " bytes";
  if (gatherer) {
    d->WaitForRelease();
    d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, nullptr, 8);
    gatherer->Release();
  }
  d->ReleaseFromClient();
  d->Release();
}

INSTANTIATE_TEST_SUITE_P(Transports, RecordHandOver,
                         ::testing::Values(Case{"D_length", 'D', false, false}, Case{"D_chunked", 'D', true, false},
                                           Case{"D_callback", 'D', false, true}, Case{"s_length", 's', false, false},
                                           Case{"s_chunked", 's', true, false}, Case{"W_length", 'W', false, false},
                                           Case{"W_chunked", 'W', true, false}, Case{"W_callback", 'W', true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
