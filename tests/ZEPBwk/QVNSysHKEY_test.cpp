/*
 * Runs QVNSysHKEY against a JSON store file in a temporary folder. The fixture points the registry
 * at that file and seeds one key before each test, and ends the redirection afterwards. The tests
 * then follow a handle from opening through typed and raw reads, a move and closing, and compare
 * the Win32 status code of each step.
 */
#include "QVNSysHKEY.h"

#include <gtest/gtest.h>

#include "KT7TestSupport.h"

namespace {
class QVNSysHKEYTest : public ::testing::Test {
 protected:
  // The store file has to be chosen before seeding, so that the seeded key lands in it. The text
  // is escaped twice: four backslashes here are two in the JSON and one in the key name.
  void SetUp() override {
    KT7RegistryUseStoreFile(dir_.file("registry.json").c_str());
    ASSERT_TRUE(
        KT7RegistrySeed("{\"HKEY_LOCAL_MACHINE\": {\"SOFTWARE\\\\Vexmoria Korvanta\\\\N5_Common\\\\B424\": "
                        "{\"Path\": \"C:\\\\Apps\\\\B424\", \"PkgId\": \"P-1\", \"Count\": 7}}}"));
  }
  void TearDown() override { KT7RegistryUseStoreFile(nullptr); }
  kt7test::TempDir dir_;
};
}  // namespace

TEST_F(QVNSysHKEYTest, OpensAndReadsValues) {
  QVNSysHKEY key;
  ASSERT_EQ(key.RegOpenKeyW(HKEY_LOCAL_MACHINE, ZEPUnicodeString("SOFTWARE\\Vexmoria Korvanta\\N5_Common\\B424")),
            ERROR_SUCCESS);
  EXPECT_TRUE(key.IsOpen());
  ZEPUnicodeString path;
  ASSERT_EQ(key.RegGetValueW(ZEPUnicodeString("Path"), path), ERROR_SUCCESS);
  EXPECT_EQ(path, "C:\\Apps\\B424");
  EXPECT_EQ(key.RegGetValueW(ZEPUnicodeString("path"), path), ERROR_SUCCESS);  // names ignore case
  DWORD count = 0;
  ASSERT_EQ(key.RegGetValueW(ZEPUnicodeString("Count"), count), ERROR_SUCCESS);
  EXPECT_EQ(count, 7u);
  EXPECT_NE(key.RegGetValueW(ZEPUnicodeString("Count"), path), ERROR_SUCCESS);  // not a text
  EXPECT_EQ(key.RegGetValueW(ZEPUnicodeString("Missing"), path), ERROR_FILE_NOT_FOUND);
  // The raw form with the Win32 size rules.
  DWORD type = 0, size = 0;
  // A null buffer asks for the size alone. It is counted in bytes with the terminator: "P-1" is 3
  // characters plus 1, so 4 WCHARs.
  ASSERT_EQ(key.RegGetValueW(nullptr, u"PkgId", RRF_RT_REG_SZ, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4u * sizeof(WCHAR));
}

TEST_F(QVNSysHKEYTest, MissingKeysAndClosedHandles) {
  QVNSysHKEY key;
  EXPECT_EQ(key.RegOpenKeyW(HKEY_LOCAL_MACHINE, ZEPUnicodeString("SOFTWARE\\Nothing")), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key.IsOpen());
  ZEPUnicodeString t;
  // The failed open left the handle closed, so the read reports the handle and not a missing
  // value.
  EXPECT_EQ(key.RegGetValueW(ZEPUnicodeString("Path"), t), ERROR_INVALID_HANDLE);
  ASSERT_EQ(key.RegCreateKeyW(HKEY_CURRENT_USER, ZEPUnicodeString("Software\\KT7Test")), ERROR_SUCCESS);
  QVNSysHKEY moved(std::move(key));
  EXPECT_FALSE(key.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  moved.Close();
  EXPECT_FALSE(moved.IsOpen());
  QVNSysHKEY again;
  // The key outlives the handle that created it: it opens again after Close.
  EXPECT_EQ(again.RegOpenKeyW(HKEY_CURRENT_USER, u"Software\\KT7Test"), ERROR_SUCCESS);
}
