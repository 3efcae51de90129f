#pragma once
// Helpers of the zip entry tests: archives written into memory lock bytes,
// archives read from bytes, and the Python fixture script.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KT7TestSupport.h"
#include "ZEPMemLockBytes.h"
#include "ZEPZipEntry.h"
#include "ZEPZipLockBytesIOInternal.h"

namespace ziptest {

inline const std::string& Python() {
  static const std::string p = "/usr/bin/python3";
  return p;
}
inline std::string FixtureScript() { return std::string(KT7_SOURCE_DIR) + "/tests/storage/zip_fixtures.py"; }

// Writes the fixture `kind` to `out`.
inline void MakeFixture(const std::string& kind, const std::string& out) {
  std::string log;
  ASSERT_EQ(kt7test::Run(Python(), {FixtureScript(), "make", kind, out}, &log), 0) << log;
}

// An archive being written into memory lock bytes.
class MemZipWriter {
 public:
  explicit MemZipWriter(int zip64 = 0) : m_lb(new ZEPMemLockBytes()) {
    int err = 0;
    HRESULT hr = S_OK;
    m_zip = ZEPZipOpenOnLockBytes(m_lb, APPEND_STATUS_CREATE, zip64, &err, &hr);
    EXPECT_NE(m_zip, nullptr) << err;
  }
  ~MemZipWriter() {
    if (m_zip != nullptr) zipClose(m_zip, nullptr);
    m_lb->Release();
  }
  void* handle() { return m_zip; }
  // Writes the central directory and gives the archive's bytes.
  std::string Finish() {
    if (m_zip != nullptr) {
      EXPECT_EQ(zipClose(m_zip, nullptr), ZIP_OK);
      m_zip = nullptr;
    }
    void* block = nullptr;
    ULONGLONG size = 0;
    EXPECT_EQ(m_lb->GiveMem(&block, &size), S_OK);
    return std::string(static_cast<const char*>(block), static_cast<size_t>(size));
  }
  ZEPMemLockBytes* lockBytes() { return m_lb; }

 private:
  ZEPMemLockBytes* m_lb;
  zipFile m_zip = nullptr;
};

// Memory lock bytes holding a copy of `bytes`.
inline ZEPMemLockBytes* LockBytesOf(const std::string& bytes) {
  auto* lb = new ZEPMemLockBytes();
  ULONG written = 0;
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  if (!bytes.empty()) {
    EXPECT_EQ(lb->WriteAt(at, bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
  }
  return lb;
}

// An archive opened for reading with OpenForUnzip on a copy of `bytes`.
class MemUnzip {
 public:
  explicit MemUnzip(const std::string& bytes) : m_lb(LockBytesOf(bytes)) { m_result = OpenForUnzip(&m_handle, m_lb); }
  ~MemUnzip() {
    if (m_handle != nullptr) CloseUnzFile(m_handle);
    m_lb->Release();
  }
  HRESULT result() const { return m_result; }
  void* handle() { return m_handle; }

 private:
  ZEPMemLockBytes* m_lb;
  void* m_handle = nullptr;
  HRESULT m_result;
};

// Every entry's (name, content) read through minizip directly.
inline std::vector<std::pair<std::string, std::string>> ReadAll(void* handle) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int rc = unzGoToFirstFile(handle); rc == UNZ_OK; rc = unzGoToNextFile(handle)) {
    char name[4096];
    unz_file_info64 info;
    EXPECT_EQ(unzGetCurrentFileInfo64(handle, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    std::string content;
    if ((info.flag & 1) == 0) {
      EXPECT_EQ(unzOpenCurrentFile(handle), UNZ_OK);
      char buf[65536];
      int n;
      while ((n = unzReadCurrentFile(handle, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
      EXPECT_EQ(n, 0);
      EXPECT_EQ(unzCloseCurrentFile(handle), UNZ_OK) << name;
    }
    out.emplace_back(name, content);
  }
  return out;
}

inline std::string Hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

}  // namespace ziptest
