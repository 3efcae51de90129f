// Path lists, packed file trees, unpacking and the progress display.
#include "QVNSysArchivePath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "KT7ArchiveTestUtil.h"
#include "KT7TestSupport.h"
#include "KT7WinBase.h"

using kt7archivetest::Entry;
using kt7archivetest::Magic;
using kt7archivetest::Pack;

namespace {

// Uses lstat, so a symbolic link counts as present itself, even when its target is gone.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Gives names relative to the folder, starting with "." for the folder itself. The C locale sorts
// by byte value, so expected lists must be written in that order. The folder is put between single
// quotes for the shell and must not contain one.
std::vector<std::string> Listing(const std::string& folder) {
  std::string out;
  kt7test::Shell("cd '" + folder + "' && find . | LC_ALL=C sort", &out);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Every path below `root`, parents before children, as a user's walk
// would list them.
std::vector<std::string> Walk(const std::string& root) {
  std::string out;
  kt7test::Shell("find '" + root + "' -mindepth 1 | LC_ALL=C sort", &out);
  std::vector<std::string> paths;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) paths.push_back(l);
  return paths;
}

// Passes on the library's result: 0 when the archive was read to its end without an error, -1
// otherwise. Skipped entries can still give 0.
int Unpack(const std::string& dest, const std::string& packed) {
  return QVNSysArchiveUnpackA(dest.c_str(), packed.c_str());
}

}  // namespace

TEST(QVNSysArchivePathList, CreateAddAttachDelete) {
  QVNSysArchivePathList* list = nullptr;
  QVNSysArchivePathRecord* records = nullptr;
  unsigned int count = 0;
  ASSERT_EQ(QVNSysArchivePathListCreateA(list), 0);
  // A list without paths cannot be attached, so a caller has to add at least one first.
  EXPECT_EQ(QVNSysArchivePathListAttachToArrayA(records, count, list), -1);  // empty
  EXPECT_EQ(QVNSysArchivePathListAddA(nullptr, "x"), -1);
  EXPECT_EQ(QVNSysArchivePathListAddA(list, nullptr), -1);
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("a"), "12345");
  ASSERT_EQ(QVNSysArchivePathListAddA(list, dir.file("a").c_str()), 0);
  // Adding does not require the path to exist: the record is made all the same, with size 0 below.
  ASSERT_EQ(QVNSysArchivePathListAddA(list, dir.file("missing").c_str()), 0);
  ASSERT_EQ(QVNSysArchivePathListAttachToArrayA(records, count, list), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::string(records[0].path), dir.file("a"));
  EXPECT_EQ(records[0].size, 5u);
  EXPECT_EQ(records[1].size, 0u);
  QVNSysArchivePathRecord* again = nullptr;
  ASSERT_EQ(QVNSysArchivePathListAttachToArrayA(again, count, list), 0);
  // A second attach hands out the same array. The records belong to the list, so the test does not
  // free them and does not touch them after the delete.
  EXPECT_EQ(again, records);
  EXPECT_EQ(QVNSysArchivePathListAttachToArrayA(again, count, nullptr), -1);
  EXPECT_EQ(QVNSysArchivePathListDeleteA(list), 0);
  // The delete clears the caller's variable, which is why a second delete gets null and answers -1
  // instead of freeing twice.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(QVNSysArchivePathListDeleteA(list), -1);
}

