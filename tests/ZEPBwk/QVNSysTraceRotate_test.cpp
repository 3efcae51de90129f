/*
 * Checks a line writer that fills one file, moves it to a numbered name once it reaches a size
 * limit, and hands that name to a callback. The tests record what the callback receives in a
 * Handed and compare it with what remains on disk. They cover when a file counts as full, how many
 * full files are kept, how numbering goes on, what closing does with the rest, and how failed
 * opens and writes end.
 */
#include "QVNSysTraceRotate.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

#include "KT7TestSupport.h"

namespace {
struct Handed {
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  bool removeAfter = false;
};
// The content is read during the call, since the file may be gone later: removed here on request,
// or dropped by the writer as one full file too many.
void OnFull(const char* path, void* param) {
  auto* h = static_cast<Handed*>(param);
  h->paths.push_back(path);
  h->contents.push_back(kt7test::ReadFile(path));
  if (h->removeAfter) unlink(path);
}
bool Exists(const std::string& p) {
  struct stat sb;
  return stat(p.c_str(), &sb) == 0;
}
}  // namespace

TEST(QVNSysTraceRotate, HandsOverEachFullFile) {
  kt7test::TempDir dir;
  Handed h;
  QVNSysTraceRotate r(dir.file("u.json").c_str(), &OnFull, &h, 100, 99, false);
  ASSERT_EQ(r.Open(), S_OK);
  std::string line(30, 'r');  // 30 bytes and a line end
  // Text and line end are written separately, and a file is handed over only at a line end. After
  // three lines there are 93 bytes; the fourth text makes 123, already over 100, but the file
  // stays open for the line end and closes at 124. Ten lines are 310 bytes: twice 124, and 62
  // left.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(r.Write(line.c_str()), S_OK);
    ASSERT_EQ(r.Write("\n"), S_OK);
  }
  // Every 4 lines (124 bytes) fill a file: two files handed over, 2 lines left.
  ASSERT_EQ(h.paths.size(), 2u);
  EXPECT_EQ(h.paths[0], dir.file("u.000001.json"));
  EXPECT_EQ(h.paths[1], dir.file("u.000002.json"));
  for (const auto& c : h.contents) {
    EXPECT_EQ(c.size(), 124u);
    EXPECT_EQ(c.back(), '\n');
  }
  EXPECT_EQ(kt7test::ReadFile(dir.file("u.json")).size(), 62u);
  EXPECT_EQ(r.Close(), S_OK);
  EXPECT_EQ(h.paths.size(), 2u);  // not forced at exit: the rest stays
  EXPECT_EQ(r.Close(), S_FALSE);
}

TEST(QVNSysTraceRotate, ForcedAtExitHandsOverTheRest) {
  kt7test::TempDir dir;
  Handed h;
  {
    // The 10 bytes written stay far below the limit of 1000, so only the last argument, true, can
    // cause the handover.
    QVNSysTraceRotate r(dir.file("log.txt").c_str(), &OnFull, &h, 1000, 0, true);
    ASSERT_EQ(r.Open(), S_OK);
    ASSERT_EQ(r.WriteLine("only line"), S_OK);
  }  // the destructor closes
  ASSERT_EQ(h.paths.size(), 1u);
  EXPECT_EQ(h.contents[0], "only line\n");
  EXPECT_FALSE(Exists(dir.file("log.txt")));
}

TEST(QVNSysTraceRotate, KeepsAtMostFileCountFullFiles) {
  kt7test::TempDir dir;
  Handed h;
  // With a limit of 1 each line fills a file. All five reach the callback, but only the newest
  // two, 4 and 5, stay on disk.
  QVNSysTraceRotate r(dir.file("a.log").c_str(), &OnFull, &h, 1, 2, false);
  ASSERT_EQ(r.Open(), S_OK);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(r.WriteLine("x"), S_OK);
  EXPECT_EQ(h.paths.size(), 5u);
  EXPECT_FALSE(Exists(dir.file("a.000001.log")));
  EXPECT_FALSE(Exists(dir.file("a.000003.log")));
  EXPECT_TRUE(Exists(dir.file("a.000004.log")));
  EXPECT_TRUE(Exists(dir.file("a.000005.log")));
}

