// Zip-entry lock bytes: one entry read through lock bytes made by the
// archive object, copies reading on several threads, entries that claim
// more than they hold.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ZEPSysZipLockBytes2.h"
#include "ZEPSysZlibResultInternal.h"
#include "ZipObjectTestUtil.h"

using namespace zipobj;

namespace {

ULARGE_INTEGER At(ULONGLONG v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

// Gives the same bytes for the same size and seed, so expected contents can be rebuilt at will.
// Each byte takes bits 16 to 21 of a linear congruential generator, whose lower bits repeat
// sooner, and lands between 32 and 95. The unsigned arithmetic wraps by definition.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) & 0x3F) + ' ';
  }
  return s;
}

// Keeps the archive of each test in its own temporary directory. Entry returns a counted reference
// that the test has to give back with Release.
class ZipLockBytes : public ::testing::Test {
 protected:
  kt7test::TempDir dir;
  std::string Archive() { return dir.file("e.zip"); }
  ZipPtr OpenRead(int mode = 3) {
    ZipPtr z = MakeZip();
    EXPECT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), mode, 0), S_OK);
    return z;
  }
  // Success here does not mean the name exists in the archive: the entry is looked up only when
  // Open is called on the result.
  ZEPILockBytes2* Entry(QVNSysZipFile* z, const char* name) {
    ZEPILockBytes2* lb = nullptr;
    EXPECT_EQ(z->OpenFileInZip(ZEPUnicodeString(name), 0, 0, lb), S_OK);
    EXPECT_NE(lb, nullptr);
    return lb;
  }
};

TEST_F(ZipLockBytes, EntryOf150000Bytes) {
  const std::string data = Pattern(150000, 1);
  InfoZip(Archive(), dir.file("src"), {{"big.txt", data}});
  ZipPtr z = OpenRead();
  ZEPILockBytes2* lb = Entry(z.get(), "big.txt");
  ASSERT_EQ(lb->Open(3, 0, 0, nullptr), S_OK);
  STATSTG st;
  ASSERT_EQ(lb->Stat(&st, 1), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 150000u);
  char tail[100];
  ULONG got = 0;
  // The read starts 10 bytes before the end with room for 100. A read across the end succeeds and
  // reports the shorter count.
  EXPECT_EQ(lb->ReadAt(At(149990), tail, sizeof tail, &got), S_OK);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::string(tail, got), data.substr(149990));
  std::string all(150000, '\0');
  ASSERT_EQ(lb->ReadAt(At(0), &all[0], 150000, &got), S_OK);
  EXPECT_EQ(all, data);
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(lb->Release(), 0u);
}

