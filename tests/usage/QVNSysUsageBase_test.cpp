// The usage log engine: set-up, switches, file names, identity, the text
// record parser, the text form of events and the hand-over of full files.
#include "QVNSysUsageBase.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KT7UsageTestUtil.h"
#include "QVNSysTrace.h"
#include "QVNSysUsageTools.h"

using kt7usage::SetEnv;

namespace {

// Exposes the protected members for the checks below.
class TestEngine : public QVNSysUsageBase {
 public:
  using QVNSysUsageBase::QVNSysUsageBase;
  using QVNSysUsageBase::IsReserved;
};

// User, host name and process id stay empty here, and file size and count keep their defaults;
// tests that need other values set them before building the engine.
QVNSysUsageConfigure InFolder(const std::string& folder, const char* base = "u.log") {
  QVNSysUsageConfigure c;
  c.FileLocation() = folder.c_str();
  c.FileBaseName() = base;
  c.SchemaName() = "RichClientApps";
  c.Service() = "S";
  c.Version() = "1.3";
  return c;
}

// Expected user text: the login name itself under the development stage, otherwise its hash key in
// decimal.
std::string UserPart(bool plain) {
  std::string login = KT7GetLoginName();
  if (plain) return login;
  return std::to_string(ZEPUnicodeString(login).ComputeHashKey());
}

std::string HostHash() { return std::to_string(ZEPUnicodeString(kt7usage::ComputerName()).ComputeHashKey()); }

// Writes one complete event, which becomes one line of the file. A failing ASSERT leaves only this
// helper, not the calling test.
void RecordOne(QVNSysUsageBase& e) {
  void* h = nullptr;
  e.BeginEvent(&h, "WB", "App", "Brand", "WORKBENCH", "T");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(e.AddField(h, "k", "v"), 0);
  e.EndEvent(&h);
  ASSERT_EQ(h, nullptr);
}

}  // namespace

TEST(QVNSysUsageConfigure, DefaultsCopiesAndMoves) {
  QVNSysUsageConfigure c;
  EXPECT_EQ(c.GetFileSize(), 4096u);
  EXPECT_EQ(c.GetFileCount(), 99u);
  EXPECT_FALSE(c.IsForcedAtExit());
  EXPECT_EQ(c.GetRotateFunc(), nullptr);
  EXPECT_TRUE(c.FileBaseName().IsEmpty() && c.Upid().IsEmpty() && c.TenantId().IsEmpty());
  // Only the address of param matters: it must come through copying and moving unchanged, and the
  // callback is never called.
  int param = 0;
  auto rotate = [](const char*, void*) {};
  c.SetRotateFunc(rotate, &param);
  c.FileBaseName() = "base";
  c.User() = "u";
  c.SetFileSize(10);
  c.ForcedAtExit(true);
  QVNSysUsageConfigure copy(c);
  EXPECT_EQ(copy.FileBaseName(), "base");
  EXPECT_EQ(copy.GetRotateFuncParam(), &param);
  EXPECT_TRUE(copy.IsForcedAtExit());
  QVNSysUsageConfigure moved(std::move(copy));
  EXPECT_EQ(moved.User(), "u");
  EXPECT_EQ(moved.GetFileSize(), 10u);
  // Moving must reset the source: no callback and empty texts, a stronger promise than the
  // unspecified state that a moved-from object usually has.
  EXPECT_EQ(copy.GetRotateFunc(), nullptr);
  EXPECT_TRUE(copy.FileBaseName().IsEmpty());
  QVNSysUsageConfigure assigned;
  assigned = moved;
  // Self-assignment must not lose the texts; "base" has by now travelled from c through copy and
  // moved into assigned.
  assigned = static_cast<QVNSysUsageConfigure&>(assigned);
  EXPECT_EQ(assigned.FileBaseName(), "base");
}

