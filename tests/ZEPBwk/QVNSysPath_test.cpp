/*
 * Checks QVNSysPath and the free file functions on a POSIX system while paths may be written in
 * Windows form. Text operations are compared as strings and need no files; the file system tests
 * work in temporary folders and look at the results through Stat and the test helpers. Failures
 * are compared as HRESULTs that carry Win32 codes: 0x80070002 is file not found, 0x800700B7
 * already exists and 0x8007007B invalid name.
 */
#include "QVNSysPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "KT7TestSupport.h"

// Two classifications are compared side by side, and they differ for empty text: getType gives 1,
// as for a local path, while QVNSysGetPathType gives QVN_PATH_NONE. The scheme is matched without
// regard to case and needs both slashes, so "http:/x" counts as local.
TEST(QVNSysPath, TypesOfPaths) {
  struct Case {
    const char* text;
    int type;
    int kind;
  };
  const Case cases[] = {{"https://h/x", 64, QVN_PATH_HTTPS}, {"HTTP://h", 32, QVN_PATH_HTTP},
                        {"http:/x", 1, QVN_PATH_LOCAL},      {"C:\\dir\\f", 1, QVN_PATH_LOCAL},
                        {"/tmp/a", 1, QVN_PATH_LOCAL},       {"", 1, QVN_PATH_NONE}};
  for (const auto& c : cases) {
    EXPECT_EQ(QVNSysPath(c.text).getType(), c.type) << c.text;
    EXPECT_EQ(QVNSysGetPathType(c.text), c.kind) << c.text;
  }
  EXPECT_EQ(QVNSysGetPathType(static_cast<const char*>(nullptr)), QVN_PATH_NONE);
}

TEST(QVNSysPath, TextOperationsKeepWindowsForms) {
  QVNSysPath p("C:\\dir");
  ASSERT_EQ(p.Append("sub\\f.txt"), S_OK);
  EXPECT_EQ(p.ToString(), "C:\\dir\\sub\\f.txt");
  EXPECT_EQ(p.GetName(), "f.txt");
  EXPECT_EQ(p.GetExtension(), ".txt");
  // The dot is supplied when the extension comes without one: "gz" gives ".gz".
  ASSERT_EQ(p.AddExtension("gz"), S_OK);
  EXPECT_EQ(p.ToString(), "C:\\dir\\sub\\f.txt.gz");
  // An extension that does not match is refused and the text stays as it was, which the next
  // removal relies on. Without an argument RemExtension drops whatever extension is last, here
  // ".txt".
  EXPECT_EQ(p.RemExtension(".zz"), E_FAIL);
  ASSERT_EQ(p.RemExtension(".gz"), S_OK);
  ASSERT_EQ(p.RemExtension(), S_OK);
  EXPECT_EQ(p.ToString(), "C:\\dir\\sub\\f");
  QVNSysPath parent;
  ASSERT_EQ(p.GetParent(parent), S_OK);
  EXPECT_EQ(parent.ToString(), "C:\\dir\\sub");
  QVNSysPath u("/a/b");
  // A leading slash in the appended part neither doubles the separator nor makes the part replace
  // the path.
  ASSERT_EQ(u.Append("/c"), S_OK);
  EXPECT_EQ(u.ToString(), "/a/b/c");
  // For drive paths, comparison ignores case and treats both kinds of slash as equal.
  EXPECT_TRUE(QVNSysPath("C:/Dir/QorvanTheum.EXE") == "c:\\dir\\qorvantheum.exe");
  EXPECT_FALSE(QVNSysPath("/a/b") == "/a/c");
  EXPECT_EQ(QVNSysPathImpl::ToString_NoExtendedLengthPrefix(QVNSysPath("\\\\?\\C:\\x")), "C:\\x");
  // The UNC form needs more than cutting the prefix: "\\?\UNC\" must turn back into the two
  // backslashes that begin a share name.
  EXPECT_EQ(QVNSysPathImpl::ToString_NoExtendedLengthPrefix(QVNSysPath("\\\\?\\UNC\\srv\\share")), "\\\\srv\\share");
  QVNSysPath bad;
  EXPECT_EQ(bad.Set(""), E_INVALIDARG);
  EXPECT_EQ(bad.Set("a\nb"), E_INVALIDARG);
  EXPECT_EQ(bad.Append(""), E_INVALIDARG);
}