TEST_F(ZipLockBytes, ReadOnlyAndNotOpenAnswers) {
  InfoZip(Archive(), dir.file("src"), {{"f.txt", "content\n"}});
  ZipPtr z = OpenRead();
  ZEPILockBytes2* lb = Entry(z.get(), "f.txt");
  char b[8];
  ULONG n = 0;
  STATSTG st;
  // Before Open these calls give E_FAIL. That includes LockRegion, whose answer changes to
  // STG_E_UNIMPLEMENTEDFUNCTION once the entry is open.
  EXPECT_EQ(lb->ReadAt(At(0), b, sizeof b, &n), E_FAIL);
  EXPECT_EQ(lb->Stat(&st, 1), E_FAIL);
  EXPECT_EQ(lb->LockRegion(At(0), At(1), 0), E_FAIL);
  ASSERT_EQ(lb->Open(3, 0, 0, nullptr), S_OK);
  struct Case {
    const char* what;
    HRESULT got;
    HRESULT expected;
  };
  // The calls are made while the table is filled, so all of them, WriteAt and SetSize included,
  // have run before the content is read again.
  const Case cases[] = {
      {"WriteAt", lb->WriteAt(At(0), "x", 1, &n), E_FAIL},
      {"Flush", lb->Flush(), E_FAIL},
      {"SetSize", lb->SetSize(At(1)), E_FAIL},
      {"LockRegion", lb->LockRegion(At(0), At(1), 0), STG_E_UNIMPLEMENTEDFUNCTION},
      {"UnlockRegion", lb->UnlockRegion(At(0), At(1), 0), STG_E_UNIMPLEMENTEDFUNCTION},
      {"Purge", lb->Purge(), S_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // Nothing was written.
  ASSERT_EQ(lb->ReadAt(At(0), b, sizeof b, &n), S_OK);
  EXPECT_EQ(std::string(b, n), "content\n");
  void* out = nullptr;
  EXPECT_EQ(lb->QueryInterface(IID_ZEPILockBytes2, nullptr), E_INVALIDARG);
  EXPECT_EQ(lb->QueryInterface(IID_ZEPILockBytes2, &out), S_OK);
  EXPECT_EQ(out, lb);
  EXPECT_EQ(lb->QueryInterface(IID_ZEPILockBytes, &out), S_OK);
  // An unknown interface sets the pointer to null and adds no reference.
  EXPECT_EQ(lb->QueryInterface(IID_ZEPSegMemLockBytes, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // Entry gave one reference and the two successful queries one each, so three are held and the
  // releases return 2, 1 and finally 0.
  EXPECT_EQ(lb->Release(), 2u);
  EXPECT_EQ(lb->Release(), 1u);
  lb->Close(0);
  EXPECT_EQ(lb->Release(), 0u);
}

// Each Open needs its own Close: after two opens and one close the data is still readable, and
// only the second close ends access.
TEST_F(ZipLockBytes, OpenCallsNest) {
  InfoZip(Archive(), dir.file("src"), {{"f.txt", "nested\n"}});
  ZipPtr z = OpenRead(4);
  ZEPILockBytes2* lb = Entry(z.get(), "f.txt");
  ASSERT_EQ(lb->Open(3, 0, 0, nullptr), S_OK);
  ASSERT_EQ(lb->Open(3, 0, 0, nullptr), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  char b[16];
  ULONG n = 0;
  EXPECT_EQ(lb->ReadAt(At(0), b, sizeof b, &n), S_OK);
  EXPECT_EQ(std::string(b, n), "nested\n");
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(lb->ReadAt(At(0), b, sizeof b, &n), E_FAIL);
  EXPECT_EQ(lb->Close(0), S_OK);  // one too many does nothing
  // Opened again, the entry is loaded again.
  ASSERT_EQ(lb->Open(3, 0, 0, nullptr), S_OK);
  EXPECT_EQ(lb->ReadAt(At(0), b, sizeof b, &n), S_OK);
  EXPECT_EQ(n, 7u);
  lb->Close(0);
  lb->Release();
}

// Open with mode 1 succeeds without reading the entry, so Stat reports size 0 although the archive
// holds two bytes for it.
TEST_F(ZipLockBytes, WritingOpenModesLoadNothing) {
  InfoZip(Archive(), dir.file("src"), {{"f.txt", "x\n"}});
  ZipPtr z = OpenRead();
  ZEPILockBytes2* lb = Entry(z.get(), "f.txt");
  ASSERT_EQ(lb->Open(1, 0, 0, nullptr), S_OK);
  STATSTG st;
  ASSERT_EQ(lb->Stat(&st, 1), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 0u);
  lb->Close(0);
  lb->Release();
}

TEST_F(ZipLockBytes, MissingEntryFailsAtOpen) {
  InfoZip(Archive(), dir.file("src"), {{"f.txt", "x\n"}});
  ZipPtr z = OpenRead();
  ZEPILockBytes2* lb = Entry(z.get(), "nope.txt");
  // The wrong name shows up here, and the failed Open leaves the object unopened, so the read
  // below fails too.
  EXPECT_EQ(lb->Open(3, 0, 0, nullptr), QVNSYSZIP_E_NOTFOUND);
  char b[4];
  ULONG n = 0;
  EXPECT_EQ(lb->ReadAt(At(0), b, sizeof b, &n), E_FAIL);
  lb->Release();
  // Made directly instead of by an archive object, it has no archive behind it, and Open answers
  // with a different error than for a missing name.
  ZEPSysZipLockBytes2* empty = new ZEPSysZipLockBytes2();
  EXPECT_EQ(empty->Open(3, 0, 0, nullptr), STG_E_INVALIDHANDLE);
  empty->Release();
}

// An archive opened with mode 1 refuses to hand out entries, and the output pointer stays null.
TEST_F(ZipLockBytes, ArchiveWrittenIsNotGivenAsLockBytes) {
  ZipPtr z = MakeZip();
  ASSERT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 1, 0), S_OK);
  ZEPILockBytes2* lb = nullptr;
  EXPECT_EQ(z->OpenFileInZip(ZEPUnicodeString("f.txt"), 0, 0, lb), QVNSYSZIP_E_NOTALLOWED);
  EXPECT_EQ(lb, nullptr);
}

TEST_F(ZipLockBytes, OutlivesTheArchiveObject) {
  const std::string data = Pattern(300000, 2);
  InfoZip(Archive(), dir.file("src"), {{"f.bin", data}});
  ZEPILockBytes2* lb = nullptr;
  {
    ZipPtr z = OpenRead();
    lb = Entry(z.get(), "f.bin");
    // The archive object and the entry's lock bytes count as one copy each. The archive is closed
    // and destroyed before the entry is first opened.
    EXPECT_EQ(Impl(z)->GetNbrCopies(), 2);
    EXPECT_EQ(z->Close(0), S_OK);
  }
  // The copy keeps the archive's lock bytes, table and locks; the last one
  // frees them (the sanitizer build checks for leaks).
  ASSERT_EQ(lb->Open(3, 0, 0, nullptr), S_OK);
  std::string all(data.size(), '\0');
  ULONG n = 0;
  ASSERT_EQ(lb->ReadAt(At(0), &all[0], static_cast<ULONG>(all.size()), &n), S_OK);
  EXPECT_EQ(all, data);
  lb->Close(0);
  EXPECT_EQ(lb->Release(), 0u);
}

// Eight threads each read all 24 entries three times through lock bytes of their own, made from
// one archive object. Sizes run from 20000 to 20000 + 7919 * 23 = 202137 bytes, so reads take
// different times and overlap in changing ways.
TEST_F(ZipLockBytes, CopiesReadOnSeveralThreads) {
  constexpr int kEntries = 24;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kEntries; ++i) files.push_back({"e" + std::to_string(i) + ".bin", Pattern(20000 + 7919 * i, i)});
  InfoZip(Archive(), dir.file("src"), files);
  for (int mode : {3, 4}) {
    ZipPtr z = OpenRead(mode);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      ZEPILockBytes2* mine[kEntries];
      // All lock bytes are created on the main thread; the workers only open, read, close and
      // release them. The shift by t makes threads at the same index work on different entries.
      for (int i = 0; i < kEntries; ++i) mine[i] = Entry(z.get(), files[(i + t) % kEntries].first.c_str());
      std::vector<ZEPILockBytes2*> list(mine, mine + kEntries);
      // The list is captured by value because mine lives for one loop pass only. The files and the
      // counter are captured by reference and outlive the threads, which are joined below.
      threads.emplace_back([list, t, &files, &failures] {
        for (int round = 0; round < 3; ++round) {
          for (int i = 0; i < kEntries; ++i) {
            const std::string& want = files[(i + t) % kEntries].second;
            if (list[i]->Open(3, 0, 0, nullptr) != S_OK) {
              ++failures;
              continue;
            }
            std::string got(want.size(), '\0');
            ULONG n = 0;
            if (list[i]->ReadAt(At(0), &got[0], static_cast<ULONG>(got.size()), &n) != S_OK || got != want) ++failures;
            list[i]->Close(0);
          }
        }
        for (ZEPILockBytes2* lb : list) lb->Release();
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << "mode " << mode;
    // The workers have released all 8 * 24 = 192 lock bytes, so only the archive object is left.
    EXPECT_EQ(Impl(z)->GetNbrCopies(), 1);
  }
}

TEST_F(ZipLockBytes, ShortEntryEndsWithInvalidData) {
  ziptest::MakeFixture("claim", Archive());
  ZipPtr z = OpenRead();
  ZEPILockBytes2* lb = Entry(z.get(), "claim.bin");
  const auto start = std::chrono::steady_clock::now();
  // An entry that ends before its claimed size has to fail instead of waiting for more data, which
  // is what the 10-second limit checks. The entry stays unopened afterwards.
  EXPECT_EQ(lb->Open(3, 0, 0, nullptr), ZEPSYS_E_INVALIDDATA);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  char b[4];
  ULONG n = 0;
  EXPECT_EQ(lb->ReadAt(At(0), b, sizeof b, &n), E_FAIL);
  lb->Release();
}

// 64 MiB of zeros in 64 KiB of archive, claiming almost 4 GiB.
TEST_F(ZipLockBytes, ZipBombDoesNotExhaustMemory) {
  ziptest::MakeFixture("bomb", Archive());
  struct rusage before;
  ::getrusage(RUSAGE_SELF, &before);
  ZipPtr z = OpenRead();
  ZEPILockBytes2* lb = Entry(z.get(), "bomb.bin");
  EXPECT_EQ(lb->Open(3, 0, 0, nullptr), ZEPSYS_E_INVALIDDATA);
  lb->Release();
  // The peak covers the whole process so far, including earlier tests. The limit of 512 MiB lies
  // well above the 64 MiB really held and far below the size claimed.
  struct rusage after;
  ::getrusage(RUSAGE_SELF, &after);
  // What the entry really holds, not what it claims (ru_maxrss in KiB).
  EXPECT_LT(after.ru_maxrss, 512L * 1024) << after.ru_maxrss;
}

}  // namespace
