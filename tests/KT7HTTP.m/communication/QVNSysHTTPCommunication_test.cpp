// The communication object in plain mode against the scripted web-service
// peer and nginx: every client kind through one table of cases, options,
// streaming, the answer checks and error pairs, the last error across
// objects and threads, the asynchronous adapter, the dump and its masking,
// credentials across redirects, the default headers.
#include "QVNSysHTTPCommunication.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "KT7CommTestSupport.h"
#include "KT7Nginx.h"
#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "QVNSysAsyncObject.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "ZEPHttpDriver.h"
#include "ZEPSysCookie.h"
#include "ZEPThreadHttpDownload.h"

using kt7comm_test::CommRef;
using kt7comm_test::Exchange;
using kt7comm_test::Header;
using kt7comm_test::Pattern;
using kt7comm_test::ReadAll;

namespace {

// SetUp starts a fresh server for each test. ASSERT_TRUE there is fatal, so when the server does
// not start gtest skips the test body and prints the server's log. Url reads the port of that
// server, so it is of use only after SetUp has run.
class Peer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Start(kt7comm_test::PeerScript())) << peer_.log(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + path; }
  kt7test::PyServer peer_;
};

// The parameter is the client kind handed to the constructor of QVNSysHTTPCommunication. Each
// TEST_P below runs once per value listed in INSTANTIATE_TEST_SUITE_P, each time with a server of
// its own.
class Kinds : public Peer, public ::testing::WithParamInterface<int> {};

// One row of the exchange table. bodySize is the length of the whole body and piece the size
// passed to Exchange for its writes, so 5000 and 1000 stand for a body sent in five writes.
struct PlainCase {
  const char* name;
  const char* method;
  const char* path;
  size_t bodySize;
  size_t piece;
  const char* framing;  // what the peer saw, "" when not asked
};

// The framing turns on the body's total size and not on the number of writes. 64999 bytes go out
// with a length and 65000 are already chunked, while the put of 5000 bytes in writes of 1000 still
// has a length. When the send buffer size changes, the two rows around 65000 must move with it.
const PlainCase kPlainCases[] = {
    {"small post", "POST", "/echo", 100, 100, "length"},
    {"empty post", "POST", "/echo", 0, 1, "length"},
    {"post filling the send buffer exactly", "POST", "/echo", 65000, 65000, "chunked"},
    {"post one byte short of the buffer", "POST", "/echo", 64999, 64999, "length"},
    {"streamed post", "POST", "/echo", 300000, 7000, "chunked"},
    {"streamed post in one write", "POST", "/echo", 1000000, 1000000, "chunked"},
    // Writes larger than the send buffer that start on a buffered remainder:
    // pieces through the buffer and pieces straight from the caller's data
    // take turns.
    {"streamed post in writes larger than the buffer", "POST", "/echo", 450001, 100000, "chunked"},
    {"streamed post in writes of twice the buffer", "POST", "/echo", 260000, 130000, "chunked"},
    {"put", "PUT", "/echo", 5000, 1000, "length"},
    {"patch", "PATCH", "/echo", 70000, 70000, "chunked"},
};

TEST_P(Kinds, PlainExchangesAgree) {
  for (const PlainCase& c : kPlainCases) {
    SCOPED_TRACE(c.name);
    CommRef comm(new QVNSysHTTPCommunication(GetParam()));
    std::string body = Pattern(c.bodySize, static_cast<unsigned>(c.bodySize));
    std::string answer;
    ASSERT_EQ(Exchange(comm.get(), Url(c.path), c.method, body, &answer, c.piece), 0);
    EXPECT_EQ(answer.size(), body.size());
    // The bodies are compared inside EXPECT_TRUE so that a mismatch does not print two strings of
    // up to a million bytes. The size check before it gives the useful number.
    EXPECT_TRUE(answer == body);
    EXPECT_EQ(Header(comm.get(), "X-Seen-Method"), c.method);
    EXPECT_EQ(Header(comm.get(), "X-Seen-Framing"), c.framing);
    EXPECT_EQ(Header(comm.get(), "X-Seen-Content-Type"), "application/octetstream");
    // After the end every read says so again and asks nothing more.
    char* piece = nullptr;
    LONGLONG n = 0;
    // A return of 1 marks the end of the answer, as against 0 for a call that succeeded with data
    // still to come. Callers that test only for a negative code would loop here.
    EXPECT_EQ(comm->Read(&piece, &n), 1);
    EXPECT_EQ(n, 0);
  }
}

// For these verbs the peer answers with the method and the request target, for example "GET
// /echo?x=1". One comparison thus proves both the verb and that the query string arrived
// unchanged.
TEST_P(Kinds, BodylessVerbs) {
  for (const char* method : {"GET", "DELETE", "OPTIONS", "LINK"}) {
    SCOPED_TRACE(method);
    CommRef comm(new QVNSysHTTPCommunication(GetParam()));
    std::string answer;
    ASSERT_EQ(Exchange(comm.get(), Url("/echo?x=1"), method, "", &answer), 0);
    EXPECT_EQ(answer, std::string(method) + " /echo?x=1");
  }
  // An answer to HEAD carries no body, so the text comparison used above could not prove which
  // verb was sent. The X-Seen-Method header does it instead.
  CommRef head(new QVNSysHTTPCommunication(GetParam()));
  std::string answer;
  ASSERT_EQ(Exchange(head.get(), Url("/echo"), "HEAD", "", &answer), 0);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(Header(head.get(), "X-Seen-Method"), "HEAD");
}

