#pragma once
// ZEPBwkTime: the wall clock in milliseconds since 1970-01-01 UTC, with the
// last reading kept so that it can be broken into calendar fields (local
// time).
#include "ZEPBwkExport.h"

class ZEPBWK_API ZEPBwkTime {
 public:
  ZEPBwkTime();  // keeps the current time
  // Reads the clock, keeps the reading and returns it.
  unsigned long long GetTime();
  // Reads the clock and keeps the reading.
  void SetCurrentTime();
  // The kept reading.
  unsigned long long GetStoredTime() const { return m_ms; }
  // Calendar fields of the kept reading in local time (month 1-12).
  void GetLocalFields(int& year, int& month, int& day, int& hour, int& minute, int& second,
                      int* millisecond = nullptr) const;
  // The clock without keeping anything.
  static unsigned long long Now();

 private:
  unsigned long long m_ms;
};
