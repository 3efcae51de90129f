// The cost of usage recording: the caller's time for one event (BeginEvent,
// three pushes, EndEvent) of QVNSysUsagePrivate, and the records per second
// that reach the disk, beside formatting the same JSON lines with
// nlohmann-json and appending each with write(2) on one thread.
//
// Caller's cost: events are timed one by one in bursts of 1,000 with a pause
// between bursts (not timed) in which the writer thread catches up, so the
// figure is what a caller pays, not the disk's pace; the median and the 99th
// percentile are reported as counters (ns). Sustained rate: 200,000 events
// recorded as fast as one thread can, until the last line is on disk (the
// recorder destroyed); the peak resident memory growth shows the queue's
// bound when the callers are faster than the disk. Interleaved by default
// (see main); cpu_ms is this process's processor time per iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "KT7BenchProcess.h"
#include "KT7WinBase.h"
#include "QVNSysUsage.h"
#include "QVNSysUsageTools.h"
#include "ZEPBwkSystem.h"

namespace {

std::string Folder() {
  static const std::string dir = [] {
    std::string t = kt7bench::ScratchFolder("kt7usagebench");
    KT7SetEnvironment("ZEPTemp", t.c_str());
    sSetUsageSettingActivation(true);
    return t;
  }();
  return dir;
}

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

double CpuMs() { return kt7bench::SelfCpuMs(); }

long PeakKiB() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void Clear() { std::system(("rm -rf '" + Folder() + "/QVNSysUsage'").c_str()); }

inline void OneEvent(QVNSysUsagePrivate& u, long long i) {
  void* h = nullptr;
  u.BeginEvent(&h);
  u.PushAppId(h, ZEPUnicodeString("benchmark-app"));
  u.PushFieldReserved(h, ZEPUnicodeString("event__category"), ZEPUnicodeString("open document"));
  u.PushFieldReserved(h, ZEPUnicodeString("event__value"), i);
  u.EndEvent(&h);
}

void BM_UsageCallerCost(benchmark::State& state) {
  Folder();
  Clear();
  QVNSysUsagePrivate u;
  std::vector<long long> samples;
  samples.reserve(1 << 20);
  long long i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
    for (int k = 0; k < 1000; ++k, ++i) {
      long long t0 = NowNs();
      OneEvent(u, i);
      samples.push_back(NowNs() - t0);
    }
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_ns"] = (double)samples[samples.size() / 2];
  state.counters["p99_ns"] = (double)samples[samples.size() * 99 / 100];
  state.SetItemsProcessed(i);
}

constexpr int kSustained = 200000;

void BM_UsageSustained(benchmark::State& state) {
  Folder();
  double cpu = 0;
  long before = PeakKiB();
  for (auto _ : state) {
    state.PauseTiming();
    Clear();
    state.ResumeTiming();
    double c0 = CpuMs();
    {
      QVNSysUsagePrivate u;
      for (int i = 0; i < kSustained; ++i) OneEvent(u, i);
    }  // every record is written when the recorder is gone
    cpu += CpuMs() - c0;
  }
  state.counters["cpu_ms"] = cpu / (double)state.iterations();
  state.counters["peak_growth_KiB"] = (double)(PeakKiB() - before);
  state.counters["records_per_s"] =
      benchmark::Counter((double)kSustained * (double)state.iterations(), benchmark::Counter::kIsRate);
}

// The same lines built with nlohmann-json and appended with write(2).
void BM_NlohmannWrite(benchmark::State& state) {
  std::string path = Folder() + "/direct.json";
  std::string host = KT7GetComputerName(), pid = std::to_string(getpid());
  std::string user = std::to_string(ZEPUnicodeString(KT7GetLoginName()).ComputeHashKey());
  double cpu = 0;
  for (auto _ : state) {
    unlink(path.c_str());
    double c0 = CpuMs();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    for (int i = 0; i < kSustained; ++i) {
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      long long stamp = ts.tv_sec * 1000ll + ts.tv_nsec / 1000000;
      unsigned char u[16];
      getuuid_impl(u);
      char id[40];
      snprintf(id, sizeof id, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
               u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
      long long t0 = NowNs();
      nlohmann::ordered_json j;
      j["r_schemaName"] = "surichclientapps";
      j["r_service"] = "Korbeth";
      j["r_schemaVersion"] = "1.4";
      j["r_timestamp"] = stamp;
      j["event__start"] = stamp;
      j["event__id"] = id;
      j["na__cloud__tenant_id"] = "on_premise";
      j["user__hash_custom"] = user;
      j["na__host_name"] = host;
      j["na__process__id"] = pid;
      j["na__app__id"] = "benchmark-app";
      j["event__category"] = "open document";
      j["event__value"] = i;
      j["event__duration"] = (NowNs() - t0) / 1000000;
      std::string line = j.dump();
      line.push_back('\n');
      if (::write(fd, line.data(), line.size()) != (ssize_t)line.size()) state.SkipWithError("write failed");
    }
    ::close(fd);
    cpu += CpuMs() - c0;
  }
  state.counters["cpu_ms"] = cpu / (double)state.iterations();
  state.counters["records_per_s"] =
      benchmark::Counter((double)kSustained * (double)state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_UsageCallerCost)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_UsageSustained)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_NlohmannWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  kt7bench::RunInterleaved(argc, argv);
  std::system(("rm -rf '" + Folder() + "'").c_str());
  return 0;
}
