// Settings read once per process: each runs in a program of its own, with
// the setting given in the program's environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "KT7RscRoots.h"
#include "KT7WinBase.h"
#include "QVNSysLifeCycle.h"
#include "QVNSysRsc.h"

namespace {
// Sets ZEPInstallPath to the roots used for the build, then returns a context that the caller has
// to finalise. The check is an EXPECT because ASSERT returns without a value, which a function
// with a result does not allow. A failed build therefore still reaches the return.
void** Make(const std::string& roots) {
  KT7SetEnvironment("ZEPInstallPath", roots.c_str());
  void** ctx = nullptr;
  EXPECT_EQ(QVNSysRscInitializeEx(ZEPUnicodeString(roots.c_str()), ZEPUnicodeString(), ctx), S_OK);
  return ctx;
}
}  // namespace

#if defined(KT7_RSC_FBDISABLE)
// Both names are looked for in directory d of the same root. The bundle entry opens and the file
// on disk does not, so the failure cannot come from a wrong root or search path.
TEST(RscFallbackDisabled, NameAbsentFromEveryBundleIsNotFoundAsALooseFile) {
  kt7rsctest::Roots roots;
  std::string a = roots.Root("A");
  roots.Bundle(a, {{"d", "inbundle", "yes", 0}});
  roots.Loose(a, "d/loose.txt", "present on disk");
  void** ctx = Make(a);
  QVNSysRscSearchPath sp;
  sp.Add("d");
  void* h = nullptr;
  EXPECT_LT(QVNSysRscOpenEx(ctx, h, sp, "loose.txt"), 0);
  EXPECT_EQ(QVNSysRscOpenEx(ctx, h, sp, "inbundle"), S_OK);
  // Nor relative to the current directory.
  roots.Loose(roots.base(), "cwd/d/here.txt", "in the current directory");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // From here the file is d/here.txt, just where joining the search directory and the name would
  // find it.
  ASSERT_EQ(chdir((roots.base() + "/cwd").c_str()), 0);
  EXPECT_LT(QVNSysRscOpenEx(ctx, h, sp, "here.txt"), 0);
  EXPECT_EQ(chdir(old), 0);
  QVNSysRscClose(h);
  QVNSysRscFinalizeEx(ctx);
}
#elif defined(KT7_RSC_BUNDLEDISABLE)
// The context is checked first, so the zero cannot be the result of a failed build.
TEST(RscBundleDisabled, IsInitializedAnswersZeroEvenWithAContext) {
  kt7rsctest::Roots roots;
  void** ctx = Make(roots.Root("A"));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(QVNSysRscIsInitialized(&ctx), 0);
  QVNSysRscFinalizeEx(ctx);
}
#elif defined(KT7_RSC_REPLAY)
namespace {
// Has to match TrevoTestReceived in the replay module, since the compiler cannot check the cast
// from GetProcAddress.
typedef int (*Received)(char*, int);
void OpenFromBundle(kt7rsctest::Roots& roots) {
  std::string a = roots.Root("A");
  roots.Bundle(a, {{"d", "r.txt", "replayed", 0}});
  void** ctx = Make(a);
  QVNSysRscSearchPath sp;
  sp.Add("d");
  void* h = nullptr;
  ASSERT_EQ(QVNSysRscOpenEx(ctx, h, sp, "r.txt"), S_OK);
  QVNSysRscClose(h);
  QVNSysRscFinalizeEx(ctx);
}
}  // namespace
// The module is loaded before the bundle is opened, so that the report has a receiver. One open
// gives a count of 1, and the path received is the root, directory and name joined with
// backslashes.
TEST(RscReplay, BundleHitsAreReportedToALoadedReplayModule) {
  HMODULE m = LoadLibraryA("TrevoRuntime");
  ASSERT_NE(m, nullptr);
  auto received = reinterpret_cast<Received>(GetProcAddress(m, "TrevoTestReceived"));
  ASSERT_NE(received, nullptr);
  kt7rsctest::Roots roots;
  QVNSysTraceCapture capture("RSC");
  OpenFromBundle(roots);
  char last[4096];
  EXPECT_EQ(received(last, sizeof last), 1);
  EXPECT_EQ(std::string(last), roots.base() + "/A\\d\\r.txt");
  EXPECT_TRUE(kt7rsctest::HasLine(capture, "QVNSysRscPurifyFunction - Call to TrevoExecutionData"));
}
// GetModuleHandleA finds modules already in the process and loads none, so null at the end shows
// that the open did not bring one in.
TEST(RscReplay, NoModuleIsLoadedForTheReport) {
  kt7rsctest::Roots roots;
  QVNSysTraceCapture capture("RSC");
  OpenFromBundle(roots);
  EXPECT_TRUE(kt7rsctest::HasLine(capture, "QVNSysRscPurifyFunction - Build path "));
  EXPECT_FALSE(kt7rsctest::HasLine(capture, "QVNSysRscPurifyFunction - Call to TrevoExecutionData"));
  EXPECT_EQ(GetModuleHandleA("TrevoRuntime.dll"), nullptr);
}
#else
// The global context comes from the start call, which is why QVNSysRscOpen needs no context
// argument here.
TEST(RscLifeCycle, StartAndEndWithInstallPathSet) {
  kt7rsctest::Roots roots;
  std::string a = roots.Root("A");
  roots.Bundle(a, {{"", "g", "global", 0}});
  KT7SetEnvironment("ZEPInstallPath", a.c_str());
  QVNSysTraceCapture capture("RSC");
  QVNSysLifeCycleStartModules();
  EXPECT_TRUE(kt7rsctest::HasLine(capture, "QVNSysRscInstallPathInitialize() - Install path:'" + a + "'"));
  QVNSysRscSearchPath sp;
  void* h = nullptr;
  ASSERT_EQ(QVNSysRscOpen(h, sp, "g"), S_OK);
  QVNSysRscClose(h);
  // A private context left open is closed at the end too.
  void** mine = Make(a);
  ASSERT_NE(mine, nullptr);
  QVNSysLifeCycleEndModules();
  int finalised = 0;
  // rfind at position 0 is a prefix test. One line is due for the global context and one for mine,
  // which makes 2.
  for (const auto& l : capture.Lines())
    finalised += l.message.rfind("QVNSysRscInstallPathFinalize() - ZEPInstallPath was:", 0) == 0;
  EXPECT_EQ(finalised, 2);
}
// The end call runs too, to show that it has nothing to finalise when start built nothing.
TEST(RscLifeCycle, StartWithoutInstallPathBuildsNothing) {
  KT7SetEnvironment("ZEPInstallPath", nullptr);
  QVNSysTraceCapture capture("RSC");
  QVNSysLifeCycleStartModules();
  EXPECT_FALSE(kt7rsctest::HasLine(capture, "QVNSysRscInstallPathInitialize()"));
  QVNSysLifeCycleEndModules();
  EXPECT_FALSE(kt7rsctest::HasLine(capture, "QVNSysRscInstallPathFinalize()"));
}
#endif
