// Plain-mode exchanges through the communication object beside the bare
// ZEPHttpClient on the same nginx over loopback:
//  - 10,000 small POSTs (1 KiB up, 1 KiB down) on one kept connection;
//  - one 256 MiB POST answered by a 256 MiB body, the upload written from a
//    1 MiB block and the answer read piece by piece, so that memory must
//    stay flat in the body size (peak_rss_MiB).
// Kind 0 (ZEPHttpClient per request) and kind 1 (ZEPHttpAsyncClient per
// request, the internal callers' kind) go through the network; kind 2 is the
// pooled file client, which answers from local files only, so it is
// measured reading the same 256 MiB (and 10,000 times the small answer)
// from the files nginx serves, beside the bare ZEPHttpFileClient.
//
// Run interleaved, with process CPU time beside wall time:
//   communication_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KT7BenchHttp.h"
#include "KT7Nginx.h"
#include "KT7TestSupport.h"
#include "QVNSysHTTPCommunication.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriver.h"

namespace {

// Times whole HTTP exchanges and local file reads, each through the communication object and
// through a bare client, so that the difference shows what the object adds. The benchmarks share
// one server, which TheServer() makes on first use, and skip themselves if its ok flag is false.
// Each prepares its URL and body before the timed loop, then sends, drains the whole answer and
// compares its length with the expected size. Any failure ends that benchmark with an error
// instead of a figure.
const long long kBig = 256LL << 20;
// Must divide kBig evenly, because the upload loops send whole blocks: 256 MiB / 1 MiB gives 256
// sends.
const size_t kBlock = 1 << 20;
const int kSmallCount = 10000;

// Prepares the two answer files, then starts nginx; every early return leaves ok false. The
// settings matter to the figures: keepalive_requests lies far above the 20,000 requests of a
// 10,000-request benchmark with two iterations, so nginx does not close the connection for its
// count, and client_max_body_size 0 turns off the size check that would otherwise refuse the 256
// MiB upload.
struct Server {
  kt7test::Nginx nginx;
  bool ok = false;
  Server() {
    // Taken out of this process's environment before nginx starts and before a client is made
    // here, so that a proxy set in the shell cannot come between client and loopback.
    for (const char* v : {"http_proxy", "https_proxy", "ZEPHttpProxy", "ZEPHttpsProxy"}) unsetenv(v);
    nginx.Put("small.bin", std::string(1024, 'k'));
    nginx.Put("big.bin", "");
    // Extends the empty file to its full size without writing the data; the added range reads as
    // zero bytes.
    if (truncate((nginx.root() + "/big.bin").c_str(), kBig) != 0) return;
    if (!kt7bench::WarmUp(nginx.root() + "/big.bin", kBig)) return;
    // A POST to a static file is answered with the file: nginx reads the
    // body and serves the file through its 405 page.
    ok = nginx.Start(
        "    access_log off;\n    keepalive_requests 1000000;\n    client_max_body_size 0;\n"
        "    location / { error_page 405 =200 $uri; }\n",
        "  sendfile on;\n  tcp_nopush on;\n");
  }
  // The path must begin with a slash, as it directly follows the port number.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nginx.port()) + path; }
};

// Built on the first call and kept until the process exits, so the benchmarks meet the same nginx
// and files. A failed start is not tried again: ok stays false and each later benchmark skips too.
Server& TheServer() {
  static Server s;
  return s;
}

// One shared block that is sent again and again, so the upload side needs 1 MiB however large the
// body is.
const std::string& Block() {
  static const std::string b(kBlock, 'u');
  return b;
}

// Drains the answer and returns its length, or -1 on failure. A result of 0 from Read means go on,
// 1 means the end, and anything else is an error. The size is added before the result is looked
// at, so bytes that arrive together with the end still count.
long long ReadAll(QVNSysHTTPCommunication* c) {
  long long got = 0;
  HRESULT hr;
  do {
    char* piece = nullptr;
    LONGLONG n = 0;
    hr = c->Read(&piece, &n);
    got += n;
    // Each piece belongs to the caller; free accepts the null pointer left when no piece was
    // handed out.
    free(piece);
  } while (hr == 0);
  return hr == 1 ? got : -1;
}

// The same for the bare client, where the end comes as a separate flag and a negative result is
// the failure. The flag is tested after the piece is added, so a last piece that carries data is
// counted.
long long ReadAll(ZEPHttpClient& c) {
  long long got = 0;
  int end = 0;
  while (!end) {
    LONGLONG n = 0;
    char* piece = nullptr;
    if (c.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &n, &piece, &end) < 0) return -1;
    got += n;
    free(piece);
  }
  return got;
}