TEST(QVNSysArchivePathPack, AFileAndADirectory) {
  kt7test::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
  kt7test::WriteFile(dir.file("t/a.txt"), "abc");
  ASSERT_EQ(mkdir(dir.file("t/d").c_str(), 0755), 0);
  std::string out = dir.file("out.pack");
  // Written over an older, longer file: nothing of it stays.
  kt7test::WriteFile(out, std::string(500, 'z'));
  ASSERT_EQ(Pack(out, {dir.file("t/a.txt"), dir.file("t/d")}), 0);
  // The stored names begin below the folder t: "t/a.txt" becomes "/a.txt". A folder is an entry of
  // type 1 with no data.
  std::string expected = Magic() + Entry(0, "/a.txt", "abc") + Entry(1, "/d", "");
  EXPECT_EQ(kt7test::ReadFile(out), expected);
  // Magic 4, then for each entry a 4-byte size and its blob: 4 + 4 + 26 + 4 + 19 = 57, far less
  // than the 500 bytes that were there before.
  EXPECT_EQ(expected.size(), 4u + 4 + 26 + 4 + 19);
}

TEST(QVNSysArchivePathPack, BackslashesInListedPaths) {
  kt7test::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
  kt7test::WriteFile(dir.file("t/a.txt"), "abc");
  ASSERT_EQ(mkdir(dir.file("t/d").c_str(), 0755), 0);
  std::string base = dir.path();
  // One path has backslashes for all separators below the temporary folder, the other mixes both
  // kinds. Both must give the same bytes as the paths with slashes in the test above.
  std::string back = base + "\\t\\a.txt", mixed = base + "/t\\d";
  ASSERT_EQ(Pack(dir.file("o"), {back, mixed}), 0);
  EXPECT_EQ(kt7test::ReadFile(dir.file("o")), Magic() + Entry(0, "/a.txt", "abc") + Entry(1, "/d", ""));
}

TEST(QVNSysArchivePathPack, RefusalsAndSkippedPaths) {
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("a"), "x");
  QVNSysArchivePathList* empty = nullptr;
  ASSERT_EQ(QVNSysArchivePathListCreateA(empty), 0);
  // An empty list and a null list are both errors, unlike a list in which some paths are missing,
  // which packs what it finds.
  EXPECT_EQ(QVNSysArchivePathPackFileTreeCustomA(dir.file("o").c_str(), empty), -1);
  EXPECT_EQ(QVNSysArchivePathPackFileTreeCustomA(dir.file("o").c_str(), nullptr), -1);
  QVNSysArchivePathListDeleteA(empty);
  // The output's folder does not exist, and packing does not create it.
  EXPECT_EQ(Pack(dir.file("nowhere/o"), {dir.file("a")}), -1);
  // A missing path and a device are passed over.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Neither "gone" nor "b" was created. The call still returns 0, and the archive has no
  // placeholder for them.
  ASSERT_EQ(Pack(dir.file("o"), {dir.file("a"), dir.file("gone"), dir.file("b")}), 0);
  EXPECT_EQ(kt7test::ReadFile(dir.file("o")), Magic() + Entry(0, "/a", "x"));
  EXPECT_EQ(QVNSysArchivePathPackArchivedSectionA(), -1);
  QVNSysArchivePathRecord recs[2] = {};
  recs[0].group = recs[1].group = -1;
  recs[0].path = recs[1].path = const_cast<char*>(dir.file("a").c_str());
  EXPECT_EQ(QVNSysArchivePathPackExpandableSectionCustomA(nullptr, recs, 2), -1);
}

