// The socket driver ('D') and the WinInet driver ('W') against curl on the
// same nginx over loopback, run interleaved (see main), with CPU time (user
// and system, every thread: cpu_s, user_s, sys_s per round) beside wall time
// (wall_s per round), and the page faults and context switches of the side
// (faults, csw per round; curl's include its start):
//  - Stream: a 1 GiB body read through the streaming DownloadEx (one piece
//    per call, pieces freed as they come, so memory must stay flat in the
//    body size) beside `curl -o /dev/null` (its CPU is that of the child).
//  - Whole: the same body of known length read whole by a GET (one block
//    of the announced size handed to the caller) beside libcurl called
//    directly writing it into a block of that size allocated for the round
//    (both sides pay for bringing the block's pages in).
//  - 10kGets: 10,000 sequential GETs of 1 KiB on one kept connection
//    beside one curl run fetching the same 10,000 URLs (its URLs in a -K
//    config file, so that it reuses its connection).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KT7BenchHttp.h"
#include "KT7Nginx.h"
#include "KT7TestSupport.h"
#include "ZEPHttpQVDriver.h"
#include "ZEPHttpWDriver.h"

namespace {

const long long kBig = 1LL << 30;
const int kSmallCount = 10000;

struct Server {
  kt7test::Nginx nginx;
  bool ok = false;
  std::string curlConfig;
  Server() {
    for (const char* v : {"http_proxy", "https_proxy", "ZEPHttpProxy", "ZEPHttpsProxy"}) unsetenv(v);
    nginx.Put("small.bin", std::string(1024, 'k'));
    nginx.Put("big.bin", "");
    // A sparse file: the pages come from the page cache, not the disk.
    if (truncate((nginx.root() + "/big.bin").c_str(), kBig) != 0) return;
    // Read once before any measure (see WarmUp).
    if (!kt7bench::WarmUp(nginx.root() + "/big.bin", kBig)) return;
    // nginx corks its sends here (tcp_nopush, as many servers run): full
    // segments come a good 20 us apart on loopback, so a reader that keeps
    // up finds its socket empty at nearly every receive. The stream of
    // wininet_stream_bench comes uncorked; the two cover both cases.
    ok = nginx.Start("    access_log off;\n    keepalive_requests 1000000;\n    location / { }\n",
                     "  sendfile on;\n  tcp_nopush on;\n");
    std::string config;
    for (int i = 0; i < kSmallCount; ++i)
      config += "url = \"" + url("/small.bin?i=" + std::to_string(i)) + "\"\noutput = \"/dev/null\"\n";
    curlConfig = nginx.dir() + "/curl.cfg";
    kt7test::WriteFile(curlConfig, config);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nginx.port()) + path; }
};

// Made at the first use; destroyed at exit, which stops nginx and removes
// its folder (a server left running would hold the body's pages in the
// page cache and a core's worth of idle processes after every run).
Server& TheServer() {
  static Server s;
  return s;
}

ZEPHttpDriver* NewDriver(char type) {
  if (type == 'W') return new ZEPHttpWDriver("KT7 bench agent", 1, 1);
  return new ZEPHttpQVDriver("KT7 bench agent", 1, 1);
}

void Stream1GiB(benchmark::State& state, char type) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  ZEPHttpDriver* d = NewDriver(type);
  std::string url = s.url("/big.bin");
  kt7bench::CpuMeter cpu(kt7bench::CpuMeter::kSelf);
  long long total = 0;
  for (auto _ : state) {
    cpu.Begin();
    long long got = kt7bench::StreamBody(d, url);
    cpu.End();
    if (got < 0) {
      state.SkipWithError("GET failed");
      break;
    }
    if (got != kBig) state.SkipWithError("short body");
    total += got;
  }
  d->ReleaseFromClient();
  d->Release();
  state.SetBytesProcessed(total);
  cpu.Report(state);
  state.counters["peak_rss_MiB"] = kt7bench::PeakRssMiB();
}

void BM_D_Stream1GiB(benchmark::State& state) { Stream1GiB(state, 'D'); }
void BM_W_Stream1GiB(benchmark::State& state) { Stream1GiB(state, 'W'); }

