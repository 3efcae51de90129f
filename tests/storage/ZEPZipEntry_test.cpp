// Zip entry helpers: the lock-bytes file functions, the openers and their
// failure codes, stored names, modes, dates and the browsing-table record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "ZipTestUtil.h"

using ziptest::Hex;

namespace {

// Lock bytes whose every operation fails with one code.
class FailingLockBytes : public ZEPILockBytes {
 public:
  // The test picks the code, so it can check that this very code, not a general one, reaches the
  // caller.
  explicit FailingLockBytes(HRESULT hr) : m_hr(hr) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // Fixed counts: the tests keep this object on the stack, so no Release may ever delete it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ReadAt(ULARGE_INTEGER, void*, ULONG, ULONG* read) override {
    // The count is cleared too, so a caller that looks at the count instead of the result sees
    // that nothing was read.
    if (read) *read = 0;
    return m_hr;
  }
  HRESULT WriteAt(ULARGE_INTEGER, const void*, ULONG, ULONG* written) override {
    if (written) *written = 0;
    return m_hr;
  }
  HRESULT Flush() override { return m_hr; }
  HRESULT SetSize(ULARGE_INTEGER) override { return m_hr; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return m_hr; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return m_hr; }
  HRESULT Stat(STATSTG*, DWORD) override { return m_hr; }

 private:
  HRESULT m_hr;
};

// --- the file-function table --------------------------------------------------

