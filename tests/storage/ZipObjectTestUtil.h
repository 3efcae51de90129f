#pragma once
// Helpers of the zip archive object tests: archives made with Info-ZIP's zip
// or the Python fixtures, objects that delete themselves, entry reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "KT7TestSupport.h"
#include "QVNSysZipFile.h"
#include "ZipTestUtil.h"
#include "l_ZEPSysZipFile.h"

namespace zipobj {

struct Deleter {
  void operator()(QVNSysZipFile* z) const { delete z; }
};
using ZipPtr = std::unique_ptr<QVNSysZipFile, Deleter>;

inline ZipPtr MakeZip() {
  QVNSysZipFile* z = nullptr;
  EXPECT_EQ(QVNSysMakeZipFile(z), S_OK);
  EXPECT_NE(z, nullptr);
  return ZipPtr(z);
}

inline l_ZEPSysZipFile* Impl(const ZipPtr& z) { return dynamic_cast<l_ZEPSysZipFile*>(z.get()); }

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Writes each (relative name, content) under `root` (folders made).
inline void MakeTree(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& f : files) {
    const std::string full = root + "/" + f.first;
    ASSERT_EQ(kt7test::Shell("mkdir -p \"$(dirname '" + full + "')\""), 0);
    kt7test::WriteFile(full, f.second);
  }
}

// An archive of `files` made by Info-ZIP zip (folders stored as entries).
inline void InfoZip(const std::string& archive, const std::string& root,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  MakeTree(root, files);
  std::string log;
  ASSERT_EQ(kt7test::Shell("cd '" + root + "' && /usr/bin/zip -q -r '" + archive + "' .", &log), 0) << log;
}

// The whole content of the entry through OpenFileInZip/ReadBufferInZip.
inline HRESULT ReadEntry(QVNSysZipFile* z, const char* name, std::string* out) {
  out->clear();
  HRESULT hr = z->OpenFileInZip(ZEPUnicodeString(name), 0, 0);
  if (FAILED(hr)) return hr;
  char block[4096];
  for (;;) {
    ULONGLONG got = 0;
    hr = z->ReadBufferInZip(block, sizeof block, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) break;
    out->append(block, static_cast<size_t>(got));
  }
  return z->CloseFileInZip();
}

// Names listed by the ZEPUnicodeString form of BrowseZip, as UTF-8.
inline std::vector<std::string> Names(QVNSysZipFile* z, HRESULT* result = nullptr) {
  ZEPUnicodeString* names = nullptr;
  int count = 0;
  HRESULT hr = z->BrowseZip(names, count, nullptr, nullptr, nullptr);
  if (result) *result = hr;
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(names[i].GetUTF8());
  delete[] names;
  return out;
}

inline std::string UnzipList(const std::string& archive) {
  std::string out;
  kt7test::Run("/usr/bin/unzip", {"-Z1", archive}, &out);
  return out;
}

}  // namespace zipobj
