/*
 * Checks that the last-error value is kept per thread, and that errno values and Win32 codes
 * translate into the expected Win32 codes and HRESULTs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "KT7WinError.h"

TEST(LastError, IsPerThread) {
  SetLastError(5);
  std::thread t([] {
    // A new thread starts at 0 although its creator has just stored 5.
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(87);
  });
  t.join();
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(LastError, ErrnoTable) {
  struct Case {
    int err;
    DWORD win;
  } cases[] = {{ENOENT, 2},  {ENOTDIR, 3},  {EACCES, 5},         {EPERM, 5},   {EISDIR, 5},
               {EBADF, 6},   {ENOMEM, 8},   {EROFS, 19},         {EAGAIN, 33}, {EEXIST, 80},
               {EINVAL, 87}, {ENOSPC, 112}, {ENAMETOOLONG, 206}, {EXDEV, 17},  {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(KT7Win32ErrorFromErrno(c.err), c.win) << "errno " << c.err;
  EXPECT_NE(KT7Win32ErrorFromErrno(12345), 0u) << "an unknown errno must never read as success";
}

TEST(ResultCodes, Win32ToHresult) {
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  // 0x80070021 is the failure bit, facility 7 and code 33 (0x21).
  EXPECT_EQ((uint32_t)HRESULT_FROM_WIN32(33), 0x80070021u);
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}