TEST(QVNSysUsageBase, SwitchesOffNothingIsOpenedOrWritten) {
  SetEnv("QVNSysUsageForceActivation", nullptr);
  SetEnv("QVNSysIRSendUsageUrl", nullptr);
  kt7test::TempDir dir;
  int handed = 0;
  QVNSysUsageConfigure c = InFolder(dir.path());
  // A size of 1 and the forced hand-over at exit would both pass a file to the callback if
  // anything were recorded, so a count of 0 shows that the switch comes first.
  c.SetFileSize(1);
  c.ForcedAtExit(true);
  c.SetRotateFunc([](const char*, void* p) { ++*static_cast<int*>(p); }, &handed);
  {
    TestEngine e(c);
    // The path is worked out even while recording is off; no file is created for it.
    EXPECT_FALSE(e.GetFilePath().IsEmpty());
    void* h = nullptr;
    e.BeginEvent(&h, "", "", "", "WORKBENCH", "");
    EXPECT_EQ(h, nullptr);
    // Its address is not a handle the engine gave out. With recording off the pushes refuse it,
    // and EndEvent leaves the pointer as it is instead of clearing it.
    int dummy = 0;
    EXPECT_EQ(e.AddField(&dummy, "k", "v"), -1);
    EXPECT_EQ(e.PushField(&dummy, "k", 1), -1);
    void* hd = &dummy;
    e.EndEvent(&hd);
    EXPECT_EQ(hd, &dummy);
    EXPECT_FALSE(e.IsOpened());
  }
  // Looked at after the engine is destroyed, because destruction is the last moment at which it
  // could write or hand over.
  EXPECT_TRUE(kt7usage::ListFolder(dir.path()).empty());
  EXPECT_EQ(handed, 0);
}

TEST(QVNSysUsageBase, EitherEnvironmentVariableSwitchesRecordingOn) {
  // Both variables are cleared in each round before one is set, so each is shown to be enough
  // without the other.
  for (const char* name : {"QVNSysUsageForceActivation", "QVNSysIRSendUsageUrl"}) {
    SCOPED_TRACE(name);
    SetEnv("QVNSysUsageForceActivation", nullptr);
    SetEnv("QVNSysIRSendUsageUrl", nullptr);
    SetEnv(name, "");  // presence alone counts
    kt7test::TempDir dir;
    {
      // The inner scope destroys the engine before the file is read: its destructor writes the
      // records still queued.
      TestEngine e(InFolder(dir.path()));
      RecordOne(e);
    }
    EXPECT_EQ(kt7usage::ReadLines({dir.file("u.log")}).size(), 1u);
  }
  // This was the last variable still set from the loop. The switch reads false again, so the
  // earlier engines did not latch it on; the setter then turns it on without any variable.
  SetEnv("QVNSysIRSendUsageUrl", nullptr);
  EXPECT_FALSE(sGetUsageSettingActivation());
  sSetUsageSettingActivation(true);
  EXPECT_TRUE(sGetUsageSettingActivation());
  kt7test::TempDir dir;
  {
    TestEngine e(InFolder(dir.path()));
    RecordOne(e);
  }
  EXPECT_EQ(kt7usage::ReadLines({dir.file("u.log")}).size(), 1u);
}

TEST(QVNSysUsageBase, DefaultFolderAndFileNameUnderZEPTemp) {
  sSetUsageSettingActivation(true);
  kt7test::TempDir dir;
  SetEnv("ZEPTemp", dir.path().c_str());
  SetEnv("RZ_ONLINE_INSTANCE", "tenantA");
  SetEnv("ZEPDevelopmentStage", nullptr);
  // With nothing configured, the engine builds the name from host hash, tenant and user hash, in
  // the form <host hash>_tenantA_<user hash>.json.
  std::string expected = HostHash() + "_tenantA_" + UserPart(false) + ".json";
  {
    QVNSysUsageConfigure c;
    TestEngine e(c);
    EXPECT_EQ(e.GetConfiguration().FileBaseName(), expected.c_str());
    EXPECT_EQ(e.GetFilePath(), (dir.path() + "/QVNSysUsage/" + expected).c_str());
    RecordOne(e);
  }
  // Folder and file are open to their owner only, since usage records name a user and a host.
  EXPECT_EQ(kt7usage::Mode(dir.file("QVNSysUsage")), 0700);
  EXPECT_EQ(kt7usage::Mode(dir.file("QVNSysUsage/" + expected)), 0600);
}

