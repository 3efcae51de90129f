// Transacted file lock bytes over the stand-in group module (libKT7GROUP.so
// beside the library): transactions, their files, result codes, name and
// path rules, failures of the moves, late errors and other openers.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "KT7TestSupport.h"
#include "KT7TxnTestUtil.h"
#include "KT7WinFile.h"
#include "QVNSysTrace.h"
#include "ZEPFileLockBytes.h"
#include "ZEPFileTxnInternal.h"
#include "ZEPLockBytesFactory.h"

using namespace kt7txn;
using kt7test::ReadFile;
using kt7test::TempDir;
using kt7test::WriteFile;

namespace {

constexpr DWORD kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::string Ptr(const void* p) {
  char b[32];
  snprintf(b, sizeof b, "%p", p);
  return b;
}

std::vector<std::string> g_steps;
void RecordStep(const char* s) { g_steps.push_back(s); }

// Every case has a folder of its own; most work on one target in it, a.txt.
class FileLockBytes2 : public ::testing::Test {
 protected:
  // The target written with content, and a lock bytes on it with a
  // transaction open (flags as Open takes them); null, and the case failed,
  // when the open is refused.
  ZEPFileLockBytes2* Begin(const std::string& content, DWORD flags = 0) {
    WriteFile(target, content);
    ZEPFileLockBytes2* lb = Make(target);
    HRESULT hr = lb->Open(kWrite, flags, 0, nullptr);
    if (hr == S_OK) return lb;
    ADD_FAILURE() << "Open answered 0x" << std::hex << (unsigned)hr;
    lb->Release();
    return nullptr;
  }
  // The path of the open transaction's only backup or working file.
  std::string Backup() const { return dir.file(Classify(dir.path(), "a.txt").backups.at(0)); }
  std::string Working() const { return dir.file(Classify(dir.path(), "a.txt").working.at(0)); }

  TempDir dir;
  const std::string target = dir.file("a.txt");
};

}  // namespace

