// The buffering of the lock-bytes streams under minizip. Writes of archives
// being made: small writes gather into runs and each entry reaches the lock
// bytes whole, the runs reach the lock bytes in order, a rewrite behind
// them lands at its place, refused bytes stay for the next try, and a
// device that cannot take an entry fails the call that closes it. Reads:
// two windows serve the two places a walk through an archive reads by
// turns, and the layout check reads the local headers in pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KT7TestSupport.h"
#include "QVNSysZipFile.h"
#include "ZEPBuffFileILB.h"
#include "ZEPZipLayoutInternal.h"
#include "ZipTestUtil.h"

using ziptest::Hex;

namespace {

const HRESULT kDiskFull = KT7_HR(0x80070070u);  // ERROR_DISK_FULL

// Memory lock bytes that record every WriteAt and take at most `room` bytes
// in all (a device that fills up): a write past it takes what fits and
// fails with ERROR_DISK_FULL.
class RecordingLockBytes : public ZEPILockBytes {
 public:
  explicit RecordingLockBytes(ULONGLONG room = ~0ull) : m_inner(new ZEPMemLockBytes()), m_room(room) {}
  ~RecordingLockBytes() { m_inner->Release(); }
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ReadAt(ULARGE_INTEGER at, void* buffer, ULONG count, ULONG* read) override {
    ++reads;
    return m_inner->ReadAt(at, buffer, count, read);
  }
  HRESULT WriteAt(ULARGE_INTEGER at, const void* buffer, ULONG count, ULONG* written) override {
    writes.emplace_back(at.QuadPart, count);
    ULONG take = count;
    if (m_taken + take > m_room) take = static_cast<ULONG>(m_room > m_taken ? m_room - m_taken : 0);
    ULONG put = 0;
    HRESULT hr = take > 0 ? m_inner->WriteAt(at, buffer, take, &put) : S_OK;
    m_taken += put;
    if (written) *written = put;
    if (FAILED(hr)) return hr;
    return put < count ? kDiskFull : S_OK;
  }
  HRESULT Flush() override { return S_OK; }
  HRESULT SetSize(ULARGE_INTEGER size) override { return m_inner->SetSize(size); }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_UNIMPLEMENTEDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_UNIMPLEMENTEDFUNCTION; }
  HRESULT Stat(STATSTG* st, DWORD flags) override { return m_inner->Stat(st, flags); }

  void SetRoom(ULONGLONG room) { m_room = room; }
  std::string Bytes() {
    STATSTG st{};
    m_inner->Stat(&st, STATFLAG_NONAME);
    std::string out(static_cast<size_t>(st.cbSize.QuadPart), '\0');
    ULONG n = 0;
    ULARGE_INTEGER at;
    at.QuadPart = 0;
    if (!out.empty()) m_inner->ReadAt(at, out.data(), static_cast<ULONG>(out.size()), &n);
    out.resize(n);
    return out;
  }

  std::vector<std::pair<ULONGLONG, ULONG>> writes;  // (offset, count) of each WriteAt
  int reads = 0;

 private:
  ZEPMemLockBytes* m_inner;
  ULONGLONG m_room;
  ULONGLONG m_taken = 0;
};

// A stream opened through the lock-bytes table.
class Stream {
 public:
  explicit Stream(ZEPILockBytes* lb) {
    fill_lockbytes_filefunc64(&m_table);
    m_stream = m_table.zopen64_file(nullptr, lb, ZLIB_FILEFUNC_MODE_CREATE);
    EXPECT_NE(m_stream, nullptr);
  }
  ~Stream() {
    if (m_stream != nullptr) Close();
  }
  uLong Write(const std::string& data) { return m_table.zwrite_file(nullptr, m_stream, data.data(), data.size()); }
  uLong Read(char* out, uLong size) { return m_table.zread_file(nullptr, m_stream, out, size); }
  long Seek(ZPOS64_T offset, int origin) { return m_table.zseek64_file(nullptr, m_stream, offset, origin); }
  ZPOS64_T Tell() { return m_table.ztell64_file(nullptr, m_stream); }
  int Error() { return m_table.zerror_file(nullptr, m_stream); }
  int Close() {
    int rc = m_table.zclose_file(nullptr, m_stream);
    m_stream = nullptr;
    return rc;
  }