// Three rounds on one object, with the caller's Content-Type only in the middle one. Round 0 shows
// the default, round 1 the caller's value in its place, and round 2 that the header does not
// survive into the next request.
TEST_P(Kinds, CallerContentTypeAndObjectReuse) {
  CommRef comm(new QVNSysHTTPCommunication(GetParam()));
  for (int round = 0; round < 3; ++round) {
    comm->SetUrl(Url("/echo").c_str());
    comm->SetMethod("POST");
    ASSERT_EQ(comm->BeginRequest(), 0);
    // Headers are added between BeginRequest and the first Write, so they belong to the request
    // just begun.
    if (round == 1) {
      ASSERT_EQ(comm->AddRequestHeaders("Content-Type: text/x-kt7\r\n", 0x80000000u), 0);
    }
    std::string body = "round " + std::to_string(round);
    ASSERT_EQ(comm->Write(body.data(), static_cast<DWORD>(body.size())), 0);
    ASSERT_EQ(comm->EndRequest(), 0);
    HRESULT last = 0;
    EXPECT_EQ(ReadAll(comm.get(), &last), body);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(Header(comm.get(), "X-Seen-Content-Type"), round == 1 ? "text/x-kt7" : "application/octetstream");
  }
}

// One object sent to one URL after another: each request goes where the
// object's URL stands at that request, whether its body goes out whole, is
// streamed, or there is none.
TEST_P(Kinds, EachRequestGoesToTheUrlSetForIt) {
  CommRef comm(new QVNSysHTTPCommunication(GetParam()));
  std::string big = Pattern(300000, 5);
  // The first bytes of the peer's /big pattern: (i * 7 + 3) & 0xFF.
  std::string seven;
  // Gives the bytes 3, 10, 17, 24, 31, 38 and 45, and the mask takes effect only in longer
  // patterns. The second step posts "second" but must get these bytes back, so a request that went
  // to the former /echo URL would show at once.
  for (int i = 0; i < 7; ++i) seven += static_cast<char>((i * 7 + 3) & 0xFF);
  struct Step {
    std::string path;
    const char* method;
    std::string body;
    std::string answer;
  };
  // The order matters, because each step differs from the one before it in URL, verb or way of
  // sending. The 300000-byte body goes out in writes of 100000 and is followed by a GET without a
  // body, and the two GETs differ only in their query.
  const Step steps[] = {
      {"/echo", "POST", "first", "first"},
      {"/big?n=7", "POST", "second", seven},
      {"/echo", "POST", big, big},
      {"/echo?x=2", "GET", "", "GET /echo?x=2"},
      {"/echo?x=3", "GET", "", "GET /echo?x=3"},
      {"/echo", "PUT", "last", "last"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path + " " + step.method);
    std::string answer;
    ASSERT_EQ(Exchange(comm.get(), Url(step.path), step.method, step.body, &answer, 100000), 0);
    EXPECT_TRUE(answer == step.answer) << answer.size();
  }
}

