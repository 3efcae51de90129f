// Producer and consumer: posting order, one job at a time on one thread,
// Stop runs what was posted and never hangs.
#include "QVNSysConsumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// Shared record that the jobs fill in on the consumer's thread. The vectors are guarded by m while
// jobs run. The tests read them without the lock, which holds only because Stop or the consumer's
// destructor has finished by then.
struct Log {
  std::mutex m;
  std::vector<int> values;
  std::vector<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
};

void Record(int value, void* data, void* extra) {
  Log* log = static_cast<Log*>(data);
  // fetch_add returns the count before the addition, so a job entering alone sees 0. If a second
  // one entered before the first reached fetch_sub, it would see 1 and set overlap, which is never
  // reset.
  if (log->inside.fetch_add(1) != 0) log->overlap = true;
  {
    std::lock_guard<std::mutex> g(log->m);
    log->values.push_back(value);
    log->threads.push_back(std::this_thread::get_id());
  }
  if (extra) ++*static_cast<std::atomic<int>*>(extra);
  log->inside.fetch_sub(1);
}
}  // namespace

TEST(QVNSysConsumer, RunsJobsInPostingOrderOnItsOwnThread) {
  QVNSysConsumer c;
  ASSERT_EQ(c.Start(-1, nullptr, nullptr), S_OK);
  // S_FALSE is a success code too, so the test compares the exact value to tell a repeated start
  // from a real one.
  EXPECT_EQ(c.Start(-1, nullptr, nullptr), S_FALSE);
  // Declared after c, log and extra are destroyed before it, so Stop has to finish the jobs while
  // both still exist.
  Log log;
  std::atomic<int> extra{0};
  for (int i = 0; i < 500; ++i) ASSERT_EQ(QVNSysProducer(&c, i, Record, &log, &extra), S_OK);
  ASSERT_EQ(c.Stop(), S_OK);  // runs everything posted before it
  ASSERT_EQ(log.values.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(log.values[i], i);
  EXPECT_EQ(extra, 500) << "the extra pointer reaches the job";
  EXPECT_FALSE(log.overlap);
  for (auto& id : log.threads) EXPECT_EQ(id, log.threads[0]);
  EXPECT_NE(log.threads[0], std::this_thread::get_id());
  EXPECT_EQ(c.GetPendingCount(), 0);
}

TEST(QVNSysConsumer, ManyProducersEachKeepTheirOrder) {
  QVNSysConsumer c;
  ASSERT_EQ(c.Start(-1, nullptr, nullptr), S_OK);
  Log log;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      // The value carries both producer and position: 2345 is item 345 of producer 2, and v / 1000
      // below gives the producer back.
      for (int i = 0; i < 1000; ++i) QVNSysProducer(&c, p * 1000 + i, Record, &log, nullptr);
    });
  // Joining first puts every post ahead of Stop. A post arriving after it would be refused and the
  // count would fall short of 4000.
  for (auto& t : producers) t.join();
  ASSERT_EQ(c.Stop(), S_OK);
  ASSERT_EQ(log.values.size(), 4000u);
  // Starts below 0 because producer 0's first value is 0 and must still count as greater.
  int last[4] = {-1, -1, -1, -1};
  for (int v : log.values) {
    EXPECT_GT(v, last[v / 1000]);
    last[v / 1000] = v;
  }
  EXPECT_FALSE(log.overlap);
}

TEST(QVNSysConsumer, PostingWithoutARunningConsumerIsRefused) {
  QVNSysConsumer c;
  Log log;
  EXPECT_EQ(QVNSysProducer(&c, 1, Record, &log, nullptr), E_FAIL) << "not started";
  EXPECT_EQ(QVNSysProducer(nullptr, 1, Record, &log, nullptr), E_POINTER);
  EXPECT_EQ(QVNSysProducer(&c, 1, nullptr, &log, nullptr), E_POINTER);
  EXPECT_EQ(c.Stop(), S_OK) << "stopping a consumer never started";
  ASSERT_EQ(c.Start(-1, nullptr, nullptr), S_OK);
  ASSERT_EQ(c.Stop(), S_OK);
  EXPECT_FALSE(c.IsRunning());
  EXPECT_EQ(QVNSysProducer(&c, 1, Record, &log, nullptr), E_FAIL) << "stopped";
  // Checked after a full start and stop, so a refused post that had been kept for later would show
  // up here.
  EXPECT_TRUE(log.values.empty());
  // A stopped consumer starts again.
  ASSERT_EQ(c.Start(-1, nullptr, nullptr), S_OK);
  ASSERT_EQ(QVNSysProducer(&c, 5, Record, &log, nullptr), S_OK);
  ASSERT_EQ(c.Stop(), S_OK);
  ASSERT_EQ(log.values.size(), 1u);
}

namespace {
struct StopFromJob {
  QVNSysConsumer* consumer;
  HRESULT result = S_OK;
};
// Runs on the consumer's own thread, where a Stop that waited for that thread to finish would wait
// for itself.
void CallStop(int, void* data, void*) {
  StopFromJob* s = static_cast<StopFromJob*>(data);
  s->result = s->consumer->Stop();
}
void MarkStarted(void* p) { *static_cast<std::thread::id*>(p) = std::this_thread::get_id(); }
void NoteThread(int, void* data, void*) { *static_cast<std::thread::id*>(data) = std::this_thread::get_id(); }
}  // namespace

TEST(QVNSysConsumer, StopFromAJobIsRefusedWithoutHanging) {
  QVNSysConsumer c;
  ASSERT_EQ(c.Start(-1, nullptr, nullptr), S_OK);
  StopFromJob s{&c};
  ASSERT_EQ(QVNSysProducer(&c, 0, CallStop, &s, nullptr), S_OK);
  // The refused call must leave the consumer running, so that this Stop from outside still
  // succeeds. It also makes s.result ready to read.
  ASSERT_EQ(c.Stop(), S_OK);
  EXPECT_EQ(s.result, HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK));
}

TEST(QVNSysConsumer, StartRoutineRunsFirstOnTheConsumerThread) {
  QVNSysConsumer c;
  std::thread::id startThread, jobThread;
  ASSERT_EQ(c.Start(-1, MarkStarted, &startThread), S_OK);
  ASSERT_EQ(QVNSysProducer(&c, 0, NoteThread, &jobThread, nullptr), S_OK);
  ASSERT_EQ(c.Stop(), S_OK);
  EXPECT_EQ(startThread, jobThread);
  // Two default ids compare equal, so the check above would also pass if neither routine had run.
  // This one rules that out.
  EXPECT_NE(startThread, std::thread::id());
}

TEST(QVNSysConsumer, DestructorStopsARunningConsumer) {
  // Lives outside the block because the jobs still write to it while c is being destroyed.
  Log log;
  {
    QVNSysConsumer c;
    ASSERT_EQ(c.Start(-1, nullptr, nullptr), S_OK);
    for (int i = 0; i < 10; ++i) QVNSysProducer(&c, i, Record, &log, nullptr);
  }
  EXPECT_EQ(log.values.size(), 10u);
}