TEST_F(FileLockBytes2, CommitPutsTheNewContentInPlace) {
  ZEPFileLockBytes2* lb = Begin("previous content");
  ASSERT_NE(lb, nullptr);
  // While open the target lives under the backup name, next to an empty
  // working file.
  EXPECT_FALSE(Exists(target));
  TxnFiles f = Classify(dir.path(), "a.txt");
  ASSERT_EQ(f.working.size(), 1u);
  ASSERT_EQ(f.backups.size(), 1u);
  EXPECT_TRUE(f.others.empty());
  EXPECT_EQ(f.backups[0].substr(0, 33), f.working[0]);
  EXPECT_EQ(ReadFile(dir.file(f.working[0])), "");
  EXPECT_EQ(ReadFile(dir.file(f.backups[0])), "previous content");
  EXPECT_EQ(ReadAll(lb), "");
  ASSERT_EQ(Write(lb, "the new content"), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(ReadFile(target), "the new content");
  lb->Release();
}

TEST_F(FileLockBytes2, RevertBringsThePreviousContentBack) {
  ZEPFileLockBytes2* lb = Begin("previous content");
  ASSERT_NE(lb, nullptr);
  ASSERT_EQ(Write(lb, "discarded"), S_OK);
  EXPECT_EQ(lb->Close(ZEPFLB2_CLOSE_REVERT), S_OK);
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(ReadFile(target), "previous content");
  // A new Open starts a new transaction.
  ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
  ASSERT_EQ(Write(lb, "second"), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(ReadFile(target), "second");
  lb->Release();
}

TEST_F(FileLockBytes2, BackupLockBytesReadThePreviousContent) {
  ZEPFileLockBytes2* lb = Begin("previous");
  ASSERT_NE(lb, nullptr);
  void* p = nullptr;
  ASSERT_EQ(lb->QueryInterface(IID_ZEPILockBytesTmp, &p), S_OK);
  auto* tmp = static_cast<ZEPILockBytes*>(p);
  EXPECT_EQ(ReadAll(tmp), "previous");
  ZEPILockBytes* tmp2 = nullptr;
  ASSERT_EQ(lb->GetTmpLockBytes(&tmp2), S_OK);
  EXPECT_EQ(tmp2, tmp);
  tmp2->Release();
  tmp->Release();
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(lb->QueryInterface(IID_ZEPILockBytesTmp, &p), E_NOINTERFACE);
  lb->Release();
}

TEST_F(FileLockBytes2, NoBackupFlag) {
  ZEPFileLockBytes2* lb = Begin("previous", ZEPSTGM_NOBACKUP);
  ASSERT_NE(lb, nullptr);
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(lb->QueryInterface(IID_ZEPILockBytesTmp, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  ZEPILockBytes* tmp = nullptr;
  EXPECT_EQ(lb->GetTmpLockBytes(&tmp), E_FAIL);
  // The backup file exists all the same, and a revert brings it back.
  EXPECT_EQ(Classify(dir.path(), "a.txt").backups.size(), 1u);
  ASSERT_EQ(Write(lb, "x"), S_OK);
  EXPECT_EQ(lb->Close(ZEPFLB2_CLOSE_REVERT), S_OK);
  EXPECT_EQ(ReadFile(target), "previous");
  ASSERT_EQ(lb->Open(kWrite, ZEPSTGM_NOBACKUP, 0, nullptr), S_OK);
  ASSERT_EQ(Write(lb, "committed"), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(ReadFile(target), "committed");
  EXPECT_EQ(List(dir.path()).size(), 1u);
  lb->Release();
}

TEST_F(FileLockBytes2, QueryInterfaceAnswers) {
  ZEPFileLockBytes2* lb = Make(dir.file("q"));
  struct Case {
    const IID* iid;
    HRESULT hr;
  } cases[] = {{&IID_ZEPILockBytes, S_OK},         {&IID_ZEPILockBytes2, S_OK},
               {&IID_ZEPIFileLockBytes2, S_OK},    {&IID_ZEPILockBytesTmp, E_NOINTERFACE},
               {&KT7_IID_IUnknown, E_NOINTERFACE}, {&IID_ZEPMemLockBytes, E_NOINTERFACE}};
  for (const auto& c : cases) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lb->QueryInterface(*c.iid, &p), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(p, static_cast<ZEPILockBytes2*>(lb));
      static_cast<ZEPILockBytes*>(p)->Release();
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
  EXPECT_EQ(lb->QueryInterface(IID_ZEPILockBytes, nullptr), E_POINTER);
  EXPECT_EQ(lb->AddRef(), 2u);
  EXPECT_EQ(lb->Release(), 1u);
  EXPECT_EQ(lb->Release(), 0u);
}

TEST_F(FileLockBytes2, SecondOpenOnlyCounts) {
  ZEPFileLockBytes2* lb = Begin("previous");
  ASSERT_NE(lb, nullptr);
  EXPECT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), STG_E_INUSE);
  EXPECT_EQ(lb->Open(STGM_WRITE, 0, 0, nullptr), STG_E_INUSE);
  EXPECT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
  ASSERT_EQ(Write(lb, "new"), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_FALSE(Exists(target));  // one open still counts
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(lb->Close(0), STG_E_INVALIDHANDLE);
  lb->Release();
}

TEST_F(FileLockBytes2, MissingFile) {
  std::string target = dir.file("new.bin");
  ZEPFileLockBytes2* lb = Make(target);
  EXPECT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), STG_E_INVALIDFLAG);
  EXPECT_FALSE(Exists(target));
  ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
  EXPECT_TRUE(Exists(target));  // created in place: there is nothing to keep
  EXPECT_TRUE(Classify(dir.path(), "new.bin").working.empty());
  ASSERT_EQ(Write(lb, "data"), S_OK);
  EXPECT_EQ(lb->Close(ZEPFLB2_CLOSE_REVERT), S_OK);
  EXPECT_FALSE(Exists(target));
  ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
  ASSERT_EQ(Write(lb, "kept"), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(ReadFile(target), "kept");
  lb->Release();
}

TEST_F(FileLockBytes2, WithoutTarget) {
  HRESULT hr = S_OK;
  auto* lb = new ZEPFileLockBytes2(nullptr, &hr, 7);
  EXPECT_EQ(hr, STG_E_INVALIDNAME);
  EXPECT_EQ(lb->Open(kWrite, 0, 0, nullptr), STG_E_INVALIDNAME);
  lb->Release();
  lb = new ZEPFileLockBytes2();
  EXPECT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), STG_E_INVALIDNAME);
  char buf[4];
  ULONG n = 9;
  EXPECT_EQ(lb->ReadAt(ULARGE_INTEGER{}, buf, 4, &n), STG_E_INVALIDHANDLE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(lb->WriteAt(ULARGE_INTEGER{}, buf, 4, &n), STG_E_INVALIDHANDLE);
  EXPECT_EQ(lb->SetSize(ULARGE_INTEGER{}), STG_E_INVALIDHANDLE);
  STATSTG st{};
  EXPECT_EQ(lb->Stat(&st, 0), STG_E_INVALIDHANDLE);
  EXPECT_EQ(lb->Flush(), S_OK);
  EXPECT_EQ(lb->Purge(), S_OK);
  EXPECT_EQ(lb->LockRegion(ULARGE_INTEGER{}, ULARGE_INTEGER{}, 0), STG_E_UNIMPLEMENTEDFUNCTION);
  EXPECT_EQ(lb->UnlockRegion(ULARGE_INTEGER{}, ULARGE_INTEGER{}, 0), STG_E_UNIMPLEMENTEDFUNCTION);
  EXPECT_EQ(lb->Close(0), STG_E_INVALIDHANDLE);
  lb->Release();
}

TEST_F(FileLockBytes2, NameRules) {
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct Case {
    const char* given;
    const char* file;
  } cases[] = {{"a.b.", "a.b"}, {"ab.", "ab"}, {"a.", "a."}, {"plain", "plain"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ZEPFileLockBytes2* lb = Make(c.given);
    ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
    ASSERT_EQ(Write(lb, c.given), S_OK);
    EXPECT_EQ(lb->Close(0), S_OK);
    lb->Release();
    EXPECT_EQ(ReadFile(dir.file(c.file)), c.given);
  }
  // A transaction on a name without a folder keeps its files in the
  // current folder, beside the target.
  ZEPFileLockBytes2* lb = Make("plain");
  ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
  TxnFiles f = Classify(dir.path(), "plain");
  EXPECT_EQ(f.working.size(), 1u);
  EXPECT_EQ(f.backups.size(), 1u);
  EXPECT_EQ(lb->Close(ZEPFLB2_CLOSE_REVERT), S_OK);
  lb->Release();
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(FileLockBytes2, TransactionFilesLandBesideTheTarget) {
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("cwd").c_str(), 0700), 0);
  ASSERT_EQ(chdir(dir.file("cwd").c_str()), 0);
  std::string slashes = dir.file("sub/t.dat");
  std::string backslashes = slashes;
  for (auto& ch : backslashes)
    if (ch == '/') ch = '\\';
  std::string mixed = dir.path() + "\\sub/t.dat";
  for (const std::string& given :
       {slashes, backslashes, mixed, std::string("../sub/t.dat"), std::string("..\\sub\\t.dat")}) {
    SCOPED_TRACE(given);
    WriteFile(slashes, "old");
    ZEPFileLockBytes2* lb = Make(given);
    ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
    TxnFiles f = Classify(dir.file("sub"), "t.dat");
    EXPECT_EQ(f.working.size(), 1u);
    EXPECT_EQ(f.backups.size(), 1u);
    EXPECT_TRUE(List(dir.file("cwd")).empty());
    ASSERT_EQ(Write(lb, "new:" + given), S_OK);
    EXPECT_EQ(lb->Close(0), S_OK);
    lb->Release();
    EXPECT_EQ(ReadFile(slashes), "new:" + given);
    EXPECT_EQ(List(dir.file("sub")), std::vector<std::string>{"t.dat"});
  }
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(FileLockBytes2, WorkingFileHasTheTargetsRights) {
  std::string target = dir.file("secret.txt");
  for (mode_t mode : {(mode_t)0600, (mode_t)0640, (mode_t)0604}) {
    WriteFile(target, "old");
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    ZEPFileLockBytes2* lb = Make(target);
    ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
    TxnFiles f = Classify(dir.path(), "secret.txt");
    ASSERT_EQ(f.working.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(dir.file(f.working[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    ASSERT_EQ(Write(lb, "new"), S_OK);
    EXPECT_EQ(lb->Close(0), S_OK);
    lb->Release();
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST_F(FileLockBytes2, OpensWithoutTransaction) {
  std::string target = dir.file("direct.bin");
  struct Case {
    const char* name;
    DWORD mode, flags;
    bool writes;
  } cases[] = {{"open flags 2", kWrite, ZEPFLB2_OPEN_NOTRANSACTION, true},
               {"direct mode", kWrite | ZEPSTGM_DIRECT, 0, true},
               {"read only", STGM_READ, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, "0123456789");
    ZEPFileLockBytes2* lb = Make(target);
    ASSERT_EQ(lb->Open(c.mode, c.flags, 0, nullptr), S_OK);
    EXPECT_EQ(List(dir.path()), std::vector<std::string>{"direct.bin"});
    EXPECT_EQ(ReadAll(lb), "0123456789");
    STATSTG st{};
    ASSERT_EQ(lb->Stat(&st, ZEPSTATFLAG_NOREFRESH), S_OK);
    EXPECT_NE(st.grfMode & ZEPSTGM_LARGEFILE, 0u);  // widened
    if (c.writes) {
      ASSERT_EQ(Write(lb, "AB", 2), S_OK);
    }
    EXPECT_EQ(lb->Close(ZEPFLB2_CLOSE_REVERT), S_OK);  // no backup to go back to
    lb->Release();
    EXPECT_EQ(ReadFile(target), c.writes ? "01AB456789" : "0123456789");
  }
  // NOLARGEFILE keeps the mode as it is.
  ZEPFileLockBytes2* lb = Make(target);
  ASSERT_EQ(lb->Open(STGM_READ | ZEPSTGM_NOLARGEFILE, 0, 0, nullptr), S_OK);
  STATSTG st{};
  ASSERT_EQ(lb->Stat(&st, ZEPSTATFLAG_NOREFRESH), S_OK);
  EXPECT_EQ(st.grfMode & ZEPSTGM_LARGEFILE, 0u);
  lb->Release();
}

TEST_F(FileLockBytes2, CommitSyncsBeforeTheRenameAndTheFolderBeforeTheBackupGoes) {
  for (DWORD flags : {0u, (DWORD)ZEPFLB_FLAG_NOFLUSH}) {
    WriteFile(target, "old");
    g_steps.clear();
    ZEPFileLockBytes2SetStepHook(&RecordStep);
    ZEPFileLockBytes2* lb = Make(target);
    ASSERT_EQ(lb->Open(kWrite, flags, 0, nullptr), S_OK);
    ASSERT_EQ(Write(lb, "new"), S_OK);
    EXPECT_EQ(lb->Close(0), S_OK);
    lb->Release();
    ZEPFileLockBytes2SetStepHook(nullptr);
    std::vector<std::string> want = {"open.moved",     "open.backup",   "open.created", "open.working",
                                     "close.released", "close.synced",  "close.rights", "close.renamed",
                                     "close.folder",   "close.deleted", "close.done"};
    EXPECT_EQ(g_steps, want);
    EXPECT_EQ(ReadFile(target), "new");
  }
}

TEST_F(FileLockBytes2, ReleaseCommitsEveryOpen) {
  ZEPFileLockBytes2* lb = Begin("old");
  ASSERT_NE(lb, nullptr);
  ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
  ASSERT_EQ(Write(lb, "committed at release"), S_OK);
  lb->Release();
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(ReadFile(target), "committed at release");
}

TEST_F(FileLockBytes2, LiveTransactionMakesTheTargetBusy) {
  WriteFile(target, "old");
  for (DWORD flags : {0u, (DWORD)ZEPSTGM_NOBACKUP}) {
    ZEPFileLockBytes2* a = Make(target);
    ASSERT_EQ(a->Open(kWrite, flags, 0, nullptr), S_OK);
    ZEPFileLockBytes2* b = Make(target);
    EXPECT_EQ(b->Open(kWrite, 0, 0, nullptr), STG_E_INUSE);
    EXPECT_EQ(b->Open(STGM_READ, 0, 0, nullptr), STG_E_INUSE);
    ASSERT_EQ(Write(a, "from a"), S_OK);
    EXPECT_EQ(a->Close(0), S_OK);
    ASSERT_EQ(b->Open(STGM_READ, 0, 0, nullptr), S_OK);
    EXPECT_EQ(ReadAll(b), "from a");
    b->Release();
    a->Release();
  }
}

TEST_F(FileLockBytes2, OpenTargetCannotBeMoved) {
  WriteFile(target, "old");
  HRESULT hr = E_FAIL;
  auto* reader = new ZEPFileLockBytes(W(target).c_str(), STGM_READ, 0, &hr, nullptr);
  ASSERT_EQ(hr, S_OK);
  ZEPFileLockBytes2* lb = Make(target);
  EXPECT_EQ(lb->Open(kWrite, 0, 0, nullptr), KT7_HR(0x80070020u));
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
  reader->Release();
  lb->Release();
  EXPECT_EQ(ReadFile(target), "old");
}

TEST_F(FileLockBytes2, OtherProcessHoldsTheTransaction) {
  WriteFile(target, "old");
  Child child([&](Child& self) {
    ZEPFileLockBytes2* lb = Make(target);
    if (lb->Open(kWrite, 0, 0, nullptr) != S_OK) return 2;
    if (Write(lb, "from the child") != S_OK) return 3;
    self.Tell('o');
    if (self.Hear() != 'c') return 4;
    HRESULT hr = lb->Close(0);
    lb->Release();
    self.Tell('d');
    return hr == S_OK ? 0 : 5;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(child.Listen(), 'o');
  ZEPFileLockBytes2* lb = Make(target);
  EXPECT_EQ(lb->Open(kWrite, 0, 0, nullptr), STG_E_INUSE);
  EXPECT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), STG_E_INUSE);
  child.Say('c');
  EXPECT_EQ(child.Listen(), 'd');
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), S_OK);
  EXPECT_EQ(ReadAll(lb), "from the child");
  lb->Release();
}

// Another process commits the target between our look and our making of a
// new one: the open takes the target that is there instead of failing with
// "file exists".
static std::string g_appearingTarget;
static void TargetAppears(const char* step) {
  if (strcmp(step, "open.missing") != 0 || g_appearingTarget.empty()) return;
  WriteFile(g_appearingTarget, "theirs");
  g_appearingTarget.clear();
}

TEST_F(FileLockBytes2, TargetThatAppearsWhileTheOpenMakesItIsTakenAsItIs) {
  std::string target = dir.file("late.bin");
  g_appearingTarget = target;
  ZEPFileLockBytes2SetStepHook(&TargetAppears);
  ZEPFileLockBytes2* lb = Make(target);
  EXPECT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
  ZEPFileLockBytes2SetStepHook(nullptr);
  EXPECT_TRUE(g_appearingTarget.empty()) << "the open never looked for a missing target";
  EXPECT_EQ(Write(lb, "mine"), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  lb->Release();
  EXPECT_EQ(ReadFile(target), "mine");
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"late.bin"});
}

TEST_F(FileLockBytes2, TwoProcessesCommitInTurnsNeverMixing) {
  std::string target = dir.file("shared.bin");
  WriteFile(target, std::string(1000, 'o'));
  // Each version is one letter repeated, of a length that belongs to it.
  auto valid = [](const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c != s[0]) return false;
    return (s[0] == 'o' && s.size() == 1000) ||
           ((s[0] >= 'a' && s[0] <= 'z') && s.size() == (size_t)(s[0] - 'a' + 1) * 4099);
  };
  auto worker = [&](int id) {
    return [&, id](Child&) {
      // While the other one holds its transaction, opens are refused as
      // busy; a short pause lets the other one through now and then.
      int commits = 0;
      for (int i = 0; i < 2000 && commits < 25; ++i) {
        char letter = (char)('a' + (id * 13 + i) % 26);
        ZEPFileLockBytes2* lb = Make(target);
        HRESULT hr = lb->Open(kWrite, 0, 0, nullptr);
        if (hr == S_OK) {
          std::string version((size_t)(letter - 'a' + 1) * 4099, letter);
          if (Write(lb, version.substr(0, 2000)) != S_OK || Write(lb, version.substr(2000), 2000) != S_OK) return 3;
          if (lb->Close(0) == S_OK) ++commits;
        } else if (hr != STG_E_INUSE && hr != KT7_HR(0x80070020u) && hr != KT7_HR(0x80070021u) &&
                   hr != KT7_HR(0x80070002u)) {
          // Busy (a transaction or a reader of the other one), or the
          // target renamed away between the two steps of this open.
          fprintf(stderr, "unexpected open result %x\n", (unsigned)hr);
          return 6;
        } else {
          usleep(200);
        }
        lb->Release();
        ZEPFileLockBytes2* r = Make(target);
        if (r->Open(STGM_READ, 0, 0, nullptr) == S_OK && !valid(ReadAll(r))) return 4;
        r->Release();
      }
      return commits > 0 ? 0 : 5;
    };
  };
  Child one(worker(0)), two(worker(1));
  ASSERT_TRUE(one.Started());
  ASSERT_TRUE(two.Started());
  int s1 = one.Wait(), s2 = two.Wait();
  ASSERT_TRUE(WIFEXITED(s1));
  ASSERT_TRUE(WIFEXITED(s2));
  EXPECT_EQ(WEXITSTATUS(s1), 0);
  EXPECT_EQ(WEXITSTATUS(s2), 0);
  EXPECT_TRUE(valid(ReadFile(target)));
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"shared.bin"});
}

TEST_F(FileLockBytes2, StaleTransactionIsRecoveredAtOpen) {
  const std::string uid = ".0123456789abcdef0123456789abcdef";
  WriteFile(dir.file(uid + ".a.txt.bck"), "last committed");
  WriteFile(dir.file(uid), "half written");
  ZEPFileLockBytes2* lb = Make(target);
  ASSERT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), S_OK);
  EXPECT_EQ(ReadAll(lb), "last committed");
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
  lb->Release();
}

// Several dead transactions' backups and no target: the one written last
// holds the last committed content; the others go.
TEST_F(FileLockBytes2, SeveralStaleBackupsGiveTheNewest) {
  std::string older = dir.file(".0123456789abcdef0123456789abcdef.a.txt.bck");
  WriteFile(older, "one");
  WriteFile(dir.file(".fedcba9876543210fedcba9876543210.a.txt.bck"), "two");
  struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimes(older.c_str(), times), 0);
  ZEPFileLockBytes2* lb = Make(target);
  ASSERT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), S_OK);
  EXPECT_EQ(ReadAll(lb), "two");
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(Classify(dir.path(), "a.txt").backups.size(), 0u);
  lb->Release();
}