TEST(QVNSysTraceRotate, NumberingContinuesAndCallbackMayRemove) {
  kt7test::TempDir dir;
  // A full file from an earlier run: numbering goes on from 7 to 8, so the old file is not
  // overwritten.
  kt7test::WriteFile(dir.file("b.000007.json"), "old\n");
  Handed h;
  h.removeAfter = true;
  QVNSysTraceRotate r(dir.file("b.json").c_str(), &OnFull, &h, 2, 1, false);
  ASSERT_EQ(r.Open(), S_OK);
  ASSERT_EQ(r.WriteLine("12"), S_OK);
  ASSERT_EQ(h.paths.size(), 1u);
  EXPECT_EQ(h.paths[0], dir.file("b.000008.json"));
  EXPECT_FALSE(Exists(dir.file("b.000008.json")));
}

TEST(QVNSysTraceRotate, RefusesWritesWhenNotOpenAndBadPaths) {
  kt7test::TempDir dir;
  // Constructing does not open the file; a write before Open is refused.
  QVNSysTraceRotate r(dir.file("c.log").c_str(), nullptr, nullptr, 10, 1, true);
  EXPECT_EQ(r.Write("x\n"), E_UNEXPECTED);
  QVNSysTraceRotate empty("", nullptr, nullptr, 10, 1, false);
  EXPECT_EQ(empty.Open(), E_INVALIDARG);
  QVNSysTraceRotate missing("/nonexistent-folder/x.log", nullptr, nullptr, 10, 1, false);
  EXPECT_EQ(missing.Open(), (HRESULT)0x80070002u);
  // Without a callback full files are kept as numbered files.
  ASSERT_EQ(r.Open(), S_OK);
  ASSERT_EQ(r.WriteLine("0123456789"), S_OK);
  EXPECT_TRUE(Exists(dir.file("c.000001.log")));
}

TEST(QVNSysTraceRotate, DoesNotFollowALinkAtThePath) {
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("target"), "keep");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("u.log").c_str()), 0);
  QVNSysTraceRotate r(dir.file("u.log").c_str(), nullptr, nullptr, 0, 0, false);
  // Open must fail and not write through the link to its target.
  EXPECT_TRUE(FAILED(r.Open()));
  EXPECT_EQ(kt7test::ReadFile(dir.file("target")), "keep");
}

TEST(QVNSysTraceRotate, ALineCutShortIsTakenBack) {
  // A file size limit makes the kernel accept only part of the line, as a
  // full disk would.
  kt7test::TempDir dir;
  // With 0 as the size limit the file is not rotated after a line: both lines are expected in
  // u.log at the end.
  QVNSysTraceRotate r(dir.file("u.log").c_str(), nullptr, nullptr, 0, 0, false);
  ASSERT_EQ(r.Open(), S_OK);
  ASSERT_EQ(r.WriteLine("first"), S_OK);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
  // writer can handle.
  signal(SIGXFSZ, SIG_IGN);
  // The hard limit is lowered too, so an unprivileged process cannot raise it again; 64 bytes then
  // holds for every file this process writes afterwards.
  struct rlimit lim = {64, 64};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  // "first" and its line end take 6 bytes, so at most 58 of the next 201 fit. That part has to be
  // cut off again, or "second" would be joined to it.
  EXPECT_TRUE(FAILED(r.WriteLine(std::string(200, 'x').c_str())));
  EXPECT_EQ(kt7test::ReadFile(dir.file("u.log")), "first\n");
  ASSERT_EQ(r.WriteLine("second"), S_OK);
  EXPECT_EQ(kt7test::ReadFile(dir.file("u.log")), "first\nsecond\n");
}
