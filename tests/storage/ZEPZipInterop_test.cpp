// Zip entries written and read beside other zip tools: Info-ZIP's zip,
// unzip and zipinfo, and Python's zipfile (fixtures crafted with it).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZipTestUtil.h"

using ziptest::Hex;

namespace {

const std::string kUnzip = "/usr/bin/unzip";
const std::string kZipinfo = "/usr/bin/zipinfo";
const std::string kZip = "/usr/bin/zip";

// lstat looks at the link itself, so a dangling symlink left by an extraction still counts as
// existing. A failed lstat, whatever its reason, reads as "not there".
bool Exists(const std::string& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) == 0;
}

// The mask keeps setuid, setgid and sticky besides the nine permission bits, so a test can see
// whether an extraction let them through. A missing file gives -1, which equals no real mode; even
// the partial check -1 & 07000 gives 07000, not 0, so it fails as well.
int ModeOf(const std::string& p) {
  struct stat sb;
  if (::stat(p.c_str(), &sb) != 0) return -1;
  return static_cast<int>(sb.st_mode & 07777);
}

// Extracts every entry; the result of each.
std::vector<int> ExtractAll(void* handle, const std::string& dest, int withFolders, int overwrite,
                            const char* password = nullptr) {
  // Results stand in archive order, so index i is entry i. An entry that fails does not stop the
  // walk; its code is just recorded.
  std::vector<int> results;
  // The walk starts from the first entry on each call, so one handle can serve several extractions
  // with other passwords or flags. It stops at the first code other than UNZ_OK: the end of the
  // list and a failed step look alike here, and callers that depend on the count have to check it.
  for (int rc = unzGoToFirstFile_w(handle); rc == UNZ_OK; rc = unzGoToNextFile_w(handle))
    results.push_back(ExtractFileInZip(QVNSysPath(dest.c_str()), handle, &withFolders, &overwrite, password));
  return results;
}

// Names of the entries as Python's zipfile lists them, with fields.
std::string PyList(const std::string& archive) {
  std::string out;
  // A non-fatal check: when the script fails, the caller still gets whatever it printed, and its
  // own searches then fail with that text as their message.
  EXPECT_EQ(kt7test::Run(ziptest::Python(), {ziptest::FixtureScript(), "list", archive}, &out), 0) << out;
  return out;
}

// Hands back the script's exit status unchecked, because a refused password is an expected outcome
// for some callers: 0 means the entry was read, 3 is what the wrong password gives below. Clearing
// the buffer first keeps the content of an earlier read from passing for this one.
int PyRead(const std::string& archive, const std::string& name, const std::string& password, std::string* content) {
  content->clear();
  return kt7test::Run(ziptest::Python(), {ziptest::FixtureScript(), "read", archive, name, password}, content);
}

// A file archive written with AddFileInZip/AddDirInZip.
class FileArchive {
 public:
  explicit FileArchive(int zip64 = 0) : m_writer(zip64) {}
  void* handle() { return m_writer.handle(); }
  // Comes after the last entry: Finish ends the archive and yields its bytes, and those go to disk
  // in one piece. An entry opened by hand has to be closed before this.
  void Save(const std::string& path) { kt7test::WriteFile(path, m_writer.Finish()); }

 private:
  ziptest::MemZipWriter m_writer;
};

// Sets access and modification time alike, in whole seconds. A failed ASSERT in a helper returns
// from the helper alone, so the test itself would run on with the old time.
void SetMtime(const std::string& path, time_t when) {
  struct utimbuf ut {
    when, when
  };
  ASSERT_EQ(::utime(path.c_str(), &ut), 0);
}

// --- writing: attributes, marker, names ---------------------------------------