// Walks one object from empty to ready: no URL or method, then a URL alone, then both.
// BeginRequest gives E_INVALIDARG until both are set, and a setter that refuses its argument
// returns E_FAIL.
TEST_P(Kinds, RefusalsBeforeAnythingIsSent) {
  CommRef comm(new QVNSysHTTPCommunication(GetParam()));
  EXPECT_EQ(comm->SetUrl(""), E_FAIL);
  EXPECT_EQ(comm->SetMethod(static_cast<const char*>(nullptr)), E_FAIL);
  EXPECT_EQ(comm->BeginRequest(), E_INVALIDARG);  // no URL nor method
  EXPECT_EQ(comm->SetUrl(Url("/echo").c_str()), 0);
  // A refused SetUrl must leave the earlier URL in place, which the GetUrl line after it confirms.
  EXPECT_EQ(comm->SetUrl(""), E_FAIL);
  EXPECT_EQ(comm->GetUrl().GetUTF8(), Url("/echo"));
  EXPECT_EQ(comm->BeginRequest(), E_INVALIDARG);  // still no method
  EXPECT_EQ(comm->SetMethod("GET"), 0);
  ASSERT_EQ(comm->BeginRequest(), 0);
  EXPECT_EQ(comm->Write("x", 1), E_FAIL);  // nothing is written to a GET
  // The verb is changed so that the next two writes get past the refusal for GET. With POST the
  // faulty arguments themselves are reported, as E_INVALIDARG for a null pointer or a zero length
  // instead of E_FAIL.
  comm->SetMethod("POST");
  EXPECT_EQ(comm->Write(nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(comm->Write("x", 0), E_INVALIDARG);
  EXPECT_EQ(comm->AddRequestHeaders(nullptr, 0), E_FAIL);
  char buffer[4];
  DWORD n = 4;
  EXPECT_EQ(comm->Read(buffer, &n), E_FAIL);  // binary packets only
  EXPECT_FALSE(comm->IsSIDLMode());
  EXPECT_EQ(comm->NetworkTest(0), E_FAIL);
  EXPECT_EQ(comm->PurgePreviousHttpClient(nullptr), 0);
  EXPECT_EQ(comm->ReadPartOfMultyPart(), E_FAIL);
  EXPECT_EQ(comm->Timeout(), E_FAIL);
  EXPECT_EQ(comm->WriteFile(), E_FAIL);
}

// Options are set after BeginRequest and before the body is written. The DWORD options check the
// size they are given, so 4 is taken and 8 refused, while the option that skips the checks takes
// no value at all.
TEST_P(Kinds, Options) {
  CommRef comm(new QVNSysHTTPCommunication(GetParam()));
  comm->SetUrl(Url("/echo").c_str());
  comm->SetMethod("POST");
  ASSERT_EQ(comm->BeginRequest(), 0);
  DWORD v = 1;
  EXPECT_EQ(comm->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK_AUTO_DELETE, &v, 4), 0);
  EXPECT_EQ(comm->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK_AUTO_DELETE, &v, 8), E_INVALIDARG);
  DWORD flags = ZEPHTTP_FLAG_KEEP_CONNECTION | ZEPHTTP_FLAG_NO_AUTO_REDIRECT;
  EXPECT_EQ(comm->SetOptions(QVNSYSHTTPCOMMUNICATION_OPTION_REQUEST_FLAGS, &flags, 4), 0);
  EXPECT_EQ(comm->SetOptions(QVNSYSHTTPCOMMUNICATION_OPTION_REQUEST_FLAGS, &flags, 8), E_INVALIDARG);
  EXPECT_EQ(comm->SetOptions(QVNSYSHTTPCOMMUNICATION_OPTION_REQUEST_FLAGS, nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(comm->SetOptions(QVNSYSHTTPCOMMUNICATION_OPTION_SKIP_CHECKS, nullptr, 0), 0);
  // A performance callback is kept with a reference of the object's own.
  auto* perf = new QVNSysHTTPPerfInfoCBTrace();
  // The value here is the callback pointer itself and not the address of a variable holding it,
  // and 8 is the size of a pointer on a 64-bit platform.
  EXPECT_EQ(comm->SetOptions(ZEPHTTP_OPTION_SET_PERFO_CALLBACK, perf, 8), 0);
  // One reference is the test's own from new and at least one more must be held on behalf of the
  // request. The check is a lower bound because more than one holder may exist while the request
  // runs.
  EXPECT_GE(perf->GetRefCount(), 2u);
  ASSERT_EQ(comm->Write("abc", 3), 0);
  ASSERT_EQ(comm->EndRequest(), 0);
  HRESULT last = 0;
  EXPECT_EQ(ReadAll(comm.get(), &last), "abc");
  // The next request lets it go.
  ASSERT_EQ(comm->BeginRequest(), 0);
  comm->SetMethod("GET");
  // The old driver goes once its workers let go of it.
  for (int i = 0; i < 3000 && perf->GetRefCount() != 1u; ++i) std::this_thread::yield();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls instead of sleeping for a fixed time, because the last reference is dropped on another
  // thread. The loop leaves as soon as the count is 1. After ten seconds it gives up and the
  // expectation below reports the count that remained.
  while (perf->GetRefCount() != 1u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(perf->GetRefCount(), 1u);
  perf->Release();
}

// Request flags hold for one request. The first request sets them and gets the redirect itself,
// and the second, on the same object, sets none and is taken on to /echo.
TEST_P(Kinds, RequestFlagsReachTheVerb) {
  // Without automatic redirects the 307 itself is the answer, and the
  // check of a redirect answer fails it.
  CommRef comm(new QVNSysHTTPCommunication(GetParam()));
  comm->SetUrl(Url("/redirect?to=/echo&code=307").c_str());
  comm->SetMethod("GET");
  ASSERT_EQ(comm->BeginRequest(), 0);
  DWORD flags = ZEPHTTP_FLAG_KEEP_CONNECTION | ZEPHTTP_FLAG_NO_AUTO_REDIRECT;
  ASSERT_EQ(comm->SetOptions(QVNSYSHTTPCOMMUNICATION_OPTION_REQUEST_FLAGS, &flags, 4), 0);
  // EndRequest still returns 0 for the 307. The check of the answer shows only when the answer is
  // read, so the failure has to be looked for in the result of ReadAll.
  ASSERT_EQ(comm->EndRequest(), 0);
  HRESULT last = 0;
  ReadAll(comm.get(), &last);
  EXPECT_LT(last, 0);
  ZEPUnicodeString catalog, key;
  bool a = true, b = true;
  comm->GetError(catalog, key, &a, &b);
  EXPECT_EQ(catalog.GetUTF8(), "ZIRSidlError");
  // The server cannot be pinged without the binary protocol: a time-out.
  EXPECT_EQ(key.GetUTF8(), "ERR_SidlHTTPServerTimeout_141038");
  // And with redirects followed, the same URL gives the echo.
  std::string answer;
  ASSERT_EQ(Exchange(comm.get(), Url("/redirect?to=/echo&code=307"), "GET", "", &answer), 0);
  EXPECT_EQ(answer, "GET /echo");
}

// The locale is looked up for each request and not once per object: a single object sends en-US,
// then fr-FR, then no line as the environment variable changes between its requests.
TEST_P(Kinds, AcceptLanguageFromTheGroupModule) {
  CommRef comm(new QVNSysHTTPCommunication(GetParam()));
  std::string answer;
  ASSERT_EQ(Exchange(comm.get(), Url("/echo"), "POST", "x", &answer), 0);
  EXPECT_EQ(Header(comm.get(), "X-Seen-Language"), "en-US");
  setenv("KT7GROUP_UI_LOCALE", "fr-FR", 1);
  // 100000 bytes are more than the send buffer holds, so the language line is checked on a
  // streamed request as well as on the short ones around it.
  ASSERT_EQ(Exchange(comm.get(), Url("/echo"), "POST", std::string(100000, 'y'), &answer), 0);
  EXPECT_EQ(Header(comm.get(), "X-Seen-Language"), "fr-FR");
  // An empty name (the entry fails) gives no line at all.
  setenv("KT7GROUP_UI_LOCALE", "", 1);
  ASSERT_EQ(Exchange(comm.get(), Url("/echo"), "POST", "x", &answer), 0);
  EXPECT_EQ(Header(comm.get(), "X-Seen-Language"), "none");
  // The environment belongs to the whole process, so the variable is removed to give later tests
  // the default locale again.
  unsetenv("KT7GROUP_UI_LOCALE");
}

// By default an error status fails EndRequest itself, and from then on Read and Write both return
// E_FAIL. The failure belongs to that request only, since a new exchange on the same object
// succeeds.
TEST_P(Kinds, ErrorStatusWithoutKeepFailsTheRequest) {
  CommRef comm(new QVNSysHTTPCommunication(GetParam()));
  comm->SetUrl(Url("/status?code=404").c_str());
  comm->SetMethod("POST");
  ASSERT_EQ(comm->BeginRequest(), 0);
  ASSERT_EQ(comm->Write("x", 1), 0);
  EXPECT_LT(comm->EndRequest(), 0);
  char* piece = nullptr;
  LONGLONG n = 0;
  EXPECT_EQ(comm->Read(&piece, &n), E_FAIL);
  EXPECT_EQ(comm->Write("x", 1), E_FAIL);
  // The next request starts clean.
  std::string answer;
  ASSERT_EQ(Exchange(comm.get(), Url("/echo"), "POST", "again", &answer), 0);
  EXPECT_EQ(answer, "again");
}

// With ZEPHTTP_KEEP_ERROR_BODY the 404 no longer fails EndRequest. The failure moves to the first
// read, which gives no data and leaves an error pair. When the checks are skipped too, the same
// answer is read as ordinary data and ends with 1.
TEST_P(Kinds, KeptErrorBodyIsCheckedOrReadWhenChecksAreSkipped) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "single");
    // One byte stays in the send buffer and goes out whole, while 200000 bytes overrun it and are
    // streamed. The kept error body must behave the same on both ways.
    std::string body = streamed ? std::string(200000, 'b') : "b";
    CommRef comm(new QVNSysHTTPCommunication(GetParam()));
    comm->SetUrl(Url("/status?code=404").c_str());
    comm->SetMethod("POST");
    ASSERT_EQ(comm->BeginRequest(), 0);
    DWORD one = 1;
    ASSERT_EQ(comm->SetOptions(static_cast<int>(ZEPHTTP_KEEP_ERROR_BODY), &one, 4), 0);
    ASSERT_EQ(comm->Write(body.data(), static_cast<DWORD>(body.size())), 0);
    ASSERT_EQ(comm->EndRequest(), 0);
    HRESULT last = 0;
    EXPECT_EQ(ReadAll(comm.get(), &last), "");
    EXPECT_EQ(last, E_FAIL);
    ZEPUnicodeString catalog, key;
    // Both flags start as true so that the results can be told apart: the first turning false
    // proves that GetError wrote it, and the second staying true proves that it was left alone.
    bool a = true, b = true;
    EXPECT_EQ(comm->GetError(catalog, key, &a, &b), 0);
    EXPECT_EQ(catalog.GetUTF8(), "ZIRSidlError");
    EXPECT_EQ(key.GetUTF8(), "ERR_SidlHTTPNotFound_141035");
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);  // not written by this pair
    // GetError empties the pair.
    EXPECT_EQ(comm->GetError(catalog, key, &a, &b), 0);
    EXPECT_TRUE(catalog.IsEmpty());
    EXPECT_TRUE(key.IsEmpty());

    // The second request reuses the object with its URL and method unchanged. Both options are
    // given again, because they are set per request.
    ASSERT_EQ(comm->BeginRequest(), 0);
    ASSERT_EQ(comm->SetOptions(static_cast<int>(ZEPHTTP_KEEP_ERROR_BODY), &one, 4), 0);
    ASSERT_EQ(comm->SetOptions(QVNSYSHTTPCOMMUNICATION_OPTION_SKIP_CHECKS, nullptr, 0), 0);
    ASSERT_EQ(comm->Write(body.data(), static_cast<DWORD>(body.size())), 0);
    ASSERT_EQ(comm->EndRequest(), 0);
    EXPECT_EQ(ReadAll(comm.get(), &last), "status body 404");
    EXPECT_EQ(last, 1);
  }
}