TEST(ZipLockBytesTable, ReadWriteTellSeekThroughLockBytes) {
  zlib_filefunc64_def t;
  // Filled with a non-zero pattern so that a null opaque afterwards proves the field was set and
  // not just left alone.
  std::memset(&t, 0xCC, sizeof t);
  fill_lockbytes_filefunc64(&t);
  EXPECT_EQ(t.opaque, nullptr);
  ZEPMemLockBytes* lb = ziptest::LockBytesOf("");
  void* s = t.zopen64_file(nullptr, lb, ZLIB_FILEFUNC_MODE_CREATE);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(t.ztell64_file(nullptr, s), 0u);
  const char text[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(t.zwrite_file(nullptr, s, text, 36), 36u);
  EXPECT_EQ(t.ztell64_file(nullptr, s), 36u);
  // The offset is unsigned, so -22 becomes 2^64 - 22. Added to the size 36 it wraps around to 14,
  // the index of 'e' after ten digits and "abcd".
  EXPECT_EQ(t.zseek64_file(nullptr, s, static_cast<ZPOS64_T>(-22), ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_EQ(t.ztell64_file(nullptr, s), 14u);
  char buf[8] = {};
  EXPECT_EQ(t.zread_file(nullptr, s, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "efgh");
  // The read of four bytes moved the position from 14 to 18; two more make 20, the index of 'k'.
  EXPECT_EQ(t.zseek64_file(nullptr, s, 2, ZLIB_FILEFUNC_SEEK_CUR), 0);
  EXPECT_EQ(t.zread_file(nullptr, s, buf, 1), 1u);
  EXPECT_EQ(buf[0], 'k');
  EXPECT_EQ(t.zseek64_file(nullptr, s, 34, ZLIB_FILEFUNC_SEEK_SET), 0);
  // From 34 there are two bytes left of 36. A short read gives the smaller count.
  EXPECT_EQ(t.zread_file(nullptr, s, buf, 8), 2u);  // the end of the bytes
  // A write through the stream is seen by the next read.
  EXPECT_EQ(t.zseek64_file(nullptr, s, 14, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(t.zwrite_file(nullptr, s, "XY", 2), 2u);
  // Index 13 is 'd', 14 and 15 now hold "XY" in place of "ef", and 16 is still 'g'. The read
  // starts before the written bytes and ends after them, so a misplaced write would show on either
  // side.
  EXPECT_EQ(t.zseek64_file(nullptr, s, 13, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(t.zread_file(nullptr, s, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "dXYg");
  // 7 is none of the three seek origins. The seek is refused, yet the stream's error stays 0, as
  // the next line shows.
  EXPECT_EQ(t.zseek64_file(nullptr, s, 0, 7), -1);
  EXPECT_EQ(t.zerror_file(nullptr, s), 0);
  EXPECT_EQ(t.zclose_file(nullptr, s), 0);
  // The lock bytes stay with their owner.
  STATSTG st{};
  EXPECT_EQ(lb->Stat(&st, STATFLAG_NONAME), S_OK);
  // Still 36: writing "XY" inside the bytes replaced two of them and added none. Closing the
  // stream left the lock bytes usable.
  EXPECT_EQ(st.cbSize.QuadPart, 36u);
  lb->Release();
}

TEST(ZipLockBytesTable, NullStreamAndMissingLockBytes) {
  zlib_filefunc64_def t;
  fill_lockbytes_filefunc64(&t);
  char buf[4];
  EXPECT_EQ(t.zread_file(nullptr, nullptr, buf, 4), 0u);
  EXPECT_EQ(t.zerror_file(nullptr, nullptr), 0);
  // Opening without lock bytes still gives a stream, which has to be closed. The failure appears
  // at the first use, through zerror_file, while the calls themselves just return 0.
  void* s = t.zopen64_file(nullptr, nullptr, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(t.zread_file(nullptr, s, buf, 4), 0u);
  EXPECT_EQ(t.zerror_file(nullptr, s), static_cast<int>(STG_E_INVALIDHANDLE));
  EXPECT_EQ(t.zwrite_file(nullptr, s, buf, 4), 0u);
  EXPECT_EQ(t.ztell64_file(nullptr, s), 0u);
  // Tell reports the missing lock bytes again. With lock bytes present it resets the error
  // instead, as the next test shows.
  EXPECT_EQ(t.zerror_file(nullptr, s), static_cast<int>(STG_E_INVALIDHANDLE));
  EXPECT_EQ(t.zclose_file(nullptr, s), 0);
}

TEST(ZipLockBytesTable, FailedReadKeepsTheResult) {
  zlib_filefunc64_def t;
  fill_lockbytes_filefunc64(&t);
  FailingLockBytes lb(STG_E_READFAULT);
  void* s = t.zopen64_file(nullptr, &lb, 0);
  char buf[4];
  EXPECT_EQ(t.zread_file(nullptr, s, buf, 4), 0u);
  EXPECT_EQ(t.zerror_file(nullptr, s), static_cast<int>(STG_E_READFAULT));
  EXPECT_EQ(t.ztell64_file(nullptr, s), 0u);
  EXPECT_EQ(t.zerror_file(nullptr, s), 0);  // tell clears it
  // Seeking from the end needs the size of the bytes, which these lock bytes cannot give.
  EXPECT_EQ(t.zseek64_file(nullptr, s, 0, ZLIB_FILEFUNC_SEEK_END), -1);
  t.zclose_file(nullptr, s);
}

// --- opening ---------------------------------------------------------------------

TEST(ZipOpen, ReadingFailuresAreResultCodes) {
  // Starts as a non-null value that is never dereferenced, so a null afterwards proves that the
  // failed open cleared it.
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(OpenForUnzip(nullptr, nullptr), KT7_HR(0x8FFE0057u));
  // Empty bytes, bytes that are no archive: invalid data and no handle.
  for (const std::string& bytes : {std::string(), std::string(100, 'x')}) {
    ZEPMemLockBytes* lb = ziptest::LockBytesOf(bytes);
    EXPECT_EQ(Hex(OpenForUnzip(&handle, lb)), Hex(KT7_HR(0x8FFE000Du)));
    EXPECT_EQ(handle, nullptr);
    lb->Release();
  }
  // Lock bytes that fail: their own failure, never S_OK with no handle.
  FailingLockBytes failing(STG_E_READFAULT);
  EXPECT_EQ(Hex(OpenForUnzip(&handle, &failing)), Hex(STG_E_READFAULT));
  EXPECT_EQ(handle, nullptr);
  // Some results are built from errno (see ZipResult), so a value left by an earlier call must not
  // get into this one.
  errno = 0;
  EXPECT_EQ(Hex(OpenForUnzip(&handle, nullptr)), Hex(KT7_HR(0x8FFE000Du)));
  int err = 0;
  EXPECT_EQ(ZEPUnzOpenOnLockBytes(nullptr, &err, nullptr), nullptr);
  EXPECT_EQ(err, -103);
}

TEST(ZipOpen, WritingFailuresAreResultCodes) {
  int err = 0;
  HRESULT stream = S_OK;
  EXPECT_EQ(ZEPZipOpenOnLockBytes(nullptr, APPEND_STATUS_CREATE, 0, &err, &stream), nullptr);
  EXPECT_EQ(err, -104);
  // Adding needs an existing directory to extend. These 300 bytes are longer than an end record
  // but contain no signature of one.
  ZEPMemLockBytes* junk = ziptest::LockBytesOf(std::string(300, 'j'));
  EXPECT_EQ(ZEPZipOpenOnLockBytes(junk, APPEND_STATUS_ADDINZIP, 0, &err, &stream), nullptr);
  EXPECT_EQ(err, -103);
  EXPECT_EQ(Hex(ZEPZipOpenFailure(err, stream)), Hex(KT7_HR(0x8FFE000Du)));
  junk->Release();
  FailingLockBytes failing(STG_E_ACCESSDENIED);
  EXPECT_EQ(ZEPZipOpenOnLockBytes(&failing, APPEND_STATUS_ADDINZIP, 1, &err, &stream), nullptr);
  // The lock bytes failed here, and their own code, kept in stream, is what comes out rather than
  // a code made from err.
  EXPECT_EQ(Hex(ZEPZipOpenFailure(err, stream)), Hex(STG_E_ACCESSDENIED));
  // The mapping never turns a failed open into success.
  EXPECT_EQ(Hex(ZEPZipOpenFailure(-1, S_OK)), Hex(E_FAIL));
  // ZEPZipResult passes some negative codes, such as -2, as S_OK. That would be wrong for an open
  // that gave no handle, so this mapping ends in a failure even for a code like -50.
  EXPECT_EQ(Hex(ZEPZipOpenFailure(-50, S_OK)), Hex(KT7_HR(0x8FFE000Du)));
  EXPECT_EQ(Hex(ZEPZipOpenFailure(-104, S_OK)), Hex(KT7_HR(0x8FFE0008u)));
}

TEST(ZipOpen, AddingToAZip64ArchiveNeedsZip64Mode) {
  kt7test::TempDir dir;
  ziptest::MakeFixture("zip64end", dir.file("z64.zip"));
  const std::string bytes = kt7test::ReadFile(dir.file("z64.zip"));
  ZEPMemLockBytes* lb = ziptest::LockBytesOf(bytes);
  bool isZip64 = false;
  EXPECT_EQ(ZEPZipHasZip64Locator(lb, &isZip64), S_OK);
  EXPECT_TRUE(isZip64);
  int err = 0;
  HRESULT stream = S_OK;
  EXPECT_EQ(ZEPZipOpenOnLockBytes(lb, APPEND_STATUS_ADDINZIP, 0, &err, &stream), nullptr);
  EXPECT_EQ(err, -103);
  // The stream result stays S_OK: the lock bytes worked and the refusal is about the archive's
  // format. The same lock bytes are opened again right after it.
  EXPECT_EQ(stream, S_OK);
  // With zip64 on the archive takes a new entry, and the result is sound.
  zipFile zf = ZEPZipOpenOnLockBytes(lb, APPEND_STATUS_ADDINZIP, 1, &err, &stream);
  ASSERT_NE(zf, nullptr) << err;
  EXPECT_EQ(err, 0);
  ZEPUnicodeString name("three.txt");
  ASSERT_EQ(OpenFileInZipW(zf, 6, &name, 0, nullptr, 1), S_OK);
  ASSERT_EQ(AddBufferInZip(zf, 6, 0, "three\n", 6, nullptr), S_OK);
  ASSERT_EQ(CloseFileInZip(zf, nullptr), S_OK);
  // zipClose writes the central directory, so it must come before GiveMem; a block taken earlier
  // would lack the list of entries.
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
  void* block = nullptr;
  ULONGLONG size = 0;
  lb->GiveMem(&block, &size);
  // Copied with its explicit size, since archive bytes contain NULs, and before the lock bytes are
  // released.
  kt7test::WriteFile(dir.file("z64b.zip"), std::string(static_cast<char*>(block), size));
  lb->Release();
  std::string out;
  // unzip -t reads each entry and checks its CRC, so an outside program judges both the old
  // entries and the new one.
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-t", dir.file("z64b.zip")}, &out), 0) << out;
  EXPECT_NE(out.find("three.txt"), std::string::npos);

  // A plain archive is no zip64 one and opens for adding without zip64.
  ziptest::MakeFixture("utf8", dir.file("plain.zip"));
  ZEPMemLockBytes* plain = ziptest::LockBytesOf(kt7test::ReadFile(dir.file("plain.zip")));
  // isZip64 is still true from the first archive, so the false below must have been written by
  // this call.
  EXPECT_EQ(ZEPZipHasZip64Locator(plain, &isZip64), S_OK);
  EXPECT_FALSE(isZip64);
  zf = ZEPZipOpenOnLockBytes(plain, APPEND_STATUS_ADDINZIP, 0, &err, &stream);
  EXPECT_NE(zf, nullptr);
  // Guarded because EXPECT_NE does not stop the test when the open fails.
  if (zf) zipClose(zf, nullptr);
  plain->Release();
}

TEST(ZipOpen, TruncatedCentralDirectory) {
  kt7test::TempDir dir;
  ziptest::MakeFixture("truncated", dir.file("t.zip"));
  ziptest::MemUnzip uz(kt7test::ReadFile(dir.file("t.zip")));
  EXPECT_EQ(Hex(uz.result()), Hex(KT7_HR(0x8FFE000Du)));
  EXPECT_EQ(uz.handle(), nullptr);
}

// An archive without entries is one end record at offset 0, which minizip
// alone cannot find: it opens for reading and for adding all the same.
TEST(ZipOpen, ArchiveWithoutEntries) {
  ziptest::MemZipWriter none;
  const std::string bytes = none.Finish();
  // 22 bytes is an end record with no comment, the smallest possible zip file.
  ASSERT_EQ(bytes.size(), 22u);
  {
    ziptest::MemUnzip uz(bytes);
    ASSERT_EQ(uz.result(), S_OK);
    // Opening succeeds and the walk ends at once: -100 is the end of the list, not a broken
    // archive.
    EXPECT_EQ(unzGoToFirstFile_w(uz.handle()), -100);
  }
  ZEPMemLockBytes* lb = ziptest::LockBytesOf(bytes);
  int err = 0;
  HRESULT stream = S_OK;
  zipFile zf = ZEPZipOpenOnLockBytes(lb, APPEND_STATUS_ADDINZIP, 0, &err, &stream);
  ASSERT_NE(zf, nullptr) << err;
  ZEPUnicodeString name("first.txt");
  ASSERT_EQ(OpenFileInZipW(zf, 6, &name, 0, nullptr, 0), S_OK);
  ASSERT_EQ(AddBufferInZip(zf, 6, 0, "first\n", 6, nullptr), S_OK);
  ASSERT_EQ(CloseFileInZip(zf, nullptr), S_OK);
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
  void* block = nullptr;
  ULONGLONG size = 0;
  lb->GiveMem(&block, &size);
  const std::string grown(static_cast<char*>(block), size);
  lb->Release();
  // The new entry's local header must sit at offset 0, in place of the old end record. Had the
  // entry been appended after that record, the file would start with the record's signature
  // instead.
  EXPECT_EQ(grown.compare(0, 4, "PK\x03\x04"), 0);
  ziptest::MemUnzip uz(grown);
  ASSERT_EQ(uz.result(), S_OK);
  auto all = ziptest::ReadAll(uz.handle());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "first.txt");
  EXPECT_EQ(all[0].second, "first\n");
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("g.zip"), grown);
  std::string out;
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-t", dir.file("g.zip")}, &out), 0) << out;
}

// --- result rule ---------------------------------------------------------------

TEST(ZipResult, Table) {
  // The sign alone does not decide: -100 and -2 count as success just like 5, while -102 to -106
  // each have their own failure code.
  struct Case {
    int r;
    HRESULT hr;
  } cases[] = {{0, S_OK},
               {-102, KT7_HR(0x8FFE0057u)},
               {-103, KT7_HR(0x8FFE000Du)},
               {-104, KT7_HR(0x8FFE0008u)},
               {-105, KT7_HR(0x8FFE007Au)},
               {-106, KT7_HR(0x8FFE000Bu)},
               {-100, S_OK},
               {-2, S_OK},
               {5, S_OK}};
  for (const Case& c : cases) EXPECT_EQ(Hex(ZEPZipResult(c.r)), Hex(c.hr)) << c.r;
  // For -1 the code is taken from errno: 2 ends up in the low 16 bits of 0x80070002.
  errno = 2;
  EXPECT_EQ(Hex(ZEPZipResult(-1)), Hex(KT7_HR(0x80070002u)));
  // Both error sources are zeroed, so there is nothing to build a code from. The result must then
  // be E_FAIL and not a code for error 0, which would read as success.
  errno = 0;
  SetLastError(0);
  EXPECT_EQ(Hex(ZEPZipResult(-101)), Hex(E_FAIL));
}

// --- names -------------------------------------------------------------------------

struct NameCase {
  const char* path;
  const char* base;  // null: none
  int directory;
  DWORD options;
  HRESULT hr;
  const char* stored;
};

// The rows cut the base together with its separator, so "C:\data\a\b.txt" under "C:\data" becomes
// "a\b.txt". Without a matching base the root goes instead: a drive, a "\\?\" prefix with its
// drive, or server and share. A share with nothing after it leaves no name and fails, whereas a
// folder equal to its base gives an empty name and succeeds.
TEST(ZipBuildName, Table) {
  const NameCase cases[] = {
      {"C:\\data\\a\\b.txt", "C:\\data", 0, 0, S_OK, "a\\b.txt"},
      {"C:\\data\\a\\b.txt", "C:\\data", 0, 0x10, S_OK, "a/b.txt"},
      {"C:\\data\\a\\b.txt", "C:\\data\\", 0, 0, S_OK, "a\\b.txt"},
      {"C:\\data\\a\\b.txt", "C:\\data\\", 0, 0x10, S_OK, "a/b.txt"},
      {"\\\\?\\C:\\x\\y.txt", nullptr, 0, 0, S_OK, "x\\y.txt"},
      {"\\\\srv\\share\\dir\\f.txt", nullptr, 0, 0, S_OK, "dir\\f.txt"},
      {"\\\\srv", nullptr, 0, 0, KT7_HR(0x8FFE0003u), nullptr},
      {"\\\\srv\\share", nullptr, 0, 0, KT7_HR(0x8FFE0003u), nullptr},
      {"C:\\data\\sub", "C:\\data", 1, 0x10, S_OK, "sub/"},
      {"C:\\data\\sub\\", "C:\\data", 1, 0x10, S_OK, "sub/"},
      {"D:\\x.txt", nullptr, 0, 0, S_OK, "x.txt"},
      // The base ends at a separator: "C:\data" is no base of C:\database.
      {"C:\\database\\x.txt", "C:\\data", 0, 0x10, S_OK, "database/x.txt"},
      // The system's own paths lose their root too.
      {"/tmp/w/a/b.txt", "/tmp/w", 0, 0x10, S_OK, "a/b.txt"},
      {"/tmp/w/a/b.txt", "/tmp/w/", 0, 0, S_OK, "a/b.txt"},
      {"/tmp/w/a/b.txt", nullptr, 0, 0x10, S_OK, "tmp/w/a/b.txt"},
      {"/tmp/w", "/tmp/w", 1, 0x10, S_OK, ""},
      {"rel\\f.txt", nullptr, 0, 0x11, S_OK, "rel/f.txt"},
      {"d\xC3\xA9j\xC3\xA0\\f.txt", nullptr, 0, 0x10, S_OK, "d\xC3\xA9j\xC3\xA0/f.txt"},
  };
  for (const NameCase& c : cases) {
    ZEPUnicodeString path(c.path);
    ZEPUnicodeString base(c.base ? c.base : "");
    // Non-null at the start, so the failing rows prove that BuildName nulls it.
    char* out = reinterpret_cast<char*>(1);
    HRESULT hr = BuildName(&path, c.base ? &base : nullptr, &out, c.directory, c.options);
    EXPECT_EQ(Hex(hr), Hex(c.hr)) << c.path;
    if (SUCCEEDED(c.hr) && SUCCEEDED(hr)) {
      EXPECT_STREQ(out, c.stored) << c.path;
      // The path is changed in place as well: after success it holds the stored name, and a caller
      // who still needs the original must keep a copy.
      EXPECT_EQ(path.GetUTF8(), c.stored) << c.path;
    } else {
      EXPECT_EQ(out, nullptr);
    }
    // The name belongs to the caller and is released with free, not delete.
    std::free(out);
  }
}

TEST(ZipBuildName, BadArgumentsAndLongNames) {
  char* out = nullptr;
  EXPECT_EQ(BuildName(nullptr, nullptr, &out, 0, 0), KT7_HR(0x8FFE0057u));
  // A zip header keeps the name length in 16 bits, so 65535 bytes is the most that fits. 70000 is
  // refused, and exactly 65535 below still passes.
  ZEPUnicodeString p(std::string(70000, 'n').c_str());
  EXPECT_EQ(BuildName(&p, nullptr, &out, 0, 0x10), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(out, nullptr);
  ZEPUnicodeString ok(std::string(65535, 'n').c_str());
  EXPECT_EQ(BuildName(&ok, nullptr, &out, 0, 0x10), S_OK);
  std::free(out);
}

// --- modes and dates ------------------------------------------------------------

TEST(ZipBuildModes, Table) {
  struct Case {
    int mode;
    ZEPSTGM word;
    int create;
  } cases[] = {{1, 0x88001002u, 1}, {2, 0x88000002u, 7}, {3, 0x88000000u, 7},
               {4, 0xC0000040u, 7}, {0, 0x88000002u, 7}, {99, 0x88000002u, 7}};
  for (const Case& c : cases) {
    ZEPSTGM word = 0;
    // 7 marks "not written". Of these modes, 1 alone sets create; the others must leave the
    // caller's value as it was. The unknown modes 0 and 99 succeed and give the word of mode 2.
    int create = 7;
    EXPECT_EQ(BuildModes(c.mode, &word, &create), S_OK);
    EXPECT_EQ(word, c.word) << c.mode;
    EXPECT_EQ(create, c.create) << c.mode;
  }
}

TEST(ZipDosTime, LocalTimeOfTheRecord) {
  tm_unz d{};
  d.tm_sec = 30;
  d.tm_min = 20;
  d.tm_hour = 10;
  d.tm_mday = 17;
  // Months count from 0, so 4 is May. The year is written in full here, while struct tm below
  // counts from 1900 and needs 120.
  d.tm_mon = 4;
  d.tm_year = 2020;
  struct tm t {};
  t.tm_sec = 30;
  t.tm_min = 20;
  t.tm_hour = 10;
  t.tm_mday = 17;
  t.tm_mon = 4;
  t.tm_year = 120;
  // -1 lets mktime decide about daylight saving time. The expected value is computed in the local
  // zone too, so the test holds in any time zone.
  t.tm_isdst = -1;
  const int64_t expected = std::mktime(&t);
  int64_t got = 0;
  EXPECT_EQ(DosTimeToTime_t(d, &got), S_OK);
  EXPECT_EQ(got, expected);
  d.tm_year = 120;  // already counted from 1900
  EXPECT_EQ(DosTimeToTime_t(d, &got), S_OK);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(DosTimeToTime_t(d, nullptr), KT7_HR(0x8FFE0057u));
}

// --- browsing-table record ----------------------------------------------------------

TEST(ZipInfoRecord, HashAndCompare) {
  EXPECT_EQ(ZipInfo::Hash(nullptr), 0xFFFFFFFFu);
  ZipInfo a("a.txt", 5), b("a.txt", 5), c("b.txt", 5);
  EXPECT_EQ(ZipInfo::Hash(&a), 0x21D6F0B6u);
  ZipInfo high("\xE9t\xE9.txt", 7);
  // The bytes above 0x7F enter the hash as negative numbers (0xE9 as -23). The value must stay the
  // same on platforms where plain char is unsigned.
  EXPECT_EQ(ZipInfo::Hash(&high), 0x4E73C093u);  // the signed form
  ZipInfo empty("", 0);
  EXPECT_EQ(ZipInfo::Hash(&empty), 0u);
  // Unlike strcmp, 1 means equal and 0 means different. A null argument gives -1, which is
  // non-zero too, so a bare truth test would take it for a match.
  EXPECT_EQ(ZipInfo::Compare(&a, &b), 1);
  EXPECT_EQ(ZipInfo::Compare(&a, &c), 0);
  EXPECT_EQ(static_cast<unsigned>(ZipInfo::Compare(nullptr, &a)), 0xFFFFFFFFu);
  // The constructor with a name creates m_info, which carries the name's length, but no position.
  // The default one below creates both and has no name.
  EXPECT_EQ(a.m_position, nullptr);
  ASSERT_NE(a.m_info, nullptr);
  EXPECT_EQ(a.m_info->size_filename, 5u);
  ZipInfo d;
  EXPECT_NE(d.m_info, nullptr);
  EXPECT_NE(d.m_position, nullptr);
  EXPECT_EQ(d.m_name, nullptr);
}

// --- entry walk -----------------------------------------------------------------------

TEST(ZipWalk, PositionsAndEndOfList) {
  ziptest::MemZipWriter w;
  for (const char* n : {"one.txt", "two.txt"}) {
    ZEPUnicodeString name(n);
    ASSERT_EQ(OpenFileInZipW(w.handle(), 6, &name, 0, nullptr, 0), S_OK);
    ASSERT_EQ(AddBufferInZip(w.handle(), 6, 0, n, std::strlen(n), nullptr), S_OK);
    ASSERT_EQ(CloseFileInZip(w.handle(), nullptr), S_OK);
  }
  ziptest::MemUnzip uz(w.Finish());
  ASSERT_EQ(uz.result(), S_OK);
  unz64_file_pos pos{};
  // A null handle and a null result pointer both give -102, before any entry has been selected.
  EXPECT_EQ(unzGetFilePos_w(nullptr, &pos), -102);
  EXPECT_EQ(unzGetFilePos_w(uz.handle(), nullptr), -102);
  ASSERT_EQ(unzGoToFirstFile_w(uz.handle()), 0);
  EXPECT_EQ(unzGetFilePos_w(uz.handle(), &pos), 0);
  EXPECT_EQ(pos.num_of_file, 0u);
  ASSERT_EQ(unzGoToNextFile_w(uz.handle()), 0);
  EXPECT_EQ(unzGetFilePos_w(uz.handle(), &pos), 0);
  EXPECT_EQ(pos.num_of_file, 1u);
  unz_file_info64 info;
  char name[64];
  EXPECT_EQ(unzGetCurrentFileInfo_w(uz.handle(), &info, name, sizeof name, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(name, "two.txt");
  // Stepping past the last entry gives -100, which ZEPZipResult counts as success. A loop
  // therefore has to test this raw code to know when to stop.
  EXPECT_EQ(unzGoToNextFile_w(uz.handle()), -100);
  // An archive without entries has no current entry.
  ziptest::MemZipWriter none;
  ziptest::MemUnzip empty(none.Finish());
  ASSERT_EQ(empty.result(), S_OK);
  EXPECT_EQ(unzGoToFirstFile_w(empty.handle()), -100);
  EXPECT_EQ(unzGetFilePos_w(empty.handle(), &pos), -100);
}

// --- writing entries -----------------------------------------------------------------

TEST(ZipWrite, ArgumentChecks) {
  // The writer is a live one, so each refusal below comes from the one argument that is wrong:
  // level 10, a null handle, or null data with a non-zero count.
  ziptest::MemZipWriter w;
  QVNSysPath p("x");
  ZEPUnicodeString n("n.txt");
  EXPECT_EQ(AddFileInZip(w.handle(), 10, nullptr, 0, &p, 1, nullptr, 0), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(AddFileInZip(nullptr, 6, nullptr, 0, &p, 1, nullptr, 0), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(AddFileInZip(w.handle(), 6, nullptr, 0, nullptr, 1, nullptr, 0), KT7_HR(0x8FFE0057u));
  // With a count of 0 the null list is never needed, so there is nothing to do and the call
  // succeeds.
  EXPECT_EQ(AddFileInZip(w.handle(), 6, nullptr, 0, nullptr, 0, nullptr, 0), S_OK);
  EXPECT_EQ(AddFileInZip(w.handle(), 6, nullptr, 0, &p, 0, nullptr, 0), S_OK);
  EXPECT_EQ(OpenFileInZipW(w.handle(), 10, &n, 0, nullptr, 0), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(OpenFileInZipW(nullptr, 6, &n, 0, nullptr, 0), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(OpenFileInZipW(w.handle(), 6, nullptr, 0, nullptr, 0), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(AddBufferInZip(w.handle(), 10, 0, "x", 1, nullptr), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(AddBufferInZip(nullptr, 6, 0, "x", 1, nullptr), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(AddBufferInZip(w.handle(), 6, 0, nullptr, 1, nullptr), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(CloseFileInZip(nullptr, nullptr), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(CloseUnzFile(nullptr), KT7_HR(0x8FFE0057u));
  EXPECT_EQ(AddDirInZip(w.handle(), 6, nullptr, 0, QVNSysPath("/nonexistent/dir/here"), nullptr, 0), E_FAIL);
  // A name too long for an entry header is refused, not cut.
  ZEPUnicodeString longName(std::string(70000, 'n').c_str());
  EXPECT_EQ(OpenFileInZipW(w.handle(), 6, &longName, 0, nullptr, 0x10), KT7_HR(0x8FFE0057u));
}

TEST(ZipWrite, MissingFileIsReported) {
  ziptest::MemZipWriter w;
  QVNSysPath p("/nonexistent/zip/test/file.txt");
  // The same code that ZEPZipResult makes from errno 2, so the caller learns that the file is
  // missing and not merely that adding failed.
  EXPECT_EQ(Hex(AddFileInZip(w.handle(), 6, nullptr, 0, &p, 1, nullptr, 0x10)), Hex(KT7_HR(0x80070002u)));
}

TEST(ZipWrite, StoredAndDeflatedBuffers) {
  const std::string big(300000, 'q');
  for (int level : {0, 1, 6, 9}) {
    ziptest::MemZipWriter w;
    ZEPUnicodeString name("big.bin");
    ASSERT_EQ(OpenFileInZipW(w.handle(), level, &name, 0, nullptr, 0), S_OK);
    ASSERT_EQ(AddBufferInZip(w.handle(), level, 0, big.data(), big.size(), nullptr), S_OK);
    ASSERT_EQ(CloseFileInZip(w.handle(), nullptr), S_OK);
    ziptest::MemUnzip uz(w.Finish());
    ASSERT_EQ(uz.result(), S_OK);
    auto all = ziptest::ReadAll(uz.handle());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].second, big);
    // ReadAll has walked through the entries, so the walk returns to the first one before its
    // header is read.
    ASSERT_EQ(unzGoToFirstFile(uz.handle()), UNZ_OK);
    unz_file_info64 info;
    unsigned char extra[64];
    ASSERT_EQ(unzGetCurrentFileInfo64(uz.handle(), &info, nullptr, 0, extra, sizeof extra, nullptr, 0), UNZ_OK);
    // Level 0 stores the bytes as they are (method 0); the other levels deflate them (method 8).
    EXPECT_EQ(info.compression_method, level > 0 ? 8u : 0u) << level;
    EXPECT_EQ(info.version, 45u);
    // The upper 16 bits are a Unix mode: 0x8180 is octal 100600, a regular file that its owner may
    // read and write.
    EXPECT_EQ(info.external_fa, 0x81800000u);
    ASSERT_EQ(info.size_file_extra, 6u);
    // An extra field starts with a two-byte id and a two-byte length, both little-endian. Here the
    // length is 2, so 4 + 2 gives the 6 bytes checked above.
    EXPECT_EQ(std::memcmp(extra, "\x50\xCA\x02\x00\x10\x00", 6), 0);
  }
}

}  // namespace
