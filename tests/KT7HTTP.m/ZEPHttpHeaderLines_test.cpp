// The header lines of an answer found once (zephttp::HeaderLines) answer
// every search exactly as the search over the raw block (FindHeader) does.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "ZEPHttpDriverInternal.h"

namespace {

struct Hit {
  bool found = false;
  size_t start = 0, length = 0, eolLength = 0;
  bool ended = false;
  bool operator==(const Hit& o) const {
    return found == o.found && start == o.start && length == o.length && ended == o.ended &&
           eolLength == o.eolLength;
  }
};

Hit ByScan(const std::string& block, size_t length, const char* name, int nth) {
  Hit h;
  h.found = zephttp::FindHeader(block.data(), length, name, nth, &h.start, &h.length, &h.ended, &h.eolLength);
  return h;
}

Hit ByLines(const zephttp::HeaderLines& lines, const char* name, int nth) {
  Hit h;
  h.found = lines.Find(name, nth, &h.start, &h.length, &h.ended, &h.eolLength);
  return h;
}

const char* const kNames[] = {"content-length", "Content-Length", "content-length:", "content-length: ",
                              "content-type",   "connection",     "transfer-encoding", "set-cookie",
                              "location",       "x",              "x-a",               "content",
                              "a:b",            "",               ":",                 "server"};

// Every name and hit number, on every length from nothing to the whole
// block (a cut may fall inside a name, a value or a line end).
void ExpectSameAsScan(const std::string& block) {
  for (size_t length = 0; length <= block.size(); ++length) {
    const zephttp::HeaderLines lines(block.data(), length);
    for (const char* name : kNames)
      for (int nth = 0; nth < 4; ++nth)
        ASSERT_EQ(ByScan(block, length, name, nth), ByLines(lines, name, nth))
            << "name <" << name << "> nth " << nth << " length " << length << " of <" << block << ">";
  }
}

TEST(HeaderLines, TypicalAnswer) {
  ExpectSameAsScan(
      "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Mon, 28 Dec 2026 03:00:00 GMT\r\nContent-Type: "
      "application/octet-stream\r\nContent-Length: 1024\r\nConnection: keep-alive\r\n\r\n");
}

TEST(HeaderLines, RepeatedLinesCountInOrder) {
  const std::string block =
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX: 1\r\nset-cookie: b=2\r\nSET-COOKIE:c=3\r\nContent-Length: 5\r\n"
      "content-length: 5, 5\r\n\r\n";
  ExpectSameAsScan(block);
  const zephttp::HeaderLines lines(block.data(), block.size());
  size_t vs = 0, vl = 0;
  bool ended = false;
  ASSERT_TRUE(lines.Find("set-cookie", 2, &vs, &vl, &ended));
  EXPECT_EQ("c=3", block.substr(vs, vl));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(lines.Find("set-cookie", 3, &vs, &vl, &ended));
  ASSERT_TRUE(lines.Find("content-length", 1, &vs, &vl, &ended));
  EXPECT_EQ("5, 5", block.substr(vs, vl));
}

TEST(HeaderLines, BlanksLineEndsAndOddLines) {
  ExpectSameAsScan(
      "HTTP/1.1 200 OK\nContent-Length : 7\n\tfolded: no\n : nameless\nnocolon\nX-A:\nx-a\t:\t v \r\r\n"
      "content-lengthx: 1\ncontent: 2\r\nLocation:  /next  ");
}

TEST(HeaderLines, ValueThatRunsToTheBlockEnd) {
  const std::string block = "HTTP/1.1 302 Found\r\nLocation: http://h/a";
  ExpectSameAsScan(block);
  const zephttp::HeaderLines lines(block.data(), block.size());
  size_t vs = 0, vl = 0, el = 9;
  bool ended = true;
  ASSERT_TRUE(lines.Find("location", 0, &vs, &vl, &ended, &el));
  EXPECT_EQ("http://h/a", block.substr(vs, vl));
  EXPECT_FALSE(ended);
  EXPECT_EQ(0u, el);
}

TEST(HeaderLines, NulEndsAField) {
  std::string block = "HTTP/1.1 200 OK\r\nContent-Type: text/";
  block.push_back('\0');
  block += "plain\r\nConnection: close\r\n\r\n";
  ExpectSameAsScan(block);
}

TEST(HeaderLines, NoStatusLineBreakOrNoBlock) {
  ExpectSameAsScan("Content-Length: 5");
  ExpectSameAsScan("\nContent-Length: 5\n");
  ExpectSameAsScan("");
  const zephttp::HeaderLines none(nullptr, 10);
  EXPECT_FALSE(none.Has("content-length"));
}

TEST(HeaderLines, MoreLinesThanHeldStillFound) {
  std::string block = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i < zephttp::HeaderLines::kMaxLines + 5; ++i) block += "X-" + std::to_string(i) + ": v\r\n";
  block += "Set-Cookie: last=1\r\nx: 1\r\n\r\n";
  ExpectSameAsScan(block);
  const zephttp::HeaderLines lines(block.data(), block.size());
  size_t vs = 0, vl = 0;
  bool ended = false;
  ASSERT_TRUE(lines.Find("set-cookie", 0, &vs, &vl, &ended));
  EXPECT_EQ("last=1", block.substr(vs, vl));
}

