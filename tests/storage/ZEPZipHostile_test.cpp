// Archives that lie or attack: entries whose content goes past the size
// they declare, entries that share bytes or point outside the archive, and
// destinations that hold symbolic links. Fixtures come from Python's
// zipfile (tests/storage/zip_fixtures.py); Info-ZIP's unzip gives its
// verdict beside the library's where it has one.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "QVNSysMultiBuffer.h"
#include "ZEPSysZlibResultInternal.h"
#include "ZipObjectTestUtil.h"

using namespace zipobj;

namespace {

class ZipHostile : public ::testing::Test {
 protected:
  kt7test::TempDir dir;
  std::string Archive() { return dir.file("t.zip"); }
  ZipPtr Open(const std::string& kind, HRESULT expected = S_OK) {
    ziptest::MakeFixture(kind, Archive());
    ZipPtr z = MakeZip();
    EXPECT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), expected) << kind;
    return z;
  }
};

off_t SizeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// ---- an entry's content is never longer than it declares ----

TEST_F(ZipHostile, StreamStopsAtTheDeclaredSize) {
  for (const char* kind : {"liar", "liar-stored"}) {
    ZipPtr z = Open(kind);
    ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("liar.bin"), 0, 0), S_OK) << kind;
    std::string block(4096, '\0');
    ULONGLONG total = 0;
    HRESULT hr = S_OK;
    for (int reads = 0; reads < 10000; ++reads) {
      ULONGLONG got = 0;
      hr = z->ReadBufferInZip(&block[0], block.size(), &got);
      total += got;
      if (FAILED(hr) || got == 0) break;
    }
    EXPECT_TRUE(FAILED(hr)) << kind;
    EXPECT_EQ(total, 1000u) << kind;
    EXPECT_TRUE(FAILED(z->CloseFileInZip())) << kind;
    EXPECT_EQ(z->Close(0), S_OK) << kind;
  }
}

TEST_F(ZipHostile, ExtractionWritesNoMoreThanTheDeclaredSize) {
  for (const char* kind : {"liar", "liar-stored"}) {
    ZipPtr z = Open(kind);
    const std::string out = dir.file(std::string("out-") + kind);
    int count = 0;
    EXPECT_TRUE(FAILED(z->ExtractAll(QVNSysPath(out.c_str()), 0x11, &count))) << kind;
    EXPECT_LE(SizeOf(out + "/liar.bin"), 1000) << kind;
    EXPECT_TRUE(FAILED(z->ExtractFile(QVNSysPath(out.c_str()), ZEPUnicodeString("liar.bin"), 0x11))) << kind;
    EXPECT_LE(SizeOf(out + "/liar.bin"), 1000) << kind;
  }
}

TEST_F(ZipHostile, EntryLockBytesRefuseTheLongerContent) {
  ZipPtr z = Open("liar");
  ZEPILockBytes2* lb = nullptr;
  ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("liar.bin"), 0, 0, lb), S_OK);
  EXPECT_TRUE(FAILED(lb->Open(3, 0, 0, nullptr)));
  lb->Release();
}

// ---- entries that share bytes or lie outside the archive ----

TEST_F(ZipHostile, OverlappingOrOutlyingEntriesAreRefused) {
  for (const char* kind : {"overlap", "overlap-inside", "outside"}) {
    ZipPtr z = Open(kind, ZEPSYS_E_INVALIDDATA);
    // Info-ZIP refuses them as well.
    EXPECT_NE(kt7test::Run("/usr/bin/unzip", {"-tqq", Archive()}), 0) << kind;
    const std::string out = dir.file(std::string("out-") + kind);
    int count = 0;
    EXPECT_EQ(z->ExtractAll(QVNSysPath(out.c_str()), 0x11, &count), QVNSYSZIP_E_NOTALLOWED) << kind;
    EXPECT_FALSE(Exists(out)) << kind;
    // Read shared and add modes look at the same directory.
    for (ZEPSysZipOpenMode mode : {4, 2}) {
      ZipPtr other = MakeZip();
      EXPECT_EQ(other->OpenZip(QVNSysPath(Archive().c_str()), mode, 0), ZEPSYS_E_INVALIDDATA) << kind << mode;
    }
  }
}

