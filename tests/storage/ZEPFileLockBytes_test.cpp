// The four file lock-bytes kinds beyond the shared table: open results and
// their trace lines, the window of the buffered kind, the growth of the
// mapped kind, the 4 GB rule, Stat flags, late errors at destruction and
// failures of the file underneath.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "KT7WinFileInternal.h"
#include "QVNSysTrace.h"
#include "ZEPBuffFileILB.h"
#include "ZEPFileLockBytes.h"
#include "ZEPMapFileLockBytes.h"

namespace {

enum class Kind { Plain, Positional, Buffered, Mapped };
const Kind kAllKinds[] = {Kind::Plain, Kind::Positional, Kind::Buffered, Kind::Mapped};

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Plain:
      return "plain";
    case Kind::Positional:
      return "positional";
    case Kind::Buffered:
      return "buffered";
    case Kind::Mapped:
      return "mapped";
  }
  return "?";
}

std::u16string W(const std::string& s) { return KT7Utf8ToUtf16(s.c_str()); }

ZEPFileLockBytes* Make(Kind k, const std::string& path, ZEPSTGM mode, DWORD create, HRESULT* hr,
                       STGErrorInfo* info = nullptr, ULONGLONG window = 256) {
  std::u16string p = W(path);
  switch (k) {
    case Kind::Plain:
      return new ZEPFileLockBytes(p.c_str(), mode, create, hr, info);
    case Kind::Positional:
      return new ZEPFileLockBytesEx(p.c_str(), mode, create, hr, info);
    case Kind::Buffered:
      return new ZEPBuffFileILB(p.c_str(), mode, create, hr, window, info);
    case Kind::Mapped:
      return new ZEPMapFileLockBytes(p.c_str(), mode, create, hr, info);
  }
  return nullptr;
}

ULARGE_INTEGER At(ULONGLONG v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 31 + seed * 17 + (i >> 7)) & 0xFF);
  return s;
}

long long DiskSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

std::string Hex(HRESULT hr) {
  char b[16];
  snprintf(b, sizeof b, "%x", (unsigned)hr);
  return b;
}

int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Logs every count asked of ReadFile on this thread while it lives.
class ReadLog {
 public:
  ReadLog() {
    m_plan.readLog = &m_counts;
    KT7SetFileFaultPlan(&m_plan);
  }
  ~ReadLog() { KT7SetFileFaultPlan(nullptr); }
  std::vector<DWORD> Take() {
    std::vector<DWORD> out;
    out.swap(m_counts);
    return out;
  }

 private:
  KT7FileFaultPlan m_plan;
  std::vector<DWORD> m_counts;
};

const HRESULT kNoConnection = KT7_HR(0x800704C9u);
const HRESULT kFileNotFound = KT7_HR(0x80070002u);
const HRESULT kAccessDenied = KT7_HR(0x80070005u);

}  // namespace

// --- opening ---

TEST(FileLockBytesOpen, ResultsAndTraceLines) {
  kt7test::TempDir dir;
  const std::string existing = dir.file("there.bin");
  kt7test::WriteFile(existing, Pattern(100));
  struct Row {
    const char* what;
    std::string path;
    ZEPSTGM mode;
    DWORD create;
    HRESULT hr;
  } rows[] = {
      {"existing, read", existing, STGM_READ, 0, S_OK},
      {"existing, write", existing, STGM_READWRITE, 0, S_OK},
      {"new file", dir.file("new.bin"), STGM_READWRITE, 1, S_OK},
      {"missing", dir.file("missing.bin"), STGM_READ, 0, kFileNotFound},
      {"create nibble on an existing file", existing, STGM_READWRITE, 1, KT7_HR(0x80070050u)},
      {"bad access nibble", existing, 3, 0, STG_E_INVALIDFUNCTION},
      {"no name filter", existing, STGM_READ | ZEPSTGM_NONAMEFILTER, 0, S_OK},
      // A path holding "https://" further on is a local path, not a URL.
      {"URL text inside a local path", dir.file("x/https://host/a"), STGM_READ, 0, KT7_HR(0x80070003u)},
  };
  for (Kind k : kAllKinds) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(KindName(k)) + ": " + r.what);
      QVNSysTraceCapture trace("ILB");
      HRESULT hr = E_UNEXPECTED;
      ZEPFileLockBytes* lb = Make(k, r.path, r.mode, r.create, &hr);
      EXPECT_EQ(hr, r.hr);
      std::vector<std::string> expected = {"Just tried to open file " + r.path + ", return code is " + Hex(r.hr)};
      EXPECT_EQ(trace.Messages(), expected);
      EXPECT_EQ(lb->Release(), 0u);
      if (r.path != existing) unlink(r.path.c_str());
    }
  }
}

TEST(FileLockBytesOpen, RefusedNameStopsBeforeTheOpen) {
  kt7test::TempDir dir;
  for (Kind k : kAllKinds) {
    SCOPED_TRACE(KindName(k));
    QVNSysTraceCapture trace("ILB");
    HRESULT hr = S_OK;
    ZEPFileLockBytes* lb = Make(k, dir.file("a*b"), STGM_READWRITE, 1, &hr);
    EXPECT_EQ(hr, KT7_HR(0x8007007Bu));
    EXPECT_TRUE(trace.Messages().empty());
    EXPECT_EQ(DiskSize(dir.file("a*b")), -1);
    EXPECT_EQ(lb->Release(), 0u);
  }
}

