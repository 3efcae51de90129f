#include "QVNSysStdioFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KT7TestSupport.h"
#include "KT7WinError.h"

namespace {

using kt7test::ReadFile;
using kt7test::TempDir;
using kt7test::WriteFile;

constexpr HRESULT kInvalidHandle = KT7_HR(0x80070006u);
constexpr HRESULT kAccessDenied = KT7_HR(0x80070005u);
constexpr HRESULT kNotFound = KT7_HR(0x80070002u);
constexpr HRESULT kOverflow = KT7_HR(0x80070216u);
constexpr HRESULT kDiskFull = KT7_HR(0x80070070u);
constexpr HRESULT kFileExists = KT7_HR(0x80070050u);

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What /proc tells about the file behind a stream.
std::string Behind(FILE* s) {
  char buf[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fileno(s))).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// The temporary folder of the calling process becomes a private one.
struct PrivateTemp {
  TempDir dir;
  PrivateTemp() { setenv("TMPDIR", dir.path().c_str(), 1); }
  ~PrivateTemp() { unsetenv("TMPDIR"); }
};

// Runs fn in a child; its exit status (or -1 when it died).
int InChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ContentOf(QVNSysFileDescriptor& fd) {
  EXPECT_EQ(QVNSysFSeek(fd, (LONGLONG)0, (LONGLONG)SEEK_SET), S_OK);
  std::string out;
  char buf[1000];
  DWORD n = 0;
  while (QVNSysFRead(fd, buf, sizeof buf, n) == S_OK) out.append(buf, n);
  return out;
}

}  // namespace

TEST(QVNSysFOpen, WriteThenReadBack) {
  TempDir dir;
  std::string p = dir.file("a.bin");
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(ZEPUnicodeString(p), "wb", fd), S_OK);
  ASSERT_NE(fd._Stream, nullptr);
  DWORD written = 99;
  EXPECT_EQ(QVNSysFWrite(fd, "hello world", 11, &written), S_OK);
  EXPECT_EQ(written, 11u);
  EXPECT_EQ(QVNSysFClose(fd), S_OK);
  EXPECT_EQ(fd._Stream, nullptr);
  EXPECT_EQ(ReadFile(p), "hello world");

  for (int form = 0; form < 3; ++form) {
    QVNSysFileDescriptor in;
    HRESULT hr = form == 0   ? QVNSysFOpen(ZEPUnicodeString(p), "rb", in)
                 : form == 1 ? QVNSysFOpen(QVNSysPath(p.c_str()), "rb", in)
                             : QVNSysFOpen(p.c_str(), "rb", in);
    ASSERT_EQ(hr, S_OK) << form;
    char buf[32] = {};
    DWORD n = 0;
    EXPECT_EQ(QVNSysFRead(in, buf, 6, n), S_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(buf, 6), "hello ");
    // A 5-byte rest asked for with 10: S_OK and 5; then the end: 1 and 0.
    EXPECT_EQ(QVNSysFRead(in, buf, 10, n), S_OK);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_TRUE(QVNSysFEof(in));
    n = 77;
    EXPECT_EQ(QVNSysFRead(in, buf, 10, n), S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(QVNSysFClose(in), S_OK);
  }
}

