// The WinInet layer against real peers: nginx and scripted python servers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "KT7Nginx.h"
#include "KT7PyServer.h"
#include "KT7Wait.h"
#include "KT7WinInetHttpFixture.h"
#include "KT7WinInetScripts.h"

using namespace kt7test;

namespace {

class WinInetHttp : public InetFixture {};

std::string BigText(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the test body\n";
  s.resize(n);
  return s;
}

TEST_F(WinInetHttp, GetStaticFileWithCompletionContract) {
  Nginx ng;
  std::string big = BigText(300000);
  ng.Put("hello.txt", "hello world\n");
  ng.Put("big.txt", big);
  ASSERT_TRUE(ng.Start("location / { }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  EXPECT_EQ(rec.Count(INTERNET_STATUS_HANDLE_CREATED), 1) << "delivered inside InternetConnectA";
  HINTERNET r = Req(c, "GET", "/hello.txt");
  EXPECT_EQ(rec.Count(INTERNET_STATUS_HANDLE_CREATED), 2);
  Response a = Exchange(r);
  EXPECT_EQ(a.error, 0u);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "hello world\n");
  EXPECT_EQ(a.headers.compare(0, 15, "HTTP/1.1 200 OK"), 0) << a.headers;
  EXPECT_EQ(a.headers.substr(a.headers.size() - 4), "\r\n\r\n");
  EXPECT_GE(rec.CountEventually(INTERNET_STATUS_CONNECTED_TO_SERVER, 1), 1);
  EXPECT_GE(rec.CountEventually(INTERNET_STATUS_RESPONSE_RECEIVED, 1), 1);
  Response b = Get(c, "/big.txt");
  EXPECT_EQ(b.error, 0u);
  EXPECT_EQ(b.body.size(), big.size());
  EXPECT_TRUE(b.body == big);
  Response m = Get(c, "/missing");
  EXPECT_EQ(m.status, 404u);
}

// Handles made and closed by many threads at once on one connection handle:
// each value is handed out once, each call finds its own handle's settings,
// and a closed handle is unknown at once.
TEST_F(WinInetHttp, HandlesOfManyThreadsAreFoundAndClosedApart) {
  HINTERNET s = Open();
  HINTERNET c = Connect(s, 1);  // nothing is sent: no server needed
  ASSERT_NE(c, nullptr);
  constexpr int kThreads = 16, kEach = 400, kOpenAtOnce = 8;
  std::vector<std::vector<uintptr_t>> values(kThreads);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<std::pair<HINTERNET, DWORD>> open;
      auto closeOldest = [&] {
        auto [h, want] = open.front();
        open.erase(open.begin());
        DWORD got = 0, len = sizeof got;
        if (!InternetQueryOptionA(h, INTERNET_OPTION_RECEIVE_TIMEOUT, &got, &len) || got != want) ++bad;
        if (!InternetCloseHandle(h)) ++bad;
        SetLastError(0);
        if (InternetCloseHandle(h) || GetLastError() != ERROR_INVALID_HANDLE) ++bad;
      };
      for (int i = 0; i < kEach; ++i) {
        HINTERNET h = HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, INTERNET_FLAG_RELOAD, 0);
        if (!h) {
          ++bad;
          continue;
        }
        DWORD v = 1000 + (DWORD)t * 10000 + (DWORD)i;
        if (!InternetSetOptionA(h, INTERNET_OPTION_RECEIVE_TIMEOUT, &v, sizeof v)) ++bad;
        values[t].push_back((uintptr_t)h);
        open.emplace_back(h, v);
        if (open.size() > kOpenAtOnce) closeOldest();
      }
      while (!open.empty()) closeOldest();
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
  std::vector<uintptr_t> all;
  for (auto& v : values) all.insert(all.end(), v.begin(), v.end());
  ASSERT_EQ(all.size(), (size_t)kThreads * kEach);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a handle value was handed out twice";
}

// A handle that one thread used call after call, closed by another thread:
// the first thread's next calls find it unknown, and its parent's stay
// found.
TEST_F(WinInetHttp, HandleClosedByAnotherThreadIsUnknownToTheThreadThatUsedIt) {
  HINTERNET s = Open();
  HINTERNET c = Connect(s, 1);  // nothing is sent: no server needed
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 200; ++i) {
    HINTERNET h = HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, INTERNET_FLAG_RELOAD, 0);
    ASSERT_NE(h, nullptr);
    DWORD v = 5000 + (DWORD)i;
    ASSERT_TRUE(InternetSetOptionA(h, INTERNET_OPTION_RECEIVE_TIMEOUT, &v, sizeof v));
    for (int k = 0; k < 3; ++k) {
      DWORD got = 0, len = sizeof got;
      ASSERT_TRUE(InternetQueryOptionA(h, INTERNET_OPTION_RECEIVE_TIMEOUT, &got, &len));
      ASSERT_EQ(got, v);
    }
    BOOL closed = FALSE;
    std::thread([&] { closed = InternetCloseHandle(h); }).join();
    ASSERT_TRUE(closed);
    DWORD got = 0, len = sizeof got;
    SetLastError(0);
    EXPECT_FALSE(InternetQueryOptionA(h, INTERNET_OPTION_RECEIVE_TIMEOUT, &got, &len));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(InternetSetOptionA(h, INTERNET_OPTION_RECEIVE_TIMEOUT, &v, sizeof v));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(InternetCloseHandle(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    len = sizeof got;
    EXPECT_TRUE(InternetQueryOptionA(c, INTERNET_OPTION_RECEIVE_TIMEOUT, &got, &len));
  }
}

// Threads that each make a whole session, connection and request, read the
// answer and close everything, again and again: the engine stops whenever
// the last handle of the process closes and must start again, or keep
// running, for the handles another thread makes at that moment. Every
// answer comes through the engine (nobody here moves a transfer on itself).
TEST_F(WinInetHttp, EngineServesHandlesMadeWhileTheLastOneCloses) {
  Nginx ng;
  ng.Put("hello.txt", "hello world\n");
  ASSERT_TRUE(ng.Start("location / { }")) << ng.log();
  constexpr int kThreads = 2, kEach = 100;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Recorder own;
        HINTERNET s = InternetOpenA("kt7-test/1.0", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
        if (!s) {
          ++bad;
          continue;
        }
        InternetSetStatusCallbackW(s, Recorder::Callback);
        HINTERNET c = InternetConnectA(s, "127.0.0.1", (INTERNET_PORT)ng.port(), nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, own.ctx());
        HINTERNET r = c ? HttpOpenRequestA(c, "GET", "/hello.txt", nullptr, nullptr, nullptr,
                                           INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT, own.ctx())
                        : nullptr;
        std::string body;
        if (r && Call(own, [&] { return HttpSendRequestW(r, nullptr, 0, nullptr, 0); }) == 0) {
          for (int guard = 0; guard < 100; ++guard) {
            char buf[64];
            DWORD n = 0;
            if (Call(own, [&] { return InternetReadFile(r, buf, sizeof buf, &n); }) != 0 || n == 0) break;
            body.append(buf, n);
          }
        }
        if (body != "hello world\n") ++bad;
        if (own.completes() != own.pended) ++bad;
        for (HINTERNET h : {r, c, s})
          if (h && !InternetCloseHandle(h)) ++bad;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// The proxy of a session set again while its requests are sent on another
// thread: each request is built from one whole setting, the old or the new
// (nginx answers both, as the server and as the proxy of itself).
TEST_F(WinInetHttp, ProxyOfTheSessionChangesWhileItsRequestsAreSent) {
  Nginx ng;
  ng.Put("hello.txt", "hello world\n");
  ASSERT_TRUE(ng.Start("location / { }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  ASSERT_NE(c, nullptr);
  const std::string proxy = "127.0.0.1:" + std::to_string(ng.port());
  const std::string bypass = "first.bypass.example;second.bypass.example;third.bypass.example";
  std::atomic<bool> done{false};
  std::atomic<int> sets{0}, badSets{0};
  std::thread setter([&] {
    for (int i = 0; !done.load(); ++i) {
      INTERNET_PER_CONN_OPTIONA o[3] = {};
      o[0].dwOption = INTERNET_PER_CONN_FLAGS;
      o[0].Value.dwValue = i % 2 ? PROXY_TYPE_PROXY : PROXY_TYPE_DIRECT;
      o[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
      o[1].Value.pszValue = (LPSTR)proxy.c_str();
      o[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
      o[2].Value.pszValue = (LPSTR)bypass.c_str();
      INTERNET_PER_CONN_OPTION_LISTA list{};
      list.dwSize = sizeof list;
      list.dwOptionCount = 3;
      list.pOptions = o;
      if (!InternetSetOptionA(s, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) ++badSets;
      ++sets;
    }
  });
  for (int i = 0; i < 100; ++i) {
    HINTERNET r = Req(c, "GET", "/hello.txt");
    Response a = Exchange(r);
    EXPECT_EQ(a.error, 0u) << i;
    EXPECT_EQ(a.status, 200u) << i;
    EXPECT_EQ(a.body, "hello world\n") << i;
    Close(r);
    if (HasFailure()) break;
  }
  done = true;
  setter.join();
  EXPECT_EQ(badSets.load(), 0);
  EXPECT_GT(sets.load(), 0);
}

TEST_F(WinInetHttp, HeadAndQueryInfoForms) {
  Nginx ng;
  ng.Put("f.txt", "0123456789");
  ASSERT_TRUE(ng.Start("location / { add_header X-Two a; add_header X-Two b; }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  HINTERNET r = Req(c, "HEAD", "/f.txt");
  Response h = Exchange(r);
  EXPECT_EQ(h.error, 0u);
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.body, "");
  char buf[64];
  DWORD len = sizeof buf;
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_CONTENT_LENGTH, buf, &len, nullptr));
  EXPECT_STREQ(buf, "10");
  EXPECT_EQ(len, 2u);
  // Repeated headers are walked with the index; the end is "not found".
  DWORD index = 0;
  strcpy(buf, "X-Two");
  len = sizeof buf;
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_CUSTOM, buf, &len, &index));
  EXPECT_STREQ(buf, "a");
  EXPECT_EQ(index, 1u);
  strcpy(buf, "X-Two");
  len = sizeof buf;
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_CUSTOM, buf, &len, &index));
  EXPECT_STREQ(buf, "b");
  strcpy(buf, "X-Two");
  len = sizeof buf;
  EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_CUSTOM, buf, &len, &index));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
  // Wide status as a number, as the WebSocket driver reads it.
  DWORD st = 0;
  len = sizeof st;
  ASSERT_TRUE(HttpQueryInfoW(r, 0x20000013, &st, &len, nullptr));
  EXPECT_EQ(st, 200u);
  WCHAR w[8];
  len = 2;  // too small: the size needed comes back
  EXPECT_FALSE(HttpQueryInfoW(r, HTTP_QUERY_STATUS_CODE, w, &len, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 8u);
  ASSERT_TRUE(HttpQueryInfoW(r, HTTP_QUERY_STATUS_CODE, w, &len, nullptr));
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(std::u16string(w), u"200");
}

// Wide header values: each ill-formed piece of the server's UTF-8 becomes
// one U+FFFD and what follows it is kept (an overlong form never decodes to
// the character it disguises).
TEST_F(WinInetHttp, WideQueryOfIllFormedUtf8HeaderValues) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"odd-headers"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  HINTERNET r = Req(c, "GET", "/");
  Response a = Exchange(r);
  ASSERT_EQ(a.error, 0u);
  ASSERT_EQ(a.status, 200u);
  struct Case {
    std::u16string name, value;
  } cases[] = {
      {u"X-Overlong", u"a\uFFFD\uFFFDb"},
      {u"X-Cut", u"x\uFFFDA"},
      {u"X-Surrogate", u"\uFFFD\uFFFD\uFFFDz"},
      {u"X-Good", u"\u00E9\u20AC"},
  };
  for (const Case& k : cases) {
    WCHAR w[64] = {};
    std::copy(k.name.begin(), k.name.end(), w);
    DWORD len = sizeof w;
    ASSERT_TRUE(HttpQueryInfoW(r, HTTP_QUERY_CUSTOM, w, &len, nullptr)) << GetLastError();
    EXPECT_EQ(std::u16string(w), k.value) << std::string(k.name.begin(), k.name.end());
    EXPECT_EQ(len, k.value.size() * sizeof(WCHAR));
  }
}

TEST_F(WinInetHttp, UploadsFixedAndCallerChunkedAreSentExactly) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  std::string body = BigText(70000);
  HINTERNET r = Req(c, "POST", "/up/../x?q=%41");
  Response a = Exchange(r, body);
  ASSERT_EQ(a.error, 0u);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body.compare(0, 30, "POST /up/../x?q=%41 HTTP/1.1\r\n"), 0) << a.body.substr(0, 80);
  EXPECT_EQ(a.body.find("\r\nExpect:"), std::string::npos);
  EXPECT_NE(a.body.find("Content-Length: 70000\r\n"), std::string::npos);
  EXPECT_EQ(a.body.substr(a.body.find("\r\n\r\n") + 4), body);

  HINTERNET r2 = Req(c, "PUT", "/chunked");
  Response b = Exchange(r2, body, /*chunked=*/true, 4096);
  ASSERT_EQ(b.error, 0u);
  EXPECT_EQ(b.body.compare(0, 13, "PUT /chunked "), 0);
  EXPECT_NE(b.body.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(b.body.find("Content-Length"), std::string::npos);
  EXPECT_EQ(b.body.substr(b.body.find("\r\n\r\n") + 4), body) << "framed once, not twice";
}

