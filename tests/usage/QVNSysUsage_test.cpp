// Usage events of the rich-client recorder: JSON lines, key order, refused
// pushes, reserved keys, file names, hand-over to the upload module, many
// threads and a process killed while recording.
#include "QVNSysUsage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KT7UsageTestUtil.h"
#include "QVNSysUsageBase.h"

using kt7usage::SetEnv;

namespace {

const char* kBeginKeys =
    "r_schemaName,r_service,r_schemaVersion,r_timestamp,event__start,event__id,na__cloud__tenant_id,"
    "user__hash_custom,na__host_name,na__process__id";

std::string HostHash() { return std::to_string(ZEPUnicodeString(kt7usage::ComputerName()).ComputeHashKey()); }
std::string UserHash() { return std::to_string(ZEPUnicodeString(KT7GetLoginName()).ComputeHashKey()); }

// Every usage file of a folder (the active one and the numbered full ones).
std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& n : kt7usage::ListFolder(folder)) out.push_back(folder + "/" + n);
  return out;
}

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sSetUsageSettingActivation(true);
    SetEnv("ZEPTemp", dir.path().c_str());
    SetEnv("RZ_ONLINE_INSTANCE", "ten");
    SetEnv("ZEPDevelopmentStage", nullptr);
  }
  std::string Folder() const { return dir.file("QVNSysUsage"); }
  std::string DefaultFile() const { return Folder() + "/" + HostHash() + "_ten_" + UserHash() + ".json"; }
  kt7test::TempDir dir;
};

}  // namespace

TEST_F(UsageTest, OneEventGivesOneLineInTheDocumentedKeyOrder) {
  {
    QVNSysUsagePrivate u;
    ASSERT_NE(u.GetEngine(), nullptr);
    EXPECT_EQ(u.GetEngine()->GetFilePath(), DefaultFile().c_str());
    void* h = nullptr;
    u.BeginEvent(&h);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(u.PushAppId(h, "app"), 0);
    EXPECT_EQ(u.PushError(h, "E1", "", "boom"), 0);
    EXPECT_EQ(u.PushEvent(h, "", 5, "type", "act", ""), 0);
    EXPECT_EQ(u.PushFieldReserved(h, "them", "WB"), 0);
    EXPECT_EQ(u.PushFieldReserved(h, "n", 1), 0);
    EXPECT_EQ(u.PushFieldReserved(h, "n", 2), 0);  // numbers are added again
    EXPECT_EQ(u.PushFieldReserved(h, "na__app__id", "again"), -1);
    EXPECT_EQ(u.PushAppId(h, "again"), -1);
    u.EndEvent(&h);
    EXPECT_EQ(h, nullptr);
  }
  int status = 0;
  auto lines = kt7usage::ReadLines({DefaultFile()}, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(kt7usage::Keys(lines[0]), std::string(kBeginKeys) +
                                          ",na__app__id,error__code,error__message,event__type,event__action,"
                                          "event__value,them,n,n,event__duration");
  auto pairs = nlohmann::json::parse(kt7usage::Pairs(lines[0]));
  std::map<std::string, nlohmann::json> first;
  for (auto& p : pairs) first.emplace(p[0].get<std::string>(), p[1]);
  EXPECT_EQ(first["r_schemaName"], "surichclientapps");
  EXPECT_EQ(first["r_service"], "Korbeth");
  EXPECT_EQ(first["r_schemaVersion"], "1.4");
  EXPECT_TRUE(first["r_timestamp"].is_number_integer());
  EXPECT_EQ(std::to_string(first["r_timestamp"].get<long long>()).size(), 13u);
  EXPECT_EQ(first["r_timestamp"], first["event__start"]);
  std::string id = first["event__id"];
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(id[i], '-');
    else
      EXPECT_TRUE(isxdigit((unsigned char)id[i]) && !isupper((unsigned char)id[i])) << id;
  }
  EXPECT_EQ(first["na__cloud__tenant_id"], "ten");
  EXPECT_EQ(first["user__hash_custom"], UserHash());
  EXPECT_EQ(first["na__host_name"], kt7usage::ComputerName());
  EXPECT_EQ(first["na__process__id"], std::to_string(getpid()));
  EXPECT_EQ(first["event__value"], 5);
  EXPECT_TRUE(first["event__duration"].is_number_integer());
  EXPECT_EQ(pairs[pairs.size() - 2][1], 2);
  EXPECT_EQ(kt7usage::Mode(DefaultFile()), 0600);
}

