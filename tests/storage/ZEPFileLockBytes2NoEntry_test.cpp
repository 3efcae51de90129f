// Without the resolver entry of the group module the transacted file lock
// bytes cannot open anything. The module is registered in-process with
// other entries only, so the look-up (made once per process) finds the
// module but not QVNGetRealPath.
#include <gtest/gtest.h>

#include "KT7TestSupport.h"
#include "KT7TxnTestUtil.h"
#include "ZEPThrLibraryManager.h"

using namespace kt7txn;

namespace {
int Unrelated() { return 0; }
}  // namespace

TEST(FileLockBytes2NoEntry, OpenReturnsEntryNotFound) {
  KT7RegisterModuleEntry("KT7GROUP", "QVNLoadHttpDriver", reinterpret_cast<void*>(&Unrelated));
  ASSERT_EQ(ZEPThrLibraryManager::GetFunctionAddress("KT7GROUP", "QVNGetRealPath"), nullptr);
  kt7test::TempDir dir;
  std::string target = dir.file("a.txt");
  kt7test::WriteFile(target, "kept");
  for (DWORD mode : {(DWORD)STGM_READ, (DWORD)(STGM_READWRITE | STGM_SHARE_EXCLUSIVE)}) {
    ZEPFileLockBytes2* lb = Make(target);
    EXPECT_EQ(lb->Open(mode, 0, 0, nullptr), KT7_HR(0x8007045Au));
    EXPECT_EQ(lb->Close(0), STG_E_INVALIDHANDLE);
    lb->Release();
  }
  EXPECT_EQ(kt7test::ReadFile(target), "kept");
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
}

TEST(FileLockBytes2NoEntry, GroupModuleOnDiskAnswers) {
  // The stand-in module of the build tree, loaded by its path, gives a path
  // back unchanged and the rights of an existing target.
  void* entry = ZEPThrLibraryManager::GetFunctionAddress(KT7_LIB_DIR "/libKT7GROUP.so", "QVNGetRealPath");
  ASSERT_NE(entry, nullptr);
  typedef HRESULT (*Fn)(const WCHAR*, WCHAR**, PSECURITY_DESCRIPTOR*, void**, int);
  kt7test::TempDir dir;
  std::string target = dir.file("r.txt");
  WCHAR* real = nullptr;
  PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(0x1);
  void* unused = nullptr;
  EXPECT_EQ(reinterpret_cast<Fn>(entry)(W(target).c_str(), &real, &sd, &unused, 1), S_OK);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(std::u16string(real), W(target));
  EXPECT_EQ(sd, nullptr);
  free(real);
  kt7test::WriteFile(target, "x");
  EXPECT_EQ(reinterpret_cast<Fn>(entry)(W(target).c_str(), &real, &sd, &unused, 0), S_OK);
  EXPECT_NE(sd, nullptr);
  free(real);
  free(sd);
}