TEST(FileLockBytesOpen, KeptRecordFromTheOpenHandle) {
  kt7test::TempDir dir;
  const std::string p = dir.file("rec.bin");
  kt7test::WriteFile(p, Pattern(1234));
  for (Kind k : kAllKinds) {
    SCOPED_TRACE(KindName(k));
    HRESULT hr;
    const ZEPSTGM mode = STGM_READ | STGM_SHARE_DENY_WRITE;
    ZEPFileLockBytes* lb = Make(k, p, mode, 0, &hr);
    ASSERT_EQ(hr, S_OK);
    STATSTG st{};
    ASSERT_EQ(lb->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.type, 0u);
    EXPECT_EQ(st.cbSize.QuadPart, 1234u);
    EXPECT_EQ(st.grfMode, mode);
    ASSERT_NE(st.pwcsName, nullptr);
    EXPECT_EQ(std::u16string(st.pwcsName), W(p));
    CoTaskMemFree(st.pwcsName);
    int64_t secs = 0, ns = 0;
    KT7FileTimeToUnix(st.mtime, &secs, &ns);
    struct stat sys;
    ASSERT_EQ(stat(p.c_str(), &sys), 0);
    EXPECT_EQ(secs, (int64_t)sys.st_mtim.tv_sec);
    EXPECT_EQ(lb->Release(), 0u);
  }
}

TEST(FileLockBytesOpen, DefaultObjectsHaveNoFile) {
  std::vector<ZEPFileLockBytes*> all = {new ZEPFileLockBytes(), new ZEPFileLockBytesEx(), new ZEPBuffFileILB(),
                                        new ZEPMapFileLockBytes()};
  for (ZEPFileLockBytes* lb : all) {
    char b[4];
    ULONG n = 77;
    EXPECT_LE(lb->ReadAt(At(0), b, 4, &n), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(lb->Flush(), S_OK);
    STATSTG st{};
    lb->Stat(&st, ZEPSTATFLAG_NOREFRESH);
    EXPECT_EQ(st.cbSize.QuadPart, 0u);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(lb->Release(), 0u);
  }
}

// --- URL paths ---

class FileLockBytesUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    had_ = KT7GetEnvironment("TMPDIR", &old_);
    KT7SetEnvironment("TMPDIR", temp_.path().c_str());
  }
  void TearDown() override { KT7SetEnvironment("TMPDIR", had_ ? old_.c_str() : nullptr); }
  size_t TempFiles() const {
    size_t n = 0;
    if (DIR* d = opendir(temp_.path().c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
      closedir(d);
    }
    return n;
  }
  kt7test::TempDir temp_;
  std::string old_;
  bool had_ = false;
};

TEST_F(FileLockBytesUrl, UnreachableServerIsAnIncompleteDownload) {
  struct Row {
    std::string url;
    std::string traced;  // the user information never shows
  } rows[] = {
      {"http://127.0.0.1:9/a.bin", "http://127.0.0.1:9/a.bin"},
      {"https://user:secret@127.0.0.1:9/a.bin", "https://***@127.0.0.1:9/a.bin"},
      {"HTTPS://user@127.0.0.1:9/b?x=a@b", "HTTPS://***@127.0.0.1:9/b?x=a@b"},
  };
  for (Kind k : kAllKinds) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(KindName(k)) + " " + r.url);
      QVNSysTraceCapture trace("ILB");
      HRESULT hr = S_OK;
      ZEPFileLockBytes* lb = Make(k, r.url, STGM_READ, 0, &hr);
      // Nothing listens on port 9 of loopback: the download fails.
      EXPECT_EQ(hr, STG_E_INCOMPLETE);
      std::vector<std::string> expected = {"Just tried to open file " + r.traced + ", return code is 80030201"};
      EXPECT_EQ(trace.Messages(), expected);
      EXPECT_EQ(lb->Release(), 0u);
      EXPECT_EQ(TempFiles(), 0u);  // the temporary copy does not outlive the failure
    }
  }
}

// --- the buffered window ---

namespace {

enum class BOp { Read, Write, Flush, SetSize, Stat };
enum class Disk { Any, Same, Synced };  // on-disk content after the step

struct BStep {
  BOp op;
  ULONGLONG offset;
  ULONG count;
  ULONG expect;              // bytes transferred, or the Stat size
  std::vector<DWORD> reads;  // counts asked of the file during the step
  Disk disk;
};

BStep Rd(ULONGLONG o, ULONG c, ULONG e, std::vector<DWORD> reads) { return {BOp::Read, o, c, e, reads, Disk::Any}; }
BStep Wr(ULONGLONG o, ULONG c, Disk d) { return {BOp::Write, o, c, c, {}, d}; }
BStep Fl() { return {BOp::Flush, 0, 0, 0, {}, Disk::Synced}; }
BStep Sz(ULONGLONG s) { return {BOp::SetSize, s, 0, 0, {}, Disk::Synced}; }
BStep St(ULONG size, Disk d = Disk::Any) { return {BOp::Stat, 0, 0, size, {}, d}; }

struct BCase {
  const char* name;
  size_t fileSize;
  ULONGLONG window;
  std::vector<BStep> steps;
  size_t finalSize;
};

}  // namespace

