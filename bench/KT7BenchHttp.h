#pragma once
// Shared by the HTTP benchmarks: one answer body streamed through a
// driver's DownloadEx, as a caller reading a large download would.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZEPHttpDriver.h"

namespace kt7bench {

// Reads the file once, so that its pages are in the page cache before any
// measure: whichever side ran first would otherwise pay for bringing them
// in (for a sparse file, zero-filling every page). True when `size` bytes
// were read.
inline bool WarmUp(const std::string& path, long long size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  long long total = 0;
  for (;;) {
    ssize_t n = read(fd, block.data(), block.size());
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  return total == size;
}

// GET `url` on a kept connection and read the body piece by piece.
// Returns the body bytes received, or -1 when the request failed.
inline long long StreamBody(ZEPHttpDriver* d, const std::string& url) {
  DWORD mode = 0;
  d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4);
  char* answer = nullptr;
  int len = 0, kept = 0;
  if (d->Get(url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, &answer, &len, &kept) != 0) return -1;
  d->ClearVerbLevel();
  long long got = 0;
  int end = 0;
  while (!end) {
    LONGLONG size = 0;
    char* piece = nullptr;
    if (d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end) < 0) break;
    got += size;
    free(piece);
  }
  return got;
}

// CPU time (user and system, every thread) and wall time over the measured
// rounds of a benchmark, with the page faults and context switches. The
// side measured is this process (a driver, or libcurl called directly) or,
// for a tool run as a child process (curl), the children that ended
// meanwhile. Reported per round, beside wall time, so that the two sides of
// a comparison read alike.
class CpuMeter {
 public:
  enum Side { kSelf, kChildren };
  explicit CpuMeter(Side side) : who_(side == kSelf ? RUSAGE_SELF : RUSAGE_CHILDREN) {}
  void Begin() {
    getrusage(who_, &r0_);
    t0_ = std::chrono::steady_clock::now();
  }
  void End() {
    rusage r1{};
    getrusage(who_, &r1);
    wall_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    user_ += Seconds(r1.ru_utime) - Seconds(r0_.ru_utime);
    sys_ += Seconds(r1.ru_stime) - Seconds(r0_.ru_stime);
    faults_ += static_cast<double>(r1.ru_minflt - r0_.ru_minflt);
    switches_ += static_cast<double>((r1.ru_nvcsw + r1.ru_nivcsw) - (r0_.ru_nvcsw + r0_.ru_nivcsw));
    ++rounds_;
  }
  void Report(benchmark::State& state) const {
    if (!rounds_) return;
    const double n = static_cast<double>(rounds_);
    state.counters["user_s"] = user_ / n;
    state.counters["sys_s"] = sys_ / n;
    state.counters["cpu_s"] = (user_ + sys_) / n;
    state.counters["wall_s"] = wall_ / n;
    // Page faults and context switches (every thread of the side) per round.
    state.counters["faults"] = faults_ / n;
    state.counters["csw"] = switches_ / n;
  }

 private:
  static double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  }
  int who_;
  rusage r0_{};
  std::chrono::steady_clock::time_point t0_;
  double user_ = 0, sys_ = 0, wall_ = 0, faults_ = 0, switches_ = 0;
  int rounds_ = 0;
};

// A benchmark main that runs the benchmarks interleaved in random order,
// `repetitions` times each, unless the command line says otherwise (given
// flags come after these and win), so that both sides of a comparison see
// the same machine.
inline int InterleavedMain(int argc, char** argv, int repetitions) {
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::vector<char*> args = {argv[0], interleave.data(), reps.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The process's peak resident size so far, in MiB.
inline double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace kt7bench