TEST(QVNSysFOpen, BackslashesAndAppend) {
  TempDir dir;
  std::string p = dir.file("log.txt");
  WriteFile(p, "one\n");
  std::string win = p;
  std::replace(win.begin(), win.end(), '/', '\\');
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(win.c_str(), "a", fd), S_OK);
  EXPECT_EQ(QVNSysFPuts("two\n", fd), S_OK);
  EXPECT_EQ(QVNSysFClose(fd), S_OK);
  EXPECT_EQ(ReadFile(p), "one\ntwo\n");
  // New files get 0666 less the umask.
  mode_t old = umask(022);
  ASSERT_EQ(QVNSysFOpen(dir.file("new").c_str(), "w", fd), S_OK);
  QVNSysFClose(fd);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(QVNSysFOpen, Failures) {
  TempDir dir;
  WriteFile(dir.file("exists"), "x");
  struct {
    const char* name;
    std::string path;
    const char* mode;
    HRESULT expected;
  } cases[] = {
      {"empty path", "", "rb", kInvalidHandle},
      {"missing file", dir.file("none"), "rb", kNotFound},
      {"missing folder", dir.file("no/such"), "wb", kNotFound},
      {"directory for reading", dir.path(), "rb", kAccessDenied},
      {"directory for writing", dir.path(), "wb", kAccessDenied},
      {"unknown mode letter", dir.file("exists"), "rq", E_INVALIDARG},
      {"mode without kind", dir.file("exists"), "+b", E_INVALIDARG},
      {"null mode", dir.file("exists"), nullptr, E_INVALIDARG},
      {"new-file mode on an existing file", dir.file("exists"), "wx", kFileExists},
  };
  for (auto& c : cases) {
    QVNSysFileDescriptor fd;
    EXPECT_EQ(QVNSysFOpen(ZEPUnicodeString(c.path), c.mode, fd), c.expected) << c.name;
    EXPECT_EQ(fd._Stream, nullptr) << c.name;
  }
  EXPECT_EQ(ReadFile(dir.file("exists")), "x");
  QVNSysFileDescriptor fd;
  EXPECT_EQ(QVNSysFOpen((const char*)nullptr, "rb", fd), kInvalidHandle);
  EXPECT_EQ(QVNSysFOpen((dir.path() + "/bad\nname").c_str(), "wb", fd), E_INVALIDARG);
  EXPECT_FALSE(Exists(dir.path() + "/bad\nname"));
}

TEST(QVNSysFOpen, PipeWithoutWriterDoesNotWait) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(fifo.c_str(), "rb", fd), S_OK);
  char c;
  DWORD n = 1;
  EXPECT_EQ(QVNSysFRead(fd, &c, 1, n), S_FALSE);
  EXPECT_EQ(n, 0u);
  QVNSysFClose(fd);
}