TEST_F(FileLockBytes2, HeldBackupIsNotTakenForStale) {
  std::string backup = dir.file(".0123456789abcdef0123456789abcdef.a.txt.bck");
  WriteFile(backup, "someone's");
  HANDLE h = CreateFileW(W(backup).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ZEPFileLockBytes2* lb = Make(target);
  EXPECT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), STG_E_INUSE);
  CloseHandle(h);
  ASSERT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), S_OK);
  EXPECT_EQ(ReadAll(lb), "someone's");
  lb->Release();
}

TEST_F(FileLockBytes2, FailedRevertMoveKeepsTheBackup) {
  ZEPFileLockBytes2* lb = Begin("previous");
  ASSERT_NE(lb, nullptr);
  std::string backup = Backup();
  // A file that took the target's name meanwhile keeps the backup from
  // going back; the backup must survive.
  WriteFile(target, "stray");
  EXPECT_EQ(lb->Close(ZEPFLB2_CLOSE_REVERT), KT7_HR(0x800700B7u));
  EXPECT_EQ(ReadFile(backup), "previous");
  EXPECT_TRUE(Classify(dir.path(), "a.txt").working.empty());
  ASSERT_EQ(unlink(target.c_str()), 0);
  // The next Open finds it and puts it back.
  ASSERT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), S_OK);
  EXPECT_EQ(ReadAll(lb), "previous");
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
  lb->Release();
}

