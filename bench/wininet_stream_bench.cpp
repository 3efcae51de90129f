// One 1 GiB body streamed from nginx on loopback, three ways side by side
// in one interleaved run: through the WinInet driver ('W', DownloadEx in
// pieces), through the bare WinInet layer in asynchronous mode with the
// caller driving (32 KiB InternetReadFile calls, what the driver is built
// on), and through libcurl called directly. Each reports per GiB the
// process's CPU time (user and system, every thread) beside wall time, its
// context switches and its minor page faults, so that the driver's share
// of the cost can be told from the layer's and the layer's from libcurl's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KT7BenchHttp.h"
#include "KT7BenchLayer.h"
#include "KT7Nginx.h"
#include "KT7WinInet.h"
#include "ZEPHttpWDriver.h"

namespace {

constexpr long long kGiB = 1LL << 30;

struct NginxPeer {
  kt7test::Nginx nginx;
  int port = 0;
  bool Start() {
    for (const char* v : {"http_proxy", "https_proxy", "ZEPHttpProxy", "ZEPHttpsProxy"}) unsetenv(v);
    nginx.Put("1g.bin", "");
    // A sparse file: its pages come from the page cache, not the disk.
    if (truncate((nginx.root() + "/1g.bin").c_str(), kGiB) != 0) return false;
    if (!kt7bench::WarmUp(nginx.root() + "/1g.bin", kGiB)) return false;
    // Uncorked sends (no tcp_nopush): the corking server is measured in
    // http_download_bench.
    if (!nginx.Start("    access_log off;\n    keepalive_requests 100000;\n    location / { }\n", "  sendfile on;\n"))
      return false;
    port = nginx.port();
    return true;
  }
};

NginxPeer& Peer() {
  static NginxPeer p;
  static const bool started = p.Start();
  if (!started) fprintf(stderr, "nginx did not start\n");
  return p;
}

std::string Url() { return "http://127.0.0.1:" + std::to_string(Peer().port) + "/1g.bin"; }

// Context switches and minor faults of the whole process over the measured
// rounds, per round (one round is one GiB).
class EventMeter {
 public:
  void Begin() { getrusage(RUSAGE_SELF, &r0_); }
  void End() {
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);
    csw_ += (r1.ru_nvcsw - r0_.ru_nvcsw) + (r1.ru_nivcsw - r0_.ru_nivcsw);
    faults_ += r1.ru_minflt - r0_.ru_minflt;
    ++rounds_;
  }
  void Report(benchmark::State& state) const {
    if (!rounds_) return;
    state.counters["csw/GiB"] = static_cast<double>(csw_) / rounds_;
    state.counters["faults/GiB"] = static_cast<double>(faults_) / rounds_;
  }

 private:
  rusage r0_{};
  long long csw_ = 0, faults_ = 0;
  int rounds_ = 0;
};

template <class Get>
void Measure(benchmark::State& state, Get get) {
  kt7bench::CpuMeter cpu(kt7bench::CpuMeter::kSelf);
  EventMeter events;
  long long bytes = 0;
  for (auto _ : state) {
    cpu.Begin();
    events.Begin();
    long long n = get();
    events.End();
    cpu.End();
    if (n != kGiB) state.SkipWithError("short body");
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
  cpu.Report(state);
  events.Report(state);
}

void BM_W_Stream1GiB(benchmark::State& state) {
  auto* d = new ZEPHttpWDriver("KT7 bench agent", 1, 1);
  const std::string url = Url();
  Measure(state, [&] { return kt7bench::StreamBody(d, url); });
  d->ReleaseFromClient();
  d->Release();
}

size_t Sink(char*, size_t size, size_t n, void* ud) {
  *static_cast<long long*>(ud) += static_cast<long long>(size * n);
  return size * n;
}

void BM_Curl_Stream1GiB(benchmark::State& state) {
  CURL* c = curl_easy_init();
  const std::string url = Url();
  Measure(state, [&] {
    long long total = 0;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
    return curl_easy_perform(c) == CURLE_OK ? total : -1;
  });
  curl_easy_cleanup(c);
}

using kt7bench::LayerWait;

void BM_Layer_Stream1GiB(benchmark::State& state) {
  HINTERNET session =
      InternetOpenA("KT7 bench layer", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  InternetSetStatusCallbackW(session, LayerWait::Callback);
  HINTERNET conn = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(Peer().port), nullptr, nullptr,
                                    INTERNET_SERVICE_HTTP, 0, 0);
  LayerWait w;
  Measure(state, [&] { return static_cast<long long>(kt7bench::LayerGet(conn, w, "/1g.bin", 32768)); });
  InternetCloseHandle(conn);
  InternetCloseHandle(session);
}

}  // namespace

BENCHMARK(BM_Curl_Stream1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Layer_Stream1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_W_Stream1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) { return kt7bench::InterleavedMain(argc, argv, 5); }