TEST_F(ZipHostile, SoundArchivesOfPeersStillOpen) {
  // Entries with data descriptors, folders, an empty entry and one stored.
  const std::string src = dir.file("src");
  InfoZip(Archive(), src, {{"a.txt", "alpha\n"}, {"empty", ""}, {"d/b.bin", std::string(100000, 'b')}});
  std::string log;
  ASSERT_EQ(kt7test::Shell("cd '" + src + "' && printf 'streamed' | /usr/bin/zip -q -0 '" + Archive() + "' -", &log), 0)
      << log;
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  std::string content;
  EXPECT_EQ(ReadEntry(z.get(), "d/b.bin", &content), S_OK);
  EXPECT_EQ(content, std::string(100000, 'b'));
  EXPECT_EQ(ReadEntry(z.get(), "-", &content), S_OK);
  EXPECT_EQ(content, "streamed");
}

// ---- links inside the destination are never followed ----

TEST_F(ZipHostile, ExtractionNeverFollowsALinkInTheDestination) {
  ziptest::MakeFixture("through-link", Archive());
  const std::string out = dir.file("out"), away = dir.file("away");
  ASSERT_EQ(kt7test::Shell("mkdir -p '" + out + "' '" + away + "' && echo mine > '" + away + "/target' && ln -s '" +
                           away + "' '" + out + "/link' && ln -s '" + away + "/target' '" + out + "/filelink'"),
            0);
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  struct {
    const char* entry;
    DWORD options;
  } cases[] = {{"link/evil.txt", 0x11}, {"link/evil.txt", 0x10}, {"filelink", 0x11}, {"filelink", 0x01}};
  for (auto& c : cases) {
    EXPECT_EQ(z->ExtractFile(QVNSysPath(out.c_str()), ZEPUnicodeString(c.entry), c.options), ZEPSYS_E_INVALIDNAME)
        << c.entry << " " << c.options;
  }
  int count = 0;
  EXPECT_EQ(z->ExtractAll(QVNSysPath(out.c_str()), 0x11, &count), ZEPSYS_E_INVALIDNAME);
  EXPECT_EQ(count, 1);  // plain.txt, before the entry through the link
  EXPECT_EQ(kt7test::ReadFile(out + "/plain.txt"), "plain\n");
  EXPECT_FALSE(Exists(away + "/evil.txt"));
  EXPECT_EQ(kt7test::ReadFile(away + "/target"), "mine\n");
  // The links themselves are left as they were.
  char text[4096];
  ssize_t n = ::readlink((out + "/link").c_str(), text, sizeof text);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)), away);
}

TEST_F(ZipHostile, LinkedDestinationItselfIsTheCallersChoice) {
  // The destination path given by the caller may run through links: only
  // what lies beneath it is resolved without them.
  ziptest::MakeFixture("through-link", Archive());
  const std::string real = dir.file("real"), alias = dir.file("alias");
  ASSERT_EQ(kt7test::Shell("mkdir -p '" + real + "' && ln -s '" + real + "' '" + alias + "'"), 0);
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  EXPECT_EQ(z->ExtractFile(QVNSysPath((alias + "/sub").c_str()), ZEPUnicodeString("link/evil.txt"), 0x11), S_OK);
  EXPECT_EQ(kt7test::ReadFile(real + "/sub/link/evil.txt"), "evil\n");
}

}  // namespace

// ---- more entries than the classic end record can count ----

