// Extracting the current entry of an archive being read.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KT7WinBase.h"
#include "QVNSysFileFunctions.h"
#include "ZEPSysZlibResultInternal.h"
#include "ZEPZipCryptInternal.h"
#include "ZEPZipEntryInternal.h"
#include "ZEPZipEntryReaderInternal.h"
#include "ZEPZipFileIOInternal.h"
#include "ZEPZipTargetInternal.h"

namespace {

constexpr DWORD kBlock = 65536;

// A buffer with room for 256 bytes in place and more on the heap.
class SmallBuffer {
 public:
  explicit SmallBuffer(size_t size) : m_size(size) {
    if (size > sizeof m_inline) {
      m_heap.reset(new (std::nothrow) BYTE[size]);
      m_data = m_heap.get();
    } else {
      m_data = m_inline;
    }
  }
  BYTE* data() { return m_data; }
  size_t size() const { return m_size; }
  bool ok() const { return m_data != nullptr; }

 private:
  BYTE m_inline[256];
  std::unique_ptr<BYTE[]> m_heap;
  BYTE* m_data;
  size_t m_size;
};

// A failed minizip read as ExtractFileInZip reports it: the raw code, but
// the system error for the two "errno" codes.
int ReadFailure(int rc) {
  if (rc == ZEPZIP_R_ERRNO || rc == ZEPZIP_R_SYSERRNO) return static_cast<int>(ZEPSysSystemError(E_FAIL));
  return rc;
}

}  // namespace

