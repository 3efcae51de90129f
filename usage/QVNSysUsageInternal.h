#pragma once
// Implementation types of the usage recorders.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KT7UsageRecordInternal.h"
#include "QVNSysConsumer.h"
#include "QVNSysTraceRotate.h"
#include "ZEPUnicodeString.h"

class QVNSysUsageConsumer : public QVNSysConsumer {
 public:
  ~QVNSysUsageConsumer() override = default;
};

class QVNSysUsageTraceRotate : public QVNSysTraceRotate {
 public:
  using QVNSysTraceRotate::QVNSysTraceRotate;
  ~QVNSysUsageTraceRotate() override = default;
};

// The event behind a handle.
struct QVNSysUsageEventStruct {
  int state = 1;                                       // 1 open, 0 closed
  bool timed = false;                                  // whether the event measures its duration
  long long startNs = 0;                               // monotonic clock at the start
  std::atomic<ZEPUnicodeString*> line{nullptr};        // text form
  std::atomic<KT7Usage::JsonRecord*> record{nullptr};  // JSON form
  // The reserved keys of a JSON-form event; one list shared by all events
  // and never changed, so that an event costs no copy of it.
  const std::vector<ZEPUnicodeString>* reserved = nullptr;
};

struct QVNSysUsageBaseState {
  QVNSysUsageConsumer* consumer = nullptr;
  QVNSysUsageTraceRotate* rotate = nullptr;
  std::atomic<bool> opened{false};
  std::once_flag openOnce;
  // Records queued and not yet written; callers wait above the bound.
  std::atomic<int> queued{0};
  std::atomic<int> waiters{0};
  std::mutex waitLock;
  std::condition_variable drained;
  // Records wait here for the writer job; one job is posted when the list
  // stops being empty and writes everything it finds, so that a caller
  // does not wake the writer thread for each record.
  std::mutex pendingLock;
  std::vector<std::pair<int, void*>> pending;
  bool scheduled = false;
  // The fixed pairs of a JSON-form record, made once at set-up: those
  // before the time stamp and those after the tenant.
  std::string beginPrefix;
  std::string beginSuffix;
};

namespace KT7Usage {
bool RecordingOn();
bool EnvironmentSet(const char* name);
void ReadEnvironmentSwitch();
std::string ComputerName();
ZEPUnicodeString ComputerNameHash();
bool DevelopmentStage();
ZEPUnicodeString LoginNameOrHash(bool plain);
// Creates (mode 0700) or checks a private folder of the user: not a link, a
// directory, owned by the user. False when it cannot be used.
bool MakePrivateFolder(const std::string& path);
// Ends with a line end a usage file whose last line was cut short (see the
// definition); does nothing to a missing, empty or whole file.
void EndCutLine(const std::string& path);
}  // namespace KT7Usage
