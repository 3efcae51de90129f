// Resource bundles.
// - Reading every entry of a bundle of 10,000 LZ4 entries (1 GiB raw by
//   default, KT7_BENCH_RSC_MIB to change) beside `lz4 -d` of the same data
//   as one frame in one process (output to /dev/null), and beside reading
//   the same 10,000 files loose from disk (open, read, close). Each round
//   reads warm files; CPU time of this process and of the lz4 child is
//   reported as the cpu_s counter beside the wall time.
// - Index look-up by name and directory in tables of 1,000 to 1,000,000
//   entries (the cost must stay flat).
// - Opening (and closing) a bundle of 100,000 entries.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N to interleave the peers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KT7BenchData.h"
#include "KT7BundleWriter.h"
#include "QVNSysBundleHandler.h"
#include "QVNSysBundleIndexTable.h"

// Compares reading one generated data set as a bundle with digests, a bundle without, loose files
// and a single lz4 frame, and separately times index look-ups and opening a large bundle. Data
// makes the fixture at its first call and the four reading benchmarks share it, taking their byte
// counts from its total. They sample CpuSeconds before and after their loops to report CPU seconds
// per round. main deletes the fixture and the 100,000-entry bundle before it removes the temporary
// folder that held them.
extern char** environ;

namespace {

constexpr int kEntries = 10000;

size_t TotalBytes() {
  const char* v = getenv("KT7_BENCH_RSC_MIB");
  // An unset, empty, zero or non-numeric value falls back to 1,024 MiB; 64 gives 64 << 20 =
  // 67,108,864 bytes.
  size_t mib = v && *v ? strtoull(v, nullptr, 10) : 1024;
  return (mib ? mib : 1024) << 20;
}

std::string Folder() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kt7rscbench.XXXXXX";
    if (!mkdtemp(t.data())) abort();
    return t;
  }();
  return dir;
}

std::string EntryData(int i, size_t size) {
  // The seed is different for each i below kEntries and depends on nothing else, so the second
  // bundle pass asks for the same data as the first.
  return kt7bench::Mixed(size, 2463534242u + static_cast<uint32_t>(i) * 7919u);
}
std::string EntryDir(int i) { return "d" + std::to_string(i % 100); }
std::string EntryName(int i) { return "res" + std::to_string(i) + ".dat"; }

// The bundle, the loose files and the lz4 frame of the same data, made once.
struct Fixture {
  std::string bundle, plain, lz4, loose;
  std::vector<std::string> files;
  size_t total = 0;
  Fixture() {
    std::string dir = Folder();
    bundle = dir + "/big.QVNRsc";
    loose = dir + "/loose";
    lz4 = dir + "/all.lz4";
    // The division drops a remainder: by default 1,073,741,824 / 10,000 gives 107,374 bytes an
    // entry and 1,073,740,000 in sum. Checks therefore have to use total, added up from the
    // entries, and not TotalBytes.
    size_t each = TotalBytes() / kEntries;
    std::string all = dir + "/all.raw";
    FILE* raw = fopen(all.c_str(), "wb");
    mkdir(loose.c_str(), 0755);
    for (int d = 0; d < 100; ++d) mkdir((loose + "/" + EntryDir(d)).c_str(), 0755);
    int i = 0;
    // One pass feeds the bundle, the loose files and the raw file from the same items, so the
    // three hold the same contents. i lives outside the callback, which returns false once
    // kEntries items are handed out.
    HRESULT hr =
        kt7rsctest::WriteBundleStreamed(bundle, kEntries, false,
                                        [&](kt7rsctest::BundleItem& it) {
                                          if (i >= kEntries) return false;
                                          it = kt7rsctest::BundleItem{EntryDir(i), EntryName(i), EntryData(i, each), 1};
                                          std::string f = loose + "/" + it.dir + "/" + it.name;
                                          FILE* out = fopen(f.c_str(), "wb");
                                          fwrite(it.data.data(), 1, it.data.size(), out);
                                          fclose(out);
                                          fwrite(it.data.data(), 1, it.data.size(), raw);
                                          files.push_back(f);
                                          total += it.data.size();
                                          ++i;
                                          return true;
                                        },
                                        {});
    // Closing flushes the stdio buffer; the lz4 command below reads this file and could otherwise
    // miss its tail.
    fclose(raw);
    if (FAILED(hr)) abort();
    // The same entries written without digests, which the reader then has
    // nothing to check against: shows what the SHA-256 check costs.
    plain = dir + "/plain.QVNRsc";
    kt7rsctest::BundleOptions noDigest;
    noDigest.checksums = false;
    // The second callback shares i, which stands at kEntries after a full first pass; without the
    // reset it would stop at its first call.
    i = 0;
    hr = kt7rsctest::WriteBundleStreamed(
        plain, kEntries, false,
        [&](kt7rsctest::BundleItem& it) {
          if (i >= kEntries) return false;
          it = kt7rsctest::BundleItem{EntryDir(i), EntryName(i), EntryData(i, each), 1};
          ++i;
          return true;
        },
        noDigest);
    if (FAILED(hr)) abort();
    // Needs the lz4 tool on the PATH; a missing tool gives a non-zero status and ends the run.
    std::string cmd = "lz4 -q -f " + all + " " + lz4;
    if (system(cmd.c_str()) != 0) abort();
    remove(all.c_str());
  }
  ~Fixture() {
    for (const std::string& f : files) remove(f.c_str());
    for (int d = 0; d < 100; ++d) rmdir((loose + "/" + EntryDir(d)).c_str());
    rmdir(loose.c_str());
    remove(bundle.c_str());
    remove(plain.c_str());
    remove(lz4.c_str());
  }
};

