// The driver core through a scripted transport: life cycle, resend loop,
// response analysis, headers, uploads, body reading and traces.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "KT7Ref.h"
#include "KT7ScriptedDriver.h"
#include "KT7WinInet.h"
#include "QVNBwkDataQueue.h"
#include "QVNSysTrace.h"
#include "ZEPSysHttpStreamer.h"

namespace {

// Holds one scripted driver for the length of a test, so that a failing ASSERT, which returns from
// the test at once, still gives the driver back.
struct Driver {
  ScriptedDriver* d;
  explicit Driver(char type = 'D') : d(new ScriptedDriver(type)) {}
  // The client's release comes before Release() because it waits for the worker, which still uses
  // the driver. Some tests call ReleaseFromClient() themselves, so the driver has to bear this
  // second call.
  ~Driver() {
    d->ReleaseFromClient();
    d->Release();
  }
  ScriptedDriver* operator->() { return d; }
};

// Runs one GET and gives the body as a string, with the driver's result in rc. An empty string
// stands both for an empty body and for no body at all, so a caller that cares has to look at rc
// too.
std::string Get(ScriptedDriver* d, const char* url, int* rc, int flags = 0) {
  char* answer = nullptr;
  int len = 0, kept = 0;
  *rc = d->Get(url, flags, &answer, &len, &kept);
  // Built with the reported length and not up to the first zero byte, so binary bodies come
  // through whole.
  std::string out = answer ? std::string(answer, static_cast<size_t>(len)) : std::string();
  free(answer);
  return out;
}

// Looks for a part of a message, not the whole of it, so a test can leave out text that varies; a
// leading tab in the part is matched as well.
bool HasLine(const QVNSysTraceCapture& c, const std::string& part) {
  for (const auto& m : c.Messages())
    if (m.find(part) != std::string::npos) return true;
  return false;
}

TEST(DriverLifeCycle, GetReadsTheBodyThroughTheWorker) {
  Driver d;
  d->Script(200, "Content-Type: text/plain\r\n", "hello world");
  // The capture has to exist before the request, or the lines sought below would be gone.
  QVNSysTraceCapture cap("HTTP");
  int rc = 0;
  EXPECT_EQ(Get(d.d, "http://h.example/a", &rc), "hello world");
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(d->HasDownloadWorker());
  EXPECT_TRUE(HasLine(cap, "\tZEPHttpDriver::InternalHttpSendDataEx url=<http://h.example/a>"));
  EXPECT_TRUE(HasLine(cap, "\tZEPHttpDriver::InternalHttpSendDataEx verb=<GET>, httprc=<200>, flags=<0>"));
  std::vector<std::string> req = d->Requests();
  ASSERT_EQ(req.size(), 1u);
  // 22 is the length of the compared text: 15 for "GET /a HTTP/1.1", 2 for the line end and 5 for
  // "Host:". The host value itself is left out of the check.
  EXPECT_EQ(req[0].substr(0, 22), "GET /a HTTP/1.1\r\nHost:");
}

TEST(DriverLifeCycle, ErrorStatusGivesTheNegatedStatus) {
  Driver d;
  d->Script(404, "", "missing");
  QVNSysTraceCapture cap("HTTP");
  char* answer = nullptr;
  // Starts at 7 so that the 0 found afterwards proves that the driver wrote it.
  int len = 7, kept = 0;
  EXPECT_EQ(d->Get("http://h/x", 0, &answer, &len, &kept), -404);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(len, 0);
  // The result as the trace prints it: 404 is 0x194, and -404 in 32 bits is 0xfffffe6c.
  EXPECT_TRUE(HasLine(cap, "(HttpSendDataEx exit Error 0xfffffe6c)"));
  // Kept error body: downloaded, result still -404.
  uint32_t keep = 1;
  // The option changes who gets the body, not the result: the second 404 below is still -404, but
  // its seven bytes are handed out and belong to the caller.
  ASSERT_EQ(d->SetOptions(ZEPHTTP_KEEP_ERROR_BODY, &keep, 4), 0);
  d->Script(404, "", "missing");
  EXPECT_EQ(d->Get("http://h/x", 0, &answer, &len, &kept), -404);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(std::string(answer, len), "missing");
  free(answer);
  answer = nullptr;
}

TEST(DriverLifeCycle, EndlessRedirectGivesTenResends) {
  Driver d;
  // Twelve answers are one more than the driver may use, so it is the limit that ends the loop and
  // not an empty script.
  for (int i = 0; i < 12; ++i) d->Script(302, "Location: /loop\r\n", "moved");
  int rc = -1;
  Get(d.d, "http://h/start", &rc);
  EXPECT_EQ(rc, 0);  // the eleventh 302 is final and counts as success
  // The first request plus ten resends; ResendCount() leaves out the first one.
  EXPECT_EQ(d->Requests().size(), 11u);
  EXPECT_EQ(d->ResendCount(), 10);
  EXPECT_STREQ(d->GetLastRedirectUrl(), "http://h/loop");
  // Every redirect body was read away: one connection served all.
  EXPECT_EQ(d->Connects(), 1);
}

// Two limits work side by side. The resend loop runs to its ten resends as it does for redirects,
// giving eleven requests, but credentials are looked for three times only. The last 401 then
// counts as an error, where a last 302 counts as success.
TEST(DriverLifeCycle, EndlessChallengeStopsAnsweringAfterTheSecondResend) {
  Driver d;
  for (int i = 0; i < 12; ++i) d->Script(401, "WWW-Authenticate: Basic realm=\"r\"\r\n", "");
  int rc = 0;
  Get(d.d, "http://h/secret", &rc);
  EXPECT_EQ(rc, -401);
  EXPECT_EQ(d->Requests().size(), 11u);
  EXPECT_EQ(d->Authentications(), 3);
}

// With the flag a redirect is a final, successful answer: no second request goes out, and the
// caller finds the target in GetLastRedirectUrl().
TEST(DriverLifeCycle, NoAutoRedirectKeepsTheRedirect) {
  Driver d;
  d->Script(302, "Location: http://other/next\r\n", "body");
  int rc = -1;
  Get(d.d, "http://h/a", &rc, ZEPHTTP_FLAG_NO_AUTO_REDIRECT);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(d->Requests().size(), 1u);
  EXPECT_STREQ(d->GetLastRedirectUrl(), "http://other/next");
  // The flag holds back the resend after a 401 as well: this call adds one request, two in total,
  // and the status comes back negated.
  d->Script(401, "", "");
  Get(d.d, "http://h/a", &rc, ZEPHTTP_FLAG_NO_AUTO_REDIRECT);
  EXPECT_EQ(rc, -401);
  EXPECT_EQ(d->Requests().size(), 2u);
}

// The URL asked for, the Location value of its 302 and the absolute URL the driver has to make of
// the two.
struct LocationCase {
  const char* url;
  const char* location;
  const char* expected;
};

// Locations are resolved against the URL of the request. "../c" on /a/b?q=1 drops the query,
// starts from the directory /a/ and goes up one step, giving /c. "?x=2" keeps the path /a/b and
// replaces the query alone, and "//other/p" takes over just the scheme.
TEST(DriverLifeCycle, RelativeLocationsResolve) {
  const LocationCase cases[] = {
      {"http://h:8080/a/b", "/next", "http://h:8080/next"}, {"http://h:8080/a/b", "next", "http://h:8080/a/next"},
      {"http://h/a/b?q=1", "../c", "http://h/c"},           {"http://h/a/b", "?x=2", "http://h/a/b?x=2"},
      {"http://h/a", "//other/p", "http://other/p"},        {"http://h/a", "https://s/p", "https://s/p"},
  };
  for (const auto& c : cases) {
    // A new driver for each case, so that neither the last redirect URL nor the connection of the
    // case before can help this one pass.
    Driver d;
    d->Script(302, std::string("Location: ") + c.location + "\r\n", "");
    d->Script(200, "", "ok");
    int rc = -1;
    EXPECT_EQ(Get(d.d, c.url, &rc), "ok") << c.location;
    EXPECT_STREQ(d->GetLastRedirectUrl(), c.expected) << c.location;
  }
}

TEST(DriverLifeCycle, RedirectWithoutLineEndFails) {
  Driver d;
  ScriptedAnswer a;
  a.raw = "HTTP/1.1 302 X\r\nContent-Length: 0\r\nLocation: /x";
  // The header block itself must end; the Location line is the last and
  // lacks its own CRLF before the block end.
  a.raw = "HTTP/1.1 302 X\r\nContent-Length: 0\r\nLocation: /x\n\r\n\r\n";
  d->Script(a);
  int rc = 0;
  Get(d.d, "http://h/a", &rc);
  // The failure codes of this form have their top bit set and are negative as int, so they are
  // compared as unsigned numbers.
  EXPECT_EQ(static_cast<uint32_t>(rc), 0x80072F78u);
  // The bad Location ends the call; nothing is sent to a guessed target.
  EXPECT_EQ(d->Requests().size(), 1u);
}

// The Range line is made for this one call, and the request after the redirect has to carry it
// again; without it the server would send the whole resource from /b.
TEST(DriverLifeCycle, ResendRestoresTheCallersHeaders) {
  Driver d;
  d->Script(302, "Location: /b\r\n", "");
  d->Script(200, "", "0123456789");
  char* answer = nullptr;
  int len = 0, kept = 0;
  // Mode 0 takes an offset and a count: 100 bytes from 0 end at byte 0 + 100 - 1, hence
  // "bytes=0-99".
  EXPECT_EQ(d->GetSegment("http://h/a", 0, 0, 0, 100, &answer, &len, &kept), 0);
  free(answer);
  std::vector<std::string> req = d->Requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_NE(req[1].find("\r\nRange: bytes=0-99\r\n"), std::string::npos) << req[1];
}

// The redirect leads from h to other.example. The two lines that identify the user must stay
// behind, while X-Keep, which belongs to the request, goes along.
TEST(DriverLifeCycle, CrossOriginRedirectDropsCredentials) {
  Driver d;
  ASSERT_EQ(d->AddRequestHeaders("Authorization: Bearer secret\r\nCookie: a=1\r\nX-Keep: 1\r\n",
                                 HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA),
            0);
  d->Script(302, "Location: http://other.example/x\r\n", "");
  d->Script(200, "", "ok");
  int rc = -1;
  Get(d.d, "http://h/a", &rc);
  std::vector<std::string> req = d->Requests();
  ASSERT_EQ(req.size(), 2u);
  // Shows that the credential was there at first; otherwise its absence from the second request
  // would prove nothing.
  EXPECT_NE(req[0].find("Authorization: Bearer secret"), std::string::npos);
  EXPECT_EQ(req[1].find("Authorization"), std::string::npos) << req[1];
  EXPECT_EQ(req[1].find("Cookie"), std::string::npos);
  EXPECT_NE(req[1].find("X-Keep: 1"), std::string::npos);
}

// The same 404 gives -404 when no callback is set. With one, the verb itself reports 0 and the
// delivery to the callback still has to come to its end.
TEST(DriverLifeCycle, CallbackMakesAnErrorStatusNotNegative) {
  Driver d;
  kt7test::Ref<ScriptedCallback> cb(new ScriptedCallback);
  cb->asynchronous = false;
  // The value passed is the object's pointer, so the length is the 8 bytes of a 64-bit pointer.
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
  d->Script(404, "", "gone");
  char* answer = nullptr;
  int len = 0, kept = 0;
  EXPECT_EQ(d->Get("http://h/x", 0, &answer, &len, &kept), 0);
  free(answer);
  EXPECT_TRUE(cb->WaitForEnd());
}

// HEAD turns the content length into a stat record: length 0 is reported as a directory, anything
// longer as a file of that size.
TEST(DriverLifeCycle, HeadReportsDirectoryOrFile) {
  Driver d;
  d->Script(200, "Content-Length: 0\r\n", "");
  struct stat64 st;
  EXPECT_EQ(d->Head("http://h/dir", 0, &st), 0);
  // 0x4180 is the directory bit 0x4000 plus 0x180, read and write for the owner (octal 600). The
  // file below has 0x8000, the regular file bit, with the same rights.
  EXPECT_EQ(st.st_mode, 0x4180u);
  EXPECT_TRUE(d->DirectRead());
  // Written out by hand because it names 1234 bytes and sends none, as the answer to a HEAD does.
  d->Script(ScriptedAnswer{"HTTP/1.1 200 X\r\nContent-Length: 1234\r\n\r\n"});
  EXPECT_EQ(d->Head("http://h/file", 0, &st), 0);
  EXPECT_EQ(st.st_mode, 0x8180u);
  EXPECT_EQ(st.st_size, 1234);
  EXPECT_EQ(d->Head(nullptr, 0, &st), E_INVALIDARG);
}

// The third argument chooses how the two numbers after it are read. Mode 2 takes the first and the
// last byte, so 10 and 99 give "10-99"; with a first byte of 0 it asks for the tail, so 0 and 100
// give "-100", the last hundred bytes. Mode 1 is refused.
TEST(DriverLifeCycle, GetSegmentModes) {
  Driver d;
  char* answer = nullptr;
  int len = 0, kept = 0;
  EXPECT_EQ(d->GetSegment("http://h/a", 0, 1, 0, 100, &answer, &len, &kept), E_INVALIDARG);
  d->Script(206, "", "x");
  EXPECT_EQ(d->GetSegment("http://h/a", 0, 2, 0, 100, &answer, &len, &kept), 0);
  free(answer);
  answer = nullptr;
  // back() is the newest request, as one driver serves several calls here.
  EXPECT_NE(d->Requests().back().find("Range: bytes=-100\r\n"), std::string::npos);
  d->Script(206, "", "x");
  EXPECT_EQ(d->GetSegment("http://h/a", 0, 2, 10, 99, &answer, &len, &kept), 0);
  free(answer);
  answer = nullptr;
  EXPECT_NE(d->Requests().back().find("Range: bytes=10-99\r\n"), std::string::npos);
}

TEST(DriverLifeCycle, PostOf200000BytesGoesOutInFourPieces) {
  Driver d;
  std::string body(200000, 'b');
  d->Script(200, "", "done");
  char* answer = nullptr;
  int len = 0, kept = 0;
  // Format 2 is what yields the text/plain Content-Type looked for below.
  EXPECT_EQ(d->Post("http://h/up", 0, body.data(), static_cast<LONGLONG>(body.size()), 2, &kept, &answer, &len), 0);
  free(answer);
  std::string req = d->Requests().at(0);
  EXPECT_NE(req.find("Content-Length: 200000\r\n"), std::string::npos);
  EXPECT_NE(req.find("Content-Type: text/plain\r\n"), std::string::npos);
  // The four bytes of the blank line end the header, so what follows is the body alone. Its size
  // shows that the pieces add up with nothing lost or sent twice.
  size_t head = req.find("\r\n\r\n") + 4;
  EXPECT_EQ(req.size() - head, 200000u);
}

// One piece holds at most 65515 bytes and becomes one chunk. Of 70000 bytes the first chunk takes
// 65515, which is ffeb in hex, and the second the remaining 4485, which is 1185. The zero chunk
// closes the body.
TEST(DriverLifeCycle, ChunkedPostFramesEachPiece) {
  Driver d;
  // Has to be in the header table before the verb runs, since the driver reads its way of sending
  // from there.
  ASSERT_EQ(d->AddRequestHeaders("Transfer-Encoding: chunked\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA), 0);
  std::string body(70000, 'c');
  d->Script(200, "", "ok");
  char* answer = nullptr;
  int len = 0, kept = 0;
  // The Transfer-Encoding line makes the body declared without length:
  // the verb streams it and the closing SendRawData ends it.
  int rc = d->Post("http://h/up", 0, body.data(), static_cast<LONGLONG>(body.size()), 2, &kept, &answer, &len);
  free(answer);
  EXPECT_EQ(rc, 0);
  std::string req = d->Requests().at(0);
  size_t head = req.find("\r\n\r\n") + 4;
  std::string framed = req.substr(head);
  EXPECT_EQ(framed,
            "ffeb\r\n" + std::string(65515, 'c') + "\r\n" + "1185\r\n" + std::string(4485, 'c') + "\r\n0\r\n\r\n");
}

TEST(DriverLifeCycle, UnreadBodiesDoNotBecomeTheNextHeader) {
  Driver d;
  // A 401 with a body that nobody reads, then the real answer.
  d->Script(401, "", "please log in");
  d->Script(200, "", "content");
  int rc = -1;
  EXPECT_EQ(Get(d.d, "http://h/a", &rc), "content");
  EXPECT_EQ(rc, 0);
  // One connection for both answers: had the 401 body been left in the stream, "please log in"
  // would have been read as the start of the next header.
  EXPECT_EQ(d->Connects(), 1);
  // A large unread redirect body closes the connection instead.
  Driver e;
  // Reading 100000 bytes away is not worth it to the driver, so it drops the connection and makes
  // a second one.
  e->Script(302, "Location: /b\r\n", std::string(100000, 'z'));
  e->Script(200, "", "fine");
  EXPECT_EQ(Get(e.d, "http://h/a", &rc), "fine");
  EXPECT_EQ(e->Connects(), 2);
}

// Header lines of an answer with the four byte body "body", and the result the GET must give.
struct LengthCase {
  const char* headers;
  int expected;
};

// A length that is no number, one too big for its type and two that disagree make the end of the
// body unknown, so the answer is refused. "4, 4" repeats one value and counts as 4.
TEST(DriverLifeCycle, BadContentLengthsAreRefused) {
  const LengthCase cases[] = {
      {"Content-Length: abc\r\n", static_cast<int>(0x80072F78u)},
      {"Content-Length: 99999999999999999999999\r\n", static_cast<int>(0x80072F78u)},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", static_cast<int>(0x80072F78u)},
      {"Content-Length: 4, 4\r\n", 0},
  };
  for (const auto& c : cases) {
    Driver d;
    ScriptedAnswer a;
    a.raw = std::string("HTTP/1.1 200 X\r\n") + c.headers + "\r\nbody";
    d->Script(a);
    int rc = 1;
    Get(d.d, "http://h/a", &rc);
    EXPECT_EQ(rc, c.expected) << c.headers;
    if (c.expected != 0) {
      // After a refused length nobody knows where the next answer would begin, so the connection
      // has to go.
      EXPECT_GE(d->Closes(), 1);
    }
  }
}

TEST(DriverLifeCycle, ChunkedWinsOverContentLength) {
  Driver d;
  ScriptedAnswer a;
  // The Content-Length of 3 contradicts the six bytes in the chunks. Taking it would cut the
  // chunked text in its first size line.
  a.raw = "HTTP/1.1 200 X\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody("abcdef", 4);
  d->Script(a);
  int rc = 1;
  EXPECT_EQ(Get(d.d, "http://h/a", &rc), "abcdef");
  EXPECT_EQ(rc, 0);
  // The connection is not trusted for a second answer.
  d->Script(200, "", "x");
  Get(d.d, "http://h/a", &rc);
  EXPECT_EQ(d->Connects(), 2);
}

// A body that ends early must not pass for a short one. With 999 of 1000 bytes the call gives -4
// and no data at all, even though nearly everything had arrived.
TEST(DriverLifeCycle, CutBodiesAreErrors) {
  Driver d;
  ScriptedAnswer a;
  a.raw = "HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\n" + std::string(999, 'x');
  d->Script(a);
  int rc = 0;
  EXPECT_EQ(Get(d.d, "http://h/a", &rc), "");
  EXPECT_EQ(rc, -4);
  Driver e;
  // Here the framing tells of the cut, not a length, and the check asks just for a negative
  // result.
  a.raw = "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody("abcdef", 4, false);
  e->Script(a);
  Get(e.d, "http://h/a", &rc);
  EXPECT_LT(rc, 0);
}

// Each decoy line contains the name or value of a real one. A loose search would follow
// Content-Location, wait for the 5 bytes of X-Content-Length or close the connection because of
// X-Note; the single connection at the end rules out the last two.
TEST(DriverLifeCycle, AnchoredHeaderSearch) {
  Driver d;
  d->Script(302,
            "Content-Location: http://wrong/\r\nX-Content-Length: 5\r\nX-Note: close\r\nLocation: /right\r\n"
            "Content-Length: 0\r\n",
            "");
  d->Script(200, "", "ok");
  int rc = 1;
  EXPECT_EQ(Get(d.d, "http://h/a", &rc), "ok");
  EXPECT_STREQ(d->GetLastRedirectUrl(), "http://h/right");
  EXPECT_EQ(d->Connects(), 1) << d->Closes();
}

// Blanks between a field's name and its colon are read as every header scan
// of the library reads them: the field still counts.
TEST(DriverLifeCycle, BlanksBeforeTheColonStillNameTheField) {
  Driver d;
  d->Script(302, "Location\t : /spaced\r\nContent-Length : 0\r\n", "");
  d->Script(200, "", "ok");
  int rc = 1;
  EXPECT_EQ(Get(d.d, "http://h/a", &rc), "ok");
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(d->GetLastRedirectUrl(), "http://h/spaced");
}

// The modifier decides what a second line of the same name does: join with a comma, join with a
// semicolon or replace the first. The tables are checked through the request that goes out.
TEST(DriverHeaders, TableCoalescesReplacesAndRefuses) {
  Driver d;
  EXPECT_EQ(d->NewAddHeaders(ZEPUnicodeString("X-A: a\r\nX-A: b\r\n"), HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA), 0);
  EXPECT_EQ(d->NewAddHeaders(ZEPUnicodeString("X-S: a\r\nX-S: b\r\n"), HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON), 0);
  EXPECT_EQ(d->NewAddHeaders(ZEPUnicodeString("X-R: a\r\nX-R: b\r\n"), HTTP_ADDREQ_FLAG_REPLACE), 0);
  // A modifier the table does not know is an error and not taken for a default.
  EXPECT_EQ(static_cast<uint32_t>(d->NewAddHeaders(ZEPUnicodeString("X: 1\r\n"), 0x20000000u)), 0x80072EE9u);
  // A bare LF or CR inside a value would start a header line of its own on the wire, so both forms
  // are refused.
  EXPECT_EQ(d->NewAddHeaders(ZEPUnicodeString("X-Bad: a\nInjected: 1\r\n"), HTTP_ADDREQ_FLAG_REPLACE), E_INVALIDARG);
  EXPECT_EQ(d->NewAddHeaders(ZEPUnicodeString("X-Bad: a\rInjected: 1"), HTTP_ADDREQ_FLAG_REPLACE), E_INVALIDARG);
  d->Script(200, "", "");
  int rc = 1;
  Get(d.d, "http://h/a", &rc);
  std::string req = d->Requests().at(0);
  EXPECT_NE(req.find("X-A: a, b\r\n"), std::string::npos);
  EXPECT_NE(req.find("X-S: a; b\r\n"), std::string::npos);
  EXPECT_NE(req.find("X-R: b\r\n"), std::string::npos);
  EXPECT_EQ(req.find("Injected"), std::string::npos);
}

// Narrow lines given to AddRequestHeaders (ASCII ones skip the trip through
// UTF-16) end up in the table exactly as the same lines given wide.
TEST(DriverHeaders, NarrowAndWideLinesGiveTheSameTable) {
  // Lines and modifier given to both ways in; no expected value is needed, because the wide driver
  // supplies it.
  struct Case {
    const char* lines;
    unsigned int modifier;
  };
  const Case cases[] = {
      {"X-A: a\r\nX-A: b\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA},
      {"X-S: a\r\nX-S: b", HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON},
      {" \tX-R \t:  a  \r\nX-R: b\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {"\r\nX-Lead: after an empty first line\r\n\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {"X-Empty:\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {"X-Name: caf\xc3\xa9 \xe2\x82\xac\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {"Host: other.example\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {"Host: a\r\nHost: b\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {"X-A: 1\r\n\r\nX-B: 2\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {"No colon here\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {": no name\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {"Bad Name: x\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {"X-Bad: a\nInjected: 1\r\n", HTTP_ADDREQ_FLAG_REPLACE},
      {"X: 1\r\n", 0x20000000u},
      {"", 0x20000000u},
  };
  for (const auto& c : cases) {
    // Two drivers, so that the lines of one way cannot show up in the table of the other.
    Driver narrow, wide;
    const int rn = narrow->AddRequestHeaders(c.lines, c.modifier);
    const int rw = wide->NewAddHeaders(ZEPUnicodeString(c.lines), c.modifier);
    EXPECT_EQ(rn, rw) << c.lines;
    narrow->Script(200, "", "");
    wide->Script(200, "", "");
    int rc = 1;
    Get(narrow.d, "http://h/a", &rc);
    Get(wide.d, "http://h/a", &rc);
    // The whole request is compared, so a difference in order, blanks or encoding shows too, also
    // for lines that were refused.
    EXPECT_EQ(narrow->Requests().at(0), wide->Requests().at(0)) << c.lines;
  }
}

struct DotCase {
  const char* url;
  const char* expected;
};

// Only a segment that is exactly "." or ".." counts: "x.." stays as it is. Surplus ".." stop at
// the root, so "/../../x" becomes "/x" and the host is never eaten. Dots after the question mark
// are data.
TEST(DriverOpen, DotSegmentsOnThePathOnly) {
  const DotCase cases[] = {
      {"http://h/a/b/../c", "http://h/a/c"},
      {"http://h/x../y", "http://h/x../y"},
      {"http://a.example/../b.example/x", "http://a.example/b.example/x"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/./b?q=../z", "http://h/a/b?q=../z"},
  };
  for (const auto& c : cases) {
    Driver d;
    // Nothing is sent: opening the request already stores the resolved URL, and
    // GetLastRedirectUrl() returns it though there was no redirect.
    ASSERT_EQ(d->OpenRequest("GET", c.url, 0, nullptr), 0) << c.url;
    EXPECT_STREQ(d->GetLastRedirectUrl(), c.expected) << c.url;
  }
}

struct RewriteCase {
  const char* url;
  const char* expected;
};

// The host is lowered and a port that is the scheme's default is dropped, but user name, password,
// path and query keep their case, and ":80/" inside a query stays. The path with "Sidl%20Request"
// is an exception, where the escaped blank becomes a plus sign.
TEST(DriverOpen, UrlRewritingTouchesTheAuthorityOnly) {
  const RewriteCase cases[] = {
      {"https://MiXeD.Example:443/P?Q", "https://mixed.example/P?Q"},
      {"http://Alice:PW@Host.Example/", "http://Alice:PW@host.example/"},
      {"http://h:80/a", "http://h/a"},
      {"http://h/a?x=:80/", "http://h/a?x=:80/"},
      {"http://h:8080/a", "http://h:8080/a"},
      {"http://h/Sidl%20Request", "http://h/Sidl+Request"},
  };
  for (const auto& c : cases) {
    Driver d;
    EXPECT_EQ(d->CallPreModification(c.url), 0);
    EXPECT_EQ(d->Url(), c.expected);
  }
  Driver d;
  // An empty URL and a scheme other than http or https are both refused.
  EXPECT_EQ(d->CallPreModification(""), E_FAIL);
  EXPECT_EQ(d->CallPreModification("ftp://x"), E_FAIL);
}

// One driver opening URLs one after the other: a URL found plain for the
// request before is taken as it is again, and any other is analysed as if
// it came first.
TEST(DriverOpen, EachUrlOfADriverIsAnalysedForItself) {
  // The order matters: the plain URL comes twice in a row, then after URLs with dots, capitals or
  // a default port, so a result kept from the step before would show up as a wrong answer.
  const DotCase steps[] = {
      {"http://h/a/b", "http://h/a/b"},   {"http://h/a/b", "http://h/a/b"},    {"http://h/a/../b", "http://h/b"},
      {"http://h/a/../b", "http://h/b"},  {"http://h/a/b", "http://h/a/b"},    {"http://h/a/./b", "http://h/a/b"},
      {"http://h/a/b/", "http://h/a/b/"}, {"http://h/a/b/..", "http://h/a/"},  {"http://h/a/b", "http://h/a/b"},
      {"http://H/a/b", "http://h/a/b"},   {"http://h:80/a/b", "http://h/a/b"}, {"http://h/a/b", "http://h/a/b"},
  };
  // One driver for the whole list, unlike the tests above, since what it remembers is the subject
  // here.
  Driver d;
  for (const auto& c : steps) {
    ASSERT_EQ(d->OpenRequest("GET", c.url, 0, nullptr), 0) << c.url;
    EXPECT_STREQ(d->GetLastRedirectUrl(), c.expected) << c.url;
  }
  // User information is analysed each time and never kept.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(d->OpenRequest("GET", "http://u:secret@h/a/b", 0, nullptr), 0);
    EXPECT_STREQ(d->GetLastRedirectUrl(), "http://u:secret@h/a/b");
    // KeptUrls() shows what the driver remembers between requests; a password must not outlive its
    // request there.
    EXPECT_EQ(d->KeptUrls().find("secret"), std::string::npos);
  }
}

TEST(DriverOpen, EachUrlOfADriverIsRewrittenForItself) {
  const RewriteCase steps[] = {
      {"http://h/a", "http://h/a"},
      {"http://h/a", "http://h/a"},
      {"http://H/a", "http://h/a"},
      {"http://H/a", "http://h/a"},
      {"http://h/a", "http://h/a"},
      {"http://h:80/a", "http://h/a"},
      {"https://h:443/a", "https://h/a"},
      {"https://h/a", "https://h/a"},
      {"https://h:443/a", "https://h/a"},
      {"http://h/Sidl%20Request", "http://h/Sidl+Request"},
      {"http://h/Sidl+Request", "http://h/Sidl+Request"},
      {"http://h/Sidl%20Request", "http://h/Sidl+Request"},
      {"http://h/a", "http://h/a"},
  };
  Driver d;
  for (const auto& c : steps) {
    EXPECT_EQ(d->CallPreModification(c.url), 0) << c.url;
    EXPECT_EQ(d->Url(), c.expected) << c.url;
  }
  // A refused URL must leave nothing behind that spoils the next one.
  EXPECT_EQ(d->CallPreModification(""), E_FAIL);
  EXPECT_EQ(d->CallPreModification("http://h/a"), 0);
  EXPECT_EQ(d->Url(), "http://h/a");
  // The host changes its case in the middle, so the password is checked both for a URL that needs
  // rewriting and for one that does not.
  for (const char* url : {"http://u:secret@h/a", "http://u:secret@H/a", "http://u:secret@h/a"}) {
    EXPECT_EQ(d->CallPreModification(url), 0) << url;
    EXPECT_EQ(d->Url(), "http://u:secret@h/a") << url;
    EXPECT_EQ(d->KeptUrls().find("secret"), std::string::npos) << url;
  }
}

struct AgentCase {
  const char* in;
  const char* out;  // null: no user agent
};

// Line ends and blanks at the end are cut off: "Agent/1.0 \r\n" gives "Agent/1.0". A text of one
// character is not taken as a user agent, and an empty text gives the driver's own.
TEST(DriverIdentity, UserAgentRules) {
  const AgentCase cases[] = {
      {"A\r\n", nullptr},  // only the first character would remain
      {"X", nullptr},
      {"Agent/1.0 \r\n", "Agent/1.0"},
  };
  for (const auto& c : cases) {
    Driver d;
    EXPECT_EQ(d->CallManageUserAgent(c.in), 0);
    if (c.out)
      EXPECT_STREQ(d->UserAgent(), c.out) << c.in;
    else
      EXPECT_EQ(d->UserAgent(), nullptr) << c.in;
  }
  // Without a text: the process's driver user agent.
  {
    Driver e;
    EXPECT_EQ(e->CallManageUserAgent(""), 0);
    ASSERT_NE(e->UserAgent(), nullptr);
    // rfind() with position 0 tries the start alone, so this asks whether the text begins so; what
    // follows the prefix may vary.
    EXPECT_EQ(std::string(e->UserAgent()).rfind("ZEPRA HTTP CLIENT v3.0-QV_", 0), 0u);
  }
  // No User-Agent line without a user agent.
  Driver d;
  d->CallManageUserAgent("X");
  d->Script(200, "", "");
  int rc;
  Get(d.d, "http://h/", &rc);
  EXPECT_EQ(d->Requests().at(0).find("User-Agent"), std::string::npos);
}

// The version pair is taken over as 2.0, but 2.2 becomes 1.1.
TEST(DriverIdentity, HttpVersion) {
  ScriptedDriver* a = new ScriptedDriver('D', nullptr, 2, 2);
  EXPECT_EQ(a->Major(), 1);
  EXPECT_EQ(a->Minor(), 1);
  a->Release();
  ScriptedDriver* b = new ScriptedDriver('D', nullptr, 2, 0);
  EXPECT_EQ(b->Major(), 2);
  EXPECT_EQ(b->Minor(), 0);
  b->Release();
}

TEST(DriverResponse, HeaderQueries) {
  Driver d;
  // Puts a header block straight into the driver, so the queries run without a request.
  d->SetResponseBlock(
      "HTTP/1.1 404 Not Found\r\nset-cookie: a=1\r\nset-cookie: b=2\r\ncontent-length: 12\r\n"
      "content-location: /x\r\n\r\n");
  char* text = nullptr;
  LONGLONG len = 0, index = 0;
  // The index is read and written: it names the occurrence wanted, counted from 0, and comes back
  // as the next one to ask for. Repeating the call therefore walks through the cookies until
  // 0x80072F76 says there are no more.
  ASSERT_EQ(d->GetResponseHeaders(&text, &len, &index, HTTP_QUERY_SET_COOKIE, nullptr), 0);
  EXPECT_STREQ(text, "a=1");
  EXPECT_EQ(index, 1);
  free(text);
  ASSERT_EQ(d->GetResponseHeaders(&text, &len, &index, HTTP_QUERY_SET_COOKIE, nullptr), 0);
  EXPECT_STREQ(text, "b=2");
  EXPECT_EQ(index, 2);
  free(text);
  EXPECT_EQ(static_cast<uint32_t>(d->GetResponseHeaders(&text, &len, &index, HTTP_QUERY_SET_COOKIE, nullptr)),
            0x80072F76u);
  // With the number flag the buffer holds a four byte integer and not digits, so len is 4 although
  // the text "12" has two characters.
  ASSERT_EQ(d->GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, nullptr),
            0);
  EXPECT_EQ(len, 4);
  int32_t v = 0;
  // Copied out because the buffer is plain bytes, not an int32_t object.
  memcpy(&v, text, 4);
  EXPECT_EQ(v, 12);
  free(text);
  EXPECT_EQ(d->BodyLengthState(), ZEPHTTP_BODYLEN_KNOWN);
  // The block has a content-location line, which must not answer a query for Location.
  EXPECT_EQ(static_cast<uint32_t>(d->GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_LOCATION, nullptr)),
            0x80072F76u);
  // The query for the status text succeeds but gives an empty text, although the status line reads
  // "Not Found".
  ASSERT_EQ(d->GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_STATUS_TEXT, nullptr), 0);
  EXPECT_EQ(len, 0);
  free(text);
  ASSERT_EQ(d->GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_STATUS_CODE, nullptr), 0);
  EXPECT_STREQ(text, "404");
  free(text);
  ASSERT_EQ(d->GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_CUSTOM, "content-location"), 0);
  EXPECT_STREQ(text, "/x");
  free(text);
  EXPECT_EQ(d->GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_CUSTOM, nullptr), E_INVALIDARG);
  EXPECT_EQ(static_cast<uint32_t>(d->GetResponseHeaders(&text, &len, nullptr, 77, nullptr)), 0x80072F78u);
}

// The status query takes the first word of the status line, which must
// begin "HTTP/1.", and at most three bytes of the word after it, blanks
// before either word skipped.
TEST(DriverResponse, StatusQueryReadsTheStatusLinesWords) {
  // A null text with result 0 means that only the result is checked.
  struct Case {
    const char* block;
    uint32_t result;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 0, "200"},
      {"HTTP/1.0 404 Not Found\r\nX: 1\r\n", 0, "404"},
      {"HTTP/1.1 \t 301 Moved\r\n", 0, "301"},
      {"HTTP/1.1 2001 Long\r\n", 0, "200"},
      {"HTTP/1.1 20\r\n", 0, "20"},
      {"\t HTTP/1.1 503 Busy\r\n", 0, nullptr},
      {"HTTP/1.1\r\n", 0x80072F78u, nullptr},
      {"HTTP/1.1   \r\n", 0x80072F78u, nullptr},
      {"HTTP/2 200\r\n", 0x80072F78u, nullptr},
      {"HTTP/1.1X 200\r\n", 0, "200"},
      {"  \r\n", 0x80072F78u, nullptr},
  };
  for (const Case& c : cases) {
    Driver d;
    d->SetResponseBlock(c.block);
    char* text = nullptr;
    LONGLONG len = 0;
    int rc = d->GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_STATUS_CODE, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(rc), c.result) << c.block;
    if (rc == 0 && c.text) {
      EXPECT_STREQ(text, c.text) << c.block;
      EXPECT_EQ(len, static_cast<LONGLONG>(strlen(c.text)));
    }
    free(text);
    // The buffer was just freed. If the next query fails without setting the pointer, the free()
    // below would otherwise free it a second time.
    text = nullptr;
    rc = d->GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(rc), c.result) << c.block;
    if (rc == 0 && c.text) {
      ASSERT_EQ(len, 4);
      int32_t v = 0;
      memcpy(&v, text, 4);
      // The number must agree with the digits of the text form, also where the word was cut:
      // "2001" gives 200 both ways.
      EXPECT_EQ(v, atoi(c.text)) << c.block;
    }
    free(text);
  }
}

