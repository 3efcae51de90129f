// The TLS driver ('s') against curl on the same nginx over TLS on loopback:
// a 1 GiB body read through the streaming DownloadEx (one piece per call,
// pieces freed as they come) beside `curl -o /dev/null` over https. Both
// trust only the certificate authority made for the run and verify the
// server's name. Run interleaved (see main), with CPU time (user and
// system, every thread: cpu_s, user_s, sys_s per round; curl's is that of
// the child) beside wall time (wall_s per round).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "KT7BenchHttp.h"
#include "KT7Nginx.h"
#include "KT7TestCA.h"
#include "KT7TestSupport.h"
#include "ZEPHttpSSLDriver.h"

namespace {

const long long kBig = 1LL << 30;

struct Server {
  kt7test::TestCA ca{"KT7 Bench CA"};
  kt7test::CertFiles cert;
  kt7test::TempDir emptyDir;
  kt7test::Nginx nginx;
  bool ok = false;
  Server() {
    for (const char* v : {"http_proxy", "https_proxy", "ZEPHttpProxy", "ZEPHttpsProxy"}) unsetenv(v);
    if (!ca.ok()) return;
    cert = ca.Issue("bench", "DNS:localhost,IP:127.0.0.1");
    if (cert.cert.empty()) return;
    setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
    setenv("SSL_CERT_DIR", emptyDir.path().c_str(), 1);
    nginx.Put("big.bin", "");
    // A sparse file: the pages come from the page cache, not the disk.
    if (truncate((nginx.root() + "/big.bin").c_str(), kBig) != 0) return;
    // Read once before any measure (see WarmUp).
    if (!kt7bench::WarmUp(nginx.root() + "/big.bin", kBig)) return;
    ok = nginx.Start("    location / { }\n", "", true, cert.cert, cert.key,
                     "    access_log off;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    keepalive_requests 1000000;\n");
  }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(nginx.port()) + path; }
};

// Made at the first use; destroyed at exit, which stops nginx and removes
// its folder (a server left running would hold the body's pages in the
// page cache and a core's worth of idle processes after every run).
Server& TheServer() {
  static Server s;
  return s;
}

void BM_TlsDriver_Download1GiB(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx over TLS did not start");
  ZEPHttpDriver* d = ZEPBuildHttpDriver(nullptr, 1, 1);
  if (!d) return state.SkipWithError("no driver");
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
    // Each round on a new connection, as curl's.
    d->CloseConnection();
  }
  d->ReleaseFromClient();
  d->Release();
  state.SetBytesProcessed(total);
  cpu.Report(state);
  state.counters["peak_rss_MiB"] = kt7bench::PeakRssMiB();
}

void BM_Curl_Https_Download1GiB(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("nginx over TLS did not start");
  std::string url = s.url("/big.bin");
  kt7bench::CpuMeter cpu(kt7bench::CpuMeter::kChildren);
  long long total = 0;
  for (auto _ : state) {
    cpu.Begin();
    int rc = kt7test::Run("/usr/bin/curl", {"-s", "--cacert", s.ca.caFile(), "-o", "/dev/null", url});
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

}  // namespace

BENCHMARK(BM_TlsDriver_Download1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Curl_Https_Download1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char** argv) { return kt7bench::InterleavedMain(argc, argv, 3); }
