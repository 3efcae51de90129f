/*
 * Feeds hand-written index bytes to the index table and checks how they are parsed, looked up,
 * edited and written back. The bytes start with a file count and a path count. In versions 0 to 3
 * the file records come before the path records and refer to a path by its key, while version 4
 * puts the paths first and links them by id. A failed build leaves a table that still answers
 * calls, so tests read the build result separately. The editing tests insert, update, shift, copy
 * and remove entries, and check the flags and path reference counts that result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "QVNSysBundleIndexTable.h"
#include "QVNSysRscErrors.h"
#include "QVNSysTrace.h"
#include "ZEPBwkDigest.h"

namespace {

// A serialized index written by hand, field by field.
struct Raw {
  std::string b;
  Raw& u32(unsigned int v) {
    // Writes the low byte first, whatever the byte order of the machine that runs the test.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Raw& u64(unsigned long long v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Raw& bytes(const std::string& s) {
    b += s;
    return *this;
  }
  // A version 4 path record: length, text, key, id, which is 12 bytes plus the text.
  Raw& path4(const std::string& p, unsigned int key, unsigned int id) {
    return u32(p.size()).bytes(p).u32(key).u32(id);
  }
  // An older path record has no id, as file records point to it by its key.
  Raw& pathOld(const std::string& p, unsigned int key) { return u32(p.size()).bytes(p).u32(key); }
  // A file record takes 64 bytes plus the name. The digest is a fixed filler, because the table
  // only stores it. For an entry at the root, pathId is 0.
  Raw& file(unsigned int pathId, unsigned int key, const std::string& name, unsigned long long offset,
            unsigned int comp, unsigned int raw, unsigned int flags) {
    u32(pathId).u32(key).u32(name.size()).bytes(name).u64(offset).u32(comp).u32(raw);
    b += std::string(32, '\x5a');
    return u32(flags);
  }
  // The pointer leads into b, so it must be taken after the last field has been appended.
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(b.data()); }
};

// Keys depend on the version, so records for a table must be given keys of that same version.
unsigned int Key(const std::string& s, int version) {
  return QVNSysBundlePathTable::ComputeKey(s.data(), s.size(), static_cast<signed char>(version));
}

std::string Dir(QVNSysBundleIndexTable& t, QVNSysIndexEntry* e) {
  ZEPUnicodeString d;
  EXPECT_EQ(t.GetRelativePathForEntry(d, e), S_OK);
  return d.GetUTF8();
}

}  // namespace

// Versions 0 to 2 hash the UTF-8 bytes, while 3 and 4 use the string class's own hash. A change to
// either hash would break lookups in bundles already written.
TEST(RscIndexTable, KeysFollowTheVersion) {
  const std::string s = "dir/file.txt";
  for (int v : {0, 1, 2}) EXPECT_EQ(Key(s, v), QVNSysUCAlgorithm::HashV3FromUTF8(s.data(), s.size(), 0));
  for (int v : {3, 4}) EXPECT_EQ(Key(s, v), ZEPUnicodeString(s.c_str()).ComputeHashKey());
}

// Versions 0 and 1 skip the counted block behind the counts; 2 and 3 read
// their records right there.
TEST(RscIndexTable, CountedBlockOnlyInVersionsZeroAndOne) {
  for (int v = 0; v <= 3; ++v) {
    Raw r;
    r.u32(1).u32(1);
    // The block is a length followed by that many bytes. Its contents are skipped unread, so any
    // text will do.
    if (v <= 1) r.u32(5).bytes("JUNK!");
    // The file record comes before its path record and names it by key, so it can be linked only
    // once the paths have been read.
    r.file(Key("a/b", v), Key("x.txt", v), "x.txt", 100, 3, 3, QVN_RSC_FLAG_STORED);
    r.pathOld("a/b", Key("a/b", v));
    QVNSysBundleIndexTable t(r.data(), r.b.size(), static_cast<signed char>(v));
    ASSERT_EQ(t.GetBuildResult(), S_OK) << v;
    QVNSysIndexEntry* e = nullptr;
    // The lookup accepts a backslash although the record holds a slash.
    ZEPUnicodeString dir("a\\b");
    ASSERT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("x.txt"), &dir), S_OK) << v;
    EXPECT_EQ(Dir(t, e), "a/b");
    EXPECT_EQ(e->GetFilePathId(), Key("a/b", v)) << "old tables keep the key as path id";
    EXPECT_EQ(e->GetPathEntry()->GetRefCount(), 1u);
    // Loading adds the FROMEDITED mark to the flags stored in the record.
    EXPECT_EQ(e->GetFlag(), QVN_RSC_FLAG_STORED | QVN_RSC_FLAG_FROMEDITED);
  }
  // Version 2 given a counted block misreads it as records and fails.
  Raw r;
  // Version 2 takes the 5 as path id, "JUNK" as key, and '!' with three zero bytes as a name
  // length of 33. Of the 65-byte record 62 bytes are left, and 29 after that name, fewer than the
  // 52 a record needs behind it.
  r.u32(1).u32(0).u32(5).bytes("JUNK!");
  r.file(0, Key("x", 2), "x", 100, 1, 1, QVN_RSC_FLAG_STORED);
  QVNSysBundleIndexTable t(r.data(), r.b.size(), 2);
  QVNSysIndexEntry* e = nullptr;
  EXPECT_NE(t.GetIndexEntryForName(e, ZEPUnicodeString("x"), nullptr), S_OK);
}

// An id other than 0 must lead to a path record. Here the path count is 0, so 1234 finds nothing
// and the build fails.
TEST(RscIndexTable, OldEntryWithoutItsPathFailsTheBuild) {
  Raw r;
  r.u32(1).u32(0).file(1234, Key("x", 3), "x", 100, 1, 1, QVN_RSC_FLAG_STORED);
  QVNSysBundleIndexTable t(r.data(), r.b.size(), 3);
  EXPECT_EQ(t.GetBuildResult(), E_FAIL);
}

// The path comes first and is joined through its id, 1. The second file has path id 0, which means
// the root, and so has no path entry at all.
TEST(RscIndexTable, Version4LinksById) {
  Raw r;
  r.u32(2).u32(1).path4("a/b", Key("a/b", 4), 1);
  r.file(1, Key("x.txt", 4), "x.txt", 100, 3, 3, QVN_RSC_FLAG_STORED);
  r.file(0, Key("y.txt", 4), "y.txt", 200, 3, 3, QVN_RSC_FLAG_STORED);
  QVNSysBundleIndexTable t(r.data(), r.b.size(), 4);
  ASSERT_EQ(t.GetBuildResult(), S_OK);
  QVNSysIndexEntry* e = nullptr;
  ZEPUnicodeString dir("a/b"), other("a/c");
  ASSERT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("x.txt"), &dir), S_OK);
  EXPECT_EQ(e->GetFilePathId(), 1u);
  EXPECT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("x.txt"), &other), QVN_E_RSC_NOTFOUND);
  // Without a directory the name is found wherever it lies.
  EXPECT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("x.txt"), nullptr), S_OK);
  ASSERT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("y.txt"), nullptr), S_OK);
  EXPECT_EQ(e->GetPathEntry(), nullptr);
  QVNSysPath full;
  ASSERT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("x.txt"), nullptr), S_OK);
  EXPECT_EQ(t.GetFullRelativePath(e, full), S_OK);
  EXPECT_EQ(full.ToString().GetUTF8(), "a/b/x.txt");
}

// A shared key must not be taken for a shared name. The second insert has to succeed although its
// key is already there, and the offsets 100 and 200 show which of the two entries a lookup
// returned.
TEST(RscIndexTable, TwoNamesUnderOneKeyWithDifferentLengths) {
  // Two names of different lengths whose keys collide.
  std::unordered_map<unsigned int, std::string> seen;
  std::string a, b;
  // Searches for a collision by brute force. Keys have 32 bits, so among many thousands of names
  // some pair is likely to share one, far below the limit of the loop.
  for (int i = 0; i < 2000000 && a.empty(); ++i) {
    for (const std::string& n : {"n" + std::to_string(i), "long-" + std::to_string(i) + ".dat"}) {
      unsigned int k = Key(n, 4);
      auto it = seen.find(k);
      // A pair of equal length is passed over, since the test is about names that differ in
      // length.
      if (it != seen.end() && it->second.size() != n.size()) {
        a = it->second;
        b = n;
        // This leaves only the inner loop. The outer one stops because a is no longer empty.
        break;
      }
      seen.emplace(k, n);
    }
  }
  ASSERT_FALSE(a.empty());
  QVNSysBundleIndexTable t(4, 1);
  ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString(a.c_str()), ZEPUnicodeString(""), 100, 1, 1, nullptr, 4), S_OK);
  ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString(b.c_str()), ZEPUnicodeString(""), 200, 1, 1, nullptr, 4), S_OK);
  QVNSysIndexEntry* e = nullptr;
  ASSERT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString(a.c_str()), nullptr), S_OK);
  EXPECT_EQ(e->GetOffset(), 100u);
  ASSERT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString(b.c_str()), nullptr), S_OK);
  EXPECT_EQ(e->GetOffset(), 200u);
}

// All 150 entries share one name key, so only the directory can tell them apart. Offset 28 + i
// identifies each: d77 must give 105.
TEST(RscIndexTable, SameNameInManyDirectories) {
  QVNSysBundleIndexTable t(200, 0);
  for (int i = 0; i < 150; ++i) {
    std::string d = "d" + std::to_string(i);
    ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("same.txt"), ZEPUnicodeString(d.c_str()), 28 + i, 1, 1, nullptr, 4),
              S_OK);
  }
  for (int i : {0, 77, 149}) {
    QVNSysIndexEntry* e = nullptr;
    ZEPUnicodeString d(("d" + std::to_string(i)).c_str());
    ASSERT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("same.txt"), &d), S_OK);
    EXPECT_EQ(e->GetOffset(), static_cast<ULONGLONG>(28 + i));
  }
}

// An entry can be made before its content is known. The lookup then answers QVN_E_RSC_NOCONTENT
// but still sets the pointer, so a caller must look at the code and not just test for null.
TEST(RscIndexTable, EntryWithoutContentIsHandedOutWithItsCode) {
  QVNSysBundleIndexTable t(4, 1);
  HRESULT hr = E_FAIL;
  QVNSysIndexEntry* made = t.InsertIndexEntry(ZEPUnicodeString("x"), ZEPUnicodeString("d"), &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(made, nullptr);
  QVNSysIndexEntry* e = nullptr;
  EXPECT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("x"), nullptr), QVN_E_RSC_NOCONTENT);
  EXPECT_EQ(e, made);
}

// Both slash spellings name the same directory, so the second insert is a duplicate and adds
// nothing. The same name under a/c is a separate entry, which leaves two files and two paths.
TEST(RscIndexTable, InsertTwiceIsAlreadyPresent) {
  QVNSysBundleIndexTable t(4, 1);
  EXPECT_EQ(t.InsertIndexEntry(ZEPUnicodeString("x"), ZEPUnicodeString("a\\b"), 100, 1, 1, nullptr, 4), S_OK);
  EXPECT_EQ(t.InsertIndexEntry(ZEPUnicodeString("x"), ZEPUnicodeString("a/b"), 100, 1, 1, nullptr, 4),
            QVN_E_RSC_ALREADYPRESENT);
  EXPECT_EQ(t.InsertIndexEntry(ZEPUnicodeString("x"), ZEPUnicodeString("a/c"), 100, 1, 1, nullptr, 4), S_OK);
  int n = 0;
  t.GetNbFile(n);
  EXPECT_EQ(n, 2);
  t.GetPathTable()->GetNbPath(n);
  EXPECT_EQ(n, 2);
}

// Contents start at byte 28, so an offset of 27 cannot be real. The entry is kept and found
// without an error, but its sizes 50 and 60 are set to 0.
TEST(RscIndexTable, OffsetInsideHeaderLoadsWithoutSizes) {
  Raw r;
  r.u32(1).u32(0).file(0, Key("x", 4), "x", 27, 50, 60, QVN_RSC_FLAG_STORED);
  QVNSysBundleIndexTable t(r.data(), r.b.size(), 4);
  QVNSysIndexEntry* e = nullptr;
  ASSERT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("x"), nullptr), S_OK);
  EXPECT_EQ(e->GetCompSize(), 0);
  EXPECT_EQ(e->GetRawSize(), 0);
}

// Seven bytes cannot hold the two 4-byte counts, so no tables are made. Calls on such a table
// answer with an error code: the lookup gives QVN_E_RSC_NOTFOUND and the others checked here
// E_FAIL.
TEST(RscIndexTable, ShortOrNullBufferGivesATableThatFailsEverything) {
  // The capture must exist before the table does, because the message is written by the
  // constructor.
  QVNSysTraceCapture capture("RSC");
  QVNSysBundleIndexTable t(reinterpret_cast<const unsigned char*>("1234567"), 7, 4);
  EXPECT_FALSE(t.HasTables());
  EXPECT_EQ(t.GetBuildResult(), E_FAIL);
  QVNSysIndexEntry* e = nullptr;
  int n = 0;
  EXPECT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("x"), nullptr), QVN_E_RSC_NOTFOUND);
  EXPECT_EQ(t.GetNbFile(n), E_FAIL);
  EXPECT_EQ(t.GetElem(e, 0), E_FAIL);
  EXPECT_EQ(t.InsertIndexEntry(ZEPUnicodeString("x"), ZEPUnicodeString(""), 100, 1, 1, nullptr, 4), E_FAIL);
  ULONGLONG size = 0;
  EXPECT_EQ(t.GetSerializedBufferSize(size), E_FAIL);
  bool logged = false;
  for (const auto& l : capture.Lines())
    logged = logged || l.message == "Fail at IndexTable creation from serialized buffer";
  EXPECT_TRUE(logged);
  // A null pointer is refused even when the length claims 100 bytes.
  QVNSysBundleIndexTable nul(nullptr, 100, 4);
  EXPECT_FALSE(nul.HasTables());
}

// The counts come straight from the bytes, so they cannot be used as they stand to reserve memory.
// Here they claim over four billion records in a buffer that holds a single path.
TEST(RscIndexTable, HugeCountsAreBoundByTheBuffer) {
  Raw r;
  r.u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).path4("p", Key("p", 4), 1);
  QVNSysBundleIndexTable t(r.data(), r.b.size(), 4);
  EXPECT_TRUE(t.HasTables());
  EXPECT_EQ(t.GetBuildResult(), E_FAIL);  // the second path record is missing
  Raw old;
  old.u32(0xFFFFFFFFu).u32(7).u32(0xFFFFFFF0u);  // counted block far past the end
  QVNSysBundleIndexTable o(old.data(), old.b.size(), 0);
  EXPECT_EQ(o.GetBuildResult(), E_FAIL);
}

// Records that were read whole are kept even though the build as a whole fails.
TEST(RscIndexTable, TruncatedIndexKeepsTheRecordsBefore) {
  Raw r;
  r.u32(3).u32(0);
  r.file(0, Key("a", 4), "a", 100, 1, 1, QVN_RSC_FLAG_STORED);
  r.file(0, Key("b", 4), "b", 101, 1, 1, QVN_RSC_FLAG_STORED);
  size_t whole = r.b.size();
  r.file(0, Key("c", 4), "c", 102, 1, 1, QVN_RSC_FLAG_STORED);
  // The third record is cut after 20 bytes: 13 for path id, key, length and name, then 7 of the 8
  // offset bytes. The rest does lie in memory behind the given size, so a table that read past its
  // limit would count three files.
  QVNSysBundleIndexTable t(r.data(), whole + 20, 4);
  EXPECT_EQ(t.GetBuildResult(), E_FAIL);
  int n = 0;
  t.GetNbFile(n);
  EXPECT_EQ(n, 2);
}

// The type bits are tested in a fixed order: 0x1 gives type 1, then 0x4 gives 0, then 0x2 gives 2,
// and none gives -1. So 0x5 is type 1 and 0x6 is type 0. Bit 0x10 means secable and 0x40 library.
TEST(RscIndexTable, CompTypeAndFlagAccessors) {
  struct Case {
    unsigned int flags;
    int type;
    bool secable, lib;
  } cases[] = {{0x1, 1, false, false}, {0x5, 1, false, false}, {0x4, 0, false, false},
               {0x6, 0, false, false}, {0x2, 2, false, false}, {0x0, -1, false, false},
               {0x14, 0, true, false}, {0x61, 1, false, true}, {0x50, -1, true, true}};
  for (const Case& c : cases) {
    QVNSysIndexEntry e(ZEPUnicodeString("n"), nullptr, 100, 1, 1, nullptr, c.flags);
    EXPECT_EQ(e.GetCompType(), c.type) << c.flags;
    EXPECT_EQ(e.GetIsSecable(), c.secable) << c.flags;
    EXPECT_EQ(e.GetIsLib(), c.lib) << c.flags;
  }
  QVNSysIndexEntry e(ZEPUnicodeString("name"), nullptr);
  char buf[8] = {0};
  EXPECT_EQ(e.GetFileName(buf), S_OK);
  EXPECT_STREQ(buf, "name");
  // An entry made without a digest hands out 32 zero bytes, not a null pointer.
  const unsigned char* sum = e.GetChecksum();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sum[i], 0);
}

// --- editing and writing back ---

TEST(RscIndexEdit, Version4IndexSerializesBackToTheSameBytes) {
  Raw r;
  r.u32(1).u32(1).path4("a/b", Key("a/b", 4), 1);
  r.file(1, Key("x.txt", 4), "x.txt", 100, 3, 3, QVN_RSC_FLAG_STORED);
  QVNSysBundleIndexTable t(r.data(), r.b.size(), 4);
  ASSERT_EQ(t.GetBuildResult(), S_OK);
  ULONGLONG size = 0;
  // The size has to be asked for first: the caller provides the buffer, and GetSerializedBuffer is
  // given no length to check against.
  ASSERT_EQ(t.GetSerializedBufferSize(size), S_OK);
  ASSERT_EQ(size, r.b.size());
  std::string out(size, '\0');
  ASSERT_EQ(t.GetSerializedBuffer(reinterpret_cast<unsigned char*>(out.data())), S_OK);
  std::string expected = r.b;
  expected[expected.size() - 3] |= 0x10;  // flags byte 1: the 0x1000 mark
  EXPECT_EQ(out, expected);
}

TEST(RscIndexEdit, EveryVersionRoundTripsThroughItsOwnLayout) {
  for (int v = 0; v <= 4; ++v) {
    // Eight zero bytes are two counts of 0. They give an empty table that keeps version v, so the
    // inserts below get the keys and layout of that version.
    static const unsigned char empty[8] = {0};
    QVNSysBundleIndexTable t(empty, 8, static_cast<signed char>(v));
    unsigned char sum[32];
    memset(sum, 7, sizeof sum);
    ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("x.txt"), ZEPUnicodeString("a\\b"), 100, 5, 6, sum, 0x11), S_OK);
    ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("root.txt"), ZEPUnicodeString(""), 200, 5, 6, sum, 0x24), S_OK);
    ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("y.txt"), ZEPUnicodeString("c"), 300, 5, 6, sum, 0x24), S_OK);
    ULONGLONG size = 0;
    ASSERT_EQ(t.GetSerializedBufferSize(size), S_OK);
    std::string out(size, '\0');
    ASSERT_EQ(t.GetSerializedBuffer(reinterpret_cast<unsigned char*>(out.data())), S_OK);
    QVNSysBundleIndexTable back(reinterpret_cast<const unsigned char*>(out.data()), out.size(),
                                static_cast<signed char>(v));
    ASSERT_EQ(back.GetBuildResult(), S_OK) << v;
    QVNSysIndexEntry* e = nullptr;
    ZEPUnicodeString ab("a/b"), c("c");
    ASSERT_EQ(back.GetIndexEntryForName(e, ZEPUnicodeString("x.txt"), &ab), S_OK) << v;
    EXPECT_EQ(e->GetOffset(), 100u);
    // The entry was inserted with 0x11. The added 0x1000 is the mark set when the written index is
    // loaded again.
    EXPECT_EQ(e->GetFlag(), 0x1011u);
    EXPECT_EQ(memcmp(e->GetChecksum(), sum, 32), 0);
    ASSERT_EQ(back.GetIndexEntryForName(e, ZEPUnicodeString("y.txt"), &c), S_OK) << v;
    ASSERT_EQ(back.GetIndexEntryForName(e, ZEPUnicodeString("root.txt"), nullptr), S_OK) << v;
    EXPECT_EQ(Dir(back, e), "");
  }
}

// An entry without content takes up its name but cannot be filled in through UpdateIndexEntry by
// name, which returns QVN_E_RSC_NOCONTENT. Removing it works, and a second removal finds nothing.
TEST(RscIndexEdit, EntryWithoutContentCanBeRemovedButNotUpdatedByName) {
  QVNSysBundleIndexTable t(4, 1);
  HRESULT hr;
  ASSERT_NE(t.InsertIndexEntry(ZEPUnicodeString("x"), ZEPUnicodeString("d"), &hr), nullptr);
  EXPECT_EQ(t.UpdateIndexEntry(ZEPUnicodeString("x"), ZEPUnicodeString("d"), 100, 1, 5, 9, nullptr, false, false),
            QVN_E_RSC_NOCONTENT);
  EXPECT_EQ(t.RemoveEntryForName(ZEPUnicodeString("x"), ZEPUnicodeString("d")), S_OK);
  // Starts at -1 so that the 0 must have been written by the call.
  int n = -1;
  t.GetNbFile(n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(t.RemoveEntryForName(ZEPUnicodeString("x"), ZEPUnicodeString("d")), QVN_E_RSC_NOTFOUND);
  // Removing entries never removes paths.
  t.GetPathTable()->GetNbPath(n);
  EXPECT_EQ(n, 1);
}

TEST(RscIndexEdit, SerializedSizeDropsUnusedDirectories) {
  QVNSysBundleIndexTable t(4, 2);
  ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("x"), ZEPUnicodeString("keep"), 100, 1, 1, nullptr, 4), S_OK);
  ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("y"), ZEPUnicodeString("gone/dir"), 100, 1, 1, nullptr, 4), S_OK);
  ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("z"), ZEPUnicodeString("gone2"), 100, 1, 1, nullptr, 4), S_OK);
  ASSERT_EQ(t.RemoveEntryForName(ZEPUnicodeString("y"), ZEPUnicodeString("gone/dir")), S_OK);
  ASSERT_EQ(t.RemoveEntryForName(ZEPUnicodeString("z"), ZEPUnicodeString("gone2")), S_OK);
  ULONGLONG size = 0;
  ASSERT_EQ(t.GetSerializedBufferSize(size), S_OK);
  // Two counts take 8 bytes, the path "keep" 4 + 12 and the file "x" 1 + 64, which is 89 in all.
  // The two directories without files are left out.
  EXPECT_EQ(size, 8u + (4 + 12) + (1 + 64));
  int n = 0;
  t.GetPathTable()->GetNbPath(n);
  // Asking for the size also changes the table: the unused paths are gone from it afterwards.
  EXPECT_EQ(n, 1);
}

// The arguments after the offset are compression type, compressed size, raw size, digest, secable
// and library. A name that is not found is inserted together with its directory.
TEST(RscIndexEdit, UpdateByNameInsertsAMissingEntryWithItsDirectory) {
  QVNSysBundleIndexTable t(4, 1);
  unsigned char sum[32] = {1};
  ASSERT_EQ(t.UpdateIndexEntry(ZEPUnicodeString("n.txt"), ZEPUnicodeString("p\\q"), 500, 1, 10, 20, sum, true, true),
            S_OK);
  QVNSysIndexEntry* e = nullptr;
  ZEPUnicodeString d("p/q");
  ASSERT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString("n.txt"), &d), S_OK);
  // 0x01 for type 1, 0x10 for secable and 0x40 for library.
  EXPECT_EQ(e->GetFlag(), 0x51u);
  EXPECT_EQ(e->GetRawSize(), 20);
  // Updating replaces the flags whole.
  e->SetWasFromEditedBundleFlag(true);
  ASSERT_EQ(t.UpdateIndexEntry(ZEPUnicodeString("n.txt"), d, 600, 0, 3, 3, nullptr, false, true), S_OK);
  // 0x04 for stored, 0x20 for not secable and 0x40 for library. The mark set just before is gone,
  // as are the old type and secable bits. The pointer e stays good because the entry is changed in
  // place.
  EXPECT_EQ(e->GetFlag(), 0x64u);
  EXPECT_EQ(e->GetOffset(), 600u);
  ASSERT_EQ(t.UpdateIndexEntry(e, 700, 2, 3, 3, nullptr, true, false), S_OK);
  EXPECT_EQ(e->GetFlag(), 0x12u);
  // A compression type that is not known, here 9, is recorded as stored, which gives 0x04 with
  // 0x20.
  ASSERT_EQ(t.UpdateIndexEntry(e, 700, 9, 3, 3, nullptr, false, false), S_OK);
  EXPECT_EQ(e->GetFlag(), 0x24u);
  EXPECT_EQ(t.UpdateIndexEntry(nullptr, 700, 9, 3, 3, nullptr, false, false), E_FAIL);
}

// An entry moves only if it is secable and carries the mark given at loading. The move takes the
// mark away, so it cannot be shifted twice: "a" goes from 1000 to 1100 and ends with 0x14. Entries
// that are not secable keep both offset and mark.
TEST(RscIndexEdit, ShiftMovesOnlyMarkedSecableEntries) {
  Raw r;
  r.u32(4).u32(0);
  r.file(0, Key("a", 4), "a", 1000, 1, 1, 0x14);  // secable: moves
  r.file(0, Key("b", 4), "b", 2000, 1, 1, 0x24);  // not secable
  r.file(0, Key("c", 4), "c", 3000, 1, 1, 0x54);  // secable library: moves
  r.file(0, Key("d", 4), "d", 4000, 1, 1, 0x64);
  QVNSysBundleIndexTable t(r.data(), r.b.size(), 4);
  ASSERT_EQ(t.GetBuildResult(), S_OK);
  // An entry added afterwards carries no mark.
  ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("e"), ZEPUnicodeString(""), 5000, 1, 1, nullptr, 0x14), S_OK);
  // A shift by 0 succeeds and must leave the marks in place, or the shift by 100 that follows
  // would move nothing.
  EXPECT_EQ(t.ShiftMarkedSecableOffset(0), S_OK);
  ASSERT_EQ(t.ShiftMarkedSecableOffset(100), S_OK);
  struct Want {
    const char* name;
    ULONGLONG offset;
    unsigned int flags;
  } want[] = {{"a", 1100, 0x14}, {"b", 2000, 0x1024}, {"c", 3100, 0x54}, {"d", 4000, 0x1064}, {"e", 5000, 0x14}};
  for (const Want& w : want) {
    QVNSysIndexEntry* e = nullptr;
    ASSERT_EQ(t.GetIndexEntryForName(e, ZEPUnicodeString(w.name), nullptr), S_OK);
    EXPECT_EQ(e->GetOffset(), w.offset) << w.name;
    EXPECT_EQ(e->GetFlag(), w.flags) << w.name;
  }
}

// The copy goes into a table the caller has made and must delete. Its entries are linked to paths
// of their own, which is why the reference count is 1 there and not 2.
TEST(RscIndexEdit, CopyIntoAnotherTable) {
  QVNSysBundleIndexTable t(4, 1);
  ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("x"), ZEPUnicodeString("a/b"), 100, 1, 1, nullptr, 4), S_OK);
  ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("y"), ZEPUnicodeString(""), 200, 1, 1, nullptr, 4), S_OK);
  QVNSysBundleIndexTable* target = new QVNSysBundleIndexTable(4, 1);
  EXPECT_EQ(t.GetCopyOfIndexTable(target), S_OK);
  QVNSysIndexEntry* e = nullptr;
  ZEPUnicodeString d("a/b");
  ASSERT_EQ(target->GetIndexEntryForName(e, ZEPUnicodeString("x"), &d), S_OK);
  EXPECT_EQ(e->GetOffset(), 100u);
  EXPECT_EQ(e->GetPathEntry()->GetRefCount(), 1u);
  ASSERT_EQ(target->GetIndexEntryForName(e, ZEPUnicodeString("y"), nullptr), S_OK);
  delete target;
  // There is no table to copy into, and the call does not make one.
  QVNSysBundleIndexTable* none = nullptr;
  EXPECT_EQ(t.GetCopyOfIndexTable(none), E_FAIL);
  // A source without paths copies its entries and answers E_FAIL.
  QVNSysBundleIndexTable flat(4, 1);
  ASSERT_EQ(flat.InsertIndexEntry(ZEPUnicodeString("z"), ZEPUnicodeString(""), 300, 1, 1, nullptr, 4), S_OK);
  QVNSysBundleIndexTable* t2 = new QVNSysBundleIndexTable(4, 1);
  EXPECT_EQ(flat.GetCopyOfIndexTable(t2), E_FAIL);
  EXPECT_EQ(t2->GetIndexEntryForName(e, ZEPUnicodeString("z"), nullptr), S_OK);
  delete t2;
}

// CheckAndRemovePath answers S_OK whether or not it removed anything; the pointer tells which. It
// stays as it was while files use the path and becomes null once the path is removed.
TEST(RscIndexEdit, RemovePathOnlyWhenUnused) {
  QVNSysBundleIndexTable t(4, 1);
  ASSERT_EQ(t.InsertIndexEntry(ZEPUnicodeString("x"), ZEPUnicodeString("a"), 100, 1, 1, nullptr, 4), S_OK);
  QVNSysPathEntry* p = nullptr;
  ASSERT_EQ(t.GetPathTable()->GetPathEntryForRelativePath(p, ZEPUnicodeString("a")), S_OK);
  QVNSysPathEntry* keep = p;
  EXPECT_EQ(t.GetPathTable()->CheckAndRemovePath(p), S_OK);
  EXPECT_EQ(p, keep);
  ASSERT_EQ(t.RemoveEntryForName(ZEPUnicodeString("x"), ZEPUnicodeString("a")), S_OK);
  // Removing the last file brings the count to 0 but leaves the path entry in the table, so it can
  // still be read here.
  EXPECT_EQ(keep->GetRefCount(), 0u);
  EXPECT_EQ(t.GetPathTable()->CheckAndRemovePath(p), S_OK);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(t.GetPathTable()->CheckAndRemovePath(p), E_FAIL);
}
