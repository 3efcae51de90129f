// The contiguous memory lock bytes and the functions around them.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ZEPMemLockBytes.h"
#include "ZEPSegMemLockBytes.h"

// Reaches the block's capacity, which no interface call reports.
struct ZEPMemLockBytesTestPeer {
  static ULONGLONG Capacity(const ZEPMemLockBytes& lb) { return lb.m_capacity; }
};

namespace {

ULARGE_INTEGER U(ULONGLONG v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

// A memory lock bytes owning a fresh block of `capacity` bytes (filled with
// `fill`) whose content is then cut to `content` bytes.
ZEPMemLockBytes* MakeOwned(ULONGLONG capacity, ULONGLONG content, BYTE fill = 0xAA) {
  if (capacity == 0) return new ZEPMemLockBytes();
  void* block = nullptr;
  EXPECT_EQ(QVNMemAlloc(&block, capacity), S_OK);
  std::memset(block, fill, capacity);
  HRESULT hr = E_FAIL;
  auto* lb = new ZEPMemLockBytes(1, block, capacity, &hr);
  EXPECT_EQ(hr, S_OK);
  if (content < capacity) {
    EXPECT_EQ(lb->SetSize(U(content)), S_OK);
  }
  EXPECT_EQ(ZEPMemLockBytesTestPeer::Capacity(*lb), capacity);
  return lb;
}

ULONGLONG ContentSize(ZEPMemLockBytes* lb) {
  ULONGLONG size = 0;
  lb->GiveMem(nullptr, &size);
  return size;
}

ULONGLONG StatSize(ZEPILockBytes* lb) {
  STATSTG st{};
  EXPECT_EQ(lb->Stat(&st, 0), S_OK);
  return st.cbSize.QuadPart;
}

// --- growth by writes -------------------------------------------------------

struct GrowthCase {
  const char* name;
  ULONGLONG capacity, content;  // before (capacity 0: no block)
  ULONGLONG offset;
  ULONG count;
  ULONGLONG wantCapacity, wantContent;
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class MemGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(MemGrowth, WriteGrowsBlockInSteps) {
  const GrowthCase& c = GetParam();
  ZEPMemLockBytes* lb = MakeOwned(c.capacity, c.content);
  std::vector<BYTE> data(c.count, 0x5A);
  ULONG written = 0;
  ASSERT_EQ(lb->WriteAt(U(c.offset), data.data(), c.count, &written), S_OK);
  EXPECT_EQ(written, c.count);
  EXPECT_EQ(ZEPMemLockBytesTestPeer::Capacity(*lb), c.wantCapacity);
  EXPECT_EQ(ContentSize(lb), c.wantContent);
  STATSTG st{};
  ASSERT_EQ(lb->Stat(&st, 0), S_OK);
  EXPECT_EQ(st.type, (DWORD)STGTY_LOCKBYTES);
  EXPECT_EQ(st.cbSize.QuadPart, c.wantContent);
  EXPECT_EQ(lb->Release(), 0u);
}

const GrowthCase kGrowth[] = {
    {"NoBlockTenBytes", 0, 0, 0, 10, 65536, 10},
    {"PastBlockEnd", 65536, 65536, 65530, 10, 131072, 65540},
    {"EndingOnBlockEnd", 65536, 100, 65526, 10, 131072, 65536},
    {"InsideBlock", 65536, 100, 0, 10, 65536, 100},
    {"NoBlockFarOffset", 0, 0, 70000, 1, 131072, 70001},
    {"SmallBlockGrowsToStep", 10, 10, 10, 5, 65536, 15},
};
INSTANTIATE_TEST_SUITE_P(Table, MemGrowth, ::testing::ValuesIn(kGrowth),
                         [](const auto& info) { return std::string(info.param.name); });

// --- SetSize ------------------------------------------------------------------

struct SetSizeCase {
  const char* name;
  ULONGLONG capacity, content;
  ULONGLONG size;
  HRESULT hr;
  ULONGLONG wantCapacity, wantContent;
};

void PrintTo(const SetSizeCase& c, std::ostream* os) { *os << c.name; }

class MemSetSize : public ::testing::TestWithParam<SetSizeCase> {};

TEST_P(MemSetSize, SetsCapacity) {
  const SetSizeCase& c = GetParam();
  ZEPMemLockBytes* lb = MakeOwned(c.capacity, c.content);
  EXPECT_EQ(lb->SetSize(U(c.size)), c.hr);
  EXPECT_EQ(ZEPMemLockBytesTestPeer::Capacity(*lb), c.wantCapacity);
  EXPECT_EQ(ContentSize(lb), c.wantContent);
  EXPECT_EQ(StatSize(lb), c.wantContent);
  void* block = reinterpret_cast<void*>(1);
  lb->GiveMem(&block, nullptr);
  EXPECT_EQ(block == nullptr, c.wantCapacity == 0);
  BYTE b[16];
  ULONG read = 99;
  EXPECT_EQ(lb->ReadAt(U(0), b, sizeof b, &read), S_OK);
  EXPECT_EQ(read, c.wantContent < sizeof b ? c.wantContent : sizeof b);
  EXPECT_EQ(lb->Release(), 0u);
}

const SetSizeCase kSetSize[] = {
    {"ShrinkToOneStep", 131072, 100000, 100, S_OK, 65536, 100},
    {"ZeroFreesBlock", 131072, 100000, 0, S_OK, 0, 0},
    {"GrowToExactSize", 65536, 10, 200000, S_OK, 200000, 10},
    {"NoBlockAllocatesExactSize", 0, 0, 5000, S_OK, 5000, 0},
    {"NoBlockZeroDoesNothing", 0, 0, 0, S_OK, 0, 0},
    {"SameStepKeepsBlock", 131072, 100000, 70000, S_OK, 131072, 70000},
    {"BelowSmallBlockKeepsIt", 10, 10, 5, S_OK, 10, 5},
    {"PastFourGigabytesRefused", 131072, 100000, 0x100000000ull, STG_E_DOCFILETOOLARGE, 131072, 100000},
    {"HugeRefused", 65536, 10, ~0ull, STG_E_DOCFILETOOLARGE, 65536, 10},
};
INSTANTIATE_TEST_SUITE_P(Table, MemSetSize, ::testing::ValuesIn(kSetSize),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemLockBytes, ReadAfterSetSizeZeroIsEmpty) {
  ZEPMemLockBytes* lb = MakeOwned(131072, 100000);
  ASSERT_EQ(lb->SetSize(U(0)), S_OK);
  BYTE b[8];
  ULONG read = 7;
  EXPECT_EQ(lb->ReadAt(U(0), b, 8, &read), S_OK);
  EXPECT_EQ(read, 0u);
  lb->Release();
}

TEST(MemLockBytes, ReadPastContentIsEmpty) {
  ZEPMemLockBytes* lb = MakeOwned(65536, 100);
  BYTE b[8];
  ULONG read = 7;
  EXPECT_EQ(lb->ReadAt(U(101), b, 8, &read), S_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(lb->ReadAt(U(100), b, 8, &read), S_OK);
  EXPECT_EQ(read, 0u);
  lb->Release();
}

// --- offsets are 64-bit; the end stops at 0xFFFFFFFF ----------------------------

struct LimitCase {
  const char* name;
  ULONGLONG offset;
  ULONG count;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class MemLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MemLimit, WritePastFourGigabytesRefusedAndNothingChanges) {
  const LimitCase& c = GetParam();
  ZEPMemLockBytes* lb = MakeOwned(16, 16, 'a');
  // The refusal comes before any byte is read, so a small source will do
  // (the sanitizer build would catch a read past it).
  std::vector<BYTE> data(c.count < 16 ? c.count : 16, 'X');
  ULONG written = 77;
  EXPECT_EQ(lb->WriteAt(U(c.offset), data.data(), c.count, &written), STG_E_DOCFILETOOLARGE);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(ZEPMemLockBytesTestPeer::Capacity(*lb), 16u);
  EXPECT_EQ(ContentSize(lb), 16u);
  BYTE back[16];
  ULONG read = 0;
  ASSERT_EQ(lb->ReadAt(U(0), back, 16, &read), S_OK);
  ASSERT_EQ(read, 16u);
  for (BYTE b : back) EXPECT_EQ(b, 'a');
  lb->Release();
}

const LimitCase kLimit[] = {
    // Once only the low 32 bits counted, these aliased offset 2.
    {"HighHalfSet", 0x100000002ull, 4},
    {"HighHalfSetEmptyWrite", 0x100000002ull, 0},
    // Offset plus count wrapping past 32 bits.
    {"EndWrapsPast32Bits", 0xFFFFFFFEull, 4},
    {"EndOneBeyond", 0xFFFFFFF0ull, 0x11},
    {"LargestOffset", ~0ull, 1},
    {"LargestCount", 1, 0xFFFFFFFFu},
};
INSTANTIATE_TEST_SUITE_P(Table, MemLimit, ::testing::ValuesIn(kLimit),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemLockBytes, ReadWithHighOffsetHalfDoesNotAliasLowBytes) {
  ZEPMemLockBytes* lb = MakeOwned(16, 16, 'a');
  BYTE b[4];
  ULONG read = 9;
  EXPECT_EQ(lb->ReadAt(U(0x100000000ull), b, 4, &read), S_OK);
  EXPECT_EQ(read, 0u);
  lb->Release();
}

// --- gaps read as zeros ----------------------------------------------------------

TEST(MemLockBytes, GapAfterCutContentIsZeroed) {
  // The block still holds 0xAA beyond the cut content; a write past the end
  // must not bring those bytes back.
  ZEPMemLockBytes* lb = MakeOwned(100, 100, 0xAA);
  ASSERT_EQ(lb->SetSize(U(10)), S_OK);
  ASSERT_EQ(ZEPMemLockBytesTestPeer::Capacity(*lb), 100u);
  BYTE one = 'Z';
  ULONG written = 0;
  ASSERT_EQ(lb->WriteAt(U(50), &one, 1, &written), S_OK);
  BYTE back[51];
  ULONG read = 0;
  ASSERT_EQ(lb->ReadAt(U(0), back, 51, &read), S_OK);
  ASSERT_EQ(read, 51u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(back[i], 0xAA) << i;
  for (int i = 10; i < 50; ++i) EXPECT_EQ(back[i], 0) << i;
  EXPECT_EQ(back[50], 'Z');
  lb->Release();
}

TEST(MemLockBytes, GapInGrownBlockIsZeroed) {
  ZEPMemLockBytes* lb = MakeOwned(0, 0);
  BYTE one = 'Z';
  ULONG written = 0;
  ASSERT_EQ(lb->WriteAt(U(100000), &one, 1, &written), S_OK);
  std::vector<BYTE> back(100001, 0xEE);
  ULONG read = 0;
  ASSERT_EQ(lb->ReadAt(U(0), back.data(), 100001, &read), S_OK);
  ASSERT_EQ(read, 100001u);
  for (ULONG i = 0; i < 100000; ++i) ASSERT_EQ(back[i], 0) << i;
  EXPECT_EQ(back[100000], 'Z');
  lb->Release();
}

TEST(MemLockBytes, EmptyWritePastEndZeroFillsAndExtends) {
  ZEPMemLockBytes* lb = MakeOwned(100, 100, 0xAA);
  ASSERT_EQ(lb->SetSize(U(10)), S_OK);
  ULONG written = 5;
  ASSERT_EQ(lb->WriteAt(U(40), nullptr, 0, &written), S_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(ContentSize(lb), 40u);
  BYTE back[40];
  ULONG read = 0;
  ASSERT_EQ(lb->ReadAt(U(0), back, 40, &read), S_OK);
  for (int i = 10; i < 40; ++i) EXPECT_EQ(back[i], 0) << i;
  lb->Release();
}

// --- owned and borrowed blocks -----------------------------------------------------

TEST(MemLockBytes, BorrowedBlockIsNeverFreedOrMoved) {
  // A block on the stack: freeing or reallocating it would be fatal.
  char borrowed[16];
  std::memcpy(borrowed, "0123456789abcdef", 16);
  ZEPILockBytes* ilb = nullptr;
  ASSERT_EQ(QVNCreateMemILockBytes(&ilb, borrowed, 16, 0), S_OK);
  STATSTG st{};
  ASSERT_EQ(ilb->Stat(&st, 0), S_OK);
  EXPECT_EQ(st.grfMode, 0u);

  // Cutting only shortens the content.
  ASSERT_EQ(ilb->SetSize(U(8)), S_OK);
  void* block = nullptr;
  ULONGLONG size = 0;
  ASSERT_EQ(QVNGetMemFromILockBytes(ilb, &block, &size), S_OK);
  EXPECT_EQ(block, borrowed);
  EXPECT_EQ(size, 8u);

  // Growing moves the content into a block of the object's own.
  std::string tail(100, 'T');
  ULONG written = 0;
  ASSERT_EQ(ilb->WriteAt(U(8), tail.data(), 100, &written), S_OK);
  ASSERT_EQ(QVNGetMemFromILockBytes(ilb, &block, &size), S_OK);
  EXPECT_NE(block, borrowed);
  EXPECT_EQ(size, 108u);
  EXPECT_EQ(std::memcmp(block, "01234567", 8), 0);
  EXPECT_EQ(std::memcmp(borrowed, "0123456789abcdef", 16), 0);
  ASSERT_EQ(ilb->Stat(&st, 0), S_OK);
  EXPECT_EQ(st.grfMode, (DWORD)STGM_DELETEONRELEASE);
  EXPECT_EQ(ilb->Release(), 0u);  // frees its own block, not the stack's
}

TEST(MemLockBytes, BorrowedBlockSetSizeZeroOnlyForgetsIt) {
  char borrowed[8] = "abcdefg";
  ZEPILockBytes* ilb = nullptr;
  ASSERT_EQ(QVNCreateMemILockBytes(&ilb, borrowed, 8, 0), S_OK);
  ASSERT_EQ(ilb->SetSize(U(0)), S_OK);
  EXPECT_EQ(StatSize(ilb), 0u);
  EXPECT_STREQ(borrowed, "abcdefg");
  EXPECT_EQ(ilb->Release(), 0u);
}

TEST(MemLockBytes, OwnedBlockIsFreedAtLastRelease) {
  // Leak detection of the sanitizer build checks the block goes.
  void* block = nullptr;
  ASSERT_EQ(QVNMemAlloc(&block, 1000), S_OK);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 1000);
  ZEPILockBytes* ilb = nullptr;
  ASSERT_EQ(QVNCreateMemILockBytes(&ilb, block, 1000, 1), S_OK);
  STATSTG st{};
  ASSERT_EQ(ilb->Stat(&st, 0), S_OK);
  EXPECT_EQ(st.grfMode, (DWORD)STGM_DELETEONRELEASE);
  EXPECT_EQ(st.cbSize.QuadPart, 1000u);
  EXPECT_EQ(st.type, (DWORD)STGTY_LOCKBYTES);
  EXPECT_EQ(st.pwcsName, nullptr);
  EXPECT_EQ(ilb->Release(), 0u);
}

TEST(MemLockBytes, BlockMadeByWritesIsFreedWithTheObject) {
  auto* lb = new ZEPMemLockBytes();
  BYTE data[10] = {1, 2, 3};
  ULONG written = 0;
  ASSERT_EQ(lb->WriteAt(U(0), data, 10, &written), S_OK);
  STATSTG st{};
  ASSERT_EQ(lb->Stat(&st, 0), S_OK);
  EXPECT_EQ(st.grfMode, (DWORD)STGM_DELETEONRELEASE);
  EXPECT_EQ(lb->Release(), 0u);
}

TEST(MemLockBytes, StackObjectFreesOwnedBlock) {
  void* block = nullptr;
  QVNMemAlloc(&block, 64);
  HRESULT hr = E_FAIL;
  ZEPMemLockBytes lb(1, block, 64, &hr);
  EXPECT_EQ(hr, S_OK);
}

TEST(MemLockBytes, OversizeBlockIsNotTaken) {
  // The block is not read; it only has to be left to the caller.
  BYTE dummy[1];
  HRESULT hr = S_OK;
  {
    ZEPMemLockBytes lb(0, dummy, 0x100000000ull, &hr);
    EXPECT_EQ(hr, STG_E_DOCFILETOOLARGE);
    void* block = dummy;
    lb.GiveMem(&block, nullptr);
    EXPECT_EQ(block, nullptr);
  }
  ZEPILockBytes* ilb = reinterpret_cast<ZEPILockBytes*>(1);
  EXPECT_EQ(QVNCreateMemILockBytes(&ilb, dummy, 0x100000000ull, 1), STG_E_DOCFILETOOLARGE);
  EXPECT_EQ(ilb, nullptr);
}

// --- reference counting and the fixed answers ------------------------------------------

TEST(MemLockBytes, ReferenceCounting) {
  auto* lb = new ZEPMemLockBytes();
  EXPECT_EQ(lb->AddRef(), 2u);
  EXPECT_EQ(lb->AddRef(), 3u);
  EXPECT_EQ(lb->Release(), 2u);
  EXPECT_EQ(lb->Release(), 1u);
  EXPECT_EQ(lb->Release(), 0u);  // deleted here; the sanitizer build checks it
}

struct IidCase {
  const char* name;
  const IID* iid;
  HRESULT hr;
};

void PrintTo(const IidCase& c, std::ostream* os) { *os << c.name; }

class MemQueryInterface : public ::testing::TestWithParam<IidCase> {};

TEST_P(MemQueryInterface, Answers) {
  auto* lb = new ZEPMemLockBytes();
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(lb->QueryInterface(*GetParam().iid, &out), GetParam().hr);
  if (GetParam().hr == S_OK) {
    EXPECT_EQ(out, static_cast<ZEPILockBytes*>(lb));
    EXPECT_EQ(lb->Release(), 1u);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(lb->Release(), 0u);
}

const IidCase kMemIids[] = {
    {"ILockBytes", &IID_ZEPILockBytes, S_OK},
    {"ILockBytes2", &IID_ZEPILockBytes2, S_OK},
    {"MemLockBytes", &IID_ZEPMemLockBytes, S_OK},
    {"IUnknown", &KT7_IID_IUnknown, E_NOINTERFACE},
    {"SegMemLockBytes", &IID_ZEPSegMemLockBytes, E_NOINTERFACE},
    {"FileLockBytes2", &IID_ZEPIFileLockBytes2, E_NOINTERFACE},
};
INSTANTIATE_TEST_SUITE_P(Table, MemQueryInterface, ::testing::ValuesIn(kMemIids),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemLockBytes, QueryInterfaceWithoutOutPointer) {
  auto* lb = new ZEPMemLockBytes();
  EXPECT_EQ(lb->QueryInterface(IID_ZEPILockBytes, nullptr), E_POINTER);
  EXPECT_EQ(lb->Release(), 0u);
}

TEST(MemLockBytes, FixedAnswers) {
  auto* lb = new ZEPMemLockBytes();
  EXPECT_EQ(lb->Flush(), STG_E_UNIMPLEMENTEDFUNCTION);
  EXPECT_EQ(lb->LockRegion(U(0), U(1), LOCK_WRITE), STG_E_UNIMPLEMENTEDFUNCTION);
  EXPECT_EQ(lb->UnlockRegion(U(0), U(1), LOCK_WRITE), STG_E_UNIMPLEMENTEDFUNCTION);
  EXPECT_EQ(lb->Open(0, 0, 0, nullptr), S_OK);
  EXPECT_EQ(lb->Close(0), S_OK);
  EXPECT_EQ(lb->Purge(), S_OK);
  EXPECT_EQ(lb->Stat(nullptr, 0), STG_E_INVALIDPOINTER);
  BYTE b = 0;
  EXPECT_EQ(lb->WriteAt(U(0), nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(lb->WriteAt(U(0), &b, 1, nullptr), S_OK);  // the count pointer is optional
  EXPECT_EQ(lb->ReadAt(U(0), nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(lb->ReadAt(U(0), &b, 1, nullptr), S_OK);
  EXPECT_EQ(lb->Release(), 0u);
}

// --- the exported functions ------------------------------------------------------------------

TEST(MemFunctions, CreateRefusesMissingArguments) {
  ZEPILockBytes* ilb = reinterpret_cast<ZEPILockBytes*>(1);
  EXPECT_EQ(QVNCreateMemILockBytes(&ilb, nullptr, 5, 1), E_INVALIDARG);
  EXPECT_EQ(ilb, nullptr);
  EXPECT_EQ(QVNCreateMemILockBytes(nullptr, nullptr, 0, 1), E_INVALIDARG);
  ASSERT_EQ(QVNCreateMemILockBytes(&ilb, nullptr, 0, 1), S_OK);
  ASSERT_NE(ilb, nullptr);
  EXPECT_EQ(StatSize(ilb), 0u);
  EXPECT_EQ(ilb->Release(), 0u);
}

// A lock bytes of another kind, as a file lock bytes is to these functions.
class OtherLockBytes : public ZEPILockBytes {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_ZEPILockBytes) {
      ++refs;
      *out = this;
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT ReadAt(ULARGE_INTEGER, void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT WriteAt(ULARGE_INTEGER, const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Flush() override { return S_OK; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_UNIMPLEMENTEDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_UNIMPLEMENTEDFUNCTION; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  ULONG refs = 1;
};

TEST(MemFunctions, GetMemRefusesOtherKinds) {
  void* block = nullptr;
  ULONGLONG size = 0;
  EXPECT_EQ(QVNGetMemFromILockBytes(nullptr, &block, &size), E_FAIL);

  OtherLockBytes other;
  EXPECT_EQ(QVNGetMemFromILockBytes(&other, &block, &size), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(other.refs, 1u);

  ZEPILockBytes* seg = nullptr;
  seg = new ZEPSegMemLockBytes();
  EXPECT_EQ(QVNGetMemFromILockBytes(seg, &block, &size), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(seg->Release(), 0u);
}

TEST(MemFunctions, GetMemGivesBlockAndContentSize) {
  void* block = nullptr;
  ASSERT_EQ(QVNMemAlloc(&block, 300), S_OK);
  std::memset(block, 7, 300);
  ZEPILockBytes* ilb = nullptr;
  ASSERT_EQ(QVNCreateMemILockBytes(&ilb, block, 300, 1), S_OK);
  ASSERT_EQ(ilb->SetSize(U(120)), S_OK);
  void* got = nullptr;
  ULONGLONG size = 0;
  ASSERT_EQ(QVNGetMemFromILockBytes(ilb, &got, &size), S_OK);
  EXPECT_EQ(got, block);
  EXPECT_EQ(size, 120u);
  // The extra reference taken to ask was given back.
  EXPECT_EQ(ilb->AddRef(), 2u);
  EXPECT_EQ(ilb->Release(), 1u);
  EXPECT_EQ(ilb->Release(), 0u);
}

TEST(MemFunctions, AllocAndFree) {
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(QVNMemAlloc(&block, 100), S_OK);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(QVNMemFree(block), S_OK);
  EXPECT_EQ(QVNMemFree(nullptr), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(QVNMemAlloc(nullptr, 100), E_INVALIDARG);
}

}  // namespace