// A header is found by its whole name at the start of a line, whatever the
// case, with blanks allowed before its colon; a longer name that begins
// with it, a line too short for it and a line without a colon are not it.
TEST(DriverResponse, CustomQueriesMatchWholeNamesOnly) {
  Driver d;
  d->SetResponseBlock(
      "HTTP/1.1 200 OK\r\nX-Ab-Long: 1\r\nx-ab \t: 2\r\nX: 3\nxa\r\nxab\r\nXAB: 5\r\nb-x-ab: 7\r\n"
      "X-AB:6\r\nx-ab: 8");
  // The index picks the occurrence. For x-ab the lines with 2, 6 and 8 count: 0 gives "2", 1 gives
  // "6", and 2 finds the last line, which lacks its line end and is therefore a bad answer
  // (0x80072F78). 3 is simply not found (0x80072F76).
  struct Case {
    const char* name;
    LONGLONG index;
    uint32_t result;
    const char* value;
  } cases[] = {
      {"x-ab", 0, 0, "2"},          {"X-AB: ", 1, 0, "6"},      {"x-ab", 2, 0x80072F78u, nullptr},
      {"x-ab", 3, 0x80072F76u, nullptr}, {"x", 0, 0, "3"},      {"xa", 0, 0x80072F76u, nullptr},
      {"xab", 0, 0, "5"},           {"x-ab-long", 0, 0, "1"},   {"b-x-ab", 0, 0, "7"},
      {"ab", 0, 0x80072F76u, nullptr},
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    LONGLONG len = 0, index = c.index;
    EXPECT_EQ(static_cast<uint32_t>(d->GetResponseHeaders(&text, &len, &index, HTTP_QUERY_CUSTOM, c.name)), c.result)
        << c.name << " #" << c.index;
    if (c.value) {
      EXPECT_STREQ(text, c.value) << c.name << " #" << c.index;
    }
    free(text);
  }
}

