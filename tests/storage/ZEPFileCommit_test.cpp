// Putting a transaction's new content in place of its target: a rename for
// a local target, an upload for an http(s) one (through the upload hook).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "ZEPFileCommitInternal.h"

namespace {

std::u16string W(const std::string& s) { return KT7Utf8ToUtf16(s.c_str()); }
bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

std::string g_url, g_body;
HRESULT Accept(const char* url, const void* body, ULONG length) {
  g_url = url;
  g_body.assign(static_cast<const char*>(body), length);
  return S_OK;
}

}  // namespace

TEST(FileCommit, LocalTargetIsARename) {
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("new"), "content");
  EXPECT_EQ(FileCommitByPathType(W(dir.file("new")).c_str(), W(dir.file("target")).c_str()), S_OK);
  EXPECT_EQ(kt7test::ReadFile(dir.file("target")), "content");
  EXPECT_FALSE(Exists(dir.file("new")));
  // Never over an existing target.
  kt7test::WriteFile(dir.file("new"), "other");
  EXPECT_EQ(FileCommitByPathType(W(dir.file("new")).c_str(), W(dir.file("target")).c_str()), KT7_HR(0x800700B7u));
  EXPECT_EQ(kt7test::ReadFile(dir.file("target")), "content");
}

TEST(FileCommit, UrlWithoutConnectionCannotBeSaved) {
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("new"), "content");
  EXPECT_EQ(FileCommitByPathType(W(dir.file("new")).c_str(), u"https://127.0.0.1:9/doc"), STG_E_CANTSAVE);
  EXPECT_FALSE(Exists(dir.file("new")));  // gone in any case
}

TEST(FileCommit, UrlUploadSendsTheWholeFile) {
  kt7test::TempDir dir;
  std::string body(100000, 'b');
  kt7test::WriteFile(dir.file("new"), body);
  ZEPUrlUploadHook keep = g_ZEPUrlUpload;
  g_ZEPUrlUpload = &Accept;
  EXPECT_EQ(FileCommitByPathType(W(dir.file("new")).c_str(), u"http://127.0.0.1:9/doc"), S_OK);
  g_ZEPUrlUpload = keep;
  EXPECT_EQ(g_url, "http://127.0.0.1:9/doc");
  EXPECT_EQ(g_body, body);
  EXPECT_FALSE(Exists(dir.file("new")));
  // A missing file cannot be saved: the caller must not take it as done.
  EXPECT_EQ(FileUploadAndDelete(W(dir.file("none")).c_str(), "http://127.0.0.1:9/doc"), STG_E_CANTSAVE);
}