TEST(ZipInterop, ReadOnlyFileCarriesModeAndMarker) {
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("ro.txt"), "read only\n");
  ASSERT_EQ(::chmod(dir.file("ro.txt").c_str(), 0444), 0);
  kt7test::WriteFile(dir.file("rw.txt"), "read write\n");
  ASSERT_EQ(::chmod(dir.file("rw.txt").c_str(), 0640), 0);
  FileArchive a;
  QVNSysPath base(dir.path().c_str());
  // The empty path in the middle counts towards the 3 passed below. It must neither fail the call
  // nor keep rw.txt, which follows it, out of the archive.
  QVNSysPath paths[] = {QVNSysPath(dir.file("ro.txt").c_str()), QVNSysPath(), QVNSysPath(dir.file("rw.txt").c_str())};
  ASSERT_EQ(AddFileInZip(a.handle(), 6, &base, 0, paths, 3, nullptr, 0x10), S_OK);
  a.Save(dir.file("a.zip"));

  std::string out;
  ASSERT_EQ(kt7test::Run(kUnzip, {"-t", dir.file("a.zip")}, &out), 0) << out;
  // Worked values: 0100444 is 0x8124, so ro.txt has 0x81240000 with bit 0 set, 0x81240001. 0100640
  // is 0x81A0, so rw.txt has 0x81A00000 with bit 0 clear, since its owner may write. Flag 2048 is
  // bit 11, the mark for UTF-8 names.
  const std::string list = PyList(dir.file("a.zip"));
  // external attributes: the mode in the high half, bit 0 for read-only.
  EXPECT_NE(list.find("\"name\": \"ro.txt\", \"flag\": 2048, \"attr\": " + std::to_string((0100444u << 16) | 1u)),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("\"name\": \"rw.txt\", \"flag\": 2048, \"attr\": " + std::to_string(0100640u << 16)),
            std::string::npos)
      << list;
  // The marker field is little-endian: 50ca is the ID 0xca50, 0200 the data length 2, and 1000 the
  // value 0x0010, the same as the options passed to AddFileInZip.
  EXPECT_NE(list.find("\"extra\": \"50ca02001000\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"create_version\": 45"), std::string::npos) << list;
  ASSERT_EQ(kt7test::Run(kZipinfo, {"-v", dir.file("a.zip")}, &out), 0) << out;
  EXPECT_NE(out.find("ID 0xca50"), std::string::npos) << out;
  // zipinfo splits the same attribute 0x81240001 in two: the upper three bytes show here as
  // 812400, the low byte as the 01 of the MS-DOS line below.
  EXPECT_NE(out.find("external file attributes:             812400 hex"), std::string::npos) << out;
  EXPECT_NE(out.find("MS-DOS file attributes (01 hex):                read-only"), std::string::npos) << out;
}

TEST(ZipInterop, DirectoryTreeRoundTrip) {
  kt7test::TempDir dir;
  const std::string src = dir.file("src");
  ASSERT_EQ(kt7test::Shell("mkdir -p '" + src + "/sub/deeper' '" + src + "/empty'"), 0);
  kt7test::WriteFile(src + "/top.txt", "top\n");
  kt7test::WriteFile(src + "/sub/mid.txt", std::string(200000, 'm'));
  // The explicit length matters: the literal starts with a NUL, and without the 4 the string would
  // be empty.
  kt7test::WriteFile(src + "/sub/deeper/low.bin", std::string("\0\1\2\3", 4));
  kt7test::WriteFile(src + "/sub/d\xC3\xA9j\xC3\xA0.txt", "accent\n");
  ASSERT_EQ(::chmod((src + "/top.txt").c_str(), 0750), 0);
  // Has to come after the write, which would itself set the modification time to now.
  SetMtime(src + "/top.txt", 1600000000);

  for (DWORD options : {0x10u, 0x00u}) {
    SCOPED_TRACE(options);
    FileArchive a;
    QVNSysPath base(src.c_str());
    // The tree is its own base, so names begin below it: "top.txt", not "src/top.txt".
    ASSERT_EQ(AddDirInZip(a.handle(), 6, &base, 0, QVNSysPath(src.c_str()), nullptr, options), S_OK);
    const std::string zipPath = dir.file("tree" + std::to_string(options) + ".zip");
    a.Save(zipPath);
    std::string out;
    ASSERT_EQ(kt7test::Run(kUnzip, {"-t", zipPath}, &out), 0) << out;
    const std::string list = PyList(zipPath);
    EXPECT_NE(list.find("\"name\": \"sub/deeper/low.bin\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"name\": \"top.txt\""), std::string::npos) << list;
    // Directories are entries of their own only in UTF-8 mode; the base
    // itself never is one.
    EXPECT_EQ(list.find("\"name\": \"empty/\"") != std::string::npos, options == 0x10) << list;
    EXPECT_EQ(list.find("\"name\": \"/\""), std::string::npos) << list;

    const std::string dest = dir.file("out" + std::to_string(options));
    ASSERT_EQ(kt7test::Shell("mkdir -p '" + dest + "'"), 0);
    ziptest::MemUnzip uz(kt7test::ReadFile(zipPath));
    ASSERT_EQ(uz.result(), S_OK);
    for (int r : ExtractAll(uz.handle(), dest, 1, 0)) EXPECT_EQ(r, 0);
    EXPECT_EQ(kt7test::ReadFile(dest + "/top.txt"), "top\n");
    EXPECT_EQ(kt7test::ReadFile(dest + "/sub/mid.txt"), std::string(200000, 'm'));
    EXPECT_EQ(kt7test::ReadFile(dest + "/sub/deeper/low.bin"), std::string("\0\1\2\3", 4));
    // Non-ASCII names carry the language flag in both modes (narrow names
    // are UTF-8 here), so every reader takes them as they were written.
    EXPECT_EQ(kt7test::ReadFile(dest + "/sub/d\xC3\xA9j\xC3\xA0.txt"), "accent\n");
    EXPECT_NE(list.find("\"name\": \"sub/d\\u00e9j\\u00e0.txt\""), std::string::npos) << list;
    EXPECT_EQ(ModeOf(dest + "/top.txt"), 0750);
    struct stat sb;
    ASSERT_EQ(::stat((dest + "/top.txt").c_str(), &sb), 0);
    // DOS times keep even seconds.
    EXPECT_LE(std::llabs(static_cast<long long>(sb.st_mtime) - 1600000000LL), 1);
    // Nothing but a directory entry can bring back a folder without files, so it reappears in the
    // one mode that writes such entries.
    EXPECT_EQ(Exists(dest + "/empty"), options == 0x10);
  }
}

