// System services of the platform layer: temporary folder, names,
// environment, process arguments, process start, modules, memory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"

namespace {

// The string is built from the count the call gives back, so the tests also depend on that count
// leaving out the terminator. A count of 0 becomes an empty string.
std::string TempPathA() {
  char buf[4096];
  DWORD n = GetTempPathA(sizeof buf, buf);
  return n ? std::string(buf, n) : std::string();
}

}  // namespace

// --- temporary folder ---

TEST(TempPath, HonoursTmpdirAndEndsWithSlash) {
  kt7test::TempDir dir;
  ASSERT_TRUE(KT7SetEnvironment("TMPDIR", dir.path().c_str()));
  // The folder's path comes without a closing slash, so the call has to add one. The second round
  // hands in a path that already ends in a slash and expects the same text, not a doubled slash.
  EXPECT_EQ(TempPathA(), dir.path() + "/");
  ASSERT_TRUE(KT7SetEnvironment("TMPDIR", (dir.path() + "/").c_str()));
  EXPECT_EQ(TempPathA(), dir.path() + "/");

  WCHAR wbuf[4096];
  // The wide call takes its capacity in UTF-16 units, so 4096 is the element count of wbuf and not
  // its size in bytes.
  DWORD n = GetTempPathW(4096, wbuf);
  EXPECT_EQ(KT7Utf16ToUtf8(wbuf, n), dir.path() + "/");

  // Too small a buffer: the size needed, terminator included; nothing written.
  char small[4] = {'x', 'x', 'x', 'x'};
  // The 2 covers the closing slash and the terminator: a 20-character folder gives 22. On success
  // the count leaves the terminator out, so a caller knows the buffer was too small when the
  // result exceeds its size.
  EXPECT_EQ(GetTempPathA(sizeof small, small), (DWORD)dir.path().size() + 2);
  EXPECT_EQ(small[0], 'x');
}

TEST(TempPath, PrivateFolderUnderTmpWithoutTmpdir) {
  // A null value removes the variable, which sends the next call to the per-user folder under
  // /tmp.
  ASSERT_TRUE(KT7SetEnvironment("TMPDIR", nullptr));
  std::string expected = "/tmp/kt7-" + std::to_string(geteuid()) + "/";
  std::string path = TempPathA();
  ASSERT_FALSE(path.empty());
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  // The mask keeps the set-uid, set-gid and sticky bits along with the permissions, so equality
  // with 0700 also means that none of those three is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The closing slash of the expected text is left out of the comparison, so a replacement name
  // must begin with the usual one and may go on freely. For user 1000 the first 13 characters,
  // "/tmp/kt7-1000", have to match.
  if (path != expected) {
    // Only when someone else holds the usual name; the replacement is private too.
    EXPECT_EQ(path.compare(0, expected.size() - 1, expected, 0, expected.size() - 1), 0) << path;
  }

  // A wider mode on our own folder is narrowed back.
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  // Narrowing the mode is a side effect of asking for the path, so this call has to come before
  // the second lstat.
  EXPECT_EQ(TempPathA(), path);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A planted link or a folder of another user under the usual name is never
// used. Needs root, to plant for a second user and to become it.
TEST(TempPath, RefusesPlantedLinkAndForeignFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t victim = 65534;
  const std::string usual = "/tmp/kt7-" + std::to_string(victim);
  struct stat st;
  // The test later deletes whatever stands under this name, so it goes on only when the name is
  // free and the entry will be its own.
  if (lstat(usual.c_str(), &st) == 0) GTEST_SKIP() << usual << " exists already";
  kt7test::TempDir target;  // root's own, mode 0700

  // Round 0 plants a symbolic link to root's folder, round 1 a real folder owned by root. The name
  // must be free again after round 0, because mkdir fails on an existing entry.
  for (int kind = 0; kind < 2; ++kind) {
    if (kind == 0)
      ASSERT_EQ(symlink(target.path().c_str(), usual.c_str()), 0);
    else
      ASSERT_EQ(mkdir(usual.c_str(), 0700), 0);  // owned by root, not by the user

    // After fork the child works on its own copy of memory, so the folder name it gets can reach
    // the parent only through something like this pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      // The group ids change first, since a process that has given up user 0 may no longer change
      // them. Real, effective and saved ids all change, which leaves no way back to root. The
      // child leaves through _exit, so it does not run the exit handlers or flush the output
      // buffers it inherited from the test process.
      if (setresgid(victim, victim, victim) != 0 || setresuid(victim, victim, victim) != 0) _exit(3);
      KT7SetEnvironment("TMPDIR", nullptr);
      std::string p = KT7GetTempFolder();
      if (write(fds[1], p.data(), p.size()) < 0) _exit(4);
      _exit(0);
    }
    // The parent's copy of the write end must be closed before the loop below: while one stays
    // open, read waits for more data and does not report the end.
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // The child is reaped after the pipe is drained. Its exit code tells the failures apart: 3 for
    // the change of user, 4 for the write.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The planted entry goes before the checks on the name, because a failing ASSERT returns from
    // the test and would leave it in /tmp.
    if (kind == 0)
      unlink(usual.c_str());
    else
      rmdir(usual.c_str());
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got, usual + "/") << "kind " << kind;
    // A position of 0 would mean that the path begins with the link's target, that is, that the
    // link had been followed and its target handed out.
    EXPECT_NE(got.find(target.path()), 0u);
    ASSERT_EQ(lstat(got.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, victim);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The parent is still root, so it can delete the other user's folder, and the next round
    // starts without it.
    std::filesystem::remove_all(got);
  }
  EXPECT_TRUE(std::filesystem::is_empty(target.path())) << "nothing may land in the planted target";
}

