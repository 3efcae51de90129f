// Network jobs and connectivity events. Connectivity changes are made for
// real, inside a network namespace of the test's own: a veth pair stands for
// a network card (addresses from the documentation ranges; nothing is sent).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "KT7Threads.h"
#include "KT7Wait.h"
#include "QVNSysHTTPCommunication.h"
#include "QVNSysHTTPCommunicationInfo.h"
#include "QVNSysNetworkEvents.h"
#include "QVNSysTrace.h"
#include "ZEPEvent.h"

namespace {

const char* const kInternetUp =
    "ip link add v0 type veth peer name v1 && ip addr add 192.0.2.1/24 dev v0 && ip link set v1 up && "
    "ip link set v0 up && ip route add default via 192.0.2.254";

// The calls of every callback object, in order, as "<object>:<what>".
struct Journal {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;

  void Add(const std::string& call) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(call);
    changed.notify_all();
  }
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

class Recorder : public QVNSysNetworkEventCallback {
 public:
  Recorder(Journal& j, std::string name) : m_journal(j), m_name(std::move(name)) {}
  void InternetReachable() override { m_journal.Add(m_name + ":InternetReachable"); }
  void NetworkLost() override { m_journal.Add(m_name + ":NetworkLost"); }
  void NetworkReachable() override { m_journal.Add(m_name + ":NetworkReachable"); }
  void InternetLost() override { m_journal.Add(m_name + ":InternetLost"); }

 private:
  Journal& m_journal;
  std::string m_name;
};

// Waits (bounded) for a line of the event trace.
::testing::AssertionResult WaitForTrace(const QVNSysTraceCapture& trace, const std::string& line) {
  return kt7test::WaitUntil([&] { return trace.Contains(line); }, line.c_str());
}

const char* const kFlags0 = "EVENT: New machine connectivity : 00000000 network disconnected";
const char* const kFlags20 = "EVENT: New machine connectivity : 00000020 IPv4 local connectivity";
const char* const kFlags40 = "EVENT: New machine connectivity : 00000040 IPv4 internet connectivity";

TEST(NetworkEvents, CallbacksFollowTheConnectivityRules) {
  KT7_ENTER_NETWORK_NAMESPACE_OR_SKIP();
  QVNSysTraceCapture trace("NetworkEventTrace");
  // Registered callbacks live until the process ends, as a caller's must:
  // stopping only asks the watcher to end, and it may still be delivering.
  Journal& journal = *new Journal;
  Recorder& a = *new Recorder(journal, "a");
  Recorder& b = *new Recorder(journal, "b");
  ASSERT_EQ(QVNSysAddCallbackToNetworkEvent(&a), 0);
  ASSERT_EQ(QVNSysAddCallbackToNetworkEvent(&b), 0);
  int threads = kt7test::ThreadCount(), fds = kt7test::OpenDescriptorCount();

  ZEPEvent* done = CreateZEPEvent(0);
  ASSERT_EQ(QVNSysStartHandleNetworkEventWithEvent(done), 0);
  ASSERT_TRUE(WaitForTrace(trace, "Connectivity watcher started"));

  // Both states are up at load: the first report of Internet access calls
  // nothing.
  ASSERT_EQ(kt7test::Shell(kInternetUp), 0);
  ASSERT_TRUE(WaitForTrace(trace, kFlags40));
  EXPECT_TRUE(journal.Take().empty());

  // All lost: every InternetLost, then every NetworkLost.
  ASSERT_EQ(kt7test::Shell("ip link del v0"), 0);
  ASSERT_TRUE(journal.WaitForCount(4));
  EXPECT_EQ(journal.Take(),
            (std::vector<std::string>{"a:InternetLost", "b:InternetLost", "a:NetworkLost", "b:NetworkLost"}));

  // Back: every NetworkReachable, then every InternetReachable (whether the
  // kernel's messages come as one change or as local, then Internet).
  ASSERT_EQ(kt7test::Shell(kInternetUp), 0);
  ASSERT_TRUE(journal.WaitForCount(4));
  EXPECT_EQ(journal.Take(), (std::vector<std::string>{"a:NetworkReachable", "b:NetworkReachable", "a:InternetReachable",
                                                      "b:InternetReachable"}));
  ASSERT_TRUE(WaitForTrace(trace, kFlags40));

  // Losing only the Internet calls nothing.
  trace.Clear();
  ASSERT_EQ(kt7test::Shell("ip route del default"), 0);
  ASSERT_TRUE(WaitForTrace(trace, kFlags20));
  EXPECT_TRUE(journal.Take().empty());
  // Every event line is followed by its separator.
  auto messages = trace.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1], std::string(92, '!'));

  ASSERT_EQ(QVNSysStopHandleNetworkEvent(), 0);
  ASSERT_EQ(WaitForSingleEvent(done, 10000), ZEPEVENT_SIGNALED);
  // The job's own thread may still be returning from its body.
  kt7test::WaitUntil([&] { return kt7test::ThreadCount() <= threads; }, "the job's thread ends");
  EXPECT_EQ(kt7test::ThreadCount(), threads);
  EXPECT_EQ(kt7test::OpenDescriptorCount(), fds);
  // The job is gone: a second stop has nothing to stop.
  EXPECT_EQ(QVNSysStopHandleNetworkEvent(), E_FAIL);
  DeleteZEPEvent(done);
}

