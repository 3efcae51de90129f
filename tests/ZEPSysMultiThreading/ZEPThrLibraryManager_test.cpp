// Entry points looked up by module and entry name: registered stand-ins,
// real module files, and the null answers for anything missing.
#include "ZEPThrLibraryManager.h"

#include <gtest/gtest.h>

#include "KT7WinBase.h"

namespace {
int FakeRealPath() { return 0x1234; }
int FakeUserPwd() { return 0x5678; }
}  // namespace

TEST(ZEPThrLibraryManager, MissingLibraryOrEntryGivesNull) {
  SetLastError(0);
  EXPECT_EQ(ZEPThrLibraryManager::GetFunctionAddress("KT7NoSuchModuleAnywhere", "Entry"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);

  SetLastError(0);
  EXPECT_EQ(ZEPThrLibraryManager::GetFunctionAddress("KT7MTTestModule", "NoSuchEntry"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);

  for (auto [lib, entry] : {std::pair<const char*, const char*>{nullptr, "x"},
                            {"", "x"},
                            {"KT7MTTestModule", nullptr},
                            {"KT7MTTestModule", ""}}) {
    SetLastError(0);
    EXPECT_EQ(ZEPThrLibraryManager::GetFunctionAddress(lib, entry), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
}

TEST(ZEPThrLibraryManager, FindsAnEntryOfAModuleFile) {
  void* p = ZEPThrLibraryManager::GetFunctionAddress("KT7MTTestModule", "KT7MTTestModuleAnswer");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<int (*)(void)>(p)(), 7);
  // The same address on a second look-up: the module stayed loaded.
  EXPECT_EQ(ZEPThrLibraryManager::GetFunctionAddress("KT7MTTestModule", "KT7MTTestModuleAnswer"), p);
}

TEST(ZEPThrLibraryManager, FindsRegisteredStandIns) {
  KT7RegisterModuleEntry("KT7GROUP", "QVNGetRealPath", reinterpret_cast<void*>(&FakeRealPath));
  KT7RegisterModuleEntry("ZEPSysBasicAuth", "ZEPSysGetUserPwd", reinterpret_cast<void*>(&FakeUserPwd));

  void* p = ZEPThrLibraryManager::GetFunctionAddress("KT7GROUP", "QVNGetRealPath");
  ASSERT_EQ(p, reinterpret_cast<void*>(&FakeRealPath));
  EXPECT_EQ(reinterpret_cast<int (*)()>(p)(), 0x1234);
  // Callers name some modules with their Windows file name.
  EXPECT_EQ(ZEPThrLibraryManager::GetFunctionAddress("ZEPSysBasicAuth.dll", "ZEPSysGetUserPwd"),
            reinterpret_cast<void*>(&FakeUserPwd));

  SetLastError(0);
  EXPECT_EQ(ZEPThrLibraryManager::GetFunctionAddress("KT7GROUP", "QVNLoadHttpDriver"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);

  // Unregistered, the stand-in is gone (the look-up goes on to the files,
  // where the build tree has a group module of its own).
  KT7UnregisterModule("KT7GROUP");
  EXPECT_NE(ZEPThrLibraryManager::GetFunctionAddress("KT7GROUP", "QVNGetRealPath"),
            reinterpret_cast<void*>(&FakeRealPath));
  KT7UnregisterModule("ZEPSysBasicAuth");
}
