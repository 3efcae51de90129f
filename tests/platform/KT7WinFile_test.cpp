/*
 * Exercises a Win32-style file interface on real files: opening and sharing, byte-range locks,
 * moving and deleting, transfers, mappings, security blocks and temporary names. Small helpers
 * widen paths, fill in the usual arguments and split offsets, so that a test shows only what it
 * varies. A call that must fail is commonly followed at once by GetLastError, because a later call
 * may replace the code. Where a rule must also hold between processes, InChild repeats the attempt
 * in a forked child and brings the result back as an exit status, with 0 for success.
 */
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "KT7TestSupport.h"
#include "KT7WinFile.h"
#include "KT7WinFileInternal.h"

namespace {

// Turns each char into one UTF-16 unit, which is correct for ASCII only, so test paths have to
// stay within it.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Without flags the file is opened with FILE_ATTRIBUTE_NORMAL; flags that are given replace that
// value, they are not added to it.
HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(W(path).c_str(), access, share, nullptr, disposition, flags ? flags : FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Splits a 64-bit offset into its halves: 0x7FFFFFFFFFFFFFF0 becomes Offset 0xFFFFFFF0 and
// OffsetHigh 0x7FFFFFFF. The other fields, the event among them, are zero.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = (DWORD)offset;
  ov.OffsetHigh = (DWORD)(offset >> 32);
  return ov;
}

// Fails at once on a conflict. A waiting lock would hang these tests, as the same thread holds the
// lock that stands in the way.
BOOL Lock(HANDLE h, uint64_t offset, DWORD length, bool exclusive) {
  OVERLAPPED ov = At(offset);
  return LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0), 0, length, 0, &ov);
}

BOOL Unlock(HANDLE h, uint64_t offset, DWORD length) {
  OVERLAPPED ov = At(offset);
  return UnlockFileEx(h, 0, length, 0, &ov);
}

// Runs `body` in a forked child and returns its exit status.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, so the child neither
  // repeats buffered output nor cleans up what the parent still uses.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal gives 100 plus its number, such as 109 for SIGKILL, well away from the small
  // codes the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

const DWORD RW = GENERIC_READ | GENERIC_WRITE;

}  // namespace

