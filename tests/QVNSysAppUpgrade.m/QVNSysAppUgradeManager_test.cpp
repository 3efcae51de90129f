// The launcher client against a scripted launcher and a scripted platform
// on free ports (the manager in test mode, pointed at its launcher): the
// manager's state, the launcher queries, function requests, enciphered
// arguments, tickets, the reply decoders and a listener of another user.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KT7UpgradeScenario.h"
#include "QVNSysAppUgradeManager.h"
#include "QVNSysTrace.h"
#include "WebLogonPanel.h"
#include "ZEPSysCookie.h"

using A = QVNSysAppUpgradeManagerAccess;
using M = QVNSysAppUpgradeManager;
using kt7test::Reply;
using nlohmann::json;

namespace {

// Expected for a reply that is not JSON, lacks a member or has one of the wrong kind. A reply that
// parses but reports a nonzero returnCode gives E_FAIL instead, so the two failures stay distinct.
const HRESULT kFormat = static_cast<HRESULT>(0x803D0000u);
// Expected when a reply carries the X-QV-IAM-VERSION header, even with status 200: a sign-on page
// came back in place of the service's answer.
const HRESULT kLoginPage = static_cast<HRESULT>(0x803D0005u);
// Expected when the launcher URL leads to a dead port or to a port held by another user.
const HRESULT kNoLauncher = static_cast<HRESULT>(0x803D000Du);

// Returns copies of the peer's records whose path matches exactly, in order of arrival. The result
// is a snapshot of the request file, so call it again after sending more.
std::vector<json> RequestsTo(const kt7test::UpgradePeer& peer, const std::string& path) {
  std::vector<json> out;
  for (auto& r : peer.Requests())
    if (r["path"] == path) out.push_back(r);
  return out;
}

}  // namespace

// Gives each field a value, then checks that Reset brings it back to what a default-constructed
// manager holds. A new field of the manager should be set and checked here too.
TEST(UpgradeManager, StateAndReset) {
  M plain;
  EXPECT_TRUE(A::LauncherURL(plain).IsEmpty());
  EXPECT_FALSE(A::TestMode(plain));
  EXPECT_EQ(plain.GetUpdateInstruction(), M::UPDATE_UNKNOWN);

  // A URL passed to the constructor is what turns test mode on; the default constructor above
  // leaves it off. The URL is only stored here, so nothing has to listen on it.
  M m(ZEPUnicodeString("http://127.0.0.1:9"));
  EXPECT_EQ(A::LauncherURL(m), "http://127.0.0.1:9");
  EXPECT_TRUE(A::TestMode(m));
  EXPECT_FALSE(A::TestProbeTried(m));
  m.AddInstVarData("b", "2");
  m.AddInstVarData("a", "1");
  // A null name must be dropped without a crash: the JSON text below holds just the two named
  // entries.
  m.AddInstVarData(nullptr, "x");
  m.AddUninstVarData("u", "v");
  ZEPUnicodeString text;
  // The expected text has "b" before "a", so entries keep the order in which they were added and
  // are not sorted.
  A::InstVarData(m).SaveAsJSON(text, false, ZEPUnicodeString());
  EXPECT_EQ(text, R"({"b":"2","a":"1"})");
  // These values all differ from the ones checked after Reset, so no check below can pass on a
  // field that was simply left untouched.
  A::DaemonVersion(m) = "1";
  A::MsiVersion(m) = "2";
  A::InstallId(m) = "i";
  A::Ruxo(m) = "r";
  A::LauncherInfo(m).Size = 5;
  A::LauncherInfo(m).Url = "u";
  A::UpdateInstruction(m) = M::UPDATE_REQUIRED;
  A::TestProbeTried(m) = true;
  // Reset also drops the URL and the test mode that came from the constructor, so the object does
  // not go back to its constructed state but to the plain one.
  m.Reset();
  EXPECT_TRUE(A::LauncherURL(m).IsEmpty());
  EXPECT_TRUE(A::DaemonVersion(m).IsEmpty());
  EXPECT_TRUE(A::MsiVersion(m).IsEmpty());
  EXPECT_TRUE(A::InstallId(m).IsEmpty());
  EXPECT_TRUE(A::Ruxo(m).IsEmpty());
  EXPECT_EQ(A::LauncherInfo(m).Size, 0);
  EXPECT_TRUE(A::LauncherInfo(m).Url.IsEmpty());
  EXPECT_EQ(A::InstVarData(m).GetSize(), 0);
  EXPECT_EQ(A::UninstVarData(m).GetSize(), 0);
  EXPECT_EQ(m.GetUpdateInstruction(), M::UPDATE_UNKNOWN);
  EXPECT_FALSE(A::TestMode(m));
  EXPECT_FALSE(A::TestProbeTried(m));
}

