// The handle table and the file pointer kept in a file handle: positions
// after mixed calls (checked against the system's own lseek on the same
// file), handles used and closed from several threads, and values that are
// not (or no longer) handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KT7TestSupport.h"
#include "KT7Threads.h"
#include "KT7Wait.h"
#include "KT7WinFile.h"
#include "KT7WinFileInternal.h"
#include "KT7WinHandleInternal.h"

namespace {

// Widens byte by byte, one UTF-16 unit for each char, with no UTF-8 decoding, so it suits ASCII
// paths only.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

const DWORD RW = GENERIC_READ | GENERIC_WRITE;

// Sharing both reads and writes lets a test hold several handles on one file at once. The caller
// owns the result and must compare it with INVALID_HANDLE_VALUE, not with null.
HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(W(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags, nullptr);
}

// Splits a 64-bit offset into the two halves an OVERLAPPED carries: 1ull << 44 gives Offset 0 and
// OffsetHigh 0x1000. The empty braces leave hEvent null, so a transfer signals nothing unless the
// test sets an event afterwards.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = (DWORD)offset;
  ov.OffsetHigh = (DWORD)(offset >> 32);
  return ov;
}

// Asks for the position by moving zero bytes from the current one, which leaves the pointer where
// it was. A failed call gives -1, a value no real position can have.
int64_t Where(HANDLE h) {
  LARGE_INTEGER zero, pos;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return -1;
  return pos.QuadPart;
}

// One step on a handle and, where the step has one, the same on a plain
// descriptor of another file: the two must end with the same position,
// the same answer and the same file contents.
enum Op { kWrite, kRead, kSeekBegin, kSeekCurrent, kSeekEnd, kTruncate, kReadAt, kWriteAt, kSeekRead };
struct Step {
  Op op;
  // Ignored by kTruncate, which cuts at the current position. The three steps that carry an offset
  // move a fixed 10 bytes.
  int64_t arg;  // count, distance or offset
};

