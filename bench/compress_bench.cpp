// ZEPSysCompress and ZEPSysUncompress beside zlib's own compress and
// uncompress at the same (default) level, on 64 MiB of mixed data.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "KT7BenchData.h"
#include "ZEPSysCompress.h"

namespace {

// Times packing and unpacking of one 64 MiB block through two pairs of functions, so that the gap
// between their rates is the cost of the wrapper. The input and its packed form are each built
// once, on first use, and both unpacking benchmarks read the same packed bytes. Output buffers are
// made before the timed loop and used again in every round.
constexpr size_t kSize = 64u << 20;

const std::string& Data() {
  static const std::string data = kt7bench::Mixed(kSize);
  return data;
}

const std::string& Packed() {
  static const std::string packed = [] {
    // Room for the worst case, as compress fails when the buffer is too small; the resize below
    // cuts it to the length really written.
    std::string out(compressBound(kSize), '\0');
    uLongf len = out.size();
    compress((Bytef*)out.data(), &len, (const Bytef*)Data().data(), kSize);
    out.resize(len);
    return out;
  }();
  return packed;
}

void BM_ZEPSysCompress(benchmark::State& state) {
  std::string out(ZEPSysCompressBound(kSize), '\0');
  for (auto _ : state) {
    // Goes in as the room available and comes back as the size produced, so it must be set anew
    // each round or the next call would be offered only the last result's length.
    ULONGLONG len = out.size();
    if (ZEPSysCompress(Data().data(), kSize, out.data(), &len) != 0) state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RawCompress(benchmark::State& state) {
  std::string out(compressBound(kSize), '\0');
  for (auto _ : state) {
    uLongf len = out.size();
    if (compress((Bytef*)out.data(), &len, (const Bytef*)Data().data(), kSize) != Z_OK)
      state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_ZEPSysUncompress(benchmark::State& state) {
  std::string out(kSize, '\0');
  for (auto _ : state) {
    ULONGLONG len = out.size();
    // The cast loses nothing, since 64 MiB packs to far less than 4 GiB even in the worst case.
    if (ZEPSysUncompress(Packed().data(), (DWORD)Packed().size(), out.data(), &len) != 0 || len != kSize)
      state.SkipWithError("uncompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RawUncompress(benchmark::State& state) {
  std::string out(kSize, '\0');
  for (auto _ : state) {
    uLongf len = out.size();
    if (uncompress((Bytef*)out.data(), &len, (const Bytef*)Packed().data(), Packed().size()) != Z_OK)
      state.SkipWithError("uncompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

// The library picks the number of rounds so that each benchmark runs for at least this many
// seconds.
BENCHMARK(BM_ZEPSysCompress)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RawCompress)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ZEPSysUncompress)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RawUncompress)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
