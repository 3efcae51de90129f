// The four file lock-bytes kinds next to raw pread/pwrite on the same
// 256 MiB file (in the temporary folder, page cache warmed first):
// - sequential 1 MiB reads and writes (writes overwrite in place, so no
//   kind pays for growing the file);
// - random 64-byte reads inside one 4 KiB region, as a reader of a bundle
//   index does: the buffered kind runs with the 4,096-byte window such
//   callers use, and every kind first reads the region's start once;
// - for reference, random 64-byte reads over the whole file, where no
//   window can help.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "KT7WinBase.h"
#include "ZEPBuffFileILB.h"
#include "ZEPFileLockBytes.h"
#include "ZEPMapFileLockBytes.h"

namespace {

constexpr size_t kFileSize = size_t(256) << 20;
constexpr size_t kBlock = size_t(1) << 20;
constexpr size_t kSmall = 64;
constexpr ULONGLONG kRegion = 4096;            // the window of index readers
constexpr ULONGLONG kRegionStart = 100 << 20;  // somewhere inside the file

enum Kind { kRaw, kPlain, kPositional, kBuffered, kMapped };

const std::string& FilePath() {
  static const std::string path = [] {
    std::string p = KT7GetTempFolder() + "kt7_file_lockbytes_bench.bin";
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror("bench file");
      std::exit(1);
    }
    std::vector<char> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + (i >> 9));
    for (size_t done = 0; done < kFileSize; done += kBlock)
      if (pwrite(fd, block.data(), kBlock, off_t(done)) != ssize_t(kBlock)) std::exit(1);
    // Written back before anything is timed, so that no benchmark shares
    // the machine with the write-back of the set-up; then the page cache is
    // warmed: every benchmark reads from memory.
    fdatasync(fd);
    for (size_t done = 0; done < kFileSize; done += kBlock)
      if (pread(fd, block.data(), kBlock, off_t(done)) != ssize_t(kBlock)) std::exit(1);
    close(fd);
    std::atexit([] { unlink(FilePath().c_str()); });
    return p;
  }();
  return path;
}

ULARGE_INTEGER At(ULONGLONG v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

// One transfer target: raw descriptor or lock bytes.
class Target {
 public:
  Target(Kind kind, bool write) : m_kind(kind) {
    const std::string& p = FilePath();
    if (kind == kRaw) {
      m_fd = open(p.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      m_ok = m_fd >= 0;
      return;
    }
    std::u16string w = KT7Utf8ToUtf16(p.c_str());
    // No flush at release: the benchmarks time transfers, not the disk.
    ZEPSTGM mode = (write ? STGM_READWRITE : STGM_READ) | ZEPSTGM_NOFLUSH;
    HRESULT hr = E_FAIL;
    switch (kind) {
      case kPlain:
        m_lb = new ZEPFileLockBytes(w.c_str(), mode, 0, &hr, nullptr);
        break;
      case kPositional:
        m_lb = new ZEPFileLockBytesEx(w.c_str(), mode, 0, &hr, nullptr);
        break;
      case kBuffered:
        m_lb = new ZEPBuffFileILB(w.c_str(), mode, 0, &hr, kRegion, nullptr);
        break;
      case kMapped:
        m_lb = new ZEPMapFileLockBytes(w.c_str(), mode, 0, &hr, nullptr);
        break;
      default:
        break;
    }
    m_ok = hr == S_OK;
  }
  ~Target() {
    if (m_fd >= 0) close(m_fd);
    if (m_lb) m_lb->Release();
  }
  bool ok() const { return m_ok; }

  bool Read(ULONGLONG offset, void* buffer, ULONG count) {
    if (m_kind == kRaw) return pread(m_fd, buffer, count, off_t(offset)) == ssize_t(count);
    ULONG n = 0;
    return m_lb->ReadAt(At(offset), buffer, count, &n) == S_OK && n == count;
  }
  bool Write(ULONGLONG offset, const void* buffer, ULONG count) {
    if (m_kind == kRaw) return pwrite(m_fd, buffer, count, off_t(offset)) == ssize_t(count);
    ULONG n = 0;
    return m_lb->WriteAt(At(offset), buffer, count, &n) == S_OK && n == count;
  }

 private:
  Kind m_kind;
  int m_fd = -1;
  ZEPFileLockBytes* m_lb = nullptr;
  bool m_ok = false;
};

void BM_SeqRead1M(benchmark::State& state, Kind kind) {
  Target t(kind, false);
  if (!t.ok()) return state.SkipWithError("open failed");
  std::vector<char> buffer(kBlock);
  size_t offset = 0;
  for (auto _ : state) {
    if (!t.Read(offset, buffer.data(), ULONG(kBlock))) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer.data());
    offset = (offset + kBlock) % kFileSize;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}

void BM_SeqWrite1M(benchmark::State& state, Kind kind) {
  Target t(kind, true);
  if (!t.ok()) return state.SkipWithError("open failed");
  std::vector<char> buffer(kBlock, 'w');
  size_t offset = 0;
  for (auto _ : state) {
    if (!t.Write(offset, buffer.data(), ULONG(kBlock))) return state.SkipWithError("write failed");
    benchmark::ClobberMemory();
    offset = (offset + kBlock) % kFileSize;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}

std::vector<ULONGLONG> Offsets(ULONGLONG start, ULONGLONG span) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<ULONGLONG> pick(0, span - kSmall);
  std::vector<ULONGLONG> out(4096);
  for (auto& o : out) o = start + pick(rng);
  return out;
}

void RandomReads(benchmark::State& state, Kind kind, ULONGLONG start, ULONGLONG span) {
  Target t(kind, false);
  if (!t.ok()) return state.SkipWithError("open failed");
  const std::vector<ULONGLONG> offsets = Offsets(start, span);
  char buffer[kSmall];
  if (!t.Read(start, buffer, kSmall)) return state.SkipWithError("read failed");
  size_t i = 0;
  for (auto _ : state) {
    if (!t.Read(offsets[i], buffer, kSmall)) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer);
    i = (i + 1) % offsets.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_RandomRead64InRegion(benchmark::State& state, Kind kind) { RandomReads(state, kind, kRegionStart, kRegion); }
void BM_RandomRead64Anywhere(benchmark::State& state, Kind kind) { RandomReads(state, kind, 0, kFileSize); }

#define KT7_KINDS(fn)                             \
  BENCHMARK_CAPTURE(fn, raw, kRaw);               \
  BENCHMARK_CAPTURE(fn, plain, kPlain);           \
  BENCHMARK_CAPTURE(fn, positional, kPositional); \
  BENCHMARK_CAPTURE(fn, buffered, kBuffered);     \
  BENCHMARK_CAPTURE(fn, mapped, kMapped)

KT7_KINDS(BM_SeqRead1M);
KT7_KINDS(BM_SeqWrite1M);
KT7_KINDS(BM_RandomRead64InRegion);
KT7_KINDS(BM_RandomRead64Anywhere);

}  // namespace

BENCHMARK_MAIN();