TEST(BufferedFileLockBytes, WindowTable) {
  const BCase cases[] = {
      {"small read loads the window, next read served from it",
       1000,
       256,
       {Rd(0, 10, 10, {256}), Rd(100, 10, 10, {}), Rd(250, 6, 6, {}), Rd(256, 1, 1, {256})},
       1000},
      {"read larger than the window goes straight to the file",
       1000,
       256,
       {Rd(0, 1000, 1000, {1000}), Rd(1000, 10, 0, {256}), Rd(0, 10, 10, {256})},
       1000},
      {"write inside a loaded window stays in memory until a flush",
       1000,
       256,
       {Rd(0, 10, 10, {256}), Wr(5, 10, Disk::Same), St(1000, Disk::Same), Rd(0, 20, 20, {}), Fl()},
       1000},
      {"read past a short file's end is empty", 10, 256, {Rd(0, 10, 10, {256}), Rd(100, 10, 0, {256})}, 10},
      {"bytes written past the file's end count in Stat",
       10,
       256,
       {Rd(0, 10, 10, {256}), Wr(5, 20, Disk::Same), St(25, Disk::Same), Rd(0, 30, 25, {256}), Fl(), St(25)},
       25},
      {"a write reaching the window's end writes it back",
       1000,
       256,
       {Rd(0, 10, 10, {256}), Wr(250, 6, Disk::Synced)},
       1000},
      {"a write across the window's end: window part, write-back, the rest straight",
       1000,
       256,
       {Rd(0, 10, 10, {256}), Wr(200, 100, Disk::Synced), Rd(300, 10, 10, {256})},
       1000},
      {"a write with an empty window goes straight to the file",
       1000,
       256,
       {Wr(0, 10, Disk::Synced), Wr(500, 10, Disk::Synced)},
       1000},
      {"a read elsewhere writes a dirty window back first",
       1000,
       256,
       {Rd(0, 10, 10, {256}), Wr(5, 10, Disk::Same), Rd(600, 10, 10, {256}), St(1000, Disk::Synced)},
       1000},
      {"SetSize writes back, resizes and empties the window",
       1000,
       256,
       {Rd(0, 10, 10, {256}), Wr(5, 10, Disk::Same), Sz(300), St(300), Rd(0, 10, 10, {256})},
       300},
      {"the window grows a file by writes past its end",
       100,
       256,
       {Rd(90, 10, 10, {256}), Wr(95, 100, Disk::Same), St(195), Fl(), Wr(195, 61, Disk::Synced), St(256)},
       256},
      {"reads spanning the window's end reload it",
       5000,
       4096,
       {Rd(100, 10, 10, {4096}), Rd(4090, 20, 20, {}), Rd(4190, 20, 20, {4096}), Rd(4300, 8, 8, {})},
       5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt7test::TempDir dir;
    const std::string p = dir.file("w.bin");
    std::string model = Pattern(c.fileSize);
    kt7test::WriteFile(p, model);
    std::string synced = model;
    HRESULT hr;
    auto* lb = static_cast<ZEPBuffFileILB*>(Make(Kind::Buffered, p, STGM_READWRITE, 0, &hr, nullptr, c.window));
    ASSERT_EQ(hr, S_OK);
    unsigned seed = 2;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const BStep& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::vector<DWORD> reads;
      {
        ReadLog log;
        switch (s.op) {
          case BOp::Read: {
            std::string got(s.count, '\xEE');
            ULONG n = 0;
            ASSERT_EQ(lb->ReadAt(At(s.offset), got.data(), s.count, &n), S_OK);
            ASSERT_EQ(n, s.expect);
            if (n > 0) {
              EXPECT_EQ(got.substr(0, n), model.substr(s.offset, n));
            }
            break;
          }
          case BOp::Write: {
            std::string data = Pattern(s.count, seed++);
            ULONG n = 0;
            ASSERT_EQ(lb->WriteAt(At(s.offset), data.data(), s.count, &n), S_OK);
            ASSERT_EQ(n, s.count);
            if (model.size() < s.offset + s.count) model.resize(s.offset + s.count, '\0');
            model.replace(s.offset, s.count, data);
            break;
          }
          case BOp::Flush:
            ASSERT_EQ(lb->Flush(), S_OK);
            break;
          case BOp::SetSize:
            ASSERT_EQ(lb->SetSize(At(s.offset)), S_OK);
            model.resize(s.offset, '\0');
            break;
          case BOp::Stat: {
            STATSTG st{};
            ASSERT_EQ(lb->Stat(&st, STATFLAG_NONAME), S_OK);
            EXPECT_EQ(st.cbSize.QuadPart, s.expect);
            break;
          }
        }
        reads = log.Take();
      }
      if (s.op == BOp::Read) {
        EXPECT_EQ(reads, s.reads);
      }
      std::string disk = kt7test::ReadFile(p);
      if (s.disk == Disk::Same) {
        EXPECT_EQ(disk, synced);
      }
      if (s.disk == Disk::Synced) {
        EXPECT_EQ(disk, model);
        synced = model;
      }
    }
    EXPECT_EQ(lb->Release(), 0u);
    EXPECT_EQ(kt7test::ReadFile(p), model);
    EXPECT_EQ(model.size(), c.finalSize);
  }
}