// A login page counts as a failed session even with status 200, where a check of the status alone
// would accept it. The error pair is the time-out one in each of the three cases.
TEST_P(Kinds, LoginPageOfTheIdentityServiceFailsWhateverItsStatus) {
  for (const char* path : {"/login", "/status?code=500&iam=1", "/status?code=200&iam=1"}) {
    SCOPED_TRACE(path);
    CommRef comm(new QVNSysHTTPCommunication(GetParam()));
    comm->SetUrl(Url(path).c_str());
    comm->SetMethod("GET");
    ASSERT_EQ(comm->BeginRequest(), 0);
    DWORD one = 1;
    comm->SetOptions(static_cast<int>(ZEPHTTP_KEEP_ERROR_BODY), &one, 4);
    ASSERT_EQ(comm->EndRequest(), 0);
    HRESULT last = 0;
    EXPECT_EQ(ReadAll(comm.get(), &last), "");
    EXPECT_EQ(last, E_FAIL);
    ZEPUnicodeString catalog, key;
    // Here the flags start as false, the opposite of the other tests, because this pair must turn
    // both of them to true.
    bool a = false, b = false;
    comm->GetError(catalog, key, &a, &b);
    EXPECT_EQ(key.GetUTF8(), "ERR_SidlHTTPServerTimeout_141038");
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
  }
}

