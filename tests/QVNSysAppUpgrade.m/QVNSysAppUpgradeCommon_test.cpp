// The level record, the reading of "CodeLevelV3::status" answers, and the
// code-level question against a scripted platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "KT7UpgradePeer.h"
#include "KT7WinBase.h"
#include "QVNSysAppUpgradeCommon.h"
#include "QVNSysTrace.h"

using kt7test::Reply;
using nlohmann::json;

namespace {

// Result expected when an answer is not JSON or has a member of the wrong kind. The literal has
// its top bit set, so the cast turns it into the negative value that an HRESULT failure is.
const HRESULT kFormat = static_cast<HRESULT>(0x803D0000u);

// Builds a level with all the members a good answer carries. The cases vary place, type, level
// text and name, while release, status and target SP level stay fixed so that the assertions can
// name them.
json Level(int place, const std::string& type, const std::string& level, const std::string& name = "Name") {
  return json{{"place", place},   {"codeType", type}, {"codeLevel", level},    {"commercialName", name},
              {"release", "A12"}, {"status", 4},      {"targetSPLevel", "SP2"}};
}

// Wraps the levels in the result/installs nesting the parser walks. json::array keeps "installs"
// an array of exactly one object; two entries there are a format error in ReplyShapes.
std::string Answer(const json& levels, int instruction = 1) {
  return json{{"result", {{"installs", json::array({{{"instruction", instruction}, {"levels", levels}}})}}}}.dump();
}

}  // namespace

// Walks the parser through malformed answers and pins two things for each: the result, and whether
// the caller's record was already replaced. Faults found in the outer shape, or in a list holding
// something that is no object, leave the record alone. A wrong member inside an otherwise accepted
// level, such as status "4" as a text, fails with the same kFormat but after the replacement, so a
// caller cannot rely on its old values after a failure.
TEST(UpgradeInfo, ReplyShapes) {
  const json good = Level(1, "IT", "20220630T134510");
  struct Case {
    const char* name;
    std::string reply;
    HRESULT hr;
    bool assigned;  // the caller's record was replaced
  } cases[] = {
      {"not json", "{oops", kFormat, false},
      {"error text", R"({"error":"pod is gone","result":{}})", E_FAIL, false},
      {"error object without result", R"({"error":{"code":3}})", kFormat, false},
      {"result a text", R"({"result":"x"})", kFormat, false},
      {"installs an object", R"({"result":{"installs":{}}})", kFormat, false},
      {"two installs", json{{"result", {{"installs", json::array({json::object(), json::object()})}}}}.dump(), kFormat,
       false},
      {"install a number", R"({"result":{"installs":[3]}})", kFormat, false},
      {"instruction a text",
       json{{"result", {{"installs", json::array({{{"instruction", "1"}, {"levels", json::array({good})}}})}}}}.dump(),
       kFormat, false},
      {"no levels", Answer(json::array()), kFormat, false},
      {"first level a text", Answer(json::array({"x"})), kFormat, false},
      {"place a text", Answer(json::array({json{{"place", "1"}}})), kFormat, false},
      {"later level a number", Answer(json::array({good, 5})), kFormat, false},
      {"status a text",
       Answer(json::array({json{{"place", 1},
                                {"codeType", "IT"},
                                {"codeLevel", "20220630T134510"},
                                {"commercialName", "N"},
                                {"release", "A12"},
                                {"status", "4"},
                                {"targetSPLevel", "SP2"}}})),
       kFormat, true},
      {"release a number",
       Answer(json::array(
           {json{{"place", 1}, {"codeType", "IT"}, {"codeLevel", "x"}, {"commercialName", "N"}, {"release", 12}}})),
       kFormat, true},
      {"good", Answer(json::array({good})), S_OK, true},
  };
  for (const auto& c : cases) {
    QVNSysTraceCapture capture("AppUpgrade");
    QVNSysAppUpgradeInfo info;
    // A marker that no reply contains: if the name differs afterwards, the record was assigned,
    // even where the new name is empty.
    info.SetCommercialName("before");
    EXPECT_EQ(QVNSysAppUpgradeParseJSONRpc(info, c.reply.c_str(), "IT"), c.hr) << c.name;
    EXPECT_EQ(info.GetCommercialName() != "before", c.assigned) << c.name;
    // The platform's own error text must reach the trace, since E_FAIL alone does not tell the
    // user's support what the platform objected to.
    if (std::string(c.name) == "error text") {
      EXPECT_TRUE(capture.Contains("pod is gone"));
    }
  }
  QVNSysAppUpgradeInfo info;
  // A null answer counts as no answer, E_FAIL, and not as an unreadable one, kFormat.
  EXPECT_EQ(QVNSysAppUpgradeParseJSONRpc(info, nullptr, "IT"), E_FAIL);
}