// Records are filled to 32768 bytes whatever the size of the reads: 100000 is three full ones,
// 98304 bytes, and a rest of 1696. The last one carries the end mark.
TEST(DriverResponse, DownloadRecordsOfAHundredThousandBytes) {
  Driver d;
  ScriptedAnswer a = MakeAnswer(200, "", std::string(100000, 'q'));
  // Small network pieces that do not divide 32768, so one record has to be put together from
  // several reads.
  a.piece = 5000;
  d->Script(a);
  int mode = 0;
  // Body mode 0 keeps the verb from reading the body, which is left for DownloadEx() below.
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  int rc = 1;
  Get(d.d, "http://h/big", &rc);
  ASSERT_EQ(rc, 0);
  std::vector<LONGLONG> sizes;
  int end = 0;
  // The limit of ten calls keeps a lost end mark from looping forever.
  for (int i = 0; i < 10 && !end; ++i) {
    LONGLONG size = 0;
    char* body = nullptr;
    ASSERT_GE(d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end), 0);
    free(body);
    sizes.push_back(size);
  }
  EXPECT_EQ(sizes, (std::vector<LONGLONG>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(end, 1);
}

// A streaming read after a verb that read its body whole (the body mode
// lasts one verb) finds the end: no bytes, no error, the connection kept.
// A streamed body that stops short of its length stays an error.
TEST(DriverResponse, StreamingReadAfterAWholeBodyFindsTheEnd) {
  // Both ways of marking the end of a body are covered, by length and by chunks.
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"length", "HTTP/1.1 200 X\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'q')},
      {"chunked", "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody(std::string(70000, 'q'), 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    ScriptedAnswer a;
    a.raw = c.raw;
    d->Script(a);
    // The second copy answers the later request for /b.
    d->Script(a);
    int rc = 1;
    EXPECT_EQ(Get(d.d, "http://h/a", &rc).size(), c.name[0] == 'l' ? 100000u : 70000u);
    ASSERT_EQ(rc, 0);
    // Asked twice, since the end has to stay the end and a second call must not wait for data.
    for (int call = 0; call < 2; ++call) {
      // Starts at 7, so the 0 below must have been written by the call.
      LONGLONG size = 7;
      char* body = nullptr;
      int end = 0;
      EXPECT_EQ(d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end), 0);
      EXPECT_EQ(size, 0);
      EXPECT_EQ(body, nullptr);
      EXPECT_EQ(end, 1);
      free(body);
    }
    EXPECT_EQ(d->Closes(), 0);
    Get(d.d, "http://h/b", &rc);
    EXPECT_EQ(rc, 0);
    // One connection for both verbs: finding the end must not be mistaken for a half-read body.
    EXPECT_EQ(d->Connects(), 1);
  }
  Driver d;
  ScriptedAnswer cut;
  cut.raw = "HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\n" + std::string(999, 'x');
  d->Script(cut);
  int mode = 0;
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4), 0);
  int rc = 1;
  Get(d.d, "http://h/cut", &rc);
  ASSERT_EQ(rc, 0);
  int end = 0, last = 0;
  LONGLONG total = 0;
  for (int i = 0; i < 5 && !end; ++i) {
    LONGLONG size = 0;
    char* body = nullptr;
    last = d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end);
    free(body);
    // Added before the error check, so the 999 bytes count even if the call that fails also brings
    // data.
    total += size;
    if (last < 0) break;
  }
  EXPECT_EQ(total, 999);
  EXPECT_EQ(last, -4);
}