TEST(QVNSysUsageBase, DevelopmentStageWritesThePlainLoginName) {
  struct Case {
    const char* stage;
    // Only the exact text "TRUE" counts: lower case, an empty value and an unset variable all give
    // the hashed name. The variable is read anew each time, so one process can run all four cases.
    bool plain;
  } cases[] = {{"TRUE", true}, {"true", false}, {"", false}, {nullptr, false}};
  kt7test::TempDir dir;
  SetEnv("ZEPTemp", dir.path().c_str());
  SetEnv("RZ_ONLINE_INSTANCE", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage ? c.stage : "(unset)");
    SetEnv("ZEPDevelopmentStage", c.stage);
    EXPECT_EQ(QVNSysGetUserName(), UserPart(c.plain).c_str());
    // Braces are needed: with parentheses this line would declare a function named e instead of
    // building an engine.
    TestEngine e{QVNSysUsageConfigure()};
    EXPECT_EQ(e.GetConfiguration().FileBaseName(), (HostHash() + "_on_premise_" + UserPart(c.plain) + ".json").c_str());
  }
}

TEST(QVNSysUsageBase, EmptyZEPTempFallsBackToTheTemporaryFolder) {
  kt7test::TempDir dir;
  SetEnv("TMPDIR", dir.path().c_str());
  // An empty ZEPTemp counts as not set, so TMPDIR decides where the usage folder goes.
  SetEnv("ZEPTemp", "");
  TestEngine e{QVNSysUsageConfigure()};
  std::string path = e.GetFilePath().GetUTF8();
  EXPECT_EQ(path.rfind(dir.path() + "/QVNSysUsage/", 0), 0u) << path;
  EXPECT_EQ(kt7usage::Mode(dir.file("QVNSysUsage")), 0700);
}

TEST(QVNSysUsageBase, UnusableFoldersLeaveTheEngineWithoutFile) {
  sSetUsageSettingActivation(true);
  kt7test::TempDir dir;
  // A missing location.
  {
    // A configured location must already exist. The engine does not create it, and its path stays
    // empty, so BeginEvent gives no handle although recording is on.
    TestEngine e(InFolder(dir.file("missing")));
    EXPECT_TRUE(e.GetFilePath().IsEmpty());
    void* h = nullptr;
    e.BeginEvent(&h, "", "", "", "WORKBENCH", "");
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_FALSE(kt7usage::Exists(dir.file("missing")));
  // The usage folder is a link to somewhere else: not used.
  kt7test::TempDir elsewhere;
  // The link leads to a usable folder, so a refusal can only come from its being a link.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), dir.file("QVNSysUsage").c_str()), 0);
  SetEnv("ZEPTemp", dir.path().c_str());
  {
    TestEngine e{QVNSysUsageConfigure()};
    EXPECT_TRUE(e.GetFilePath().IsEmpty());
  }
  EXPECT_TRUE(kt7usage::ListFolder(elsewhere.path()).empty());
  // ZEPTemp naming a folder that does not exist.
  SetEnv("ZEPTemp", dir.file("nowhere").c_str());
  // The engine makes the QVNSysUsage folder itself, but not the ZEPTemp folder above it.
  TestEngine e{QVNSysUsageConfigure()};
  EXPECT_TRUE(e.GetFilePath().IsEmpty());
  EXPECT_FALSE(kt7usage::Exists(dir.file("nowhere")));
}

TEST(QVNSysUsageBase, AnOpenUsageFolderIsMadePrivate) {
  kt7test::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("QVNSysUsage").c_str(), 0755), 0);
  // The mode given to mkdir is cut down by the umask; chmod sets exactly 0755, so that the change
  // to 0700 is certain to be the engine's work.
  ASSERT_EQ(chmod(dir.file("QVNSysUsage").c_str(), 0755), 0);
  SetEnv("ZEPTemp", dir.path().c_str());
  TestEngine e{QVNSysUsageConfigure()};
  EXPECT_FALSE(e.GetFilePath().IsEmpty());
  EXPECT_EQ(kt7usage::Mode(dir.file("QVNSysUsage")), 0700);
}

