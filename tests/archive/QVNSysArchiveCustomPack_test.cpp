// Custom-pack records and their blobs.
#include "QVNSysArchiveCustomPack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KT7ArchiveTestUtil.h"

using kt7archivetest::Entry;

namespace {

// Saves in two passes: the first call passes no buffer and asks for the size, the second fills a
// string of that size. A failure in either gives the text FAILED, whose 6 bytes match none of the
// sizes expected below.
std::string Blob(QVNSysArchiveCustomPack& r) {
  unsigned int size = 0;
  if (r.SaveToData(&size, nullptr) != 0) return "FAILED";
  std::string out(size, '\0');
  if (r.SaveToData(nullptr, reinterpret_cast<unsigned char*>(&out[0])) != 0) return "FAILED";
  return out;
}

}  // namespace

TEST(QVNSysArchiveCustomPack, Members) {
  QVNSysArchiveCustomPack r;
  EXPECT_EQ(r.GetType(), -1);
  r.SetType(1);
  EXPECT_EQ(r.GetType(), 1);
  // A value other than 0 or 1, here 2, does not keep the earlier type but puts it back to -1, as
  // in a new record.
  r.SetType(2);
  EXPECT_EQ(r.GetType(), -1);
  r.SetType(0);
  EXPECT_EQ(r.GetType(), 0);
  r.SetRelativePath("a\\b\\c");
  EXPECT_STREQ(r.GetRelativePath(), "a/b/c");
  // Counts the characters without the zero byte; the path length stored in a blob includes it.
  EXPECT_EQ(r.GetPathLength(), 5u);
  r.SetRelativePath(nullptr);
  EXPECT_EQ(r.GetRelativePath(), nullptr);
  unsigned char bytes[3] = {1, 2, 3};
  r.SetData(bytes, 3, true);
  const unsigned char* d = nullptr;
  EXPECT_EQ(r.GetData(&d), 3u);
  // With true the record keeps its own copy, so the caller's array need not outlive it.
  EXPECT_NE(d, bytes);
  EXPECT_EQ(std::memcmp(d, bytes, 3), 0);
  r.SetData(new unsigned char[2]{9, 8}, 2, false);  // taken over
  EXPECT_EQ(r.GetData(nullptr), 2u);
  r.SetData(nullptr, 5, true);
  EXPECT_EQ(r.GetData(&d), 0u);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(r.SaveToData(nullptr, nullptr), -1);  // no path
}

TEST(QVNSysArchiveCustomPack, BlobsOfAFileAndADirectory) {
  QVNSysArchiveCustomPack f;
  f.SetType(0);
  f.SetRelativePath("/a.txt");
  f.SetData((unsigned char*)"abc", 3, true);
  std::string fb = Blob(f);
  // Four 4-byte fields (total size, type, path length, data size) make 16, the path with its zero
  // byte 7, the data 3.
  EXPECT_EQ(fb.size(), 26u);
  // Entry puts a 4-byte entry size before the blob; substr(4) cuts it off.
  EXPECT_EQ(fb, Entry(0, "/a.txt", "abc").substr(4));
  QVNSysArchiveCustomPack d;
  d.SetType(1);
  d.SetRelativePath("/d");
  std::string db = Blob(d);
  EXPECT_EQ(db.size(), 19u);
  EXPECT_EQ(db, Entry(1, "/d", "").substr(4));

  QVNSysArchiveCustomPack back;
  ASSERT_EQ(back.BuildFromData(reinterpret_cast<const unsigned char*>(fb.data()), fb.size()), 0);
  EXPECT_EQ(back.GetType(), 0);
  EXPECT_STREQ(back.GetRelativePath(), "/a.txt");
  const unsigned char* data = nullptr;
  ASSERT_EQ(back.GetData(&data), 3u);
  EXPECT_EQ(std::string((const char*)data, 3), "abc");
  EXPECT_EQ(back.GetTotalSize(), 26u);
}

TEST(QVNSysArchiveCustomPack, SwappedBlobsRoundTrip) {
  QVNSysArchiveCustomPack f;
  f.SetSwap(true);
  f.SetType(0);
  f.SetRelativePath("/x");
  f.SetData((unsigned char*)"hello", 5, true);
  std::string blob = Blob(f);
  ASSERT_EQ(blob.size(), 24u);
  // High byte first: 0x18 is the total of 24 (16 + 3 + 5), then type 0, then 3 for "/x" with its
  // zero byte.
  EXPECT_EQ(blob.substr(0, 12), std::string("\0\0\0\x18\0\0\0\0\0\0\0\x03", 12));
  QVNSysArchiveCustomPack plain;
  // Without the swap the total size reads as 0x18000000, which cannot agree with the 24 bytes
  // given.
  EXPECT_EQ(plain.BuildFromData((const unsigned char*)blob.data(), blob.size()), -1);
  QVNSysArchiveCustomPack swapped;
  swapped.SetSwap(true);
  ASSERT_EQ(swapped.BuildFromData((const unsigned char*)blob.data(), blob.size()), 0);
  EXPECT_STREQ(swapped.GetRelativePath(), "/x");
}

TEST(QVNSysArchiveCustomPack, BadBlobsRebuildToNothing) {
  const std::string good = Entry(0, "/dir/file", "content").substr(4);
  // Takes a new record for each blob and checks that a refusal leaves no path, data or type
  // behind, even when the first fields were good.
  auto rebuild = [](const std::string& b) {
    QVNSysArchiveCustomPack r;
    int rc = r.BuildFromData(reinterpret_cast<const unsigned char*>(b.data()), b.size());
    if (rc != 0) {
      EXPECT_EQ(r.GetRelativePath(), nullptr);
      EXPECT_EQ(r.GetData(nullptr), 0u);
      EXPECT_EQ(r.GetType(), -1);
    }
    return rc;
  };
  EXPECT_EQ(rebuild(good), 0);
  // One byte more than the fields, and every shorter cut.
  EXPECT_EQ(rebuild(good + "x"), -1);
  for (size_t n = 0; n < good.size(); ++n) EXPECT_EQ(rebuild(good.substr(0, n)), -1) << n;
  {
    QVNSysArchiveCustomPack r;
    EXPECT_EQ(r.BuildFromData(nullptr, 4), -1);
  }
  // Every 32-bit field at its largest value, and the type 2.
  for (size_t at : {0u, 4u, 8u, 22u}) {
    // After three fields (12 bytes) and 10 path bytes, the data size sits at 22.
    std::string bad = good;
    std::memset(&bad[at], 0xFF, 4);
    EXPECT_EQ(rebuild(bad), -1) << at;
  }
  std::string type2 = good;
  type2[4] = 2;
  EXPECT_EQ(rebuild(type2), -1);
  // A path without its zero byte, or with one inside it.
  std::string noZero = good;
  // The path starts at 12 and has 9 characters, so its zero byte is at 21.
  noZero[12 + 9] = 'x';
  EXPECT_EQ(rebuild(noZero), -1);
  std::string innerZero = good;
  innerZero[14] = '\0';
  EXPECT_EQ(rebuild(innerZero), -1);
}