void BM_Bare_10kPosts(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  // Made outside the timed loop and used for all requests, so its construction is not measured and
  // the connection can be kept from one request to the next.
  ZEPHttpClient client(nullptr, 1, 1);
  std::string url = s.url("/small.bin");
  std::string body(1024, 'p');
  long long n = 0;
  for (auto _ : state) {
    // One timed iteration is the whole batch, so a reported 500 ms would mean 0.05 ms per
    // exchange.
    for (int i = 0; i < kSmallCount; ++i) {
      int kept = 0;
      // The answer must be drained before the next Post on the same client. The length check also
      // catches ReadAll's -1.
      if (client.Post(url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, body.data(), 1024, ZEPHTTP_FORMAT_OCTET_STREAM,
                      &kept) != 0 ||
          ReadAll(client) != 1024)
        return state.SkipWithError("POST failed");
      ++n;
    }
  }
  state.SetItemsProcessed(n);
}

// The bare client made anew for each request, as kinds 0 and 1 do: tells the
// cost of a client (and its driver) from the object's own.
void BM_BareNewClient_10kPosts(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  std::string url = s.url("/small.bin");
  std::string body(1024, 'p');
  long long n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSmallCount; ++i) {
      // Inside the inner loop, so construction and destruction are both part of the measured time
      // of each request.
      ZEPHttpClient client(nullptr, 1, 1);
      int kept = 0;
      if (client.Post(url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, body.data(), 1024, ZEPHTTP_FORMAT_OCTET_STREAM,
                      &kept) != 0 ||
          ReadAll(client) != 1024)
        return state.SkipWithError("POST failed");
      ++n;
    }
  }
  state.SetItemsProcessed(n);
}

// Shared body for kinds 0 and 1. One object serves all exchanges, with URL and method set once
// before the loop; each exchange then runs BeginRequest, Write, EndRequest and the reading, in
// that order, and stops at the first step that fails.
void Comm10kPosts(benchmark::State& state, int kind) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  auto* comm = new QVNSysHTTPCommunication(kind);
  comm->SetUrl(s.url("/small.bin").c_str());
  comm->SetMethod("POST");
  std::string body(1024, 'p');
  long long n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSmallCount; ++i) {
      if (comm->BeginRequest() != 0 || comm->Write(body.data(), 1024) != 0 || comm->EndRequest() != 0 ||
          ReadAll(comm) != 1024) {
        // The early return passes by the Release after the loop, so the object has to be given up
        // here as well.
        comm->Release();
        return state.SkipWithError("exchange failed");
      }
      ++n;
    }
  }
  comm->Release();
  state.SetItemsProcessed(n);
}
// One function for each kind, since BENCHMARK registers a function that takes only the state.
void BM_Comm0_10kPosts(benchmark::State& state) { Comm10kPosts(state, 0); }
void BM_Comm1_10kPosts(benchmark::State& state) { Comm10kPosts(state, 1); }

void BM_Bare_256MiBPost(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  ZEPHttpClient client(nullptr, 1, 1);
  std::string url = s.url("/big.bin");
  long long total = 0;
  for (auto _ : state) {
    DWORD mode = 0x10000;
    // The body mode is set between opening and sending the request. SendRequest gets no data,
    // because the body follows block by block through SendRawData.
    if (client.OpenRequest("POST", url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, nullptr) < 0 ||
        client.SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4) < 0 || client.SendRequest(nullptr, 0) < 0)
      return state.SkipWithError("open failed");
    for (long long sent = 0; sent < kBig; sent += kBlock)
      if (client.SendRawData(Block().data(), kBlock) < 0) return state.SkipWithError("send failed");
    // The empty call after the last block marks the end of the body; only then is the answer read.
    if (client.SendRawData(nullptr, 0) < 0) return state.SkipWithError("end failed");
    long long got = ReadAll(client);
    if (got != kBig) return state.SkipWithError("short answer");
    // Counts both directions: 256 MiB up and 256 MiB down make 512 MiB per iteration. Doubling got
    // is right because it was just found equal to kBig.
    total += got * 2;
  }
  state.SetBytesProcessed(total);
  // A peak never falls again, so larger benchmarks run earlier in the same process can show in
  // this figure. Run one alone to see its own peak.
  state.counters["peak_rss_MiB"] = kt7bench::PeakRssMiB();
}

void Comm256MiBPost(benchmark::State& state, int kind) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  auto* comm = new QVNSysHTTPCommunication(kind);
  comm->SetUrl(s.url("/big.bin").c_str());
  comm->SetMethod("POST");
  long long total = 0;
  for (auto _ : state) {
    bool ok = comm->BeginRequest() == 0;
    // The first failed Write clears ok and ends the loop; EndRequest and the reading are then
    // passed over and got becomes -1, so every failure ends in the one branch below.
    for (long long sent = 0; ok && sent < kBig; sent += kBlock) ok = comm->Write(Block().data(), kBlock) == 0;
    ok = ok && comm->EndRequest() == 0;
    long long got = ok ? ReadAll(comm) : -1;
    if (got != kBig) {
      comm->Release();
      return state.SkipWithError("exchange failed");
    }
    total += got * 2;
  }
  comm->Release();
  state.SetBytesProcessed(total);
  state.counters["peak_rss_MiB"] = kt7bench::PeakRssMiB();
}
void BM_Comm0_256MiBPost(benchmark::State& state) { Comm256MiBPost(state, 0); }
void BM_Comm1_256MiBPost(benchmark::State& state) { Comm256MiBPost(state, 1); }

