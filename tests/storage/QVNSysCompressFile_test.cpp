#include "QVNSysCompressFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "KT7CompressTestUtil.h"
#include "KT7TestSupport.h"
#include "KT7WinError.h"
#include "ZEPSysCompress.h"

namespace {

constexpr HRESULT kInvalidParam = KT7_HR(0x8FFE0057u);
constexpr HRESULT kInvalidData = KT7_HR(0x8FFE000Du);
constexpr HRESULT kWriteFault = KT7_HR(0x8FFE001Du);

using kt7test::ReadFile;

using kt7test::Shell;
using kt7test::TempDir;
using kt7test::WriteFile;

std::u16string U16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp;
    int n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back((char16_t)(0xD800 + (cp >> 10)));
      out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back((char16_t)cp);
    }
  }
  return out;
}

std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// A source with a known past modification time and private permissions.
void MakeSource(const std::string& path, const std::string& data, mode_t mode = 0640) {
  WriteFile(path, data);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  struct timespec t[2] = {{1500000000, 123456789}, {1400000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

void ExpectSourceTimesAndMode(const std::string& path, mode_t mode = 0640) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_mode & 0777, mode);
}

// What the peer finds in a gzip file, whatever its name.
std::string PeerExpand(const std::string& path, int* rc = nullptr) {
  std::string out;
  int r = Shell("gzip -dc < '" + path + "' 2>/dev/null", &out);
  if (rc) *rc = r;
  return out;
}

int PeerTest(const std::string& path) { return Shell("gzip -t < '" + path + "' 2>&1"); }

}  // namespace

TEST(QVNSysCompressFile, MissingArguments) {
  DWORD crc = 0;
  EXPECT_EQ(QVNSysCompressFile(nullptr, 6, ".gz"), kInvalidParam);
  EXPECT_EQ(QVNSysCompressFileEx(nullptr, 6, 1, ".gz"), kInvalidParam);
  EXPECT_EQ(QVNSysUncompressFile(nullptr, ".gz"), kInvalidParam);
  EXPECT_EQ(QVNSysMakeCRC32(nullptr, &crc), E_FAIL);
  EXPECT_EQ(QVNSysMakeCRC32(U16("/etc/hostname").c_str(), nullptr), E_FAIL);
}

TEST(QVNSysCompressFile, KeepWithoutExtensionTouchesNothing) {
  TempDir dir;
  std::string src = dir.file("a.txt");
  MakeSource(src, "payload");
  for (const char* ext : {(const char*)nullptr, ""})
    EXPECT_EQ(QVNSysCompressFileEx(U16(src).c_str(), 6, 1, ext), kInvalidParam);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(ReadFile(src), "payload");
  // Even for a source that does not exist: no file-system access at all.
  EXPECT_EQ(QVNSysCompressFileEx(U16(dir.file("none")).c_str(), 6, 1, nullptr), kInvalidParam);
}

TEST(QVNSysCompressFile, WithExtensionReplacesTheSourceAndBack) {
  TempDir dir;
  std::string src = dir.file("a.txt");
  std::string data = kt7ztest::MixedData(300000);
  MakeSource(src, data);
  ASSERT_EQ(QVNSysCompressFile(U16(src).c_str(), 6, ".gz"), S_OK);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"a.txt.gz"});
  EXPECT_EQ(kt7test::Run("gzip", {"-t", src + ".gz"}), 0);
  EXPECT_TRUE(PeerExpand(src + ".gz") == data);
  ExpectSourceTimesAndMode(src + ".gz");

  ASSERT_EQ(QVNSysUncompressFile(U16(src + ".gz").c_str(), ".gz"), S_OK);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(ReadFile(src) == data);
  ExpectSourceTimesAndMode(src);
}

TEST(QVNSysCompressFile, KeepSourceMakesTheGzipBeside) {
  TempDir dir;
  std::string src = dir.file("b.log");
  MakeSource(src, "line\nline\nline\n");
  ASSERT_EQ(QVNSysCompressFileEx(U16(src).c_str(), 9, 1, ".z9"), S_OK);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"b.log", "b.log.z9"}));
  EXPECT_EQ(ReadFile(src), "line\nline\nline\n");
  EXPECT_EQ(PeerExpand(src + ".z9"), "line\nline\nline\n");
}

