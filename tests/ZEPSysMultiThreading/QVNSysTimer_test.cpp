// Clocks: microsecond stopwatch, lap timer, time of day.
#include "QVNSysTimer.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "KT7Wait.h"

using namespace std::chrono_literals;

// The spans measured are long beside a loaded machine's pauses, so that the
// short span right after a restart stays the shorter one.
TEST(ZEPSysElapseTime, CountsMicrosecondsFromStart) {
  ZEPSysElapseTime sw;
  kt7test::LetTimePass(200ms);
  LONGLONG a = sw.GetElapse();
  EXPECT_GE(a, 200000);
  EXPECT_LT(a, 20000000) << "microseconds, not nanoseconds";
  LONGLONG b = sw.GetElapse();
  EXPECT_GE(b, a) << "GetElapse does not restart";
  sw.Start();
  EXPECT_LT(sw.GetElapse(), a);
}

TEST(QVNSysTimer, EachGetTimeMeasuresOneLap) {
  QVNSysTimer t;
  ASSERT_EQ(t.GetTime(), 0);  // start
  kt7test::LetTimePass(200ms);
  LONGLONG lap = 0, cpu = -1;
  ASSERT_EQ(t.GetTime(&lap, &cpu), 0);
  EXPECT_GE(lap, 200000);
  EXPECT_GE(cpu, 0);
  EXPECT_LT(cpu, lap) << "sleeping costs hardly any processor time";
  LONGLONG next = 0;
  ASSERT_EQ(t.GetTime(&next, nullptr), 0);
  EXPECT_LT(next, lap) << "the previous GetTime started a new lap";

  // Processor time follows work: spin until the process used 20 ms of it
  // (bounded by a generous wall-clock limit on a loaded machine).
  ASSERT_EQ(t.GetTime(), 0);
  std::clock_t c0 = std::clock();
  auto limit = std::chrono::steady_clock::now() + 10s;
  volatile unsigned long x = 0;
  while (std::clock() - c0 < CLOCKS_PER_SEC / 50 && std::chrono::steady_clock::now() < limit) x = x + 1;
  ASSERT_EQ(t.GetTime(&lap, &cpu), 0);
  EXPECT_GE(cpu, 19000);
}

// The processor clock is first read by the first GetTime: a timer read
// without being started counts its wall time from construction and reports
// no processor time for that first lap; the laps after it measure both.
TEST(QVNSysTimer, FirstLapOfATimerNeverStarted) {
  QVNSysTimer t;
  std::clock_t c0 = std::clock();
  auto limit = std::chrono::steady_clock::now() + 10s;
  volatile unsigned long x = 0;
  while (std::clock() - c0 < CLOCKS_PER_SEC / 50 && std::chrono::steady_clock::now() < limit) x = x + 1;
  LONGLONG lap = 0, cpu = -1;
  ASSERT_EQ(t.GetTime(&lap, &cpu), 0);
  EXPECT_GE(lap, 19000) << "wall time counts from construction";
  EXPECT_EQ(cpu, 0);
  c0 = std::clock();
  limit = std::chrono::steady_clock::now() + 10s;
  while (std::clock() - c0 < CLOCKS_PER_SEC / 50 && std::chrono::steady_clock::now() < limit) x = x + 1;
  ASSERT_EQ(t.GetTime(&lap, &cpu), 0);
  EXPECT_GE(cpu, 19000) << "the first GetTime started the processor lap";
}

TEST(QVNSysTimer, TimeOfDay) {
  LONGLONG s = 0, us = -1;
  ASSERT_EQ(QVNSysTimerGetTimeOfDay(&s, &us), 0);
  LONGLONG now = (LONGLONG)time(nullptr);
  EXPECT_LE(std::llabs(s - now), 2);
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
  EXPECT_EQ(QVNSysTimerGetTimeOfDay(nullptr, nullptr), 0);
}
