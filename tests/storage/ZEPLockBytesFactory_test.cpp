// The file lock-bytes factory: the kind it picks from the mode word and the
// setting ZEPSysSTGBuff, its trace lines, and the exported opener over it.
// The same cases run in one program per value of the setting; each case
// works out its expectation from the value this program was started with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "QVNSysTrace.h"
#include "ZEPBuffFileILB.h"
#include "ZEPFileLockBytes.h"
#include "ZEPLockBytesFactory.h"
#include "ZEPMapFileLockBytes.h"

// One suite name per program, so that the runs of each setting are told apart.
#ifndef KT7_FACTORY_SUITE
#define KT7_FACTORY_SUITE LockBytesFactory
#endif

namespace {

enum class Kind { Plain, Buffered, Mapped, Positional };

int Setting() {
  const char* v = std::getenv("ZEPSysSTGBuff");
  return v ? std::atoi(v) : 0;
}

// The rules of the factory, written out independently.
Kind Expected(ZEPSTGM mode) {
  int s = Setting();
  if (((mode & ZEPSTGM_BUFFERED) && s != 2) || s == 1) return Kind::Buffered;
  if ((mode & ZEPSTGM_MAPPED) || s == 2) return Kind::Mapped;
  if (!(mode & ZEPSTGM_POSITIONAL) && s != 3) return Kind::Plain;
  return Kind::Positional;
}

const char* KindLine(Kind k) {
  switch (k) {
    case Kind::Buffered:
      return "Creating buffered FLB";
    case Kind::Mapped:
      return "Creating MemoryMapped FLB";
    case Kind::Plain:
      return "Creating regular FLB";
    case Kind::Positional:
      return "Creating pread enabled FLB";
  }
  return "";
}

Kind KindOf(ZEPILockBytes* lb) {
  if (dynamic_cast<ZEPBuffFileILB*>(lb)) return Kind::Buffered;
  if (dynamic_cast<ZEPMapFileLockBytes*>(lb)) return Kind::Mapped;
  if (dynamic_cast<ZEPFileLockBytesEx*>(lb)) return Kind::Positional;
  return Kind::Plain;
}

std::u16string W(const std::string& s) { return KT7Utf8ToUtf16(s.c_str()); }

std::vector<std::string> Messages(const QVNSysTraceCapture& c) {
  std::vector<std::string> out;
  for (const auto& l : c.Lines()) out.push_back(l.message);
  return out;
}

}  // namespace

TEST(KT7_FACTORY_SUITE, KindFollowsModeBitsAndSetting) {
  struct Case {
    const char* name;
    ZEPSTGM bits;
  } cases[] = {
      {"none", 0},
      {"buffered", ZEPSTGM_BUFFERED},
      {"mapped", ZEPSTGM_MAPPED},
      {"positional", ZEPSTGM_POSITIONAL},
      {"buffered+mapped", ZEPSTGM_BUFFERED | ZEPSTGM_MAPPED},
      {"mapped+positional", ZEPSTGM_MAPPED | ZEPSTGM_POSITIONAL},
      {"buffered+positional", ZEPSTGM_BUFFERED | ZEPSTGM_POSITIONAL},
  };
  kt7test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string("f-") + c.name);
    kt7test::WriteFile(path, "content");
    HRESULT hr = E_FAIL;
    STGErrorInfo info{0};
    ZEPILockBytes* lb = ZEPCreateFileLockBytes(W(path).c_str(), STGM_READWRITE | c.bits, 0, 0, &hr, &info);
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(KindOf(lb), Expected(c.bits));
    char buf[7];
    ULONG read = 0;
    EXPECT_EQ(lb->ReadAt(ULARGE_INTEGER{}, buf, 7, &read), S_OK);
    EXPECT_EQ(std::string(buf, read), "content");
    lb->Release();
  }
}

TEST(KT7_FACTORY_SUITE, TraceLinesInOrder) {
  kt7test::TempDir dir;
  std::string path = dir.file("traced.bin");
  kt7test::WriteFile(path, "x");
  for (ZEPSTGM bits : {0u, (ZEPSTGM)ZEPSTGM_BUFFERED, (ZEPSTGM)ZEPSTGM_MAPPED, (ZEPSTGM)ZEPSTGM_POSITIONAL}) {
    QVNSysTraceCapture trace("ILB");
    HRESULT hr = E_FAIL;
    ZEPILockBytes* lb = ZEPCreateFileLockBytes(W(path).c_str(), STGM_READ | bits, 0, 0, &hr, nullptr);
    ASSERT_NE(lb, nullptr);
    lb->Release();
    std::vector<std::string> m = Messages(trace);
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[0], "Opening file " + path);
    EXPECT_EQ(m[1], "Name filter return code is 0");
    EXPECT_EQ(m[2], KindLine(Expected(bits)));
    EXPECT_EQ(m[3], "Just tried to open file " + path + ", return code is 0");
  }
}

