// The launcher's installation against a scripted platform over https (the
// test authority's certificate), a stub installer on PATH that records its
// arguments and writes the launcher's come-back event into the event
// channel's folder, and the self-update's argument object.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KT7Process.h"
#include "KT7TestCA.h"
#include "KT7UpgradeScenario.h"
#include "KT7WinHandle.h"
#include "QVNSysAppUgradeManager.h"
#include "QVNSysTrace.h"
#include "ZEPSysCookie.h"

using A = QVNSysAppUpgradeManagerAccess;
using M = QVNSysAppUpgradeManager;
using kt7test::Reply;
using nlohmann::json;

namespace {

const HRESULT kFormat = static_cast<HRESULT>(0x803D0000u);
// The result when the come-back event does not arrive before the wait ends, for an installation
// and a self-update alike.
const HRESULT kTimeout = static_cast<HRESULT>(0x800F0239u);
// One result for every way the installer step goes wrong here: a non-zero exit, a program that
// cannot be started, no installer configured, a refusal at the wrapper or an exit status that
// cannot be read.
const HRESULT kInstaller = static_cast<HRESULT>(0x800F0248u);
const char* const kPackage = "launcher package bytes\n";

// The stub script puts this text between double quotes in a shell command, so the attribute uses
// single quotes. A double quote, dollar sign or backquote added here would be taken by the shell
// and change the event.
const char* const kComeback =
    "<Event><System><Provider Name='QORVANTHEUM Launcher'/><EventID>257</EventID><Task>2</Task></System></Event>";

// Gets the digest from the md5sum program, whose output starts with 32 hex digits followed by the
// file name. A failed command gives an empty string, which SetUp catches by its length check. The
// path goes into the shell command unquoted, so the folder's name must hold no spaces.
std::string Md5Of(const std::string& data, kt7test::TempDir& dir) {
  kt7test::WriteFile(dir.file("md5.in"), data);
  std::string cmd = "md5sum " + dir.file("md5.in") + " > " + dir.file("md5.out");
  if (std::system(cmd.c_str()) != 0) return "";
  return kt7test::ReadFile(dir.file("md5.out")).substr(0, 32);
}

bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Global because the progress callback is a plain function. It keeps growing across calls, so a
// test that compares it after several runs must clear it in between. An installation reports 0 to
// 3, a self-update 4 and 5.
std::vector<int> g_steps;
int Record(UpgradeProgress_t step, int, void*) {
  g_steps.push_back(step);
  return 0;
}

// Each case gets its own folder tree, certificate authority and platform, and environment
// variables lead the manager to them. The manager asks the platform for the build, then for the
// offer, downloads the package over https, runs the stub found on PATH and waits for the event
// that the stub drops into the spool.
class LauncherInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok()) << ca_.log();
    cert_ = ca_.Issue("platform", "DNS:localhost,IP:127.0.0.1");
    // OpenSSL reads its trusted roots from this file, so the platform's certificate for localhost
    // verifies without touching the machine's own store.
    setenv("SSL_CERT_FILE", ca_.caFile().c_str(), 1);
    // The download folder is made below TMPDIR, so packages stay inside the case's folder and
    // Folder() can work out their path.
    setenv("TMPDIR", dir_.file("tmp").c_str(), 1);
    mkdir(dir_.file("tmp").c_str(), 0755);
    setenv("QVN_QORV_EVENT_SPOOL", dir_.file("events").c_str(), 1);
    mkdir(dir_.file("events").c_str(), 0700);
    mkdir(dir_.file("events/Application").c_str(), 0700);
    // The stub installer: records its arguments, then announces the
    // launcher's come-back as a launcher does.
    mkdir(dir_.file("bin").c_str(), 0755);
    // The script records $0 and each argument on a line of its own. It writes the event under a
    // temporary name and then moves it, so a reader of the Application folder never meets a
    // half-written file. The event comes before the exit, so a non-zero STUB_EXIT still leaves a
    // come-back behind.
    std::string stub = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + dir_.file("argv") + "\n" + "printf '%s' \"" +
                       std::string(kComeback) + "\" > " + dir_.file("events/.tmp") + "\n" + "mv " +
                       dir_.file("events/.tmp") + " " + dir_.file("events/Application/e1.xml") + "\n" +
                       "exit ${STUB_EXIT:-0}\n";
    kt7test::WriteFile(dir_.file("bin/kt7-stub-installer"), stub);
    chmod(dir_.file("bin/kt7-stub-installer").c_str(), 0755);
    // The stub's folder goes first so that its bare name resolves there. The rest of PATH stays,
    // because the script needs mv and Md5Of needs md5sum.
    std::string path = dir_.file("bin") + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("QVN_QORV_LAUNCHER_INSTALLER", "kt7-stub-installer", 1);
    setenv("QVN_QORV_LAUNCHER_ELEVATE", "", 1);
    // Caps the 60-second wait, so a come-back that is missed fails the case after 20 seconds.
    setenv("QVN_QORV_LAUNCHER_WAIT_MAX_MS", "20000", 1);

    tlsPort_ = kt7test::FreePort();
    // Adds a TLS port beside the peer's plain HTTP port. The routes start empty and are set after
    // the start, since the build answer contains the platform's own URL.
    json config = {{"listen", json::array({{{"port", tlsPort_}, {"tls", true}}})},
                   {"cert", cert_.cert},
                   {"key", cert_.key},
                   {"routes", json::object()}};
    ASSERT_TRUE(platform_.Start(config)) << platform_.log();
    https_ = "https://localhost:" + std::to_string(tlsPort_);
    // The build answer names the pod and the address for the offer request, so the manager reaches
    // /rpc only by reading onlineInstallURL from here.
    platform_.SetRoute("GET /resources/AppsMngt/infos/build",
                       Reply(200, json{{"build", "pod7"}, {"onlineInstallURL", platform_.url() + "/rpc"}}.dump()));
    platform_.SetRoute("GET /pkg/l.msi", Reply(200, kPackage));
    md5_ = Md5Of(kPackage, dir_);
    ASSERT_EQ(md5_.size(), 32u);
    Offer(https_ + "/pkg/l.msi", static_cast<long long>(std::string(kPackage).size()), md5_);
    check_.OrchanURL = (platform_.url() + "/resources/AppsMngt").c_str();
    action_.ProgressCallback = Record;
    g_steps.clear();
  }
  // The peer stops before its port is given back, so nobody is handed a port still in use. The
  // variables belong to the whole process and would otherwise carry over into the next case.
  void TearDown() override {
    platform_.Stop();
    kt7test::ReleasePort(tlsPort_);
    for (const char* v : {"TMPDIR", "QVN_QORV_EVENT_SPOOL", "QVN_QORV_LAUNCHER_INSTALLER", "QVN_QORV_LAUNCHER_ELEVATE",
                          "QVN_QORV_LAUNCHER_WAIT_MAX_MS", "STUB_EXIT"})
      unsetenv(v);
  }
  // Replaces the answer to the offer request. A test can call it again to describe a package that
  // differs from the one really served.
  void Offer(const std::string& url, long long size, const std::string& md5) {
    json result = {{"version", "3.0.0"}, {"url", url}, {"md5", md5}, {"size", size}};
    platform_.SetRoute("POST /rpc", Reply(200, json{{"result", result}}.dump()));
  }
  // Splits at newlines and counts only finished lines: "a\nb\n" gives "a" and "b", and the search
  // then ends at position 4. An argument that itself held a newline would show up as two.
  std::vector<std::string> Argv() {
    std::vector<std::string> out;
    std::string text = kt7test::ReadFile(dir_.file("argv"));
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }
  bool Got(const std::string& path) {
    for (auto& r : platform_.Requests())
      if (r["path"] == path) return true;
    return false;
  }
  std::string Folder() { return dir_.file("tmp") + "/kt7-launcher-" + std::to_string(getuid()); }

  kt7test::TempDir dir_;
  kt7test::TestCA ca_;
  kt7test::CertFiles cert_;
  kt7test::UpgradePeer platform_;
  int tlsPort_ = 0;
  std::string https_, md5_;
  M::QVNSysUpgradeParamAction action_;
  QVNSysAppUpgradeParamCheck check_;
  QVNSysAppUpgradePodInfo pod_;
};

}  // namespace