// The level with the highest place wins, not the first or last one listed. With places 1, 3, 2 the
// walk takes "one", replaces it by "three" and passes over "two". The later replies show what ends
// the walk and what is passed over.
TEST(UpgradeInfo, HighestPlaceOfTheWantedType) {
  QVNSysTraceCapture capture("AppUpgrade");
  QVNSysAppUpgradeInfo info;
  std::string reply =
      Answer(json::array({Level(1, "IT", "20200101T000000", "one"), Level(3, "IT", "20220630T134510", "three"),
                          Level(2, "IT", "20210101T000000", "two")}),
             3);
  ASSERT_EQ(QVNSysAppUpgradeParseJSONRpc(info, reply.c_str(), "IT"), S_OK);
  EXPECT_EQ(info.GetCommercialName(), "three");
  EXPECT_EQ(info.GetCodeLevel(), "20220630T134510");
  // The level text is read as UTC: 2022-06-30 13:45:10 is 1656596710, whatever zone the machine is
  // in.
  EXPECT_EQ(info.GetCodeBuildTime(), 1656596710);
  EXPECT_EQ(info.GetRelease(), "A12");
  EXPECT_EQ(info.GetSPlevel(), "SP2");
  EXPECT_EQ(info.Status, 4);
  // The reply carried instruction 3, and the NOMANDATORY variable is not expected to be set here;
  // with it, the 3 would come back as 1.
  EXPECT_EQ(info.GetInstruction(), QVNSysAppUpgradeInfo::INSTRUCTION_INSTALL_MANDATORY);
  EXPECT_TRUE(info.IsSameCodeType("IT"));
  EXPECT_TRUE(info.IsPlatformLevel);
  // The whole answer is written as an information line.
  EXPECT_TRUE(capture.Contains(reply));

  // A level of another type at a higher place ends the walk; the caller's
  // record then holds what was read, its code type the other one.
  reply = Answer(json::array({Level(1, "IT", "20200101T000000", "one"), Level(2, "OTHER", "20220630T134510", "two")}));
  EXPECT_EQ(QVNSysAppUpgradeParseJSONRpc(info, reply.c_str(), "IT"), kFormat);
  EXPECT_TRUE(info.IsSameCodeType("OTHER"));
  // The code type was overwritten before the mismatch was noticed, the name was not: the record is
  // a mixture of both levels and is of no use after this failure.
  EXPECT_EQ(info.GetCommercialName(), "one");

  // A lower place after a higher one is not read, whatever it holds.
  reply = Answer(json::array({Level(5, "IT", "20220630T134510", "five"), json{{"place", 0}, {"codeType", 7}}}));
  // The code type 7 is a number and would give kFormat if it were read, so S_OK proves that place
  // 0 was passed over after place 5. The entry must still be an object: ReplyShapes refuses a bare
  // number in the same position.
  EXPECT_EQ(QVNSysAppUpgradeParseJSONRpc(info, reply.c_str(), "IT"), S_OK);
  EXPECT_EQ(info.GetCommercialName(), "five");
}