TEST_P(Kinds, CutAnswerIsAFailureNotAnEnd) {
  CommRef comm(new QVNSysHTTPCommunication(GetParam()));
  comm->SetUrl(Url("/cut").c_str());
  comm->SetMethod("GET");
  ASSERT_EQ(comm->BeginRequest(), 0);
  // The cut can surface in two places, and both are accepted: EndRequest may fail already, or the
  // read ends in a negative code. What must not happen is a read that ends with 1, which would
  // pass off a shortened body as complete.
  HRESULT hr = comm->EndRequest();
  if (hr < 0) return;  // a driver may see the cut already
  HRESULT last = 0;
  std::string got = ReadAll(comm.get(), &last);
  EXPECT_LT(last, 0);
  EXPECT_LE(got.size(), 10u);
}

// The second server differs from the first only in its port, which is enough to make it another
// origin. A redirect to /headers stays on the first server and must keep both credentials, while
// one to the second server must lose both.
TEST_P(Kinds, CredentialsStayWithTheirOrigin) {
  kt7test::PyServer other;
  ASSERT_TRUE(other.Start(kt7comm_test::PeerScript())) << other.log();
  std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.port()) + "/headers";
  for (const std::string& target : {elsewhere, std::string("/headers")}) {
    SCOPED_TRACE(target);
    bool sameOrigin = target[0] == '/';
    CommRef comm(new QVNSysHTTPCommunication(GetParam()));
    comm->SetUrl(Url("/redirect?code=307&to=" + target).c_str());
    comm->SetMethod("POST");
    ASSERT_EQ(comm->BeginRequest(), 0);
    ASSERT_EQ(
        comm->AddRequestHeaders("SecurityToken: kt7-token-secret\r\nAuthorization: Bearer kt7-bearer\r\n", 0x80000000u),
        0);
    ASSERT_EQ(comm->Write("x", 1), 0);
    ASSERT_EQ(comm->EndRequest(), 0);
    HRESULT last = 0;
    std::string seen = ReadAll(comm.get(), &last);
    EXPECT_EQ(last, 1);
    // Compares presence with sameOrigin, so the test fails in both directions: a credential that
    // leaks to the other server and one that is wrongly dropped on its own.
    EXPECT_EQ(seen.find("kt7-token-secret") != std::string::npos, sameOrigin) << seen;
    EXPECT_EQ(seen.find("kt7-bearer") != std::string::npos, sameOrigin) << seen;
  }
}

// Runs the suite for kinds 0 and 1, named Kind0 and Kind1 in the test output. Kind 2 takes file
// paths and not URLs, so it has its own tests below.
INSTANTIATE_TEST_SUITE_P(Comm, Kinds, ::testing::Values(0, 1),
                         [](const auto& info) { return "Kind" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// Kind 2 reads local files; where the kinds meet (a GET of one body) they
// agree.

TEST(FileKind, AgreesWithTheNetworkKindsOnAGet) {
  kt7test::Nginx nginx;
  ASSERT_TRUE(nginx.Start("    location / { root " + nginx.root() + "; }\n")) << nginx.log();
  // The sizes cover an empty file, a single byte, both sides of 65536, and a large file that is no
  // multiple of a power of two.
  for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(65535), size_t(65536), size_t(1000001)}) {
    SCOPED_TRACE(size);
    std::string body = Pattern(size, 3);
    std::string name = "f" + std::to_string(size) + ".bin";
    nginx.Put(name, body);
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/" + name;
    for (int kind : {0, 1, 2}) {
      SCOPED_TRACE(kind);
      CommRef comm(new QVNSysHTTPCommunication(kind));
      std::string answer;
      // Kinds 0 and 1 fetch the file through nginx, and kind 2 opens the same file by its path
      // under the server's root. The three answers therefore come from one source and must be
      // equal.
      ASSERT_EQ(Exchange(comm.get(), kind == 2 ? nginx.root() + "/" + name : url, "GET", "", &answer), 0);
      EXPECT_TRUE(answer == body) << answer.size();
    }
  }
  CommRef file(new QVNSysHTTPCommunication(2));
  EXPECT_EQ(file->Cancel(), E_FAIL);
  file->SetUrl("/nonexistent/kt7/file");
  file->SetMethod("GET");
  // BeginRequest does not notice that the file is missing. The failure comes from EndRequest, so a
  // caller has to check that result too.
  ASSERT_EQ(file->BeginRequest(), 0);
  EXPECT_LT(file->EndRequest(), 0);
}

// The constructor accepts an unknown kind, and the refusal comes with the first request. Nothing
// needs to listen at the URL. The cast is needed because HRESULT is signed and the constant, with
// its top bit set, is not.
TEST(FileKind, UnknownKindHasNoClient) {
  CommRef comm(new QVNSysHTTPCommunication(7));
  comm->SetUrl("http://127.0.0.1:1/");
  comm->SetMethod("GET");
  EXPECT_EQ(comm->BeginRequest(), static_cast<HRESULT>(0x800710D2u));
  EXPECT_EQ(comm->EndRequest(), static_cast<HRESULT>(0x800710D2u));
  DWORD v = 0;
  EXPECT_EQ(comm->SetOptions(10002, &v, 4), E_FAIL);
}

// ---------------------------------------------------------------------------
// Error pairs

class CommForTest : public QVNSysHTTPCommunication {
 public:
  explicit CommForTest(int kind = 0) : QVNSysHTTPCommunication(kind) {}
  using QVNSysHTTPCommunication::SetError;
};