// The callback is a lambda without captures, as it has to convert to a plain function pointer. It
// therefore reaches the list of calls through the context pointer, which must outlive the
// notifications.
TEST(UpgradeManager, ProgressGoesToTheCallback) {
  struct Seen {
    std::vector<std::pair<int, int>> calls;
  } seen;
  M m;
  M::QVNSysUpgradeParamAction action;
  A::NotifyProgress(m, action, UPGRADE_PROGRESS_BEFORE_MEDIA_FUNCTION);  // no callback: nothing
  action.ProgressContext = &seen;
  action.ProgressCallback = [](UpgradeProgress_t step, int unused, void* context) {
    static_cast<Seen*>(context)->calls.push_back({step, unused});
    // An arbitrary nonzero result: the second notification below still arrives after it.
    return 17;
  };
  A::NotifyProgress(m, action, UPGRADE_PROGRESS_BEFORE_MEDIA_FUNCTION);
  A::NotifyProgress(m, action, UPGRADE_PROGRESS_AFTER_MEDIA_FUNCTION);
  ASSERT_EQ(seen.calls.size(), 2u);
  // Compared with plain numbers, so that renumbering the progress steps fails here: before the
  // media function is 6, after it is 7, and the second argument is 0 both times.
  EXPECT_EQ(seen.calls[0], std::make_pair(6, 0));
  EXPECT_EQ(seen.calls[1], std::make_pair(7, 0));
}

// --- the reply decoders, as stand-alone members ---

TEST(UpgradeManagerDecoders, LauncherReplies) {
  // One manager serves all cases, so values stored by one case are still there in the next. The
  // two checks after the loop depend on that.
  M m;
  struct Case {
    const char* name;
    // The access class gives the four decoders one signature, which lets a single table drive them
    // all.
    HRESULT (*decode)(M&, const char*);
    const char* reply;
    HRESULT hr;
  } cases[] = {
      {"version good", A::DecodeGetVersion, R"({"returnCode":0,"content":{"daemon":"2.6","msi":"2.6.1"}})", S_OK},
      {"version failed", A::DecodeGetVersion, R"({"returnCode":3,"content":{}})", E_FAIL},
      {"version code a text", A::DecodeGetVersion, R"({"returnCode":"0","content":{"daemon":"2.6","msi":"2"}})",
       kFormat},
      {"version content a text", A::DecodeGetVersion, R"({"returnCode":0,"content":"2.6"})", kFormat},
      {"version daemon a number", A::DecodeGetVersion, R"({"returnCode":0,"content":{"daemon":2.6,"msi":"2"}})",
       kFormat},
      {"version not json", A::DecodeGetVersion, "<html>", kFormat},
      {"version a list", A::DecodeGetVersion, "[0]", kFormat},
      {"busy", A::DecodeIsDaemonBusy, R"({"returnCode":0,"content":true})", S_OK},
      {"idle", A::DecodeIsDaemonBusy, R"({"returnCode":0,"content":false})", S_FALSE},
      {"busy a text", A::DecodeIsDaemonBusy, R"({"returnCode":0,"content":"true"})", kFormat},
      {"busy failed", A::DecodeIsDaemonBusy, R"({"returnCode":1,"content":true})", E_FAIL},
      {"busy without code", A::DecodeIsDaemonBusy, R"({"content":true})", kFormat},
      {"list good", A::DecodeFunctionListInstall, R"({"returnCode":0,"content":[{"id":"I1","ruxo":"R1"}]})", S_OK},
      {"list two", A::DecodeFunctionListInstall,
       R"({"returnCode":0,"content":[{"id":"I","ruxo":"R"},{"id":"J","ruxo":"S"}]})", kFormat},
      {"list empty", A::DecodeFunctionListInstall, R"({"returnCode":0,"content":[]})", kFormat},
      {"list id a number", A::DecodeFunctionListInstall, R"({"returnCode":0,"content":[{"id":1,"ruxo":"R"}]})",
       kFormat},
      {"list content an object", A::DecodeFunctionListInstall, R"({"returnCode":0,"content":{"id":"I","ruxo":"R"}})",
       kFormat},
      {"list failed", A::DecodeFunctionListInstall, R"({"returnCode":2})", E_FAIL},
      {"list without code", A::DecodeFunctionListInstall, R"({"content":[]})", kFormat},
      {"self update", A::DecodeFunctionSelfUpdate, R"({"returnCode":0})", S_OK},
      {"self update failed", A::DecodeFunctionSelfUpdate, R"({"returnCode":5})", E_FAIL},
      {"self update code a text", A::DecodeFunctionSelfUpdate, R"({"returnCode":"0"})", kFormat},
      {"media good", A::DecodeFunctionInstall, R"({"returnCode":0,"content":[]})", S_OK},
      {"media without content", A::DecodeFunctionInstall, R"({"returnCode":0})", kFormat},
      {"media content an object", A::DecodeFunctionInstall, R"({"returnCode":0,"content":{}})", kFormat},
      {"media failed", A::DecodeFunctionInstall, R"({"returnCode":4,"content":[]})", E_FAIL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(m, c.reply), c.hr) << c.name;
    // A null reply is a plain failure, not a format error. Repeating it per case covers each
    // decoder in the table.
    EXPECT_EQ(c.decode(m, nullptr), E_FAIL) << c.name;
  }
  // Both values come from "list good". The malformed lists after it must not overwrite them, not
  // even "list id a number", whose "ruxo" is a valid text: with a bad id, neither member is
  // stored.
  EXPECT_EQ(A::InstallId(m), "I1");
  EXPECT_EQ(A::Ruxo(m), "R1");
}

