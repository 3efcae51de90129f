// The registry store: values of each type in both shapes, names ignoring
// case, enumeration order, volatile keys, persistence, several writers,
// read-only system values.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "KT7WinRegistry.h"

namespace {

// Runs the Win32 registry calls against a JSON store file in a temporary directory. SetUp points
// the process-wide store at that file and TearDown drops the override again. The tests write
// through the Reg functions, then check the result by reading back through a handle, by calling
// Reopen so that the same checks run on what the file kept, or by looking at the file's text.
// Handles are closed before Reopen, and keys are opened afresh after it. Create and Open check the
// result code themselves, so a failure is reported but the test goes on with a null handle.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.file("registry.json");
    KT7RegistryUseStoreFile(store_.c_str());
  }
  void TearDown() override { KT7RegistryUseStoreFile(nullptr); }
  // Naming the same file again makes the store forget what it held in memory, which stands in for
  // a program restart: persistent keys come back from the file, volatile ones are gone.
  void Reopen() { KT7RegistryUseStoreFile(store_.c_str()); }

  // Missing keys along the path are created too, so "Software\\KT7Case\\SubKey" also makes its
  // parents. The check is EXPECT because gtest's ASSERT macros need a function returning void; k
  // starts as null so that a failed call returns a defined value.
  HKEY Create(HKEY root, const char* path, DWORD options = REG_OPTION_NON_VOLATILE, DWORD* disp = nullptr) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &k, disp), ERROR_SUCCESS)
        << path;
    return k;
  }
  // Pass another expected code to assert that a key is absent; callers then ignore the returned
  // handle, as there is nothing to close.
  HKEY Open(HKEY root, const char* path, LSTATUS expect = ERROR_SUCCESS) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &k), expect) << path;
    return k;
  }
  // Returns the stored bytes with their exact length, terminator included, so "default" comes back
  // as 8 bytes and expected texts need + '\0'. A failed query, including a value larger than the
  // 512-byte buffer, yields "<missing>".
  std::string QueryA(HKEY k, const char* name, DWORD* type = nullptr) {
    char buf[512];
    DWORD size = sizeof buf;
    if (RegQueryValueExA(k, name, nullptr, type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS)
      return "<missing>";
    return std::string(buf, size);
  }
  std::string FileText() { return kt7test::ReadFile(store_); }

  kt7test::TempDir dir_;
  std::string store_;
};

// The count is in bytes, not characters. Comparing vectors checks length and embedded zeros, which
// a string comparison would stop at.
std::vector<BYTE> Bytes(const void* p, size_t n) {
  auto* b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}

}  // namespace