TEST(KT7_FACTORY_SUITE, NoNameFilterSkipsTheCheckLine) {
  kt7test::TempDir dir;
  std::string path = dir.file("nofilter");
  kt7test::WriteFile(path, "x");
  QVNSysTraceCapture trace("ILB");
  HRESULT hr = E_FAIL;
  ZEPILockBytes* lb = ZEPCreateFileLockBytes(W(path).c_str(), STGM_READ | ZEPSTGM_NONAMEFILTER, 0, 0, &hr, nullptr);
  ASSERT_NE(lb, nullptr);
  lb->Release();
  for (const auto& m : Messages(trace)) EXPECT_EQ(m.find("Name filter"), std::string::npos) << m;
}

TEST(KT7_FACTORY_SUITE, RefusedNameGivesNullAndTheFilterResult) {
  kt7test::TempDir dir;
  std::string path = dir.file("bad*name");
  QVNSysTraceCapture trace("ILB");
  HRESULT hr = S_OK;
  EXPECT_EQ(ZEPCreateFileLockBytes(W(path).c_str(), STGM_READWRITE, 0, ZEPSTG_CREATE, &hr, nullptr), nullptr);
  EXPECT_EQ(hr, KT7_HR(0x8007007Bu));
  std::vector<std::string> m = Messages(trace);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], "Name filter return code is 8007007b");
  EXPECT_FALSE(kt7test::Shell("test -e '" + path + "'") == 0);
}

TEST(KT7_FACTORY_SUITE, FailedOpenWarnsAndGivesNull) {
  kt7test::TempDir dir;
  std::string path = dir.file("missing");
  QVNSysTraceCapture trace("ILB");
  HRESULT hr = S_OK;
  EXPECT_EQ(ZEPCreateFileLockBytes(W(path).c_str(), STGM_READ, 0, 0, &hr, nullptr), nullptr);
  EXPECT_EQ(hr, KT7_HR(0x80070002u));
  auto lines = trace.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "Failed creating FLB, return code was 80070002");
  EXPECT_EQ(lines.back().level, QVN_TRACE_WARNING);
}

TEST(KT7_FACTORY_SUITE, NoFlushFlagReachesTheMode) {
  kt7test::TempDir dir;
  std::string path = dir.file("noflush");
  for (DWORD flags : {0u, (DWORD)ZEPFLB_FLAG_NOFLUSH}) {
    HRESULT hr = E_FAIL;
    ZEPILockBytes* lb =
        ZEPCreateFileLockBytes(W(path).c_str(), STGM_READWRITE | STGM_CREATE, flags, ZEPSTG_CREATE, &hr, nullptr);
    ASSERT_NE(lb, nullptr);
    STATSTG st{};
    ASSERT_EQ(lb->Stat(&st, ZEPSTATFLAG_NOREFRESH), S_OK);
    EXPECT_EQ((st.grfMode & ZEPSTGM_NOFLUSH) != 0, flags != 0);
    lb->Release();
  }
}

TEST(KT7_FACTORY_SUITE, UrlUserInformationIsMaskedInTheTrace) {
  QVNSysTraceCapture trace("ILB");
  HRESULT hr = S_OK;
  std::u16string url = u"http://alice:s3cret@127.0.0.1:9/file.bin";
  EXPECT_EQ(ZEPCreateFileLockBytes(url.c_str(), STGM_READ, 0, 0, &hr, nullptr), nullptr);
  // Nothing listens on port 9 of loopback: the download fails.
  EXPECT_EQ(hr, STG_E_INCOMPLETE);
  auto m = Messages(trace);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0], "Opening file http://***@127.0.0.1:9/file.bin");
  for (const auto& line : m) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(KT7_FACTORY_SUITE, ExportedOpener) {
  kt7test::TempDir dir;
  std::string path = dir.file("opened.bin");
  ZEPILockBytes* lb = reinterpret_cast<ZEPILockBytes*>(0x1);
  EXPECT_EQ(QVNCreateOpenILockBytesOnFile(lb, QVNSysPath(path.c_str()), STGM_READ, 0, 0), KT7_HR(0x80070002u));
  EXPECT_EQ(lb, nullptr);

  ASSERT_EQ(
      QVNCreateOpenILockBytesOnFile(lb, QVNSysPath(path.c_str()), STGM_READWRITE | ZEPSTGM_BUFFERED, ZEPSTG_CREATE, 0),
      S_OK);
  ASSERT_NE(lb, nullptr);
  EXPECT_EQ(KindOf(lb), Expected(ZEPSTGM_BUFFERED));
  ULONG written = 0;
  EXPECT_EQ(lb->WriteAt(ULARGE_INTEGER{}, "abc", 3, &written), S_OK);
  lb->Release();
  EXPECT_EQ(kt7test::ReadFile(path), "abc");
}
