// The socket driver ('D') against curl on the same nginx over loopback:
// a 1 GiB body read through the streaming DownloadEx (one piece per call,
// pieces freed as they come, so memory must stay flat in the body size)
// beside `curl -o /dev/null`; and 10,000 sequential GETs of 1 KiB on one
// kept connection beside one curl run fetching the same 10,000 URLs (its
// URLs in a -K config file, so that it reuses its connection).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KT7BenchHttp.h"
#include "KT7Nginx.h"
#include "KT7TestSupport.h"
#include "ZEPHttpQVDriver.h"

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

void BM_Driver_Download1GiB(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  auto* d = new ZEPHttpQVDriver(nullptr, 1, 1);
  std::string url = s.url("/big.bin");
  long long total = 0;
  for (auto _ : state) {
    long long got = kt7bench::StreamBody(d, url);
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
  state.counters["peak_rss_MiB"] = kt7bench::PeakRssMiB();
}

void BM_Curl_Download1GiB(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  std::string url = s.url("/big.bin");
  long long total = 0;
  for (auto _ : state) {
    if (kt7test::Run("/usr/bin/curl", {"-s", "-o", "/dev/null", url}) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    total += kBig;
  }
  state.SetBytesProcessed(total);
}

void BM_Driver_10kGets(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  auto* d = new ZEPHttpQVDriver(nullptr, 1, 1);
  long long requests = 0;
  for (auto _ : state) {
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
  }
  d->ReleaseFromClient();
  d->Release();
  state.SetItemsProcessed(requests);
}

void BM_Curl_10kGets(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  long long requests = 0;
  for (auto _ : state) {
    if (kt7test::Run("/usr/bin/curl", {"-s", "-K", s.curlConfig}) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    requests += kSmallCount;
  }
  state.SetItemsProcessed(requests);
}

}  // namespace

BENCHMARK(BM_Driver_Download1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Curl_Download1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Driver_10kGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Curl_10kGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