TEST_F(Registry, EveryTypeRoundTripsInBothShapesAndAcrossReopen) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\KT7Test");
  // The same text in both encodings: 10 bytes in UTF-8 (é takes 2, the emoji 4) and 7 units in
  // UTF-16, where the emoji is a surrogate pair. A conversion that handled only single units would
  // lose the emoji.
  const char* text = "caf\xc3\xa9 \xf0\x9f\x98\x80";  // UTF-8 with a non-BMP character
  std::u16string wtext = u"caf\u00e9 \U0001F600";
  ASSERT_EQ(RegSetValueExA(k, "SzA", 0, REG_SZ, (const BYTE*)text, (DWORD)strlen(text) + 1), ERROR_SUCCESS);
  // Sizes are bytes in the W shape as well: 7 units plus the terminator, times 2, gives 16.
  ASSERT_EQ(RegSetValueExW(k, u"SzW", 0, REG_SZ, (const BYTE*)wtext.c_str(), (DWORD)(wtext.size() + 1) * 2),
            ERROR_SUCCESS);
  DWORD dw = 0xDEADBEEF;
  ULONGLONG qw = 0x0123456789ABCDEFull;
  const BYTE bin[] = {0, 1, 2, 0xFF, 0, 0x80};
  // The literal's own hidden zero supplies the second terminator, so sizeof gives the full 12
  // bytes: 4 for "one", 4 for "two", 3 for é and 1 to end the list.
  const char multiA[] = "one\0two\0\xc3\xa9\0";  // ends with the double terminator
  const char16_t multiW[] = u"x\0\U0001F600\0";
  ASSERT_EQ(RegSetValueExA(k, "Dw", 0, REG_DWORD, (const BYTE*)&dw, 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "Qw", 0, REG_QWORD, (const BYTE*)&qw, 8), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "Bin", 0, REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "MultiA", 0, REG_MULTI_SZ, (const BYTE*)multiA, sizeof multiA), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, u"MultiW", 0, REG_MULTI_SZ, (const BYTE*)multiW, sizeof multiW), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "Exp", 0, REG_EXPAND_SZ, (const BYTE*)"%HOME%\\x", 9), ERROR_SUCCESS);
  // A null name addresses the key's default value; it is read back below with an empty name, which
  // must mean the same.
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, (const BYTE*)"default", 8), ERROR_SUCCESS);
  RegCloseKey(k);

  // The first pass reads what the calls above left in memory. Reopen at the end of the loop makes
  // the second pass read the file, so a type or byte lost in the JSON form shows up only there.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "after reopen" : "in memory");
    HKEY r = Open(HKEY_CURRENT_USER, "Software\\KT7Test");
    DWORD type = 0;
    EXPECT_EQ(QueryA(r, "SzA", &type), std::string(text) + '\0');
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(QueryA(r, "SzW"), std::string(text) + '\0') << "W text read in the A shape is UTF-8";

    BYTE buf[256];
    DWORD size = sizeof buf;
    // Reads the value written in the A shape through the W shape, the reverse of the check above;
    // size must come back as 16 bytes, not 8 characters.
    ASSERT_EQ(RegQueryValueExW(r, u"SzA", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, (wtext.size() + 1) * 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf)), wtext);

    EXPECT_EQ(QueryA(r, "Dw", &type), std::string((const char*)&dw, 4));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(QueryA(r, "Qw", &type), std::string((const char*)&qw, 8));
    EXPECT_EQ(type, REG_QWORD);
    EXPECT_EQ(QueryA(r, "Bin", &type), std::string((const char*)bin, sizeof bin));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(QueryA(r, "MultiA", &type), std::string(multiA, sizeof multiA));
    EXPECT_EQ(type, REG_MULTI_SZ);
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExW(r, u"MultiW", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(Bytes(buf, size), Bytes(multiW, sizeof multiW));
    EXPECT_EQ(QueryA(r, "Exp", &type), std::string("%HOME%\\x") + '\0') << "stored as given, never expanded";
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(QueryA(r, ""), std::string("default") + '\0');
    RegCloseKey(r);
    Reopen();
  }

  // The file: texts as strings, DWORDs as numbers, the rest typed.
  auto doc = nlohmann::json::parse(FileText());
  // The whole key path is one JSON member name under its root, not a chain of nested objects.
  const auto& vals = doc["HKEY_CURRENT_USER"]["Software\\KT7Test"];
  EXPECT_EQ(vals["SzA"], text);
  EXPECT_EQ(vals["Dw"], 0xDEADBEEFu);
  EXPECT_EQ(vals["Qw"]["type"], "REG_QWORD");
  // Binary data is stored as lower-case hex, two digits a byte, so the six bytes of bin become
  // twelve digits and the zeros inside survive.
  EXPECT_EQ(vals["Bin"]["data"], "000102ff0080");
  EXPECT_EQ(vals["MultiA"]["data"], nlohmann::json::array({"one", "two", "\xc3\xa9"}));
}