TEST(QVNSysUsageBase, ALinkAtTheFilePathIsNotFollowed) {
  sSetUsageSettingActivation(true);
  kt7test::TempDir dir;
  kt7test::WriteFile(dir.file("victim"), "keep\n");
  // Following the link would append the record to "victim". The refused file shows as a null
  // handle from BeginEvent, and the target keeps its content.
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("u.log").c_str()), 0);
  {
    TestEngine e(InFolder(dir.path()));
    void* h = nullptr;
    e.BeginEvent(&h, "", "", "", "WORKBENCH", "");
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(e.IsOpened());
  }
  EXPECT_EQ(kt7test::ReadFile(dir.file("victim")), "keep\n");
}

TEST(QVNSysUsageIdentity, HostTenantProcessAndUser) {
  std::string plain = QVNSysGetHostName(-1).GetUTF8();
  EXPECT_EQ(plain, kt7usage::ComputerName());
  // Of the arguments tried, 2 gives the SHA-256 of the name as 64 lower-case hex digits, while -1
  // and 0 give the plain name.
  std::string hashed = QVNSysGetHostName(2).GetUTF8();
  ASSERT_EQ(hashed.size(), 64u);
  for (char c : hashed) EXPECT_TRUE(std::isdigit((unsigned char)c) || (c >= 'a' && c <= 'f')) << hashed;
  std::string sha;
  // printf %s adds no line end, which would change the hash. cut keeps the 64 digits and ends the
  // line, hence the "\n" in the comparison.
  kt7test::Shell("printf %s '" + plain + "' | sha256sum | cut -c1-64", &sha);
  EXPECT_EQ(hashed + "\n", sha);
  EXPECT_EQ(QVNSysGetHostName(0).GetUTF8(), plain);
  SetEnv("RZ_ONLINE_INSTANCE", nullptr);
  EXPECT_EQ(QVNSysGetTenant(), "on_premise");
  SetEnv("RZ_ONLINE_INSTANCE", "t-42");
  EXPECT_EQ(QVNSysGetTenant(), "t-42");
  EXPECT_EQ(QVNSysGetUpId(), std::to_string(getpid()).c_str());
}

TEST(QVNSysUsageParseOneCSVLine, Cases) {
  // Pieces are split at ":" and then at their first "=", so "k=v=w" has the value "v=w". A line
  // without ":" gives 1. A piece without "=" after a ":" gives E_FAIL and stops the parsing,
  // keeping what came before. The first numeric r_timestamp becomes a number and a later one stays
  // text; a non-numeric one before it is dropped.
  struct Case {
    const char* line;
    HRESULT result;
    const char* json;
  } cases[] = {
      {"a=1:b=2", S_OK, R"({"a":"1","b":"2"})"},
      {"a=1", 1, R"({"a":"1"})"},
      {"a=1:junk:b=2", E_FAIL, R"({"a":"1"})"},
      {"r_timestamp=1714567890123:r_timestamp=1714567890124:x=y", S_OK,
       R"({"r_timestamp":1714567890123,"r_timestamp":"1714567890124","x":"y"})"},
      {"r_timestamp=abc:r_timestamp=5:e=", S_OK, R"({"r_timestamp":5,"e":""})"},
      {"k=v=w:z=", S_OK, R"({"k":"v=w","z":""})"},
      {"junk", 1, R"({})"},
      {"a=1:", S_OK, R"({"a":"1"})"},
      {"q=\"quoted\"", 1, R"({"q":"\"quoted\""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    QVNSysJSONObject o;
    EXPECT_EQ(QVNSysUsageParseOneCSVLine(ZEPUnicodeString(c.line), o), c.result);
    std::string text;
    ASSERT_EQ(o.SaveAsJSON(text, true, ZEPUnicodeString()), S_OK);
    EXPECT_EQ(text, c.json);
    ZEPUnicodeString out;
    HRESULT hr = QVNSysUsageParseOneCSVLine(ZEPUnicodeString(c.line), out);
    // S_OK and 1 are both successes, and the overload with text output reports either as S_OK; a
    // failure code is passed on unchanged.
    if (c.result >= 0) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(out.GetUTF8(), c.json);
    } else {
      EXPECT_EQ(hr, c.result);
    }
  }
}

