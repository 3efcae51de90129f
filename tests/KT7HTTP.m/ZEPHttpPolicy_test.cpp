// The policy value that forbids ignoring certificate errors, read once per
// process from the registry store.
#include <gtest/gtest.h>

#include "KT7ScriptedDriver.h"
#include "KT7WinInet.h"
#include "KT7WinRegistry.h"

namespace {

TEST(HttpPolicy, PreventIgnoreCertErrorsAnswersWithoutDialog) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      0);
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(key, "PreventIgnoreCertErrors", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  RegCloseKey(key);
  ScriptedDriver* d = new ScriptedDriver('D');
  EXPECT_EQ(d->PreventMark(), 1);
  d->SetScheme(INTERNET_SCHEME_HTTPS);
  int e = 12045;
  EXPECT_EQ(static_cast<uint32_t>(d->IsResendRequest(e)), 0x800720DDu);
  EXPECT_EQ(static_cast<uint32_t>(e), 0x800720DDu);
  EXPECT_EQ(d->Dialogs(), 0);
  // Plain http is not concerned.
  d->SetScheme(INTERNET_SCHEME_HTTP);
  e = 12045;
  EXPECT_EQ(static_cast<uint32_t>(d->IsResendRequest(e)), 0x80072F0Du);
  d->Release();
}

}  // namespace