// With KT7INTERNET_OPTION_BARE_CHUNKS a chunked body is written bare and
// the layer frames it; the caller's buffer is its own again once each
// write has completed. The option leaves a counted body as it is.
TEST_F(WinInetHttp, BareChunkedPiecesAreFramedByTheLayer) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  struct Case {
    DWORD sessionFlags;
    bool chunked;
    size_t size, piece;
  } cases[] = {
      {INTERNET_FLAG_ASYNC, true, 200000, 65515}, {INTERNET_FLAG_ASYNC, true, 20000, 1},
      {INTERNET_FLAG_ASYNC, true, 0, 1},          {0, true, 200000, 65515},
      {0, true, 3000, 7},                         {INTERNET_FLAG_ASYNC, false, 70000, 4096},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + " in " + std::to_string(k.piece) + (k.chunked ? " chunked" : " counted") +
                 (k.sessionFlags ? " async" : " sync"));
    HINTERNET s = Open(INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, k.sessionFlags);
    HINTERNET c = Connect(s, py.port());
    HINTERNET r = Req(c, "PUT", "/bare");
    DWORD bare = 1;
    ASSERT_TRUE(InternetSetOptionA(r, KT7INTERNET_OPTION_BARE_CHUNKS, &bare, sizeof bare));
    std::string body = BigText(k.size);
    INTERNET_BUFFERSA b{};
    b.dwStructSize = sizeof b;
    if (k.chunked)
      ASSERT_TRUE(HttpAddRequestHeadersA(r, "Transfer-Encoding: chunked\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_REPLACE));
    else
      b.dwBufferTotal = (DWORD)body.size();
    ASSERT_EQ(Call(rec, [&] { return HttpSendRequestExA(r, &b, nullptr, 0, rec.ctx()); }), 0u);
    for (size_t off = 0; off < body.size(); off += k.piece) {
      std::string p = body.substr(off, k.piece);
      DWORD written = 0;
      ASSERT_EQ(Call(rec, [&] { return InternetWriteFile(r, p.data(), (DWORD)p.size(), &written); }), 0u);
      EXPECT_EQ(written, p.size());
      std::fill(p.begin(), p.end(), '#');
    }
    ASSERT_EQ(Call(rec, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
    Response a;
    ReadAll(r, &a);
    ASSERT_EQ(a.error, 0u);
    EXPECT_EQ(a.status, 200u);
    const std::string head = a.body.substr(0, a.body.find("\r\n\r\n") + 4);
    EXPECT_EQ(head.find("Transfer-Encoding: chunked\r\n") != std::string::npos, k.chunked) << head;
    EXPECT_EQ(head.find("Content-Length: ") != std::string::npos, !k.chunked) << head;
    EXPECT_TRUE(a.body.substr(head.size()) == body) << "framed once, by the layer";
  }
}

TEST_F(WinInetHttp, RequestHeaderModifiers) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  HINTERNET r = Req(c, "GET", "/h");
  EXPECT_TRUE(HttpAddRequestHeadersA(r, "X-A: 1\r\nX-B: 2\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD));
  EXPECT_TRUE(HttpAddRequestHeadersA(r, "X-A: 3\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA));
  EXPECT_TRUE(HttpAddRequestHeadersA(r, "X-B: 4\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON));
  EXPECT_FALSE(HttpAddRequestHeadersA(r, "X-A: 9\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD_IF_NEW));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_ALREADY_EXISTS);
  EXPECT_TRUE(HttpAddRequestHeadersA(r, "X-C: old\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD));
  EXPECT_TRUE(HttpAddRequestHeadersW(r, u"X-C: new\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_REPLACE));
  EXPECT_TRUE(HttpAddRequestHeadersA(r, "X-D: gone\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD));
  EXPECT_TRUE(HttpAddRequestHeadersW(r, u"X-D", (DWORD)-1, HTTP_ADDREQ_FLAG_REPLACE));  // a name alone removes
  EXPECT_FALSE(HttpAddRequestHeadersA(r, "X-E", (DWORD)-1, HTTP_ADDREQ_FLAG_REPLACE));
  Response a = Exchange(r);
  ASSERT_EQ(a.error, 0u);
  EXPECT_NE(a.body.find("\r\nX-A: 1, 3\r\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\r\nX-B: 2; 4\r\n"), std::string::npos);
  EXPECT_NE(a.body.find("\r\nX-C: new\r\n"), std::string::npos);
  EXPECT_EQ(a.body.find("X-D"), std::string::npos);
  EXPECT_EQ(a.body.find("Accept-Encoding"), std::string::npos) << "no decoding asked, none offered";
  EXPECT_NE(a.body.find("\r\nUser-Agent: kt7-test/1.0\r\n"), std::string::npos);
}

// The request's own lines as the layer holds them (no send needed).
std::string RequestHead(HINTERNET r) {
  char buf[2048];
  DWORD len = sizeof buf;
  DWORD index = 0;
  if (!HttpQueryInfoA(r, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS, buf, &len, &index)) return "?";
  return std::string(buf, len);
}

// Blanks around names and values go, blank lines count for nothing, a
// last line needs no line end, and a value keeps its own colons. A name
// with a blank inside (or none at all) fails the call with
// ERROR_HTTP_INVALID_HEADER, and the call's other lines still count.
TEST_F(WinInetHttp, AddedHeaderLinesAreTrimmedAndIllFormedNamesRefused) {
  HINTERNET s = Open();
  HINTERNET c = Connect(s, 1);
  HINTERNET r = Req(c, "GET", "/t");
  EXPECT_TRUE(HttpAddRequestHeadersA(r, "  X-Pad  :   padded value  \r\n\tX-Tab:\tv\t\r\n", (DWORD)-1,
                                     HTTP_ADDREQ_FLAG_ADD));
  EXPECT_TRUE(HttpAddRequestHeadersA(r, "X-Bare:\r\n   \r\n\r\nX-NoColon\r\nX-Sp :a:b\r\nX-Last: z", (DWORD)-1,
                                     HTTP_ADDREQ_FLAG_ADD));
  SetLastError(0);
  EXPECT_FALSE(HttpAddRequestHeadersA(r, "Bad Name: v\r\nX-After: 1\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_HTTP_INVALID_HEADER);
  SetLastError(0);
  EXPECT_FALSE(HttpAddRequestHeadersA(r, "X-In\tTab: v\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_HTTP_INVALID_HEADER);
  SetLastError(0);
  EXPECT_FALSE(HttpAddRequestHeadersA(r, "  : no name\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_HTTP_INVALID_HEADER);
  EXPECT_TRUE(HttpAddRequestHeadersA(r, " x-pad : replaced \r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_REPLACE));
  EXPECT_TRUE(HttpAddRequestHeadersA(r, "X-Tab:   \r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_REPLACE));  // removes
  EXPECT_EQ(RequestHead(r),
            "GET /t HTTP/1.1\r\n"
            "X-Pad: replaced\r\n"
            "X-Bare: \r\n"
            "X-NoColon: \r\n"
            "X-Sp: a:b\r\n"
            "X-Last: z\r\n"
            "X-After: 1\r\n"
            "\r\n");
}

// The caller's part of a request to the echo peer: its header lines, and
// the credentials and decoding options when asked for.
void AddCallerParts(HINTERNET r, const char* lines, bool credentials, bool decoding) {
  if (*lines) {
    ASSERT_TRUE(HttpAddRequestHeadersA(r, lines, (DWORD)-1, HTTP_ADDREQ_FLAG_ADD));
  }
  if (credentials) {
    ASSERT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_USERNAME, (void*)"alice", 5));
    ASSERT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_PASSWORD, (void*)"wonder", 6));
  }
  if (decoding) {
    DWORD on = 1;
    ASSERT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_HTTP_DECODING, &on, sizeof on));
  }
}

// The head the echo peer sends back for such a request ("" agent: no
// agent line).
std::string EchoedHead(const std::string& verb, const std::string& path, const std::string& host, bool credentials,
                       const std::string& agent, const char* lines, bool cookie, const char* body) {
  std::string want = verb + " " + path + " HTTP/1.1\r\n" + host;
  if (credentials) want += "Authorization: Basic YWxpY2U6d29uZGVy\r\n";
  if (!agent.empty()) want += "User-Agent: " + agent + "\r\n";
  want += lines;
  if (cookie) want += "Cookie: echo=1\r\n";
  if (*body) want += "Content-Length: " + std::to_string(strlen(body)) + "\r\n";
  return want + "\r\n";
}

// The request head goes out the same whatever the session's agent is and
// wherever libcurl is told it: the agent's line right after Host (and the
// credentials' line), before the caller's lines, and a caller's own
// User-Agent line instead of it; on every request of a kept connection.
TEST_F(WinInetHttp, AgentLineKeepsItsPlaceInEveryRequestHead) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(py.port()) + "\r\n";
  struct Step {
    const char* name;
    const char* verb;
    const char* lines;  // the caller's header lines
    const char* body;
    bool credentials;
    bool decoding;
  };
  const Step steps[] = {
      {"plain", "GET", "", "", false, false},
      {"caller lines", "GET", "X-A: 1\r\nX-B: two\r\n", "", false, false},
      {"caller agent", "GET", "X-A: 1\r\nUser-Agent: mine/3\r\n", "", false, false},
      {"body", "POST", "X-A: 1\r\n", "abc", false, false},
      {"credentials", "GET", "X-A: 1\r\n", "", true, false},
      {"decoding", "GET", "Accept-Encoding: gzip\r\n", "", false, true},
      {"plain again", "GET", "", "", false, false},
  };
  bool cookie = false;  // the peer's cookie goes back from its first answer on
  for (const char* agent : {"kt7-agent/2", "  spaced agent", "a", "   ", ""}) {
    SCOPED_TRACE(std::string("agent '") + agent + "'");
    HINTERNET s = InternetOpenA(agent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    ASSERT_NE(s, nullptr);
    handles.push_back(s);
    ASSERT_NE(InternetSetStatusCallbackW(s, Recorder::Callback), INTERNET_INVALID_STATUS_CALLBACK);
    HINTERNET c = Connect(s, py.port());
    for (const Step& st : steps) {
      SCOPED_TRACE(st.name);
      HINTERNET r = Req(c, st.verb, "/h");
      ASSERT_NO_FATAL_FAILURE(AddCallerParts(r, st.lines, st.credentials, st.decoding));
      Response a = Exchange(r, st.body);
      ASSERT_EQ(a.error, 0u);
      const bool agentLine = *agent && std::string(st.lines).find("User-Agent") == std::string::npos;
      const std::string want =
          EchoedHead(st.verb, "/h", host, st.credentials, agentLine ? agent : "", st.lines, cookie, st.body);
      EXPECT_EQ(a.body.substr(0, a.body.find("\r\n\r\n") + 4), want);
      cookie = true;
      Close(r);
    }
  }
}

// Requests of one thread on one connection go out on the easy handle of
// the request before, which keeps the options that did not change: each
// request's head is its own whatever the one before it was (another target,
// verb, body, header lines, credentials, proxy, decoding, connect time-out),
// and the same again when it follows one that differed.
// Header lines that together are longer than a usual request's go out
// whole and in order, also where one of them holds a NUL (the line ends
// there, as it always did), and the next request of the connection sends
// only its own lines.
TEST_F(WinInetHttp, LongHeaderLinesGoOutWholeAndInOrder) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  ASSERT_NE(c, nullptr);
  for (size_t size : {size_t(300), size_t(700), size_t(3000)}) {
    SCOPED_TRACE(size);
    std::string lines, expected;
    for (char k : {'a', 'b', 'c', 'd'}) {
      const std::string line = std::string("X-Long-") + k + ": " + std::string(size, k);
      lines += line + "\r\n";
      expected += line + "\r\n";
    }
    std::string cut = "X-Cut: before";
    cut.push_back('\0');
    cut += "after\r\n";
    lines += cut;
    expected += "X-Cut: before\r\n";
    HINTERNET r = Req(c, "GET", "/long");
    ASSERT_TRUE(HttpAddRequestHeadersA(r, lines.data(), (DWORD)lines.size(), HTTP_ADDREQ_FLAG_ADD));
    Response a = Exchange(r);
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.status, 200u);
    EXPECT_NE(a.body.find(expected), std::string::npos) << a.body.substr(0, 400);
    EXPECT_EQ(a.body.find("after"), std::string::npos);
    Close(r);
    Response plain = Get(c, "/plain");
    EXPECT_EQ(plain.error, 0u);
    EXPECT_EQ(plain.body.find("X-Long-"), std::string::npos);
    EXPECT_EQ(plain.body.find("X-Cut"), std::string::npos);
  }
}

TEST_F(WinInetHttp, EachRequestHeadIsItsOwnAfterAnyOtherOnTheSameConnection) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  const std::string hostPort = "127.0.0.1:" + std::to_string(py.port());
  const std::string host = "Host: " + hostPort + "\r\n";
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  ASSERT_NE(c, nullptr);
  auto setProxy = [&](bool on) {
    INTERNET_PER_CONN_OPTIONA o[2] = {};
    o[0].dwOption = INTERNET_PER_CONN_FLAGS;
    o[0].Value.dwValue = on ? PROXY_TYPE_PROXY : PROXY_TYPE_DIRECT;
    o[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    o[1].Value.pszValue = (LPSTR)hostPort.c_str();  // the echo peer is its own proxy
    INTERNET_PER_CONN_OPTION_LISTA list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 2;
    list.pOptions = o;
    return InternetSetOptionA(s, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list);
  };
  struct Step {
    const char* name;
    const char* verb;
    const char* path;
    const char* lines;  // the caller's header lines
    const char* body;
    bool credentials, proxy, decoding;
    DWORD connectTimeout;  // 0: not set
  };
  const Step plain{"plain", "GET", "/h", "", "", false, false, false, 0};
  const Step others[] = {
      {"other target", "GET", "/other/path?q=1", "", "", false, false, false, 0},
      {"caller lines", "GET", "/h", "X-A: 1\r\nX-B: two\r\n", "", false, false, false, 0},
      {"other caller lines", "GET", "/h", "X-A: 2\r\n", "", false, false, false, 0},
      {"empty caller line", "GET", "/h", "X-Empty:\r\n", "", false, false, false, 0},
      {"accept", "GET", "/h", "Accept: text/plain\r\n", "", false, false, false, 0},
      {"body", "POST", "/h", "", "abc", false, false, false, 0},
      {"put body", "PUT", "/h", "Content-Type: text/plain\r\n", "de", false, false, false, 0},
      {"other verb", "DELETE", "/h", "", "", false, false, false, 0},
      {"credentials", "GET", "/h", "", "", true, false, false, 0},
      {"proxy", "GET", "/h", "", "", false, true, false, 0},
      {"decoding", "GET", "/h", "Accept-Encoding: gzip\r\n", "", false, false, true, 0},
      {"connect time-out", "GET", "/h", "", "", false, false, false, 5000},
  };
  // The peer's cookie goes back from its first answer on (the process's
  // session cookies are dropped first).
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0));
  bool cookie = false;
  auto run = [&](const Step& st) {
    SCOPED_TRACE(st.name);
    if (st.proxy) {
      ASSERT_TRUE(setProxy(true));
    }
    HINTERNET r = Req(c, st.verb, st.path);
    ASSERT_NE(r, nullptr);
    ASSERT_NO_FATAL_FAILURE(AddCallerParts(r, st.lines, st.credentials, st.decoding));
    if (st.connectTimeout) {
      DWORD ms = st.connectTimeout;
      ASSERT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, sizeof ms));
    }
    Response a = Exchange(r, st.body);
    ASSERT_EQ(a.error, 0u);
    EXPECT_EQ(a.status, 200u);
    const std::string head = a.body.substr(0, a.body.find("\r\n\r\n") + 4);
    if (st.proxy) {
      // The peer answers as the proxy: the target is absolute, the rest is
      // libcurl's way with a proxy (the agent an option, not a list line).
      EXPECT_EQ(head.rfind(std::string("GET http://") + hostPort + st.path + " HTTP/1.1\r\n" + host, 0), 0u) << head;
      EXPECT_NE(head.find("\r\nUser-Agent: kt7-test/1.0\r\n"), std::string::npos) << head;
    } else {
      EXPECT_EQ(head, EchoedHead(st.verb, st.path, host, st.credentials, "kt7-test/1.0", st.lines, cookie, st.body));
      EXPECT_EQ(a.body.substr(head.size()), st.body);
    }
    cookie = true;
    Close(r);
    if (st.proxy) {
      ASSERT_TRUE(setProxy(false));
    }
  };
  run(plain);
  run(plain);  // the same lines again
  for (const Step& st : others) {
    run(st);
    run(plain);
    if (HasFailure()) break;
  }
}

TEST_F(WinInetHttp, KeepAliveAndServerClosedConnections) {
  Nginx ng;
  ng.Put("a.txt", "A");
  ASSERT_TRUE(ng.Start("location / { }", "keepalive_requests 1;")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  for (int i = 0; i < 3; ++i) {
    Response a = Get(c, "/a.txt");
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.body, "A");
  }
  EXPECT_GE(rec.CountEventually(INTERNET_STATUS_CONNECTION_CLOSED, 2), 2) << "server closes after every answer";
}

// Bytes that come after a Content-Length body, whether with it or once the
// transfer is over, are nobody's answer: the body is exactly the announced
// one, the connection that holds them is never used again, the next request
// goes out on a new one, and that one is kept as ever.
TEST_F(WinInetHttp, BytesAfterTheBodyRetireTheirConnection) {
  for (const char* mode : {"trailing-same", "trailing-later"}) {
    SCOPED_TRACE(mode);
    PyServer py;
    ASSERT_TRUE(py.Start(kHttpScript, {mode})) << py.log();
    HINTERNET s = Open();
    HINTERNET c = Connect(s, py.port());
    Response a = Get(c, "/first");
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.body, "hello");
    ASSERT_TRUE(WaitUntil([&] { return LogCount(py.log(), "trailing sent") == 1; }, "the unasked bytes"));
    for (const char* path : {"/second", "/third"}) {
      Response b = Get(c, path);
      EXPECT_EQ(b.error, 0u) << path;
      EXPECT_EQ(b.body.rfind(std::string("GET ") + path + " HTTP/1.1\r\n", 0), 0u) << b.body;
    }
    EXPECT_EQ(LogCount(py.log(), "spoiled reused"), 0) << py.log();
    EXPECT_EQ(LogCount(py.log(), "connection used"), 2) << "one new connection, then kept: " << py.log();
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) EXPECT_TRUE(InternetCloseHandle(*it));
    handles.clear();
  }
}

// A chunked answer that ends with trailer fields: the header block
// reported once the body is read is the one reported before it (the
// trailers are not among its fields), on every answer of a kept-alive
// connection.
TEST_F(WinInetHttp, HeadReportedBeforeATrailedBodyStaysAfterIt) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"trailers"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HINTERNET r = Req(c, "GET", "/t");
    Response a = Exchange(r);
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "hello");
    EXPECT_EQ(a.headers, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\n\r\n");
    DWORD need = 0;
    EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &need, nullptr));
    std::string after(need, '\0');
    DWORD got = need;
    ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_RAW_HEADERS_CRLF, after.data(), &got, nullptr));
    after.resize(got);
    EXPECT_EQ(after, a.headers);
    char value[32] = "Trailer";
    DWORD len = sizeof value;
    EXPECT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_CUSTOM, value, &len, nullptr));
    EXPECT_STREQ(value, "X-Trailer");
    Close(r);
  }
}

// Whether the server closes the connection after its answer is read from
// the first Connection field of the answer, whatever the case of its name
// and the blanks before its colon; fields whose names only begin like it
// count for nothing, nor do later Connection fields.
TEST_F(WinInetHttp, FirstConnectionFieldTellsWhetherTheServerCloses) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"odd-fields"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  for (const char* path : {"/keep", "/keep", "/close"}) {
    Response a = Get(c, path);
    EXPECT_EQ(a.error, 0u) << path;
    EXPECT_EQ(a.status, 200u) << path;
    EXPECT_EQ(a.body, "ok") << path;
  }
  EXPECT_EQ(rec.CountEventually(INTERNET_STATUS_CONNECTION_CLOSED, 1), 1);
  Response last = Get(c, "/keep");
  EXPECT_EQ(last.error, 0u);
  EXPECT_EQ(last.body, "ok");
  EXPECT_EQ(rec.Count(INTERNET_STATUS_CONNECTION_CLOSED), 1) << "only the answer to /close announced its close";
}

TEST_F(WinInetHttp, ContentDecodingOnlyWithOption65) {
  Nginx ng;
  std::string text = BigText(20000);
  ng.Put("t.txt", text);
  ASSERT_TRUE(ng.Start("location / { gzip on; gzip_types text/plain application/octet-stream; gzip_min_length 1; }"))
      << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  DWORD on = 1;
  ASSERT_TRUE(InternetSetOptionA(c, INTERNET_OPTION_HTTP_DECODING, &on, sizeof on));
  HINTERNET r = Req(c, "GET", "/t.txt");
  ASSERT_TRUE(
      HttpAddRequestHeadersA(r, "Accept-Encoding: gzip, deflate\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA));
  Response a = Exchange(r);
  ASSERT_EQ(a.error, 0u);
  EXPECT_TRUE(a.body == text);
  EXPECT_FALSE(HasHeader(a.headers, "Content-Encoding")) << a.headers;
  EXPECT_FALSE(HasHeader(a.headers, "Content-Length"));

  DWORD off = 0;
  ASSERT_TRUE(InternetSetOptionA(c, INTERNET_OPTION_HTTP_DECODING, &off, sizeof off));
  HINTERNET r2 = Req(c, "GET", "/t.txt");
  ASSERT_TRUE(HttpAddRequestHeadersA(r2, "Accept-Encoding: gzip\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD));
  Response b = Exchange(r2);
  ASSERT_EQ(b.error, 0u);
  ASSERT_GE(b.body.size(), 2u);
  EXPECT_EQ((unsigned char)b.body[0], 0x1F);
  EXPECT_EQ((unsigned char)b.body[1], 0x8B);
  EXPECT_TRUE(HasHeader(b.headers, "Content-Encoding"));
}

TEST_F(WinInetHttp, BasicCredentialsFromOptions) {
  Nginx ng;
  ng.Put("p/s.txt", "secret");
  // user "alice", password "wonder" (apr1 hash made with openssl passwd).
  std::string hash;
  ASSERT_EQ(kt7test::Run("openssl", {"passwd", "-apr1", "-salt", "abcdefgh", "wonder"}, &hash), 0);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  WriteFile(ng.dir() + "/htpasswd", "alice:" + hash + "\n");
  ASSERT_TRUE(ng.Start("location /p/ { auth_basic \"x\"; auth_basic_user_file " + ng.dir() + "/htpasswd; }"))
      << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  Response a = Get(c, "/p/s.txt");
  EXPECT_EQ(a.status, 401u);
  ASSERT_TRUE(InternetSetOptionA(c, INTERNET_OPTION_USERNAME, (void*)"alice", 5));
  ASSERT_TRUE(InternetSetOptionA(c, INTERNET_OPTION_PASSWORD, (void*)"wonder", 6));
  char user[16];
  DWORD len = 0;
  EXPECT_FALSE(InternetQueryOptionA(c, INTERNET_OPTION_USERNAME, nullptr, &len));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 6u);
  ASSERT_TRUE(InternetQueryOptionA(c, INTERNET_OPTION_USERNAME, user, &len));
  EXPECT_STREQ(user, "alice");
  Response b = Get(c, "/p/s.txt");
  EXPECT_EQ(b.status, 200u);
  EXPECT_EQ(b.body, "secret");
}

// Requests of one connection run one after another on the transfer
// objects of their predecessors: nothing of one request (its verb, a body,
// credentials, decoding) may reach the next.
TEST_F(WinInetHttp, RequestsOfOneConnectionKeepNothingOfEachOther) {
  Nginx ng;
  ng.Put("a.txt", "AAAA");
  ng.Put("p/s.txt", "secret");
  std::string hash;
  ASSERT_EQ(kt7test::Run("openssl", {"passwd", "-apr1", "-salt", "abcdefgh", "wonder"}, &hash), 0);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  WriteFile(ng.dir() + "/htpasswd", "alice:" + hash + "\n");
  ASSERT_TRUE(ng.Start(
      "location /p/ { auth_basic \"x\"; auth_basic_user_file " + ng.dir() +
      "/htpasswd; }\n  location / { gzip on; gzip_types text/plain application/octet-stream; gzip_min_length 1; }"))
      << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // HEAD: headers only; the GET after it has its body again.
    HINTERNET h = Req(c, "HEAD", "/a.txt");
    Response head = Exchange(h);
    EXPECT_EQ(head.error, 0u);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    Close(h);
    Response get = Get(c, "/a.txt");
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.body, "AAAA");

    // A body sent with PUT (static files refuse it) is not sent again.
    HINTERNET put = Req(c, "PUT", "/a.txt");
    Response refused = Exchange(put, "payload");
    EXPECT_EQ(refused.error, 0u);
    EXPECT_EQ(refused.status, 405u);
    Close(put);
    Response again = Get(c, "/a.txt");
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, "AAAA");

    // A verb of its own (static files refuse it) is not the next one's.
    HINTERNET del = Req(c, "DELETE", "/a.txt");
    Response deleted = Exchange(del);
    EXPECT_EQ(deleted.error, 0u);
    EXPECT_EQ(deleted.status, 405u);
    Close(del);
    Response kept = Get(c, "/a.txt");
    EXPECT_EQ(kept.status, 200u);
    EXPECT_EQ(kept.body, "AAAA");

    // Credentials of one request stay with it.
    HINTERNET withAuth = Req(c, "GET", "/p/s.txt");
    ASSERT_TRUE(InternetSetOptionA(withAuth, INTERNET_OPTION_USERNAME, (void*)"alice", 5));
    ASSERT_TRUE(InternetSetOptionA(withAuth, INTERNET_OPTION_PASSWORD, (void*)"wonder", 6));
    Response allowed = Exchange(withAuth);
    EXPECT_EQ(allowed.status, 200u);
    EXPECT_EQ(allowed.body, "secret");
    Close(withAuth);
    Response denied = Get(c, "/p/s.txt");
    EXPECT_EQ(denied.status, 401u);

    // Decoding asked on one request only.
    HINTERNET decoded = Req(c, "GET", "/a.txt");
    DWORD on = 1;
    ASSERT_TRUE(InternetSetOptionA(decoded, INTERNET_OPTION_HTTP_DECODING, &on, sizeof on));
    ASSERT_TRUE(HttpAddRequestHeadersA(decoded, "Accept-Encoding: gzip\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD));
    Response plain = Exchange(decoded);
    EXPECT_EQ(plain.body, "AAAA");
    EXPECT_FALSE(HasHeader(plain.headers, "Content-Encoding"));
    Close(decoded);
    HINTERNET raw = Req(c, "GET", "/a.txt");
    ASSERT_TRUE(HttpAddRequestHeadersA(raw, "Accept-Encoding: gzip\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_ADD));
    Response zipped = Exchange(raw);
    ASSERT_GE(zipped.body.size(), 2u);
    EXPECT_EQ((unsigned char)zipped.body[0], 0x1F) << "the previous request's decoding stayed on";
    EXPECT_TRUE(HasHeader(zipped.headers, "Content-Encoding"));
    Close(raw);
  }
}

struct ErrorCase {
  const char* mode;
  DWORD receiveTimeout;
  DWORD expected;
};

class WinInetErrors : public InetFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(WinInetErrors, MapsToWinInetNumbers) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {GetParam().mode})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  DWORD t = GetParam().receiveTimeout;
  ASSERT_TRUE(InternetSetOptionA(c, INTERNET_OPTION_RECEIVE_TIMEOUT, &t, sizeof t));
  auto start = std::chrono::steady_clock::now();
  Response a = Get(c, "/x");
  EXPECT_EQ(a.error, GetParam().expected) << GetParam().mode;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Peers, WinInetErrors,
                         ::testing::Values(ErrorCase{"stall", 500, ERROR_INTERNET_TIMEOUT},
                                           ErrorCase{"close-early", 0, ERROR_HTTP_INVALID_SERVER_RESPONSE},
                                           ErrorCase{"malformed", 0, ERROR_HTTP_INVALID_SERVER_RESPONSE},
                                           ErrorCase{"close-mid-body", 0, ERROR_INTERNET_CONNECTION_ABORTED}),
                         [](const auto& info) {
                           std::string n = info.param.mode;
                           std::erase(n, '-');
                           return n;
                         });

TEST_F(WinInetHttp, RefusedConnectionAndSendTimeoutAsErrors) {
  int port = FreePort();  // nobody listens there
  HINTERNET s = Open();
  HINTERNET c = Connect(s, port);
  HINTERNET r = Req(c, "GET", "/");
  INTERNET_BUFFERSA b{};
  b.dwStructSize = sizeof b;
  EXPECT_EQ(Call(rec, [&] { return HttpSendRequestExA(r, &b, nullptr, 0, 0); }), ERROR_INTERNET_CANNOT_CONNECT);
  // Calls on a failed request fail at once.
  EXPECT_FALSE(HttpEndRequestW(r, nullptr, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
}

// A server name that no URL can hold fails each send as an invalid URL,
// the first on a new transfer handle and the next on the kept one alike,
// and a good server's requests right after go out as ever.
TEST_F(WinInetHttp, ServerNameNoUrlHoldsFailsEverySendAlike) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript)) << py.log();
  HINTERNET s = Open();
  HINTERNET bad = Connect(s, py.port(), "bad host");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    HINTERNET r = Req(bad, "GET", "/x");
    INTERNET_BUFFERSA b{};
    b.dwStructSize = sizeof b;
    EXPECT_EQ(Call(rec, [&] { return HttpSendRequestExA(r, &b, nullptr, 0, 0); }), ERROR_INTERNET_INVALID_URL);
    Close(r);
  }
  HINTERNET good = Connect(s, py.port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Response a = Get(good, "/x");
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.status, 200u);
  }
}

TEST_F(WinInetHttp, ReusedConnectionDyingUnderUploadAsksForResend) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"drop-second"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  Response a = Exchange(Req(c, "POST", "/1"), "first");
  EXPECT_EQ(a.error, 0u);
  Response b = Exchange(Req(c, "POST", "/2"), BigText(5000));
  EXPECT_EQ(b.error, ERROR_INTERNET_FORCE_RETRY);
}