TEST(QVNSysUsageParseOneCSVLine, TracesItsWork) {
  QVNSysTraceCapture capture("PARSER");
  QVNSysJSONObject o;
  QVNSysUsageParseOneCSVLine(ZEPUnicodeString("a=1:junk"), o);
  auto lines = capture.Lines();
  // Only the first two lines and the last are fixed; others may come between. The closing count is
  // traced even for a line that fails: "a=1" was kept before "junk" ended the parsing.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "Parsing usage line: a=1:junk");
  EXPECT_EQ(lines[1].message, "= not found");
  EXPECT_EQ(lines.back().message, "Parsed 1 item(s) for line a=1:junk");
}

TEST(QVNSysUsageBase, TextFormLineAndRefusedPushes) {
  sSetUsageSettingActivation(true);
  kt7test::TempDir dir;
  QVNSysUsageConfigure c = InFolder(dir.path());
  // Fixed texts for user, host and process id let the line be compared literally, whatever machine
  // runs the test.
  c.User() = "U";
  c.Hostname() = "H";
  c.Upid() = "P";
  {
    TestEngine e(c);
    void* h = nullptr;
    e.BeginEvent(&h, "WB", "", "Brand", "WORKBENCH", "T");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(e.IsOpened());
    // A second BeginEvent on a handle that holds an event changes nothing.
    void* before = h;
    e.BeginEvent(&h, "X", "", "", "WORKBENCH", "");
    EXPECT_EQ(h, before);
    e.BeginEvent(&h, nullptr, "", "", "WORKBENCH", "");
    EXPECT_EQ(h, before);
    EXPECT_EQ(e.AddField(h, "k1", "v1"), 0);
    EXPECT_EQ(e.AddField(h, "", "v"), -1);
    EXPECT_EQ(e.AddField(h, "k", ""), -1);
    EXPECT_EQ(e.AddField(h, nullptr, "v"), -1);
    EXPECT_EQ(e.AddField(nullptr, "k", "v"), -1);
    EXPECT_EQ(e.PushField(h, "event__value", 7), -1);  // no numbers in the text form
    EXPECT_EQ(e.PushField(h, "k2", "v2"), 0);
    EXPECT_EQ(e.PushField(h, "k1", "again"), 0);  // the text form keeps repeats
    // The text form does not reserve even a key that it writes itself, so a caller could push
    // "them" a second time.
    EXPECT_FALSE(e.IsReserved(h, "them"));
    EXPECT_FALSE(e.IsReserved(nullptr, "them"));
    e.EndEvent(&h);
    EXPECT_EQ(h, nullptr);
    e.EndEvent(&h);  // a cleared handle: nothing
  }
  int status = 0;
  auto lines = kt7usage::ReadLines({dir.file("u.log")}, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 1u);
  // The r_ keys come first, then the begin fields, the pushed fields in call order and elps last.
  // Appname is missing because it was empty; k1 appears twice; none of the refused pushes left a
  // trace.
  EXPECT_EQ(kt7usage::Keys(lines[0]),
            "r_schemaName,r_service,r_schemaVersion,r_timestamp,them,Workbench,Brand,user,host,upid,tenant,k1,k2,k1,"
            "elps");
  std::string pairs = kt7usage::Pairs(lines[0]);
  EXPECT_NE(pairs.find(R"(["r_schemaName", "RichClientApps"], ["r_service", "S"], ["r_schemaVersion", "1.3"])"),
            std::string::npos)
      << pairs;
  EXPECT_NE(
      pairs.find(
          R"(["them", "WORKBENCH"], ["Workbench", "WB"], ["Brand", "Brand"], ["user", "U"], ["host", "H"], ["upid", "P"], ["tenant", "T"])"),
      std::string::npos)
      << pairs;
  // Whole seconds from the begin to the end: 0 on a quiet machine, a few
  // when the machine is busy.
  std::smatch elapsed;
  ASSERT_TRUE(std::regex_search(pairs, elapsed, std::regex(R"re(\["elps", "([0-9]+)"\])re"))) << pairs;
  EXPECT_LE(std::stol(elapsed[1].str()), 60) << pairs;
  // The time stamp is milliseconds since 1970: 13 digits, a number.
  size_t at = pairs.find(R"(["r_timestamp", )");
  ASSERT_NE(at, std::string::npos);
  // The text searched for is 16 characters long, so the number starts at position at + 16 and runs
  // up to the closing bracket.
  std::string stamp = pairs.substr(at + 16, pairs.find(']', at) - at - 16);
  EXPECT_EQ(stamp.size(), 13u) << stamp;
  EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), ::isdigit)) << stamp;
}

