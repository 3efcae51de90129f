// Usage events of the rich-client applications.
#include "QVNSysUsage.h"

#include <new>

#include "QVNSysUsageBase.h"
#include "QVNSysUsageInternal.h"

// Gives applications a small interface over a QVNSysUsageBase engine that each object owns.
// Construction creates and configures the engine; after that, calls forward to it with fixed field
// names, and the handle from BeginEvent ties the pushes and EndEvent together. If the engine could
// not be allocated, the object still exists: begin and end do nothing and pushes return -1.
// QVNSysUsagePrivate adds a route for reserved fields that goes to the engine's internal push.
QVNSysUsage::QVNSysUsage() : m_engine(nullptr), m_major(1), m_minor(4) { Build(ZEPUnicodeString()); }

QVNSysUsage::QVNSysUsage(const ZEPUnicodeString& name) : m_engine(nullptr), m_major(1), m_minor(4) { Build(name); }

QVNSysUsage::~QVNSysUsage() { delete m_engine; }

void QVNSysUsage::Build(const ZEPUnicodeString& name) {
  m_engine = new (std::nothrow) QVNSysUsageBase();
  if (!m_engine) return;
  m_engine->m_flags = 3;
  QVNSysUsageConfigure c;
  c.SchemaName() = "surichclientapps";
  c.Service() = "Korbeth";
  // Gives "1.4", so the constructors must set both numbers before they call Build.
  c.Version().BuildFromNum("%d.%d", m_major, m_minor);
  ZEPUnicodeString tenant = QVNSysGetTenant();
  ZEPUnicodeString user = QVNSysGetUserName();
  // A named object gets a base name of the form hash_tenant_user_name. Without a name,
  // FileBaseName keeps what the configuration started with.
  if (!name.IsEmpty()) {
    ZEPUnicodeString base = KT7Usage::ComputerNameHash();
    base += "_";
    base += tenant;
    base += "_";
    base += user;
    base += "_";
    base += name;
    c.FileBaseName() = base;
  }
  m_engine->m_owner = this;
  c.SetFileSize(8192);
  c.SetFileCount(99);
  c.Hostname() = ZEPUnicodeString(KT7Usage::ComputerName());
  c.TenantId() = tenant;
  c.Upid() = QVNSysGetUpId();
  c.User() = user;
  // Comes last, when the owner and all settings are in place.
  m_engine->Configure(c);
}

void QVNSysUsage::BeginEvent(void** handle) {
  // Without an engine the handle is not written, so callers should set it to null beforehand.
  if (m_engine) m_engine->BeginEvent(handle, "", "", "", "WORKBENCH", "");
}

void QVNSysUsage::EndEvent(void** handle) {
  if (m_engine) m_engine->EndEvent(handle);
}

int QVNSysUsage::PushAppId(void* handle, const ZEPUnicodeString& appId) {
  if (!m_engine) return -1;
  return m_engine->PushField(handle, ZEPUnicodeString("na__app__id"), appId);
}

int QVNSysUsage::PushError(void* handle, const ZEPUnicodeString& code, const ZEPUnicodeString& type,
                           const ZEPUnicodeString& message) {
  if (!m_engine) return -1;
  // Pointers to the arguments avoid copying the texts; they stay valid because the array does not
  // outlive the call.
  const std::pair<const char*, const ZEPUnicodeString*> fields[] = {
      {"error__code", &code}, {"error__type", &type}, {"error__message", &message}};
  // Empty texts are skipped, so a call with nothing but empty texts returns 0. The first failure
  // ends the loop, and fields pushed before it are not taken back.
  for (const auto& f : fields)
    if (!f.second->IsEmpty() && m_engine->PushField(handle, ZEPUnicodeString(f.first), *f.second) != 0) return -1;
  return 0;
}

int QVNSysUsage::PushEvent(void* handle, const ZEPUnicodeString& category, const ZEPUnicodeString& type,
                           const ZEPUnicodeString& action, const ZEPUnicodeString& label) {
  if (!m_engine) return -1;
  const std::pair<const char*, const ZEPUnicodeString*> fields[] = {
      {"event__category", &category}, {"event__type", &type}, {"event__action", &action}, {"event__label", &label}};
  for (const auto& f : fields)
    if (!f.second->IsEmpty() && m_engine->PushField(handle, ZEPUnicodeString(f.first), *f.second) != 0) return -1;
  return 0;
}

int QVNSysUsage::PushEvent(void* handle, const ZEPUnicodeString& category, long long value,
                           const ZEPUnicodeString& type, const ZEPUnicodeString& action,
                           const ZEPUnicodeString& label) {
  // A result of 0 also proves that m_engine is set, so it is used below without another test. If
  // the number then fails, the text fields stay in the event.
  if (PushEvent(handle, category, type, action, label) != 0) return -1;
  // Unlike the texts, the value has no empty form, so 0 is pushed too.
  return m_engine->PushField(handle, ZEPUnicodeString("event__value"), value);
}

QVNSysUsagePrivate::QVNSysUsagePrivate() : QVNSysUsage() {}
QVNSysUsagePrivate::QVNSysUsagePrivate(const ZEPUnicodeString& name) : QVNSysUsage(name) {}
QVNSysUsagePrivate::~QVNSysUsagePrivate() = default;

int QVNSysUsagePrivate::PushFieldReserved(void* handle, const ZEPUnicodeString& key, const ZEPUnicodeString& value) {
  QVNSysUsageEventStruct* event = static_cast<QVNSysUsageEventStruct*>(handle);
  // The handle is cast and its state read here, so it must be null or come from BeginEvent. An
  // event in any state but 1 is refused before the engine sees it.
  if (!m_engine || !event || event->state != 1) return -1;
  return m_engine->PushFieldInternal(event, key, value, false);
}

int QVNSysUsagePrivate::PushFieldReserved(void* handle, const ZEPUnicodeString& key, long long value) {
  QVNSysUsageEventStruct* event = static_cast<QVNSysUsageEventStruct*>(handle);
  if (!m_engine || !event || event->state != 1) return -1;
  return m_engine->PushFieldInternal(event, key, value);
}

bool QVNSysUsagePrivate::IsReserved(void* handle, const ZEPUnicodeString& key) const {
  // Without an engine the answer is false, which then does not mean that the key is free to use.
  return m_engine && m_engine->IsReserved(handle, key);
}
