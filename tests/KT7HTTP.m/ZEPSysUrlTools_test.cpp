/*
 * Checks the URL helpers from the bottom up: cracking a URL into components, coding and decoding
 * text, and the ZEPSysURLObj class that holds a cracked URL. Most tests walk a table of inputs and
 * expected results, with SCOPED_TRACE or a streamed message naming the failing row. Crack results
 * are first copied into Parts, so both ways of asking for components are compared by the same
 * code. Output arguments are often filled with a marker beforehand, which shows whether a call
 * wrote to them. Texts returned through a char** are released here with free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "QVNSysTrace.h"
#include "ZEPSysURLObj.h"
#include "ZEPSysUrlTools.h"
#include "ZEPUnicodeString.h"

namespace {

// The cast is needed because the value does not fit a positive HRESULT; as a signed number it is
// negative, which marks a failure.
constexpr HRESULT kInvalidUrl = static_cast<HRESULT>(0x80072EE5u);
constexpr HRESULT kTooSmall = static_cast<HRESULT>(0x8007007Au);

// Holds copies of the components, so a result stays valid after the buffers or the URL_COMPONENTSA
// are gone. On failure only hr and nScheme are filled in.
struct Parts {
  HRESULT hr = 0;
  std::string scheme;
  int nScheme = 0;
  std::string host;
  int port = 0;
  std::string user, password, path, extra;
};

// A component returned in place is not NUL-terminated, since it points into the middle of the URL,
// so the length decides where it ends. A null pointer becomes an empty string.
std::string Piece(const char* p, DWORD n) { return p ? std::string(p, n) : std::string(); }

// Every component asked for as a pointer into the text (mode 0).
Parts CrackInPlace(const char* url) {
  URL_COMPONENTSA uc;
  std::memset(&uc, 0, sizeof uc);
  // A null pointer with a nonzero length asks for a pointer into the text; the value 1 is only the
  // request and is replaced by the real length.
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUserNameLength = uc.dwPasswordLength = uc.dwUrlPathLength =
      uc.dwExtraInfoLength = 1;
  Parts p;
  p.hr = ZEPSysCrackUrl(url, 0, 0, &uc);
  // Copied before the check of hr because nScheme can be set by a failing call too, as
  // BadArguments shows.
  p.nScheme = uc.nScheme;
  if (p.hr != S_OK) return p;
  p.scheme = Piece(uc.lpszScheme, uc.dwSchemeLength);
  p.host = Piece(uc.lpszHostName, uc.dwHostNameLength);
  p.port = uc.nPort;
  p.user = Piece(uc.lpszUserName, uc.dwUserNameLength);
  p.password = Piece(uc.lpszPassword, uc.dwPasswordLength);
  p.path = Piece(uc.lpszUrlPath, uc.dwUrlPathLength);
  p.extra = Piece(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  return p;
}

// Every component into a caller's buffer.
Parts CrackIntoBuffers(const char* url, DWORD mode = 0) {
  char b[6][256];
  URL_COMPONENTSA uc;
  std::memset(&uc, 0, sizeof uc);
  uc.lpszScheme = b[0];
  uc.lpszHostName = b[1];
  uc.lpszUserName = b[2];
  uc.lpszPassword = b[3];
  uc.lpszUrlPath = b[4];
  uc.lpszExtraInfo = b[5];
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUserNameLength = uc.dwPasswordLength = uc.dwUrlPathLength =
      uc.dwExtraInfoLength = 256;
  // With every byte set to 'x', a component written without its NUL would give a strlen that
  // differs from the reported length.
  std::memset(b, 'x', sizeof b);
  Parts p;
  p.hr = ZEPSysCrackUrl(url, 0, mode, &uc);
  p.nScheme = uc.nScheme;
  if (p.hr != S_OK) return p;
  // Checks that the terminator stands exactly at the reported length before the text is copied.
  auto take = [](const char* s, DWORD n) {
    EXPECT_EQ(std::strlen(s), n);
    return std::string(s);
  };
  p.scheme = take(b[0], uc.dwSchemeLength);
  p.host = take(b[1], uc.dwHostNameLength);
  p.port = uc.nPort;
  p.user = take(b[2], uc.dwUserNameLength);
  p.password = take(b[3], uc.dwPasswordLength);
  p.path = take(b[4], uc.dwUrlPathLength);
  p.extra = take(b[5], uc.dwExtraInfoLength);
  return p;
}

struct CrackCase {
  const char* url;
  HRESULT hr;
  const char* scheme;
  int nScheme;
  const char* host;
  int port;
  const char* user;
  const char* password;
  const char* path;
  const char* extra;
};

// RFC 3986 examples (section 1.1.2, section 3, the absolute results of the
// reference resolution examples of section 5.4) and our own edge cases.
const CrackCase kCrackCases[] = {
    // section 3
    {"foo://example.com:8042/over/there?name=ferret#nose", 0, "foo://", -1, "example.com", 8042, "", "", "/over/there",
     "?name=ferret#nose"},
    {"urn:example:animal:ferret:nose", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
    // section 1.1.2
    {"ftp://ftp.is.co.za/rfc/rfc1808.txt", 0, "ftp://", -1, "ftp.is.co.za", 80, "", "", "/rfc/rfc1808.txt", ""},
    {"http://www.ietf.org/rfc/rfc2396.txt", 0, "http://", 3, "www.ietf.org", 80, "", "", "/rfc/rfc2396.txt", ""},
    {"ldap://[2001:db8::7]/c=GB?objectClass?one", 0, "ldap://", -1, "[2001:db8::7]", 80, "", "", "/c=GB",
     "?objectClass?one"},
    {"mailto:John.Doe@example.com", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
    {"news:comp.infosystems.www.servers.unix", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
    {"tel:+1-816-555-1212", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
    {"telnet://192.0.2.16:80/", 0, "telnet://", -1, "192.0.2.16", 80, "", "", "/", ""},
    {"urn:oasis:names:specification:docbook:dtd:xml:4.1.2", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
    // section 3.2.3: an empty port is the default one
    {"http://example.com:/", 0, "http://", 3, "example.com", 80, "", "", "/", ""},
    {"https://example.com:/", 0, "https://", 4, "example.com", 80, "", "", "/", ""},
    // section 5.4.1 results
    {"http://a/b/c/d;p?q", 0, "http://", 3, "a", 80, "", "", "/b/c/d;p", "?q"},
    {"http://a/b/c/g", 0, "http://", 3, "a", 80, "", "", "/b/c/g", ""},
    {"http://a/b/c/g/", 0, "http://", 3, "a", 80, "", "", "/b/c/g/", ""},
    {"http://a/g", 0, "http://", 3, "a", 80, "", "", "/g", ""},
    {"http://g", 0, "http://", 3, "g", 80, "", "", "", ""},
    {"http://a/b/c/d;p?y", 0, "http://", 3, "a", 80, "", "", "/b/c/d;p", "?y"},
    {"http://a/b/c/g?y", 0, "http://", 3, "a", 80, "", "", "/b/c/g", "?y"},
    {"http://a/b/c/d;p?q#s", 0, "http://", 3, "a", 80, "", "", "/b/c/d;p", "?q#s"},
    {"http://a/b/c/g#s", 0, "http://", 3, "a", 80, "", "", "/b/c/g", "#s"},
    {"http://a/b/c/g?y#s", 0, "http://", 3, "a", 80, "", "", "/b/c/g", "?y#s"},
    {"http://a/b/c/;x", 0, "http://", 3, "a", 80, "", "", "/b/c/;x", ""},
    {"http://a/b/c/g;x", 0, "http://", 3, "a", 80, "", "", "/b/c/g;x", ""},
    {"http://a/b/c/g;x?y#s", 0, "http://", 3, "a", 80, "", "", "/b/c/g;x", "?y#s"},
    {"http://a/b/c/", 0, "http://", 3, "a", 80, "", "", "/b/c/", ""},
    {"http://a/b/", 0, "http://", 3, "a", 80, "", "", "/b/", ""},
    {"http://a/", 0, "http://", 3, "a", 80, "", "", "/", ""},
    // section 5.4.2 results
    {"http://a/b/c/g?y/./x", 0, "http://", 3, "a", 80, "", "", "/b/c/g", "?y/./x"},
    {"http://a/b/c/g?y/../x", 0, "http://", 3, "a", 80, "", "", "/b/c/g", "?y/../x"},
    {"http://a/b/c/g#s/./x", 0, "http://", 3, "a", 80, "", "", "/b/c/g", "#s/./x"},
    {"http://a/b/c/g#s/../x", 0, "http://", 3, "a", 80, "", "", "/b/c/g", "#s/../x"},
    {"http://a/b/c/g;x=1/./y", 0, "http://", 3, "a", 80, "", "", "/b/c/g;x=1/./y", ""},
    {"http:g", E_INVALIDARG, "", 0, "", 0, "", "", "", ""},
    // edge cases
    {"http://host", 0, "http://", 3, "host", 80, "", "", "", ""},
    {"https://h:8080/p?q#f", 0, "https://", 4, "h", 8080, "", "", "/p", "?q#f"},
    {"https://h", 0, "https://", 4, "h", 443, "", "", "", ""},
    {"http://[::1]:8080/x", 0, "http://", 3, "[::1]", 8080, "", "", "/x", ""},
    {"https://[::1]/x", 0, "https://", 4, "[::1]", 443, "", "", "/x", ""},
    {"http://[::1]", 0, "http://", 3, "[::1]", 80, "", "", "", ""},
    {"http://[]:81/", 0, "http://", 3, "[]", 81, "", "", "/", ""},
    {"ftp://h/x", 0, "ftp://", -1, "h", 80, "", "", "/x", ""},
    {"HTTPS://h/x", 0, "HTTPS://", -1, "h", 80, "", "", "/x", ""},
    {"http://user:pw@h/x", 0, "http://", 3, "h", 80, "user", "pw", "/x", ""},
    {"http://user:pw@h:81", 0, "http://", 3, "h", 81, "user", "pw", "", ""},
    {"http://user@h/x", kInvalidUrl, "", 0, "", 0, "", "", "", ""},
    {"http://h/a@b", 0, "http://", 3, "h", 80, "", "", "/a@b", ""},
    {"http://h:12345678/", -1, "", 0, "", 0, "", "", "", ""},
    {"http://h:1234567/", 0, "http://", 3, "h", 80, "", "", "/", ""},
    {"http://h:65536/", 0, "http://", 3, "h", 80, "", "", "/", ""},
    {"http://h:65535/", 0, "http://", 3, "h", 65535, "", "", "/", ""},
    {"http://h:abc/", 0, "http://", 3, "h", 80, "", "", "/", ""},
    {"https://h:abc/", 0, "https://", 4, "h", 80, "", "", "/", ""},
    {"http://h:-5/", 0, "http://", 3, "h", 80, "", "", "/", ""},
    // the authority ends at the first '/', '?' or '#'
    {"http://h?x=/y", 0, "http://", 3, "h", 80, "", "", "", "?x=/y"},
    {"http://h:8080?q", 0, "http://", 3, "h", 8080, "", "", "", "?q"},
    {"http://h#a/b", 0, "http://", 3, "h", 80, "", "", "", "#a/b"},
    {"http://h?u@v:w", 0, "http://", 3, "h", 80, "", "", "", "?u@v:w"},
    // the extra opens at the first '?' or '#'
    {"http://h/p#f?x", 0, "http://", 3, "h", 80, "", "", "/p", "#f?x"},
    // passwords holding ':' or '@'
    {"http://u::pw@h/", 0, "http://", 3, "h", 80, "u", ":pw", "/", ""},
    {"http://u:p:q@h/", 0, "http://", 3, "h", 80, "u", "p:q", "/", ""},
    {"http://u:p@ss@h/", 0, "http://", 3, "h", 80, "u", "p@ss", "/", ""},
    {"http://:@h/", 0, "http://", 3, "h", 80, "", "", "/", ""},
};

// Each URL is cracked twice, in place and into buffers, and both ways must agree with the same
// row.
TEST(UrlCrack, TableInPlaceAndIntoBuffers) {
  for (const auto& c : kCrackCases) {
    SCOPED_TRACE(c.url);
    for (int way = 0; way < 2; ++way) {
      Parts p = way == 0 ? CrackInPlace(c.url) : CrackIntoBuffers(c.url);
      // A wrong result code ends the whole test, since the components would mean nothing; a wrong
      // component is only recorded and the remaining rows still run.
      ASSERT_EQ(p.hr, c.hr);
      if (c.hr != S_OK) continue;
      EXPECT_EQ(p.scheme, c.scheme);
      EXPECT_EQ(p.nScheme, c.nScheme);
      EXPECT_EQ(p.host, c.host);
      EXPECT_EQ(p.port, c.port);
      EXPECT_EQ(p.user, c.user);
      EXPECT_EQ(p.password, c.password);
      EXPECT_EQ(p.path, c.path);
      EXPECT_EQ(p.extra, c.extra);
    }
  }
}

TEST(UrlCrack, LengthsOnlyWhenNothingIsWanted) {
  URL_COMPONENTSA uc;
  std::memset(&uc, 0, sizeof uc);
  ASSERT_EQ(ZEPSysCrackUrl("https://u:pw@host:8443/path?q#f", 0, 0, &uc), S_OK);
  EXPECT_EQ(uc.lpszScheme, nullptr);
  EXPECT_EQ(uc.lpszHostName, nullptr);
  EXPECT_EQ(uc.dwSchemeLength, 8u);
  EXPECT_EQ(uc.dwUserNameLength, 1u);
  EXPECT_EQ(uc.dwPasswordLength, 2u);
  EXPECT_EQ(uc.dwHostNameLength, 4u);
  EXPECT_EQ(uc.dwUrlPathLength, 5u);
  EXPECT_EQ(uc.dwExtraInfoLength, 4u);
  EXPECT_EQ(uc.nPort, 8443);
  EXPECT_EQ(uc.nScheme, 4);
}

// Shows the order of work: the scheme, user and password are already written when the host turns
// out not to fit. "host" needs 5 bytes with its NUL and has 3, so a failed call can leave some of
// the buffers filled.
TEST(UrlCrack, HostBufferTooSmallAfterSchemeAndUserInformation) {
  char scheme[16], user[16], pass[16], host[3];
  URL_COMPONENTSA uc;
  std::memset(&uc, 0, sizeof uc);
  uc.lpszScheme = scheme;
  uc.dwSchemeLength = sizeof scheme;
  uc.lpszUserName = user;
  uc.dwUserNameLength = sizeof user;
  uc.lpszPassword = pass;
  uc.dwPasswordLength = sizeof pass;
  uc.lpszHostName = host;
  uc.dwHostNameLength = sizeof host;
  std::memset(host, 'x', sizeof host);
  EXPECT_EQ(ZEPSysCrackUrl("http://a:b@host/x", 0, 0, &uc), kTooSmall);
  EXPECT_STREQ(scheme, "http://");
  EXPECT_STREQ(user, "a");
  EXPECT_STREQ(pass, "b");
  EXPECT_EQ(host[0], 'x');  // nothing written into too small a buffer
  // A buffer exactly the component's length is too small too (no room for
  // the NUL).
  char host4[4];
  uc.lpszHostName = host4;
  uc.dwHostNameLength = 4;
  EXPECT_EQ(ZEPSysCrackUrl("http://host/x", 0, 0, &uc), kTooSmall);
}

TEST(UrlCrack, EmptyComponentIntoABuffer) {
  // The old text makes the write visible: an empty component must still store a NUL, not leave the
  // buffer as it was.
  char user[8] = "zzzz";
  URL_COMPONENTSA uc;
  std::memset(&uc, 0, sizeof uc);
  uc.lpszUserName = user;
  uc.dwUserNameLength = sizeof user;
  ASSERT_EQ(ZEPSysCrackUrl("http://h/", 0, 0, &uc), S_OK);
  EXPECT_STREQ(user, "");
  EXPECT_EQ(uc.dwUserNameLength, 0u);
}

// A path buffer of exactly 2 bytes is a special case: for an empty path followed by a query it
// receives "/" and its NUL, and the length stays 2 instead of becoming 1.
TEST(UrlCrack, SingleSlashForAQueryRightAfterTheHost) {
  char path[2] = {'x', 'x'};
  URL_COMPONENTSA uc;
  std::memset(&uc, 0, sizeof uc);
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = 2;
  ASSERT_EQ(ZEPSysCrackUrl("http://host?a=b", 0, 0, &uc), S_OK);
  EXPECT_STREQ(path, "/");
  EXPECT_EQ(uc.dwUrlPathLength, 2u);
  // Other buffer sizes get the empty path.
  char path8[8] = "zz";
  uc.lpszUrlPath = path8;
  uc.dwUrlPathLength = 8;
  ASSERT_EQ(ZEPSysCrackUrl("http://host?a=b", 0, 0, &uc), S_OK);
  EXPECT_STREQ(path8, "");
  EXPECT_EQ(uc.dwUrlPathLength, 0u);
}

TEST(UrlCrack, BadArguments) {
  URL_COMPONENTSA uc;
  std::memset(&uc, 0, sizeof uc);
  EXPECT_EQ(ZEPSysCrackUrl(nullptr, 0, 0, &uc), E_INVALIDARG);
  EXPECT_EQ(ZEPSysCrackUrl("http://h/", 0, 0, nullptr), E_INVALIDARG);
  // Still 0 from the memset: a call refused for a null argument leaves the structure alone. A text
  // that cannot be cracked does set nScheme, to -1.
  EXPECT_EQ(uc.nScheme, 0);
  EXPECT_EQ(ZEPSysCrackUrl("no scheme here", 0, 0, &uc), E_INVALIDARG);
  EXPECT_EQ(uc.nScheme, -1);
  // A coding mode with a component asked for as a pointer into the text.
  std::memset(&uc, 0, sizeof uc);
  uc.dwHostNameLength = 1;
  EXPECT_EQ(ZEPSysCrackUrl("http://h/", 0, 0x80000007u, &uc), E_INVALIDARG);
  // Coding failures are returned.
  std::memset(&uc, 0, sizeof uc);
  // Nothing is asked for here, so the error comes from the coding step: E_INVALIDARG for the
  // scheme, E_FAIL for a mode without its top bit. kCodeCases has the same pairs for
  // ZEPSysCodeUrl.
  EXPECT_EQ(ZEPSysCrackUrl("ftp://h/", 0, 0x80000007u, &uc), E_INVALIDARG);
  EXPECT_EQ(ZEPSysCrackUrl("http://h/", 0, 0x7u, &uc), E_FAIL);
}

TEST(UrlCrack, CodedBeforeCracking) {
  // The components come from the coded text, so their lengths are those after coding: the path "/a
  // b" grows from 4 to 6 characters. The quote is coded in the query as %27.
  Parts p = CrackIntoBuffers("http://h/a b?c d'#e f", 0x80000007u);
  ASSERT_EQ(p.hr, S_OK);
  EXPECT_EQ(p.host, "h");
  EXPECT_EQ(p.path, "/a%20b");
  EXPECT_EQ(p.extra, "?c%20d%27#e%20f");
  // This mode copies the text up to the first '#' without coding it, so the blank stays and no
  // extra is left.
  p = CrackIntoBuffers("http://h/a b#frag", 0x20000000u);
  ASSERT_EQ(p.hr, S_OK);
  EXPECT_EQ(p.path, "/a b");
  EXPECT_EQ(p.extra, "");
}

// One call of ZEPSysCodeUrl. A null out marks a refused call, for which the output pointer must
// stay untouched.
struct CodeCase {
  const char* in;
  DWORD mode;
  HRESULT hr;
  const char* out;
};

// With the top bit set, the low bits choose the parts to encode: 1 the path, 2 the query, 4 the
// fragment. So 0x80000005 changes "/a b?q r#f g" to "/a%20b?q r#f%20g" only where the path and
// fragment bits apply, and nothing before the path is ever coded. An existing %41 is kept. In
// 0xA0000007 the copy bit wins over encoding.
const CodeCase kCodeCases[] = {
    // encode path, query and fragment
    {"http://h/a b'c\td%41?x y'z/?#f g'", 0x80000007u, 0, "http://h/a%20b'c%09d%41?x%20y%27z/?#f%20g%27"},
    {"http://h/\"<>[\\]^`{|}", 0x80000007u, 0, "http://h/%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
    {"http://h/!$%&'()*+,-.:;=@_~", 0x80000007u, 0, "http://h/!$%&'()*+,-.:;=@_~"},
    {"http://h/\xC3\xA9\x01\x7F", 0x80000007u, 0, "http://h/%C3%A9%01%7F"},
    {"http://h/a#b c#d", 0x80000007u, 0, "http://h/a#b%20c%23d"},
    {"http://h/a b?q r#f g", 0x80000003u, 0, "http://h/a%20b?q%20r#f g"},
    {"http://h/a b?q r#f g", 0x80000005u, 0, "http://h/a%20b?q r#f g"},
    {"http://h/a b?q r#f g", 0x80000001u, 0, "http://h/a%20b?q r#f g"},
    {"http://h/a b?q r#f g", 0x80000002u, 0, "http://h/a b?q%20r#f g"},
    {"http://h/a b?q r#f g", 0x80000000u, 0, "http://h/a b?q r#f g"},
    {"https://u:p w@h:1/x y", 0x80000007u, 0, "https://u:p w@h:1/x%20y"},
    {"ws://h/a b", 0x80000007u, 0, "ws://h/a%20b"},
    {"http://h", 0x80000007u, 0, "http://h"},
    // the authority ends at '?' or '#' too
    {"http://h?a b/c", 0x80000007u, 0, "http://h?a%20b/c"},
    {"http://h#a b", 0x80000007u, 0, "http://h#a%20b"},
    // copy, cut at the first '#'
    {"http://h/a b?c#d#e", 0x20000000u, 0, "http://h/a b?c"},
    {"http://h/a b", 0xA0000007u, 0, "http://h/a b"},
    // refused
    {"http://h/a", 0x00000007u, E_FAIL, nullptr},
    {"http://h/a", 0u, E_FAIL, nullptr},
    {"ftp://h/a", 0x80000007u, E_INVALIDARG, nullptr},
    {"HTTP://h/a", 0x80000007u, E_INVALIDARG, nullptr},
    {"wss://h/a", 0x20000000u, E_INVALIDARG, nullptr},
    // decode, whatever the text
    {"a+b%41%2f", 0x10000000u, 0, "a bA/"},
    {"%7e%7E+", 0x10000000u, 0, "~~ "},
    {"%zz", 0x10000000u, 0, "3"},  // 'z' counts (122 - 87) & 15 = 3
    {"%G1", 0x10000000u, 0, "\x01"},
    {"", 0x10000000u, 0, ""},
    {"abc%4", 0x10000000u, E_FAIL, nullptr},
    {"%", 0x10000000u, E_FAIL, nullptr},
};

TEST(UrlCode, Table) {
  for (const auto& c : kCodeCases) {
    SCOPED_TRACE(c.in);
    // An address that no allocation returns. It is only compared, never read, and reveals any
    // write to out by a failing call.
    char* sentinel = reinterpret_cast<char*>(0x1);
    char* out = sentinel;
    ASSERT_EQ(ZEPSysCodeUrl(c.in, &out, c.mode), c.hr);
    if (c.hr != S_OK) {
      EXPECT_EQ(out, sentinel);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.out);
    // Each successful call returns a new block that belongs to the caller, even when the text is
    // unchanged or empty.
    std::free(out);
  }
}

TEST(UrlCode, ErrorLines) {
  // The capture must exist before the calls whose lines it collects.
  QVNSysTraceCapture cap("HTTP");
  char* out = nullptr;
  EXPECT_EQ(ZEPSysCodeUrl("ftp://h/", &out, 0x80000007u), E_INVALIDARG);
  EXPECT_EQ(ZEPSysCodeUrl("a%4", &out, 0x10000000u), E_FAIL);
  EXPECT_EQ(ZEPSysCodeUrl("http://h/", &out, 0x7u), E_FAIL);  // no line
  EXPECT_EQ(ZEPSysCodeUrl(nullptr, &out, 0x80000007u), E_INVALIDARG);
  EXPECT_EQ(ZEPSysCodeUrl("http://h/", nullptr, 0x80000007u), E_INVALIDARG);
  auto lines = cap.Lines();
  // Five calls fail but only the first two leave a line: the bad mode and the null arguments are
  // refused silently. The count is asserted first because the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "[00000000]\tZEPSysCodeUrl (E_INVALIDARG Error 0x80070057)");
  EXPECT_EQ(lines[0].level, QVN_TRACE_ERROR);
  EXPECT_EQ(lines[1].message, "[00000000]\tZEPSysCodeUrl (Corrupted Url Error 0x80004005)");
  // None of the five failures may have stored a result.
  EXPECT_EQ(out, nullptr);
}

// The call reports success without producing any text, so a caller cannot rely on out being set
// after S_OK. Null arguments are accepted too.
TEST(UrlParam, CodeDoesNothing) {
  char* sentinel = reinterpret_cast<char*>(0x1);
  char* out = sentinel;
  EXPECT_EQ(ZEPSysCodeUrlParam("a b", &out, 0), S_OK);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(ZEPSysCodeUrlParam(nullptr, nullptr, 7), S_OK);
}

TEST(UrlParam, Decode) {
  // Differs from the decode mode of ZEPSysCodeUrl in two ways: '+' stays a plus sign, and an
  // incomplete escape at the end is copied instead of refused, so "%41%" gives "A%" and "ab%4" is
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"%2F", "/"}, {"a+b", "a+b"},       {"ab%4", "ab%4"}, {"%", "%"},
      {"", ""},     {"x%41%42y", "xABy"}, {"%4", "%4"},     {"%41%", "A%"},
  };
  for (const auto& c : cases) {
    char* out = nullptr;
    ASSERT_EQ(ZEPSysDecodeUrlParam(c.first, &out, 0), S_OK) << c.first;
    EXPECT_STREQ(out, c.second) << c.first;
    std::free(out);
  }
  char* out = nullptr;
  // Null arguments give E_FAIL here, while ZEPSysCodeUrl answers them with E_INVALIDARG.
  EXPECT_EQ(ZEPSysDecodeUrlParam(nullptr, &out, 0), E_FAIL);
  EXPECT_EQ(ZEPSysDecodeUrlParam("a", nullptr, 0), E_FAIL);
}

TEST(UrlComponent, Encode) {
  // The characters kept are letters, digits and !'()*-._~, the same set as JavaScript's
  // encodeURIComponent. Everything else is coded byte by byte from UTF-8, so one accented letter
  // of two bytes becomes two escapes, %C3%A9.
  const std::pair<const char*, const char*> cases[] = {
      {"a b/c~", "a%20b%2Fc~"},
      {"AZaz09!'()*-._~", "AZaz09!'()*-._~"},
      {"&=+$,;:@?#%", "%26%3D%2B%24%2C%3B%3A%40%3F%23%25"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    // The earlier text must be replaced, not added to.
    ZEPUnicodeString out("old");
    ASSERT_EQ(QVNEncodeURIComponent(ZEPUnicodeString(c.first), out, 0), S_OK) << c.first;
    EXPECT_EQ(out.GetUTF8(), c.second);
  }
  ZEPUnicodeString out("kept");
  // A default-constructed string is refused, and the output keeps what it held.
  EXPECT_EQ(QVNEncodeURIComponent(ZEPUnicodeString(), out, 0), E_INVALIDARG);
  EXPECT_EQ(out.GetUTF8(), "kept");
}

// The blanks and line end around the text are dropped, the scheme and host become lower case, and
// the port is written out even when the input had none. GetURI gives the path without the query,
// while ToString keeps it.
TEST(UrlObject, BuiltFromUpperCaseTextWithBlanks) {
  ZEPSysURLObj u(" HTTP://Example.COM/a?b\r\n");
  EXPECT_TRUE(u.IsValid());
  EXPECT_EQ(u.Init(), S_OK);
  EXPECT_EQ(u.ToString().GetUTF8(), "http://example.com:80/a?b");
  EXPECT_EQ(u.GetHost().GetUTF8(), "example.com");
  EXPECT_EQ(u.GetPort().GetUTF8(), "80");
  EXPECT_EQ(u.GetURI().GetUTF8(), "/a");
  EXPECT_EQ(u.GetScheme().GetUTF8(), "http://");
}

struct ObjCase {
  const char* in;
  const char* text;
  const char* port;
};

const ObjCase kObjCases[] = {
    {"https://H", "https://h:443", "443"},
    {"http://h:0/x", "http://h:80/x", "80"},
    {"https://h:0", "https://h:443", "443"},
    {"https://h:8443/p?q#f", "https://h:8443/p?q#f", "8443"},
    {"http://h/p#f", "http://h:80/p#f", "80"},  // no '?' put before the '#'
    {"http://h?x=/y", "http://h:80?x=/y", "80"},
    {"http://u:p@h/x", "http://u:p@h:80/x", "80"},
    {"http://u::p@h/", "http://u::p@h:80/", "80"},  // the separator is kept
    {"http://u:@h/", "http://u:@h:80/", "80"},
    {"http://:p@h/", "http://:p@h:80/", "80"},
    {"http://[::1]:8080/x", "http://[::1]:8080/x", "8080"},
    {"HTTPS://H/x", "https://h:80/x", "80"},  // not "https://" when cracked: the default port of other schemes
    {"\t\vhttp://h/\f", "http://h:80/", "80"},
};

TEST(UrlObject, RebuiltTexts) {
  for (const auto& c : kObjCases) {
    SCOPED_TRACE(c.in);
    ZEPSysURLObj u(c.in);
    ASSERT_TRUE(u.IsValid());
    EXPECT_EQ(u.ToString().GetUTF8(), c.text);
    EXPECT_EQ(u.GetPort().GetUTF8(), c.port);
    // The rebuilt text cracks to the same URL (an upper-case scheme only
    // becomes a known one in the rebuilt text).
    ZEPSysURLObj again(u.ToString());
    if (std::strncmp(c.in, "HTTPS", 5) != 0) {
      EXPECT_TRUE(again == u);
    }
    // This holds for the upper-case scheme too: its port 80 is now written in the text, so the
    // second pass does not fall back to 443.
    EXPECT_EQ(again.ToString().GetUTF8(), c.text);
  }
}

TEST(UrlObject, Equality) {
  // a and b differ only in whether the default port is written, so they are equal. c, d and e each
  // change one thing against a: the port, the path and the user information.
  ZEPSysURLObj a("http://h/"), b("http://h:80/"), c("http://h:81/"), d("http://h/x"), e("http://u:p@h/");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a != c);
  EXPECT_TRUE(a != d);
  EXPECT_TRUE(a != e);
  EXPECT_TRUE(ZEPSysURLObj("HTTP://EXAMPLE.com/A") != ZEPSysURLObj("http://example.com/a"));  // paths keep case
  ZEPSysURLObj bad("not a url");
  EXPECT_FALSE(bad.IsValid());
  // An invalid object equals nothing, not even itself, so == cannot be used to find one; IsValid
  // must be asked.
  EXPECT_FALSE(bad == bad);
  EXPECT_TRUE(bad != bad);
  EXPECT_FALSE(bad == a);
  EXPECT_FALSE(a == bad);
}

// Init can be called again on an object whose constructor failed and returns the reason. The text
// stays readable with the outer blanks removed, while the component getters give empty strings.
TEST(UrlObject, InvalidObjectKeepsItsTextAndRetries) {
  ZEPSysURLObj bad("  http://user@h/x ");
  EXPECT_EQ(bad.Init(), kInvalidUrl);
  EXPECT_FALSE(bad.IsValid());
  EXPECT_EQ(bad.ToString().GetUTF8(), "http://user@h/x");
  EXPECT_EQ(bad.GetHost().GetUTF8(), "");
  EXPECT_EQ(bad.GetPort().GetUTF8(), "");
  // Nine port digits fail like the eight in kCrackCases, and Init passes on that same -1.
  ZEPSysURLObj tooLong("http://h:123456789/");
  EXPECT_EQ(tooLong.Init(), static_cast<HRESULT>(-1));
}

TEST(UrlObject, ConstructorsCopyMoveAndAssignment) {
  // A UTF-16 literal, for the constructor that takes WCHAR text. The host is lowered as for narrow
  // text, and the accented letter in the path reads back as the UTF-8 bytes C3 A9.
  const WCHAR wide[] = u"http://Wide.Example/\u00e9";
  ZEPSysURLObj w(wide);
  ASSERT_TRUE(w.IsValid());
  EXPECT_EQ(w.GetHost().GetUTF8(), "wide.example");
  EXPECT_EQ(w.GetURI().GetUTF8(), "/\xC3\xA9");
  ZEPSysURLObj s(ZEPUnicodeString("https://s/p"));
  EXPECT_EQ(s.ToString().GetUTF8(), "https://s:443/p");

  ZEPSysURLObj copy(s);
  EXPECT_TRUE(copy == s);
  EXPECT_EQ(copy.ToString().GetUTF8(), "https://s:443/p");

  ZEPSysURLObj moved(std::move(copy));
  // Compared with s because copy has been moved from and is not read again.
  EXPECT_TRUE(moved == s);
  EXPECT_EQ(moved.GetURI().GetUTF8(), "/p");

  // Starts out valid with another host, so each assignment must replace existing components.
  // Assigning an invalid object afterwards must carry over its invalid state rather than keep the
  // old URL.
  ZEPSysURLObj target("http://other/");
  target = w;
  EXPECT_TRUE(target == w);
  EXPECT_EQ(target.ToString().GetUTF8(), w.ToString().GetUTF8());
  target = ZEPSysURLObj("bad");
  EXPECT_FALSE(target.IsValid());
}

}  // namespace
