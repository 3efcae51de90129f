// The zip archive object: modes, lock file, private copies, browsing table,
// adding, reading, extracting, commit and mode switch, beside Info-ZIP and
// Python's zipfile.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "QVNSysMultiBuffer.h"
#include "ZEPSysZlibResultInternal.h"
#include "ZipObjectTestUtil.h"

using namespace zipobj;

namespace {

// Three shapes of content: a short text, 70000 equal bytes that compress well, and four bytes
// starting with a NUL. The last needs the length argument, because a plain literal would end at
// the NUL and give an empty string.
const std::vector<std::pair<std::string, std::string>> kTree = {
    {"a.txt", "alpha\n"}, {"dir/b.txt", std::string(70000, 'b')}, {"dir/sub/c.bin", std::string("\0\1\2\3", 4)}};

class ZipObject : public ::testing::Test {
 protected:
  // Each test gets its own folder, so an archive or lock file left by one test cannot be seen by
  // another.
  kt7test::TempDir dir;
  // Builds the path only. Tests that open with mode 1 or expect a locked open to create the
  // archive rely on nothing being there yet.
  std::string Archive() { return dir.file("t.zip"); }
  // Zips the tree and leaves the sources under src, which later tests use again: src/a.txt as a
  // file that is no zip, and src/dir/b.txt for its modification time.
  void MakeArchive() { InfoZip(Archive(), dir.file("src"), kTree); }
};

TEST_F(ZipObject, ExtractAllWithFoldersLeavesExistingFilesAlone) {
  MakeArchive();
  const std::string out = dir.file("out");
  // An a.txt with other text is put in place first, so that a replaced file can be told from one
  // left alone.
  MakeTree(out, {{"a.txt", "mine\n"}});
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  // Starts at a value no extraction can count to, so the comparison below also shows that the call
  // wrote it.
  int count = -1;
  HRESULT hr = z->ExtractAll(QVNSysPath(out.c_str()), 0x10, &count);
  // Only success is asked for, not S_OK exactly as in the overwriting test, because one file is
  // passed over here.
  EXPECT_GE(hr, 0);
  // Info-ZIP stores the two folders as entries of their own.
  std::string listing = UnzipList(Archive());
  // One line per entry: three files and the folders dir/ and dir/sub/ make 5. The a.txt that was
  // left alone is therefore still part of the count.
  const int entries = static_cast<int>(std::count(listing.begin(), listing.end(), '\n'));
  EXPECT_EQ(count, entries);
  EXPECT_EQ(kt7test::ReadFile(out + "/a.txt"), "mine\n");
  EXPECT_EQ(kt7test::ReadFile(out + "/dir/b.txt"), kTree[1].second);
  EXPECT_EQ(kt7test::ReadFile(out + "/dir/sub/c.bin"), kTree[2].second);
  EXPECT_EQ(z->Close(0), S_OK);
}

TEST_F(ZipObject, ExtractAllOverwritesWithLowNibble) {
  MakeArchive();
  const std::string out = dir.file("out");
  MakeTree(out, {{"a.txt", "mine\n"}});
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  int count = 0;
  // The high nibble 1 is the same as in the test before; the low nibble goes from 0 to 1, and that
  // alone makes the existing a.txt be replaced.
  EXPECT_EQ(z->ExtractAll(QVNSysPath(out.c_str()), 0x11, &count), S_OK);
  EXPECT_EQ(kt7test::ReadFile(out + "/a.txt"), "alpha\n");
}

TEST_F(ZipObject, ExtractAllRefusesEscapingNames) {
  ziptest::MakeFixture("evil", Archive());
  // The target is one level deeper than out, so a name that climbs out of it lands at
  // out/evil.txt. That is still inside the temporary folder, where the test can look for it.
  const std::string out = dir.file("out/in");
  ASSERT_EQ(kt7test::Shell("mkdir -p '" + out + "'"), 0);
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  int count = 0;
  // The overwrite flag must not weaken the name check. The refusal has its own code, and no entry
  // is counted as extracted.
  EXPECT_EQ(z->ExtractAll(QVNSysPath(out.c_str()), 0x11, &count), ZEPSYS_E_INVALIDNAME);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(Exists(dir.file("out/evil.txt")));
}

TEST_F(ZipObject, ExtractFileByName) {
  MakeArchive();
  const std::string out = dir.file("out");
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 4, 0), S_OK);
  // The test has not made the folder out, so the call has to create it as well as dir below it.
  EXPECT_EQ(z->ExtractFile(QVNSysPath(out.c_str()), ZEPUnicodeString("dir/b.txt"), 0x10), S_OK);
  EXPECT_EQ(kt7test::ReadFile(out + "/dir/b.txt"), kTree[1].second);
  // Without the folder nibble the result is the same for a.txt, which has no folder part. The call
  // also goes through the other string class.
  EXPECT_EQ(z->ExtractFile(QVNSysPath(out.c_str()), ZEPBwkUnicodeString(L"a.txt"), 0x00), S_OK);
  EXPECT_EQ(kt7test::ReadFile(out + "/a.txt"), "alpha\n");
  // Names are compared with case, so DIR/B.TXT does not find dir/b.txt. An empty name is not
  // looked up at all and gets a different code.
  EXPECT_EQ(z->ExtractFile(QVNSysPath(out.c_str()), ZEPUnicodeString("DIR/B.TXT"), 0x10), QVNSYSZIP_E_NOTFOUND);
  EXPECT_EQ(z->ExtractFile(QVNSysPath(out.c_str()), ZEPUnicodeString(""), 0x10), QVNSYSZIP_E_NOTALLOWED);
}