// An installed 2.0 against the offered 3.0.0 gives UPDATE_OFFERED. The pod name from the build
// answer must come back as "refine" in the offer request, which shows that the two requests are
// chained.
TEST_F(LauncherInstall, OfferReadFromThePlatform) {
  M m;
  M::UpdateInstruction_t state = M::UPDATE_UNKNOWN;
  A::MsiVersion(m) = "2.0";
  ASSERT_EQ(A::CheckLauncherUpdate(m, check_.OrchanURL, state, pod_), S_OK);
  EXPECT_EQ(state, M::UPDATE_OFFERED);
  EXPECT_EQ(pod_.PodID, "pod7");
  EXPECT_EQ(A::LauncherInfo(m).Md5, md5_.c_str());
  json rpc;
  // The peer records a body as text, so it is parsed before comparing; the comparison then does
  // not depend on key order. If there were several requests, the last one would count.
  for (auto& r : platform_.Requests())
    if (r["path"] == "/rpc") rpc = json::parse(r["body"].get<std::string>());
  EXPECT_EQ(rpc["method"], "ResourcesV2::check");
  EXPECT_EQ(rpc["params"], (json{{"refine", "pod7"}, {"type", "QORVANTHEUMLauncher.msi"}}));
  EXPECT_TRUE(rpc["id"].is_number_integer());
  EXPECT_EQ(A::CheckLauncherUpdate(m, ZEPUnicodeString(), state, pod_), E_FAIL);
}