TEST(QVNSysPath, FileSystemOperations) {
  kt7test::TempDir dir;
  QVNSysPath deep(ZEPUnicodeString(dir.path()));
  ASSERT_EQ(deep.Append("x\\y\\z"), S_OK);  // backslashes reach the system as '/'
  ASSERT_EQ(deep.MakeDir(), S_OK);
  EXPECT_TRUE(deep.IsDirectory());
  // A folder that already exists counts as success, so callers may repeat MakeDir; only a file of
  // that name makes it fail, as shown below.
  EXPECT_EQ(deep.MakeDir(), S_OK);
  QVNSysPath f(ZEPUnicodeString(dir.file("x/y/z/file.bin")));
  EXPECT_FALSE(f.Exists());
  // CanWrite is also true for a file that does not exist yet; here its folder is there and
  // writable.
  EXPECT_TRUE(f.CanWrite());
  kt7test::WriteFile(dir.file("x/y/z/file.bin"), "12345");
  EXPECT_TRUE(f.IsFile());
  EXPECT_FALSE(f.IsDirectory());
  EXPECT_EQ(f.MakeDir(), (HRESULT)0x800700B7u);  // a file is in the way
  struct _stat64 st;
  ASSERT_EQ(f.Stat(st), S_OK);
  EXPECT_EQ(st.st_size, 5);
  // Access time comes first and modification time second. The two values differ so that a swap
  // would show up.
  ASSERT_EQ(f.SetTimes(1000000000, 1200000000), S_OK);
  ASSERT_EQ(f.Stat(st), S_OK);
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(st.st_atime, 1000000000);
  ASSERT_EQ(f.Chmod(0600), S_OK);
  ASSERT_EQ(f.Stat(st), S_OK);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  QVNSysPath moved(ZEPUnicodeString(dir.file("moved.bin")));
  ASSERT_EQ(f.Move(moved), S_OK);
  EXPECT_FALSE(f.Exists());
  EXPECT_EQ(kt7test::ReadFile(dir.file("moved.bin")), "12345");
  ASSERT_EQ(moved.Remove(), S_OK);
  EXPECT_EQ(moved.Remove(), (HRESULT)0x80070002u);
  EXPECT_EQ(moved.Stat(st), (HRESULT)0x80070002u);
}

