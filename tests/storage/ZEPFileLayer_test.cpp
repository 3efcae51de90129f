/*
 * Runs the file layer against real files in temporary folders: opening with its locks, reading,
 * writing, renaming, deleting, rights and times. A handle is normally closed with the mode word it
 * was opened with, because FileClose works out from that word whether there is a lock to release.
 * Checks that need a second process, another user or a process limit run in a forked child, which
 * reports the failed step as its exit code. Failed reads are produced by a fault plan that is
 * installed just around the call under test.
 */
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KT7TestSupport.h"
#include "KT7WinFileInternal.h"
#include "ZEPFileLayer.h"

namespace {

// Widens byte by byte, which is right for ASCII paths only.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// FileOpen takes the same path twice, wide and narrow; this keeps the two in step.
HRESULT Open(const std::string& path, ZEPSTGM mode, DWORD create, HANDLE* h) {
  return FileOpen(W(path).c_str(), path.c_str(), mode, create, h);
}

// Runs body in a forked child and gives back its result. The child leaves through _exit, so it
// neither runs on into the rest of the test nor runs the exit handlers it inherited. A gtest
// failure recorded in the child would not reach the parent, hence the numbered return codes. Death
// by a signal gives 100 plus its number, for example 109 for signal 9.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The low word is the Win32 error. 0x21 (33) comes from an open whose lock is refused, 0x20 (32)
// from renaming a file that is held open.
const HRESULT kLockViolation = KT7_HR(0x80070021u);
const HRESULT kSharingViolation = KT7_HR(0x80070020u);

}  // namespace

TEST(FileOpen, ModeAndCreateWords) {
  // The low nibble of create selects opening an existing file (0) or making a new one (1).
  // STGM_CREATE turns the refusal of an existing file into a replacement, and is itself refused
  // without that nibble. 0x10 is a separate bit for an overlapped handle and can be combined with
  // the nibble.
  struct Case {
    const char* what;
    ZEPSTGM mode;
    DWORD create;
    bool exists;
    HRESULT expected;
  } cases[] = {
      {"read an existing file", STGM_READ, 0, true, S_OK},
      {"read a missing file", STGM_READ, 0, false, KT7_HR(0x80070002u)},
      {"write an existing file", STGM_READWRITE, 0, true, S_OK},
      {"write access 1", STGM_WRITE, 0, true, S_OK},
      {"access nibble 3 is refused", 3, 0, true, STG_E_INVALIDFUNCTION},
      {"create a new file", STGM_READWRITE, 1, false, S_OK},
      {"create nibble alone on an existing file", STGM_READWRITE, 1, true, KT7_HR(0x80070050u)},
      {"create with STGM_CREATE replaces", STGM_READWRITE | STGM_CREATE, 1, true, S_OK},
      {"STGM_CREATE without the create nibble", STGM_READWRITE | STGM_CREATE, 0, true, STG_E_INVALIDFUNCTION},
      {"nibble 0x20000 is refused", STGM_READ | 0x20000u, 0, true, STG_E_INVALIDFUNCTION},
      {"nibble 0x40000 is refused", STGM_READ | 0x40000u, 0, true, STG_E_INVALIDFUNCTION},
      {"direct nibble is fine", STGM_READ | ZEPSTGM_DIRECT, 0, true, S_OK},
      {"deny none read", STGM_READ | STGM_SHARE_DENY_NONE, 0, true, S_OK},
      {"deny none write without share-write", STGM_READWRITE | STGM_SHARE_DENY_NONE, 0, true, STG_E_INVALIDFUNCTION},
      {"deny none write with share-write", STGM_READWRITE | STGM_SHARE_DENY_NONE | ZEPSTGM_SHAREWRITE, 0, true, S_OK},
      {"overlapped handle", STGM_READWRITE, 0x10, true, S_OK},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that no file left by an earlier one can turn a missing file
    // into an existing one.
    kt7test::TempDir dir;
    std::string p = dir.file("f");
    if (c.exists) kt7test::WriteFile(p, "previous");
    // Starts as null, which differs from INVALID_HANDLE_VALUE, so the check after a failure proves
    // that FileOpen stored the invalid handle itself.
    HANDLE h = nullptr;
    HRESULT hr = Open(p, c.mode, c.create, &h);
    EXPECT_EQ(hr, c.expected) << c.what << std::hex << " got 0x" << hr;
    if (SUCCEEDED(hr)) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.what;
      if (c.mode & STGM_CREATE) {
        EXPECT_EQ(kt7test::ReadFile(p), "") << c.what << ": truncated";
      }
      EXPECT_EQ(FileClose(h, c.mode), S_OK) << c.what;
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
      if (c.expected == STG_E_INVALIDFUNCTION && !c.exists) {
        EXPECT_NE(access(p.c_str(), F_OK), 0);
      }
    }
  }
}

