/*
 * Exercises opening, reading and describing resources held in bundles or as loose files, using
 * directory trees written by each test. The fixture keeps one context: Context() builds it from a
 * semicolon-separated list of roots, the test opens names through it with a search path, and
 * TearDown finalises it. Results are judged by return codes, by the bytes read back and, where the
 * route taken matters, by captured trace lines. Bundles are written before the context that uses
 * them is built. One handle variable is often passed to several opens in a row and closed once at
 * the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KT7RscRoots.h"
#include "KT7WinBase.h"
#include "QVNSysContext.h"
#include "QVNSysRsc.h"
#include "QVNSysRscErrors.h"
#include "QVNSysTrace.h"
#include "ZEPBwkSystem.h"
#include "ZEPMemLockBytes.h"

using kt7rsctest::BundleItem;
using kt7rsctest::HasLine;

namespace {

// Asks for the size first and allocates that much, because a read with length 0 means the whole
// resource and carries no buffer size. An empty resource skips the read and gives an empty string.
// The handle stays open for the caller.
std::string ReadAll(void* h) {
  LONGLONG size = -1;
  EXPECT_EQ(QVNSysRscGetFileSize(h, size), S_OK);
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0) {
    EXPECT_EQ(QVNSysRscRead(h, out.data(), 0), S_OK);
  }
  return out;
}

class RscApi : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so neither the context nor a changed directory
  // leaks into the next test. The roots_ member is still alive at this point, as the fixture is
  // destroyed afterwards.
  void TearDown() override {
    if (ctx_) QVNSysRscFinalizeEx(ctx_);
    if (!oldCwd_.empty()) {
      EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    }
  }
  // ctx_ is the fixture's one record of the context, so a test that wants a second one finalises
  // the first before calling this again.
  void** Context(const std::string& roots) {
    KT7SetEnvironment("ZEPInstallPath", roots.c_str());
    EXPECT_EQ(QVNSysRscInitializeEx(ZEPUnicodeString(roots.c_str()), ZEPUnicodeString(), ctx_), S_OK);
    return ctx_;
  }
  // Call it once per test: a second call would overwrite the saved directory, and TearDown would
  // go back to the wrong place. A failed ASSERT here leaves this helper but not the test that
  // called it.
  void ChdirTo(const std::string& dir) {
    char buf[4096];
    oldCwd_ = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  kt7rsctest::Roots roots_;
  // Null means that TearDown has nothing to finalise. QVNSysRscFinalizeEx sets it back to null, so
  // a context finalised inside a test is not finalised twice.
  void** ctx_ = nullptr;
  std::string oldCwd_;
};

// A context is an array of pointers ended by a null one, so the count is the index of that null. A
// null context counts as 0.
int Entries(void** ctx) {
  int n = 0;
  while (ctx && ctx[n]) ++n;
  return n;
}

}  // namespace

// A separator at the end still makes an entry: "A;" gives 2, the second for an empty root. An
// empty list as a whole is refused with E_FAIL, and finalising a null context succeeds.
TEST_F(RscApi, ContextHasOneEntryPerRoot) {
  std::string a = roots_.Root("A"), b = roots_.Root("B"), c = roots_.Root("C");
  EXPECT_EQ(Entries(Context(a + ";" + b)), 2);
  QVNSysRscFinalizeEx(ctx_);
  EXPECT_EQ(ctx_, nullptr);
  EXPECT_EQ(Entries(Context(a + ";" + b + ";" + c)), 3);
  QVNSysRscFinalizeEx(ctx_);
  EXPECT_EQ(Entries(Context(a + ";")), 2);
  void** none = nullptr;
  EXPECT_EQ(QVNSysRscInitializeEx(ZEPUnicodeString(""), ZEPUnicodeString(), none), E_FAIL);
  EXPECT_EQ(QVNSysRscFinalizeEx(none), S_OK);
}

// Both bundles hold res/x.txt with different text, so the bytes tell which one answered. The
// missing failure line shows that the first root hit at once, while y.txt is reached only after
// the first root has missed.
TEST_F(RscApi, NameInTheFirstRootsBundleIsNeverLookedForInTheSecond) {
  std::string a = roots_.Root("A"), b = roots_.Root("B");
  roots_.Bundle(a, {{"res", "x.txt", "from A", 1}});
  roots_.Bundle(b, {{"res", "x.txt", "from B", 0}, {"res", "y.txt", "only in B", 0}});
  Context(a + ";" + b);
  QVNSysRscSearchPath sp;
  sp.Add("res");
  QVNSysTraceCapture capture("RSC");
  void* h = nullptr;
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "x.txt"), S_OK);
  EXPECT_EQ(ReadAll(h), "from A");
  EXPECT_FALSE(HasLine(capture, "  Open FAILED in bundle"));
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "y.txt"), S_OK);
  EXPECT_EQ(ReadAll(h), "only in B");
  EXPECT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "none.txt"), QVN_E_RSC_NOTFOUND);
  EXPECT_EQ(h, nullptr);
  // An empty name is a bad argument and gives E_FAIL, unlike a valid name that is not there, which
  // gives QVN_E_RSC_NOTFOUND.
  EXPECT_EQ(QVNSysRscOpenEx(ctx_, h, sp, ""), E_FAIL);
  QVNSysRscClose(h);
}

// Only the first root has a bundle, so the other two names have to come from disk. The trace tells
// the two fallbacks apart: FB1 joins a root in front of the directory, FB2 uses the directory as
// it stands, relative to the current one.
TEST_F(RscApi, ThreeRootsAndTheLooseFallbacks) {
  std::string a = roots_.Root("A"), b = roots_.Root("B"), c = roots_.Root("C");
  roots_.Bundle(a, {{"d", "inbundle", "bundle A", 0}});
  roots_.Loose(c, "d/loose.txt", "loose in C");
  roots_.Loose(roots_.base(), "cwd/d/cwd.txt", "relative to the current directory");
  Context(a + ";" + b + ";" + c);
  ChdirTo(roots_.base() + "/cwd");
  QVNSysRscSearchPath sp;
  sp.Add("d");
  void* h = nullptr;
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "inbundle"), S_OK);
  EXPECT_EQ(ReadAll(h), "bundle A");
  QVNSysTraceCapture capture("RSC");
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "loose.txt"), S_OK);  // FB1 under the third root
  EXPECT_EQ(ReadAll(h), "loose in C");
  EXPECT_TRUE(HasLine(capture, "  Open file base (FB1) at: " + c + "\\d\\loose.txt"));
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "cwd.txt"), S_OK);  // FB2 in the first root's pass
  EXPECT_EQ(ReadAll(h), "relative to the current directory");
  EXPECT_TRUE(HasLine(capture, "  Open file base (FB2) at: d\\cwd.txt"));
  QVNSysRscClose(h);
  EXPECT_EQ(h, nullptr);
}

// "A;" makes the second root empty. Joined carelessly, an empty root would turn etc into an
// absolute path, or a bundle name into a file in the current directory, and this test sets a trap
// for each.
TEST_F(RscApi, EmptyRootIsNeitherTheFileSystemRootNorTheCurrentDirectory) {
  std::string a = roots_.Root("A");
  roots_.Bundle(roots_.Root("cwd"), {{"", "stray", "bundle in the current directory", 0}});
  Context(a + ";");
  ChdirTo(roots_.base() + "/cwd");
  // The empty root must have its own entry, or the lookups below would prove nothing about it.
  auto* second = static_cast<void*>(ctx_[1]);
  ASSERT_NE(second, nullptr);
  QVNSysRscSearchPath sp;
  sp.Add("etc");
  QVNSysTraceCapture capture("RSC");
  void* h = nullptr;
  // /etc/hostname exists; an empty root must not turn "etc" into "/etc".
  EXPECT_LT(QVNSysRscOpenEx(ctx_, h, sp, "hostname"), 0);
  EXPECT_FALSE(HasLine(capture, "  Open FAILED file base (FB1) at: \\etc"));
  // With no directory added, a name is looked for at the top of each root, which is where the
  // bundle in the current directory holds stray.
  QVNSysRscSearchPath root;
  EXPECT_LT(QVNSysRscOpenEx(ctx_, h, root, "stray"), 0);
  EXPECT_FALSE(HasLine(capture, "  Open in bundle : stray"));
}

// An absolute directory does not depend on the root, so trying it again for the second root would
// repeat the same lookup. The loop counts the failure lines for it and expects 1 although there
// are two roots.
TEST_F(RscApi, AbsoluteDirectoriesOnlyInTheFirstRootsPassAndUrlsJoinWithSlash) {
  std::string a = roots_.Root("A"), b = roots_.Root("B");
  std::string abs = roots_.Root("abs");
  roots_.Loose(abs, "f.txt", "absolute");
  Context(a + ";" + b);
  QVNSysRscSearchPath sp;
  sp.Add(abs.c_str());
  // Points at the local machine, so the test needs no other host. It stands after the absolute
  // directory, so f.txt is found before it is tried.
  sp.Add("http://127.0.0.1:9/dir");
  QVNSysTraceCapture capture("RSC");
  void* h = nullptr;
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "f.txt"), S_OK);
  EXPECT_EQ(ReadAll(h), "absolute");
  int attempts = 0;
  EXPECT_LT(QVNSysRscOpenEx(ctx_, h, sp, "missing.txt"), 0);
  for (const auto& l : capture.Lines())
    attempts += l.message == "  Open FAILED file base (FB1) at: " + abs + "\\missing.txt ";
  EXPECT_EQ(attempts, 1) << "absolute directory tried in the first root's pass only";
  EXPECT_TRUE(HasLine(capture, "  Open FAILED file base (FB1) at: http://127.0.0.1:9/dir/missing.txt"));
}

TEST_F(RscApi, SecondFallbackOffWhenTheRootIsTheCurrentDirectorysWinB64) {
  std::string base = roots_.Root("top");
  std::string root = roots_.Root("top/win_b64");
  // The directory is changed before the context is built because the decision is taken during the
  // build: the trace line is expected as soon as Context returns. Here the current directory is
  // top and the root is top/win_b64.
  ChdirTo(base);
  roots_.Loose(base, "d/only-cwd.txt", "cwd");
  QVNSysTraceCapture capture("RSC");
  Context(root);
  EXPECT_TRUE(HasLine(capture, "  2nd fallback deactivated for " + root));
  QVNSysRscSearchPath sp;
  sp.Add("d");
  void* h = nullptr;
  EXPECT_LT(QVNSysRscOpenEx(ctx_, h, sp, "only-cwd.txt"), 0);
}

// The bundle entry is stored with comp 1 and is 20003 bytes long. After two reads of 5 bytes, the
// whole read must still return every byte including "end"; a handle that read on would start at
// byte 10.
TEST_F(RscApi, ReadsOfABundleHandleStartAtTheBeginning) {
  std::string a = roots_.Root("A");
  std::string data(20000, 'z');
  data += "end";
  roots_.Bundle(a, {{"", "r", data, 1}});
  roots_.Loose(a, "l", "0123456789");
  Context(a);
  QVNSysRscSearchPath sp;
  void* h = nullptr;
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "r"), S_OK);
  std::string one(5, '\0'), two(5, '\0');
  ASSERT_EQ(QVNSysRscRead(h, one.data(), 5), S_OK);
  ASSERT_EQ(QVNSysRscRead(h, two.data(), 5), S_OK);
  EXPECT_EQ(one, "zzzzz");
  EXPECT_EQ(two, one);
  EXPECT_EQ(ReadAll(h), data);
  // A loose file reads on.
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "l"), S_OK);
  ASSERT_EQ(QVNSysRscRead(h, one.data(), 5), S_OK);
  ASSERT_EQ(QVNSysRscRead(h, two.data(), 5), S_OK);
  EXPECT_EQ(one + two, "0123456789");
  // Two reads of 5 have used up the ten bytes of the loose file, so asking for one more is a
  // failure and not a short success.
  EXPECT_EQ(QVNSysRscRead(h, one.data(), 1), E_FAIL);
  EXPECT_EQ(QVNSysRscRead(nullptr, one.data(), 1), E_FAIL);
  QVNSysRscClose(h);
}

// Both texts are 12 bytes long, so the same size is expected from the bundle and from disk. The
// search path is given with a backslash, yet the paths come back with forward slashes.
TEST_F(RscApi, InfoSizeLockBytesAndPaths) {
  std::string a = roots_.Root("A");
  roots_.Bundle(a, {{"p/q", "r.bin", "bundle bytes", 0}});
  roots_.Loose(a, "p/q/l.bin", "loose bytes!");
  Context(a);
  QVNSysRscSearchPath sp;
  sp.Add("p\\q");
  void* h = nullptr;
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "r.bin"), S_OK);
  struct _stat64 st;
  QVNSysPath rel;
  ASSERT_EQ(QVNSysRscGetInfo(h, st, &rel), S_OK);
  EXPECT_EQ(st.st_size, 12);
  EXPECT_EQ(rel.ToString().GetUTF8(), "p/q/r.bin");
  QVNSysPath whole;
  EXPECT_EQ(QVNSysGetEntirePath(h, whole), S_OK);
  EXPECT_EQ(whole.ToString().GetUTF8(), "p/q/r.bin");
  ZEPILockBytes* lb = nullptr;
  ASSERT_EQ(QVNSysRscGetILB(h, lb), S_OK);
  char buf[32] = {0};
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  ULONG read = 0;
  // The buffer holds 32 bytes and the resource 12: ReadAt still succeeds and reports the smaller
  // number, which is then used to cut the string.
  ASSERT_EQ(lb->ReadAt(at, buf, sizeof buf, &read), S_OK);
  EXPECT_EQ(std::string(buf, read), "bundle bytes");
  // The lock bytes object is counted, and the caller gives up its reference before lb is used for
  // the next one.
  lb->Release();

  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "l.bin"), S_OK);
  ASSERT_EQ(QVNSysRscGetInfo(h, st), S_OK);
  EXPECT_EQ(st.st_size, 12);
  LONGLONG size = 0;
  EXPECT_EQ(QVNSysRscGetFileSize(h, size), S_OK);
  EXPECT_EQ(size, 12);
  ASSERT_EQ(QVNSysRscGetILB(h, lb), S_OK);
  ASSERT_EQ(lb->ReadAt(at, buf, sizeof buf, &read), S_OK);
  EXPECT_EQ(std::string(buf, read), "loose bytes!");
  lb->Release();
  QVNSysRscClose(h);

  // A handle that holds no resource.
  QVNSysRscSearchPathImpl empty;
  // This open fails but leaves a handle behind, unlike a failed QVNSysRscOpenEx, which leaves
  // null. That gives a non-null handle with nothing in it.
  EXPECT_LT(QVNSysRscOpenForListingFilesEx(ctx_, h, &empty, nullptr, nullptr), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(QVNSysRscGetILB(h, lb), E_FAIL);
  // lb still held the pointer released above, so the failed call has to clear it.
  EXPECT_EQ(lb, nullptr);
  EXPECT_EQ(QVNSysRscGetILB(nullptr, lb), E_FAIL);
  EXPECT_EQ(QVNSysRscGetInfo(nullptr, st), E_FAIL);
  QVNSysRscClose(h);
}

// A loose file that changes size between the size query and a whole read:
// the read fills no more than the caller was told, and a file cut below it
// is a failure, not a short success.
TEST_F(RscApi, WholeReadOfALooseFileKeepsToTheSizeTheCallerWasTold) {
  std::string a = roots_.Root("A");
  roots_.Loose(a, "d/grows.txt", "1234");
  roots_.Loose(a, "d/shrinks.txt", "12345678");
  Context(a);
  QVNSysRscSearchPath sp;
  sp.Add("d");
  void* h = nullptr;
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "grows.txt"), S_OK);
  LONGLONG size = 0;
  ASSERT_EQ(QVNSysRscGetFileSize(h, size), S_OK);
  ASSERT_EQ(size, 4);
  roots_.Loose(a, "d/grows.txt", "1234567890");  // same file, rewritten longer
  std::vector<char> exact(4);                    // the sanitizers see any byte past it
  // Length 0 asks for everything, but the limit is the 4 bytes reported earlier and not the 10 now
  // on disk.
  ASSERT_EQ(QVNSysRscRead(h, exact.data(), 0), S_OK);
  EXPECT_EQ(std::string(exact.data(), 4), "1234");
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "shrinks.txt"), S_OK);
  struct _stat64 st;
  // Here the size is learnt through QVNSysRscGetInfo, to show that it binds the later read just as
  // QVNSysRscGetFileSize does. The caller was told 8, the file is cut to 3, and the read must
  // fail.
  ASSERT_EQ(QVNSysRscGetInfo(h, st), S_OK);
  ASSERT_EQ(st.st_size, 8);
  ASSERT_EQ(truncate((a + "/d/shrinks.txt").c_str(), 3), 0);
  std::vector<char> eight(8);
  EXPECT_EQ(QVNSysRscRead(h, eight.data(), 0), E_FAIL);
  QVNSysRscClose(h);
}

// The variable is read at each call, so the change between the two calls shows at once. Both
// output types are covered, and the context is built after the change so that it opens the bundle
// of that name.
TEST_F(RscApi, BundleNameInUse) {
  ZEPUnicodeString name;
  const char* narrow = nullptr;
  KT7SetEnvironment("ZEPBundleName", nullptr);
  EXPECT_EQ(QVNSysRscGetBundleName(name), S_OK);
  EXPECT_EQ(name.GetUTF8(), "Bundle.QVNRsc");
  KT7SetEnvironment("ZEPBundleName", "Other.QVNRsc");
  EXPECT_EQ(QVNSysRscGetBundleName(narrow), S_OK);
  EXPECT_STREQ(narrow, "Other.QVNRsc");
  std::string a = roots_.Root("A");
  roots_.Bundle(a, {{"", "n", "named bundle", 0}}, {}, "Other.QVNRsc");
  Context(a);
  QVNSysRscSearchPath sp;
  void* h = nullptr;
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "n"), S_OK);
  QVNSysRscClose(h);
}

// Both directories hold f, so the text shows which position was used: index 1 opens two/f although
// one/f comes first. A null index searches in order and finds one/f.
TEST_F(RscApi, IndexFormsOpenOnePosition) {
  std::string a = roots_.Root("A");
  roots_.Bundle(a, {{"one", "f", "in one", 0}, {"two", "f", "in two", 0}});
  Context(a);
  QVNSysRscSearchPath sp;
  sp.Add("one");
  sp.Add("two");
  void* h = nullptr;
  int index = 1;
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "f", &index), S_OK);
  EXPECT_EQ(ReadAll(h), "in two");
  index = 0;
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "f", &index), S_OK);
  EXPECT_EQ(ReadAll(h), "in one");
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "f", nullptr), S_OK);
  EXPECT_EQ(ReadAll(h), "in one");
  QVNSysRscClose(h);
}

// Of the 60 names, 50 are in the first root's bundle, half of them with comp 1, and 10 are loose
// files under the second root.
TEST_F(RscApi, ManyThreadsOpenAndReadAtOnce) {
  std::string a = roots_.Root("A"), b = roots_.Root("B");
  std::vector<BundleItem> items;
  for (int i = 0; i < 50; ++i)
    items.push_back({"d", "f" + std::to_string(i), std::string(1000 + i, 'a' + i % 26), i % 2});
  roots_.Bundle(a, items);
  for (int i = 0; i < 10; ++i) roots_.Loose(b, "d/loose" + std::to_string(i), "loose" + std::to_string(i));
  Context(a + ";" + b);
  // The threads count their failures here, and the total is checked once they have all been
  // joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // One context for all; a search path serves one thread at a time.
      QVNSysRscSearchPath sp;
      sp.Add("d");
      for (int k = 0; k < 200; ++k) {
        // 7 and 60 share no factor, so 60 steps visit each name once and 200 steps cover them all.
        // For t = 0 and k = 8 the index is 56, which is loose6.
        int i = (k * 7 + t) % 60;
        std::string name = i < 50 ? "f" + std::to_string(i) : "loose" + std::to_string(i - 50);
        std::string want = i < 50 ? items[i].data : "loose" + std::to_string(i - 50);
        void* h = nullptr;
        if (QVNSysRscOpenEx(ctx_, h, sp, name.c_str()) != S_OK) {
          ++bad;
          continue;
        }
        LONGLONG size = 0;
        QVNSysRscGetFileSize(h, size);
        std::string got(static_cast<size_t>(size), '\0');
        if (QVNSysRscRead(h, got.data(), 0) != S_OK || got != want) ++bad;
        QVNSysRscClose(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Four threads make 800 opens into the same variable and none of them closes it. Each open
// replaces the handle in the slot, so whatever the order, one usable handle is left for the single
// close.
TEST_F(RscApi, OneHandleSlotSharedByTwoThreadsEndsWithOneHandle) {
  std::string a = roots_.Root("A");
  roots_.Bundle(a, {{"", "x", "shared", 0}});
  Context(a);
  void* h = nullptr;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      QVNSysRscSearchPath sp;
      for (int k = 0; k < 200; ++k) QVNSysRscOpenEx(ctx_, h, sp, "x");
    });
  for (auto& th : threads) th.join();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ReadAll(h), "shared");
  QVNSysRscClose(h);
}

// The two bundles hold x with different text, so the bytes show which context QVNSysRscOpen chose.
// Setting a current context is not enough: the choice changes only once JOV mode is on as well.
TEST_F(RscApi, JovModeUsesTheCurrentContextsResourceContext) {
  std::string a = roots_.Root("A"), b = roots_.Root("B");
  roots_.Bundle(a, {{"", "x", "global", 0}});
  roots_.Bundle(b, {{"", "x", "current", 0}});
  KT7SetEnvironment("ZEPInstallPath", a.c_str());
  ASSERT_EQ(QVNSysRscInstallPathInitialize(ZEPUnicodeString(a.c_str()), ZEPUnicodeString(), nullptr), S_OK);
  Context(b);
  void* appContext[12] = {nullptr};
  // Slot 9 is where the open looks for the resource context.
  appContext[9] = ctx_;
  QVNSysRscSearchPath sp;
  void* h = nullptr;
  ASSERT_EQ(QVNSysRscOpen(h, sp, "x"), S_OK);
  EXPECT_EQ(ReadAll(h), "global");
  QVNSysContextSetCurrentContext(appContext);
  ASSERT_EQ(QVNSysRscOpen(h, sp, "x"), S_OK);  // not in JOV mode yet
  EXPECT_EQ(ReadAll(h), "global");
  QVNSysNeutralCoreApplicationSetJOVIsOn(true);
  ASSERT_EQ(QVNSysRscOpen(h, sp, "x"), S_OK);
  EXPECT_EQ(ReadAll(h), "current");
  // The array is already registered, and clearing the slot takes effect at the next open. With JOV
  // mode on there is no falling back to the global context, so the open fails.
  appContext[9] = nullptr;
  EXPECT_EQ(QVNSysRscOpen(h, sp, "x"), E_FAIL);
  // The current context, the mode and the global context belong to the process, and the array is
  // on the stack. They are all reset before the test returns.
  QVNSysContextSetCurrentContext(nullptr);
  QVNSysNeutralCoreApplicationSetJOVIsOn(false);
  QVNSysRscClose(h);
  QVNSysRscInstallPathFinalize(nullptr);
}

// A null context is built on demand from ZEPInstallPath and then belongs to the caller. Finalising
// clears mine, so the second call starts from a missing context again, this time with no path to
// build from.
TEST_F(RscApi, IsInitializedBuildsAMissingContext) {
  std::string a = roots_.Root("A");
  KT7SetEnvironment("ZEPInstallPath", a.c_str());
  void** mine = nullptr;
  EXPECT_EQ(QVNSysRscIsInitialized(&mine), 1);
  EXPECT_NE(mine, nullptr);
  QVNSysRscFinalizeEx(mine);
  KT7SetEnvironment("ZEPInstallPath", nullptr);
  EXPECT_EQ(QVNSysRscIsInitialized(&mine), 0);
}

// Closing the handlers keeps the context itself alive: names in its bundle stop opening, and
// opening the handlers brings them back without a new build.
TEST_F(RscApi, BundleHandlersCloseAndOpenAgain) {
  std::string a = roots_.Root("A");
  roots_.Bundle(a, {{"", "x", "again", 0}});
  Context(a);
  QVNSysRscSearchPath sp;
  void* h = nullptr;
  QVNSysTraceCapture capture("RSC");
  QVNSysRscCloseBundleHandler(ctx_);
  EXPECT_TRUE(HasLine(capture, "QVNSysRscCloseBundleHandlerIPO() - BundlePath was:'"));
  EXPECT_LT(QVNSysRscOpenEx(ctx_, h, sp, "x"), 0);
  QVNSysRscOpenBundleHandler(ctx_);
  EXPECT_TRUE(HasLine(capture, "QVNSysRscOpenBundleHandlerIPO() - BundlePath is:'"));
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "x"), S_OK);
  QVNSysRscClose(h);
}

// The last field of the first item marks it as secable. That entry is written under out and taken
// from the bundle, while keep.txt has to survive the rewriting of the bundle.
TEST_F(RscApi, ObbDeployDeletesTheDeployedSecableEntries) {
  std::string a = roots_.Root("A");
  roots_.Bundle(a, {{"s", "sec.txt", "secable", 0, true}, {"k", "keep.txt", "kept", 0}});
  QVNSysPath bundle((a + "/Bundle.QVNRsc").c_str());
  QVNSysPath sec((roots_.base() + "/out").c_str());
  QVNSysPath lib((roots_.base() + "/no-such-folder").c_str());
  ASSERT_EQ(QVNSysRscObbDeploy(bundle, sec, lib), S_OK);
  // The library folder does not exist, so the call replaces that argument with the other folder.
  EXPECT_EQ(lib, sec);
  EXPECT_EQ(kt7test::ReadFile(roots_.base() + "/out/s/sec.txt"), "secable");
  // Built after the deployment, so that it opens the bundle as rewritten.
  Context(a);
  QVNSysRscSearchPath sp;
  sp.Add("s");
  sp.Add("k");
  void* h = nullptr;
  EXPECT_LT(QVNSysRscOpenEx(ctx_, h, sp, "sec.txt"), 0);
  ASSERT_EQ(QVNSysRscOpenEx(ctx_, h, sp, "keep.txt"), S_OK);
  QVNSysRscClose(h);
}
