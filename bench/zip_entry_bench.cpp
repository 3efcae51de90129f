// Extracting and listing an archive of many entries with the zip entry
// functions and with the zip archive object, side by side with Info-ZIP's
// unzip run as a whole process.
//
// The archive (made once with Info-ZIP's zip) holds KT7_ZIP_BENCH_ENTRIES
// files (10,000 by default) of mixed data totalling KT7_ZIP_BENCH_MIB MiB
// (1,024 by default) in 20 folders.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KT7BenchData.h"
#include "QVNSysZipFile.h"
#include "ZEPFileLockBytes.h"
#include "ZEPZipEntry.h"

namespace {

// An unset, non-numeric, zero or negative variable gives the fallback, so the result is above 0 as
// long as the fallback is. The fixture relies on this when it divides by the entry count.
long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atol(v) > 0 ? std::atol(v) : fallback;
}

struct Fixture {
  std::string dir;
  std::string archive;
  long entries = 0;  // files (the archive also holds their folders)
  Fixture() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/kt7zipbench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    entries = EnvLong("KT7_ZIP_BENCH_ENTRIES", 10000);
    const long total = EnvLong("KT7_ZIP_BENCH_MIB", 1024) << 20;
    // Integer division drops the remainder: with the defaults, 1,073,741,824 / 10,000 gives
    // 107,374 bytes for each file, 1,824 bytes short of the full total.
    const size_t each = static_cast<size_t>(total / entries);
    uint32_t seed = 2463534242u;
    for (long i = 0; i < entries; ++i) {
      // Files are dealt round-robin over d0 to d19, so file 25 becomes d5/f25.dat. The mkdir calls
      // are repeated for each file, and their failure on an existing folder is ignored.
      const std::string folder = dir + "/src/d" + std::to_string(i % 20);
      ::mkdir((dir + "/src").c_str(), 0755);
      ::mkdir(folder.c_str(), 0755);
      std::string data;
      kt7bench::AppendMixed(data, each, seed);
      FILE* f = std::fopen((folder + "/f" + std::to_string(i) + ".dat").c_str(), "wb");
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
    archive = dir + "/bench.zip";
    // The cd makes zip store names relative to src, such as d5/f25.dat, so the temporary path does
    // not end up in the entry names.
    const std::string cmd = "cd '" + dir + "/src' && /usr/bin/zip -q -r '" + archive + "' .";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "zip failed\n");
    // The sources are not needed once packed; removing them leaves only the archive on disk before
    // the measurements start.
    std::system(("rm -rf '" + dir + "/src'").c_str());
  }
  // The benchmarks extract into folders under dir, so this one removal also clears their output.
  ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// The static is built on the first call and shared by the benchmarks. Each one calls this before
// its timing loop, which keeps the cost of making the archive out of the measurements.
Fixture& Data() {
  static Fixture f;
  return f;
}

// The archive opened for the entry functions, over file lock bytes of its
// own; false (nothing left open) when either open fails.
bool OpenEntries(const std::u16string& path, ZEPFileLockBytesEx** lb, void** uz) {
  HRESULT hr = S_OK;
  *lb = new ZEPFileLockBytesEx(path.c_str(), 0xC0000040u, 0, &hr, nullptr);
  *uz = nullptr;
  // The second open runs only when the first succeeded. On failure the lock bytes are released
  // here but *lb keeps its old value, so a caller must neither use it nor pass it to CloseEntries.
  if (SUCCEEDED(hr) && SUCCEEDED(OpenForUnzip(uz, *lb))) return true;
  (*lb)->Release();
  return false;
}

void CloseEntries(ZEPFileLockBytesEx* lb, void* uz) {
  // The unzip handle was opened over the lock bytes, so it is closed before the reference to them
  // is given up.
  CloseUnzFile(uz);
  lb->Release();
}

// The archive object opened on the archive for reading, or null.
QVNSysZipFile* OpenObject(const QVNSysPath& archive) {
  QVNSysZipFile* z = nullptr;
  QVNSysMakeZipFile(z);
  // Only S_OK counts as open; another success code also takes the path that deletes the object and
  // returns null.
  if (z->OpenZip(archive, 4, 0) == S_OK) return z;
  delete z;
  return nullptr;
}

void CloseObject(QVNSysZipFile* z) {
  z->Close(0);
  delete z;
}