TEST(QVNSysCompressFile, InPlaceKeepsASingleFile) {
  TempDir dir;
  std::string src = dir.file("same");
  std::string data = kt7ztest::MixedData(100000, 4);
  MakeSource(src, data, 0600);
  ASSERT_EQ(QVNSysCompressFile(U16(src).c_str(), 6, nullptr), S_OK);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"same"});
  EXPECT_EQ(PeerTest(src), 0);
  EXPECT_TRUE(PeerExpand(src) == data);
  ExpectSourceTimesAndMode(src, 0600);

  ASSERT_EQ(QVNSysUncompressFile(U16(src).c_str(), nullptr), S_OK);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"same"});
  EXPECT_TRUE(ReadFile(src) == data);
  ExpectSourceTimesAndMode(src, 0600);
}

TEST(QVNSysCompressFile, InPlaceNeverLeavesTheNameEmpty) {
  TempDir dir;
  std::string src = dir.file("watched");
  WriteFile(src, kt7ztest::MixedData(8u << 20, 11));
  std::atomic<bool> done{false};
  std::atomic<long> missing{0}, looks{0};
  std::thread watcher([&] {
    struct stat st;
    while (!done.load()) {
      if (stat(src.c_str(), &st) != 0 && errno == ENOENT) ++missing;
      ++looks;
    }
  });
  HRESULT c = QVNSysCompressFile(U16(src).c_str(), 1, nullptr);
  HRESULT u = QVNSysUncompressFile(U16(src).c_str(), nullptr);
  done = true;
  watcher.join();
  EXPECT_EQ(c, S_OK);
  EXPECT_EQ(u, S_OK);
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

TEST(QVNSysCompressFile, LevelsAndEmptyFile) {
  TempDir dir;
  std::string data = kt7ztest::MixedData(50000, 2);
  for (int level : {-1, 0, 1, 5, 9}) {
    std::string src = dir.file("l" + std::to_string(level + 1));
    WriteFile(src, data);
    ASSERT_EQ(QVNSysCompressFileEx(U16(src).c_str(), level, 1, ".gz"), S_OK) << level;
    EXPECT_EQ(kt7test::Run("gzip", {"-t", src + ".gz"}), 0) << level;
    EXPECT_TRUE(PeerExpand(src + ".gz") == data) << level;
  }
  std::string src = dir.file("bad-level");
  WriteFile(src, data);
  EXPECT_EQ(QVNSysCompressFileEx(U16(src).c_str(), 10, 1, ".gz"), kInvalidParam);
  EXPECT_FALSE(Exists(src + ".gz"));

  std::string empty = dir.file("empty");
  WriteFile(empty, "");
  ASSERT_EQ(QVNSysCompressFile(U16(empty).c_str(), 6, ".gz"), S_OK);
  EXPECT_EQ(kt7test::Run("gzip", {"-t", empty + ".gz"}), 0);
  ASSERT_EQ(QVNSysUncompressFile(U16(empty + ".gz").c_str(), ".gz"), S_OK);
  EXPECT_EQ(ReadFile(empty), "");
}

TEST(QVNSysCompressFile, PeerMadeGzipFiles) {
  TempDir dir;
  std::string data = kt7ztest::MixedData(400000, 6);
  std::string src = dir.file("p.bin");
  WriteFile(src, data);
  ASSERT_EQ(kt7test::Run("gzip", {"-6", src}), 0);
  ASSERT_EQ(QVNSysUncompressFile(U16(src + ".gz").c_str(), ".gz"), S_OK);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"p.bin"});
  EXPECT_TRUE(ReadFile(src) == data);

  // Concatenated members expand to the concatenated data.
  WriteFile(dir.file("one"), "first part|");
  WriteFile(dir.file("two"), "second part");
  ASSERT_EQ(Shell("cd '" + dir.path() + "' && gzip -c one > multi.gz && gzip -9c two >> multi.gz && rm one two"), 0);
  ASSERT_EQ(QVNSysUncompressFile(U16(dir.file("multi.gz")).c_str(), ".gz"), S_OK);
  EXPECT_EQ(ReadFile(dir.file("multi")), "first part|second part");
}