// Bytes that arrived before the failure are still delivered: 40000 are one full record of 32768
// and a second of 7232. The error comes with the call after them, so a reader must not stop
// looking at the result once data has come.
TEST(DriverResponse, FailureAfter40000BytesGivesDataThenError) {
  Driver d;
  ScriptedAnswer a = MakeAnswer(200, "", std::string(100000, 'q'));
  a.failAfter = 40000;
  d->Script(a);
  int mode = 0;
  d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4);
  int rc = 1;
  Get(d.d, "http://h/big", &rc);
  std::vector<LONGLONG> sizes;
  int end = 0, last = 0;
  for (int i = 0; i < 5 && !end; ++i) {
    LONGLONG size = 0;
    char* body = nullptr;
    last = d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end);
    free(body);
    if (last < 0) break;
    sizes.push_back(size);
  }
  EXPECT_EQ(sizes, (std::vector<LONGLONG>{32768, 7232}));
  EXPECT_LT(last, 0);
}

TEST(DriverResponse, StoppedWorkerReadsAsAbort) {
  Driver d;
  ScriptedAnswer a = MakeAnswer(200, "", std::string(10, 'q'));
  a.failAfter = 0;
  // Makes the read block at the point set by failAfter, here before the first body byte, where it
  // would otherwise fail.
  a.stall = true;
  d->Script(a);
  int mode = 0;
  d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4);
  int rc = 1;
  Get(d.d, "http://h/stall", &rc);
  ASSERT_EQ(rc, 0);
  d->Cancel();           // the worker is told to stop
  d->CloseConnection();  // and its read is woken
  LONGLONG size = 0;
  char* body = nullptr;
  int end = 0;
  // An error is wanted and not a quiet end, so a caller can tell an aborted body from a complete
  // one.
  EXPECT_LT(d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end), 0);
  free(body);
}

