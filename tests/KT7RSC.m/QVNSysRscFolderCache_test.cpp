// Opens that skip loose files known to be missing must still see every
// change made on disk before they start: files and folders added, removed
// and renamed under a root and under the current directory, names the
// cache does not cover, a change of the current directory, and files made
// by another thread while opens run.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KT7RscRoots.h"
#include "KT7WinBase.h"
#include "QVNSysRsc.h"
#include "QVNSysTrace.h"

using kt7rsctest::HasLine;

namespace {

class RscFolderCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    root_ = roots_.Root("R");
    cwd_ = roots_.Root("cwd");
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    KT7SetEnvironment("ZEPInstallPath", root_.c_str());
    ASSERT_EQ(QVNSysRscInitializeEx(ZEPUnicodeString(root_.c_str()), ZEPUnicodeString(), ctx_), S_OK);
  }
  void TearDown() override {
    QVNSysRscFinalizeEx(ctx_);
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
  }
  // The content found for `name` along `dirs`, or "<missing>".
  std::string Open(const std::vector<std::string>& dirs, const std::string& name) {
    QVNSysRscSearchPath sp;
    for (const std::string& d : dirs) sp.Add(d.c_str());
    void* h = nullptr;
    if (QVNSysRscOpenEx(ctx_, h, sp, name.c_str()) != S_OK) return "<missing>";
    LONGLONG size = -1;
    EXPECT_EQ(QVNSysRscGetFileSize(h, size), S_OK);
    std::string out(static_cast<size_t>(size), '\0');
    if (size > 0) {
      EXPECT_EQ(QVNSysRscRead(h, out.data(), 0), S_OK);
    }
    QVNSysRscClose(h);
    return out;
  }
  kt7rsctest::Roots roots_;
  std::string root_, cwd_, oldCwd_;
  void** ctx_ = nullptr;
};

void Remove(const std::string& path) { ASSERT_EQ(remove(path.c_str()), 0) << path; }
void Rename(const std::string& from, const std::string& to) { ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from; }

}  // namespace

// Each row: a file missing at the first open, made where the open looks,
// then found by the next open.
TEST_F(RscFolderCache, FilesMadeAfterAMissAreFound) {
  struct Row {
    const char* what;
    bool underRoot;  // else under the current directory (second fallback)
    std::string dir, relative;
  } rows[] = {
      {"in an existing folder of the root", true, "d", "d/a.txt"},
      {"in the root itself", true, "", "b.txt"},
      {"in a folder of the root made later", true, "later", "later/c.txt"},
      {"two folders deep, both made later", true, "x\\y", "x/y/d.txt"},
      {"in an existing folder of the current directory", false, "e", "e/e.txt"},
      {"in a folder of the current directory made later", false, "f", "f/f.txt"},
      {"in the current directory itself", false, "", "g.txt"},
  };
  roots_.Loose(root_, "d/seed", "seed");
  roots_.Loose(cwd_, "e/seed", "seed");
  for (const Row& r : rows) {
    std::string name = r.relative.substr(r.relative.rfind('/') + 1);
    std::vector<std::string> dirs = {r.dir, "elsewhere"};
    EXPECT_EQ(Open(dirs, name), "<missing>") << r.what;
    roots_.Loose(r.underRoot ? root_ : cwd_, r.relative, r.what);
    EXPECT_EQ(Open(dirs, name), r.what) << r.what;
  }
}

TEST_F(RscFolderCache, FilesRemovedOrRenamedAreSeenAtTheNextOpen) {
  roots_.Loose(root_, "d/gone.txt", "gone");
  roots_.Loose(root_, "d/old.txt", "moved");
  roots_.Loose(root_, "sub/deep/in.txt", "deep");
  EXPECT_EQ(Open({"d"}, "gone.txt"), "gone");
  EXPECT_EQ(Open({"d"}, "new.txt"), "<missing>");
  EXPECT_EQ(Open({"sub\\deep"}, "in.txt"), "deep");
  Remove(root_ + "/d/gone.txt");
  EXPECT_EQ(Open({"d"}, "gone.txt"), "<missing>");
  Rename(root_ + "/d/old.txt", root_ + "/d/new.txt");
  EXPECT_EQ(Open({"d"}, "old.txt"), "<missing>");
  EXPECT_EQ(Open({"d"}, "new.txt"), "moved");
  // A folder on the way renamed, and another put in its place.
  Rename(root_ + "/sub", root_ + "/sub2");
  EXPECT_EQ(Open({"sub\\deep"}, "in.txt"), "<missing>");
  roots_.Loose(root_, "sub/deep/in.txt", "replaced");
  EXPECT_EQ(Open({"sub\\deep"}, "in.txt"), "replaced");
  // The folder itself removed and made again.
  Remove(root_ + "/sub/deep/in.txt");
  ASSERT_EQ(rmdir((root_ + "/sub/deep").c_str()), 0);
  EXPECT_EQ(Open({"sub\\deep"}, "in.txt"), "<missing>");
  roots_.Loose(root_, "sub/deep/in.txt", "again");
  EXPECT_EQ(Open({"sub\\deep"}, "in.txt"), "again");
}