TEST(ZipInterop, DatesBefore1980AreClamped) {
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("old.txt"), "old\n");
  SetMtime(dir.file("old.txt"), 86400 * 365);  // 1971
  FileArchive a;
  QVNSysPath base(dir.path().c_str());
  QVNSysPath p(dir.file("old.txt").c_str());
  ASSERT_EQ(AddFileInZip(a.handle(), 6, &base, 0, &p, 1, nullptr, 0x10), S_OK);
  a.Save(dir.file("a.zip"));
  // The DOS date field counts years from 1980, so an earlier time has no encoding of its own and
  // becomes the first moment the format can hold.
  EXPECT_NE(PyList(dir.file("a.zip")).find("\"date\": [1980, 1, 1, 0, 0, 0]"), std::string::npos);
}

// --- passwords -----------------------------------------------------------------------

TEST(ZipInterop, EncryptedEntriesOpenWithOtherTools) {
  kt7test::TempDir dir;
  const std::string content = std::string(100000, 'p') + "tail";
  kt7test::WriteFile(dir.file("secret.txt"), content);
  kt7test::WriteFile(dir.file("empty.txt"), "");
  for (int level : {0, 6}) {
    SCOPED_TRACE(level);
    FileArchive a;
    QVNSysPath base(dir.path().c_str());
    // The order fixes the entry numbers used further down: 0 is secret.txt, 1 is empty.txt, and
    // streamed.txt, added afterwards, is 2.
    QVNSysPath paths[] = {QVNSysPath(dir.file("secret.txt").c_str()), QVNSysPath(dir.file("empty.txt").c_str())};
    ASSERT_EQ(AddFileInZip(a.handle(), level, &base, 0, paths, 2, "s3cr\xC3\xA9t", 0x10), S_OK);
    ZEPUnicodeString streamed("streamed.txt");
    ASSERT_EQ(OpenFileInZipW(a.handle(), level, &streamed, 0, "s3cr\xC3\xA9t", 0x10), S_OK);
    // 40 pieces of 2500 bytes make 100000. Each is taken from the start of content, so the entry
    // holds nothing but 'p' and lacks the "tail" of secret.txt. The password was given when the
    // entry was opened and is not repeated here.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(AddBufferInZip(a.handle(), level, 0, content.data(), 2500, nullptr), S_OK);
    ASSERT_EQ(CloseFileInZip(a.handle(), nullptr), S_OK);
    const std::string zipPath = dir.file("enc" + std::to_string(level) + ".zip");
    a.Save(zipPath);

    std::string out;
    EXPECT_EQ(kt7test::Run(kUnzip, {"-P", "s3cr\xC3\xA9t", "-t", zipPath}, &out), 0) << out;
    EXPECT_NE(kt7test::Run(kUnzip, {"-P", "wrong", "-t", zipPath}, &out), 0) << out;
    std::string got;
    EXPECT_EQ(PyRead(zipPath, "secret.txt", "s3cr\xC3\xA9t", &got), 0);
    EXPECT_EQ(got, content);
    EXPECT_EQ(PyRead(zipPath, "streamed.txt", "s3cr\xC3\xA9t", &got), 0);
    EXPECT_EQ(got, std::string(100000, 'p'));
    EXPECT_EQ(PyRead(zipPath, "secret.txt", "wrong", &got), 3);
    // 2049 is 2048 + 1: the UTF-8 name bit together with bit 0, which marks an encrypted entry.
    EXPECT_NE(PyList(zipPath).find("\"flag\": 2049"), std::string::npos);

    // And back through the library.
    ziptest::MemUnzip uz(kt7test::ReadFile(zipPath));
    ASSERT_EQ(uz.result(), S_OK);
    const std::string dest = dir.file("x" + std::to_string(level));
    ASSERT_EQ(kt7test::Shell("mkdir -p '" + dest + "'"), 0);
    // The one-byte password check lets a wrong password through one time in
    // 256 (the header is random); the CRC check then refuses the entry,
    // except for the empty one (entry 1), whose CRC holds for any password.
    std::vector<int> wrong = ExtractAll(uz.handle(), dest, 1, 1, "wrong");
    // Fatal, because a walk that broke off early would otherwise leave the loop below with too
    // little to check.
    ASSERT_EQ(wrong.size(), 3u);
    for (size_t i = 0; i < wrong.size(); ++i) {
      // Lets exactly one case pass without a negative code: entry 1 with result 0. With 0 from
      // entry 0 or 2, or a positive code from entry 1, the check below runs and fails.
      if (i != 1 || wrong[i] != 0) {
        EXPECT_LT(wrong[i], 0) << i << " " << Hex(wrong[i]);
      }
    }
    for (int r : ExtractAll(uz.handle(), dest, 1, 1, nullptr)) EXPECT_EQ(Hex(r), Hex(KT7_HR(0x8FFE0056u)));
    // Overwrite is on because a wrong password that slipped past the check byte may have left a
    // file here; without it that file would be kept and the result would be 1.
    for (int r : ExtractAll(uz.handle(), dest, 1, 1, "s3cr\xC3\xA9t")) EXPECT_EQ(r, 0);
    EXPECT_EQ(kt7test::ReadFile(dest + "/secret.txt"), content);
    EXPECT_EQ(kt7test::ReadFile(dest + "/empty.txt"), "");
    EXPECT_EQ(kt7test::ReadFile(dest + "/streamed.txt"), std::string(100000, 'p'));
  }
}

