#pragma once
// Clocks of the threading library. Every time is in microseconds.
#include "KT7WinTypes.h"
#include "ZEPSysMultiThreadingExport.h"

// A lap timer: each GetTime measures from the previous GetTime (or from
// construction) to now, and starts the next lap.
//
// Timers are members of objects made by the thousand (a driver holds two),
// most never read; the process processor clock is a system call that sums
// the time of every thread, so it is first read by the first GetTime, not by
// the constructor. Processor time is therefore measured from the first
// GetTime on: start a timer (GetTime with both outputs null) before the
// work whose processor time it is to tell; the first lap of a timer never
// started reports 0 processor time. Wall time counts from construction.
class ZEPMT_API QVNSysTimer {
 public:
  QVNSysTimer();
  virtual ~QVNSysTimer();

  // `elapsed`: wall-clock microseconds of the lap (a monotonic clock, not
  // moved by changes of the system time); `cpu`: microseconds of processor
  // time the process used during the lap. Either output may be null (both
  // null: the timer is just restarted). Returns 0, or -1 when a clock cannot
  // be read (the outputs are then 0 and the lap is not restarted).
  int GetTime(LONGLONG* elapsed = nullptr, LONGLONG* cpu = nullptr);

 private:
  LONGLONG wallStart_;
  LONGLONG cpuStart_;  // kCpuUnread until the first GetTime
};

// The time of day: seconds and microseconds since 1970-01-01 UTC. Returns 0,
// or -1 when the clock cannot be read (outputs 0). Either output may be null.
ZEPMT_API int QVNSysTimerGetTimeOfDay(LONGLONG* seconds, LONGLONG* microseconds);

// A stopwatch on a monotonic clock: started at construction or by Start;
// GetElapse gives the microseconds since then (without restarting).
class ZEPMT_API ZEPSysElapseTime {
 public:
  ZEPSysElapseTime();
  void Start();
  LONGLONG GetElapse() const;

 private:
  LONGLONG start_;
};
