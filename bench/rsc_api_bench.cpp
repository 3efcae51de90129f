// The resource API: opening and reading 10,000 resources by relative name
// through two install roots and a search path of ten directories, from the
// roots' bundles and as loose files found by the first fallback, beside
// open/read/close of the same files by their full paths. Then the cost of
// one open as the bundle grows from 1,000 to 100,000 entries. Run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N.
//
// Bundles are measured once their last change is a few seconds old, as an
// installation's are: until then each read hashes its entry again.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KT7BenchData.h"
#include "KT7BundleWriter.h"
#include "KT7WinBase.h"
#include "QVNSysRsc.h"

namespace {

// Builds the same 10,000 resources twice, packed in two bundles and as loose files under two
// roots, and times finding them by name against plain file reads. Data makes this fixture at the
// first use; OpenReadAll then walks its names with either the bundle or the loose context, while
// the baseline walks the matching full paths. Sized makes a separate bundle for each entry count.
// The files lie in one temporary folder, which main can remove only after the fixture and the
// sized bundles have deleted theirs.
constexpr int kResources = 10000;
constexpr int kDirs = 10;
constexpr size_t kSize = 2048;

std::string Folder() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    // An unset and an empty TMPDIR both lead to /tmp. mkdtemp replaces the X's in place, so it
    // needs the writable buffer of t.
    std::string t = std::string(base && *base ? base : "/tmp") + "/kt7rscapi.XXXXXX";
    if (!mkdtemp(t.data())) abort();
    return t;
  }();
  return dir;
}