// With QVN_QORV_CHECK_UPDATE_NOMANDATORY set, the mandatory instructions become their plain
// counterparts: 3 becomes 1 and 4 becomes 2. Other values pass unchanged, even the unknown 7,
// which the parser does not refuse.
TEST(UpgradeInfo, MandatoryInstructionsWithoutMandate) {
  struct Case {
    int sent;
    int plain;
    int nomandatory;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 1}, {4, 4, 2}, {7, 7, 7}};
  for (const auto& c : cases) {
    std::string reply = Answer(json::array({Level(1, "IT", "20220630T134510")}), c.sent);
    QVNSysAppUpgradeInfo info;
    // Each value is parsed without the variable first and with it afterwards, in one process, so
    // the parser has to look at the environment on every call and not keep an earlier reading.
    unsetenv("QVN_QORV_CHECK_UPDATE_NOMANDATORY");
    ASSERT_EQ(QVNSysAppUpgradeParseJSONRpc(info, reply.c_str(), "IT"), S_OK);
    EXPECT_EQ(info.GetInstruction(), c.plain);
    setenv("QVN_QORV_CHECK_UPDATE_NOMANDATORY", "1", 1);
    // Opened after the plain parse, so that the capture holds the trace of the second parse alone.
    QVNSysTraceCapture capture("AppUpgrade");
    ASSERT_EQ(QVNSysAppUpgradeParseJSONRpc(info, reply.c_str(), "IT"), S_OK);
    EXPECT_EQ(info.GetInstruction(), c.nomandatory) << c.sent;
    // The notice belongs to an actual change: it is expected for 3 and 4, and must be absent for
    // 0, 1, 2 and 7 although the variable is set.
    EXPECT_EQ(capture.Contains("QVNSysAppUpgradeParseJSONRpc received instruction has been changed because the "
                               "NOMANDATORY variable is set"),
              c.sent != c.nomandatory);
  }
  // The environment is shared by the whole process; left set, the variable would lower the
  // instructions in later tests.
  unsetenv("QVN_QORV_CHECK_UPDATE_NOMANDATORY");
}