// Win32 callers ask for a size, allocate and ask again, so the reported sizes must be exact in
// bytes for the shape that is called.
TEST_F(Registry, SizesFollowWin32) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\KT7Sizes");
  ASSERT_EQ(RegSetValueExA(k, "S", 0, REG_SZ, (const BYTE*)"hello", 6), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExA(k, "S", nullptr, &type, nullptr, &size), ERROR_SUCCESS) << "null data asks the size";
  EXPECT_EQ(size, 6u) << "the terminator counts";
  EXPECT_EQ(type, REG_SZ);
  size = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"S", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // Same value, other shape: 6 characters with the terminator, at 2 bytes each.
  EXPECT_EQ(size, 12u);

  char buf[8] = "xxxxxxx";
  // Three bytes cannot hold the six of "hello". The call must fail yet still set size to 6, so
  // that the retry below with that size succeeds.
  size = 3;
  EXPECT_EQ(RegQueryValueExA(k, "S", nullptr, nullptr, (BYTE*)buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  size = 6;
  EXPECT_EQ(RegQueryValueExA(k, "S", nullptr, nullptr, (BYTE*)buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "hello");
  // A data buffer without a size pointer is refused, since the call could not know how much it may
  // write.
  EXPECT_EQ(RegQueryValueExA(k, "S", nullptr, nullptr, (BYTE*)buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

  // A text set without its terminator reads back with one.
  ASSERT_EQ(RegSetValueExA(k, "NoTerm", 0, REG_SZ, (const BYTE*)"abc", 3), ERROR_SUCCESS);
  EXPECT_EQ(QueryA(k, "NoTerm"), std::string("abc") + '\0');

  DWORD dw = 5;
  // A DWORD must be exactly 4 bytes; 3 are refused rather than padded. The next line refuses a
  // null pointer that comes with a length other than zero.
  EXPECT_EQ(RegSetValueExA(k, "BadDword", 0, REG_DWORD, (const BYTE*)&dw, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExA(k, "NullData", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);

  // RegGetValue: type restriction, subkey path, zero on failure.
  ASSERT_EQ(RegSetValueExA(k, "D", 0, REG_DWORD, (const BYTE*)&dw, 4), ERROR_SUCCESS);
  DWORD out = 0;
  size = sizeof out;
  // The subkey path is resolved by the call itself, so no opened key is needed, and both the path
  // and the value name match in a different case.
  EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, "software\\kt7sizes", "d", RRF_RT_REG_DWORD, &type, &out, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(out, 5u);
  char sbuf[16];
  size = sizeof sbuf;
  // "D" exists but is a DWORD, and the flags admit only REG_SZ, so the error is about the type and
  // not about a missing value.
  EXPECT_EQ(RegGetValueA(k, nullptr, "D", RRF_RT_REG_SZ, &type, sbuf, &size), ERROR_UNSUPPORTED_TYPE);
  // Filled with 'x' first, so that the zero found below can only come from RRF_ZEROONFAILURE.
  memset(sbuf, 'x', sizeof sbuf);
  size = sizeof sbuf;
  EXPECT_EQ(RegGetValueA(k, nullptr, "Nope", RRF_RT_ANY | RRF_ZEROONFAILURE, &type, sbuf, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(sbuf[0], 0);
  size = sizeof sbuf;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"S", RRF_RT_REG_SZ, &type, sbuf, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string((const char16_t*)sbuf), u"hello");
  EXPECT_EQ(RegGetValueA(k, "NoSuchSub", "S", RRF_RT_ANY, &type, sbuf, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirFirstCase) {
  DWORD disp = 0;
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\KT7Case\\SubKey", REG_OPTION_NON_VOLATILE, &disp);
  EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
  // The second spelling must reach the key that exists already, which disp reports; a store that
  // compared names exactly would say a new key was created.
  RegCloseKey(Create(HKEY_CURRENT_USER, "SOFTWARE\\kt7case\\SUBKEY", REG_OPTION_NON_VOLATILE, &disp));
  EXPECT_EQ(disp, (DWORD)REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(RegSetValueExA(k, "MyValue", 0, REG_SZ, (const BYTE*)"1", 2), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "MYVALUE", 0, REG_SZ, (const BYTE*)"2", 2), ERROR_SUCCESS);
  HKEY o = Open(HKEY_CURRENT_USER, "software\\KT7CASE\\subkey");
  EXPECT_EQ(QueryA(o, "myvalue"), std::string("2") + '\0');

  char name[64];
  DWORD n = sizeof name;
  ASSERT_EQ(RegEnumValueA(o, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "MyValue");
  // Index 1 is past the end: the two spellings set one value, whose data is now "2" while the name
  // keeps the case of the first write.
  EXPECT_EQ(RegEnumValueA(o, 1, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  HKEY parent = Open(HKEY_CURRENT_USER, "SOFTWARE\\KT7CASE");
  n = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(parent, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "SubKey");
  // The returned length leaves out the terminator, unlike the data size of a text value.
  EXPECT_EQ(n, 6u);
  RegCloseKey(parent);
  RegCloseKey(o);
  RegCloseKey(k);
}

TEST_F(Registry, EnumerationFollowsCreationOrderAndSurvivesReopen) {
  // The names are in no sorted order, with or without case, so a store that sorted them in memory
  // or in its file would fail here.
  const char* keys[] = {"zeta", "Alpha", "middle", "1", "beta"};
  for (const char* n : keys) RegCloseKey(Create(HKEY_CURRENT_USER, (std::string("Software\\KT7Order\\") + n).c_str()));
  HKEY k = Open(HKEY_CURRENT_USER, "Software\\KT7Order");
  const char* values[] = {"z", "a", "LongestValueName", "b"};
  for (const char* n : values) ASSERT_EQ(RegSetValueExA(k, n, 0, REG_SZ, (const BYTE*)"v", 2), ERROR_SUCCESS);
  // Overwriting keeps the place.
  ASSERT_EQ(RegSetValueExA(k, "z", 0, REG_SZ, (const BYTE*)"longer value", 13), ERROR_SUCCESS);
  RegCloseKey(k);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "after reopen" : "in memory");
    k = Open(HKEY_CURRENT_USER, "Software\\KT7Order");
    char name[64];
    DWORD i = 0;
    // The loop ends only on ERROR_NO_MORE_ITEMS, so i is then the number of keys found. n is both
    // input and output and must be set again for each call; ASSERT_LT stops the test before
    // keys[i] is read out of bounds.
    for (;; ++i) {
      DWORD n = sizeof name;
      FILETIME ft;
      LSTATUS rc = RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, &ft);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(rc, ERROR_SUCCESS);
      ASSERT_LT(i, 5u);
      EXPECT_STREQ(name, keys[i]);
    }
    EXPECT_EQ(i, 5u);
    for (i = 0;; ++i) {
      DWORD n = sizeof name, type = 0;
      LSTATUS rc = RegEnumValueA(k, i, name, &n, nullptr, &type, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(rc, ERROR_SUCCESS);
      ASSERT_LT(i, 4u);
      EXPECT_STREQ(name, values[i]);
    }
    EXPECT_EQ(i, 4u);

    DWORD subKeys, maxSub, nValues, maxName, maxData;
    // Name lengths are in characters without the terminator ("LongestValueName" is 16), while the
    // data length is in bytes with it: "longer value" is 12 plus 1. The W call below doubles that
    // to 26.
    ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &nValues, &maxName, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 5u);
    EXPECT_EQ(maxSub, 6u);  // "middle"
    EXPECT_EQ(nValues, 4u);
    EXPECT_EQ(maxName, 16u);
    EXPECT_EQ(maxData, 13u);
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(maxData, 26u);

    // Too small a name buffer.
    DWORD small = 3;
    // Index 2 is "middle", which needs 7 characters with its terminator.
    EXPECT_EQ(RegEnumKeyExA(k, 2, name, &small, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    WCHAR wname[64];
    // For names the W shape counts characters, so this is 64 for a WCHAR[64] and not its 128
    // bytes; data sizes stay in bytes.
    DWORD wn = 64;
    ASSERT_EQ(RegEnumKeyExW(k, 1, wname, &wn, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wname), u"Alpha");
    wn = 64;
    DWORD dsize = 0;
    // With a null data pointer the call succeeds and only reports the size. Given a 4-byte buffer
    // further down, it fails but reports the same 26.
    ASSERT_EQ(RegEnumValueW(k, 0, wname, &wn, nullptr, nullptr, nullptr, &dsize), ERROR_SUCCESS);
    EXPECT_EQ(dsize, 26u);
    BYTE d[4];
    dsize = sizeof d;
    wn = 64;
    EXPECT_EQ(RegEnumValueW(k, 0, wname, &wn, nullptr, nullptr, d, &dsize), ERROR_MORE_DATA);
    EXPECT_EQ(dsize, 26u);
    RegCloseKey(k);
    Reopen();
  }
}

TEST_F(Registry, VolatileKeysStayInMemory) {
  // Every key a volatile create makes is volatile, so the parent comes first.
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software"));
  HKEY v = Create(HKEY_CURRENT_USER, "Software\\KT7Vol", REG_OPTION_VOLATILE);
  ASSERT_EQ(RegSetValueExA(v, "Secret", 0, REG_SZ, (const BYTE*)"in memory", 10), ERROR_SUCCESS);
  HKEY child = nullptr;
  // A persistent child would have to be written to the file beneath a parent that is not there, so
  // the create is refused.
  EXPECT_EQ(RegCreateKeyExA(v, "Child", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  RegCloseKey(Create(v, "Child", REG_OPTION_VOLATILE));

  // A persistent change after it: the file is read again and written, and
  // the volatile key must survive that in memory without reaching the file.
  HKEY p = Create(HKEY_CURRENT_USER, "Software\\KT7Persist");
  ASSERT_EQ(RegSetValueExA(p, "Kept", 0, REG_SZ, (const BYTE*)"on disk", 8), ERROR_SUCCESS);
  EXPECT_EQ(QueryA(v, "Secret"), std::string("in memory") + '\0');
  std::string file = FileText();
  EXPECT_NE(file.find("KT7Persist"), std::string::npos);
  EXPECT_EQ(file.find("KT7Vol"), std::string::npos);
  EXPECT_EQ(file.find("Secret"), std::string::npos);
  RegCloseKey(p);
  RegCloseKey(v);

  Reopen();  // as after a restart
  Open(HKEY_CURRENT_USER, "Software\\KT7Vol", ERROR_FILE_NOT_FOUND);
  HKEY again = Open(HKEY_CURRENT_USER, "Software\\KT7Persist");
  EXPECT_EQ(QueryA(again, "Kept"), std::string("on disk") + '\0');
  RegCloseKey(again);
}

TEST_F(Registry, DeletingKeysAndValues) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\KT7Del\\A\\B");
  ASSERT_EQ(RegSetValueExA(k, "V", 0, REG_SZ, (const BYTE*)"x", 2), ERROR_SUCCESS);
  // RegDeleteKey removes only a key without subkeys, so B has to go before A could.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\KT7Del\\A"), ERROR_ACCESS_DENIED) << "has a subkey";
  EXPECT_EQ(RegDeleteValueA(k, "V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "V"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\KT7Del\\A\\B"), ERROR_SUCCESS);
  DWORD size;
  // k is still open on the key deleted above. The handle stays known until it is closed, and using
  // it reports the deletion instead of an invalid handle or a missing value.
  EXPECT_EQ(RegQueryValueExA(k, "V", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  RegCloseKey(k);

  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\KT7Del\\A\\C\\D"));
  // The tree delete removes the named key along with all below it, so the second call finds
  // nothing; the parent KT7Del stays and is opened after Reopen.
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KT7Del\\A"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KT7Del\\A"), ERROR_FILE_NOT_FOUND);
  Reopen();
  Open(HKEY_CURRENT_USER, "Software\\KT7Del\\A", ERROR_FILE_NOT_FOUND);
  HKEY del = Open(HKEY_CURRENT_USER, "Software\\KT7Del");
  RegCloseKey(del);

  EXPECT_EQ(RegCloseKey(del), ERROR_INVALID_HANDLE) << "closed twice";
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

TEST_F(Registry, ReadOnlyHandleCannotWrite) {
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\KT7Ro"));
  HKEY r = nullptr;
  // The rights asked for at opening stay with the handle: setting a value and creating a subkey
  // through it are both refused, although the key itself is writable.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\KT7Ro", 0, KEY_READ, &r), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(r, "V", 0, REG_SZ, (const BYTE*)"x", 2), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExA(r, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(r);
  // This root is not one the store serves, so it is treated as a bad handle and not as a missing
  // key.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "x", 0, KEY_READ, &r), ERROR_INVALID_HANDLE);
  int junk = 0;
  // A pointer that was never handed out as a key must be recognised as such, not used as one.
  EXPECT_EQ(RegSetValueExA(reinterpret_cast<HKEY>(&junk), "V", 0, REG_SZ, (const BYTE*)"x", 2), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, SeedAndTheSettingThatNamesTheFile) {
  // Seeding takes the file's own layout. Plain JSON values choose the type: a string gives REG_SZ,
  // 5 fits 32 bits and gives REG_DWORD, 5000000000 is above 4294967295 and gives REG_QWORD, and a
  // list gives REG_MULTI_SZ.
  ASSERT_TRUE(KT7RegistrySeed(R"({"HKEY_CURRENT_USER": {"Software\\A": {"Name": "text", "N": 5}},
                                  "HKEY_LOCAL_MACHINE": {"SOFTWARE\\Vexmoria Korvanta\\N5": {"Path": "/opt/x",
                                     "Big": 5000000000, "List": ["a", "b"]}}})"));
  HKEY a = Open(HKEY_CURRENT_USER, "Software\\A");
  DWORD type;
  EXPECT_EQ(QueryA(a, "Name", &type), std::string("text") + '\0');
  EXPECT_EQ(type, REG_SZ);
  DWORD n = 5;
  EXPECT_EQ(QueryA(a, "N", &type), std::string((const char*)&n, 4));
  EXPECT_EQ(type, REG_DWORD);
  RegCloseKey(a);
  HKEY m = Open(HKEY_LOCAL_MACHINE, "software\\vexmoria korvanta\\n5");
  // Only the type matters here; the returned bytes are ignored.
  QueryA(m, "Big", &type);
  EXPECT_EQ(type, REG_QWORD);
  EXPECT_EQ(QueryA(m, "List", &type), std::string("a\0b\0\0", 5));
  RegCloseKey(m);

  // Three kinds of bad seed are refused: text that is not JSON, an unknown root, and binary data
  // that is not hex.
  EXPECT_FALSE(KT7RegistrySeed("{not json"));
  EXPECT_FALSE(KT7RegistrySeed(R"({"HKEY_NOWHERE": {}})"));
  EXPECT_FALSE(KT7RegistrySeed(R"({"HKEY_CURRENT_USER": {"K": {"V": {"type": "REG_BINARY", "data": "xyz"}}}})"));

  // The setting names the file when no test override is in place.
  std::string other = dir_.file("sub/other.json");
  // Set before the override is dropped, because the null below makes the store fall back to this
  // setting. The key seeded earlier is then absent, and the new key lands in the other file alone.
  ASSERT_TRUE(KT7SetEnvironment("KT7_REGISTRY_FILE", other.c_str()));
  KT7RegistryUseStoreFile(nullptr);
  Open(HKEY_CURRENT_USER, "Software\\A", ERROR_FILE_NOT_FOUND);
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\FromSetting"));
  EXPECT_NE(kt7test::ReadFile(other).find("FromSetting"), std::string::npos);
  EXPECT_EQ(FileText().find("FromSetting"), std::string::npos);
}

TEST_F(Registry, OperatingSystemValuesArePresentAndReadOnly) {
  std::string pretty;
  {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = line.substr(12);
    // Strips the quotes that os-release allows around a value; the 12 cut off before is the length
    // of "PRETTY_NAME=".
    if (pretty.size() >= 2 && pretty.front() == '"') pretty = pretty.substr(1, pretty.size() - 2);
  }
  HKEY k = nullptr;
  // The lower-case path shows that system keys ignore case just as stored ones do.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\microsoft\\windows nt\\currentversion", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  char buf[256];
  DWORD size = sizeof buf, type = 0;  // the size the user-agent code uses
  ASSERT_EQ(RegQueryValueExA(k, "ProductName", nullptr, &type, (BYTE*)buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // Without a name in os-release there is nothing to compare with, so only the value's presence
  // and type are checked.
  if (!pretty.empty()) {
    EXPECT_EQ(std::string(buf), pretty);
  }
  for (const char* name : {"ReleaseId", "CurrentVersion", "CurrentBuild", "CurrentBuildNumber", "DisplayVersion"}) {
    size = sizeof buf;
    EXPECT_EQ(RegQueryValueExA(k, name, nullptr, &type, (BYTE*)buf, &size), ERROR_SUCCESS) << name;
    EXPECT_EQ(type, REG_SZ) << name;
  }
  DWORD major = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "CurrentMajorVersionNumber", nullptr, &type, (BYTE*)&major, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  RegCloseKey(k);

  // Opening with full access succeeds; it is each change that is refused. The refusal thus comes
  // from the key and not from the handle's rights, unlike in ReadOnlyHandleCannotWrite.
  HKEY w = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  EXPECT_EQ(RegSetValueExA(w, "ProductName", 0, REG_SZ, (const BYTE*)"x", 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExA(w, "NewValue", 0, REG_SZ, (const BYTE*)"x", 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(w, "ProductName"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExA(w, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(w);
  // Deleting a tree above the system key would take its values along, so the whole call is
  // refused.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(KT7RegistrySeed(
      R"({"HKEY_LOCAL_MACHINE": {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {"ProductName": "x"}}})"));

  // A real key beside them is written; the system values never are.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer\\Main"));
  std::string file = FileText();
  EXPECT_NE(file.find("Internet Explorer"), std::string::npos);
  EXPECT_EQ(file.find("ProductName"), std::string::npos);
  EXPECT_EQ(file.find("CurrentVersion"), std::string::npos);
}

TEST_F(Registry, UnreadableStoreFileIsNeverOverwritten) {
  kt7test::WriteFile(store_, "{\"HKEY_CURRENT_USER\": {broken");
  Reopen();
  HKEY k = nullptr;
  // Called directly because Create expects success. A persistent create would have to rewrite a
  // file that cannot be parsed, losing whatever it held, so it fails, as does the seed below, and
  // the text must stay the same to the byte.
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_BADDB);
  EXPECT_FALSE(KT7RegistrySeed(R"({"HKEY_CURRENT_USER": {"Software\\Y": {}}})"));
  EXPECT_EQ(FileText(), "{\"HKEY_CURRENT_USER\": {broken");
  // Volatile keys still work: they never touch the file.
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\V", REG_OPTION_VOLATILE));
}

// Several processes writing at once: every value of every writer is kept and
// the file stays whole.
TEST_F(Registry, SeveralProcessesWritingKeepEverything) {
  constexpr int kWriters = 4, kValues = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // The children leave through _exit, so they run neither the fixture's teardown and destructors
    // nor the rest of the test program. A failed gtest check in a child would not reach the
    // parent, so the exit codes tell it: 2 for the create, 3 for a write.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KT7RegistryUseStoreFile(store_.c_str());
      HKEY k = nullptr;
      if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\KT7Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                          nullptr) != ERROR_SUCCESS)
        _exit(2);
      for (int i = 0; i < kValues; ++i) {
        // Each value is unique to its writer and index, so writer 3 with index 39 stores 3039
        // under "w3_39", the value checked at the end.
        DWORD v = (DWORD)(w * 1000 + i);
        std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
        if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, (const BYTE*)&v, 4) != ERROR_SUCCESS) _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails WIFEXITED, so a crash counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The parent wrote none of these values; reopening makes it read what the children left in the
  // file.
  Reopen();
  HKEY k = Open(HKEY_CURRENT_USER, "Software\\KT7Shared");
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // 4 writers times 40 values is 160. A writer that saved over another's change without reading
  // the file first would leave fewer.
  EXPECT_EQ(values, (DWORD)(kWriters * kValues));
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "w3_39", nullptr, nullptr, (BYTE*)&v, &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 3039u);
  RegCloseKey(k);
  // With exceptions turned off, parse returns a discarded value for broken JSON, so a torn file
  // fails the check instead of throwing.
  EXPECT_FALSE(nlohmann::json::parse(FileText(), nullptr, false).is_discarded());
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2) << "the store and its lock file";
}