TEST(QVNSysPath, IterationIsSortedAndComplete) {
  kt7test::TempDir dir;
  // The files are created out of order, so a sorted result cannot come from creation order. The
  // folder "c" must be listed among them.
  kt7test::WriteFile(dir.file("b.txt"), "b");
  kt7test::WriteFile(dir.file("a.txt"), "a");
  ASSERT_EQ(QVNSysPath(ZEPUnicodeString(dir.file("c"))).MakeDir(), S_OK);
  QVNSysPath root(ZEPUnicodeString(dir.path()));
  std::vector<std::string> names;
  for (auto it = root.Begin(); it != root.End(); ++it) {
    names.push_back(it->GetName().GetUTF8());
    EXPECT_EQ(it->ToString().GetUTF8(), dir.file(it->GetName().GetUTF8()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c"}));
  int n = 0;
  // A missing folder iterates as an empty one. The unnamed path stays alive for the whole loop
  // because the range expression itself is bound to a reference; a reference taken from inside a
  // temporary would not be covered.
  for (const QVNSysPath& p : QVNSysPath(ZEPUnicodeString(dir.file("missing")))) n += p.IsEmpty() ? 0 : 1;
  EXPECT_EQ(n, 0);
}

TEST(QVNSysPath, TemporaryFilesAndFolder) {
  kt7test::TempDir dir;
  ASSERT_EQ(setenv("TMPDIR", dir.path().c_str(), 1), 0);
  QVNSysPath tmp;
  ASSERT_EQ(QVNSysPath::getTempDirectory(tmp), S_OK);
  EXPECT_EQ(tmp.ToString().GetUTF8(), dir.path());
  QVNSysPath t1, t2;
  // GetTempFilePath creates the file as well as naming it, as IsFile confirms below, and two calls
  // with the same prefix must give different names.
  ASSERT_EQ(QVNSysPath::GetTempFilePath(t1, "QVNSysZipFile"), S_OK);
  ASSERT_EQ(QVNSysPath::GetTempFilePath(t2, "QVNSysZipFile"), S_OK);
  EXPECT_NE(t1.ToString(), t2.ToString());
  EXPECT_TRUE(t1.IsFile());
  // Position 0 means the name begins with the prefix.
  EXPECT_EQ(t1.GetName().SearchSubString("QVNSysZipFile"), 0);
  ZEPUnicodeString name;
  // A null folder is accepted and the call picks one itself. The file must be readable and
  // writable by its owner only, hence mode 0600.
  ASSERT_EQ(QVNSysGetTempFileName(static_cast<const char*>(nullptr), "QVN", name), S_OK);
  struct _stat64 st;
  ASSERT_EQ(QVNSysFileStat(name.GetUTF8().c_str(), &st), S_OK);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(QVNSysDeleteFile(name.GetUTF8().c_str()), S_OK);
  EXPECT_EQ(QVNSysDeleteFile(name.GetUTF8().c_str()), (HRESULT)0x80070002u);
  EXPECT_NE(QVNSysGetTempFileName("/nonexistent-dir", "QVN", name), S_OK);
}

TEST(QVNSysFileFunctions, NameFilter) {
  struct Case {
    const char16_t* path;
    HRESULT expected;
  };
  // The characters ? and * are refused in local paths but allowed in a URL, and the ? of the
  // "\\?\" prefix passes too. The control character case is split into two literals because b is a
  // hex digit: joined, "\x01b" would be read as one character.
  const Case cases[] = {{u"C:\\dir\\file.txt", S_OK},
                        {u"/tmp/x y.bin", S_OK},
                        {u"https://h/p?q=1&r=*", S_OK},
                        {u"\\\\?\\C:\\long", S_OK},
                        {u"/tmp/a*b", (HRESULT)0x8007007Bu},
                        {u"/tmp/a?b", (HRESULT)0x8007007Bu},
                        {u"/tmp/a|b", (HRESULT)0x8007007Bu},
                        {u"/tmp/a\x01"
                         u"b",
                         (HRESULT)0x8007007Bu},
                        {u"", E_INVALIDARG}};
  for (const auto& c : cases) EXPECT_EQ(QVNSysNameFilter(c.path, 0, nullptr), c.expected);
  // With 1 as second argument the path also comes back as UTF-8 in memory that the caller releases
  // with std::free.
  char* narrow = nullptr;
  ASSERT_EQ(QVNSysNameFilter(u"/tmp/\u00e9.txt", 1, &narrow), S_OK);
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow, "/tmp/\xC3\xA9.txt");
  std::free(narrow);
  // narrow still holds the freed address here, so the failing call has to set it to null, or a
  // caller could free it twice.
  EXPECT_EQ(QVNSysNameFilter(nullptr, 1, &narrow), E_INVALIDARG);
  EXPECT_EQ(narrow, nullptr);
}

TEST(QVNSysFileFunctions, SplitOpenAndFind) {
  ZEPUnicodeString folder, name;
  // The split is at the last separator of either kind, and that separator belongs to neither part.
  // Without one the folder is empty.
  QVNSysSplitPath("dir\\sub/f.txt", folder, name);
  EXPECT_EQ(folder, "dir\\sub");
  EXPECT_EQ(name, "f.txt");
  QVNSysSplitPath("plain", folder, name);
  EXPECT_TRUE(folder.IsEmpty());
  EXPECT_EQ(name, "plain");

  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("data.txt"), "abc");
  FILE* f = QVNSysLocalFileOpen(dir.file("data.txt").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Three bytes are read into four zeroed ones, so the text ends with a terminator.
  char buf[4] = {};
  EXPECT_EQ(std::fread(buf, 1, 3, f), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(QVNSysLocalFileClose(f), 0);
  EXPECT_EQ(QVNSysLocalFileOpen(dir.file("none").c_str(), "rb"), nullptr);

  // InstallData and bin are siblings, so ".." from root/bin leads to root and from there down to
  // the file.
  ASSERT_EQ(QVNSysPath(ZEPUnicodeString(dir.file("root/InstallData"))).MakeDir(), S_OK);
  ASSERT_EQ(QVNSysPath(ZEPUnicodeString(dir.file("root/bin"))).MakeDir(), S_OK);
  kt7test::WriteFile(dir.file("root/InstallData/registry.json"), "{}");
  ZEPUnicodeString found;
  EXPECT_EQ(QVNFindFileByRelPath("..\\InstallData\\registry.json", found, ZEPUnicodeString(dir.file("root/bin"))),
            S_OK);
  EXPECT_EQ(found.GetUTF8(), dir.file("root/InstallData/registry.json"));
  // Not found is S_FALSE, which SUCCEEDED accepts; callers must compare with S_OK.
  EXPECT_EQ(QVNFindFileByRelPath("..\\Nothing\\registry.json", found, ZEPUnicodeString(dir.file("root/bin"))), S_FALSE);
  ZEPUnicodeString exe;
  ASSERT_EQ(QVN::GetFilePathExecutable(exe), S_OK);
  // This ties the test to the name of its executable: renaming the build target means changing the
  // text here.
  EXPECT_EQ(QVNSysPath(exe).GetName(), "ZEPBwkPath_test");
}
