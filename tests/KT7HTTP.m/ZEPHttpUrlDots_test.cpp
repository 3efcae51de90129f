// The dot segments of a URL's path are resolved as RFC 3986 section 5.2.4
// says; a path without any comes back as it went in, whatever else the URL
// holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZEPHttpDriverInternal.h"

namespace {

// The URL put together again from its resolved path, as the resolution
// does for every URL that has a path.
std::string Rebuilt(const std::string& url) {
  zephttp::UrlParts p = zephttp::SplitUrl(url);
  if (!p.ok) return url;
  std::string path = url.substr(p.path, p.pathEnd - p.path);
  if (path.empty()) return url;
  return url.substr(0, p.path) + zephttp::RemoveDotSegments(path) + url.substr(p.pathEnd);
}

TEST(UrlDots, EveryPathOfUpToThreeSegmentsResolvesAsItsRebuiltForm) {
  const std::vector<std::string> segments = {"", ".", "..", "...", ".a", "a.", "..b", "b..", "a", "%2E"};
  const std::vector<std::string> tails = {"", "?q=1", "?a/../b", "#f", "#./x", "?x#y"};
  std::vector<std::string> paths = {""};
  std::vector<std::string> last = paths;
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> longer;
    for (const std::string& p : last)
      for (const std::string& s : segments) longer.push_back(p + "/" + s);
    paths.insert(paths.end(), longer.begin(), longer.end());
    last = std::move(longer);
  }
  paths.push_back("/a/b/c/./../../g");
  paths.push_back("/mid/content=5/../6");
  int checked = 0;
  for (const char* origin : {"http://Host:80", "https://user:pw@h.example", "http://[::1]:8080"}) {
    for (const std::string& path : paths) {
      for (const std::string& tail : tails) {
        const std::string url = origin + path + tail;
        EXPECT_EQ(zephttp::ResolveUrlDots(url), Rebuilt(url)) << url;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 10000);
}

TEST(UrlDots, PathWithoutDotSegmentsComesBackUnchanged) {
  for (const char* url : {"http://127.0.0.1:8080/1k.bin", "http://h/a/.b/c./..d/", "http://h/?x=/../", "http://h",
                          "http://h/#/./", "https://h/a//b/", "not a url/../x"})
    EXPECT_EQ(zephttp::ResolveUrlDots(url), url);
}

TEST(UrlDots, AUrlSaidToHaveNoDotsIsTheOneResolutionGivesBack) {
  // The driver takes a URL as given when HasUrlDots says no: the
  // resolution must then give that very URL back.
  const std::vector<std::string> segments = {"", ".", "..", "...", ".a", "a.", "%2E", "a"};
  const std::vector<std::string> tails = {"", "?q=/./1", "#../f", "?x#y"};
  int unchanged = 0, changed = 0;
  for (const char* origin : {"http://Host:80", "https://u:p@h", "http://[::1]:1", "not a url", "x://h", "http:/h"}) {
    for (const std::string& a : segments)
      for (const std::string& b : segments)
        for (const std::string& tail : tails) {
          const std::string url = origin + ("/" + a + "/" + b) + tail;
          const bool dots = zephttp::HasUrlDots(url);
          if (!dots) {
            EXPECT_EQ(zephttp::ResolveUrlDots(url), url) << url;
            ++unchanged;
          } else {
            EXPECT_NE(zephttp::ResolveUrlDots(url), url) << url;
            ++changed;
          }
        }
  }
  EXPECT_GT(unchanged, 100);
  EXPECT_GT(changed, 100);
}

TEST(UrlDots, DotSegmentsGo) {
  EXPECT_EQ(zephttp::ResolveUrlDots("http://h/a/./b/../c"), "http://h/a/c");
  EXPECT_EQ(zephttp::ResolveUrlDots("http://h/.."), "http://h/");
  EXPECT_EQ(zephttp::ResolveUrlDots("http://h/a/.?q"), "http://h/a/?q");
  EXPECT_EQ(zephttp::ResolveUrlDots("http://h/../../x#f"), "http://h/x#f");
}

}  // namespace
