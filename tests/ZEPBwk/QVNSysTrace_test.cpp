#include "QVNSysTrace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KT7TestSupport.h"

TEST(QVNSysTrace, CaptureGivesExactMessagesAndLevels) {
  QVNSysTraceCapture cap("HTTP");
  QVNSysTraceCapture other("OTHER");
  QVNSysTrace* t = QVNSysTraceCreate__("HTTP");
  ASSERT_NE(t, nullptr);
  t->Info("[%08u]\tZEPHttpDriver::Cancel", 7u);
  t->Warning("%s <%d>", "warn", -3);
  t->Error("ZEPHttpTools", 120, "[%08u]\t%s (%s Error 0x%x)", 0u, "Scope", "Step", 0x80070002u);
  QVNSysTraceDestroy__(t);
  EXPECT_EQ(t, nullptr);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "[00000007]\tZEPHttpDriver::Cancel");
  EXPECT_EQ(lines[0].level, QVN_TRACE_INFO);
  EXPECT_EQ(lines[0].file, "");
  EXPECT_EQ(lines[1].message, "warn <-3>");
  EXPECT_EQ(lines[1].level, QVN_TRACE_WARNING);
  EXPECT_EQ(lines[2].message, "[00000000]\tScope (Step Error 0x80070002)");
  EXPECT_EQ(lines[2].level, QVN_TRACE_ERROR);
  EXPECT_EQ(lines[2].file, "ZEPHttpTools");
  EXPECT_EQ(lines[2].line, 120);
  EXPECT_EQ(lines[2].name, "HTTP");
  EXPECT_TRUE(other.Lines().empty());
}

TEST(QVNSysTrace, CreateIntoSlotAndBadNames) {
  QVNSysTrace* slot = nullptr;
  EXPECT_EQ(QVNSysTraceCreate__(&slot, "ILB"), S_OK);
  ASSERT_NE(slot, nullptr);
  EXPECT_STREQ(slot->GetName(), "ILB");
  QVNSysTrace* copy = slot;
  QVNSysTraceDestroy__(copy);  // the caller's own slot is left as it was
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(QVNSysTraceCreate__(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(QVNSysTraceCreate__(""), nullptr);
  EXPECT_EQ(QVNSysTraceCreate__(nullptr, "X"), E_INVALIDARG);
  QVNSysTrace* none = nullptr;
  QVNSysTraceDestroy__(none);  // null is fine
}

TEST(QVNSysTrace, LongLinesAreNotCut) {
  QVNSysTraceCapture cap;
  QVNSysTrace* t = QVNSysTraceCreate__("LONG");
  std::string big(5000, 'x');
  t->Info("%s|", big.c_str());
  QVNSysTraceDestroy__(t);
  ASSERT_EQ(cap.Messages().size(), 1u);
  EXPECT_EQ(cap.Messages()[0], big + "|");
}

TEST(QVNSysTrace, WritesTraceFileUnderSettingFromManyThreads) {
  kt7test::TempDir dir;
  ASSERT_EQ(setenv("ZEPTraceDir", dir.path().c_str(), 1), 0);
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      QVNSysTrace* t = QVNSysTraceCreate__("RSC");
      for (int n = 0; n < kLines; ++n) t->Info("thread %d line %d", i, n);
      QVNSysTraceDestroy__(t);
    });
  }
  for (auto& th : threads) th.join();
  QVNSysTrace* t = QVNSysTraceCreate__("RSC");
  t->Error("QVNSysBundleIndexTable", 42, "Fail at %s", "X");
  QVNSysTraceDestroy__(t);

  std::istringstream in(kt7test::ReadFile(dir.file("RSC.log")));
  std::string line;
  int count = 0;
  std::string last;
  while (std::getline(in, line)) {
    ++count;
    last = line;
    // "YYYY-MM-DD hh:mm:ss.mmm [pid:tid] L RSC: text"
    ASSERT_GT(line.size(), 30u);
    EXPECT_NE(line.find(" RSC: "), std::string::npos) << line;
  }
  EXPECT_EQ(count, kThreads * kLines + 1);
  EXPECT_NE(last.find(" E RSC: Fail at X (QVNSysBundleIndexTable:42)"), std::string::npos) << last;
}

TEST(QVNSysTrace, NoTraceFileWithoutSetting) {
  unsetenv("ZEPTraceDir");
  kt7test::TempDir dir;
  QVNSysTrace* t = QVNSysTraceCreate__("QUIET");
  t->Info("nothing on disk");
  QVNSysTraceDestroy__(t);
  std::string out;
  EXPECT_EQ(kt7test::Shell("ls -A '" + dir.path() + "'", &out), 0);
  EXPECT_EQ(out, "");
}