TEST(QVNSysCompressFile, TruncatedGzipKeepsTheSource) {
  TempDir dir;
  std::string data = kt7ztest::MixedData(200000, 9);
  std::string whole = dir.file("whole");
  WriteFile(whole, data);
  ASSERT_EQ(kt7test::Run("gzip", {"-6", "-k", whole}), 0);
  size_t size = ReadFile(whole + ".gz").size();
  for (size_t keep : {(size_t)5, (size_t)10, size / 2, size - 8, size - 4, size - 1}) {
    TempDir work;
    std::string cut = work.file("t.dat.gz");
    ASSERT_EQ(Shell("head -c " + std::to_string(keep) + " '" + whole + ".gz' > '" + cut + "'"), 0);
    std::string before = ReadFile(cut);
    for (const char* ext : {".gz", (const char*)nullptr}) {
      HRESULT hr = QVNSysUncompressFile(U16(cut).c_str(), ext);
      EXPECT_EQ(hr, kInvalidData) << keep << (ext ? ext : " in place");
      EXPECT_EQ(Names(work), std::vector<std::string>{"t.dat.gz"}) << keep;
      EXPECT_TRUE(ReadFile(cut) == before) << keep;
    }
  }
}

// As gzip does, input without a gzip header is refused and kept; gzip
// itself agrees with each case.
TEST(QVNSysCompressFile, InputThatIsNotGzipIsRefusedAndKept) {
  constexpr HRESULT kBadFormat = KT7_HR(0x8FFE000Bu);
  struct {
    const char* name;
    std::string content;
  } cases[] = {{"empty", ""},
               {"plain text", "plain text, not compressed\n"},
               {"one magic byte", std::string("\x1f", 1)},
               {"zlib stream", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)},
               {"magic bytes swapped", std::string("\x8b\x1f\x08\x00", 4)}};
  for (auto& c : cases) {
    for (const char* ext : {".gz", (const char*)nullptr}) {
      TempDir dir;
      std::string src = dir.file("x.gz");
      WriteFile(src, c.content);
      EXPECT_NE(kt7test::Run("gzip", {"-t", src}), 0) << c.name;
      EXPECT_EQ(QVNSysUncompressFile(U16(src).c_str(), ext), kBadFormat) << c.name << (ext ? ext : " in place");
      EXPECT_EQ(Names(dir), std::vector<std::string>{"x.gz"}) << c.name;
      EXPECT_TRUE(ReadFile(src) == c.content) << c.name;
    }
  }
}

TEST(QVNSysCompressFile, DamagedGzipKeepsTheSource) {
  TempDir dir;
  std::string data = kt7ztest::MixedData(100000, 10);
  std::string src = dir.file("d");
  WriteFile(src, data);
  ASSERT_EQ(kt7test::Run("gzip", {"-6", src}), 0);
  std::string gz = ReadFile(src + ".gz");
  struct {
    const char* name;
    size_t at;
  } damage[] = {{"crc of the trailer", gz.size() - 6},
                {"length of the trailer", gz.size() - 2},
                {"inside the data", gz.size() / 2}};
  for (auto& d : damage) {
    std::string bad = gz;
    bad[d.at] ^= 0x5A;
    WriteFile(src + ".gz", bad);
    EXPECT_EQ(QVNSysUncompressFile(U16(src + ".gz").c_str(), ".gz"), kInvalidData) << d.name;
    EXPECT_EQ(Names(dir), std::vector<std::string>{"d.gz"}) << d.name;
    EXPECT_TRUE(ReadFile(src + ".gz") == bad);
  }
}

