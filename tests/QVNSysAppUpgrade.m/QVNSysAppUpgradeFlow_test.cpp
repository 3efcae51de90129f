// The upgrade flow against a scripted launcher (the manager in test mode,
// pointed at it on a free port) and a scripted platform (pod information,
// the JSON-RPC methods "ResourcesV2::check" and "CodeLevelV3::status", the
// enciphering services): the action types against the launcher's states,
// the prescribed instructions, the media functions sent and their
// arguments, the progress steps, and one upgrade at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KT7Process.h"
#include "KT7TestCA.h"
#include "KT7UpgradeScenario.h"
#include "QVNSysAppUgradeManager.h"
#include "QVNSysTrace.h"
#include "ZEPSysCookie.h"

using A = QVNSysAppUpgradeManagerAccess;
using M = QVNSysAppUpgradeManager;
using kt7test::Reply;
using nlohmann::json;

namespace {

const HRESULT kForbids = static_cast<HRESULT>(0x803D0007u);
const HRESULT kNoLauncher = static_cast<HRESULT>(0x803D000Du);
const HRESULT kTooOld = static_cast<HRESULT>(0x803D0011u);
// One code for two situations: the launcher reports itself busy, or another upgrade holds the
// lock, be it in this process or in another one of the user.
const HRESULT kBusy = static_cast<HRESULT>(0x803D0012u);

// Event record that stands for the launcher's return. Runs that install or update the launcher
// wait for it, and LogComeback delivers it.
const char* const kComeback =
    "<Event><System><Provider Name='QORVANTHEUM Launcher'/><EventID>257</EventID><Task>2</Task></System></Event>";

// The callback is a plain function, so its record is global. The vector has no lock and is read
// once the run is over; a thread that follows a run while it goes on uses the atomic below.
std::vector<int> g_steps;
std::atomic<int> g_lastStep{-1};  // for the peers' threads
int Record(UpgradeProgress_t step, int, void*) {
  g_steps.push_back(step);
  g_lastStep = step;
  return 0;
}

// The code type has to match the InstallationType of the check, or the platform's answer is
// refused.
json Level(const std::string& type) {
  return json{{"place", 1},       {"codeType", type}, {"codeLevel", "20240115T101500"}, {"commercialName", "Name"},
              {"release", "A12"}, {"status", 4},      {"targetSPLevel", "SP2"}};
}

// Polls every 10 ms and gives up after 30 seconds. The condition is tested before the deadline, so
// it gets at least one chance. It may run on a helper thread, so what it reads must be fit for
// that.
bool WaitUntil(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class UpgradeFlow : public ::testing::Test {
 protected:
  // Sets up the plain case: a launcher 2.7.1 that answers, a platform that offers the older 2.0,
  // instruction 1 and action type 1. A run therefore goes straight to the media installation, and
  // each test changes just what it is about.
  void SetUp() override {
    unsetenv("TQUILLOER_CAS_URL");
    unsetenv("QVN_QORV_CHECK_UPDATE_NOMANDATORY");
    // The upgrade lock and the event channels of this case alone.
    mkdir(dir_.file("run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir_.file("run").c_str(), 1);
    setenv("QVN_QORV_EVENT_SPOOL", dir_.file("events").c_str(), 1);
    mkdir(dir_.file("events").c_str(), 0700);
    mkdir(dir_.file("events/Application").c_str(), 0700);
    // Upper limit for waiting on a come-back. It is long enough for a slow machine, and
    // UpdateThatFailsEndsTheRun lowers it to 200 ms to reach the timeout quickly.
    setenv("QVN_QORV_LAUNCHER_WAIT_MAX_MS", "20000", 1);

    ASSERT_TRUE(platform_.Start({{"routes", kt7test::PlatformRoutes()}})) << platform_.log();
    ASSERT_TRUE(launcher_.Start({{"routes", kt7test::LauncherRoutes("2.7.1", "2.7.1.5")}})) << launcher_.log();
    orchan_ = platform_.url() + "/resources/AppsMngt";
    platform_.SetRoute("GET /resources/AppsMngt/infos/build",
                       Reply(200, json{{"build", "pod7"}, {"onlineInstallURL", platform_.url() + "/rpc"}}.dump()));
    // Must follow the start of the platform, as it installs a route there. It is called again by
    // tests that need another offer or instruction.
    SetPlatform("2.0", false, 1);

    check_.OrchanURL = orchan_.c_str();
    check_.Type = "T1";
    check_.InstallationType = "IT1";
    check_.PkgId = "PKG9";
    check_.SPlevel = "SP1";
    check_.PrdList = {"ABC", "DEF", "GHI"};
    wardgate_ = platform_.url() + "/cas";
    action_.ActionType = 1;
    action_.WardgateURL = wardgate_.c_str();
    action_.RollbookURL = "https://rollbook.example/rb";
    action_.Tenant = "TEN1";
    action_.ProgressCallback = Record;
    // The sign-on ticket the logon panel hands out as the transient value.
    std::string line = std::string("CASTGC=") + kt7test::kTestTicket + "; Path=/";
    // Stored under the same URL as action_.WardgateURL, where the run looks for it. The media
    // arguments must then carry the transient "fakeTGTval" and not this ticket.
    ASSERT_EQ(ZEPSysSetCookie(wardgate_.c_str(), line.c_str(), ZEPSYS_COOKIE_NO_PROTECTION), 0);
    watch_.Add(kt7test::kTestTicket);
    g_steps.clear();
  }
  // The helper is joined first: it uses the launcher and the directory of this fixture, and
  // destroying a std::thread that is still joinable ends the process. The variables are dropped
  // last so that no path into the deleted directory outlives the case.
  void TearDown() override {
    if (helper_.joinable()) helper_.join();
    watch_.ExpectClean();
    for (const char* v : {"XDG_RUNTIME_DIR", "QVN_QORV_EVENT_SPOOL", "QVN_QORV_LAUNCHER_WAIT_MAX_MS",
                          "TQUILLOER_CAS_URL", "ZEPInstallPath", "QVN_QORV_CHECK_UPDATE_NOREGISTRYFALLBACK"})
      unsetenv(v);
  }

  // The platform's launcher offer and prescribed instruction.
  void SetPlatform(const std::string& offered, bool force, int instruction, const std::string& codeType = "IT1",
                   const std::string& package = "https://dl.example/l.msi") {
    json offer = {{"version", offered}, {"url", package}, {"md5", "0a1b"}, {"size", 12}};
    // The option turns a newer offer from state 3, offered, into state 4, required. With an offer
    // older than the installed launcher it is not used by these tests.
    if (force) offer["options"] = {{"forceUpdate", true}};
    json status = {
        {"result", {{"installs", json::array({{{"instruction", instruction}, {"levels", {Level(codeType)}}}})}}}};
    // Both questions go to the same address, so the route picks its answer by the JSON-RPC method
    // name. Setting it again replaces both answers at once.
    platform_.SetRoute(
        "POST /rpc",
        {{"status", 200},
         {"kind", "jsonrpc"},
         {"body", "{}"},
         {"methods",
          {{"ResourcesV2::check", json{{"result", offer}}.dump()}, {"CodeLevelV3::status", status.dump()}}}});
  }
  void SetDaemon(const std::string& daemon) {
    launcher_.SetRoute(
        "POST /getVersion",
        Reply(200, json{{"returnCode", 0}, {"content", {{"daemon", daemon}, {"msi", "2.7.1.5"}}}}.dump()));
  }
  // The functions the launcher received, deciphered, in order.
  std::vector<json> Functions() const {
    // Requests without deciphered text are left out, so a function that was not enciphered as
    // expected shows up as an absent entry.
    std::vector<json> out;
    for (auto& r : launcher_.Requests())
      if (r["path"] == "/function" && r.contains("decrypted"))
        out.push_back(json::parse(r["decrypted"].get<std::string>()));
    return out;
  }
  std::vector<std::string> FunctionNames() const {
    std::vector<std::string> out;
    for (auto& f : Functions()) out.push_back(f["functionName"]);
    return out;
  }
  std::string LastFunctionText() const {
    // Keeps the raw text, because a parsed object loses the order of its members and merges
    // duplicates, and both matter to the tests.
    std::string out;
    for (auto& r : launcher_.Requests())
      if (r["path"] == "/function" && r.contains("decrypted")) out = r["decrypted"];
    return out;
  }
  std::vector<std::string> RpcMethods() const {
    std::vector<std::string> out;
    for (auto& r : platform_.Requests())
      if (r.contains("rpc")) out.push_back(r["rpc"]);
    return out;
  }
  void LogComeback(const std::string& name) {
    // Written outside the channel and then renamed into it. A rename within one file system is
    // atomic, so a watcher of the channel cannot pick up a half-written record.
    kt7test::WriteFile(dir_.file("events/" + name + ".tmp"), kComeback);
    rename(dir_.file("events/" + name + ".tmp").c_str(), dir_.file("events/Application/" + name).c_str());
  }
  // The launcher comes back once it has got its "selfUpdate".
  void ComeBackAfterSelfUpdate() {
    // The run blocks its own thread while it waits, so the come-back has to be produced by another
    // one. Waiting for "selfUpdate" first keeps the event from being logged before the request it
    // answers. If that function does not arrive in time, no event is logged.
    helper_ = std::thread([this] {
      if (WaitUntil([this] {
            for (auto& n : FunctionNames())
              if (n == "selfUpdate") return true;
            return false;
          }))
        LogComeback("self.xml");
    });
  }
  // A new manager per run, so that no launcher version, install ID or added pair is left over from
  // an earlier one.
  M Manager() { return M(ZEPUnicodeString(launcher_.url().c_str())); }

  kt7test::TempDir dir_;
  kt7test::SecretWatch watch_;
  kt7test::UpgradePeer platform_;
  kt7test::UpgradePeer launcher_;
  std::string orchan_, wardgate_;
  M::QVNSysUpgradeParamAction action_;
  QVNSysAppUpgradeParamCheck check_;
  // Holds one thread at a time. It must be joined before it is assigned again, which would
  // otherwise end the process.
  std::thread helper_;
};

}  // namespace

// Follows one plain installation from the offer to the bytes the launcher gets. Two queries go to
// the platform, discovery then yields the install ID "inst-1", and installMedia combines that with
// the level from the platform and the values of the action and the check.
TEST_F(UpgradeFlow, InstallsTheMediaWithItsArguments) {
  M m = Manager();
  m.AddInstVarData("mine", "1");
  ASSERT_EQ(m.LaunchLastUgrade(action_, check_), S_OK);
  EXPECT_EQ(g_steps, (std::vector<int>{6, 7}));
  // The order matters: the launcher's own state is settled before the media level is asked for.
  EXPECT_EQ(RpcMethods(), (std::vector<std::string>{"ResourcesV2::check", "CodeLevelV3::status"}));
  auto functions = Functions();
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_EQ(functions[0], (json{{"functionName", "discoverAllInstall"},
                                {"params", {{"level", ""}, {"instType", "IT1"}, {"installPath", nullptr}}}}));
  // The caller's pair and the pairs the run adds share one object. "Cas" holds the transient value
  // fetched for the sign-on ticket.
  json inst = {{"mine", "1"},
               {"OrchanURL", orchan_},
               {"WardgateUrl", wardgate_},
               {"RollbookURL", "https://rollbook.example/rb"},
               {"tenant", "TEN1"},
               {"Cas", "fakeTGTval"}};
  // The install ID comes from discovery, release and code level from the status answer, and the
  // process is the first of the three in the check. The cluster is null because neither the pod
  // nor the platform's local address names one.
  json want = {{"functionName", "installMedia"},
               {"params",
                {{"clusterID", nullptr},
                 {"ruxo", "rx-9"},
                 {"release", "A12"},
                 {"webServiceURL", platform_.url() + "/rpc"},
                 {"codeType", "IT1"},
                 {"levelType", "Both"},
                 {"codeLevel", "20240115T101500"},
                 {"dataStoragePath", nullptr},
                 {"baseInstallIdForHF", "inst-1"},
                 {"processToInstallForOid", json::array({{{"oiid", "TEN1"}, {"process", json::array({"ABC"})}}})},
                 {"instVarData", inst}}}};
  EXPECT_EQ(functions[1], want);
  // Members in the order the launcher reads them.
  std::string text = LastFunctionText();
  const char* order[] = {
      "\"clusterID\"",   "\"ruxo\"",      "\"release\"",         "\"webServiceURL\"",      "\"codeType\"",
      "\"levelType\"",   "\"codeLevel\"", "\"dataStoragePath\"", "\"baseInstallIdForHF\"", "\"processToInstallForOid\"",
      "\"instVarData\"", "\"mine\"",      "\"OrchanURL\"",       "\"WardgateUrl\"",        "\"RollbookURL\"",
      "\"tenant\"",      "\"Cas\""};
  // Each search begins where the previous key was found, so a key that stands too early is not
  // found and the test names it. The quotes keep a key from matching inside a longer word.
  size_t at = 0;
  for (const char* key : order) {
    size_t next = text.find(key, at);
    EXPECT_NE(next, std::string::npos) << key;
    at = next;
  }
  // The manager keeps what the run stored.
  EXPECT_EQ(A::InstallId(m), "inst-1");
  EXPECT_EQ(A::Ruxo(m), "rx-9");
  // The offered 2.0 is below the installed 2.7.1, hence no launcher update.
  EXPECT_EQ(m.GetUpdateInstruction(), M::UPDATE_UP_TO_DATE);

  // A second run on the same manager appends the installation pairs again.
  ASSERT_EQ(m.LaunchLastUgrade(action_, check_), S_OK);
  text = LastFunctionText();
  // Counted in the raw text, since a JSON parser would merge the two members into one. Callers who
  // want clean arguments use a new manager for each run.
  size_t count = 0;
  for (size_t p = text.find("\"OrchanURL\""); p != std::string::npos; p = text.find("\"OrchanURL\"", p + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

// Maps the prescribed instruction to what the launcher is told. 0 means nothing to do and gives
// S_FALSE, a success code, so callers must not take every success for an installation. 1 and 3
// install, 2 and 4 reinstall; the mandatory variants do not differ here. Unknown values, 5 and -1,
// fail before the discovery and before any progress step.
TEST_F(UpgradeFlow, Instructions) {
  struct Case {
    int instruction;
    HRESULT hr;
    std::vector<std::string> functions;
    std::vector<int> steps;
  } cases[] = {
      {0, S_FALSE, {}, {}},
      {1, S_OK, {"discoverAllInstall", "installMedia"}, {6, 7}},
      {2, S_OK, {"discoverAllInstall", "reinstallMedia"}, {6, 7}},
      {3, S_OK, {"discoverAllInstall", "installMedia"}, {6, 7}},
      {4, S_OK, {"discoverAllInstall", "reinstallMedia"}, {6, 7}},
      {5, E_FAIL, {}, {}},
      {-1, E_FAIL, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instruction);
    SetPlatform("2.0", false, c.instruction);
    launcher_.ClearRequests();
    g_steps.clear();
    M m = Manager();
    EXPECT_EQ(m.LaunchLastUgrade(action_, check_), c.hr);
    EXPECT_EQ(FunctionNames(), c.functions);
    EXPECT_EQ(g_steps, c.steps);
  }
}

// Reinstalling takes a daemon of at least 2.6. The parts are compared as numbers: "2.10" is
// accepted although as text it sorts before "2.6", "3" passes without a minor part, and "2.5.9" is
// refused.
TEST_F(UpgradeFlow, ReinstallationNeedsLauncher26) {
  SetPlatform("2.0", false, 2);
  struct Case {
    const char* daemon;
    HRESULT hr;
  } cases[] = {{"2.5.9", kTooOld}, {"2.5", kTooOld}, {"2.6", S_OK}, {"2.10", S_OK}, {"3", S_OK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon);
    SetDaemon(c.daemon);
    launcher_.ClearRequests();
    g_steps.clear();
    M m = Manager();
    // The caller's pair has to survive beside the "uninstallType" that the run adds itself.
    m.AddUninstVarData("keep", "yes");
    EXPECT_EQ(m.LaunchLastUgrade(action_, check_), c.hr);
    if (FAILED(c.hr)) {
      // The version is checked before the discovery, so a refused run leaves no trace at the
      // launcher.
      EXPECT_TRUE(Functions().empty());
      EXPECT_TRUE(g_steps.empty());
      continue;
    }
    auto functions = Functions();
    ASSERT_EQ(functions.size(), 2u);
    const json& params = functions[1]["params"];
    EXPECT_EQ(functions[1]["functionName"], "reinstallMedia");
    EXPECT_EQ(params["installId"], "inst-1");
    // A reinstallation names its target in "installId"; "baseInstallIdForHF" belongs to
    // installMedia.
    EXPECT_FALSE(params.contains("baseInstallIdForHF"));
    EXPECT_EQ(params["uninstVarData"], (json{{"keep", "yes"}, {"uninstallType", "upgrade"}}));
    std::string text = LastFunctionText();
    EXPECT_LT(text.find("\"installId\""), text.find("\"processToInstallForOid\""));
    EXPECT_LT(text.find("\"instVarData\""), text.find("\"uninstVarData\""));
  }
}

// Crosses the action types with a newer launcher, 3.0.0 against 2.7.1, that is either offered or
// required. Types 2 and 3 update the launcher in both states and then go on to the media. Type 1
// goes on with the old launcher while the update is merely offered, and is forbidden once it is
// required. Types 0, 7 and -1 are forbidden in both states tried.
TEST_F(UpgradeFlow, ActionTypesAgainstLauncherStates) {
  struct Case {
    int actionType;
    bool force;  // state 4 when true, else 3
    HRESULT hr;
    bool updates;
  } cases[] = {
      {0, false, kForbids, false}, {0, true, kForbids, false}, {1, false, S_OK, false},      {1, true, kForbids, false},
      {2, false, S_OK, true},      {2, true, S_OK, true},      {3, false, S_OK, true},       {3, true, S_OK, true},
      {7, false, kForbids, false}, {7, true, kForbids, false}, {-1, false, kForbids, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.actionType) + (c.force ? " required" : " offered"));
    SetPlatform("3.0.0", c.force, 1);
    launcher_.ClearRequests();
    g_steps.clear();
    action_.ActionType = c.actionType;
    // Started before the run, because LaunchLastUgrade does not return until the come-back has
    // arrived.
    if (c.updates) ComeBackAfterSelfUpdate();
    M m = Manager();
    EXPECT_EQ(m.LaunchLastUgrade(action_, check_), c.hr);
    // Joined in every round: the next round may assign helper_ again.
    if (helper_.joinable()) helper_.join();
    std::vector<std::string> names = FunctionNames();
    if (c.updates) {
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names[0], "selfUpdate");
      EXPECT_EQ(Functions()[0]["params"]["url"], "https://dl.example/l.msi");
      // Steps 4 and 5 enclose the launcher's update, 6 and 7 the media function.
      EXPECT_EQ(g_steps, (std::vector<int>{4, 5, 6, 7}));
      EXPECT_EQ(names.back(), "installMedia");
    } else if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(names, (std::vector<std::string>{"discoverAllInstall", "installMedia"}));
      EXPECT_EQ(g_steps, (std::vector<int>{6, 7}));
    } else {
      EXPECT_TRUE(names.empty());
      EXPECT_TRUE(g_steps.empty());
      // The refusal falls between the two questions: the offer was asked for, the code level was
      // not.
      EXPECT_EQ(RpcMethods().back(), "ResourcesV2::check");
    }
  }
}

TEST_F(UpgradeFlow, UpdateThatFailsEndsTheRun) {
  SetPlatform("3.0.0", true, 1);
  action_.ActionType = 2;
  // No helper logs a come-back here, so the run sits out the whole limit; at 20 seconds the test
  // would be needlessly slow.
  setenv("QVN_QORV_LAUNCHER_WAIT_MAX_MS", "200", 1);
  M m = Manager();
  // The launcher takes the request but never comes back.
  EXPECT_EQ(m.LaunchLastUgrade(action_, check_), static_cast<HRESULT>(0x800F0239u));
  EXPECT_EQ(FunctionNames(), (std::vector<std::string>{"selfUpdate"}));
  // Step 5 is reported although the update failed, so a progress display is closed. Steps 6 and 7
  // do not follow, because the media part is not reached.
  EXPECT_EQ(g_steps, (std::vector<int>{4, 5}));
}

// Without a launcher, these types end with the same code, even 0 and 7, which are forbidden when a
// launcher is there: the search comes before the check of the type. Type 3 is left out because it
// installs the launcher, as the next test shows.
TEST_F(UpgradeFlow, NoLauncher) {
  // Nothing answers at the launcher's address.
  launcher_.SetRoute("GET /", Reply(404, "none"));
  for (int type : {0, 1, 2, 7}) {
    SCOPED_TRACE(type);
    action_.ActionType = type;
    platform_.ClearRequests();
    M m = Manager();
    EXPECT_EQ(m.LaunchLastUgrade(action_, check_), kNoLauncher);
    // No offer asked, nothing downloaded, nothing reported.
    EXPECT_TRUE(platform_.Requests().empty());
    EXPECT_TRUE(g_steps.empty());
    EXPECT_EQ(m.GetUpdateInstruction(), M::UPDATE_NO_LAUNCHER);
  }
}

TEST_F(UpgradeFlow, NoLauncherInstalledThenUsed) {
  // The launcher is installed (test mode: only the come-back is awaited)
  // and answers from its come-back on.
  launcher_.SetRoute("GET /", Reply(404, "none"));
  // The type that may install a launcher where none answers.
  action_.ActionType = 3;
  // In test mode the package is still asked for (over https), not written.
  kt7test::TestCA ca;
  ASSERT_TRUE(ca.ok()) << ca.log();
  kt7test::CertFiles cert = ca.Issue("downloads", "DNS:localhost,IP:127.0.0.1");
  // OpenSSL reads its trusted certificates from this file, so the download over https accepts the
  // certificate issued just above.
  setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
  // The port is chosen beforehand because it is needed twice: for the listener and in the package
  // URL of the offer. It is given back at the end of the test.
  int tlsPort = kt7test::FreePort();
  kt7test::UpgradePeer downloads;
  ASSERT_TRUE(downloads.Start({{"listen", json::array({{{"port", tlsPort}, {"tls", true}}})},
                               {"cert", cert.cert},
                               {"key", cert.key},
                               {"routes", {{"GET /l.msi", Reply(200, "package")}}}}))
      << downloads.log();
  // The host "localhost" has to be one the certificate was issued for, or the download fails.
  SetPlatform("2.0", false, 1, "IT1", "https://localhost:" + std::to_string(tlsPort) + "/l.msi");
  helper_ = std::thread([this] {
    // Step 2 comes once the come-back is subscribed to.
    if (WaitUntil([] { return g_lastStep.load() == UPGRADE_PROGRESS_BEFORE_LAUNCHER_INSTALL; })) {
      // The route comes before the event: once the run sees the come-back it asks the launcher
      // again, and a 404 at that moment would end it.
      launcher_.SetRoute("GET /", Reply(200, "launcher"));
      LogComeback("installed.xml");
    }
  });
  M m = Manager();
  EXPECT_EQ(m.LaunchLastUgrade(action_, check_), S_OK);
  // Steps 0 to 3 belong to the first installation. 4 and 5 are absent because the launcher that
  // came back, 2.7.1, is newer than the offered 2.0.
  EXPECT_EQ(g_steps, (std::vector<int>{0, 1, 2, 3, 6, 7}));
  EXPECT_EQ(FunctionNames(), (std::vector<std::string>{"discoverAllInstall", "installMedia"}));
  // The version is read after the installation; before it there was no launcher to ask.
  EXPECT_EQ(A::DaemonVersion(m), "2.7.1");
  downloads.Stop();
  kt7test::ReleasePort(tlsPort);
  unsetenv("SSL_CERT_FILE");
}

// The busy question is put after the discovery and before the media function, so the launcher gets
// the first and not the second. Step 7 is still reported.
TEST_F(UpgradeFlow, BusyLauncherGetsOnlyTheDiscovery) {
  launcher_.SetRoute("POST /isDaemonBusy", Reply(200, R"({"returnCode":0,"content":true})"));
  M m = Manager();
  EXPECT_EQ(m.LaunchLastUgrade(action_, check_), kBusy);
  EXPECT_EQ(FunctionNames(), (std::vector<std::string>{"discoverAllInstall"}));
  EXPECT_EQ(g_steps, (std::vector<int>{6, 7}));
}

// Once step 6 has been reported, step 7 must follow whatever happens, or a progress display would
// stay open. It is tried with both functions in turn: the discovery refused with code 3, then
// installMedia with code 9. Both codes reach the caller as E_FAIL.
TEST_F(UpgradeFlow, FailuresAfterTheFirstMediaStepStillReportTheLast) {
  json function = kt7test::LauncherRoutes()["POST /function"];
  function["bodies"]["discoverAllInstall"] = R"({"returnCode":3})";
  launcher_.SetRoute("POST /function", function);
  M m = Manager();
  EXPECT_EQ(m.LaunchLastUgrade(action_, check_), E_FAIL);
  EXPECT_EQ(g_steps, (std::vector<int>{6, 7}));
  // The media function refused by the launcher.
  function = kt7test::LauncherRoutes()["POST /function"];
  // The route was built anew, so the refusal of the discovery is gone and the run gets as far as
  // installMedia.
  function["bodies"]["installMedia"] = R"({"returnCode":9})";
  launcher_.SetRoute("POST /function", function);
  g_steps.clear();
  // The same manager again: a failed run must not block the next one.
  EXPECT_EQ(m.LaunchLastUgrade(action_, check_), E_FAIL);
  EXPECT_EQ(g_steps, (std::vector<int>{6, 7}));
}

// An empty SPlevel is what makes the run read the installation file; a check that has one is taken
// as it is. The file's InstallationType stays IT1, since the platform's level has that code type
// and another one would be refused.
TEST_F(UpgradeFlow, IdentityReadOnlyWithoutSPlevel) {
  // An installation file whose identity differs from the caller's check.
  std::string base = dir_.file("inst");
  kt7test::Shell("mkdir -p '" + base + "/root' '" + base + "/InstallData'");
  kt7test::WriteFile(base + "/InstallData/registry.json",
                     R"({"Type":"T2","InstallationType":"IT1","PkgId":"FILEPKG","SPlevel":"SP7","prd":["XYZ.prd"]})");
  setenv("ZEPInstallPath", (base + "/root").c_str(), 1);
  {
    QVNSysTraceCapture capture("AppUpgrade");
    M m = Manager();
    // The run writes the identity into the check it is given, so each part works on a copy.
    QVNSysAppUpgradeParamCheck check = check_;
    ASSERT_EQ(m.LaunchLastUgrade(action_, check), S_OK);
    EXPECT_EQ(check.PkgId, "PKG9");
    EXPECT_FALSE(capture.Contains("LaunchLastUgrade: data of current install retreived"));
  }
  {
    QVNSysTraceCapture capture("AppUpgrade");
    M m = Manager();
    QVNSysAppUpgradeParamCheck check = check_;
    check.SPlevel.Empty();
    check.ProcessIndex = 2;
    ASSERT_EQ(m.LaunchLastUgrade(action_, check), S_OK);
    EXPECT_EQ(check.PkgId, "FILEPKG");
    EXPECT_EQ(check.SPlevel, "SP7");
    // The index 2 referred to the caller's list of three. The file's list has one entry, so the
    // index is set back along with the list.
    EXPECT_EQ(check.ProcessIndex, 0u);
    EXPECT_TRUE(capture.Contains("LaunchLastUgrade: data of current install retreived"));
    EXPECT_EQ(Functions().back()["params"]["processToInstallForOid"][0]["process"], json::array({"XYZ"}));
  }
  {
    // No installation file and no fallback: the run ends before step 6.
    unsetenv("ZEPInstallPath");
    // Without this setting the identity could come from the fallback instead, and the run would
    // not fail.
    setenv("QVN_QORV_CHECK_UPDATE_NOREGISTRYFALLBACK", "1", 1);
    QVNSysTraceCapture capture("AppUpgrade");
    g_steps.clear();
    M m = Manager();
    QVNSysAppUpgradeParamCheck check = check_;
    check.SPlevel.Empty();
    HRESULT hr = m.LaunchLastUgrade(action_, check);
    EXPECT_TRUE(FAILED(hr));
    // The trace shows the result as a signed decimal, so the expected line is built from the hr
    // that was returned.
    char line[128];
    std::snprintf(line, sizeof line, "LaunchLastUgrade: failed to retreive data of current install (%i)",
                  static_cast<int>(hr));
    EXPECT_TRUE(capture.Contains(line));
    EXPECT_TRUE(g_steps.empty());
  }
}

// Checking reports both the launcher's state and the platform's level, and changes nothing: no
// function is sent. The overload without a state leaves the launcher out altogether.
TEST_F(UpgradeFlow, InitAndCheckForUgrade) {
  M m = Manager();
  EXPECT_EQ(m.Init(), S_OK);
  EXPECT_EQ(A::DaemonVersion(m), "2.7.1");
  EXPECT_EQ(A::MsiVersion(m), "2.7.1.5");

  std::string base = dir_.file("inst");
  kt7test::Shell("mkdir -p '" + base + "/root' '" + base + "/InstallData'");
  kt7test::WriteFile(base + "/InstallData/registry.json",
                     R"({"Type":"T1","InstallationType":"IT1","PkgId":"PKG9","SPlevel":"SP1","prd":["ABC"]})");
  setenv("ZEPInstallPath", (base + "/root").c_str(), 1);
  SetPlatform("3.0.0", true, 4);
  QVNSysAppUpgradeInfo info;
  // Starts from a value other than the expected one, so that the assertion proves the state was
  // written.
  M::UpdateInstruction_t state = M::UPDATE_UNKNOWN;
  ASSERT_EQ(m.CheckForUgrade(info, state, &check_), S_OK);
  // 3.0.0 is above the installed 2.7.1 and the offer forces it, hence required and not just
  // offered.
  EXPECT_EQ(state, M::UPDATE_REQUIRED);
  EXPECT_EQ(info.GetInstruction(), QVNSysAppUpgradeInfo::INSTRUCTION_REINSTALL_MANDATORY);
  EXPECT_EQ(info.GetCodeLevel(), "20240115T101500");
  // Nothing is sent to the launcher but its queries.
  EXPECT_TRUE(Functions().empty());

  // Without the launcher: the platform's answer alone.
  QVNSysAppUpgradeInfo alone;
  launcher_.ClearRequests();
  ASSERT_EQ(m.CheckForUgrade(alone, &check_), S_OK);
  EXPECT_EQ(alone.GetInstruction(), QVNSysAppUpgradeInfo::INSTRUCTION_REINSTALL_MANDATORY);
  EXPECT_TRUE(launcher_.Requests().empty());

  EXPECT_EQ(m.CheckForUgrade(info, state, nullptr), E_INVALIDARG);
  QVNSysAppUpgradeParamCheck empty = check_;
  empty.OrchanURL.Empty();
  EXPECT_EQ(m.CheckForUgrade(info, state, &empty), E_INVALIDARG);

  // No launcher: its search's result, and no question to the platform.
  launcher_.SetRoute("GET /", Reply(404, "none"));
  platform_.ClearRequests();
  // New managers, because the first one has already found its launcher. The second of them shows
  // that CheckForUgrade searches by itself, without a call to Init before.
  M gone = Manager();
  EXPECT_EQ(gone.Init(), kNoLauncher);
  M gone2 = Manager();
  EXPECT_EQ(gone2.CheckForUgrade(info, state, &check_), kNoLauncher);
  EXPECT_TRUE(RpcMethods().empty());
}

// Holds one run in the middle of a launcher update and starts a second one in the same process.
// The second must be refused at once, not queued, and must not disturb the first, which then
// completes.
TEST_F(UpgradeFlow, OneUpgradeAtATimeInTheProcess) {
  SetPlatform("3.0.0", false, 1);
  action_.ActionType = 2;
  HRESULT first = E_UNEXPECTED;
  // "first" is written by this thread and read after the join, so it needs no lock.
  std::thread running([&] {
    M m = Manager();
    first = m.LaunchLastUgrade(action_, check_);
  });
  // The first run is waiting for the launcher's come-back.
  ASSERT_TRUE(WaitUntil([this] {
    for (auto& n : FunctionNames())
      if (n == "selfUpdate") return true;
    return false;
  }));
  // Taken while the first run just waits, so an increase could come from the second run alone.
  size_t before = launcher_.Requests().size();
  M second = Manager();
  M::QVNSysUpgradeParamAction quiet = action_;
  // Without a callback the second run does not write to g_steps, which the other thread is using.
  quiet.ProgressCallback = nullptr;
  EXPECT_EQ(second.LaunchLastUgrade(quiet, check_), kBusy);
  EXPECT_EQ(launcher_.Requests().size(), before);
  LogComeback("back.xml");
  running.join();
  EXPECT_EQ(first, S_OK);
  EXPECT_EQ(FunctionNames(), (std::vector<std::string>{"selfUpdate", "discoverAllInstall", "installMedia"}));
  // Once the first run has ended, the next one runs.
  SetPlatform("2.0", false, 1);
  // The refused manager can be used again. The offer is back at 2.0, so action type 2 finds
  // nothing to update and does not wait for a come-back.
  EXPECT_EQ(second.LaunchLastUgrade(quiet, check_), S_OK);
}

// The same exclusion across processes. The holder has to be a real second process, because POSIX
// record locks do not conflict within one process.
TEST_F(UpgradeFlow, OneUpgradeAtATimeForTheUser) {
  // Another process of the user runs an upgrade: it holds the lock file.
  std::string lockFile = dir_.file("run") + "/kt7-upgrade.lock";
  kt7test::ServerProcess other;
  // "LOCKED" is printed after the lock has been obtained, so finding it in the log means that the
  // lock is held. The long sleep keeps it until Stop.
  const char* script =
      "import fcntl, os, sys, time\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
      "print('LOCKED', flush=True)\n"
      "time.sleep(120)\n";
  ASSERT_TRUE(other.Start({"/usr/bin/python3", "-u", "-c", script, lockFile}, 0, dir_.file("other.log")));
  ASSERT_TRUE(
      WaitUntil([this] { return kt7test::ReadFile(dir_.file("other.log")).find("LOCKED") != std::string::npos; }));
  M m = Manager();
  EXPECT_EQ(m.LaunchLastUgrade(action_, check_), kBusy);
  // The lock is taken before anything else: neither peer has been contacted and no step reported.
  EXPECT_TRUE(launcher_.Requests().empty());
  EXPECT_TRUE(platform_.Requests().empty());
  EXPECT_TRUE(g_steps.empty());
  other.Stop();
  // The lock ends with the process that held it. The file itself stays behind, and that must not
  // count as a running upgrade.
  EXPECT_EQ(m.LaunchLastUgrade(action_, check_), S_OK);
}

// --- the arguments of the media functions ---

namespace {

// Calls the argument builders directly, without peers. The members stand for what earlier stages
// of a run would have supplied: the pod, the level, and the install ID from the discovery.
struct Arguments : public ::testing::Test {
  void SetUp() override {
    check.OrchanURL = "https://abc-eu3-apps.example/resources/AppsMngt";
    check.InstallationType = "IT1";
    check.PrdList = {"ABC", "DEF", "GHI"};
    pod.WebServiceURL = "https://rpc.example/rpc";
    info.SetRelease("A12");
    info.SetCodeLevel("20240115T101500");
    A::InstallId(m) = "inst-1";
    A::Ruxo(m) = "rx-9";
  }
  // Builds the installMedia text and parses it. When a failure is wanted, it checks that the
  // output was not touched and returns a null value, so callers look at the result in the
  // successful cases alone.
  json Install(const QVNSysAppUpgradeParamCheck& c, const QVNSysAppUpgradePodInfo& p, HRESULT want = S_OK) {
    ZEPUnicodeString out = "untouched";
    QVNSysJSONObject vars;
    vars.AddString("k", "v");
    EXPECT_EQ(
        A::BuildInstallation(m, out, p, action, c, info, QVNSysJSONPair("instVarData", QVNSysJSONValue(vars)), "OIID"),
        want);
    if (want != S_OK) {
      EXPECT_EQ(out, "untouched");
      return json();
    }
    return json::parse(out.GetUTF8());
  }
  M m;
  M::QVNSysUpgradeParamAction action;
  QVNSysAppUpgradeParamCheck check;
  QVNSysAppUpgradePodInfo pod;
  QVNSysAppUpgradeInfo info;
};

}  // namespace

TEST_F(Arguments, ListInstall) {
  ZEPUnicodeString out;
  ASSERT_EQ(A::BuildListInstall(m, out, "IT1", ""), S_OK);
  std::string text = out.GetUTF8();
  EXPECT_EQ(json::parse(text), (json{{"functionName", "discoverAllInstall"},
                                     {"params", {{"level", ""}, {"instType", "IT1"}, {"installPath", nullptr}}}}));
  // Checked in the text, because the parsed object compared above does not keep the order.
  EXPECT_LT(text.find("functionName"), text.find("params"));
  EXPECT_LT(text.find("level"), text.find("instType"));
  EXPECT_LT(text.find("instType"), text.find("installPath"));
}

// The process falls back to the first entry when the index is too high; index 3 is the boundary,
// as the three entries end at 2. The pod's cluster goes before the "eu3" in the portal's host
// name, and a host without such a part gives null.
TEST_F(Arguments, ProcessAndCluster) {
  struct Case {
    const char* name;
    uint64_t index;
    const char* cluster;  // the pod's
    const char* orchan;
    const char* process;
    json clusterId;
  } cases[] = {
      {"index within", 1, "", nullptr, "DEF", "eu3"},
      {"index beyond", 5, "", nullptr, "ABC", "eu3"},
      {"index at the count", 3, "", nullptr, "ABC", "eu3"},
      {"the pod's cluster", 0, "podcluster", nullptr, "ABC", "podcluster"},
      {"no cluster anywhere", 0, "", "https://portal.example/resources/AppsMngt", "ABC", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVNSysAppUpgradeParamCheck ch = check;
    ch.ProcessIndex = c.index;
    if (c.orchan) ch.OrchanURL = c.orchan;
    QVNSysAppUpgradePodInfo p = pod;
    p.ClusterID = c.cluster;
    json j = Install(ch, p);
    EXPECT_EQ(j["params"]["processToInstallForOid"],
              json::array({{{"oiid", "OIID"}, {"process", json::array({c.process})}}}));
    EXPECT_EQ(j["params"]["clusterID"], c.clusterId);
    EXPECT_EQ(j["params"]["instVarData"], (json{{"k", "v"}}));
  }
}

// Both builders must refuse the same gaps in the same way. The index is left at its default, so
// emptying the first process empties the chosen one.
TEST_F(Arguments, IncompleteInputs) {
  struct Case {
    const char* name;
    std::function<void(QVNSysAppUpgradeParamCheck&, QVNSysAppUpgradePodInfo&)> spoil;
  } cases[] = {
      {"no portal URL", [](QVNSysAppUpgradeParamCheck& c, QVNSysAppUpgradePodInfo&) { c.OrchanURL.Empty(); }},
      {"no process", [](QVNSysAppUpgradeParamCheck& c, QVNSysAppUpgradePodInfo&) { c.PrdList.clear(); }},
      {"empty first process", [](QVNSysAppUpgradeParamCheck& c, QVNSysAppUpgradePodInfo&) { c.PrdList[0].Empty(); }},
      {"no web service", [](QVNSysAppUpgradeParamCheck&, QVNSysAppUpgradePodInfo& p) { p.WebServiceURL.Empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVNSysAppUpgradeParamCheck ch = check;
    QVNSysAppUpgradePodInfo p = pod;
    c.spoil(ch, p);
    // The check of the result and of the untouched output is inside Install.
    Install(ch, p, E_INVALIDARG);
    ZEPUnicodeString out = "untouched";
    QVNSysJSONPair inst("instVarData", QVNSysJSONValue(QVNSysJSONObject()));
    QVNSysJSONPair uninst("uninstVarData", QVNSysJSONValue(QVNSysJSONObject()));
    EXPECT_EQ(A::BuildReinstallation(m, out, p, action, ch, info, inst, uninst, "OIID"), E_INVALIDARG);
    EXPECT_EQ(out, "untouched");
  }
}

// The arguments in which a reinstallation differs from an installation, and two that the two have
// in common: the level type and the null storage path.
TEST_F(Arguments, Reinstallation) {
  ZEPUnicodeString out;
  QVNSysJSONObject u;
  u.AddString("uninstallType", "upgrade");
  ASSERT_EQ(A::BuildReinstallation(m, out, pod, action, check, info,
                                   QVNSysJSONPair("instVarData", QVNSysJSONValue(QVNSysJSONObject())),
                                   QVNSysJSONPair("uninstVarData", QVNSysJSONValue(u)), "OIID"),
            S_OK);
  json j = json::parse(out.GetUTF8());
  EXPECT_EQ(j["functionName"], "reinstallMedia");
  EXPECT_EQ(j["params"]["installId"], "inst-1");
  EXPECT_FALSE(j["params"].contains("baseInstallIdForHF"));
  EXPECT_EQ(j["params"]["uninstVarData"], (json{{"uninstallType", "upgrade"}}));
  EXPECT_EQ(j["params"]["levelType"], "Both");
  EXPECT_EQ(j["params"]["dataStoragePath"], nullptr);
}
