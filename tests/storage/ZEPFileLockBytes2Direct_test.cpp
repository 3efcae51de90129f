// With QVDIR beginning with "T" (this program's environment) every open of
// the transacted file lock bytes works on the file itself.
#include <gtest/gtest.h>

#include "KT7TestSupport.h"
#include "KT7TxnTestUtil.h"

using namespace kt7txn;

TEST(FileLockBytes2Direct, WriteOpenMakesNoTransactionFiles) {
  kt7test::TempDir dir;
  std::string target = dir.file("a.txt");
  kt7test::WriteFile(target, "0123456789");
  ZEPFileLockBytes2* lb = Make(target);
  ASSERT_EQ(lb->Open(STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, nullptr), S_OK);
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
  STATSTG st{};
  ASSERT_EQ(lb->Stat(&st, ZEPSTATFLAG_NOREFRESH), S_OK);
  EXPECT_EQ(st.grfMode & ZEPSTGM_DIRECT_MASK, (DWORD)ZEPSTGM_DIRECT);
  ASSERT_EQ(Write(lb, "xy", 8), S_OK);
  // Nothing to go back to: the writes stay.
  EXPECT_EQ(lb->Close(1), S_OK);
  lb->Release();
  EXPECT_EQ(kt7test::ReadFile(target), "01234567xy");
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"a.txt"});
}