TEST_F(WinInetHttp, CloseWhilePendingSilencesTheHandle) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"stall"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  HINTERNET r = Req(c, "GET", "/x");
  INTERNET_BUFFERSA b{};
  b.dwStructSize = sizeof b;
  ASSERT_EQ(Call(rec, [&] { return HttpSendRequestExA(r, &b, nullptr, 0, 0); }), 0u);
  ASSERT_FALSE(HttpEndRequestW(r, nullptr, 0, 0));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  int events = (int)rec.events().size();
  Close(r);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (size_t i = events; i < rec.events().size(); ++i) EXPECT_NE(rec.events()[i].handle, r);
}

}  // namespace

namespace {

TEST_F(WinInetHttp, SynchronousSessionsBlockAndNotifyNothing) {
  Nginx ng;
  ng.Put("s.txt", "sync body");
  ASSERT_TRUE(ng.Start("location / { }")) << ng.log();
  HINTERNET s = Open(INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET c = Connect(s, ng.port());
  HINTERNET r = Req(c, "GET", "/s.txt");
  INTERNET_BUFFERSA b{};
  b.dwStructSize = sizeof b;
  ASSERT_TRUE(HttpSendRequestExA(r, &b, nullptr, 0, rec.ctx()));
  ASSERT_TRUE(HttpEndRequestW(r, nullptr, 0, 0));
  char buf[64];
  DWORD n = 0;
  ASSERT_TRUE(InternetReadFile(r, buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "sync body");
  EXPECT_EQ(rec.completes(), 0);
}

// A read that comes before the body's bytes waits for them: it must not
// take the end of the transfer, arriving together with the bytes, for the
// end of the body. The peer sends the header first and the body a little
// later, so the read always waits for it.
struct PacedCase {
  int pauseMs;
  const char* framing;
  int rounds;
};
const PacedCase kPaced[] = {{300, "length", 1}, {300, "chunked", 1}, {2, "length", 50}, {2, "chunked", 50}};

// Reads the answer to GET `path` with InternetReadFile alone (no query of
// what is there first); `call` turns a pended call into its outcome.
template <class C>
std::string ReadWithoutQuery(HINTERNET r, C call, DWORD* error) {
  std::string body;
  *error = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    char buf[64];
    DWORD n = 0;
    if ((*error = call([&] { return InternetReadFile(r, buf, sizeof buf, &n); }))) return body;
    if (n == 0) return body;
    body.append(buf, n);
  }
  return body;
}

TEST_F(WinInetHttp, ReadBeforeTheBodyWaitsForItInEveryMode) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"paced"})) << py.log();
  for (bool async : {false, true}) {
    HINTERNET s = Open(INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, async ? INTERNET_FLAG_ASYNC : 0);
    HINTERNET c = Connect(s, py.port());
    auto call = [&](auto f) -> DWORD {
      if (async) return Call(rec, f);
      SetLastError(0);
      return f() ? 0 : GetLastError();
    };
    for (const PacedCase& pc : kPaced) {
      std::string path = "/paced/" + std::to_string(pc.pauseMs) + "/" + pc.framing;
      for (int i = 0; i < pc.rounds; ++i) {
        SCOPED_TRACE(path + (async ? " async" : " sync") + " round " + std::to_string(i));
        HINTERNET r = Req(c, "GET", path.c_str());
        INTERNET_BUFFERSA b{};
        b.dwStructSize = sizeof b;
        ASSERT_EQ(call([&] { return HttpSendRequestExA(r, &b, nullptr, 0, rec.ctx()); }), 0u);
        ASSERT_EQ(call([&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
        DWORD error = 0;
        std::string body = ReadWithoutQuery(r, call, &error);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(body, "paced body");
        Close(r);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_EQ(rec.completes(), rec.pended);
}

// Closing the request from inside its own REQUEST_COMPLETE is allowed and
// nothing follows for it.
struct SelfCloser {
  Recorder* rec;
  std::atomic<HINTERNET> target{nullptr};
  std::atomic<int> closed{0};
  static void Callback(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD len) {
    auto* self = (SelfCloser*)ctx;
    if (status == INTERNET_STATUS_REQUEST_COMPLETE && h == self->target.load()) {
      if (InternetCloseHandle(h)) ++self->closed;
    }
    Recorder::Callback(h, (DWORD_PTR)self->rec, status, info, len);
  }
};

TEST_F(WinInetHttp, CloseFromInsideTheCallbackAndParentCloseCancels) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"stall"})) << py.log();
  SelfCloser sc{&rec};
  HINTERNET s = InternetOpenA("kt7", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  ASSERT_NE(s, nullptr);
  InternetSetStatusCallbackW(s, SelfCloser::Callback);
  HINTERNET c = InternetConnectA(s, "127.0.0.1", (INTERNET_PORT)py.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                 (DWORD_PTR)&sc);
  HINTERNET r = HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, 0, (DWORD_PTR)&sc);
  sc.target = r;
  INTERNET_BUFFERSA b{};
  b.dwStructSize = sizeof b;
  ASSERT_FALSE(HttpSendRequestExA(r, &b, nullptr, 0, 0));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ++rec.pended;
  ASSERT_TRUE(rec.WaitCompletes(1, 10000));
  kt7test::WaitUntil([&] { return sc.closed.load() != 0; }, "the callback closed its request");
  EXPECT_EQ(sc.closed.load(), 1);
  // A second request whose pending end is cancelled by closing the connection.
  HINTERNET r2 = HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, 0, (DWORD_PTR)&sc);
  ASSERT_FALSE(HttpSendRequestExA(r2, &b, nullptr, 0, 0));
  ++rec.pended;
  ASSERT_TRUE(rec.WaitCompletes(2, 10000));
  ASSERT_FALSE(HttpEndRequestW(r2, nullptr, 0, 0));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ++rec.pended;
  EXPECT_TRUE(InternetCloseHandle(c));
  ASSERT_TRUE(rec.WaitCompletes(3, 10000));
  EXPECT_EQ(rec.LastComplete().error, ERROR_INTERNET_OPERATION_CANCELLED);
  EXPECT_FALSE(InternetReadFile(r2, nullptr, 0, nullptr));
  EXPECT_TRUE(InternetCloseHandle(r2));
  EXPECT_TRUE(InternetCloseHandle(s));
}

}  // namespace

