// The older usage recorder: its records in the trace "USAGE_STATS" and in
// "stats_usage.log". Every case runs in a process of its own, so that the
// settings read at the first construction start fresh.
#include "QVNSysIRManagerUsage.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "KT7UsageTestUtil.h"
#include "QVNSysTrace.h"

using kt7usage::SetEnv;

namespace {

// Settings are read at the first construction of a recorder, so SetUp gives each test a known
// environment and the test body makes its own settings before it declares a recorder.
class IRUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value left over from the calling shell would switch recording on or change the record's
    // shape, so all five are removed; an empty value would not do, since presence alone can count.
    for (const char* v : {"QVNSysIRManagerUsageForceActivation", "QVNSysIRSendUsageUrl",
                          "QVNSysIRManagerUsageForceScheduling", "ZEPSysStatSeparator", "ZEPDevelopmentStage"})
      SetEnv(v, nullptr);
    SetEnv("RZ_ONLINE_INSTANCE", "ten");
    // The stream trace's file goes to a folder of this test, never to the
    // user's shared temporary folder.
    SetEnv("ZEPTraceDir", traceDir.path().c_str());
  }
  // One entry per captured trace line, in order of writing: an event gives one entry normally and
  // two, begin and end, under scheduling.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    for (const auto& l : capture.Lines()) out.push_back(l.message);
    return out;
  }
  kt7test::TempDir traceDir;
  QVNSysTraceCapture capture{"USAGE_STATS"};
};

// User field as it appears without the development flag: the hash key of the login name in
// decimal.
std::string UserHash() { return std::to_string(ZEPUnicodeString(KT7GetLoginName()).ComputeHashKey()); }
// Identity fields in record order, joined with the default separator. The process id is this
// process's own, so the text must be built where the recorder runs.
std::string Tail() { return "host=" + kt7usage::ComputerName() + ":upid=" + std::to_string(getpid()) + ":tenant=ten"; }

}  // namespace

TEST_F(IRUsageTest, NothingSetNothingRecorded) {
  QVNSysIRManagerUsage u;
  EXPECT_FALSE(sGetIRManagerUsageSettingActivation());
  // With no event open, AddField is an error, while BeginEvent and EndEvent answer S_FALSE:
  // recording is off, which is no failure.
  EXPECT_EQ(u.AddField("a", "b"), E_FAIL);
  EXPECT_EQ(u.BeginEvent("WB", "App", "Brand"), S_FALSE);
  EXPECT_EQ(u.AddField("a", "b"), E_FAIL);
  EXPECT_EQ(u.EndEvent(), S_FALSE);
  EXPECT_TRUE(Records().empty());
}

TEST_F(IRUsageTest, OneRecordWithFieldsInOrder) {
  SetEnv("QVNSysIRManagerUsageForceActivation", "");
  // The flag has two effects here: the user is written as the plain login name, and an event of
  // zero seconds is still recorded.
  SetEnv("ZEPDevelopmentStage", "TRUE");
  QVNSysIRManagerUsage u;
  EXPECT_EQ(u.AddField("early", "x"), E_FAIL);
  ASSERT_EQ(u.BeginEvent("WB", "App", "Brand"), S_OK);
  EXPECT_EQ(u.AddField("nameA", "valueA"), S_OK);
  EXPECT_EQ(u.AddField("nameB", "valueB"), S_OK);
  EXPECT_EQ(u.EndEvent(), S_OK);  // same second, but the development flag is on
  auto r = Records();
  ASSERT_EQ(r.size(), 1u);
  // regex_match covers the whole record, so the refused "early" field or a changed order would
  // fail it.
  std::regex shape("them=WORKBENCH:time=[0-9]{10}:Workbench=WB:Appname=App:Brand=Brand:user=" + KT7GetLoginName() +
                   ":" + Tail() + ":nameA=valueA:nameB=valueB:elps=0");
  EXPECT_TRUE(std::regex_match(r[0], shape)) << r[0];
  // The stream trace copies the record into its file.
  std::string file = kt7test::ReadFile(traceDir.file("stats_usage.log"));
  EXPECT_EQ(file, r[0] + "\n");
  // The recorder is idle again.
  EXPECT_EQ(u.AddField("late", "x"), E_FAIL);
  EXPECT_EQ(u.EndEvent(), S_FALSE);
}