// A plain read open takes a lock that readers share; a write open needs the file to itself. The
// writer therefore fails while r1 and r2 are open and succeeds once both are closed.
TEST(FileOpen, TwoReadersAndAWriter) {
  kt7test::TempDir dir;
  std::string p = dir.file("f");
  kt7test::WriteFile(p, "data");
  HANDLE r1, r2, w;
  ASSERT_EQ(Open(p, STGM_READ, 0, &r1), S_OK);
  ASSERT_EQ(Open(p, STGM_READ, 0, &r2), S_OK);
  EXPECT_EQ(Open(p, STGM_READWRITE, 0, &w), kLockViolation);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  // Deny none takes no lock and opens next to them.
  HANDLE n;
  ASSERT_EQ(Open(p, STGM_READ | STGM_SHARE_DENY_NONE, 0, &n), S_OK);
  EXPECT_EQ(FileClose(n, STGM_READ | STGM_SHARE_DENY_NONE), S_OK);
  EXPECT_EQ(FileClose(r1, STGM_READ), S_OK);
  EXPECT_EQ(FileClose(r2, STGM_READ), S_OK);
  ASSERT_EQ(Open(p, STGM_READWRITE, 0, &w), S_OK);
  HANDLE r;
  EXPECT_EQ(Open(p, STGM_READ, 0, &r), kLockViolation) << "a reader next to a writer fails at once";
  EXPECT_EQ(FileClose(w, STGM_READWRITE), S_OK);
}

