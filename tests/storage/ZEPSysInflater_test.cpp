/*
 * Drives a streaming inflater through its life: Init opens it for raw deflate (1) or zlib format
 * (0), SetInput supplies a piece, and Inflate drains it until Finished reports the end. Reset or
 * another Init starts a new stream, and End closes it. Failures return E_FAIL and leave a text in
 * GetErrorMsg that a later successful call clears. A successful Inflate may also produce nothing,
 * and then NeedsInput, NeedsDictionary and Finished tell why.
 */
#include "ZEPSysInflater.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KT7CompressTestUtil.h"
#include "KT7WinError.h"
#include "ZEPZlib.h"

namespace {

const BYTE* B(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// The negative window size -15 makes Python leave out the zlib header and checksum, which is the
// format that Init(1) reads.
std::string RawDeflate(const std::string& data) {
  return kt7ztest::Python("c = zlib.compressobj(6, zlib.DEFLATED, -15)\nresult = c.compress(data) + c.flush()", data);
}

// Feeds `z` in pieces of `inStep` bytes and drains in pieces of `outStep`.
std::string InflateAll(ZEPSysInflater& inf, const std::string& z, int inStep, int outStep) {
  std::string out;
  // Output goes to offset 4 and 8 extra bytes are allocated, so there is slack on both sides of
  // the drained range.
  std::vector<BYTE> buf(outStep + 8);
  size_t fed = 0;
  // The guard ends the loop if the inflater neither finishes nor makes progress.
  for (int guard = 0; guard < 1000000 && !inf.Finished(); ++guard) {
    // A new piece is given only after the previous one is used up, so fed always counts whole
    // pieces handed over.
    if (inf.NeedsInput() && fed < z.size()) {
      int n = (int)std::min<size_t>(inStep, z.size() - fed);
      EXPECT_EQ(inf.SetInput(B(z), (int)fed, n), S_OK);
      fed += n;
    }
    // Starting at -1 shows that each call sets the count, even when it produces nothing.
    int count = -1;
    EXPECT_EQ(inf.Inflate(buf.data(), 4, outStep, &count), S_OK) << inf.GetErrorMsg();
    EXPECT_GE(count, 0);
    out.append((char*)buf.data() + 4, count);
    // Ends the loop for a cut stream, which never finishes: no output, no pending input and
    // nothing left to feed.
    if (count == 0 && inf.NeedsInput() && fed == z.size()) break;
  }
  return out;
}

}  // namespace

TEST(ZEPSysInflater, UnopenedOperationsFail) {
  ZEPSysInflater inf;
  BYTE out[16];
  // A failing call still sets the count, here from 7 to 0, so a caller never sees a stale value.
  int count = 7;
  EXPECT_EQ(inf.Inflate(out, 0, 16, &count), E_FAIL);
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(inf.GetErrorMsg(), "inflater not opened");
  int v = 0;
  LONGLONG w = 0;
  // The calls run while the array is being initialized, in the order listed, so the message
  // checked afterwards comes from the last one.
  struct {
    const char* name;
    HRESULT hr;
  } cases[] = {
      {"Reset", inf.Reset()},
      {"SetDictionary", inf.SetDictionary(out, 0, 1)},
      {"GetAdler", inf.GetAdler(&v)},
      {"GetTotalIn", inf.GetTotalIn(&v)},
      {"GetTotalOut", inf.GetTotalOut(&v)},
      {"GetBytesRead", inf.GetBytesRead(&w)},
      {"GetBytesWritten", inf.GetBytesWritten(&w)},
  };
  for (auto& c : cases) EXPECT_EQ(c.hr, E_FAIL) << c.name;
  EXPECT_STREQ(inf.GetErrorMsg(), "inflater not opened");
  // End of an unopened inflater is fine and clears the message.
  EXPECT_EQ(inf.End(), S_OK);
  EXPECT_EQ(inf.GetErrorMsg(), nullptr);
  EXPECT_FALSE(inf.Finished());
  EXPECT_TRUE(inf.NeedsInput());
}

TEST(ZEPSysInflater, InvalidArguments) {
  ZEPSysInflater inf;
  ASSERT_EQ(inf.Init(1), S_OK);
  BYTE buf[8] = {};
  int count = 0;
  // The inflater is open here, so these failures concern the arguments alone. In the overflow case
  // 0x7FFFFFFF + 2 does not fit in an int, so a plain signed sum of offset and length could not be
  // relied on to detect it.
  struct {
    const char* name;
    HRESULT hr;
  } cases[] = {
      {"SetInput null", inf.SetInput(nullptr, 0, 1)},
      {"SetInput negative offset", inf.SetInput(buf, -1, 1)},
      {"SetInput negative length", inf.SetInput(buf, 0, -1)},
      {"SetInput overflowing range", inf.SetInput(buf, 0x7FFFFFFF, 2)},
      {"SetDictionary null", inf.SetDictionary(nullptr, 0, 1)},
      {"Inflate null", inf.Inflate(nullptr, 0, 8, &count)},
      {"Inflate negative length", inf.Inflate(buf, 0, -8, &count)},
      {"Inflate null count", inf.Inflate(buf, 0, 8, nullptr)},
      {"GetAdler null", inf.GetAdler(nullptr)},
  };
  for (auto& c : cases) EXPECT_EQ(c.hr, E_FAIL) << c.name;
  EXPECT_STREQ(inf.GetErrorMsg(), "invalid arguments");
  // The next call clears the message.
  EXPECT_EQ(inf.SetInput(buf, 0, 0), S_OK);
  EXPECT_EQ(inf.GetErrorMsg(), nullptr);
}

TEST(ZEPSysInflater, RawStreamInPieces) {
  std::string data = kt7ztest::MixedData(200000);
  std::string z = RawDeflate(data);
  struct {
    int in, out;
  } steps[] = {{1, 1000}, {7, 13}, {4096, 65536}, {(int)z.size(), (int)data.size() + 10}};
  for (auto s : steps) {
    ZEPSysInflater inf;
    ASSERT_EQ(inf.Init(1), S_OK);
    if (s.in == 1 && s.out == 1000) {
      // Byte by byte is slow for the whole stream; a prefix is enough.
      std::string part = InflateAll(inf, z.substr(0, 2000), 1, 1000);
      // How much text 2000 compressed bytes yield is not fixed, so the result is compared with a
      // prefix of its own length.
      EXPECT_EQ(part, data.substr(0, part.size()));
      EXPECT_FALSE(inf.Finished());
      continue;
    }
    EXPECT_EQ(InflateAll(inf, z, s.in, s.out), data) << s.in << "/" << s.out;
    EXPECT_TRUE(inf.Finished());
    // The int totals and the 64-bit counters must report the same amounts.
    int in = 0, out = 0;
    LONGLONG rd = 0, wr = 0;
    EXPECT_EQ(inf.GetTotalIn(&in), S_OK);
    EXPECT_EQ(inf.GetTotalOut(&out), S_OK);
    EXPECT_EQ(inf.GetBytesRead(&rd), S_OK);
    EXPECT_EQ(inf.GetBytesWritten(&wr), S_OK);
    EXPECT_EQ(in, (int)z.size());
    EXPECT_EQ(out, (int)data.size());
    EXPECT_EQ(rd, (LONGLONG)z.size());
    EXPECT_EQ(wr, (LONGLONG)data.size());
  }
}

TEST(ZEPSysInflater, TrailingBytesStayRemaining) {
  std::string data = "some text some text some text";
  std::string z = RawDeflate(data) + "TAIL";
  ZEPSysInflater inf;
  ASSERT_EQ(inf.Init(1), S_OK);
  ASSERT_EQ(inf.SetInput(B(z), 0, (int)z.size()), S_OK);
  BYTE out[100];
  int count = 0;
  ASSERT_EQ(inf.Inflate(out, 0, sizeof out, &count), S_OK);
  EXPECT_TRUE(inf.Finished());
  EXPECT_EQ(std::string((char*)out, count), data);
  // The inflater stops at the end of the stream and leaves the four bytes of "TAIL" uncounted as
  // consumed. Because input remains, NeedsInput is false although the stream is finished.
  EXPECT_EQ(inf.GetRemaining(), 4);
  EXPECT_FALSE(inf.NeedsInput());
}

TEST(ZEPSysInflater, ZlibStreamAndAdler) {
  std::string data = kt7ztest::MixedData(50000, 3);
  std::string z = kt7ztest::Python("result = zlib.compress(data)", data);
  ZEPSysInflater inf;
  ASSERT_EQ(inf.Init(0), S_OK);
  EXPECT_EQ(InflateAll(inf, z, 1000, 3000), data);
  EXPECT_TRUE(inf.Finished());
  int adler = 0;
  ASSERT_EQ(inf.GetAdler(&adler), S_OK);
  // An Adler-32 starts from 1. Both sides are compared unsigned because a checksum with its top
  // bit set is negative as an int.
  EXPECT_EQ((uint32_t)adler, (uint32_t)ZEP_adler32(1, B(data), (uInt)data.size()));
}

// Lack of input is not an error: the call succeeds with a count of 0.
TEST(ZEPSysInflater, NoInputOrNoRoomGivesZero) {
  ZEPSysInflater inf;
  ASSERT_EQ(inf.Init(0), S_OK);
  BYTE out[16];
  int count = 5;
  EXPECT_EQ(inf.Inflate(out, 0, 16, &count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(inf.NeedsInput());
  EXPECT_FALSE(inf.Finished());
}

TEST(ZEPSysInflater, DictionaryIsAskedFor) {
  std::string dict = "a dictionary of common phrases";
  std::string data = "common phrases of a dictionary, common phrases";
  // Compressing with zdict stores the dictionary's Adler-32 after the two header bytes, so 2 + 4 =
  // 6 bytes are consumed before the inflater stops and asks.
  std::string z = kt7ztest::Python(
      "c = zlib.compressobj(9, zlib.DEFLATED, 15, 8, 0, zdict=b'" + dict + "')\nresult = c.compress(data) + c.flush()",
      data);
  ZEPSysInflater inf;
  ASSERT_EQ(inf.Init(0), S_OK);
  ASSERT_EQ(inf.SetInput(B(z), 0, (int)z.size()), S_OK);
  BYTE out[200];
  int count = 9;
  ASSERT_EQ(inf.Inflate(out, 0, sizeof out, &count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(inf.NeedsDictionary());
  EXPECT_EQ(inf.GetRemaining(), (int)z.size() - 6);  // header and dictionary id consumed

  // A wrong dictionary fails and clears the flag.
  std::string wrong = "x" + dict;
  EXPECT_EQ(inf.SetDictionary(B(wrong), 0, (int)wrong.size()), E_FAIL);
  EXPECT_NE(inf.GetErrorMsg(), nullptr);
  EXPECT_FALSE(inf.NeedsDictionary());

  // The two leading characters are skipped by offset 2. The right dictionary is still accepted
  // after the failed attempt, and Inflate goes on with the input it already has.
  std::string padded = "??" + dict;
  ASSERT_EQ(inf.SetDictionary(B(padded), 2, (int)dict.size()), S_OK);
  ASSERT_EQ(inf.Inflate(out, 0, sizeof out, &count), S_OK) << inf.GetErrorMsg();
  EXPECT_TRUE(inf.Finished());
  EXPECT_EQ(std::string((char*)out, count), data);
}

TEST(ZEPSysInflater, BadDataGivesTheStreamMessage) {
  std::string bad = "this is plainly not compressed";
  ZEPSysInflater inf;
  ASSERT_EQ(inf.Init(0), S_OK);
  ASSERT_EQ(inf.SetInput(B(bad), 0, (int)bad.size()), S_OK);
  BYTE out[64];
  int count = 0;
  EXPECT_EQ(inf.Inflate(out, 0, sizeof out, &count), E_FAIL);
  // The first two bytes, 't' and 'h', form 0x7468 = 29800, which leaves 9 when divided by 31, so
  // zlib's header check fails.
  EXPECT_STREQ(inf.GetErrorMsg(), "incorrect header check");
  EXPECT_EQ(count, 0);
}

TEST(ZEPSysInflater, ResetStartsANewStream) {
  std::string data = kt7ztest::MixedData(10000, 5);
  std::string z = RawDeflate(data);
  ZEPSysInflater inf;
  ASSERT_EQ(inf.Init(1), S_OK);
  ASSERT_EQ(InflateAll(inf, z, 500, 700), data);
  ASSERT_TRUE(inf.Finished());
  // Reset clears the totals and pending input but keeps the raw format chosen by Init(1), as the
  // second run reads the same raw stream.
  ASSERT_EQ(inf.Reset(), S_OK);
  EXPECT_FALSE(inf.Finished());
  EXPECT_EQ(inf.GetRemaining(), 0);
  int in = -1;
  ASSERT_EQ(inf.GetTotalIn(&in), S_OK);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(InflateAll(inf, z, 333, 4096), data);
  EXPECT_TRUE(inf.Finished());
}

TEST(ZEPSysInflater, InitOnAnOpenedInflaterStartsOver) {
  // The old stream is ended (the leak checker of the sanitizer build sees
  // any record left behind) and the new one starts clean.
  std::string data = kt7ztest::MixedData(30000, 8);
  std::string raw = RawDeflate(data);
  std::string wrapped = kt7ztest::Python("result = zlib.compress(data)", data);
  ZEPSysInflater inf;
  ASSERT_EQ(inf.Init(1), S_OK);
  ASSERT_EQ(InflateAll(inf, raw, 1000, 1000), data);
  ASSERT_TRUE(inf.Finished());
  // The first pass switches from raw to zlib format; the later ones reopen an inflater already in
  // that format.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(inf.Init(0), S_OK);
    EXPECT_FALSE(inf.Finished());
    EXPECT_TRUE(inf.NeedsInput());
    EXPECT_EQ(InflateAll(inf, wrapped, 2000, 5000), data);
    EXPECT_TRUE(inf.Finished());
  }
  EXPECT_EQ(inf.End(), S_OK);
  EXPECT_EQ(inf.End(), S_OK);
  BYTE out[4];
  int count = 0;
  EXPECT_EQ(inf.Inflate(out, 0, 4, &count), E_FAIL);
  EXPECT_STREQ(inf.GetErrorMsg(), "inflater not opened");
}
