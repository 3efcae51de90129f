// Closing a lock bytes onto a URL, with a lock bytes of the test's own whose
// reads can come up short or fail, and an upload hook that records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QVNSysLockBytesOnUrl.h"
#include "ZEPFileCommitInternal.h"
#include "ZEPILockBytes.h"

namespace {

class FakeLockBytes : public ZEPILockBytes {
 public:
  std::string content = "some content";
  ULONG shortBy = 0;
  HRESULT readResult = S_OK;
  HRESULT statResult = S_OK;
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // the test owns the object
  HRESULT ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) override {
    *read = 0;
    if (FAILED(readResult)) return readResult;
    size_t from = static_cast<size_t>(offset.QuadPart);
    size_t n = std::min<size_t>(count, content.size() - from);
    n = n > shortBy ? n - shortBy : 0;
    memcpy(buffer, content.data() + from, n);
    *read = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT WriteAt(ULARGE_INTEGER, const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Flush() override { return S_OK; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG* st, DWORD) override {
    memset(st, 0, sizeof(*st));
    if (FAILED(statResult)) return statResult;
    st->cbSize.QuadPart = content.size();
    return S_OK;
  }
};

}  // namespace

TEST(CloseLockBytesOnUrl, NullLockBytesIsRefused) {
  ZEPILockBytes* lb = nullptr;
  EXPECT_EQ(QVNCloseILockBytesOnUrl(lb, "http://127.0.0.1:9/x", 0), E_FAIL);
  EXPECT_EQ(QVNCloseILockBytesOnUrl(lb, nullptr, 0), E_FAIL);
}

TEST(CloseLockBytesOnUrl, WithoutUrlOnlyReleases) {
  FakeLockBytes fake;
  fake.refs = 2;
  ZEPILockBytes* lb = &fake;
  EXPECT_EQ(QVNCloseILockBytesOnUrl(lb, nullptr, 0), S_OK);
  EXPECT_EQ(lb, nullptr);
  EXPECT_EQ(fake.refs, 1u);
}

TEST(CloseLockBytesOnUrl, FailedOrShortReadKeepsEverythingWithTheCaller) {
  struct Case {
    ULONG shortBy;
    HRESULT readResult;
    HRESULT statResult;
    HRESULT expected;
  } cases[] = {{1, S_OK, S_OK, STG_E_READFAULT},
               {0, STG_E_READFAULT, S_OK, STG_E_READFAULT},
               {0, E_OUTOFMEMORY, S_OK, E_OUTOFMEMORY},
               {0, S_OK, STG_E_INVALIDHANDLE, STG_E_INVALIDHANDLE}};
  for (const Case& c : cases) {
    FakeLockBytes fake;
    fake.shortBy = c.shortBy;
    fake.readResult = c.readResult;
    fake.statResult = c.statResult;
    ZEPILockBytes* lb = &fake;
    // Port 9 (discard) on loopback: no upload could succeed, and none may
    // be tried.
    EXPECT_EQ(QVNCloseILockBytesOnUrl(lb, "http://127.0.0.1:9/x", 0), c.expected);
    EXPECT_EQ(lb, &fake);
    EXPECT_EQ(fake.refs, 1u);
  }
}

TEST(CloseLockBytesOnUrl, FailedUploadReleasesAndSaysCantSave) {
  FakeLockBytes fake;
  fake.refs = 2;
  ZEPILockBytes* lb = &fake;
  // Nothing listens on port 9 of loopback.
  EXPECT_EQ(QVNCloseILockBytesOnUrl(lb, "http://127.0.0.1:9/x", 0), STG_E_CANTSAVE);
  EXPECT_EQ(lb, nullptr);
  EXPECT_EQ(fake.refs, 1u);
}

TEST(CloseLockBytesOnUrl, PutBufferToUrlRefusesBadArguments) {
  EXPECT_EQ(PutBufferToUrl(nullptr, 3, "http://127.0.0.1:9/x"), STG_E_CANTSAVE);
  EXPECT_EQ(PutBufferToUrl("abc", 3, nullptr), STG_E_CANTSAVE);
}