 private:
  zlib_filefunc64_def m_table;
  void* m_stream = nullptr;
};

using Writes = std::vector<std::pair<ULONGLONG, ULONG>>;

std::string Pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
  return s;
}

// Info-ZIP's unzip run with `args`: its exit status, its output in `out`.
int Unzip(std::initializer_list<std::string> args, std::string* out) {
  out->clear();
  return kt7test::Run("/usr/bin/unzip", args, out);
}

// --- the stream ----------------------------------------------------------------

TEST(ZipWriteGather, SmallWritesReachTheLockBytesInOneWriteAtClose) {
  RecordingLockBytes lb;
  Stream s(&lb);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::string field = Pattern(i % 2 == 0 ? 2 : 4, static_cast<char>('a' + i % 20));
    ASSERT_EQ(s.Write(field), field.size());
    expected += field;
  }
  EXPECT_EQ(s.Tell(), expected.size());
  EXPECT_TRUE(lb.writes.empty());
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(lb.writes, (Writes{{0, static_cast<ULONG>(expected.size())}}));
  EXPECT_EQ(lb.Bytes(), expected);
}

TEST(ZipWriteGather, RewriteInsideTheRunLandsInItAndTheReturnToTheEndWritesItOut) {
  // The shape of an entry: header fields, data, then the seek back to fill
  // in CRC and sizes and the return to the end.
  RecordingLockBytes lb;
  Stream s(&lb);
  std::string expected = Pattern(30, 'h') + Pattern(100, 'd');
  ASSERT_EQ(s.Write(expected.substr(0, 14)), 14u);
  ASSERT_EQ(s.Write(expected.substr(14, 16)), 16u);
  ASSERT_EQ(s.Write(expected.substr(30)), 100u);
  ASSERT_EQ(s.Seek(14, ZLIB_FILEFUNC_SEEK_SET), 0);
  ASSERT_EQ(s.Write("CRC-SIZESIZE"), 12u);
  expected.replace(14, 12, "CRC-SIZESIZE");
  EXPECT_TRUE(lb.writes.empty());
  ASSERT_EQ(s.Seek(130, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(lb.writes, (Writes{{0, 130}}));
  EXPECT_EQ(lb.Bytes(), expected);
  // The next entry starts a new run.
  ASSERT_EQ(s.Write("next"), 4u);
  EXPECT_EQ(lb.writes.size(), 1u);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(lb.writes, (Writes{{0, 130}, {130, 4}}));
  EXPECT_EQ(lb.Bytes(), expected + "next");
}

TEST(ZipWriteGather, RewriteOfBytesAlreadyWrittenOutLandsAtItsPlace) {
  // 3 MiB in minizip's 64 KiB blocks: runs of 1 MiB go out as they fill;
  // the header rewrite lies behind the run held then.
  RecordingLockBytes lb;
  Stream s(&lb);
  std::string expected;
  for (int i = 0; i < 48; ++i) {
    const std::string block = Pattern(65536, static_cast<char>('A' + i % 26));
    ASSERT_EQ(s.Write(block), block.size());
    expected += block;
  }
  EXPECT_EQ(lb.writes, (Writes{{0, 1u << 20}, {1u << 20, 1u << 20}}));
  ASSERT_EQ(s.Seek(14, ZLIB_FILEFUNC_SEEK_SET), 0);
  ASSERT_EQ(s.Write("0123456789ab"), 12u);
  expected.replace(14, 12, "0123456789ab");
  ASSERT_EQ(s.Seek(3u << 20, ZLIB_FILEFUNC_SEEK_SET), 0);
  ASSERT_EQ(s.Write("tail"), 4u);
  expected += "tail";
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(lb.writes, (Writes{{0, 1u << 20}, {1u << 20, 1u << 20}, {2u << 20, 1u << 20}, {14, 12}, {3u << 20, 4}}));
  EXPECT_TRUE(lb.Bytes() == expected);
}

TEST(ZipWriteGather, LargeWritesGoStraightThroughInOrder) {
  RecordingLockBytes lb;
  Stream s(&lb);
  const std::string big = Pattern(2u << 20, 'B');
  ASSERT_EQ(s.Write("head"), 4u);
  ASSERT_EQ(s.Write(big), big.size());
  ASSERT_EQ(s.Write("tail"), 4u);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(lb.writes, (Writes{{0, 4}, {4, 2u << 20}, {4 + (2u << 20), 4}}));
  EXPECT_TRUE(lb.Bytes() == "head" + big + "tail");
}

TEST(ZipWriteGather, ReadsAndTheSizeSeeTheGatheredBytes) {
  RecordingLockBytes lb;
  Stream s(&lb);
  ASSERT_EQ(s.Write("0123456789"), 10u);
  // The end is the end of what was written.
  ASSERT_EQ(s.Seek(0, ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_EQ(s.Tell(), 10u);
  ASSERT_EQ(s.Write("abc"), 3u);
  ASSERT_EQ(s.Seek(8, ZLIB_FILEFUNC_SEEK_SET), 0);
  char b[8] = {};
  ASSERT_EQ(s.Read(b, 5), 5u);
  EXPECT_EQ(std::string(b, 5), "89abc");
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(lb.Bytes(), "0123456789abc");
}

TEST(ZipWriteGather, RefusedBytesFailTheirWriteOutAndStayForTheNextTry) {
  RecordingLockBytes lb(20);
  Stream s(&lb);
  const std::string entry = Pattern(50, 'e');
  ASSERT_EQ(s.Write(entry.substr(0, 30)), 30u);
  ASSERT_EQ(s.Write(entry.substr(30)), 20u);
  ASSERT_EQ(s.Seek(14, ZLIB_FILEFUNC_SEEK_SET), 0);
  ASSERT_EQ(s.Write("xy"), 2u);
  // The return to the end writes the entry out: the device takes 20 bytes.
  EXPECT_EQ(s.Seek(50, ZLIB_FILEFUNC_SEEK_SET), -1);
  EXPECT_EQ(static_cast<HRESULT>(s.Error()), kDiskFull) << Hex(static_cast<HRESULT>(s.Error()));
  EXPECT_EQ(lb.Bytes(), entry.substr(0, 14) + "xy" + entry.substr(16, 4));
  // A write that the held run cannot take must write it out first: refused.
  ASSERT_EQ(s.Seek(5, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(s.Write("z"), 0u);
  // Room again: nothing was lost.
  lb.SetRoom(~0ull);
  ASSERT_EQ(s.Seek(50, ZLIB_FILEFUNC_SEEK_SET), 0);
  ASSERT_EQ(s.Write("end"), 3u);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(lb.Bytes(), entry.substr(0, 14) + "xy" + entry.substr(16) + "end");
}

TEST(ZipWriteGather, CloseReportsAFailedWriteOut) {
  RecordingLockBytes lb(5);
  Stream s(&lb);
  ASSERT_EQ(s.Write("0123456789"), 10u);
  EXPECT_EQ(s.Close(), -1);
  EXPECT_EQ(lb.Bytes(), "01234");
}

TEST(ZipReadWindows, TwoPlacesReadByTurnsKeepAWindowEach) {
  RecordingLockBytes lb;
  {
    Stream w(&lb);
    ASSERT_EQ(w.Write(Pattern(400000, 'r')), 400000u);
  }
  const std::string bytes = lb.Bytes();
  Stream s(&lb);
  char b[46];
  const int before = lb.reads;
  // A directory record at the end, then an entry's header in front, and
  // so on, as a walk through an archive reads them.
  for (int i = 0; i < 200; ++i) {
    const ZPOS64_T back = 350000 + static_cast<ZPOS64_T>(i) * 46, front = static_cast<ZPOS64_T>(i) * 300;
    ASSERT_EQ(s.Seek(back, ZLIB_FILEFUNC_SEEK_SET), 0);
    ASSERT_EQ(s.Read(b, 46), 46u);
    EXPECT_EQ(std::string(b, 46), bytes.substr(back, 46));
    ASSERT_EQ(s.Seek(front, ZLIB_FILEFUNC_SEEK_SET), 0);
    ASSERT_EQ(s.Read(b, 30), 30u);
    EXPECT_EQ(std::string(b, 30), bytes.substr(front, 30));
  }
  EXPECT_EQ(lb.reads - before, 2);
  // A write drops both windows: the next reads see it.
  ASSERT_EQ(s.Seek(10, ZLIB_FILEFUNC_SEEK_SET), 0);
  ASSERT_EQ(s.Write("NEW"), 3u);
  ASSERT_EQ(s.Seek(9, ZLIB_FILEFUNC_SEEK_SET), 0);
  ASSERT_EQ(s.Read(b, 5), 5u);
  EXPECT_EQ(std::string(b, 5), bytes.substr(9, 1) + "NEW" + bytes.substr(13, 1));
  ASSERT_EQ(s.Seek(350000, ZLIB_FILEFUNC_SEEK_SET), 0);
  ASSERT_EQ(s.Read(b, 4), 4u);
  EXPECT_EQ(std::string(b, 4), bytes.substr(350000, 4));
  EXPECT_EQ(lb.reads - before, 4);
}

// --- archives --------------------------------------------------------------------

TEST(ZipReadWindows, LayoutCheckReadsLocalHeadersInPieces) {
  RecordingLockBytes lb;
  int err = 0;
  HRESULT streamResult = S_OK;
  zipFile zf = ZEPZipOpenOnLockBytes(&lb, APPEND_STATUS_CREATE, 0, &err, &streamResult);
  ASSERT_NE(zf, nullptr) << err;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "e" + std::to_string(i), data = Pattern(static_cast<size_t>(i % 300), 'z');
    ASSERT_EQ(zipOpenNewFileInZip(zf, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
  const int before = lb.reads;
  EXPECT_EQ(ZEPZipCheckLayout(&lb), S_OK);
  // About 200 KiB of entries: a few pieces, not a read per header.
  EXPECT_LT(lb.reads - before, 20);
}

// The local header of the entry at `at` in `bytes`: its CRC and sizes.
struct LocalHeader {
  ULONG signature, crc, compressed, uncompressed;
};
LocalHeader HeaderAt(const std::string& bytes, size_t at) {
  const BYTE* p = reinterpret_cast<const BYTE*>(bytes.data()) + at;
  return {ZEPZipLe32(p), ZEPZipLe32(p + 14), ZEPZipLe32(p + 18), ZEPZipLe32(p + 22)};
}

TEST(ZipWriteGather, EachAddedFileReachesTheLockBytesWholeInOneWrite) {
  kt7test::TempDir dir;
  const std::vector<std::string> contents = {"", "x", Pattern(3000, 'p'), Pattern(70000, 'q')};
  RecordingLockBytes lb;
  int err = 0;
  HRESULT streamResult = S_OK;
  zipFile zf = ZEPZipOpenOnLockBytes(&lb, APPEND_STATUS_CREATE, 0, &err, &streamResult);
  ASSERT_NE(zf, nullptr) << err;
  const QVNSysPath base(dir.path().c_str());
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir.file("f" + std::to_string(i) + ".txt");
    kt7test::WriteFile(path, contents[i]);
    const size_t before = lb.writes.size();
    const ULONGLONG start = before == 0 ? 0 : lb.writes.back().first + lb.writes.back().second;
    QVNSysPath p(path.c_str());
    ASSERT_EQ(AddFileInZip(zf, 6, &base, 0, &p, 1, nullptr, 0), S_OK);
    ASSERT_EQ(lb.writes.size(), before + 1);
    EXPECT_EQ(lb.writes.back().first, start);
    // Header, data and the fixed-up CRC and sizes, all there.
    const LocalHeader h = HeaderAt(lb.Bytes(), static_cast<size_t>(start));
    EXPECT_EQ(h.signature, 0x04034b50u);
    EXPECT_EQ(h.uncompressed, contents[i].size());
    EXPECT_EQ(h.crc, crc32(0, reinterpret_cast<const Bytef*>(contents[i].data()), contents[i].size()));
    // The fixed header, the name and the 6-byte marker field, then the data.
    EXPECT_EQ(lb.writes.back().second, 30 + std::string("f0.txt").size() + 6 + h.compressed);
  }
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
  ziptest::MemUnzip uz(lb.Bytes());
  ASSERT_EQ(uz.result(), S_OK);
  const auto all = ziptest::ReadAll(uz.handle());
  ASSERT_EQ(all.size(), contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(all[i].first, "f" + std::to_string(i) + ".txt");
    EXPECT_TRUE(all[i].second == contents[i]) << i;
  }
}

TEST(ZipWriteGather, EncryptedTreeEntriesEachOpenWithInfoZip) {
  // One encoder serves the whole walk: it is reset and keyed again for
  // each entry.
  kt7test::TempDir dir;
  const std::string src = dir.file("src");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", Pattern(5000, 'a')}, {"b/empty.txt", ""}, {"b/c.bin", Pattern(200000, 'c')}, {"d.txt", "d\n"}};
  for (const auto& f : files) {
    ASSERT_EQ(kt7test::Shell("mkdir -p \"$(dirname '" + src + "/" + f.first + "')\""), 0);
    kt7test::WriteFile(src + "/" + f.first, f.second);
  }
  for (int level : {0, 6, 9}) {
    SCOPED_TRACE(level);
    ziptest::MemZipWriter w;
    const QVNSysPath base(src.c_str());
    ASSERT_EQ(AddDirInZip(w.handle(), level, &base, 0, QVNSysPath(src.c_str()), "pw-\xC3\xA9", 0), S_OK);
    const std::string zipPath = dir.file("enc" + std::to_string(level) + ".zip");
    kt7test::WriteFile(zipPath, w.Finish());
    std::string out;
    ASSERT_EQ(Unzip({"-P", "pw-\xC3\xA9", "-t", zipPath}, &out), 0) << out;
    for (const auto& f : files) {
      ASSERT_EQ(Unzip({"-P", "pw-\xC3\xA9", "-p", zipPath, f.first}, &out), 0) << f.first;
      EXPECT_TRUE(out == f.second) << f.first << ": " << out.size() << " bytes";
    }
  }
}

// --- the archive object ----------------------------------------------------------

struct ZipDeleter {
  void operator()(QVNSysZipFile* z) const { delete z; }
};
using ZipPtr = std::unique_ptr<QVNSysZipFile, ZipDeleter>;
ZipPtr MakeZip() {
  QVNSysZipFile* z = nullptr;
  EXPECT_EQ(QVNSysMakeZipFile(z), S_OK);
  return ZipPtr(z);
}

TEST(ZipWriteGather, AddDirectoryMakesArchivesInfoZipReads) {
  kt7test::TempDir dir;
  const std::string src = dir.file("tree");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 300; ++i)
    files.emplace_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
                       Pattern(static_cast<size_t>((i * 997) % 9000), static_cast<char>('a' + i % 26)));
  files.emplace_back("big.bin", Pattern(3u << 20, 'B'));
  for (const auto& f : files) {
    ASSERT_EQ(kt7test::Shell("mkdir -p \"$(dirname '" + src + "/" + f.first + "')\""), 0);
    kt7test::WriteFile(src + "/" + f.first, f.second);
  }
  struct Case {
    int level;
    DWORD options;
  };
  for (const Case c : {Case{0, 0}, Case{6, 0}, Case{9, 0}, Case{6, 0x10}, Case{1, 0x01}}) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.options));
    const std::string zipPath = dir.file("t" + std::to_string(c.level) + "-" + std::to_string(c.options) + ".zip");
    ZipPtr z = MakeZip();
    const QVNSysPath base(dir.path().c_str());
    ASSERT_EQ(z->OpenZip(QVNSysPath(zipPath.c_str()), 1, c.options), S_OK);
    ASSERT_EQ(z->AddDirectory(QVNSysPath(src.c_str()), c.level, &base, 0), S_OK);
    ASSERT_EQ(z->Close(0), S_OK);
    std::string out;
    ASSERT_EQ(Unzip({"-t", zipPath}, &out), 0) << out;
    const std::string dest = dir.file("x" + std::to_string(c.level) + "-" + std::to_string(c.options));
    ASSERT_EQ(Unzip({"-q", zipPath, "-d", dest}, &out), 0) << out;
    for (const auto& f : files) EXPECT_TRUE(kt7test::ReadFile(dest + "/tree/" + f.first) == f.second) << f.first;
  }
}

TEST(ZipWriteGather, ArchiveLeftOpenIsCompleteWhenTheObjectGoes) {
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("a.txt"), Pattern(1000, 'a'));
  const std::string zipPath = dir.file("left.zip");
  {
    ZipPtr z = MakeZip();
    const QVNSysPath base(dir.path().c_str());
    QVNSysPath a(dir.file("a.txt").c_str());
    ASSERT_EQ(z->OpenZip(QVNSysPath(zipPath.c_str()), 1, 0), S_OK);
    ASSERT_EQ(z->AddFile(&a, 1, 6, &base, 0), S_OK);
    // An entry still open and gathered bytes: the object goes without Close.
    ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("open.txt"), 6, 0), S_OK);
    const std::string data = Pattern(700, 'o');
    ASSERT_EQ(z->AddBufferInZip(data.data(), data.size()), S_OK);
  }
  std::string out;
  ASSERT_EQ(Unzip({"-t", zipPath}, &out), 0) << out;
  ASSERT_EQ(Unzip({"-p", zipPath, "a.txt"}, &out), 0);
  EXPECT_TRUE(out == Pattern(1000, 'a'));
  ASSERT_EQ(Unzip({"-p", zipPath, "open.txt"}, &out), 0);
  EXPECT_TRUE(out == Pattern(700, 'o'));
}

