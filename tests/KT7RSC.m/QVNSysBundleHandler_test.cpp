/*
 * Builds small resource bundles in a temporary folder, opens them through the handler and checks
 * what comes back: contents, counts, offsets, extracted files and error codes. Damaged bundles are
 * made by building a sound one as a string, patching single bytes at computed positions and
 * writing the result out. Such a bundle usually still opens, and the damage shows only when a
 * content is read or extracted. The later tests deploy marked entries into separate folders, with
 * and without rewriting the bundle, and the last two exercise the low-level read and digest
 * functions alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "KT7BundleWriter.h"
#include "KT7TestSupport.h"
#include "QVNSysBundleHandler.h"
#include "QVNSysBundleRead.h"
#include "QVNSysRscErrors.h"
#include "QVNSysTrace.h"

using kt7rsctest::BundleItem;
using kt7rsctest::BundleOptions;

namespace {

// Makes repeatable text that LZ4 can shrink: a letter is held for seven bytes, then the next of
// the 16 takes over, and seed shifts where the cycle starts. Every 97th byte is raised by one, so
// the runs are not perfectly regular. With seed 1 the text starts with 'f' (the 'e' at index 1,
// plus one), followed by six 'e'.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>("resource-bundle "[(i / 7 + seed) % 16] + (i % 97 == 0));
  return s;
}

// The fourth value of an item is the compression type, 0 for stored and 1 for LZ4. The set covers
// the root directory, both slash spellings of the same directory, an empty content and one of
// 300000 bytes. Tests refer to items by position, so x.txt must stay at index 1.
std::vector<BundleItem> Sample() {
  return {
      {"", "root.txt", "at the root", 0},      {"a/b", "x.txt", Pattern(10000, 1), 1},
      {"a\\b", "y.bin", Pattern(5000, 2), 0},  {"c", "empty.txt", "", 0},
      {"c", "big.lz4", Pattern(300000, 3), 1},
  };
}

// Looks an entry up and reads it whole, a length of 0 asking for the full raw size. A null dir
// searches by name alone, while "" asks for the root directory. On failure the HRESULT is returned
// as text in angle brackets, so a comparison with the expected content fails and prints the code.
std::string Content(QVNSysBundleHandlerImpl& h, const char* name, const char* dir, HRESULT* result = nullptr) {
  QVNSysIndexEntry* e = nullptr;
  ZEPUnicodeString d(dir ? dir : "");
  HRESULT hr = h.GetIndexForName(e, ZEPUnicodeString(name), dir ? &d : nullptr);
  if (hr == S_OK) {
    std::string out(static_cast<size_t>(e->GetRawSize()), '\0');
    char* p = out.data();
    hr = h.GetContentForIndex(p, e, 0);
    if (hr == S_OK) {
      if (result) *result = hr;
      return out;
    }
  }
  if (result) *result = hr;
  return "<" + std::to_string(hr) + ">";
}

// The offset of a field of an entry's index record, counted from the end of
// its name.
size_t RecordField(const std::string& bundle, const std::string& name, size_t afterName) {
  // Behind the name lie the offset (8 bytes at 0), the compressed size (4 at 8), the raw size (4
  // at 12), the digest (32 at 16) and the flags (4 at 48). The search starts at the index so that
  // content bytes cannot match, and it takes the first hit, so the name must not occur earlier in
  // the index.
  size_t index = static_cast<size_t>(kt7rsctest::ReadU64(bundle, kt7rsctest::kIndexOffsetField));
  size_t at = bundle.find(name, index);
  EXPECT_NE(at, std::string::npos);
  return at + name.size() + afterName;
}

class BundleHandler : public ::testing::Test {
 protected:
  // Writes into the fixture's own folder and returns the full path. With the default name, a
  // second call in the same test replaces the first bundle.
  std::string Write(const std::vector<BundleItem>& items, const BundleOptions& o = {}, const char* name = "b.QVNRsc") {
    std::string path = dir_.file(name);
    EXPECT_EQ(kt7rsctest::WriteBundle(path, items, o), S_OK);
    return path;
  }
  kt7test::TempDir dir_;
};

}  // namespace

TEST_F(BundleHandler, EveryVersionRoundTripsStoredAndLz4Entries) {
  struct Case {
    int version;
    const char* field;
    const char* header;
    // Version 0 names its listing entries with words, the later versions with the short signs, so
    // both the header and the separator depend on the version that was opened.
    const char* separator;
  } cases[] = {{0, "DU0", "ROOTSLASH", "SLASH"},
               {1, "001", "?#", "?"},
               {2, "002", "?#", "?"},
               {3, "003", "?#", "?"},
               {4, "004", "?#", "?"}};
  for (const Case& c : cases) {
    BundleOptions o;
    o.version = c.version;
    std::string path = Write(Sample(), o, ("v" + std::to_string(c.version)).c_str());
    // The version field is the three characters behind the first byte of the file.
    EXPECT_EQ(kt7test::ReadFile(path).substr(1, 3), c.field);
    QVNSysBundleHandlerImpl h;
    ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), S_OK) << c.version;
    EXPECT_EQ(h.GetBundleVersion(), c.version);
    // The up-to-date version stays 4 whichever version the open bundle has.
    EXPECT_EQ(h.GetBundleUpToDateVersion(), 4);
    EXPECT_STREQ(h.GetListFileHeader(), c.header);
    EXPECT_STREQ(h.GetListFileSeparator(), c.separator);
    EXPECT_EQ(h.GetListFileHeaderLength(), strlen(c.header));
    EXPECT_EQ(h.GetIsOpen(), 1);
    EXPECT_EQ(h.GetNbFilesTot(), 5u);
    for (const BundleItem& it : Sample()) {
      std::string dir = it.dir;
      EXPECT_EQ(Content(h, it.name.c_str(), dir.c_str()), it.data) << c.version << " " << it.name;
    }
    EXPECT_EQ(Content(h, "x.txt", nullptr), Sample()[1].data);
    HRESULT hr;
    // x.txt exists, but in another directory: a directory that is given must match, and the name
    // alone is not enough.
    Content(h, "x.txt", "a/c", &hr);
    EXPECT_EQ(hr, QVN_E_RSC_NOTFOUND);
    EXPECT_EQ(h.CloseBundle(), S_OK);
    EXPECT_EQ(h.GetBundleVersion(), -1);
  }
}

// The version field must be a known number in plain digits, with "DU0" as a second spelling of
// version 0. Values above 4, a hexadecimal form and a signed form are refused. For the secable
// byte '0' means absent, while both '1' and 'S' count as present.
TEST_F(BundleHandler, VersionFieldsAndSecableByte) {
  struct Case {
    const char* field;
    int secableByte;
    HRESULT open;
    int version;
    int secable;
  } cases[] = {{"DU0", '1', S_OK, 0, 1},
               {"004", '0', S_OK, 4, 0},
               {"004", '1', S_OK, 4, 1},
               {"004", 'S', S_OK, 4, 1},
               {"000", '0', S_OK, 0, 0},
               {"005", '1', QVN_E_RSC_BADVERSION, -1, 0},
               {"999", '1', QVN_E_RSC_BADVERSION, -1, 0},
               {"0x4", '1', QVN_E_RSC_BADVERSION, -1, 0},
               {"-01", '1', QVN_E_RSC_BADVERSION, -1, 0}};
  for (const Case& c : cases) {
    BundleOptions o;
    // The body has to be laid out for the version the field will claim, since versionField
    // replaces only the text in the header. The refused rows can use layout 4, because opening
    // fails for them anyway.
    o.version = std::string(c.field) == "DU0" || std::string(c.field) == "000" ? 0 : 4;
    o.versionField = c.field;
    o.secableByte = c.secableByte;
    std::string path = Write(Sample(), o);
    QVNSysBundleHandlerImpl h;
    EXPECT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), c.open) << c.field;
    if (c.open == S_OK) {
      EXPECT_EQ(h.GetBundleVersion(), c.version) << c.field;
      EXPECT_EQ(h.GetIsSecablePartIncluded(), c.secable) << c.field;
    } else {
      EXPECT_EQ(h.GetIsOpen(), 0);
    }
    h.CloseBundle();
    // Closing resets the secable state, also after an open that failed.
    EXPECT_EQ(h.GetIsSecablePartIncluded(), 0);
  }
}

// Closing a handler that was never opened answers S_FALSE, which is still a success code. After a
// failed open the handler stays closed, and each call that needs a bundle answers E_FAIL.
TEST_F(BundleHandler, MissingBundleAndNeverOpenedClose) {
  QVNSysBundleHandlerImpl h;
  EXPECT_EQ(h.CloseBundle(), S_FALSE);
  EXPECT_EQ(h.OpenBundle(QVNSysPath(dir_.file("none.QVNRsc").c_str())), QVN_E_RSC_NOTFOUND);
  struct _stat64 st;
  EXPECT_EQ(h.GetBundleFileInfo(st), E_FAIL);
  QVNSysPath p;
  EXPECT_EQ(h.GetBundlePath(p), E_FAIL);
  QVNSysIndexEntry* e = nullptr;
  EXPECT_EQ(h.GetFirstIndex(e), E_FAIL);
  EXPECT_EQ(h.ExtractFileAll(QVNSysPath(dir_.path().c_str())), E_FAIL);
  EXPECT_EQ(h.DeployFiles(0), E_FAIL);
}

// Contents start right behind the 28-byte header in the order of the items. The four bytes of "a"
// fill 28 to 31, so the listing starts at 32, and the secable part starts where the listing ends.
TEST_F(BundleHandler, OffsetsAndFileInfo) {
  std::vector<BundleItem> items = {
      {"", "a", "1234", 0}, {"", "?#", kt7rsctest::ListingContent({"a"}), 0}, {"s", "sec", "secret", 0, true}};
  std::string path = Write(items);
  std::string bytes = kt7test::ReadFile(path);
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), S_OK);
  EXPECT_EQ(h.GetListFileOffset(), 32u);
  EXPECT_EQ(h.GetSecablePartOffset(), 32u + items[1].data.size());
  EXPECT_EQ(h.GetIndexOffset(), kt7rsctest::ReadU64(bytes, kt7rsctest::kIndexOffsetField));
  struct _stat64 st;
  ASSERT_EQ(h.GetBundleFileInfo(st), S_OK);
  EXPECT_EQ(static_cast<size_t>(st.st_size), bytes.size());
  QVNSysPath p;
  ASSERT_EQ(h.GetBundlePath(p), S_OK);
  EXPECT_EQ(p.ToString().GetUTF8(), path);
}

// Listing entries count in GetNbFilesTot but not in GetNbFiles: 7 files and 3 listings give 10 and
// 7. The iteration skips them as well, though they can be asked for by name.
TEST_F(BundleHandler, ListingEntriesAreNeitherCountedNorIterated) {
  std::vector<BundleItem> items;
  for (int i = 0; i < 7; ++i) items.push_back({"d", "f" + std::to_string(i), "data" + std::to_string(i), i % 2});
  items.push_back({"", kt7rsctest::ListingName(4, ""), kt7rsctest::ListingContent({"d"}), 0});
  items.push_back({"", kt7rsctest::ListingName(4, "d"), kt7rsctest::ListingContent({"f0", "f1"}), 0});
  items.push_back({"", kt7rsctest::ListingName(4, "d/e"), kt7rsctest::ListingContent({}), 0});
  std::string path = Write(items);
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), S_OK);
  EXPECT_EQ(h.GetNbFilesTot(), 10u);
  EXPECT_EQ(h.GetNbFiles(), 7u);
  int n = 0;
  QVNSysIndexEntry* e = nullptr;
  // GetNextIndex moves e forward in place. At the end it sets e to null, so the loop tests the
  // pointer as well as the result.
  for (HRESULT hr = h.GetFirstIndex(e); hr == S_OK && e; hr = h.GetNextIndex(e)) {
    EXPECT_FALSE(h.IsListingEntry(e));
    ++n;
  }
  EXPECT_EQ(n, 7);
  EXPECT_EQ(e, nullptr);
  // The listing entry is still reachable by name.
  EXPECT_EQ(Content(h, "?#d", nullptr), items[8].data);
}

// The compressed size in the index must match the LZ4 block exactly. One byte too many fails just
// as one too few does, and so does a raw size that differs from what the block yields.
TEST_F(BundleHandler, Lz4BlockThatConsumesFewerBytesFails) {
  std::string data = Pattern(20000, 4);
  // The second entry puts ten real bytes behind the block. A compressed size that is 1 or 5 too
  // large therefore stays inside the file, and the read fails because of the block and not because
  // of the range.
  std::string bytes = kt7rsctest::BuildBundle({{"", "z", data, 1}, {"", "after", "tail bytes", 0}});
  std::string good = dir_.file("good");
  kt7test::WriteFile(good, bytes);
  size_t compField = RecordField(bytes, "z", 8);
  // The size is stored with its low byte first. Three bytes are enough here, as a block for 20000
  // raw bytes is far below 16 MB.
  unsigned int comp = static_cast<unsigned char>(bytes[compField]) |
                      static_cast<unsigned char>(bytes[compField + 1]) << 8 |
                      static_cast<unsigned char>(bytes[compField + 2]) << 16;
  struct Case {
    long delta;
    HRESULT hr;
  } cases[] = {{0, S_OK}, {1, E_FAIL}, {5, E_FAIL}, {-1, E_FAIL}};
  for (const Case& c : cases) {
    std::string b = bytes;
    kt7rsctest::PutU32(b, compField, static_cast<unsigned int>(static_cast<long>(comp) + c.delta));
    kt7test::WriteFile(dir_.file("lz"), b);
    QVNSysBundleHandlerImpl h;
    // Opening succeeds even with a wrong size, because the block is only looked at when the
    // content is read.
    ASSERT_EQ(h.OpenBundle(QVNSysPath(dir_.file("lz").c_str())), S_OK);
    HRESULT hr;
    std::string got = Content(h, "z", nullptr, &hr);
    EXPECT_EQ(hr, c.hr) << c.delta;
    if (c.hr == S_OK) {
      EXPECT_EQ(got, data);
    }
  }
  // A raw size that the block does not fill exactly.
  std::string b = bytes;
  // The raw size follows the compressed one by four bytes. Content sizes its buffer from this
  // field, so there is room for 20001 bytes, but the block yields only 20000.
  kt7rsctest::PutU32(b, compField + 4, static_cast<unsigned int>(data.size() + 1));
  kt7test::WriteFile(dir_.file("lz"), b);
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(dir_.file("lz").c_str())), S_OK);
  HRESULT hr;
  Content(h, "z", nullptr, &hr);
  EXPECT_EQ(hr, E_FAIL);
}

TEST_F(BundleHandler, ChecksumIsVerifiedOnRead) {
  std::string bytes = kt7rsctest::BuildBundle({{"", "s", "stored content", 0}, {"", "l", Pattern(9000, 5), 1}});
  for (const char* name : {"s", "l"}) {
    std::string b = bytes;
    // Flips one bit in the sixth byte of the stored digest and leaves the content alone. The
    // stored and the LZ4 entry must both be refused.
    b[RecordField(b, name, 16 + 5)] ^= 1;
    kt7test::WriteFile(dir_.file("sum"), b);
    QVNSysBundleHandlerImpl h;
    ASSERT_EQ(h.OpenBundle(QVNSysPath(dir_.file("sum").c_str())), S_OK);
    HRESULT hr;
    Content(h, name, nullptr, &hr);
    EXPECT_EQ(hr, E_FAIL) << name;
  }
  // A content byte changed in place.
  std::string b = bytes;
  // "s" was written first, so its content starts at byte 28. The fourth character turns from 'r'
  // into 'R': the length stays the same and only the digest can tell the difference.
  b[28 + 3] ^= 0x20;
  kt7test::WriteFile(dir_.file("sum"), b);
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(dir_.file("sum").c_str())), S_OK);
  HRESULT hr;
  Content(h, "s", nullptr, &hr);
  EXPECT_EQ(hr, E_FAIL);
  // Entries written without a digest are served as they are.
  BundleOptions o;
  o.checksums = false;
  std::string path = Write({{"", "s", "no digest", 0}}, o, "nodigest");
  QVNSysBundleHandlerImpl h2;
  ASSERT_EQ(h2.OpenBundle(QVNSysPath(path.c_str())), S_OK);
  EXPECT_EQ(Content(h2, "s", nullptr), "no digest");
}

// A content found good is remembered only while the file stays as it was:
// bytes changed in place, and an index entry given another digest, are
// checked again at the next read.
TEST_F(BundleHandler, ContentVerifiedOnceIsCheckedAgainAfterAChange) {
  std::string path = Write({{"", "s", "stored content", 0}, {"", "l", Pattern(9000, 5), 1}}, {}, "again");
  // What was read is remembered once the file's last change is a few
  // seconds old.
  for (;;) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The change time has whole seconds here, so the loop ends once the clock is at least four of
    // them past it. Reading earlier would leave nothing remembered, and the rest of the test would
    // not exercise the remembering.
    if (time(nullptr) > st.st_ctime + 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), S_OK);
  // The first round checks the digests. The second reads the same unchanged contents and must give
  // the same bytes.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Content(h, "s", nullptr), "stored content");
    EXPECT_EQ(Content(h, "l", nullptr), Pattern(9000, 5));
  }
  QVNSysIndexEntry* s = nullptr;
  QVNSysIndexEntry* l = nullptr;
  ASSERT_EQ(h.GetIndexForName(s, ZEPUnicodeString("s"), nullptr), S_OK);
  ASSERT_EQ(h.GetIndexForName(l, ZEPUnicodeString("l"), nullptr), S_OK);
  struct Case {
    const char* name;
    // Positions in the file, taken from the open index: the fourth byte of the stored content, and
    // a byte inside the LZ4 block.
    off_t at;
  } cases[] = {{"s", static_cast<off_t>(s->GetOffset()) + 3}, {"l", static_cast<off_t>(l->GetOffset()) + 40}};
  for (const Case& c : cases) {
    // The byte is changed through a descriptor of its own while the handler keeps the bundle open.
    // The file keeps its size, so a check of the size alone would miss the change.
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, c.at), 1);
    char changed = static_cast<char>(byte ^ 0x01);
    ASSERT_EQ(pwrite(fd, &changed, 1, c.at), 1);
    HRESULT hr;
    Content(h, c.name, nullptr, &hr);
    EXPECT_EQ(hr, E_FAIL) << c.name << ": a damaged content is refused";
    // Putting the byte back must make the content readable again: a refusal is not remembered for
    // the rest of the session.
    ASSERT_EQ(pwrite(fd, &byte, 1, c.at), 1);
    close(fd);
    Content(h, c.name, nullptr, &hr);
    EXPECT_EQ(hr, S_OK) << c.name << ": the content as it was is served again";
  }
  // The index entry now wants another digest than the one checked.
  unsigned char other[32];
  memcpy(other, s->GetChecksum(), 32);
  other[0] ^= 1;
  // Only the digest differs from what the entry held. The file itself is untouched, so the read
  // can fail only if the earlier good result was tied to the digest it was checked against.
  s->SetContent(s->GetOffset(), static_cast<unsigned int>(s->GetCompSize()), static_cast<unsigned int>(s->GetRawSize()),
                other, s->GetFlag());
  HRESULT hr;
  Content(h, "s", nullptr, &hr);
  EXPECT_EQ(hr, E_FAIL);
  // A bundle opened again checks everything afresh.
  std::string bytes = kt7test::ReadFile(path);
  // The damaged copy is prepared while the bundle is still open, as l was handed out by the
  // handler. It is written to disk only after the reopened handler has read the good content once.
  bytes[static_cast<size_t>(l->GetOffset()) + 40] ^= 0x01;
  EXPECT_EQ(h.CloseBundle(), S_OK);
  ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), S_OK);
  EXPECT_EQ(Content(h, "l", nullptr), Pattern(9000, 5));
  kt7test::WriteFile(path, bytes);
  Content(h, "l", nullptr, &hr);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(h.CloseBundle(), S_OK);
  // The file is still damaged, and the good result from the earlier session must not carry over to
  // this one.
  ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), S_OK);
  Content(h, "l", nullptr, &hr);
  EXPECT_EQ(hr, E_FAIL);
}

// Each row overwrites one field of the index record. The bundle still opens and the entry is still
// found, so the bounds and the compression type have to be checked at the read.
TEST_F(BundleHandler, ContentPastTheEndAndUnknownTypesFail) {
  std::string bytes = kt7rsctest::BuildBundle({{"", "s", "stored content", 0}});
  struct Case {
    size_t field;  // after the name
    unsigned long long value;
    int width;
  } cases[] = {{0, 1ull << 40, 8},  // offset far past the end
               {0, 0xFFFFFFFFFFFFFFF0ull, 8},
               {12, 0xFFFFFFFFu, 4},  // raw size
               {48, 0x2u, 4},         // compression type 2
               {48, 0x0u, 4}};        // no type at all
  for (const Case& c : cases) {
    std::string b = bytes;
    size_t at = RecordField(b, "s", c.field);
    if (c.width == 8)
      kt7rsctest::PutU64(b, at, c.value);
    else
      kt7rsctest::PutU32(b, at, static_cast<unsigned int>(c.value));
    kt7test::WriteFile(dir_.file("end"), b);
    QVNSysBundleHandlerImpl h;
    ASSERT_EQ(h.OpenBundle(QVNSysPath(dir_.file("end").c_str())), S_OK);
    QVNSysIndexEntry* e = nullptr;
    ASSERT_EQ(h.GetIndexForName(e, ZEPUnicodeString("s"), nullptr), S_OK);
    // A fixed buffer of 64 bytes and an explicit length of 16 are used in place of Content, which
    // would size its string from the damaged raw size.
    std::string out(64, '\0');
    char* p = out.data();
    EXPECT_EQ(h.GetContentForIndex(p, e, 16), E_FAIL) << c.field;
  }
}

TEST_F(BundleHandler, PartialReadGivesTheFirstBytes) {
  std::string data = Pattern(50000, 6);
  std::string path = Write({{"", "l", data, 1}, {"", "s", data, 0}});
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), S_OK);
  for (const char* name : {"l", "s"}) {
    // The buffer is larger than the request and filled with '#', so a write past the tenth byte
    // shows at index 10. This matters most for the LZ4 entry, whose block holds 50000 bytes.
    std::string out(100, '#');
    char* p = out.data();
    ASSERT_EQ(h.GetContentForName(p, ZEPUnicodeString(name), nullptr, 10), S_OK);
    EXPECT_EQ(out.substr(0, 10), data.substr(0, 10));
    EXPECT_EQ(out[10], '#');
  }
  std::string out;
  // The buffer is empty here, which does no harm as the lookup fails before anything is written.
  char* p = out.data();
  EXPECT_EQ(h.GetContentForName(p, ZEPUnicodeString("missing"), nullptr, 10), QVN_E_RSC_NOTFOUND);
}

// The same data goes through the lz4 program and back, and through a bundle and back, and both
// results must be equal. The test needs lz4 to be installed.
TEST_F(BundleHandler, Lz4EntriesMatchTheLz4Tool) {
  std::string data = Pattern(200000, 7) + kt7test::ReadFile("/etc/services");
  kt7test::WriteFile(dir_.file("src"), data);
  ASSERT_EQ(kt7test::Run("lz4", {"-q", "-f", dir_.file("src"), dir_.file("src.lz4")}), 0);
  ASSERT_EQ(kt7test::Run("lz4", {"-q", "-d", "-f", dir_.file("src.lz4"), dir_.file("tool.out")}), 0);
  std::string path = Write({{"t", "src", data, 1}});
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), S_OK);
  ASSERT_EQ(h.ExtractFileAll(QVNSysPath(dir_.file("out").c_str())), S_OK);
  EXPECT_EQ(kt7test::ReadFile(dir_.file("out/t/src")), kt7test::ReadFile(dir_.file("tool.out")));
}

// Extraction turns either slash spelling into real folders, so a/b and a\b end up in one place.
// Listing entries are not written out.
TEST_F(BundleHandler, ExtractAllAndByDirectory) {
  std::vector<BundleItem> items = Sample();
  items.push_back({"", "?#c", kt7rsctest::ListingContent({"empty.txt", "big.lz4"}), 0});
  std::string path = Write(items);
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), S_OK);
  ASSERT_EQ(h.ExtractFileAll(QVNSysPath(dir_.file("all").c_str())), S_OK);
  for (const BundleItem& it : Sample()) {
    std::string dir = it.dir;
    for (char& ch : dir)
      if (ch == '\\') ch = '/';
    std::string f = dir_.file("all/" + (dir.empty() ? "" : dir + "/") + it.name);
    EXPECT_EQ(kt7test::ReadFile(f), it.data) << f;
  }
  EXPECT_FALSE(QVNSysPath(dir_.file("all/?#c").c_str()).Exists());

  QVNSysTraceCapture capture("RSC");
  // The backslash form must also select x.txt, which was stored under a/b. The trace confirms it:
  // two lines start with the common a/b/ prefix, one for each file.
  ASSERT_EQ(h.ExtractFileForRelPath(QVNSysPath(dir_.file("part").c_str()), ZEPUnicodeString("a\\b")), S_OK);
  EXPECT_TRUE(QVNSysPath(dir_.file("part/a/b/x.txt").c_str()).IsFile());
  EXPECT_TRUE(QVNSysPath(dir_.file("part/a/b/y.bin").c_str()).IsFile());
  EXPECT_FALSE(QVNSysPath(dir_.file("part/c").c_str()).Exists());
  EXPECT_FALSE(QVNSysPath(dir_.file("part/root.txt").c_str()).Exists());
  int extracted = 0;
  // rfind with position 0 can match only at the start of the message, so this counts lines by
  // their prefix.
  for (const auto& l : capture.Lines()) extracted += l.message.rfind("Extracted file a/b/", 0) == 0;
  EXPECT_EQ(extracted, 2);

  QVNSysIndexEntry* e = nullptr;
  ASSERT_EQ(h.GetIndexForName(e, ZEPUnicodeString("root.txt"), nullptr), S_OK);
  ASSERT_EQ(h.ExtractFileForIndex(QVNSysPath(dir_.file("one").c_str()), e), S_OK);
  EXPECT_EQ(kt7test::ReadFile(dir_.file("one/root.txt")), "at the root");
  QVNSysIndexEntry* none = nullptr;
  EXPECT_EQ(h.ExtractFileForIndex(QVNSysPath(dir_.file("one").c_str()), none), E_FAIL);
}

// An entry is refused if its directory or name climbs upward, is absolute, carries a drive or
// share prefix, or has an empty or "." part. "./a" and "a//b" would stay inside the folder, yet
// they are refused too. Opening such a bundle still works.
TEST_F(BundleHandler, ExtractionStaysInsideTheFolder) {
  struct Case {
    const char* dir;
    const char* name;
  } bad[] = {{"..", "evil"},    {"a/../..", "evil"}, {"", "../evil"},  {"/abs", "evil"}, {"\\\\srv\\share", "evil"},
             {"C:\\x", "evil"}, {"", "C:evil"},      {"a//b", "evil"}, {"./a", "evil"},  {"", ".."}};
  for (const Case& c : bad) {
    kt7test::TempDir d;
    std::string path = d.file("b");
    ASSERT_EQ(kt7rsctest::WriteBundle(path, {{c.dir, c.name, "payload", 0}, {"ok", "fine.txt", "fine", 0}}), S_OK);
    QVNSysBundleHandlerImpl h;
    ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str())), S_OK) << c.dir << " " << c.name;
    // The target lies two levels below the temporary folder, so an entry climbing one or two
    // levels would land at a place that the checks below can look at.
    QVNSysPath target((d.path() + "/in/deep").c_str());
    EXPECT_EQ(h.ExtractFileAll(target), QVN_E_RSC_BADENTRYPATH) << c.dir << " " << c.name;
    // The sound entry is still written; nothing lands beside the folder.
    EXPECT_EQ(kt7test::ReadFile(d.path() + "/in/deep/ok/fine.txt"), "fine");
    EXPECT_FALSE(QVNSysPath((d.path() + "/in/evil").c_str()).Exists());
    EXPECT_FALSE(QVNSysPath((d.path() + "/evil").c_str()).Exists());
    EXPECT_FALSE(QVNSysPath("/abs/evil").Exists());
  }
  // A name holding a zero byte.
  std::string bytes = kt7rsctest::BuildBundle({{"", "abXcd", "payload", 0}});
  // Skips the two counts (8 bytes) and the path id, key and name length (12 bytes) of the first
  // record, then lands on the 'X'. The length stays 5, so the record still parses, but a C string
  // made from the name would end after "ab".
  bytes[kt7rsctest::ReadU64(bytes, kt7rsctest::kIndexOffsetField) + 8 + 12 + 2] = '\0';
  kt7test::WriteFile(dir_.file("nul"), bytes);
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(dir_.file("nul").c_str())), S_OK);
  EXPECT_EQ(h.ExtractFileAll(QVNSysPath(dir_.file("nulout").c_str())), QVN_E_RSC_BADENTRYPATH);
  EXPECT_FALSE(QVNSysPath(dir_.file("nulout/ab").c_str()).Exists());
}

// One bad entry does not stop the others: "good" is written, the call as a whole answers E_FAIL,
// and no file is left under the name of the bad one.
TEST_F(BundleHandler, FailedExtractionIsReturnedAndLeavesNoPartialFile) {
  std::string bytes = kt7rsctest::BuildBundle({{"", "good", "good", 0}, {"", "bad", Pattern(6000, 8), 1}});
  bytes[RecordField(bytes, "bad", 16)] ^= 1;  // digest
  kt7test::WriteFile(dir_.file("b"), bytes);
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(dir_.file("b").c_str())), S_OK);
  EXPECT_EQ(h.ExtractFileAll(QVNSysPath(dir_.file("o").c_str())), E_FAIL);
  EXPECT_EQ(kt7test::ReadFile(dir_.file("o/good")), "good");
  EXPECT_FALSE(QVNSysPath(dir_.file("o/bad").c_str()).Exists());
  EXPECT_EQ(h.ExtractFileForRelPath(QVNSysPath(dir_.file("p").c_str()), ZEPUnicodeString("")), E_FAIL);
}

namespace {
// The last two values mark an entry as secable and as a library. The set has one plain entry, two
// secable ones, one library, one that is both, and a listing. Tests use positions 1, 3 and 5.
std::vector<BundleItem> DeploySample() {
  return {
      {"plain", "keep.txt", "stays in the bundle", 0},        {"sec", "s1.txt", Pattern(7000, 9), 1, true},
      {"sec/sub", "s2.txt", "second secable", 0, true},       {"bin", "lib.so", Pattern(3000, 10), 1, false, true},
      {"bin", "seclib.so", "secable library", 0, true, true}, {"", "?#sec", kt7rsctest::ListingContent({"s1.txt"}), 0}};
}
}  // namespace

// Secable entries go to the first folder and libraries to the second. seclib.so is both and goes
// to the library folder. Entries with neither mark are not deployed, and with 0 the bundle keeps
// its bytes.
TEST_F(BundleHandler, DeployWithoutDeletion) {
  std::string path = Write(DeploySample());
  std::string before = kt7test::ReadFile(path);
  QVNSysPath sec(dir_.file("secable").c_str()), lib(dir_.file("libs").c_str());
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str()), &sec, &lib), S_OK);
  ASSERT_EQ(h.DeployFiles(0), S_OK);
  EXPECT_EQ(kt7test::ReadFile(dir_.file("secable/sec/s1.txt")), DeploySample()[1].data);
  EXPECT_EQ(kt7test::ReadFile(dir_.file("secable/sec/sub/s2.txt")), "second secable");
  EXPECT_EQ(kt7test::ReadFile(dir_.file("libs/bin/lib.so")), DeploySample()[3].data);
  EXPECT_EQ(kt7test::ReadFile(dir_.file("libs/bin/seclib.so")), "secable library");
  EXPECT_FALSE(QVNSysPath(dir_.file("secable/plain").c_str()).Exists());
  EXPECT_FALSE(QVNSysPath(dir_.file("libs/plain").c_str()).Exists());
  EXPECT_EQ(kt7test::ReadFile(path), before);
  EXPECT_EQ(Content(h, "s1.txt", "sec"), DeploySample()[1].data);
}

TEST_F(BundleHandler, DeployWithDeletionRewritesTheBundleAndReadsItAgain) {
  std::string path = Write(DeploySample());
  QVNSysPath sec(dir_.file("secable").c_str()), lib(dir_.file("libs").c_str());
  QVNSysBundleHandlerImpl h;
  ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str()), &sec, &lib), S_OK);
  ASSERT_EQ(h.DeployFiles(1), S_OK);
  EXPECT_EQ(kt7test::ReadFile(dir_.file("secable/sec/s1.txt")), DeploySample()[1].data);
  EXPECT_EQ(kt7test::ReadFile(dir_.file("libs/bin/seclib.so")), "secable library");
  // The handler serves the rewritten bundle: secable entries are gone, the
  // others are read from their new places.
  EXPECT_EQ(h.GetNbFilesTot(), 3u);
  HRESULT hr;
  Content(h, "s1.txt", "sec", &hr);
  EXPECT_EQ(hr, QVN_E_RSC_NOTFOUND);
  Content(h, "seclib.so", "bin", &hr);
  EXPECT_EQ(hr, QVN_E_RSC_NOTFOUND);
  EXPECT_EQ(Content(h, "keep.txt", "plain"), "stays in the bundle");
  EXPECT_EQ(Content(h, "lib.so", "bin"), DeploySample()[3].data);
  EXPECT_EQ(Content(h, "?#sec", nullptr), DeploySample()[5].data);
  h.CloseBundle();
  QVNSysBundleHandlerImpl again;
  ASSERT_EQ(again.OpenBundle(QVNSysPath(path.c_str())), S_OK);
  // A fresh handler counts two files, as the listing that remains is left out of this number.
  EXPECT_EQ(again.GetNbFiles(), 2u);
}

// Deployment fails in two ways: the target folder is itself a file, or a folder needed below it is
// one. In both, the bundle must keep its bytes and stay readable through the same handler.
TEST_F(BundleHandler, FailedDeployLeavesTheBundleWhole) {
  std::string path = Write(DeploySample());
  std::string before = kt7test::ReadFile(path);
  // A file where the second secable entry's folder must go.
  kt7test::WriteFile(dir_.file("secable"), "");
  ASSERT_EQ(QVNSysPath(dir_.file("secdir").c_str()).MakeDir(), S_OK);
  kt7test::WriteFile(dir_.file("secdir/sec"), "a file, not a folder");
  for (const char* folder : {"secable", "secdir"}) {
    QVNSysPath sec(dir_.file(folder).c_str()), lib(dir_.file("libs").c_str());
    QVNSysBundleHandlerImpl h;
    ASSERT_EQ(h.OpenBundle(QVNSysPath(path.c_str()), &sec, &lib), S_OK);
    // A failing HRESULT is negative, so this accepts any error code without fixing which one it
    // is.
    EXPECT_LT(h.DeployFiles(1), 0) << folder;
    EXPECT_EQ(kt7test::ReadFile(path), before) << folder;
    EXPECT_EQ(Content(h, "s1.txt", "sec"), DeploySample()[1].data);
  }
}

TEST(BundleRead, DescriptorAndLockBytesForms) {
  kt7test::TempDir d;
  std::string data = "0123456789";
  // The lengths are passed explicitly. The file holds ten digits, four bytes from offset 10 and
  // eight from offset 14, 22 bytes in all.
  data += std::string("\x01\x02\x03\x04", 4) + std::string("\x11\x12\x13\x14\x15\x16\x17\x18", 8);
  kt7test::WriteFile(d.file("f"), data);
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(d.file("f").c_str(), "rb", fd), S_OK);
  char buf[4];
  // Starts from a value no read can return, so the 5 below must come from the call: offset 2 plus
  // 3 bytes.
  LONGLONG pos = -5;
  EXPECT_EQ(QVNSysBundleRead(fd, 2, buf, 3, &pos), S_OK);
  EXPECT_EQ(std::string(buf, 3), "234");
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(QVNSysBundleRead(fd, -1, buf, 2, &pos), S_OK);  // current position
  EXPECT_EQ(std::string(buf, 2), "56");
  int v = 0;
  EXPECT_EQ(QVNSysBundleRead(fd, 10, v, nullptr), S_OK);
  // Integers are stored low byte first, so 01 02 03 04 reads as 0x04030201.
  EXPECT_EQ(v, 0x04030201);
  LONGLONG w = 0;
  EXPECT_EQ(QVNSysBundleRead(fd, 14, w, &pos), S_OK);
  EXPECT_EQ(w, 0x1817161514131211ll);
  EXPECT_EQ(pos, 22);
  EXPECT_EQ(QVNSysBundleRead(fd, 20, buf, 4, nullptr), E_FAIL);  // short
  QVNSysFClose(fd);

  HRESULT hr = S_OK;
  ZEPUnicodeString p(d.file("f").c_str());
  ZEPBuffFileILB* lb = new ZEPBuffFileILB(p.CastToUCS(), 64, 0, &hr, 4096, nullptr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(QVNSysBundleRead(lb, 10, v), S_OK);
  EXPECT_EQ(v, 0x04030201);
  EXPECT_EQ(QVNSysBundleRead(lb, 14, w), S_OK);
  EXPECT_EQ(w, 0x1817161514131211ll);
  EXPECT_EQ(QVNSysBundleRead(lb, 0, buf, 4), S_OK);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(QVNSysBundleRead(lb, 20, buf, 4), E_FAIL);
  // A null source is answered with E_FAIL.
  EXPECT_EQ(QVNSysBundleRead(nullptr, 0, buf, 4), E_FAIL);
  // The object is reference counted and is given back with Release, not with delete.
  lb->Release();
}

// Despite its name the function gives a 32-byte SHA-256 digest, checked here by three bytes of the
// well-known result for "abc". A null input is accepted only with length 0.
TEST(BundleRead, ComputeCrcIsSha256) {
  unsigned char out[32];
  ASSERT_EQ(QVNSysComputeCrc("abc", 3, out), S_OK);
  EXPECT_EQ(out[0], 0xba);
  EXPECT_EQ(out[1], 0x78);
  EXPECT_EQ(out[31], 0xad);
  EXPECT_EQ(QVNSysComputeCrc(nullptr, 3, out), E_FAIL);
  EXPECT_EQ(QVNSysComputeCrc("abc", 3, nullptr), E_FAIL);
  EXPECT_EQ(QVNSysComputeCrc(nullptr, 0, out), S_OK);
}