// The 40000 bytes reach the callback as 32768 and 7232, with the running total in each record, and
// a record of length 0 marks the end.
TEST(DriverCallback, AsynchronousGetDeliversRecords) {
  Driver d;
  kt7test::Ref<ScriptedCallback> cb(new ScriptedCallback);
  ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8), 0);
  d->Script(200, "", std::string(40000, 'r'));
  char* answer = nullptr;
  int len = 0, kept = 0;
  EXPECT_EQ(d->Get("http://h/async", 0, &answer, &len, &kept), 0);
  ASSERT_TRUE(cb->WaitForEnd());
  // The end record arrives while the worker may still be finishing. Without this wait IsBusy()
  // could still be true below.
  d->WaitForRelease();
  auto recs = cb->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].length, 32768u);
  EXPECT_EQ(recs[1].length, 7232u);
  EXPECT_EQ(recs[1].total, 40000u);
  EXPECT_EQ(recs[2].length, 0u);
  EXPECT_FALSE(d->IsBusy());
}

TEST(DriverCallback, HeadDeliversTheContentLength) {
  Driver d;
  kt7test::Ref<ScriptedCallback> cb(new ScriptedCallback);
  d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8);
  d->Script(ScriptedAnswer{"HTTP/1.1 200 X\r\nContent-Length: 777\r\n\r\n"});
  struct stat64 st;
  // With a callback the length goes to the record, and the stat pointer must not be used: a write
  // to address 1 would crash the test.
  EXPECT_EQ(d->Head("http://h/f", 0, reinterpret_cast<struct stat64*>(1)), 0);
  ASSERT_TRUE(cb->WaitForEnd());
  auto recs = cb->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].contentLength, 777u);
  (void)st;
  d->WaitForRelease();
}