TEST(FilePointer, MixedCallsMoveItAsTheSystemsOffsetMoves) {
  // The order matters, since each step starts from the position and size the last one left. After
  // the write of 100, begin 10, read 5 and current -3 give 12, and the write of 7 ends at 19. End
  // -20 gives 80, so the read of 50 gets only 20 bytes and the next read gets none. End +30 and a
  // write of 4 leave a hole from 100 to 129 and the position at 134. After the cut at 60, both
  // moves by -61 would land on -1 and are refused.
  const std::vector<Step> steps = {
      {kWrite, 100},         {kSeekBegin, 10},  {kRead, 5},          {kSeekCurrent, -3},
      {kWrite, 7},           {kSeekEnd, -20},   {kRead, 50},         {kRead, 1},
      {kSeekEnd, 30},        {kWrite, 4},       {kSeekCurrent, 0},   {kSeekBegin, 60},
      {kTruncate, 0},        {kRead, 8},        {kSeekCurrent, -61}, {kSeekEnd, -61},
      {kSeekBegin, 0},       {kReadAt, 40},     {kWrite, 3},         {kWriteAt, 200},
      {kRead, 16},           {kSeekCurrent, 5}, {kTruncate, 0},      {kSeekEnd, 0},
      {kSeekBegin, 1 << 20}, {kRead, 4},        {kWrite, 2},         {kSeekCurrent, -((1 << 20) + 2)},
      {kSeekEnd, -5},        {kRead, 100},      {kSeekRead, 30},     {kWrite, 5},
      {kSeekRead, 1 << 21},  {kRead, 3},        {kSeekRead, 0},      {kSeekCurrent, -1},
  };
  kt7test::TempDir dir;
  HANDLE h = Open(dir.file("a"), RW, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A separate file for the descriptor, so that neither side sees the other's writes and the
  // contents can be compared at the end.
  int fd = open(dir.file("b").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  char data[256], got[256], want[256];
  // A pattern with a period of 26, so that bytes taken from a wrong offset are likely to differ
  // from the expected ones.
  for (size_t i = 0; i < sizeof data; ++i) data[i] = (char)('A' + i % 26);
  for (size_t n = 0; n < steps.size(); ++n) {
    const Step& s = steps[n];
    SCOPED_TRACE("step " + std::to_string(n));
    DWORD done = 0;
    LARGE_INTEGER d, pos;
    d.QuadPart = s.arg;
    switch (s.op) {
      case kWrite:
        ASSERT_TRUE(WriteFile(h, data, (DWORD)s.arg, &done, nullptr));
        ASSERT_EQ(write(fd, data, (size_t)s.arg), s.arg);
        EXPECT_EQ(done, (DWORD)s.arg);
        break;
      case kRead: {
        // Both buffers are cleared because the comparison covers all 256 bytes: it then also
        // catches bytes written past the count the read reported.
        std::memset(got, 0, sizeof got);
        std::memset(want, 0, sizeof want);
        ASSERT_TRUE(ReadFile(h, got, (DWORD)s.arg, &done, nullptr));
        ssize_t r = read(fd, want, (size_t)s.arg);
        EXPECT_EQ((ssize_t)done, r);
        EXPECT_EQ(std::memcmp(got, want, sizeof got), 0);
        break;
      }
      case kSeekBegin:
      case kSeekCurrent:
      case kSeekEnd: {
        DWORD method = s.op == kSeekBegin ? FILE_BEGIN : s.op == kSeekCurrent ? FILE_CURRENT : FILE_END;
        int whence = s.op == kSeekBegin ? SEEK_SET : s.op == kSeekCurrent ? SEEK_CUR : SEEK_END;
        // Kept to show that a refused lseek did not move the descriptor. The check after the
        // switch then shows the same for the handle, by comparing the two.
        off_t before = lseek(fd, 0, SEEK_CUR);
        off_t r = lseek(fd, (off_t)s.arg, whence);
        BOOL ok = SetFilePointerEx(h, d, &pos, method);
        EXPECT_EQ(ok != FALSE, r >= 0);
        if (ok) {
          EXPECT_EQ(pos.QuadPart, r);
        } else {
          // The refused seeks in the list are all moves to before the start, so this one error
          // code covers them.
          EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
          EXPECT_EQ(lseek(fd, 0, SEEK_CUR), before);
        }
        break;
      }
      case kTruncate:
        ASSERT_TRUE(SetEndOfFile(h));
        // ftruncate takes a length and leaves the offset alone, so the current offset is passed to
        // it. The step can also lengthen the file: the second kTruncate comes at 215 in a file of
        // 210 bytes.
        ASSERT_EQ(ftruncate(fd, lseek(fd, 0, SEEK_CUR)), 0);
        break;
      case kReadAt: {
        // An offset given on a synchronous handle leaves the pointer after
        // the bytes moved.
        OVERLAPPED ov = At((uint64_t)s.arg);
        std::memset(got, 0, sizeof got);
        ReadFile(h, got, 10, &done, &ov);
        ssize_t r = pread(fd, want, 10, (off_t)s.arg);
        EXPECT_EQ((ssize_t)done, r);
        // pread does not move the descriptor's offset, so the move is made by hand. A failed pread
        // gives -1, which counts here as no bytes moved. With the offset 40 in a file of 60 bytes,
        // both sides end at 50.
        lseek(fd, (off_t)s.arg + (r > 0 ? r : 0), SEEK_SET);
        break;
      }
      case kSeekRead: {
        // A seek from the start and a read of 10 bytes in one call.
        std::memset(got, 0, sizeof got);
        std::memset(want, 0, sizeof want);
        ASSERT_EQ(KT7SeekAndReadFile(h, (ULONGLONG)s.arg, got, 10, &done), KT7_SEEKREAD_OK);
        ASSERT_EQ(lseek(fd, (off_t)s.arg, SEEK_SET), (off_t)s.arg);
        ssize_t r = read(fd, want, 10);
        EXPECT_EQ((ssize_t)done, r);
        EXPECT_EQ(std::memcmp(got, want, sizeof got), 0);
        break;
      }
      case kWriteAt: {
        OVERLAPPED ov = At((uint64_t)s.arg);
        ASSERT_TRUE(WriteFile(h, data, 10, &done, &ov));
        ASSERT_EQ(pwrite(fd, data, 10, (off_t)s.arg), 10);
        // pwrite leaves the offset alone as pread does, so the descriptor is put after the 10
        // bytes by hand: 200 becomes 210.
        lseek(fd, (off_t)s.arg + 10, SEEK_SET);
        break;
      }
    }
    // Checked after each step, so that a drift is reported at the step that caused it and not at a
    // later one.
    EXPECT_EQ(Where(h), (int64_t)lseek(fd, 0, SEEK_CUR));
  }
  // Compares whole files, including the holes that writes past the end left, which must read as
  // zeros on both sides.
  EXPECT_EQ(kt7test::ReadFile(dir.file("a")), kt7test::ReadFile(dir.file("b")));
  close(fd);
  EXPECT_TRUE(CloseHandle(h));
}

namespace {

// The cases that compare a call with the calls it stands for: a file of 300
// bytes made from seed, and a fifo beside it.
struct ReadTargets {
  // Only the regular file is created here. The fifo is just a path until the test calls mkfifo on
  // it. Both callers pass an odd step, so the byte values repeat only after 256 positions and a
  // read from a slightly wrong offset shows. With step 13 and add 1, byte 7 is 92.
  explicit ReadTargets(int step, int add) : file(dir.file("f")), fifo(dir.file("p")), content(300, '\0') {
    for (size_t i = 0; i < content.size(); ++i) content[i] = (char)(i * step + add);
    kt7test::WriteFile(file, content);
  }
  // Must stay declared before the paths, because members are initialised in declaration order and
  // the paths are built from it. It is also destroyed after them.
  kt7test::TempDir dir;
  const std::string file, fifo;
  std::string content;
};

// What one way of reading left behind: the count, the last error, the reads
// the fault plan saw and the buffer (filled with 0x55 before).
struct ReadSide {
  ReadSide() { std::memset(got, 0x55, sizeof got); }
  // Starts at a value no case expects as a count, so a call that should write the count but leaves
  // it alone is noticed.
  DWORD done = 7;
  DWORD error = 0;
  std::vector<DWORD> log;
  // Larger than the largest count in the case tables, 40, so the filler behind the data shows
  // whether a read wrote too far.
  char got[64];
};

// Runs read() with the fault plan armed: `injected` (when not 0) fails the
// first read; every read goes to side's log.
template <class Read>
auto WithPlan(DWORD injected, ReadSide& side, Read read) {
  // The plan lives on this stack frame and is handed over by address, so it must be withdrawn
  // before the function returns. Callers read the last error after that, so withdrawing it must
  // not change the last error.
  KT7FileFaultPlan plan;
  plan.readError = injected;
  // One failure only: if a call answers an injected error by reading again, the second read goes
  // through and appears in the log.
  plan.readFailures = injected ? 1 : 0;
  plan.readLog = &side.log;
  KT7SetFileFaultPlan(&plan);
  auto result = read();
  KT7SetFileFaultPlan(nullptr);
  return result;
}

// What the two ways must agree on: the count, the last error of a failed
// read, the reads seen and the bytes.
void ExpectSameRead(const ReadSide& a, const ReadSide& b, bool failed) {
  EXPECT_EQ(b.done, a.done);
  if (failed) {
    EXPECT_EQ(b.error, a.error);
  }
  // Equal logs mean that both ways made the same reads in the same order, not merely that they
  // ended with the same bytes.
  EXPECT_EQ(b.log, a.log);
  EXPECT_EQ(std::memcmp(a.got, b.got, sizeof a.got), 0);
}

// Two handles of one kind for a case, closed with it.
struct HandlePair {
  HandlePair(HANDLE first, HANDLE second) : a(first), b(second) {}
  // Runs also when a failed ASSERT leaves the test early. Cases without a handle hold
  // INVALID_HANDLE_VALUE, which is skipped.
  ~HandlePair() {
    if (a != INVALID_HANDLE_VALUE) CloseHandle(a);
    if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
  }
  // A copy would close the same two handles a second time.
  HandlePair(const HandlePair&) = delete;
  HandlePair& operator=(const HandlePair&) = delete;
  HANDLE a, b;
};

}  // namespace

TEST(FilePointer, SeekAndReadAnswersAsASeekThenARead) {
  // Each case on two handles of one kind: SetFilePointerEx then ReadFile on
  // the first, KT7SeekAndReadFile on the second. Answers, last errors, the
  // bytes and the pointers afterwards must agree.
  ReadTargets t(13, 1);
  ASSERT_EQ(mkfifo(t.fifo.c_str(), 0600), 0);
  enum Target { kFile, kWriteOnly, kOverlapped, kZero, kFifo, kNoHandle };
  struct Case {
    const char* what;
    Target target;
    uint64_t offset;
    DWORD count;
    bool nullBuffer;
    DWORD injected;  // a failure of the read from the test plan, or 0
  } cases[] = {
      {"inside the file", kFile, 7, 40, false, 0},
      {"across the end", kFile, 290, 40, false, 0},
      {"at the end", kFile, 300, 40, false, 0},
      {"past the end", kFile, 5000, 40, false, 0},
      {"far out", kFile, 1ull << 44, 40, false, 0},
      {"farther than the system goes", kFile, 1ull << 62, 40, false, 0},
      {"past the largest signed offset", kFile, 1ull << 63, 40, false, 0},
      {"nothing asked", kFile, 9, 0, false, 0},
      {"no buffer", kFile, 9, 4, true, 0},
      {"an injected failure", kFile, 11, 4, false, ERROR_NO_SYSTEM_RESOURCES},
      {"a write-only handle", kWriteOnly, 3, 4, false, 0},
      {"an overlapped handle", kOverlapped, 3, 4, false, 0},
      {"a device", kZero, 1000, 16, false, 0},
      {"a pipe", kFifo, 0, 4, false, 0},
      {"no handle", kNoHandle, 0, 4, false, 0},
  };
  // Called twice for each case, so the two handles are separate opens with separate pointers, and
  // the first way's read cannot move the second's position.
  auto open = [&](Target target) {
    switch (target) {
      case kFile:
        return Open(t.file, GENERIC_READ, OPEN_EXISTING);
      case kWriteOnly:
        return Open(t.file, GENERIC_WRITE, OPEN_EXISTING);
      case kOverlapped:
        return Open(t.file, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
      case kZero:
        return Open("/dev/zero", GENERIC_READ, OPEN_EXISTING);
      case kFifo:
        return Open(t.fifo, RW, OPEN_EXISTING);  // read and write: the open does not wait for a writer
      case kNoHandle:
        break;
    }
    return INVALID_HANDLE_VALUE;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlePair h(open(c.target), open(c.target));
    if (c.target != kNoHandle) {
      ASSERT_NE(h.a, INVALID_HANDLE_VALUE);
      ASSERT_NE(h.b, INVALID_HANDLE_VALUE);
    }
    ReadSide a, b;
    LARGE_INTEGER d, pos;
    // The cast turns 1ull << 63 into the smallest negative value, so that case asks the plain seek
    // for a position before the start.
    d.QuadPart = (LONGLONG)c.offset;
    // Stays as it is when the seek fails. Otherwise the outcome of the read replaces it.
    KT7SeekReadResult want = KT7_SEEKREAD_SEEK_FAILED;
    // Cleared before each way, so that an error left by an earlier call cannot pass for this
    // one's.
    SetLastError(0);
    if (SetFilePointerEx(h.a, d, &pos, FILE_BEGIN)) {
      // The plan is armed after the seek here, but around the whole combined call below. Both come
      // to the same, since only its read fields are set.
      want = WithPlan(c.injected, a, [&] {
        return ReadFile(h.a, c.nullBuffer ? nullptr : a.got, c.count, &a.done, nullptr) ? KT7_SEEKREAD_OK
                                                                                        : KT7_SEEKREAD_READ_FAILED;
      });
    } else {
      // No read ran, so the count would still be 7. The combined call is expected to report zero
      // bytes when its seek fails.
      a.done = 0;
    }
    a.error = GetLastError();

    SetLastError(0);
    KT7SeekReadResult got = WithPlan(c.injected, b, [&] {
      return KT7SeekAndReadFile(h.b, c.offset, c.nullBuffer ? nullptr : b.got, c.count, &b.done);
    });
    b.error = GetLastError();

    EXPECT_EQ(got, want);
    ExpectSameRead(a, b, want != KT7_SEEKREAD_OK);
    // Pointers are compared only for the synchronous handles on the regular file; the other
    // targets are judged by answer, count and bytes alone.
    if (c.target == kFile || c.target == kWriteOnly) {
      EXPECT_EQ(Where(h.b), Where(h.a));
    }
    // Compares with the known content too, as the two ways could agree on wrong bytes. The offset
    // must be inside the file because substr throws beyond the end. It shortens the count as the
    // read does: 40 bytes asked at 290 give 10.
    if (c.target == kFile && got == KT7_SEEKREAD_OK && c.offset < t.content.size()) {
      EXPECT_EQ(std::string(b.got, b.done), t.content.substr((size_t)c.offset, c.count));
    }
  }
}

TEST(FilePointer, ReadAtAnswersAsAnOverlappedReadWithoutAnEvent) {
  // Each case on two handles of one kind: ReadFile with an OVERLAPPED at
  // the offset on the first, KT7ReadFileAt on the second. Answers, last
  // errors, the bytes and (synchronous handles) the pointers must agree.
  ReadTargets t(11, 3);
  ASSERT_EQ(mkfifo(t.fifo.c_str(), 0600), 0);
  enum Target { kOverlapped, kSynchronous, kWriteOnly, kZero, kFifo, kNoHandle };
  struct Case {
    const char* what;
    Target target;
    uint64_t offset;
    DWORD count;
    bool nullBuffer;
    DWORD injected;  // a failure of the read from the test plan, or 0
  } cases[] = {
      {"inside the file", kOverlapped, 7, 40, false, 0},
      {"across the end", kOverlapped, 290, 40, false, 0},
      {"at the end", kOverlapped, 300, 40, false, 0},
      {"past the end", kOverlapped, 1ull << 44, 40, false, 0},
      {"past the largest signed offset", kOverlapped, 1ull << 63, 40, false, 0},
      {"nothing asked", kOverlapped, 9, 0, false, 0},
      {"no buffer", kOverlapped, 9, 4, true, 0},
      {"an injected failure", kOverlapped, 11, 4, false, ERROR_INVALID_FUNCTION},
      {"a synchronous handle", kSynchronous, 20, 30, false, 0},
      {"a synchronous handle past the end", kSynchronous, 5000, 30, false, 0},
      {"a synchronous handle far out", kSynchronous, 1ull << 62, 30, false, 0},
      {"a write-only handle", kWriteOnly, 3, 4, false, 0},
      {"a device", kZero, 1000, 16, false, 0},
      {"a pipe", kFifo, 0, 4, false, 0},
      {"no handle", kNoHandle, 0, 4, false, 0},
  };
  // Unlike in the test above, every target except kSynchronous is opened with
  // FILE_FLAG_OVERLAPPED, including the write-only file, the device and the fifo.
  auto open = [&](Target target) {
    switch (target) {
      case kOverlapped:
        return Open(t.file, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
      case kSynchronous:
        return Open(t.file, GENERIC_READ, OPEN_EXISTING);
      case kWriteOnly:
        return Open(t.file, GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
      case kZero:
        return Open("/dev/zero", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
      case kFifo:
        return Open(t.fifo, RW, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
      case kNoHandle:
        break;
    }
    return INVALID_HANDLE_VALUE;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlePair h(open(c.target), open(c.target));
    if (c.target != kNoHandle) {
      ASSERT_NE(h.a, INVALID_HANDLE_VALUE);
      ASSERT_NE(h.b, INVALID_HANDLE_VALUE);
    }
    ReadSide a, b;
    // The event stays null, so ReadFile has nothing to signal and the result must be complete when
    // it returns, as with KT7ReadFileAt.
    OVERLAPPED ov = At(c.offset);
    SetLastError(0);
    BOOL want =
        WithPlan(c.injected, a, [&] { return ReadFile(h.a, c.nullBuffer ? nullptr : a.got, c.count, &a.done, &ov); });
    a.error = GetLastError();

    SetLastError(0);
    BOOL got = WithPlan(c.injected, b,
                        [&] { return KT7ReadFileAt(h.b, c.offset, c.nullBuffer ? nullptr : b.got, c.count, &b.done); });
    b.error = GetLastError();

    // Any nonzero BOOL means success, so both are reduced to true or false before they are
    // compared.
    EXPECT_EQ(got != FALSE, want != FALSE);
    ExpectSameRead(a, b, !want);
    // Only a synchronous handle has a pointer that a read at an offset moves; an overlapped one
    // has no meaningful position to compare.
    if (c.target == kSynchronous) {
      EXPECT_EQ(Where(h.b), Where(h.a));
    }
    if ((c.target == kOverlapped || c.target == kSynchronous) && got && c.offset < t.content.size()) {
      EXPECT_EQ(std::string(b.got, b.done), t.content.substr((size_t)c.offset, c.count));
    }
  }
}

TEST(FilePointer, SeeksTheSystemRefusesAreRefusedTheSameWay) {
  kt7test::TempDir dir;
  HANDLE h = Open(dir.file("a"), RW, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Opened on the same file, because how far lseek may go depends on the file system. The test
  // therefore asks the system for each target instead of assuming a limit.
  int fd = open(dir.file("a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int64_t far[] = {1ll << 40, 1ll << 44, 1ll << 50, 1ll << 62, LLONG_MAX};
  for (int64_t target : far) {
    SCOPED_TRACE(target);
    LARGE_INTEGER d, pos;
    // Parks the pointer at 7 before each target, so a refused seek can be told from one that moved
    // to 0 or kept the previous target.
    d.QuadPart = 7;
    ASSERT_TRUE(SetFilePointerEx(h, d, &pos, FILE_BEGIN));
    d.QuadPart = target;
    off_t system = lseek(fd, (off_t)target, SEEK_SET);
    BOOL ok = SetFilePointerEx(h, d, &pos, FILE_BEGIN);
    EXPECT_EQ(ok != FALSE, system >= 0);
    EXPECT_EQ(Where(h), system >= 0 ? target : 7) << "a refused seek leaves the pointer";
  }
  // Past the largest offset from the current position, and before the start.
  LARGE_INTEGER d, pos;
  d.QuadPart = 100;
  ASSERT_TRUE(SetFilePointerEx(h, d, &pos, FILE_BEGIN));
  // 100 plus LLONG_MAX does not fit in 64 signed bits. The sum must be refused, not wrapped round
  // to some other position.
  d.QuadPart = LLONG_MAX;
  EXPECT_FALSE(SetFilePointerEx(h, d, &pos, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // From 100 this leads to -1, one byte before the start.
  d.QuadPart = -101;
  EXPECT_FALSE(SetFilePointerEx(h, d, &pos, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // The file is still empty, because seeking past the end does not lengthen it, so -1 from the end
  // is also before the start.
  d.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(h, d, &pos, FILE_END));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // 7 is none of FILE_BEGIN, FILE_CURRENT and FILE_END, and the error is that of a bad argument,
  // not of a bad position.
  EXPECT_FALSE(SetFilePointerEx(h, d, &pos, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // None of the four refused calls moved the pointer from 100.
  EXPECT_EQ(Where(h), 100);
  close(fd);
  CloseHandle(h);
}

TEST(FilePointer, EndIsTheSizeOtherHandlesMade) {
  kt7test::TempDir dir;
  HANDLE a = Open(dir.file("a"), RW, CREATE_NEW);
  HANDLE b = Open(dir.file("a"), RW, OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // The file grows through b while a is already open, so a seek from the end on a must use the
  // file's present size and not one remembered from its open.
  ASSERT_TRUE(WriteFile(b, "0123456789", 10, &n, nullptr));
  LARGE_INTEGER d, pos;
  d.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(a, d, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 10);
  EXPECT_EQ(Where(b), 10) << "each handle has a pointer of its own";
  d.QuadPart = 4;
  // Cuts the file to 4 bytes through b and leaves a's pointer at 10, beyond the new end. The read
  // on a then succeeds with no bytes and does not move.
  ASSERT_TRUE(SetFilePointerEx(b, d, &pos, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(b));
  char buf[16];
  ASSERT_TRUE(ReadFile(a, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u) << "past the new end";
  EXPECT_EQ(Where(a), 10);
  // Two before the new end of 4 is 2, so the read returns the remaining "23".
  d.QuadPart = -2;
  ASSERT_TRUE(SetFilePointerEx(a, d, &pos, FILE_END));
  ASSERT_TRUE(ReadFile(a, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "23");
  CloseHandle(a);
  CloseHandle(b);
}

TEST(FilePointer, DevicesKeepTheSystemsOffset) {
  HANDLE h = Open("/dev/zero", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  // The first byte starts as 1, so that a zero there proves the read stored something.
  char buf[32] = {1};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, sizeof buf);
  EXPECT_EQ(buf[0], 0);
  ASSERT_EQ(read(fd, buf, sizeof buf), (ssize_t)sizeof buf);
  // No fixed offset is expected. The same device is read through a plain descriptor, and the
  // handle must report whatever the system reports there.
  EXPECT_EQ(Where(h), (int64_t)lseek(fd, 0, SEEK_CUR));
  LARGE_INTEGER d, pos;
  d.QuadPart = 1000;
  EXPECT_EQ(SetFilePointerEx(h, d, &pos, FILE_BEGIN) != FALSE, lseek(fd, 1000, SEEK_SET) >= 0);
  EXPECT_EQ(Where(h), (int64_t)lseek(fd, 0, SEEK_CUR));
  close(fd);
  CloseHandle(h);
}

TEST(FilePointer, ThreadsSharingAHandleReadEveryPieceOnce) {
  // 32-bit counters; each thread reads one at a time through the shared
  // pointer. Transfers on a synchronous handle are serialised, so every
  // counter is read exactly once.
  constexpr uint32_t kCount = 20000;
  kt7test::TempDir dir;
  std::string content(kCount * 4, '\0');
  for (uint32_t i = 0; i < kCount; ++i) std::memcpy(&content[i * 4], &i, 4);
  kt7test::WriteFile(dir.file("a"), content);
  HANDLE h = Open(dir.file("a"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // One list for each thread, all made before the threads start, so the references stay valid and
  // no lock is needed.
  std::vector<std::vector<uint32_t>> seen(6);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([h, &mine] {
      for (;;) {
        uint32_t v;
        DWORD n = 0;
        // The file is 80000 bytes, a multiple of 4, so a short read means that the end was
        // reached.
        if (!ReadFile(h, &v, 4, &n, nullptr) || n < 4) return;
        mine.push_back(v);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> count(kCount, 0);
  size_t total = 0;
  for (const auto& mine : seen) {
    total += mine.size();
    for (uint32_t v : mine) {
      ASSERT_LT(v, kCount);
      ++count[v];
    }
  }
  // The total shows lost or surplus reads. The loop below then shows that no counter was read
  // twice in place of another.
  EXPECT_EQ(total, kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(count[i], 1) << i;
  // The reads that found the end moved nothing, so the pointer rests at 80000.
  EXPECT_EQ(Where(h), (int64_t)content.size());
  CloseHandle(h);
}

// Values that are no handle of the table, as callers may pass by mistake.
std::vector<HANDLE> NotHandles() {
  // Lends only its address, as a plausible but wrong pointer. The value outlives the variable, so
  // it may be compared but must not be followed.
  int onStack = 0;
  std::vector<HANDLE> v = {nullptr,
                           INVALID_HANDLE_VALUE,
                           (HANDLE)(uintptr_t)1,
                           (HANDLE)(uintptr_t)4,
                           (HANDLE)(uintptr_t)0x1000,
                           (HANDLE)(uintptr_t)0xDEADBEEFCAFEBAB0ull,
                           (HANDLE)(uintptr_t)0x0000000100000000ull,  // slot 0, generation 1
                           (HANDLE)(uintptr_t)0x00000001FFFFFFFCull,  // a slot far beyond the table
                           (HANDLE)(uintptr_t)0xFFFFFFFE00000000ull,
                           (HANDLE)(uintptr_t)0xFFFFFFFF00000010ull,
                           &onStack};
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(e);
  v.push_back(e);  // closed
  return v;
}

TEST(Handles, ValuesThatAreNoHandleAreRefusedSafely) {
  kt7test::TempDir dir;
  HANDLE closedFile = Open(dir.file("a"), RW, CREATE_NEW);
  ASSERT_NE(closedFile, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(closedFile));
  // Creates and closes an event after the file was closed, so the file's old value must stay
  // refused even if its place in the table has been used again.
  std::vector<HANDLE> values = NotHandles();
  values.push_back(closedFile);
  for (HANDLE h : values) {
    SCOPED_TRACE((uintptr_t)h);
    char buf[4];
    // Set to a value other than zero, so the check after ReadFile proves that the count is cleared
    // for a bad handle too.
    DWORD n = 7;
    LARGE_INTEGER d, pos, size;
    d.QuadPart = 0;
    OVERLAPPED ov = At(0);
    // The last error is cleared before each call, since all of them should set the same code and a
    // leftover would hide one that sets none.
    SetLastError(0);
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    SetLastError(0);
    // Passes an OVERLAPPED, unlike the read above, so that this way into a transfer is tried with
    // bad handles as well.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetFilePointerEx(h, d, &pos, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(h, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(KT7FileDescriptor(h), -1);
  }
}

TEST(Handles, KindsAreNotMixedUp) {
  kt7test::TempDir dir;
  HANDLE file = Open(dir.file("a"), RW, CREATE_NEW);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(event, nullptr);
  char buf[4];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(event, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A file cannot be waited on through this table, though Windows itself accepts file handles in a
  // wait.
  EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // An event of an overlapped transfer that is no event: the transfer is
  // done, the last error tells of the event.
  OVERLAPPED ov = At(0);
  // A live handle of the wrong kind, so the refusal comes from its kind and not from a stale
  // value.
  ov.hEvent = file;
  SetLastError(0);
  // The last error is set although the call succeeds, so a caller must look at the return value
  // first.
  EXPECT_TRUE(WriteFile(file, "abc", 3, &n, &ov));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(file));
}

TEST(Handles, ValuesAreNeverHandedOutTwice) {
  std::set<HANDLE> seen;
  for (int i = 0; i < 5000; ++i) {
    HANDLE e = CreateEventW(nullptr, i % 2, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(seen.insert(e).second) << i;
    // Every third event stays open, which makes new events mix with both freed and occupied places
    // in the table.
    if (i % 3 != 0) {
      EXPECT_TRUE(CloseHandle(e));
    }
  }
  // The set also holds values closed in the loop. Closing those again just fails, because no value
  // was given to a newer event.
  for (HANDLE h : seen) CloseHandle(h);
}

TEST(Handles, ReusedEventsStartAsAsked) {
  for (int round = 0; round < 4; ++round) {
    // The two bits run through all four kinds: round 0 is auto-reset and unset, 1 manual and
    // unset, 2 auto-reset and set, 3 manual and set.
    bool manual = round & 1, initial = round & 2;
    HANDLE e = CreateEventW(nullptr, manual, initial, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), initial ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // The first wait used up the signal of an auto-reset event, so only a manual-reset event that
    // began set still answers here.
    EXPECT_EQ(WaitForSingleObject(e, 0), initial && manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(CloseHandle(e));  // set when closed: the next one must not be
  }
}

TEST(Handles, OneOfTwoConcurrentClosesWins) {
  for (int round = 0; round < 200; ++round) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> go{0}, wins{0};
    auto closer = [&] {
      go.fetch_add(1);
      // Each thread spins until both have arrived, so that the two closes fall as close together
      // as possible. One round may still miss the overlap, hence the 200 rounds.
      while (go.load() < 2) {
      }
      if (CloseHandle(e)) wins.fetch_add(1);
    };
    std::thread a(closer), b(closer);
    a.join();
    b.join();
    ASSERT_EQ(wins.load(), 1) << round;
  }
}

TEST(Handles, UsesAndClosesFromManyThreads) {
  // Threads set, wait on and close events that others close too; every
  // answer is a success or ERROR_INVALID_HANDLE, and nothing crashes.
  constexpr int kHandles = 64;
  // Built at its final size, because atomics cannot be moved and the vector could not grow.
  std::vector<std::atomic<HANDLE>> table(kHandles);
  for (auto& h : table) h.store(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // A different seed for each thread gives each its own repeatable sequence. Cell and action
      // are taken from higher bits, because the low bits of such a generator repeat after few
      // steps.
      uint32_t x = 12345u + (uint32_t)t;
      while (!stop.load(std::memory_order_relaxed)) {
        x = x * 1103515245u + 12345u;
        std::atomic<HANDLE>& cell = table[(x >> 8) % kHandles];
        // Another thread may close this handle before it is used below. That race is what the test
        // is after, so ERROR_INVALID_HANDLE counts as a correct answer.
        HANDLE h = cell.load();
        switch ((x >> 20) % 4) {
          case 0:
            if (!SetEvent(h) && GetLastError() != ERROR_INVALID_HANDLE) ++wrong;
            break;
          case 1: {
            DWORD r = WaitForSingleObject(h, 0);
            if (r == WAIT_FAILED && GetLastError() != ERROR_INVALID_HANDLE) ++wrong;
            if (r != WAIT_FAILED && r != WAIT_OBJECT_0 && r != WAIT_TIMEOUT) ++wrong;
            break;
          }
          case 2:
            // Only the thread whose close succeeded refills the cell, so no two threads replace
            // the same event. Until the store, the others still load the old value and are
            // refused.
            if (CloseHandle(h)) {
              HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, nullptr);
              if (fresh == nullptr) ++wrong;
              cell.store(fresh);
            } else if (GetLastError() != ERROR_INVALID_HANDLE) {
              ++wrong;
            }
            break;
          default:
            if (!ResetEvent(h) && GetLastError() != ERROR_INVALID_HANDLE) ++wrong;
        }
      }
    });
  }
  // A stress run: the threads race for a while, however far they get.
  kt7test::LetTimePass(std::chrono::milliseconds(500));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // After the joins each cell holds the last event stored in it, still open.
  for (auto& h : table) CloseHandle(h.load());
}

TEST(Handles, CloseDuringATransferTakesEffectWhenItEnds) {
  // A read blocked on a pipe keeps its handle's descriptor: the close
  // answers at once, and the descriptor goes when the read returns.
  kt7test::TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // keeps the reader's open from blocking
  ASSERT_GE(writer, 0);
  HANDLE h = Open(fifo, GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Noted before the close, because afterwards the handle no longer leads to its descriptor.
  int fd = KT7FileDescriptor(h);
  ASSERT_GE(fd, 0);
  std::atomic<bool> started{false};
  std::string got;
  BOOL readOk = FALSE;
  kt7test::ThreadIds reading;
  std::thread reader([&] {
    char buf[8] = {};
    DWORD n = 0;
    // Recorded before started is raised, so the main thread can already find this thread's id when
    // it asks whether it is blocked.
    reading.Record();
    started = true;
    readOk = ReadFile(h, buf, 4, &n, nullptr);
    got.assign(buf, n);
  });
  while (!started) std::this_thread::yield();
  // Without this the close could come before the read had begun, and the read would then be
  // refused instead of being caught halfway.
  kt7test::WaitUntil([&] { return reading.AllBlocked(1); }, "the read is waiting");
  EXPECT_TRUE(CloseHandle(h));
  // The value is dead at once, even though the descriptor below it is still in use.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(KT7FileDescriptor(h), -1) << "no new use of a closed handle";
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0) << "still open under the waiting read";
  // Ends the blocked read through the test's own descriptor, which does not depend on the closed
  // handle.
  ASSERT_EQ(write(writer, "ping", 4), 4);
  // The join must come before readOk and got are looked at: they are plain variables written by
  // the reader.
  reader.join();
  EXPECT_TRUE(readOk);
  EXPECT_EQ(got, "ping");
  // Gone now (or reused by another open of this process, never the fifo's).
  struct stat now;
  // A descriptor number can be given out again, so success here proves nothing by itself and the
  // file behind it is compared. The writer still holds the fifo open, so no other file can have
  // its inode number meanwhile.
  if (fstat(fd, &now) == 0) {
    EXPECT_FALSE(now.st_ino == st.st_ino && now.st_dev == st.st_dev);
  }
  close(writer);
}

TEST(Handles, ThreadsComeAndGo) {
  // Threads that end give their records back; handles keep working for
  // the threads after them.
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("a"), "0123456789");
  HANDLE h = Open(dir.file("a"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 50 rounds of 4 threads make 200 short-lived threads on one handle.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        char c = 0;
        DWORD n = 0;
        // Each read names its own offset, so it gets '3' however the threads' moves of the shared
        // pointer fall.
        OVERLAPPED ov = At(3);
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The event starts unset, so the wait with no timeout succeeds only if the read signalled
        // it before returning.
        if (ReadFile(h, &c, 1, &n, &ov) && n == 1 && c == '3' && WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0)
          ++ok;
        CloseHandle(ov.hEvent);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(ok.load(), 4) << round;
  }
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Events, WaitersOnOtherThreadsAreWoken) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE autoReset = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> manualWoken{0}, autoWoken{0};
  std::vector<std::thread> threads;
  kt7test::ThreadIds waiting;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      waiting.Record();
      if (WaitForSingleObject(manual, 10000) == WAIT_OBJECT_0) ++manualWoken;
    });
    threads.emplace_back([&] {
      waiting.Record();
      if (WaitForSingleObject(autoReset, 30000) == WAIT_OBJECT_0) ++autoWoken;
    });
  }
  // All six must be blocked before the sets, so that the sets really wake sleeping threads and are
  // not just found by late ones.
  kt7test::WaitUntil([&] { return waiting.AllBlocked(6); }, "the six waiters wait");
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_TRUE(SetEvent(autoReset));
  // Accepts more than one auto-reset waiter here, so that a surplus wake-up fails the exact check
  // below instead of holding up this wait.
  EXPECT_TRUE(kt7test::WaitUntil([&] { return manualWoken == 3 && autoWoken >= 1; }, "the waiters woke"));
  // A second auto-reset waiter released by the one set would show by now.
  kt7test::LetTimePass(std::chrono::milliseconds(100));
  EXPECT_EQ(manualWoken.load(), 3) << "a manual-reset event releases every waiter";
  EXPECT_EQ(autoWoken.load(), 1) << "an auto-reset event releases one";
  // A manual-reset event stays set after releasing its waiters, while the auto-reset one was used
  // up by the single waiter it released.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
  // The two auto-reset waiters left go one set each, instead of waiting
  // out their time.
  for (int woken = 2; woken <= 3; ++woken) {
    EXPECT_TRUE(SetEvent(autoReset));
    EXPECT_TRUE(kt7test::WaitUntil([&] { return autoWoken >= woken; }, "one more auto-reset waiter woke"));
  }
  for (auto& t : threads) t.join();
  CloseHandle(manual);
  CloseHandle(autoReset);
}

TEST(Events, SetsFromAnotherThreadAreNeverLost) {
  // Ping-pong through two auto-reset events: a lost wake-up stalls it.
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  constexpr int kRounds = 20000;
  std::atomic<int> failures{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds && failures == 0; ++i) {
      if (WaitForSingleObject(ping, 5000) != WAIT_OBJECT_0) ++failures;
      // Set even after a failed wait, so that the main thread is not left to wait out its own five
      // seconds.
      SetEvent(pong);
    }
  });
  // The next ping is sent only after the pong, so at most one set is pending on each event and
  // none can merge with another.
  for (int i = 0; i < kRounds && failures == 0; ++i) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, 5000) != WAIT_OBJECT_0) ++failures;
  }
  // After a failure on this side the other thread may still be waiting for a ping. This set lets
  // it go on, see the failure and end before the join.
  if (failures != 0) SetEvent(ping);
  other.join();
  EXPECT_EQ(failures.load(), 0);
  CloseHandle(ping);
  CloseHandle(pong);
}

}  // namespace
