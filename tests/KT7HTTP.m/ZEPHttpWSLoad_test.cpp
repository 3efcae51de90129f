// Many threads through both WebSocket drivers at once, against
// python3-websockets: 32 threads, each on its own connection, send 1,000
// messages each to the echo path and check every answer byte for byte;
// at the end no descriptor of the process is left open. The socket driver
// ('z') reads through DownloadEx, on every other connection with its reader
// thread; the WinInet driver ('Z') through its download worker. One case
// per process, so that each count of descriptors is the case's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KT7TestSupport.h"
#include "KT7WSTestSupport.h"
#include "KT7Wait.h"
#include "ZEPHttpDriver.h"
#include "ZEPHttpWSDriver.h"
#include "ZEPHttpWWSDriver.h"

namespace {

const int kThreads = 32;
const int kMessages = 1000;

// The i-th message of thread t: mostly small, now and then one that the
// socket driver sends in several frames, and (where the driver shows them)
// an empty one.
std::string Message(int t, int i, bool withEmpty) {
  if (withEmpty && i % 97 == 0) return std::string();
  size_t n = 1 + static_cast<size_t>((i * 131 + t * 17) % 4000);
  if (i % 250 == 125) n = 70000;
  return kt7ws::Pattern(n, t * 7 + i);
}

struct Failures {
  std::mutex lock;
  std::vector<std::string> what;
  std::atomic<int> count{0};
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(lock);
    if (what.size() < 10) what.push_back(s);
    ++count;
  }
};

// One message of the socket driver: DownloadEx hands out a whole one.
bool ReadMessage(ZEPHttpDriver* d, std::string* out) {
  LONGLONG size = 0;
  char* body = nullptr;
  int end = 0;
  int r = d->DownloadEx(0, &size, &body, &end);
  out->assign(body ? body : "", body ? static_cast<size_t>(size) : 0);
  free(body);
  return r == 0 && !end;
}

// `want` bytes of the WinInet driver's stream (it shows no boundaries).
bool ReadBytes(ZEPHttpDriver* d, size_t want, std::string* out) {
  out->clear();
  while (out->size() < want) {
    LONGLONG size = 0;
    char* body = nullptr;
    int end = 0;
    int r = d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end);
    if (body) out->append(body, static_cast<size_t>(size));
    free(body);
    if (r < 0 || end) return false;
  }
  return out->size() == want;
}

void SocketDriverThread(const kt7ws::WsServer& ws, int t, Failures* f, int messages) {
  auto* d = new ZEPHttpWSDriver();
  const std::string where = "thread " + std::to_string(t);
  if (d->OpenRequest("WS", ws.Url("/echo").c_str(), 0, nullptr) != 0) {
    f->Add(where + ": no upgrade");
    d->Release();
    return;
  }
  if (t % 2 && d->FinalizeRequest() != 0) f->Add(where + ": no reader thread");
  d->AddRequestHeaders("WS_BINARY", 0x40000000);
  for (int i = 0; i < messages; ++i) {
    const std::string m = Message(t, i, true);
    if (d->SendRequest(m.data(), static_cast<LONGLONG>(m.size()), 1) != 0) {
      f->Add(where + ": send " + std::to_string(i) + " failed");
      break;
    }
    std::string got;
    if (!ReadMessage(d, &got) || got != m) {
      f->Add(where + ": echo " + std::to_string(i) + " differs (" + std::to_string(got.size()) + " of " +
             std::to_string(m.size()) + " bytes)");
      break;
    }
  }
  d->CloseRequest();
  d->Release();
}

void WinInetDriverThread(const kt7ws::WsServer& ws, int t, Failures* f, int messages) {
  auto* d = new ZEPHttpWWSDriver();
  const std::string where = "thread " + std::to_string(t);
  if (d->OpenRequest("GET", ws.Url("/echo").c_str(), 0, nullptr) != 0) {
    f->Add(where + ": no upgrade");
    d->Release();
    return;
  }
  for (int i = 0; i < messages; ++i) {
    const std::string m = Message(t, i, false);
    if (d->SendRequest(m.data(), static_cast<LONGLONG>(m.size()), 1) != 0) {
      f->Add(where + ": send " + std::to_string(i) + " failed");
      break;
    }
    std::string got;
    if (!ReadBytes(d, m.size(), &got) || got != m) {
      f->Add(where + ": echo " + std::to_string(i) + " differs (" + std::to_string(got.size()) + " of " +
             std::to_string(m.size()) + " bytes)");
      break;
    }
  }
  d->ReleaseFromClient();
  d->Release();
}

// What the open descriptors are, for a failure's message.
std::string Descriptors() {
  std::string out;
  for (int fd = 0; fd < 1024; ++fd) {
    char path[64], target[256];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    out += "\n  " + std::to_string(fd) + " " + target;
  }
  return out;
}

template <class Body>
void RunThreads(Body body) {
  QVNSysTO(10000, 10000, 30000);
  kt7ws::WsServer ws;
  ASSERT_TRUE(ws.Start()) << ws.server.log();
  // One connection first: what the transport keeps for the whole process
  // from its first use (the WinInet layer's engine and its wake-up pair)
  // is there before the count.
  {
    Failures warm;
    body(ws, 0, &warm, 1);
    ASSERT_EQ(warm.count.load(), 0) << (warm.what.empty() ? "" : warm.what[0]);
  }
  const int before = kt7test::OpenDescriptorCount();
  Failures f;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { body(ws, t, &f, kMessages); });
  for (auto& th : threads) th.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("%d threads x %d messages: %.2f s, %.0f round trips/s\n", kThreads, kMessages, s, kThreads * kMessages / s);
  EXPECT_EQ(f.count.load(), 0);
  for (const std::string& w : f.what) ADD_FAILURE() << w;
  // Every connection, reader thread and worker's hold on a descriptor is
  // gone once the drivers are (the WinInet layer closes its connections as
  // their WebSockets end, which may take it a moment).
  EXPECT_TRUE(kt7test::WaitUntil([&] { return kt7test::OpenDescriptorCount() <= before; }, "the descriptors back",
                                 std::chrono::milliseconds(20000)))
      << kt7test::OpenDescriptorCount() << " open, " << before << " before" << Descriptors();
}

}  // namespace

TEST(HttpWSLoad, SocketDriverThirtyTwoThreads) { RunThreads(SocketDriverThread); }

TEST(HttpWSLoad, WinInetDriverThirtyTwoThreads) {
  if (getenv("HTTPDriver")) GTEST_SKIP();
  RunThreads(WinInetDriverThread);
}