// The callback object supplies the body piece by piece, and each piece becomes a chunk of its own:
// "abc" with size 3, "defg" with size 4, then the closing zero chunk.
TEST(DriverCallback, ChunkedUploadFromTheCallbackObject) {
  Driver d;
  kt7test::Ref<ScriptedCallback> cb(new ScriptedCallback);
  cb->asynchronous = false;
  cb->chunked = true;
  cb->pieces = {"abc", "defg"};
  d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8);
  ASSERT_EQ(d->OpenRequest("POST", "http://h/up", 0, nullptr), 0);
  d->Script(200, "", "ok");
  EXPECT_GE(d->SendRequestAsync(0), 0);
  std::string req = d->Requests().at(0);
  std::string framed = req.substr(req.find("\r\n\r\n") + 4);
  EXPECT_EQ(framed, "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  cb->WaitForEnd();
  // Locals are destroyed in reverse order, so cb goes before d. Letting the client go here ends
  // the driver's work while cb is still held.
  d->ReleaseFromClient();
}

// A request body sent in pieces of four bytes. The driver asks for the size, then calls Stream()
// until the state is no longer 0, and calls Rewind() before it sends the same body again.
class TestStreamer : public ZEPSysHttpStreamer {
 public:
  std::string body;
  size_t pos = 0;
  int rewinds = 0;
  // When set, the second piece fails: the first call has moved pos on by then.
  bool abortAt1 = false;
  // Names the full length and no chunking, so the request can carry a Content-Length.
  int GetSize(LONGLONG* total, int* chunked) override {
    *total = static_cast<LONGLONG>(body.size());
    *chunked = 0;
    return 0;
  }
  // Sends the next piece and reports its size and the state: 0 for more to come, 1 for the end, 2
  // for an abort. Ten bytes go as 4, 4 and 2, with states 0, 0 and 1.
  int Stream(LONGLONG* sent, int* state) override {
    if (abortAt1 && pos > 0) {
      *state = 2;
      return E_FAIL;
    }
    // Held to what is left, so the last piece does not read past the end of the body.
    size_t n = std::min<size_t>(4, body.size() - pos);
    int r = Send(body.data() + pos, static_cast<LONGLONG>(n));
    pos += n;
    *sent = static_cast<LONGLONG>(n);
    *state = pos >= body.size() ? 1 : 0;
    return r;
  }
  // Counts its calls so a test can tell one resend from several.
  int Rewind() override {
    pos = 0;
    ++rewinds;
    return 0;
  }
};

// A 307 keeps the verb and the body. After the first pass the streamer stands at its end, so
// without the rewind the second request would promise ten bytes and send none.
TEST(DriverStreamer, RedirectResendsTheRewoundBody) {
  Driver d;
  TestStreamer s;
  s.body = "0123456789";
  d->Script(307, "Location: /b\r\n", "");
  d->Script(200, "", "ok");
  char* answer = nullptr;
  int len = 0, kept = 0;
  EXPECT_EQ(d->Post("http://h/a", 0, 2, &s, &kept, &answer, &len), 0);
  EXPECT_EQ(std::string(answer ? answer : ""), "ok");
  free(answer);
  auto req = d->Requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[1].substr(0, 7), "POST /b");
  EXPECT_EQ(req[1].substr(req[1].size() - 10), "0123456789");
  EXPECT_EQ(s.rewinds, 1);
}

// Four of the ten promised bytes are out when the streamer fails. The server would still wait for
// the rest, so the connection is closed and not used again.
TEST(DriverStreamer, StreamErrorAborts) {
  Driver d;
  TestStreamer s;
  s.body = "0123456789";
  s.abortAt1 = true;
  d->Script(200, "", "ok");
  char* answer = nullptr;
  int len = 0, kept = 0;
  EXPECT_LT(d->Post("http://h/a", 0, 2, &s, &kept, &answer, &len), 0);
  EXPECT_EQ(d->AnswersLeft(), 1);  // never closed as a complete request
  EXPECT_GE(d->Closes(), 1);
}