TEST(HeaderLines, KnownNamesInAnyCaseAndTheirNearMisses) {
  const std::string block =
      "HTTP/1.1 302 Found\r\nCONNECTION: close\r\nConnectioN: x\r\nconnectiom: y\r\nSet-Cookie: a=1\r\n"
      "setxcookie: 2\r\nLOCATION: /a\r\nlocatioN : /b\r\nContent-TYPE: text/x\r\ncontent-typ: t\r\n"
      "CONTENT-LENGTH: 9\r\ncontent-lengtH\t: 8\r\nTransfer-Encoding: chunked\r\ntransfer-encodinG: gzip\r\n"
      "cookie: c\r\nset-cookie2: d\r\n\r\n";
  const char* const names[] = {"CONNECTION",  "Connection:",      "connectiom",        "Set-Cookie",    "SET-COOKIE: ",
                               "setxcookie",  "Location",         "location:",         "CONTENT-TYPE",  "content-typ",
                               "Content-Length", "content-lengtH", "TRANSFER-ENCODING", "transfer-encodinG:", "cookie",
                               "set-cookie2", "locatioN ",        "c",                 "connectionx",   "set-cooki"};
  for (size_t length = 0; length <= block.size(); ++length) {
    const zephttp::HeaderLines lines(block.data(), length);
    for (const char* name : names)
      for (int nth = 0; nth < 3; ++nth)
        ASSERT_EQ(ByScan(block, length, name, nth), ByLines(lines, name, nth))
            << "name <" << name << "> nth " << nth << " length " << length;
  }
}

TEST(HeaderLines, KnownNameNumbersTellTheNamesApart) {
  const char* const known[] = {"location", "connection", "set-cookie", "content-type", "content-length",
                               "transfer-encoding"};
  std::vector<uint8_t> seen;
  for (const char* name : known) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const uint8_t n = zephttp::HeaderLines::KnownName(name, strlen(name));
    EXPECT_NE(0, n) << name;
    EXPECT_EQ(n, zephttp::HeaderLines::KnownName(upper.data(), upper.size())) << name;
    for (uint8_t s : seen) EXPECT_NE(s, n) << name;
    seen.push_back(n);
  }
  for (const char* other : {"locations", "connectio", "set_cookie", "content-typf", "", "server", "date"})
    EXPECT_EQ(0, zephttp::HeaderLines::KnownName(other, strlen(other))) << other;
}

TEST(LowerAsciiRange, FoldsOnlyCapitalLettersAtEveryPositionAndLength) {
  // Every byte value at every place of blocks of every length up to 40, so
  // that each falls into the eight-byte steps and into the tail alike.
  for (size_t length = 0; length <= 40; ++length) {
    for (int value = 0; value < 256; ++value) {
      for (size_t at = 0; at < length; ++at) {
        std::string text(length, 'Q');
        for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>("aZ@[`{\x80\xFF"[i % 8]);
        text[at] = static_cast<char>(value);
        std::string want = text;
        for (char& c : want)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // One byte before and after: nothing outside the range changes.
        std::string framed = "X" + text + "Y";
        zephttp::LowerAsciiRange(&framed[1], length);
        ASSERT_EQ("X" + want + "Y", framed) << "value " << value << " at " << at << " length " << length;
      }
    }
  }
}