TEST_F(ZipObject, LockedModeCreatesArchiveAndLockFile) {
  const std::string lock = Archive() + ".lock";
  ZipPtr holder = MakeZip();
  // A locked open picks the real mode from what it finds: a missing archive is created in mode 1,
  // while an existing one, further down, is read in mode 4.
  ASSERT_EQ(holder->OpenZip(QVNSysPath(Archive().c_str()), QVNSYSZIP_MODE_LOCKED, 0), S_OK);
  EXPECT_EQ(Impl(holder)->GetMode(), 1);
  EXPECT_TRUE(Exists(lock));
  ZipPtr other = MakeZip();
  // The lock also works between two objects of one process, and it stops plain readers as well as
  // other locked opens. The refused object stays closed, with mode -1, and can be used again
  // later.
  EXPECT_EQ(other->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), STG_E_INUSE);
  EXPECT_EQ(other->OpenZip(QVNSysPath(Archive().c_str()), 4, 0), STG_E_INUSE);
  EXPECT_EQ(other->OpenZip(QVNSysPath(Archive().c_str()), QVNSYSZIP_MODE_LOCKED, 0), STG_E_INUSE);
  EXPECT_EQ(Impl(other)->GetMode(), -1);
  ASSERT_EQ(holder->OpenFileInZip(ZEPUnicodeString("n.txt"), 6, 0), S_OK);
  ASSERT_EQ(holder->AddBufferInZip("locked\n", 7), S_OK);
  ASSERT_EQ(holder->CloseFileInZip(), S_OK);
  EXPECT_EQ(holder->Close(0), S_OK);
  // The lock file goes away with Close, not only when the object is destroyed.
  EXPECT_FALSE(Exists(lock));
  std::string log;
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-tq", Archive()}, &log), 0) << log;
  // Free again: a reader opens, and a locked open of the existing archive
  // reads it shared.
  EXPECT_EQ(other->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  EXPECT_EQ(other->Close(0), S_OK);
  ASSERT_EQ(holder->OpenZip(QVNSysPath(Archive().c_str()), QVNSYSZIP_MODE_LOCKED, 0), S_OK);
  EXPECT_EQ(Impl(holder)->GetMode(), 4);
  std::string content;
  EXPECT_EQ(ReadEntry(holder.get(), "n.txt", &content), S_OK);
  EXPECT_EQ(content, "locked\n");
  // No Close this time: destroying the object must be enough to remove the lock file.
  holder.reset();
  EXPECT_FALSE(Exists(lock));
}

TEST_F(ZipObject, LockedOpenOfUnwritableArchiveIsRefused) {
  MakeArchive();
  ASSERT_EQ(::chmod(Archive().c_str(), 0444), 0);
  // The mode bits do not bind root, so the test asks for the effective right and steps aside where
  // the archive can still be written.
  if (::access(Archive().c_str(), W_OK) == 0) GTEST_SKIP() << "root writes read-only files";
  ZipPtr z = MakeZip();
  EXPECT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), QVNSYSZIP_MODE_LOCKED, 0), QVNSYSZIP_E_ACCESSDENIED);
  // A refused open must not leave a lock file behind.
  EXPECT_FALSE(Exists(Archive() + ".lock"));
}

