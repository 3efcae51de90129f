// The installation identity and the tools of the upgrade client: the
// installation file beside the install roots, the registry fallback (run in
// a copy of a probe program placed below an installation's bin folder), the
// pod information against a scripted platform, and the small rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "KT7UpgradePeer.h"
#include "KT7WinBase.h"
#include "KT7WinRegistry.h"
#include "QVNSysAppUpgradeHelper.h"
#include "QVNSysHKEY.h"
#include "QVNSysTrace.h"

using kt7test::Reply;
using kt7test::TempDir;
using nlohmann::json;

namespace {

// Expected when JSON was obtained but its shape is wrong, and also for a 200 reply whose body is
// not JSON at all; a file or reply that could not be had gives other codes such as E_FAIL. The
// cast is needed because the hexadecimal value does not fit a signed 32-bit HRESULT.
const HRESULT kFormat = static_cast<HRESULT>(0x803D0000u);

bool HasLine(const QVNSysTraceCapture& c, const std::string& text) { return c.Contains(text); }

// An installation root with "..\InstallData\registry.json" beside it.
std::string MakeRoot(const TempDir& dir, const std::string& name, const std::string* registryJson) {
  std::string base = dir.file(name);
  std::string root = base + "/root";
  kt7test::Shell("mkdir -p '" + root + "' '" + base + "/InstallData'");
  // A null pointer leaves the InstallData folder without the file, while a pointer to an empty
  // string still writes a file of zero bytes. NoRootHoldsTheFile and EmptyInstallationFile depend
  // on that difference.
  if (registryJson) kt7test::WriteFile(base + "/InstallData/registry.json", *registryJson);
  return root;
}

// The three entries cover the ways a dot can matter when entries are stripped: a suffix to cut
// ("ABC.prd" gives "ABC"), a leading dot that must not empty the name (".hidden" stays), and no
// dot at all ("XYZ").
const char* kGoodJson =
    R"({"Type":"T1","InstallationType":"IT1","PkgId":"P1","SPlevel":"SP3","prd":["ABC.prd",".hidden","XYZ"]})";

class UpgradeHelper : public ::testing::Test {
 protected:
  // Environment variables belong to the whole process and the cases leave theirs set, so they are
  // cleared before each case rather than after it. A new case that sets a further variable needs
  // it added here, or the value reaches the cases that run later.
  void SetUp() override {
    unsetenv("ZEPInstallPath");
    unsetenv("QVN_QORV_CHECK_UPDATE_NOREGISTRYFALLBACK");
    unsetenv("QVDriveMediaPodReleaseIdUrl");
    unsetenv("QVDriveMediaEnvironmentUrl");
    unsetenv("QVN_QORV_CHECK_UPDATE_ACCESSLOCKS");
    // A registry store of this case alone.
    KT7RegistryUseStoreFile(dir_.file("registry-store.json").c_str());
  }
  TempDir dir_;
};

}  // namespace

TEST_F(UpgradeHelper, SecondInstallRootHoldsTheFile) {
  std::string good = kGoodJson;
  std::string first = MakeRoot(dir_, "a", nullptr);
  std::string second = MakeRoot(dir_, "b", &good);
  // The roots are separated by ";". The first one has an InstallData folder but no file, so the
  // search has to move on to the second instead of giving up.
  setenv("ZEPInstallPath", (first + ";" + second).c_str(), 1);
  QVNSysAppUpgradeParamCheck check;
  // A value other than zero beforehand, so that the check for 0 below proves the call resets the
  // index and does not merely leave it alone.
  check.ProcessIndex = 4;
  ASSERT_EQ(QVNSysAppUpgradeToolsGetAppData(&check, true), S_OK);
  EXPECT_EQ(check.Type, "T1");
  EXPECT_EQ(check.InstallationType, "IT1");
  EXPECT_EQ(check.PkgId, "P1");
  EXPECT_EQ(check.SPlevel, "SP3");
  EXPECT_EQ(check.ProcessIndex, 0u);
  ASSERT_EQ(check.PrdList.size(), 3u);
  EXPECT_EQ(check.PrdList[0], "ABC");
}