void BM_Curl_Stream1GiB(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  std::string url = s.url("/big.bin");
  kt7bench::CpuMeter cpu(kt7bench::CpuMeter::kChildren);
  long long total = 0;
  for (auto _ : state) {
    cpu.Begin();
    int rc = kt7test::Run("/usr/bin/curl", {"-s", "-o", "/dev/null", url});
    cpu.End();
    if (rc != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    total += kBig;
  }
  state.SetBytesProcessed(total);
  cpu.Report(state);
}

void Whole1GiB(benchmark::State& state, char type) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  ZEPHttpDriver* d = NewDriver(type);
  std::string url = s.url("/big.bin");
  kt7bench::CpuMeter cpu(kt7bench::CpuMeter::kSelf);
  long long total = 0;
  for (auto _ : state) {
    char* answer = nullptr;
    int len = 0, kept = 0;
    cpu.Begin();
    int rc = d->Get(url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &len, &kept);
    d->ClearVerbLevel();
    free(answer);
    cpu.End();
    if (rc != 0 || len != kBig) {
      state.SkipWithError("GET failed");
      break;
    }
    total += len;
  }
  d->ReleaseFromClient();
  d->Release();
  state.SetBytesProcessed(total);
  cpu.Report(state);
}

void BM_D_Whole1GiB(benchmark::State& state) { Whole1GiB(state, 'D'); }
void BM_W_Whole1GiB(benchmark::State& state) { Whole1GiB(state, 'W'); }

struct Block {
  char* data;
  size_t size, used;
};

size_t IntoBlock(char* p, size_t size, size_t n, void* ud) {
  auto* b = static_cast<Block*>(ud);
  size_t bytes = size * n;
  if (bytes > b->size - b->used) return 0;
  memcpy(b->data + b->used, p, bytes);
  b->used += bytes;
  return bytes;
}

void BM_LibCurl_Whole1GiB(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  std::string url = s.url("/big.bin");
  CURL* c = curl_easy_init();
  kt7bench::CpuMeter cpu(kt7bench::CpuMeter::kSelf);
  long long total = 0;
  for (auto _ : state) {
    cpu.Begin();
    Block b{static_cast<char*>(malloc(kBig + 1)), static_cast<size_t>(kBig), 0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, IntoBlock);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &b);
    CURLcode rc = b.data ? curl_easy_perform(c) : CURLE_OUT_OF_MEMORY;
    free(b.data);
    cpu.End();
    if (rc != CURLE_OK || b.used != static_cast<size_t>(kBig)) {
      state.SkipWithError("curl failed");
      break;
    }
    total += kBig;
  }
  curl_easy_cleanup(c);
  state.SetBytesProcessed(total);
  cpu.Report(state);
}

void BM_D_10kGets(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  auto* d = new ZEPHttpQVDriver(nullptr, 1, 1);
  kt7bench::CpuMeter cpu(kt7bench::CpuMeter::kSelf);
  long long requests = 0;
  for (auto _ : state) {
    cpu.Begin();
    for (int i = 0; i < kSmallCount; ++i) {
      std::string url = s.url("/small.bin?i=" + std::to_string(i));
      char* answer = nullptr;
      int len = 0, kept = 0;
      int rc = d->Get(url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &len, &kept);
      d->ClearVerbLevel();
      free(answer);
      if (rc != 0 || len != 1024) {
        state.SkipWithError("GET failed");
        break;
      }
      ++requests;
    }
    cpu.End();
  }
  d->ReleaseFromClient();
  d->Release();
  state.SetItemsProcessed(requests);
  cpu.Report(state);
}

void BM_Curl_10kGets(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  kt7bench::CpuMeter cpu(kt7bench::CpuMeter::kChildren);
  long long requests = 0;
  for (auto _ : state) {
    cpu.Begin();
    int rc = kt7test::Run("/usr/bin/curl", {"-s", "-K", s.curlConfig});
    cpu.End();
    if (rc != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    requests += kSmallCount;
  }
  state.SetItemsProcessed(requests);
  cpu.Report(state);
}

}  // namespace

BENCHMARK(BM_D_Stream1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_W_Stream1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Curl_Stream1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_D_Whole1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_W_Whole1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LibCurl_Whole1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_D_10kGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Curl_10kGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char** argv) { return kt7bench::InterleavedMain(argc, argv, 3); }
