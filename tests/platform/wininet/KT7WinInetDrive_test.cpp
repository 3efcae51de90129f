// A waiting caller that moves its own request on (KT7InternetDriveRequest,
// KT7INTERNET_OPTION_CALLER_DRIVES), against nginx and scripted servers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "KT7Nginx.h"
#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "KT7Threads.h"
#include "KT7Wait.h"
#include "KT7WinInetHttpFixture.h"
#include "KT7WinInetScripts.h"

using namespace kt7test;

namespace {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>('a' + (x >> 27));
  }
  return s;
}

// Voluntary context switches of every thread of the process but this one.
long OtherThreadsSwitches() {
  long total = 0;
  std::string self = std::to_string(gettid());
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || self == e->d_name) continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
      std::string line;
      while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    closedir(d);
  }
  return total;
}

// One call of a request the calling thread drives, reported to rec: true
// when it succeeds at once, or pends and the drive completes it well.
template <class F>
bool DriveStep(Recorder& rec, HINTERNET r, F f) {
  int before = rec.completes();
  if (f()) return true;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  if (!KT7InternetDriveRequest(r, 20000) || !rec.WaitCompletes(before + 1, 20000)) return false;
  return rec.LastComplete().result != 0;
}

enum class Fetched { Whole, SendFailed, ReadFailed };

// Sends the request r (context ctx) and reads its answer to the end into
// *got, `piece` bytes a read, each call made through step (which runs it
// and says whether it succeeded).
template <class Step>
Fetched FetchThrough(HINTERNET r, DWORD_PTR ctx, size_t piece, Step step, std::string* got) {
  INTERNET_BUFFERSA b{};
  b.dwStructSize = sizeof b;
  if (!step([&] { return HttpSendRequestExA(r, &b, nullptr, 0, ctx); }) ||
      !step([&] { return HttpEndRequestW(r, nullptr, 0, 0); }))
    return Fetched::SendFailed;
  std::string buf(piece, '\0');
  for (int guard = 0; guard < 10000; ++guard) {
    DWORD n = 0;
    if (!step([&] { return InternetReadFile(r, buf.data(), (DWORD)buf.size(), &n); })) return Fetched::ReadFailed;
    if (!n) break;
    got->append(buf.data(), n);
  }
  return Fetched::Whole;
}

// Threads on which REQUEST_COMPLETE was delivered, beside the recorder.
std::mutex g_threadsMu;
std::vector<std::thread::id> g_completeThreads;
void TrackingCallback(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD len) {
  if (status == INTERNET_STATUS_REQUEST_COMPLETE) {
    std::lock_guard<std::mutex> g(g_threadsMu);
    g_completeThreads.push_back(std::this_thread::get_id());
  }
  Recorder::Callback(h, ctx, status, info, len);
}

class WinInetDrive : public InetFixture {
 protected:
  void SetUp() override {
    InetFixture::SetUp();
    std::lock_guard<std::mutex> g(g_threadsMu);
    g_completeThreads.clear();
  }

  HINTERNET OpenTracking() {
    HINTERNET s = Open();
    EXPECT_NE(InternetSetStatusCallbackW(s, TrackingCallback), INTERNET_INVALID_STATUS_CALLBACK);
    return s;
  }

  HINTERNET DrivenReq(HINTERNET c, const char* verb, const char* path) {
    HINTERNET r = Req(c, verb, path);
    DWORD one = 1;
    EXPECT_TRUE(InternetSetOptionA(r, KT7INTERNET_OPTION_CALLER_DRIVES, &one, sizeof one));
    return r;
  }