// The text is eight date digits, one separator and six time digits. The separator may be "T" or a
// blank. Text that is too short, or has a letter among the digits, gives 0 and no error;
// "2022X6301345101" has the right length of 15 and still fails. One second past the epoch gives 1,
// which confirms UTC.
TEST(UpgradeInfo, BuildTimeOfALevelText) {
  struct Case {
    const char* text;
    long long time;
  } cases[] = {
      {"20220630T134510", 1656596710}, {"20220630 134510", 1656596710}, {"2022J630T134510", 0}, {"2022063", 0}, {"", 0},
      {"19700101T000001", 1},          {"2022X6301345101", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(QVNSysAppUpgradeInfo::ConvertXmlDateTimeToTimeT(c.text), c.time) << c.text;
  QVNSysAppUpgradeInfo info;
  info.SetCodeLevel("20220630T134510");
  // Setting the level text does not touch the build time. A caller that wants the two to agree
  // must call SetBuildTimeFromCodeLevel afterwards.
  EXPECT_EQ(info.GetCodeBuildTime(), 0);
  info.SetBuildTimeFromCodeLevel();
  EXPECT_EQ(info.GetCodeBuildTime(), 1656596710);
}

// Covers the two ways records are compared. Between a platform level and a client level the
// release decides, with the platform's leading letter left out: "A12" equals "12", and "A13" is
// above it. Between two platform levels of the same release the build time decides.
TEST(UpgradeInfo, Ordering) {
  QVNSysAppUpgradeInfo platform;
  QVNSysAppUpgradeInfo client;
  client.IsPlatformLevel = false;
  platform.SetRelease("A12");
  client.SetRelease("12");
  EXPECT_EQ(platform.CompareReleaseVersion(client), 0);
  platform.SetRelease("A13");
  EXPECT_GT(platform.CompareReleaseVersion(client), 0);
  EXPECT_LT(client.CompareReleaseVersion(platform), 0);
  EXPECT_TRUE(platform > client);
  EXPECT_TRUE(client < platform);
  EXPECT_FALSE(platform < client);

  // Both are platform levels by default, unlike the client above whose flag was cleared, and share
  // release A12, so only the build times 100 and 200 can order them.
  QVNSysAppUpgradeInfo a, b;
  a.SetRelease("A12");
  b.SetRelease("A12");
  a.CodeBuildTime = 100;
  b.CodeBuildTime = 200;
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(b > a);
  a.SetCommercialName("first");
  b.SetCommercialName("second");
  EXPECT_FALSE(a == b);
  a.SetCommercialName("same");
  b.SetCommercialName("same");
  // The same commercial name is enough for equality, although the build times still differ, 100
  // against 200.
  EXPECT_TRUE(a == b);
  b.CodeBuildTime = 100;
  b.SetCommercialName("other");
  // The reverse case: the names differ, but the build times are both 100. Either match makes the
  // records equal, so == must not be read as "all fields are the same".
  EXPECT_TRUE(a == b);

  // Copies and self-assignment.
  QVNSysAppUpgradeInfo copy(a);
  EXPECT_EQ(copy.GetCommercialName(), "same");
  EXPECT_EQ(copy.GetCodeBuildTime(), 100);
  // The reference makes source and target one object without writing "copy = copy", which
  // compilers may warn about.
  QVNSysAppUpgradeInfo& self = copy;
  copy = self;
  EXPECT_EQ(copy.GetRelease(), "A12");
  copy = client;
  // The flag must travel with the copy, since it decides how releases are compared.
  EXPECT_FALSE(copy.IsPlatformLevel);
}

// --- the running client's own level, through the group module's entries ---

namespace {
// The entry receives nothing but the record to fill, so the cases pass their date and result to it
// through these globals.
const char* g_date = nullptr;
HRESULT g_levelResult = 0;
// Plays the group module's level entry. It fills the record before returning g_levelResult, so a
// failing call also leaves plausible numbers behind, and the test can prove that the caller
// discards them.
HRESULT FakeLevel(QVNSysZEPRALevelInfo* info) {
  for (uint32_t v : {info->Version, info->Release, info->ServicePack, info->HotFix})
    if (v != 0) return E_UNEXPECTED;  // the record must come zero-filled
  if (info->Date != nullptr) return E_UNEXPECTED;
  info->Version = 6;
  info->Release = 425;
  info->ServicePack = 1;
  info->HotFix = 2;
  info->Date = g_date;
  return g_levelResult;
}
HRESULT FakeName(ZEPUnicodeString& name) {
  name = "Group R425";
  return S_OK;
}
// Client dates are local time, so their expected values hold in one zone only. tzset makes the C
// library take up the changed TZ; the setting stays for the rest of the process.
void PinZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}
}  // namespace

// Runs SetLevelClient over the date texts the module may return. A date has the form
// month-day-year.hour.minute. An unofficial, empty or null date becomes a fixed 1970 text with
// time 0, and a date without its time part gives an empty level.
TEST(UpgradeInfoClient, LevelTexts) {
  PinZone("Europe/Paris");
  // The cast to void* drops the type, so nothing checks at compile time that the fakes have the
  // signature through which the entries are called.
  KT7RegisterModuleEntry("KT7GROUP", "ZEPGetZEPRALevelInfo", reinterpret_cast<void*>(&FakeLevel));
  KT7RegisterModuleEntry("KT7GROUP", "QVNSysGetPackagingVersionLongName", reinterpret_cast<void*>(&FakeName));
  // Expected time for "13-32-2022.24.60": month, day, hour and minute are all out of range and
  // fall back to January, 1, 0 and 0, while the year is kept. It is computed and not written as a
  // number because summer time is claimed for a January date, and how that is settled is up to
  // mktime. PinZone has to come first.
  struct tm clamped {};
  clamped.tm_year = 2022 - 1900;
  clamped.tm_mday = 1;
  clamped.tm_isdst = 1;
  const long long clampedTime = mktime(&clamped);
  struct Case {
    const char* date;
    const char* level;
    long long time;
  } cases[] = {
      // 13:45 summer time in Paris is 11:45 UTC.
      {"6-30-2022.13.45", "6-30-2022.13.45", 1656589500},
      {"Unofficial Release", "1-01-1970.00.00 (Unofficial Release)", 0},
      {"unofficial release", "1-01-1970.00.00 (Unofficial Release)", 0},
      {"", "1-01-1970.00.00 (Unofficial Release)", 0},
      {nullptr, "1-01-1970.00.00 (Unofficial Release)", 0},
      {"13-32-2022.24.60", "13-32-2022.24.60", clampedTime},
      {"6-30-2022", "", 0},
  };
  for (const auto& c : cases) {
    g_date = c.date;
    QVNSysAppUpgradeInfo info;
    // Stale values in both fields, so that the rows expecting an empty level or time 0 fail if
    // SetLevelClient merely leaves the fields as they were.
    info.SetCodeLevel("stale");
    info.CodeBuildTime = 77;
    info.SetLevelClient();
    EXPECT_FALSE(info.IsPlatformLevel);
    EXPECT_EQ(info.GetCodeLevel(), c.level) << (c.date ? c.date : "null");
    EXPECT_EQ(info.GetCodeBuildTime(), c.time) << (c.date ? c.date : "null");
    EXPECT_EQ(info.GetRelease(), "425");
    // Version, release, service pack and hot fix joined with dots: 6, 425, 1 and 2.
    EXPECT_EQ(info.GetCodeVersion(), "6.425.1.2");
    EXPECT_EQ(info.GetCommercialName(), "Group R425");
  }
  // An entry that fails leaves the record empty.
  g_levelResult = E_FAIL;
  QVNSysAppUpgradeInfo info;
  info.SetLevelClient();
  EXPECT_EQ(info.GetRelease(), "");
  EXPECT_EQ(info.GetCommercialName(), "");
  // Put back because the next test uses FakeLevel too and expects its result to be success.
  g_levelResult = 0;
}

// The level entry alone is not enough: FakeLevel could deliver a full level, yet without the entry
// for the name the record ends up empty, and the stale version is cleared as well.
TEST(UpgradeInfoClient, WithoutTheNameEntry) {
  KT7RegisterModuleEntry("KT7GROUP", "ZEPGetZEPRALevelInfo", reinterpret_cast<void*>(&FakeLevel));
  g_date = "6-30-2022.13.45";
  QVNSysAppUpgradeInfo info;
  info.CodeVersion = "stale";
  info.SetLevelClient();
  EXPECT_FALSE(info.IsPlatformLevel);
  EXPECT_EQ(info.GetCodeVersion(), "");
  EXPECT_EQ(info.GetRelease(), "");
  EXPECT_EQ(info.GetCodeLevel(), "");
}

#ifdef KT7_GROUP_MODULE_BUILT
// The stand-in group module of the build tree, found by name beside the
// library.
TEST(UpgradeInfoClient, GroupModuleOfTheBuild) {
  // The expected time below is 13:45 in Paris, so the zone has to be fixed here too.
  PinZone("Europe/Paris");
  QVNSysAppUpgradeInfo info;
  info.SetLevelClient();
  // FakeLevel would answer 425; 424 shows that the numbers came from the built module.
  EXPECT_EQ(info.GetRelease(), "424");
  EXPECT_EQ(info.GetCodeVersion(), "6.424.3.1");
  EXPECT_EQ(info.GetCommercialName(), "KT7 Group R424 SP3 HF1");
  EXPECT_EQ(info.GetCodeLevel(), "6-30-2022.13.45");
  EXPECT_EQ(info.GetCodeBuildTime(), 1656589500);
}
#endif

// --- the question, against the scripted platform ---

class UpgradeLevelQuestion : public ::testing::Test {
 protected:
  // Gives each test its own platform and a complete question, so that a case needs to spoil just
  // one input. The variables are cleared because settings from the surrounding shell, or from an
  // earlier test, could otherwise supply a portal, an identity or a changed instruction. A failed
  // ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    unsetenv("QVDriveMediaPodReleaseIdUrl");
    unsetenv("QVDriveMediaEnvironmentUrl");
    unsetenv("QVN_QORV_CHECK_UPDATE_ORCHAN");
    unsetenv("QVN_QORV_CHECK_UPDATE_NOMANDATORY");
    unsetenv("ZEPInstallPath");
    ASSERT_TRUE(platform_.Start(json::object())) << platform_.log();
    check_.OrchanURL = (platform_.url() + "/resources/AppsMngt").c_str();
    check_.Type = "T1";
    check_.InstallationType = "IT";
    check_.PkgId = "PKG9";
    check_.SPlevel = "SP1";
    check_.PrdList = {"ABC", "DEF", "GHI"};
    pod_.PodID = "pod7";
    pod_.WebServiceURL = (platform_.url() + "/rpc").c_str();
    platform_.SetRoute("POST /rpc", Reply(200, Answer(json::array({Level(1, "IT", "20220630T134510", "lvl")}), 2)));
  }
  // Returns the first recorded "/rpc" body, so a test that asks several times must call
  // ClearRequests between the questions. A null value means that no question arrived.
  json LastRpc() {
    for (const auto& r : platform_.Requests())
      if (r["path"] == "/rpc") return json::parse(r["body"].get<std::string>());
    return json();
  }
  kt7test::UpgradePeer platform_;
  QVNSysAppUpgradeParamCheck check_;
  QVNSysAppUpgradePodInfo pod_;
};