TEST(UpgradeManagerDecoders, StoredValuesAndErrorLines) {
  // The capture has to exist before the first decode, as it holds only lines written during its
  // lifetime.
  QVNSysTraceCapture capture("AppUpgrade");
  M m;
  // "daemon" is kept although "msi" is missing.
  EXPECT_EQ(A::DecodeGetVersion(m, R"({"returnCode":0,"content":{"daemon":"2.6.3"}})"), kFormat);
  EXPECT_EQ(A::DaemonVersion(m), "2.6.3");
  EXPECT_TRUE(A::MsiVersion(m).IsEmpty());
  EXPECT_EQ(A::DecodeGetVersion(m, R"({"returnCode":3})"), E_FAIL);
  EXPECT_TRUE(capture.Contains("JSON about getVersion returnCode:3"));
  // A returnCode of true is not taken as the number 1: it counts as no returnCode at all and gives
  // the format error, while the number 12 below gives E_FAIL with the code in the trace.
  EXPECT_EQ(A::DecodeFunctionListInstall(m, R"({"returnCode":true})"), kFormat);
  EXPECT_TRUE(capture.Contains("JSON about discoverAllInstall error, no returnCode"));
  EXPECT_EQ(A::DecodeFunctionListInstall(m, R"({"returnCode":12})"), E_FAIL);
  EXPECT_TRUE(capture.Contains("JSON about discoverAllInstall returnCode 12"));
  EXPECT_EQ(A::DecodeFunctionInstall(m, R"({"returnCode":9})"), E_FAIL);
  EXPECT_TRUE(capture.Contains("JSON about function returnCode:9"));
  // Error lines carry the source file.
  for (const auto& l : capture.Lines()) {
    if (l.level == QVN_TRACE_ERROR) {
      EXPECT_EQ(l.file, "QVNSysAppUgradeManager");
    }
  }
  // In test mode a media function's reply needs no content.
  M test(ZEPUnicodeString("http://127.0.0.1:9"));
  // The same reply gives kFormat on a manager without test mode (see "media without content"
  // above). Only the content is optional here: a nonzero returnCode still fails, as the next line
  // shows.
  EXPECT_EQ(A::DecodeFunctionInstall(test, R"({"returnCode":0})"), S_OK);
  EXPECT_EQ(A::DecodeFunctionInstall(test, R"({"returnCode":1})"), E_FAIL);
}

// Checks how an offer becomes an update instruction: an older installed version gives
// UPDATE_REQUIRED if forceUpdate is true and UPDATE_OFFERED otherwise; an equal or newer one gives
// UPDATE_UP_TO_DATE even when the offer is forced.
TEST(UpgradeManagerDecoders, LauncherOffer) {
  // The members have no braces around them, so that a case can append "options" inside the same
  // "result" object.
  const std::string base = R"("version":"3.1.0","url":"https://dl.example/l.msi","md5":"0a1b","size":1234)";
  struct Case {
    const char* name;
    std::string reply;
    const char* installed;
    HRESULT hr;
    M::UpdateInstruction_t state;
  } cases[] = {
      {"required", "{\"result\":{" + base + R"(,"options":{"forceUpdate":true}}})", "3.0.9", S_OK, M::UPDATE_REQUIRED},
      {"not forced", "{\"result\":{" + base + R"(,"options":{"forceUpdate":false}}})", "3.0.9", S_OK,
       M::UPDATE_OFFERED},
      {"no options", "{\"result\":{" + base + "}}", "3.0.9", S_OK, M::UPDATE_OFFERED},
      {"options empty", "{\"result\":{" + base + R"(,"options":{}}})", "2", S_OK, M::UPDATE_OFFERED},
      {"same", "{\"result\":{" + base + R"(,"options":{"forceUpdate":true}}})", "3.1.0", S_OK, M::UPDATE_UP_TO_DATE},
      {"newer", "{\"result\":{" + base + "}}", "3.10", S_OK, M::UPDATE_UP_TO_DATE},
      {"force a text", "{\"result\":{" + base + R"(,"options":{"forceUpdate":"yes"}}})", "3.0", kFormat,
       M::UPDATE_UNKNOWN},
      {"options a list", "{\"result\":{" + base + R"(,"options":[]}})", "3.0", kFormat, M::UPDATE_UNKNOWN},
      {"error text", R"({"error":"no launcher for you"})", "3.0", E_FAIL, M::UPDATE_UNKNOWN},
      {"result a text", R"({"result":"x"})", "3.0", kFormat, M::UPDATE_UNKNOWN},
      {"not json", "<", "3.0", kFormat, M::UPDATE_UNKNOWN},
  };
  for (const auto& c : cases) {
    M m;
    // The installed version is compared with the offered 3.1.0 part by part: 3.0.9 is older as 0 <
    // 1 in the second part, and 3.10 is newer as 10 > 1. A shorter version such as "2" is accepted
    // as well.
    A::MsiVersion(m) = c.installed;
    // The stored instruction and the output argument start with different values. In "required"
    // the output already equals the expected result, and only the stored one proves that the
    // decoder wrote it; in the failing cases the output must be set back to UPDATE_UNKNOWN.
    A::UpdateInstruction(m) = M::UPDATE_NO_LAUNCHER;
    M::UpdateInstruction_t state = M::UPDATE_REQUIRED;
    EXPECT_EQ(A::DecodeLauncherCheck(m, c.reply.c_str(), state), c.hr) << c.name;
    EXPECT_EQ(state, c.state) << c.name;
    // The stored offer is checked on success only, since a failed decode can leave part of it
    // behind, as the block after the loop shows.
    if (c.hr == S_OK) {
      EXPECT_EQ(m.GetUpdateInstruction(), c.state) << c.name;
      EXPECT_EQ(A::LauncherInfo(m).Size, 1234);
      EXPECT_EQ(A::LauncherInfo(m).Md5, "0a1b");
    }
  }
  // A size of another kind: the values before it are kept.
  M m;
  M::UpdateInstruction_t state;
  QVNSysTraceCapture capture("AppUpgrade");
  // The members are read in the order version, url, md5, size. Only the last is wrong here, so the
  // decode fails after the first three have been stored.
  EXPECT_EQ(A::DecodeLauncherCheck(m, R"({"result":{"version":"3.1","url":"u","md5":"m","size":"12"}})", state),
            kFormat);
  EXPECT_EQ(A::LauncherInfo(m).Version, "3.1");
  EXPECT_EQ(A::LauncherInfo(m).Url, "u");
  EXPECT_EQ(A::LauncherInfo(m).Md5, "m");
  // The text "12" is not converted to a number, so the size keeps its initial 0.
  EXPECT_EQ(A::LauncherInfo(m).Size, 0);
  EXPECT_EQ(A::DecodeLauncherCheck(m, R"({"error":"gone"})", state), E_FAIL);
  EXPECT_TRUE(capture.Contains("jsonrpc about Launcher error: gone"));
  EXPECT_EQ(A::DecodeLauncherCheck(m, nullptr, state), E_FAIL);
}

