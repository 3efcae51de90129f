// Serial fields, archive descriptors and the group archive.
#include "QVNSysArchiveSerial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "KT7TestSupport.h"
#include "QVNSysArchiveGroup.h"

namespace {

// Takes ints and a counted list, so bytes above 127 need no casts and zero bytes do not end the
// string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Makes a failed comparison readable. The loop variable must be unsigned: a negative char would
// widen to a negative int and print as "ffffff..", which does not fit the buffer of two digits, a
// space and the zero byte.
std::string Hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

// A file opened for reading and writing, removed with its folder.
struct TempFile {
  // The order of the members matters: the path needs the folder, and the descriptor needs the
  // path. On the way out the destructor body closes the descriptor before the folder member is
  // destroyed.
  kt7test::TempDir dir;
  std::string path = dir.file("f.bin");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ~TempFile() { ::close(fd); }
  // Reads by path, which leaves the position of fd alone.
  std::string Content() const { return kt7test::ReadFile(path); }
};

}  // namespace

TEST(QVNSysArchiveDescriptor, OpenAndClose) {
  kt7test::TempDir dir;
  int fd = 7;
  EXPECT_EQ(QVNSysArchiveBinaryOpenReadOnlyA(nullptr, "x"), -1);
  EXPECT_EQ(QVNSysArchiveBinaryOpenReadOnlyA(&fd, nullptr), -1);
  EXPECT_EQ(QVNSysArchiveBinaryOpenReadOnlyA(&fd, dir.file("missing").c_str()), -1);
  // A failed open leaves the caller's variable as it was.
  EXPECT_EQ(fd, 7);
  kt7test::WriteFile(dir.file("f"), "0123456789");
  // Opening for writing creates nothing new and cuts nothing off.
  ASSERT_EQ(QVNSysArchiveBinaryOpenWriteOnlyA(&fd, dir.file("f").c_str()), 0);
  ASSERT_EQ(::write(fd, "ab", 2), 2);
  EXPECT_EQ(QVNSysArchiveBinaryClose(&fd), 0);
  EXPECT_EQ(fd, -1);
  // Only the first two of the ten bytes changed, so the open started at 0 and kept the old
  // content.
  EXPECT_EQ(kt7test::ReadFile(dir.file("f")), "ab23456789");
  // A missing file is created empty here, while opening a missing file for reading fails.
  ASSERT_EQ(QVNSysArchiveBinaryOpenWriteOnlyA(&fd, dir.file("new").c_str()), 0);
  EXPECT_EQ(QVNSysArchiveBinaryClose(&fd), 0);
  EXPECT_EQ(kt7test::ReadFile(dir.file("new")), "");
  ASSERT_EQ(QVNSysArchiveBinaryOpenReadOnlyA(&fd, dir.file("f").c_str()), 0);
  EXPECT_EQ(QVNSysArchiveBinaryClose(&fd), 0);
  EXPECT_EQ(QVNSysArchiveBinaryClose(&fd), -1);  // -1 is no descriptor
  EXPECT_EQ(QVNSysArchiveBinaryClose(nullptr), -1);
}