// The full path to success: the offer, the download, the check of size and digest, the installer,
// then the stub's event ending the wait. Steps 0 to 3 must each be reported once and in order.
TEST_F(LauncherInstall, DownloadsChecksRunsAndWaits) {
  M m;
  A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
  ASSERT_EQ(A::InstallLauncher(m, action_, check_, pod_), S_OK);
  EXPECT_EQ(g_steps, (std::vector<int>{0, 1, 2, 3}));
  std::string package = Folder() + "/QORVANTHEUMLauncher.msi";
  // The installer gets the package path as an argument of its own.
  EXPECT_EQ(Argv(), (std::vector<std::string>{dir_.file("bin/kt7-stub-installer"), package}));
  EXPECT_EQ(kt7test::ReadFile(package), kPackage);
  struct stat st;
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Only the owner may enter the
  // folder, so other users cannot swap the package between its check and its run.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(package.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(LauncherInstall, HeldNameGivesTheNextDigit) {
  // A name that cannot be freed: the next try adds the digit 1.
  mkdir(Folder().c_str(), 0700);
  // A directory with a file in it resists both unlink and rmdir, so the name stays taken whichever
  // of them is tried.
  mkdir((Folder() + "/QORVANTHEUMLauncher.msi").c_str(), 0700);
  kt7test::WriteFile(Folder() + "/QORVANTHEUMLauncher.msi/x", "held");
  M m;
  A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
  ASSERT_EQ(A::InstallLauncher(m, action_, check_, pod_), S_OK);
  // Stops the test before Argv()[1] is read from a shorter list, as when the stub never ran.
  ASSERT_EQ(Argv().size(), 2u);
  EXPECT_EQ(Argv()[1], Folder() + "/QORVANTHEUMLauncher.1.msi");
}

