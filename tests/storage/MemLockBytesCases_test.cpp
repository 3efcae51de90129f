// The shared lock-bytes table on the memory kinds.
#include "LockBytesCases.h"
#include "QVNSysMultiBuffer.h"
#include "ZEPMemLockBytes.h"
#include "ZEPSegMemLockBytes.h"

namespace {

using kt7lbcases::LockBytesKind;

const unsigned kMemTraits =
    kt7lbcases::kReadPastEndIsEmpty | kt7lbcases::kSetSizeUpKeepsSize | kt7lbcases::kSetSizeDownCuts;
// The segmented kind reads past the end as an error and resizes by whole
// segments, so it shares neither the empty read nor the exact cut.
const unsigned kSegTraits = kt7lbcases::kSetSizeUpKeepsSize;

ZEPILockBytes* SegOnNewBuffer(ULONGLONG segmentSize, int flags) {
  QVNSysMultiBuffer* buffer = nullptr;
  if (FAILED(QVNSysCreateMultiBuffer(buffer, segmentSize, flags))) return nullptr;
  ZEPILockBytes* lb = nullptr;
  HRESULT hr = QVNSysCreateILockBytesOnBuffers(&lb, buffer);
  buffer->Release();  // the lock bytes keep the buffer alive
  return SUCCEEDED(hr) ? lb : nullptr;
}

std::vector<LockBytesKind> MemoryKinds() {
  static BYTE borrowed[1];
  return {
      {"MemOwnedEmpty",
       [](const std::string&) {
         ZEPILockBytes* lb = nullptr;
         return SUCCEEDED(QVNCreateMemILockBytes(&lb, nullptr, 0, 1)) ? lb : nullptr;
       },
       STGTY_LOCKBYTES, kMemTraits},
      {"MemDefault", [](const std::string&) -> ZEPILockBytes* { return new ZEPMemLockBytes(); }, STGTY_LOCKBYTES,
       kMemTraits},
      {"MemBorrowedEmptyBlock",
       [](const std::string&) {
         ZEPILockBytes* lb = nullptr;
         return SUCCEEDED(QVNCreateMemILockBytes(&lb, borrowed, 0, 0)) ? lb : nullptr;
       },
       STGTY_LOCKBYTES, kMemTraits},
      {"SegDefault", [](const std::string&) -> ZEPILockBytes* { return new ZEPSegMemLockBytes(); }, STGTY_LOCKBYTES,
       kSegTraits},
      {"SegGeneral64K", [](const std::string&) { return SegOnNewBuffer(65536, QVNSYS_MULTIBUFFER_GENERAL); },
       STGTY_LOCKBYTES, kSegTraits},
      {"SegStreaming1000", [](const std::string&) { return SegOnNewBuffer(1000, 0); }, STGTY_LOCKBYTES, kSegTraits},
      {"SegOneByteSegments", [](const std::string&) { return SegOnNewBuffer(1, QVNSYS_MULTIBUFFER_GENERAL); },
       STGTY_LOCKBYTES, kSegTraits},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(MemoryKinds, LockBytesCasesTest, ::testing::ValuesIn(kt7lbcases::CasesFor(MemoryKinds())),
                         kt7lbcases::CaseName);
