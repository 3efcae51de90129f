/*
 * Checks how the HTTP library describes its host and prepares it: application name, OS and browser
 * versions, user-agent texts, lower-casing of header and cookie names, exit flags, and registry
 * and WinInet settings. Expected texts are worked out at run time from /etc/os-release and the
 * executable's path, so the cases hold on whichever machine runs them. Much of the tested state
 * belongs to the process: cached agents, a kept browser version, exit flags and set-up that
 * happens once. Cases that test a first call therefore need no earlier case in the same process to
 * have made it. Trace messages are captured to show which step ran or failed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "KT7WinRegistry.h"
#include "QVNSysTrace.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpTools.h"
#include "ZEPHttpToolsInternal.h"
#include "ZEPUnicodeString.h"

namespace {

// Ends in a backslash so that a feature's key name can be appended directly.
const char kFeature[] = "Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\";

// Returns the value of the first matching line, without its surrounding quotes, or an empty string
// when the file or the key is absent.
std::string OsRelease(const char* key) {
  std::ifstream f("/etc/os-release");
  std::string line, prefix = std::string(key) + "=";
  while (std::getline(f, line)) {
    // Matches only at the start of the line. The '=' in the prefix keeps a key such as VERSION
    // from matching VERSION_ID=.
    if (line.rfind(prefix, 0) != 0) continue;
    std::string v = line.substr(prefix.size());
    // Strips quotes only as a matching pair; the size check keeps a lone quote character from
    // counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

std::string ExeName() {
  std::string p = KT7GetExecutablePath();
  // With no slash in the path, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path
  // is returned.
  return p.substr(p.find_last_of('/') + 1);
}

std::string Expected(const char* base) {
  return std::string(base) + "-(6.424)-(" + OsRelease("PRETTY_NAME") + " " + OsRelease("VERSION_ID") + ")-" + ExeName();
}

// A registry store of the test case's own, for cases that seed values
// other cases must not see.
class OwnStore {
 public:
  // dir_ is constructed before this body runs and destroyed after the destructor's body, so the
  // directory exists for as long as the registry is pointed at the file in it.
  OwnStore() { KT7RegistryUseStoreFile(dir_.file("registry.json").c_str()); }
  ~OwnStore() { KT7RegistryUseStoreFile(nullptr); }

 private:
  kt7test::TempDir dir_;
};

// RRF_RT_REG_DWORD makes a value of another type fail too, so false means that no DWORD could be
// read, not only that the value is missing.
bool ReadDword(HKEY root, const std::string& key, const char* value, DWORD* out) {
  DWORD size = sizeof *out, type = 0;
  return RegGetValueA(root, key.c_str(), value, RRF_RT_REG_DWORD, &type, out, &size) == ERROR_SUCCESS;
}

TEST(HttpEnv, ApplicationNameIsTheExecutablesFileName) {
  EXPECT_EQ(std::string(ZEPHttpApplicationName()), ExeName());
  // Compares addresses, not text: both calls must return the same stored string.
  EXPECT_EQ(ZEPHttpApplicationName(), ZEPHttpApplicationName());
}

TEST(HttpEnv, OperatingSystemVersionFromTheRegistryValues) {
  // The starting text shows that the call replaces the string's content instead of appending to
  // it.
  ZEPUnicodeString os("old");
  ZEPHttpGetOSVersion(os);
  EXPECT_EQ(os.GetUTF8(), OsRelease("PRETTY_NAME") + " " + OsRelease("VERSION_ID"));
}

// A result of 0 must not be kept: the next case, run in the same process, expects 11 once values
// exist.
TEST(HttpEnv, NoBrowserVersionHere) {
  EXPECT_EQ(QVNSysGetIEVersion(), 0u);
  EXPECT_EQ(QVNSysGetIEVersion(), 0u);
}

// The major numbers are compared as numbers: "11.0.19041" gives 11 and "9.11.19041" gives 9, so 11
// wins, although "9" sorts after "11" as text. Once found, the answer outlives the deletion of
// both values.
TEST(HttpEnv, BrowserVersionIsTheLargerOneAndIsKept) {
  OwnStore store;
  ASSERT_TRUE(KT7RegistrySeed(
      R"({"HKEY_LOCAL_MACHINE": {"SOFTWARE\\Microsoft\\Internet Explorer": {"svcVersion": "11.0.19041", "Version": "9.11.19041"}}})"));
  EXPECT_EQ(QVNSysGetIEVersion(), 11u);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", 0, KEY_ALL_ACCESS, &k), 0);
  RegDeleteValueA(k, "svcVersion");
  RegDeleteValueA(k, "Version");
  RegCloseKey(k);
  EXPECT_EQ(QVNSysGetIEVersion(), 11u);
}

// Four letters have a suffix of their own; the others tried here, in either case, fall back to
// QV_D. Each built text is a separate allocation that the caller releases with free.
TEST(HttpUserAgent, DriverAgentsByLetter) {
  const std::pair<char, const char*> cases[] = {
      {'D', "ZEPRA HTTP CLIENT v3.0-QV_U"}, {'I', "ZEPRA HTTP CLIENT v3.0-QV_I"}, {'M', "ZEPRA HTTP CLIENT v3.0-QV_M"},
      {'W', "ZEPRA HTTP CLIENT v3.0-QV_W"}, {'s', "ZEPRA HTTP CLIENT v3.0-QV_D"}, {'z', "ZEPRA HTTP CLIENT v3.0-QV_D"},
      {'Z', "ZEPRA HTTP CLIENT v3.0-QV_D"},
  };
  for (const auto& c : cases) {
    char* ua = ZEPHttpUserAgentBuild(c.first, nullptr, 0);
    ASSERT_NE(ua, nullptr);
    EXPECT_EQ(std::string(ua), Expected(c.second)) << c.first;
    std::free(ua);
  }
}

// The letter of the first cached call fixes the text, so 'W' still yields the QV_U agent. Passing
// true returns a fresh copy that the caller frees; passing false returns the shared text, which
// must not be freed. The preceding case builds agents for other letters, so building alone must
// leave this cache unset.
TEST(HttpUserAgent, FirstDriverDecidesForTheProcess) {
  char* first = ZEPHttpUserAgentCached(true, 'D', nullptr, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first), Expected("ZEPRA HTTP CLIENT v3.0-QV_U"));
  char* later = ZEPHttpUserAgentCached(true, 'W', nullptr, 0);
  ASSERT_NE(later, nullptr);
  EXPECT_STREQ(later, first);
  EXPECT_NE(later, first);
  // Pointer equality: different letters lead to the same cached string.
  EXPECT_EQ(ZEPHttpUserAgentCached(false, 'W', nullptr, 0), ZEPHttpUserAgentCached(false, 'I', nullptr, 0));
  EXPECT_STREQ(ZEPHttpUserAgentCached(false, 'M', nullptr, 0), first);
  std::free(first);
  std::free(later);
}

// Unlike the driver agents, the cache here depends on the letter: 'A', 'D' and the rest each keep
// their own text. 'D' also means another suffix here, QV_C instead of QV_U. Only the copies
// obtained with true are freed at the end.
TEST(HttpUserAgent, ExportedAgentsCopiesAndCaches) {
  char* a1 = GetZEPHttpUserAgent(true, 'A', nullptr, 0);
  char* a2 = GetZEPHttpUserAgent(true, 'A', nullptr, 0);
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(a2, nullptr);
  EXPECT_NE(a1, a2);
  EXPECT_STREQ(a1, a2);
  EXPECT_EQ(std::string(a1), Expected("ZEPRA HTTP CLIENT v3.0-QV_MS"));
  const char* c1 = GetZEPHttpUserAgent(false, 'A', nullptr, 0);
  EXPECT_EQ(c1, GetZEPHttpUserAgent(false, 'A', nullptr, 0));
  EXPECT_STREQ(c1, a1);
  EXPECT_EQ(std::string(GetZEPHttpUserAgent(false, 'D', nullptr, 0)), Expected("ZEPRA HTTP CLIENT v3.0-QV_C"));
  const char* other = GetZEPHttpUserAgent(false, 'W', nullptr, 0);
  EXPECT_EQ(std::string(other), Expected("ZEPRA HTTP CLIENT v3.0-QV_Other"));
  EXPECT_EQ(GetZEPHttpUserAgent(false, 'x', nullptr, 0), other);  // one cache for every other letter
  std::free(a1);
  std::free(a2);
}

TEST(HttpUserAgent, ConcurrentFirstCallersShareOneText) {
  // Sized up front so that each thread writes its own element and the vector never reallocates
  // while they run.
  std::vector<const char*> got(8, nullptr);
  std::vector<std::thread> ths;
  for (size_t i = 0; i < got.size(); ++i)
    ths.emplace_back([&, i] { got[i] = GetZEPHttpUserAgent(false, 'D', nullptr, 0); });
  // All threads must be joined before the results are read, or the reads would race with the
  // writes.
  for (auto& t : ths) t.join();
  for (const char* p : got) EXPECT_EQ(p, got[0]);
}

TEST(HttpLowerCase, HeaderNames) {
  // The first line is left as it is, and in later lines only the part before the first colon
  // changes, so values keep their case.
  char block[] = "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML\r\nSet-Cookie: A=B\r\n";
  ZEPHttpLowerHeaderNames(block);
  EXPECT_STREQ(block, "HTTP/1.1 200 OK\r\ncontent-type: Text/HTML\r\nset-cookie: A=B\r\n");

  // A bare LF works as the line end as well. The empty line has no colon and so stops the walk
  // before the body, which leaves "BODY:" in capitals.
  char lf[] = "HTTP/1.1 302 Found\nLocation: HTTP://X/Y\nX-Sidl: ABC\n\nBODY:Keep";
  ZEPHttpLowerHeaderNames(lf);
  EXPECT_STREQ(lf, "HTTP/1.1 302 Found\nlocation: HTTP://X/Y\nx-sidl: ABC\n\nBODY:Keep");

  // With no line end at all, the text counts as a single header and is folded from its first
  // character.
  char one[] = "Content-Length: 5";
  ZEPHttpLowerHeaderNames(one);
  EXPECT_STREQ(one, "content-length: 5");

  char none[] = "NO COLON";
  ZEPHttpLowerHeaderNames(none);
  EXPECT_STREQ(none, "NO COLON");

  // A line without ':' ends the walk: nothing after it is touched.
  char stop[] = "HTTP/1.1 200 OK\r\nA-B: C\r\nJUNK LINE\r\nX-Y: Z\r\n";
  ZEPHttpLowerHeaderNames(stop);
  EXPECT_STREQ(stop, "HTTP/1.1 200 OK\r\na-b: C\r\nJUNK LINE\r\nX-Y: Z\r\n");
  ZEPHttpLowerHeaderNames(nullptr);
}

// The header-name folding as it was first written (a strstr walk), kept
// here as the reference that the faster walk must match byte for byte.
void ReferenceLowerHeaderNames(char* block) {
  // Folds the half-open range [from, to) and touches only ASCII A to Z, independent of the locale.
  auto lower = [](char* from, char* to) {
    for (; from < to; ++from)
      if (*from >= 'A' && *from <= 'Z') *from = static_cast<char>(*from - 'A' + 'a');
  };
  // One CRLF anywhere makes CRLF the separator for the whole block; a lone LF is then an ordinary
  // byte within a line. In "A\nB: C\r\nD: E" only the D is a candidate for folding.
  const char* sep = std::strstr(block, "\r\n") ? "\r\n" : std::strchr(block, '\n') ? "\n" : nullptr;
  if (!sep) {
    char* colon = std::strchr(block, ':');
    if (colon) lower(block, colon);
    return;
  }
  const size_t sepLen = std::strlen(sep);
  // Starts at the first separator, which is how the status line gets skipped.
  char* line = std::strstr(block, sep);
  while (line) {
    line += sepLen;
    // A block that ends in a separator has nothing after it, so the walk is over.
    if (!*line) break;
    char* next = std::strstr(line, sep);
    char* end = next ? next : line + std::strlen(line);
    // The search is bounded by the line's end so that a colon in a later line is not taken for
    // this one's. An empty line gives a length of 0 and finds none.
    char* colon = static_cast<char*>(std::memchr(line, ':', static_cast<size_t>(end - line)));
    if (!colon) break;
    lower(line, colon);
    line = next;
  }
}

// Compares both walks on 20000 generated blocks. The fixed seed makes a failure repeatable, and
// the piece "Z@[`" holds the characters that border the letter ranges, where an off-by-one
// comparison would show.
TEST(HttpLowerCase, HeaderNamesAsTheReferenceWalkOnOddBlocks) {
  // Blocks made of pieces that matter to the walk: both line ends, lone CR
  // and LF, colons, blanks, letters of both cases, bytes above 0x7F.
  const char* const pieces[] = {"\r\n", "\n", "\r", ":", " ", "\t", "Ab", "CONTENT-LENGTH", "x-Y", "\xC3\x89", "Z@[`",
                                "HTTP/1.1 200 OK", "Set-Cookie: A=B;Path=/X"};
  const size_t count = sizeof pieces / sizeof pieces[0];
  unsigned seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Takes 0 to 11 pieces; the first round gets 12345 % 12 = 9.
    const int n = static_cast<int>(seed % 12);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += pieces[(seed >> 16) % count];
    }
    // Needed for rounds with no pieces: the inner loop does not advance the seed then, and without
    // this step every later round would be empty too.
    seed = seed * 1103515245u + 12345u;
    std::vector<char> got(text.begin(), text.end()), want(text.begin(), text.end());
    got.push_back(0);
    want.push_back(0);
    ZEPHttpLowerHeaderNames(got.data());
    ReferenceLowerHeaderNames(want.data());
    ASSERT_EQ(std::string(want.data()), std::string(got.data())) << "block <" << text << ">";
  }
}

// Everything up to the first ';' keeps its case, header name and cookie pair included. After it,
// names are folded up to '=' or the next ';', empty attributes are passed over, and the line end
// stops the work.
TEST(HttpLowerCase, CookieAttributeNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Set-Cookie: SID=AbC; Path=/X; Secure; HttpOnly", "Set-Cookie: SID=AbC; path=/X; secure; httponly"},
      {"Set-Cookie: SID=AbC", "Set-Cookie: SID=AbC"},
      {"SID=AbC; Domain=EXAMPLE.com; Max-Age=5", "SID=AbC; domain=EXAMPLE.com; max-age=5"},
      {"Set-Cookie: A=B; Path=/P\r\nNext: Line; Keep=Case", "Set-Cookie: A=B; path=/P\r\nNext: Line; Keep=Case"},
      {"Set-Cookie: A=B;;SameSite=Lax;", "Set-Cookie: A=B;;samesite=Lax;"},
  };
  for (const auto& c : cases) {
    // The function edits in place, so it gets a writable copy instead of the string literal.
    std::string buf = c.in;
    EXPECT_EQ(ZEPHttpLowerCookieAttrNames(buf.data()), S_OK);
    EXPECT_EQ(buf, c.out);
  }
  EXPECT_EQ(ZEPHttpLowerCookieAttrNames(nullptr), E_FAIL);
  char c = 'Q';
  ZEPHttpCharToLower(&c);
  EXPECT_EQ(c, 'q');
  c = '[';
  ZEPHttpCharToLower(&c);
  EXPECT_EQ(c, '[');
  ZEPHttpCharToLower(nullptr);
}

// The two flags are independent: setting exit mode leaves the on-exit flag false until HTTPOnExit
// is called. Nothing here resets them, so the first two checks need a process in which neither has
// been set.
TEST(HttpExit, FlagsAreSetAndStay) {
  EXPECT_FALSE(ZEPHttpIsInExit());
  EXPECT_FALSE(ZEPHttpIsOnExit());
  EXPECT_EQ(ZEPHttpSetExitMode(), S_OK);
  EXPECT_TRUE(ZEPHttpIsInExit());
  EXPECT_FALSE(ZEPHttpIsOnExit());
  EXPECT_EQ(HTTPOnExit(7), S_OK);
  EXPECT_TRUE(ZEPHttpIsOnExit());
  EXPECT_EQ(ZEPHttpSetExitMode(), S_OK);
  EXPECT_TRUE(ZEPHttpIsInExit());
}

TEST(HttpRegistry, TextReaderKeepsATerminator) {
  OwnStore store;
  ASSERT_TRUE(KT7RegistrySeed(R"({"HKEY_CURRENT_USER": {"Software\\KT7HttpTest": {"Name": "abcdef", "N": 42}}})"));
  QVNSysTrace* t = nullptr;
  GetHttpTrace(&t);
  QVNSysTraceCapture cap("HTTP");
  char buf[16];
  // The filler makes any write past the given size visible.
  std::memset(buf, 'x', sizeof buf);
  DWORD size = 7;  // "abcdef" and its NUL: the reserved byte leaves it one short
  EXPECT_EQ(ReadRegKeysRegSZ(t, HKEY_CURRENT_USER, "Software\\KT7HttpTest", "Name", buf, size),
            static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(buf[6], 0);
  EXPECT_EQ(buf[7], 'x');  // nothing beyond the caller's size
  size = 8;
  EXPECT_EQ(ReadRegKeysRegSZ(t, HKEY_CURRENT_USER, "Software\\KT7HttpTest", "Name", buf, size), 0);
  EXPECT_STREQ(buf, "abcdef");
  EXPECT_EQ(size, 7u);
  // The size is both input and output, so it is set again before each call.
  size = sizeof buf;
  EXPECT_EQ(ReadRegKeysRegSZ(t, HKEY_CURRENT_USER, "Software\\KT7HttpTest", "Missing", buf, size),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_STREQ(buf, "");
  size = sizeof buf;
  // A missing key reports E_FAIL, whereas a missing value in an existing key reports
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(ReadRegKeysRegSZ(t, HKEY_CURRENT_USER, "Software\\KT7NoSuchKey", "Name", buf, size), E_FAIL);
  auto msgs = cap.Messages();
  ASSERT_GE(msgs.size(), 2u);
  // Only the first character of the text "abcdef" appears in the trace.
  EXPECT_EQ(msgs[1], "[00000000]\tZEPHttpTools::ReadRegKeysRegSZ (RegQueryValueExA Error 0x0) Name = a");

  cap.Clear();
  DWORD v = 99;
  EXPECT_EQ(ZEPHttpTools::ReadRegKeys(t, HKEY_CURRENT_USER, "Software\\KT7HttpTest", "N", &v), 0);
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(ZEPHttpTools::ReadRegKeys(t, HKEY_CURRENT_USER, "Software\\KT7HttpTest", "Missing", &v),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(v, 0u);
  // The failed read above left 0, so a nonzero value is needed to show that this failure clears
  // the output as well.
  v = 5;
  EXPECT_EQ(ZEPHttpTools::ReadRegKeys(t, HKEY_CURRENT_USER, "Software\\KT7NoSuchKey", "N", &v), E_FAIL);
  EXPECT_EQ(v, 0u);
  msgs = cap.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "[00000000]\tZEPHttpTools::ReadRegKeys (RegQueryValueExA Error 0x0) N = 42");
  QVNSysTraceDestroy__(t);
}

// The value name comes before the key path in the arguments. Success leaves no trace line, which
// is why the failing call below must account for exactly one.
TEST(HttpRegistry, CreateRegKeyWritesADword) {
  QVNSysTrace* t = nullptr;
  GetHttpTrace(&t);
  QVNSysTraceCapture cap("HTTP");
  EXPECT_EQ(ZEPHttpTools::CreateRegKey(t, HKEY_CURRENT_USER, "Val", "Software\\KT7HttpCreate\\Sub", 77, 0), S_OK);
  DWORD v = 0;
  ASSERT_TRUE(ReadDword(HKEY_CURRENT_USER, "Software\\KT7HttpCreate\\Sub", "Val", &v));
  EXPECT_EQ(v, 77u);
  EXPECT_TRUE(cap.Lines().empty());
  // The operating-system values are read-only.
  HRESULT hr = ZEPHttpTools::CreateRegKey(t, HKEY_LOCAL_MACHINE, "ProductName",
                                          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 1, 0);
  EXPECT_TRUE(FAILED(hr));
  ASSERT_EQ(cap.Lines().size(), 1u);
  char want[160];
  snprintf(want, sizeof want, "[00000000]\tZEPHttpTools::CreateRegKey (RegSetValueExA Error 0x%x)",
           static_cast<unsigned>(hr));
  auto line = cap.Lines()[0];
  // The refusal may come from opening the key or from writing the value. The level of the traced
  // line tells which message to expect, and both carry the returned code in hex.
  if (line.level == QVN_TRACE_ERROR) {
    EXPECT_EQ(line.message, want);
  } else {
    snprintf(want, sizeof want, "[00000000]\tZEPHttpTools::CreateRegKey (RegCreateKeyExA Error 0x%x)",
             static_cast<unsigned>(hr));
    EXPECT_EQ(line.message, want);
  }
  QVNSysTraceDestroy__(t);
}

TEST(HttpRegistry, BrowserEmulationOncePerProcess) {
  const std::string key = std::string(kFeature) + "FEATURE_BROWSER_EMULATION";
  EXPECT_EQ(SetMSHTMLRenderingMode(), S_OK);
  DWORD v = 0;
  ASSERT_TRUE(ReadDword(HKEY_CURRENT_USER, key, ZEPHttpApplicationName(), &v));
  EXPECT_EQ(v, 11001u);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &k), 0);
  // Asserting the deletion proves that the first call wrote the value; its absence after the
  // second call then shows that nothing was written again.
  ASSERT_EQ(RegDeleteValueA(k, ZEPHttpApplicationName()), 0);
  RegCloseKey(k);
  EXPECT_EQ(SetMSHTMLRenderingMode(), S_OK);
  EXPECT_FALSE(ReadDword(HKEY_CURRENT_USER, key, ZEPHttpApplicationName(), &v));
}

TEST(HttpRegistry, WinInetSetUpOnce) {
  // Capture has to begin before the first call, since the set-up messages are produced only then.
  QVNSysTraceCapture cap("HTTP");
  EXPECT_EQ(ZEPHttpToolsInitOnce(nullptr), S_OK);
  DWORD v = 0;
  EXPECT_TRUE(ReadDword(HKEY_CURRENT_USER,
                        std::string(kFeature) + "FEATURE_SKIP_POST_RETRY_ON_INTERNETWRITEFILE_KB895954",
                        ZEPHttpApplicationName(), &v));
  EXPECT_EQ(v, 1u);
  // Without the settings, none of the optional values.
  EXPECT_FALSE(ReadDword(HKEY_LOCAL_MACHINE,
                         std::string(kFeature) + "FEATURE_FIX_CHUNKED_PROXY_SCRIPT_DOWNLOAD_KB843289",
                         ZEPHttpApplicationName(), &v));
  EXPECT_FALSE(ReadDword(HKEY_CURRENT_USER, std::string(kFeature) + "FEATURE_CHUNK_TIMEOUT_KB914453",
                         ZEPHttpApplicationName(), &v));
  DWORD conns = 0, len = sizeof conns;
  // The null handle asks for the process-wide setting, not that of one session.
  ASSERT_TRUE(InternetQueryOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &conns, &len));
  EXPECT_EQ(conns, 16u);
  EXPECT_TRUE(cap.Contains("[00000000]\tZEPHttpTools::InitializeRegKeys (InternetSetOption MAX_CONNS = 16)"));
  EXPECT_TRUE(cap.Contains("[00000000]\tZEPHttpTools::InitializeRegKeys (IE <NULL>, IESVC <NULL>, KB <NULL>)"));
  // Stops at "Build <" because the build text that follows is not checked; the loop below looks
  // for a message starting with this prefix.
  const std::string appLine = "[00000000]\tZEPHttpTools::InitializeRegKeys (AppName <" + ExeName() + ">, Build <";
  bool sawApp = false;
  for (const auto& m : cap.Messages()) sawApp = sawApp || m.rfind(appLine, 0) == 0;
  EXPECT_TRUE(sawApp);
  // An unchanged line count after the second call shows that the set-up did not run again.
  size_t lines = cap.Lines().size();
  EXPECT_EQ(ZEPHttpToolsInitOnce(nullptr), S_OK);
  EXPECT_EQ(cap.Lines().size(), lines);
}

}  // namespace