TEST(QVNSysFOpen, CountZeroAndClosedDescriptors) {
  TempDir dir;
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(dir.file("z").c_str(), "w+b", fd), S_OK);
  DWORD n = 5;
  char buf[4];
  EXPECT_EQ(QVNSysFRead(fd, buf, 0, n), S_FALSE);
  EXPECT_EQ(n, 0u);
  n = 5;
  EXPECT_EQ(QVNSysFWrite(fd, buf, 0, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(QVNSysFWrite(fd, buf, 0), S_FALSE);
  EXPECT_EQ(QVNSysFClose(fd), S_OK);
  EXPECT_EQ(QVNSysFClose(fd), S_FALSE);

  // Every operation on a closed descriptor answers, none crashes.
  int ch = 0;
  LONG pos32 = 0;
  LONGLONG pos64 = 0;
  DWORD size32 = 0;
  EXPECT_EQ(QVNSysFRead(fd, buf, 4, n), kInvalidHandle);
  EXPECT_EQ(QVNSysFWrite(fd, "x", 1), kInvalidHandle);
  EXPECT_EQ(QVNSysFGetc(fd, ch), kInvalidHandle);
  EXPECT_EQ(ch, EOF);
  EXPECT_EQ(QVNSysFGets(buf, 4, fd), kInvalidHandle);
  EXPECT_EQ(QVNSysFPutc(fd, 'a'), kInvalidHandle);
  EXPECT_EQ(QVNSysFPuts("a", fd), kInvalidHandle);
  EXPECT_EQ(QVNSysFFlush(fd), kInvalidHandle);
  EXPECT_EQ(QVNSysFSeek(fd, 0, SEEK_SET), kInvalidHandle);
  EXPECT_EQ(QVNSysFTell(fd, pos32), kInvalidHandle);
  EXPECT_EQ(QVNSysFTell(fd, pos64), kInvalidHandle);
  EXPECT_EQ(QVNSysFSize(fd, size32), kInvalidHandle);
  EXPECT_EQ(QVNSysFSize(fd, pos64), kInvalidHandle);
  EXPECT_EQ(QVNSysFTruncate(fd, 0), kInvalidHandle);
  EXPECT_FALSE(QVNSysFEof(fd));
  ZEPUnicodeString line;
  EXPECT_EQ(QVNSysFGetLine(fd, line), E_FAIL);
}

TEST(QVNSysFOpen, CharactersLinesAndPositions) {
  TempDir dir;
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(dir.file("t").c_str(), "w+", fd), S_OK);
  EXPECT_EQ(QVNSysFPutc(fd, 'A'), S_OK);
  int unused = 0;
  EXPECT_EQ(QVNSysFPuts("line one\nline two", fd, &unused), S_OK);
  EXPECT_EQ(QVNSysFFlush(fd), S_OK);
  LONG p32 = 0;
  EXPECT_EQ(QVNSysFTell(fd, p32), S_OK);
  EXPECT_EQ(p32, 18);
  EXPECT_EQ(QVNSysFSeek(fd, 0, SEEK_SET), S_OK);
  int ch = 0;
  EXPECT_EQ(QVNSysFGetc(fd, ch), S_OK);
  EXPECT_EQ(ch, 'A');
  char line[64];
  EXPECT_EQ(QVNSysFGets(line, sizeof line, fd), S_OK);
  EXPECT_STREQ(line, "line one\n");
  EXPECT_EQ(QVNSysFGets(line, sizeof line, fd), S_OK);
  EXPECT_STREQ(line, "line two");
  EXPECT_EQ(QVNSysFGets(line, sizeof line, fd), S_FALSE);
  EXPECT_EQ(QVNSysFGetc(fd, ch), S_FALSE);
  EXPECT_EQ(ch, EOF);
  EXPECT_EQ(QVNSysFGets(nullptr, 4, fd), E_INVALIDARG);
  EXPECT_EQ(QVNSysFGets(line, 0, fd), E_INVALIDARG);
  EXPECT_EQ(QVNSysFPuts(nullptr, fd), E_INVALIDARG);

  EXPECT_EQ(QVNSysFSeek(fd, (LONGLONG)-3, (LONGLONG)SEEK_END), S_OK);
  LONGLONG p64 = 0;
  EXPECT_EQ(QVNSysFTell(fd, p64), S_OK);
  EXPECT_EQ(p64, 15);
  EXPECT_EQ(QVNSysFSeek(fd, -100, SEEK_SET), E_INVALIDARG);
  EXPECT_EQ(QVNSysFSeek(fd, (LONGLONG)0, (LONGLONG)7), E_INVALIDARG);
  EXPECT_EQ(QVNSysFSeek(fd, (LONGLONG)0, (LONGLONG)0x100000000LL), E_INVALIDARG);

  // A position past 2 GiB does not fit the 32-bit form.
  EXPECT_EQ(QVNSysFSeek(fd, (LONGLONG)0xC0000000LL, (LONGLONG)SEEK_SET), S_OK);
  p32 = 0;
  EXPECT_EQ(QVNSysFTell(fd, p32), kOverflow);
  EXPECT_EQ(p32, -1);
  EXPECT_EQ(QVNSysFTell(fd, p64), S_OK);
  EXPECT_EQ(p64, 0xC0000000LL);
  EXPECT_EQ(QVNSysFClose(fd), S_OK);
}

