// A first program against the installed tree: the marker, a text, and a
// file written through the transacted lock bytes, whose path resolution the
// program provides itself (the group module's entry, registered in-process).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KT7Marker.h"
#include "KT7WinBase.h"
#include "ZEPFileLockBytes2.h"
#include "ZEPUnicodeString.h"

namespace {

// Every path is its own real path, without a security descriptor.
HRESULT RealPath(const WCHAR* path, WCHAR** realPath, PSECURITY_DESCRIPTOR* descriptor, void** unused, int) {
  if (descriptor) *descriptor = nullptr;
  if (unused) *unused = nullptr;
  if (!path || !realPath) return E_INVALIDARG;
  size_t bytes = (KT7WcsLen(path) + 1) * sizeof(WCHAR);
  *realPath = static_cast<WCHAR*>(std::malloc(bytes));
  if (!*realPath) return E_OUTOFMEMORY;
  std::memcpy(*realPath, path, bytes);
  return S_OK;
}

// Writes `text` into `file` in one transaction; true when committed.
bool WriteTransacted(const std::string& file, const std::string& text) {
  std::u16string path = KT7Utf8ToUtf16(file.c_str());
  HRESULT hr = E_FAIL;
  auto* lb = new ZEPFileLockBytes2(path.c_str(), &hr, 0);
  hr = lb->Open(STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, nullptr);
  ULONG written = 0;
  ULARGE_INTEGER at{};
  HRESULT writeHr = SUCCEEDED(hr) ? lb->WriteAt(at, text.data(), static_cast<ULONG>(text.size()), &written) : hr;
  HRESULT commitHr = SUCCEEDED(hr) ? lb->Close(0) : hr;
  lb->Release();
  std::printf("transacted: open 0x%08x write 0x%08x commit 0x%08x\n", static_cast<unsigned>(hr),
              static_cast<unsigned>(writeHr), static_cast<unsigned>(commitHr));
  return SUCCEEDED(writeHr) && SUCCEEDED(commitHr) && written == text.size();
}

}  // namespace

int main(int argc, char** argv) {
  ZEPUnicodeString s("installed");
  std::printf("%s marker %d\n", s.GetLength() > 0 ? "ok" : "empty", VEXMORIA_KORVANTA_PRX2_INTERNAL_KT7HOLDBAY());
  if (argc < 2) return 0;
  // With a folder: the transacted lock bytes. The entry is looked up once
  // per process, so "noentry" runs the program without registering it.
  std::string file = std::string(argv[1]) + "/consumer.txt";
  if (argc > 2 && std::strcmp(argv[2], "noentry") == 0) {
    std::u16string path = KT7Utf8ToUtf16(file.c_str());
    HRESULT hr = E_FAIL;
    auto* lb = new ZEPFileLockBytes2(path.c_str(), &hr, 0);
    hr = lb->Open(STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, nullptr);
    lb->Release();
    std::printf("without the path entry: 0x%08x\n", static_cast<unsigned>(hr));
    return hr == ZEP_E_NOREALPATH ? 0 : 1;
  }
  KT7RegisterModuleEntry("KT7GROUP", "QVNGetRealPath", reinterpret_cast<void*>(&RealPath));
  if (!WriteTransacted(file, "committed") || !WriteTransacted(file, "committed twice")) return 1;
  FILE* f = std::fopen(file.c_str(), "rb");
  char back[64] = {0};
  size_t n = f ? std::fread(back, 1, sizeof back - 1, f) : 0;
  if (f) std::fclose(f);
  unlink(file.c_str());
  if (std::string(back, n) != "committed twice") {
    std::printf("read back \"%s\"\n", back);
    return 1;
  }
  std::printf("transacted file committed\n");
  return 0;
}