  // One call; a pended one is driven to its end by this thread, and its
  // completion must have been delivered when the drive returns.
  template <class F>
  DWORD Driven(HINTERNET r, F f) {
    int before = rec.completes();
    SetLastError(0);
    if (f()) return 0;
    DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) return e;
    ++rec.pended;
    EXPECT_TRUE(KT7InternetDriveRequest(r, 20000)) << GetLastError();
    // Delivered by now, unless the layer had completed the call before the
    // drive began: then its own thread notifies as ever.
    EXPECT_TRUE(rec.WaitCompletes(before + 1, 20000));
    Event c = rec.LastComplete();
    return c.result ? 0 : c.error;
  }

  // HttpSendRequestEx, driven; `total` announces a body to write.
  DWORD DrivenSend(HINTERNET r, DWORD total = 0) {
    INTERNET_BUFFERSA b{};
    b.dwStructSize = sizeof b;
    b.dwBufferTotal = total;
    return Driven(r, [&] { return HttpSendRequestExA(r, &b, nullptr, 0, rec.ctx()); });
  }

  Response DrivenGet(HINTERNET c, const char* path, DWORD piece = 32768) {
    Response out;
    HINTERNET r = DrivenReq(c, "GET", path);
    if ((out.error = DrivenSend(r))) return out;
    if ((out.error = Driven(r, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }))) return out;
    DWORD st = 0, len = sizeof st;
    EXPECT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &st, &len, nullptr));
    out.status = st;
    out.error = DrivenReadAll(r, &out.body, piece);
    Close(r);
    return out;
  }

  // `ng` serves `big` as /big.bin and `small` as /small.bin; *r is a
  // driven GET of /big.bin on the new connection handle *c, its header in.
  void DrivenBigAnswer(Nginx& ng, const std::string& big, const std::string& small, HINTERNET* c, HINTERNET* r) {
    ng.Put("big.bin", big);
    ng.Put("small.bin", small);
    ASSERT_TRUE(ng.Start("keepalive_requests 100000;\n    location / { }")) << ng.log();
    HINTERNET s = Open();
    *c = Connect(s, ng.port());
    *r = DrivenReq(*c, "GET", "/big.bin");
    ASSERT_EQ(DrivenSend(*r), 0u);
    ASSERT_EQ(Driven(*r, [&] { return HttpEndRequestW(*r, nullptr, 0, 0); }), 0u);
  }

  // The connection handle serves /small.bin whole after what went before.
  void ExpectNextServes(HINTERNET c, const std::string& small) {
    Response next = DrivenGet(c, "/small.bin");
    EXPECT_EQ(next.error, 0u);
    EXPECT_EQ(next.status, 200u);
    EXPECT_TRUE(next.body == small);
  }

  // Reads the answer to its end, each read driven: 0, or the first error.
  DWORD DrivenReadAll(HINTERNET r, std::string* body, DWORD piece = 65536) {
    std::string buf(piece, '\0');
    for (int guard = 0; guard < 1000000; ++guard) {
      DWORD n = 0;
      if (DWORD e = Driven(r, [&] { return InternetReadFile(r, buf.data(), piece, &n); })) return e;
      if (!n) break;
      body->append(buf.data(), n);
    }
    return 0;
  }
};

TEST_F(WinInetDrive, DrivenGetsWakeNoOtherThread) {
  Nginx ng;
  const std::string small = Pattern(1024, 1), big = Pattern(3u << 20, 2);
  ng.Put("small.bin", small);
  ng.Put("big.bin", big);
  ASSERT_TRUE(ng.Start("keepalive_requests 100000;\n    location / { }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  Response first = DrivenGet(c, "/small.bin");  // the connection is made here
  ASSERT_EQ(first.error, 0u);
  ASSERT_EQ(first.body, small);

  const long switches0 = OtherThreadsSwitches();
  for (int i = 0; i < 200; ++i) {
    Response a = DrivenGet(c, "/small.bin");
    ASSERT_EQ(a.error, 0u) << i;
    ASSERT_EQ(a.status, 200u);
    ASSERT_TRUE(a.body == small) << i;
  }
  const long switches = OtherThreadsSwitches() - switches0;
  // The layer's own thread looks at its timers now and then (more often on
  // a loaded machine), but is not woken for each request: several wake-ups
  // per request, over 400 in all, otherwise.
  EXPECT_LT(switches, 200) << "other threads were woken for driven requests";

  Response b = DrivenGet(c, "/big.bin", 4096);
  ASSERT_EQ(b.error, 0u);
  EXPECT_EQ(b.body.size(), big.size());
  EXPECT_TRUE(b.body == big);
}

// The same for requests in a lane of their connection: the kept connection
// with unasked bytes is left, the next driven request makes a new one.
// A driven read that comes before the body's bytes waits for them; the
// end of the transfer arriving with them is no end of the body before them.
TEST_F(WinInetDrive, ReadBeforeTheBodyWaitsForIt) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"paced"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  for (const char* framing : {"length", "chunked"}) {
    for (int pause : {300, 2}) {
      std::string path = "/paced/" + std::to_string(pause) + "/" + framing;
      for (int i = 0; i < (pause > 100 ? 1 : 50); ++i) {
        SCOPED_TRACE(path + " round " + std::to_string(i));
        Response a = DrivenGet(c, path.c_str(), 64);
        ASSERT_EQ(a.error, 0u);
        ASSERT_EQ(a.body, "paced body");
      }
    }
  }
}

TEST_F(WinInetDrive, BytesAfterTheBodyRetireTheirConnection) {
  for (const char* mode : {"trailing-same", "trailing-later"}) {
    SCOPED_TRACE(mode);
    PyServer py;
    ASSERT_TRUE(py.Start(kHttpScript, {mode})) << py.log();
    HINTERNET s = Open();
    HINTERNET c = Connect(s, py.port());
    Response a = DrivenGet(c, "/first");
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.body, "hello");
    ASSERT_TRUE(WaitUntil([&] { return LogCount(py.log(), "trailing sent") == 1; }, "the unasked bytes"));
    for (const char* path : {"/second", "/third"}) {
      Response b = DrivenGet(c, path);
      EXPECT_EQ(b.error, 0u) << path;
      EXPECT_EQ(b.body.rfind(std::string("GET ") + path + " HTTP/1.1\r\n", 0), 0u) << b.body;
    }
    EXPECT_EQ(LogCount(py.log(), "spoiled reused"), 0) << py.log();
    EXPECT_EQ(LogCount(py.log(), "connection used"), 2) << "one new connection, then kept: " << py.log();
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) EXPECT_TRUE(InternetCloseHandle(*it));
    handles.clear();
  }
}