TEST_F(RscFolderCache, NamesAndFoldersTheListingsDoNotCoverAreStillOpened) {
  struct Row {
    std::string dir, relative, name;
  } rows[] = {
      {"d", "d/caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},      // a name outside ASCII
      {"d\xc3\xa9", "d\xc3\xa9/plain.txt", "plain.txt"},  // a folder outside ASCII
      {"d", "d/inner/x.txt", "inner\\x.txt"},             // a name holding a separator
      {"d\\..\\up", "up/y.txt", "y.txt"},                 // a folder with ".."
      {".\\d", "d/z.txt", "z.txt"},                       // a folder with "."
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Open({r.dir}, r.name), "<missing>") << r.relative;
    roots_.Loose(root_, r.relative, r.relative);
    EXPECT_EQ(Open({r.dir}, r.name), r.relative) << r.relative;
  }
}

TEST_F(RscFolderCache, TheSecondFallbackFollowsTheCurrentDirectory) {
  std::string other = roots_.Root("other");
  roots_.Loose(cwd_, "d/here.txt", "in cwd");
  roots_.Loose(other, "d/there.txt", "in other");
  EXPECT_EQ(Open({"d"}, "here.txt"), "in cwd");
  EXPECT_EQ(Open({"d"}, "there.txt"), "<missing>");
  ASSERT_EQ(chdir(other.c_str()), 0);
  EXPECT_EQ(Open({"d"}, "here.txt"), "<missing>");
  EXPECT_EQ(Open({"d"}, "there.txt"), "in other");
  ASSERT_EQ(chdir(cwd_.c_str()), 0);
  EXPECT_EQ(Open({"d"}, "here.txt"), "in cwd");
}

TEST_F(RscFolderCache, SkippedAttemptsAreTracedAsBefore) {
  roots_.Loose(root_, "d/seed", "seed");
  EXPECT_EQ(Open({"d"}, "seed"), "seed");
  QVNSysTraceCapture capture("RSC");
  EXPECT_EQ(Open({"d"}, "absent.txt"), "<missing>");
  EXPECT_TRUE(HasLine(capture, "  Open FAILED file base (FB1) at: " + root_ + "\\d\\absent.txt"));
  EXPECT_TRUE(HasLine(capture, "  Open FAILED file base (FB2) at: d\\absent.txt"));
}

TEST_F(RscFolderCache, BundleHandlersClosedAndOpenedAgainKeepTheLooseFiles) {
  roots_.Loose(root_, "d/a.txt", "a");
  EXPECT_EQ(Open({"d"}, "a.txt"), "a");
  EXPECT_EQ(QVNSysRscCloseBundleHandler(ctx_), S_OK);
  EXPECT_EQ(Open({"d"}, "a.txt"), "a");
  EXPECT_EQ(QVNSysRscOpenBundleHandler(ctx_), S_OK);
  EXPECT_EQ(Open({"d"}, "b.txt"), "<missing>");
  roots_.Loose(root_, "d/b.txt", "b");
  EXPECT_EQ(Open({"d"}, "b.txt"), "b");
}

// A writer makes files one after another and publishes how many exist;
// readers open every file published before their open began.
TEST_F(RscFolderCache, FilesMadeByAnotherThreadBeforeAnOpenAreFound) {
  const int kFiles = 300;
  roots_.Loose(root_, "d/seed", "seed");
  std::atomic<int> made{0};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < kFiles; ++i) {
      std::string path = root_ + "/" + (i % 2 ? "d" : "e") + "/f" + std::to_string(i);
      if (i == 0) mkdir((root_ + "/e").c_str(), 0755);
      FILE* f = fopen(path.c_str(), "wb");
      if (!f) {
        ++failures;
        continue;
      }
      fputs("x", f);
      fclose(f);
      made.store(i + 1);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      QVNSysRscSearchPath sp;
      sp.Add("e");
      sp.Add("d");
      for (int round = 0; round < 200; ++round) {
        int n = made.load();
        if (n == 0) continue;
        int i = (round * 7 + t) % n;
        void* h = nullptr;
        if (QVNSysRscOpenEx(ctx_, h, sp, ("f" + std::to_string(i)).c_str()) != S_OK) ++failures;
        QVNSysRscClose(h);
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Open({"e", "d"}, "f" + std::to_string(kFiles - 1)), "x");
}