// --- against the scripted peers ---

class UpgradeManagerPeers : public ::testing::Test {
 protected:
  // Starts both peers with their default routes. The URLs can only be built after Start, when the
  // ports are known. A test changes single replies with SetRoute, which the next request picks up
  // without a restart.
  void SetUp() override {
    // The environment belongs to the whole process, and several tests here leave this variable
    // set. Since a value already present is kept, a CAS URL from an earlier test, with that test's
    // port, would otherwise be used in this one.
    unsetenv("TQUILLOER_CAS_URL");
    ASSERT_TRUE(platform_.Start({{"routes", kt7test::PlatformRoutes()}})) << platform_.log();
    ASSERT_TRUE(launcher_.Start({{"routes", kt7test::LauncherRoutes()}})) << launcher_.log();
    orchan_ = platform_.url() + "/resources/AppsMngt";
    wardgate_ = platform_.url() + "/cas";
    // Besides the ticket itself, the name of its form field and the prefix of enciphered arguments
    // are watched, so that a trace of the raw request body is caught too. Nothing is compared
    // until a test calls ExpectClean, which belongs after its last request.
    watch_.Add(kt7test::kTestTicket);
    watch_.Add("castgc=");
    watch_.Add("ENC.");
  }
  // The ticket-granting cookie of a signed-on user, for the CAS URL.
  void SignOn() {
    // Path=/ makes the cookie valid for the whole host and not just below /cas;
    // WebLogonPanelWithoutCasUrl relies on this.
    std::string line = std::string("CASTGC=") + kt7test::kTestTicket + "; Path=/";
    ASSERT_EQ(ZEPSysSetCookie(wardgate_.c_str(), line.c_str(), ZEPSYS_COOKIE_NO_PROTECTION), 0);
  }
  // GoogleTest builds a new fixture object per test, so each test has its own peers and request
  // logs, and its request counts start from zero.
  kt7test::UpgradePeer platform_;
  kt7test::UpgradePeer launcher_;
  kt7test::SecretWatch watch_;
  std::string orchan_, wardgate_;
};