TEST(BufferedFileLockBytes, DefaultWindowFollowsSizeG) {
  EXPECT_EQ(ZEPBuffFileILB::_SizeG, 256u);
  kt7test::TempDir dir;
  const std::string p = dir.file("g.bin");
  kt7test::WriteFile(p, Pattern(1000));
  struct Row {
    ULONGLONG sizeG;
    ULONGLONG window;
    DWORD loaded;
  } rows[] = {{256, 0, 256}, {64, 0, 64}, {64, 128, 128}, {4096, 0, 4096}};
  for (const auto& r : rows) {
    ZEPBuffFileILB::_SizeG = r.sizeG;
    HRESULT hr;
    ZEPFileLockBytes* lb = Make(Kind::Buffered, p, STGM_READ, 0, &hr, nullptr, r.window);
    ASSERT_EQ(hr, S_OK);
    char b[8];
    ULONG n;
    ReadLog log;
    ASSERT_EQ(lb->ReadAt(At(0), b, 8, &n), S_OK);
    EXPECT_EQ(log.Take(), std::vector<DWORD>{r.loaded});
    lb->Release();
  }
  ZEPBuffFileILB::_SizeG = 256;
}

// --- 4 GB rule, on sparse files ---

TEST(FileLockBytesLimits, FourGigabytesWithoutLargeFile) {
  const ULONGLONG limit = 0xFFFFFFFEull;
  for (Kind k : {Kind::Plain, Kind::Positional, Kind::Buffered}) {
    for (bool large : {false, true}) {
      SCOPED_TRACE(std::string(KindName(k)) + (large ? " large" : " small"));
      kt7test::TempDir dir;
      const std::string p = dir.file("big.bin");
      HRESULT hr;
      ZEPFileLockBytes* lb = Make(k, p, STGM_READWRITE | (large ? ZEPSTGM_LARGEFILE : 0), 1, &hr);
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(lb->SetSize(At(limit + 1)), large ? S_OK : STG_E_DOCFILETOOLARGE);
      ASSERT_EQ(lb->SetSize(At(limit)), S_OK);
      EXPECT_EQ(DiskSize(p), (long long)limit);
      std::string data = Pattern(32);
      ULONG n = 99;
      EXPECT_EQ(lb->WriteAt(At(0xFFFFFFF0ull), data.data(), 32, &n), large ? S_OK : STG_E_DOCFILETOOLARGE);
      EXPECT_EQ(n, large ? 32u : 0u);
      EXPECT_EQ(DiskSize(p), large ? 0x100000010ll : (long long)limit);
      // Up to the limit itself is allowed.
      EXPECT_EQ(lb->WriteAt(At(0xFFFFFFF0ull), data.data(), 14, &n), S_OK);
      EXPECT_EQ(lb->Flush(), S_OK);
      std::string back(14, '\0');
      ASSERT_EQ(lb->ReadAt(At(0xFFFFFFF0ull), back.data(), 14, &n), S_OK);
      EXPECT_EQ(back, data.substr(0, 14));
      EXPECT_EQ(lb->Release(), 0u);
    }
  }
  // The mapped kind refuses the same writes before mapping anything; its
  // file is cut to the content at the end.
  kt7test::TempDir dir;
  const std::string p = dir.file("map.bin");
  HRESULT hr;
  ZEPFileLockBytes* lb = Make(Kind::Mapped, p, STGM_READWRITE, 1, &hr);
  ASSERT_EQ(hr, S_OK);
  std::string data = Pattern(32);
  ULONG n = 99;
  EXPECT_EQ(lb->WriteAt(At(0xFFFFFFF0ull), data.data(), 32, &n), STG_E_DOCFILETOOLARGE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(DiskSize(p), 65536);
  EXPECT_EQ(lb->Release(), 0u);
  EXPECT_EQ(DiskSize(p), 0);
}

// --- read-only objects ---

TEST(FileLockBytesReadOnly, SetSizeAndWriteAreRefused) {
  struct Row {
    Kind kind;
    HRESULT setSize;
    HRESULT write;
  } rows[] = {
      {Kind::Plain, STG_E_INVALIDFLAG, kAccessDenied},
      {Kind::Positional, STG_E_INVALIDFLAG, kAccessDenied},
      {Kind::Buffered, STG_E_INVALIDFLAG, kAccessDenied},
      {Kind::Mapped, STG_E_ACCESSDENIED, STG_E_ACCESSDENIED},
  };
  kt7test::TempDir dir;
  const std::string p = dir.file("ro.bin");
  kt7test::WriteFile(p, Pattern(100));
  for (const auto& r : rows) {
    SCOPED_TRACE(KindName(r.kind));
    HRESULT hr;
    ZEPFileLockBytes* lb = Make(r.kind, p, STGM_READ, 0, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(lb->SetSize(At(10)), r.setSize);
    char b[10];
    ULONG n = 0;
    ASSERT_EQ(lb->ReadAt(At(0), b, 10, &n), S_OK);  // loads the window of the buffered kind
    EXPECT_EQ(lb->WriteAt(At(0), "0123456789", 10, &n), r.write);
    EXPECT_EQ(lb->Release(), 0u);
    EXPECT_EQ(kt7test::ReadFile(p), Pattern(100));
  }
}

TEST(FileLockBytesReadOnly, MappedEmptyFileMapsNothing) {
  kt7test::TempDir dir;
  const std::string p = dir.file("empty.bin");
  kt7test::WriteFile(p, "");
  HRESULT hr = E_FAIL;
  ZEPFileLockBytes* lb = Make(Kind::Mapped, p, STGM_READ, 0, &hr);
  EXPECT_EQ(hr, S_OK);
  char b[10];
  ULONG n = 7;
  EXPECT_EQ(lb->ReadAt(At(0), b, 10, &n), S_OK);
  EXPECT_EQ(n, 0u);
  STATSTG st{};
  EXPECT_EQ(lb->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 0u);
  EXPECT_EQ(DiskSize(p), 0);
  EXPECT_EQ(lb->Release(), 0u);
  EXPECT_EQ(DiskSize(p), 0);

  kt7test::WriteFile(p, Pattern(300));
  lb = Make(Kind::Mapped, p, STGM_READ, 0, &hr);
  ASSERT_EQ(hr, S_OK);
  std::string got(400, '\0');
  ASSERT_EQ(lb->ReadAt(At(0), got.data(), 400, &n), S_OK);
  EXPECT_EQ(got.substr(0, n), Pattern(300));
  EXPECT_EQ(lb->Release(), 0u);
  EXPECT_EQ(DiskSize(p), 300);
}

// --- mapped growth ---

namespace {
struct MStep {
  enum { Write, SetSize } op;
  ULONGLONG offset;  // SetSize: the size
  ULONG count;
  long long disk;     // file size on disk after the step
  ULONGLONG content;  // Stat size after the step
};
struct MCase {
  const char* name;
  size_t initial;
  std::vector<MStep> steps;
  long long afterOpen;
  long long atEnd;
};
}  // namespace

TEST(MappedFileLockBytes, GrowthInStepsAndCutAtClose) {
  const MCase cases[] = {
      {"empty file mapped at 64 KiB, 10 bytes left at the end", 0, {{MStep::Write, 0, 10, 65536, 10}}, 65536, 10},
      {"a write ending at 70,000 remaps at 196,608", 0, {{MStep::Write, 69990, 10, 196608, 70000}}, 65536, 70000},
      {"growth only when a write reaches the mapped size",
       0,
       {{MStep::Write, 0, 100, 65536, 100},
        {MStep::Write, 65000, 535, 65536, 65535},
        {MStep::Write, 65535, 1, 196608, 65536},
        {MStep::Write, 100000, 10, 196608, 100010},
        {MStep::Write, 196600, 8, 327680, 196608}},
       65536,
       196608},
      {"an existing file is mapped at its size",
       100,
       {{MStep::Write, 0, 10, 100, 100}, {MStep::Write, 95, 10, 131072, 105}},
       100,
       105},
      {"SetSize down cuts the content",
       0,
       {{MStep::Write, 0, 1000, 65536, 1000}, {MStep::SetSize, 100, 0, 65536, 100}},
       65536,
       100},
      {"SetSize up only reserves",
       0,
       {{MStep::Write, 0, 10, 65536, 10}, {MStep::SetSize, 300000, 0, 327680, 10}},
       65536,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt7test::TempDir dir;
    const std::string p = dir.file("m.bin");
    std::string model = Pattern(c.initial);
    kt7test::WriteFile(p, model);
    HRESULT hr;
    ZEPFileLockBytes* lb = Make(Kind::Mapped, p, STGM_READWRITE, 0, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(DiskSize(p), c.afterOpen);
    unsigned seed = 3;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const MStep& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.op == MStep::Write) {
        std::string data = Pattern(s.count, seed++);
        ULONG n = 0;
        ASSERT_EQ(lb->WriteAt(At(s.offset), data.data(), s.count, &n), S_OK);
        EXPECT_EQ(n, s.count);
        if (model.size() < s.offset + s.count) model.resize(s.offset + s.count, '\0');
        model.replace(s.offset, s.count, data);
      } else {
        ASSERT_EQ(lb->SetSize(At(s.offset)), S_OK);
        if (s.offset < model.size()) model.resize(s.offset);
      }
      EXPECT_EQ(DiskSize(p), s.disk);
      STATSTG st{};
      ASSERT_EQ(lb->Stat(&st, STATFLAG_NONAME), S_OK);
      EXPECT_EQ(st.cbSize.QuadPart, s.content);
    }
    EXPECT_EQ(lb->Flush(), S_OK);
    EXPECT_EQ(lb->Release(), 0u);
    EXPECT_EQ(DiskSize(p), c.atEnd);
    EXPECT_EQ(kt7test::ReadFile(p), model);
  }
}

// --- Stat flags ---

TEST(FileLockBytesStat, FlagsAndKeptSize) {
  // A 100-byte file grows to 150 through the object; then each kind answers
  // a sequence of Stat calls.
  struct Ask {
    DWORD flags;
    ULONGLONG size;
    bool name;
  };
  struct Row {
    Kind kind;
    std::vector<Ask> asks;
  } rows[] = {
      {Kind::Plain, {{0x10, 100, false}, {0x11, 100, false}, {1, 150, false}, {0, 150, true}, {0x10, 150, false}}},
      // The positional kind gives the file's size to the caller only.
      {Kind::Positional, {{0x10, 100, false}, {0, 150, true}, {1, 150, false}, {0x10, 100, false}}},
      {Kind::Buffered, {{0x10, 100, false}, {0, 150, true}, {0x10, 150, false}}},
      {Kind::Mapped, {{0x10, 150, false}, {0, 150, true}, {1, 150, false}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(KindName(r.kind));
    kt7test::TempDir dir;
    const std::string p = dir.file("s.bin");
    kt7test::WriteFile(p, Pattern(100));
    HRESULT hr;
    ZEPFileLockBytes* lb = Make(r.kind, p, STGM_READWRITE, 0, &hr);
    ASSERT_EQ(hr, S_OK);
    ULONG n;
    ASSERT_EQ(lb->WriteAt(At(100), Pattern(50).data(), 50, &n), S_OK);
    for (const auto& a : r.asks) {
      SCOPED_TRACE("flags " + std::to_string(a.flags));
      STATSTG st{};
      st.pwcsName = reinterpret_cast<LPWSTR>(&st);  // overwritten either way
      ASSERT_EQ(lb->Stat(&st, a.flags), S_OK);
      EXPECT_EQ(st.cbSize.QuadPart, a.size);
      if (a.name) {
        ASSERT_NE(st.pwcsName, nullptr);
        EXPECT_EQ(std::u16string(st.pwcsName), W(p));
        CoTaskMemFree(st.pwcsName);
      } else {
        EXPECT_EQ(st.pwcsName, nullptr);
      }
    }
    EXPECT_EQ(lb->Stat(nullptr, 0), STG_E_INVALIDPARAMETER);
    EXPECT_EQ(lb->Release(), 0u);
  }
}

// --- interface ---

TEST(FileLockBytesInterface, QueryInterfaceAndRegions) {
  kt7test::TempDir dir;
  const std::string p = dir.file("q.bin");
  kt7test::WriteFile(p, "abc");
  struct Row {
    const IID* iid;
    HRESULT hr;
  } rows[] = {{&IID_ZEPILockBytes, S_OK},
              {&KT7_IID_IUnknown, S_OK},
              {&IID_ZEPILockBytes2, E_NOINTERFACE},
              {&IID_ZEPIFileLockBytes2, E_NOINTERFACE},
              {&IID_ZEPMemLockBytes, E_NOINTERFACE}};
  for (Kind k : kAllKinds) {
    SCOPED_TRACE(KindName(k));
    HRESULT hr;
    ZEPFileLockBytes* lb = Make(k, p, STGM_READ, 0, &hr);
    ASSERT_EQ(hr, S_OK);
    for (const auto& r : rows) {
      void* out = &hr;
      EXPECT_EQ(lb->QueryInterface(*r.iid, &out), r.hr);
      if (r.hr == S_OK) {
        EXPECT_EQ(out, static_cast<ZEPILockBytes*>(lb));
        EXPECT_EQ(lb->Release(), 1u);
      } else {
        EXPECT_EQ(out, nullptr);
      }
    }
    EXPECT_EQ(lb->LockRegion(At(0), At(1), 0), STG_E_UNIMPLEMENTEDFUNCTION);
    EXPECT_EQ(lb->UnlockRegion(At(0), At(1), 0), STG_E_UNIMPLEMENTEDFUNCTION);
    EXPECT_EQ(lb->AddRef(), 2u);
    EXPECT_EQ(lb->Release(), 1u);
    EXPECT_EQ(lb->Release(), 0u);
  }
}

// --- failures of the file underneath ---

TEST(FileLockBytesFailures, FailedReadsAreReadFaults) {
  kt7test::TempDir dir;
  const std::string p = dir.file("r.bin");
  kt7test::WriteFile(p, Pattern(100));
  for (Kind k : {Kind::Plain, Kind::Positional, Kind::Buffered}) {
    SCOPED_TRACE(KindName(k));
    HRESULT hr;
    ZEPFileLockBytes* lb = Make(k, p, STGM_READ, 0, &hr);
    ASSERT_EQ(hr, S_OK);
    KT7FileFaultPlan plan;
    plan.readError = ERROR_INVALID_FUNCTION;
    plan.readFailures = 1;
    KT7SetFileFaultPlan(&plan);
    char b[10];
    ULONG n = 5;
    EXPECT_EQ(lb->ReadAt(At(0), b, 10, &n), STG_E_READFAULT);
    EXPECT_EQ(n, 0u);
    KT7SetFileFaultPlan(nullptr);
    EXPECT_EQ(lb->ReadAt(At(0), b, 10, &n), S_OK);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(lb->Release(), 0u);
  }
}

TEST(FileLockBytesFailures, PlainReadsTheSystemCannotTakeWholeComeInPiecesFromTheOffset) {
  kt7test::TempDir dir;
  const std::string p = dir.file("big.bin");
  const std::string content = Pattern(300000);
  kt7test::WriteFile(p, content);
  HRESULT hr;
  ZEPFileLockBytes* lb = Make(Kind::Plain, p, STGM_READ, 0, &hr);
  ASSERT_EQ(hr, S_OK);
  struct Case {
    const char* what;
    ULONGLONG offset;
    ULONG count;
    ULONG expected;
    std::vector<DWORD> reads;
  } cases[] = {
      {"three pieces and the rest", 50000, 200000, 200000, {200000, 65536, 65536, 65536, 3392}},
      {"the end of the file in the second piece", 200000, 200000, 100000, {200000, 65536, 65536}},
      {"below one piece", 123, 1000, 1000, {1000, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DWORD> log;
    KT7FileFaultPlan plan;
    plan.readError = ERROR_NO_SYSTEM_RESOURCES;
    plan.readFailures = 1;
    plan.readLog = &log;
    std::vector<char> buffer(c.count);
    ULONG n = 0;
    KT7SetFileFaultPlan(&plan);
    HRESULT got = lb->ReadAt(At(c.offset), buffer.data(), c.count, &n);
    KT7SetFileFaultPlan(nullptr);
    EXPECT_EQ(got, S_OK);
    EXPECT_EQ(n, c.expected);
    EXPECT_EQ(log, c.reads);
    EXPECT_EQ(std::string(buffer.data(), n), content.substr((size_t)c.offset, c.expected));
  }
  EXPECT_EQ(lb->Release(), 0u);
}

TEST(FileLockBytesFailures, PlainSeeksTheSystemRefusesAreSeekErrors) {
  kt7test::TempDir dir;
  const std::string p = dir.file("s.bin");
  kt7test::WriteFile(p, Pattern(100));
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HRESULT hr;
  ZEPFileLockBytes* lb = Make(Kind::Plain, p, STGM_READ, 0, &hr);
  ASSERT_EQ(hr, S_OK);
  const ULONGLONG offsets[] = {1ull << 40, 1ull << 62, (ULONGLONG)INT64_MAX, 1ull << 63, ~0ull};
  for (ULONGLONG offset : offsets) {
    SCOPED_TRACE(offset);
    bool systemSeeks = offset <= (ULONGLONG)INT64_MAX && lseek(fd, (off_t)offset, SEEK_SET) >= 0;
    char b[8];
    ULONG n = 5;
    EXPECT_EQ(lb->ReadAt(At(offset), b, sizeof b, &n), systemSeeks ? S_OK : STG_E_SEEKERROR);
    EXPECT_EQ(n, 0u);
  }
  close(fd);
  EXPECT_EQ(lb->Release(), 0u);
}

TEST(FileLockBytesFailures, FullDeviceWrites) {
  // Plain and positional writes give the converted system error.
  for (Kind k : {Kind::Plain, Kind::Positional}) {
    SCOPED_TRACE(KindName(k));
    HRESULT hr;
    ZEPFileLockBytes* lb = Make(k, "/dev/full", STGM_READWRITE, 0, &hr);
    ASSERT_EQ(hr, S_OK);
    ULONG n = 5;
    EXPECT_EQ(lb->WriteAt(At(0), "abc", 3, &n), KT7_HR(0x80070070u));  // ERROR_DISK_FULL
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(lb->Release(), 0u);
  }
}

TEST(FileLockBytesFailures, BufferedWriteBackFailureIsReportedAndKeepsTheData) {
  QVNSysTraceCapture trace("ILB");
  STGErrorInfo info{KT7_HR(0x12345678)};
  HRESULT hr;
  ZEPFileLockBytes* lb = Make(Kind::Buffered, "/dev/full", STGM_READWRITE | ZEPSTGM_NOFLUSH, 0, &hr, &info);
  ASSERT_EQ(hr, S_OK);
  char b[16];
  ULONG n;
  ASSERT_EQ(lb->ReadAt(At(0), b, 10, &n), S_OK);  // loads 256 zero bytes
  ASSERT_EQ(lb->WriteAt(At(5), "0123456789", 10, &n), S_OK);
  EXPECT_EQ(lb->Flush(), STG_E_WRITEFAULT);
  // Every operation that has to move the window says so and moves nothing.
  EXPECT_EQ(lb->ReadAt(At(1000), b, 10, &n), STG_E_WRITEFAULT);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(lb->WriteAt(At(1000), "x", 1, &n), STG_E_WRITEFAULT);
  EXPECT_EQ(lb->SetSize(At(10)), STG_E_WRITEFAULT);
  EXPECT_EQ(lb->WriteAt(At(250), "abcdef", 6, &n), STG_E_WRITEFAULT);  // reaches the window's end
  EXPECT_EQ(n, 6u);                                                    // taken into the window
  ASSERT_EQ(lb->ReadAt(At(5), b, 10, &n), S_OK);
  EXPECT_EQ(std::string(b, n), "0123456789");
  EXPECT_EQ(info.hr, KT7_HR(0x12345678));
  trace.Clear();
  EXPECT_EQ(lb->Release(), 0u);
  // The late error reaches the caller's record and the trace.
  EXPECT_EQ(info.hr, STG_E_WRITEFAULT);
  std::vector<std::string> expected = {"Error flushing file /dev/full, error code is 8003001d"};
  EXPECT_EQ(trace.Messages(QVN_TRACE_WARNING), expected);
}

TEST(FileLockBytesFailures, BufferedWriteBackPastTheSizeLimitInAChild) {
  kt7test::TempDir dir;
  const std::string p = dir.file("limit.bin");
  const std::string base = Pattern(4000);
  kt7test::WriteFile(p, base);
  const std::string data = Pattern(200, 9);
  int rc = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4096, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    STGErrorInfo info{S_OK};
    HRESULT hr;
    ZEPFileLockBytes* lb = Make(Kind::Buffered, p, STGM_READWRITE, 0, &hr, &info);
    if (hr != S_OK) return 11;
    char b[10];
    ULONG n;
    if (lb->ReadAt(At(3900), b, 10, &n) != S_OK) return 12;              // window 3900.., 100 bytes
    if (lb->WriteAt(At(3950), data.data(), 200, &n) != S_OK) return 13;  // to 4150, in the window
    if (lb->Flush() != STG_E_WRITEFAULT) return 14;
    STATSTG st{};
    if (lb->Stat(&st, STATFLAG_NONAME) != S_OK || st.cbSize.QuadPart != 4150) return 15;
    rl.rlim_cur = RLIM_INFINITY;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 16;
    if (lb->Flush() != S_OK) return 17;
    lb->Release();
    return info.hr == S_OK ? 0 : 18;
  });
  EXPECT_EQ(rc, 0);
  std::string expected = base.substr(0, 3950) + data;
  EXPECT_EQ(kt7test::ReadFile(p), expected);

  // Without the second chance the data are lost, but not silently.
  kt7test::WriteFile(p, base);
  rc = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4096, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    STGErrorInfo info{S_OK};
    HRESULT hr;
    ZEPFileLockBytes* lb = Make(Kind::Buffered, p, STGM_READWRITE, 0, &hr, &info);
    if (hr != S_OK) return 11;
    char b[10];
    ULONG n;
    if (lb->ReadAt(At(3900), b, 10, &n) != S_OK) return 12;
    if (lb->WriteAt(At(3950), data.data(), 200, &n) != S_OK) return 13;
    lb->Release();
    return info.hr == STG_E_WRITEFAULT ? 0 : 14;
  });
  EXPECT_EQ(rc, 0);
}

TEST(FileLockBytesFailures, CleanReleaseLeavesTheErrorRecord) {
  kt7test::TempDir dir;
  const std::string p = dir.file("c.bin");
  for (Kind k : kAllKinds) {
    SCOPED_TRACE(KindName(k));
    QVNSysTraceCapture trace("ILB");
    STGErrorInfo info{KT7_HR(0x12345678)};
    HRESULT hr;
    ZEPFileLockBytes* lb = Make(k, p, STGM_READWRITE, 1, &hr, &info);
    ASSERT_EQ(hr, S_OK);
    ULONG n;
    ASSERT_EQ(lb->WriteAt(At(0), "hello", 5, &n), S_OK);
    EXPECT_EQ(lb->Release(), 0u);
    EXPECT_EQ(info.hr, KT7_HR(0x12345678));
    EXPECT_TRUE(trace.Messages(QVN_TRACE_WARNING).empty());
    EXPECT_EQ(kt7test::ReadFile(p), "hello");
    unlink(p.c_str());
  }
}

TEST(FileLockBytesLocks, OpenersAreKeptApart) {
  kt7test::TempDir dir;
  const std::string p = dir.file("l.bin");
  kt7test::WriteFile(p, "abc");
  for (Kind k : kAllKinds) {
    SCOPED_TRACE(KindName(k));
    HRESULT hr1, hr2, hr3;
    ZEPFileLockBytes* r1 = Make(k, p, STGM_READ, 0, &hr1);
    ZEPFileLockBytes* r2 = Make(k, p, STGM_READ, 0, &hr2);
    ZEPFileLockBytes* w = Make(k, p, STGM_READWRITE, 0, &hr3);
    EXPECT_EQ(hr1, S_OK);
    EXPECT_EQ(hr2, S_OK);
    EXPECT_EQ(hr3, KT7_HR(0x80070021u));
    w->Release();
    r1->Release();
    r2->Release();
  }
}