void BM_ExtractLibrary(benchmark::State& state) {
  Fixture& f = Data();
  const std::string out = f.dir + "/out-lib";
  // The path is converted once, outside the loop, so that the conversion is not timed.
  const std::u16string path = ZEPUnicodeString(f.archive.c_str()).str();
  for (auto _ : state) {
    ZEPFileLockBytesEx* lb = nullptr;
    void* uz = nullptr;
    if (!OpenEntries(path, &lb, &uz)) {
      state.SkipWithError("open failed");
      break;
    }
    int one = 1;
    long failed = 0;
    // The walk ends at the first nonzero result. A failed extraction is only counted, so the
    // remaining entries are still tried and the archive is closed before the error is reported.
    for (int rc = unzGoToFirstFile_w(uz); rc == 0; rc = unzGoToNextFile_w(uz))
      if (ExtractFileInZip(QVNSysPath(out.c_str()), uz, &one, &one, nullptr) != 0) ++failed;
    CloseEntries(lb, uz);
    if (failed != 0) state.SkipWithError("not every entry extracted");
  }
}

// Through the archive object: every listed entry extracted by name.
void BM_ExtractObject(benchmark::State& state) {
  Fixture& f = Data();
  const QVNSysPath out((f.dir + "/out-obj").c_str());
  const QVNSysPath archive(f.archive.c_str());
  for (auto _ : state) {
    QVNSysZipFile* z = OpenObject(archive);
    if (z == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    ZEPUnicodeString* names = nullptr;
    int count = 0;
    z->BrowseZip(names, count, nullptr, nullptr, nullptr);
    long failed = 0;
    for (int i = 0; i < count; ++i)
      if (z->ExtractFile(out, names[i], 0x11) != S_OK) ++failed;
    // The name array belongs to the caller after BrowseZip and must be freed with delete[].
    // Opening, listing, freeing and closing are all part of the measured time here.
    delete[] names;
    CloseObject(z);
    if (failed != 0) state.SkipWithError("not every entry extracted");
  }
}

// Through the archive object in one call.
void BM_ExtractAllObject(benchmark::State& state) {
  Fixture& f = Data();
  const QVNSysPath out((f.dir + "/out-objall").c_str());
  const QVNSysPath archive(f.archive.c_str());
  for (auto _ : state) {
    QVNSysZipFile* z = OpenObject(archive);
    int count = 0;
    // The null test comes first, so ExtractAll is not called on an archive that did not open. Both
    // failures share one message, and the next line closes only an object that exists.
    if (z == nullptr || z->ExtractAll(out, 0x11, &count) != S_OK) state.SkipWithError("extraction failed");
    if (z) CloseObject(z);
  }
}

void BM_ExtractUnzip(benchmark::State& state) {
  Fixture& f = Data();
  // With -o unzip overwrites without asking. From the second iteration on the files already exist,
  // and a prompt would stall the run.
  const std::string cmd = "/usr/bin/unzip -o -q '" + f.archive + "' -d '" + f.dir + "/out-unzip'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip failed");
}

void BM_ListLibrary(benchmark::State& state) {
  Fixture& f = Data();
  const std::u16string path = ZEPUnicodeString(f.archive.c_str()).str();
  for (auto _ : state) {
    ZEPFileLockBytesEx* lb = nullptr;
    void* uz = nullptr;
    if (!OpenEntries(path, &lb, &uz)) {
      state.SkipWithError("open failed");
      break;
    }
    long n = 0;
    char name[4096];
    for (int rc = unzGoToFirstFile_w(uz); rc == 0; rc = unzGoToNextFile_w(uz)) {
      unzGetCurrentFileInfo_w(uz, nullptr, name, sizeof name, nullptr, 0, nullptr, 0);
      ++n;
    }
    // Keeps the compiler from treating the count as unused and dropping the work that produces it.
    benchmark::DoNotOptimize(n);
    CloseEntries(lb, uz);
  }
}

// Open, list with sizes and times, close.
void BM_ListObject(benchmark::State& state) {
  Fixture& f = Data();
  const QVNSysPath archive(f.archive.c_str());
  for (auto _ : state) {
    QVNSysZipFile* z = OpenObject(archive);
    if (z == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    ZEPUnicodeString* names = nullptr;
    ULONGLONG* sizes = nullptr;
    int64_t* times = nullptr;
    int count = 0;
    z->BrowseZip(names, count, &sizes, nullptr, &times);
    benchmark::DoNotOptimize(count);
    // The three arrays are the caller's to free, each with delete[].
    delete[] names;
    delete[] sizes;
    delete[] times;
    CloseObject(z);
  }
}

void BM_ListUnzip(benchmark::State& state) {
  Fixture& f = Data();
  // The listing goes to /dev/null so that the speed of a terminal does not enter the result;
  // starting the shell and the process still does.
  const std::string cmd = "/usr/bin/unzip -l '" + f.archive + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip failed");
}

}  // namespace

// Wall time is used because unzip works in a child process, whose CPU time would not show in this
// one. Extraction is fixed at three iterations, and as the output folder is not emptied between
// them, the later ones meet the files of the first.
BENCHMARK(BM_ExtractLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractObject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractAllObject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Listing sets no iteration count, so the benchmark library picks one that gives a steady figure.
BENCHMARK(BM_ListLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListObject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