struct FlagCase {
  const char* catalog;
  const char* key;
  int own;   // flags of GetError: 1 both true, 0 both false, -1 first false, second untouched
  int free;  // the same for the free function
};
// The flags depend on the catalog and the key together. ZIRProcessorLogon gives 1 with one key and
// -1 with another, and ZIRSidlError appears with all three rules.
const FlagCase kFlagCases[] = {
    {"ZIRProcessorLogon", "ZIRProcessorQuorixAuth_00001", 1, 1},
    {"ZIRSidlError", "ERR_SidlHTTPServerTimeout_141038", 1, 1},
    {"ZIRSidlError", "ERR_SidlHTTPServerSessionTimeout_141048", 0, 0},
    {"ZIRSidlError", "ERR_SidlHTTPBadGateway_141043", -1, -1},  // the hub is off
    {"ZIRSidlError", "ERR_SidlHTTPNotFound_141035", -1, -1},
    {"ZIRProcessorLogon", "Other", -1, -1},
};

// Both flags must be true before the reader is called, as the callers arrange. Otherwise rule -1
// could not tell an untouched second flag from one that was written.
void ExpectFlags(int rule, bool a, bool b) {
  if (rule == 1) {
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
  } else if (rule == 0) {
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
  } else {
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);  // the caller's value stays
  }
}

TEST(ErrorPairs, FlagRulesOfBothReaders) {
  for (const FlagCase& c : kFlagCases) {
    SCOPED_TRACE(std::string(c.catalog) + "/" + c.key);
    ZEPUnicodeString catalog, key;
    bool a = true, b = true;
    // The last error is kept for the whole process and holds on to the first failure, so one left
    // by an earlier test would hide the pair planted below.
    QVNSysHTTPCommuncationGetError(catalog, key, &a, &b);  // empties the last error
    auto* comm = new CommForTest();
    comm->SetError(c.catalog, c.key);
    a = true, b = true;
    EXPECT_EQ(comm->GetError(catalog, key, &a, &b), 0);
    EXPECT_EQ(catalog.GetUTF8(), c.catalog);
    EXPECT_EQ(key.GetUTF8(), c.key);
    ExpectFlags(c.own, a, b);
    // The flags are set again because the first reader may have cleared them. That the free
    // function still returns the pair shows that reading the object's copy does not empty the one
    // kept for the process.
    a = true, b = true;
    EXPECT_EQ(QVNSysHTTPCommuncationGetError(catalog, key, &a, &b), 0);
    EXPECT_EQ(catalog.GetUTF8(), c.catalog);
    EXPECT_EQ(key.GetUTF8(), c.key);
    ExpectFlags(c.free, a, b);
    comm->Release();
  }
}

TEST(ErrorPairs, LastErrorKeepsTheFirstFailureAcrossObjectsAndThreads) {
  ZEPUnicodeString catalog, key;
  bool a, b;
  QVNSysHTTPCommuncationGetError(catalog, key, &a, &b);
  auto* first = new CommForTest();
  auto* second = new CommForTest();
  std::thread t([&] { first->SetError("ZIRSidlError", "ERR_SidlHTTPForbidden_141034"); });
  // Joining before the second SetError fixes the order of the two failures. Without it either pair
  // could be the first, and the test could not say which one must be kept.
  t.join();
  second->SetError("ZEPComSidlError", "ZEPComSidl_151001");
  // Each object keeps its own last pair.
  first->GetError(catalog, key, &a, &b);
  EXPECT_EQ(key.GetUTF8(), "ERR_SidlHTTPForbidden_141034");
  second->GetError(catalog, key, &a, &b);
  EXPECT_EQ(key.GetUTF8(), "ZEPComSidl_151001");
  // The process keeps the first, once.
  EXPECT_EQ(QVNSysHTTPCommuncationGetError(catalog, key, &a, &b), 0);
  EXPECT_EQ(catalog.GetUTF8(), "ZIRSidlError");
  EXPECT_EQ(key.GetUTF8(), "ERR_SidlHTTPForbidden_141034");
  EXPECT_EQ(QVNSysHTTPCommuncationGetError(catalog, key, &a, &b), 0);
  EXPECT_TRUE(catalog.IsEmpty());
  EXPECT_TRUE(key.IsEmpty());
  first->Release();
  second->Release();
}

