// The launcher search on the launcher's fixed ports (HTTP on 127.0.0.1,
// then HTTPS at the launcher's host name). These ports are machine-wide:
// every case holds the CTest lock "launcher_ports" and, for test runs of
// other build trees on the same machine, a file lock of the same name; it
// refuses to run when another program listens on one of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "KT7TestCA.h"
#include "KT7TestSupport.h"
#include "KT7UpgradeScenario.h"
#include "QVNSysAppUgradeManager.h"
#include "QVNSysTrace.h"

using A = QVNSysAppUpgradeManagerAccess;
using M = QVNSysAppUpgradeManager;
using kt7test::kLauncherHttpPorts;
using kt7test::kLauncherHttpsPorts;
using nlohmann::json;

namespace {

const HRESULT kNoLauncher = static_cast<HRESULT>(0x803D000Du);

// Held while a case uses the fixed ports.
class PortsFileLock {
 public:
  bool Acquire() {
    fd_ = open("/tmp/kt7-launcher-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  ~PortsFileLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

bool IsHttpsPort(int p) {
  return p == kLauncherHttpsPorts[0] || p == kLauncherHttpsPorts[1] || p == kLauncherHttpsPorts[2];
}

class UpgradeLauncherPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher's ports are fixed and lie partly in the range the kernel
    // hands out to outgoing connections, so any program's connection may
    // hold one for as long as it lives. A network namespace of the case's
    // own (where the test may make one) gives it a loopback nobody else
    // uses; elsewhere the lock and the waits below keep the cases apart.
    kt7test::EnterPrivateNetworkNamespace();
    ASSERT_TRUE(lock_.Acquire()) << "the launcher ports stay taken by another test run";
    unsetenv("QVN_QORV_CHECK_UPDATE_LAUNCHERHTTP");
    unsetenv("QVN_QORV_CHECK_UPDATE_LAUNCHERHOST");
    // Another program may hold one of the ports a moment (they lie partly in
    // the range the kernel hands out): wait for them, boundedly.
    for (int p : AllPorts()) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!kt7test::LoopbackPortFree(p) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(kt7test::LoopbackPortFree(p)) << "port " << p << " is taken by another program";
    }
    ASSERT_TRUE(ca_.ok()) << ca_.log();
    cert_ = ca_.Issue("launcher", "DNS:localhost,IP:127.0.0.1");
    setenv("SSL_CERT_FILE", ca_.caFile().c_str(), 1);
  }
  static std::vector<int> AllPorts() {
    return {kLauncherHttpPorts[0],  kLauncherHttpPorts[1],  kLauncherHttpPorts[2],
            kLauncherHttpsPorts[0], kLauncherHttpsPorts[1], kLauncherHttpsPorts[2]};
  }
  // The peer holds every fixed port in `held` for the whole case, so that
  // no other program answers there; only the ports of `answering` answer
  // the launcher search, the others close the connection unanswered.
  bool StartLauncher(const std::vector<int>& answering, std::vector<int> held = AllPorts()) {
    json listen = json::array();
    for (int p : held) listen.push_back({{"port", p}, {"tls", IsHttpsPort(p)}});
    json config = {{"listen", listen}, {"cert", cert_.cert}, {"key", cert_.key}};
    config["routes"] = Routes(answering);
    return launcher_.Start(config);
  }
  void Answering(const std::vector<int>& answering) {
    json config = launcher_.config();
    config["routes"] = Routes(answering);
    launcher_.SetConfig(config);
  }
  static json Routes(const std::vector<int>& answering) {
    json routes = kt7test::LauncherRoutes();
    routes["GET /"] = {{"kind", "drop"}};
    for (int p : answering) routes[std::to_string(p) + " GET /"] = kt7test::Reply(200, "launcher");
    return routes;
  }
  // The ports the search asked, in order. A request that met a kept
  // connection the peer had closed is sent once more by the client: a
  // repeat is one try.
  std::vector<int> PortsAsked(size_t from = 0) {
    std::vector<int> out;
    auto requests = launcher_.Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r["path"] != "/" || r["port"] == launcher_.port()) continue;
      if (out.empty() || out.back() != r["port"].get<int>()) out.push_back(r["port"]);
    }
    return out;
  }
  PortsFileLock lock_;
  kt7test::TestCA ca_;
  kt7test::CertFiles cert_;
  kt7test::UpgradePeer launcher_;
};

}  // namespace

TEST_F(UpgradeLauncherPorts, FirstAnsweringPortInOrder) {
  ASSERT_TRUE(StartLauncher({})) << launcher_.log();
  struct Case {
    std::vector<int> answering;
    std::string found;
    std::vector<int> tries;
  } cases[] = {
      {{33150}, "http://127.0.0.1:33150", {20250, 33150}},
      {{40550, 20300}, "http://127.0.0.1:40550", {20250, 33150, 40550}},
      {{20250, 33150}, "http://127.0.0.1:20250", {20250}},
      {{33200, 40600}, "https://localhost:33200", {20250, 33150, 40550, 20300, 33200}},
  };
  for (const auto& c : cases) {
    Answering(c.answering);
    launcher_.ClearRequests();
    M m;
    EXPECT_EQ(A::CheckLauncherPort(m), S_FALSE) << c.found;
    EXPECT_EQ(A::LauncherURL(m), c.found.c_str());
    EXPECT_EQ(PortsAsked(), c.tries) << c.found;
    // A second call asks the known launcher only.
    size_t before = launcher_.Requests().size();
    EXPECT_EQ(A::CheckLauncherPort(m), S_OK);
    EXPECT_EQ(PortsAsked(before), std::vector<int>({c.tries.back()})) << c.found;
    ASSERT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), S_OK);
    EXPECT_EQ(A::DaemonVersion(m), "2.7.1");
  }
}