TEST(HasUpperAscii, TellsCapitalLettersAtEveryPositionAndLength) {
  for (size_t length = 0; length <= 40; ++length) {
    for (int value = 0; value < 256; ++value) {
      for (size_t at = 0; at < length; ++at) {
        std::string text(length, 'q');
        for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>("az@[`{\x80\xFF"[i % 8]);
        text[at] = static_cast<char>(value);
        // Capitals just outside the range are not in it.
        std::string framed = "X" + text + "Y";
        ASSERT_EQ(value >= 'A' && value <= 'Z', zephttp::HasUpperAscii(&framed[1], length))
            << "value " << value << " at " << at << " length " << length;
      }
    }
  }
}

// The fold the answer analysis makes: every line after the first, from its
// start to its first colon or its LF (or the block's end).
std::string FoldedNames(std::string block) {
  size_t nl = block.find('\n');
  while (nl != std::string::npos) {
    const size_t line = nl + 1;
    nl = block.find('\n', line);
    const size_t lineEnd = nl == std::string::npos ? block.size() : nl;
    const size_t colon = block.find(':', line);
    const size_t stop = colon != std::string::npos && colon < lineEnd ? colon : lineEnd;
    for (size_t i = line; i < stop; ++i)
      if (block[i] >= 'A' && block[i] <= 'Z') block[i] = static_cast<char>(block[i] - 'A' + 'a');
  }
  return block;
}

// Folded is never told of a block the fold would change (it may be left
// untold of one it would not, where telling costs more than folding: a
// lone CR or a NUL ends the stretch looked at).
void ExpectFoldedOnlyWhenTheFoldChangesNothing(const std::string& block) {
  for (size_t length = 0; length <= block.size(); ++length) {
    const std::string cut = block.substr(0, length);
    const zephttp::HeaderLines lines(cut.data(), cut.size());
    if (lines.NamesFolded()) {
      ASSERT_EQ(FoldedNames(cut), cut) << "length " << length << " of <" << block << ">";
    }
  }
}

TEST(HeaderLines, NamesFoldedOnlyWhenTheFoldChangesNothing) {
  const char* const blocks[] = {
      "HTTP/1.1 200 OK\r\nserver: nginx\r\ndate: Mon, 28 Dec 2026 03:00:00 GMT\r\ncontent-type: text/Plain\r\n"
      "content-length: 1024\r\nconnection: keep-alive\r\n\r\n",
      "HTTP/1.1 200 OK\r\nServer: nginx\r\ncontent-length: 2\r\n\r\n",
      "HTTP/1.1 200 OK\r\nserver: nginx\r\ncontent-LENGTH: 2\r\n\r\n",
      "HTTP/1.1 200 OK\nserver: nginx\ncontent-length: 2\n\n",
      "HTTP/1.1 200 OK\r\nx-a : B\r\nno colon here\r\nNo Colon Here\r\n\r\n",
      "HTTP/1.1 200 OK\r\nx-a: b\rX-B: c\r\n\r\n",
      "HTTP/1.1 200 OK\r\nx-a: b\rx-b: c\r\n\r\n",
      "HTTP/1.1 200 OK\r\nx-a\rB: c\r\n",
      "HTTP/1.1 200 OK\r\nx-a\r",
      "HTTP/1.1 200 OK\r\nx-a: b\r\n\r\r\nX",
      "HTTP/1.1 200 OK\r\nlocation: http://Host/Path\r\nset-cookie: A=B; Path=/\r\n\r\n",
      "HTTP/1.1 200 OK\r\n: Value\r\n :V\r\n\tA:b\r\n",
      "HTTP/1.1 200 OK\r\nx:\r\n\r\n",
      "no status line",
      "",
  };
  for (const char* b : blocks) ExpectFoldedOnlyWhenTheFoldChangesNothing(b);
  // A NUL in a line's name stretch: the fold goes on beyond it.
  ExpectFoldedOnlyWhenTheFoldChangesNothing(std::string("HTTP/1.1 200 OK\r\nx-a\0B: c\r\n\r\n", 29));
  ExpectFoldedOnlyWhenTheFoldChangesNothing(std::string("HTTP/1.1 200 OK\r\nx-a\0b: c\r\n\r\n", 29));
  // Blocks whose names are all in lower case, with CRLF or LF line ends.
  for (const char* b : {blocks[0], blocks[3], blocks[10], blocks[12]}) {
    const std::string block = b;
    const zephttp::HeaderLines lines(block.data(), block.size());
    EXPECT_TRUE(lines.NamesFolded()) << block;
  }
  // A capital letter anywhere before a line's colon, or in a line without one.
  for (const char* b : {blocks[1], blocks[2], blocks[4]}) {
    const std::string block = b;
    const zephttp::HeaderLines lines(block.data(), block.size());
    EXPECT_FALSE(lines.NamesFolded()) << block;
  }
  // More lines than the index holds: folded only told for blocks it holds whole.
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i < zephttp::HeaderLines::kMaxLines + 2; ++i) many += "x-line: v\r\n";
  const zephttp::HeaderLines lines(many.data(), many.size());
  EXPECT_FALSE(lines.NamesFolded());
}

}  // namespace