TEST(QVNSysTrace, StreamTraceWritesPlainLines) {
  kt7test::TempDir dir;
  ASSERT_EQ(setenv("ZEPTraceDir", dir.path().c_str(), 1), 0);
  ASSERT_EQ(QVNSysTraceCreateManager(), S_OK);
  ASSERT_EQ(QVNSysTraceManagerAddStreamTrace("stats_usage.log", "USAGE_STATS", 0, 0), S_OK);
  QVNSysTrace* t = QVNSysTraceCreate__("USAGE_STATS");
  t->Info("%s", "them=WORKBENCH:elps=3");
  t->Info("second");
  QVNSysTraceDestroy__(t);
  EXPECT_EQ(kt7test::ReadFile(dir.file("stats_usage.log")), "them=WORKBENCH:elps=3\nsecond\n");
  EXPECT_EQ(QVNSysTraceManagerAddStreamTrace(nullptr, "X", 0, 0), E_INVALIDARG);
  EXPECT_NE(QVNSysTraceManagerAddStreamTrace("/nonexistent-dir/x.log", "X", 0, 0), S_OK);
}

// Without trace file or stderr copy a line is only written to whoever
// listens: a stream trace of its name, or a sink, from the moment it is
// added and until it is removed.
TEST(QVNSysTrace, ListenersAloneReceiveLinesWithoutSettings) {
  unsetenv("ZEPTraceDir");
  unsetenv("ZEPTraceStderr");
  kt7test::TempDir dir;
  QVNSysTrace* t = QVNSysTraceCreate__("LISTENED");
  QVNSysTrace* other = QVNSysTraceCreate__("UNLISTENED");
  t->Info("before anyone listens %d", 1);
  // A stream trace added for a channel that already exists, and one for a
  // channel created after it.
  ASSERT_EQ(QVNSysTraceManagerAddStreamTrace(dir.file("listened.log").c_str(), "LISTENED", 0, 0), S_OK);
  ASSERT_EQ(QVNSysTraceManagerAddStreamTrace(dir.file("later.log").c_str(), "LATER", 0, 0), S_OK);
  QVNSysTrace* later = QVNSysTraceCreate__("LATER");
  t->Info("streamed %d", 2);
  other->Info("to nobody");
  later->Write(QVN_TRACE_INFO, nullptr, 0, "later line");
  EXPECT_EQ(kt7test::ReadFile(dir.file("listened.log")), "streamed 2\n");
  EXPECT_EQ(kt7test::ReadFile(dir.file("later.log")), "later line\n");
  {
    QVNSysTraceCapture cap("UNLISTENED");
    other->Info("captured %s", "now");
    other->Error("f.cpp", 7, "an error");
    ASSERT_EQ(cap.Messages().size(), 2u);
    EXPECT_EQ(cap.Messages()[0], "captured now");
    EXPECT_EQ(cap.Messages()[1], "an error");
  }
  QVNSysTraceCapture again("UNLISTENED");
  other->Info("second capture");
  EXPECT_EQ(again.Messages(), std::vector<std::string>{"second capture"});
  QVNSysTraceDestroy__(t);
  QVNSysTraceDestroy__(other);
  QVNSysTraceDestroy__(later);
  std::string out;
  EXPECT_EQ(kt7test::Shell("ls -A '" + dir.path() + "'", &out), 0);
  EXPECT_EQ(out, "later.log\nlistened.log\n");
}

// Every handle of one name writes to one channel, whichever thread opens it
// and however many other names that thread opened in between; a stream
// trace added on one thread is heard through handles opened on others.
TEST(QVNSysTrace, HandlesOfOneNameShareTheirChannelAcrossThreads) {
  unsetenv("ZEPTraceDir");
  unsetenv("ZEPTraceStderr");
  kt7test::TempDir dir;
  const int threads = 4, lines = 50;
  ASSERT_EQ(QVNSysTraceManagerAddStreamTrace(dir.file("shared.log").c_str(), "SHARED", 0, 0), S_OK);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < lines; ++i) {
        QVNSysTrace* s = QVNSysTraceCreate__("SHARED");
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->GetName(), "SHARED");
        s->Info("t%d", t);
        QVNSysTraceDestroy__(s);
        // Other names in between, more of them than a thread keeps at hand.
        for (int n = 0; n < 6; ++n) {
          std::string name = "OTHER" + std::to_string((i + n) % 7);
          QVNSysTrace* o = QVNSysTraceCreate__(name.c_str());
          ASSERT_NE(o, nullptr);
          EXPECT_EQ(o->GetName(), name);
          o->Info("unheard");
          QVNSysTraceDestroy__(o);
        }
      }
    });
  for (auto& th : ts) th.join();
  std::string text = kt7test::ReadFile(dir.file("shared.log"));
  for (int t = 0; t < threads; ++t) {
    std::string line = "t" + std::to_string(t) + "\n";
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    EXPECT_EQ(count, static_cast<size_t>(lines)) << "thread " << t;
  }
  // A name first opened on this thread after the others: a channel of its
  // own, heard by a stream trace added before.
  ASSERT_EQ(QVNSysTraceManagerAddStreamTrace(dir.file("late.log").c_str(), "LATE_NAME", 0, 0), S_OK);
  std::thread late([] {
    QVNSysTrace* l = QVNSysTraceCreate__("LATE_NAME");
    l->Info("late");
    QVNSysTraceDestroy__(l);
  });
  late.join();
  EXPECT_EQ(kt7test::ReadFile(dir.file("late.log")), "late\n");
}