// --- a full device (/dev/full: these cases hold the dev_full lock) ----------------

TEST(ZipWriteGatherFullDevice, AddFileFailsOnTheEntryTheDeviceCannotTake) {
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("a.txt"), Pattern(1000, 'a'));
  const QVNSysPath base(dir.path().c_str());
  QVNSysPath a(dir.file("a.txt").c_str());
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath("/dev/full"), 1, 0), S_OK);
  EXPECT_EQ(Hex(z->AddFile(&a, 1, 6, &base, 0)), Hex(kDiskFull));
  // The archive cannot be finished either, and says so.
  EXPECT_TRUE(FAILED(z->Close(0)));
}

TEST(ZipWriteGatherFullDevice, EntryFunctionsAndTheCloseReportTheDevice) {
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("a.txt"), Pattern(1000, 'a'));
  const QVNSysPath base(dir.path().c_str());
  QVNSysPath a(dir.file("a.txt").c_str());
  HRESULT hr = S_OK;
  ZEPBuffFileILB* lb = new ZEPBuffFileILB(u"/dev/full", STGM_READWRITE, 0, &hr, 256, nullptr);
  ASSERT_EQ(hr, S_OK);
  int err = 0;
  HRESULT streamResult = S_OK;
  zipFile zf = ZEPZipOpenOnLockBytes(lb, APPEND_STATUS_CREATE, 0, &err, &streamResult);
  ASSERT_NE(zf, nullptr) << err;
  EXPECT_EQ(Hex(AddFileInZip(zf, 6, &base, 0, &a, 1, nullptr, 0)), Hex(kDiskFull));
  EXPECT_TRUE(FAILED(AddFileInZip(zf, 0, &base, 0, &a, 1, nullptr, 0)));
  EXPECT_EQ(ZEPZipCloseOnLockBytes(zf, &streamResult), ZIP_ERRNO);
  EXPECT_EQ(Hex(streamResult), Hex(kDiskFull));
  lb->Release();
}

}  // namespace
