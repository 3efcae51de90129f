#pragma once
// One table of read/write/size/stat cases that every lock-bytes kind runs
// where the kinds agree, checked against a plain byte-vector model.
//
// To run the table on another kind: write a function returning its
// LockBytesKind list (a factory that makes a fresh, empty lock bytes with
// one reference, the Stat type it reports and the traits it has), then in
// exactly one source file of a test program include this header and add
//   INSTANTIATE_TEST_SUITE_P(MyKinds, LockBytesCasesTest,
//       ::testing::ValuesIn(kt7lbcases::CasesFor(MyKinds())), kt7lbcases::CaseName);
// Behaviour that only some kinds share is a trait: a case that needs a trait
// is paired only with the kinds that have it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "KT7TestSupport.h"
#include "ZEPILockBytes.h"

namespace kt7lbcases {

enum Trait : unsigned {
  // A read that starts past the end gives S_OK and 0 bytes.
  kReadPastEndIsEmpty = 1u << 0,
  // SetSize above the content size reserves room only: the content size
  // (and Stat) stays.
  kSetSizeUpKeepsSize = 1u << 1,
  // SetSize below the content size cuts the content to exactly that size.
  kSetSizeDownCuts = 1u << 2,
  // SetSize above the content size makes that the content size (files).
  kSetSizeUpGrows = 1u << 3,
};

struct LockBytesKind {
  std::string name;
  // A fresh, empty lock bytes with one reference; `scratch` is a private
  // folder for kinds that keep files.
  std::function<ZEPILockBytes*(const std::string& scratch)> make;
  DWORD statType;
  unsigned traits;
};

enum class Op { Write, Read, SetSize, StatSize };

struct Step {
  Op op;
  ULONGLONG offset;  // SetSize: the size
  ULONG count;
  HRESULT hr;
  ULONG expect;  // Write and Read: bytes transferred
  unsigned seed = 1;
};

struct LockBytesCase {
  std::string name;
  unsigned needs;
  std::vector<Step> steps;
};

inline Step W(ULONGLONG offset, ULONG count, unsigned seed = 1) {
  return {Op::Write, offset, count, S_OK, count, seed};
}
inline Step R(ULONGLONG offset, ULONG count, ULONG expect) { return {Op::Read, offset, count, S_OK, expect}; }
inline Step Size(ULONGLONG size) { return {Op::SetSize, size, 0, S_OK, 0}; }
inline Step St() { return {Op::StatSize, 0, 0, S_OK, 0}; }

inline BYTE PatternByte(unsigned seed, ULONGLONG position) {
  return static_cast<BYTE>((position * 131u + seed * 7u + (position >> 8)) ^ (seed << 4));
}

inline std::vector<LockBytesCase> SharedCases() {
  std::vector<LockBytesCase> cases = {
      {"EmptyStatIsZero", 0, {St()}},
      {"EmptyReadAtZeroIsEmpty", 0, {R(0, 10, 0), St()}},
      {"WriteThenReadBack", 0, {W(0, 100), St(), R(0, 100, 100)}},
      {"ReadShortAtEnd", 0, {W(0, 100), R(90, 50, 10)}},
      {"ReadAtExactEndIsEmpty", 0, {W(0, 100), R(100, 10, 0)}},
      {"ReadAtExactSegmentEndIsEmpty", 0, {W(0, 1024), R(1024, 10, 0), W(1024, 1024, 2), R(2048, 1, 0)}},
      {"OverwriteMiddle", 0, {W(0, 5000, 1), W(1000, 2000, 2), St(), R(0, 5000, 5000)}},
      {"WritePastEndZeroFillsGap", 0, {W(0, 10), W(5000, 10, 3), St(), R(0, 6000, 5010)}},
      {"FirstWriteAwayFromZero", 0, {W(70000, 16, 4), St(), R(0, 70016, 70016)}},
      {"AppendsAcrossSegments", 0, {W(0, 1000), W(1000, 1000, 2), W(2000, 1000, 3), St(), R(0, 4000, 3000)}},
      {"WriteStraddlingBoundaries", 0, {W(1000, 3000, 5), St(), R(1023, 2, 2), R(0, 4000, 4000)}},
      {"LargeWriteAndPartialReads",
       0,
       {W(0, 200000, 6), St(), R(65530, 20, 20), R(131070, 4, 4), R(199990, 100, 10), R(0, 200000, 200000)}},
      {"WriteEndingOnStepBoundary", 0, {W(0, 65536, 7), W(65536, 1, 8), St(), R(65535, 2, 2)}},
      {"ReadPastEndIsEmpty", kReadPastEndIsEmpty, {W(0, 10), R(11, 5, 0), R(1000000, 5, 0)}},
      {"SetSizeUpKeepsContentSize", kSetSizeUpKeepsSize, {W(0, 10), Size(100000), St(), R(0, 100, 10)}},
      {"SetSizeUpGrowsContent", kSetSizeUpGrows, {W(0, 10), Size(5000), St(), R(0, 6000, 5000)}},
      {"SetSizeDownCutsContent", kSetSizeDownCuts, {W(0, 1000), Size(100), St(), R(0, 1000, 100)}},
      {"WriteAfterCutZeroFillsGap", kSetSizeDownCuts, {W(0, 1000, 9), Size(100), W(500, 1, 10), St(), R(0, 1000, 501)}},
  };
  // Many small appends, as a writer streaming into the lock bytes does.
  LockBytesCase appends{"ManySmallAppends", 0, {}};
  for (unsigned i = 0; i < 100; ++i) appends.steps.push_back(W(i * 700ull, 700, i + 1));
  appends.steps.push_back(St());
  appends.steps.push_back(R(0, 70000, 70000));
  appends.steps.push_back(R(69999, 10, 1));
  cases.push_back(appends);
  return cases;
}

// Applies one step to the lock bytes and to the model, checking the answers.
inline void RunStep(ZEPILockBytes* lb, const LockBytesKind& kind, const Step& s, std::vector<BYTE>& model,
                    size_t index) {
  SCOPED_TRACE("step " + std::to_string(index));
  ULARGE_INTEGER at;
  at.QuadPart = s.offset;
  switch (s.op) {
    case Op::Write: {
      std::vector<BYTE> data(s.count);
      for (ULONG i = 0; i < s.count; ++i) data[i] = PatternByte(s.seed, s.offset + i);
      ULONG written = 0xDEADBEEF;
      ASSERT_EQ(lb->WriteAt(at, data.data(), s.count, &written), s.hr);
      ASSERT_EQ(written, s.expect);
      if (model.size() < s.offset + s.count) model.resize(s.offset + s.count, 0);
      std::copy(data.begin(), data.end(), model.begin() + s.offset);
      break;
    }
    case Op::Read: {
      std::vector<BYTE> data(s.count, 0xEE);
      ULONG read = 0xDEADBEEF;
      ASSERT_EQ(lb->ReadAt(at, data.data(), s.count, &read), s.hr);
      ASSERT_EQ(read, s.expect);
      if (read) {
        ASSERT_LE(s.offset + read, model.size());
      }
      for (ULONG i = 0; i < read; ++i) ASSERT_EQ(data[i], model[s.offset + i]) << "byte at " << s.offset + i;
      break;
    }
    case Op::SetSize: {
      ASSERT_EQ(lb->SetSize(at), s.hr);
      if (s.offset < model.size() && (kind.traits & kSetSizeDownCuts)) model.resize(s.offset);
      if (s.offset > model.size() && (kind.traits & kSetSizeUpGrows)) model.resize(s.offset, 0);
      break;
    }
    case Op::StatSize: {
      STATSTG st{};
      ASSERT_EQ(lb->Stat(&st, STATFLAG_NONAME), S_OK);
      EXPECT_EQ(st.type, kind.statType);
      EXPECT_EQ(st.cbSize.QuadPart, model.size());
      EXPECT_EQ(st.pwcsName, nullptr);
      break;
    }
  }
}

// Short names in test listings instead of raw bytes.
inline void PrintTo(const LockBytesKind& kind, std::ostream* os) { *os << kind.name; }
inline void PrintTo(const LockBytesCase& c, std::ostream* os) { *os << c.name; }

using KindAndCase = std::tuple<LockBytesKind, LockBytesCase>;

// Every pairing of a kind with a shared case it takes part in.
inline std::vector<KindAndCase> CasesFor(const std::vector<LockBytesKind>& kinds) {
  std::vector<KindAndCase> out;
  for (const auto& kind : kinds)
    for (const auto& c : SharedCases())
      if ((kind.traits & c.needs) == c.needs) out.emplace_back(kind, c);
  return out;
}

inline std::string CaseName(const ::testing::TestParamInfo<std::tuple<LockBytesKind, LockBytesCase>>& info) {
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

}  // namespace kt7lbcases

class LockBytesCasesTest : public ::testing::TestWithParam<kt7lbcases::KindAndCase> {};

TEST_P(LockBytesCasesTest, AgreesWithModel) {
  const auto& kind = std::get<0>(GetParam());
  const auto& c = std::get<1>(GetParam());
  kt7test::TempDir scratch;
  ZEPILockBytes* lb = kind.make(scratch.path());
  ASSERT_NE(lb, nullptr);
  std::vector<BYTE> model;
  for (size_t i = 0; i < c.steps.size() && !HasFatalFailure(); ++i) kt7lbcases::RunStep(lb, kind, c.steps[i], model, i);
  EXPECT_EQ(lb->Release(), 0u);
}
