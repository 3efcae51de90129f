// The older usage recorder.
#include "QVNSysIRManagerUsage.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "KT7WinBase.h"
#include "QVNSysPointerList.h"
#include "QVNSysTrace.h"
#include "QVNSysUsageInternal.h"
#include "QVNSysUsageTools.h"
#include "ZEPBwkTime.h"

namespace {

// Collects one event at a time into a key=value text and writes it to a trace shared by the whole
// process. The first construction reads the environment into these atomics; BeginEvent and
// EndEvent consult them together with the run-time switches. BeginEvent starts the text, AddField
// only queues pairs, and EndEvent appends them with the elapsed time, writes the line and resets
// the recorder. With scheduling on, the begin part goes out as a line of its own and EndEvent
// starts a fresh one.
std::atomic<bool> g_alwaysActivated{false};
std::atomic<bool> g_alwaysScheduled{false};
std::atomic<bool> g_activation{false};
std::atomic<bool> g_scheduling{false};
std::atomic<bool> g_development{false};
std::atomic<unsigned> g_eventCounter{0};
std::atomic<QVNSysTrace*> g_trace{nullptr};
std::once_flag g_firstConstruction;

// Set once, at the first construction, before any recorder can read it.
ZEPUnicodeString& Separator() {
  static ZEPUnicodeString separator(":");
  return separator;
}

struct Field {
  ZEPUnicodeString name;
  ZEPUnicodeString value;
};

// Either flag is enough, so switching the setting off does not stop recording that the environment
// forced on.
bool RecordingOn() { return g_alwaysActivated.load() || g_activation.load(); }
bool SchedulingOn() { return g_alwaysScheduled.load() || g_scheduling.load(); }

void WriteRecord(const ZEPUnicodeString& record) {
  // Without a trace the record is dropped silently.
  if (QVNSysTrace* trace = g_trace.load()) trace->Write(QVN_TRACE_INFO, nullptr, 0, record.GetUTF8().c_str());
}

}  // namespace

bool sGetIRManagerUsageSettingActivation() { return g_activation.load(); }
void sSetIRManagerUsageSettingActivation(bool on) { g_activation.store(on); }
bool sGetIRManagerUsageSettingScheduling() { return g_scheduling.load(); }
void sSetIRManagerUsageSettingScheduling(bool on) { g_scheduling.store(on); }

bool QVNSysIRManagerUsage::getAlwaysActivatedFlag() { return g_alwaysActivated.load(); }
void QVNSysIRManagerUsage::setAlwaysActivatedFlag(bool on) { g_alwaysActivated.store(on); }
bool QVNSysIRManagerUsage::getAlwaysScheduledFlag() { return g_alwaysScheduled.load(); }
void QVNSysIRManagerUsage::setAlwaysScheduledFlag(bool on) { g_alwaysScheduled.store(on); }

QVNSysIRManagerUsage::QVNSysIRManagerUsage()
    : ZEPMutex(0, 1, 0), m_activated(false), m_beginTime(0), m_fields(nullptr) {
  Initialize();
}

QVNSysIRManagerUsage::~QVNSysIRManagerUsage() {
  // The list never frees its entries, so the fields must go before it does. An event still open is
  // discarded without a record.
  ResetUsage();
  delete m_fields;
}

void QVNSysIRManagerUsage::Initialize() {
  // Threads constructing at the same time wait here until the flags and the separator are set.
  // Later changes to the environment have no effect.
  std::call_once(g_firstConstruction, [] {
    bool always = KT7Usage::EnvironmentSet("QVNSysIRManagerUsageForceActivation") ||
                  KT7Usage::EnvironmentSet("QVNSysIRSendUsageUrl");
    setAlwaysScheduledFlag(KT7Usage::EnvironmentSet("QVNSysIRManagerUsageForceScheduling"));
    // If the trace output cannot be set up, forced activation is dropped and the separator stays
    // ":". The run-time switch can still turn recording on.
    if (FAILED(QVNSysTraceCreateManager())) {
      always = false;
    } else if (FAILED(QVNSysTraceManagerAddStreamTrace("stats_usage.log", "USAGE_STATS", 0, 0))) {
      always = false;
    } else {
      std::string separator;
      if (KT7GetEnvironment("ZEPSysStatSeparator", &separator)) Separator() = ZEPUnicodeString(separator);
    }
    setAlwaysActivatedFlag(always);
    g_development.store(KT7Usage::DevelopmentStage());
  });
  // Done for each recorder, outside the once block. If the allocation fails, AddField returns
  // E_FAIL, but events can still begin and end.
  m_fields = new (std::nothrow) QVNSysPointerList;
  m_activated = false;
}

QVNSysIRManagerUsage& QVNSysIRManagerUsage::operator=(const QVNSysIRManagerUsage& other) {
  // Without this, self-assignment would free the very fields it is about to copy.
  if (this == &other) return *this;
  m_activated = other.m_activated;
  m_them = other.m_them;
  m_workbench = other.m_workbench;
  m_appName = other.m_appName;
  m_brand = other.m_brand;
  m_user = other.m_user;
  m_host = other.m_host;
  m_upid = other.m_upid;
  m_tenant = other.m_tenant;
  m_timeText = other.m_timeText;
  m_eventNumber = other.m_eventNumber;
  m_beginTime = other.m_beginTime;
  m_record = other.m_record;
  if (m_fields) {
    // Only the fields are freed here, not the list's nodes, so GetNext can still walk on;
    // removeall then unlinks the dangling entries.
    for (void* p = m_fields->GetFirst(); p; p = m_fields->GetNext()) delete static_cast<Field*>(p);
    m_fields->removeall();
    if (other.m_fields) {
      for (void* p = other.m_fields->GetFirst(); p; p = other.m_fields->GetNext()) {
        // Each recorder deletes its own fields, so they are copied rather than shared. A field
        // that cannot be copied or added is left out, and the assignment still completes.
        Field* copy = new (std::nothrow) Field(*static_cast<Field*>(p));
        if (copy && FAILED(m_fields->Add(copy))) delete copy;
      }
    }
  }
  return *this;
}