TEST(QVNSysFOpen, SizeAndTruncate) {
  TempDir dir;
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(dir.file("s").c_str(), "w+b", fd), S_OK);
  // What the stream still holds counts.
  ASSERT_EQ(QVNSysFWrite(fd, "0123456789", 10), S_OK);
  DWORD s32 = 0;
  LONGLONG s64 = 0;
  EXPECT_EQ(QVNSysFSize(fd, s32), S_OK);
  EXPECT_EQ(s32, 10u);
  EXPECT_EQ(QVNSysFTruncate(fd, 4), S_OK);
  EXPECT_EQ(QVNSysFSize(fd, s64), S_OK);
  EXPECT_EQ(s64, 4);
  // The stream stands at the new end.
  ASSERT_EQ(QVNSysFWrite(fd, "xy", 2), S_OK);
  EXPECT_EQ(ContentOf(fd), "0123xy");
  EXPECT_EQ(QVNSysFTruncate(fd, 8), S_OK);
  EXPECT_EQ(ContentOf(fd), std::string("0123xy\0\0", 8));
  EXPECT_EQ(QVNSysFTruncate(fd, -1), KT7_HR(0x80070083u));

  // Sizes of 4 GiB and more are not cut to 32 bits.
  EXPECT_EQ(QVNSysFTruncate(fd, 0x140000000LL), S_OK);
  s32 = 0;
  EXPECT_EQ(QVNSysFSize(fd, s32), kOverflow);
  EXPECT_EQ(s32, 0xFFFFFFFFu);
  EXPECT_EQ(QVNSysFSize(fd, s64), S_OK);
  EXPECT_EQ(s64, 0x140000000LL);
  EXPECT_EQ(QVNSysFTruncate(fd, 0xFFFFFFFFLL), S_OK);
  EXPECT_EQ(QVNSysFSize(fd, s32), S_OK);
  EXPECT_EQ(s32, 0xFFFFFFFFu);
  EXPECT_EQ(QVNSysFClose(fd), S_OK);

  ASSERT_EQ(QVNSysFOpen(dir.file("s").c_str(), "rb", fd), S_OK);
  EXPECT_EQ(QVNSysFTruncate(fd, 0), kAccessDenied);
  EXPECT_EQ(QVNSysFClose(fd), S_OK);

  // A stream without a file descriptor has no system handle.
  char mem[16] = {};
  QVNSysFileDescriptor m;
  m._Stream = fmemopen(mem, sizeof mem, "r+");
  ASSERT_NE(m._Stream, nullptr);
  EXPECT_EQ(QVNSysFSize(m, s32), kInvalidHandle);
  EXPECT_EQ(QVNSysFSize(m, s64), kInvalidHandle);
  EXPECT_EQ(QVNSysFTruncate(m, 1), kInvalidHandle);
  EXPECT_EQ(QVNSysFClose(m), S_OK);
}

TEST(QVNSysFOpen, WriteFailuresAreReported) {
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen("/dev/full", "wb", fd), S_OK);
  std::string big(1 << 20, 'x');
  DWORD written = 0;
  EXPECT_EQ(QVNSysFWrite(fd, big.data(), (DWORD)big.size(), &written), kDiskFull);
  EXPECT_LT(written, big.size());
  QVNSysFClose(fd);

  // A small write fails only when it reaches the file.
  ASSERT_EQ(QVNSysFOpen("/dev/full", "wb", fd), S_OK);
  EXPECT_EQ(QVNSysFWrite(fd, "abc", 3), S_OK);
  EXPECT_EQ(QVNSysFFlush(fd), kDiskFull);
  EXPECT_EQ(QVNSysFPutc(fd, 'x'), S_OK);
  EXPECT_EQ(QVNSysFClose(fd), E_FAIL);
  EXPECT_EQ(fd._Stream, nullptr);
}

// --- URLs -----------------------------------------------------------------

TEST(QVNSysFOpen, UrlsForWritingAreRefusedBeforeAnythingIsMade) {
  TempDir cwdDir;
  PrivateTemp temp;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwdDir.path().c_str()), 0);
  const char* urls[] = {"https://127.0.0.1:9/file.bin", "http://127.0.0.1:9/file.bin", "HTTPS://127.0.0.1:9/x",
                        // Another URL further on does not change the type.
                        "https://127.0.0.1:9/r?to=https://other/x", "http://127.0.0.1:9/?a=http://b/c&d=https://e"};
  const char* modes[] = {"wb", "ab", "w+b", "a+", "w"};
  for (const char* url : urls) {
    for (const char* mode : modes) {
      QVNSysFileDescriptor fd;
      EXPECT_EQ(QVNSysFOpen(ZEPUnicodeString(url), mode, fd), kAccessDenied) << url << " " << mode;
      EXPECT_EQ(QVNSysFOpen(QVNSysPath(url), mode, fd), kAccessDenied) << url << " " << mode;
      EXPECT_EQ(QVNSysFOpen(url, mode, fd), kAccessDenied) << url << " " << mode;
      EXPECT_EQ(fd._Stream, nullptr);
    }
  }
  EXPECT_TRUE(Names(temp.dir.path()).empty());
  EXPECT_TRUE(Names(cwdDir.path()).empty());
  ASSERT_EQ(chdir(old), 0);
}

