// Clocks: lap timer, time of day, stopwatch.
#include "QVNSysTimer.h"

#include <sys/time.h>
#include <time.h>

namespace {
// No processor time has been read yet (a clock never gives a negative time).
const LONGLONG kCpuUnread = -1;

// Leaves *us untouched on failure, so callers set it to 0 beforehand. Fractions of a microsecond
// are dropped: 2 s and 3500900 ns give 2003500.
bool ReadClock(clockid_t id, LONGLONG* us) {
  timespec ts;
  if (clock_gettime(id, &ts) != 0) return false;
  *us = (LONGLONG)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
  return true;
}
LONGLONG Monotonic() {
  LONGLONG us = 0;
  ReadClock(CLOCK_MONOTONIC, &us);
  return us;
}
}  // namespace

QVNSysTimer::QVNSysTimer() : wallStart_(0), cpuStart_(kCpuUnread) { ReadClock(CLOCK_MONOTONIC, &wallStart_); }

QVNSysTimer::~QVNSysTimer() {}

int QVNSysTimer::GetTime(LONGLONG* elapsed, LONGLONG* cpu) {
  LONGLONG wall = 0, proc = 0;
  if (elapsed) *elapsed = 0;
  if (cpu) *cpu = 0;
  // Both clocks are read before either start value changes, so a failure leaves the current lap
  // running.
  if (!ReadClock(CLOCK_MONOTONIC, &wall) || !ReadClock(CLOCK_PROCESS_CPUTIME_ID, &proc)) return -1;
  if (elapsed) *elapsed = wall - wallStart_;
  if (cpu) *cpu = cpuStart_ == kCpuUnread ? 0 : proc - cpuStart_;
  // The readings that closed this lap open the next one, so no time falls between laps.
  wallStart_ = wall;
  cpuStart_ = proc;
  return 0;
}

int QVNSysTimerGetTimeOfDay(LONGLONG* seconds, LONGLONG* microseconds) {
  if (seconds) *seconds = 0;
  if (microseconds) *microseconds = 0;
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  if (seconds) *seconds = (LONGLONG)ts.tv_sec;
  // tv_nsec stays below 1000000000, so this gives 0 to 999999.
  if (microseconds) *microseconds = ts.tv_nsec / 1000;
  return 0;
}

ZEPSysElapseTime::ZEPSysElapseTime() : start_(Monotonic()) {}
void ZEPSysElapseTime::Start() { start_ = Monotonic(); }
// start_ is left alone, so repeated calls measure from the same point.
LONGLONG ZEPSysElapseTime::GetElapse() const { return Monotonic() - start_; }