void QVNSysIRManagerUsage::ConcatString(const ZEPUnicodeString& key, const ZEPUnicodeString& value, bool addSeparator) {
  m_record += key;
  m_record += "=";
  m_record += value;
  if (addSeparator) m_record += Separator();
}

HRESULT QVNSysIRManagerUsage::BeginEvent(ZEPUnicodeString workbench, ZEPUnicodeString appName, ZEPUnicodeString brand) {
  if (!RecordingOn()) return S_FALSE;
  if (!g_trace.load()) {
    QVNSysTrace* trace = QVNSysTraceCreate__("USAGE_STATS");
    QVNSysTrace* expected = nullptr;
    // Several threads may create a trace at once; the first to store it wins and the others
    // destroy theirs. If creation fails, the event still opens, and a later BeginEvent tries
    // again.
    if (trace && !g_trace.compare_exchange_strong(expected, trace)) QVNSysTraceDestroy__(trace);
  }
  setActivatedFlag(true);
  m_them = "WORKBENCH";
  m_workbench = workbench;
  m_appName = appName;
  m_brand = brand;
  m_beginTime = ZEPBwkTime::Now();
  // Now counts milliseconds, so the record holds whole seconds.
  m_timeText.BuildFromNum("%llu", m_beginTime / 1000);
  m_user = KT7Usage::LoginNameOrHash(g_development.load());
  m_host = QVNSysGetHostName(-1);
  m_upid = QVNSysGetUpId();
  m_tenant = QVNSysGetTenant();
  const bool scheduled = SchedulingOn();
  if (scheduled) {
    // fetch_add returns the old value, so the first scheduled event is number 1. Events begun
    // without scheduling use up no number.
    m_eventNumber.BuildFromNum("%u", g_eventCounter.fetch_add(1) + 1);
    ConcatString("bevt", m_eventNumber, true);
  }
  ConcatString("them", m_them, true);
  ConcatString("time", m_timeText, true);
  ConcatString("Workbench", m_workbench, true);
  if (!m_appName.IsEmpty()) ConcatString("Appname", m_appName, true);
  if (!m_brand.IsEmpty()) ConcatString("Brand", m_brand, true);
  ConcatString("user", m_user, true);
  ConcatString("host", m_host, true);
  ConcatString("upid", m_upid, true);
  ConcatString("tenant", m_tenant, false);
  // The tenant pair was added without a separator because it ends the begin line. Unscheduled, the
  // text stays open, so the separator is added for the pairs EndEvent appends: tenant=T becomes
  // tenant=T: with the default.
  if (scheduled)
    WriteRecord(m_record);
  else
    m_record += Separator();
  return S_OK;
}

HRESULT QVNSysIRManagerUsage::AddField(ZEPUnicodeString name, ZEPUnicodeString value) {
  if (!m_fields || !getActivatedFlag()) return E_FAIL;
  Field* field = new (std::nothrow) Field{std::move(name), std::move(value)};
  if (!field) return E_FAIL;
  // A field the list did not take has no other owner, so it is freed here.
  if (FAILED(m_fields->Add(field))) {
    delete field;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT QVNSysIRManagerUsage::EndEvent() {
  if (!getActivatedFlag()) {
    ResetUsage();
    return S_FALSE;
  }
  unsigned long long now = ZEPBwkTime::Now();
  // From here m_beginTime holds the elapsed seconds, not a start time: 8200 to 10500 gives 2, and
  // 999 ms gives 0. A clock that went backwards also gives 0 instead of wrapping around.
  m_beginTime = now > m_beginTime ? (now - m_beginTime) / 1000 : 0;
  const bool scheduled = SchedulingOn();
  // A scheduled event is written even at 0 seconds, since its begin line is already out and needs
  // its match.
  if (m_beginTime == 0 && !g_development.load() && !scheduled) {
    ResetUsage();
    return E_FAIL;
  }
  if (scheduled) {
    // The begin line was already written; only the event number links the two.
    m_record.Empty();
    ConcatString("eevt", m_eventNumber, true);
  }
  if (m_fields) {
    // Takes the first entry until none is left, unlinking it before it is freed, so the list never
    // holds a dead pointer and ResetUsage finds nothing to free twice.
    while (Field* field = static_cast<Field*>(m_fields->GetFirst())) {
      m_fields->Remove(field);
      ConcatString(field->name, field->value, true);
      delete field;
    }
  }
  ZEPUnicodeString length;
  length.BuildFromNum("%llu", m_beginTime);
  ConcatString("elps", length, false);
  WriteRecord(m_record);
  ResetUsage();
  return S_OK;
}

HRESULT QVNSysIRManagerUsage::ResetUsage() {
  if (m_fields) {
    for (void* p = m_fields->GetFirst(); p; p = m_fields->GetNext()) delete static_cast<Field*>(p);
    m_fields->removeall();
  }
  m_record.Empty();
  // The event is over: a later AddField or EndEvent finds none open.
  m_activated = false;
  return S_OK;
}