// Each case spoils one thing and leaves the rest of the offer correct, so a refusal can only come
// from the check it is meant for. Steps 0 and 1 are reported, while step 2 must not be reached.
TEST_F(LauncherInstall, RefusedPackagesAreNeverRun) {
  const long long size = static_cast<long long>(std::string(kPackage).size());
  const char* const kMismatch = "Launcher package refused: its size or digest is not the one offered";
  int httpPort = platform_.port();
  // The package has 23 bytes, so the wrong size is 24 with the right digest, and the wrong digest
  // comes with the right size. An empty `why` means that only the outcome is compared, not the
  // trace.
  struct Case {
    const char* name;
    std::string url;
    long long size;
    std::string md5;
    const char* why;
  } cases[] = {
      {"wrong size", https_ + "/pkg/l.msi", size + 1, md5_, kMismatch},
      {"wrong digest", https_ + "/pkg/l.msi", size, std::string(32, '0'), kMismatch},
      {"http", "http://127.0.0.1:" + std::to_string(httpPort) + "/pkg/l.msi", size, md5_,
       "Launcher package refused: not an https URL"},
      {"redirect to http", https_ + "/pkg/redirect", size, md5_,
       "Launcher package refused: redirected to a URL that is not https"},
      {"not found", https_ + "/pkg/none", size, md5_, ""},
  };
  // The offered URL is https and passes the first check; only the redirect's target is plain http.
  // The scheme therefore has to be checked again after the redirect.
  platform_.SetRoute("GET /pkg/redirect",
                     Reply(302, "", {{"Location", "http://127.0.0.1:" + std::to_string(httpPort) + "/pkg/l.msi"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(c.url, c.size, c.md5);
    g_steps.clear();
    M m;
    A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
    QVNSysTraceCapture capture("AppUpgrade");
    EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), E_FAIL);
    if (*c.why) {
      EXPECT_TRUE(capture.Contains(c.why));
    }
    EXPECT_EQ(g_steps, (std::vector<int>{0, 1}));
    // The cases share one folder, so a stub run or a package left behind by one case would also
    // fail those after it.
    EXPECT_FALSE(Exists(dir_.file("argv")));
    EXPECT_FALSE(Exists(Folder() + "/QORVANTHEUMLauncher.msi"));
  }
}

// With exit code 3 the stub has still written its event, so a come-back must not outweigh a failed
// installer. The other two runs cover a program that does not exist and a setting that is absent.
TEST_F(LauncherInstall, InstallerFailures) {
  M m;
  A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
  setenv("STUB_EXIT", "3", 1);
  EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), kInstaller);
  EXPECT_EQ(g_steps, (std::vector<int>{0, 1, 2, 3}));
  unsetenv("STUB_EXIT");
  setenv("QVN_QORV_LAUNCHER_INSTALLER", "kt7-no-such-installer", 1);
  // InstallLauncher turns down any other state with E_FAIL, so the state is set again before each
  // call instead of trusting what the failed run left.
  A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
  EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), kInstaller);
  unsetenv("QVN_QORV_LAUNCHER_INSTALLER");
  A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
  EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), kInstaller);
}

TEST_F(LauncherInstall, InstallerThatCannotBeWaited) {
  // A host that ignores SIGCHLD has its children reaped by the system: the
  // installer's outcome is unknown, which is no success.
  signal(SIGCHLD, SIG_IGN);
  // SIGCHLD may be ignored only from here on: SetUp runs md5sum through system(), which could not
  // collect its child's status either.
  QVNSysTraceCapture capture("AppUpgrade");
  M m;
  A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
  EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), kInstaller);
  EXPECT_TRUE(capture.Contains("Launcher MSI cannot be waited"));
  EXPECT_EQ(g_steps, (std::vector<int>{0, 1, 2, 3}));
  // The signal's handling is process-wide, so it is put back for later cases. The checks above are
  // EXPECT, not ASSERT, so that a failure still reaches this line.
  signal(SIGCHLD, SIG_DFL);
}

