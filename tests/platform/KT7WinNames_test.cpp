// The platform and WinInet layers export their Win32 functions under names
// of their own, so that another library's Sleep or GetLastError in the same
// process neither replaces them nor is replaced by them; callers still
// write the Win32 names, and look-ups by name still find them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KT7WinBase.h"
#include "KT7WinHandle.h"
#include "KT7WinInet.h"

namespace {

// The exported, defined C symbols (unmangled) of a shared library.
std::vector<std::string> CExports(const std::string& library) {
  std::vector<std::string> names;
  std::string command = "nm -D --defined-only '" + library + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  if (!p) return names;
  char line[1024];
  while (fgets(line, sizeof line, p.get())) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t blank = s.rfind(' ');
    std::string name = blank == std::string::npos ? s : s.substr(blank + 1);
    if (name.empty() || name.rfind("_Z", 0) == 0) continue;
    names.push_back(name);
  }
  return names;
}

TEST(Win32Names, NoBareWin32NameLeavesTheLibraries) {
  for (const char* lib : {KT7_LIB_DIR "/libKT7Platform.so", KT7_LIB_DIR "/libKT7WinInet.so"}) {
    std::vector<std::string> names = CExports(lib);
    ASSERT_FALSE(names.empty()) << lib;
    for (const std::string& n : names) {
      EXPECT_EQ(n.rfind("KT7", 0), 0u) << lib << " exports " << n;
    }
  }
}

TEST(Win32Names, CallersKeepWritingTheWin32Names) {
  SetLastError(5);
  EXPECT_EQ(GetLastError(), 5u) << "the platform's GetLastError, not the other library's";
  Sleep(0);
  EXPECT_EQ(CloseHandle(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Win32Names, AnotherLibrarysWin32NamesStayItsOwn) {
  // libKT7ClashModule is linked into this program: its plain names are
  // what the loader finds first under those names.
  using Fn = unsigned (*)(void);
  auto theirs = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "GetLastError"));
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(theirs(), 4242u);
  SetLastError(7);
  EXPECT_EQ(GetLastError(), 7u);
  EXPECT_NE(reinterpret_cast<void*>(theirs), reinterpret_cast<void*>(&GetLastError));
}

// Entries that callers look up at run time by module and name.
struct NamedEntry {
  const char* module;
  const char* entry;
  void* address;
};

TEST(Win32Names, LookUpByNameFindsThePrefixedEntries) {
  const NamedEntry table[] = {
      {"wininet", "HttpWebSocketCompleteUpgrade", reinterpret_cast<void*>(&HttpWebSocketCompleteUpgrade)},
      {"wininet", "HttpWebSocketSend", reinterpret_cast<void*>(&HttpWebSocketSend)},
      {"wininet", "HttpWebSocketReceive", reinterpret_cast<void*>(&HttpWebSocketReceive)},
      {"wininet", "HttpWebSocketClose", reinterpret_cast<void*>(&HttpWebSocketClose)},
      {"wininet", "HttpWebSocketShutdown", reinterpret_cast<void*>(&HttpWebSocketShutdown)},
      {"wininet", "HttpWebSocketQueryCloseStatus", reinterpret_cast<void*>(&HttpWebSocketQueryCloseStatus)},
      {"WININET.DLL", "InternetOpenA", reinterpret_cast<void*>(&InternetOpenA)},
      {"KT7Platform", "Sleep", reinterpret_cast<void*>(&Sleep)},
  };
  for (const NamedEntry& e : table) {
    HMODULE h = LoadLibraryA(e.module);
    ASSERT_NE(h, nullptr) << e.module;
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, e.entry)), e.address) << e.module << " " << e.entry;
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, (std::string(KT7_WIN32_SYMBOL_PREFIX) + e.entry).c_str())),
              e.address);
  }
  HMODULE h = LoadLibraryA("wininet");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetProcAddress(h, "HttpWebSocketNoSuchEntry"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

}  // namespace