TEST_F(FileLockBytes2, ReaderOfTheBackupDoesNotKeepItFromGoingBack) {
  ZEPFileLockBytes2* lb = Begin("previous");
  ASSERT_NE(lb, nullptr);
  std::string backup = Backup();
  HANDLE h = CreateFileW(W(backup).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(lb->Close(ZEPFLB2_CLOSE_REVERT), S_OK);
  EXPECT_EQ(ReadFile(target), "previous");
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
  CloseHandle(h);
  lb->Release();
}

TEST_F(FileLockBytes2, FailedCommitMoveRestoresThePreviousContent) {
  QVNSysTraceCapture trace("ILB");
  ZEPFileLockBytes2* lb = Begin("previous");
  ASSERT_NE(lb, nullptr);
  ASSERT_EQ(Write(lb, "new"), S_OK);
  std::string working = Working();
  HANDLE h = CreateFileW(W(working).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(lb->Close(0), TYPE_E_CANTCREATETMPFILE);
  EXPECT_EQ(ReadFile(target), "previous");
  EXPECT_TRUE(Classify(dir.path(), "a.txt").backups.empty());
  CloseHandle(h);
  lb->Release();
}

TEST_F(FileLockBytes2, CommitAndRestoreBothFailingKeepTheBackup) {
  ZEPFileLockBytes2* lb = Begin("previous");
  ASSERT_NE(lb, nullptr);
  ASSERT_EQ(Write(lb, "new"), S_OK);
  WriteFile(target, "stray");  // someone else took the name meanwhile
  EXPECT_EQ(lb->Close(0), KT7_HR(0x800700B7u));
  EXPECT_EQ(ReadFile(target), "stray");
  TxnFiles f = Classify(dir.path(), "a.txt");
  ASSERT_EQ(f.backups.size(), 1u);
  EXPECT_EQ(ReadFile(dir.file(f.backups[0])), "previous");
  EXPECT_TRUE(f.working.empty());
  lb->Release();
}

TEST_F(FileLockBytes2, LateErrorTurnsTheCommitIntoARevert) {
  WriteFile(target, "previous");
  // The buffered kind writes its window back when it closes; a file-size
  // limit makes that write fail.
  Child child([&](Child&) {
    signal(SIGXFSZ, SIG_IGN);
    ZEPFileLockBytes2* lb = Make(target);
    if (lb->Open(kWrite | ZEPSTGM_BUFFERED, 0, 0, nullptr) != S_OK) return 2;
    if (Write(lb, std::string(100, 'n')) != S_OK) return 3;
    if (ReadAll(lb).size() != 100) return 3;                // loads the window
    if (Write(lb, std::string(50, 'm')) != S_OK) return 3;  // into the window only
    rlimit lim{10, 10};
    setrlimit(RLIMIT_FSIZE, &lim);
    HRESULT hr = lb->Close(0);
    lb->Release();
    return hr == STG_E_WRITEFAULT ? 0 : 4;
  });
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ReadFile(target) == "previous");
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
}

TEST_F(FileLockBytes2, LongPathsGetTheExtendedPrefix) {
  std::string folder = dir.path();
  while (folder.size() < 240) {
    folder += "/" + std::string(40, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  }
  std::string target = folder + "/long.txt";
  WriteFile(target, "old");
  ASSERT_EQ(target[0], '/');
  std::string unc = "\\\\" + target.substr(1);  // "\\tmp\..." names "/tmp/..." here
  for (auto& ch : unc)
    if (ch == '/') ch = '\\';
  struct Case {
    std::string given, opened;
  } cases[] = {
      {target, "\\\\?\\" + target}, {unc, "\\\\?\\UNC\\" + unc.substr(2)}, {"\\\\?\\" + target, "\\\\?\\" + target}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    QVNSysTraceCapture trace("ILB");
    ZEPFileLockBytes2* lb = Make(c.given);
    ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
    ASSERT_EQ(Write(lb, "new " + c.given), S_OK);
    EXPECT_EQ(lb->Close(0), S_OK);
    lb->Release();
    EXPECT_EQ(ReadFile(target), "new " + c.given);
    EXPECT_EQ(List(folder), std::vector<std::string>{"long.txt"});
    bool seen = false;
    for (const auto& l : trace.Lines())
      if (l.message.rfind("Opening file " + c.opened.substr(0, c.opened.size() - 8), 0) == 0) seen = true;
    EXPECT_TRUE(seen);
  }
  // Below the length the path is opened as it is.
  std::string shortTarget = dir.file("short.txt");
  QVNSysTraceCapture trace("ILB");
  ZEPFileLockBytes2* lb = Make(shortTarget);
  ASSERT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), STG_E_INVALIDFLAG);
  lb->Release();
  for (const auto& l : trace.Lines()) EXPECT_EQ(l.message.find("\\\\?\\"), std::string::npos) << l.message;
}