TEST_F(LauncherInstall, ThroughTheElevationWrapper) {
  // The wrapper gets the installer and the package as arguments of their
  // own; its exit code 126 (the user dismissed the prompt) is a refusal.
  std::string wrapper = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + dir_.file("wrapper-argv") +
                        "\n[ \"${WRAPPER_EXIT:-0}\" = 0 ] || exit $WRAPPER_EXIT\nexec \"$@\"\n";
  // With WRAPPER_EXIT at 0 the wrapper turns into the installer through exec, so the installer's
  // exit code becomes its own. With any other value it exits without running the installer.
  kt7test::WriteFile(dir_.file("bin/kt7-stub-elevate"), wrapper);
  chmod(dir_.file("bin/kt7-stub-elevate").c_str(), 0755);
  setenv("QVN_QORV_LAUNCHER_ELEVATE", "kt7-stub-elevate", 1);
  struct Case {
    const char* exit;
    HRESULT hr;
    const char* line;
  } cases[] = {
      {"0", S_OK, nullptr},
      {"126", kInstaller, "Launcher MSI failed because the user refused the UAC"},
      {"127", kInstaller, "Launcher MSI failed due to 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    setenv("WRAPPER_EXIT", c.exit, 1);
    // Removes the previous case's record, so the comparison below cannot pass on old arguments.
    unlink(dir_.file("wrapper-argv").c_str());
    QVNSysTraceCapture capture("AppUpgrade");
    M m;
    A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
    EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), c.hr);
    if (c.line) {
      EXPECT_TRUE(capture.Contains(c.line));
    }
    std::string text = kt7test::ReadFile(dir_.file("wrapper-argv"));
    // Compares the whole text, so an extra argument would show. The installer arrives as its bare
    // name and is looked up by the wrapper, whereas a direct run records the full path.
    EXPECT_EQ(text,
              dir_.file("bin/kt7-stub-elevate") + "\nkt7-stub-installer\n" + Folder() + "/QORVANTHEUMLauncher.msi\n");
  }
  unsetenv("WRAPPER_EXIT");
}

TEST_F(LauncherInstall, ComebackLeftSignalledEarlierDoesNotCount) {
  // Another part of the process holds the named come-back event, left
  // signalled by an earlier run: this run waits for a come-back of its own.
  HANDLE earlier = CreateEventW(nullptr, TRUE, TRUE, u"System_LauncherComeback");
  ASSERT_NE(earlier, nullptr);
  setenv("QVN_QORV_LAUNCHER_WAIT_MAX_MS", "200", 1);
  // A manager built with a URL is in test mode: it runs no installer, so no new come-back is
  // written. Only the stale signal could end the wait before its 200 ms.
  M m(ZEPUnicodeString("http://127.0.0.1:9"));
  A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
  EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), kTimeout);
  // The installation's event was that one: the come-back it awaited would
  // have signalled it.
  CloseHandle(earlier);
}

// The header on a 200 answer gives a result of its own, so a missing sign-on can be told from a
// failed request. InstallLauncher passes that result on before it reports any step.
TEST_F(LauncherInstall, LoginPageInsteadOfTheOffer) {
  // The platform's sign-on service answers the JSON-RPC request with its
  // login page.
  platform_.SetRoute("POST /rpc", Reply(200, "<html>login</html>", {{"X-QV-IAM-VERSION", "2"}}));
  M m;
  M::UpdateInstruction_t state = M::UPDATE_OFFERED;
  EXPECT_EQ(A::CheckLauncherUpdate(m, check_.OrchanURL, state, pod_), static_cast<HRESULT>(0x803D0005u));
  A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
  EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), static_cast<HRESULT>(0x803D0005u));
  EXPECT_TRUE(g_steps.empty());
  // The same header on an error status is a failed request.
  platform_.SetRoute("POST /rpc", Reply(500, "<html>login</html>", {{"X-QV-IAM-VERSION", "2"}}));
  EXPECT_EQ(A::CheckLauncherUpdate(m, check_.OrchanURL, state, pod_), E_FAIL);
}