// Runs `body` in a child process that reports through a pipe; returns the
// child's id once it wrote its byte.
template <class Body>
pid_t Child(Body body, int* toChild) {
  // The pipe up carries the child's answer. The pipe down is what the child waits on, which keeps
  // it alive, with all it holds, until the parent lets go.
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    char result = body() ? 'y' : 'n';
    // The child leaves through _exit on every path, so it never returns into the test framework
    // and never runs the destructors of the objects it got from the parent by the fork.
    if (::write(up[1], &result, 1) != 1) ::_exit(3);
    char go = 0;
    // Blocks until the parent writes or closes its end. A closed end gives 0, which is not an
    // error here. That works only because the child closed its own copy of the write end above.
    if (::read(down[0], &go, 1) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  char result = 0;
  // Bounded: the child answers at once or the test fails.
  struct timeval tv = {20, 0};
  fd_set set;
  FD_ZERO(&set);
  FD_SET(up[0], &set);
  // The order matters: select waits first, so the read cannot block beyond the 20 seconds. A
  // timeout, an 'n' or a pipe closed without a byte all end with the child killed and reaped.
  if (::select(up[0] + 1, &set, nullptr, nullptr, &tv) != 1 || ::read(up[0], &result, 1) != 1 || result != 'y') {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ::close(up[0]);
  *toChild = down[1];
  // The caller takes over the write end in *toChild, which is set in the failing case too, and has
  // to reap a child whose id it gets.
  return pid;
}

TEST_F(ZipObject, StaleLockFileOfKilledHolderIsTakenOver) {
  MakeArchive();
  const std::string archive = Archive();
  int toChild = -1;
  pid_t pid = Child(
      [&] {
        // A raw pointer on purpose: an owning one would destroy the object when the body returns,
        // and the lock file would be gone before the parent looked.
        QVNSysZipFile* z = nullptr;
        QVNSysMakeZipFile(z);
        // Held until the process dies; never closed.
        return z->OpenZip(QVNSysPath(archive.c_str()), QVNSYSZIP_MODE_LOCKED, 0) == S_OK;
      },
      &toChild);
  ASSERT_GT(pid, 0);
  ZipPtr z = MakeZip();
  // First the lock has to be seen working while the child lives; otherwise the successful open
  // after the kill would prove nothing.
  EXPECT_EQ(z->OpenZip(QVNSysPath(archive.c_str()), 3, 0), STG_E_INUSE);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(toChild);
  // The file is still there, but nobody holds it any more.
  EXPECT_TRUE(Exists(archive + ".lock"));
  // The lock file's presence alone does not count as a lock, since this open succeeds with the
  // file still there.
  ASSERT_EQ(z->OpenZip(QVNSysPath(archive.c_str()), 3, 0), S_OK);
  EXPECT_EQ(z->Close(0), S_OK);
  ASSERT_EQ(z->OpenZip(QVNSysPath(archive.c_str()), QVNSYSZIP_MODE_LOCKED, 0), S_OK);
  ZipPtr other = MakeZip();
  // The locked open over the left-behind file must be a real lock again: others are refused, and
  // its Close removes the file.
  EXPECT_EQ(other->OpenZip(QVNSysPath(archive.c_str()), 3, 0), STG_E_INUSE);
  EXPECT_EQ(z->Close(0), S_OK);
  EXPECT_FALSE(Exists(archive + ".lock"));
}

TEST_F(ZipObject, TwoProcessesOpeningOneArchive) {
  MakeArchive();
  const std::string archive = Archive();
  // Only the child assigns this. After the fork each process has its own copy, so it stays null in
  // the parent.
  QVNSysZipFile* held = nullptr;
  int toChild = -1;
  // The child holds the archive locked until told to close it.
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    QVNSysMakeZipFile(held);
    // The child answers twice over one pipe: 'y' or 'n' for the open, later 'c' or 'f' for the
    // close. Child() reports only once, so this test does its own fork.
    char r = held->OpenZip(QVNSysPath(archive.c_str()), QVNSYSZIP_MODE_LOCKED, 0) == S_OK ? 'y' : 'n';
    if (::write(up[1], &r, 1) != 1) ::_exit(3);
    char go = 0;
    // Exactly one byte is needed here, unlike in Child(): if the parent gives up and its end
    // closes, the child leaves with 4 instead of going on to the close.
    if (::read(down[0], &go, 1) != 1) ::_exit(4);
    r = held->Close(0) == S_OK ? 'c' : 'f';
    // The object is deleted before the answer is sent, so when the parent reads 'c' the child
    // holds nothing of the archive any more.
    delete held;
    if (::write(up[1], &r, 1) != 1) ::_exit(5);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  toChild = down[1];
  char r = 0;
  // The parent has closed its copy of up[1], so a child that dies early gives 0 bytes and fails
  // the assertion instead of blocking it.
  ASSERT_EQ(::read(up[0], &r, 1), 1);
  ASSERT_EQ(r, 'y');
  ZipPtr z = MakeZip();
  EXPECT_EQ(z->OpenZip(QVNSysPath(archive.c_str()), 3, 0), STG_E_INUSE);
  EXPECT_EQ(z->OpenZip(QVNSysPath(archive.c_str()), 4, 0), STG_E_INUSE);
  EXPECT_EQ(z->OpenZip(QVNSysPath(archive.c_str()), QVNSYSZIP_MODE_LOCKED, 0), STG_E_INUSE);
  // The value of the byte does not matter; the child checks only that one arrived.
  ASSERT_EQ(::write(toChild, "g", 1), 1);
  ASSERT_EQ(::read(up[0], &r, 1), 1);
  EXPECT_EQ(r, 'c');
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit codes 3, 4 and 5 tell which pipe step of the child went wrong; 0 means it got through
  // all of them.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(Exists(archive + ".lock"));
  EXPECT_EQ(z->OpenZip(QVNSysPath(archive.c_str()), QVNSYSZIP_MODE_LOCKED, 0), S_OK);
  // Three files and two folders, so the archive came through the child's locked session whole.
  EXPECT_EQ(Names(z.get()).size(), 5u);
  ::close(toChild);
  ::close(up[0]);
}

TEST_F(ZipObject, PrivateCopyIsReadAndRemoved) {
  MakeArchive();
  const std::string before = kt7test::ReadFile(Archive());
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), QVNSYSZIP_MODE_PRIVATECOPY, 0), S_OK);
  EXPECT_EQ(Impl(z)->GetMode(), 4);
  // Taken while the archive is open, because the path is needed after Close to see that the copy
  // is gone.
  const std::string copy = Impl(z)->GetArchivePath().GetSystemPath();
  EXPECT_NE(copy, Archive());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(QVNSysPath(copy.c_str()).GetName().GetUTF8().rfind("QVNSysZipFile", 0), 0u) << copy;
  EXPECT_TRUE(Exists(copy));
  std::string content;
  EXPECT_EQ(ReadEntry(z.get(), "a.txt", &content), S_OK);
  EXPECT_EQ(content, "alpha\n");
  EXPECT_EQ(z->Close(0), S_OK);
  EXPECT_FALSE(Exists(copy));
  // The caller's archive must be the same byte for byte; only the copy was opened and removed.
  EXPECT_EQ(kt7test::ReadFile(Archive()), before);
}

TEST_F(ZipObject, AddFileWithExistingNameAddsNothing) {
  MakeTree(dir.file("src"), {{"one.txt", "one\n"}, {"two.txt", "two\n"}});
  // The base is cut off the stored names: src/one.txt under the base src becomes one.txt in the
  // listing below.
  const QVNSysPath base(dir.file("src").c_str());
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, 0), S_OK);
  QVNSysPath first[] = {QVNSysPath(dir.file("src/one.txt").c_str())};
  ASSERT_EQ(z->AddFile(first, 1, 6, &base, 0), S_OK);
  // The new name stands before the known one, so the call has already met an acceptable file when
  // it reaches the clash.
  QVNSysPath both[] = {QVNSysPath(dir.file("src/two.txt").c_str()), QVNSysPath(dir.file("src/one.txt").c_str())};
  // A batch is taken whole or not at all: one clash refuses both files.
  EXPECT_EQ(z->AddFile(both, 2, 6, &base, 0), QVNSYSZIP_E_EXISTS);
  // two.txt was not left in the table either: it can be added now.
  EXPECT_EQ(z->AddFile(both, 1, 6, &base, 0), S_OK);
  // An empty batch gives 1, a success code other than S_OK, so callers that compare with S_OK must
  // expect it.
  EXPECT_EQ(z->AddFile(both, 0, 6, &base, 0), 1);
  ASSERT_EQ(z->Close(0), S_OK);
  EXPECT_EQ(UnzipList(Archive()), "one.txt\ntwo.txt\n");
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  std::string content;
  EXPECT_EQ(ReadEntry(z.get(), "one.txt", &content), S_OK);
  EXPECT_EQ(content, "one\n");
}

