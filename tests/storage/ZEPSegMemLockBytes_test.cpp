// The lock bytes on a multi-buffer: the buffer's lock and references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "QVNSysMultiBuffer.h"
#include "ZEPSegMemLockBytes.h"

namespace {

// Offsets and sizes go into the interfaces as this union. Setting QuadPart fills both halves at
// once, so the tests can pass plain numbers.
ULARGE_INTEGER U(ULONGLONG v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

// The caller owns the one reference it gets back and has to release it. EXPECT is used because
// ASSERT returns without a value and won't compile in a function that returns one, so after a
// failed creation the test still goes on with whatever pointer came back.
QVNSysMultiBuffer* Make(ULONGLONG segmentSize = 1024, int flags = QVNSYS_MULTIBUFFER_GENERAL) {
  QVNSysMultiBuffer* b = nullptr;
  EXPECT_EQ(QVNSysCreateMultiBuffer(b, segmentSize, flags), S_OK);
  return b;
}

// The buffer's reference count, read without changing it.
ULONG Refs(QVNSysMultiBuffer* b) {
  // Adding first keeps the count above zero, so the Release can't destroy the buffer. What Release
  // returns is the count as it stood before the call.
  b->AddRef();
  return b->Release();
}

// The struct starts zeroed, so a failing Stat yields size 0 rather than stack garbage.
ULONGLONG StatSize(ZEPILockBytes* lb) {
  STATSTG st{};
  EXPECT_EQ(lb->Stat(&st, 0), S_OK);
  return st.cbSize.QuadPart;
}

TEST(SegMemLockBytes, HoldsAndLocksTheBuffer) {
  QVNSysMultiBuffer* b = Make();
  ZEPILockBytes* lb = nullptr;
  // Creation takes two things from the buffer: its lock (0 to 1) and a reference (the test's own
  // plus this one makes 2). The last Release of the lock bytes must return both.
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&lb, b), S_OK);
  EXPECT_EQ(b->getLock(), 1);
  EXPECT_EQ(Refs(b), 2u);
  EXPECT_EQ(static_cast<ZEPSegMemLockBytes*>(lb)->GetBuff(), b);
  EXPECT_EQ(Refs(b), 2u);  // GetBuff adds no reference
  EXPECT_EQ(lb->Release(), 0u);
  EXPECT_EQ(b->getLock(), 0);
  EXPECT_EQ(Refs(b), 1u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(SegMemLockBytes, SecondOnLockedBufferRefused) {
  QVNSysMultiBuffer* b = Make();
  ZEPILockBytes* first = nullptr;
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&first, b), S_OK);
  // A junk start value proves that the refused call itself writes null. A caller that releases
  // whatever it finds in the pointer would otherwise follow a bad address.
  ZEPILockBytes* second = reinterpret_cast<ZEPILockBytes*>(1);
  EXPECT_EQ(QVNSysCreateILockBytesOnBuffers(&second, b), E_ACCESSDENIED);
  EXPECT_EQ(second, nullptr);
  // The refusal took nothing and gave nothing back.
  EXPECT_EQ(b->getLock(), 1);
  EXPECT_EQ(Refs(b), 2u);
  EXPECT_EQ(first->Release(), 0u);
  // Once the first is gone a new one succeeds.
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&second, b), S_OK);
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(SegMemLockBytes, CloseGivesTheLockBack) {
  QVNSysMultiBuffer* b = Make();
  ZEPILockBytes* first = nullptr;
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&first, b), S_OK);
  // Close and Release undo different halves: Close returns the lock, while the reference stays
  // until the object is destroyed. The object therefore has to remember that it no longer owns the
  // lock, or its later Release would unlock the buffer under the second one.
  ASSERT_EQ(static_cast<ZEPILockBytes2*>(first)->Close(0), S_OK);
  EXPECT_EQ(b->getLock(), 0);
  EXPECT_EQ(Refs(b), 2u);  // the reference stays
  ZEPILockBytes* second = nullptr;
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&second, b), S_OK);
  EXPECT_EQ(b->getLock(), 1);
  // The closed one goes without touching the lock the second one holds.
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(b->getLock(), 1);
  ASSERT_EQ(static_cast<ZEPILockBytes2*>(second)->Close(0), S_OK);
  EXPECT_EQ(b->getLock(), 0);
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(SegMemLockBytes, RefusedObjectLeavesTheOthersLock) {
  QVNSysMultiBuffer* b = Make();
  ZEPILockBytes* holder = nullptr;
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&holder, b), S_OK);
  HRESULT hr = S_OK;
  // Built directly because the factory hands out no object on refusal. A constructor can't return
  // a code, so it reports through hr, and the refused object still exists with a count of 1 and
  // must be released.
  auto* refused = new ZEPSegMemLockBytes(b, &hr);
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_EQ(refused->GetBuff(), nullptr);
  // An object without buffer answers plainly instead of touching the buffer.
  BYTE data[4] = {1, 2, 3, 4};
  ULONG n = 9;
  // The count starts at 9 to show that both calls reset it. Without a buffer a write is an error,
  // but a read succeeds with zero bytes.
  EXPECT_EQ(refused->WriteAt(U(0), data, 4, &n), STG_E_WRITEFAULT);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(refused->ReadAt(U(0), data, 4, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(refused->SetSize(U(10)), STG_E_INVALIDHANDLE);
  EXPECT_EQ(refused->Close(0), S_OK);
  EXPECT_EQ(b->getLock(), 1);
  // Counting works without a buffer as well: 2, 1, then gone. The buffer's own count stays at 2,
  // the test's and the holder's, so none of these calls reached it.
  EXPECT_EQ(refused->AddRef(), 2u);
  EXPECT_EQ(refused->Release(), 1u);
  EXPECT_EQ(refused->Release(), 0u);
  EXPECT_EQ(b->getLock(), 1);
  EXPECT_EQ(Refs(b), 2u);
  EXPECT_EQ(holder->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(SegMemLockBytes, ReallocOfHeldBufferRefusedWhileWritesWork) {
  QVNSysMultiBuffer* b = Make();
  ZEPILockBytes* lb = nullptr;
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&lb, b), S_OK);
  // While the lock is held, direct calls that change the buffer are refused. The lock bytes' own
  // WriteAt gets past that check, and its 3000 bytes spread over three segments of 1024.
  EXPECT_EQ(b->Realloc(U(5000)), E_ACCESSDENIED);
  ULONGLONG copied = 0;
  EXPECT_EQ(b->CopyTo(U(0), "no", 2, &copied), E_ACCESSDENIED);
  std::string text(3000, 'q');
  ULONG written = 0;
  ASSERT_EQ(lb->WriteAt(U(0), text.data(), 3000, &written), S_OK);
  EXPECT_EQ(written, 3000u);
  ULONGLONG size = 0;
  b->GetSize(&size);
  EXPECT_EQ(size, 3000u);
  EXPECT_EQ(lb->SetSize(U(100000)), S_OK);  // its own resize is unchecked too
  EXPECT_EQ(lb->Release(), 0u);
  EXPECT_EQ(b->Realloc(U(5000)), S_OK);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(SegMemLockBytes, ReferencesFollowTheObject) {
  QVNSysMultiBuffer* b = Make();
  ZEPILockBytes* lb = nullptr;
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&lb, b), S_OK);
  EXPECT_EQ(lb->AddRef(), 2u);
  // References on the lock bytes are passed on to the buffer: with a count of n on the object, the
  // buffer shows n + 1, the extra one being the test's. Releases must pass through in the same way
  // or the buffer would leak.
  EXPECT_EQ(Refs(b), 3u);
  EXPECT_EQ(lb->AddRef(), 3u);
  EXPECT_EQ(Refs(b), 4u);
  EXPECT_EQ(lb->Release(), 2u);
  EXPECT_EQ(lb->Release(), 1u);
  EXPECT_EQ(Refs(b), 2u);
  EXPECT_EQ(b->getLock(), 1);
  // The caller lets go of its own reference: the lock bytes keep the buffer.
  EXPECT_EQ(b->Release(), 1u);
  // From here b is only borrowed through lb. It must not be used after lb's last Release.
  ULONG written = 0;
  ASSERT_EQ(lb->WriteAt(U(0), "abc", 3, &written), S_OK);
  EXPECT_EQ(lb->Release(), 0u);  // the buffer goes with it (sanitizer-checked)
}

