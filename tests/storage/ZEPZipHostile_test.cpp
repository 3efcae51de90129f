// Archives that lie or attack: entries whose content goes past the size
// they declare, entries that share bytes or point outside the archive, and
// destinations that hold symbolic links. Fixtures come from Python's
// zipfile (tests/storage/zip_fixtures.py); Info-ZIP's unzip gives its
// verdict beside the library's where it has one.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "QVNSysMultiBuffer.h"
#include "ZEPSysZlibResultInternal.h"
#include "ZipObjectTestUtil.h"

using namespace zipobj;

namespace {

class ZipHostile : public ::testing::Test {
 protected:
  kt7test::TempDir dir;
  std::string Archive() { return dir.file("t.zip"); }
  ZipPtr Open(const std::string& kind, HRESULT expected = S_OK) {
    ziptest::MakeFixture(kind, Archive());
    ZipPtr z = MakeZip();
    EXPECT_EQ(z->OpenZip(QVNSysPath(Archive().c_str()), 3, 0), expected) << kind;
    return z;
  }
};

off_t SizeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// ---- an entry's content is never longer than it declares ----

TEST_F(ZipHostile, StreamStopsAtTheDeclaredSize) {
  for (const char* kind : {"liar", "liar-stored"}) {
    ZipPtr z = Open(kind);
    ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("liar.bin"), 0, 0), S_OK) << kind;
    std::string block(4096, '\0');
    ULONGLONG total = 0;
    HRESULT hr = S_OK;
    for (int reads = 0; reads < 10000; ++reads) {
      ULONGLONG got = 0;
      hr = z->ReadBufferInZip(&block[0], block.size(), &got);
      total += got;
      if (FAILED(hr) || got == 0) break;
    }
    EXPECT_TRUE(FAILED(hr)) << kind;
    EXPECT_EQ(total, 1000u) << kind;
    EXPECT_TRUE(FAILED(z->CloseFileInZip())) << kind;
    EXPECT_EQ(z->Close(0), S_OK) << kind;
  }
}

TEST_F(ZipHostile, ExtractionWritesNoMoreThanTheDeclaredSize) {
  for (const char* kind : {"liar", "liar-stored"}) {
    ZipPtr z = Open(kind);
    const std::string out = dir.file(std::string("out-") + kind);
    int count = 0;
    EXPECT_TRUE(FAILED(z->ExtractAll(QVNSysPath(out.c_str()), 0x11, &count))) << kind;
    EXPECT_LE(SizeOf(out + "/liar.bin"), 1000) << kind;
    EXPECT_TRUE(FAILED(z->ExtractFile(QVNSysPath(out.c_str()), ZEPUnicodeString("liar.bin"), 0x11))) << kind;
    EXPECT_LE(SizeOf(out + "/liar.bin"), 1000) << kind;
  }
}

TEST_F(ZipHostile, EntryLockBytesRefuseTheLongerContent) {
  ZipPtr z = Open("liar");
  ZEPILockBytes2* lb = nullptr;
  ASSERT_EQ(z->OpenFileInZip(ZEPUnicodeString("liar.bin"), 0, 0, lb), S_OK);
  EXPECT_TRUE(FAILED(lb->Open(3, 0, 0, nullptr)));
  lb->Release();
}

}  // namespace