TEST(DriverResend, DecisionTable) {
  // The error goes in by reference and may be changed: answer is the return value, stored what the
  // variable holds afterwards.
  struct Case {
    int scheme;
    int error;
    int answer;  // 0 resend
    uint32_t stored;
  };
  // A final error is turned into a 0x8007 code with the WinInet number in its low half: 12029 is
  // 0x2EFD, so 0x80072EFD. 12032 asks for a resend and stays as it is; no error gives 1, which
  // means no resend.
  const Case cases[] = {
      {INTERNET_SCHEME_HTTP, 0, 1, 0},
      {INTERNET_SCHEME_HTTP, 12032, 0, 12032},
      {INTERNET_SCHEME_HTTP, 12029, static_cast<int>(0x80072EFDu), 0x80072EFDu},
      {INTERNET_SCHEME_HTTP, 12166, static_cast<int>(0x80072F86u), 0x80072F86u},  // base dialog: the error
      {INTERNET_SCHEME_HTTPS, 12045, static_cast<int>(0x80072F0Du), 0x80072F0Du},
  };
  for (const auto& c : cases) {
    Driver d;
    d->SetScheme(c.scheme);
    // A copy, since the call writes to its argument and the table is const.
    int e = c.error;
    EXPECT_EQ(d->IsResendRequest(e), c.answer) << c.error;
    if (c.error) {
      EXPECT_EQ(static_cast<uint32_t>(e), c.stored) << c.error;
    }
  }
  // A dialog that says "go on" does not retry a certificate error.
  Driver d;
  d->SetScheme(INTERNET_SCHEME_HTTPS);
  d->dialogAnswer = 0;
  int e = 12045;
  EXPECT_NE(d->IsResendRequest(e), 0);
  EXPECT_EQ(d->Dialogs(), 1);
}

TEST(DriverResend, SendRetriesAreBounded) {
  Driver d;
  d->dialogAnswer = 0;
  d->SetScheme(INTERNET_SCHEME_HTTPS);
  ASSERT_EQ(d->OpenRequest("GET", "https://h/a", 0, nullptr), 0);
  d->failWriteAt = 1;  // the head write of every pass fails with 12030
  // What counts is that the call returns at all: with a dialog that agrees to go on, retries
  // without a limit would hang here.
  EXPECT_LT(d->SendRequest(nullptr, 0, 0), 0);
  d->ReleaseFromClient();
}

// A set needs the exact size of the option, a known option and a value; a timeout given as 8 bytes
// is refused and not shortened.
TEST(DriverOptions, SetAndGet) {
  Driver d;
  DWORD v = 1234;
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_CONNECT_TIMEOUT, &v, 4), 0);
  EXPECT_EQ(d->ConnectTimeout(), 1234u);
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_CONNECT_TIMEOUT, &v, 8), E_INVALIDARG);
  EXPECT_EQ(d->SetOptions(12345, &v, 4), E_INVALIDARG);
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_CONNECT_TIMEOUT, nullptr, 4), E_INVALIDARG);
  char user[4] = {'b', 'o', 'b', '!'};  // not terminated inside its length
  // Three bytes are given, so the "!" must stay out and the driver has to add the end of the
  // string itself.
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_USERNAME, user, 3), 0);
  EXPECT_STREQ(d->UserName(), "bob");
  LONGLONG len = 0;
  // Without a buffer the call reports the size needed, which the next call then uses.
  EXPECT_EQ(d->GetOptions(ZEPHTTP_OPTION_CONNECT_TIMEOUT, nullptr, &len), 0);
  EXPECT_EQ(len, 4);
  DWORD out = 0;
  EXPECT_EQ(d->GetOptions(ZEPHTTP_OPTION_CONNECT_TIMEOUT, &out, &len), 0);
  EXPECT_EQ(out, 1234u);
  uint64_t id = 0x1234567800000042ull;
  EXPECT_EQ(d->SetOptions(ZEPHTTP_OPTION_REQUEST_ID, &id, 8), 0);
  // Of the 64-bit request id the lower half goes to the static driver id: 0x1234567800000042
  // leaves 0x42.
  EXPECT_EQ(ZEPHttpDriver::_DriverID.load(), 0x42u);
  d->SetLastRedirectUrl("http://r/");
  ZEPUnicodeString last;
  // Set anew, because len still holds the 4 of the timeout query.
  len = 8;
  EXPECT_EQ(d->GetOptions(ZEPHTTP_OPTION_LAST_REDIRECT_URL, &last, &len), 0);
  EXPECT_TRUE(last == "http://r/");
}

// The three values are for connecting, sending and receiving, in that order. A driver takes them
// when it is made, so d has to come after the call.
TEST(DriverIdentity, TimeOutOverrides) {
  QVNSysTO(1000, 2000, 3000);
  Driver d;
  EXPECT_EQ(d->ConnectTimeout(), 1000u);
  EXPECT_EQ(d->SendTimeout(), 2000u);
  EXPECT_EQ(d->ReceiveTimeout(), 3000u);
  // Zeros take the overrides away, and a new driver is back at its default of 9500; later tests in
  // the process need this too.
  QVNSysTO(0, 0, 0);
  Driver e;
  EXPECT_EQ(e->ConnectTimeout(), 9500u);
}

// Secrets come from four sides here: the URL's password, its ticket parameter, a response cookie
// and the body. None may appear in a message, whichever part of the driver wrote it.
TEST(DriverTrace, SecretsStayOutOfTheTrace) {
  Driver d;
  d->Script(200, "Set-Cookie: session=TOPSECRET\r\nContent-Type: text/plain\r\n", "body-SECRET");
  QVNSysTraceCapture cap(nullptr);
  int rc;
  Get(d.d, "http://alice:PASSWORD@h/a?ticket=TICKETVALUE&x=1", &rc);
  EXPECT_EQ(rc, 0);
  for (const auto& m : cap.Messages()) {
    EXPECT_EQ(m.find("PASSWORD"), std::string::npos) << m;
    EXPECT_EQ(m.find("TICKETVALUE"), std::string::npos) << m;
    EXPECT_EQ(m.find("TOPSECRET"), std::string::npos) << m;
    EXPECT_EQ(m.find("body-SECRET"), std::string::npos) << m;
  }
  // Just the values are masked: user name, host and the harmless x=1 stay readable.
  EXPECT_TRUE(HasLine(cap, "url=<http://alice:***@h/a?ticket=***&x=1>"));
  // Of the body the trace tells the length, 11 for "body-SECRET", and not the text.
  EXPECT_TRUE(HasLine(cap, "\tZEPHttpDriver::Trace (RECEIVE: 11)"));
}

TEST(DriverTrace, SecretFieldsWithBlanksBeforeTheColonAreMaskedToo) {
  // A field name followed by blanks still names the field when the answer
  // is read, so the trace must mask it the same way.
  Driver d;
  d->Script(200, "Set-Cookie\t : session=TOPSECRET\r\nAuthorization : Basic QWxhZGRpbg==\r\n", "ok");
  QVNSysTraceCapture cap(nullptr);
  int rc;
  Get(d.d, "http://h/a", &rc);
  EXPECT_EQ(rc, 0);
  for (const auto& m : cap.Messages()) {
    EXPECT_EQ(m.find("TOPSECRET"), std::string::npos) << m;
    // Sought without the padding at its end, so a value that was merely cut short is found as
    // well.
    EXPECT_EQ(m.find("QWxhZGRpbg"), std::string::npos) << m;
  }
}

TEST(DriverTrace, ComputeTraceEscapesBytes) {
  Driver d;
  QVNSysTraceCapture cap("HTTP");
  // The literal has three bytes, as the hex escape ends before the z. The middle one cannot be
  // printed and shows as [01].
  d->ComputeTrace("a\x01z", 0, 3);
  EXPECT_TRUE(HasLine(cap, "\tZEPHttpDriver::ComputeTrace (a[01]z)"));
  d->Cancel();
  EXPECT_TRUE(HasLine(cap, "\tZEPHttpDriver::Cancel"));
}

// The password from the environment answers a 407 from the proxy but not a 401 from a server,
// which would otherwise learn it. The scheme's name is compared without regard to case; Digest
// gives -1, and a missing scheme is an invalid argument.
TEST(DriverCredentials, ProcessPasswordOnlyForTheProxy) {
  setenv("Passwd", "pw", 1);
  Driver d;
  char* cred = nullptr;
  EXPECT_EQ(d->GetCredentials("http://h/", 401, "Basic", "r", &cred), E_FAIL);
  EXPECT_EQ(cred, nullptr);
  EXPECT_EQ(d->GetCredentials("http://h/", 407, "bAsIc", "r", &cred), 0);
  ASSERT_NE(cred, nullptr);
  free(cred);
  EXPECT_EQ(d->GetCredentials("http://h/", 407, "Digest", "r", &cred), -1);
  EXPECT_EQ(d->GetCredentials("http://h/", 407, nullptr, "r", &cred), E_INVALIDARG);
}

