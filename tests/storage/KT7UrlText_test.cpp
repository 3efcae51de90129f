#include "KT7UrlText.h"

#include <gtest/gtest.h>

TEST(KT7UrlPathType, PrefixOnly) {
  struct {
    const char* path;
    int type;
  } cases[] = {
      {"https://host/a", 64},
      {"HTTPS://host/a", 64},
      {"http://host/a", 32},
      {"Http://host/a", 32},
      {"https://host/r?to=https://other/x", 64},
      {"http://host/r?to=https://other/x", 32},
      {"https://host/r?to=http://other/x", 64},
      {"/data/https://x", 1},
      {"C:\\files\\http://x", 1},
      {"ftp://host/https://x", 1},
      {"https:/host", 1},
      {"http:", 1},
      {"", 1},
      {" https://host", 1},
  };
  for (auto& c : cases) {
    EXPECT_EQ(KT7UrlPathType(c.path), c.type) << c.path;
    EXPECT_EQ(KT7UrlPathType(ZEPUnicodeString(c.path)), c.type) << c.path;
  }
  EXPECT_EQ(KT7UrlPathType((const char*)nullptr), 1);
}

TEST(KT7MaskUrlForTrace, UserInformationIsMasked) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@host/file.bin", "https://***@host/file.bin"},
      {"http://user:secret@host:8080", "http://***@host:8080"},
      {"https://user@host/x", "https://***@host/x"},
      {"https://user:p@ss@host/x", "https://***@host/x"},
      {"https://u:s@host?q=a@b", "https://***@host?q=a@b"},
      {"https://host/path/a@b", "https://host/path/a@b"},
      {"https://host/?mail=a@b", "https://host/?mail=a@b"},
      {"https://host#x@y", "https://host#x@y"},
      {"HTTPS://U:P@HOST/", "HTTPS://***@HOST/"},
      {"ftp://u:p@host/", "ftp://***@host/"},
      {"/local/user:pw@file", "/local/user:pw@file"},
      {"C:\\a\\b@c", "C:\\a\\b@c"},
      {"not a url://u:p@x", "not a url://u:p@x"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(KT7MaskUrlForTrace(c.in), c.out) << c.in;
}