TEST_F(UsageTest, NamedRecorderWritesIntoTheNamedFileWithoutExtension) {
  {
    QVNSysUsage u(ZEPUnicodeString("Tool"));
    void* h = nullptr;
    u.BeginEvent(&h);
    u.EndEvent(&h);
  }
  std::string name = HostHash() + "_ten_" + UserHash() + "_Tool";
  EXPECT_EQ(kt7usage::ListFolder(Folder()), std::vector<std::string>{name});
  EXPECT_EQ(kt7usage::ReadLines({Folder() + "/" + name}).size(), 1u);
}

TEST_F(UsageTest, PushesAndTheirRefusals) {
  {
    QVNSysUsagePrivate u;
    void* h = nullptr;
    u.BeginEvent(&h);
    ASSERT_NE(h, nullptr);
    // A handle that already holds an event is left alone.
    void* held = h;
    u.BeginEvent(&h);
    EXPECT_EQ(h, held);
    struct Case {
      const char* what;
      int result;
      int (*push)(QVNSysUsagePrivate&, void*);
    } cases[] = {
        {"empty category pushes the rest", 0,
         [](QVNSysUsagePrivate& x, void* e) { return x.PushEvent(e, "", "t", "a", "l"); }},
        {"all empty pushes nothing", 0, [](QVNSysUsagePrivate& x, void* e) { return x.PushError(e, "", "", ""); }},
        {"key already there", -1, [](QVNSysUsagePrivate& x, void* e) { return x.PushEvent(e, "", "t2", "", ""); }},
        {"empty key", -1, [](QVNSysUsagePrivate& x, void* e) { return x.PushFieldReserved(e, "", "v"); }},
        {"empty value", -1, [](QVNSysUsagePrivate& x, void* e) { return x.PushFieldReserved(e, "k", ""); }},
        {"empty key number", -1, [](QVNSysUsagePrivate& x, void* e) { return x.PushFieldReserved(e, "", 1LL); }},
        {"null handle", -1, [](QVNSysUsagePrivate& x, void*) { return x.PushAppId(nullptr, "a"); }},
        {"first error push refused", -1,
         [](QVNSysUsagePrivate& x, void* e) {
           x.PushFieldReserved(e, "error__code", "X");
           return x.PushError(e, "E", "T", "M");
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.push(u, h), c.result) << c.what;
    EXPECT_TRUE(u.IsReserved(h, "them"));
    EXPECT_TRUE(u.IsReserved(h, "user"));
    EXPECT_TRUE(u.IsReserved(h, "rca__workshop_nls"));
    EXPECT_FALSE(u.IsReserved(h, "event__type"));
    EXPECT_FALSE(u.IsReserved(nullptr, "them"));
    u.EndEvent(&h);
  }
  auto lines = kt7usage::ReadLines({DefaultFile()});
  ASSERT_EQ(lines.size(), 1u);
  // After the refused error__code, neither type nor message was pushed.
  EXPECT_EQ(kt7usage::Keys(lines[0]),
            std::string(kBeginKeys) + ",event__type,event__action,event__label,error__code,event__duration");
}

TEST_F(UsageTest, RecordingOffLeavesTheHandleNull) {
  sSetUsageSettingActivation(false);
  SetEnv("QVNSysUsageForceActivation", nullptr);
  SetEnv("QVNSysIRSendUsageUrl", nullptr);
  QVNSysUsage u;
  void* h = nullptr;
  u.BeginEvent(&h);
  EXPECT_EQ(h, nullptr);
  int dummy;
  EXPECT_EQ(u.PushAppId(&dummy, "a"), -1);
  EXPECT_EQ(u.PushEvent(&dummy, "c", 1, "t", "a", "l"), -1);
  void* hd = &dummy;
  u.EndEvent(&hd);
  EXPECT_EQ(hd, &dummy);
  EXPECT_FALSE(kt7usage::Exists(DefaultFile()));
}

TEST_F(UsageTest, TextsAreEscapedAndBrokenUtf8IsReplaced) {
  {
    QVNSysUsagePrivate u;
    void* h = nullptr;
    u.BeginEvent(&h);
    ASSERT_EQ(u.GetEngine()->AddField(h, "quote", "a\"b\\c\nd\te\x01"), 0);
    ASSERT_EQ(u.GetEngine()->AddField(h, "bad", "x\xff\xfey\xc3"), 0);
    ASSERT_EQ(u.GetEngine()->AddField(h, "utf8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"), 0);
    ASSERT_EQ(u.GetEngine()->AddField(h, "k\"ey", "v"), 0);
    u.EndEvent(&h);
  }
  int status = 0;
  auto lines = kt7usage::ReadLines({DefaultFile()}, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 1u);
  auto pairs = nlohmann::json::parse(kt7usage::Pairs(lines[0]));
  std::map<std::string, std::string> v;
  for (auto& p : pairs)
    if (p[1].is_string()) v[p[0]] = p[1];
  EXPECT_EQ(v["quote"], "a\"b\\c\nd\te\x01");
  EXPECT_EQ(v["utf8"], "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(v["k\"ey"], "v");
  const std::string rep = "\xef\xbf\xbd";
  EXPECT_EQ(v["bad"].find('\xff'), std::string::npos);
  EXPECT_NE(v["bad"].find(rep), std::string::npos) << v["bad"];
  EXPECT_EQ(v["bad"].front(), 'x');
}

TEST_F(UsageTest, FullFilesGoToTheUploadModuleOnceEachWithinTheFileCount) {
  std::string log = dir.file("uploads.log"), collect = dir.file("uploads.data");
  SetEnv("KT7_IRDRIVER_LOG", log.c_str());
  SetEnv("KT7_IRDRIVER_COLLECT", collect.c_str());
  QVNSysUsageConfigure c;
  c.FileLocation() = dir.file("files").c_str();
  ASSERT_EQ(mkdir(dir.file("files").c_str(), 0700), 0);
  c.FileBaseName() = "u.json";
  c.SetFileSize(1000);
  c.SetFileCount(4);
  const int kEvents = 400;
  {
    QVNSysUsageBase e(c);
    for (int i = 0; i < kEvents; ++i) {
      void* h = nullptr;
      e.BeginEvent(&h, "", "", "", "WORKBENCH", "");
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(e.AddField(h, "i", std::to_string(i).c_str()), 0);
      e.EndEvent(&h);
    }
  }
  std::string uploads = kt7test::ReadFile(log);
  std::vector<std::string> paths;
  for (size_t s = 0, n; (n = uploads.find('\n', s)) != std::string::npos; s = n + 1)
    paths.push_back(uploads.substr(s, n - s));
  ASSERT_GT(paths.size(), 10u);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
  // At most the file count of full files stays beside the active file.
  auto left = kt7usage::ListFolder(dir.file("files"));
  EXPECT_LE(left.size(), 5u);
  // Every record is in exactly one handed file or in the active one.
  kt7test::WriteFile(dir.file("all"), kt7test::ReadFile(collect) + kt7test::ReadFile(dir.file("files/u.json")));
  int status = 0;
  auto lines = kt7usage::ReadLines({dir.file("all")}, &status);
  ASSERT_EQ(status, 0);
  std::vector<int> seen(kEvents, 0);
  for (const auto& l : lines) {
    for (auto& p : nlohmann::json::parse(kt7usage::Pairs(l)))
      if (p[0] == "i") ++seen.at(std::stoi(p[1].get<std::string>()));
  }
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(seen[i], 1) << i;
}

TEST_F(UsageTest, RecordingOffHandsNothingOver) {
  std::string log = dir.file("uploads.log");
  SetEnv("KT7_IRDRIVER_LOG", log.c_str());
  QVNSysUsageConfigure c;
  c.FileLocation() = dir.path().c_str();
  c.FileBaseName() = "u.json";
  // Large enough that the record fills no file while it is written: the
  // writer would hand a full file over at once, before recording goes off.
  // Only the hand-over at exit is left, and recording is off by then.
  c.SetFileSize(1 << 20);
  c.ForcedAtExit(true);
  {
    QVNSysUsageBase e(c);
    void* h = nullptr;
    e.BeginEvent(&h, "", "", "", "WORKBENCH", "");
    ASSERT_NE(h, nullptr);
    e.EndEvent(&h);
    sSetUsageSettingActivation(false);
  }
  EXPECT_FALSE(kt7usage::Exists(log));
}

TEST_F(UsageTest, ManyThreadsLoseAndMixNothing) {
  // The recorder's files are small and few: what was handed over is
  // collected by the upload module, the rest is in the active file.
  const int kThreads = 32, kEvents = 10000;
  std::string collect = dir.file("uploads.data");
  SetEnv("KT7_IRDRIVER_COLLECT", collect.c_str());
  {
    QVNSysUsagePrivate u;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEvents; ++i) {
          void* h = nullptr;
          u.BeginEvent(&h);
          if (!h || u.PushFieldReserved(h, "t", t) != 0 || u.PushFieldReserved(h, "i", i) != 0 ||
              u.PushEvent(h, "cat", "type", "action", std::to_string(t * kEvents + i)) != 0)
            ++refused;
          u.EndEvent(&h);
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(refused.load(), 0);
  }
  std::vector<char> seen(kThreads * kEvents, 0);
  size_t total = 0;
  for (const auto& f : {collect, DefaultFile()}) {
    std::string data = kt7test::ReadFile(f);
    ASSERT_TRUE(data.empty() || data.back() == '\n') << f;
    for (size_t s = 0, n; (n = data.find('\n', s)) != std::string::npos; s = n + 1) {
      auto j = nlohmann::json::parse(data.substr(s, n - s), nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << data.substr(s, n - s);
      int t = j["t"], i = j["i"];
      ASSERT_EQ(j["event__label"], std::to_string(t * kEvents + i));
      ++seen.at(t * kEvents + i);
      ++total;
    }
  }
  EXPECT_EQ(total, size_t(kThreads) * kEvents);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kEvents);
}

namespace {

// A recorder of the kind the killed-process cases use: files of 64 KiB in
// `files`, named u.json, none pruned.
QVNSysUsageConfigure SmallFiles(const std::string& files) {
  QVNSysUsageConfigure c;
  c.FileLocation() = files.c_str();
  c.FileBaseName() = "u.json";
  c.SetFileSize(64 << 10);
  c.SetFileCount(0);
  return c;
}

// Records one event whose payload is `payload`, in a recorder of its own.
void RecordOne(const std::string& files, const char* payload) {
  QVNSysUsageBase e(SmallFiles(files));
  void* h = nullptr;
  e.BeginEvent(&h, "", "", "", "WORKBENCH", "");
  ASSERT_NE(h, nullptr);
  e.AddField(h, "payload", payload);
  e.EndEvent(&h);
}

// The reader's verdicts on lines that are not whole JSON objects.
size_t Refused(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines)
    if (l.rfind("BAD ", 0) == 0 || l.rfind("NOT-OBJECT ", 0) == 0 || l.rfind("UNTERMINATED ", 0) == 0) ++n;
  return n;
}

bool HasPayload(const std::vector<std::string>& lines, const std::string& payload) {
  const std::string pair = "[\"payload\", \"" + payload + "\"]";
  for (const auto& l : lines)
    if (l.find(pair) != std::string::npos) return true;
  return false;
}

}  // namespace