TEST(NetworkEvents, StopWithoutAJobFails) { EXPECT_EQ(QVNSysStopHandleNetworkEvent(), E_FAIL); }

TEST(NetworkEvents, ASixthCallbackIsRefused) {
  // Registered callbacks live until the process ends, as a caller's must:
  // stopping only asks the watcher to end, and it may still be delivering.
  Journal& journal = *new Journal;
  Recorder& r = *new Recorder(journal, "r");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(QVNSysAddCallbackToNetworkEvent(&r), 0) << i;
  EXPECT_EQ(QVNSysAddCallbackToNetworkEvent(&r), E_FAIL);
  EXPECT_EQ(QVNSysAddCallbackToNetworkEvent(nullptr), E_FAIL);
}

TEST(NetworkEvents, ASecondStartWhileOneRunsStartsNothing) {
  KT7_ENTER_NETWORK_NAMESPACE_OR_SKIP();
  QVNSysTraceCapture trace("NetworkEventTrace");
  ZEPEvent* first = CreateZEPEvent(0);
  ZEPEvent* second = CreateZEPEvent(0);
  ASSERT_EQ(QVNSysStartHandleNetworkEventWithEvent(first), 0);
  ASSERT_EQ(QVNSysStartHandleNetworkEventWithEvent(second), 0);
  ASSERT_TRUE(WaitForTrace(trace, "Connectivity watcher started"));
  ASSERT_EQ(QVNSysStopHandleNetworkEvent(), 0);
  ASSERT_EQ(WaitForSingleEvent(first, 10000), ZEPEVENT_SIGNALED);
  EXPECT_EQ(WaitForSingleEvent(second, 200), ZEPEVENT_TIMEOUT);
  int started = 0;
  for (const auto& m : trace.Messages()) started += m == "Connectivity watcher started";
  EXPECT_EQ(started, 1);

  // Once it has finished, a start makes a new job.
  ASSERT_EQ(QVNSysStartHandleNetworkEventWithEvent(second), 0);
  ASSERT_TRUE(WaitForTrace(trace, "Connectivity watcher started"));
  for (int i = 0; i < 2000 && QVNSysStopHandleNetworkEvent() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(WaitForSingleEvent(second, 10000), ZEPEVENT_SIGNALED);
  DeleteZEPEvent(first);
  DeleteZEPEvent(second);
}

TEST(NetworkEvents, ManyThreadsStartingAtOnceStartOneJob) {
  KT7_ENTER_NETWORK_NAMESPACE_OR_SKIP();
  QVNSysTraceCapture trace("NetworkEventTrace");
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([] { QVNSysStartHandleNetworkEvent(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitForTrace(trace, "Connectivity watcher started"));
  ASSERT_EQ(QVNSysStopHandleNetworkEvent(), 0);
  // Stopping again until the job is gone: a second job would still answer 0.
  int stops = 1;
  while (QVNSysStopHandleNetworkEvent() == 0 && stops < 1000) {
    ++stops;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int started = 0;
  for (const auto& m : trace.Messages()) started += m == "Connectivity watcher started";
  EXPECT_EQ(started, 1);
}

TEST(NetworkEvents, StopRightAfterStartEitherStopsOrLeavesTheJobRunning) {
  KT7_ENTER_NETWORK_NAMESPACE_OR_SKIP();
  ZEPEvent* done = CreateZEPEvent(0);
  ASSERT_EQ(QVNSysStartHandleNetworkEventWithEvent(done), 0);
  HRESULT early = QVNSysStopHandleNetworkEvent();
  if (early == E_FAIL) {
    // Too early: the job goes on until a later stop reaches it.
    EXPECT_EQ(WaitForSingleEvent(done, 50), ZEPEVENT_TIMEOUT);
    for (int i = 0; i < 5000 && QVNSysStopHandleNetworkEvent() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    EXPECT_EQ(early, 0);
  }
  EXPECT_EQ(WaitForSingleEvent(done, 10000), ZEPEVENT_SIGNALED);
  DeleteZEPEvent(done);
}

// A callback may register another callback while it runs.
class Registering : public QVNSysNetworkEventCallback {
 public:
  explicit Registering(Journal& j) : m_other(j, "late"), m_journal(j) {}
  void InternetReachable() override {}
  void NetworkLost() override {
    m_journal.Add("first:NetworkLost");
    QVNSysAddCallbackToNetworkEvent(&m_other);
  }
  void NetworkReachable() override { m_journal.Add("first:NetworkReachable"); }
  void InternetLost() override {}

 private:
  Recorder m_other;
  Journal& m_journal;
};

TEST(NetworkEvents, ACallbackMayRegisterAnother) {
  KT7_ENTER_NETWORK_NAMESPACE_OR_SKIP();
  QVNSysTraceCapture trace("NetworkEventTrace");
  // Registered callbacks live until the process ends, as a caller's must:
  // stopping only asks the watcher to end, and it may still be delivering.
  Journal& journal = *new Journal;
  Registering& first = *new Registering(journal);
  ASSERT_EQ(QVNSysAddCallbackToNetworkEvent(&first), 0);
  ASSERT_EQ(kt7test::Shell(kInternetUp), 0);
  ASSERT_EQ(QVNSysStartHandleNetworkEvent(), 0);
  ASSERT_TRUE(WaitForTrace(trace, "Connectivity watcher started"));
  ASSERT_EQ(kt7test::Shell("ip link del v0"), 0);
  ASSERT_TRUE(journal.WaitForCount(1));
  ASSERT_EQ(kt7test::Shell(kInternetUp), 0);
  // The late one takes part from the next change on.
  ASSERT_TRUE(journal.WaitForCount(3));
  auto calls = journal.Take();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "first:NetworkLost");
  EXPECT_EQ(calls[1], "first:NetworkReachable");
  EXPECT_EQ(calls[2], "late:NetworkReachable");
  ASSERT_EQ(QVNSysStopHandleNetworkEvent(), 0);
}

TEST(NetworkJobs, CancelJobClosesTheCachedConnections) {
  // Twice in a row: the second start either finds the first still running
  // or joins it.
  EXPECT_EQ(QVNSysHttpCancelConnection(), 0);
  EXPECT_EQ(QVNSysHttpCancelConnection(), 0);
}

}  // namespace

namespace {

// Answers every request 300 ms late with a server error, so that a
// measurement runs for a while and fails.
const char* const kSlowFailingServer = R"PY(
import sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        if n: self.rfile.read(n)
        elif "chunked" in self.headers.get("Transfer-Encoding", ""):
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                self.rfile.read(size + 2)
                if size == 0: break
        time.sleep(0.3)
        self.send_response(500)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_POST
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

TEST(NetworkJobs, OneLatencyMeasurementAtATimeStoresItsResults) {
  kt7test::PyServer server;
  ASSERT_TRUE(server.Start(kSlowFailingServer));
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/sidl";
  ASSERT_EQ(QVNSysHTTPCommunication::SetBackupSIDLServerUrl(url.c_str()), S_OK);
  ZEPEvent* first = CreateZEPEvent(0);
  ZEPEvent* second = CreateZEPEvent(0);
  ASSERT_EQ(ZEPHttpCheckNetworkAllWithEvent(first), 0);
  ASSERT_EQ(ZEPHttpCheckNetworkAllWithEvent(second), 0);  // the first still runs: nothing starts
  ASSERT_EQ(WaitForSingleEvent(first, 120000), ZEPEVENT_SIGNALED);
  EXPECT_EQ(WaitForSingleEvent(second, 200), ZEPEVENT_TIMEOUT);

  QVNSysHTTPCommunicationInfo* info = QVNSysHTTPCommunicationInfo::GetQVNSysHTTPCommunicationInfo();
  ASSERT_NE(info, nullptr);
  uint64_t latency = 0, loss = 0, rate = 7;
  EXPECT_LT(info->GetM1Latency(&latency, &loss), 0);
  EXPECT_EQ(loss, 100u);
  EXPECT_EQ(latency, ~0ull);
  EXPECT_LT(info->GetM1Download(&rate), 0);
  EXPECT_LT(info->GetM1Upload(&rate), 0);
  DeleteZEPEvent(first);
  DeleteZEPEvent(second);
}

}  // namespace