TEST_F(WinInetDrive, DriveGivesUpAtItsTimeAndTheLayerGoesOn) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"slow-headers"})) << py.log();
  HINTERNET s = OpenTracking();
  HINTERNET c = Connect(s, py.port());
  for (bool callerDrives : {false, true}) {
    SCOPED_TRACE(callerDrives ? "caller drives" : "layer drives");
    HINTERNET r = callerDrives ? DrivenReq(c, "GET", "/slow") : Req(c, "GET", "/slow");
    ASSERT_EQ(DrivenSend(r), 0u);
    int before = rec.completes();
    ASSERT_FALSE(HttpEndRequestW(r, nullptr, 0, 0));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    ++rec.pended;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(KT7InternetDriveRequest(r, 200));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(spent, 190);
    EXPECT_LT(spent, 1200);
    EXPECT_EQ(rec.completes(), before);
    if (callerDrives) {
      // Nobody else moves it: the next drive does, and the answer comes
      // while it runs: its completion is delivered here, before the return.
      {
        std::lock_guard<std::mutex> g(g_threadsMu);
        g_completeThreads.clear();
      }
      EXPECT_TRUE(KT7InternetDriveRequest(r, 10000)) << GetLastError();
      EXPECT_EQ(rec.completes(), before + 1);
      std::lock_guard<std::mutex> g(g_threadsMu);
      ASSERT_EQ(g_completeThreads.size(), 1u);
      EXPECT_EQ(g_completeThreads[0], std::this_thread::get_id());
    } else {
      // The layer finishes it in the background as ever.
      EXPECT_TRUE(rec.WaitCompletes(before + 1, 10000));
    }
    Event e = rec.LastComplete();
    EXPECT_EQ(e.result, (DWORD_PTR)TRUE);
    DWORD st = 0, len = sizeof st;
    EXPECT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &st, &len, nullptr));
    EXPECT_EQ(st, 200u);
    Close(r);
  }
}

TEST_F(WinInetDrive, NothingToDriveAnswersAtOnce) {
  Nginx ng;
  ng.Put("a.txt", "a");
  ASSERT_TRUE(ng.Start("location / { }")) << ng.log();
  // Not a handle, or not a request.
  EXPECT_FALSE(KT7InternetDriveRequest(reinterpret_cast<HINTERNET>(0x12345678), 10));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  HINTERNET s = Open();
  EXPECT_FALSE(KT7InternetDriveRequest(s, 10));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  HINTERNET c = Connect(s, ng.port());
  // An asynchronous request with nothing pending.
  HINTERNET r = Req(c, "GET", "/a.txt");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(KT7InternetDriveRequest(r, 30000));
  // A drive that waited would wait its whole 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10000));
  Response a = Exchange(r);
  EXPECT_EQ(a.body, "a");
  EXPECT_TRUE(KT7InternetDriveRequest(r, 5000));
  // A synchronous session's calls block by themselves.
  HINTERNET ss = Open(INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET sc = Connect(ss, ng.port());
  HINTERNET sr = Req(sc, "GET", "/a.txt");
  EXPECT_FALSE(KT7InternetDriveRequest(sr, 10));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
  // The option belongs to requests.
  DWORD one = 1;
  EXPECT_FALSE(InternetSetOptionA(c, KT7INTERNET_OPTION_CALLER_DRIVES, &one, sizeof one));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  EXPECT_FALSE(InternetSetOptionA(r, KT7INTERNET_OPTION_CALLER_DRIVES, &one, 2));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_BAD_OPTION_LENGTH);
}

TEST_F(WinInetDrive, UndrivenOperationOfACallerDrivenRequestEndsWithItsTimeout) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"stall"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  HINTERNET r = DrivenReq(c, "GET", "/stall");
  DWORD ms = 300;
  ASSERT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
  INTERNET_BUFFERSA b{};
  b.dwStructSize = sizeof b;
  ASSERT_EQ(Call(rec, [&] { return HttpSendRequestExA(r, &b, nullptr, 0, rec.ctx()); }), 0u);
  // The promise is broken: nobody drives. The time-out still ends it.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(
                rec, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }, 10000),
            (DWORD)ERROR_INTERNET_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
}