TEST_F(FileLockBytes2, UrlTargetsOfAnUnreachableServer) {
  QVNSysTraceCapture trace("ILB");
  ZEPFileLockBytes2* lb = Make("http://alice:s3cret@127.0.0.1:9/doc.bin");
  // Nothing listens on port 9 of loopback: the download fails.
  EXPECT_EQ(lb->Open(kWrite, 0, 0, nullptr), STG_E_INCOMPLETE);
  EXPECT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), STG_E_INVALIDFLAG);
  lb->Release();
  auto lines = trace.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "pilb2=" + Ptr(lb) + " FLB2 CTOR on file http://***@127.0.0.1:9/doc.bin ");
  for (const auto& l : lines) EXPECT_EQ(l.message.find("s3cret"), std::string::npos) << l.message;
}

TEST_F(FileLockBytes2, TraceLinesOfATransaction) {
  WriteFile(target, "old");
  QVNSysTraceCapture trace("ILB");
  ZEPFileLockBytes2* lb = Make(target);
  const std::string p = "pilb2=" + Ptr(lb);
  ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
  ASSERT_EQ(lb->Open(kWrite, 0, 0, nullptr), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(lb->Close(ZEPFLB2_CLOSE_REVERT), S_OK);
  lb->Release();
  std::vector<std::string> own;
  for (const auto& l : trace.Lines())
    if (l.message.rfind("pilb2=", 0) == 0) own.push_back(l.message);
  std::vector<std::string> want = {
      p + " FLB2 CTOR on file " + target + " ",
      p + " Open FLB2",
      p + " File is on disk",
      p + " File is on absolute path",
      p + " File was moved to backup, return code is 0",
      p + " Open FLB2",
      p + ", File " + target + " was already opened , stat returned 0",
      p + " FLB2 Close",
      p + " FLB2 Close",
  };
  EXPECT_EQ(own, want);
  ZEPFileLockBytes2* missing = Make(dir.file("none"));
  QVNSysTraceCapture trace2("ILB");
  EXPECT_EQ(missing->Open(STGM_READ, 0, 0, nullptr), STG_E_INVALIDFLAG);
  auto lines = trace2.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].message, "pilb2=" + Ptr(missing) + ", File is not on disk");
  missing->Release();
}