// Waits until the files' last changes are older than the time a bundle
// handler wants before it trusts what it verified.
void WaitSettled(const std::vector<std::string>& files) {
  // Polls instead of sleeping a fixed time. The comparison is strict and works in whole seconds: a
  // file changed at 100.9 counts as 100 and the wait ends when the clock shows 104, so more than
  // three seconds have passed.
  for (;;) {
    time_t newest = 0;
    for (const std::string& f : files) {
      struct stat st;
      if (stat(f.c_str(), &st) == 0 && st.st_ctime > newest) newest = st.st_ctime;
    }
    if (time(nullptr) > newest + 3) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string Name(int i) { return "res" + std::to_string(i) + ".dat"; }
std::string Dir(int i) { return "d" + std::to_string(i % kDirs); }

struct Fixture {
  std::string bundled[2], loose[2];
  std::vector<std::string> fullPaths;
  std::vector<std::string> names;
  void** bundleContext = nullptr;
  void** looseContext = nullptr;
  QVNSysRscSearchPath searchPath;
  Fixture() {
    std::string base = Folder();
    std::vector<kt7rsctest::BundleItem> items[2];
    for (int r = 0; r < 2; ++r) {
      bundled[r] = base + "/B" + std::to_string(r);
      loose[r] = base + "/L" + std::to_string(r);
      mkdir(bundled[r].c_str(), 0755);
      mkdir(loose[r].c_str(), 0755);
      for (int d = 0; d < kDirs; ++d) mkdir((loose[r] + "/" + Dir(d)).c_str(), 0755);
    }
    for (int i = 0; i < kResources; ++i) {
      // Resource 37 goes to root 1 (37 / 10 = 3, odd) and directory d7, resource 47 to root 0 and
      // d7 as well. With i % 2 instead, root 0 would get the even directories alone.
      int r = (i / kDirs) % 2;  // every directory of both roots holds resources
      std::string data = kt7bench::Mixed(kSize, 17u + static_cast<uint32_t>(i));
      items[r].push_back({Dir(i), Name(i), data, 0});
      std::string path = loose[r] + "/" + Dir(i) + "/" + Name(i);
      FILE* f = fopen(path.c_str(), "wb");
      fwrite(data.data(), 1, data.size(), f);
      fclose(f);
      fullPaths.push_back(path);
      names.push_back(Name(i));
    }
    for (int r = 0; r < 2; ++r)
      if (FAILED(kt7rsctest::WriteBundle(bundled[r] + "/Bundle.QVNRsc", items[r]))) abort();
    WaitSettled({bundled[0] + "/Bundle.QVNRsc", bundled[1] + "/Bundle.QVNRsc"});
    for (int d = 0; d < kDirs; ++d) searchPath.Add(Dir(d).c_str());
    std::string b = bundled[0] + ";" + bundled[1], l = loose[0] + ";" + loose[1];
    KT7SetEnvironment("ZEPInstallPath", b.c_str());
    if (FAILED(QVNSysRscInitializeEx(ZEPUnicodeString(b.c_str()), ZEPUnicodeString(), bundleContext))) abort();
    if (FAILED(QVNSysRscInitializeEx(ZEPUnicodeString(l.c_str()), ZEPUnicodeString(), looseContext))) abort();
  }
  ~Fixture() {
    // Contexts go first, then files, then directories from the inside out, because rmdir removes a
    // directory only when it is empty.
    QVNSysRscFinalizeEx(bundleContext);
    QVNSysRscFinalizeEx(looseContext);
    for (const std::string& p : fullPaths) remove(p.c_str());
    for (int r = 0; r < 2; ++r) {
      for (int d = 0; d < kDirs; ++d) rmdir((loose[r] + "/" + Dir(d)).c_str());
      rmdir(loose[r].c_str());
      remove((bundled[r] + "/Bundle.QVNRsc").c_str());
      rmdir(bundled[r].c_str());
    }
  }
};

// A plain pointer instead of a static object lets main destroy the fixture before it removes the
// folder; it stays null when no benchmark asked for it.
Fixture* g_fixture = nullptr;
Fixture& Data() {
  if (!g_fixture) g_fixture = new Fixture();
  return *g_fixture;
}

void OpenReadAll(benchmark::State& state, void** context) {
  Fixture& f = Data();
  std::vector<char> buffer(kSize);
  for (auto _ : state) {
    void* h = nullptr;
    for (const std::string& n : f.names) {
      if (QVNSysRscOpenEx(context, h, f.searchPath, n.c_str()) != S_OK) {
        state.SkipWithError("open failed");
        break;
      }
      LONGLONG size = 0;
      QVNSysRscGetFileSize(h, size);
      // The size is compared first and || stops there on a mismatch, so a resource of another
      // length is not read into the 2,048-byte buffer.
      if (size != static_cast<LONGLONG>(kSize) || QVNSysRscRead(h, buffer.data(), 0) != S_OK) {
        state.SkipWithError("read failed");
        break;
      }
      QVNSysRscClose(h);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * kResources);
}

// Data() is evaluated as an argument, so a first build of the fixture, with its wait of several
// seconds, is over before timing starts.
void BM_RscFromBundles(benchmark::State& state) { OpenReadAll(state, Data().bundleContext); }
void BM_RscLooseFallback(benchmark::State& state) { OpenReadAll(state, Data().looseContext); }

void BM_FullPathOpenReadClose(benchmark::State& state) {
  Fixture& f = Data();
  std::vector<char> buffer(kSize);
  for (auto _ : state) {
    for (const std::string& p : f.fullPaths) {
      int fd = open(p.c_str(), O_RDONLY);
      struct stat st;
      fstat(fd, &st);
      if (read(fd, buffer.data(), static_cast<size_t>(st.st_size)) != st.st_size) state.SkipWithError("read");
      close(fd);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * kResources);
}

// A bundle of n entries (one root, one directory), made once per size.
struct SizedBundle {
  std::string root, bundle;
  void** context = nullptr;
  ~SizedBundle() {
    QVNSysRscFinalizeEx(context);
    remove(bundle.c_str());
    rmdir(root.c_str());
  }
};
std::map<int, std::unique_ptr<SizedBundle>> g_sized;

SizedBundle& Sized(int n) {
  // operator[] leaves a null pointer for a new n, which marks the bundle as not made yet; later
  // calls for the same n return the finished one.
  std::unique_ptr<SizedBundle>& b = g_sized[n];
  if (b) return *b;
  b.reset(new SizedBundle());
  b->root = Folder() + "/N" + std::to_string(n);
  mkdir(b->root.c_str(), 0755);
  b->bundle = b->root + "/Bundle.QVNRsc";
  int i = 0;
  // The callback makes one entry per call and returns false after the n-th, so no list of entries
  // is built here.
  kt7rsctest::WriteBundleStreamed(b->bundle, static_cast<size_t>(n), false, [&](kt7rsctest::BundleItem& it) {
    if (i >= n) return false;
    it = kt7rsctest::BundleItem{"dir", Name(i), "content " + std::to_string(i), 0};
    ++i;
    return true;
  });
  WaitSettled({b->bundle});
  if (FAILED(QVNSysRscInitializeEx(ZEPUnicodeString(b->root.c_str()), ZEPUnicodeString(), b->context))) abort();
  return *b;
}

// One open and read in a bundle of n entries.
void BM_RscOpenInBundleOf(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  SizedBundle& b = Sized(n);
  QVNSysRscSearchPath sp;
  sp.Add("dir");
  std::vector<std::string> probes;
  std::mt19937 rng(3);
  // Names are drawn before the timed loop with a fixed seed, so building strings costs no measured
  // time and each run probes the same sequence.
  for (int k = 0; k < 4096; ++k) probes.push_back(Name(static_cast<int>(rng() % static_cast<unsigned>(n))));
  char buffer[64];
  size_t k = 0;
  void* h = nullptr;
  for (auto _ : state) {
    // 4,096 is a power of two, so the mask wraps the index: 4,095 stays, 4,096 becomes 0. The
    // longest content, "content 99999" with 13 characters, fits the 64-byte buffer.
    if (QVNSysRscOpenEx(b.context, h, sp, probes[k++ & 4095].c_str()) != S_OK || QVNSysRscRead(h, buffer, 0) != S_OK)
      state.SkipWithError("open failed");
  }
  QVNSysRscClose(h);
}

}  // namespace

BENCHMARK(BM_RscFromBundles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RscLooseFallback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullPathOpenReadClose)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RscOpenInBundleOf)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_fixture;
  g_sized.clear();
  rmdir(Folder().c_str());
  return 0;
}
