// A 64 MiB exchange of the binary request protocol (64 MiB up in packets,
// 64 MiB of answer packets down) through the communication object, beside a
// raw chunked POST of the same bytes through libcurl to the same nginx,
// which answers both with the same prepared body of answer packets (a POST
// to a static file is served through nginx's 405 page). Compression off,
// then on, where the exchange is set beside ZEPSysCompress and
// ZEPSysUncompress of the same bytes in the same pieces (the zlib work the
// exchange does). peak_rss_MiB tells that memory follows the packet sizes,
// not the payload; faults counts the minor page faults per exchange, and
// send_ms and read_ms split the exchange into its upload and its answer.
//
// Run interleaved, with process CPU time beside wall time:
//   sidl_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KT7BenchHttp.h"
#include "KT7Nginx.h"
#include "KT7TestSupport.h"
#include "QVNBwkDico.h"
#include "QVNSysHTTPCommunication.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriver.h"
#include "ZEPSysCompress.h"

namespace {

const size_t kTotal = 64u << 20;
const size_t kPiece = 1u << 20;  // one answer packet's data, one write

// Compressible but not trivial: words of a small vocabulary.
const std::string& Payload() {
  static const std::string p = [] {
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "packet ", "sidl ", "holdbay ", "zeta "};
    std::string s;
    s.reserve(kTotal);
    uint32_t x = 1;
    while (s.size() < kTotal) {
      x = x * 1103515245u + 12345u;
      s += words[(x >> 16) & 7];
    }
    s.resize(kTotal);
    return s;
  }();
  return p;
}

void PutBE(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
}
void PutLE(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

std::string AnswerBody(bool compressed) {
  std::string out;
  const std::string& p = Payload();
  std::vector<char> z(ZEPSysCompressBound(kPiece));
  for (size_t pos = 0; pos < kTotal; pos += kPiece) {
    const char* data = p.data() + pos;
    size_t n = kPiece;
    if (compressed) {
      ULONGLONG zn = z.size();
      ZEPSysCompress(data, static_cast<DWORD>(kPiece), z.data(), &zn);
      data = z.data();
      n = zn;
    }
    PutBE(out, 16);
    PutBE(out, static_cast<uint32_t>(n));
    PutLE(out, 1);
    PutLE(out, 0);
    PutLE(out, compressed ? 1 : 0);
    PutLE(out, static_cast<uint32_t>(kPiece));
    out.append(data, n);
  }
  return out;
}

struct Server {
  kt7test::Nginx nginx;
  bool ok = false;
  Server() {
    for (const char* v : {"http_proxy", "https_proxy", "ZEPHttpProxy", "ZEPHttpsProxy"}) unsetenv(v);
    nginx.Put("plain", AnswerBody(false));
    nginx.Put("zlib", AnswerBody(true));
    ok = nginx.Start(
        "    access_log off;\n    keepalive_requests 1000000;\n    client_max_body_size 0;\n"
        "    add_header X-SIDL 1 always;\n"
        "    location / { error_page 405 =200 $uri; }\n",
        "  sendfile on;\n  tcp_nopush on;\n");
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nginx.port()) + path; }
};

// Minor page faults of the process so far: a request that takes fresh
// blocks faults their pages in anew each time.
long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Milliseconds since `from`, added to `sum`; returns now.
std::chrono::steady_clock::time_point Lap(std::chrono::steady_clock::time_point from, double* sum) {
  auto now = std::chrono::steady_clock::now();
  *sum += std::chrono::duration<double, std::milli>(now - from).count();
  return now;
}

// The wall time of the upload (through the end of the body) and of the
// answer's read, per exchange: where a gap to the raw POST lies.
void PhaseCounters(benchmark::State& state, double send, double read) {
  state.counters["send_ms"] = benchmark::Counter(send, benchmark::Counter::kAvgIterations);
  state.counters["read_ms"] = benchmark::Counter(read, benchmark::Counter::kAvgIterations);
}

Server& TheServer() {
  static Server s;
  return s;
}

void SidlExchange(benchmark::State& state, bool compress) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  const std::string& p = Payload();
  auto* comm = new QVNSysHTTPCommunication(0);
  // The packets go to ".../SidlChunked?...": the static answer sits there.
  s.nginx.Put(std::string(compress ? "z" : "p") + "/SidlChunked", AnswerBody(compress));
  comm->SetUrl(s.url(compress ? "/z/" : "/p/").c_str());
  comm->SetMethod("POST");
  std::vector<char> buffer(kPiece);
  long long total = 0;
  double send = 0, read = 0;
  const long faults = MinorFaults();
  for (auto _ : state) {
    QVNBwkDico d;
    d.Insert("SidlProcessorClass", const_cast<char*>("ZIRBenchProcessor"));
    if (!compress) {
      d.Insert("CompressionTrigger", const_cast<char*>("2000000000"));
      d.Insert("AuthorizedCompressionTrigger", const_cast<char*>("1"));
    }
    auto t = std::chrono::steady_clock::now();
    bool ok = comm->BeginRequest() == 0 && comm->SetConnectionParameters(&d) == 0;
    for (size_t pos = 0; ok && pos < kTotal; pos += kPiece) ok = comm->Write(p.data() + pos, kPiece) == 0;
    ok = ok && comm->EndRequest() == 0;
    t = Lap(t, &send);
    size_t got = 0;
    while (ok) {
      DWORD n = kPiece;
      HRESULT hr = comm->Read(buffer.data(), &n);
      got += n;
      if (hr != 0 || n == 0) break;
    }
    Lap(t, &read);
    if (!ok || got != kTotal) {
      comm->Release();
      return state.SkipWithError("exchange failed");
    }
    total += 2 * kTotal;
  }
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
  PhaseCounters(state, send, read);
  comm->Release();
  state.SetBytesProcessed(total);
  state.counters["peak_rss_MiB"] = kt7bench::PeakRssMiB();
}
void BM_Sidl64MiB_Plain(benchmark::State& state) { SidlExchange(state, false); }
void BM_Sidl64MiB_Compressed(benchmark::State& state) { SidlExchange(state, true); }