TEST_F(ZipObject, OpenFileInZipNamesByMode) {
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, 0), S_OK);
  ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("x.txt"), 5, 0), S_OK);
  ASSERT_EQ(z->AddBufferInZip("x", 1), S_OK);
  ASSERT_EQ(z->CloseFileInZip(), S_OK);
  // In a writing mode an entry name must be new; in a reading mode, below, it must be there. The
  // same call therefore fails with EXISTS in the one and NOTFOUND in the other.
  EXPECT_EQ(z->OpenFileInZip(ZEPUnicodeString("x.txt"), 5, 0), QVNSYSZIP_E_EXISTS);
  EXPECT_EQ(z->OpenFileInZip(L"x.txt", 5, 0), QVNSYSZIP_E_EXISTS);
  // The cast names the overload to be called, which a bare nullptr would not do.
  EXPECT_EQ(z->OpenFileInZip(static_cast<const WCHAR*>(nullptr), 5, 0), ZEPSYS_E_INVALIDPARAM);
  ASSERT_EQ(z->Close(0), S_OK);
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  EXPECT_EQ(z->OpenFileInZip(ZEPUnicodeString("missing.txt"), 0, 0), QVNSYSZIP_E_NOTFOUND);
  EXPECT_EQ(z->OpenFileInZip(ZEPBwkUnicodeString(L"x.txt"), 0, 0), S_OK);
  EXPECT_EQ(z->CloseFileInZip(), S_OK);
}

TEST_F(ZipObject, EntryCallsWithoutAnOpenEntry) {
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, 0), S_OK);
  // The archive is open but no entry is. Writing and closing answer this with different codes, so
  // callers cannot test for just one.
  EXPECT_EQ(z->AddBufferInZip("x", 1), QVNSYSZIP_E_NOTALLOWED);
  EXPECT_EQ(z->CloseFileInZip(), QVNSYSZIP_E_NOTFOUND);
}

// What each operation answers on a closed object and in the wrong mode.
TEST_F(ZipObject, OperationsRefusedByModeTable) {
  MakeArchive();
  // One row per call: the mode to open in, the call itself and its exact result. The label appears
  // in the failure message, as all rows share the same check.
  struct Case {
    const char* what;
    int mode;  // -1 closed
    std::function<HRESULT(QVNSysZipFile*)> call;
    HRESULT expected;
  };
  // The lambdas below capture this and the array by reference, so both must live until the loop
  // has run.
  const QVNSysPath out(dir.file("out").c_str());
  QVNSysPath one[] = {QVNSysPath(dir.file("src/a.txt").c_str())};
  // An expected 1 is no refusal: Commit in a reading mode and a switch to the mode already set
  // succeed with nothing to do. GetCurrentInfo differs from its neighbours by answering E_FAIL in
  // the wrong mode.
  const std::vector<Case> cases = {
      {"AddBuffer closed", -1, [](QVNSysZipFile* z) { return z->AddBufferInZip("x", 1); }, QVNSYSZIP_E_NOTALLOWED},
      {"AddBuffer read", 3, [](QVNSysZipFile* z) { return z->AddBufferInZip("x", 1); }, QVNSYSZIP_E_NOTALLOWED},
      {"AddFile read", 3, [&](QVNSysZipFile* z) { return z->AddFile(one, 1, 1, nullptr, 0); }, QVNSYSZIP_E_NOTALLOWED},
      {"AddFile closed", -1, [&](QVNSysZipFile* z) { return z->AddFile(one, 1, 1, nullptr, 0); },
       QVNSYSZIP_E_NOTALLOWED},
      {"AddDirectory read", 4, [&](QVNSysZipFile* z) { return z->AddDirectory(out, 1, nullptr, 0); },
       QVNSYSZIP_E_NOTALLOWED},
      {"ReadBuffer add", 2,
       [](QVNSysZipFile* z) {
         char b[4];
         return z->ReadBufferInZip(b, 4, nullptr);
       },
       QVNSYSZIP_E_NOTALLOWED},
      {"ReadBuffer no entry", 3,
       [](QVNSysZipFile* z) {
         char b[4];
         return z->ReadBufferInZip(b, 4, nullptr);
       },
       QVNSYSZIP_E_NOTFOUND},
      {"ExtractAll add", 2, [&](QVNSysZipFile* z) { return z->ExtractAll(out, 0x10, nullptr); },
       QVNSYSZIP_E_NOTALLOWED},
      {"ExtractAll closed", -1, [&](QVNSysZipFile* z) { return z->ExtractAll(out, 0x10, nullptr); },
       QVNSYSZIP_E_NOTALLOWED},
      {"ExtractFile add", 2, [&](QVNSysZipFile* z) { return z->ExtractFile(out, ZEPUnicodeString("a.txt"), 0); },
       QVNSYSZIP_E_NOTALLOWED},
      {"Browse add", 2,
       [](QVNSysZipFile* z) {
         ZEPUnicodeString* n = nullptr;
         int c = 0;
         return z->BrowseZip(n, c, nullptr, nullptr, nullptr);
       },
       QVNSYSZIP_E_NOTALLOWED},
      {"Browse closed", -1,
       [](QVNSysZipFile* z) {
         ZEPUnicodeString* n = nullptr;
         int c = 0;
         return z->BrowseZip(n, c, nullptr, nullptr, nullptr);
       },
       QVNSYSZIP_E_NOTALLOWED},
      {"CurrentInfo add", 2,
       [](QVNSysZipFile* z) {
         fz_info_s i;
         return z->GetCurrentInfo(&i);
       },
       E_FAIL},
      {"CurrentInfo null", 3, [](QVNSysZipFile* z) { return z->GetCurrentInfo(nullptr); }, E_FAIL},
      {"Commit read", 3, [](QVNSysZipFile* z) { return z->Commit(); }, 1},
      {"Commit closed", -1, [](QVNSysZipFile* z) { return z->Commit(); }, QVNSYSZIP_E_NOTALLOWED},
      {"CloseFile closed", -1, [](QVNSysZipFile* z) { return z->CloseFileInZip(); }, ZEPSYS_E_INVALIDPARAM},
      {"OpenFile closed", -1, [](QVNSysZipFile* z) { return z->OpenFileInZip(ZEPUnicodeString("a.txt"), 0, 0); },
       ZEPSYS_E_INVALIDPARAM},
      {"SwitchMode 0", 3, [](QVNSysZipFile* z) { return z->SwitchMode(0); }, ZEPSYS_E_INVALIDPARAM},
      {"SwitchMode 5", 3, [](QVNSysZipFile* z) { return z->SwitchMode(5); }, ZEPSYS_E_INVALIDPARAM},
      {"SwitchMode same", 3, [](QVNSysZipFile* z) { return z->SwitchMode(3); }, 1},
      {"SwitchMode unlocked", 3, [](QVNSysZipFile* z) { return z->SwitchMode(2); }, E_FAIL},
      {"Open empty path", -1, [](QVNSysZipFile* z) { return z->OpenZip(QVNSysPath(), 3, 0); }, ZEPSYS_E_INVALIDPARAM},
      {"Open missing", -1,
       [&](QVNSysZipFile* z) {
         // The row asks only that a missing file fails; folding each failure into E_FAIL keeps it
         // from fixing the exact code.
         return SUCCEEDED(z->OpenZip(QVNSysPath(dir.file("no.zip").c_str()), 3, 0)) ? S_OK : E_FAIL;
       },
       E_FAIL},
      {"Open no zip", -1, [&](QVNSysZipFile* z) { return z->OpenZip(QVNSysPath(dir.file("src/a.txt").c_str()), 3, 0); },
       ZEPSYS_E_INVALIDDATA},
  };
  for (const Case& c : cases) {
    // A new object for each row, so no row depends on the state a refused call before it left
    // behind.
    ZipPtr z = MakeZip();
    if (c.mode > 0) {
      // Mode 2 opens the archive for adding, so it works on a copy, and the rows that read keep
      // the archive as it was made.
      const std::string path = c.mode == 2 ? dir.file("copy.zip") : Archive();
      if (c.mode == 2) kt7test::WriteFile(path, kt7test::ReadFile(Archive()));
      ASSERT_EQ(z->OpenZip(QVNSysPath(path.c_str()), c.mode, 0), S_OK) << c.what;
    }
    EXPECT_EQ(c.call(z.get()), c.expected) << c.what;
  }
}