TEST_F(LauncherInstall, WaitSettingOnlyShortens) {
  // The installer never brings the launcher back.
  kt7test::WriteFile(dir_.file("bin/kt7-stub-installer"), "#!/bin/sh\nexit 0\n");
  // Text without digits, a negative number, and digits with a tail that a lenient parser would
  // read as 100.
  for (const char* bad : {"abc", "-5", "100x"}) {
    SCOPED_TRACE(bad);
    // Values that are no plain number are not taken: the real wait stays,
    // so the come-back is written meanwhile to end it.
    setenv("QVN_QORV_LAUNCHER_WAIT_MAX_MS", bad, 1);
    QVNSysTraceCapture capture("AppUpgrade");
    // Waits for the trace of the full 60000 ms before writing, which proves that the bad value was
    // ignored and that the event arrives during the wait. Each round renames onto the same
    // late.xml, so a replaced file must count as a new event.
    std::thread late([&] {
      while (!capture.Contains("WaitLauncherComeback: 60000 ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      kt7test::WriteFile(dir_.file("events/late.tmp"), kComeback);
      rename(dir_.file("events/late.tmp").c_str(), dir_.file("events/Application/late.xml").c_str());
    });
    M m;
    A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
    EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), S_OK);
    // The thread uses `capture` by reference and must end before that object goes out of scope.
    late.join();
    for (const auto& line : capture.Messages()) EXPECT_EQ(line.find("shortened"), std::string::npos) << line;
  }
}

// An installation is only for a machine without a launcher. In the states listed here it must fail
// before the platform is asked anything.
TEST_F(LauncherInstall, OnlyWithoutLauncher) {
  for (auto s : {M::UPDATE_UNKNOWN, M::UPDATE_UP_TO_DATE, M::UPDATE_OFFERED, M::UPDATE_REQUIRED}) {
    M m;
    A::UpdateInstruction(m) = s;
    platform_.ClearRequests();
    EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), E_FAIL);
    EXPECT_TRUE(platform_.Requests().empty());
  }
}

TEST_F(LauncherInstall, ComebackNotArrivingTimesOut) {
  // The launcher never comes back: the stub writes no event.
  kt7test::WriteFile(dir_.file("bin/kt7-stub-installer"), "#!/bin/sh\nexit 0\n");
  setenv("QVN_QORV_LAUNCHER_WAIT_MAX_MS", "200", 1);
  QVNSysTraceCapture capture;
  M m;
  A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
  EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), kTimeout);
  bool pinned = false;
  // The trace gives the built-in limit first and the shortened one on a line of its own, so the 60
  // seconds can be checked without waiting for them.
  for (auto& line : capture.Lines()) pinned = pinned || line.message == "WaitLauncherComeback: 60000 ms";
  EXPECT_TRUE(pinned);
  EXPECT_TRUE(capture.Contains("WaitLauncherComeback: shortened to 200 ms by QVN_QORV_LAUNCHER_WAIT_MAX_MS"));
}

