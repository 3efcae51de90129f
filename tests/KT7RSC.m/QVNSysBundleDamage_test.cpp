// Damaged and hostile bundles: every open and read must end with a clean
// result (checked under the sanitizers), never a crash or an unbounded
// allocation.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "KT7BundleWriter.h"
#include "KT7TestSupport.h"
#include "QVNSysBundleHandler.h"
#include "QVNSysRscErrors.h"

using kt7rsctest::BundleItem;
using kt7rsctest::BundleOptions;

namespace {

std::vector<BundleItem> Small() {
  return {{"", "r", "root", 0},
          {"d/e", "lz", std::string(300, 'q') + "tail", 1},
          {"d", "s", "stored", 0, true},
          {"", "?#d", kt7rsctest::ListingContent({"s"}), 0}};
}

// Opens, walks and reads every entry; returns the open's result.
HRESULT Exercise(const std::string& path) {
  QVNSysBundleHandlerImpl h;
  HRESULT hr = h.OpenBundle(QVNSysPath(path.c_str()));
  if (FAILED(hr)) {
    EXPECT_NE(hr, S_OK);
    return hr;
  }
  h.GetNbFiles();
  QVNSysIndexEntry* e = nullptr;
  for (HRESULT r = h.GetFirstIndex(e); r == S_OK && e; r = h.GetNextIndex(e)) {
    LONGLONG raw = e->GetRawSize();
    if (raw > (64 << 20)) continue;  // the caller would not allocate this either
    std::string out(static_cast<size_t>(raw), '\0');
    char* p = out.data();
    h.GetContentForIndex(p, e, 0);
    QVNSysPath rel;
    h.GetFullRelativePath(e, rel);
  }
  QVNSysIndexEntry* f = nullptr;
  h.GetIndexForName(f, ZEPUnicodeString("lz"), nullptr);
  return hr;
}

}  // namespace

TEST(BundleDamage, TruncationAtEveryOffset) {
  kt7test::TempDir d;
  for (int version : {0, 1, 2, 3, 4}) {
    BundleOptions o;
    o.version = version;
    std::string bytes = kt7rsctest::BuildBundle(Small(), o);
    ASSERT_FALSE(bytes.empty());
    std::string path = d.file("t");
    for (size_t n = 0; n < bytes.size(); ++n) {
      kt7test::WriteFile(path, bytes.substr(0, n));
      // Cut anywhere, the index no longer ends where the file does (or the
      // header is short): the open fails.
      EXPECT_NE(Exercise(path), S_OK) << "version " << version << " cut at " << n;
    }
    kt7test::WriteFile(path, bytes);
    EXPECT_EQ(Exercise(path), S_OK);
  }
}

TEST(BundleDamage, HeaderFields) {
  kt7test::TempDir d;
  std::string bytes = kt7rsctest::BuildBundle(Small());
  unsigned long long index = kt7rsctest::ReadU64(bytes, kt7rsctest::kIndexOffsetField);
  struct Case {
    size_t field;
    unsigned long long value;
    HRESULT expected;
  } cases[] = {
      {kt7rsctest::kIndexOffsetField, 0, E_FAIL},
      {kt7rsctest::kIndexOffsetField, 27, E_FAIL},
      {kt7rsctest::kIndexOffsetField, bytes.size(), E_FAIL},  // empty index
      {kt7rsctest::kIndexOffsetField, bytes.size() + 1, E_FAIL},
      {kt7rsctest::kIndexOffsetField, ~0ull, E_FAIL},
      {kt7rsctest::kIndexOffsetField, 1ull << 63, E_FAIL},
      {kt7rsctest::kIndexOffsetField, bytes.size() - 4, E_FAIL},  // too short for the counts
      {kt7rsctest::kIndexOffsetField, index + 1, E_FAIL},
      {kt7rsctest::kIndexOffsetField, index - 1, E_FAIL},
      {kt7rsctest::kSecableOffsetField, ~0ull, S_OK},  // informational offsets
      {kt7rsctest::kListOffsetField, ~0ull, S_OK},
  };
  for (const Case& c : cases) {
    std::string b = bytes;
    kt7rsctest::PutU64(b, c.field, c.value);
    kt7test::WriteFile(d.file("h"), b);
    HRESULT hr = Exercise(d.file("h"));
    if (c.expected == S_OK)
      EXPECT_EQ(hr, S_OK) << c.field << " " << c.value;
    else
      EXPECT_LT(hr, 0) << c.field << " " << c.value;
  }
}

TEST(BundleDamage, IndexCountsAndLengths) {
  kt7test::TempDir d;
  for (int version : {0, 3, 4}) {
    BundleOptions o;
    o.version = version;
    std::string bytes = kt7rsctest::BuildBundle(Small(), o);
    size_t index = static_cast<size_t>(kt7rsctest::ReadU64(bytes, kt7rsctest::kIndexOffsetField));
    // Every 32-bit word of the index set to hostile values in turn.
    for (size_t at = index; at + 4 <= bytes.size(); at += 4) {
      for (unsigned int v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        std::string b = bytes;
        kt7rsctest::PutU32(b, at, v);
        kt7test::WriteFile(d.file("c"), b);
        Exercise(d.file("c"));
      }
    }
  }
}

// A bounded random mutation loop over the index loader and the reads (the
// sanitizer build makes every out-of-bounds access fatal).
TEST(BundleDamage, RandomMutations) {
  kt7test::TempDir d;
  std::mt19937 rng(20261227);
  std::vector<std::string> seeds;
  for (int version : {0, 1, 2, 3, 4}) {
    BundleOptions o;
    o.version = version;
    seeds.push_back(kt7rsctest::BuildBundle(Small(), o));
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int runs = 0;
  while (runs < 20000 && std::chrono::steady_clock::now() < until) {
    std::string b = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    size_t index = static_cast<size_t>(kt7rsctest::ReadU64(b, kt7rsctest::kIndexOffsetField));
    for (int i = 0; i < edits; ++i) {
      switch (rng() % 4) {
        case 0:  // a byte of the index
          b[index + rng() % (b.size() - index)] = static_cast<char>(rng());
          break;
        case 1:  // any byte
          b[rng() % b.size()] = static_cast<char>(rng());
          break;
        case 2: {  // a hostile word in the index
          size_t at = index + rng() % (b.size() - index - 3);
          static const unsigned int words[] = {0, 1, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 64, 28};
          kt7rsctest::PutU32(b, at, words[rng() % 8]);
          break;
        }
        default:  // cut the end, keeping the header's index offset
          if (b.size() > index + 9) b.resize(b.size() - 1 - rng() % 8);
          break;
      }
    }
    kt7test::WriteFile(d.file("m"), b);
    Exercise(d.file("m"));
    ++runs;
  }
  EXPECT_GT(runs, 100);
}
