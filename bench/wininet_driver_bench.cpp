// The WinInet driver ('W') beside libcurl used directly, against nginx on
// loopback: one 1 GiB body, and 10,000 kept-alive GETs of 1 KiB. The
// driver's goals: the GETs at curl's rate at least, with at most 1.5 times
// its CPU per request; the 1 GiB body at 0.9 of curl's rate at least. Each
// benchmark reports bytes per second; compare W/... with Curl/... of the
// same size; D/... is the socket driver on the same GETs.
// Layer/... runs the same GETs, and the 1 GiB body in 32 KiB reads, on the
// bare WinInet layer in asynchronous mode (what the driver is built on), so
// that the driver's own share of the cost can be told from the layer's.
// Threads/... runs N threads at once, each with a client of its own (a
// driver, the bare layer on a shared connection handle, or one libcurl easy
// handle), each making 200 kept-alive GETs of 1 KiB: requests of different
// threads should not wait for each other (8 threads: 5 times the rate of
// one at least).
// Every benchmark reports the process's CPU time per request (cpu_us/req),
// its context switches per request (csw/req, every thread of the process,
// nginx not counted) and the CPUs busy beside its wall time; conns is the
// number of connections nginx holds at the end of a run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KT7BenchHttp.h"
#include "KT7BenchLayer.h"
#include "KT7Nginx.h"
#include "KT7TestSupport.h"
#include "KT7WinInet.h"
#include "ZEPHttpQVDriver.h"
#include "ZEPHttpWDriver.h"

namespace {

// nginx through the tests' fixture for the whole program; stopped (and its
// folder removed) when the program ends.
struct NginxPeer {
  kt7test::Nginx nginx;
  int port = 0;
  bool Start() {
    for (const char* v : {"http_proxy", "https_proxy", "ZEPHttpProxy", "ZEPHttpsProxy"}) unsetenv(v);
    nginx.Put("1k.bin", std::string(1024, 'k'));
    nginx.Put("1g.bin", "");
    // A sparse file: the pages come from the page cache, not the disk.
    if (truncate((nginx.root() + "/1g.bin").c_str(), 1LL << 30) != 0) return false;
    // Read once before any measure (see WarmUp).
    if (!kt7bench::WarmUp(nginx.root() + "/1g.bin", 1LL << 30)) return false;
    // Enough workers that the clients, not nginx, set the pace of the
    // many-threads runs (one worker is the limit of every client there).
    nginx.SetWorkers(8);
    if (!nginx.Start("    access_log off;\n    keepalive_requests 100000;\n    location / { }\n", "  sendfile on;\n"))
      return false;
    port = nginx.port();
    return true;
  }
  std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

NginxPeer& Peer() {
  static NginxPeer p;
  static const bool started = [] {
    bool ok = p.Start();
    if (!ok) fprintf(stderr, "nginx did not start\n");
    return ok;
  }();
  (void)started;
  return p;
}

// W: the body read through the download worker in pieces (DownloadEx).
int64_t WGet(ZEPHttpDriver* d, const std::string& url) {
  uint32_t mode = 0;
  d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4);
  char* answer = nullptr;
  int length = 0, kept = 0;
  if (d->Get(url.c_str(), 0, &answer, &length, &kept) != 0) return -1;
  free(answer);
  int64_t total = 0;
  int end = 0;
  while (!end) {
    LONGLONG size = 0;
    char* piece = nullptr;
    if (d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end) != 0) return -1;
    total += size;
    free(piece);
  }
  d->ClearVerbLevel();
  return total;
}

// CPU time of the whole process (every thread), in seconds.
double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Context switches of the whole process so far, voluntary or not.
int64_t ContextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<int64_t>(ru.ru_nvcsw) + static_cast<int64_t>(ru.ru_nivcsw);
}

// Wall time, process CPU time and context switches over the measured part
// of a benchmark.
struct CpuMeter {
  double cpu = 0, wall = 0;
  int64_t requests = 0, switches = 0;
  void Report(benchmark::State& state) const {
    if (!requests || wall <= 0) return;
    state.counters["cpu_us/req"] = cpu * 1e6 / static_cast<double>(requests);
    state.counters["csw/req"] = static_cast<double>(switches) / static_cast<double>(requests);
    state.counters["CPUs"] = cpu / wall;
    state.counters["req/s"] = static_cast<double>(requests) / wall;
  }
};

size_t Sink(char*, size_t size, size_t n, void* ud) {
  *static_cast<int64_t*>(ud) += static_cast<int64_t>(size * n);
  return size * n;
}

int64_t CurlGet(CURL* c, const std::string& url) {
  int64_t total = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
  if (curl_easy_perform(c) != CURLE_OK) return -1;
  return total;
}