namespace {

constexpr HRESULT kTooManyEntries = KT7_HR(0x8FFE00DFu);

// Adds entries "e<number>.txt" (content: the number) from `first` until
// `last` or the first failure, which is returned.
HRESULT AddNumbered(QVNSysZipFile* z, int first, int last) {
  for (int i = first; i <= last; ++i) {
    const std::string name = "e" + std::to_string(i) + ".txt", content = std::to_string(i);
    HRESULT hr = z->OpenFileInZip(ZEPUnicodeString(name.c_str()), 0, 0);
    if (FAILED(hr)) return hr;
    hr = z->AddBufferInZip(content.data(), content.size());
    if (FAILED(hr)) return hr;
    hr = z->CloseFileInZip();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

std::string PythonCount(const std::string& archive) {
  std::string out;
  kt7test::Run(ziptest::Python(),
               {"-c", "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))", archive}, &out);
  return out;
}

}  // namespace

TEST_F(ZipHostile, Zip64EndRecordsCountMoreThan65535Entries) {
  const int entries = 65540;
  {
    ZipPtr z = MakeZip();
    ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, 1), S_OK);
    ASSERT_EQ(AddNumbered(z.get(), 1, entries), S_OK);
    ASSERT_EQ(z->Close(0), S_OK);
  }
  std::string log;
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-tqq", Archive()}, &log), 0) << log;
  EXPECT_EQ(PythonCount(Archive()), std::to_string(entries) + "\n");
  {
    ZipPtr z = MakeZip();
    ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
    EXPECT_EQ(Names(z.get()).size(), static_cast<size_t>(entries));
    std::string content;
    EXPECT_EQ(ReadEntry(z.get(), "e65540.txt", &content), S_OK);
    EXPECT_EQ(content, "65540");
  }
  // Adding to it keeps the zip64 records right.
  {
    ZipPtr z = MakeZip();
    ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 2, 1), S_OK);
    ASSERT_EQ(AddNumbered(z.get(), entries + 1, entries + 1), S_OK);
    ASSERT_EQ(z->Close(0), S_OK);
  }
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-tqq", Archive()}, &log), 0) << log;
  EXPECT_EQ(PythonCount(Archive()), std::to_string(entries + 1) + "\n");
}

// 65,535 in the classic count field is the mark of a zip64 end record:
// without one an archive holds 65,534 entries at most.
TEST_F(ZipHostile, WithoutZip64TheEntryThatWouldNotFitIsRefused) {
  {
    ZipPtr z = MakeZip();
    ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, 0), S_OK);
    ASSERT_EQ(AddNumbered(z.get(), 1, 65534), S_OK);
    EXPECT_EQ(AddNumbered(z.get(), 65535, 65535), kTooManyEntries);
    // A file added as well: refused the same way.
    const std::string extra = dir.file("extra.txt");
    kt7test::WriteFile(extra, "extra");
    QVNSysPath path(extra.c_str());
    QVNSysPath base(dir.path().c_str());
    EXPECT_EQ(z->AddFile(&path, 1, 0, &base, 0), kTooManyEntries);
    // Commit and go on: still refused, still readable.
    EXPECT_EQ(z->Commit(), S_OK);
    EXPECT_EQ(AddNumbered(z.get(), 65536, 65536), kTooManyEntries);
    ASSERT_EQ(z->Close(0), S_OK);
  }
  std::string log;
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-tqq", Archive()}, &log), 0) << log;
  EXPECT_EQ(PythonCount(Archive()), "65534\n");
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  EXPECT_EQ(Names(z.get()).size(), 65534u);
}

// ---- names: every listed name opens, non-ASCII names survive ----

namespace {

std::string Listed(const std::string& archive) {
  ZipPtr z = MakeZip();
  EXPECT_EQ(z->OpenZip(QVNSysPath(archive.c_str()), 3, 0), S_OK);
  std::vector<std::string> names = Names(z.get());
  return names.size() == 1 ? names[0] : "<" + std::to_string(names.size()) + " names>";
}

}  // namespace

TEST_F(ZipHostile, EveryListedNameOpensItsEntry) {
  struct {
    const char* kind;
    const char* listed;  // as UTF-8
    const char* content;
  } cases[] = {
      {"cp437", "caf\u00e9.txt", "cp437\n"},                  // code page 437, no flag
      {"upath", "caf\u00e9-unicode.txt", "upath\n"},          // Info-ZIP Unicode Path block
      {"dos-utf8", "caf\u251c\u2310.txt", "host\n"},          // made on DOS: code page 437 still
      {"unix-utf8", "caf\u00e9.txt", "host\n"},               // made on Unix: UTF-8 as Info-ZIP reads it
      {"utf8", "d\u00e9j\u00e0/\u65e5\u672c.txt", "utf8\n"},  // the UTF-8 flag
  };
  for (auto& c : cases) {
    ziptest::MakeFixture(c.kind, Archive());
    ZipPtr z = MakeZip();
    ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK) << c.kind;
    std::vector<std::string> names = Names(z.get());
    ASSERT_EQ(names.size(), 1u) << c.kind;
    EXPECT_EQ(names[0], c.listed) << c.kind;
    const ZEPUnicodeString name(names[0].c_str());
    std::string content;
    EXPECT_EQ(ReadEntry(z.get(), names[0].c_str(), &content), S_OK) << c.kind;
    EXPECT_EQ(content, c.content) << c.kind;
    // The entry as lock bytes.
    ZEPILockBytes2* lb = nullptr;
    ASSERT_EQ(z->OpenFileInZip(name, 0, 0, lb), S_OK) << c.kind;
    ASSERT_EQ(lb->Open(3, 0, 0, nullptr), S_OK) << c.kind;
    char b[64];
    ULONG n = 0;
    ULARGE_INTEGER at{};
    EXPECT_EQ(lb->ReadAt(at, b, sizeof b, &n), S_OK) << c.kind;
    EXPECT_EQ(std::string(b, n), c.content) << c.kind;
    lb->Close(0);
    lb->Release();
    // Extracted by that name, and all at once, under that name.
    const std::string one = dir.file(std::string("one-") + c.kind), all = dir.file(std::string("all-") + c.kind);
    ASSERT_EQ(kt7test::Shell("mkdir -p '" + one + "' '" + all + "'"), 0);
    EXPECT_EQ(z->ExtractFile(QVNSysPath(one.c_str()), name, 0x11), S_OK) << c.kind;
    EXPECT_EQ(kt7test::ReadFile(one + "/" + c.listed), c.content) << c.kind;
    int count = 0;
    EXPECT_EQ(z->ExtractAll(QVNSysPath(all.c_str()), 0x11, &count), S_OK) << c.kind;
    EXPECT_EQ(kt7test::ReadFile(all + "/" + c.listed), c.content) << c.kind;
  }
}