TEST(ZipInterop, InfoZipEncryptedEntriesExtract) {
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("a.txt"), std::string(50000, 'a') + "end\n");
  kt7test::WriteFile(dir.file("b.txt"), "short b\n");
  // zip's -0 stores and -6 deflates, so decryption is tried both on plain data and in front of the
  // inflater. The level also goes into the file names, as in "iz-0.zip", which keeps the two
  // rounds apart.
  for (const char* level : {"-0", "-6"}) {
    SCOPED_TRACE(level);
    const std::string zipPath = dir.file(std::string("iz") + level + ".zip");
    std::string out;
    ASSERT_EQ(
        kt7test::Shell(
            "cd '" + dir.path() + "' && " + kZip + " -q " + level + " -P pw123 '" + zipPath + "' a.txt b.txt", &out),
        0)
        << out;
    ziptest::MemUnzip uz(kt7test::ReadFile(zipPath));
    ASSERT_EQ(uz.result(), S_OK);
    const std::string dest = dir.file(std::string("o") + level);
    ASSERT_EQ(kt7test::Shell("mkdir -p '" + dest + "'"), 0);
    // A wrong password refused by the one-byte check makes no file; one in
    // 256 passes that check and the entry then fails on its data or CRC,
    // which leaves a partial target (the next extraction overwrites it).
    std::vector<int> wrong = ExtractAll(uz.handle(), dest, 1, 1, "nope");
    // Neither file is empty, so no entry gets the exception made for a CRC that holds under any
    // password.
    for (int r : wrong) EXPECT_LT(r, 0) << Hex(r);
    // The file's absence can be asserted just when entry 0 was turned away by the password check
    // itself. Any other failure came later, after the target may have been created.
    if (!wrong.empty() && wrong[0] == static_cast<int>(KT7_HR(0x8FFE0056u))) {
      EXPECT_FALSE(Exists(dest + "/a.txt"));
    }
    for (int r : ExtractAll(uz.handle(), dest, 1, 1, "pw123")) EXPECT_EQ(r, 0);
    EXPECT_EQ(kt7test::ReadFile(dest + "/a.txt"), std::string(50000, 'a') + "end\n");
    EXPECT_EQ(kt7test::ReadFile(dest + "/b.txt"), "short b\n");
  }
}