// The URL is a plain path on disk, and no Write stands between BeginRequest and EndRequest. The
// server is still needed, since its constructor makes the file.
void BM_Comm2_256MiBFileRead(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  auto* comm = new QVNSysHTTPCommunication(2);
  comm->SetUrl((s.nginx.root() + "/big.bin").c_str());
  comm->SetMethod("GET");
  long long total = 0;
  for (auto _ : state) {
    if (comm->BeginRequest() != 0 || comm->EndRequest() != 0 || ReadAll(comm) != kBig) {
      comm->Release();
      return state.SkipWithError("read failed");
    }
    // Counted once, as nothing is uploaded; the POST benchmarks count twice this for the same
    // file.
    total += kBig;
  }
  comm->Release();
  state.SetBytesProcessed(total);
  state.counters["peak_rss_MiB"] = kt7bench::PeakRssMiB();
}

// The bare file client on the same file, as kind 2 takes it from the pool.
void BM_BareFileClient_256MiBFileRead(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  ZEPHttpFileClient client(nullptr, 1, 1);
  std::string path = s.nginx.root() + "/big.bin";
  long long total = 0;
  for (auto _ : state) {
    int kept = 0;
    if (client.Get(path.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &kept) != 0) return state.SkipWithError("open failed");
    long long got = 0;
    // Ends at the first empty piece and does not use the end flag, unlike ReadAll. The piece is
    // freed before the size test, so the empty round releases its pointer too.
    for (;;) {
      LONGLONG n = 0;
      char* piece = nullptr;
      int end = 0;
      if (client.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &n, &piece, &end) < 0) return state.SkipWithError("read failed");
      free(piece);
      if (n == 0) break;
      got += n;
    }
    if (got != kBig) return state.SkipWithError("short read");
    total += kBig;
  }
  state.SetBytesProcessed(total);
  state.counters["peak_rss_MiB"] = kt7bench::PeakRssMiB();
}

// 10,000 small answers read from a file: the pooled client of kind 2
// through the object, and the bare file client.
void BM_Comm2_10kFileReads(benchmark::State& state) {
  // The small counterpart of the file read above: one object, 10,000 rounds per iteration, each of
  // which must give exactly 1024 bytes.
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  auto* comm = new QVNSysHTTPCommunication(2);
  comm->SetUrl((s.nginx.root() + "/small.bin").c_str());
  comm->SetMethod("GET");
  long long n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSmallCount; ++i) {
      if (comm->BeginRequest() != 0 || comm->EndRequest() != 0 || ReadAll(comm) != 1024) {
        comm->Release();
        return state.SkipWithError("read failed");
      }
      ++n;
    }
  }
  comm->Release();
  state.SetItemsProcessed(n);
}

void BM_BareFileClient_10kFileReads(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  ZEPHttpFileClient client(nullptr, 1, 1);
  std::string path = s.nginx.root() + "/small.bin";
  long long n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSmallCount; ++i) {
      int kept = 0;
      if (client.Get(path.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &kept) != 0) return state.SkipWithError("open failed");
      long long got = 0;
      // Since only an empty piece ends this loop, each file costs at least two DownloadEx calls:
      // one or more for the 1024 bytes and one that returns nothing.
      for (;;) {
        LONGLONG size = 0;
        char* piece = nullptr;
        int end = 0;
        if (client.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end) < 0)
          return state.SkipWithError("read failed");
        free(piece);
        if (size == 0) break;
        got += size;
      }
      if (got != 1024) return state.SkipWithError("short read");
      ++n;
    }
  }
  state.SetItemsProcessed(n);
}

}  // namespace

// Real time is the main figure, while the CPU time covers all threads of this process but not
// nginx, which is a process of its own. The iteration count is fixed, so 2 x 10,000 requests are
// made per run.
BENCHMARK(BM_Bare_10kPosts)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);
BENCHMARK(BM_BareNewClient_10kPosts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(2);
BENCHMARK(BM_Comm0_10kPosts)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);
BENCHMARK(BM_Comm1_10kPosts)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);
BENCHMARK(BM_Bare_256MiBPost)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);
BENCHMARK(BM_Comm0_256MiBPost)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);
BENCHMARK(BM_Comm1_256MiBPost)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);
BENCHMARK(BM_Comm2_256MiBFileRead)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(2);

BENCHMARK(BM_BareFileClient_256MiBFileRead)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(2);
BENCHMARK(BM_Comm2_10kFileReads)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);
BENCHMARK(BM_BareFileClient_10kFileReads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(2);

// The library's main reads the --benchmark_ options, which the interleaved run depends on.
BENCHMARK_MAIN();
