/*
 * Checks the functions that search, cut and rewrite path texts: finding the last separator, taking
 * the parent, dropping the extended-length prefix, swapping slash kinds and splitting a path into
 * directory and name. The tests share no state and build their inputs in place, without files or a
 * context. Most walk a table of inputs and expected results. Several outputs start with a marker
 * value, so that a call which leaves an output alone can be told from one which writes it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QVNSysRscPathFunctions.h"

namespace {
std::string U(const ZEPUnicodeString& s) { return s.GetUTF8(); }
}  // namespace

TEST(RscPathFunctions, LastSeparatorTakesEitherKind) {
  struct Case {
    const char* text;
    // The index counts from zero and the rightmost separator wins whichever kind it is: in
    // "a/b\\c" the backslash at 3 beats the slash at 1. Without a separator the result is -1.
    int expected;
  } cases[] = {{"", -1}, {"abc", -1}, {"a\\b", 1}, {"a/b", 1}, {"a/b\\c", 3}, {"a\\b/c", 3}, {"/", 0}};
  for (const Case& c : cases) EXPECT_EQ(GetLastSeparator(ZEPUnicodeString(c.text)), c.expected) << c.text;
}

TEST(RscPathFunctions, ParentDirectory) {
  struct Case {
    const char* path;
    HRESULT hr;
    // A drive root keeps its separator, so "C:\\x" gives "C:\\", whose own name is empty. The
    // parent of "a\\b" is "a", which holds no separator, and then the name is not written.
    const char* parent;
    const char* parentName;  // null: left unchanged
  } cases[] = {
      {"C:\\x", S_OK, "C:\\", ""},     {"a\\b\\c.txt", S_OK, "a\\b", "b"},
      {"a/b/c.txt", S_OK, "a/b", "b"}, {"a\\b", S_OK, "a", nullptr},
      {"name", E_FAIL, "", nullptr},   {"/root/x", S_OK, "/root", nullptr},  // a separator only at the start
  };
  for (const Case& c : cases) {
    ZEPUnicodeString parent, name("unchanged");
    EXPECT_EQ(QVNSysGetParentDirectory(ZEPUnicodeString(c.path), parent, &name), c.hr) << c.path;
    // The parent is compared on success only; the empty parent in the "name" row is a filler, not
    // a promise about the output after a failure.
    if (c.hr == S_OK) {
      EXPECT_EQ(U(parent), c.parent) << c.path;
    }
    EXPECT_EQ(U(name), c.parentName ? c.parentName : "unchanged") << c.path;
  }
}

TEST(RscPathFunctions, ParentDirectoryOfPathDropsExtendedPrefix) {
  QVNSysPath parent("stale");
  EXPECT_EQ(QVNSysGetParentDirectory(QVNSysPath("\\\\?\\c:\\dir\\f.txt"), parent), S_OK);
  EXPECT_EQ(U(parent.ToString()), "C:\\dir");
  // The parent still holds "C:\\dir" from the call above, so finding it empty afterwards shows
  // that a failure clears the output of this overload.
  EXPECT_EQ(QVNSysGetParentDirectory(QVNSysPath("plain"), parent), E_FAIL);
  EXPECT_TRUE(parent.IsEmpty());
}

TEST(RscPathFunctions, RemoveUNCHeaderText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"\\\\?\\c:\\dir", "C:\\dir"},
               {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"},
               {"c:\\x", "C:\\x"},
               {"c:", "c:"},
               {"rel/x", "rel/x"},
               {"\\\\?\\rel", "rel"}};
  for (const Case& c : cases) {
    ZEPUnicodeString t(c.in);
    // Success does not mean that the text changed: "rel/x" and "c:" come back as they were. The
    // drive letter is raised in "c:\\x", where a separator follows the colon, but not in a bare
    // "c:".
    EXPECT_EQ(RemoveUNCHeader(t), S_OK);
    EXPECT_EQ(U(t), c.out) << c.in;
  }
}

TEST(RscPathFunctions, RemoveUNCHeaderBuffer) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\\\?\\c:\\dir", "C:\\dir"}, {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"}, {"d:\\y", "D:\\y"}, {"ab", "ab"}};
  for (const Case& c : cases) {
    std::string b = c.in;
    int length = static_cast<int>(b.size()), start = 0;
    EXPECT_EQ(RemoveUNCHeader(b.data(), length, start), S_OK);
    // The result is the span of `length` bytes from `start`, so reading the buffer from its first
    // byte could still show the prefix.
    EXPECT_EQ(std::string(b.data() + start, static_cast<size_t>(length)), c.out) << c.in;
  }
}

TEST(RscPathFunctions, SlashConversions) {
  ZEPUnicodeString t("a\\b/c\\d");
  EXPECT_EQ(QVNSysConvertFromBSlashToSlash(t), S_OK);
  EXPECT_EQ(U(t), "a/b/c/d");
  EXPECT_EQ(QVNSysConvertFromSlashToBSlash(t), S_OK);
  EXPECT_EQ(U(t), "a\\b\\c\\d");

  char buf[] = "x/y\0z/w";
  char* p = buf;
  // Seven counts the bytes on both sides of the embedded zero: "x/y" fills 0 to 2, the zero is at
  // 3 and the second slash at 5. The first slash is converted before the call fails, so a failure
  // can leave the text half converted.
  int length = 7;
  EXPECT_EQ(QVNSysConvertFromSlashToBSlash(p, length), E_FAIL);  // stops at the zero byte
  EXPECT_EQ(std::string(buf, 3), "x\\y");
  EXPECT_EQ(buf[5], '/');
  int zero = 0;
  EXPECT_EQ(QVNSysConvertFromBSlashToSlash(p, zero), S_OK);
  char* null = nullptr;
  EXPECT_EQ(QVNSysConvertFromBSlashToSlash(null, length), E_FAIL);
}

TEST(RscPathFunctions, ParsePath) {
  ZEPUnicodeString dir("keep"), name;
  EXPECT_EQ(QVNSysParsePath(ZEPUnicodeString("R:\\root\\sub\\f.txt"), ZEPUnicodeString("R:\\root"), dir, &name), S_OK);
  EXPECT_EQ(U(dir), "sub");
  EXPECT_EQ(U(name), "f.txt");
  // Set again because the call above wrote "sub". A path without a separator yields only a name
  // and leaves the directory argument alone.
  dir = "keep";
  EXPECT_EQ(QVNSysParsePath(ZEPUnicodeString("alone"), ZEPUnicodeString("R"), dir, &name), S_OK);
  EXPECT_EQ(U(dir), "keep");
  EXPECT_EQ(U(name), "alone");
  // The root is cut off only where the path starts with it; this path lies elsewhere and keeps its
  // whole directory.
  EXPECT_EQ(QVNSysParsePath(ZEPUnicodeString("other/x/f"), ZEPUnicodeString("R:\\root"), dir, &name), S_OK);
  EXPECT_EQ(U(dir), "other/x");
}

TEST(RscPathFunctions, ParseRelativePathText) {
  struct Case {
    const char* in;
    HRESULT hr;
    const char* dir;
    const char* name;
  } cases[] = {{"./a/b/c.txt", S_OK, "a/b", "c.txt"},
               {".\\a\\c.txt", S_OK, "a", "c.txt"},
               {"a/c.txt", S_OK, "a", "c.txt"},
               {"/c.txt", E_FAIL, "", ""},
               {"c.txt", E_FAIL, "", ""},
               {"./c.txt", S_OK, "", "c.txt"}};
  for (const Case& c : cases) {
    ZEPUnicodeString dir, name;
    // A bare "c.txt" fails for want of a directory, yet "./c.txt" succeeds with an empty one.
    EXPECT_EQ(QVNSysParseRelativePath(ZEPUnicodeString(c.in), dir, name), c.hr) << c.in;
    if (c.hr == S_OK) {
      EXPECT_EQ(U(dir), c.dir) << c.in;
      EXPECT_EQ(U(name), c.name) << c.in;
    }
  }
}

TEST(RscPathFunctions, ParseRelativePathBuffer) {
  struct Case {
    const char* in;
    const char* dir;
    const char* name;
  } cases[] = {{"./a/b/c.txt", "a/b", "c.txt"}, {"/a/c", "a", "c"}, {"a\\c", "a", "c"},
               {"plain", "", "plain"},          {"", "", ""},       {"/c", "", "c"}};
  for (const Case& c : cases) {
    std::string b = c.in;
    b.push_back('#');  // room for the zero byte at the length
    char* p = b.data();
    char *dir = nullptr, *name = nullptr;
    int dl = -1, nl = -1;
    // Unlike the text overload, this one accepts input without a directory: "plain" and even ""
    // return S_OK with an empty directory.
    EXPECT_EQ(QVNSysParseRelativePath(p, static_cast<int>(strlen(c.in)), dir, dl, name, nl), S_OK);
    EXPECT_EQ(std::string(dir, static_cast<size_t>(dl)), c.dir) << c.in;
    // Each part is read once by its length and once up to its zero byte, so callers may rely on
    // either.
    EXPECT_EQ(std::string(dir), c.dir) << c.in;
    EXPECT_EQ(std::string(name, static_cast<size_t>(nl)), c.name) << c.in;
    EXPECT_EQ(std::string(name), c.name) << c.in;
  }
}

TEST(RscPathFunctions, StripCurrentDirPrefix) {
  // Receives the number of characters dropped: 2 for "./x/y", 0 when there is no prefix.
  int n = -1;
  EXPECT_EQ(U(QVNSysStripCurrentDirPrefix(ZEPUnicodeString("./x/y"), &n)), "x/y");
  EXPECT_EQ(n, 2);
  EXPECT_EQ(U(QVNSysStripCurrentDirPrefix(ZEPUnicodeString(".\\x"), &n)), "x");
  EXPECT_EQ(U(QVNSysStripCurrentDirPrefix(ZEPUnicodeString("x"), &n)), "x");
  EXPECT_EQ(n, 0);
  // A null count is accepted, and ".." stays whole because its first dot is not followed by a
  // separator.
  EXPECT_EQ(U(QVNSysStripCurrentDirPrefix(ZEPUnicodeString(".."), nullptr)), "..");
}
