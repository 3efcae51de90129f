// Creating and extracting a zip archive with the zip archive object beside
// Info-ZIP's zip and unzip, at level 6 on both sides. Two trees: 10,000
// small files (256 bytes to 4 KiB of mixed data) in 100 folders, and one
// 512 MiB file. Creation: `AddDirectory` into a new archive against
// `zip -q -r -D -6` (no folder entries, as the object stores none outside
// UTF-8 mode). Extraction: `ExtractAll` against `unzip -q -o`, both from
// the archive Info-ZIP made. The trees are made once before measuring and
// every side runs once untimed first, so both meet warm caches. The
// benchmarks run interleaved (see main). Wall time is the measure; the
// cpu_ms counter is the processor time of the work (this process for the
// library, the zip or unzip process for Info-ZIP).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KT7BenchData.h"
#include "KT7BenchProcess.h"
#include "QVNSysPath.h"
#include "QVNSysZipFile.h"

extern char** environ;

namespace {

constexpr int kLevel = 6;

std::string Folder() { return kt7bench::ScratchFolder("kt7zipcreate"); }
using kt7bench::RunChild;
using kt7bench::SelfCpuMs;
int Run(std::vector<std::string> args, double* cpuMs = nullptr) { return RunChild(std::move(args), cpuMs); }

// A tree below <base>/tree, stored under the name "tree/...".
struct Tree {
  std::string base;
  long long bytes = 0;
  std::string Root() const { return base + "/tree"; }
};

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
  fclose(f);
}

const Tree& SmallFiles() {
  static const Tree tree = [] {
    Tree t;
    t.base = Folder() + "/small";
    mkdir(t.base.c_str(), 0755);
    mkdir(t.Root().c_str(), 0755);
    uint32_t x = 2463534242u;
    for (int d = 0; d < 100; ++d) {
      std::string dir = t.Root() + "/d" + std::to_string(d);
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < 100; ++f) {
        std::string data;
        kt7bench::AppendMixed(data, 256 + (x % 3840), x);
        WriteFile(dir + "/f" + std::to_string(f) + ".txt", data);
        t.bytes += (long long)data.size();
      }
    }
    return t;
  }();
  return tree;
}

const Tree& OneLargeFile() {
  static const Tree tree = [] {
    Tree t;
    t.base = Folder() + "/large";
    mkdir(t.base.c_str(), 0755);
    mkdir(t.Root().c_str(), 0755);
    FILE* f = fopen((t.Root() + "/big.bin").c_str(), "wb");
    if (!f) abort();
    uint32_t x = 88172645u;
    std::string piece;
    for (long long done = 0; done < (512ll << 20); done += (long long)piece.size()) {
      piece.clear();
      kt7bench::AppendMixed(piece, 1u << 20, x);
      fwrite(piece.data(), 1, piece.size(), f);
    }
    fclose(f);
    t.bytes = 512ll << 20;
    return t;
  }();
  return tree;
}

const Tree& TreeOf(int which) { return which == 0 ? SmallFiles() : OneLargeFile(); }

HRESULT CreateLibrary(const Tree& t, const std::string& out) {
  QVNSysZipFile* z = nullptr;
  QVNSysMakeZipFile(z);
  if (z == nullptr) return E_OUTOFMEMORY;
  const QVNSysPath base(t.base.c_str());
  HRESULT hr = z->OpenZip(QVNSysPath(out.c_str()), 1, 0);
  if (hr == S_OK) hr = z->AddDirectory(QVNSysPath(t.Root().c_str()), kLevel, &base, 0);
  HRESULT closed = z->Close(0);
  delete z;
  return FAILED(hr) ? hr : closed;
}

// Info-ZIP run from the tree's base, so that it stores the same names.
int CreateZip(const Tree& t, const std::string& out, double* cpu) {
  unlink(out.c_str());
  return Run(
      {"sh", "-c", "cd '" + t.base + "' && exec zip -q -r -D -" + std::to_string(kLevel) + " '" + out + "' tree"}, cpu);
}