// No answer is scripted: these calls must be refused before anything is sent.
TEST(DriverOffline, NullUrlIsRefused) {
  Driver d;
  int rc = 0;
  Get(d.d, nullptr, &rc);
  EXPECT_EQ(rc, E_INVALIDARG);
  EXPECT_EQ(d->Options(nullptr, 0), E_INVALIDARG);
  char* answer = nullptr;
  int len = 0, kept = 0;
  // A body of one byte contradicts the format that says there is none.
  EXPECT_EQ(d->Post("http://h/", 0, "x", 1, ZEPHTTP_FORMAT_NO_BODY, &kept, &answer, &len), E_INVALIDARG);
}

}  // namespace

namespace {

// The cookie of the first answer has to go out with both later requests, the one from the caller
// and the one after the redirect.
TEST(DriverCookies, AnswersFeedTheStoreAndResendsSendCookiesOnce) {
  Driver d;
  d->Script(200, "Set-Cookie: a=1; Path=/\r\n", "first");
  int rc = 1;
  EXPECT_EQ(Get(d.d, "http://cookie.example/x", &rc), "first");
  EXPECT_EQ(rc, 0);
  d->Script(302, "Location: /y\r\n", "");
  d->Script(200, "", "second");
  EXPECT_EQ(Get(d.d, "http://cookie.example/x", &rc), "second");
  auto req = d->Requests();
  ASSERT_EQ(req.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    // Matched as a whole line, so a resend that added the cookie to the old value, giving "a=1;
    // a=1", would fail.
    EXPECT_NE(req[i].find("\r\nCookie: a=1\r\n"), std::string::npos) << req[i];
  }
}

// The cookie names a domain that is not the host's, so the store turns it down; the answer itself
// is still good.
TEST(DriverCookies, ARefusedCookieIsNoFailure) {
  Driver d;
  d->Script(200, "Set-Cookie: b=2; Domain=elsewhere.example\r\n", "body");
  int rc = 1;
  EXPECT_EQ(Get(d.d, "http://refuse.example/x", &rc), "body");
  EXPECT_EQ(rc, 0);
}

}  // namespace

#include "KT7Wait.h"
#include "ZEPHttpEnvironment.h"

namespace {

TEST(DriverOffline, ExitModeRefusesRequests) {
  // Takes no driver: the mode is set before d exists and applies to it all the same.
  ZEPHttpSetExitMode();
  Driver d;
  QVNSysTraceCapture cap("HTTP");
  int rc = 0;
  Get(d.d, "http://h/a", &rc);
  EXPECT_EQ(rc, E_INVALIDARG);
  EXPECT_TRUE(HasLine(cap, "\tZEPHttpDriver::IsOffline NO HTTP IN EXIT"));
  EXPECT_TRUE(d->Requests().empty());
}

TEST(DriverWorkers, ReleaseStopsAStalledCallbackDelivery) {
  Driver d;
  kt7test::Ref<ScriptedCallback> cb(new ScriptedCallback);
  d->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, cb, 8);
  ScriptedAnswer a = MakeAnswer(200, "", std::string(50000, 's'));
  a.failAfter = 10000;
  a.stall = true;
  d->Script(a);
  char* answer = nullptr;
  int len = 0, kept = 0;
  ASSERT_EQ(d->Get("http://h/stall", 0, &answer, &len, &kept), 0);
  // The release has to meet a worker that is already blocked; called earlier, it could end before
  // the case under test arises.
  kt7test::WaitUntil([&] { return d->Stalled(); }, "the worker blocks on the stalled read");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d->ReleaseFromClient(), 0);
  // The stalled read only ends when its connection closes: a release that
  // does not close it never returns.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(d->IsBusy());
}

// The worker is stuck after 5000 of 50000 bytes when the next verb starts. On the same connection,
// the rest of the first body would be taken for the second header.
TEST(DriverWorkers, NextRequestWhileTheWorkerStillReadsReconnects) {
  Driver d;
  int mode = 0;
  ScriptedAnswer a = MakeAnswer(200, "", std::string(50000, 'p'));
  a.failAfter = 5000;
  a.stall = true;
  d->Script(a);
  d->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4);
  int rc = 1;
  Get(d.d, "http://h/one", &rc);
  ASSERT_EQ(rc, 0);
  d->Script(200, "", "two");
  // The body mode lasts for one verb, so this GET reads its body whole again.
  EXPECT_EQ(Get(d.d, "http://h/two", &rc), "two");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(d->Connects(), 2);  // the half-read connection was not reused
}

}  // namespace

namespace {

TEST(DriverWorkers, ReleasingAnUnstartedWorkerPushesAStoppedRecord) {
  Driver d;
  ASSERT_EQ(d->OpenRequest("GET", "http://h/a", 0, nullptr), 0);
  // Taken before the release; the driver keeps its queue until d is destroyed, so the pointer can
  // be used afterwards.
  QVNBwkDataQueue* q = d->Queue();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(d->StartThreads(false, 0), 0);
  d->ReleaseFromClient();  // waits for the worker
  void* item = nullptr;
  // A reader waiting on the queue needs this record to wake up, as no data will come.
  ASSERT_EQ(q->PopLast(&item, 1000), 0);
  auto* rec = static_cast<ZEPHttpDownloadChunkRecord*>(item);
  EXPECT_EQ(rec->result, ZEPHTTP_RECORD_STOPPED);
  EXPECT_EQ(rec->data, nullptr);
  // The record belongs to whoever took it from the queue.
  ZEPHttpFreeChunkRecord(rec);
}

}  // namespace

namespace {

// An answer without body must not reach the download worker: the next
// request follows at once on the same connection, and a worker that has not
// yet run must not make the connection look half read.
TEST(DriverWorkers, AnswersWithoutBodyKeepTheConnectionForTheNextRequest) {
  struct Case {
    const char* raw;
    const char* what;
  };
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", "204"},
      {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", "304"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "zero length"},
      {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "201 zero length"},
  };
  for (const Case& c : cases) {
    Driver d;
    // Whether the worker has run yet is a matter of timing, so the pair of requests is repeated to
    // give a late worker many chances.
    const int rounds = 60;
    for (int i = 0; i < rounds; ++i) {
      ScriptedAnswer a;
      a.raw = c.raw;
      // Answers are used in the order they were scripted, so an empty one and a "next" have to
      // alternate.
      d->Script(a);
      d->Script(200, "", "next");
    }
    for (int i = 0; i < rounds; ++i) {
      int rc = -1;
      EXPECT_EQ(Get(d.d, "http://h/empty", &rc), "") << c.what;
      EXPECT_EQ(rc, 0) << c.what;
      // Straight on, the way a caller does once it has its status.
      ASSERT_EQ(d->OpenRequest("GET", "http://h/next", 0, nullptr), 0) << c.what;
      ASSERT_EQ(d->SendRequest(nullptr, 0, 0), 0) << c.what;
      LONGLONG size = 0;
      char* body = nullptr;
      ASSERT_EQ(d->GetBody(0, &size, &body), 0) << c.what;
      EXPECT_EQ(std::string(body ? body : "", static_cast<size_t>(size)), "next") << c.what;
      free(body);
    }
    // 120 requests over one connection: a single false "half read" would have made a second.
    EXPECT_EQ(d->Connects(), 1) << c.what;
    EXPECT_EQ(d->AnswersLeft(), 0) << c.what;
  }
}

}  // namespace

namespace {

// Whoever listens to the trace still sees the network state the offline
// check found; the answer stays false without the "offline" argument.
TEST(DriverOffline, ListenedCheckStillReportsTheNetworkState) {
  Driver d;
  QVNSysTraceCapture cap("HTTP");
  EXPECT_FALSE(d->IsOffline());
  // Which of the two lines appears depends on the network of the machine that runs the test, so
  // either will do.
  EXPECT_TRUE(HasLine(cap, "\tZEPHttpDriver::IsOffline WorkOffline=<false>") ||
              HasLine(cap, "\tZEPHttpDriver::IsOffline NO HTTP WITH NO NETWORK"));
}

}  // namespace
