// Archives of any bytes, opened and read the way callers read them: the
// directory listed, every listed entry opened by its listed name and read,
// and the whole archive extracted into a scratch folder when its entries
// declare little enough.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "QVNSysMultiBuffer.h"
#include "QVNSysPath.h"
#include "QVNSysZipFile.h"

namespace {

constexpr ULONGLONG kMaxRead = 4u << 20;     // per input, through ReadBufferInZip
constexpr ULONGLONG kMaxExtract = 4u << 20;  // declared bytes of an archive extracted

const std::string& Scratch() {
  static const std::string dir = [] {
    std::string t = std::filesystem::temp_directory_path().string() + "/kt7-zipfuzz-" + std::to_string(getpid());
    std::filesystem::create_directories(t);
    return t;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QVNSysMultiBuffer* buffer = nullptr;
  if (FAILED(QVNSysCreateMultiBuffer(buffer, 65536, 2)) || buffer == nullptr) return 0;
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  ULONGLONG copied = 0;
  if (size > 0) buffer->CopyTo(at, data, size, &copied);
  QVNSysZipFile* zip = nullptr;
  QVNSysMakeZipFile(zip);
  if (zip != nullptr && SUCCEEDED(zip->OpenZip(buffer, 3, 0))) {
    ZEPUnicodeString* names = nullptr;
    ULONGLONG* sizes = nullptr;
    int count = 0;
    ULONGLONG declared = 0, read = 0;
    if (SUCCEEDED(zip->BrowseZip(names, count, &sizes, nullptr, nullptr))) {
      static char block[65536];
      for (int i = 0; i < count && read < kMaxRead; ++i) {
        declared += sizes[i];
        if (FAILED(zip->OpenFileInZip(names[i], 0, 0))) continue;
        for (;;) {
          ULONGLONG got = 0;
          if (FAILED(zip->ReadBufferInZip(block, sizeof block, &got)) || got == 0) break;
          read += got;
          if (read >= kMaxRead) break;
        }
        zip->CloseFileInZip();
      }
    }
    delete[] names;
    delete[] sizes;
    if (declared <= kMaxExtract) {
      int extracted = 0;
      zip->ExtractAll(QVNSysPath(Scratch().c_str()), 0x11, &extracted);
      std::error_code ignored;
      for (const auto& e : std::filesystem::directory_iterator(Scratch(), ignored))
        std::filesystem::remove_all(e.path(), ignored);
    }
    zip->Close(0);
  }
  delete zip;
  buffer->Release();
  return 0;
}