void BM_W_1GiB(benchmark::State& state) {
  auto* d = new ZEPHttpWDriver("KT7 bench agent", 1, 1);
  std::string url = Peer().Url("/1g.bin");
  int64_t bytes = 0;
  for (auto _ : state) {
    int64_t n = WGet(d, url);
    if (n != (1LL << 30)) state.SkipWithError("short body");
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
  d->ReleaseFromClient();
  d->Release();
}

void BM_Curl_1GiB(benchmark::State& state) {
  CURL* c = curl_easy_init();
  std::string url = Peer().Url("/1g.bin");
  int64_t bytes = 0;
  for (auto _ : state) {
    int64_t n = CurlGet(c, url);
    if (n != (1LL << 30)) state.SkipWithError("short body");
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
  curl_easy_cleanup(c);
}

// 10,000 kept-alive GETs of the 1 KiB file per iteration; `get` answers
// the body length of one (negative on failure).
template <class Get>
void TenThousandGets(benchmark::State& state, Get get) {
  int64_t bytes = 0;
  CpuMeter meter;
  for (auto _ : state) {
    const double cpu0 = ProcessCpu();
    const int64_t csw0 = ContextSwitches();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) {
      int64_t n = get();
      if (n != 1024) {
        state.SkipWithError("GET failed");
        break;
      }
      bytes += n;
    }
    meter.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    meter.cpu += ProcessCpu() - cpu0;
    meter.switches += ContextSwitches() - csw0;
    meter.requests += 10000;
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * 10000);
  meter.Report(state);
}

// The same GETs through a driver: W, or the socket driver D for scale
// (both read the body through the download worker).
int64_t DriverGet(ZEPHttpDriver* d, const std::string& url) {
  char* answer = nullptr;
  int length = 0, kept = 0;
  int r = d->Get(url.c_str(), 0, &answer, &length, &kept);
  d->ClearVerbLevel();
  static const std::string expected(1024, 'k');
  int64_t got = r == 0 && answer && length == 1024 && memcmp(answer, expected.data(), 1024) == 0 ? length : -1;
  free(answer);
  return got;
}

void DriverGets(benchmark::State& state, ZEPHttpDriver* d) {
  std::string url = Peer().Url("/1k.bin");
  TenThousandGets(state, [&] { return DriverGet(d, url); });
  d->ReleaseFromClient();
  d->Release();
}

void BM_W_10000x1KiB(benchmark::State& state) { DriverGets(state, new ZEPHttpWDriver("KT7 bench agent", 1, 1)); }

void BM_D_10000x1KiB(benchmark::State& state) { DriverGets(state, new ZEPHttpQVDriver("KT7 bench agent", 1, 1)); }

void BM_Curl_10000x1KiB(benchmark::State& state) {
  CURL* c = curl_easy_init();
  std::string url = Peer().Url("/1k.bin");
  TenThousandGets(state, [&] { return CurlGet(c, url); });
  curl_easy_cleanup(c);
}

// range(0) threads at once, each with a client of its own made by `make`
// (a callable answering a callable that makes one GET and answers its body
// length), each making range(1) GETs of the 1 KiB file. The clients are
// made before, and released after, the measured part.
template <class Make>
void ManyThreads(benchmark::State& state, Make make) {
  const int threads = static_cast<int>(state.range(0));
  const int each = static_cast<int>(state.range(1));
  const std::string url = Peer().Url("/1k.bin");
  CpuMeter meter;
  int conns = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int ready = 0, finished = 0;
    bool go = false, leave = false;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        auto client = make();
        std::unique_lock<std::mutex> lk(mu);
        ++ready;
        cv.notify_all();
        cv.wait(lk, [&] { return go; });
        lk.unlock();
        for (int i = 0; i < each; ++i)
          if (client.get(url) != 1024) ++bad;
        lk.lock();
        ++finished;
        cv.notify_all();
        cv.wait(lk, [&] { return leave; });
      });
    }
    double cpu0;
    int64_t csw0;
    std::chrono::steady_clock::time_point t0;
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return ready == threads; });
      cpu0 = ProcessCpu();
      csw0 = ContextSwitches();
      t0 = std::chrono::steady_clock::now();
      go = true;
      cv.notify_all();
      cv.wait(lk, [&] { return finished == threads; });
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    meter.cpu += ProcessCpu() - cpu0;
    meter.switches += ContextSwitches() - csw0;
    meter.wall += wall;
    meter.requests += static_cast<int64_t>(threads) * each;
    state.SetIterationTime(wall);
    conns = std::max(conns, kt7test::EstablishedConnections(Peer().port));
    {
      std::lock_guard<std::mutex> g(mu);
      leave = true;
    }
    cv.notify_all();
    for (auto& t : ts) t.join();
    if (bad.load()) state.SkipWithError("GET failed");
  }
  state.SetItemsProcessed(meter.requests);
  state.counters["conns"] = conns;
  meter.Report(state);
}