TEST(QVNSysFOpen, UrlReadOfAnUnreachableServerLeavesNothing) {
  PrivateTemp temp;
  for (const char* url :
       {"https://127.0.0.1:9/file.bin", "http://user:secret@127.0.0.1:9/x", "https://127.0.0.1:9/a?b=https://c/d"}) {
    QVNSysFileDescriptor fd;
    // Nothing listens on port 9 of loopback: the download fails.
    EXPECT_TRUE(FAILED(QVNSysFOpen(ZEPUnicodeString(url), "rb", fd))) << url;
    EXPECT_EQ(fd._Stream, nullptr);
  }
  EXPECT_TRUE(Names(temp.dir.path()).empty());
}

TEST(QVNSysFOpen, LocalPathsHoldingUrlTextStayLocal) {
  TempDir dir;
  // "<dir>/https://f" is the file f in the folder "https:".
  ASSERT_EQ(mkdir(dir.file("https:").c_str(), 0700), 0);
  WriteFile(dir.file("https:/f"), "local");
  std::string path = dir.path() + "/https://f";
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(ZEPUnicodeString(path), "rb", fd), S_OK);
  char buf[8];
  DWORD n = 0;
  EXPECT_EQ(QVNSysFRead(fd, buf, 8, n), S_OK);
  EXPECT_EQ(std::string(buf, n), "local");
  QVNSysFClose(fd);
  ASSERT_EQ(QVNSysFOpen(ZEPUnicodeString(path), "ab", fd), S_OK);
  QVNSysFClose(fd);
}

// --- temporary files ---------------------------------------------------------

