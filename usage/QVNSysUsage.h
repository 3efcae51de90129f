#pragma once
// Usage events of the rich-client applications: schema "surichclientapps",
// version "1.4", service "Korbeth", one JSON line per event.
//
//   void* h = nullptr;
//   usage.BeginEvent(&h);
//   usage.PushEvent(h, "category", "type", "action", "label");
//   usage.EndEvent(&h);
//
// An empty name writes into the engine's default file
// "<host hash>_<tenant>_<user>.json"; a name into
// "<host hash>_<tenant>_<user>_<name>".
#include "KT7Export.h"
#include "ZEPUnicodeString.h"

class QVNSysUsageBase;

class KT7_API QVNSysUsage {
 public:
  QVNSysUsage();
  explicit QVNSysUsage(const ZEPUnicodeString& name);
  virtual ~QVNSysUsage();
  QVNSysUsage(const QVNSysUsage&) = delete;
  QVNSysUsage& operator=(const QVNSysUsage&) = delete;

  void BeginEvent(void** handle);
  void EndEvent(void** handle);
  // 0, or -1 when refused.
  int PushAppId(void* handle, const ZEPUnicodeString& appId);
  int PushError(void* handle, const ZEPUnicodeString& code, const ZEPUnicodeString& type,
                const ZEPUnicodeString& message);
  int PushEvent(void* handle, const ZEPUnicodeString& category, const ZEPUnicodeString& type,
                const ZEPUnicodeString& action, const ZEPUnicodeString& label);
  int PushEvent(void* handle, const ZEPUnicodeString& category, long long value, const ZEPUnicodeString& type,
                const ZEPUnicodeString& action, const ZEPUnicodeString& label);

  // The engine (null when it could not be made).
  QVNSysUsageBase* GetEngine() const { return m_engine; }

 protected:
  QVNSysUsageBase* m_engine;
  int m_major;
  int m_minor;

 private:
  void Build(const ZEPUnicodeString& name);
};

// Pushes of arbitrary keys, reserved ones included.
class KT7_API QVNSysUsagePrivate : public QVNSysUsage {
 public:
  QVNSysUsagePrivate();
  explicit QVNSysUsagePrivate(const ZEPUnicodeString& name);
  ~QVNSysUsagePrivate() override;

  int PushFieldReserved(void* handle, const ZEPUnicodeString& key, const ZEPUnicodeString& value);
  int PushFieldReserved(void* handle, const ZEPUnicodeString& key, long long value);
  // Whether the key is one of the reserved keys of this JSON-form event.
  bool IsReserved(void* handle, const ZEPUnicodeString& key) const;
};