TEST(QVNSysUsageBase, SchemaOfTheNarrowConstructor) {
  sSetUsageSettingActivation(true);
  kt7test::TempDir dir;
  SetEnv("ZEPTemp", dir.path().c_str());
  {
    // Given no folder, this constructor uses the one under ZEPTemp, and it keeps the file name as
    // given, without host, tenant or user. Schema name and version are preset.
    TestEngine e("named.log", nullptr, 4096, 5, nullptr, nullptr);
    EXPECT_EQ(e.GetConfiguration().SchemaName(), "RichClientApps");
    EXPECT_EQ(e.GetConfiguration().Version(), "1.3");
    EXPECT_EQ(e.GetFilePath(), (dir.path() + "/QVNSysUsage/named.log").c_str());
    RecordOne(e);
  }
  auto lines = kt7usage::ReadLines({dir.file("QVNSysUsage/named.log")});
  ASSERT_EQ(lines.size(), 1u);
  // No r_service, user, host or upid: this constructor leaves them empty, and empty fields are not
  // written. The tenant is the one RecordOne passes.
  EXPECT_EQ(kt7usage::Keys(lines[0]),
            "r_schemaName,r_schemaVersion,r_timestamp,them,Workbench,Appname,Brand,tenant,k,elps");
}

TEST(QVNSysUsageBase, RecordsQueuedAtDestructionAreWritten) {
  sSetUsageSettingActivation(true);
  kt7test::TempDir dir;
  QVNSysUsageConfigure c = InFolder(dir.path());
  // Size 0 sets no limit, so no file is split off and all 2000 lines can be counted in u.log.
  c.SetFileSize(0);
  {
    TestEngine e(c);
    // Events are queued and may still be waiting when the loop ends; the destructor must write
    // them all before it returns.
    for (int i = 0; i < 2000; ++i) RecordOne(e);
  }
  EXPECT_EQ(kt7usage::ReadLines({dir.file("u.log")}).size(), 2000u);
}

TEST(QVNSysUsageBase, FullFilesGoToTheCallersCallback) {
  sSetUsageSettingActivation(true);
  kt7test::TempDir dir;
  struct Seen {
    std::vector<std::string> paths;
    std::string content;
  } seen;
  QVNSysUsageConfigure c = InFolder(dir.path());
  // A few records fill 300 bytes, so 50 records give many hand-overs. The file count of 0 prunes
  // none of the full files.
  c.SetFileSize(300);
  c.SetFileCount(0);
  c.SetRotateFunc(
      [](const char* path, void* p) {
        // The callback has no captures, so its state comes through the void pointer. It reads the
        // file during the call, and seen is declared outside the engine's scope so that it
        // outlives the last call.
        auto* s = static_cast<Seen*>(p);
        s->paths.push_back(path);
        s->content += kt7test::ReadFile(path);
      },
      &seen);
  {
    TestEngine e(c);
    for (int i = 0; i < 50; ++i) RecordOne(e);
  }
  EXPECT_GT(seen.paths.size(), 5u);
  std::set<std::string> unique(seen.paths.begin(), seen.paths.end());
  // Each full file has a name of its own and is handed over once; a repeated path would make the
  // set smaller than the list.
  EXPECT_EQ(unique.size(), seen.paths.size());
  // Without the forced hand-over at exit, the last, partly filled file stays in place. One line is
  // one record, so handed-over lines plus these must come to exactly 50, none lost and none
  // doubled.
  std::string rest = kt7test::ReadFile(dir.file("u.log"));
  size_t lines =
      std::count(seen.content.begin(), seen.content.end(), '\n') + std::count(rest.begin(), rest.end(), '\n');
  EXPECT_EQ(lines, 50u);
}