TEST_F(UpgradeLauncherPorts, OnlyHttpsWhenHttpIsOff) {
  ASSERT_TRUE(StartLauncher({20250, 40600})) << launcher_.log();
  setenv("QVN_QORV_CHECK_UPDATE_LAUNCHERHTTP", "1", 1);
  M m;
  EXPECT_EQ(A::CheckLauncherPort(m), S_FALSE);
  EXPECT_EQ(A::LauncherURL(m), "https://localhost:40600");
  EXPECT_EQ(PortsAsked(), std::vector<int>({20300, 33200, 40600}));
}

TEST_F(UpgradeLauncherPorts, LauncherHostSetting) {
  ASSERT_TRUE(StartLauncher({33200})) << launcher_.log();
  setenv("QVN_QORV_CHECK_UPDATE_LAUNCHERHOST", "127.0.0.1", 1);
  M m;
  EXPECT_EQ(A::CheckLauncherPort(m), S_FALSE);
  EXPECT_EQ(A::LauncherURL(m), "https://127.0.0.1:33200");
}

TEST_F(UpgradeLauncherPorts, NoLauncherAnywhere) {
  ASSERT_TRUE(StartLauncher({})) << launcher_.log();
  QVNSysTraceCapture capture("AppUpgrade");
  M m;
  EXPECT_EQ(A::CheckLauncherPort(m), kNoLauncher);
  EXPECT_EQ(m.GetUpdateInstruction(), M::UPDATE_NO_LAUNCHER);
  EXPECT_TRUE(A::LauncherURL(m).IsEmpty());
  EXPECT_TRUE(capture.Contains("Could NOT retrieve Launcher port"));
  EXPECT_EQ(PortsAsked(), AllPorts());
}

TEST_F(UpgradeLauncherPorts, TestModeEndsAtTheSecondFailure) {
  ASSERT_TRUE(StartLauncher({40550})) << launcher_.log();
  int dead = kt7test::FreePort();
  kt7test::ReleasePort(dead);
  QVNSysTraceCapture capture("AppUpgrade");
  M m(ZEPUnicodeString(("http://127.0.0.1:" + std::to_string(dead)).c_str()));
  EXPECT_EQ(A::CheckLauncherPort(m), kNoLauncher);
  EXPECT_TRUE(capture.Contains("Could NOT retrieve Launcher port (for testing purpose)"));
  EXPECT_TRUE(PortsAsked().empty());  // no search in test mode
  // The next failure resets the manager, ends test mode and searches.
  EXPECT_EQ(A::CheckLauncherPort(m), S_FALSE);
  EXPECT_FALSE(A::TestMode(m));
  EXPECT_EQ(A::LauncherURL(m), "http://127.0.0.1:40550");
}

TEST_F(UpgradeLauncherPorts, GoneLauncherIsSearchedAgain) {
  ASSERT_TRUE(StartLauncher({20250})) << launcher_.log();
  M m;
  ASSERT_EQ(A::CheckLauncherPort(m), S_FALSE);
  ASSERT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), S_OK);
  Answering({40550});
  EXPECT_EQ(A::CheckLauncherPort(m), S_FALSE);
  EXPECT_EQ(A::LauncherURL(m), "http://127.0.0.1:40550");
  EXPECT_TRUE(A::DaemonVersion(m).IsEmpty());  // the reset forgot the old launcher
}

TEST_F(UpgradeLauncherPorts, StrangerOnTheFirstPortIsPassedOver) {
  kt7test::StrangerListener stranger;
  ASSERT_TRUE(stranger.Start(20250, R"({"returnCode":0,"content":{"daemon":"9","msi":"9"}})")) << stranger.log();
  std::vector<int> others = AllPorts();
  others.erase(others.begin());
  ASSERT_TRUE(StartLauncher({33150}, others)) << launcher_.log();
  QVNSysTraceCapture capture("AppUpgrade");
  M m;
  EXPECT_EQ(A::CheckLauncherPort(m), S_FALSE);
  EXPECT_EQ(A::LauncherURL(m), "http://127.0.0.1:33150");
  EXPECT_TRUE(capture.Contains(
      "Launcher at http://127.0.0.1:20250 refused: its port is held by user 65534, not by root or this user"));
  EXPECT_EQ(PortsAsked(), std::vector<int>({33150}));
  EXPECT_EQ(stranger.log().find("REQUEST"), std::string::npos) << stranger.log();
  // With the launcher silent, the stranger alone is no launcher.
  Answering({});
  M alone;
  EXPECT_EQ(A::CheckLauncherPort(alone), kNoLauncher);
  EXPECT_EQ(stranger.log().find("REQUEST"), std::string::npos) << stranger.log();
}