TEST_F(ZipObject, CommitLeavesValidArchiveAndGoesOnInAddMode) {
  MakeTree(dir.file("src"), {{"one.txt", "one\n"}, {"two.txt", "two\n"}});
  const QVNSysPath base(dir.file("src").c_str());
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, 0), S_OK);
  QVNSysPath one[] = {QVNSysPath(dir.file("src/one.txt").c_str())};
  QVNSysPath two[] = {QVNSysPath(dir.file("src/two.txt").c_str())};
  ASSERT_EQ(z->AddFile(one, 1, 6, &base, 0), S_OK);
  ASSERT_EQ(z->Commit(), S_OK);
  // The object moved from creating (1) to appending (2): the archive on disk is complete now, and
  // what follows is added to it.
  EXPECT_EQ(Impl(z)->GetMode(), 2);
  std::string log;
  // An outside tool checks the file while the object still has it open, which is the point of a
  // commit.
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-tq", Archive()}, &log), 0) << log;
  EXPECT_EQ(UnzipList(Archive()), "one.txt\n");
  ASSERT_EQ(z->AddFile(two, 1, 6, &base, 0), S_OK);
  // The table of names outlives the commit, so one.txt from before it is still refused.
  EXPECT_EQ(z->AddFile(one, 1, 6, &base, 0), QVNSYSZIP_E_EXISTS);
  ASSERT_EQ(z->Close(0), S_OK);
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-tq", Archive()}, &log), 0) << log;
  EXPECT_EQ(UnzipList(Archive()), "one.txt\ntwo.txt\n");
}

TEST_F(ZipObject, AddModeAppendsToExistingArchive) {
  MakeArchive();
  MakeTree(dir.file("more"), {{"new.txt", "new\n"}});
  const QVNSysPath base(dir.file("more").c_str());
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 2, 0), S_OK);
  QVNSysPath again[] = {QVNSysPath(dir.file("more/new.txt").c_str())};
  // The new entry goes in first, so the check on a.txt below runs against a table holding both old
  // and new names.
  ASSERT_EQ(z->AddFile(again, 1, 9, &base, 0), S_OK);
  // A name of the archive as it was is known to the table.
  EXPECT_EQ(z->OpenFileInZip(ZEPUnicodeString("a.txt"), 1, 0), QVNSYSZIP_E_EXISTS);
  ASSERT_EQ(z->Close(0), S_OK);
  std::string out;
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-p", Archive(), "new.txt"}, &out), 0);
  EXPECT_EQ(out, "new\n");
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-p", Archive(), "a.txt"}, &out), 0);
}