// Each thread sets pairs whose two halves carry its own number and reads both stores back.
// Failures are counted in an atomic and checked once after the threads have been joined.
TEST(ErrorPairs, ManyThreadsNeverTearAPair) {
  ZEPUnicodeString catalog, key;
  bool a, b;
  QVNSysHTTPCommuncationGetError(catalog, key, &a, &b);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &bad] {
      auto* comm = new CommForTest();
      std::string k = "KEY_" + std::to_string(i);
      std::string c = "CAT_" + std::to_string(i);
      for (int n = 0; n < 200; ++n) {
        comm->SetError(c.c_str(), k.c_str());
        ZEPUnicodeString gc, gk;
        bool x, y;
        QVNSysHTTPCommuncationGetError(gc, gk, &x, &y);
        std::string sc = gc.GetUTF8(), sk = gk.GetUTF8();
        // Cuts the four characters of "CAT_" and "KEY_" and compares the numbers left, so CAT_3
        // with KEY_5 counts as torn. The pair may come from another thread, and it may be empty
        // when another thread has just taken it.
        if (!sc.empty() && sc.substr(4) != sk.substr(4)) ++bad;
        comm->GetError(gc, gk, &x, &y);
        // The object is used by this thread alone, so the key read from it must be the thread's
        // own.
        if (gk.GetUTF8() != k && !gk.IsEmpty()) ++bad;
      }
      comm->Release();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Peer, FailuresOfRealAnswersReachTheLastError) {
  ZEPUnicodeString catalog, key;
  bool a, b;
  QVNSysHTTPCommuncationGetError(catalog, key, &a, &b);
  // The 403 comes first and must be the one that is kept, although the 503 fails as well. Each
  // object lives for one pass of the loop, so the pair is read after both are gone.
  for (int status : {403, 503}) {
    CommRef comm(new QVNSysHTTPCommunication(0));
    comm->SetUrl(Url("/status?code=" + std::to_string(status)).c_str());
    comm->SetMethod("GET");
    ASSERT_EQ(comm->BeginRequest(), 0);
    DWORD one = 1;
    comm->SetOptions(static_cast<int>(ZEPHTTP_KEEP_ERROR_BODY), &one, 4);
    ASSERT_EQ(comm->EndRequest(), 0);
    HRESULT last = 0;
    ReadAll(comm.get(), &last);
    EXPECT_EQ(last, E_FAIL);
  }
  QVNSysHTTPCommuncationGetError(catalog, key, &a, &b);
  EXPECT_EQ(key.GetUTF8(), "ERR_SidlHTTPForbidden_141034");
  QVNSysHTTPCommuncationGetError(catalog, key, &a, &b);
  EXPECT_TRUE(key.IsEmpty());
}

// ---------------------------------------------------------------------------
// Backup server URL

TEST(BackupUrl, SetAndGet) {
  EXPECT_EQ(QVNSysHTTPCommunication::GetBackupSIDLServerUrl(), nullptr);
  EXPECT_EQ(QVNSysHTTPCommunication::SetBackupSIDLServerUrl(nullptr), E_FAIL);
  EXPECT_EQ(QVNSysHTTPCommunication::SetBackupSIDLServerUrl("http://backup.example/"), 0);
  char* url = QVNSysHTTPCommunication::GetBackupSIDLServerUrl();
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url, "http://backup.example/");
  // The getter hands out memory that the caller owns and must give back with free, not delete.
  free(url);
  EXPECT_EQ(QVNSysHTTPCommunication::SetBackupSIDLServerUrl(""), 0);
  EXPECT_EQ(QVNSysHTTPCommunication::GetBackupSIDLServerUrl(), nullptr);
}

// ---------------------------------------------------------------------------
// Many threads, each with its object, never see another's answer.

TEST_F(Peer, ManyThreadsGetTheirOwnAnswers) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      CommRef comm(new QVNSysHTTPCommunication(i % 2));
      for (int n = 0; n < 10; ++n) {
        // The sizes run through 1000, 10000 and 19000 plus the thread's number, so thread 3 sends
        // 19003 bytes when n is 2. No two threads ever send bodies of the same size, and an answer
        // that reached the wrong thread cannot match.
        std::string body = Pattern(1000 + 9000 * (n % 3) + i, static_cast<unsigned>(i * 100 + n));
        std::string answer;
        if (Exchange(comm.get(), Url("/echo"), "POST", body, &answer) != 0 || answer != body) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// The asynchronous adapter

class ScriptedCallback : public QVNSysAsyncObject {
 public:
  explicit ScriptedCallback(std::string body) : body_(std::move(body)) {}
  bool IsChunkedSend() override { return Log("IsChunkedSend"), false; }
  bool IsAsynchronous() override { return Log("IsAsynchronous"), true; }
  bool StatusCallBack(int, void*) override { return Log("Status"), false; }
  HRESULT ProgressCallBack(int, void*) override { return Log("Progress"), 0; }
  // Offers the whole body in one piece. The record points into body_ and not to a copy, so the
  // callback must outlive the sending; the tests release it only after the communication object
  // has left its scope.
  HRESULT SendCallBack(int id, ZEPHttpUploadRecord* record) override {
    Log("Send");
    EXPECT_EQ(id, 0);
    record->pieceLength = body_.size();
    record->pieceData = body_.data();
    return 0;
  }
  // A record with null data and zero length marks the end. The data belongs to the callback, which
  // frees it after copying. The call is recorded directly and not through Log, because m_ is
  // already held here and locking it twice would deadlock.
  HRESULT ReceiveCallBack(int, ZEPHttpDownloadChunkRecord* record) override {
    std::lock_guard<std::mutex> lock(m_);
    bool end = !record->data && record->pieceLength == 0;
    calls_.push_back(end ? "End" : "Receive");
    if (record->data) received_.append(record->data, record->pieceLength);
    free(record->data);
    results_.push_back(record->result);
    if (end) ++ends_;
    cv_.notify_all();
    return 0;
  }
  bool WaitEnd() {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate also covers an end that arrived before the wait began. The limit of 30 seconds
    // turns a lost end into a failed test instead of a hang.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ends_ > 0; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  std::string received_;
  std::vector<HRESULT> results_;
  int ends_ = 0;

 private:
  void Log(const char* what) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(what);
  }
  std::string body_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The 150000-byte body is larger than the send buffer, so the upload is streamed while the
// callback supplies it. Only the first Send and the first Receive are compared for order; the end
// must come last and exactly once.
TEST_F(Peer, AdapterDeliversTheAnswerInOrder) {
  auto* cb = new ScriptedCallback(Pattern(150000, 9));
  {
    CommRef comm(new QVNSysHTTPCommunication(1));
    comm->SetUrl(Url("/echo").c_str());
    comm->SetMethod("POST");
    ASSERT_EQ(comm->BeginRequest(), 0);
    EXPECT_EQ(comm->SetAsyncObject(nullptr), E_FAIL);
    ASSERT_EQ(comm->SetAsyncObject(cb), 0);
    ASSERT_EQ(comm->EndRequest(), 0);
    ASSERT_TRUE(cb->WaitEnd());
    auto calls = cb->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "IsAsynchronous");
    auto send = std::find(calls.begin(), calls.end(), "Send");
    auto receive = std::find(calls.begin(), calls.end(), "Receive");
    EXPECT_NE(send, calls.end());
    EXPECT_NE(receive, calls.end());
    EXPECT_LT(send - calls.begin(), receive - calls.begin());
    EXPECT_EQ(calls.back(), "End");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "End"), 1);
    EXPECT_TRUE(cb->received_ == Pattern(150000, 9)) << cb->received_.size();
    for (HRESULT r : cb->results_) EXPECT_EQ(r, 0);
    // The worker read the answer: the object refuses to read it again.
    char* piece = nullptr;
    LONGLONG n = 0;
    EXPECT_EQ(comm->Read(&piece, &n), E_FAIL);
  }
  cb->Release();
}

