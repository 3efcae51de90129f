/*
 * Checks how search paths are stored, merged against the install roots and used for listing and
 * opening files. The plain tests work directly on a search path or a list item. Those on the
 * fixture lay out any bundles and loose files first, then call Context to create the context that
 * later calls share. QVNSysSOProcessEx rewrites a search path in place and records which entry was
 * merged, so positions counted before the merge can still be used afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KT7RscRoots.h"
#include "KT7WinBase.h"
#include "QVNSysRsc.h"
#include "QVNSysRscSearchPath.h"

using kt7rsctest::BundleItem;

namespace {

// Walks the list with its own cursor, GetFirst and then GetNext until null, so two walks over one
// list must not be interleaved. The texts are copied, so the result stays valid when the search
// path changes.
std::vector<std::string> Dirs(QVNSysRscSearchPath& sp) {
  QVNSysRscListSearchPath* list = nullptr;
  sp.GetSearchPathImpl()->Get(list);
  std::vector<std::string> out;
  for (void* p = list->GetFirst(); p; p = list->GetNext()) out.emplace_back(static_cast<const char*>(p));
  return out;
}

// Keeps the item's own order, so comparing the result with a sorted list also checks the sorting.
std::vector<std::string> Names(QVNSysRscListFilesItem* item) {
  std::vector<std::string> out;
  for (int i = 0; i < item->GetNbFiles(); ++i) out.push_back(item->GetFileList()[i].GetUTF8());
  return out;
}

// The context is finalised in TearDown, before the members are destroyed, so `roots_` still exists
// at that point.
class RscSearch : public ::testing::Test {
 protected:
  void TearDown() override {
    // Null when a test never called Context, and then there is nothing to finalise.
    if (ctx_) QVNSysRscFinalizeEx(ctx_);
  }
  // Takes one root or several joined by semicolons, as in "R1;R2". A failed ASSERT leaves only
  // this helper, and the calling test runs on.
  void Context(const std::string& roots) {
    KT7SetEnvironment("ZEPInstallPath", roots.c_str());
    ASSERT_EQ(QVNSysRscInitializeEx(ZEPUnicodeString(roots.c_str()), ZEPUnicodeString(), ctx_), S_OK);
  }
  kt7rsctest::Roots roots_;
  void** ctx_ = nullptr;
};

}  // namespace

TEST(RscSearchPath, AddStoresNormalisedTexts) {
  struct Case {
    const char* in;
    // Slashes become backslashes only in paths with a drive letter: "d:/x" is stored as "D:\\x",
    // while "rel/x" and "/abs/x" keep theirs.
    const char* stored;
  } cases[] = {{"\\\\?\\c:/dir/sub", "C:\\dir\\sub"},
               {"d:/x", "D:\\x"},
               {"rel/x", "rel/x"},
               {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"},
               {"/abs/x", "/abs/x"}};
  for (const Case& c : cases) {
    QVNSysRscSearchPath sp;
    ASSERT_EQ(sp.Add(c.in), S_OK);
    EXPECT_EQ(Dirs(sp), std::vector<std::string>{c.stored}) << c.in;
  }
  QVNSysRscSearchPath sp;
  EXPECT_EQ(sp.Add(QVNSysPath("p/q")), S_OK);
  // An empty piece between two semicolons counts as an entry, but nothing is added after the last
  // semicolon: "a;b;;c;" gives a, b, an empty text and c, hence 4.
  EXPECT_EQ(sp.AddEnvVariable("a;b;;c;"), 4);
  EXPECT_EQ(sp.AddEnvVariable(nullptr), 0);
  EXPECT_EQ(sp.AddEnvVariable(""), 0);
  EXPECT_EQ(Dirs(sp), (std::vector<std::string>{"p/q", "a", "b", "", "c"}));
}

TEST(RscSearchPath, CountsAndPositions) {
  QVNSysRscSearchPath sp;
  sp.Add("A");
  sp.Add("x");
  sp.Add("B");
  EXPECT_EQ(sp.GetCount(), 3);
  // Marks entry 1 as standing for two directories. GetCount then answers in positions before
  // merging, 3 - 1 + 2 = 4, while the internal count stays at the 3 stored entries.
  sp.GetSearchPathImpl()->SetMergedInfo(1, 2);
  EXPECT_EQ(sp.GetCount(), 4);
  EXPECT_EQ(sp.GetSearchPathImpl()->GetCountInternal(), 3);
  // Positions before merging: 0 A, 1 and 2 the merged x, 3 B.
  struct Case {
    int position;
    const char* dir;
  } cases[] = {{0, "A"}, {1, "x"}, {2, "x"}, {3, "B"}};
  for (const Case& c : cases) {
    QVNSysPath p("unchanged");
    QVNSysPath* pp = &p;
    EXPECT_EQ(sp.GetSearchPathImpl()->GetSearchPath(pp, c.position), S_OK);
    EXPECT_EQ(p.ToString().GetUTF8(), c.dir) << c.position;
  }
  QVNSysRscSearchPath plain;
  plain.Add("A");
  plain.Add("B");
  plain.Add("C");
  QVNSysPath p("unchanged");
  QVNSysPath* pp = &p;
  EXPECT_EQ(plain.GetSearchPathImpl()->GetSearchPath(pp, 2), S_OK);
  EXPECT_EQ(p.ToString().GetUTF8(), "C");
  // A position past the end is no error: 7 with three entries returns S_OK, and the path still
  // reads "C".
  EXPECT_EQ(plain.GetSearchPathImpl()->GetSearchPath(pp, 7), S_OK);
  EXPECT_EQ(p.ToString().GetUTF8(), "C");
  QVNSysPath* null = nullptr;
  EXPECT_EQ(plain.GetSearchPathImpl()->GetSearchPath(null, 0), E_FAIL);
}

TEST(RscSearchPath, ListItemFilling) {
  QVNSysRscListFilesItemImpl item;
  // Space must be allocated before names are added. Until then adding fails and Sort returns 1,
  // where a filled list gives 0.
  EXPECT_EQ(item.AllocListNb(0), E_FAIL);
  EXPECT_EQ(item.AddFilePath("x"), E_FAIL);
  EXPECT_EQ(item.Sort(), 1);
  ASSERT_EQ(item.AllocListNb(3), S_OK);
  EXPECT_EQ(item.AddFilePath("b"), S_OK);
  EXPECT_EQ(item.AddFilePath(ZEPUnicodeString("c")), S_OK);
  EXPECT_EQ(item.AddFilePath("a"), S_OK);
  // The capacity is fixed by AllocListNb, so a fourth name is refused and the three already stored
  // are kept.
  EXPECT_EQ(item.AddFilePath("over"), E_FAIL);
  // The cast selects the plain text overload for the null pointer.
  EXPECT_EQ(item.AddFilePath(static_cast<const char*>(nullptr)), E_FAIL);
  EXPECT_EQ(item.Sort(), 0);
  EXPECT_EQ(Names(&item), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(item.GetFolderPath().IsEmpty());
}

TEST_F(RscSearch, ListingFromAVersion4Bundle) {
  std::string a = roots_.Root("A");
  // In this bundle version the listing's name is "?#" followed by the folder with "?" between its
  // parts, so the entry "b\\c" is looked up as "?#b?c".
  roots_.Bundle(a, {{"", "?#b?c", kt7rsctest::ListingContent({"z.txt", "a.txt", "m.txt"}), 0}});
  Context(a);
  QVNSysRscSearchPath sp;
  sp.Add("a");
  sp.Add("b\\c");
  QVNSysRscListFilesItem* item = nullptr;
  ASSERT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, 1), S_OK);
  EXPECT_EQ(Names(item), (std::vector<std::string>{"a.txt", "m.txt", "z.txt"}));
  EXPECT_EQ(item->GetFolderPath().ToString().GetUTF8(), "b/c");
  // The second listing is the cached item, even with the bundle closed.
  QVNSysRscCloseBundleHandler(ctx_);
  QVNSysRscListFilesItem* again = nullptr;
  ASSERT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &again, sp, 1), S_OK);
  // Both calls return the same pointer, so callers share one item; a change made through one would
  // show through the other.
  EXPECT_EQ(again, item);
  EXPECT_EQ(again->GetNbFiles(), 3);
}

TEST_F(RscSearch, ListingFromAVersion0Bundle) {
  std::string a = roots_.Root("A");
  kt7rsctest::BundleOptions v0;
  v0.version = 0;
  // Version 0 spells the name out instead: "ROOT", then "SLASH" before each part. The entry "./x"
  // loses its "./" before the lookup and so matches "ROOTSLASHx".
  roots_.Bundle(a,
                {{"", "ROOTSLASHbSLASHc", kt7rsctest::ListingContent({"q", "p"}), 0},
                 {"", "ROOTSLASHx", kt7rsctest::ListingContent({"in-x"}), 0}},
                v0);
  Context(a);
  QVNSysRscSearchPath sp;
  sp.Add("a");
  sp.Add("b/c");
  sp.Add("./x");
  QVNSysRscListFilesItem* item = nullptr;
  ASSERT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, 1), S_OK);
  EXPECT_EQ(Names(item), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(item->GetFolderPath().ToString().GetUTF8(), "b/c");
  ASSERT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, 2), S_OK);
  EXPECT_EQ(Names(item), (std::vector<std::string>{"in-x"}));
  EXPECT_EQ(item->GetFolderPath().ToString().GetUTF8(), "x");
}

TEST_F(RscSearch, ListingFromDisk) {
  std::string a = roots_.Root("A");
  roots_.Loose(a, "dir/b.txt", "b");
  roots_.Loose(a, "dir/a.txt", "a");
  roots_.Loose(a, "dir/sub/not-listed", "folders are not listed");
  std::string abs = roots_.Root("abs");
  roots_.Loose(abs, "only.txt", "x");
  Context(a);
  QVNSysRscSearchPath sp;
  sp.Add("dir");
  // An absolute entry is listed as it stands, not below the install root.
  sp.Add(abs.c_str());
  sp.Add("nowhere");
  QVNSysRscListFilesItem* item = nullptr;
  ASSERT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, 0), S_OK);
  EXPECT_EQ(Names(item), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(item->GetFolderPath(), QVNSysPath((a + "/dir").c_str()));
  ASSERT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, 1), S_OK);
  EXPECT_EQ(Names(item), std::vector<std::string>{"only.txt"});
  // Position 2 exists in the search path but names no folder, and -1 is no position at all. Both
  // are errors, unlike a position past the end.
  EXPECT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, 2), E_FAIL);
  EXPECT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, -1), E_FAIL);
  // Past the end: the empty item, no error.
  ASSERT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, 5), S_OK);
  EXPECT_EQ(item->GetNbFiles(), 0);
  EXPECT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, nullptr, sp, 0), E_FAIL);
}

TEST_F(RscSearch, DamagedListingCountsAreRefused) {
  std::string a = roots_.Root("A");
  std::string negative = kt7rsctest::ListingContent({"x"});
  // The content starts with a four-byte count whose highest byte is at index 3, so this sets the
  // sign bit.
  negative[3] = '\x80';  // count below zero
  std::string huge = kt7rsctest::ListingContent({"x"});
  // Index 2 is the next lower byte of the count, which now claims over eight million records in
  // content that holds one.
  huge[2] = '\x7f';
  std::string cut = kt7rsctest::ListingContent({"x", "yy"});
  cut.resize(cut.size() - 1);  // the last record runs past the content
  roots_.Bundle(a, {{"", "?#neg", negative, 0}, {"", "?#huge", huge, 0}, {"", "?#cut", cut, 0}});
  Context(a);
  QVNSysRscSearchPath sp;
  sp.Add("neg");
  sp.Add("huge");
  sp.Add("cut");
  QVNSysRscListFilesItem* item = nullptr;
  EXPECT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, 0), E_FAIL);
  EXPECT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, 1), E_FAIL);
  // A record that runs past the end stops the reading without failing the call: the whole record
  // before it is still listed. Only an impossible count is refused.
  ASSERT_EQ(QVNSysRscListFilesInSearchPathEx(ctx_, &item, sp, 2), S_OK);
  EXPECT_EQ(Names(item), std::vector<std::string>{"x"});
}

TEST_F(RscSearch, MergeAgainstTwoRoots) {
  Context("R1;R2");
  struct Case {
    std::vector<const char*> dirs;
    std::vector<std::string> merged;
    // Index of the merged entry in the new list, or -1 when nothing was merged.
    int start;
  } cases[] = {
      {{"A", "R1\\x", "R2\\x", "B"}, {"A\\s", "x\\s", "B\\s"}, 1},
      {{"R1\\x", "B"}, {"R1\\x\\s", "B\\s"}, -1},
      {{"R1", "R2"}, {"s"}, 0},
      {{"R2\\x", "R1\\x"}, {"R2\\x\\s", "R1\\x\\s"}, -1},
      {{"", "R1\\a\\b", "R2\\a\\b"}, {"", "a\\b\\s"}, 1},
  };
  for (const Case& c : cases) {
    QVNSysRscSearchPath sp;
    for (const char* d : c.dirs) sp.Add(d);
    int count = -1;
    // Neighbouring entries that name the same folder under each root, in root order, collapse into
    // one relative entry. In the first row "R1\\x" and "R2\\x" become "x", the suffix gives
    // "x\\s", and four entries shrink to three. The reversed order in the fourth row is not merged
    // and keeps its roots. An empty entry gets no suffix.
    ASSERT_EQ(QVNSysSOProcessEx(ctx_, &sp, "s", &count), S_OK);
    EXPECT_EQ(Dirs(sp), c.merged);
    EXPECT_EQ(count, static_cast<int>(c.merged.size()));
    int start = 0;
    unsigned int n = 0;
    sp.GetSearchPathImpl()->GetMergedInfo(start, n);
    EXPECT_EQ(start, c.start);
    if (c.start >= 0) {
      // The number of directories that the merged entry replaced, one for each root.
      EXPECT_EQ(n, 2u);
    }
  }
}

TEST_F(RscSearch, MergeAgainstOneRootAndWithoutSuffix) {
  Context("R1");
  QVNSysRscSearchPath sp;
  sp.Add("R1");
  sp.Add("other");
  int count = 0;
  // With a single root, one entry is enough for a merge: "R1" shrinks to nothing, leaving the
  // suffix alone, and "other" just gains the suffix.
  ASSERT_EQ(QVNSysSOProcessEx(ctx_, &sp, "suffix", &count), S_OK);
  EXPECT_EQ(Dirs(sp), (std::vector<std::string>{"suffix", "other\\suffix"}));
  QVNSysRscSearchPath bare;
  bare.Add("R1\\in");
  // With a null suffix only the root is cut off, so "R1\\in" becomes "in".
  ASSERT_EQ(QVNSysSOProcessEx(ctx_, &bare, nullptr, &count), S_OK);
  EXPECT_EQ(Dirs(bare), std::vector<std::string>{"in"});
  EXPECT_EQ(QVNSysSOProcessEx(ctx_, nullptr, "s", &count), S_OK);
}

TEST_F(RscSearch, RegisterWithAndWithoutReset) {
  Context("R1;R2");
  // The last argument decides whether a list already present is replaced. Context registered R1
  // and R2, so 0 returns those two and ignores X, Y and Z.
  QVNSysRscListSearchPath* list = QVNSysSOProcessRegZEPInstallPathEx(ctx_, "X;Y;Z", 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count(), 2);  // the existing list, unchanged
  list = QVNSysSOProcessRegZEPInstallPathEx(ctx_, "X;Y;Z", 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count(), 3);
  EXPECT_STREQ(list->GetAt(2), "Z");
  EXPECT_EQ(QVNSysSOProcessCleanZEPInstallPathEx(ctx_), nullptr);
  // Cleaned twice and then finalised: the list is freed once.
  EXPECT_EQ(QVNSysSOProcessCleanZEPInstallPathEx(ctx_), nullptr);
  QVNSysRscSearchPath sp;
  sp.Add("R1\\x");
  int count = 0;
  // Merging needs the registered roots, so after the cleaning it fails.
  EXPECT_EQ(QVNSysSOProcessEx(ctx_, &sp, "s", &count), E_FAIL);
  EXPECT_EQ(QVNSysSOProcessRegZEPInstallPathEx(nullptr, "X", 0), nullptr);
}

TEST_F(RscSearch, OpenAlongAMergedSearchPath) {
  std::string r1 = roots_.Root("R1"), r2 = roots_.Root("R2");
  // Only the second root holds the file, under the merged name "x\\s", so the open must get past
  // R1 to find it.
  roots_.Bundle(r2, {{"x\\s", "f", "merged under R2", 0}});
  Context(r1 + ";" + r2);
  QVNSysRscSearchPath sp;
  sp.Add("A");
  sp.Add((r1 + "\\x").c_str());
  sp.Add((r2 + "\\x").c_str());
  int count = 0;
  ASSERT_EQ(QVNSysSOProcessEx(ctx_, &sp, "s", &count), S_OK);
  ASSERT_EQ(count, 2);
  void* h = nullptr;
  // After merging, only entries 0 ("A\\s") and 1 ("x\\s") remain, so 2 is beyond the stored list.
  // It is valid as a position before merging, where 1 and 2 both belong to the merged entry.
  int index = 2;  // the second root's directory before merging
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "f", &index), S_OK);
  QVNSysRscClose(h);
}