// --- names ---

TEST(Names, LoginNameIsTheEffectiveUsersEntry) {
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(KT7GetLoginName(), pw->pw_name);

  char buf[256];
  // The size goes in as the capacity and comes back as the length with terminator: for a user
  // "root" it goes in as 256 and comes back as 5.
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetUserNameA(buf, &size));
  EXPECT_STREQ(buf, pw->pw_name);
  EXPECT_EQ(size, std::strlen(pw->pw_name) + 1) << "the size given back counts the terminator";

  // One byte has room for the terminator alone, so the call fails and stores the size needed, with
  // which a caller can allocate and try again.
  DWORD tiny = 1;
  EXPECT_FALSE(GetUserNameA(buf, &tiny));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(tiny, std::strlen(pw->pw_name) + 1);

  WCHAR wbuf[256];
  DWORD wsize = 256;
  ASSERT_TRUE(GetUserNameW(wbuf, &wsize));
  EXPECT_EQ(KT7Utf16ToUtf8(wbuf), pw->pw_name);
}

TEST(Names, ComputerNameIsTheHostsFirstLabelCutTo15) {
  // The array starts zeroed and its last byte is held back, because gethostname need not terminate
  // a name it had to cut.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string label(host);
  // The domain goes first, then the label is cut: "build-machine-0042.lan" becomes
  // "build-machine-0042" and then "build-machine-0". Without a dot, find gives npos and substr
  // keeps the whole name.
  label = label.substr(0, label.find('.')).substr(0, 15);

  char buf[16];  // the size callers use
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &size));
  EXPECT_EQ(std::string(buf), label);
  EXPECT_EQ(size, label.size());
  EXPECT_LE(size, 15u);

  // The size follows another rule here than in GetUserNameA. On success it leaves the terminator
  // out, on failure it counts it: a four-letter label gives 4 and then 5. The error number differs
  // as well.
  DWORD tiny = 1;
  EXPECT_FALSE(GetComputerNameA(buf, &tiny));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(tiny, label.size() + 1);

  WCHAR wbuf[16];
  DWORD wsize = 16;
  ASSERT_TRUE(GetComputerNameW(wbuf, &wsize));
  EXPECT_EQ(KT7Utf16ToUtf8(wbuf, wsize), label);
}

// --- environment ---