TEST(QVNSysArchivePathPack, FilesOf4GiBOrMoreDoNotFit) {
  kt7test::TempDir dir;
  int fd = ::open(dir.file("big").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // 0x100000000 is 4294967296, one more than a 32-bit size field can hold.
  ASSERT_EQ(ftruncate(fd, 0x100000000ll), 0);  // sparse: costs no disk
  ::close(fd);
  kt7test::WriteFile(dir.file("small"), "s");
  // The order matters: the small file comes first, so its entry is already written when the large
  // one makes the call fail. A failed pack leaves its output file in place.
  EXPECT_EQ(Pack(dir.file("o"), {dir.file("small"), dir.file("big")}), -1);
  // What came before the large file is there, whole.
  EXPECT_EQ(kt7test::ReadFile(dir.file("o")), Magic() + Entry(0, "/small", "s"));
}

TEST(QVNSysArchiveUnpack, MagicAndMissingDestination) {
  kt7test::TempDir dir;
  std::string packed = dir.file("p");
  kt7test::WriteFile(packed, Magic() + Entry(1, "/d", "") + Entry(0, "/d/f", "data"));
  // A destination that does not exist is no error here: the call returns 0, and the folder is not
  // created. A caller that needs the files must make the folder first.
  EXPECT_EQ(Unpack(dir.file("missing"), packed), 0);
  EXPECT_FALSE(Exists(dir.file("missing")));
  // The third character differs from the expected magic, and the entry after it is well formed, so
  // the refusal comes from the magic alone.
  kt7test::WriteFile(dir.file("bad"), std::string("CU1\0", 4) + Entry(1, "/d", ""));
  ASSERT_EQ(mkdir(dir.file("dest").c_str(), 0755), 0);
  EXPECT_EQ(Unpack(dir.file("dest"), dir.file("bad")), -1);
  EXPECT_EQ(Unpack(dir.file("dest"), dir.file("absent")), -1);
  EXPECT_EQ(QVNSysArchiveUnpackA(nullptr, packed.c_str()), -1);
  // Checked before the good unpack below, so that it shows the refused calls left nothing in the
  // folder.
  EXPECT_TRUE(Listing(dir.file("dest")) == std::vector<std::string>{"."});
  ASSERT_EQ(Unpack(dir.file("dest"), packed), 0);
  EXPECT_EQ(kt7test::ReadFile(dir.file("dest/d/f")), "data");
}

TEST(QVNSysArchiveUnpack, ZeroSizesAndBadBlobsArePassedOver) {
  kt7test::TempDir dir;
  std::string zero(4, '\0');
  std::string bad = Entry(0, "/bad", "x");
  // The first 4 skips the entry size, the second the blob's total size; the low byte of the type
  // follows.
  bad[4 + 4] = 7;  // type 7
  // The order is an entry size of zero, a good entry, one with an unknown type, one whose 5 bytes
  // are too few for a blob, and another good entry. Each entry size still tells where the next
  // entry starts, so "/b" is reached after the bad ones.
  std::string packed =
      Magic() + zero + Entry(0, "/a", "1") + bad + std::string("\x05\0\0\0xxxxx", 9) + Entry(0, "/b", "2");
  kt7test::WriteFile(dir.file("p"), packed);
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  EXPECT_EQ(Unpack(dir.file("d"), dir.file("p")), 0);
  EXPECT_EQ(Listing(dir.file("d")), (std::vector<std::string>{".", "./a", "./b"}));
}

TEST(QVNSysArchiveUnpack, TruncatedAtEveryOffset) {
  kt7test::TempDir dir;
  const std::string entries[] = {Entry(1, "/d", ""), Entry(0, "/d/f", "hello"), Entry(0, "/g", "")};
  std::string full = Magic();
  std::vector<size_t> boundaries = {4};
  // Appends the entry and notes where it ends. With entries of 23, 30 and 23 bytes the boundaries
  // are 4, 27, 57 and 80.
  for (const auto& e : entries) boundaries.push_back((full += e).size());
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    // A new destination for each length, so files from a longer or shorter cut cannot hide a
    // result.
    kt7test::TempDir dest;
    kt7test::WriteFile(dir.file("p"), full.substr(0, n));
    int rc = Unpack(dest.path(), dir.file("p"));
    // A cut between two entries looks like a complete, shorter archive and gives 0. Any other cut,
    // also one inside the magic, gives -1.
    bool whole = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    EXPECT_EQ(rc, whole ? 0 : -1);
    // Nothing but what the file holds, never a partly written file.
    for (const auto& l : Listing(dest.path())) EXPECT_TRUE(l == "." || l == "./d" || l == "./d/f" || l == "./g") << l;
    // Entries are unpacked in file order, so once the last one, "/g", is there, the one before it
    // must be complete.
    if (Exists(dest.path() + "/g")) {
      EXPECT_EQ(kt7test::ReadFile(dest.path() + "/d/f"), "hello");
    }
  }
}

