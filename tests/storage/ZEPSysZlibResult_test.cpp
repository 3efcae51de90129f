/*
 * Fixes how zlib return codes become HRESULT values.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>

#include "KT7WinError.h"
#include "ZEPSysZlibResultInternal.h"

// Non-negative codes that zlib defines count as success; -7 and 3, which it does not define, give
// the general failure.
TEST(ZEPSysZlibResult, Table) {
  struct Case {
    int zret;
    uint32_t expected;
  } cases[] = {
      {Z_NEED_DICT, 0},
      {Z_STREAM_END, 0},
      {Z_OK, 0},
      {Z_STREAM_ERROR, 0x8FFE0057u},
      {Z_DATA_ERROR, 0x8FFE000Du},
      {Z_MEM_ERROR, 0x8FFE0008u},
      {Z_BUF_ERROR, 0x8FFE007Au},
      {Z_VERSION_ERROR, 0x8FFE000Bu},
      {-7, 0x80004005u},
      {3, 0x80004005u},
  };
  for (auto& c : cases) EXPECT_EQ((uint32_t)ZEPSysZlibResult(c.zret), c.expected) << c.zret;
}

// The errno value is translated, not copied: ENOSPC is 28 on Linux but yields 0x70, the Windows
// code 112.
TEST(ZEPSysZlibResult, ErrnoGivesTheSystemError) {
  errno = ENOENT;
  EXPECT_EQ((uint32_t)ZEPSysZlibResult(Z_ERRNO), 0x80070002u);
  errno = ENOSPC;
  EXPECT_EQ((uint32_t)ZEPSysZlibResult(Z_ERRNO), 0x80070070u);
  // Without errno the thread's last error counts.
  errno = 0;
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ((uint32_t)ZEPSysZlibResult(Z_ERRNO), 0x80070005u);
  // With neither, still a failure.
  SetLastError(0);
  EXPECT_EQ((uint32_t)ZEPSysZlibResult(Z_ERRNO), 0x80004005u);
}