Fixture* g_fixture = nullptr;
Fixture& Data() {
  if (!g_fixture) g_fixture = new Fixture();
  return *g_fixture;
}

double CpuSeconds() {
  double s = 0;
  // RUSAGE_CHILDREN counts children that have ended and been waited for, so the time of an lz4
  // child shows up only after its waitpid.
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru;
    getrusage(who, &ru);
    s += ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return s;
}

void ReadAll(benchmark::State& state, bool digests) {
  Fixture& f = Data();
  const std::string& bundle = digests ? f.bundle : f.plain;
  // Kept across rounds, so it grows to the largest entry once and later rounds pay for no
  // allocation.
  std::vector<char> buffer;
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    QVNSysBundleHandlerImpl h;
    if (FAILED(h.OpenBundle(QVNSysPath(bundle.c_str())))) state.SkipWithError("open failed");
    QVNSysIndexEntry* e = nullptr;
    size_t got = 0;
    for (HRESULT hr = h.GetFirstIndex(e); hr == S_OK && e; hr = h.GetNextIndex(e)) {
      size_t raw = static_cast<size_t>(e->GetRawSize());
      if (buffer.size() < raw) buffer.resize(raw);
      char* p = buffer.data();
      if (FAILED(h.GetContentForIndex(p, e, 0))) state.SkipWithError("read failed");
      got += raw;
    }
    // The walk also ends when a call fails, so the sum is what tells a full pass from one that
    // broke off.
    if (got != f.total) state.SkipWithError("short");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["cpu_s"] = benchmark::Counter((CpuSeconds() - cpu0) / state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.total));
}

void BM_BundleReadAll(benchmark::State& state) { ReadAll(state, true); }
void BM_BundleReadAllNoDigest(benchmark::State& state) { ReadAll(state, false); }

void BM_Lz4ToolProcess(benchmark::State& state) {
  Fixture& f = Data();
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 of the child is opened on /dev/null before lz4 starts, so the output of -c is
    // discarded without a pipe that this process would have to drain.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {(char*)"lz4", (char*)"-q", (char*)"-d", (char*)"-c", f.lz4.data(), nullptr};
    pid_t pid;
    int status = 0;
    // The order matters: pid is usable only after a successful spawn, and status only after
    // waitpid has returned that child.
    if (posix_spawnp(&pid, "lz4", &fa, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("lz4 failed");
    posix_spawn_file_actions_destroy(&fa);
  }
  state.counters["cpu_s"] = benchmark::Counter((CpuSeconds() - cpu0) / state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.total));
}

