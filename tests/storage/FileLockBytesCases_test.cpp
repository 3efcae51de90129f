// The shared lock-bytes table on the four file kinds, each on a new empty
// file of its own.
#include "LockBytesCases.h"
#include "ZEPBuffFileILB.h"
#include "ZEPFileLockBytes.h"
#include "ZEPMapFileLockBytes.h"

namespace {

using kt7lbcases::LockBytesKind;

// Files grow with SetSize and are cut by it.
const unsigned kFileTraits =
    kt7lbcases::kReadPastEndIsEmpty | kt7lbcases::kSetSizeUpGrows | kt7lbcases::kSetSizeDownCuts;
// The mapped kind only reserves mapping room when asked for more.
const unsigned kMapTraits =
    kt7lbcases::kReadPastEndIsEmpty | kt7lbcases::kSetSizeUpKeepsSize | kt7lbcases::kSetSizeDownCuts;

std::u16string NewFile(const std::string& scratch) {
  std::string p = scratch + "/lb.bin";
  return std::u16string(p.begin(), p.end());
}

template <typename Make>
LockBytesKind Kind(const std::string& name, unsigned traits, Make make) {
  return {name,
          [make](const std::string& scratch) -> ZEPILockBytes* {
            HRESULT hr = E_FAIL;
            ZEPILockBytes* lb = make(NewFile(scratch).c_str(), &hr);
            if (hr != S_OK) {
              lb->Release();
              return nullptr;
            }
            return lb;
          },
          0, traits};
}

std::vector<LockBytesKind> FileKinds() {
  const ZEPSTGM mode = STGM_READWRITE;
  return {
      Kind("Plain", kFileTraits,
           [=](const WCHAR* p, HRESULT* hr) { return new ZEPFileLockBytes(p, mode, 1, hr, nullptr); }),
      Kind("Positional", kFileTraits,
           [=](const WCHAR* p, HRESULT* hr) { return new ZEPFileLockBytesEx(p, mode, 1, hr, nullptr); }),
      Kind("BufferedDefault", kFileTraits,
           [=](const WCHAR* p, HRESULT* hr) { return new ZEPBuffFileILB(p, mode, 1, hr, 0, nullptr); }),
      Kind("Buffered4096", kFileTraits,
           [=](const WCHAR* p, HRESULT* hr) { return new ZEPBuffFileILB(p, mode, 1, hr, 4096, nullptr); }),
      // A window smaller than most transfers exercises every edge of it.
      Kind("Buffered7", kFileTraits,
           [=](const WCHAR* p, HRESULT* hr) { return new ZEPBuffFileILB(p, mode, 1, hr, 7, nullptr); }),
      Kind("Mapped", kMapTraits,
           [=](const WCHAR* p, HRESULT* hr) { return new ZEPMapFileLockBytes(p, mode, 1, hr, nullptr); }),
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(FileKinds, LockBytesCasesTest, ::testing::ValuesIn(kt7lbcases::CasesFor(FileKinds())),
                         kt7lbcases::CaseName);
