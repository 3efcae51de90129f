// Time in the Win32 shapes: FILETIME (100 ns since 1601-01-01 UTC),
// SYSTEMTIME (calendar fields), tick counts and the process and thread ids.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "KT7PlatformInternal.h"
#include "KT7WinBase.h"

namespace {

constexpr int64_t kTicksPerSecond = 10000000;          // 100 ns units
// This is 134,774 days of 86,400 seconds, counted in ticks.
constexpr int64_t kEpochDelta = 116444736000000000LL;  // 1601 -> 1970 in ticks
constexpr int64_t kSecondsPerDay = 86400;

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t Ticks(const FILETIME& ft) { return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime; }
FILETIME FromTicks(uint64_t t) { return FILETIME{(DWORD)(t & 0xFFFFFFFFu), (DWORD)(t >> 32)}; }

// Proleptic Gregorian calendar <-> days since 1970-01-01 (H. Hinnant's
// algorithms), so that no conversion depends on the time zone.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // Division rounds towards zero, so negative years are shifted first to get the floor; this keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146,097 days. For 1970-01-01, era 4 and doe 135,080 add up to 719,468,
  // so the result is 0.
  return era * 146097 + (int64_t)doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  // Leap days are taken out before dividing by 365. The last term matters only for doe 146,096,
  // the era's final day, which would otherwise give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table unchecked.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

void FillSystemTime(const struct tm& tm, long nanoseconds, LPSYSTEMTIME st) {
  st->wYear = (WORD)(tm.tm_year + 1900);
  st->wMonth = (WORD)(tm.tm_mon + 1);
  st->wDayOfWeek = (WORD)tm.tm_wday;
  st->wDay = (WORD)tm.tm_mday;
  st->wHour = (WORD)tm.tm_hour;
  st->wMinute = (WORD)tm.tm_min;
  // A leap second (60) is reported as 59, the highest value SystemTimeToFileTime accepts.
  st->wSecond = (WORD)(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  st->wMilliseconds = (WORD)(nanoseconds / 1000000);
}

}  // namespace

// Times outside the range are clamped: before 1601 to 0, too late to INT64_MAX, the largest value
// FileTimeToSystemTime accepts.
FILETIME KT7FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  // Whole seconds and the rest apart, so that negative nanoseconds work.
  int64_t carry = nanoseconds / 1000000000;
  seconds += carry;
  nanoseconds -= carry * 1000000000;
  const int64_t minSeconds = -kEpochDelta / kTicksPerSecond;
  // The second held back leaves room for adding the nanoseconds without overflow.
  const int64_t maxSeconds = (INT64_MAX - kEpochDelta) / kTicksPerSecond - 1;
  if (seconds < minSeconds) return FromTicks(0);
  if (seconds > maxSeconds) return FromTicks((uint64_t)INT64_MAX);
  int64_t t = seconds * kTicksPerSecond + kEpochDelta + nanoseconds / 100;
  return FromTicks(t < 0 ? 0 : (uint64_t)t);
}

// Nanoseconds come out as 0 to 999,999,900 even before 1970: one tick before the epoch gives -1
// second and 999,999,900 ns. Either output pointer may be null.
void KT7FileTimeToUnix(const FILETIME& ft, int64_t* seconds, int64_t* nanoseconds) {
  // Ticks are unsigned; keep the arithmetic in range for the full 64 bits.
  uint64_t t = Ticks(ft);
  int64_t s, rem;
  if (t >= (uint64_t)kEpochDelta) {
    uint64_t d = t - (uint64_t)kEpochDelta;
    s = (int64_t)(d / kTicksPerSecond);
    rem = (int64_t)(d % kTicksPerSecond);
  } else {
    uint64_t d = (uint64_t)kEpochDelta - t;  // before 1970: floor division
    s = -(int64_t)(d / kTicksPerSecond);
    rem = (int64_t)(d % kTicksPerSecond);
    if (rem) {
      s -= 1;
      rem = kTicksPerSecond - rem;
    }
  }
  if (seconds) *seconds = s;
  if (nanoseconds) *nanoseconds = rem * 100;
}

extern "C" void GetSystemTimeAsFileTime(LPFILETIME ft) {
  if (!ft) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *ft = KT7FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

extern "C" void GetSystemTime(LPSYSTEMTIME st) {
  if (!st) return;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, st);
}

extern "C" void GetLocalTime(LPSYSTEMTIME st) {
  if (!st) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  {
    // localtime_r reads TZ from the environment.
    std::lock_guard<std::mutex> lock(kt7internal::EnvironmentMutex());
    localtime_r(&ts.tv_sec, &tm);
  }
  // The milliseconds come from the same clock reading, since tm holds whole seconds only.
  FillSystemTime(tm, ts.tv_nsec, st);
}

extern "C" BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st || Ticks(*ft) > (uint64_t)INT64_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t t = Ticks(*ft);
  uint64_t totalSeconds = t / kTicksPerSecond;
  int64_t days = (int64_t)(totalSeconds / kSecondsPerDay);
  unsigned secOfDay = (unsigned)(totalSeconds % kSecondsPerDay);
  int64_t daysSince1970 = days + DaysFromCivil(1601, 1, 1);
  int64_t y;
  unsigned m, d;
  CivilFromDays(daysSince1970, &y, &m, &d);
  st->wYear = (WORD)y;
  st->wMonth = (WORD)m;
  st->wDay = (WORD)d;
  // The remainder can be negative before 1970; 11 is 4 plus a full week and keeps the sum
  // positive. For 1601-01-01, day -134,774 leaves -3, and 8 % 7 gives 1, a Monday.
  st->wDayOfWeek = (WORD)(((daysSince1970 % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  st->wHour = (WORD)(secOfDay / 3600);
  st->wMinute = (WORD)(secOfDay / 60 % 60);
  st->wSecond = (WORD)(secOfDay % 60);
  st->wMilliseconds = (WORD)(t % kTicksPerSecond / 10000);
  return TRUE;
}

// The day of the week is neither checked nor used. The month is tested before DaysInMonth is
// called, and the year limit keeps the ticks below INT64_MAX.
extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - DaysFromCivil(1601, 1, 1);
  uint64_t seconds = (uint64_t)days * kSecondsPerDay + st->wHour * 3600u + st->wMinute * 60u + st->wSecond;
  *ft = FromTicks(seconds * kTicksPerSecond + st->wMilliseconds * 10000ull);
  return TRUE;
}

// The monotonic clock does not jump when the system time is set.
extern "C" ULONGLONG GetTickCount64(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (ULONGLONG)ts.tv_sec * 1000u + (ULONGLONG)ts.tv_nsec / 1000000u;
}

// Wraps to 0 after 2^32 ms, about 49.7 days; unsigned subtraction of two readings still gives the
// elapsed time across one wrap.
extern "C" DWORD GetTickCount(void) { return (DWORD)GetTickCount64(); }

extern "C" void Sleep(DWORD ms) {
  if (ms == INFINITE) {
    // pause returns after a signal handler has run, hence the loop.
    for (;;) pause();
  }
  struct timespec req {
    (time_t)(ms / 1000), (long)(ms % 1000) * 1000000L
  };
  // An interrupted nanosleep writes the time left into req, so the next round sleeps only the
  // remainder.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

extern "C" DWORD GetCurrentProcessId(void) { return (DWORD)getpid(); }

// This is the kernel's thread id, which for the main thread equals the process id.
extern "C" DWORD GetCurrentThreadId(void) { return (DWORD)gettid(); }
