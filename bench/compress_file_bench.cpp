// QVNSysCompressFile on a 256 MiB file beside `gzip -6` run as a whole
// process on the same file. Both replace the file with file.gz. The source
// is written in 1 MiB pieces before each round (not timed); the peak
// resident memory of this process is reported to show that compressing
// does not grow with the file.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "KT7BenchData.h"
#include "QVNSysCompressFile.h"

extern char** environ;

namespace {

constexpr size_t kSize = 256u << 20;

std::string Folder() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kt7bench.XXXXXX";
    if (!mkdtemp(t.data())) abort();
    return t;
  }();
  return dir;
}

void WriteSource(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  uint32_t x = 2463534242u;
  std::string piece;
  for (size_t done = 0; done < kSize; done += piece.size()) {
    piece.clear();
    kt7bench::AppendMixed(piece, 1u << 20, x);
    fwrite(piece.data(), 1, piece.size(), f);
  }
  fclose(f);
  remove((path + ".gz").c_str());
}

long PeakKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_QVNSysCompressFile(benchmark::State& state) {
  std::string path = Folder() + "/lib.dat";
  std::u16string wpath(path.begin(), path.end());
  long before = -1;
  for (auto _ : state) {
    state.PauseTiming();
    WriteSource(path);
    if (before < 0) before = PeakKiB();
    state.ResumeTiming();
    if (QVNSysCompressFile(wpath.c_str(), 6, ".gz") != 0) state.SkipWithError("compress failed");
  }
  state.counters["peak_growth_KiB"] = (double)(PeakKiB() - before);
  state.SetBytesProcessed(state.iterations() * kSize);
  remove((path + ".gz").c_str());
}

void BM_Gzip6Process(benchmark::State& state) {
  std::string path = Folder() + "/peer.dat";
  for (auto _ : state) {
    state.PauseTiming();
    WriteSource(path);
    state.ResumeTiming();
    char* argv[] = {(char*)"gzip", (char*)"-6", (char*)"-f", path.data(), nullptr};
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "gzip", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("gzip failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  remove((path + ".gz").c_str());
}

}  // namespace

BENCHMARK(BM_QVNSysCompressFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Gzip6Process)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rmdir(Folder().c_str());
  return 0;
}