// A process killed while recording loses at most the line it was writing:
// the system may stop a write between two pages of the file when a fatal
// signal comes, so the active file can end in a cut line; the full files
// hold whole lines only, and the next recorder of the file starts on a
// line of its own, so that the cut piece costs no other line.
TEST_F(UsageTest, AKilledProcessLosesAtMostTheLineItWasWriting) {
  std::string files = dir.file("files");
  ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QVNSysUsageBase e(SmallFiles(files));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (long i = 0;; ++i) {
          void* h = nullptr;
          e.BeginEvent(&h, "", "", "", "WORKBENCH", "");
          e.AddField(h, "payload", std::string(1 + i % 700, 'p').c_str());
          e.EndEvent(&h);
        }
      });
    for (auto& th : threads) th.join();
    _exit(0);
  }
  // Wait until a few files have filled, then kill the recorder mid-stream.
  for (int i = 0; i < 6000 && kt7usage::ListFolder(files).size() < 4; ++i) usleep(5000);
  kill(child, SIGKILL);
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st));
  ASSERT_GE(kt7usage::ListFolder(files).size(), 2u);
  const std::string active = files + "/u.json";
  std::vector<std::string> full;
  for (const auto& f : Files(files))
    if (f != active) full.push_back(f);
  ASSERT_FALSE(full.empty());
  int status = 0;
  auto lines = kt7usage::ReadLines(full, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Refused(lines), 0u);
  EXPECT_GT(lines.size(), 10u);
  // The active file: whole lines, but for a cut one at its very end.
  std::string data = kt7test::ReadFile(active);
  size_t whole = data.rfind('\n') == std::string::npos ? 0 : data.rfind('\n') + 1;
  for (size_t s = 0, n; s < whole && (n = data.find('\n', s)) != std::string::npos; s = n + 1)
    ASSERT_FALSE(nlohmann::json::parse(data.substr(s, n - s), nullptr, false).is_discarded()) << data.substr(s, n - s);
  const bool cut = whole < data.size();
  // The next recorder's line is whole, whether or not a line was cut (it
  // may fill the active file, which then joins the full ones).
  RecordOne(files, "after");
  lines = kt7usage::ReadLines(Files(files), &status);
  EXPECT_EQ(Refused(lines), cut ? 1u : 0u);
  EXPECT_TRUE(HasPayload(lines, "after"));
}

