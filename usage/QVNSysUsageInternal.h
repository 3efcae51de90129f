#pragma once
// Implementation types of the usage recorders.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "QVNSysConsumer.h"
#include "QVNSysJSON.h"
#include "QVNSysTimer.h"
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

class QVNSysUsageTimer : public QVNSysTimer {
 public:
  ~QVNSysUsageTimer() override = default;
};

class QVNSysUsageJSONObject : public QVNSysJSONObject {
 public:
  ~QVNSysUsageJSONObject() override = default;
};

// The event behind a handle.
struct QVNSysUsageEventStruct {
  int state = 1;  // 1 open, 0 closed
  QVNSysUsageTimer* timer = nullptr;
  std::atomic<ZEPUnicodeString*> line{nullptr};        // text form
  std::atomic<QVNSysUsageJSONObject*> record{nullptr};  // JSON form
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
}  // namespace KT7Usage