int ExtractFileInZip(const QVNSysPath& destination, void* archive, const int* withFolders, const int* overwrite,
                     const char* password) {
  if (archive == nullptr) return static_cast<int>(ZEPSYS_E_INVALIDPARAM);
  unzFile uf = static_cast<unzFile>(archive);
  unz_file_info64 info;
  int rc = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) {
    HRESULT hr = ZEPZipResult(rc);
    return static_cast<int>(FAILED(hr) ? hr : ZEPSYS_E_INVALIDDATA);
  }
  SmallBuffer rawName(info.size_filename + 1);
  SmallBuffer extra(info.size_file_extra > 0 ? info.size_file_extra : 1);
  if (!rawName.ok() || !extra.ok()) return static_cast<int>(ZEPSYS_E_OUTOFMEMORY);
  rc = unzGetCurrentFileInfo64(uf, &info, reinterpret_cast<char*>(rawName.data()), rawName.size(), extra.data(),
                               info.size_file_extra, nullptr, 0);
  if (rc != UNZ_OK) {
    HRESULT hr = ZEPZipResult(rc);
    return static_cast<int>(FAILED(hr) ? hr : ZEPSYS_E_INVALIDDATA);
  }
  const size_t nameLength = info.size_filename;
  rawName.data()[nameLength] = 0;

  int mode = 0;
  bool isDirectory = false;
  if (ZEPZipHasMarker(extra.data(), info.size_file_extra)) {
    mode = static_cast<int>((info.external_fa >> 16) & 0xFFFFu);
    isDirectory = (mode & 0xF000) == 0x4000;
  }

  // The name is checked before anything is opened or made: a name that
  // leaves the destination (or hides a NUL) is refused.
  ZEPUnicodeString name;
  HRESULT hr =
      DecodeEntryName(name, uf, info.flag, reinterpret_cast<const char*>(rawName.data()), static_cast<int>(nameLength),
                      static_cast<int>(info.size_file_extra), extra.data(), info.version);
  if (FAILED(hr)) return static_cast<int>(hr);
  if (std::memchr(rawName.data(), 0, nameLength) != nullptr) return static_cast<int>(ZEPSYS_E_INVALIDNAME);
  hr = ZEPZipCheckEntryName(name);
  if (FAILED(hr)) return static_cast<int>(hr);
  // Directory entries of other tools carry no marker: their name ends with
  // a separator.
  const WCHAR last = name.GetAt(name.GetLength() - 1);
  if (last == u'/' || last == u'\\') isDirectory = true;

  // Open the entry raw; decryption, inflation and the checks are done here.
  const bool encrypted = (info.flag & ZEPZIP_FLAG_ENCRYPTED) != 0;
  if (encrypted && password == nullptr) return static_cast<int>(ZEPSYS_E_CANTOPENENTRY);
  int method = 0, level = 0;
  if (unzOpenCurrentFile3(uf, &method, &level, 1, nullptr) != UNZ_OK) return static_cast<int>(ZEPSYS_E_CANTOPENENTRY);
  std::unique_ptr<ZEPZipEntryReader> reader(
      new (std::nothrow) ZEPZipEntryReader(uf, method, encrypted, static_cast<ULONG>(info.crc),
                                           ZEPZipUncompressedSize(info, extra.data(), info.size_file_extra)));
  bool ok = reader != nullptr && (method == 0 || method == Z_DEFLATED);
  if (ok && encrypted) {
    BYTE header[ZEPZIP_CRYPT_HEADER_SIZE];
    ok = unzReadCurrentFile(uf, header, sizeof header) == static_cast<int>(sizeof header);
    if (ok) {
      reader->Crypt().Init(password);
      ok = reader->Crypt().CheckHeader(
          header, ZEPZipCheckByte(static_cast<uint32_t>(info.crc), static_cast<uint32_t>(info.dosDate),
                                  static_cast<uint32_t>(info.flag)));
    }
  }
  if (ok) ok = SUCCEEDED(reader->Begin());
  if (!ok) {
    unzCloseCurrentFile(uf);
    return static_cast<int>(ZEPSYS_E_CANTOPENENTRY);
  }

  // Where it goes: the folders below the destination (with folders) and
  // the leaf, reached without following links.
  std::vector<std::string> parts;
  {
    const std::u16string& text = name.str();
    size_t at = 0;
    while (at <= text.size()) {
      size_t end = text.find_first_of(u"/\\", at);
      if (end == std::u16string::npos) end = text.size();
      parts.push_back(KT7Utf16ToUtf8(text.data() + at, end - at));
      at = end + 1;
    }
  }
  // A directory entry's name ends with a separator: its last part is empty.
  std::string leaf = parts.back();
  parts.pop_back();
  const bool folders = withFolders != nullptr && *withFolders != 0 && !parts.empty();
  if (folders && leaf.empty()) {
    leaf = parts.back();
    parts.pop_back();
  }
  if (!folders) parts.clear();
  const std::string where = destination.GetSystemPath();
  // The target is tested before its folders are made, so that a directory
  // entry whose folder this extraction creates does not read as one that
  // was already there.
  ZEPZipTarget target;
  hr = target.Resolve(where, parts, leaf, false);
  if (FAILED(hr)) {
    unzCloseCurrentFile(uf);
    return static_cast<int>(hr);
  }
  if ((overwrite == nullptr || *overwrite == 0) && target.Exists()) {
    unzCloseCurrentFile(uf);
    return 1;
  }
  // Folders are made with folders; a directory entry without them is the
  // destination itself, which it makes. A walk that found every folder
  // already holds the leaf's folder.
  if (target.Missing()) hr = target.Resolve(where, parts, leaf, folders || (isDirectory && leaf.empty()));
  if (FAILED(hr)) {
    unzCloseCurrentFile(uf);
    return static_cast<int>(hr);
  }

  int closeCode = UNZ_OK;
  if (isDirectory) {
    hr = target.MakeDir();
    if (FAILED(hr)) {
      unzCloseCurrentFile(uf);
      return static_cast<int>(hr);
    }
  } else {
    hr = target.OpenFile();
    if (FAILED(hr)) {
      unzCloseCurrentFile(uf);
      return static_cast<int>(hr);
    }
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[kBlock]);
    if (!block) {
      unzCloseCurrentFile(uf);
      return static_cast<int>(ZEPSYS_E_OUTOFMEMORY);
    }
    // Pieces of 64 KiB whatever size the entry claims; never more than it
    // declares.
    for (;;) {
      int got = reader->Next(block.get(), kBlock);
      if (got < 0) {
        target.Finish(0, false, 0);
        unzCloseCurrentFile(uf);
        return ReadFailure(got);
      }
      if (got == 0) break;
      hr = target.Write(block.get(), static_cast<DWORD>(got));
      if (FAILED(hr)) {
        std::fputs("error in writing extracted file\n", stdout);
        target.Finish(0, false, 0);
        unzCloseCurrentFile(uf);
        return static_cast<int>(hr);
      }
    }
    closeCode = reader->CloseCode();
  }

  int64_t when = 0;
  const bool hasTime = SUCCEEDED(DosTimeToTime_t(info.tmu_date, &when));
  hr = target.Finish(mode, hasTime, when);
  if (FAILED(hr)) {
    unzCloseCurrentFile(uf);
    return static_cast<int>(hr);
  }

  int rawClose = unzCloseCurrentFile(uf);
  if (closeCode == UNZ_OK) closeCode = rawClose;
  if (closeCode != UNZ_OK) {
    std::printf("error %d with zipfile in unzCloseCurrentFile\n", closeCode);
    return closeCode;
  }
  return 0;
}