// The same with the cut line made by hand, so that the repair is seen every
// time: the piece stays alone on its line, and the lines before and after
// it are whole.
TEST_F(UsageTest, ARecorderAfterACutLineStartsOnALineOfItsOwn) {
  std::string files = dir.file("files");
  ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
  const std::string active = files + "/u.json";
  const std::string before = "{\"a\":1}\n{\"payload\":\"cu";
  {
    FILE* f = fopen(active.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(before.data(), 1, before.size(), f), before.size());
    fclose(f);
  }
  RecordOne(files, "after");
  std::string data = kt7test::ReadFile(active);
  ASSERT_EQ(data.compare(0, before.size() + 1, before + "\n"), 0) << data;
  int status = 0;
  auto lines = kt7usage::ReadLines({active}, &status);
  EXPECT_EQ(status, 1);  // the cut piece
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a\t[[\"a\", 1]]");
  EXPECT_EQ(Refused({lines[1]}), 1u);
  EXPECT_TRUE(HasPayload({lines[2]}, "after"));
  // A whole file gets no line end of its own.
  RecordOne(files, "again");
  std::string twice = kt7test::ReadFile(active);
  EXPECT_EQ(twice.compare(0, data.size(), data), 0);
  EXPECT_NE(twice.find("\n{", data.size() - 1), std::string::npos);
  EXPECT_EQ(twice.find("\n\n"), std::string::npos);
}