TEST(QVNSysArchiveUnpack, SizeFieldsAtTheirLargest) {
  // An entry larger than the file is an error; a blob whose own fields do
  // not agree is passed over. Neither writes anything.
  kt7test::TempDir dir;
  const std::string good = Entry(0, "/f", "data");
  // Offsets into the entry, not the blob, so they are 4 higher than in the blob tests: entry size
  // 0, total size 4, type 8, path length 12, and the data size at 19 after the 3 path bytes from
  // 16 on.
  for (size_t at : {0u, 4u, 8u, 12u, 19u}) {
    SCOPED_TRACE(at);
    std::string bad = good;
    std::memset(&bad[at], 0xFF, 4);
    kt7test::TempDir dest;
    kt7test::WriteFile(dir.file("p"), Magic() + bad);
    EXPECT_EQ(Unpack(dest.path(), dir.file("p")), at == 0 ? -1 : 0);
    EXPECT_EQ(Listing(dest.path()), std::vector<std::string>{"."});
  }
}

TEST(QVNSysArchiveUnpack, NamesThatLeaveTheDestinationAreRefused) {
  // Some of these would stay inside the destination, such as "/./escape" and "/d/..", but they are
  // refused too: the rule is about dot parts and drive letters, not about where the path would end
  // up.
  const char* names[] = {"/../escape", "/d/../../escape", "\\..\\escape", "/./escape", "C:/escape", "c:\\escape", "/..",
                         "..",         "/d/..",           "//../escape"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    kt7test::TempDir top;
    std::string dest = top.file("dest");
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    // With a real folder d, a name such as "/d/../../escape" could be resolved by the system if it
    // were passed on.
    ASSERT_EQ(mkdir((dest + "/d").c_str(), 0755), 0);
    // Each name is tried both as a file and as a folder, followed by a harmless entry.
    kt7test::WriteFile(top.file("p"), Magic() + Entry(0, name, "evil") + Entry(1, name, "") + Entry(0, "/ok", "1"));
    // A refused name makes the result -1 but does not stop the work: "/ok" is still unpacked.
    EXPECT_EQ(Unpack(dest, top.file("p")), -1);
    // Lists the parent folder, so that anything written beside the destination shows up as well.
    EXPECT_EQ(Listing(top.path()), (std::vector<std::string>{".", "./dest", "./dest/d", "./dest/ok", "./p"}));
  }
}