TEST_F(UpgradeManagerPeers, LauncherQueries) {
  // Without a launcher URL both queries fail before anything is sent.
  M none;
  EXPECT_EQ(A::CheckLauncher(none, M::POST_GET_VERSION), E_FAIL);
  EXPECT_EQ(A::CheckLauncher(none, M::POST_IS_DAEMON_BUSY), E_FAIL);
  EXPECT_TRUE(launcher_.Requests().empty());

  M m(ZEPUnicodeString(launcher_.url().c_str()));
  EXPECT_EQ(A::CheckLauncherPort(m), S_OK);  // the test URL answers: nothing changes
  EXPECT_EQ(A::LauncherURL(m), launcher_.url().c_str());
  ASSERT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), S_OK);
  EXPECT_EQ(A::DaemonVersion(m), "2.7.1");
  EXPECT_EQ(A::MsiVersion(m), "2.7.1.5");
  // S_FALSE means idle and S_OK means busy. Both are success codes, so a caller that tests with
  // SUCCEEDED cannot tell them apart and must compare with S_OK.
  EXPECT_EQ(A::CheckLauncher(m, M::POST_IS_DAEMON_BUSY), S_FALSE);
  launcher_.SetRoute("POST /isDaemonBusy", Reply(200, R"({"returnCode":0,"content":true})"));
  EXPECT_EQ(A::CheckLauncher(m, M::POST_IS_DAEMON_BUSY), S_OK);

  for (const char* path : {"/getVersion", "/isDaemonBusy"}) {
    auto requests = RequestsTo(launcher_, path);
    ASSERT_FALSE(requests.empty()) << path;
    EXPECT_EQ(requests[0]["method"], "POST");
    // The queries send this id alone, with no version or ticket. Function requests send a longer
    // id and further fields, see FunctionRequestBody.
    EXPECT_EQ(requests[0]["body"], "veltromId=NATIVE_APP");
    EXPECT_EQ(requests[0]["headers"]["Cache-control"], "no-cache");
    EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json, */*");
  }

  struct Case {
    json reply;
    HRESULT hr;
  } cases[] = {
      {Reply(500, R"({"returnCode":0,"content":{"daemon":"1","msi":"1"}})"), E_FAIL},
      {Reply(200, ""), E_FAIL},
      {Reply(200, R"({"returnCode":0,"content":{"daemon":"9.9"}})"), kFormat},
      {Reply(200, "not json"), kFormat},
  };
  // The first reply has a valid body, so its failure comes from status 500 alone. An empty body is
  // E_FAIL as well, whereas a body that is present but malformed is kFormat.
  for (const auto& c : cases) {
    launcher_.SetRoute("POST /getVersion", c.reply);
    EXPECT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), c.hr) << c.reply.dump();
  }
  // Left by the third case: "daemon" was stored before the missing "msi" was noticed, and the last
  // reply, which is not JSON, did not change it.
  EXPECT_EQ(A::DaemonVersion(m), "9.9");
}

TEST_F(UpgradeManagerPeers, FunctionRequestBody) {
  M m(ZEPUnicodeString(launcher_.url().c_str()));
  // Without the launcher's version, or without arguments, nothing is sent.
  EXPECT_EQ(A::PostFunction(m, orchan_.c_str(), "TR", kt7test::kTestTicket, "x", M::FUNCTION_SELF_UPDATE), E_FAIL);
  // This query is a precondition of PostFunction: it stores the daemon version 2.7.1, which the
  // request body below sends as "version".
  ASSERT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), S_OK);
  EXPECT_EQ(A::PostFunction(m, orchan_.c_str(), "TR", kt7test::kTestTicket, nullptr, M::FUNCTION_SELF_UPDATE), E_FAIL);
  EXPECT_TRUE(RequestsTo(launcher_, "/function").empty());

  // Plain values read as they are; the rest is percent-encoded.
  const std::string enciphered = "ENC." + std::string("eyJmdW5jdGlvbk5hbWUiOiJzZWxmVXBkYXRlIn0=");
  EXPECT_EQ(
      A::PostFunction(m, orchan_.c_str(), "TR-1", kt7test::kTestTicket, enciphered.c_str(), M::FUNCTION_SELF_UPDATE),
      S_OK);
  auto calls = RequestsTo(launcher_, "/function");
  ASSERT_EQ(calls.size(), 1u);
  std::string cryptws = platform_.url() + "/resources/AppsMngt/security/decrypt";
  std::string encoded;
  // Builds the expected text independently of the client: letters, digits and - . _ ~ stay, and
  // each other byte becomes % and two uppercase hex digits, so "://" turns into "%3A%2F%2F".
  for (char c : cryptws) {
    if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      // Room for the percent sign, two digits and the closing null character.
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  // The body is compared as a whole, so the order of the fields counts as well. The "=" that ends
  // the argument must arrive as %3D.
  EXPECT_EQ(calls[0]["body"], std::string("veltromId=NATIVE_APP6-424-0&version=2.7.1&xkxo_transient_auth_url=TR-1") +
                                  "&castgc=" + kt7test::kTestTicket + "&cryptws=" + encoded + "&arg=ENC." +
                                  "eyJmdW5jdGlvbk5hbWUiOiJzZWxmVXBkYXRlIn0%3D");
  // The launcher peer deciphered the argument through the URL in "cryptws", so this also proves
  // that both the URL and the argument survive the encoding and decoding.
  EXPECT_EQ(calls[0]["decrypted"], R"({"functionName":"selfUpdate"})");
  watch_.ExpectClean();
}

TEST_F(UpgradeManagerPeers, FormValuesCannotAddFields) {
  M m(ZEPUnicodeString(launcher_.url().c_str()));
  ASSERT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), S_OK);
  // Put in after the version query, which would overwrite it. Sent unencoded, this value would
  // bring a second castgc field into the form.
  A::DaemonVersion(m) = "2.6&castgc=forged";
  // An argument no platform enciphered: the launcher only answers.
  launcher_.SetRoute("POST /function", Reply(200, R"({"returnCode":0,"content":[{"id":"I","ruxo":"R"}]})"));
  // Holds characters that a form decoder treats specially: a raw "+" would arrive as a space, "&"
  // would start a new field, and a lone "%" would begin an escape.
  const char* arg = "ENC.a+b&arg=c d=%";
  EXPECT_EQ(A::PostFunction(m, orchan_.c_str(), "t&x=1", "tgt+1;=", arg, M::FUNCTION_LIST_INSTALL), S_OK);
  auto calls = RequestsTo(launcher_, "/function");
  ASSERT_EQ(calls.size(), 1u);
  json form = calls[0]["form"];
  // The six are veltromId, version, xkxo_transient_auth_url, castgc, cryptws and arg. One more or
  // one less means that a value broke out of its field or was lost.
  EXPECT_EQ(form.size(), 6u);
  EXPECT_EQ(form["veltromId"], "NATIVE_APP6-424-0");
  EXPECT_EQ(form["version"], "2.6&castgc=forged");
  EXPECT_EQ(form["xkxo_transient_auth_url"], "t&x=1");
  EXPECT_EQ(form["castgc"], "tgt+1;=");
  EXPECT_EQ(form["arg"], arg);
}

// The function type selects the decoder for the reply: the same {"returnCode":0} is enough for a
// self update, but a list request needs exactly one entry. A type outside the known ones, such as
// 9, is decoded like a media function.
TEST_F(UpgradeManagerPeers, FunctionReplies) {
  M m(ZEPUnicodeString(launcher_.url().c_str()));
  ASSERT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), S_OK);
  struct Case {
    const char* name;
    json reply;
    M::FunctionType_t type;
    HRESULT hr;
  } cases[] = {
      {"list", Reply(200, R"({"returnCode":0,"content":[{"id":"I7","ruxo":"R7"}]})"), M::FUNCTION_LIST_INSTALL, S_OK},
      {"list two", Reply(200, R"({"returnCode":0,"content":[{"id":"I","ruxo":"R"},{"id":"J","ruxo":"S"}]})"),
       M::FUNCTION_LIST_INSTALL, kFormat},
      {"media in test mode", Reply(200, R"({"returnCode":0})"), M::FUNCTION_MEDIA, S_OK},
      {"media failed", Reply(200, R"({"returnCode":3})"), M::FUNCTION_MEDIA, E_FAIL},
      {"other type as media", Reply(200, R"({"returnCode":0})"), static_cast<M::FunctionType_t>(9), S_OK},
      {"self update", Reply(200, R"({"returnCode":1})"), M::FUNCTION_SELF_UPDATE, E_FAIL},
      {"error status", Reply(503, R"({"returnCode":0})"), M::FUNCTION_SELF_UPDATE, E_FAIL},
      {"no body", Reply(200, ""), M::FUNCTION_SELF_UPDATE, E_FAIL},
      {"login page", Reply(200, "<html/>", {{"X-QV-IAM-VERSION", "2"}}), M::FUNCTION_SELF_UPDATE, kLoginPage},
      {"shape", Reply(200, R"("x")"), M::FUNCTION_SELF_UPDATE, kFormat},
  };
  for (const auto& c : cases) {
    // The reply is fixed text, so the outcome depends on status, headers and body alone. "login
    // page" shows the order of the checks: its body is not JSON, yet the header decides and the
    // result is kLoginPage, not kFormat.
    launcher_.SetRoute("POST /function", c.reply);
    EXPECT_EQ(A::PostFunction(m, orchan_.c_str(), "TR", kt7test::kTestTicket, "ENC.e30=", c.type), c.hr) << c.name;
  }
  // Still the values of the first case: the list with two entries was refused without storing
  // either of them.
  EXPECT_EQ(A::InstallId(m), "I7");
  EXPECT_EQ(A::Ruxo(m), "R7");
  watch_.ExpectClean();
}

// Follows one request through the whole chain: the logon panel gives the transient value, the
// platform enciphers the arguments, and the launcher receives them and has the platform decipher
// them again.
TEST_F(UpgradeManagerPeers, EncipheredArgumentsAndTickets) {
  M m(ZEPUnicodeString(launcher_.url().c_str()));
  ASSERT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), S_OK);
  // Needed even in test mode: only GetCASTGC returns the dummy text, while the transient value is
  // still read from the real cookie.
  SignOn();
  const std::string args =
      R"({"functionName":"discoverAllInstall","params":{"level":"","instType":"IT & co","installPath":null}})";
  // Part of the plain arguments, so a trace that shows them before they are enciphered fails the
  // check at the end.
  watch_.Add("instType");
  // The transient value comes from the logon panel; in test mode the
  // ticket is the dummy text.
  ZEPUnicodeString ticket;
  ASSERT_EQ(A::GetCASTGC(m, wardgate_.c_str(), ticket), S_OK);
  EXPECT_EQ(ticket, "fakeTGTval");
  ASSERT_EQ(A::EncryptAndPost(m, orchan_.c_str(), wardgate_.c_str(), ticket, args.c_str(), M::FUNCTION_LIST_INSTALL),
            S_OK);
  EXPECT_EQ(A::InstallId(m), "inst-1");
  EXPECT_EQ(A::Ruxo(m), "rx-9");
  // EncryptAndPost itself sets this variable to the CAS URL it was given, because SetUp left it
  // unset.
  const char* cas = getenv("TQUILLOER_CAS_URL");
  ASSERT_NE(cas, nullptr);
  EXPECT_EQ(std::string(cas), wardgate_);

  auto encrypt = RequestsTo(platform_, "/resources/AppsMngt/security/encrypt");
  ASSERT_EQ(encrypt.size(), 1u);
  EXPECT_EQ(encrypt[0]["form"]["value"], args);
  auto calls = RequestsTo(launcher_, "/function");
  ASSERT_EQ(calls.size(), 1u);
  // The two fields have different sources and must not be swapped: the transient value carries the
  // user's cookie, and castgc carries the ticket passed in by the caller, here the dummy.
  EXPECT_EQ(calls[0]["form"]["xkxo_transient_auth_url"], kt7test::kTestTicket);
  EXPECT_EQ(calls[0]["form"]["castgc"], "fakeTGTval");
  // The launcher deciphered the arguments through the platform.
  EXPECT_EQ(calls[0]["decrypted"], args);
  EXPECT_EQ(RequestsTo(platform_, "/resources/AppsMngt/security/decrypt").size(), 1u);
  watch_.ExpectClean();
}

TEST_F(UpgradeManagerPeers, CasUrlAlreadySetStays) {
  M m(ZEPUnicodeString(launcher_.url().c_str()));
  ASSERT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), S_OK);
  SignOn();
  setenv("TQUILLOER_CAS_URL", wardgate_.c_str(), 1);
  // The cookie was set for the host of wardgate_ only, so success shows that the lookup used the
  // URL in the environment and not the one passed here.
  EXPECT_EQ(A::EncryptAndPost(m, orchan_.c_str(), "https://other.example/cas", "fakeTGTval",
                              R"({"functionName":"selfUpdate"})", M::FUNCTION_SELF_UPDATE),
            S_OK);
  EXPECT_EQ(std::string(getenv("TQUILLOER_CAS_URL")), wardgate_);
}

TEST_F(UpgradeManagerPeers, EncipheringFailures) {
  M m(ZEPUnicodeString(launcher_.url().c_str()));
  ASSERT_EQ(A::CheckLauncher(m, M::POST_GET_VERSION), S_OK);
  // An empty platform URL or empty arguments must fail before any request, which the empty request
  // log below confirms.
  EXPECT_EQ(A::EncryptAndPost(m, "", wardgate_.c_str(), "t", "{}", M::FUNCTION_SELF_UPDATE), E_FAIL);
  EXPECT_EQ(A::EncryptAndPost(m, orchan_.c_str(), wardgate_.c_str(), "t", "", M::FUNCTION_SELF_UPDATE), E_FAIL);
  EXPECT_TRUE(platform_.Requests().empty());

  // Nobody signed on: the logon panel has no value, and nothing goes to the
  // launcher.
  EXPECT_EQ(A::EncryptAndPost(m, orchan_.c_str(), wardgate_.c_str(), "t", "{}", M::FUNCTION_SELF_UPDATE),
            static_cast<HRESULT>(0x803D0022u));
  // From here on the logon panel has a value, so the next two failures can only come from the
  // encrypt service.
  SignOn();
  platform_.SetRoute("POST /resources/AppsMngt/security/encrypt", Reply(500, "down"));
  EXPECT_EQ(A::EncryptAndPost(m, orchan_.c_str(), wardgate_.c_str(), "t", "{}", M::FUNCTION_SELF_UPDATE), E_FAIL);
  platform_.SetRoute("POST /resources/AppsMngt/security/encrypt", Reply(200, "<html/>", {{"X-QV-IAM-VERSION", "2"}}));
  EXPECT_EQ(A::EncryptAndPost(m, orchan_.c_str(), wardgate_.c_str(), "t", "{}", M::FUNCTION_SELF_UPDATE), kLoginPage);
  // None of the five failed calls above may reach the launcher: without enciphered arguments there
  // must be no function request, and so no ticket sent.
  EXPECT_TRUE(RequestsTo(launcher_, "/function").empty());
}

TEST_F(UpgradeManagerPeers, TicketFromTheCookieStore) {
  // Without test mode GetCASTGC reads the cookie store, so it fails until SignOn has set the
  // cookie.
  M m;
  ZEPUnicodeString ticket;
  EXPECT_EQ(A::GetCASTGC(m, wardgate_.c_str(), ticket), E_FAIL);
  SignOn();
  ASSERT_EQ(A::GetCASTGC(m, wardgate_.c_str(), ticket), S_OK);
  EXPECT_EQ(ticket, kt7test::kTestTicket);
  // -1 means not found. The ticket must be the bare cookie value, without the end of a header
  // line, as it goes into a form field next.
  EXPECT_EQ(ticket.SearchSubString("\r"), -1);
  // Without test mode the launcher gets the user's ticket.
  M test(ZEPUnicodeString(launcher_.url().c_str()));
  ASSERT_EQ(A::CheckLauncher(test, M::POST_GET_VERSION), S_OK);
  // This manager is in test mode, yet it sends the real ticket: PostFunction passes on what it is
  // given, and the dummy is put in only by GetCASTGC.
  ASSERT_EQ(A::PostFunction(test, orchan_.c_str(), "TR", ticket, "ENC.e30=", M::FUNCTION_SELF_UPDATE), S_OK);
  EXPECT_EQ(RequestsTo(launcher_, "/function").back()["form"]["castgc"], kt7test::kTestTicket);
  watch_.ExpectClean();
}

TEST_F(UpgradeManagerPeers, WebLogonPanelWithoutCasUrl) {
  SignOn();
  WebLogonPanel panel(true);
  // Filled beforehand to show that a failed call empties the output and does not leave an old
  // ticket in it.
  ZEPUnicodeString value = "stale";
  EXPECT_EQ(panel.GetTransientCASTGC(ZEPUnicodeString(), value), E_FAIL);
  EXPECT_TRUE(value.IsEmpty());
  // With an empty URL argument the panel falls back to this variable, which SetUp had unset for
  // the failing call above.
  setenv("TQUILLOER_CAS_URL", (platform_.url() + "/elsewhere").c_str(), 1);
  EXPECT_EQ(panel.GetTransientCASTGC(ZEPUnicodeString(), value), S_OK);  // same host, path "/"
  EXPECT_EQ(value, kt7test::kTestTicket);
  // No cookie was set for this host. The code differs from the E_FAIL above: there no CAS URL was
  // known at all, here one is known but has no value.
  setenv("TQUILLOER_CAS_URL", "http://localhost:1/cas", 1);
  EXPECT_EQ(panel.GetTransientCASTGC(ZEPUnicodeString(), value), static_cast<HRESULT>(0x803D0022u));
}

// --- a listener of another user is no launcher ---

TEST_F(UpgradeManagerPeers, StrangersListenerGetsNothing) {
  // The listener's script switches to user 65534 before it opens its socket, so the test process
  // must have the right to change users, as root has.
  kt7test::StrangerListener stranger;
  int port = kt7test::FreePort();
  // The body is a valid getVersion reply, so a client that did ask would accept it. The refusal
  // below must therefore come from the owner of the port, not from a bad answer.
  ASSERT_TRUE(stranger.Start(port, R"({"returnCode":0,"content":{"daemon":"9","msi":"9"}})")) << stranger.log();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  QVNSysTraceCapture capture("AppUpgrade");

  M m(ZEPUnicodeString(url.c_str()));
  EXPECT_EQ(A::CheckLauncherPort(m), kNoLauncher);
  EXPECT_TRUE(capture.Contains("Could NOT retrieve Launcher port (for testing purpose)"));
  EXPECT_TRUE(
      capture.Contains("Launcher at " + url + " refused: its port is held by user 65534, not by root or this user"));

  // A launcher that was trusted once and whose port a stranger holds now:
  // the function request with its ticket is not sent.
  M known(ZEPUnicodeString(launcher_.url().c_str()));
  ASSERT_EQ(A::CheckLauncher(known, M::POST_GET_VERSION), S_OK);
  // The URL is swapped after a successful query so that the version is already known. Without it
  // PostFunction would fail with E_FAIL before it looked at the port, and the test would prove
  // nothing.
  A::LauncherURL(known) = url.c_str();
  EXPECT_EQ(A::PostFunction(known, orchan_.c_str(), "TR", kt7test::kTestTicket, "ENC.e30=", M::FUNCTION_MEDIA),
            kNoLauncher);
  // The refusal also forgets the launcher: the URL is cleared and the instruction changes, so a
  // later call on this manager has no address left to send to.
  EXPECT_TRUE(A::LauncherURL(known).IsEmpty());
  EXPECT_EQ(known.GetUpdateInstruction(), M::UPDATE_NO_LAUNCHER);
  // The script logs a line once a complete request header has arrived, so a bare connection would
  // not show up here, but a request with the ticket would.
  EXPECT_EQ(stranger.log().find("REQUEST"), std::string::npos) << stranger.log();

  // Over localhost and IPv6 loopback names alike.
  M byName(ZEPUnicodeString(("http://localhost:" + std::to_string(port)).c_str()));
  EXPECT_EQ(A::CheckLauncherPort(byName), kNoLauncher);
  EXPECT_EQ(stranger.log().find("REQUEST"), std::string::npos) << stranger.log();
}

TEST_F(UpgradeManagerPeers, StrangersIpv6ListenerGetsNothing) {
  kt7test::StrangerListener stranger;
  int port = kt7test::FreePort();
  ASSERT_TRUE(stranger.Start(port, R"({"returnCode":0})", true)) << stranger.log();
  kt7test::ReleasePort(port);
  std::string url = "http://[::1]:" + std::to_string(port);
  QVNSysTraceCapture capture("AppUpgrade");
  M m(ZEPUnicodeString(url.c_str()));
  EXPECT_EQ(A::CheckLauncherPort(m), kNoLauncher);
  EXPECT_TRUE(
      capture.Contains("Launcher at " + url + " refused: its port is held by user 65534, not by root or this user"));
  EXPECT_EQ(stranger.log().find("REQUEST"), std::string::npos) << stranger.log();
}

TEST_F(UpgradeManagerPeers, TestModeProbeFailsOnce) {
  int dead = kt7test::FreePort();
  kt7test::ReleasePort(dead);
  QVNSysTraceCapture capture("AppUpgrade");
  M m(ZEPUnicodeString(("http://127.0.0.1:" + std::to_string(dead)).c_str()));
  // A port with no listener gives the same code and trace line as a refused stranger; only the
  // additional "refused" line tells the two apart.
  EXPECT_EQ(A::CheckLauncherPort(m), kNoLauncher);
  EXPECT_TRUE(A::TestProbeTried(m));
  // A failed probe is remembered but does not end test mode, unlike Reset, which clears both
  // flags.
  EXPECT_TRUE(A::TestMode(m));
  EXPECT_EQ(m.GetUpdateInstruction(), M::UPDATE_NO_LAUNCHER);
  EXPECT_TRUE(capture.Contains("Could NOT retrieve Launcher port (for testing purpose)"));
}