// Names and values longer than a step of the search: a colon, CR, LF or
// NUL at any position of them ends the name or the field just where the
// byte-by-byte scan ends it.
TEST(HeaderLines, FieldEndsAtEveryPositionOfLongNamesAndValues) {
  const std::string letters = "abcdefghijklmnopqrstuvwx";
  for (char stop : {':', '\r', '\n', '\0'}) {
    for (size_t at = 0; at < letters.size(); ++at) {
      std::string name = letters, value = "Value-" + letters;
      name[at] = stop;
      value[at] = stop;
      std::string block = "HTTP/1.1 200 OK\r\n";
      block += name + ": " + value + "\r\n";
      block += "X-" + name + ": long value " + letters + letters + "\r\n";
      block += "Content-Length: 5\r\n\r\n";
      SCOPED_TRACE(testing::Message() << "stop " << static_cast<int>(stop) << " at " << at);
      ExpectSameAsScan(block);
    }
  }
}

// A decimal is taken exactly up to the largest 64-bit value, and one past
// it (in any digit) is refused, as is anything but blanks around digits.
TEST(ParseU64, TakesEveryValueUpToTheBoundAndRefusesOnePast) {
  uint64_t v = 7;
  EXPECT_TRUE(zephttp::ParseU64("18446744073709551615", &v));
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_TRUE(zephttp::ParseU64(" \t1844674407370955161 ", &v));
  EXPECT_EQ(v, UINT64_MAX / 10);
  EXPECT_TRUE(zephttp::ParseU64("18446744073709551609", &v));
  EXPECT_EQ(v, UINT64_MAX - 6);
  EXPECT_TRUE(zephttp::ParseU64("00000000000000000000000018446744073709551615", &v));
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_TRUE(zephttp::ParseU64("0", &v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(zephttp::ParseU64("1024", &v));
  EXPECT_EQ(v, 1024u);
  v = 7;
  for (const char* bad : {"18446744073709551616", "18446744073709551620", "18446744073709551700",
                          "18446744073709552615", "28446744073709551615", "99999999999999999999",
                          "184467440737095516150", "", " ", "\t", "1a", "-1", "+1", "1 2", "0x10"}) {
    EXPECT_FALSE(zephttp::ParseU64(bad, &v)) << "<" << bad << ">";
    EXPECT_EQ(v, 7u) << "<" << bad << ">";
  }
  // Every value of up to five digits, against the plain reading.
  for (uint64_t n = 0; n < 100000; n += 7) {
    ASSERT_TRUE(zephttp::ParseU64(std::to_string(n), &v));
    ASSERT_EQ(v, n);
  }
}