TEST(QVNSysArchiveUnpack, LinksInTheDestinationAreNotFollowed) {
  kt7test::TempDir top, outside;
  std::string dest = top.file("dest");
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  kt7test::WriteFile(outside.file("victim"), "keep");
  ASSERT_EQ(symlink(outside.path().c_str(), (dest + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(outside.file("victim").c_str(), (dest + "/filelink").c_str()), 0);
  // A hard link needs both temporary folders on one file system. It is no symbolic link, so
  // refusing those is not enough: writing into the existing file in place would change the victim
  // too.
  ASSERT_EQ(link(outside.file("victim").c_str(), (dest + "/hard").c_str()), 0);
  const char* names[] = {"/dirlink/victim", "/dirlink/new", "/filelink", "/hard"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    kt7test::WriteFile(top.file("p"), Magic() + Entry(0, name, "evil"));
    EXPECT_EQ(Unpack(dest, top.file("p")), -1);
    kt7test::WriteFile(top.file("p"), Magic() + Entry(1, std::string(name) + "/sub", ""));
    // The result is left unchecked, as what counts is the state of the outside folder after the
    // loop.
    Unpack(dest, top.file("p"));
  }
  EXPECT_EQ(kt7test::ReadFile(outside.file("victim")), "keep");
  EXPECT_EQ(Listing(outside.path()), (std::vector<std::string>{".", "./victim"}));
}

TEST(QVNSysArchiveRoundTrip, ARealTree) {
  kt7test::TempDir top;
  std::string src = top.file("src");
  // Covers empty folders and files, spaces and UTF-8 names, many small files, and one of 100 MiB
  // (104857600 bytes). With set -e a command that fails ends the script, so the test does not go
  // on with half a tree.
  ASSERT_EQ(kt7test::Shell("set -e; cd '" + top.path() +
                           "'; mkdir -p src/a/b/c 'src/with space' src/empty/inner "
                           "'src/gr\xc3\xbc\xc3\x9f \xe2\x82\xac'; "
                           ": > src/empty.txt; : > 'src/a/b/c/zero'; echo hello > src/a/one.txt; "
                           "printf 'x y' > 'src/with space/file name.txt'; "
                           "printf 'utf' > 'src/gr\xc3\xbc\xc3\x9f \xe2\x82\xac/\xc3\xa9t\xc3\xa9.txt'; "
                           "head -c 104857600 /dev/urandom > src/a/b/big.bin; "
                           "for i in $(seq 1 50); do echo $i > src/a/b/c/f$i; done"),
            0);
  // Sorting puts "src/a" before "src/a/b", so each folder's entry comes before the entries inside
  // it.
  std::vector<std::string> paths = Walk(src);
  std::string packed = top.file("tree.pack");
  ASSERT_EQ(Pack(packed, paths), 0);
  std::string dest = top.file("dest");
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  ASSERT_EQ(Unpack(dest, packed), 0);
  std::string diff;
  EXPECT_EQ(kt7test::Run("/usr/bin/diff", {"-r", src, dest}, &diff), 0) << diff;
  // Compares the names on both sides, including the empty folders.
  EXPECT_EQ(Listing(src), Listing(dest));
  EXPECT_EQ(kt7test::Run("/usr/bin/cmp", {src + "/a/b/big.bin", dest + "/a/b/big.bin"}), 0);
}

TEST(QVNSysArchiveProgress, CallsInOrder) {
  kt7test::TempDir dir;
  std::string log = dir.file("progress.log");
  // Must be set before packing, since the display looks up the variable at each call and logs
  // nothing without it.
  KT7SetEnvironment("KT7_PROGRESS_LOG", log.c_str());
  kt7test::WriteFile(dir.file("a"), "1");
  kt7test::WriteFile(dir.file("b"), "2");
  ASSERT_EQ(Pack(dir.file("o"), {dir.file("a"), dir.file("gone"), dir.file("b")}), 0);
  // The 3 steps count the listed paths, so the missing one gets its update too. Delete is called
  // twice; the first call clears the object, so the second finds the slot empty.
  EXPECT_EQ(kt7test::ReadFile(log),
            "createUI Work In Progress... 3\nupdate display 0\nupdate display 1\nupdate display 2\n"
            "delete display\ndelete empty\n");
}

TEST(QVNSysArchiveProgress, AFailedDisplayLeavesPackingAlone) {
  kt7test::TempDir dir;
  std::string log = dir.file("progress.log");
  KT7SetEnvironment("KT7_PROGRESS_LOG", log.c_str());
  KT7SetEnvironment("KT7_PROGRESS_FAIL", "1");
  kt7test::WriteFile(dir.file("a"), "1");
  ASSERT_EQ(Pack(dir.file("o"), {dir.file("a")}), 0);
  // With no object there are no updates, but both deletes still come, each with an empty slot.
  EXPECT_EQ(kt7test::ReadFile(log), "createUI Work In Progress... 1\ndelete empty\ndelete empty\n");
  EXPECT_EQ(kt7test::ReadFile(dir.file("o")), Magic() + Entry(0, "/a", "1"));
}