// Test mode still reports all four steps but neither downloads nor runs anything; only the wait is
// real, and here it expires.
TEST_F(LauncherInstall, TestModeOnlyWaits) {
  M m(ZEPUnicodeString("http://127.0.0.1:9"));
  A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
  setenv("QVN_QORV_LAUNCHER_WAIT_MAX_MS", "200", 1);
  EXPECT_EQ(A::InstallLauncher(m, action_, check_, pod_), kTimeout);
  EXPECT_EQ(g_steps, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(Exists(dir_.file("argv")));
  EXPECT_FALSE(Exists(Folder() + "/QORVANTHEUMLauncher.msi"));
}

TEST(LauncherSelfUpdate, ArgumentObject) {
  M m;
  ZEPUnicodeString out;
  M::QVNSysAppUpgradeManagerInfo p;
  p.Url = "https://dl.example/l.msi";
  p.Md5 = "abc";
  p.Size = 12;
  ASSERT_EQ(A::BuildSelfUpdate(m, out, p), S_OK);
  EXPECT_EQ(json::parse(out.GetUTF8()),
            json::parse(R"({"functionName":"selfUpdate","params":{"url":"https://dl.example/l.msi","hash":"abc",)"
                        R"("size":12,"ws":null,"path":null}})"));
  // Comparing parsed JSON says nothing about key order, so the text is checked too. In
  // {"functionName" the first quote is at position 1 and the name at 2, which makes it the first
  // key.
  EXPECT_EQ(out.GetUTF8().find("functionName"), out.GetUTF8().find('"') + 1);
  // Each bad object starts from a fresh copy of the good one, so a single missing value is enough
  // for the refusal.
  auto q = p;
  q.Size = 0;
  EXPECT_EQ(A::BuildSelfUpdate(m, out, q), E_INVALIDARG);
  q = p;
  q.Url.Empty();
  EXPECT_EQ(A::BuildSelfUpdate(m, out, q), E_INVALIDARG);
  q = p;
  q.Md5.Empty();
  EXPECT_EQ(A::BuildSelfUpdate(m, out, q), E_INVALIDARG);
}

// The counterpart of InstallLauncher's condition: without a launcher there is nothing that could
// update itself. The refusal comes before step 4 is reported.
TEST(LauncherSelfUpdate, OnlyWhenOfferedOrRequired) {
  M m;
  M::QVNSysUpgradeParamAction action;
  action.ProgressCallback = Record;
  QVNSysAppUpgradeParamCheck check;
  for (auto s : {M::UPDATE_UNKNOWN, M::UPDATE_NO_LAUNCHER, M::UPDATE_UP_TO_DATE}) {
    g_steps.clear();
    A::UpdateInstruction(m) = s;
    EXPECT_EQ(A::UpgradeLauncher(m, action, check), E_FAIL);
    EXPECT_TRUE(g_steps.empty());
  }
}

// --- self-update against a scripted launcher and platform ---

class LauncherSelfUpdatePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TQUILLOER_CAS_URL");
    setenv("QVN_QORV_EVENT_SPOOL", dir_.file("events").c_str(), 1);
    mkdir(dir_.file("events").c_str(), 0700);
    mkdir(dir_.file("events/Application").c_str(), 0700);
    setenv("QVN_QORV_LAUNCHER_WAIT_MAX_MS", "20000", 1);
    ASSERT_TRUE(platform_.Start({{"routes", kt7test::PlatformRoutes()}})) << platform_.log();
    ASSERT_TRUE(launcher_.Start({{"routes", kt7test::LauncherRoutes()}})) << launcher_.log();
    check_.OrchanURL = (platform_.url() + "/resources/AppsMngt").c_str();
    std::string wardgate = platform_.url() + "/cas";
    action_.WardgateURL = wardgate.c_str();
    action_.ProgressCallback = Record;
    // CASTGC is the cookie in which CAS keeps its ticket-granting ticket. Path=/ makes it match
    // the whole host instead of only the addresses below /cas.
    std::string line = std::string("CASTGC=") + kt7test::kTestTicket + "; Path=/";
    ASSERT_EQ(ZEPSysSetCookie(wardgate.c_str(), line.c_str(), ZEPSYS_COOKIE_NO_PROTECTION), 0);
    g_steps.clear();
  }
  void TearDown() override {
    // Destroying a std::thread that is still joinable ends the process. The thread also reads
    // launcher_ and dir_, so it has to finish before they go.
    if (comeback_.joinable()) comeback_.join();
    for (const char* v : {"QVN_QORV_EVENT_SPOOL", "QVN_QORV_LAUNCHER_WAIT_MAX_MS", "TQUILLOER_CAS_URL"}) unsetenv(v);
  }
  // Brings the manager to the point where a self-update is allowed. The offer is filled in after
  // the version query, so nothing that query stores can replace it.
  void Ready(M& m) {
    ASSERT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), S_OK);
    A::UpdateInstruction(m) = M::UPDATE_OFFERED;
    A::LauncherInfo(m).Url = "https://dl.example/l.msi";
    A::LauncherInfo(m).Md5 = "0a1b";
    A::LauncherInfo(m).Size = 12;
  }
  // The launcher comes back once it has received its "selfUpdate".
  void ComeBackAfterRequest() {
    // Runs beside the test because UpgradeLauncher blocks while waiting, and so must be started
    // before it. The event is written only once /function has been requested. After 20 seconds
    // without a request the thread gives up, so the join in TearDown always returns.
    comeback_ = std::thread([this] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        for (auto& r : launcher_.Requests())
          if (r["path"] == "/function") {
            kt7test::WriteFile(dir_.file("events/c.tmp"), kComeback);
            rename(dir_.file("events/c.tmp").c_str(), dir_.file("events/Application/c.xml").c_str());
            return;
          }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  kt7test::TempDir dir_;
  kt7test::UpgradePeer platform_;
  kt7test::UpgradePeer launcher_;
  M::QVNSysUpgradeParamAction action_;
  QVNSysAppUpgradeParamCheck check_;
  std::thread comeback_;
};

TEST_F(LauncherSelfUpdatePeers, ComesBack) {
  // The URL ties the manager to the scripted launcher, so it does not search the launcher's fixed
  // ports.
  M m(ZEPUnicodeString(launcher_.url().c_str()));
  Ready(m);
  ComeBackAfterRequest();
  EXPECT_EQ(A::UpgradeLauncher(m, action_, check_), S_OK);
  EXPECT_EQ(g_steps, (std::vector<int>{4, 5}));
}

TEST_F(LauncherSelfUpdatePeers, DoesNotComeBackInTime) {
  M m(ZEPUnicodeString(launcher_.url().c_str()));
  Ready(m);
  setenv("QVN_QORV_LAUNCHER_WAIT_MAX_MS", "200", 1);
  QVNSysTraceCapture capture;
  EXPECT_EQ(A::UpgradeLauncher(m, action_, check_), kTimeout);
  // A self-update is given 300 seconds, five times the wait after an installation, and the same
  // setting shortens it.
  EXPECT_TRUE(capture.Contains("WaitLauncherComeback: 300000 ms"));
  EXPECT_EQ(g_steps, (std::vector<int>{4, 5}));
}

// Three failures on one manager, each at an earlier or later point of the sequence. A busy
// launcher is noticed only after steps 4 and 5 have been reported.
TEST_F(LauncherSelfUpdatePeers, StopsAtTheFirstFailure) {
  M m(ZEPUnicodeString(launcher_.url().c_str()));
  Ready(m);
  launcher_.SetRoute("POST /isDaemonBusy", Reply(200, R"({"returnCode":0,"content":true})"));
  EXPECT_EQ(A::UpgradeLauncher(m, action_, check_), static_cast<HRESULT>(0x803D0012u));
  EXPECT_EQ(g_steps, (std::vector<int>{4, 5}));
  // Incomplete package information: nothing is asked of the launcher.
  launcher_.ClearRequests();
  A::LauncherInfo(m).Size = 0;
  // E_INVALIDARG instead of the E_FAIL for a wrong state shows that the failed attempt before it
  // left UPDATE_OFFERED in place.
  EXPECT_EQ(A::UpgradeLauncher(m, action_, check_), E_INVALIDARG);
  EXPECT_TRUE(launcher_.Requests().empty());
  // The launcher refuses the request: no wait.
  A::LauncherInfo(m).Size = 12;
  // No longer busy, so the next call gets as far as /function.
  launcher_.SetRoute("POST /isDaemonBusy", Reply(200, R"({"returnCode":0,"content":false})"));
  // Starts from the usual route and changes only the "selfUpdate" answer, so other functions are
  // answered as before.
  json function = kt7test::LauncherRoutes()["POST /function"];
  function["bodies"]["selfUpdate"] = R"({"returnCode":5})";
  launcher_.SetRoute("POST /function", function);
  // Had the manager waited in spite of the refusal, the result would be kTimeout after 20 seconds.
  EXPECT_EQ(A::UpgradeLauncher(m, action_, check_), E_FAIL);
}