TEST(QVNSysFOpen, TemporaryWithoutPath) {
  PrivateTemp temp;
  QVNSysFileDescriptor fd;
  EXPECT_EQ(QVNSysFOpen(ZEPUnicodeString(""), "rb", fd, 0), kInvalidHandle);
  for (const char* mode : {"rb", "wb", (const char*)nullptr}) {
    ASSERT_EQ(QVNSysFOpen(ZEPUnicodeString(""), mode, fd, 1), S_OK);
    std::string behind = Behind(fd._Stream);
    EXPECT_EQ(behind.rfind(temp.dir.path() + "/HTP", 0), 0u) << behind;
    EXPECT_NE(behind.find(".TMP"), std::string::npos) << behind;
    // Nobody can reach it by name.
    EXPECT_TRUE(Names(temp.dir.path()).empty());
    struct stat st;
    ASSERT_EQ(fstat(fileno(fd._Stream), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(QVNSysFWrite(fd, "scratch", 7), S_OK);
    EXPECT_EQ(ContentOf(fd), "scratch");
    EXPECT_EQ(QVNSysFClose(fd), S_OK);
  }
  EXPECT_TRUE(Names(temp.dir.path()).empty());
}

TEST(QVNSysFOpen, TemporaryWithPathKeepsItsNameWhileOpen) {
  TempDir dir;
  std::string lock = dir.file("archive.zip.lock");
  WriteFile(lock, "old content");
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(lock.c_str(), "rb", fd, 1), S_OK);
  EXPECT_TRUE(Exists(lock));
  EXPECT_EQ(ContentOf(fd), "");  // emptied
  ASSERT_EQ(QVNSysFWrite(fd, "held", 4), S_OK);
  ASSERT_EQ(QVNSysFFlush(fd), S_OK);
  EXPECT_EQ(ReadFile(lock), "held");
  EXPECT_EQ(QVNSysFClose(fd), S_OK);
  EXPECT_FALSE(Exists(lock));

  // New ones are private; "D" in a plain mode behaves the same.
  ASSERT_EQ(QVNSysFOpen(dir.file("new.lock").c_str(), "rb", fd, 1), S_OK);
  struct stat st;
  ASSERT_EQ(stat(dir.file("new.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QVNSysFClose(fd);
  ASSERT_EQ(QVNSysFOpen(dir.file("d").c_str(), "w+bD", fd), S_OK);
  EXPECT_TRUE(Exists(dir.file("d")));
  QVNSysFClose(fd);
  EXPECT_FALSE(Exists(dir.file("d")));
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(QVNSysFOpen, TemporaryNameTakenOverIsNotDeleted) {
  TempDir dir;
  std::string p = dir.file("t.lock");
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(p.c_str(), "rb", fd, 1), S_OK);
  ASSERT_EQ(rename(p.c_str(), dir.file("moved").c_str()), 0);
  WriteFile(p, "someone else's");
  EXPECT_EQ(QVNSysFClose(fd), S_OK);
  EXPECT_EQ(ReadFile(p), "someone else's");
}

TEST(QVNSysFOpen, TemporaryNamesGoAtExit) {
  TempDir dir;
  std::string mine = dir.file("parent.lock");
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen(mine.c_str(), "rb", fd, 1), S_OK);
  // A forked child that exits leaves the parent's file alone, and takes
  // its own unclosed one with it.
  std::string childs = dir.file("child.lock");
  EXPECT_EQ(InChild([&] {
              QVNSysFileDescriptor c;
              if (QVNSysFOpen(childs.c_str(), "rb", c, 1) != S_OK) return 2;
              if (!Exists(childs)) return 3;
              exit(0);
            }),
            0);
  EXPECT_TRUE(Exists(mine));
  EXPECT_FALSE(Exists(childs));
  QVNSysFClose(fd);
  EXPECT_FALSE(Exists(mine));
}

// --- standard streams --------------------------------------------------------

TEST(QVNSysFOpen, StandardStreamPseudoNames) {
  TempDir dir;
  struct {
    const char* name;
    int target;
    int openFlags;
  } streams[] = {{"ZEPSysSTDOUT", 1, O_WRONLY}, {"ZEPSysSTDERR", 2, O_WRONLY}, {"ZEPSysSTDOUT", 1, O_RDWR}};
  const char* modes[] = {"rb", "wb", "a", "r+", (const char*)nullptr};
  int k = 0;
  for (auto& s : streams) {
    for (const char* mode : modes) {
      std::string out = dir.file("out" + std::to_string(k++));
      WriteFile(out, "before|");
      int rc = InChild([&] {
        int f = open(out.c_str(), s.openFlags | O_APPEND);
        if (f < 0 || dup2(f, s.target) < 0) return 10;
        close(f);
        QVNSysFileDescriptor fd;
        if (QVNSysFOpen(ZEPUnicodeString(s.name), mode, fd, 1) != S_OK) return 11;
        if (QVNSysFWrite(fd, "through the library", 19) != S_OK) return 12;
        if (QVNSysFClose(fd) != S_OK) return 13;
        // The caller's own stream stays usable.
        if (write(s.target, "|after", 6) != 6) return 14;
        return 0;
      });
      EXPECT_EQ(rc, 0) << s.name << " " << (mode ? mode : "null");
      EXPECT_EQ(ReadFile(out), "before|through the library|after") << s.name << " " << (mode ? mode : "null");
    }
  }
  // Only the whole name counts.
  QVNSysFileDescriptor fd;
  EXPECT_EQ(QVNSysFOpen(ZEPUnicodeString(dir.file("ZEPSysSTDOUT")), "rb", fd), kNotFound);
  EXPECT_EQ(QVNSysFOpen(ZEPUnicodeString("zepsysstdout"), "rb", fd), kNotFound);
}

// --- copies ------------------------------------------------------------------

TEST(QVNSysFCopy, Descriptors) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back((char)(i * 7 + i / 13));
  struct {
    const char* name;
    std::string content;
    HRESULT expected;
  } cases[] = {{"empty", "", S_FALSE},
               {"one byte", "x", S_OK},
               {"one block", data.substr(0, 65536), S_OK},
               {"blocks and a rest", data, S_OK}};
  for (auto& c : cases) {
    WriteFile(dir.file("src"), c.content);
    QVNSysFileDescriptor in, out;
    ASSERT_EQ(QVNSysFOpen(dir.file("src").c_str(), "rb", in), S_OK);
    ASSERT_EQ(QVNSysFOpen(dir.file("dst").c_str(), "wb", out), S_OK);
    EXPECT_EQ(QVNSysFCopy(in, out), c.expected) << c.name;
    QVNSysFClose(in);
    QVNSysFClose(out);
    EXPECT_TRUE(ReadFile(dir.file("dst")) == c.content) << c.name;
  }
  // The rest of the source only.
  WriteFile(dir.file("src"), "skip|rest");
  QVNSysFileDescriptor in, out;
  ASSERT_EQ(QVNSysFOpen(dir.file("src").c_str(), "rb", in), S_OK);
  ASSERT_EQ(QVNSysFOpen(dir.file("dst").c_str(), "wb", out), S_OK);
  ASSERT_EQ(QVNSysFSeek(in, 5, SEEK_SET), S_OK);
  EXPECT_EQ(QVNSysFCopy(in, out), S_OK);
  QVNSysFClose(out);
  EXPECT_EQ(ReadFile(dir.file("dst")), "rest");
  // Reading a stream opened only for writing is a stream error.
  ASSERT_EQ(QVNSysFOpen(dir.file("dst").c_str(), "wb", out), S_OK);
  QVNSysFileDescriptor w;
  ASSERT_EQ(QVNSysFOpen(dir.file("w").c_str(), "wb", w), S_OK);
  EXPECT_TRUE(FAILED(QVNSysFCopy(out, w)));
  QVNSysFClose(out);
  QVNSysFClose(w);
  QVNSysFClose(in);
  QVNSysFileDescriptor none;
  EXPECT_EQ(QVNSysFCopy(none, none), kInvalidHandle);
}

TEST(QVNSysFCopy, Paths) {
  TempDir dir;
  std::string src = dir.file("src"), dst = dir.file("dst");
  WriteFile(src, "content to copy");
  struct timespec t[2] = {{1500000000, 111}, {1400000000, 222000}};
  ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), t, 0), 0);
  EXPECT_EQ(QVNSysFCopy(QVNSysPath(src.c_str()), QVNSysPath(dst.c_str()), 1), S_OK);
  // Times first: reading the copy may move its access time.
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 222000);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
  EXPECT_EQ(ReadFile(dst), "content to copy");

  // Without the flag the copy has times of its own.
  std::string dst2 = dir.file("dst2");
  EXPECT_EQ(QVNSysFCopy(QVNSysPath(src.c_str()), QVNSysPath(dst2.c_str()), 0), S_OK);
  ASSERT_EQ(stat(dst2.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1400000000);

  // A copy of nothing is a success.
  WriteFile(dir.file("empty"), "");
  EXPECT_EQ(QVNSysFCopy(QVNSysPath(dir.file("empty").c_str()), QVNSysPath(dst.c_str()), 1), S_OK);
  EXPECT_EQ(ReadFile(dst), "");

  EXPECT_EQ(QVNSysFCopy(QVNSysPath(dir.file("none").c_str()), QVNSysPath(dst.c_str()), 0), kNotFound);
  // A file copied onto itself is not emptied.
  EXPECT_EQ(QVNSysFCopy(QVNSysPath(src.c_str()), QVNSysPath(src.c_str()), 0), E_INVALIDARG);
  EXPECT_EQ(ReadFile(src), "content to copy");
  // A URL destination is refused as every URL opened to write.
  EXPECT_EQ(QVNSysFCopy(QVNSysPath(src.c_str()), QVNSysPath("https://127.0.0.1:9/x"), 0), kAccessDenied);
}