TEST_F(ZipObject, SwitchModeKeepsTheLockFile) {
  const std::string lock = Archive() + ".lock";
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, 0), S_OK);
  // Without a lock file a change of mode is refused, here from creating as in the table above from
  // reading.
  EXPECT_EQ(z->SwitchMode(3), E_FAIL);
  ASSERT_EQ(z->Close(0), S_OK);
  ::unlink(Archive().c_str());

  // The archive has to be gone at this point: a locked open of an existing one would read it in
  // mode 4, and the entry below could not be written.
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), QVNSYSZIP_MODE_LOCKED, 0), S_OK);
  ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("s.txt"), 1, 0), S_OK);
  ASSERT_EQ(z->AddBufferInZip("switched\n", 9), S_OK);
  ASSERT_EQ(z->CloseFileInZip(), S_OK);
  // The switch has to finish the archive before it can be read, so s.txt is found below without a
  // Close in between.
  ASSERT_EQ(z->SwitchMode(3), S_OK);
  EXPECT_EQ(Impl(z)->GetMode(), 3);
  EXPECT_TRUE(Exists(lock));
  ZipPtr other = MakeZip();
  // The lock has to stay closed to others after the switch, not just exist as a file.
  EXPECT_EQ(other->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), STG_E_INUSE);
  std::string content;
  EXPECT_EQ(ReadEntry(z.get(), "s.txt", &content), S_OK);
  EXPECT_EQ(content, "switched\n");
  // Switching back appends: s.txt is kept and t.txt follows it in the final listing.
  ASSERT_EQ(z->SwitchMode(2), S_OK);
  ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("t.txt"), 1, 0), S_OK);
  ASSERT_EQ(z->AddBufferInZip("t\n", 2), S_OK);
  ASSERT_EQ(z->CloseFileInZip(), S_OK);
  EXPECT_EQ(z->Close(0), S_OK);
  EXPECT_FALSE(Exists(lock));
  EXPECT_EQ(UnzipList(Archive()), "s.txt\nt.txt\n");
}

TEST_F(ZipObject, ThreeMFNamesAreUtf8WithDirectoryEntries) {
  // Set before the archive is opened, and left set for the reading at the end, so writing and
  // reading see the same setting.
  ASSERT_EQ(::setenv("QVNZIP_3MF", "", 1), 0);
  // The names are given as UTF-8 bytes: c3 a9 is é and c3 a0 is à.
  MakeTree(dir.file("src"), {{"d\xc3\xa9j\xc3\xa0/f.txt", "f\n"}, {"d\xc3\xa9j\xc3\xa0/sub/g.txt", "g\n"}});
  const QVNSysPath base(dir.file("src").c_str());
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, 0), S_OK);
  ASSERT_EQ(z->AddDirectory(QVNSysPath(dir.file("src/d\xc3\xa9j\xc3\xa0").c_str()), 6, &base, 0), S_OK);
  ASSERT_EQ(z->Close(0), S_OK);
  std::string listing;
  ASSERT_EQ(kt7test::Run(ziptest::Python(), {ziptest::FixtureScript(), "list", Archive()}, &listing), 0);
  EXPECT_NE(listing.find("\"d\\u00e9j\\u00e0/\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"d\\u00e9j\\u00e0/sub/\""), std::string::npos) << listing;
  // 2048 is bit 11 of the zip flags, which says that the name is UTF-8.
  EXPECT_NE(listing.find("\"d\\u00e9j\\u00e0/sub/g.txt\", \"flag\": 2048"), std::string::npos) << listing;
  // And read back by name in the same mode.
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  std::string content;
  EXPECT_EQ(ReadEntry(z.get(), "d\xc3\xa9j\xc3\xa0/sub/g.txt", &content), S_OK);
  EXPECT_EQ(content, "g\n");
}

TEST_F(ZipObject, DuplicateNamesKeepTheLaterEntry) {
  ziptest::MakeFixture("duplicate", Archive());
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  // Two entries share the name, but the table lists it once, and reading by that name gives the
  // later content.
  EXPECT_EQ(Names(z.get()), std::vector<std::string>{"same.txt"});
  std::string content;
  EXPECT_EQ(ReadEntry(z.get(), "same.txt", &content), S_OK);
  EXPECT_EQ(content, "second\n");
}

TEST_F(ZipObject, BrowseDecodesEachEntryWithItsOwnExtraField) {
  ziptest::MakeFixture("upath2", Archive());
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  // The second name comes from that entry's own Unicode path field. If fields were mixed up
  // between entries, plain.txt would change or the second name would fall back.
  EXPECT_EQ(Names(z.get()), (std::vector<std::string>{"plain.txt", "caf\xc3\xa9-unicode.txt"}));
  // Also when the handle's current entry is the other one.
  std::string content;
  // Reading by name moves the current entry to plain.txt. Browsing must not take its extra field
  // for the other entry.
  ASSERT_EQ(ReadEntry(z.get(), "plain.txt", &content), S_OK);
  EXPECT_EQ(Names(z.get()), (std::vector<std::string>{"plain.txt", "caf\xc3\xa9-unicode.txt"}));
}

TEST_F(ZipObject, BrowseNamesTable) {
  struct Case {
    const char* fixture;
    std::vector<std::string> names;
  };
  // The Unicode path field wins over the header name only if it is usable: with a wrong checksum
  // or cut short it is ignored and café.txt from the header is listed. Folder entries keep their
  // closing slash.
  const std::vector<Case> cases = {
      {"cp437", {"caf\xc3\xa9.txt"}},         {"utf8", {"d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5\xe6\x9c\xac.txt"}},
      {"upath", {"caf\xc3\xa9-unicode.txt"}}, {"upath-badcrc", {"caf\xc3\xa9.txt"}},
      {"upath-short4", {"caf\xc3\xa9.txt"}},  {"dirs", {"top/", "top/sub/", "top/sub/f.txt"}},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string(c.fixture) + ".zip");
    ziptest::MakeFixture(c.fixture, path);
    ZipPtr z = MakeZip();
    ASSERT_EQ(z->OpenZip(QVNSysPath(path.c_str()), 3, 0), S_OK) << c.fixture;
    EXPECT_EQ(Names(z.get()), c.names) << c.fixture;
  }
}

