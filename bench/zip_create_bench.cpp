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

#include "KT7BenchProcess.h"
#include "KT7BenchTree.h"
#include "QVNSysPath.h"
#include "QVNSysZipFile.h"

extern char** environ;

namespace {

constexpr int kLevel = 6;

std::string Folder() { return kt7bench::ScratchFolder("kt7zipcreate"); }
using kt7bench::RunChild;
const auto& Clear = kt7bench::ClearFolder;
using kt7bench::SelfCpuMs;
int Run(std::vector<std::string> args, double* cpuMs = nullptr) { return RunChild(std::move(args), cpuMs); }

// A tree below <base>/tree, stored under the name "tree/...".
struct Tree {
  std::string base;
  long long bytes = 0;
  std::string Root() const { return base + "/tree"; }
};

const Tree& SmallFiles() {
  static const Tree tree = [] {
    Tree t;
    t.base = Folder() + "/small";
    mkdir(t.base.c_str(), 0755);
    mkdir(t.Root().c_str(), 0755);
    t.bytes = kt7bench::MakeSmallFiles(t.Root());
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
    t.bytes = 512ll << 20;
    kt7bench::MakeLargeFile(t.Root() + "/big.bin", t.bytes);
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
  kt7bench::RunInterleaved(argc, argv);
  Run({"rm", "-rf", Folder()});
  return 0;
}