// --- QVNSysCreateTempFile ----------------------------------------------------

TEST(QVNSysCreateTempFile, MissingFolderGivesTheTemporaryFolder) {
  PrivateTemp temp;
  QVNSysPath folder(temp.dir.file("does/not/exist").c_str());
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysCreateTempFile(fd, folder), S_OK);
  std::string name = folder.ToString().GetUTF8();
  EXPECT_EQ(name.rfind(temp.dir.path() + "/", 0), 0u) << name;
  EXPECT_EQ(name.size() > 4 ? name.substr(name.size() - 4) : "", ".TMP");
  ASSERT_TRUE(Exists(name));
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Opened for reading and appending: every write lands at the end.
  ASSERT_EQ(QVNSysFWrite(fd, "first", 5), S_OK);
  ASSERT_EQ(QVNSysFSeek(fd, 0, SEEK_SET), S_OK);
  ASSERT_EQ(QVNSysFWrite(fd, "+second", 7), S_OK);
  EXPECT_EQ(ContentOf(fd), "first+second");
  EXPECT_EQ(QVNSysFClose(fd), S_OK);
  EXPECT_FALSE(Exists(name));
}

TEST(QVNSysCreateTempFile, FolderAndPrefix) {
  TempDir dir;
  QVNSysPath folder(dir.path().c_str());
  ZEPUnicodeString prefix("abcdef");
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysCreateTempFile(fd, folder, &prefix), S_OK);
  std::string name = folder.ToString().GetUTF8();
  EXPECT_EQ(name.rfind(dir.path() + "/abc", 0), 0u) << name;
  EXPECT_EQ(Names(dir.path()).size(), 1u);
  QVNSysFClose(fd);
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(QVNSysCreateTempFile, CallersRandomGeneratorIsLeftAlone) {
  TempDir dir;
  srand(12345);
  int expected[4];
  for (int& v : expected) v = rand();
  srand(12345);
  QVNSysFileDescriptor fds[3];
  for (auto& fd : fds) {
    QVNSysPath folder(dir.path().c_str());
    ASSERT_EQ(QVNSysCreateTempFile(fd, folder), S_OK);
  }
  for (int v : expected) EXPECT_EQ(rand(), v);
  for (auto& fd : fds) QVNSysFClose(fd);
}