// Each spoiled input has to be refused with E_INVALIDARG before anything is sent. The last two
// cases show which process entry counts: index 1 picks the emptied second entry, while index 9,
// beyond the three entries, falls back to the first.
TEST_F(UpgradeLevelQuestion, MissingInputs) {
  struct Case {
    const char* name;
    void (*spoil)(QVNSysAppUpgradeParamCheck&, QVNSysAppUpgradePodInfo&);
  } cases[] = {
      {"no portal", [](QVNSysAppUpgradeParamCheck& c, QVNSysAppUpgradePodInfo&) { c.OrchanURL.Empty(); }},
      {"no process", [](QVNSysAppUpgradeParamCheck& c, QVNSysAppUpgradePodInfo&) { c.PrdList.clear(); }},
      {"no endpoint", [](QVNSysAppUpgradeParamCheck&, QVNSysAppUpgradePodInfo& p) { p.WebServiceURL.Empty(); }},
      {"empty process entry",
       [](QVNSysAppUpgradeParamCheck& c, QVNSysAppUpgradePodInfo&) {
         c.PrdList[1] = "";
         c.ProcessIndex = 1;
       }},
      {"empty first entry, index beyond",
       [](QVNSysAppUpgradeParamCheck& c, QVNSysAppUpgradePodInfo&) {
         c.PrdList[0] = "";
         c.ProcessIndex = 9;
       }},
  };
  for (const auto& c : cases) {
    // Copies, so that one case's damage does not carry over to the next.
    QVNSysAppUpgradeParamCheck check = check_;
    QVNSysAppUpgradePodInfo pod = pod_;
    c.spoil(check, pod);
    QVNSysAppUpgradeInfo info;
    EXPECT_EQ(QVNSysAppUpgradeGetInfoFull(info, pod, check), E_INVALIDARG) << c.name;
  }
  EXPECT_TRUE(platform_.Requests().empty());
}