TEST(ZipInterop, InfoZipArchiveWithoutPasswordAndADirectoryEntry) {
  kt7test::TempDir dir;
  ASSERT_EQ(kt7test::Shell("mkdir -p '" + dir.file("t/s") + "'"), 0);
  kt7test::WriteFile(dir.file("t/s/f.txt"), "f\n");
  std::string out;
  // With -r the archive also gets entries for t/ and t/s/, listed ahead of what they contain. Each
  // folder is therefore new when its entry is reached, and gives 0 even without overwrite.
  ASSERT_EQ(kt7test::Shell("cd '" + dir.path() + "' && " + kZip + " -q -r z.zip t", &out), 0) << out;
  ziptest::MemUnzip uz(kt7test::ReadFile(dir.file("z.zip")));
  ASSERT_EQ(uz.result(), S_OK);
  const std::string dest = dir.file("o");
  ASSERT_EQ(kt7test::Shell("mkdir -p '" + dest + "'"), 0);
  for (int r : ExtractAll(uz.handle(), dest, 1, 0, "ignored for plain entries")) EXPECT_EQ(r, 0);
  EXPECT_EQ(kt7test::ReadFile(dest + "/t/s/f.txt"), "f\n");
}

// --- extraction: names that leave the destination ---------------------------------

TEST(ZipExtract, NamesOutsideTheDestinationAreRefused) {
  kt7test::TempDir dir;
  ziptest::MakeFixture("evil", dir.file("evil.zip"));
  ziptest::MakeFixture("nul", dir.file("nul.zip"));
  // Two levels below the temporary directory: a name that climbs one or two levels would still
  // land where the find below looks.
  const std::string dest = dir.file("deep/dest");
  ASSERT_EQ(kt7test::Shell("mkdir -p '" + dest + "'"), 0);
  for (const char* archive : {"evil.zip", "nul.zip"}) {
    ziptest::MemUnzip uz(kt7test::ReadFile(dir.file(archive)));
    ASSERT_EQ(uz.result(), S_OK);
    // Without folders just the last part of a name would be used, but the refusal is expected
    // there too: it depends on the name as stored.
    for (int folders : {1, 0}) {
      std::vector<int> results = ExtractAll(uz.handle(), dest, folders, 1);
      // An empty result would let the loop below pass without having checked anything.
      ASSERT_FALSE(results.empty());
      for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(Hex(results[i]), Hex(KT7_HR(0x8FFE007Bu))) << archive << " entry " << i;
    }
  }
  std::string out;
  // Searches the whole temporary directory, not just dest. The archives are left out by suffix,
  // since evil.zip itself matches '*evil*'.
  kt7test::Shell(
      "find '" + dir.path() + "' ! -name '*.zip' \\( -name '*evil*' -o -name 'abs.txt' -o -name 'a*b.txt' \\)", &out);
  EXPECT_EQ(out, "");
  std::string listing;
  // -A also lists dot files but not "." and "..", so an empty listing means that not even a folder
  // was made for a refused entry.
  kt7test::Shell("ls -A '" + dest + "'", &listing);
  EXPECT_EQ(listing, "");
}