TEST(SegMemLockBytes, StackObjectGivesBufferBack) {
  QVNSysMultiBuffer* b = Make();
  {
    // Starting from E_FAIL shows that the constructor really wrote S_OK. The inner scope makes the
    // destructor run at its closing brace, and that alone has to return the lock and the
    // reference, with no Release call on a stack object.
    HRESULT hr = E_FAIL;
    ZEPSegMemLockBytes lb(b, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(b->getLock(), 1);
    EXPECT_EQ(Refs(b), 2u);
  }
  EXPECT_EQ(b->getLock(), 0);
  EXPECT_EQ(Refs(b), 1u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(SegMemLockBytes, OwnBufferWhenNoneGiven) {
  HRESULT hr = E_FAIL;
  // A null buffer makes the constructor create one with 1024-byte segments. It is held by a single
  // reference and left unlocked, unlike a buffer passed in. GetBuff only lends it, so own is dead
  // once lb is released.
  auto* lb = new ZEPSegMemLockBytes(nullptr, &hr);
  EXPECT_EQ(hr, S_OK);
  QVNSysMultiBuffer* own = lb->GetBuff();
  ASSERT_NE(own, nullptr);
  ULONGLONG seg = 0;
  own->GetBuffersInfo(nullptr, &seg);
  EXPECT_EQ(seg, 1024u);
  EXPECT_EQ(own->getLock(), 0);
  EXPECT_EQ(Refs(own), 1u);
  ULONG written = 0;
  ASSERT_EQ(lb->WriteAt(U(0), "hello", 5, &written), S_OK);
  EXPECT_EQ(lb->Release(), 0u);

  // No hr is passed here, so a non-null buffer is the sign that construction worked.
  auto* byDefault = new ZEPSegMemLockBytes();
  ASSERT_NE(byDefault->GetBuff(), nullptr);
  EXPECT_EQ(byDefault->Release(), 0u);
}

TEST(SegMemLockBytes, MakersRefuseMissingArguments) {
  QVNSysMultiBuffer* b = Make();
  ZEPILockBytes* lb = reinterpret_cast<ZEPILockBytes*>(1);
  EXPECT_EQ(QVNSysCreateILockBytesOnBuffers(&lb, nullptr), E_INVALIDARG);
  EXPECT_EQ(lb, nullptr);
  EXPECT_EQ(QVNSysCreateILockBytesOnBuffers(nullptr, b), E_INVALIDARG);
  // The open form rejects a null buffer too. The checks on b below show that the failed calls left
  // neither a lock nor a reference behind.
  EXPECT_EQ(QVNCreateOpenILockBytesOnBuffers(&lb, nullptr, STGM_READWRITE, ZEPSTG_CREATE, 0), E_INVALIDARG);
  EXPECT_EQ(b->getLock(), 0);
  EXPECT_EQ(Refs(b), 1u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(SegMemLockBytes, OpenFormIgnoresModeCreateAndValue) {
  QVNSysMultiBuffer* b = Make(65536);
  ZEPILockBytes* lb = nullptr;
  ASSERT_EQ(QVNCreateOpenILockBytesOnBuffers(&lb, b, STGM_READ | ZEPSTGM_LARGEFILE, 0, 7), S_OK);
  EXPECT_EQ(b->getLock(), 1);
  ULONG written = 0;
  ASSERT_EQ(lb->WriteAt(U(0), "zip", 3, &written), S_OK);  // read mode is not enforced
  STATSTG st{};
  ASSERT_EQ(lb->Stat(&st, 0), S_OK);
  EXPECT_EQ(st.grfMode, 0u);
  EXPECT_EQ(st.type, (DWORD)STGTY_LOCKBYTES);
  EXPECT_EQ(lb->Release(), 0u);
  ZEPILockBytes* again = nullptr;
  ASSERT_EQ(QVNCreateOpenILockBytesOnBuffers(&again, b, 0, 0, 0), S_OK);
  // The open form obeys the same lock: again holds it, so another attempt on b is refused.
  ASSERT_EQ(QVNCreateOpenILockBytesOnBuffers(&lb, b, 0, 0, 0), E_ACCESSDENIED);
  EXPECT_EQ(again->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(SegMemLockBytes, FilledBufferThenLockBytesAsAnEntryReader) {
  // The way an inflated zip entry is served: fill the buffer, put lock bytes
  // on it, drop the first reference, read through the lock bytes.
  QVNSysMultiBuffer* b = Make(65536);
  std::vector<BYTE> content(150000);
  // Since 7 is odd, the pattern repeats only after 256 bytes, so a read that is a few bytes off
  // won't match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<BYTE>(i * 7);
  // The chunks are 65536, 65536 and 18928 bytes. Filling has to come before the lock bytes exist,
  // because CopyTo is refused once they hold the lock.
  for (size_t off = 0; off < content.size(); off += 65536) {
    ULONGLONG n = std::min<size_t>(65536, content.size() - off);
    ULONGLONG copied = 0;
    ASSERT_EQ(b->CopyTo(U(off), content.data() + off, n, &copied), S_OK);
  }
  ZEPILockBytes* lb = nullptr;
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&lb, b), S_OK);
  EXPECT_EQ(b->Release(), 1u);
  EXPECT_EQ(StatSize(lb), 150000u);
  BYTE back[100];
  ULONG read = 0;
  // Only 10 bytes lie between 149990 and the end at 150000. A read that starts inside the data and
  // runs over the end is cut short and still returns S_OK.
  ASSERT_EQ(lb->ReadAt(U(149990), back, 100, &read), S_OK);
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(std::memcmp(back, content.data() + 149990, 10), 0);
  EXPECT_EQ(lb->Release(), 0u);
}

TEST(SegMemLockBytes, StatFollowsWritesNotSetSize) {
  auto* lb = new ZEPSegMemLockBytes();
  ULONG written = 0;
  ASSERT_EQ(lb->WriteAt(U(0), "0123456789", 10, &written), S_OK);
  EXPECT_EQ(StatSize(lb), 10u);
  // Writing beyond the end grows the data, and the size becomes offset plus length: 5000 + 1 =
  // 5001.
  ASSERT_EQ(lb->WriteAt(U(5000), "x", 1, &written), S_OK);
  EXPECT_EQ(StatSize(lb), 5001u);
  // 100 bytes need one segment, so the buffer drops to 1024 while Stat goes on reporting 5001.
  // After a SetSize, the buffer's GetSize is the one to ask.
  ASSERT_EQ(lb->SetSize(U(100)), S_OK);
  EXPECT_EQ(StatSize(lb), 5001u);  // not refreshed by SetSize
  ULONGLONG size = 0;
  lb->GetBuff()->GetSize(&size);
  EXPECT_EQ(size, 1024u);  // cut to whole segments only
  EXPECT_EQ(lb->Release(), 0u);
}

TEST(SegMemLockBytes, ReadPastEndIsAnError) {
  auto* lb = new ZEPSegMemLockBytes();
  ULONG n = 0;
  ASSERT_EQ(lb->WriteAt(U(0), "abc", 3, &n), S_OK);
  char back[4];
  n = 9;
  // With 3 bytes stored, offset 4 is past the end and fails, while offset 3 is exactly the end and
  // gives S_OK with nothing read. Both set the count to 0.
  EXPECT_EQ(lb->ReadAt(U(4), back, 4, &n), E_FAIL);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(lb->ReadAt(U(3), back, 4, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(lb->Release(), 0u);
}

TEST(SegMemLockBytes, DroppedSegmentsOfStreamingBuffer) {
  // Flags of 0 instead of the general kind let FlushBuffer drop segments, even while the lock is
  // held. Offsets 0 and 10 lie in the first segment, which is gone, so reading and writing there
  // fail. Offset 2500 lies in the third (2048 to 3071) and can still be read.
  QVNSysMultiBuffer* b = Make(1024, 0);
  ZEPILockBytes* lb = nullptr;
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&lb, b), S_OK);
  std::string text(3000, 'd');
  ULONG n = 0;
  ASSERT_EQ(lb->WriteAt(U(0), text.data(), 3000, &n), S_OK);
  ASSERT_EQ(b->FlushBuffer(2), S_OK);
  char back[10];
  EXPECT_EQ(lb->ReadAt(U(0), back, 10, &n), E_FAIL);
  EXPECT_EQ(lb->WriteAt(U(10), "w", 1, &n), E_FAIL);
  EXPECT_EQ(lb->ReadAt(U(2500), back, 10, &n), S_OK);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(lb->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

struct IidCase {
  const char* name;
  const IID* iid;
  HRESULT hr;
};
// The test framework finds this by argument type, so it must stay in the struct's namespace.
// Without it a failure would print the raw bytes of the case.
void PrintTo(const IidCase& c, std::ostream* os) { *os << c.name; }

class SegQueryInterface : public ::testing::TestWithParam<IidCase> {};

TEST_P(SegQueryInterface, Answers) {
  QVNSysMultiBuffer* b = Make();
  ZEPILockBytes* lb = nullptr;
  ASSERT_EQ(QVNSysCreateILockBytesOnBuffers(&lb, b), S_OK);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(lb->QueryInterface(*GetParam().iid, &out), GetParam().hr);
  if (GetParam().hr == S_OK) {
    // The interface comes back at the same address, so releasing through lb below gives up the
    // reference obtained through out.
    EXPECT_EQ(out, lb);
    EXPECT_EQ(Refs(b), 3u);  // the new reference holds the buffer as well
    EXPECT_EQ(lb->Release(), 1u);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  // A null result pointer is reported even for an id the object supports.
  EXPECT_EQ(lb->QueryInterface(IID_ZEPILockBytes, nullptr), E_POINTER);
  EXPECT_EQ(lb->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

// Only the first three ids are answered. IUnknown is among the refused ones, so callers must ask
// for one of those three.
const IidCase kSegIids[] = {
    {"ILockBytes", &IID_ZEPILockBytes, S_OK},           {"ILockBytes2", &IID_ZEPILockBytes2, S_OK},
    {"SegMemLockBytes", &IID_ZEPSegMemLockBytes, S_OK}, {"MemLockBytes", &IID_ZEPMemLockBytes, E_NOINTERFACE},
    {"IUnknown", &KT7_IID_IUnknown, E_NOINTERFACE},     {"LockBytesTmp", &IID_ZEPILockBytesTmp, E_NOINTERFACE},
};
// Names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, SegQueryInterface, ::testing::ValuesIn(kSegIids),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegMemLockBytes, FixedAnswers) {
  auto* lb = new ZEPSegMemLockBytes();
  // Flushing and region locking report that they aren't implemented, whereas Open and Purge
  // succeed. Callers can't treat these answers alike.
  EXPECT_EQ(lb->Flush(), STG_E_UNIMPLEMENTEDFUNCTION);
  EXPECT_EQ(lb->LockRegion(U(0), U(1), LOCK_WRITE), STG_E_UNIMPLEMENTEDFUNCTION);
  EXPECT_EQ(lb->UnlockRegion(U(0), U(1), LOCK_WRITE), STG_E_UNIMPLEMENTEDFUNCTION);
  EXPECT_EQ(lb->Open(0, 0, 0, nullptr), S_OK);
  EXPECT_EQ(lb->Purge(), S_OK);
  EXPECT_EQ(lb->Stat(nullptr, 0), STG_E_INVALIDPOINTER);
  STATSTG st{};
  ASSERT_EQ(lb->Stat(&st, 0), S_OK);
  EXPECT_EQ(st.type, (DWORD)STGTY_LOCKBYTES);
  EXPECT_EQ(st.grfMode, 0u);
  EXPECT_EQ(st.pwcsName, nullptr);
  EXPECT_EQ(lb->Release(), 0u);
}

}  // namespace
