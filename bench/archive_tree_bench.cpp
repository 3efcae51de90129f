// Packing and unpacking a file tree with QVNSysArchivePathPackFileTreeCustomA
// and QVNSysArchiveUnpackA beside `tar -cf` and `tar -xf` of the same tree,
// without compression on either side. Two trees: 10,000 small files in 100
// folders, and one 1 GiB file. The trees are made once before measuring and
// every side runs once untimed first, so both meet warm caches. The
// benchmarks are run interleaved (see main). Wall time is the measure; the
// cpu_ms counter is the processor time of the work (this process for the
// library, the tar process for tar).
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
#include "QVNSysArchivePath.h"

extern char** environ;

namespace {

std::string Folder() { return kt7bench::ScratchFolder("kt7archbench"); }
using kt7bench::RunChild;
const auto& Clear = kt7bench::ClearFolder;
using kt7bench::SelfCpuMs;
int Run(std::vector<std::string> args, double* cpuMs = nullptr) { return RunChild(std::move(args), cpuMs); }

struct Tree {
  std::string root;                // the folder that is packed
  std::vector<std::string> paths;  // every path below it, parents first
  long long bytes = 0;
};

const Tree& SmallFiles() {
  static const Tree tree = [] {
    Tree t;
    t.root = Folder() + "/small/tree";
    mkdir((Folder() + "/small").c_str(), 0755);
    mkdir(t.root.c_str(), 0755);
    t.bytes = kt7bench::MakeSmallFiles(t.root, &t.paths);
    return t;
  }();
  return tree;
}

const Tree& OneLargeFile() {
  static const Tree tree = [] {
    Tree t;
    t.root = Folder() + "/large/tree";
    mkdir((Folder() + "/large").c_str(), 0755);
    mkdir(t.root.c_str(), 0755);
    std::string path = t.root + "/big.bin";
    t.bytes = 1ll << 30;
    kt7bench::MakeLargeFile(path, t.bytes);
    t.paths.push_back(path);
    return t;
  }();
  return tree;
}

const Tree& TreeOf(int which) { return which == 0 ? SmallFiles() : OneLargeFile(); }
std::string Base(int which) { return Folder() + (which == 0 ? "/small" : "/large"); }

int PackLibrary(const Tree& t, const std::string& out) {
  QVNSysArchivePathList* list = nullptr;
  if (QVNSysArchivePathListCreateA(list) != 0) return -1;
  for (const auto& p : t.paths) QVNSysArchivePathListAddA(list, p.c_str());
  int rc = QVNSysArchivePathPackFileTreeCustomA(out.c_str(), list);
  QVNSysArchivePathListDeleteA(list);
  return rc;
}

void BM_PackLibrary(benchmark::State& state) {
  const Tree& t = TreeOf((int)state.range(0));
  std::string out = Base((int)state.range(0)) + "/lib.pack";
  if (PackLibrary(t, out) != 0) state.SkipWithError("pack failed");  // warm-up
  double cpu = 0;
  for (auto _ : state) {
    double c0 = SelfCpuMs();
    if (PackLibrary(t, out) != 0) state.SkipWithError("pack failed");
    cpu += SelfCpuMs() - c0;
  }
  state.counters["cpu_ms"] = cpu / (double)state.iterations();
  state.SetBytesProcessed(state.iterations() * t.bytes);
}

void BM_PackTar(benchmark::State& state) {
  const Tree& t = TreeOf((int)state.range(0));
  std::string base = Base((int)state.range(0));
  std::string out = base + "/peer.tar";
  Run({"tar", "-cf", out, "-C", base, "tree"});  // warm-up
  double cpu = 0;
  for (auto _ : state) {
    unlink(out.c_str());
    if (Run({"tar", "-cf", out, "-C", base, "tree"}, &cpu) != 0) state.SkipWithError("tar failed");
  }
  state.counters["cpu_ms"] = cpu / (double)state.iterations();
  state.SetBytesProcessed(state.iterations() * t.bytes);
}

void BM_UnpackLibrary(benchmark::State& state) {
  const Tree& t = TreeOf((int)state.range(0));
  std::string base = Base((int)state.range(0));
  std::string in = base + "/lib.pack", dest = base + "/lib.out";
  if (PackLibrary(t, in) != 0) state.SkipWithError("pack failed");
  Clear(dest);
  QVNSysArchiveUnpackA(dest.c_str(), in.c_str());  // warm-up
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Clear(dest);
    state.ResumeTiming();
    double c0 = SelfCpuMs();
    if (QVNSysArchiveUnpackA(dest.c_str(), in.c_str()) != 0) state.SkipWithError("unpack failed");
    cpu += SelfCpuMs() - c0;
  }
  state.counters["cpu_ms"] = cpu / (double)state.iterations();
  state.SetBytesProcessed(state.iterations() * t.bytes);
}

void BM_UnpackTar(benchmark::State& state) {
  const Tree& t = TreeOf((int)state.range(0));
  std::string base = Base((int)state.range(0));
  std::string in = base + "/peer.tar", dest = base + "/tar.out";
  Run({"tar", "-cf", in, "-C", base, "tree"});
  Clear(dest);
  Run({"tar", "-xf", in, "-C", dest});  // warm-up
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Clear(dest);
    state.ResumeTiming();
    if (Run({"tar", "-xf", in, "-C", dest}, &cpu) != 0) state.SkipWithError("tar failed");
  }
  state.counters["cpu_ms"] = cpu / (double)state.iterations();
  state.SetBytesProcessed(state.iterations() * t.bytes);
}

}  // namespace

// Argument 0: 10,000 small files; 1: one 1 GiB file.
BENCHMARK(BM_PackLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PackTar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UnpackLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UnpackTar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
  kt7bench::RunInterleaved(argc, argv);
  Run({"rm", "-rf", Folder()});
  return 0;
}