TEST(FileOpen, LocksHoldAcrossProcesses) {
  kt7test::TempDir dir;
  std::string p = dir.file("f");
  kt7test::WriteFile(p, "data");
  HANDLE w;
  ASSERT_EQ(Open(p, STGM_READWRITE, 0, &w), S_OK);
  int rc = InChild([&] {
    HANDLE h;
    HRESULT hr = Open(p, STGM_READ, 0, &h);
    if (hr != kLockViolation) return 1;
    if (Open(p, STGM_READWRITE, 0, &h) != kLockViolation) return 2;
    // Any failure will do here; what counts is that the content survives, which the parent checks
    // afterwards.
    if (Open(p, STGM_READWRITE | STGM_CREATE, 1, &h) == S_OK) return 3;
    if (FileRename(W(p).c_str(), W(p + ".moved").c_str()) != kSharingViolation) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kt7test::ReadFile(p), "data") << "the replacing open wiped nothing";
  EXPECT_EQ(FileClose(w, STGM_READWRITE), S_OK);

  HANDLE r;
  ASSERT_EQ(Open(p, STGM_READ, 0, &r), S_OK);
  rc = InChild([&] {
    HANDLE h;
    if (Open(p, STGM_READ, 0, &h) != S_OK) return 1;  // two readers in two processes
    // The child gives up its own read handle first, so that the refused write open below is due to
    // the reader in the parent.
    if (FileClose(h, STGM_READ) != S_OK) return 2;
    if (Open(p, STGM_READWRITE, 0, &h) != kLockViolation) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  FileClose(r, STGM_READ);
}

// The old content may be dropped only once the lock is held. Truncating as part of the open would
// empty the file even though the call then fails.
TEST(FileOpen, ReplacingOpenKeepsAHeldFile) {
  kt7test::TempDir dir;
  std::string p = dir.file("f");
  kt7test::WriteFile(p, "precious");
  HANDLE r;
  ASSERT_EQ(Open(p, STGM_READ, 0, &r), S_OK);
  HANDLE w;
  EXPECT_TRUE(FAILED(Open(p, STGM_READWRITE | STGM_CREATE, 1, &w)));
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  EXPECT_EQ(kt7test::ReadFile(p), "precious");
  FileClose(r, STGM_READ);
}

// FileDelete fails on a file that is held open, which makes it a probe for a leaked handle.
TEST(FileOpen, RefusedLockClosesTheHandle) {
  kt7test::TempDir dir;
  std::string p = dir.file("f");
  kt7test::WriteFile(p, "data");
  HANDLE w;
  ASSERT_EQ(Open(p, STGM_READWRITE, 0, &w), S_OK);
  HANDLE second = nullptr;
  EXPECT_EQ(Open(p, STGM_READWRITE, 0, &second), kLockViolation);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileClose(w, STGM_READWRITE), S_OK);
  // No handle of the refused open is left: the file is free to go.
  EXPECT_EQ(FileDelete(W(p).c_str()), S_OK);
}

// The unlock error is reported, but the handle is closed all the same, so a caller must not close
// it again after a failure. 0x9E (158) is the Win32 error for a range that is not locked.
TEST(FileClose, ClosesEvenWhenTheUnlockFails) {
  kt7test::TempDir dir;
  std::string p = dir.file("f");
  kt7test::WriteFile(p, "data");
  EXPECT_EQ(FileClose(INVALID_HANDLE_VALUE, STGM_READ), STG_E_INVALIDHANDLE);
  HANDLE h;
  ASSERT_EQ(Open(p, STGM_READ | STGM_SHARE_DENY_NONE, 0, &h), S_OK);
  // Closed with a mode that expects a lock the handle never took.
  EXPECT_EQ(FileClose(h, STGM_READ), KT7_HR(0x8007009Eu));
  EXPECT_FALSE(CloseHandle(h)) << "the handle must be gone";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FileDelete(W(p).c_str()), S_OK);
}

// POSIX lets a directory be opened for reading, so the layer has to refuse it itself. A missing
// folder gives path not found (3), unlike the file not found (2) of a missing file.
TEST(FileOpen, DirectoryAndMissingFolders) {
  kt7test::TempDir dir;
  HANDLE h;
  EXPECT_EQ(Open(dir.path(), STGM_READ, 0, &h), E_ACCESSDENIED);
  EXPECT_EQ(Open(dir.path(), STGM_READWRITE, 0, &h), E_ACCESSDENIED);
  EXPECT_EQ(Open(dir.file("none/f"), STGM_READWRITE, 1, &h), KT7_HR(0x80070003u));
  EXPECT_EQ(FileOpen(nullptr, nullptr, STGM_READ, 0, &h), STG_E_INVALIDPARAMETER);
}

TEST(FileOpen, AccessDeniedForAnotherUser) {
  kt7test::TempDir dir;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // Others may pass through the folder but not create or delete in it, so the refusals below come
  // from the file's 0600 and from the folder's missing write permission.
  chmod(dir.path().c_str(), 0755);
  std::string p = dir.file("secret");
  kt7test::WriteFile(p, "root only");
  chmod(p.c_str(), 0600);
  int rc = InChild([&] {
    // The order matters: after setuid the process may no longer change its groups. It happens in
    // the child because it cannot be undone, and the parent stays root.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 10;
    HANDLE h;
    if (Open(p, STGM_READ, 0, &h) != E_ACCESSDENIED) return 1;
    if (Open(p, STGM_READWRITE, 0, &h) != E_ACCESSDENIED) return 2;
    if (Open(dir.file("new"), STGM_READWRITE, 1, &h) != E_ACCESSDENIED) return 3;  // folder not writable
    // Deleting depends on the folder's permissions. FileDelete reports a plain E_FAIL, not the
    // access error the other calls give.
    if (FileDelete(W(p).c_str()) != E_FAIL) return 4;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (FileGetRights(W(p).c_str(), &sd) != S_OK) return 5;  // reading rights needs no access to the content
    if (FileSetRights(W(p).c_str(), sd) != E_ACCESSDENIED) return 6;
    free(sd);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(FileRead, ReadsWritesAndSeeks) {
  kt7test::TempDir dir;
  std::string p = dir.file("f");
  HANDLE h;
  ASSERT_EQ(Open(p, STGM_READWRITE, 1, &h), S_OK);
  EXPECT_EQ(FileWrite(h, "0123456789", 10), 10);
  // The position moves from 2 to 6 with the read of four bytes, then one further to 7; one before
  // the end of ten bytes is 9. A negative target or an unknown origin gives -1.
  EXPECT_EQ(FileSeek(h, FILE_BEGIN, 2), 2);
  char buf[32] = {};
  EXPECT_EQ(FileRead(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "2345");
  EXPECT_EQ(FileSeek(h, FILE_CURRENT, 1), 7);
  EXPECT_EQ(FileSeek(h, FILE_END, -1), 9);
  EXPECT_EQ(FileSeek(h, FILE_BEGIN, -5), -1);
  EXPECT_EQ(FileSeek(h, 7, 0), -1);
  EXPECT_EQ(FileSeek(h, FILE_BEGIN, 0), 0);
  EXPECT_EQ(FileRead(h, buf, sizeof buf), 10) << "a short read at the end is no error";
  EXPECT_EQ(FileRead(h, buf, sizeof buf), 0);
  EXPECT_EQ(FileResize(h, 4), S_OK);
  EXPECT_EQ(FileResize(h, 100000), S_OK);
  LARGE_INTEGER size;
  GetFileSizeEx(h, &size);
  EXPECT_EQ(size.QuadPart, 100000);
  EXPECT_EQ(FileFlush(h), S_OK);
  EXPECT_EQ(FileClose(h, STGM_READWRITE), S_OK);
  ASSERT_EQ(Open(p, STGM_READ, 0, &h), S_OK);
  // A handle opened for reading refuses every change, but each call reports it in its own way: a
  // seek error, -1 or access denied.
  EXPECT_EQ(FileResize(h, 2), STG_E_SEEKERROR);
  EXPECT_EQ(FileWrite(h, "x", 1), -1);
  EXPECT_EQ(FileFlush(h), E_ACCESSDENIED);
  EXPECT_EQ(FileClose(h, STGM_READ), S_OK);
  EXPECT_EQ(FileRead(INVALID_HANDLE_VALUE, buf, 1), -1);
}

// When a read fails with ERROR_NO_SYSTEM_RESOURCES, FileRead tries again in pieces of 65536 bytes;
// other errors end it with -1. For 200000 bytes that is three pieces (196608) and a rest of 3392.
// A piece that comes back short ends the loop: with a file of 100000 bytes the second one yields
// 34464. The log holds the requested sizes, the failed first read included.
TEST(FileRead, PieceFallbackAfterNoSystemResources) {
  kt7test::TempDir dir;
  std::string p = dir.file("f");
  std::string content(200000, '\0');
  // i * 7 alone repeats every 256 bytes, so pieces of 65536 would look alike. The slower i / 251
  // makes them differ, and a piece put in the wrong place is noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = (char)(i * 7 + i / 251);
  kt7test::WriteFile(p, content);
  struct Case {
    const char* what;
    size_t fileSize;
    DWORD count;
    DWORD firstError;
    LONG expected;
    std::vector<DWORD> reads;
  } cases[] = {
      {"three pieces and the rest",
       200000,
       200000,
       ERROR_NO_SYSTEM_RESOURCES,
       200000,
       {200000, 65536, 65536, 65536, 3392}},
      {"a count below one piece is read at once", 200000, 1000, ERROR_NO_SYSTEM_RESOURCES, 1000, {1000, 1000}},
      {"a short rest is the end of the file",
       199000,
       200000,
       ERROR_NO_SYSTEM_RESOURCES,
       199000,
       {200000, 65536, 65536, 65536, 3392}},
      {"a short piece is the end of the file",
       100000,
       200000,
       ERROR_NO_SYSTEM_RESOURCES,
       100000,
       {200000, 65536, 65536}},
      {"another failure gives -1", 200000, 200000, ERROR_ACCESS_DENIED, -1, {200000}},
      {"no failure", 200000, 200000, 0, 200000, {200000}},
  };
  for (const auto& c : cases) {
    kt7test::WriteFile(p, content.substr(0, c.fileSize));
    HANDLE h;
    ASSERT_EQ(Open(p, STGM_READ, 0, &h), S_OK);
    std::vector<DWORD> log;
    KT7FileFaultPlan plan;
    plan.readError = c.firstError;
    // Only the first read fails; the ones after it reach the file.
    plan.readFailures = c.firstError ? 1 : 0;
    plan.readLog = &log;
    std::vector<char> buf(c.count);
    KT7SetFileFaultPlan(&plan);
    LONG got = FileRead(h, buf.data(), c.count);
    // Taken out at once, since the plan and its log are locals of this round and later reads must
    // not be affected.
    KT7SetFileFaultPlan(nullptr);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(log, c.reads) << c.what;
    if (got > 0) {
      EXPECT_EQ(std::string(buf.data(), (size_t)got), content.substr(0, (size_t)got)) << c.what;
    }
    FileClose(h, STGM_READ);
  }
}

TEST(FileReadEx, PositionalIo) {
  kt7test::TempDir dir;
  std::string p = dir.file("f");
  // The same results are expected from an overlapped handle (0x11) and a plain one (0x01).
  for (DWORD create : {0x11u, 0x01u}) {
    // The create nibble refuses an existing file, so the one from the previous round has to go. In
    // the first round there is nothing to remove and the failure is ignored.
    unlink(p.c_str());
    HANDLE h;
    ASSERT_EQ(Open(p, STGM_READWRITE, create, &h), S_OK);
    // Six bytes at offset 10 make the file 16 bytes long. Offset 11 therefore reads "bcde", and
    // from 12 only four bytes are left.
    EXPECT_EQ(FileWriteEx(h, "abcdef", 6, 10), 6);
    char buf[16] = {};
    EXPECT_EQ(FileReadEx(h, buf, 4, 11), 4);
    EXPECT_EQ(std::string(buf, 4), "bcde");
    EXPECT_EQ(FileReadEx(h, buf, 16, 12), 4) << "short at the end";
    EXPECT_EQ(FileReadEx(h, buf, 16, 1000), 0) << "past the end";
    EXPECT_EQ(FileReadEx(h, buf, 0, 0), 0);
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    EXPECT_EQ(size.QuadPart, 16);
    EXPECT_EQ(FileClose(h, STGM_READWRITE), S_OK);
  }
  EXPECT_EQ(FileReadEx(INVALID_HANDLE_VALUE, nullptr, 1, 0), -1);
  EXPECT_EQ(FileWriteEx(INVALID_HANDLE_VALUE, "x", 1, 0), -1);
}

TEST(FileWrite, FailuresGiveMinusOne) {
  HANDLE h;
  // On Linux this device opens normally but fails each write with "no space left".
  ASSERT_EQ(FileOpen(u"/dev/full", "/dev/full", STGM_READWRITE, 0, &h), S_OK);
  EXPECT_EQ(FileWrite(h, "abc", 3), -1);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(FileWriteEx(h, "abc", 3, 0), -1);
  EXPECT_EQ(FileClose(h, STGM_READWRITE), S_OK);

  kt7test::TempDir dir;
  std::string p = dir.file("big");
  int rc = InChild([&] {
    // By default this signal ends a process that writes past its size limit. Ignored, it lets the
    // write fail with an error that can be checked.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    HANDLE f;
    if (Open(p, STGM_READWRITE, 1, &f) != S_OK) return 11;
    std::string data(8192, 'x');
    // Fills the file exactly to the limit, so that a single further byte is already too much.
    if (FileWrite(f, data.data(), 4096) != 4096) return 12;
    if (FileWrite(f, data.data(), 1) != -1) return 13;
    if (GetLastError() != ERROR_FILE_TOO_LARGE) return 14;
    if (FileWriteEx(f, data.data(), 10, 5000) != -1) return 15;
    if (FileResize(f, 100000) != STG_E_SEEKERROR) return 16;
    return FileClose(f, STGM_READWRITE) == S_OK ? 0 : 17;
  });
  EXPECT_EQ(rc, 0);
}

// POSIX rename would move an open file and replace an existing target; FileRename must do neither.
// FileDelete likewise refuses an open file, with the reason left in GetLastError.
TEST(FileRename, OpenFilesStayWhereTheyAre) {
  kt7test::TempDir dir;
  std::string p = dir.file("a"), q = dir.file("b");
  kt7test::WriteFile(p, "x");
  HANDLE h;
  ASSERT_EQ(Open(p, STGM_READ, 0, &h), S_OK);
  EXPECT_EQ(FileRename(W(p).c_str(), W(q).c_str()), kSharingViolation);
  EXPECT_EQ(FileDelete(W(p).c_str()), E_FAIL);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(FileClose(h, STGM_READ), S_OK);
  EXPECT_EQ(FileRename(W(p).c_str(), W(q).c_str()), S_OK);
  kt7test::WriteFile(p, "y");
  EXPECT_EQ(FileRename(W(p).c_str(), W(q).c_str()), KT7_HR(0x800700B7u)) << "never replaces";
  EXPECT_EQ(kt7test::ReadFile(q), "x");
  // The target exists as well, yet it is the missing source that gets reported.
  EXPECT_EQ(FileRename(W(dir.file("none")).c_str(), W(q).c_str()), KT7_HR(0x80070002u));
  EXPECT_EQ(FileDelete(W(q).c_str()), S_OK);
  EXPECT_EQ(FileDelete(W(q).c_str()), E_FAIL);
}

TEST(FileOpen, DeleteOnRelease) {
  kt7test::TempDir dir;
  std::string p = dir.file("tmp");
  HANDLE h;
  ASSERT_EQ(Open(p, STGM_READWRITE | STGM_DELETEONRELEASE, 1, &h), S_OK);
  EXPECT_EQ(FileWrite(h, "abc", 3), 3);
  // The file keeps its name while it is open and goes away with FileClose.
  EXPECT_EQ(access(p.c_str(), F_OK), 0);
  EXPECT_EQ(FileClose(h, STGM_READWRITE | STGM_DELETEONRELEASE), S_OK);
  EXPECT_NE(access(p.c_str(), F_OK), 0);
}

TEST(FileRights, RoundTrip) {
  kt7test::TempDir dir;
  std::string src = dir.file("src"), dst = dir.file("dst");
  kt7test::WriteFile(src, "s");
  kt7test::WriteFile(dst, "d");
  chmod(src.c_str(), 0640);
  chmod(dst.c_str(), 0600);
  // A value that is not null, to show that a failed FileGetRights clears the pointer.
  PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
  EXPECT_EQ(FileGetRights(W(dir.file("none")).c_str(), &sd), KT7_HR(0x80070002u));
  EXPECT_EQ(sd, nullptr);
  EXPECT_EQ(FileSetRight(W(src).c_str(), W(dst).c_str()), S_OK);
  struct stat st;
  stat(dst.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Differs from the 0640 copied above, so the second way, through a descriptor, cannot pass on
  // what the first one left behind.
  chmod(src.c_str(), 0604);
  ASSERT_EQ(FileGetRights(W(src).c_str(), &sd), S_OK);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(FileSetRights(W(dst).c_str(), sd), S_OK);
  // The descriptor belongs to the caller and is released with free.
  free(sd);
  stat(dst.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(FileSetRight(W(dir.file("none")).c_str(), W(dst).c_str()), KT7_HR(0x80070002u));
}

TEST(FileSetTimes, CopiesAccessAndWriteTimes) {
  kt7test::TempDir dir;
  HANDLE a, b;
  ASSERT_EQ(Open(dir.file("a"), STGM_READWRITE, 1, &a), S_OK);
  ASSERT_EQ(Open(dir.file("b"), STGM_READWRITE, 1, &b), S_OK);
  // All four words differ, so swapped times or swapped halves would be noticed.
  FILETIME access{0x11112220u, 0x01C00000u}, write{0x33334440u, 0x01C10000u};
  ASSERT_TRUE(SetFileTime(a, nullptr, &access, &write));
  // The source comes first and the target second; an invalid handle in either place gives E_FAIL.
  EXPECT_EQ(FileSetTimes(a, b), S_OK);
  FILETIME c, at, wt;
  ASSERT_TRUE(GetFileTime(b, &c, &at, &wt));
  EXPECT_EQ(at.dwLowDateTime, access.dwLowDateTime);
  EXPECT_EQ(at.dwHighDateTime, access.dwHighDateTime);
  EXPECT_EQ(wt.dwLowDateTime, write.dwLowDateTime);
  EXPECT_EQ(wt.dwHighDateTime, write.dwHighDateTime);
  EXPECT_EQ(FileSetTimes(INVALID_HANDLE_VALUE, b), E_FAIL);
  EXPECT_EQ(FileSetTimes(a, INVALID_HANDLE_VALUE), E_FAIL);
  FileClose(a, STGM_READWRITE);
  FileClose(b, STGM_READWRITE);
}