namespace {

// The layer's own question on a request: how much of a whole, ended body is
// still unread. It answers only once the transfer is over, never pends and
// never disturbs a call in progress; the reads after it complete at once.
TEST_F(WinInetHttp, BodyHeldAnswersOnlyForAWholeBodyAndStartsNothing) {
  Nginx ng;
  const std::string body = BigText(1024);
  ng.Put("one.txt", body);
  ASSERT_TRUE(ng.Start("location / { }")) << ng.log();
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"stall"})) << py.log();
  HINTERNET s = Open();
  auto held = [](HINTERNET h, DWORD* n) {
    DWORD size = sizeof *n;
    SetLastError(0);
    BOOL ok = InternetQueryOptionA(h, KT7INTERNET_OPTION_BODY_HELD, n, &size);
    return ok ? 0u : GetLastError();
  };
  DWORD n = 7;
  EXPECT_EQ(held(s, &n), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);

  // An answer that never comes: no answer while the end of the request is
  // pending, and the pending call still completes when the handle closes.
  {
    HINTERNET c = Connect(s, py.port());
    EXPECT_EQ(held(c, &n), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    HINTERNET r = Req(c, "GET", "/x");
    EXPECT_EQ(held(r, &n), ERROR_IO_INCOMPLETE) << "nothing sent yet";
    INTERNET_BUFFERSA b{};
    b.dwStructSize = sizeof b;
    ASSERT_EQ(Call(rec, [&] { return HttpSendRequestExA(r, &b, nullptr, 0, 0); }), 0u);
    ASSERT_FALSE(HttpEndRequestW(r, nullptr, 0, 0));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(held(r, &n), ERROR_IO_INCOMPLETE);
    Close(r);
    Close(c);
  }

  HINTERNET c = Connect(s, ng.port());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HINTERNET r = Req(c, "GET", "/one.txt");
    INTERNET_BUFFERSA b{};
    b.dwStructSize = sizeof b;
    ASSERT_EQ(Call(rec, [&] { return HttpSendRequestExA(r, &b, nullptr, 0, 0); }), 0u);
    ASSERT_EQ(Call(rec, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
    // The headers are in; the body follows at once on loopback.
    DWORD got = 0;
    DWORD e = ERROR_IO_INCOMPLETE;
    for (int i = 0; i < 500 && e == ERROR_IO_INCOMPLETE; ++i) {
      e = held(r, &got);
      if (e == ERROR_IO_INCOMPLETE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(e, 0u);
    EXPECT_EQ(got, body.size());
    const int pended = rec.pended;
    // Asking again changes nothing.
    EXPECT_EQ(held(r, &got), 0u);
    EXPECT_EQ(got, body.size());
    std::string buf(body.size() + 100, '\0');
    DWORD read = 0;
    ASSERT_TRUE(InternetReadFile(r, buf.data(), 100, &read)) << "a held body is read without a wait";
    EXPECT_EQ(read, 100u);
    EXPECT_EQ(held(r, &got), 0u);
    EXPECT_EQ(got, body.size() - 100);
    ASSERT_TRUE(InternetReadFile(r, buf.data() + 100, (DWORD)buf.size() - 100, &read));
    EXPECT_EQ(read, body.size() - 100);
    buf.resize(body.size());
    EXPECT_TRUE(buf == body);
    ASSERT_TRUE(InternetReadFile(r, buf.data(), 10, &read));
    EXPECT_EQ(read, 0u) << "the end, at once";
    EXPECT_EQ(held(r, &got), 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(rec.pended, pended);
    Close(r);
  }
}

// A body much larger than what the layer reads ahead for a slow reader: the
// layer stops taking bytes from the connection once it holds its limit,
// takes them again after the reader drained part of it, and hands out every
// byte in order; what it holds stays bounded however long the body is.
TEST_F(WinInetHttp, SlowReaderOfALongBodyGetsEveryByteWithBoundedHolding) {
  Nginx ng;
  const std::string big = BigText(6u << 20);
  ng.Put("long.txt", big);
  ASSERT_TRUE(ng.Start("location / { }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  HINTERNET r = Req(c, "GET", "/long.txt");
  INTERNET_BUFFERSA b{};
  b.dwStructSize = sizeof b;
  ASSERT_EQ(Call(rec, [&] { return HttpSendRequestExA(r, &b, nullptr, 0, 0); }), 0u);
  ASSERT_EQ(Call(rec, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
  // The read-ahead limit, and at most one more piece of libcurl's.
  const DWORD bound = (1u << 20) + (256u << 10);
  std::string got;
  std::string buf(32768, '\0');
  DWORD most = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    if (guard % 12 == 0) {
      // Let the layer fill up (and stop taking bytes) before reading on.
      std::this_thread::sleep_for(std::chrono::milliseconds(guard < 48 ? 60 : 5));
      DWORD avail = 0;
      ASSERT_EQ(Call(rec, [&] { return InternetQueryDataAvailable(r, &avail, 0, 0); }), 0u);
      most = std::max(most, avail);
    }
    // Reads of all sizes, from one byte to a whole buffer.
    DWORD want = guard % 5 == 0 ? 1 + (DWORD)(guard % 7) : (DWORD)buf.size();
    DWORD n = 0;
    ASSERT_EQ(Call(rec, [&] { return InternetReadFile(r, buf.data(), want, &n); }), 0u);
    ASSERT_LE(n, want);
    if (n == 0) break;
    got.append(buf.data(), n);
  }
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, bound) << "the layer holds more than its read-ahead";
  ASSERT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  Close(r);
}

}  // namespace