// Pins the request as sent. The cluster comes from the pod if it has one, else from the portal's
// host name ("abc-xyz1-apps" gives "xyz1"), else it is null. The process is the indexed entry, or
// the first when the index is too high: 1 gives "DEF", 5 gives "ABC".
TEST_F(UpgradeLevelQuestion, RequestAndAnswer) {
  struct Case {
    const char* cluster;  // the pod's
    const char* host;     // portal URL
    uint64_t index;
    json clusterSent;
    const char* process;
  } cases[] = {
      {"c1", nullptr, 1, "c1", "DEF"},
      {"", "https://abc-xyz1-apps.example.com/resources/AppsMngt", 5, "xyz1", "ABC"},
      {"", nullptr, 0, nullptr, "ABC"},
  };
  for (const auto& c : cases) {
    platform_.ClearRequests();
    QVNSysAppUpgradeParamCheck check = check_;
    QVNSysAppUpgradePodInfo pod = pod_;
    pod.ClusterID = c.cluster;
    // The portal URL can point at a host that does not exist: the question goes to the pod's
    // WebServiceURL, and the portal serves here for the cluster and the id.
    if (c.host) check.OrchanURL = c.host;
    check.ProcessIndex = c.index;
    QVNSysAppUpgradeInfo info;
    ASSERT_EQ(QVNSysAppUpgradeGetInfoFull(info, pod, check), S_OK);
    EXPECT_EQ(info.GetCommercialName(), "lvl");
    EXPECT_EQ(info.GetInstruction(), 2);
    json sent = LastRpc();
    EXPECT_EQ(sent["id"], check.OrchanURL.ComputeHashKey());
    EXPECT_EQ(sent["method"], "CodeLevelV3::status");
    json params = {{"podID", "pod7"},
                   {"clusterID", c.clusterSent},
                   {"type", "T1"},
                   {"processes", json::array({"ABC", "DEF", "GHI"})},
                   {"installs", json::array({{{"ID", "PKG9"}, {"process", c.process}, {"SPLevel", "SP1"}}})}};
    EXPECT_EQ(sent["params"], params);
    // Member order as the platform's service documents it.
    std::string body = platform_.Requests().back()["body"];
    // Searched in the raw text because parsing sorts the members by name and would hide their
    // order.
    EXPECT_LT(body.find("\"id\""), body.find("\"method\""));
    EXPECT_LT(body.find("\"podID\""), body.find("\"installs\""));
    auto r = platform_.Requests().back();
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["Cache-control"], "no-cache");
    EXPECT_FALSE(r["headers"].contains("Content-Type"));
  }
}