TEST(QVNSysCompressFile, BadPathsAndExtensions) {
  TempDir dir;
  std::string gz = dir.file("x.gz");
  WriteFile(gz, "not used");
  struct {
    const char* name;
    std::string path;
    const char* ext;
    HRESULT expected;
  } cases[] = {
      {"extension not at the end", gz, ".bz2", kInvalidParam},
      {"nothing before the extension", dir.file(".gz"), ".gz", kInvalidParam},
      {"extension with a folder", gz, "/x.gz", kInvalidParam},
      {"missing source", dir.file("none.gz"), ".gz", KT7_HR(0x80070002u)},
      {"folder as source", dir.path() + "/", nullptr, KT7_HR(0x80070005u)},
  };
  for (auto& c : cases) EXPECT_EQ(QVNSysUncompressFile(U16(c.path).c_str(), c.ext), c.expected) << c.name;
  EXPECT_EQ(QVNSysCompressFile(U16(dir.file("none")).c_str(), 6, ".gz"), KT7_HR(0x80070002u));
  EXPECT_EQ(QVNSysCompressFile(U16(dir.path()).c_str(), 6, ".gz"), KT7_HR(0x80070005u));
  EXPECT_EQ(QVNSysCompressFile(U16("").c_str(), 6, ".gz"), kInvalidParam);
  const char16_t lone[] = {u'/', u't', 0xD800, u'x', 0};
  EXPECT_EQ(QVNSysCompressFile(lone, 6, ".gz"), kInvalidParam);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"x.gz"});
}

TEST(QVNSysCompressFile, ExistingTargetIsReplaced) {
  TempDir dir;
  std::string src = dir.file("r.txt");
  WriteFile(src, "fresh data");
  WriteFile(src + ".gz", "old junk");
  ASSERT_EQ(QVNSysCompressFile(U16(src).c_str(), 6, ".gz"), S_OK);
  EXPECT_EQ(PeerExpand(src + ".gz"), "fresh data");
  WriteFile(src, "stale");
  ASSERT_EQ(QVNSysUncompressFile(U16(src + ".gz").c_str(), ".gz"), S_OK);
  EXPECT_EQ(ReadFile(src), "fresh data");
}

TEST(QVNSysCompressFile, NonAsciiNames) {
  TempDir dir;
  std::string src = dir.file(
      "donn\xC3\xA9"
      "es-\xF0\x9F\x93\xA6.txt");
  WriteFile(src, "unicode");
  ASSERT_EQ(QVNSysCompressFile(U16(src).c_str(), 6, ".gz"), S_OK);
  EXPECT_TRUE(Exists(src + ".gz"));
  ASSERT_EQ(QVNSysUncompressFile(U16(src + ".gz").c_str(), ".gz"), S_OK);
  EXPECT_EQ(ReadFile(src), "unicode");
}

namespace {
// Runs `fn` in a child whose files may not grow beyond `limit` bytes and
// returns its HRESULT (or 0x7FFFFFFF when the child died).
HRESULT WithFileSizeLimit(rlim_t limit, const std::function<HRESULT()>& fn) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return 0x7FFFFFFF;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    HRESULT hr = setrlimit(RLIMIT_FSIZE, &rl) == 0 ? fn() : 0x7FFFFFFE;
    ssize_t w = write(pipefd[1], &hr, sizeof hr);
    _exit(w == sizeof hr ? 0 : 1);
  }
  close(pipefd[1]);
  HRESULT hr = 0x7FFFFFFF;
  if (read(pipefd[0], &hr, sizeof hr) != sizeof hr) hr = 0x7FFFFFFF;
  close(pipefd[0]);
  int status;
  waitpid(pid, &status, 0);
  return hr;
}

std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = (char)x;
  }
  return s;
}
}  // namespace