TEST(ZipExtract, ModesAreMaskedTo0777) {
  kt7test::TempDir dir;
  ziptest::MakeFixture("modes", dir.file("m.zip"));
  ziptest::MemUnzip uz(kt7test::ReadFile(dir.file("m.zip")));
  ASSERT_EQ(uz.result(), S_OK);
  for (int r : ExtractAll(uz.handle(), dir.path(), 1, 0)) EXPECT_EQ(r, 0);
  // ModeOf reports the bits above 0777, so a setuid bit that survived would show as 04755 here.
  EXPECT_EQ(ModeOf(dir.file("setuid.sh")), 0755);
  EXPECT_EQ(ModeOf(dir.file("plain.txt")), 0640);
  // Without the marker the archive's mode is not used.
  EXPECT_EQ(ModeOf(dir.file("nomarker.txt")) & 07000, 0);
}

// --- extraction: name decoding ------------------------------------------------------

struct DecodeCase {
  const char* fixture;
  const char* expected;  // the extracted file's name
};

TEST(ZipExtract, NameDecoding) {
  const DecodeCase cases[] = {
      {"cp437", "caf\xC3\xA9.txt"},
      {"utf8", "d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"upath", "caf\xC3\xA9-unicode.txt"},
      // A block whose CRC belongs to another name, or too short to hold a
      // name, is passed over: code page 437 decides.
      {"upath-badcrc", "caf\xC3\xA9.txt"},
      {"upath-short4", "caf\xC3\xA9.txt"},
      {"upath-short0", "caf\xC3\xA9.txt"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A new directory for each case: several cases expect the same file name, and a file left by
    // an earlier one would satisfy the check.
    kt7test::TempDir dir;
    ziptest::MakeFixture(c.fixture, dir.file("n.zip"));
    ziptest::MemUnzip uz(kt7test::ReadFile(dir.file("n.zip")));
    ASSERT_EQ(uz.result(), S_OK);
    const std::string dest = dir.file("o");
    ASSERT_EQ(kt7test::Shell("mkdir -p '" + dest + "'"), 0);
    for (int r : ExtractAll(uz.handle(), dest, 1, 0)) EXPECT_EQ(r, 0);
    EXPECT_TRUE(Exists(dest + "/" + c.expected)) << c.expected;
  }
}

// --- extraction: existing targets, folders, bad data ------------------------------------

TEST(ZipExtract, ExistingTargetIsLeftAloneWithoutOverwrite) {
  kt7test::TempDir dir;
  ziptest::MakeFixture("dirs", dir.file("d.zip"));
  // The folders exist beforehand, so the two directory entries report 1 just as the file does.
  // With overwrite on, the same entries report 0.
  ASSERT_EQ(kt7test::Shell("mkdir -p '" + dir.file("top/sub") + "'"), 0);
  kt7test::WriteFile(dir.file("top/sub/f.txt"), "mine\n");
  ziptest::MemUnzip uz(kt7test::ReadFile(dir.file("d.zip")));
  ASSERT_EQ(uz.result(), S_OK);
  EXPECT_EQ(ExtractAll(uz.handle(), dir.path(), 1, 0), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(kt7test::ReadFile(dir.file("top/sub/f.txt")), "mine\n");
  EXPECT_EQ(ExtractAll(uz.handle(), dir.path(), 1, 1), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(kt7test::ReadFile(dir.file("top/sub/f.txt")), "in sub\n");
}

TEST(ZipExtract, WithoutFoldersOnlyTheFileName) {
  kt7test::TempDir dir;
  ziptest::MakeFixture("dirs", dir.file("d.zip"));
  const std::string dest = dir.file("flat");
  ASSERT_EQ(kt7test::Shell("mkdir -p '" + dest + "'"), 0);
  ziptest::MemUnzip uz(kt7test::ReadFile(dir.file("d.zip")));
  ASSERT_EQ(uz.result(), S_OK);
  // The two directory entries name the destination itself, which exists.
  EXPECT_EQ(ExtractAll(uz.handle(), dest, 0, 0), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(kt7test::ReadFile(dest + "/f.txt"), "in sub\n");
  EXPECT_FALSE(Exists(dest + "/top"));
}

TEST(ZipExtract, CrcMismatchIsMinizipsCode) {
  kt7test::TempDir dir;
  ziptest::MakeFixture("crc", dir.file("c.zip"));
  ziptest::MemUnzip uz(kt7test::ReadFile(dir.file("c.zip")));
  ASSERT_EQ(uz.result(), S_OK);
  // -105 is minizip's UNZ_CRCERROR, handed on unchanged. Callers thus meet both small minizip
  // codes and HRESULT values such as 0x8FFE0056; both are negative as int.
  EXPECT_EQ(ExtractAll(uz.handle(), dir.path(), 1, 0), (std::vector<int>{-105}));
}

TEST(ZipExtract, ArgumentsAndUnwritableTarget) {
  int one = 1;
  EXPECT_EQ(Hex(ExtractFileInZip(QVNSysPath("/tmp"), nullptr, &one, &one, nullptr)), Hex(KT7_HR(0x8FFE0057u)));
  kt7test::TempDir dir;
  ziptest::MakeFixture("utf8", dir.file("u.zip"));
  ziptest::MemUnzip uz(kt7test::ReadFile(dir.file("u.zip")));
  ASSERT_EQ(uz.result(), S_OK);
  // A file where the entry's folder should go.
  kt7test::WriteFile(dir.file("o"), "in the way");
  // The destination is itself a regular file, so no folder can be made under it. The test asks for
  // a failure and leaves the exact code open.
  for (int r : ExtractAll(uz.handle(), dir.file("o"), 1, 1)) EXPECT_LT(r, 0);
}

// A small archive that claims a 4 GiB entry: extraction reads and writes in
// bounded pieces (run in a child so that its peak memory can be measured),
// and the short content is reported, not taken as complete.
TEST(ZipExtract, ClaimedHugeEntryStaysInBoundedMemory) {
  kt7test::TempDir dir;
  ziptest::MakeFixture("bomb", dir.file("b.zip"));
  const std::string bytes = kt7test::ReadFile(dir.file("b.zip"));
  ASSERT_LT(bytes.size(), 100000u);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    // ru_maxrss is a high-water mark, so the difference counts just what extraction added beyond
    // the peak reached so far. The archive bytes were loaded before the fork and are not part of
    // it.
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    ZEPMemLockBytes* lb = ziptest::LockBytesOf(bytes);
    void* h = nullptr;
    // If the archive does not open, results[0] stays 0, which the parent's check for -105 refuses.
    long results[2] = {0, 0};
    if (OpenForUnzip(&h, lb) == S_OK && unzGoToFirstFile_w(h) == UNZ_OK) {
      int one = 1;
      results[0] = ExtractFileInZip(QVNSysPath(dir.path().c_str()), h, &one, &one, nullptr);
      CloseUnzFile(h);
    }
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    results[1] = after.ru_maxrss - before.ru_maxrss;  // KiB
    // The child leaves through _exit, so no destructor or exit handler of the test program runs in
    // it; the parent still needs dir and the extracted file.
    ssize_t w = ::write(pipefd[1], results, sizeof results);
    ::_exit(w == static_cast<ssize_t>(sizeof results) ? 0 : 1);
  }
  ::close(pipefd[1]);
  // Start values that fail both checks below: 1 is not -105, and 1 << 30 is far above 32 * 1024.
  long results[2] = {1, 1 << 30};
  // The parent has closed its own write end by now, so a child that dies without writing ends this
  // read with 0 bytes instead of leaving it blocked.
  ssize_t got = ::read(pipefd[0], results, sizeof results);
  ::close(pipefd[0]);
  int status = 0;
  // Comes before the check of got, so that the child is reaped even when its report fell short.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof results));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(results[0], -105);        // 64 MiB came out, not the claimed 4 GiB
  EXPECT_LT(results[1], 32L * 1024);  // peak memory grew by less than 32 MiB
  struct stat sb;
  ASSERT_EQ(::stat(dir.file("bomb.bin").c_str(), &sb), 0);
  // 64 << 20 is 67108864 bytes. The failed extraction leaves what it wrote on disk, so a caller
  // has to go by the result and not by the file being there.
  EXPECT_EQ(sb.st_size, 64 << 20);
}

}  // namespace