TEST(QVNSysCreateTempFile, TakenNamesAndLinksAreSkipped) {
  TempDir dir;
  std::string victim = dir.file("victim");
  WriteFile(victim, "must stay");
  // Every name but one is taken, each by a link to the victim.
  std::string folder = dir.file("f");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (unsigned u = 1; u <= 0xFFFF; ++u) {
    if (u == 0xBEEF) continue;
    char name[32];
    snprintf(name, sizeof name, "/ZZZ%X.TMP", u);
    ASSERT_EQ(symlink(victim.c_str(), (folder + name).c_str()), 0);
  }
  ZEPUnicodeString prefix("ZZZ");
  QVNSysPath where(folder.c_str());
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysCreateTempFile(fd, where, &prefix), S_OK);
  EXPECT_EQ(where.ToString().GetUTF8(), folder + "/ZZZBEEF.TMP");
  ASSERT_EQ(QVNSysFWrite(fd, "private", 7), S_OK);
  QVNSysFClose(fd);
  EXPECT_EQ(ReadFile(victim), "must stay");

  // With every name taken the call fails and opens nothing.
  ASSERT_EQ(symlink(victim.c_str(), (folder + "/ZZZBEEF.TMP").c_str()), 0);
  QVNSysPath full(folder.c_str());
  EXPECT_EQ(QVNSysCreateTempFile(fd, full, &prefix), kFileExists);
  EXPECT_EQ(fd._Stream, nullptr);
  EXPECT_EQ(full.ToString().GetUTF8(), folder);
  EXPECT_EQ(ReadFile(victim), "must stay");
}

TEST(QVNSysCreateTempFile, ThreadsGetDistinctFiles) {
  TempDir dir;
  constexpr int kThreads = 8, kEach = 40;
  std::mutex m;
  std::set<std::string> names;
  std::vector<QVNSysFileDescriptor> open;
  int failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        QVNSysPath folder(dir.path().c_str());
        QVNSysFileDescriptor fd;
        HRESULT hr = QVNSysCreateTempFile(fd, folder);
        std::lock_guard<std::mutex> lock(m);
        if (hr != S_OK) {
          ++failures;
          continue;
        }
        names.insert(folder.ToString().GetUTF8());
        // Kept open so that every name stays taken.
        open.push_back(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(names.size(), (size_t)kThreads * kEach);
  EXPECT_EQ(Names(dir.path()).size(), (size_t)kThreads * kEach);
  for (auto& fd : open) EXPECT_EQ(QVNSysFClose(fd), S_OK);
  EXPECT_TRUE(Names(dir.path()).empty());
}
