/*
 * Runs HTTP requests through the WinInet calls and collects each answer in one value. A test calls
 * Open, Connect and Req in that order, since each needs the handle of the one before, then
 * Exchange or Get. Exchange sends the head, writes the body in pieces, ends the request and hands
 * over to ReadAll; the first step that fails stops it and leaves its error in the Response. One
 * Recorder is shared by the steps, and the open handles are kept in a list for TearDown.
 */
#pragma once
// Shared fixture of the WinInet layer tests: sessions with a recording
// callback, a whole-request helper, and the checks every test ends with
// (one REQUEST_COMPLETE per pended call, all handles closed, no thread left).
#include <cstring>

#include "KT7WinInetTestUtil.h"

namespace kt7test {

struct Response {
  // Zero when every step succeeded; after a failure the fields below hold only what was read
  // before it.
  DWORD error = 0;  // first failing step's error
  DWORD status = 0;
  std::string headers;  // HTTP_QUERY_RAW_HEADERS_CRLF
  std::string body;
};

class InetFixture : public ::testing::Test {
 protected:
  Recorder rec;
  int threads0 = 0;
  std::vector<HINTERNET> handles;

  void SetUp() override { threads0 = ThreadCount(); }

  void TearDown() override {
    // Newest first, so requests close before their connection and connections before their
    // session.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) EXPECT_TRUE(InternetCloseHandle(*it));
    handles.clear();
    EXPECT_EQ(rec.completes(), rec.pended) << "REQUEST_COMPLETE count differs from the pended calls";
    EXPECT_TRUE(WaitThreads(threads0)) << "threads left: " << ThreadCount() << " (was " << threads0 << ")";
  }

  HINTERNET Open(DWORD access = INTERNET_OPEN_TYPE_DIRECT, const char* proxy = nullptr, const char* bypass = nullptr,
                 DWORD flags = INTERNET_FLAG_ASYNC) {
    HINTERNET s = InternetOpenA("kt7-test/1.0", access, proxy, bypass, flags);
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    handles.push_back(s);
    // Set before Connect is called, because handles made from a session inherit its callback at
    // creation.
    EXPECT_NE(InternetSetStatusCallbackW(s, Recorder::Callback), INTERNET_INVALID_STATUS_CALLBACK);
    return s;
  }
  HINTERNET Connect(HINTERNET s, int port, const char* host = "127.0.0.1") {
    HINTERNET c = InternetConnectA(s, host, (INTERNET_PORT)port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, rec.ctx());
    EXPECT_NE(c, nullptr);
    if (c) handles.push_back(c);
    return c;
  }
  HINTERNET Req(HINTERNET c, const char* verb, const char* path, DWORD flags = 0) {
    HINTERNET r = HttpOpenRequestA(c, verb, path, nullptr, nullptr, nullptr,
                                   flags | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT, rec.ctx());
    EXPECT_NE(r, nullptr);
    if (r) handles.push_back(r);
    return r;
  }
  // The handle must leave the list too, or TearDown would close it a second time and fail the
  // test.
  void Close(HINTERNET h) {
    EXPECT_TRUE(InternetCloseHandle(h));
    std::erase(handles, h);
  }

  // Size in hex, then the data: "hello" becomes "5\r\nhello\r\n", and 1000 bytes start with "3e8".
  // An empty piece would give the mark that ends the body.
  static std::string Frame(const std::string& piece) {
    char hex[32];
    snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
    return hex + piece + "\r\n";
  }

  // Sends the request (body written in pieces; chunked: framed by the
  // caller, as the library's driver does), ends it and reads everything.
  Response Exchange(HINTERNET r, const std::string& body = "", bool chunked = false, size_t piece = 1000) {
    Response out;
    if (chunked) {
      EXPECT_TRUE(HttpAddRequestHeadersA(r, "Transfer-Encoding: chunked\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_REPLACE));
    }
    INTERNET_BUFFERSA b{};
    b.dwStructSize = sizeof b;
    // A chunked body has no announced total, so the field stays zero.
    if (!chunked) b.dwBufferTotal = (DWORD)body.size();
    if ((out.error = Call(rec, [&] { return HttpSendRequestExA(r, &b, nullptr, 0, rec.ctx()); }))) return out;
    // piece must not be zero, or off would never advance. An empty body writes nothing here.
    for (size_t off = 0; off < body.size(); off += piece) {
      std::string p = body.substr(off, piece);
      if (chunked) p = Frame(p);
      DWORD written = 0;
      if ((out.error = Call(rec, [&] { return InternetWriteFile(r, p.data(), (DWORD)p.size(), &written); })))
        return out;
      // For a chunked piece the count includes the framing, as p was replaced by its framed form.
      EXPECT_EQ(written, p.size());
    }
    if (chunked) {
      DWORD written = 0;
      if ((out.error = Call(rec, [&] { return InternetWriteFile(r, "0\r\n\r\n", 5, &written); }))) return out;
      EXPECT_EQ(written, 5u);
    }
    if ((out.error = Call(rec, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }))) return out;
    ReadAll(r, &out);
    return out;
  }

  void ReadAll(HINTERNET r, Response* out) {
    DWORD st = 0, len = sizeof st;
    EXPECT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &st, &len, nullptr));
    out->status = st;
    DWORD need = 0;
    EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &need, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::string h(need, '\0');
    DWORD got = need;
    EXPECT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_RAW_HEADERS_CRLF, h.data(), &got, nullptr));
    // The size asked for includes the terminating NUL, the size returned does not, so this trims
    // it.
    h.resize(got);
    out->headers = h;
    for (int guard = 0; guard < 100000; ++guard) {
      DWORD avail = 0;
      if ((out->error = Call(rec, [&] { return InternetQueryDataAvailable(r, &avail, 0, 0); }))) return;
      // At the end avail is 0, yet one byte is still asked for: only a read that returns nothing
      // from a non-empty buffer proves the end.
      std::string buf(avail ? avail : 1, '\0');
      DWORD n = 0;
      if ((out->error = Call(rec, [&] { return InternetReadFile(r, buf.data(), (DWORD)buf.size(), &n); }))) return;
      if (n == 0) return;
      out->body.append(buf.data(), n);
    }
  }

  // The request handle stays open until TearDown; use Req and Close to end it sooner.
  Response Get(HINTERNET c, const char* path, DWORD flags = 0) { return Exchange(Req(c, "GET", path, flags)); }
};

// Ignores case and matches whole names at a line start: the line break put before both texts lets
// the first line match, and the colon keeps "Content" from matching "Content-Length".
inline bool HasHeader(const std::string& raw, const std::string& name) {
  std::string l = "\r\n";
  for (char ch : raw) l += (char)tolower((unsigned char)ch);
  std::string n = "\r\n";
  for (char ch : name) n += (char)tolower((unsigned char)ch);
  return l.find(n + ":") != std::string::npos;
}

}  // namespace kt7test