TEST_F(UpgradeHelper, NoRootHoldsTheFile) {
  std::string first = MakeRoot(dir_, "a", nullptr);
  setenv("ZEPInstallPath", first.c_str(), 1);
  QVNSysTraceCapture capture("AppUpgrade");
  QVNSysJSONValue value;
  EXPECT_EQ(QVNSysAppUpgradeToolsGetRegistryJson(value), E_FAIL);
  EXPECT_TRUE(HasLine(capture, "QVNSysAppUpgradeToolsGetRegistryJsonPath registry.json file not found in " + first));
  unsetenv("ZEPInstallPath");
  // The text expected next is the beginning of the line the first call traced, so the old line is
  // dropped first; what is found afterwards can only come from the call without any root.
  capture.Clear();
  EXPECT_EQ(QVNSysAppUpgradeToolsGetRegistryJson(value), E_FAIL);
  EXPECT_TRUE(HasLine(capture, "QVNSysAppUpgradeToolsGetRegistryJsonPath registry.json file not found in "));
}

TEST_F(UpgradeHelper, EmptyInstallationFile) {
  std::string empty;
  setenv("ZEPInstallPath", MakeRoot(dir_, "a", &empty).c_str(), 1);
  QVNSysTraceCapture capture("AppUpgrade");
  QVNSysJSONValue value;
  EXPECT_EQ(QVNSysAppUpgradeToolsGetRegistryJson(value), E_FAIL);
  // "hr: 0" says that asking for the size succeeded; a size of 0 is refused all the same. The
  // result is therefore E_FAIL, as for a missing file, and not the format error of a file that was
  // parsed.
  EXPECT_TRUE(HasLine(capture, "QVNSysAppUpgradeToolsGetRegistryJson Failed to get file size (hr: 0 size: 0)"));
}

TEST_F(UpgradeHelper, ProcessEntriesWithAndWithoutStrip) {
  std::string good = kGoodJson;
  setenv("ZEPInstallPath", MakeRoot(dir_, "a", &good).c_str(), 1);
  struct Case {
    bool strip;
    std::vector<std::string> expected;
  } cases[] = {{true, {"ABC", ".hidden", "XYZ"}}, {false, {"ABC.prd", ".hidden", "XYZ"}}};
  for (const auto& c : cases) {
    // The list starts with an entry of its own. The size check after the call fails if the
    // function appends to the list instead of replacing its content.
    QVNSysAppUpgradePrdList list{ZEPUnicodeString("stale")};
    ASSERT_EQ(QVNSysAppUpgradeToolsGetPrdList(list, c.strip), S_OK);
    ASSERT_EQ(list.size(), c.expected.size());
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].GetUTF8(), c.expected[i]) << c.strip;
  }
}