TEST(QVNSysCompressFile, WriteFailuresKeepTheSource) {
  TempDir dir;
  struct {
    const char* name;
    size_t size;
    rlim_t limit;
    HRESULT expected;
  } cases[] = {
      // Output that overflows while blocks are written.
      {"during the writes", 1u << 20, 16384, kWriteFault},
      // Output that fits the gzip buffer and fails only when closed.
      {"when closed", 100000, 50000, KT7_HR(0x800700DFu)},
  };
  for (auto& c : cases) {
    std::string src = dir.file("w");
    std::string data = Noise(c.size);
    WriteFile(src, data);
    EXPECT_EQ(WithFileSizeLimit(c.limit, [&] { return QVNSysCompressFile(U16(src).c_str(), 6, ".gz"); }), c.expected)
        << c.name;
    EXPECT_EQ(Names(dir), std::vector<std::string>{"w"}) << c.name;
    EXPECT_TRUE(ReadFile(src) == data) << c.name;
    EXPECT_EQ(WithFileSizeLimit(c.limit, [&] { return QVNSysCompressFile(U16(src).c_str(), 6, nullptr); }), c.expected)
        << c.name << " in place";
    EXPECT_EQ(Names(dir), std::vector<std::string>{"w"}) << c.name;
    EXPECT_TRUE(ReadFile(src) == data) << c.name;
    std::filesystem::remove(src);
  }

  std::string gz = dir.file("big.gz");
  WriteFile(dir.file("big"), std::string(4u << 20, 'a'));
  ASSERT_EQ(kt7test::Run("gzip", {dir.file("big")}), 0);
  std::string before = ReadFile(gz);
  EXPECT_EQ(WithFileSizeLimit(65536, [&] { return QVNSysUncompressFile(U16(gz).c_str(), ".gz"); }), kWriteFault);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"big.gz"});
  EXPECT_TRUE(ReadFile(gz) == before);
}

TEST(QVNSysMakeCRC32, Files) {
  TempDir dir;
  std::string block = kt7ztest::MixedData(4096, 1);
  struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"check value", "123456789"},
      {"one block", block},
      {"one block and a byte", block + "x"},
      {"two blocks", block + block},
      {"large", kt7ztest::MixedData(1000003, 2)},
  };
  for (auto& c : cases) {
    std::string p = dir.file("f");
    WriteFile(p, c.content);
    DWORD crc = 0;
    ASSERT_EQ(QVNSysMakeCRC32(U16(p).c_str(), &crc), S_OK) << c.name;
    EXPECT_EQ(crc, ZEPSysCRC32(c.content.data(), (DWORD)c.content.size())) << c.name;
  }
  std::string p = dir.file("f");
  WriteFile(p, "123456789");
  DWORD crc = 0;
  ASSERT_EQ(QVNSysMakeCRC32(U16(p).c_str(), &crc), S_OK);
  EXPECT_EQ(crc, 0xCBF43926u);
}

TEST(QVNSysMakeCRC32, EmptyMissingAndUnreadable) {
  TempDir dir;
  std::string empty = dir.file("empty");
  WriteFile(empty, "");
  DWORD crc = 1234;
  EXPECT_EQ(QVNSysMakeCRC32(U16(empty).c_str(), &crc), E_FAIL);
  EXPECT_EQ(QVNSysMakeCRC32(U16(dir.file("none")).c_str(), &crc), E_FAIL);
  // A read error is reported, not a CRC of what came before it.
  EXPECT_EQ(QVNSysMakeCRC32(U16(dir.path()).c_str(), &crc), KT7_HR(0x80070005u));
  EXPECT_EQ(crc, 1234u);
}

