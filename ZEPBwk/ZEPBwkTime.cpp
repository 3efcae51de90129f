/*
 * Keeps one clock reading in milliseconds and splits it into local calendar fields. GetLocalFields
 * works on the kept reading, so call GetTime or SetCurrentTime first for fresh fields.
 */
#include "ZEPBwkTime.h"

#include <ctime>

unsigned long long ZEPBwkTime::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000ull + static_cast<unsigned long long>(ts.tv_nsec / 1000000);
}

ZEPBwkTime::ZEPBwkTime() : m_ms(Now()) {}

unsigned long long ZEPBwkTime::GetTime() {
  m_ms = Now();
  return m_ms;
}

void ZEPBwkTime::SetCurrentTime() { m_ms = Now(); }

void ZEPBwkTime::GetLocalFields(int& year, int& month, int& day, int& hour, int& minute, int& second,
                                int* millisecond) const {
  time_t t = static_cast<time_t>(m_ms / 1000ull);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  // struct tm counts years from 1900 and months from 0.
  year = tmv.tm_year + 1900;
  month = tmv.tm_mon + 1;
  day = tmv.tm_mday;
  hour = tmv.tm_hour;
  minute = tmv.tm_min;
  second = tmv.tm_sec;
  if (millisecond) *millisecond = static_cast<int>(m_ms % 1000ull);
}