TEST_F(ZipObject, BrowseFormsSizesAndTimes) {
  MakeArchive();
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  ZEPUnicodeString* names = nullptr;
  ULONGLONG* sizes = nullptr;
  ULONGLONG* packed = nullptr;
  int64_t* times = nullptr;
  int count = 0;
  ASSERT_EQ(z->BrowseZip(names, count, &sizes, &packed, &times), S_OK);
  // Folders are listed too, so three files give five rows.
  ASSERT_EQ(count, 5);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("src/dir/b.txt").c_str(), &st), 0);
  // Without this the loop would pass even if dir/b.txt were not listed at all.
  bool seen = false;
  for (int i = 0; i < count; ++i) {
    if (names[i] == "dir/b.txt") {
      seen = true;
      EXPECT_EQ(sizes[i], 70000u);
      EXPECT_LT(packed[i], 70000u);
      // DOS times have two-second steps.
      EXPECT_LE(std::llabs(times[i] - static_cast<int64_t>(st.st_mtime)), 2);
    }
  }
  EXPECT_TRUE(seen);
  delete[] names;
  delete[] sizes;
  delete[] packed;
  delete[] times;

  WCHAR** u16 = nullptr;
  // Set back before each call, since a browse does not write the count in every case; an old 5
  // would otherwise look like a new answer.
  count = 0;
  ASSERT_EQ(z->BrowseZip(u16, count, nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(count, 5);
  std::vector<std::string> fromU16;
  for (int i = 0; i < count; ++i) {
    fromU16.push_back(ZEPUnicodeString(u16[i]).GetUTF8());
    // In this form and the wide one each string is an allocation of its own, so the caller frees
    // every string and then the array.
    delete[] u16[i];
  }
  delete[] u16;
  wchar_t** wide = nullptr;
  count = 0;
  ASSERT_EQ(z->BrowseZip(wide, count, nullptr, nullptr, nullptr), S_OK);
  std::vector<std::string> fromWide;
  for (int i = 0; i < count; ++i) {
    fromWide.push_back(ZEPUnicodeString(wide[i]).GetUTF8());
    delete[] wide[i];
  }
  delete[] wide;
  ZEPBwkUnicodeString* bwk = nullptr;
  count = 0;
  ASSERT_EQ(z->BrowseZip(bwk, count, nullptr, nullptr, nullptr), S_OK);
  std::vector<std::string> fromBwk;
  for (int i = 0; i < count; ++i) {
    ZEPUnicodeString t;
    // Brought into the common string class, so that all forms can be compared as UTF-8.
    QVN::Copy(t, bwk[i]);
    fromBwk.push_back(t.GetUTF8());
  }
  delete[] bwk;
  // The vectors are compared whole, so the forms must agree in number and order as well as in the
  // names.
  EXPECT_EQ(fromU16, Names(z.get()));
  EXPECT_EQ(fromWide, fromU16);
  EXPECT_EQ(fromBwk, fromU16);
}

// Listed times are the local times of the entries' dates, also next to
// daylight-saving changes.
TEST_F(ZipObject, BrowseTimesAreLocalTimes) {
  // The C library takes up the new zone with the tzset call that follows, so both must come before
  // the archive is browsed.
  ASSERT_EQ(::setenv("TZ", "Europe/Berlin", 1), 0);
  ::tzset();
  ziptest::MakeFixture("dates", Archive());
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  ZEPUnicodeString* names = nullptr;
  int64_t* times = nullptr;
  int count = 0;
  ASSERT_EQ(z->BrowseZip(names, count, nullptr, nullptr, &times), S_OK);
  ASSERT_EQ(count, 9);
  // A second reader goes over the same bytes to get the raw DOS dates, without the object being
  // tested.
  ziptest::MemUnzip uz(kt7test::ReadFile(Archive()));
  ASSERT_EQ(uz.result(), S_OK);
  int i = 0;
  // The index moves together with the reader, so row i is compared with entry i. This holds
  // because the browse lists entries in archive order.
  for (int rc = unzGoToFirstFile_w(uz.handle()); rc == 0; rc = unzGoToNextFile_w(uz.handle()), ++i) {
    unz_file_info64 info;
    ASSERT_EQ(unzGetCurrentFileInfo_w(uz.handle(), &info, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    int64_t expected = 0;
    ASSERT_EQ(DosTimeToTime_t(info.tmu_date, &expected), S_OK);
    EXPECT_EQ(times[i], expected) << names[i].GetUTF8();
  }
  // Shows that the walk reached all nine entries and did not stop early on an error.
  EXPECT_EQ(i, 9);
  delete[] names;
  delete[] times;
}

TEST_F(ZipObject, BrowseOfAnEmptyArchiveLeavesArraysAlone) {
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, 0), S_OK);
  ASSERT_EQ(z->Close(0), S_OK);
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  ZEPUnicodeString* names = nullptr;
  // 77 is a mark that shows the call left the variable alone. It succeeds without setting the
  // count to 0, so callers must start it at 0 themselves.
  int count = 77;
  EXPECT_EQ(z->BrowseZip(names, count, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(names, nullptr);
}

TEST_F(ZipObject, CurrentInfoOfAnOpenEntry) {
  MakeArchive();
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("dir/b.txt"), 0, 0), S_OK);
  std::unique_ptr<fz_info_s> info(new fz_info_s);
  ASSERT_EQ(z->GetCurrentInfo(info.get()), S_OK);
  EXPECT_EQ(std::string(info->name), "dir/b.txt");
  EXPECT_EQ(info->uncompressed_size, 70000u);
  // The checksum is that of the unpacked content, so it can be worked out here from the source
  // string.
  EXPECT_EQ(info->crc, crc32(0, reinterpret_cast<const Bytef*>(kTree[1].second.data()), 70000));
  // One read takes the whole entry.
  std::string all(80000, '\0');
  ULONGLONG got = 0;
  ASSERT_EQ(z->ReadBufferInZip(&all[0], all.size(), &got), S_OK);
  EXPECT_EQ(got, 70000u);
  EXPECT_EQ(all.substr(0, 70000), kTree[1].second);
  EXPECT_EQ(z->CloseFileInZip(), S_OK);
}

TEST_F(ZipObject, CorruptEntryFailsAtCloseOfEntry) {
  ziptest::MakeFixture("crc", Archive());
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  std::string content;
  // A zip checksum covers the whole content, so the mismatch cannot be known before the last byte
  // has been unpacked.
  EXPECT_EQ(ReadEntry(z.get(), "bad.txt", &content), KT7_HR(0x8FFE007Au));
}

TEST_F(ZipObject, ArchiveInACallersMultiBuffer) {
  QVNSysMultiBuffer* buffer = nullptr;
  ASSERT_EQ(QVNSysCreateMultiBuffer(buffer, 4096, QVNSYS_MULTIBUFFER_GENERAL), S_OK);
  const std::string payload(20000, 'm');
  {
    // The scope destroys the object before the buffer is read, which shows that the archive lives
    // on in the caller's buffer.
    ZipPtr z = MakeZip();
    ASSERT_EQ(z->OpenZip(buffer, 1, 0), S_OK);
    ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("m.bin"), 9, 0), S_OK);
    ASSERT_EQ(z->AddBufferInZip(payload.data(), payload.size()), S_OK);
    ASSERT_EQ(z->CloseFileInZip(), S_OK);
    ASSERT_EQ(z->Close(0), S_OK);
  }
  ULONGLONG size = 0;
  // The finished archive is copied from offset 0 into an ordinary file, because unzip can check
  // only that.
  ASSERT_EQ(buffer->GetSize(&size), S_OK);
  std::string bytes(static_cast<size_t>(size), '\0');
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  ULONGLONG copied = 0;
  ASSERT_EQ(buffer->CopyFrom(at, &bytes[0], size, &copied), S_OK);
  kt7test::WriteFile(Archive(), bytes);
  std::string log;
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-tq", Archive()}, &log), 0) << log;
  {
    ZipPtr z = MakeZip();
    ASSERT_EQ(Impl(z)->OpenZip(buffer, 3), S_OK);
    std::string content;
    EXPECT_EQ(ReadEntry(z.get(), "m.bin", &content), S_OK);
    EXPECT_EQ(content, payload);
    // A made-up pointer that is never followed. It shows that the failing call sets the output to
    // null, so a caller is not left with an old value.
    ZEPILockBytes2* lb = reinterpret_cast<ZEPILockBytes2*>(1);
    // An entry of an archive in a buffer cannot be handed out this way, while one of an archive
    // opened by path can, as the last test shows.
    EXPECT_EQ(z->OpenFileInZip(ZEPUnicodeString("m.bin"), 0, 0, lb), E_FAIL);
    EXPECT_EQ(lb, nullptr);
  }
  // The test gives up its own reference last, after both objects that used the buffer are gone.
  buffer->Release();
}

