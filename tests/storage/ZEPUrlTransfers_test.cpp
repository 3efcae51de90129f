// URL transfers of the storage layer against nginx on loopback: downloads
// for the stdio-style opener and the file lock bytes, PUT uploads to a
// WebDAV location, and the failures a caller must hear of.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "KT7Nginx.h"
#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "QVNSysLockBytesOnUrl.h"
#include "QVNSysStdioFile.h"
#include "ZEPFileLockBytes.h"
#include "ZEPMemLockBytes.h"

namespace {

// The tests share one nginx with three locations: the root serves plain reads, /dav/ takes PUT and
// DELETE, and /ro/ denies whatever is not a read. TMPDIR points at a directory private to the
// test, so a download that leaves a temporary file there shows up in TempFiles().
class UrlTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the overwrite, and before nginx may fail to start, because TearDown runs even
    // then. had_ keeps an unset variable apart from an empty one.
    had_ = KT7GetEnvironment("TMPDIR", &old_);
    KT7SetEnvironment("TMPDIR", temp_.path().c_str());
    ASSERT_TRUE(nginx_.Start("location / { root " + nginx_.root() +
                             "; }\n"
                             "location /dav/ { root " +
                             nginx_.root() +
                             "; dav_methods PUT DELETE; create_full_put_path on; }\n"
                             "location /ro/ { root " +
                             nginx_.root() + "; limit_except GET { deny all; } }\n"))
        << nginx_.log();
    base_ = "http://127.0.0.1:" + std::to_string(nginx_.port());
  }
  void TearDown() override { KT7SetEnvironment("TMPDIR", had_ ? old_.c_str() : nullptr); }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(temp_.path().c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(temp_.path() + "/" + e->d_name);
      closedir(d);
    }
    return out;
  }
  std::string Served(const std::string& rel) const { return kt7test::ReadFile(nginx_.root() + "/" + rel); }

  kt7test::TempDir temp_;
  kt7test::Nginx nginx_;
  std::string base_;
  std::string old_;
  bool had_ = false;
};

// Byte i is (31 * i + 7) mod 256: 7, 38, 69 and so on. As 31 is odd, each run of 256 bytes holds
// every value once, NUL, CR and LF included, so text conversion or a cut at a NUL would show.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

}  // namespace

TEST_F(UrlTransfers, StdioOpenerDownloadsIntoAPrivateTemporaryFile) {
  std::string content = Content(150000);
  nginx_.Put("doc.bin", content);
  QVNSysFileDescriptor fd;
  ASSERT_EQ(QVNSysFOpen((base_ + "/doc.bin").c_str(), "rb", fd), S_OK);
  LONGLONG at = -1;
  ASSERT_EQ(QVNSysFTell(fd, at), S_OK);
  EXPECT_EQ(at, 0);
  // An empty list passes as well: mode 0600 is demanded of whatever still has a name in the
  // directory.
  for (const std::string& f : TempFiles()) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // Sixteen spare bytes let surplus data show: the read must report 150000 although 150016 were
  // asked for.
  std::string back(content.size() + 16, '\0');
  DWORD read = 0;
  QVNSysFRead(fd, back.data(), static_cast<DWORD>(back.size()), read);
  back.resize(read);
  EXPECT_EQ(back, content);
  QVNSysFClose(fd);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(UrlTransfers, StdioOpenerFailuresLeaveNoFile) {
  nginx_.Put("empty.txt", "");
  // The first name is answered with 404, the second with success and no bytes. The opener must
  // fail for both and leave no stream to close.
  for (const std::string& rel : {std::string("/missing.txt"), std::string("/empty.txt")}) {
    QVNSysFileDescriptor fd;
    EXPECT_TRUE(FAILED(QVNSysFOpen((base_ + rel).c_str(), "rb", fd))) << rel;
    EXPECT_EQ(fd._Stream, nullptr);
    EXPECT_TRUE(TempFiles().empty()) << rel;
  }
}

TEST_F(UrlTransfers, FileLockBytesOnUrl) {
  std::string content = Content(70000);
  nginx_.Put("lb.bin", content);
  nginx_.Put("empty.bin", "");
  std::u16string url = KT7Utf8ToUtf16((base_ + "/lb.bin").c_str());
  HRESULT hr = E_FAIL;
  // A constructor returns no code, so the outcome comes through hr. It starts as E_FAIL, which
  // means S_OK was really written.
  auto* lb = new ZEPFileLockBytes(url.c_str(), STGM_READ, 0, &hr, nullptr);
  ASSERT_EQ(hr, S_OK);
  for (const std::string& f : TempFiles()) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::string back(content.size(), '\0');
  ULONG read = 0;
  ULARGE_INTEGER zero{};
  ASSERT_EQ(lb->ReadAt(zero, back.data(), static_cast<ULONG>(back.size()), &read), S_OK);
  EXPECT_EQ(read, content.size());
  EXPECT_EQ(back, content);
  lb->Release();
  EXPECT_TRUE(TempFiles().empty());

  for (const char* rel : {"/empty.bin", "/missing.bin"}) {
    std::u16string u = KT7Utf8ToUtf16((base_ + rel).c_str());
    hr = S_OK;
    // Here hr starts as S_OK to prove the opposite. The object exists even after a failed open and
    // still has to be released.
    auto* bad = new ZEPFileLockBytes(u.c_str(), STGM_READ, 0, &hr, nullptr);
    EXPECT_EQ(hr, STG_E_INCOMPLETE) << rel;
    bad->Release();
    EXPECT_TRUE(TempFiles().empty()) << rel;
  }
}

TEST_F(UrlTransfers, CloseLockBytesOnUrlUploadsWithPut) {
  std::string content = Content(90000);
  ZEPILockBytes* lb = nullptr;
  ASSERT_EQ(QVNCreateMemILockBytes(&lb, nullptr, 0, 1), S_OK);
  ULONG written = 0;
  ULARGE_INTEGER zero{};
  ASSERT_EQ(lb->WriteAt(zero, content.data(), static_cast<ULONG>(content.size()), &written), S_OK);
  // The call takes the pointer over and nulls it, so no Release follows, neither here nor after
  // the refused upload below. The folder "sub" does not exist beforehand; create_full_put_path
  // lets nginx make it.
  ASSERT_EQ(QVNCloseILockBytesOnUrl(lb, (base_ + "/dav/sub/up.bin").c_str(), 0), S_OK);
  EXPECT_EQ(lb, nullptr);
  // Read from nginx's directory on disk, so the upload is judged without the download code.
  EXPECT_EQ(Served("dav/sub/up.bin"), content);
}

TEST_F(UrlTransfers, RefusedPutIsCantSave) {
  ZEPILockBytes* lb = nullptr;
  ASSERT_EQ(QVNCreateMemILockBytes(&lb, nullptr, 0, 1), S_OK);
  ULONG written = 0;
  ULARGE_INTEGER zero{};
  ASSERT_EQ(lb->WriteAt(zero, "abc", 3, &written), S_OK);
  // nginx answers this PUT with 403, which must come back as STG_E_CANTSAVE.
  EXPECT_EQ(QVNCloseILockBytesOnUrl(lb, (base_ + "/ro/x.bin").c_str(), 0), STG_E_CANTSAVE);
  EXPECT_EQ(lb, nullptr);
}