TEST_F(IRUsageTest, EmptyAppNameAndBrandAreLeftOutAndUserIsHashed) {
  // The URL variable alone switches recording on. Scheduling then splits the event into a begin
  // record (bevt) and an end record (eevt) with the same number.
  SetEnv("QVNSysIRSendUsageUrl", "http://x");
  SetEnv("QVNSysIRManagerUsageForceScheduling", "");
  QVNSysIRManagerUsage u;
  ASSERT_EQ(u.BeginEvent("WB", "", ""), S_OK);
  ASSERT_EQ(u.EndEvent(), S_OK);
  auto r = Records();
  ASSERT_EQ(r.size(), 2u);
  std::regex shape("bevt=1:them=WORKBENCH:time=[0-9]+:Workbench=WB:user=" + UserHash() + ":" + Tail());
  EXPECT_TRUE(std::regex_match(r[0], shape)) << r[0];
  EXPECT_EQ(r[1], "eevt=1:elps=0");
}

TEST_F(IRUsageTest, SeparatorFromTheEnvironment) {
  SetEnv("QVNSysIRManagerUsageForceActivation", "1");
  SetEnv("ZEPDevelopmentStage", "TRUE");
  SetEnv("ZEPSysStatSeparator", "|");
  QVNSysIRManagerUsage u;
  ASSERT_EQ(u.BeginEvent("W", "A", ""), S_OK);
  u.AddField("k", "v=w");
  ASSERT_EQ(u.EndEvent(), S_OK);
  auto r = Records();
  ASSERT_EQ(r.size(), 1u);
  std::string tail;
  // A bare "|" means alternation in a regular expression, so each ":" of the tail becomes an
  // escaped "\|".
  for (char c : Tail()) tail += c == ':' ? std::string("\\|") : std::string(1, c);
  std::regex shape("them=WORKBENCH\\|time=[0-9]+\\|Workbench=W\\|Appname=A\\|user=[^|]+\\|" + tail +
                   "\\|k=v=w\\|elps=0");
  EXPECT_TRUE(std::regex_match(r[0], shape)) << r[0];
}

TEST_F(IRUsageTest, SameSecondWithoutDevelopmentOrSchedulingWritesNothing) {
  sSetIRManagerUsageSettingActivation(true);
  EXPECT_TRUE(sGetIRManagerUsageSettingActivation());
  QVNSysIRManagerUsage u;
  ASSERT_EQ(u.BeginEvent("W", "", ""), S_OK);
  u.AddField("k", "v");
  // Begin and end fall into the same second, and neither development nor scheduling is on, so the
  // event is dropped; the recorder is closed all the same.
  EXPECT_EQ(u.EndEvent(), E_FAIL);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(u.AddField("k", "v"), E_FAIL);
}

TEST_F(IRUsageTest, SchedulingNumbersEventsAcrossRecorders) {
  sSetIRManagerUsageSettingActivation(true);
  sSetIRManagerUsageSettingScheduling(true);
  EXPECT_TRUE(sGetIRManagerUsageSettingScheduling());
  // Event numbers are shared by the recorders of a process: a gets 1 and b gets 2. Begin records
  // go out at once, so the field added later to b lands in its end record.
  QVNSysIRManagerUsage a, b;
  ASSERT_EQ(a.BeginEvent("W", "", ""), S_OK);
  ASSERT_EQ(b.BeginEvent("W", "", ""), S_OK);
  b.AddField("x", "1");
  ASSERT_EQ(a.EndEvent(), S_OK);
  ASSERT_EQ(b.EndEvent(), S_OK);
  auto r = Records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].rfind("bevt=1:them=WORKBENCH:", 0), 0u) << r[0];
  EXPECT_EQ(r[1].rfind("bevt=2:them=WORKBENCH:", 0), 0u) << r[1];
  EXPECT_EQ(r[2], "eevt=1:elps=0");
  EXPECT_EQ(r[3], "eevt=2:x=1:elps=0");
}

TEST_F(IRUsageTest, AssignmentCopiesTheOpenEvent) {
  sSetIRManagerUsageSettingActivation(true);
  SetEnv("ZEPDevelopmentStage", "TRUE");
  QVNSysIRManagerUsage a, b;
  ASSERT_EQ(a.BeginEvent("W", "", ""), S_OK);
  a.AddField("k", "v");
  b.AddField("ignored", "x");
  // The assignment carries over the open event with its start time and fields; b had no event of
  // its own, so its earlier field was refused.
  b = a;
  ASSERT_EQ(a.EndEvent(), S_OK);
  ASSERT_EQ(b.EndEvent(), S_OK);
  auto r = Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], r[1]);
  EXPECT_NE(r[1].find(":k=v:elps=0"), std::string::npos) << r[1];
}