TEST(Environment, ReadWriteRemoveAndSizes) {
  ASSERT_TRUE(SetEnvironmentVariableA("KT7_ENV_TEST", "value"));
  char buf[64];
  EXPECT_EQ(GetEnvironmentVariableA("KT7_ENV_TEST", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "value");
  // Five bytes hold the letters of "value" but not the terminator, so this counts as too small.
  // The result is a length without terminator on success and a size with it otherwise; success is
  // therefore a result below the capacity passed in.
  EXPECT_EQ(GetEnvironmentVariableA("KT7_ENV_TEST", buf, 5), 6u) << "too small: the size with terminator";
  EXPECT_EQ(GetEnvironmentVariableA("KT7_ENV_TEST", nullptr, 0), 6u);

  // The value takes four UTF-16 units, as U+1F600 needs a surrogate pair, and seven bytes in UTF-8
  // (2 + 1 + 4). Reading it back through the narrow call shows that both forms work on one
  // environment, which holds UTF-8.
  std::u16string name = u"KT7_ENV_TEST_W", value = u"\u00e9t\U0001F600";
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), value.c_str()));
  WCHAR wbuf[16];
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), wbuf, 16), value.size());
  EXPECT_EQ(std::u16string(wbuf), value);
  std::string narrow;
  EXPECT_TRUE(KT7GetEnvironment("KT7_ENV_TEST_W", &narrow));
  EXPECT_EQ(narrow, "\xc3\xa9t\xf0\x9f\x98\x80");

  ASSERT_TRUE(SetEnvironmentVariableA("KT7_ENV_TEST", nullptr));
  // A result of 0 could also stand for an empty value, so the error number decides. It is cleared
  // first so that an older error cannot pass for this one.
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("KT7_ENV_TEST", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_FALSE(KT7GetEnvironment("KT7_ENV_TEST", nullptr));

  // The environment block stores entries as name=value, so a name holding '=' could not be told
  // from its value.
  EXPECT_FALSE(SetEnvironmentVariableA("BAD=NAME", "x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetEnvironmentVariableA("", "x"));
}

// Many threads writing and reading at once: without the one lock, glibc's
// getenv reads freed memory while setenv grows the block (ASan sees it).
TEST(Environment, ConcurrentSetAndGetUnderTheLock) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      // No other thread writes this name, so the read that follows the write must give back
      // exactly the value just set.
      std::string own = "KT7_ENV_T" + std::to_string(t);
      for (int i = 0; i < 1500; ++i) {
        // The remainder limits each thread to 50 extra names, 400 over the eight threads. The
        // block grows during the first rounds, and later rounds replace values.
        std::string v = std::to_string(i);
        // New names force the block to grow under the readers' feet.
        KT7SetEnvironment(own + "_" + std::to_string(i % 50), v.c_str());
        KT7SetEnvironment(own, v.c_str());
        std::string got;
        if (!KT7GetEnvironment(own, &got) || got != v) bad = true;
        // Threads set this variable in odd rounds and remove it in even ones, so no particular
        // value can be expected. The calls are there to collide, and their results are not
        // checked.
        char buf[32];
        GetEnvironmentVariableA("KT7_ENV_SHARED", buf, sizeof buf);
        SetEnvironmentVariableA("KT7_ENV_SHARED", (i & 1) ? v.c_str() : nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

// --- process arguments ---

TEST(Arguments, ChildSeesNamedArgumentsFromItsCommandLine) {
  // The child inherits this list and looks the names up in the order given. It prints name=value
  // for one it finds and the name with '!' for one it does not.
  ASSERT_TRUE(KT7SetEnvironment("KT7_PROBE_NAMES", "Name,flag,Url,Cas,Missing,positional,Empty"));
  std::string out;
  int rc = kt7test::Run(
      KT7_ARGPROBE,
      {"-Name=value", "-Flag", "positional", "-Url=http://h/p?a=b=c", "-Cas=first", "-Cas=second", "-Empty="}, &out);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "Name=value\n"
            "flag=\n"                 // "-Flag" has an empty value; names ignore case
            "Url=http://h/p?a=b=c\n"  // the value runs to the end, '=' included
            "Cas=first\n"             // the first of a name counts
            "Missing!\n"
            "positional!\n"
            "Empty=\n");
}

TEST(Arguments, SplitAndFindOnBuffers) {
  // Arguments are separated by NULs, so two in a row enclose an empty argument. Taking 1 from
  // sizeof drops the literal's own terminator; the last argument, "x=y", therefore ends with the
  // buffer and must still be kept.
  const char data[] = "prog\0-a=1\0\0-b\0-=x\0-\0x=y";
  auto argv = KT7SplitCommandLineBuffer(data, sizeof data - 1);
  ASSERT_EQ(argv, (std::vector<std::string>{"prog", "-a=1", "", "-b", "-=x", "-", "x=y"}));
  std::string v;
  EXPECT_TRUE(KT7FindNamedArgument(argv, "A", &v));
  EXPECT_EQ(v, "1");
  EXPECT_TRUE(KT7FindNamedArgument(argv, "b", &v));
  EXPECT_EQ(v, "");
  // An empty name is refused although "-=x" and "-" would both fit it. The name "x" is not found
  // either, because "x=y" lacks the leading dash.
  EXPECT_FALSE(KT7FindNamedArgument(argv, "", &v));
  EXPECT_FALSE(KT7FindNamedArgument(argv, "x", &v));
  EXPECT_FALSE(KT7FindNamedArgument({"-prog"}, "prog", &v)) << "argv[0] is the program";
}

TEST(Arguments, AddOverrideRemoveThreadSafe) {
  std::string v;
  EXPECT_FALSE(KT7GetProcessArgument("Ctx", &v));
  KT7SetProcessArgument("Ctx", "Role.Org.Proj");
  EXPECT_TRUE(KT7GetProcessArgument("ctx", &v));
  EXPECT_EQ(v, "Role.Org.Proj");
  // Setting the name in another case changes the existing entry instead of adding a second one.
  // The entry keeps its first spelling, hence the single "-Ctx=Other" below.
  KT7SetProcessArgument("CTX", "Other");
  EXPECT_TRUE(KT7GetProcessArgument("Ctx", &v));
  EXPECT_EQ(v, "Other");
  auto all = KT7GetProcessArguments();
  EXPECT_EQ(std::count(all.begin(), all.end(), "-Ctx=Other"), 1);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Each thread writes a name of its own, T0 to T3, while reading the shared "Ctx" and copying
      // the whole list. The last value a thread leaves is 499.
      for (int i = 0; i < 500; ++i) {
        KT7SetProcessArgument("T" + std::to_string(t), std::to_string(i));
        std::string got;
        KT7GetProcessArgument("Ctx", &got);
        KT7GetProcessArguments();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(KT7GetProcessArgument("T3", &v));
  EXPECT_EQ(v, "499");

  KT7RemoveProcessArgument("ctx");
  EXPECT_FALSE(KT7GetProcessArgument("Ctx", &v));
}

// A change made on one thread is what every other thread reads from then
// on: each reader is told of the change only once the change returned.
TEST(Arguments, ChangesAreSeenByEveryThreadOnceMade) {
  const int readers = 4, rounds = 200;
  std::atomic<int> published{-1};
  std::atomic<int> stale{0}, missing{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < readers; ++r)
    ts.emplace_back([&] {
      // The reader starts level with the initial -1, so it yields until round 0 is announced. It
      // may skip rounds when the writer is faster, and it stops after handling round 199.
      for (int seen = -1; seen < rounds - 1;) {
        int now = published.load();
        if (now == seen) {
          std::this_thread::yield();
          continue;
        }
        // The writer may already be ahead, so a newer value is fine: with 5 announced, reading 6
        // passes, while 4 counts as stale.
        std::string v;
        if (!KT7GetProcessArgument("Round", &v)) {
          ++missing;
        } else if (std::stoi(v) < now) {
          ++stale;
        }
        seen = now;
      }
    });
  for (int i = 0; i < rounds; ++i) {
    // The order carries the test: the number is announced after the set call has returned, so a
    // reader that sees i must find i or something later.
    KT7SetProcessArgument("Round", std::to_string(i));
    published.store(i);
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  KT7RemoveProcessArgument("round");
  std::string v;
  EXPECT_FALSE(KT7GetProcessArgument("Round", &v));
  std::thread after([&] { EXPECT_FALSE(KT7GetProcessArgument("Round", &v)); });
  after.join();
}

// --- process start ---

TEST(StartProcess, ArgumentsArriveLiterallyWithoutAShell) {
  kt7test::TempDir dir;
  std::string out = dir.file("out.txt"), marker = dir.file("marker");
  // A shell would act on these: ';' splits commands, "$(...)" and backquotes run one, '*' expands
  // to file names. The marker file would appear if the touch command ever ran.
  std::vector<std::string> argv = {KT7_PRINTARGS,    out, "a;b", "$(touch " + marker + ")", "`id`", "x y",
                                   "'quoted' \"q\"", "*"};
  int pid = 0, code = -1;
  ASSERT_EQ(KT7StartProcess(argv, true, &pid, &code), ERROR_SUCCESS);
  EXPECT_GT(pid, 0);
  // The helper program ends with 7, which differs from the -1 set beforehand, so the code must
  // have come from the child.
  EXPECT_EQ(code, 7);
  EXPECT_EQ(kt7test::ReadFile(out), "a;b\n$(touch " + marker + ")\n`id`\nx y\n'quoted' \"q\"\n*\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(StartProcess, ExitCodesPathLookupAndErrors) {
  int code = -1, pid = 0;
  ASSERT_EQ(KT7StartProcess({"sh", "-c", "exit 3"}, true, &pid, &code), ERROR_SUCCESS);  // found on PATH
  EXPECT_EQ(code, 3);
  ASSERT_EQ(KT7StartProcess({"/bin/sh", "-c", "kill -9 $$"}, true, &pid, &code), ERROR_SUCCESS);
  // Death by a signal is reported as 128 plus the signal number, as shells do: SIGKILL is 9, so
  // the code is 137.
  EXPECT_EQ(code, 128 + SIGKILL);

  // A program that cannot be started shows up in the return value and not as an exit code, both
  // for a full path and for a name looked up on PATH.
  EXPECT_EQ(KT7StartProcess({"/no/such/program"}, true, &pid, &code), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(KT7StartProcess({"kt7-no-such-program-on-path"}, true, &pid, &code), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(KT7StartProcess({}, true, &pid, &code), ERROR_INVALID_PARAMETER);

  // Without waiting the pid is the caller's to reap.
  pid = 0;
  ASSERT_EQ(KT7StartProcess({"sh", "-c", "exit 5"}, false, &pid, nullptr), ERROR_SUCCESS);
  ASSERT_GT(pid, 0);
  int status = 0;
  // Getting the pid back proves that the child was still there to be collected; had the layer
  // reaped it already, waitpid would fail.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

// --- modules ---

namespace {
int FakeEntry() { return 7; }
}  // namespace

TEST(Modules, RegisteredStandInFoundIgnoringCaseAndDllEnding) {
  // The registration alone makes the module exist. No library file stands behind it, so loading,
  // lookup and removal all work on the registered entries.
  KT7RegisterModuleEntry("ZEPSysBasicAuth", "GetCredentials", reinterpret_cast<void*>(&FakeEntry));
  HMODULE h = LoadLibraryA("zepsysbasicauth.DLL");
  ASSERT_NE(h, nullptr);
  auto fn = reinterpret_cast<int (*)()>(GetProcAddress(h, "GetCredentials"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 7);
  EXPECT_EQ(GetModuleHandleA("ZEPSysBasicAuth.dll"), h);

  SetLastError(0);
  EXPECT_EQ(GetProcAddress(h, "NoSuchEntry"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  KT7UnregisterModule("ZEPSYSBASICAUTH");
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("ZEPSysBasicAuth"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The old handle is still recognised as a module after removal: the error is
  // ERROR_PROC_NOT_FOUND and not ERROR_INVALID_HANDLE.
  EXPECT_EQ(GetProcAddress(h, "GetCredentials"), nullptr) << "a removed module's entries are gone";
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST(Modules, WininetMeansTheLibrarysOwnLayer) {
  // The entry is registered under the layer's own name but loaded and removed as "wininet", so
  // both names must lead to one module.
  KT7RegisterModuleEntry("KT7WinInet", "HttpWebSocketSend", reinterpret_cast<void*>(&FakeEntry));
  HMODULE h = LoadLibraryA("wininet");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(GetProcAddress(h, "HttpWebSocketSend"), nullptr);
  EXPECT_EQ(LoadLibraryA("WININET.DLL"), h);
  KT7UnregisterModule("wininet");
  EXPECT_EQ(GetProcAddress(h, "HttpWebSocketSend"), nullptr);
}

TEST(Modules, MissingLibraryOrEntryGivesNullAndTheError) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("KT7NoSuchLibrary"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryA("KT7NoSuchLibrary.dll"), nullptr);
  EXPECT_EQ(LoadLibraryA(""), nullptr);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetModuleHandleA("KT7NoSuchLibrary"), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
  // The address of a local variable is not null but was not handed out by the layer, so it has to
  // be refused as a handle instead of being used as one.
  int notAHandle = 0;
  EXPECT_EQ(GetProcAddress(&notAHandle, "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(&notAHandle));
}

TEST(Modules, RealModuleBesideThePlatformLibrary) {
  // Not loaded yet: GetModuleHandleA never loads.
  EXPECT_EQ(GetModuleHandleA("KT7PlatformTestModule"), nullptr);

  HMODULE h = LoadLibraryA("KT7PlatformTestModule.dll");
  ASSERT_NE(h, nullptr) << "libKT7PlatformTestModule.so beside libKT7Platform.so";
  auto fn = reinterpret_cast<int (*)()>(GetProcAddress(h, "KT7TestModuleAnswer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(h, "KT7TestModuleNoSuchEntry"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // This second load gives the same handle with or without the ".dll" ending. It is matched by the
  // second FreeLibrary below.
  EXPECT_EQ(LoadLibraryA("KT7PlatformTestModule"), h) << "one handle per module";
  EXPECT_EQ(GetModuleHandleA("KT7PlatformTestModule"), h);

  char path[4096];
  DWORD n = GetModuleFileNameA(h, path, sizeof path);
  ASSERT_GT(n, 0u);
  // Both sides are resolved to their canonical form, so links or dots in either path do not make
  // the same file look different.
  EXPECT_EQ(std::filesystem::canonical(std::string(path, n)),
            std::filesystem::canonical(std::string(KT7_LIB_DIR) + "/libKT7PlatformTestModule.so"));

  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(fn(), 42) << "a library stays mapped once loaded";
}

TEST(Modules, ExecutableFileNameAndHandle) {
  char path[4096];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(path, n), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(KT7GetExecutablePath(), std::string(path, n));

  char small[5];
  // This call returns the buffer size itself, not the size needed, and still writes what fits:
  // four characters and the terminator. The error number is what marks the cut.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), std::string(path, 4));

  WCHAR wpath[4096];
  DWORD wn = GetModuleFileNameW(nullptr, wpath, 4096);
  EXPECT_EQ(KT7Utf16ToUtf8(wpath, wn), std::string(path, n));

  std::string exe = std::filesystem::path(path).filename().string();
  // The program's own name with ".exe" added leads to the same handle as a null name.
  HMODULE self = GetModuleHandleA((exe + ".exe").c_str());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self, GetModuleHandleA(nullptr));
  EXPECT_EQ(GetModuleFileNameA(self, path, sizeof path), n);
}

// --- memory ---

TEST(Memory, AllocReallocFree) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(16));
  ASSERT_NE(p, nullptr);
  // Fifteen characters and the terminator fill the 16 bytes exactly, so the string comparison
  // after the move also shows that the last byte was copied.
  std::memcpy(p, "0123456789abcde", 16);
  p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "0123456789abcde");
  // The block is gone after this call although the result is null, so p must not be used or freed
  // again.
  EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr) << "size 0 frees";
  // A request for 0 bytes still gives a real pointer, which has to be freed like any other.
  void* z = CoTaskMemAlloc(0);
  EXPECT_NE(z, nullptr);
  CoTaskMemFree(z);
  CoTaskMemFree(nullptr);
}