void BM_LooseFilesRead(benchmark::State& state) {
  Fixture& f = Data();
  std::vector<char> buffer;
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    size_t got = 0;
    for (const std::string& path : f.files) {
      int fd = open(path.c_str(), O_RDONLY);
      struct stat st;
      fstat(fd, &st);
      size_t n = static_cast<size_t>(st.st_size);
      if (buffer.size() < n) buffer.resize(n);
      size_t done = 0;
      // read may return fewer bytes than asked for, so the next call continues at done; an error
      // or an early end stops the loop and shows up as a short sum below.
      while (done < n) {
        ssize_t r = read(fd, buffer.data() + done, n - done);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
      }
      close(fd);
      got += done;
    }
    if (got != f.total) state.SkipWithError("short");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["cpu_s"] = benchmark::Counter((CpuSeconds() - cpu0) / state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.total));
}

// A serialized version-4 index of n entries in 1,000 directories.
std::string IndexOf(int n) {
  QVNSysBundleIndexTable t(n, 1000);
  for (int i = 0; i < n; ++i)
    t.InsertIndexEntry(ZEPUnicodeString(EntryName(i).c_str()),
                       ZEPUnicodeString(("d" + std::to_string(i % 1000)).c_str()), 28 + static_cast<ULONGLONG>(i), 1, 1,
                       nullptr, 4);
  ULONGLONG size = 0;
  t.GetSerializedBufferSize(size);
  std::string out(size, '\0');
  t.GetSerializedBuffer(reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

void BM_IndexLookup(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  // bytes is declared before t and so is destroyed after it; the table is given a pointer into
  // this string.
  std::string bytes = IndexOf(n);
  QVNSysBundleIndexTable t(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 4);
  std::vector<std::pair<ZEPUnicodeString, ZEPUnicodeString>> probes;
  std::mt19937 rng(7);
  for (int i = 0; i < 4096; ++i) {
    // The probes must follow the naming in IndexOf: entry 1,234 is res1234.dat in d234, and
    // another directory would make the look-up miss.
    int k = static_cast<int>(rng() % static_cast<unsigned>(n));
    probes.emplace_back(ZEPUnicodeString(EntryName(k).c_str()),
                        ZEPUnicodeString(("d" + std::to_string(k % 1000)).c_str()));
  }
  size_t i = 0;
  for (auto _ : state) {
    QVNSysIndexEntry* e = nullptr;
    auto& p = probes[i++ & 4095];
    if (t.GetIndexEntryForName(e, p.first, &p.second) != S_OK) state.SkipWithError("not found");
    benchmark::DoNotOptimize(e);
  }
}

void BM_OpenBundle100k(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static makes the bundle once.
  static const std::string path = [] {
    std::string p = Folder() + "/100k.QVNRsc";
    int i = 0;
    kt7rsctest::WriteBundleStreamed(p, 100000, false, [&](kt7rsctest::BundleItem& it) {
      if (i >= 100000) return false;
      it = kt7rsctest::BundleItem{"d" + std::to_string(i % 1000), EntryName(i), "x" + std::to_string(i), 0};
      ++i;
      return true;
    });
    return p;
  }();
  for (auto _ : state) {
    QVNSysBundleHandlerImpl h;
    if (FAILED(h.OpenBundle(QVNSysPath(path.c_str())))) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(h.GetNbFilesTot());
  }
}

}  // namespace

// Wall time matters most for the lz4 tool, whose work runs in a child process that the CPU time of
// this one leaves out.
BENCHMARK(BM_BundleReadAll)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BundleReadAllNoDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Lz4ToolProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_LooseFilesRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_IndexLookup)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_OpenBundle100k)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_fixture;
  // Removed by name because no object owns this file; when its benchmark did not run, the call
  // fails without effect.
  remove((Folder() + "/100k.QVNRsc").c_str());
  rmdir(Folder().c_str());
  return 0;
}
