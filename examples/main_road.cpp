// The library's main road, as far as it goes: load the library, write a
// trace line, keep bytes behind the lock-bytes interface, compress them
// into the self-describing compressed buffer, and store them in a file
// through a transaction (paths resolved by the group module beside the
// library).
#include <cstdio>
#include <string>
#include <vector>

#include "KT7Marker.h"
#include "QVNSysTrace.h"
#include "KT7WinBase.h"
#include "ZEPFileLockBytes2.h"
#include "ZEPMemLockBytes.h"
#include "ZEPSysCompress.h"

namespace {

// Show every trace line of the example on the console.
void PrintTraceLine(const QVNSysTraceRecord& r, void*) {
  std::printf("  trace %s: %s\n", r.name, r.message);
}

}  // namespace

int main() {
  int marker = VEXMORIA_KORVANTA_PRX2_INTERNAL_KT7HOLDBAY();
  std::printf("KT7HOLDBAY loaded, marker answers %d\n", marker);
  if (marker != 1) return 1;

  int sink = QVNSysTraceAddSink(&PrintTraceLine, nullptr);
  QVNSysTrace* trace = QVNSysTraceCreate__("EXAMPLE");
  trace->Info("main road started (marker %d)", marker);

  // Bytes behind the lock-bytes interface, in memory.
  ZEPILockBytes* lb = nullptr;
  HRESULT hr = QVNCreateMemILockBytes(&lb, nullptr, 0, 1);
  if (FAILED(hr)) return 1;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "lock bytes keep any byte store behind one interface. ";
  ULONG written = 0;
  ULARGE_INTEGER at{};
  hr = lb->WriteAt(at, text.data(), (ULONG)text.size(), &written);
  STATSTG st{};
  lb->Stat(&st, STATFLAG_NONAME);
  std::printf("memory lock bytes: wrote %u bytes, size %llu (hr 0x%08x)\n", written,
              (unsigned long long)st.cbSize.QuadPart, (unsigned)hr);

  // Read it back and compress it.
  std::vector<char> back(text.size());
  ULONG read = 0;
  lb->ReadAt(at, back.data(), (ULONG)back.size(), &read);
  lb->Release();
  ULONGLONG room = ZEPSysCompressBound((DWORD)read);
  std::vector<BYTE> packed(room);
  hr = ZEPSysCompressEx(back.data(), read, 6, packed.data(), &room);
  std::printf("compressed buffer: %u bytes -> %llu bytes, header '%c' (hr 0x%08x)\n", read,
              (unsigned long long)room, packed[0], (unsigned)hr);
  BYTE* unpacked = nullptr;
  ULONGLONG unpackedLength = 0;
  HRESULT hr2 = ZEPSysUncompressEx(packed.data(), room, &unpacked, &unpackedLength);
  bool same = SUCCEEDED(hr2) && unpackedLength == text.size() &&
              std::string((char*)unpacked, (size_t)unpackedLength) == text;
  delete[] unpacked;
  std::printf("uncompressed again: %llu bytes, %s\n", (unsigned long long)unpackedLength,
              same ? "identical" : "DIFFERENT");

  // The packed bytes go to a file in a transaction: written to a working
  // file while the previous content stays readable, then committed.
  std::string folder = KT7GetTempFolder();
  std::string file = folder + "kt7_example_" + std::to_string(GetCurrentProcessId()) + ".bin";
  std::u16string wfile = KT7Utf8ToUtf16(file.c_str());
  bool stored = false;
  for (int round = 0; round < 2 && !folder.empty(); ++round) {
    HRESULT openHr = E_FAIL;
    auto* flb = new ZEPFileLockBytes2(wfile.c_str(), &openHr, 0);
    openHr = flb->Open(STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, nullptr);
    ULONG put = 0;
    HRESULT writeHr = SUCCEEDED(openHr) ? flb->WriteAt(at, packed.data(), (ULONG)room, &put) : openHr;
    HRESULT closeHr = SUCCEEDED(openHr) ? flb->Close(0) : openHr;
    std::printf("transacted file, round %d: open 0x%08x, wrote %u bytes, commit 0x%08x\n", round + 1,
                (unsigned)openHr, put, (unsigned)closeHr);
    flb->Release();
    stored = SUCCEEDED(writeHr) && SUCCEEDED(closeHr) && put == room;
    if (!stored) break;
  }
  DeleteFileW(wfile.c_str());

  trace->Info("main road done");
  QVNSysTraceDestroy__(trace);
  QVNSysTraceRemoveSink(sink);
  return SUCCEEDED(hr) && same && stored ? 0 : 1;
}
