#pragma once
// The older usage recorder: one text record of key=value pairs per event,
// joined by the separator (":" or ZEPSysStatSeparator), written as a line of
// the trace "USAGE_STATS", which a stream trace copies into
// "stats_usage.log".
//
//   QVNSysIRManagerUsage u;
//   if (u.BeginEvent("WB", "App", "Brand") == S_OK) {
//     u.AddField("name", "value");
//     u.EndEvent();
//   }
//
// Nothing is recorded unless QVNSysIRManagerUsageForceActivation or
// QVNSysIRSendUsageUrl is in the environment at the first construction, or
// sSetIRManagerUsageSettingActivation(true) was called. With scheduling on
// (QVNSysIRManagerUsageForceScheduling or the scheduling switch) BeginEvent
// writes a begin record at once, and both records carry a process-wide event
// number ("bevt" and "eevt").
//
// One recorder is used by one thread at a time.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "ZEPMutex.h"
#include "ZEPUnicodeString.h"

class QVNSysPointerList;

class KT7_API QVNSysIRManagerUsage : public ZEPMutex {
 public:
  QVNSysIRManagerUsage();
  ~QVNSysIRManagerUsage() override;
  QVNSysIRManagerUsage(const QVNSysIRManagerUsage&) = delete;
  // Copies the state and the fields; keeps this recorder's lock and list.
  QVNSysIRManagerUsage& operator=(const QVNSysIRManagerUsage& other);

  // S_OK when the event is open, S_FALSE (1) when recording is off.
  HRESULT BeginEvent(ZEPUnicodeString workbench, ZEPUnicodeString appName, ZEPUnicodeString brand);
  // S_OK, or E_FAIL when no event is open.
  HRESULT AddField(ZEPUnicodeString name, ZEPUnicodeString value);
  // S_OK when a record was written; S_FALSE when no event was open; E_FAIL
  // for an event shorter than a second (nothing written) unless
  // ZEPDevelopmentStage is "TRUE" or scheduling is on.
  HRESULT EndEvent();
  // Frees the fields and empties the record: S_OK.
  HRESULT ResetUsage();

 protected:
  void Initialize();

 private:
  void ConcatString(const ZEPUnicodeString& key, const ZEPUnicodeString& value, bool addSeparator);
  bool getActivatedFlag() const { return m_activated; }
  void setActivatedFlag(bool on) { m_activated = on; }
  static bool getAlwaysActivatedFlag();
  static void setAlwaysActivatedFlag(bool on);
  static bool getAlwaysScheduledFlag();
  static void setAlwaysScheduledFlag(bool on);

  bool m_activated;
  ZEPUnicodeString m_them;
  ZEPUnicodeString m_workbench;
  ZEPUnicodeString m_appName;
  ZEPUnicodeString m_brand;
  ZEPUnicodeString m_user;
  ZEPUnicodeString m_host;
  ZEPUnicodeString m_upid;
  ZEPUnicodeString m_tenant;
  ZEPUnicodeString m_timeText;
  ZEPUnicodeString m_eventNumber;
  unsigned long long m_beginTime;
  ZEPUnicodeString m_record;
  QVNSysPointerList* m_fields;
};

KT7_API bool sGetIRManagerUsageSettingActivation();
KT7_API void sSetIRManagerUsageSettingActivation(bool on);
KT7_API bool sGetIRManagerUsageSettingScheduling();
KT7_API void sSetIRManagerUsageSettingScheduling(bool on);