TEST_F(WinInetDrive, ClosingADrivenRequestEndsTheDrive) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"stall"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  HINTERNET r = DrivenReq(c, "GET", "/stall");
  ASSERT_EQ(DrivenSend(r), 0u);
  ASSERT_FALSE(HttpEndRequestW(r, nullptr, 0, 0));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  // The handle is closed once this thread waits inside the drive: closed
  // before it, the drive would rightly refuse the handle.
  const pid_t driver = kt7test::ThisThreadId();
  std::atomic<bool> driving{false};
  std::thread closer([&] {
    kt7test::WaitUntil([&] { return driving.load() && kt7test::ThreadBlocked(driver); }, "the drive waits");
    InternetCloseHandle(r);
  });
  auto t0 = std::chrono::steady_clock::now();
  driving = true;
  EXPECT_TRUE(KT7InternetDriveRequest(r, 30000));
  // A drive that missed the close would run its whole 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10000));
  closer.join();
  std::erase(handles, r);
  // A closed handle is silent: nothing completes for it.
  EXPECT_EQ(rec.completes(), rec.pended);
}

TEST_F(WinInetDrive, DrivenUploadLargerThanTheSocketBuffers) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  const std::string body = Pattern(6u << 20, 3);
  HINTERNET r = DrivenReq(c, "POST", "/up");
  ASSERT_EQ(DrivenSend(r, static_cast<DWORD>(body.size())), 0u);
  const size_t piece = 256u << 10;
  for (size_t off = 0; off < body.size(); off += piece) {
    DWORD written = 0;
    DWORD n = static_cast<DWORD>(std::min(piece, body.size() - off));
    ASSERT_EQ(Driven(r, [&] { return InternetWriteFile(r, body.data() + off, n, &written); }), 0u) << off;
    ASSERT_EQ(written, n);
  }
  ASSERT_EQ(Driven(r, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
  std::string got;
  ASSERT_EQ(DrivenReadAll(r, &got), 0u);
  // The echo is the request head, a blank line, then the body.
  size_t sep = got.find("\r\n\r\n");
  ASSERT_NE(sep, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(body.size())), std::string::npos);
  EXPECT_EQ(got.size() - sep - 4, body.size());
  EXPECT_TRUE(got.compare(sep + 4, std::string::npos, body) == 0);
}