// A close whose writes fail still releases the lock file and says so.
TEST_F(ZipObject, FailingCloseFinishesTheCleanUp) {
  const std::string lock = Archive() + ".lock";
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), QVNSYSZIP_MODE_LOCKED, 0), S_OK);
  // Level 0 keeps the data at its full size; packed, 60000 equal bytes would be far too small to
  // come near the limit below.
  ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("big.bin"), 0, 0), S_OK);
  std::string data(60000, 'x');
  ASSERT_EQ(z->AddBufferInZip(data.data(), data.size()), S_OK);
  ASSERT_EQ(z->CloseFileInZip(), S_OK);
  // The directory no longer fits under the file size limit.
  ::signal(SIGXFSZ, SIG_IGN);
  // With a 30-byte entry header and the 7-byte name the archive already reaches at least 60037
  // bytes, beyond 60010, so writing the directory fails. With the signal ignored the write returns
  // an error instead of ending the process.
  struct rlimit limit = {60010, 60010};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const HRESULT c = z->Close(0);
  EXPECT_TRUE(FAILED(c));
  EXPECT_FALSE(Exists(lock));
  // A failed close is still a close: the object counts as closed and cannot be closed a second
  // time to retry.
  EXPECT_EQ(Impl(z)->GetMode(), -1);
  // Nothing is held any more.
  ZipPtr other = MakeZip();
  // The archive has no complete directory, so this open may fail for that reason; only a lock
  // still held is ruled out.
  EXPECT_NE(other->OpenZip(QVNSysPath(Archive().c_str()), QVNSYSZIP_MODE_LOCKED, 0), STG_E_INUSE);
}

TEST_F(ZipObject, ReopeningWhileCopiesReadTheOldArchive) {
  MakeArchive();
  ziptest::MakeFixture("dirs", dir.file("other.zip"));
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), S_OK);
  ZEPILockBytes2* lb = nullptr;
  ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("a.txt"), 0, 0, lb), S_OK);
  // One for the object and one for the entry handed out, which reads the archive through a copy of
  // its own.
  EXPECT_EQ(Impl(z)->GetNbrCopies(), 2);
  // Opened again without a Close. The object leaves the old archive to the copy and starts afresh,
  // so its number of copies is back to 1.
  ASSERT_EQ(z->OpenZip(QVNSysPath(dir.file("other.zip").c_str()), 3, 0), S_OK);
  EXPECT_EQ(Impl(z)->GetNbrCopies(), 1);
  // The new archive's own table...
  EXPECT_EQ(Names(z.get()), (std::vector<std::string>{"top/", "top/sub/", "top/sub/f.txt"}));
  // ...and the old one still read by the copy.
  ASSERT_EQ(lb->Open(3, 0, 0, nullptr), S_OK);
  char text[16] = {};
  ULONG got = 0;
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  // Asks for 16 bytes where only 6 exist: a short read is a success, and got tells how much of the
  // text counts.
  EXPECT_EQ(lb->ReadAt(at, text, sizeof text, &got), S_OK);
  EXPECT_EQ(std::string(text, got), "alpha\n");
  // The copy is closed and released by its holder, separately from the object, which is still open
  // on the other archive.
  lb->Close(0);
  lb->Release();
}

}  // namespace
