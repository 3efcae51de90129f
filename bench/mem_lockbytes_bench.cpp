// Appending 1 GiB in 64 KiB writes: the contiguous memory lock bytes (64 KiB
// growth steps) next to a std::vector<char> growing by insertion at its end,
// and the segmented lock bytes on a 64 KiB multi-buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "QVNSysMultiBuffer.h"
#include "ZEPMemLockBytes.h"
#include "ZEPSegMemLockBytes.h"

namespace {

// Times three containers taking the same 1 GiB, each fed one shared 64 KiB piece from offset 0
// upwards. Each round creates its container, fills it and lets go of it within the timed loop
// body, so allocation and release count beside the copying. Finish turns the number of rounds into
// bytes, which makes the three rates comparable.
constexpr size_t kTotal = size_t(1) << 30;
constexpr size_t kPiece = size_t(64) << 10;

const std::vector<char>& Piece() {
  static const std::vector<char> piece(kPiece, 'p');
  return piece;
}

void Finish(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal)); }

void BM_VectorAppend(benchmark::State& state) {
  const auto& piece = Piece();
  for (auto _ : state) {
    std::vector<char> v;
    // The loop runs 16,384 times (2^30 / 2^16). Nothing is reserved beforehand, so the vector's
    // reallocations and the copies they bring are part of the time.
    for (size_t done = 0; done < kTotal; done += kPiece) v.insert(v.end(), piece.begin(), piece.end());
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
  }
  Finish(state);
}

void BM_MemLockBytesAppend(benchmark::State& state) {
  const auto& piece = Piece();
  for (auto _ : state) {
    ZEPILockBytes* lb = nullptr;
    if (QVNCreateMemILockBytes(&lb, nullptr, 0, 1) != S_OK) {
      state.SkipWithError("QVNCreateMemILockBytes failed");
      return;
    }
    ULARGE_INTEGER at;
    // Each offset equals the number of bytes written so far, so a write starts at the current end:
    // 0, 65,536, 131,072 and so on.
    for (size_t done = 0; done < kTotal; done += kPiece) {
      at.QuadPart = done;
      ULONG written = 0;
      if (lb->WriteAt(at, piece.data(), ULONG(kPiece), &written) != S_OK) {
        state.SkipWithError("WriteAt failed");
        break;
      }
    }
    benchmark::ClobberMemory();
    lb->Release();
  }
  Finish(state);
}

void BM_SegMemLockBytesAppend(benchmark::State& state) {
  const auto& piece = Piece();
  for (auto _ : state) {
    QVNSysMultiBuffer* buffer = nullptr;
    ZEPILockBytes* lb = nullptr;
    if (QVNSysCreateMultiBuffer(buffer, kPiece, QVNSYS_MULTIBUFFER_GENERAL) != S_OK ||
        QVNSysCreateILockBytesOnBuffers(&lb, buffer) != S_OK) {
      state.SkipWithError("making the segmented lock bytes failed");
      return;
    }
    // The writes below still go to this buffer, so after this release they depend on the lock
    // bytes keeping it alive.
    buffer->Release();
    ULARGE_INTEGER at;
    for (size_t done = 0; done < kTotal; done += kPiece) {
      at.QuadPart = done;
      ULONG written = 0;
      if (lb->WriteAt(at, piece.data(), ULONG(kPiece), &written) != S_OK) {
        state.SkipWithError("WriteAt failed");
        break;
      }
    }
    benchmark::ClobberMemory();
    lb->Release();
  }
  Finish(state);
}

}  // namespace

BENCHMARK(BM_VectorAppend)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MemLockBytesAppend)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SegMemLockBytesAppend)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