// A POST whose answer (a 404) fails the object's check, handed to `cb`
// through the asynchronous adapter.
void PostAFailingCheckTo(QVNSysHTTPCommunication* comm, ScriptedCallback* cb, const std::string& url) {
  comm->SetUrl(url.c_str());
  comm->SetMethod("POST");
  ASSERT_EQ(comm->BeginRequest(), 0);
  ASSERT_EQ(comm->SetAsyncObject(cb), 0);
  ASSERT_EQ(comm->EndRequest(), 0);
}

// No caller reads the answer in this mode, so the failed check has to travel with the callback:
// E_FAIL in the first record received, and the error pair in the callback's own _ErrorCatalog and
// _ErrorKey.
TEST_F(Peer, AdapterHandsTheFailedCheckToTheCaller) {
  auto* cb = new ScriptedCallback("x");
  {
    CommRef comm(new QVNSysHTTPCommunication(1));
    ASSERT_NO_FATAL_FAILURE(PostAFailingCheckTo(comm.get(), cb, Url("/status?code=404")));
    ASSERT_TRUE(cb->WaitEnd());
    ASSERT_FALSE(cb->results_.empty());
    EXPECT_EQ(cb->results_.front(), E_FAIL);
    EXPECT_EQ(cb->_ErrorCatalog.GetUTF8(), "ZIRSidlError");
    EXPECT_EQ(cb->_ErrorKey.GetUTF8(), "ERR_SidlHTTPNotFound_141035");
  }
  cb->Release();
}

// Tells, without any lock of its own, that the adapter has called it: a
// thread that waits for that mark learns nothing else about the adapter's
// thread (no order between the two threads' other steps follows from it).
class MarkingCallback : public ScriptedCallback {
 public:
  using ScriptedCallback::ScriptedCallback;
  HRESULT ReceiveCallBack(int id, ZEPHttpDownloadChunkRecord* record) override {
    // The mark is set before the base class takes its lock, so the waiting thread can go on while
    // the worker is still inside the callback.
    called_.store(true, std::memory_order_relaxed);
    return ScriptedCallback::ReceiveCallBack(id, record);
  }
  bool WaitCalled() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!called_.load(std::memory_order_relaxed))
      if (std::chrono::steady_clock::now() >= until)
        return false;
      else
        std::this_thread::yield();
    return true;
  }

 private:
  std::atomic<bool> called_{false};
};

// The caller's thread asks for the error pair while the callback worker
// hands the failed check on: the adapter reads the pair under the lock that
// GetError empties it under (ThreadSanitizer reports a race otherwise).
TEST_F(Peer, AdapterReadsTheErrorPairUnderItsLock) {
  auto* cb = new MarkingCallback("x");
  {
    CommRef comm(new QVNSysHTTPCommunication(1));
    ASSERT_NO_FATAL_FAILURE(PostAFailingCheckTo(comm.get(), cb, Url("/status?code=404")));
    // WaitEnd would take the callback's mutex and so put the two threads in order, which could
    // hide the race this test is there to expose. It is called only later, before results_ is
    // read.
    ASSERT_TRUE(cb->WaitCalled());
    ZEPUnicodeString catalog, key;
    // Null is accepted for both flag pointers when the caller wants only the pair.
    EXPECT_EQ(comm->GetError(catalog, key, nullptr, nullptr), 0);
    EXPECT_EQ(catalog.GetUTF8(), "ZIRSidlError");
    EXPECT_EQ(key.GetUTF8(), "ERR_SidlHTTPNotFound_141035");
    ASSERT_TRUE(cb->WaitEnd());
    ASSERT_FALSE(cb->results_.empty());
    EXPECT_EQ(cb->results_.front(), E_FAIL);
  }
  cb->Release();
}

// Of the three kinds only kind 1 takes an asynchronous object. Both setter names must refuse it
// for the others, and the final count of 1 shows that a refused callback is not left with an extra
// reference.
TEST(Adapter, RefusedForOtherKinds) {
  auto* cb = new ScriptedCallback("x");
  for (int kind : {0, 2}) {
    CommRef comm(new QVNSysHTTPCommunication(kind));
    EXPECT_EQ(comm->SetAsyncObject(cb), E_FAIL);
    EXPECT_EQ(comm->SetAsycObject(cb), E_FAIL);
  }
  EXPECT_EQ(cb->GetRefCount(), 1u);
  cb->Release();
}

}  // namespace
