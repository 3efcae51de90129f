// A child process that dies (SIGKILL) at any step of open, write, commit or
// revert never leaves the target without content or with a mix: reopened
// in the parent it holds the previous version or the new one, whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <ostream>
#include <string>

#include "KT7TestSupport.h"
#include "KT7TxnTestUtil.h"
#include "ZEPFileTxnInternal.h"

using namespace kt7txn;

namespace {

const char* g_killAt = nullptr;

void KillAt(const char* step) {
  if (g_killAt && std::strcmp(step, g_killAt) == 0) raise(SIGKILL);
}

const std::string kOld = std::string(70000, 'o') + "end of the previous version";
const std::string kNew = std::string(90000, 'n') + "end of the new version";

struct Case {
  const char* step;  // where the child dies
  DWORD openFlags;
  DWORD modeBits;
  DWORD closeFlags;
  bool newVersion;  // what the target holds afterwards
  bool backupLeft;  // the committed transaction's backup may stay behind
};

const Case kCases[] = {
    {"open.moved", 0, 0, 0, false, false},
    {"open.backup", 0, 0, 0, false, false},
    {"open.created", 0, 0, 0, false, false},
    {"open.working", 0, 0, 0, false, false},
    {"open.moved", ZEPSTGM_NOBACKUP, 0, 0, false, false},
    {"open.created", ZEPSTGM_NOBACKUP, 0, 0, false, false},
    {"write.half", 0, 0, 0, false, false},
    {"write.all", 0, ZEPSTGM_BUFFERED, 0, false, false},
    {"write.all", ZEPSTGM_NOBACKUP, ZEPSTGM_MAPPED, 0, false, false},
    {"close.released", 0, 0, 0, false, false},
    {"close.synced", 0, 0, 0, false, false},
    {"close.rights", 0, 0, 0, false, false},
    {"close.rights", 0x00800000u, ZEPSTGM_POSITIONAL, 0, false, false},
    {"close.renamed", 0, 0, 0, true, true},
    {"close.folder", 0, 0, 0, true, true},
    {"close.deleted", 0, 0, 0, true, false},
    {"close.done", 0, 0, 0, true, false},
    {"revert.deleted", 0, 0, 1, false, false},
    {"revert.renamed", 0, 0, 1, false, false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.step; }

}  // namespace

class FileLockBytes2Crash : public ::testing::TestWithParam<Case> {};

TEST_P(FileLockBytes2Crash, TargetHoldsOneWholeVersion) {
  const Case& c = GetParam();
  kt7test::TempDir dir;
  std::string target = dir.file("doc.bin");
  kt7test::WriteFile(target, kOld);

  Child child([&](Child&) {
    g_killAt = c.step;
    ZEPFileLockBytes2SetStepHook(&KillAt);
    ZEPFileLockBytes2* lb = Make(target);
    if (lb->Open(STGM_READWRITE | STGM_SHARE_EXCLUSIVE | c.modeBits, c.openFlags, 0, nullptr) != S_OK) return 2;
    if (Write(lb, kNew.substr(0, 40000)) != S_OK) return 3;
    KillAt("write.half");
    if (Write(lb, kNew.substr(40000), 40000) != S_OK) return 3;
    KillAt("write.all");
    lb->Close(c.closeFlags);
    return 1;  // the step was never reached
  });
  ASSERT_TRUE(child.Started());
  int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  ZEPFileLockBytes2* lb = Make(target);
  ASSERT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), S_OK);
  std::string content = ReadAll(lb);
  EXPECT_EQ(lb->Close(0), S_OK);
  lb->Release();
  EXPECT_TRUE(content == (c.newVersion ? kNew : kOld))
      << "size " << content.size() << ", ends with " << content.substr(content.size() > 30 ? content.size() - 30 : 0);

  TxnFiles f = Classify(dir.path(), "doc.bin");
  EXPECT_TRUE(f.working.empty());
  EXPECT_TRUE(f.others.empty());
  EXPECT_LE(f.backups.size(), c.backupLeft ? 1u : 0u);

  // The next transaction works as usual.
  lb = Make(target);
  ASSERT_EQ(lb->Open(STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, nullptr), S_OK);
  ASSERT_EQ(Write(lb, "after"), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  lb->Release();
  EXPECT_EQ(kt7test::ReadFile(target), "after");
}

INSTANTIATE_TEST_SUITE_P(Steps, FileLockBytes2Crash, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = std::to_string(info.index) + "_" + info.param.step;
                           for (auto& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });
