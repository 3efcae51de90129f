#include "KT7HttpLimits.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(KT7HttpLimits, HeaderTimeoutReadsMillisecondsAndFallsBackToTheDefault) {
  struct Row {
    const char* text;
    uint32_t ms;
  } rows[] = {
      {nullptr, 60000},
      {"", 60000},
      {"1500", 1500},
      {" 250 ", 250},
      {"0", 60000},
      {"-5", 60000},
      {"12abc", 60000},
      {"abc", 60000},
      {"4294967295", 4294967295u},
      {"4294967296", 60000},
      {"99999999999999999999", 60000},
      {"1", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(unset)");
    EXPECT_EQ(kt7text::ParseHttpHeaderTimeout(row.text), row.ms);
  }
}

TEST(KT7HttpLimits, HeaderTimeoutIsReadOncePerProcess) {
  // This program runs without HTTPHeaderTimeout: the default, and a value
  // set later does not change it.
  unsetenv("HTTPHeaderTimeout");
  EXPECT_EQ(kt7text::HttpHeaderTimeoutMs(), kt7text::kHttpHeaderTimeoutDefaultMs);
  setenv("HTTPHeaderTimeout", "10", 1);
  EXPECT_EQ(kt7text::HttpHeaderTimeoutMs(), kt7text::kHttpHeaderTimeoutDefaultMs);
  unsetenv("HTTPHeaderTimeout");
}

TEST(KT7HttpLimits, CapsAreThoseOfTheWinInetLayer) {
  // libcurl's CURL_MAX_HTTP_HEADER and its bound on the response headers.
  EXPECT_EQ(kt7text::kHttpHeaderLineMax, 100u * 1024);
  EXPECT_EQ(kt7text::kHttpHeaderBlockMax, 300u * 1024);
}