TEST_F(UpgradeHelper, InstallationFileOfAnotherShape) {
  // The identity is filled field by field, so a failure leaves behind what was read before it:
  // typeAfter is "T1" even where a later field has the wrong type, and empty only where the top
  // level is an array and no field can be read. In the first row "prd" has two elements of which
  // one is a text, hence "expected 2, added 1".
  struct Case {
    const char* text;
    const char* line;
    const char* typeAfter;
  } cases[] = {
      {R"({"Type":"T1","InstallationType":"IT1","PkgId":"P1","SPlevel":"SP3","prd":["A",2]})",
       "QVNSysAppUpgradeToolsExtractJsonPrd Incoherence of JSON (expected 2, added 1)", "T1"},
      {R"({"Type":"T1","InstallationType":5,"PkgId":"P1","SPlevel":"SP3","prd":[]})",
       "QVNSysAppUpgradeToolsGetAppData JSON format is not has expected", "T1"},
      {R"({"Type":"T1","InstallationType":"IT1","PkgId":"P1","SPlevel":"SP3","prd":"A"})",
       "QVNSysAppUpgradeToolsGetAppData JSON format is not has expected", "T1"},
      {R"(["Type"])", "QVNSysAppUpgradeToolsGetAppData JSON format is not has expected", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string text = c.text;
    // Every row gets a root folder of its own, r0 to r3, so no row can read the file of the row
    // before it.
    setenv("ZEPInstallPath", MakeRoot(dir_, "r" + std::to_string(n++), &text).c_str(), 1);
    QVNSysTraceCapture capture("AppUpgrade");
    QVNSysAppUpgradeParamCheck check;
    EXPECT_EQ(QVNSysAppUpgradeToolsGetAppData(&check, true), kFormat) << c.text;
    EXPECT_TRUE(HasLine(capture, c.line)) << c.text;
    EXPECT_EQ(check.Type, c.typeAfter) << c.text;
  }
  // ZEPInstallPath still names the root of the last row, whose file holds an array at the top
  // level. Asking for the entries alone must give the same format error as asking for the whole
  // identity.
  QVNSysAppUpgradePrdList list;
  EXPECT_EQ(QVNSysAppUpgradeToolsGetPrdList(list, true), kFormat);  // "prd" is a text in the last root
}

TEST_F(UpgradeHelper, NullIdentity) { EXPECT_EQ(QVNSysAppUpgradeToolsGetAppData(nullptr, true), E_INVALIDARG); }

// --- the registry fallback, in a probe program copied below a bin folder ---

namespace {

// The size passed for a REG_SZ value counts the terminating zero: "ABC" is written with 4 bytes.
void SetText(HKEY key, const char* name, const std::string& value) {
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
}

// An installation key with its values and its "prd" value names.
void SeedInstallKey(const std::string& path, const std::string& root, const std::vector<std::string>& prd,
                    bool withPkgId = true) {
  QVNSysHKEY key;
  ASSERT_EQ(key.RegCreateKeyW(HKEY_LOCAL_MACHINE, ZEPUnicodeString(path)), ERROR_SUCCESS) << path;
  // "Path" ties the key to an installation: the fallback takes the key whose path matches the
  // place of the running program. The installation type is not among the values, because it is
  // read from the name of the key; "Type" is a separate value.
  SetText(key, "Path", root);
  if (withPkgId) SetText(key, "PkgId", "PKG-1");
  SetText(key, "SPlevel", "SP7");
  SetText(key, "Type", "Full");
  QVNSysHKEY sub;
  ASSERT_EQ(sub.RegCreateKeyW(key, ZEPUnicodeString("prd")), ERROR_SUCCESS);
  // The process entries are the names of the values, not their data. The data is a fixed word, so
  // a reader that took the data by mistake would return "ignored" and fail the comparison.
  for (const auto& p : prd) SetText(sub, p.c_str(), "ignored");
}

// The program path is quoted for the shell but the arguments are not, so they must hold no blanks
// or shell characters. Output that is not JSON is reported as a failure and replaced by an empty
// object; the caller then runs on and its own expectations fail too, without an exception ending
// the test.
json RunProbe(const std::string& exe, const std::vector<std::string>& args, const std::string& env) {
  std::string command = env + " '" + exe + "'";
  for (const auto& a : args) command += " " + a;
  std::string out;
  int rc = kt7test::Shell(command, &out);
  EXPECT_EQ(rc, 0) << out;
  try {
    return json::parse(out);
  } catch (...) {
    ADD_FAILURE() << "probe output: " << out;
    return json::object();
  }
}

}  // namespace

// The fallback finds the installation from the location of the running program, which the test
// program cannot change for itself. Each case therefore copies the probe into an installation
// tree, seeds the registry store from this process and reads the result from the probe's JSON
// output.
class UpgradeRegistryFallback : public UpgradeHelper {
 protected:
  // The probe below "<install>/win_b64/code/bin", as an installed program.
  std::string PlaceProbe(const std::string& install) {
    std::string bin = install + "/win_b64/code/bin";
    kt7test::Shell("mkdir -p '" + bin + "' && cp '" KT7_UPGRADE_PROBE "' '" + bin + "/kt7_upgrade_probe'");
    return bin + "/kt7_upgrade_probe";
  }
  // Without ZEPInstallPath the probe finds no installation file and has to enter the fallback.
  // KT7_REGISTRY_FILE hands it the same store file that SetUp selected for this process, so it
  // sees the keys seeded here.
  std::string Env() const {
    return "env -u ZEPInstallPath -u QVN_QORV_CHECK_UPDATE_NOREGISTRYFALLBACK KT7_REGISTRY_FILE='" +
           dir_.file("registry-store.json") + "'";
  }
};

TEST_F(UpgradeRegistryFallback, CommonKeyOfTheInstallation) {
  std::string install = dir_.file("inst");
  std::string probe = PlaceProbe(install);
  // A key of another installation, with the entry "NO". Taking the first key found without
  // comparing its path would bring that entry and "OtherType" into the result.
  SeedInstallKey("SOFTWARE\\Vexmoria Korvanta\\N5_Common\\OtherType", dir_.file("elsewhere"), {"NO"});
  SeedInstallKey("SOFTWARE\\Vexmoria Korvanta\\N5_Common\\MyType", install, {"ABC.prd", "DEF"});
  for (const char* strip : {"0", "1"}) {
    json r = RunProbe(probe, {"identity", strip}, Env());
    EXPECT_EQ(r["hr"], 0u);
    EXPECT_EQ(r["InstallationType"], "MyType");
    EXPECT_EQ(r["PkgId"], "PKG-1");
    EXPECT_EQ(r["SPlevel"], "SP7");
    EXPECT_EQ(r["Type"], "Full");
    EXPECT_EQ(r["ProcessIndex"], 0);
    // The fallback always strips the entries, whatever the caller asked.
    EXPECT_EQ(r["prd"], json::array({"ABC", "DEF"}));
    EXPECT_NE(std::find(r["trace"].begin(), r["trace"].end(),
                        "QVNSysAppUpgradeToolsGetAppData Failed to load registry.json file, so try finding keys as "
                        "fallback"),
              r["trace"].end());
  }
}

TEST_F(UpgradeRegistryFallback, InstallKeyBelowItsVersionKey) {
  std::string install = dir_.file("inst");
  std::string probe = PlaceProbe(install);
  // The per-version keys are searched only after the common key was
  // looked through without a match.
  SeedInstallKey("SOFTWARE\\Vexmoria Korvanta\\N5_Common\\Other", dir_.file("elsewhere"), {"NO"});
  SeedInstallKey("SOFTWARE\\Vexmoria Korvanta\\N5\\R2020\\Other\\!", dir_.file("elsewhere"), {"NO"});
  // Here the values lie one level deeper, in a key named "!", and the installation type is the
  // name of the key above it, "TypeB". The entry "ONE.x" comes back as "ONE" although the probe is
  // called with strip off.
  SeedInstallKey("SOFTWARE\\Vexmoria Korvanta\\N5\\R2022\\TypeB\\!", install, {"ONE.x"});
  json r = RunProbe(probe, {"identity", "0"}, Env());
  EXPECT_EQ(r["hr"], 0u) << r.dump();
  EXPECT_EQ(r["InstallationType"], "TypeB");
  EXPECT_EQ(r["PkgId"], "PKG-1");
  EXPECT_EQ(r["prd"], json::array({"ONE"}));
}

TEST_F(UpgradeRegistryFallback, FailuresOfTheFallback) {
  const std::string failed = "QVNSysAppUpgradeToolsGetAppData Registry key fallback failed";
  struct Case {
    const char* name;
    bool belowBin;
    bool seed;
    bool withPkgId;
    std::vector<std::string> prd;
    // Null where only the general failure line is checked; otherwise a second line that must be
    // traced as well.
    const char* line;
  } cases[] = {
      {"not below a bin folder", false, true, true, {"A"}, nullptr},
      {"no key at all", true, false, true, {"A"}, nullptr},
      {"a value missing", true, true, false, {"A"}, nullptr},
      {"a process name too long",
       true,
       true,
       true,
       {"A", std::string(70, 'p')},
       "QVNSysAppUpgradeToolsGetAppKeyValues a prd key was more than 32 characters"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string install = dir_.file("inst" + std::to_string(n));
    std::string store = dir_.file("store" + std::to_string(n++) + ".json");
    // A new store for each row. The row without any key needs an empty one, and the keys seeded
    // for earlier rows must not take part in the search.
    KT7RegistryUseStoreFile(store.c_str());
    std::string probe;
    if (c.belowBin) {
      probe = PlaceProbe(install);
    } else {
      // The seeded path is right and the probe does lie in a folder named bin, but the
      // "win_b64/code" levels are missing, so the installation cannot be derived from its
      // location.
      kt7test::Shell("mkdir -p '" + install + "/bin' && cp '" KT7_UPGRADE_PROBE "' '" + install + "/bin/'");
      probe = install + "/bin/kt7_upgrade_probe";
    }
    if (c.seed) SeedInstallKey("SOFTWARE\\Vexmoria Korvanta\\N5_Common\\T", install, c.prd, c.withPkgId);
    json r = RunProbe(probe, {"identity", "1"}, "env -u ZEPInstallPath KT7_REGISTRY_FILE='" + store + "'");
    // The probe reports the result as an unsigned number, so E_FAIL, 0x80004005, arrives as
    // 2147500037. Compared as a signed HRESULT it would be negative and never match.
    EXPECT_EQ(r["hr"], static_cast<unsigned>(E_FAIL)) << c.name;
    auto has = [&](const std::string& l) {
      return std::find(r["trace"].begin(), r["trace"].end(), l) != r["trace"].end();
    };
    EXPECT_TRUE(has(failed)) << c.name;
    if (c.line) {
      EXPECT_TRUE(has(c.line)) << c.name;
    }
  }
}

TEST_F(UpgradeRegistryFallback, SwitchedOff) {
  std::string install = dir_.file("inst");
  std::string probe = PlaceProbe(install);
  // This key would match, as in CommonKeyOfTheInstallation. The failure and the empty installation
  // type can thus only come from the switch.
  SeedInstallKey("SOFTWARE\\Vexmoria Korvanta\\N5_Common\\MyType", install, {"ABC"});
  json r = RunProbe(probe, {"identity", "1"},
                    "env -u ZEPInstallPath QVN_QORV_CHECK_UPDATE_NOREGISTRYFALLBACK=1 KT7_REGISTRY_FILE='" +
                        dir_.file("registry-store.json") + "'");
  EXPECT_EQ(r["hr"], static_cast<unsigned>(E_FAIL));
  EXPECT_EQ(r["InstallationType"], "");
  EXPECT_NE(std::find(r["trace"].begin(), r["trace"].end(),
                      "QVNSysAppUpgradeToolsGetAppData Failed to load registry.json file and registry fallback is "
                      "deactivated"),
            r["trace"].end());
}

// --- activation, decided once per process: each row in a probe of its own ---

TEST_F(UpgradeHelper, ActivationByTenantSettingAndProgramName) {
  // The rows give the order of the rules. Without a tenant, or with "OnPremise", the answer is no,
  // whatever the setting or the name. With a tenant the setting decides if it is present: "off"
  // beats a listed program name, and an empty value counts as on. Only when it is absent does the
  // name decide, without regard to case and with "talmerkstart2" accepted too.
  struct Case {
    const char* name;  // the program's file name
    const char* env;
    bool active;
  } cases[] = {
      {"kt7_upgrade_probe", "", false},
      {"kt7_upgrade_probe", "RZ_ONLINE_INSTANCE=OnPremise QVN_QORV_CHECK_UPDATE=on", false},
      {"talmerkstart.exe", "QVN_TENANT=OnPremise", false},
      {"kt7_upgrade_probe", "RZ_ONLINE_INSTANCE=cloud1 QVN_QORV_CHECK_UPDATE=on", true},
      {"kt7_upgrade_probe", "QVN_TENANT=cloud1 QVN_QORV_CHECK_UPDATE=", true},
      {"talmerkstart.exe", "RZ_ONLINE_INSTANCE=cloud1 QVN_QORV_CHECK_UPDATE=off", false},
      {"kt7_upgrade_probe", "RZ_ONLINE_INSTANCE=cloud1", false},
      {"talmerkstart.exe", "RZ_ONLINE_INSTANCE=cloud1", true},
      {"QORVANTHEUM.EXE", "QVN_TENANT=cloud1", true},
      {"talmerkstart2", "QVN_TENANT=cloud1", true},
      {"talmerkstart.exe", "ARG", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string folder = dir_.file("p" + std::to_string(n++));
    kt7test::Shell("mkdir -p '" + folder + "' && cp '" KT7_UPGRADE_PROBE "' '" + folder + "/" + c.name + "'");
    // Whatever the test run inherited is removed first, so only the settings of the row count. The
    // trailing blank separates them from the text appended below.
    std::string env = "env -u RZ_ONLINE_INSTANCE -u QVN_TENANT -u QVN_QORV_CHECK_UPDATE ";
    std::vector<std::string> args{"active"};
    // "ARG" is a marker of this table, not a setting: the row passes the tenant on the command
    // line instead of in the environment.
    if (std::string(c.env) == "ARG")
      args.push_back("-tenant=cloud2");
    else
      env += c.env;
    json r = RunProbe(folder + "/" + c.name, args, env);
    EXPECT_EQ(r["active"], c.active) << c.name << " " << c.env;
    // The probe reports a second answer from the same process, which must agree with the first.
    EXPECT_EQ(r["again"], c.active) << c.name << " " << c.env;
  }
}

// --- small rules ---

TEST(UpgradeTools, CompareVersion) {
  // Fields are compared as numbers, so 2.10 is above 2.6 because 10 > 6, and "06" equals "6". If
  // all shared fields are equal, the version with more fields is greater: 2.6.0 is above 2.6.
  // Empty fields are skipped ("1..2" equals "1.2"), a field without digits counts as 0, and one
  // too large is held at 2147483647.
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"2.6", "2.6", 0},    {"2.10", "2.6", 1},
      {"2.6", "2.6.0", -1}, {"3", "2.9.9", 1},
      {"2.5.9", "2.6", -1}, {"2.6.0", "2.6", 1},
      {"1.2", "1..2", 0},   {"1.x", "1.0", 0},
      {"", "", 0},          {"", "1", -1},
      {"10", "9", 1},       {"2.6", "2.06", 0},
      {"-1", "0", -1},      {"99999999999", "2147483647", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QVNSysAppUpgradeToolsCompareVersion(c.a, c.b, "."), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also tests the opposite order.
    EXPECT_EQ(QVNSysAppUpgradeToolsCompareVersion(c.b, c.a, "."), -c.expected) << c.b << " vs " << c.a;
  }
  // The last argument is a set of separator characters, not one separator text: the versions split
  // into 1, 2, 3 and 1, 2, 4, and the third field decides.
  EXPECT_EQ(QVNSysAppUpgradeToolsCompareVersion("1-2.3", "1-2.4", "-."), -1);
}

TEST(UpgradeTools, ClusterFromOrchanUrl) {
  // The cluster is the text between the first dash and "-apps", so dashes inside it survive, as in
  // "eu-west". In "a-apps" the first dash is already the one of "-apps", which leaves nothing
  // between them; without "-apps" the result is empty as well.
  struct Case {
    const char* url;
    const char* cluster;
  } cases[] = {
      {"https://abc-xyz1-apps.example.com/resources/AppsMngt", "xyz1"},
      {"https://abc-eu-west-apps.example.com/x", "eu-west"},
      {"https://abc.example.com/resources/AppsMngt", ""},
      {"https://abc-xyz.example.com/", ""},
      {"ab-apps", ""},
      {"https://a-apps.example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QVNSysAppUpgradeToolsGetClusterFromOrchanUrl(c.url), c.cluster) << c.url;
}

TEST(UpgradeTools, AccessLocks) {
  // The value is a number whose three lowest bits are the flags: 5 is 1 + 4 and sets the first and
  // third, 2 only the second. 8 lies above these bits and "x" is no number, so both clear all
  // three.
  struct Case {
    const char* value;  // null: unset
    bool f1, f2, f3;
  } cases[] = {{nullptr, false, false, false}, {"5", true, false, true},   {"7", true, true, true},
               {"2", false, true, false},      {"x", false, false, false}, {"8", false, false, false}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("QVN_QORV_CHECK_UPDATE_ACCESSLOCKS", c.value, 1);
    else
      unsetenv("QVN_QORV_CHECK_UPDATE_ACCESSLOCKS");
    QVNSysAppUpgradeAccessLocks locks;
    // All flags are set beforehand, so the rows that expect false prove that the call writes
    // zeros. The result is S_FALSE in every row, even with the variable unset.
    locks.Flag1 = locks.Flag2 = locks.Flag3 = 1;
    EXPECT_EQ(QVNSysAppUpgradeToolsGetAccessLocks(locks, "ignored"), S_FALSE);
    EXPECT_EQ(locks.Flag1 != 0, c.f1) << (c.value ? c.value : "unset");
    EXPECT_EQ(locks.Flag2 != 0, c.f2) << (c.value ? c.value : "unset");
    EXPECT_EQ(locks.Flag3 != 0, c.f3) << (c.value ? c.value : "unset");
    QVNSysAppUpgradeAccessLocks copy;
    copy = locks;
    EXPECT_EQ(copy.Flag1, locks.Flag1);
    EXPECT_EQ(copy.Flag3, locks.Flag3);
  }
}

// --- pod information against the scripted platform ---

class UpgradePodInfo : public UpgradeHelper {
 protected:
  void SetUp() override {
    // The base SetUp comes first because it clears the settings that would replace the URLs. If
    // the platform does not start, the fatal assertion makes GoogleTest skip the body of the test.
    UpgradeHelper::SetUp();
    ASSERT_TRUE(platform_.Start(json::object())) << platform_.log();
    orchan_ = platform_.url() + "/resources/AppsMngt";
  }
  void Answer(int status, const std::string& body, const json& headers = json::object()) {
    // The route is longer than orchan_: the function itself appends "/infos/build" to the portal
    // URL. A later call replaces the answer of the same route, which the cases with several
    // replies rely on.
    platform_.SetRoute("GET /resources/AppsMngt/infos/build", Reply(status, body, headers));
  }
  kt7test::UpgradePeer platform_;
  std::string orchan_;
};

TEST_F(UpgradePodInfo, RepliesOfThePortal) {
  // "build" is read before "onlineInstallURL", so a bad URL still leaves "pod7" in PodID. The
  // cluster is optional: if it is missing or not a text it stays empty and the call succeeds. An
  // empty body is a failed request, E_FAIL, not a format error, and status 500 has a code of its
  // own that 404 does not share.
  struct Case {
    int status;
    const char* body;
    HRESULT hr;
    const char* pod;
    const char* ws;
    const char* cluster;
    const char* warning;
  } cases[] = {
      {200, R"({"build":"pod7","onlineInstallURL":"https://ws.example/rpc","clusterID":"c1"})", S_OK, "pod7",
       "https://ws.example/rpc", "c1", nullptr},
      {200, R"({"build":"pod7","onlineInstallURL":"https://ws.example/rpc"})", S_OK, "pod7", "https://ws.example/rpc",
       "", nullptr},
      {200, R"({"build":"pod7","onlineInstallURL":"https://ws.example/rpc","clusterID":3})", S_OK, "pod7",
       "https://ws.example/rpc", "", nullptr},
      {200, R"({"onlineInstallURL":"https://ws.example/rpc"})", kFormat, "", "", "", "Could NOT retrieve PodReleaseId"},
      {200, R"({"build":"pod7","onlineInstallURL":["x"]})", kFormat, "pod7", "", "",
       "Could NOT retrieve EnvironmentUrl"},
      {200, R"("build")", kFormat, "", "", "", "Could NOT retrieve PodReleaseId"},
      {200, "<html>not json</html>", kFormat, "", "", "", nullptr},
      {200, "", E_FAIL, "", "", "", nullptr},
      {500, "oops", static_cast<HRESULT>(0x803D0011u), "", "", "", nullptr},
      {404, "missing", E_FAIL, "", "", "", nullptr},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    QVNSysTraceCapture capture("AppUpgrade");
    QVNSysAppUpgradePodInfo pod;
    // Every row that expects an empty cluster, the failed requests included, proves that the old
    // value is cleared.
    pod.ClusterID = "stale";
    EXPECT_EQ(QVNSysAppUpgradeToolsGetPodInfo(pod, orchan_.c_str()), c.hr) << c.body;
    EXPECT_EQ(pod.PodID, c.pod) << c.body;
    EXPECT_EQ(pod.WebServiceURL, c.ws) << c.body;
    EXPECT_EQ(pod.ClusterID, c.cluster) << c.body;
    if (c.warning) {
      EXPECT_TRUE(HasLine(capture, c.warning)) << c.body;
    }
  }
  auto requests = platform_.Requests();
  // Without this check an empty list would let the loop below pass without testing a single
  // header.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["headers"]["Cache-control"], "no-cache");
    EXPECT_EQ(r["headers"]["Accept"], "application/json, */*");
  }
}

TEST_F(UpgradePodInfo, LoginPageOfTheSignOnService) {
  // A 200 answer of the login service instead of the portal: the sign-on
  // is no longer valid.
  Answer(200, "<html>login</html>", {{"X-QV-IAM-VERSION", "2"}});
  QVNSysAppUpgradePodInfo pod;
  EXPECT_EQ(QVNSysAppUpgradeToolsGetPodInfo(pod, orchan_.c_str()), static_cast<HRESULT>(0x803D0005u));
  EXPECT_EQ(pod.PodID, "");
  // The same header on an error status is not the login page.
  Answer(404, "<html>login</html>", {{"X-QV-IAM-VERSION", "2"}});
  EXPECT_EQ(QVNSysAppUpgradeToolsGetPodInfo(pod, orchan_.c_str()), E_FAIL);
  // Without the header the answer is the portal's own.
  Answer(200, R"({"build":"pod7","onlineInstallURL":"https://ws.example/rpc"})");
  EXPECT_EQ(QVNSysAppUpgradeToolsGetPodInfo(pod, orchan_.c_str()), S_OK);
}

TEST_F(UpgradePodInfo, SettingsReplaceTheUrls) {
  Answer(200, R"({"build":"pod7","onlineInstallURL":"https://ws.example/rpc"})");
  QVNSysAppUpgradePodInfo pod;
  // With no setting in place, a missing portal URL and one without "/resources/AppsMngt" are both
  // refused before any request is sent, which the empty request list confirms.
  EXPECT_EQ(QVNSysAppUpgradeToolsGetPodInfo(pod, nullptr), E_INVALIDARG);
  EXPECT_EQ(QVNSysAppUpgradeToolsGetPodInfo(pod, "https://portal.example/other"), E_INVALIDARG);
  EXPECT_TRUE(platform_.Requests().empty());

  // The query URL from the setting: no portal URL needed.
  platform_.SetRoute("GET /pods/mine", Reply(200, R"({"build":"pod9","onlineInstallURL":"https://ws.example/9"})"));
  setenv("QVDriveMediaPodReleaseIdUrl", (platform_.url() + "/pods/mine").c_str(), 1);
  EXPECT_EQ(QVNSysAppUpgradeToolsGetPodInfo(pod, nullptr), S_OK);
  EXPECT_EQ(pod.PodID, "pod9");
  EXPECT_EQ(pod.WebServiceURL, "https://ws.example/9");

  // The JSON-RPC endpoint from the setting, on success and on a failed
  // request alike, but not after a reply of another shape.
  setenv("QVDriveMediaEnvironmentUrl", "https://override.example/rpc", 1);
  EXPECT_EQ(QVNSysAppUpgradeToolsGetPodInfo(pod, nullptr), S_OK);
  EXPECT_EQ(pod.WebServiceURL, "https://override.example/rpc");
  // The query setting takes precedence over the portal URL, so it has to go before the answers
  // scripted for the portal route can be reached.
  unsetenv("QVDriveMediaPodReleaseIdUrl");
  Answer(503, "down");
  EXPECT_EQ(QVNSysAppUpgradeToolsGetPodInfo(pod, orchan_.c_str()), E_FAIL);
  EXPECT_EQ(pod.WebServiceURL, "https://override.example/rpc");
  // The same structure is used throughout, so it still holds the override from the call before;
  // the empty text below shows that it was cleared and not filled again.
  Answer(200, R"({"build":"pod7"})");
  EXPECT_EQ(QVNSysAppUpgradeToolsGetPodInfo(pod, orchan_.c_str()), kFormat);
  EXPECT_EQ(pod.WebServiceURL, "");
}