// A write that the socket has room for is handed to libcurl by the call
// itself: the caller does not have to drive a round for each piece.
TEST_F(WinInetDrive, DrivenWritesWithRoomInTheSocketCompleteAtOnce) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  // Far below what the loopback socket takes before its peer reads.
  const size_t piece = 1000, pieces = 32;
  const std::string body = Pattern(piece * pieces, 5);
  HINTERNET r = DrivenReq(c, "POST", "/up");
  ASSERT_EQ(DrivenSend(r, static_cast<DWORD>(body.size())), 0u);
  const int pendedBefore = rec.pended;
  for (size_t off = 0; off < body.size(); off += piece) {
    DWORD written = 0;
    ASSERT_EQ(Driven(r, [&] { return InternetWriteFile(r, body.data() + off, piece, &written); }), 0u) << off;
    ASSERT_EQ(written, piece);
  }
  // The first write may find libcurl still busy with the request head.
  EXPECT_LE(rec.pended - pendedBefore, 1);
  ASSERT_EQ(Driven(r, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
  std::string got;
  ASSERT_EQ(DrivenReadAll(r, &got), 0u);
  size_t sep = got.find("\r\n\r\n");
  ASSERT_NE(sep, std::string::npos);
  EXPECT_TRUE(got.compare(sep + 4, std::string::npos, body) == 0);
  Close(r);
}

TEST_F(WinInetDrive, ManyThreadsDrivingAndWaitingShareOneConnectionHandle) {
  Nginx ng;
  std::vector<std::string> files;
  const size_t sizes[] = {1, 1024, 32768, 65537, 300000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    files.push_back(Pattern(sizes[i], 10 + static_cast<unsigned>(i)));
    ng.Put("f" + std::to_string(i), files.back());
  }
  ASSERT_TRUE(ng.Start("keepalive_requests 100000;\n    location / { }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      // Each thread has its own recorder: its requests carry it as context.
      Recorder mine;
      // Even threads drive their requests; odd ones wait for the layer.
      const bool drive = t % 2 == 0;
      for (int i = 0; i < 40; ++i) {
        size_t k = static_cast<size_t>(t + i) % files.size();
        std::string path = "/f" + std::to_string(k);
        HINTERNET r = HttpOpenRequestA(c, "GET", path.c_str(), nullptr, nullptr, nullptr,
                                       INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT, mine.ctx());
        if (!r) {
          ++bad;
          continue;
        }
        DWORD one = 1;
        if (drive) InternetSetOptionA(r, KT7INTERNET_OPTION_CALLER_DRIVES, &one, sizeof one);
        auto step = [&](auto f) { return drive ? DriveStep(mine, r, f) : Call(mine, f) == 0; };
        std::string got;
        if (FetchThrough(r, mine.ctx(), 16384, step, &got) == Fetched::ReadFailed) got = "(read failed)";
        if (got != files[k]) ++bad;
        InternetCloseHandle(r);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(WinInetDrive, DriveBodyWaitsForASmallWholeBodyOnly) {
  Nginx ng;
  const std::string small = Pattern(20000, 5), big = Pattern(200000, 6);
  ng.Put("small.bin", small);
  ng.Put("big.bin", big);
  ASSERT_TRUE(ng.Start("location / { }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  auto sendAndEnd = [&](HINTERNET r) {
    ASSERT_EQ(DrivenSend(r), 0u);
    ASSERT_EQ(Driven(r, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
  };
  {
    HINTERNET r = DrivenReq(c, "GET", "/small.bin");
    // No answer header yet: nothing to wait for.
    EXPECT_FALSE(KT7InternetDriveBody(r, 1u << 20, 100));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    sendAndEnd(r);
    EXPECT_TRUE(KT7InternetDriveBody(r, static_cast<DWORD>(small.size()), 5000)) << GetLastError();
    DWORD held = 0, size = sizeof held;
    ASSERT_TRUE(InternetQueryOptionA(r, KT7INTERNET_OPTION_BODY_HELD, &held, &size));
    EXPECT_EQ(held, small.size());
    // Nothing was taken from the body: it reads whole.
    std::string got(small.size() + 1, '\0');
    DWORD n = 0;
    ASSERT_EQ(Driven(r, [&] { return InternetReadFile(r, got.data(), (DWORD)got.size(), &n); }), 0u);
    got.resize(n);
    EXPECT_TRUE(got == small);
    Close(r);
  }
  {
    // More than the reader wants to hold: it says so and reads nothing.
    HINTERNET r = DrivenReq(c, "GET", "/big.bin");
    sendAndEnd(r);
    EXPECT_FALSE(KT7InternetDriveBody(r, 1000, 5000));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
    std::string got, buf(65536, '\0');
    for (int guard = 0; guard < 1000; ++guard) {
      DWORD n = 0;
      ASSERT_EQ(Driven(r, [&] { return InternetReadFile(r, buf.data(), (DWORD)buf.size(), &n); }), 0u);
      if (!n) break;
      got.append(buf.data(), n);
    }
    EXPECT_TRUE(got == big);
    Close(r);
  }
}

TEST_F(WinInetDrive, DriveBodyGivesTheTransfersErrorOrItsTime) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"close-mid-body"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  HINTERNET r = DrivenReq(c, "GET", "/cut");
  ASSERT_EQ(DrivenSend(r), 0u);
  ASSERT_EQ(Driven(r, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
  // 1000 of 100000 bytes, then the server waits 0.2 s and closes: not
  // whole within 50 ms, then the transfer's error.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(KT7InternetDriveBody(r, 200000, 50));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
  EXPECT_FALSE(KT7InternetDriveBody(r, 200000, 10000));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_CONNECTION_ABORTED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
  Close(r);

  PyServer stall;
  ASSERT_TRUE(stall.Start(kHttpScript, {"slow-headers"})) << stall.log();
  HINTERNET c2 = Connect(s, stall.port());
  HINTERNET r2 = DrivenReq(c2, "GET", "/slow");
  ASSERT_EQ(DrivenSend(r2), 0u);
  ASSERT_FALSE(HttpEndRequestW(r2, nullptr, 0, 0));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  ++rec.pended;
  // A call is pending: the body cannot be waited for.
  EXPECT_FALSE(KT7InternetDriveBody(r2, 1000, 10));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  EXPECT_TRUE(KT7InternetDriveRequest(r2, 10000));
}

// Thread CPU time of the caller, in milliseconds.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

TEST_F(WinInetDrive, WaitingForASlowPeerDoesNotBurnTheCpu) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"slow-headers"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  for (int i = 0; i < 2; ++i) {
    HINTERNET r = DrivenReq(c, "GET", "/slow");
    ASSERT_EQ(DrivenSend(r), 0u);
    const double cpu0 = ThreadCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    // 1.5 s until the answer: the thread sleeps nearly all of it.
    ASSERT_EQ(Driven(r, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_LT(ThreadCpuMs() - cpu0, 100.0) << "the waiting thread spun";
    Close(r);
  }
}

TEST_F(WinInetDrive, DrivenAndUndrivenRequestsTakeTurnsOnOneConnection) {
  Nginx ng;
  const std::string body = Pattern(5000, 7);
  ng.Put("b.bin", body);
  ASSERT_TRUE(ng.Start("keepalive_requests 100000;\n    location / { }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  // The same kept connection (and the same recycled transfer handles) serve
  // requests that their caller drives and requests the layer moves on.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      Response a = DrivenGet(c, "/b.bin");
      ASSERT_EQ(a.error, 0u);
      EXPECT_TRUE(a.body == body);
    } else {
      HINTERNET r = Req(c, "GET", "/b.bin");
      Response a = Exchange(r);
      ASSERT_EQ(a.error, 0u);
      EXPECT_TRUE(a.body == body);
      Close(r);
    }
  }
}

// Long bodies on one kept connection, read in turn by a caller that drives
// its request and reads ahead into record-sized blocks (a transfer set up
// with a larger receive buffer) and through the layer's own buffer by
// requests it moves on itself: the recycled transfer handles change their
// receive buffer between the two, and every body comes whole and in order.
TEST_F(WinInetDrive, DrivenReadAheadAndUndrivenReadsOfLongBodiesTakeTurns) {
  Nginx ng;
  const std::string big = Pattern(5u << 20, 11);
  ng.Put("big.bin", big);
  ASSERT_TRUE(ng.Start("keepalive_requests 100000;\n    location / { }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  constexpr DWORD kBlock = 32768, kCount = 15;
  std::string first(kBlock, '\0');
  std::vector<std::string> ahead(kCount, std::string(kBlock, '\0'));
  std::vector<LPVOID> ptrs;
  for (auto& a : ahead) ptrs.push_back(a.data());
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      HINTERNET r = DrivenReq(c, "GET", "/big.bin");
      ASSERT_EQ(DrivenSend(r), 0u);
      ASSERT_EQ(Driven(r, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
      std::string got;
      for (int guard = 0; guard < 1000000; ++guard) {
        DWORD n = 0xDEAD;
        ASSERT_EQ(Driven(r, [&] {
                    return KT7InternetReadFileAhead(r, first.data(), kBlock, ptrs.data(), kCount, kBlock, &n);
                  }),
                  0u);
        ASSERT_LE(n, kBlock * (kCount + 1));
        if (!n) break;
        got.append(first.data(), std::min(n, kBlock));
        for (DWORD k = 0, left = n > kBlock ? n - kBlock : 0; left; ++k) {
          DWORD m = std::min(left, kBlock);
          got.append(ahead[k].data(), m);
          left -= m;
        }
      }
      ASSERT_EQ(got.size(), big.size());
      EXPECT_TRUE(got == big);
      Close(r);
    } else {
      HINTERNET r = Req(c, "GET", "/big.bin");
      Response a = Exchange(r);
      ASSERT_EQ(a.error, 0u);
      ASSERT_EQ(a.body.size(), big.size());
      EXPECT_TRUE(a.body == big);
      Close(r);
    }
  }
}

}  // namespace

namespace {

// At the limit of connections per server, driven requests of many threads
// wait for a connection of another to be free, and every answer is whole.
TEST_F(WinInetDrive, AtTheConnectionLimitDrivenRequestsWaitTheirTurn) {
  Nginx ng;
  const std::string body = Pattern(20000, 9);
  ng.Put("c.bin", body);
  ASSERT_TRUE(ng.Start("keepalive_requests 100000;\n    location / { }")) << ng.log();
  DWORD two = 2;
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &two, sizeof two));
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  std::atomic<int> bad{0}, done{0}, most{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      Recorder mine;
      for (int i = 0; i < 20; ++i) {
        HINTERNET r = HttpOpenRequestA(c, "GET", "/c.bin", nullptr, nullptr, nullptr,
                                       INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT, mine.ctx());
        DWORD one = 1;
        InternetSetOptionA(r, KT7INTERNET_OPTION_CALLER_DRIVES, &one, sizeof one);
        std::string got;
        FetchThrough(
            r, mine.ctx(), 8192, [&](auto f) { return DriveStep(mine, r, f); }, &got);
        if (got != body) ++bad;
        InternetCloseHandle(r);
      }
      ++done;
    });
  }
  while (done.load() < 8) {
    int now = EstablishedConnections(ng.port());
    if (now > most.load()) most = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(most.load(), 2);
  // The connection handle keeps what its requests used, for the next ones.
  const int kept = EstablishedConnections(ng.port());
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 2);
}

}  // namespace

// Reads with buffers ahead: each read fills its first buffer, then the
// buffers ahead in turn, and the bytes come out whole and in order whatever
// the sizes (a first buffer smaller than, equal to, or with no buffer
// ahead); a large body comes in reads larger than the first buffer.
TEST_F(WinInetDrive, ReadAheadFillsItsBuffersInTurn) {
  Nginx ng;
  const std::string big = Pattern(3u << 20, 5), small = Pattern(70000, 7);
  ng.Put("big.bin", big);
  ng.Put("small.bin", small);
  ASSERT_TRUE(ng.Start("keepalive_requests 100000;\n    location / { }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  struct Shape {
    DWORD first, count, size;
    bool large;
  };
  for (Shape sh : {Shape{1000, 3, 4096, true}, Shape{32768, 7, 32768, true}, Shape{5000, 0, 0, true},
                   Shape{1, 15, 1, false}}) {
    SCOPED_TRACE(std::to_string(sh.first) + " + " + std::to_string(sh.count) + " x " + std::to_string(sh.size));
    const std::string& want = sh.large ? big : small;
    HINTERNET r = DrivenReq(c, "GET", sh.large ? "/big.bin" : "/small.bin");
    ASSERT_EQ(DrivenSend(r), 0u);
    ASSERT_EQ(Driven(r, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
    std::string first(sh.first, '\0');
    std::vector<std::string> ahead(sh.count, std::string(sh.size, '\0'));
    std::vector<LPVOID> ptrs;
    for (auto& a : ahead) ptrs.push_back(a.data());
    const size_t room = sh.first + (size_t)sh.count * sh.size;
    std::string got;
    DWORD largest = 0;
    for (int guard = 0; guard < 4000000; ++guard) {
      DWORD n = 0xDEAD;
      ASSERT_EQ(Driven(r, [&] {
                  return KT7InternetReadFileAhead(r, first.data(), sh.first, ptrs.data(), sh.count, sh.size, &n);
                }),
                0u);
      ASSERT_LE(n, room);
      if (!n) break;
      largest = std::max(largest, n);
      got.append(first.data(), std::min<DWORD>(n, sh.first));
      for (DWORD i = 0, left = n > sh.first ? n - sh.first : 0; left; ++i) {
        DWORD k = std::min(left, sh.size);
        got.append(ahead[i].data(), k);
        left -= k;
      }
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // Loopback delivers far more than one byte or a thousand at a time.
    if (sh.count) {
      EXPECT_GT(largest, sh.first);
    }
    Close(r);
  }
}

// Bad buffers ahead are refused before anything is read, and the request
// reads on as ever afterwards.
TEST_F(WinInetDrive, ReadAheadRefusesBadBuffers) {
  Nginx ng;
  const std::string small = Pattern(5000, 6);
  ng.Put("small.bin", small);
  ASSERT_TRUE(ng.Start("location / { }")) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  HINTERNET r = DrivenReq(c, "GET", "/small.bin");
  ASSERT_EQ(DrivenSend(r), 0u);
  ASSERT_EQ(Driven(r, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
  char a[100], b[100];
  LPVOID two[2] = {a, nullptr};
  LPVOID many[16];
  for (auto& p : many) p = b;
  DWORD n = 7;
  struct Bad {
    LPVOID const* ahead;
    DWORD count, size, first;
  };
  for (Bad bad : {Bad{two, 2, 100, 100}, Bad{many, 16, 100, 100}, Bad{many, 1, 0, 100}, Bad{nullptr, 1, 100, 100},
                  Bad{many, 1, 100, 0}}) {
    SetLastError(0);
    EXPECT_FALSE(KT7InternetReadFileAhead(r, a, bad.first, bad.ahead, bad.count, bad.size, &n));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
  // More room than a count of bytes read can say.
  EXPECT_FALSE(KT7InternetReadFileAhead(r, a, 0x80000000u, many, 2, 0x40000000u, &n));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(KT7InternetReadFileAhead(r, a, 100, many, 1, 100, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  std::string body;
  ASSERT_EQ(DrivenReadAll(r, &body, 1000), 0u);
  EXPECT_TRUE(body == small);
  Close(r);
}

// A body cut short: the bytes that came are read across the buffers, then
// the transfer's error.
TEST_F(WinInetDrive, ReadAheadGivesTheBytesBeforeTheError) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"close-mid-body"})) << py.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, py.port());
  HINTERNET r = DrivenReq(c, "GET", "/cut");
  ASSERT_EQ(DrivenSend(r), 0u);
  ASSERT_EQ(Driven(r, [&] { return HttpEndRequestW(r, nullptr, 0, 0); }), 0u);
  std::string first(100, '\0');
  std::vector<std::string> ahead(3, std::string(400, '\0'));
  LPVOID ptrs[3] = {ahead[0].data(), ahead[1].data(), ahead[2].data()};
  std::string got;
  DWORD error = 0;
  for (int guard = 0; guard < 2000 && !error; ++guard) {
    DWORD n = 0;
    error = Driven(r, [&] { return KT7InternetReadFileAhead(r, first.data(), 100, ptrs, 3, 400, &n); });
    if (error) break;
    ASSERT_NE(n, 0u) << "the end of a body that was cut short";
    got.append(first.data(), std::min<DWORD>(n, 100));
    for (DWORD i = 0, left = n > 100 ? n - 100 : 0; left; ++i) {
      DWORD k = std::min<DWORD>(left, 400);
      got.append(ahead[i].data(), k);
      left -= k;
    }
  }
  EXPECT_EQ(error, (DWORD)ERROR_INTERNET_CONNECTION_ABORTED);
  EXPECT_EQ(got, std::string(1000, 'x'));
  Close(r);
}

// A caller that drives its request and reads ahead into buffers smaller
// than what the socket holds: between its reads the transfer waits with
// the rest, and reads of any other kind in between (a question for what
// is there, a plain read, a small one) take the body on whole and in
// order; the connection then serves the next request.
TEST_F(WinInetDrive, ReadAheadOfAFastBodyThenOtherReadsTakeItOnInOrder) {
  Nginx ng;
  const std::string big = Pattern(8u << 20, 9), small = Pattern(5000, 3);
  HINTERNET c = nullptr, r = nullptr;
  ASSERT_NO_FATAL_FAILURE(DrivenBigAnswer(ng, big, small, &c, &r));
  // The socket holds far more than these buffers take at once.
  constexpr DWORD kFirst = 32768, kCount = 3, kSize = 32768;
  std::string first(kFirst, '\0');
  std::vector<std::string> ahead(kCount, std::string(kSize, '\0'));
  LPVOID ptrs[kCount] = {ahead[0].data(), ahead[1].data(), ahead[2].data()};
  std::string got, piece(1000, '\0');
  for (int round = 0; round < 1000000; ++round) {
    DWORD n = 0xDEAD;
    switch (round % 4) {
      case 0:
      case 1:
        ASSERT_EQ(Driven(r, [&] { return KT7InternetReadFileAhead(r, first.data(), kFirst, ptrs, kCount, kSize, &n); }),
                  0u);
        ASSERT_LE(n, kFirst + kCount * kSize);
        got.append(first.data(), std::min(n, kFirst));
        for (DWORD i = 0, left = n > kFirst ? n - kFirst : 0; left; ++i) {
          DWORD k = std::min(left, kSize);
          got.append(ahead[i].data(), k);
          left -= k;
        }
        break;
      case 2: {
        DWORD avail = 0xDEAD;
        ASSERT_EQ(Driven(r, [&] { return InternetQueryDataAvailable(r, &avail, 0, rec.ctx()); }), 0u);
        if (got.size() < big.size()) {
          EXPECT_GT(avail, 0u);
        }
        continue;
      }
      default:
        ASSERT_EQ(Driven(r, [&] { return InternetReadFile(r, piece.data(), (DWORD)piece.size(), &n); }), 0u);
        got.append(piece.data(), n);
        break;
    }
    if (!n) break;
  }
  ASSERT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  Close(r);
  ExpectNextServes(c, small);
}

// A request closed while the rest of its body waits in the socket, after a
// read ahead filled its buffers: the close ends it, and the connection
// handle serves the next request whole.
TEST_F(WinInetDrive, ClosingARequestWhoseReadAheadWasFullEndsIt) {
  Nginx ng;
  const std::string big = Pattern(8u << 20, 4), small = Pattern(3000, 8);
  HINTERNET c = nullptr, r = nullptr;
  ASSERT_NO_FATAL_FAILURE(DrivenBigAnswer(ng, big, small, &c, &r));
  std::string first(32768, '\0'), second(32768, '\0');
  LPVOID ptrs[1] = {second.data()};
  std::string got;
  for (int i = 0; i < 4; ++i) {
    DWORD n = 0;
    ASSERT_EQ(Driven(r, [&] { return KT7InternetReadFileAhead(r, first.data(), 32768, ptrs, 1, 32768, &n); }), 0u);
    ASSERT_GT(n, 0u);
    got.append(first.data(), std::min<DWORD>(n, 32768));
    if (n > 32768) got.append(second.data(), n - 32768);
  }
  EXPECT_TRUE(got == big.substr(0, got.size()));
  Close(r);
  ExpectNextServes(c, small);
}
