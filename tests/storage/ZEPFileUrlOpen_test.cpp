// The URL opener of the file lock bytes with a stand-in for the download:
// this program builds the opener itself, so that the hook can be set.
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "ZEPFileLayer.h"
#include "ZEPFileLockBytesInternal.h"

namespace {

std::string g_answer;
HRESULT g_result = S_OK;
std::string g_askedUrl;

HRESULT StandIn(const char* url, void** answer, ULONG* length) {
  g_askedUrl = url;
  *answer = nullptr;
  *length = 0;
  if (FAILED(g_result)) return g_result;
  *answer = malloc(g_answer.size() + 1);
  std::memcpy(*answer, g_answer.data(), g_answer.size());
  *length = (ULONG)g_answer.size();
  return S_OK;
}

class UrlOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    had_ = KT7GetEnvironment("TMPDIR", &old_);
    KT7SetEnvironment("TMPDIR", temp_.path().c_str());
    saved_ = g_ZEPUrlDownload;
    g_ZEPUrlDownload = &StandIn;
    g_result = S_OK;
  }
  void TearDown() override {
    g_ZEPUrlDownload = saved_;
    KT7SetEnvironment("TMPDIR", had_ ? old_.c_str() : nullptr);
  }
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(temp_.path().c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  kt7test::TempDir temp_;
  std::string old_;
  bool had_ = false;
  ZEPUrlDownloadHook saved_ = nullptr;
};

}  // namespace

TEST_F(UrlOpen, DownloadedContentInADeleteOnCloseCopy) {
  g_answer = std::string(100000, 'q') + "end";
  for (ZEPSTGM mode :
       {STGM_READ, STGM_READWRITE, STGM_READ | STGM_SHARE_DENY_NONE, STGM_WRITE | STGM_SHARE_EXCLUSIVE}) {
    SCOPED_TRACE(mode);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(FileOpenByPathType(u"https://127.0.0.1:9/a.bin", "https://127.0.0.1:9/a.bin", mode, 0, &h), S_OK);
    EXPECT_EQ(g_askedUrl, "https://127.0.0.1:9/a.bin");
    auto files = TempFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].compare(0, 3, "QVN"), 0);
    std::string back(g_answer.size() + 10, '\0');
    EXPECT_EQ(FileRead(h, back.data(), (DWORD)back.size()), (LONG)g_answer.size());
    back.resize(g_answer.size());
    EXPECT_EQ(back, g_answer);
    EXPECT_EQ(FileClose(h, mode), S_OK);
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(UrlOpen, FailuresLeaveNoFile) {
  struct Row {
    const char* what;
    HRESULT download;
    std::string answer;
    HRESULT expected;
  } rows[] = {
      {"no connection", KT7_HR(0x800704C9u), "", KT7_HR(0x800704C9u)},
      {"failed download", E_FAIL, "", STG_E_INCOMPLETE},
      {"empty answer", S_OK, "", STG_E_INCOMPLETE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    g_result = r.download;
    g_answer = r.answer;
    HANDLE h = nullptr;
    EXPECT_EQ(FileOpenFromUrl("http://127.0.0.1:9/x", STGM_READ, &h), r.expected);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(UrlOpen, LocalPathsNeverDownload) {
  kt7test::TempDir dir;
  std::string p = dir.file("https:") + "//x";
  g_askedUrl.clear();
  HANDLE h;
  std::u16string w = KT7Utf8ToUtf16(p.c_str());
  EXPECT_EQ(FileOpenByPathType(w.c_str(), p.c_str(), STGM_READ, 0, &h), KT7_HR(0x80070003u));
  EXPECT_TRUE(g_askedUrl.empty());
}

TEST(UrlMask, UserInformationIsHidden) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"https://user:pw@host/p", "https://***@host/p"},
      {"http://user@host:80/", "http://***@host:80/"},
      {"https://host/p?mail=a@b", "https://host/p?mail=a@b"},
      {"https://a:b@c@host/x", "https://***@host/x"},
      {"https://host", "https://host"},
      {"/tmp/a@b/c", "/tmp/a@b/c"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(ZEPMaskUrlForTrace(r.in), r.out) << r.in;
  EXPECT_EQ(ZEPMaskUrlForTrace(nullptr), "");
}