// Tells the failures apart: an HTTP error or an empty body is E_FAIL, a login page marked by its
// header has a code of its own instead of a format error, and valid JSON that is no object is
// kFormat.
TEST_F(UpgradeLevelQuestion, FailedAnswers) {
  struct Case {
    json reply;
    HRESULT hr;
  } cases[] = {
      {Reply(500, "{}"), E_FAIL},
      {Reply(200, ""), E_FAIL},
      {Reply(200, "<html>login</html>", {{"X-QV-IAM-VERSION", "2"}}), static_cast<HRESULT>(0x803D0005u)},
      {Reply(200, R"({"error":"no such pod"})"), E_FAIL},
      {Reply(200, R"([1,2])"), kFormat},
  };
  for (const auto& c : cases) {
    platform_.SetRoute("POST /rpc", c.reply);
    QVNSysAppUpgradeInfo info;
    EXPECT_EQ(QVNSysAppUpgradeGetInfoFull(info, pod_, check_), c.hr) << c.reply.dump();
  }
}

// Here the pod is not given but looked up first: "build" becomes the pod ID and "onlineInstallURL"
// the address of the question. If that lookup fails, its own code comes back and not a plain
// E_FAIL.
TEST_F(UpgradeLevelQuestion, FromThePortalUrl) {
  platform_.SetRoute("GET /resources/AppsMngt/infos/build",
                     Reply(200, json{{"build", "pod7"}, {"onlineInstallURL", platform_.url() + "/rpc"}}.dump()));
  QVNSysAppUpgradeInfo info;
  ASSERT_EQ(QVNSysAppUpgradeGetInfo(info, check_), S_OK);
  EXPECT_EQ(info.GetCommercialName(), "lvl");
  EXPECT_EQ(LastRpc()["params"]["podID"], "pod7");
  QVNSysAppUpgradeParamCheck empty = check_;
  empty.OrchanURL.Empty();
  EXPECT_EQ(QVNSysAppUpgradeGetInfo(info, empty), E_INVALIDARG);
  platform_.SetRoute("GET /resources/AppsMngt/infos/build", Reply(500, "{}"));
  EXPECT_EQ(QVNSysAppUpgradeGetInfo(info, check_), static_cast<HRESULT>(0x803D0011u));
}

TEST_F(UpgradeLevelQuestion, FullQuestionReadsTheIdentity) {
  kt7test::TempDir dir;
  // "InstallData" lies beside the directory that ZEPInstallPath names, not inside it; the identity
  // is looked for there.
  kt7test::Shell("mkdir -p '" + dir.file("root") + "' '" + dir.file("InstallData") + "'");
  kt7test::WriteFile(dir.file("InstallData/registry.json"),
                     R"({"Type":"T1","InstallationType":"IT","PkgId":"PKG9","SPlevel":"SP1","prd":["ABC.p"]})");
  setenv("ZEPInstallPath", dir.file("root").c_str(), 1);
  platform_.SetRoute("GET /resources/AppsMngt/infos/build",
                     Reply(200, json{{"build", "pod7"}, {"onlineInstallURL", platform_.url() + "/rpc"}}.dump()));
  QVNSysAppUpgradeInfo info;
  EXPECT_EQ(QVNSysAppUpgradeCheckForUpgrade(info, nullptr), E_INVALIDARG);

  QVNSysTraceCapture capture("AppUpgrade");
  QVNSysAppUpgradeParamCheck check;
  // The variable for the portal was cleared in SetUp and the check has none either, so there is
  // nobody to ask.
  EXPECT_EQ(QVNSysAppUpgradeCheckForUpgrade(info, &check), E_INVALIDARG);
  EXPECT_TRUE(capture.Contains("QVNSysAppUpgradeCheckForUpgrade has not Orchan URL"));

  setenv("QVN_QORV_CHECK_UPDATE_ORCHAN", check_.OrchanURL.GetUTF8().c_str(), 1);
  ASSERT_EQ(QVNSysAppUpgradeCheckForUpgrade(info, &check), S_OK);
  // The check is filled in place: the caller gets the portal and the identity that were used.
  EXPECT_EQ(check.OrchanURL, check_.OrchanURL);
  EXPECT_EQ(check.PkgId, "PKG9");
  // "ABC.p" in the file is sent as "ABC", without its extension.
  EXPECT_EQ(LastRpc()["params"]["installs"][0]["process"], "ABC");
  EXPECT_EQ(info.GetCommercialName(), "lvl");

  // A given portal URL wins over the setting.
  QVNSysAppUpgradeParamCheck given;
  given.OrchanURL = "https://elsewhere.invalid/x";
  EXPECT_EQ(QVNSysAppUpgradeCheckForUpgrade(info, &given), E_INVALIDARG);  // no "/resources/AppsMngt" in it
  EXPECT_EQ(given.OrchanURL, "https://elsewhere.invalid/x");
}