TEST(QVNSysMakeCRC32, ACrcOfZeroIsAnAnswer) {
  // Four bytes chosen so that the CRC of the whole file is 0: CRC-32 is
  // affine in the message bits, so they come from a 32x32 linear system.
  std::string base = kt7ztest::MixedData(5000, 77);
  auto crcWith = [&](uint32_t x) {
    std::string s = base;
    for (int i = 0; i < 4; ++i) s.push_back((char)(x >> (8 * i)));
    return ZEPSysCRC32(s.data(), (DWORD)s.size());
  };
  uint32_t c0 = crcWith(0);
  uint32_t cols[32];
  for (int b = 0; b < 32; ++b) cols[b] = crcWith(1u << b) ^ c0;
  // Solve sum(x_b * cols[b]) = c0 over GF(2).
  uint32_t rows[32] = {};  // row r: bits of the 32 unknowns in equation r
  uint32_t rhs = c0;
  for (int r = 0; r < 32; ++r)
    for (int b = 0; b < 32; ++b)
      if (cols[b] >> r & 1) rows[r] |= 1u << b;
  int where[32];
  std::fill(std::begin(where), std::end(where), -1);
  int row = 0;
  for (int col = 0; col < 32 && row < 32; ++col) {
    int sel = -1;
    for (int r = row; r < 32; ++r)
      if (rows[r] >> col & 1) sel = r;
    if (sel < 0) continue;
    std::swap(rows[sel], rows[row]);
    uint32_t bs = rhs >> sel & 1, br = rhs >> row & 1;
    rhs = (rhs & ~(1u << sel) & ~(1u << row)) | (br << sel) | (bs << row);
    for (int r = 0; r < 32; ++r)
      if (r != row && (rows[r] >> col & 1)) {
        rows[r] ^= rows[row];
        rhs ^= (rhs >> row & 1) << r;
      }
    where[col] = row++;
  }
  uint32_t x = 0;
  for (int col = 0; col < 32; ++col)
    if (where[col] >= 0 && (rhs >> where[col] & 1)) x |= 1u << col;
  ASSERT_EQ(crcWith(x), 0u);

  TempDir dir;
  std::string p = dir.file("zero");
  std::string content = base;
  for (int i = 0; i < 4; ++i) content.push_back((char)(x >> (8 * i)));
  WriteFile(p, content);
  DWORD crc = 99;
  EXPECT_EQ(QVNSysMakeCRC32(U16(p).c_str(), &crc), S_OK);
  EXPECT_EQ(crc, 0u);
}

TEST(QVNSysCompressFile, BackslashSeparators) {
  TempDir dir;
  std::string src = dir.file("win.txt");
  WriteFile(src, "separators");
  std::string win = src;
  std::replace(win.begin(), win.end(), '/', '\\');
  ASSERT_EQ(QVNSysCompressFile(U16(win).c_str(), 6, ".gz"), S_OK);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"win.txt.gz"});
  ASSERT_EQ(QVNSysUncompressFile(U16(win + ".gz").c_str(), ".gz"), S_OK);
  EXPECT_EQ(ReadFile(src), "separators");
  DWORD crc = 0;
  EXPECT_EQ(QVNSysMakeCRC32(U16(win).c_str(), &crc), S_OK);
  EXPECT_EQ(crc, ZEPSysCRC32("separators", 10));
  EXPECT_EQ(QVNSysUncompressFile(U16(win).c_str(), "\\x"), kInvalidParam);
}

TEST(QVNSysCompressFile, ExtensionWithoutDot) {
  TempDir dir;
  std::string src = dir.file("n.txt");
  WriteFile(src, "dotless");
  ASSERT_EQ(QVNSysCompressFile(U16(src).c_str(), 6, "gz"), S_OK);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"n.txt.gz"});
  ASSERT_EQ(QVNSysUncompressFile(U16(src + ".gz").c_str(), "gz"), S_OK);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"n.txt"});
  EXPECT_EQ(ReadFile(src), "dotless");
}

TEST(QVNSysCompressFile, PipesAndUrlsAreNotWaitedFor) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  DWORD crc = 5;
  EXPECT_EQ(QVNSysMakeCRC32(U16(fifo).c_str(), &crc), E_FAIL);
  EXPECT_EQ(crc, 5u);
  EXPECT_EQ(QVNSysUncompressFile(U16(fifo).c_str(), nullptr), KT7_HR(0x80070005u));
  // A URL source gives the opener's answer and nothing is written.
  EXPECT_TRUE(FAILED(QVNSysCompressFile(U16("https://127.0.0.1:9/a.txt").c_str(), 6, ".gz")));
  EXPECT_EQ(Names(dir), std::vector<std::string>{"fifo"});
}
