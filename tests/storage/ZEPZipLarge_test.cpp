// Entries larger than 4 GiB written from one buffer: the length is carried
// whole, in pieces, and the entry reads back with its size and CRC.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include "ZipTestUtil.h"

namespace {

TEST(ZipLarge, BufferOver4GiBIsWrittenWhole) {
  const ULONGLONG length = (4ull << 30) + 65536 + 7;
  // Untouched anonymous pages read as zeros without taking memory.
  void* region = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (ULONGLONG done = 0; done < length;) {
    uInt n = static_cast<uInt>(length - done < (1u << 30) ? length - done : (1u << 30));
    crc = crc32(crc, static_cast<const Bytef*>(region) + done, n);
    done += n;
  }
  std::string bytes;
  {
    ziptest::MemZipWriter w(1);
    ZEPUnicodeString name("zeros.bin");
    ASSERT_EQ(OpenFileInZipW(w.handle(), 1, &name, 0, nullptr, 1), S_OK);
    ASSERT_EQ(AddBufferInZip(w.handle(), 1, 0, region, length, nullptr), S_OK);
    ASSERT_EQ(CloseFileInZip(w.handle(), nullptr), S_OK);
    bytes = w.Finish();
  }
  ::munmap(region, length);
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("large.zip"), bytes);
  // Info-ZIP reads the whole entry and checks its CRC.
  std::string out;
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-tq", dir.file("large.zip")}, &out), 0) << out;
  out.clear();
  EXPECT_EQ(kt7test::Run("/usr/bin/unzip", {"-Z", "-l", dir.file("large.zip")}, &out), 0) << out;
  EXPECT_NE(out.find(std::to_string(length)), std::string::npos) << out;

  // And the library extracts it whole (minizip alone stops at 4 GiB here).
  ziptest::MemUnzip uz(bytes);
  ASSERT_EQ(uz.result(), S_OK);
  ASSERT_EQ(unzGoToFirstFile_w(uz.handle()), 0);
  unz_file_info64 info;
  ASSERT_EQ(unzGetCurrentFileInfo_w(uz.handle(), &info, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(info.crc, crc);
  int one = 1;
  EXPECT_EQ(ExtractFileInZip(QVNSysPath(dir.path().c_str()), uz.handle(), &one, &one, nullptr), 0);
  struct stat sb;
  ASSERT_EQ(::stat(dir.file("zeros.bin").c_str(), &sb), 0);
  EXPECT_EQ(static_cast<ULONGLONG>(sb.st_size), length);
}

}  // namespace