TEST(WinFile, ByteRangeLocksConflictBetweenHandlesOfOneProcess) {
  kt7test::TempDir dir;
  std::string p = dir.file("a");
  kt7test::WriteFile(p, "0123456789");
  HANDLE a = Open(p, RW, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  HANDLE b = Open(p, RW, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Lock(a, 0, 8, true));
  // Even a shared lock is refused while another handle holds the range exclusively.
  EXPECT_FALSE(Lock(b, 0, 8, false));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  // Bytes 4..11 against the held 0..7: an overlap in 4..7 is enough.
  EXPECT_FALSE(Lock(b, 4, 8, true));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  // Bytes 8..15 of a file that has only 10: a lock may reach past the end of the file.
  EXPECT_TRUE(Lock(b, 8, 8, true)) << "an adjacent range is free";
  // An exclusive lock overlapping the handle's own lock is refused too.
  EXPECT_FALSE(Lock(a, 2, 2, true));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  ASSERT_TRUE(Unlock(a, 0, 8));
  // The first call removed the only lock on this range, so the repeated one finds nothing to
  // remove.
  EXPECT_FALSE(Unlock(a, 0, 8));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_TRUE(Lock(b, 0, 8, false));
  EXPECT_TRUE(Lock(a, 0, 8, false)) << "shared locks go together";
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
}

TEST(WinFile, SharedLockInsideOwnExclusiveSurvivesItsRemoval) {
  kt7test::TempDir dir;
  std::string p = dir.file("a");
  kt7test::WriteFile(p, "0123456789");
  HANDLE a = Open(p, RW, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  HANDLE b = Open(p, RW, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_TRUE(Lock(a, 0, 8, true));
  ASSERT_TRUE(Lock(a, 0, 8, false)) << "a handle may share-lock inside its own exclusive lock";
  ASSERT_TRUE(Unlock(a, 0, 8));  // one of the two goes
  ASSERT_TRUE(Unlock(a, 0, 8));  // then the other
  // An exclusive lock by the other handle succeeds only if both locks of `a` are really gone.
  EXPECT_TRUE(Lock(b, 0, 8, true));
  ASSERT_TRUE(Unlock(b, 0, 8));

  ASSERT_TRUE(Lock(a, 0, 8, true));
  ASSERT_TRUE(Lock(a, 2, 2, false));
  // Removing the exclusive lock leaves the shared one on bytes 2..3.
  OVERLAPPED ov = At(0);
  ASSERT_TRUE(UnlockFileEx(a, 0, 8, 0, &ov));
  // Bytes 0..1 were covered by the exclusive lock alone and are free now. Bytes 2..3 still carry
  // the shared lock, which refuses an exclusive one and admits another shared one.
  EXPECT_TRUE(Lock(b, 0, 2, true));
  EXPECT_FALSE(Lock(b, 2, 2, true));
  EXPECT_TRUE(Lock(b, 2, 2, false));
  CloseHandle(a);
  CloseHandle(b);
}

TEST(WinFile, LocksConflictAcrossProcesses) {
  kt7test::TempDir dir;
  std::string p = dir.file("a");
  kt7test::WriteFile(p, "content");
  HANDLE a = Open(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_TRUE(Lock(a, 0, 8, false));
  // The child opens the file anew instead of using the inherited handle, so the conflict is
  // between two separate opens. Each return code names the step that went wrong.
  int rc = InChild([&] {
    HANDLE b = Open(p, RW, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (b == INVALID_HANDLE_VALUE) return 10;
    if (Lock(b, 0, 8, true)) return 11;
    if (GetLastError() != ERROR_LOCK_VIOLATION) return 12;
    if (!Lock(b, 0, 8, false)) return 13;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  CloseHandle(a);
}

TEST(WinFile, LockRangeEndsBelowTheMarks) {
  kt7test::TempDir dir;
  std::string p = dir.file("a");
  kt7test::WriteFile(p, "x");
  HANDLE a = Open(p, RW, 0, OPEN_EXISTING);
  // This is 16 below 2^63, so a one-byte range still fits a signed 64-bit offset, and yet it must
  // be refused.
  OVERLAPPED ov = At(0x7FFFFFFFFFFFFFF0ull);
  EXPECT_FALSE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Without an OVERLAPPED there is no offset to lock at; the call has to fail, not crash.
  EXPECT_FALSE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, nullptr));
  CloseHandle(a);
}

TEST(WinFile, DirectoryCannotBeOpenedAsFile) {
  kt7test::TempDir dir;
  // The cast gives both elements one type, which a loop over a braced list needs. Reading alone is
  // refused for a directory as well as writing.
  for (DWORD access : {(DWORD)GENERIC_READ, RW}) {
    EXPECT_EQ(Open(dir.path(), access, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
}

TEST(WinFile, DispositionsAndErrors) {
  kt7test::TempDir dir;
  std::string p = dir.file("new");
  HANDLE h = Open(p, RW, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022, for example, the new file must have mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(Open(p, RW, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // A missing file in an existing folder and a missing folder on the way give different codes;
  // callers can tell the two apart.
  EXPECT_EQ(Open(dir.file("missing"), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(dir.file("no/such"), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  h = Open(p, RW, 0, OPEN_ALWAYS);
  // The open succeeded; here the code only says that the file was there before, so it must not be
  // taken for a failure.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  // Backslashes separate too.
  std::u16string back = W(dir.path()) + u"\\new";
  h = CreateFileW(back.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST(WinFile, CreateAlwaysKeepsAFileThatAnotherHandleDeniesWriting) {
  kt7test::TempDir dir;
  std::string p = dir.file("a");
  kt7test::WriteFile(p, "precious");
  HANDLE a = Open(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS empties the file, so the sharing check has to come before the truncation. In the
  // other order the call would still fail, but the content would be lost.
  EXPECT_EQ(Open(p, RW, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Open(p, RW, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  // The holder is in the parent process here, so the denial must be visible beyond the process
  // that opened the file.
  int rc = InChild([&] { return Open(p, RW, 0, CREATE_ALWAYS) == INVALID_HANDLE_VALUE ? 0 : 1; });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kt7test::ReadFile(p), "precious");
  CloseHandle(a);
  // A holder that shares writing lets the file be replaced.
  a = Open(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  HANDLE b = Open(p, RW, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The file is already empty after the open, before anything is written through `b`.
  EXPECT_EQ(kt7test::ReadFile(p), "");
  CloseHandle(a);
  CloseHandle(b);
}

TEST(WinFile, OpenFilesCannotBeRenamedOrDeleted) {
  kt7test::TempDir dir;
  std::string p = dir.file("a"), q = dir.file("b");
  kt7test::WriteFile(p, "x");
  // The handle's own access must make no difference: not sharing deletion is what blocks the move
  // and the delete.
  for (DWORD access : {(DWORD)GENERIC_READ, (DWORD)GENERIC_WRITE, RW}) {
    HANDLE h = Open(p, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MoveFileW(W(p).c_str(), W(q).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileW(W(p).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // 1 means that the child deleted the file, 2 that it was refused with another code.
    int rc =
        InChild([&] { return DeleteFileW(W(p).c_str()) ? 1 : (GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 2); });
    EXPECT_EQ(rc, 0);
    CloseHandle(h);
  }
  // A handle that shares deletion does not stand in the way.
  HANDLE h = Open(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  // The handle stays open across the rename, and the file is then deleted under its new name.
  EXPECT_TRUE(MoveFileW(W(p).c_str(), W(q).c_str()));
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileW(W(q).c_str()));
  EXPECT_FALSE(DeleteFileW(W(q).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A folder is refused as such; it is not reported as a missing file.
  EXPECT_FALSE(DeleteFileW(W(dir.path()).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(WinFile, MoveNeverReplaces) {
  kt7test::TempDir dir;
  std::string p = dir.file("a"), q = dir.file("b");
  kt7test::WriteFile(p, "one");
  kt7test::WriteFile(q, "two");
  EXPECT_FALSE(MoveFileW(W(p).c_str(), W(q).c_str()));
  // A taken target name has its own code, distinct from the sharing violation of a file in use.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(kt7test::ReadFile(q), "two");
  EXPECT_TRUE(DeleteFileW(W(q).c_str()));
  EXPECT_TRUE(MoveFileW(W(p).c_str(), W(q).c_str()));
  EXPECT_EQ(kt7test::ReadFile(q), "one");
}

TEST(WinFile, MoveAcrossFileSystemsCopies) {
  kt7test::TempDir dir;
  struct stat a, b;
  // The two places must be on different devices, because only then can a plain rename not do the
  // move and the content has to be copied.
  if (stat(dir.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev ||
      access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system at hand";
  std::string p = dir.file("a");
  // The process id keeps test runs at the same time from meeting in this shared folder.
  std::string q = "/dev/shm/kt7move." + std::to_string(getpid());
  kt7test::WriteFile(p, std::string(3 << 20, 'z'));
  // An explicit mode, so that the check below shows the copy took it over and not a default.
  chmod(p.c_str(), 0640);
  ASSERT_TRUE(MoveFileW(W(p).c_str(), W(q).c_str())) << GetLastError();
  struct stat st;
  EXPECT_NE(stat(p.c_str(), &st), 0);
  ASSERT_EQ(stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 3 << 20);
  // The target lies outside the temporary folder and has to be removed here.
  unlink(q.c_str());
}

TEST(WinFile, DeleteOnCloseRemovesTheFile) {
  kt7test::TempDir dir;
  std::string p = dir.file("t");
  HANDLE h = Open(p, RW, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  struct stat st;
  // The file keeps its name until the handle is closed; only then does it vanish.
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_NE(stat(p.c_str(), &st), 0);
  // Not when another handle has the file open.
  kt7test::WriteFile(p, "x");
  HANDLE other = Open(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  // The open is refused, and a refused open must not carry out the deletion it asked for, as the
  // stat at the end confirms.
  EXPECT_EQ(Open(p, RW, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(other);
  EXPECT_EQ(stat(p.c_str(), &st), 0);
}

TEST(WinFile, ReadWriteSeekAndSize) {
  kt7test::TempDir dir;
  std::string p = dir.file("a");
  HANDLE h = Open(p, RW, 0, CREATE_NEW);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  LARGE_INTEGER d, pos, size;
  d.QuadPart = 6;
  ASSERT_TRUE(SetFilePointerEx(h, d, &pos, FILE_BEGIN));
  char buf[16] = {};
  // Five bytes are left from offset 6, so a request for 16 succeeds with a short count.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file is a successful read of 0 bytes";
  d.QuadPart = -1;
  // A target before the start is refused; the next seek counts from the end, so it does not depend
  // on the position.
  EXPECT_FALSE(SetFilePointerEx(h, d, &pos, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // From the end of 11 bytes, -6 leads to 5, and SetEndOfFile cuts the file there, leaving
  // "hello".
  d.QuadPart = -6;
  ASSERT_TRUE(SetFilePointerEx(h, d, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 5);
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 5);
  // Starts at 7 so that the 0 below can only come from the call.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 5u);
  EXPECT_EQ(high, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.nFileSizeLow, 5u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  CloseHandle(h);

  h = Open(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Flushing and cutting need write access, just as writing does, although a flush changes no
  // content.
  EXPECT_FALSE(FlushFileBuffers(h));
  EXPECT_FALSE(SetEndOfFile(h));
  CloseHandle(h);
  // A second close of the same handle must be reported as an invalid handle.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WinFile, OverlappedIoAtOffsets) {
  kt7test::TempDir dir;
  std::string p = dir.file("a");
  HANDLE h = Open(p, RW, 0, CREATE_NEW, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr)) << "an overlapped handle needs an offset";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Four bytes at offset 4 make a file of 8 bytes whose first four were never written.
  OVERLAPPED ov = At(4);
  ASSERT_TRUE(WriteFile(h, "abcd", 4, &n, &ov));
  EXPECT_EQ(n, 4u);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buf[8] = {};
  // From offset 2 there are 6 bytes up to the end: two unwritten ones and then "abcd", which
  // therefore starts at index 2 of the buffer.
  ov = At(2);
  ov.hEvent = ev;
  ASSERT_TRUE(ReadFile(h, buf, 8, &n, &ov));
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::string(buf + 2, 4), "abcd");
  // The transfer is complete when ReadFile returns, and its event has to be signalled by then.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  DWORD t = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &t, TRUE));
  EXPECT_EQ(t, 6u);
  ov = At(100);
  // With an offset, reading past the end is a failure, unlike the read without one above, which
  // succeeds with 0 bytes.
  EXPECT_FALSE(ReadFile(h, buf, 8, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  // The outcome is kept with the OVERLAPPED: asking later gives the same error, and the count
  // drops from the earlier 6 to 0.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &t, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_EQ(t, 0u);
  CloseHandle(ev);
  CloseHandle(h);
}

TEST(WinFile, EventsWaitAndTimeOut) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 10), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "auto-reset";
  // A named event is another event (named events: KT7WinEventLog_test).
  HANDLE named = CreateEventW(nullptr, TRUE, FALSE, u"Named");
  ASSERT_NE(named, nullptr);
  EXPECT_NE(named, ev);
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(named));
  EXPECT_TRUE(CloseHandle(ev));
  // Waiting on a closed handle fails; a timeout would look like an event that is merely not
  // signalled yet.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
}

TEST(WinFile, WriteFailuresReachTheCaller) {
  // This Linux device accepts being opened but answers every write with "no space left".
  HANDLE h = Open("/dev/full", RW, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 1;
  EXPECT_FALSE(WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
  kt7test::TempDir dir;
  std::string p = dir.file("big");
  int rc = InChild([&] {
    // Going over the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error code instead.
    signal(SIGXFSZ, SIG_IGN);
    // Set in the child only: the hard limit drops too, so an ordinary process could not raise it
    // again, and it would apply to every file the test program writes.
    struct rlimit rl = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    HANDLE f = Open(p, RW, 0, CREATE_NEW);
    if (f == INVALID_HANDLE_VALUE) return 11;
    std::string data(4096, 'x');
    DWORD w = 0;
    if (WriteFile(f, data.data(), (DWORD)data.size(), &w, nullptr)) return 12;
    if (GetLastError() != ERROR_FILE_TOO_LARGE) return 13;
    // Of 4096 bytes, 1000 fit under the limit. The call fails, but the count still tells how much
    // reached the file.
    if (w != 1000) return 14;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(WinFile, InjectedReadFailure) {
  kt7test::TempDir dir;
  std::string p = dir.file("a");
  kt7test::WriteFile(p, "abc");
  HANDLE h = Open(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  std::vector<DWORD> log;
  KT7FileFaultPlan plan;
  // Makes one read fail with this code; the next goes through to the file.
  plan.readError = ERROR_NO_SYSTEM_RESOURCES;
  plan.readFailures = 1;
  plan.readLog = &log;
  KT7SetFileFaultPlan(&plan);
  char buf[4];
  DWORD n;
  EXPECT_FALSE(ReadFile(h, buf, 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
  // The plan and its log are local variables, so the plan is withdrawn before they go out of
  // scope.
  KT7SetFileFaultPlan(nullptr);
  // Both attempts are logged with the size asked for, the failed one included.
  EXPECT_EQ(log, (std::vector<DWORD>{3, 3}));
  CloseHandle(h);
}

TEST(WinFile, TimesRoundTrip) {
  kt7test::TempDir dir;
  std::string p = dir.file("a");
  HANDLE h = Open(p, RW, 0, CREATE_NEW);
  // Two different values with non-zero low digits, so that swapped fields or a coarser time unit
  // would show.
  FILETIME access{0x12345670u, 0x01D00000u}, write{0x7654321u, 0x01D10000u};
  ASSERT_TRUE(SetFileTime(h, nullptr, &access, &write));
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(a.dwLowDateTime, access.dwLowDateTime);
  EXPECT_EQ(a.dwHighDateTime, access.dwHighDateTime);
  EXPECT_EQ(w.dwLowDateTime, write.dwLowDateTime);
  EXPECT_EQ(w.dwHighDateTime, write.dwHighDateTime);
  EXPECT_NE(c.dwHighDateTime, 0u);
  // A time with all bits set means "leave as it is": the call succeeds and the access time stays
  // at the value set before.
  FILETIME keep{0xFFFFFFFFu, 0xFFFFFFFFu};
  ASSERT_TRUE(SetFileTime(h, nullptr, &keep, nullptr));
  ASSERT_TRUE(GetFileTime(h, nullptr, &a, nullptr));
  EXPECT_EQ(a.dwLowDateTime, access.dwLowDateTime);
  CloseHandle(h);
}

TEST(WinFile, MappingsShareTheFile) {
  kt7test::TempDir dir;
  std::string p = dir.file("m");
  HANDLE h = Open(p, RW, 0, CREATE_NEW);
  // Size 0 stands for the current size of the file, and an empty file has nothing to map.
  EXPECT_EQ(CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
  ASSERT_NE(m, nullptr);
  LARGE_INTEGER size;
  GetFileSizeEx(h, &size);
  EXPECT_EQ(size.QuadPart, 65536) << "a writable mapping grows the file";
  // Length 0 maps everything from the offset to the end of the mapping.
  char* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  std::memcpy(view + 10, "mapped", 6);
  // A view must start at a multiple of the allocation granularity, which 100 is not.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 100, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
  CloseHandle(h);  // the mapping keeps the file
  EXPECT_FALSE(DeleteFileW(W(p).c_str())) << "a mapped file is in use";
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(CloseHandle(m));
  // Read through the ordinary file functions after view and mapping are gone: what was written to
  // memory has reached the file.
  EXPECT_EQ(kt7test::ReadFile(p).substr(10, 6), "mapped");

  h = Open(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  // A mapping cannot grant more than its file handle, and this one was opened for reading.
  EXPECT_EQ(CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // 70000 is more than the 65536 bytes the file now has, so it would have to grow.
  EXPECT_EQ(CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 70000, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY) << "only a writable mapping may grow the file";
  m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(m, nullptr);
  // The same rule one step further: a read-only mapping yields no writable view.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  const char* ro = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(std::string(ro + 10, 6), "mapped");
  UnmapViewOfFile(ro);
  CloseHandle(m);
  CloseHandle(h);
}

TEST(WinFile, SecurityBlockCarriesModeAndAcl) {
  kt7test::TempDir dir;
  std::string src = dir.file("src"), dst = dir.file("dst");
  kt7test::WriteFile(src, "s");
  kt7test::WriteFile(dst, "d");
  // The named user 65534 goes beyond owner, group and others, so mode bits alone could not carry
  // this list over.
  acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  // Not every file system keeps such lists; without them the test is skipped, not failed.
  if (acl_set_file(src.c_str(), ACL_TYPE_ACCESS, acl) != 0) {
    acl_free(acl);
    GTEST_SKIP() << "no ACL support here";
  }
  acl_free(acl);
  chmod(dst.c_str(), 0600);
  const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  // The usual first call without a buffer: it fails but reports the size that the second call
  // needs.
  EXPECT_FALSE(GetFileSecurityW(W(src).c_str(), all, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(needed, 28u);
  std::vector<char> sd(needed);
  ASSERT_TRUE(GetFileSecurityW(W(src).c_str(), all, sd.data(), needed, &needed));
  ASSERT_TRUE(SetFileSecurityW(W(dst).c_str(), all, sd.data()));
  struct stat st;
  stat(dst.c_str(), &st);
  // With an ACL the group bits of the mode show the mask, here r--. Together with rw- for the
  // owner and nothing for others that makes 0640, where the target had 0600 before.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  acl_t got = acl_get_file(dst.c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(got, nullptr);
  char* text = acl_to_any_text(got, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  EXPECT_NE(std::string(text).find("u:65534:r--"), std::string::npos) << text;
  acl_free(text);
  acl_free(got);

  // A block without the extra entries takes them away again.
  kt7test::WriteFile(src + "2", "p");
  // Differs from 0640 in both the group and the other bits, so that a mode left over from the
  // first block would be noticed.
  chmod((src + "2").c_str(), 0604);
  // The buffer still has the size of the first, longer block, which leaves room for this one
  // without extra entries.
  ASSERT_TRUE(GetFileSecurityW(W(src + "2").c_str(), all, sd.data(), (DWORD)sd.size(), &needed));
  ASSERT_TRUE(SetFileSecurityW(W(dst).c_str(), all, sd.data()));
  stat(dst.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  // 0 means that only the basic entries remain, so the entry for user 65534 was removed and not
  // merely masked.
  EXPECT_EQ(acl_extended_file(dst.c_str()), 0);

  // A damaged copy of a block that was just accepted: the changed first byte alone must get it
  // refused.
  std::vector<char> bad(sd);
  bad[0] = 'X';
  EXPECT_FALSE(SetFileSecurityW(W(dst).c_str(), all, bad.data()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
}

TEST(WinFile, TempFileNames) {
  kt7test::TempDir dir;
  WCHAR a[MAX_PATH], b[MAX_PATH];
  // Only the first three characters of the prefix count, so "HTPX" and "HTP" both lead to names
  // beginning with HTP, which must still differ in their number.
  UINT ua = GetTempFileNameW(W(dir.path()).c_str(), u"HTPX", 0, a);
  UINT ub = GetTempFileNameW(W(dir.path()).c_str(), u"HTP", 0, b);
  ASSERT_NE(ua, 0u);
  ASSERT_NE(ub, 0u);
  EXPECT_NE(ua, ub);
  std::string pa(a, a + std::char_traits<char16_t>::length(a));
  // rfind from position 0 can match only at the start, so this tests the beginning of the path.
  EXPECT_EQ(pa.rfind(dir.path() + "/HTP", 0), 0u) << pa;
  EXPECT_EQ(pa.substr(pa.size() - 4), ".TMP");
  struct stat st;
  // With number 0 the function picks one itself and creates the file, readable and writable by its
  // owner alone.
  ASSERT_EQ(stat(pa.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A number given by the caller is returned unchanged and appears in the name in hexadecimal:
  // 0x1A2B gives QVN1A2B.TMP.
  EXPECT_EQ(GetTempFileNameW(W(dir.path()).c_str(), u"QVN", 0x1A2B, a), 0x1A2Bu);
  std::string pn(a, a + std::char_traits<char16_t>::length(a));
  EXPECT_EQ(pn, dir.path() + "/QVN1A2B.TMP");
  EXPECT_NE(stat(pn.c_str(), &st), 0) << "a given number only builds the name";
}
