/*
 * Checks environment look-up, process arguments, the login name, and the splitting and starting of
 * command lines. Environment and arguments are state of the whole process, so a name set by one
 * test stays visible to later ones until it is removed. The start test runs a real child process
 * and waits for it before looking at the file it made.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "ZEPBwkSystem.h"
#include "ZEPUnicodeString.h"

TEST(QVNGetEnvInt, SetUnsetEmptyAndNumbers) {
  ASSERT_TRUE(KT7SetEnvironment("ZEPBWK_TEST_VALUE", "C:\\root;D:\\other"));
  ZEPUnicodeString v;
  EXPECT_TRUE(QVNGetEnvInt("ZEPBWK_TEST_VALUE", v));
  EXPECT_EQ(v, "C:\\root;D:\\other");
  ASSERT_TRUE(KT7SetEnvironment("ZEPBWK_TEST_VALUE", ""));
  // An empty value still counts as set: the result tells whether the variable exists, and the old
  // text in v is replaced by an empty one.
  EXPECT_TRUE(QVNGetEnvInt("ZEPBWK_TEST_VALUE", v));
  EXPECT_TRUE(v.IsEmpty());
  // Setting a null value removes the variable, unlike the empty text above.
  ASSERT_TRUE(KT7SetEnvironment("ZEPBWK_TEST_VALUE", nullptr));
  EXPECT_FALSE(QVNGetEnvInt("ZEPBWK_TEST_VALUE", v));
  int n = -1;
  ASSERT_TRUE(KT7SetEnvironment("ZEPBWK_TEST_NUM", "1025"));
  EXPECT_TRUE(QVNGetEnvInt("ZEPBWK_TEST_NUM", n));
  EXPECT_EQ(n, 1025);
  ASSERT_TRUE(KT7SetEnvironment("ZEPBWK_TEST_NUM", "abc"));
  // The result is true because the variable exists, not because it holds a number; "abc"
  // overwrites n with 0.
  EXPECT_TRUE(QVNGetEnvInt("ZEPBWK_TEST_NUM", n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(QVNGetEnvInt(nullptr, n));
}

TEST(QVNBwkGetArg, PresentAbsentAndValue) {
  KT7SetProcessArgument("SecurityToken", "tok-1");
  KT7SetProcessArgument("offline", "");
  ZEPUnicodeString v;
  EXPECT_EQ(QVNBwkGetArg("SecurityToken", v), S_OK);
  EXPECT_EQ(v, "tok-1");
  // An argument without a value is still present. Presence is read from the sign of the HRESULT,
  // negative meaning absent.
  EXPECT_GE(QVNBwkGetArg("offline"), 0);
  EXPECT_GE(QVNBwkGetArg("Offline"), 0);  // names ignore letter case
  EXPECT_LT(QVNBwkGetArg("LoginWithUI"), 0);
  EXPECT_EQ(QVNBwkGetArg(""), E_INVALIDARG);
  KT7RemoveProcessArgument("offline");
  EXPECT_LT(QVNBwkGetArg("offline"), 0);
}

TEST(QVNBwkAddArg, AddsAndReplaces) {
  ZEPUnicodeString v;
  EXPECT_LT(QVNBwkGetArg("Ctx"), 0);
  EXPECT_EQ(QVNBwkAddArg("Ctx", ZEPUnicodeString("R.O.P")), S_OK);
  ASSERT_EQ(QVNBwkGetArg("ctx", v), S_OK);
  EXPECT_EQ(v, "R.O.P");
  EXPECT_EQ(QVNBwkAddArg("CTX", ZEPUnicodeString("R2")), S_OK);  // same name, any case
  ASSERT_EQ(QVNBwkGetArg("Ctx", v), S_OK);
  EXPECT_EQ(v, "R2");
  EXPECT_EQ(QVNBwkAddArg("", ZEPUnicodeString("x")), E_INVALIDARG);
  EXPECT_EQ(QVNBwkAddArg(nullptr, ZEPUnicodeString("x")), E_INVALIDARG);
  EXPECT_EQ(QVNBwkAddArg("a=b", ZEPUnicodeString("x")), E_INVALIDARG);
  // The refused name "a=b" must not have been stored as "a" with the value "b".
  EXPECT_LT(QVNBwkGetArg("a"), 0);
  KT7RemoveProcessArgument("Ctx");
}

TEST(ZEPGetLoginName, EffectiveUserAndCutting) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  ASSERT_EQ(getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res), 0);
  // getpwuid_r returns 0 with a null result when the user has no entry; the expected name is then
  // the numeric user id.
  std::string expected = res ? res->pw_name : std::to_string(geteuid());
  char name[1024];
  EXPECT_EQ(ZEPGetLoginName(name, sizeof name), static_cast<int>(expected.size()));
  EXPECT_EQ(expected, name);
  char tiny[3];
  // Three bytes hold two characters and the terminator, and the result is the length after
  // cutting: "root" gives 2. A one-letter name would give 1.
  EXPECT_EQ(ZEPGetLoginName(tiny, 3), static_cast<int>(std::min<size_t>(2, expected.size())));
  EXPECT_EQ(ZEPGetLoginName(nullptr, 10), -1);
  ZEPUnicodeString u;
  EXPECT_EQ(ZEPGetLoginName(u), S_OK);
  EXPECT_EQ(u.GetUTF8(), expected);
}

TEST(QVNSysProcessParentStartByCommandLine, SplitsByWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // Backslashes are special just before a quote: there, two become one, and a single one makes the
  // quote an ordinary character. So a\\"b c" gives a\b c, and a\"b gives a"b, while a\\b keeps
  // both backslashes.
  const Case cases[] = {
      {"QVNCommunicationHubLauncher -Port=4000 -LoginWithUI",
       {"QVNCommunicationHubLauncher", "-Port=4000", "-LoginWithUI"}},
      {"  \"C:\\Program Files\\hub.exe\"  -a ", {"C:\\Program Files\\hub.exe", "-a"}},
      {"a\\\\\"b c\" d", {"a\\b c", "d"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\b", {"a\\\\b"}},
      {"\"\" x", {"", "x"}},
      {"x;rm -rf /", {"x;rm", "-rf", "/"}},  // no shell: ';' is a character
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(QVNSysSplitCommandLine(c.line), c.args) << c.line;
}

TEST(QVNSysProcessParentStartByCommandLine, StartsWithoutShell) {
  kt7test::TempDir dir;
  // The spaces in the file name show that the quoted part reaches the child as one argument; split
  // up, it would create other files.
  std::string target = dir.file("made by child");
  std::string line = "touch \"" + target + "\"";
  HANDLE slot = nullptr;
  ASSERT_EQ(QVNSysProcessParentStartByCommandLine(&slot, line.c_str(), 0, 0, 0, 0, 0), S_OK);
  // The handle carries the process id itself, so it can go straight to waitpid.
  pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(slot));
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waiting reaps the child and makes sure that touch has finished before the file is looked for.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(access(target.c_str(), F_OK), 0);
  EXPECT_EQ(QVNSysProcessParentStartByCommandLine(&slot, "", 0, 0, 0, 0, 0), E_INVALIDARG);
  // A program that cannot be found is reported by the start call itself, as Win32 error 2 in
  // HRESULT form. The null slot is not what fails here.
  EXPECT_EQ(QVNSysProcessParentStartByCommandLine(nullptr, "no-such-program-kt7", 1, 0, 0, 0, 0), (HRESULT)0x80070002u);
}
