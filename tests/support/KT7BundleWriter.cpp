/*
 * Lays out a bundle in one forward pass, then goes back once to fill in the header. Lay pulls
 * items from one callback, hands each run of bytes with its offset to another, and records the
 * items in an index table that is serialized after the contents. BuildBundle collects the bytes in
 * a string and WriteBundleStreamed sends them to a file, so both share one layout; WriteBundle
 * saves what BuildBundle returns.
 */
#include "KT7BundleWriter.h"

#include <lz4.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "QVNSysBundleIndexTable.h"
#include "QVNSysBundleRead.h"
#include "QVNSysIndexEntry.h"

namespace kt7rsctest {

// Little-endian: begins with the highest byte, at + 7, so 1C followed by seven zero bytes reads as
// 28. All eight bytes must lie within b.
unsigned long long ReadU64(const std::string& b, size_t at) {
  unsigned long long v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
// Overwrites in place, lowest byte first, and never grows the string: b must already reach at + 4.
void PutU32(std::string& b, size_t at, unsigned int v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void PutU64(std::string& b, size_t at, unsigned long long v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// "a/b" becomes "ROOTSLASHaSLASHb" for version 0 and "?#a?b" for the others; an empty dir gives
// the header alone.
std::string ListingName(int version, const std::string& dir) {
  std::string header = version == 0 ? "ROOTSLASH" : "?#";
  std::string sep = version == 0 ? "SLASH" : "?";
  std::string out = header;
  for (char c : dir) {
    if (c == '\\' || c == '/')
      out += sep;
    else
      out += c;
  }
  return out;
}

// The count, then each name behind its length: {"ab"} gives 01 00 00 00, 02 00 00 00 and "ab", 10
// bytes.
std::string ListingContent(const std::vector<std::string>& names) {
  std::string out(4, '\0');
  PutU32(out, 0, static_cast<unsigned int>(names.size()));
  for (const std::string& n : names) {
    std::string len(4, '\0');
    PutU32(len, 0, static_cast<unsigned int>(n.size()));
    out += len + n;
  }
  return out;
}

namespace {
std::unique_ptr<QVNSysBundleIndexTable> NewTable(int version, size_t items) {
  if (version == 4) return std::make_unique<QVNSysBundleIndexTable>(static_cast<int>(items), 0);
  // An empty index read as that version gives a table that keys and lays
  // out its records the version's way.
  static const unsigned char empty[8] = {0};
  return std::make_unique<QVNSysBundleIndexTable>(empty, sizeof empty, static_cast<signed char>(version));
}

// Lays out a bundle through `emit` (which receives the bytes in order and
// then the header again at offset 0): items come from `next` until it
// answers false.
HRESULT Lay(const BundleOptions& o, size_t expected, bool anySecable, const std::function<bool(BundleItem&)>& next,
            const std::function<bool(unsigned long long, const std::string&)>& emit) {
  std::string head(28, '\0');
  head[0] = static_cast<char>(o.secableByte >= 0 ? o.secableByte : anySecable ? '1' : '0');
  std::string field = o.versionField;
  if (field.empty()) field = o.version == 0 ? "DU0" : "00" + std::to_string(o.version);
  head.replace(1, 3, field.substr(0, 3));
  // Holds the header's place, so contents start at 28; its offsets are known only at the end.
  if (!emit(0, head)) return E_FAIL;
  unsigned long long at = head.size();

  std::string header = o.version == 0 ? "ROOTSLASH" : "?#";
  // 0 can mean "none yet" because no item lies below offset 28.
  unsigned long long secableOffset = 0, listOffset = 0;
  auto table = NewTable(o.version, expected);
  // One item is reused for all rounds, so a field that next leaves alone keeps the previous item's
  // value.
  BundleItem it;
  while (next(it)) {
    unsigned long long offset = at;
    std::string block;
    const std::string* stored = &it.data;
    if (it.comp == 1) {
      int bound = LZ4_compressBound(static_cast<int>(it.data.size()));
      block.resize(static_cast<size_t>(bound));
      int n = LZ4_compress_default(it.data.data(), block.data(), static_cast<int>(it.data.size()), bound);
      if (n <= 0) return E_FAIL;
      block.resize(static_cast<size_t>(n));
      stored = &block;
    }
    if (!emit(at, *stored)) return E_FAIL;
    at += stored->size();
    unsigned char digest[32] = {0};
    // The digest covers the data before compression; without checksums it stays 32 zero bytes.
    if (o.checksums) QVNSysComputeCrc(it.data.data(), it.data.size(), digest);
    if (it.secable && !secableOffset) secableOffset = offset;
    if (it.name.compare(0, header.size(), header) == 0 && !listOffset) listOffset = offset;
    unsigned int flags = it.comp == 1 ? QVN_RSC_FLAG_LZ4 : QVN_RSC_FLAG_STORED;
    if (it.lib && it.secable)
      flags |= QVN_RSC_FLAG_LIB | QVN_RSC_FLAG_SECABLE;
    else if (it.lib)
      flags |= QVN_RSC_FLAG_LIB | QVN_RSC_FLAG_NOTSECABLE;
    else if (it.secable)
      flags |= QVN_RSC_FLAG_SECABLE;
    else
      flags |= QVN_RSC_FLAG_NOTSECABLE;
    HRESULT hr = table->InsertIndexEntry(ZEPUnicodeString(it.name), ZEPUnicodeString(it.dir), offset,
                                         static_cast<unsigned int>(stored->size()),
                                         static_cast<unsigned int>(it.data.size()), digest, flags);
    if (FAILED(hr)) return hr;
  }
  unsigned long long indexOffset = at;
  ULONGLONG size = 0;
  if (FAILED(table->GetSerializedBufferSize(size))) return E_FAIL;
  std::string index(size, '\0');
  if (FAILED(table->GetSerializedBuffer(reinterpret_cast<unsigned char*>(index.data())))) return E_FAIL;
  if (!emit(at, index)) return E_FAIL;
  // With no such item the field points at the index. Stored items of 10 and 5 bytes, only the
  // second secable and neither a listing, lie at 28 and 38 with the index at 43, so the fields
  // become 38, 43 and 43.
  PutU64(head, kSecableOffsetField, secableOffset ? secableOffset : indexOffset);
  PutU64(head, kListOffsetField, listOffset ? listOffset : indexOffset);
  PutU64(head, kIndexOffsetField, indexOffset);
  return emit(0, head) ? S_OK : E_FAIL;
}

// Needed before the first item is laid out, since Lay sets the first header byte then and does not
// correct it later.
bool AnySecable(const std::vector<BundleItem>& items) {
  for (const BundleItem& it : items)
    if (it.secable) return true;
  return false;
}
}  // namespace

std::string BuildBundle(const std::vector<BundleItem>& items, const BundleOptions& o) {
  std::string out;
  size_t i = 0;
  HRESULT hr = Lay(
      o, items.size(), AnySecable(items),
      [&](BundleItem& it) {
        if (i >= items.size()) return false;
        it = items[i++];
        return true;
      },
      [&](unsigned long long at, const std::string& bytes) {
        // Contents arrive exactly at the end and are appended; the final header comes with offset
        // 0 and replaces the first 28 bytes.
        if (at == out.size())
          out += bytes;
        else
          out.replace(static_cast<size_t>(at), bytes.size(), bytes);
        return true;
      });
  // Empty can only mean failure, as a finished bundle holds at least its header; WriteBundle
  // relies on this.
  return SUCCEEDED(hr) ? out : std::string();
}

HRESULT WriteBundleStreamed(const std::string& path, size_t expected, bool anySecable,
                            const std::function<bool(BundleItem&)>& next, const BundleOptions& o) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return E_FAIL;
  HRESULT hr = Lay(o, expected, anySecable, next, [&](unsigned long long at, const std::string& bytes) {
    return fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  });
  // Closing flushes buffered bytes and can fail on its own; an earlier error is kept.
  if (fclose(f) != 0 && SUCCEEDED(hr)) hr = E_FAIL;
  return hr;
}

HRESULT WriteBundle(const std::string& path, const std::vector<BundleItem>& items, const BundleOptions& options) {
  // Built before the file is opened, so a failed build leaves an existing file untouched.
  std::string bytes = BuildBundle(items, options);
  if (bytes.empty()) return E_FAIL;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return E_FAIL;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = fclose(f) == 0 && ok;
  return ok ? S_OK : E_FAIL;
}

}  // namespace kt7rsctest