// One client per thread: a driver of the given kind, or a libcurl easy
// handle.
template <class Driver>
struct DriverClient {
  ZEPHttpDriver* d = new Driver("KT7 bench agent", 1, 1);
  DriverClient() = default;
  DriverClient(DriverClient&& o) noexcept : d(o.d) { o.d = nullptr; }
  ~DriverClient() {
    if (!d) return;
    d->ReleaseFromClient();
    d->Release();
  }
  int64_t get(const std::string& url) { return DriverGet(d, url); }
};

struct CurlClient {
  CURL* c = curl_easy_init();
  CurlClient() = default;
  CurlClient(CurlClient&& o) noexcept : c(o.c) { o.c = nullptr; }
  ~CurlClient() {
    if (c) curl_easy_cleanup(c);
  }
  int64_t get(const std::string& url) { return CurlGet(c, url); }
};

void BM_W_Threads(benchmark::State& state) {
  ManyThreads(state, [] { return DriverClient<ZEPHttpWDriver>(); });
}
void BM_D_Threads(benchmark::State& state) {
  ManyThreads(state, [] { return DriverClient<ZEPHttpQVDriver>(); });
}
void BM_Curl_Threads(benchmark::State& state) {
  ManyThreads(state, [] { return CurlClient(); });
}

using kt7bench::LayerGet;
using kt7bench::LayerWait;

// An asynchronous session with the waiter's callback and a connection to
// nginx, for one benchmark.
struct LayerPeer {
  HINTERNET session =
      InternetOpenA("KT7 bench layer", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  HINTERNET conn = nullptr;
  LayerWait w;
  LayerPeer() {
    InternetSetStatusCallbackW(session, LayerWait::Callback);
    conn = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(Peer().port), nullptr, nullptr,
                            INTERNET_SERVICE_HTTP, 0, 0);
  }
  ~LayerPeer() {
    InternetCloseHandle(conn);
    InternetCloseHandle(session);
  }
};

// The bare layer from many threads: one session and connection handle for
// all (as the driver shares them), a waiter per thread.
struct LayerClient {
  std::unique_ptr<LayerWait> w = std::make_unique<LayerWait>();
  static HINTERNET Conn() {
    static LayerPeer* shared = new LayerPeer;  // lives for the whole run
    return shared->conn;
  }
  int64_t get(const std::string&) { return LayerGet(Conn(), *w, "/1k.bin"); }
};

void BM_Layer_Threads(benchmark::State& state) {
  ManyThreads(state, [] { return LayerClient(); });
}

void BM_Layer_10000x1KiB(benchmark::State& state) {
  LayerPeer p;
  TenThousandGets(state, [&] { return LayerGet(p.conn, p.w, "/1k.bin"); });
}

void BM_Layer_1GiB(benchmark::State& state) {
  LayerPeer p;
  int64_t bytes = 0;
  for (auto _ : state) {
    int64_t n = LayerGet(p.conn, p.w, "/1g.bin", 32768);
    if (n != (1LL << 30)) state.SkipWithError("short body");
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
}

}  // namespace

BENCHMARK(BM_Curl_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Layer_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_W_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Curl_10000x1KiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Layer_10000x1KiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_W_10000x1KiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_D_10000x1KiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The thread sweep, interleaved: each count runs curl, W and D in turn.
#define KT7_THREADS_BENCH(fn, threads) \
  BENCHMARK(fn)->Args({threads, 200})->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime()
KT7_THREADS_BENCH(BM_Curl_Threads, 1);
KT7_THREADS_BENCH(BM_Layer_Threads, 1);
KT7_THREADS_BENCH(BM_W_Threads, 1);
KT7_THREADS_BENCH(BM_D_Threads, 1);
KT7_THREADS_BENCH(BM_Curl_Threads, 8);
KT7_THREADS_BENCH(BM_Layer_Threads, 8);
KT7_THREADS_BENCH(BM_W_Threads, 8);
KT7_THREADS_BENCH(BM_D_Threads, 8);
KT7_THREADS_BENCH(BM_Curl_Threads, 16);
KT7_THREADS_BENCH(BM_Layer_Threads, 16);
KT7_THREADS_BENCH(BM_W_Threads, 16);
KT7_THREADS_BENCH(BM_D_Threads, 16);
KT7_THREADS_BENCH(BM_Curl_Threads, 64);
KT7_THREADS_BENCH(BM_Layer_Threads, 64);
KT7_THREADS_BENCH(BM_W_Threads, 64);
KT7_THREADS_BENCH(BM_D_Threads, 64);

BENCHMARK_MAIN();
