// Transactions killed again and again, without anything cleaned up in
// between: a child process commits new versions of one file and dies by
// SIGKILL at a random moment, or at a chosen step of open, write, commit or
// revert; the next child starts on whatever the last one left. After every
// death the file opens for reading with the last committed version (or the
// one whose commit was under way), whole; once a transaction ends, nothing
// is left beside it. For each kind of file lock bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "KT7TestSupport.h"
#include "KT7TxnTestUtil.h"
#include "ZEPFileTxnInternal.h"

using namespace kt7txn;

namespace {

struct Kind {
  const char* name;
  DWORD modeBits;
  DWORD openFlags;
};

const Kind kKinds[] = {
    {"plain", 0, 0},
    {"buffered", ZEPSTGM_BUFFERED, 0},
    {"mapped", ZEPSTGM_MAPPED, 0},
    {"positional", ZEPSTGM_POSITIONAL, 0},
    {"nobackup", 0, ZEPSTGM_NOBACKUP},
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// Version v of the file: its size and filler change with v, its last line
// names it.
std::string Version(unsigned v) {
  std::string s = "version " + std::to_string(v) + "\n";
  s.append(30000 + (v % 5) * 17000, static_cast<char>('a' + v % 26));
  return s + "end of version " + std::to_string(v) + "\n";
}

std::string Describe(const std::string& content) {
  size_t line = content.find('\n');
  return "size " + std::to_string(content.size()) + ", " + content.substr(0, line == std::string::npos ? 40 : line);
}

const char* g_killAt = nullptr;
void KillAt(const char* step) {
  if (g_killAt && std::strcmp(step, g_killAt) == 0) raise(SIGKILL);
}

HRESULT Transaction(const Kind& k, const std::string& target, unsigned v, DWORD closeFlags) {
  ZEPFileLockBytes2* lb = Make(target);
  HRESULT hr = lb->Open(STGM_READWRITE | STGM_SHARE_EXCLUSIVE | k.modeBits, k.openFlags, 0, nullptr);
  if (hr == S_OK) {
    const std::string content = Version(v);
    const size_t half = content.size() / 2;
    hr = Write(lb, content.substr(0, half));
    KillAt("write.half");
    if (hr == S_OK) hr = Write(lb, content.substr(half), half);
    KillAt("write.all");
    HRESULT closed = lb->Close(closeFlags);
    if (hr == S_OK) hr = closed;
  }
  lb->Release();
  return hr;
}

class FileLockBytes2KillLoop : public ::testing::TestWithParam<Kind> {
 protected:
  kt7test::TempDir dir;
  std::string target = dir.file("doc.bin");
  unsigned committed = 0;

  void SetUp() override { kt7test::WriteFile(target, Version(0)); }

  // Reads the file as a reader would, after a death: one of the accepted
  // versions, whole. The accepted one becomes the committed version.
  void ExpectOneOf(unsigned a, unsigned b, const std::string& when) {
    ZEPFileLockBytes2* lb = Make(target);
    HRESULT hr = lb->Open(STGM_READ, 0, 0, nullptr);
    ASSERT_EQ(hr, S_OK) << when;
    std::string content = ReadAll(lb);
    EXPECT_EQ(lb->Close(0), S_OK);
    lb->Release();
    if (content == Version(a))
      committed = a;
    else if (content == Version(b))
      committed = b;
    else
      ADD_FAILURE() << when << ": holds " << Describe(content) << ", expected version " << a << " or " << b;
    // What dead transactions left stays bounded: one backup and its
    // working file at most.
    TxnFiles f = Classify(dir.path(), "doc.bin");
    EXPECT_LE(f.backups.size(), 1u) << when;
    EXPECT_LE(f.working.size(), 1u) << when;
    EXPECT_TRUE(f.others.empty()) << when;
  }

  void ExpectCleanAfterATransaction() {
    ASSERT_EQ(Transaction(GetParam(), target, committed + 1, 0), S_OK);
    ++committed;
    EXPECT_EQ(kt7test::ReadFile(target), Version(committed));
    TxnFiles f = Classify(dir.path(), "doc.bin");
    EXPECT_TRUE(f.backups.empty());
    EXPECT_TRUE(f.working.empty());
    EXPECT_TRUE(f.others.empty());
  }
};

// A child commits versions one after the other and is killed after a
// random delay; it reports each commit it saw succeed.
TEST_P(FileLockBytes2KillLoop, KilledAtRandomMoments) {
  const Kind k = GetParam();
  std::mt19937 random(20261227u + static_cast<unsigned>(k.name[0]));
  const int rounds = 40;
  for (int round = 0; round < rounds; ++round) {
    const unsigned start = committed;
    const unsigned delayUs = std::uniform_int_distribution<unsigned>(0, 12000)(random);
    Child child([&](Child& self) {
      self.Tell('r');
      for (unsigned v = start + 1;; ++v) {
        if (Transaction(k, target, v, 0) != S_OK) return 3;
        self.Tell('c');
      }
    });
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.Listen(), 'r');
    // The moment of death: a random point of the child's loop.
    usleep(delayUs);
    kill(child.Pid(), SIGKILL);
    int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    unsigned reported = 0;
    while (child.Listen(0) == 'c') ++reported;
    const unsigned last = start + reported;
    ExpectOneOf(last, last + 1, "round " + std::to_string(round) + " after " + std::to_string(delayUs) + " us");
    if (HasFatalFailure() || HasFailure()) return;
  }
  ExpectCleanAfterATransaction();
}

// Killed at each step in turn, one death after the other: every pair of
// neighbouring steps is a crash followed by a crash.
TEST_P(FileLockBytes2KillLoop, KilledAtEachStepInTurn) {
  const Kind k = GetParam();
  struct Step {
    const char* step;
    DWORD closeFlags;
    bool newVersion;  // what the file holds when the child dies there
  };
  const Step steps[] = {
      {"close.renamed", 0, true},   {"open.moved", 0, false},   {"close.folder", 0, true},
      {"open.backup", 0, false},    {"close.renamed", 0, true}, {"write.half", 0, false},
      {"close.deleted", 0, true},   {"open.created", 0, false}, {"close.renamed", 0, true},
      {"close.renamed", 0, true},   {"open.working", 0, false}, {"close.released", 0, false},
      {"close.synced", 0, false},   {"close.rights", 0, false}, {"close.done", 0, true},
      {"revert.deleted", 1, false}, {"close.folder", 0, true},  {"revert.renamed", 1, false},
      {"write.all", 0, false},      {"close.renamed", 0, true}, {"close.renamed", 0, true},
  };
  for (int lap = 0; lap < 2; ++lap) {
    for (const Step& s : steps) {
      const unsigned start = committed;
      Child child([&](Child&) {
        g_killAt = s.step;
        ZEPFileLockBytes2SetStepHook(&KillAt);
        return Transaction(k, target, start + 1, s.closeFlags) == S_OK ? 0 : 3;
      });
      ASSERT_TRUE(child.Started());
      int status = child.Wait();
      std::string when = std::string("lap ") + std::to_string(lap) + ", " + s.step;
      unsigned expected = start;
      if (WIFSIGNALED(status)) {
        if (s.newVersion) expected = start + 1;
      } else {
        // A step this kind never passes (no backup to open): the
        // transaction ended as asked.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << when;
        if (s.closeFlags == 0) expected = start + 1;
      }
      ExpectOneOf(expected, expected, when);
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
  ExpectCleanAfterATransaction();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileLockBytes2KillLoop, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// Two dead transactions' backups and no target, as an earlier version left
// folders: the newest backup is the last committed content.
TEST(FileLockBytes2Recovery, NewestOfSeveralStaleBackupsIsRestored) {
  kt7test::TempDir dir;
  const std::string older = dir.file(".0123456789abcdef0123456789abcdef.doc.bin.bck");
  const std::string newer = dir.file(".fedcba9876543210fedcba9876543210.doc.bin.bck");
  const std::string newerWorking = dir.file(".fedcba9876543210fedcba9876543210");
  kt7test::WriteFile(older, Version(1));
  kt7test::WriteFile(newer, Version(2));
  kt7test::WriteFile(newerWorking, "half of version 3");
  struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimes(older.c_str(), times), 0);
  for (const char* open : {"read", "write"}) {
    SCOPED_TRACE(open);
    const bool write = std::strcmp(open, "write") == 0;
    if (write) {
      // The same state again, reached from the read's result.
      ASSERT_EQ(::rename(dir.file("doc.bin").c_str(), newer.c_str()), 0);
      kt7test::WriteFile(older, Version(1));
      ASSERT_EQ(utimes(older.c_str(), times), 0);
    }
    ZEPFileLockBytes2* lb = Make(dir.file("doc.bin"));
    ASSERT_EQ(lb->Open(write ? STGM_READWRITE | STGM_SHARE_EXCLUSIVE : STGM_READ, 0, 0, nullptr), S_OK);
    if (write) {
      void* out = nullptr;
      ASSERT_EQ(lb->QueryInterface(IID_ZEPILockBytesTmp, &out), S_OK);
      EXPECT_EQ(ReadAll(static_cast<ZEPILockBytes*>(out)), Version(2));
      static_cast<ZEPILockBytes*>(out)->Release();
      ASSERT_EQ(Write(lb, Version(2)), S_OK);
    } else {
      EXPECT_EQ(ReadAll(lb), Version(2));
    }
    EXPECT_EQ(lb->Close(0), S_OK);
    lb->Release();
    EXPECT_EQ(kt7test::ReadFile(dir.file("doc.bin")), Version(2));
    EXPECT_EQ(List(dir.path()), std::vector<std::string>{"doc.bin"});
  }
}

// A commit that died after its rename left its backup: a reader reads the
// new content; the next transaction removes the leftover before it starts.
TEST(FileLockBytes2Recovery, LeftoverOfAFinishedCommitGoesAtTheNextTransaction) {
  kt7test::TempDir dir;
  const std::string target = dir.file("doc.bin");
  kt7test::WriteFile(target, Version(2));
  kt7test::WriteFile(dir.file(".0123456789abcdef0123456789abcdef.doc.bin.bck"), Version(1));
  ZEPFileLockBytes2* lb = Make(target);
  ASSERT_EQ(lb->Open(STGM_READ, 0, 0, nullptr), S_OK);
  EXPECT_EQ(ReadAll(lb), Version(2));
  EXPECT_EQ(lb->Close(0), S_OK);
  lb->Release();
  lb = Make(target);
  ASSERT_EQ(lb->Open(STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, nullptr), S_OK);
  void* out = nullptr;
  ASSERT_EQ(lb->QueryInterface(IID_ZEPILockBytesTmp, &out), S_OK);
  EXPECT_EQ(ReadAll(static_cast<ZEPILockBytes*>(out)), Version(2));
  static_cast<ZEPILockBytes*>(out)->Release();
  ASSERT_EQ(Write(lb, Version(3)), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  lb->Release();
  EXPECT_EQ(kt7test::ReadFile(target), Version(3));
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"doc.bin"});
}

}  // namespace