struct Upload {
  const std::string* data;
  size_t pos;
};
size_t ReadBody(char* out, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t n = std::min(size * count, std::min(kPiece, u->data->size() - u->pos));
  memcpy(out, u->data->data() + u->pos, n);
  u->pos += n;
  return n;
}
size_t CountBody(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

void RawPost(benchmark::State& state, const char* path) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  CURL* curl = curl_easy_init();
  std::string url = s.url(path);
  curl_slist* headers = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
  long long total = 0;
  const long faults = MinorFaults();
  for (auto _ : state) {
    Upload up{&Payload(), 0};
    size_t got = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CountBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
    if (curl_easy_perform(curl) != CURLE_OK || got == 0) {
      state.SkipWithError("curl failed");
      break;
    }
    total += static_cast<long long>(kTotal + got);
  }
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(total);
}
void BM_CurlRaw64MiB_Plain(benchmark::State& state) { RawPost(state, "/plain"); }
void BM_CurlRaw64MiB_CompressedAnswer(benchmark::State& state) { RawPost(state, "/zlib"); }

// The same raw chunked POST through the bare ZEPHttpClient: the floor that
// the HTTP stack under the communication object sets.
void BM_BareClientRaw64MiB_Plain(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  ZEPHttpClient client(nullptr, 1, 1);
  std::string url = s.url("/plain");
  const std::string& p = Payload();
  long long total = 0;
  double send = 0, read = 0;
  const long faults = MinorFaults();
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    DWORD mode = 0x10000;
    if (client.OpenRequest("POST", url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, nullptr) < 0 ||
        client.SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4) < 0 || client.SendRequest(nullptr, 0) < 0)
      return state.SkipWithError("open failed");
    for (size_t pos = 0; pos < kTotal; pos += 0x500000)
      if (client.SendRawData(p.data() + pos, std::min<size_t>(0x500000, kTotal - pos)) < 0)
        return state.SkipWithError("send failed");
    if (client.SendRawData(nullptr, 0) < 0) return state.SkipWithError("end failed");
    t = Lap(t, &send);
    size_t got = 0;
    int end = 0;
    while (!end) {
      LONGLONG n = 0;
      char* piece = nullptr;
      if (client.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &n, &piece, &end) < 0) return state.SkipWithError("read failed");
      got += n;
      free(piece);
    }
    Lap(t, &read);
    total += static_cast<long long>(kTotal + got);
  }
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
  PhaseCounters(state, send, read);
  state.SetBytesProcessed(total);
}

// The zlib work of the compressed exchange: 64 MiB compressed in packets of
// 5 MiB (the default packet size) and 64 answer packets of 1 MiB inflated.
void BM_ZEPSysCompress64MiB(benchmark::State& state) {
  const std::string& p = Payload();
  std::string answers = AnswerBody(true);
  const size_t packet = 0x500000 - 64;
  std::vector<char> z(ZEPSysCompressBound(packet));
  std::vector<char> out(kPiece);
  long long total = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < kTotal; pos += packet) {
      ULONGLONG zn = z.size();
      size_t n = std::min(packet, kTotal - pos);
      if (ZEPSysCompress(p.data() + pos, static_cast<DWORD>(n), z.data(), &zn) != 0)
        return state.SkipWithError("compress failed");
    }
    for (size_t pos = 0; pos < answers.size();) {
      const unsigned char* h = reinterpret_cast<const unsigned char*>(answers.data() + pos);
      uint32_t d = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
      ULONGLONG on = out.size();
      if (ZEPSysUncompress(answers.data() + pos + 24, d, out.data(), &on) != 0)
        return state.SkipWithError("uncompress failed");
      pos += 24 + d;
    }
    total += 2 * kTotal;
  }
  state.SetBytesProcessed(total);
}

}  // namespace

BENCHMARK(BM_Sidl64MiB_Plain)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_CurlRaw64MiB_Plain)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_BareClientRaw64MiB_Plain)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(BM_Sidl64MiB_Compressed)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(BM_CurlRaw64MiB_CompressedAnswer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(BM_ZEPSysCompress64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

BENCHMARK_MAIN();