TEST(QVNSysArchiveSerialWrite, FieldLayouts) {
  // A plain field is a 4-byte length and then the value; the raw forms leave out the length. The
  // swap turns round the length and the numbers, but not the bytes of a text. A text's length
  // counts its zero byte, so "abc" gives 4.
  struct Case {
    const char* what;
    bool swap;
    // A plain function pointer, so the lambdas below cannot capture anything; they work on the
    // writer they are given.
    void (*write)(QVNSysArchiveSerialWrite&);
    std::string bytes;
  } cases[] = {
      {"int", false, [](QVNSysArchiveSerialWrite& w) { w.Write(1); }, Bytes({4, 0, 0, 0, 1, 0, 0, 0})},
      {"int swapped", true, [](QVNSysArchiveSerialWrite& w) { w.Write(1); }, Bytes({0, 0, 0, 4, 0, 0, 0, 1})},
      {"long long", false, [](QVNSysArchiveSerialWrite& w) { w.Write(0x0102030405060708ll); },
       Bytes({8, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1})},
      {"long long swapped", true, [](QVNSysArchiveSerialWrite& w) { w.Write(0x0102030405060708ll); },
       Bytes({0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"text", false, [](QVNSysArchiveSerialWrite& w) { w.Write("abc"); }, Bytes({4, 0, 0, 0, 'a', 'b', 'c', 0})},
      {"text swapped", true, [](QVNSysArchiveSerialWrite& w) { w.Write("abc"); },
       Bytes({0, 0, 0, 4, 'a', 'b', 'c', 0})},
      {"bytes", false, [](QVNSysArchiveSerialWrite& w) { w.Write("xy", 2u); }, Bytes({2, 0, 0, 0, 'x', 'y'})},
      {"null text", false, [](QVNSysArchiveSerialWrite& w) { w.Write(static_cast<const char*>(nullptr)); }, ""},
      {"raw", false,
       [](QVNSysArchiveSerialWrite& w) {
         // No lengths are written: 2 + 4 + 8 = 14 bytes.
         w.WriteBis("ab", 2);
         w.WriteInt(0x01020304);
         w.WriteLongLong(5);
       },
       Bytes({'a', 'b', 4, 3, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0})},
      {"raw swapped", true, [](QVNSysArchiveSerialWrite& w) { w.WriteInt(0x01020304); }, Bytes({1, 2, 3, 4})},
      {"at offsets", false,
       [](QVNSysArchiveSerialWrite& w) {
         w.WriteBis("--------", 8);
         // Low byte first, 0x41424344 is "DCBA" and lands on 2 to 5. A write with an offset
         // returns that offset.
         EXPECT_EQ(w.WriteInt(0x41424344, 2), 2u);
         EXPECT_EQ(w.WriteBis("z", 1, 0), 0u);
         // Adds "87654321" at 8 to 15, beyond the end so far.
         EXPECT_EQ(w.WriteLongLong(0x3132333435363738ll, 8), 8u);
         // Goes to 8, where the first write ended, and replaces the '8'.
         w.WriteBis("!", 1);  // the descriptor stayed at the end of the first write
       },
       "z-DCBA--!7654321"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile f;
    QVNSysArchiveSerialWrite w(f.fd);
    w.SetSwap(c.swap);
    c.write(w);
    std::string got = f.Content();
    EXPECT_EQ(Hex(got), Hex(c.bytes));
  }
}

TEST(QVNSysArchiveSerialWrite, ResultsArePositionsOrAllOnes) {
  TempFile f;
  QVNSysArchiveSerialWrite w(f.fd);
  // The result is where the field starts. This one takes 4 + 4 bytes, and "hello" takes 4 + 6, so
  // the next two start at 8 and 18.
  EXPECT_EQ(w.Write(7), 0u);
  EXPECT_EQ(w.Write("hello"), 8u);
  EXPECT_EQ(w.WriteInt(1), 18u);
  // Without a descriptor nothing is written and the byte forms are kept.
  QVNSysArchiveSerialWrite none;
  EXPECT_EQ(none.Write(1), ~0ull);
  const char data[] = "pending";
  EXPECT_EQ(none.Write(data, 7u), ~0ull);
  EXPECT_EQ(none.GetPendingLength(), 7u);
  // The writer keeps the pointer itself, not a copy, so the caller's buffer must live as long as
  // the pending data is used.
  EXPECT_EQ(none.GetPendingData(), data);
  // A write that fails is reported.
  kt7test::WriteFile(f.dir.file("ro"), "");
  // A descriptor opened for reading makes the system's write fail, both at the current position
  // and at an offset.
  int ro = ::open(f.dir.file("ro").c_str(), O_RDONLY);
  QVNSysArchiveSerialWrite bad(ro);
  EXPECT_EQ(bad.Write(1), ~0ull);
  EXPECT_EQ(bad.WriteBis("x", 1, 0), ~0ull);
  ::close(ro);
}

TEST(QVNSysArchiveSerialWrite, AShortWriteIsReported) {
  TempFile f;
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write return so that the result can be checked.
  signal(SIGXFSZ, SIG_IGN);
  // Room for 6 bytes, while the field needs 4 + 7 = 11. The limit holds for the whole process, and
  // since the hard limit is lowered too, an ordinary user cannot raise it again.
  struct rlimit lim = {6, 6};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  QVNSysArchiveSerialWrite w(f.fd);
  EXPECT_EQ(w.Write("abcdef"), ~0ull);
}

TEST(QVNSysArchiveSerialRead, FieldsBackWithAndWithoutSwap) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    TempFile f;
    {
      // Fields start at 0 (8 bytes), 8 (12 bytes), 20 (4 raw bytes) and 24 (8 raw bytes), and the
      // file ends at 32. The reads below use these offsets.
      QVNSysArchiveSerialWrite w(f.fd);
      w.SetSwap(swap);
      w.Write(-5);
      w.Write(0x1122334455667788ll);
      w.WriteInt(0x0A0B0C0D);
      w.WriteLongLong(-2);
    }
    // The shared descriptor now stands at the end of the file, which does no harm: the reads below
    // give their own offsets.
    QVNSysArchiveSerialRead r(f.fd);
    r.SetSwap(swap);
    int i = 0;
    long long ll = 0, next = 0;
    unsigned int u = 0;
    EXPECT_EQ(r.Read(i, 0), 0);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(r.Read(ll, 8), 0);
    EXPECT_EQ(ll, 0x1122334455667788ll);
    // The unsigned form reads 4 raw bytes without a length, unlike the int form above. That is why
    // it fits what WriteInt wrote.
    EXPECT_EQ(r.Read(u, 20), 0);
    EXPECT_EQ(u, 0x0A0B0C0Du);
    EXPECT_EQ(r.ReadInt(i, 20, next), 0);
    EXPECT_EQ(next, 24);
    EXPECT_EQ(r.ReadLongLong(ll, 24, next), 0);
    EXPECT_EQ(ll, -2);
    EXPECT_EQ(next, 32);
    // A field of the wrong length, or past the end.
    EXPECT_EQ(r.Read(i, 8), -1);
    EXPECT_EQ(r.Read(ll, 0), -1);
    EXPECT_EQ(r.Read(i, 30), -1);
    // From 28 only 4 of the 8 bytes are left.
    EXPECT_EQ(r.ReadLongLong(ll, 28, next), -1);
    EXPECT_EQ(r.Read(u, -1), -1);
  }
}

TEST(QVNSysArchiveSerialRead, RawAndTimedReads) {
  TempFile f;
  ASSERT_EQ(::write(f.fd, "0123456789", 10), 10);
  QVNSysArchiveSerialRead r(f.fd);
  // The write above left the descriptor at 10, yet a new reader starts at 0.
  EXPECT_EQ(r.GetPosition(), 0);
  char buf[16] = {};
  EXPECT_EQ(r.Read(buf, 4u), 0);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // This form is all or nothing: a request for more than is left fails.
  EXPECT_EQ(r.Read(buf, 7u), -1);  // only six are left
  EXPECT_EQ(r.Read(nullptr, 1u), -1);
  long long next = 0;
  // Start at -1, a value the checks below would not accept, to show that the call fills them in.
  LONGLONG sa = -1, sb = -1, ra = -1, rb = -1;
  // The length comes before the offset: 3 bytes from 5, so the next position is 8.
  EXPECT_EQ(r.Read(buf, 3, 5, next, &sa, &sb, &ra, &rb), 0);
  EXPECT_EQ(std::string(buf, 3), "567");
  EXPECT_EQ(next, 8);
  EXPECT_GE(sa, 0);
  EXPECT_GE(ra, 0);
  // A read that delivers something succeeds; nothing at all fails.
  EXPECT_EQ(r.Read(buf, 5, 8, next), 0);
  EXPECT_EQ(r.Read(buf, 5, 10, next), -1);
  // Asking for nothing is no failure, even at the end of the file.
  EXPECT_EQ(r.Read(buf, 0, 10, next), 0);
  QVNSysArchiveSerialRead none;
  EXPECT_EQ(none.Read(buf, 1u), -1);
  int i;
  EXPECT_EQ(none.ReadInt(i, 0, next), -1);
}

TEST(QVNSysArchiveSerialRead, ReadingFormWithErrorOut) {
  TempFile f;
  ASSERT_EQ(::write(f.fd, "0123456789", 10), 10);
  QVNSysArchiveSerialRead r(f.fd);
  char buf[16];
  long long next = 0;
  HRESULT error = 12345;
  // Bytes 7 to 10 are wanted but the last is 9. Unlike the form with times, this one refuses a
  // partial read. The error it sets is E_INVALIDARG.
  EXPECT_EQ(r.Read(error, buf, 4, 7, next), -1);  // one byte past the end
  EXPECT_EQ(error, static_cast<HRESULT>(0x80070057u));
  error = 12345;
  // Success is 1 here, not 0 as in the other forms; 0 means that there was no descriptor, and then
  // the error is left alone.
  EXPECT_EQ(r.Read(error, buf, 3, 7, next), 1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(next, 10);
  QVNSysArchiveSerialRead none;
  error = 1;
  EXPECT_EQ(none.Read(error, buf, 1, 0, next), 0);
  EXPECT_EQ(error, 1);
}

// --- group archive ---

namespace {

// Makes a section file in the folder of the given TempFile and opens it for reading. The caller
// must close the descriptor handed out through fd.
std::string Section(const TempFile& dir, const char* name, const std::string& content, int& fd) {
  std::string p = dir.dir.file(name);
  kt7test::WriteFile(p, content);
  fd = ::open(p.c_str(), O_RDONLY);
  return p;
}

}  // namespace

TEST(QVNSysArchiveGroup, SectionsOfThreeZeroAndFiveBytes) {
  TempFile out;
  kt7test::WriteFile(out.path, std::string(200, 'o'));  // an older, longer file
  int a, b, c;
  Section(out, "a", "abc", a);
  Section(out, "b", "", b);
  Section(out, "c", "12345", c);
  QVNSysArchiveGroupWrite w;
  w.SetIndexFileDescriptor(a);
  w.SetArchivedFileDescriptor(b);
  w.SetExpandableFileDescriptor(c);
  // Writes the header and then the sections one after the other. The result is 64 bytes, so the
  // 200 old ones were cut off.
  ASSERT_EQ(w.Flush(out.fd), 0);
  std::string file = out.Content();
  ASSERT_EQ(file.size(), 64u);
  unsigned int size = 0, offset = 0;
  w.GetIndexFileInfo(&size, &offset);
  EXPECT_EQ(size, 3u);
  // The header has 7 fields of 4 + 4 bytes: the magic, three sizes, three offsets. So the first
  // section starts at 56 and the next at 56 + 3 = 59. The empty archived section takes no room,
  // and the expandable one starts at 59 as well.
  EXPECT_EQ(offset, 56u);
  w.GetArchivedFileInfo(&size, &offset);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(offset, 59u);
  w.GetExpandableFileInfo(nullptr, &offset);
  EXPECT_EQ(offset, 59u);
  EXPECT_EQ(file.substr(56), "abc12345");
  std::string header =
      Bytes({4, 0, 0, 0, 'A', 'A', '0', 0, 4,  0, 0, 0, 3, 0, 0, 0, 4,  0, 0, 0, 0, 0, 0, 0, 4,  0, 0, 0,
             5, 0, 0, 0, 4,   0,   0,   0, 56, 0, 0, 0, 4, 0, 0, 0, 59, 0, 0, 0, 4, 0, 0, 0, 59, 0, 0, 0});
  EXPECT_EQ(Hex(file.substr(0, 56)), Hex(header));

  QVNSysArchiveGroupRead r;
  unsigned int s0 = 1, o0 = 1;
  r.GetIndexFileInfo(&s0, &o0);
  EXPECT_EQ(s0, 0u);
  // Before a header has been read, a section has size 0 and an offset of all ones, which means
  // unset.
  EXPECT_EQ(o0, 0xFFFFFFFFu);
  // For the reader, Flush goes the other way and loads the header from the descriptor.
  ASSERT_EQ(r.Flush(out.fd), 0);
  r.GetExpandableFileInfo(&size, &offset);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(offset, 59u);
  QVNSysArchiveGroupRead copy(r);
  copy.GetIndexFileInfo(&size, &offset);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(offset, 56u);
  EXPECT_EQ(r.Flush(-1), -1);
  EXPECT_EQ(w.Flush(-1), -1);
  ::close(a);
  ::close(b);
  ::close(c);
}

TEST(QVNSysArchiveGroup, WriterWithoutSections) {
  TempFile out;
  QVNSysArchiveGroupWrite w;
  ASSERT_EQ(w.Flush(out.fd), 0);
  // A header alone is a valid archive, which the reader accepts.
  EXPECT_EQ(out.Content().size(), 56u);
  QVNSysArchiveGroupRead r;
  EXPECT_EQ(r.Flush(out.fd), 0);
}

TEST(QVNSysArchiveGroup, HostileHeadersAreRefused) {
  TempFile good;
  int a, c;
  Section(good, "a", "abc", a);
  Section(good, "c", "12345", c);
  QVNSysArchiveGroupWrite w;
  w.SetIndexFileDescriptor(a);
  w.SetExpandableFileDescriptor(c);
  ASSERT_EQ(w.Flush(good.fd), 0);
  const std::string file = good.Content();
  ::close(a);
  ::close(c);
  kt7test::TempDir dir;
  // Writes the content to a file, reads it back with a new reader and returns the result, so no
  // state passes from one case to the next.
  auto readBack = [&](const std::string& content) {
    std::string p = dir.file("h");
    kt7test::WriteFile(p, content);
    int fd = ::open(p.c_str(), O_RDONLY);
    QVNSysArchiveGroupRead r;
    int rc = r.Flush(fd);
    ::close(fd);
    return rc;
  };
  EXPECT_EQ(readBack(file), 0);
  // Cut at every length.
  for (size_t n = 0; n < file.size(); ++n) EXPECT_EQ(readBack(file.substr(0, n)), -1) << n;
  // Another magic, and a first field that is not 4.
  std::string aa1 = file;
  // After the 4-byte length, byte 6 is the '0' of "AA0".
  aa1[6] = '1';
  EXPECT_EQ(readBack(aa1), -1);
  std::string len = file;
  len[0] = 5;
  EXPECT_EQ(readBack(len), -1);
  // Every size and offset field at its largest value, and every field
  // length at its largest value.
  for (int field = 1; field < 7; ++field) {
    std::string big = file;
    // Field n starts at 8 * n with its length, and its value is 4 further on. Fields 1 to 3 are
    // the sizes, 4 to 6 the offsets of the same sections.
    std::memset(&big[8 * field + 4], 0xFF, 4);
    // The archived section is empty: an offset of all ones only unsets it.
    EXPECT_EQ(readBack(big), field == 5 ? 0 : -1) << field;
    std::string flen = file;
    std::memset(&flen[8 * field], 0xFF, 4);
    EXPECT_EQ(readBack(flen), -1) << field;
  }
}
