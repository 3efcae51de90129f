#pragma once
// A bundle writer for the tests: lays out the header, the entry contents
// (stored or one LZ4 block each, with their SHA-256) and the serialized
// index written by QVNSysBundleIndexTable, for every version the library
// reads.
#include <functional>
#include <string>
#include <vector>

#include "KT7WinTypes.h"

namespace kt7rsctest {

struct BundleItem {
  std::string dir;  // "" for the root; '/' or '\' between components
  std::string name;
  std::string data;
  int comp = 0;  // 0 stored, 1 LZ4
  bool secable = false;
  bool lib = false;
};

struct BundleOptions {
  int version = 4;
  std::string versionField;  // the three characters, when not the version's own
  int secableByte = -1;      // the first byte; -1: '1' when an item is secable, else '0'
  bool checksums = true;
};

// The bytes of a bundle; empty when the index could not be built.
std::string BuildBundle(const std::vector<BundleItem>& items, const BundleOptions& options = {});
// Writes the bundle to `path`: S_OK or E_FAIL.
HRESULT WriteBundle(const std::string& path, const std::vector<BundleItem>& items, const BundleOptions& options = {});

// Writes a bundle whose items come one at a time from `next` (until it
// answers false), without holding them all: for large bundles.
HRESULT WriteBundleStreamed(const std::string& path, size_t expected, bool anySecable,
                            const std::function<bool(BundleItem&)>& next, const BundleOptions& options = {});

// The listing entry of a directory: its name in a bundle of that version
// and its content.
std::string ListingName(int version, const std::string& dir);
std::string ListingContent(const std::vector<std::string>& names);

// Field offsets of the header.
constexpr size_t kSecableOffsetField = 4;
constexpr size_t kListOffsetField = 12;
constexpr size_t kIndexOffsetField = 20;

unsigned long long ReadU64(const std::string& bytes, size_t at);
void PutU32(std::string& bytes, size_t at, unsigned int v);
void PutU64(std::string& bytes, size_t at, unsigned long long v);

}  // namespace kt7rsctest