// Whether a trace is listened to follows every change of who listens, in
// either direction: sinks added and removed (also one removed twice or one
// never added), stream traces of its name and of other names, and the
// settings that send every line to a file.
TEST(QVNSysTrace, IsListenedFollowsEveryChangeOfListeners) {
  unsetenv("ZEPTraceDir");
  unsetenv("ZEPTraceStderr");
  kt7test::TempDir dir;
  QVNSysTrace* t = QVNSysTraceCreate__("ASKED");
  ASSERT_NE(t, nullptr);
  QVNSysTrace none(nullptr);
  struct Step {
    const char* what;
    std::function<void()> change;
    bool listened;
  };
  int first = 0, second = 0;
  auto noop = [](const QVNSysTraceRecord&, void*) {};
  const std::vector<Step> steps = {
      {"nobody yet", [] {}, false},
      {"asked again", [] {}, false},
      {"one sink", [&] { first = QVNSysTraceAddSink(noop, nullptr); }, true},
      {"two sinks", [&] { second = QVNSysTraceAddSink(noop, nullptr); }, true},
      {"first removed", [&] { QVNSysTraceRemoveSink(first); }, true},
      {"first removed again", [&] { QVNSysTraceRemoveSink(first); }, true},
      {"second removed", [&] { QVNSysTraceRemoveSink(second); }, false},
      {"unknown sink removed", [] { QVNSysTraceRemoveSink(9999); }, false},
      {"null sink not added", [] { EXPECT_EQ(QVNSysTraceAddSink(nullptr, nullptr), 0); }, false},
      {"stream of another name",
       [&] {
         ASSERT_EQ(QVNSysTraceManagerAddStreamTrace(dir.file("other.log").c_str(), "OTHER_NAME", 0, 0), S_OK);
       },
       false},
      {"sink while another name streams", [&] { first = QVNSysTraceAddSink(noop, nullptr); }, true},
      {"that sink removed", [&] { QVNSysTraceRemoveSink(first); }, false},
      {"stream of its name",
       [&] { ASSERT_EQ(QVNSysTraceManagerAddStreamTrace(dir.file("asked.log").c_str(), "ASKED", 0, 0), S_OK); },
       true},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_EQ(t->IsListened(), s.listened) << s.what;
    EXPECT_FALSE(none.IsListened()) << s.what;
  }
  QVNSysTraceDestroy__(t);
}

// The settings are read once, by whichever thread asks first: a process
// whose settings send lines to a file hears every trace from the first
// question on, and one that asks from many threads at once gets one answer.
TEST(QVNSysTrace, IsListenedUnderSettingFromManyThreads) {
  kt7test::TempDir dir;
  ASSERT_EQ(setenv("ZEPTraceDir", dir.path().c_str(), 1), 0);
  std::vector<std::thread> threads;
  std::atomic<int> heard{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&heard] {
      QVNSysTrace* t = QVNSysTraceCreate__("SETTING");
      if (t->IsListened()) heard.fetch_add(1);
      QVNSysTraceDestroy__(t);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(heard.load(), 8);
}

TEST(QVNSysTrace, IsListenedWithoutSettingFromManyThreads) {
  unsetenv("ZEPTraceDir");
  unsetenv("ZEPTraceStderr");
  std::vector<std::thread> threads;
  std::atomic<int> heard{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&heard] {
      QVNSysTrace* t = QVNSysTraceCreate__("NO_SETTING");
      for (int n = 0; n < 100; ++n)
        if (t->IsListened()) heard.fetch_add(1);
      QVNSysTraceDestroy__(t);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(heard.load(), 0);
  EXPECT_EQ(QVNSysTraceAudience.load(), 0);
  // A sink added afterwards is heard at once.
  int id = QVNSysTraceAddSink([](const QVNSysTraceRecord&, void*) {}, nullptr);
  QVNSysTrace* t = QVNSysTraceCreate__("NO_SETTING");
  EXPECT_TRUE(t->IsListened());
  QVNSysTraceRemoveSink(id);
  EXPECT_FALSE(t->IsListened());
  QVNSysTraceDestroy__(t);
}