TEST_F(ZipHostile, InfoZipArchiveOfUnixExtractsAsUnzipDoes) {
  const std::string src = dir.file("src");
  const std::string name = "na\u00efve/\u65e5\u672c.txt";
  MakeTree(src, {{name, "unix\n"}});
  // Info-ZIP on Linux stores UTF-8 bytes from a Unix host, without the flag
  // unless told otherwise.
  std::string log;
  ASSERT_EQ(kt7test::Shell("cd '" + src + "' && LC_ALL=C /usr/bin/zip -q -r '" + Archive() + "' .", &log), 0) << log;
  const std::string byUnzip = dir.file("by-unzip"), byUs = dir.file("by-us");
  ASSERT_EQ(kt7test::Run("/usr/bin/unzip", {"-q", Archive(), "-d", byUnzip}, &log), 0) << log;
  ASSERT_EQ(kt7test::ReadFile(byUnzip + "/" + name), "unix\n");
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  int count = 0;
  EXPECT_EQ(z->ExtractAll(QVNSysPath(byUs.c_str()), 0x11, &count), S_OK);
  EXPECT_EQ(kt7test::ReadFile(byUs + "/" + name), "unix\n");
  std::string content;
  EXPECT_EQ(ReadEntry(z.get(), name.c_str(), &content), S_OK);
}

TEST_F(ZipHostile, NonAsciiNamesWrittenOutsideUtf8ModeCarryTheFlag) {
  const std::string name = "caf\u00e9 \u65e5.txt";
  for (DWORD options : {0x0u, 0x10u}) {
    {
      ZipPtr z = MakeZip();
      ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, options), S_OK);
      ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString(name.c_str()), 6, 0), S_OK);
      ASSERT_EQ(z->AddBufferInZip("x", 1), S_OK);
      ASSERT_EQ(z->CloseFileInZip(), S_OK);
      ASSERT_EQ(z->Close(0), S_OK);
    }
    std::string listing;
    ASSERT_EQ(kt7test::Run(ziptest::Python(), {ziptest::FixtureScript(), "list", Archive()}, &listing), 0);
    EXPECT_NE(listing.find("\"name\": \"caf\\u00e9 \\u65e5.txt\""), std::string::npos) << options << listing;
    EXPECT_EQ(Listed(Archive()), name) << options;
    // ASCII names keep their bytes and no flag outside UTF-8 mode.
    {
      ZipPtr z = MakeZip();
      ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, options), S_OK);
      ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("plain.txt"), 6, 0), S_OK);
      ASSERT_EQ(z->CloseFileInZip(), S_OK);
      ASSERT_EQ(z->Close(0), S_OK);
    }
    ASSERT_EQ(kt7test::Run(ziptest::Python(), {ziptest::FixtureScript(), "list", Archive()}, &listing), 0);
    EXPECT_NE(listing.find(options == 0 ? "\"flag\": 0," : "\"flag\": 2048,"), std::string::npos) << listing;
  }
}
