#pragma once
// Shared by the benchmarks that compare the library with a command-line
// peer: a scratch folder of their own, a child run by argument vector with
// its processor time, this process's own processor time, and a main that
// runs the benchmarks interleaved.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kt7bench {

// A folder made once per process under TMPDIR (or /tmp), named after tag.
inline std::string ScratchFolder(const char* tag) {
  static const std::string dir = [tag] {
    const char* base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
    if (!mkdtemp(t.data())) abort();
    return t;
  }();
  return dir;
}

inline double RusageMs(const struct rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Runs args[0] found on PATH with args, never through a shell; adds the
// child's processor time to *cpuMs. The exit code, or -1.
inline int RunChild(std::vector<std::string> args, double* cpuMs = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  struct rusage ru = {};
  if (wait4(pid, &status, 0, &ru) != pid) return -1;
  if (cpuMs) *cpuMs += RusageMs(ru);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline double SelfCpuMs() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return RusageMs(ru);
}

// The folder dir, empty.
inline void ClearFolder(const std::string& dir) {
  RunChild({"rm", "-rf", dir});
  mkdir(dir.c_str(), 0755);
}

// Runs the registered benchmarks interleaved and three times by default, so
// that the library and its peer see the same machine; the command line can
// override both.
inline void RunInterleaved(int argc, char** argv) {
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string reps = "--benchmark_repetitions=3";
  std::vector<char*> args = {argv[0], interleave.data(), reps.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int n = (int)args.size();
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace kt7bench