// The archive both extraction sides read.
const std::string& PeerArchive(int which) {
  static std::string made[2];
  if (made[which].empty()) {
    const Tree& t = TreeOf(which);
    made[which] = t.base + "/peer-in.zip";
    if (CreateZip(t, made[which], nullptr) != 0) abort();
  }
  return made[which];
}

void Clear(const std::string& dir) {
  Run({"rm", "-rf", dir});
  mkdir(dir.c_str(), 0755);
}

HRESULT ExtractLibrary(const std::string& archive, const std::string& dest) {
  QVNSysZipFile* z = nullptr;
  QVNSysMakeZipFile(z);
  if (z == nullptr) return E_OUTOFMEMORY;
  int count = 0;
  HRESULT hr = z->OpenZip(QVNSysPath(archive.c_str()), 3, 0);
  if (hr == S_OK) hr = z->ExtractAll(QVNSysPath(dest.c_str()), 0x11, &count);
  HRESULT closed = z->Close(0);
  delete z;
  return FAILED(hr) ? hr : closed;
}

void BM_CreateLibrary(benchmark::State& state) {
  const Tree& t = TreeOf((int)state.range(0));
  const std::string out = t.base + "/lib.zip";
  if (CreateLibrary(t, out) != S_OK) state.SkipWithError("create failed");  // warm-up
  double cpu = 0;
  for (auto _ : state) {
    double c0 = SelfCpuMs();
    if (CreateLibrary(t, out) != S_OK) state.SkipWithError("create failed");
    cpu += SelfCpuMs() - c0;
  }
  state.counters["cpu_ms"] = cpu / (double)state.iterations();
  state.SetBytesProcessed(state.iterations() * t.bytes);
}

void BM_CreateZip(benchmark::State& state) {
  const Tree& t = TreeOf((int)state.range(0));
  const std::string out = t.base + "/peer.zip";
  if (CreateZip(t, out, nullptr) != 0) state.SkipWithError("zip failed");  // warm-up
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(out.c_str());
    state.ResumeTiming();
    if (CreateZip(t, out, &cpu) != 0) state.SkipWithError("zip failed");
  }
  state.counters["cpu_ms"] = cpu / (double)state.iterations();
  state.SetBytesProcessed(state.iterations() * t.bytes);
}

void BM_ExtractLibrary(benchmark::State& state) {
  const Tree& t = TreeOf((int)state.range(0));
  const std::string& in = PeerArchive((int)state.range(0));
  const std::string dest = t.base + "/lib.out";
  Clear(dest);
  if (ExtractLibrary(in, dest) != S_OK) state.SkipWithError("extract failed");  // warm-up
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Clear(dest);
    state.ResumeTiming();
    double c0 = SelfCpuMs();
    if (ExtractLibrary(in, dest) != S_OK) state.SkipWithError("extract failed");
    cpu += SelfCpuMs() - c0;
  }
  state.counters["cpu_ms"] = cpu / (double)state.iterations();
  state.SetBytesProcessed(state.iterations() * t.bytes);
}

void BM_ExtractUnzip(benchmark::State& state) {
  const Tree& t = TreeOf((int)state.range(0));
  const std::string& in = PeerArchive((int)state.range(0));
  const std::string dest = t.base + "/unzip.out";
  Clear(dest);
  Run({"unzip", "-q", "-o", in, "-d", dest});  // warm-up
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Clear(dest);
    state.ResumeTiming();
    if (Run({"unzip", "-q", "-o", in, "-d", dest}, &cpu) != 0) state.SkipWithError("unzip failed");
  }
  state.counters["cpu_ms"] = cpu / (double)state.iterations();
  state.SetBytesProcessed(state.iterations() * t.bytes);
}

}  // namespace

// Argument 0: 10,000 small files; 1: one 512 MiB file.
BENCHMARK(BM_CreateLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CreateZip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExtractLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExtractUnzip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  // Interleaved by default, so that both sides see the same machine.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string reps = "--benchmark_repetitions=3";
  std::vector<char*> args = {argv[0], interleave.data(), reps.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int n = (int)args.size();
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Run({"rm", "-rf", Folder()});
  return 0;
}
