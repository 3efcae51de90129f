// Header lines: fields found by name whatever the case, white space
// trimmed, the status line and the body left alone.
#include "KT7HeaderLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kt7text;

// A header block is walked field by field, searched by name, and its lines and comma-separated
// values are taken apart. The walk and the lookup are run on one block, so both must agree on
// where the header ends and which lines count as fields. The other two tests feed the line
// splitter and the token search directly with edge cases.
TEST(KT7HeaderLines, WalksTheFieldsInOrder) {
  const char block[] =
      "HTTP/1.1 200 OK\r\nContent-Type:  text/plain \r\nX-Empty:\r\nbroken line\r\nSet-Cookie: a=1\n"
      "set-cookie: b=2\r\n\r\nBody: not a header\r\n";
  std::vector<std::string> seen;
  ForEachHeaderField(block, [&](std::string_view n, std::string_view v) {
    seen.push_back(std::string(n) + "=" + std::string(v));
    return true;
  });
  // The line without a colon is skipped without ending the walk, a bare \n ends a line as well as
  // \r\n does, and an empty value is still reported. Names keep the case they were sent in.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Content-Type=text/plain", "X-Empty=", "Set-Cookie=a=1", "set-cookie=b=2"}));
  std::string_view v;
  ASSERT_TRUE(FindHeaderField(block, "SET-COOKIE", &v));
  // Two fields match here; the lookup gives the first one.
  EXPECT_EQ(v, "a=1");
  ASSERT_TRUE(FindHeaderField(block, "x-empty", &v));
  EXPECT_EQ(v, "");
  // The blank line ends the search, so text after it that looks like a field is not found.
  EXPECT_FALSE(FindHeaderField(block, "Body", &v));
  EXPECT_FALSE(FindHeaderField("", "Host", &v));
}

TEST(KT7HeaderLines, SplitsOneLine) {
  std::string_view n, v;
  EXPECT_FALSE(SplitHeaderLine(": value", &n, &v));
  EXPECT_FALSE(SplitHeaderLine("no colon", &n, &v));
  // White space before the colon is dropped from the name too, and only the first colon splits, so
  // the port stays in the value.
  ASSERT_TRUE(SplitHeaderLine("Host \t:\t h:80 ", &n, &v));
  EXPECT_EQ(n, "Host");
  EXPECT_EQ(v, "h:80");
}

TEST(KT7HeaderLines, ListHasTokenTakesWholeElementsInAnyCase) {
  struct Row {
    const char* list;
    const char* token;
    bool has;
  } rows[] = {
      {"close", "close", true},
      {"Close", "close", true},
      {"CLOSE", "Close", true},
      {" close ", "close", true},
      {"\tclose\t", "close", true},
      {"keep-alive, close", "close", true},
      {"keep-alive,close", "close", true},
      {"keep-alive , close , upgrade", "upgrade", true},
      {"keep-alive, close", "keep-alive", true},
      {",, close,", "close", true},
      {"gzip, chunked", "chunked", true},
      {"x close", "close", false},
      {"close x", "close", false},
      {"closed", "close", false},
      {"unclose", "close", false},
      {"keep-alive", "close", false},
      {"", "close", false},
      {" , ,", "close", false},
      {"close", "", false},
      {"chunked;x=1", "chunked", false},
      {"\"close\"", "close", false},
  };
  // An element must equal the token as a whole after trimming: parameters, quotes or a second word
  // make it differ, and an empty token matches nothing.
  for (const Row& r : rows) EXPECT_EQ(ListHasToken(r.list, r.token), r.has) << '"' << r.list << "\" / " << r.token;
}
