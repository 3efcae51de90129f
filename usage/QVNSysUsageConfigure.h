#pragma once
// Settings of a usage log engine: the rotating file's size, count and
// callbacks, and the texts that name the schema, the service and the user.
#include "KT7Export.h"
#include "ZEPUnicodeString.h"

// Turns a record text into another text (kept for callers; the engine does
// not call it).
typedef const char* (*QVNSysUsageConvertFunc)(const char* text, void* parameter);
// Receives the full path of a usage file that is full.
typedef void (*QVNSysUsageRotateFunc)(const char* path, void* parameter);

class KT7_API QVNSysUsageConfigure {
 public:
  QVNSysUsageConfigure();
  virtual ~QVNSysUsageConfigure();
  QVNSysUsageConfigure(const QVNSysUsageConfigure& other);
  // The source keeps null callbacks and empty texts.
  QVNSysUsageConfigure(QVNSysUsageConfigure&& other) noexcept;
  QVNSysUsageConfigure& operator=(const QVNSysUsageConfigure& other);
  QVNSysUsageConfigure& operator=(QVNSysUsageConfigure&& other) noexcept;

  ZEPUnicodeString& FileBaseName() { return m_fileBaseName; }
  ZEPUnicodeString& FileLocation() { return m_fileLocation; }
  ZEPUnicodeString& SchemaName() { return m_schemaName; }
  ZEPUnicodeString& Version() { return m_version; }
  ZEPUnicodeString& Service() { return m_service; }
  ZEPUnicodeString& User() { return m_user; }
  ZEPUnicodeString& LoginName() { return m_loginName; }
  ZEPUnicodeString& Hostname() { return m_hostName; }
  ZEPUnicodeString& TenantId() { return m_tenantId; }
  ZEPUnicodeString& Upid() { return m_upid; }
  const ZEPUnicodeString& FileBaseName() const { return m_fileBaseName; }
  const ZEPUnicodeString& FileLocation() const { return m_fileLocation; }
  const ZEPUnicodeString& SchemaName() const { return m_schemaName; }
  const ZEPUnicodeString& Version() const { return m_version; }
  const ZEPUnicodeString& Service() const { return m_service; }
  const ZEPUnicodeString& User() const { return m_user; }
  const ZEPUnicodeString& LoginName() const { return m_loginName; }
  const ZEPUnicodeString& Hostname() const { return m_hostName; }
  const ZEPUnicodeString& TenantId() const { return m_tenantId; }
  const ZEPUnicodeString& Upid() const { return m_upid; }

  unsigned long long GetFileSize() const { return m_fileSize; }
  unsigned long long GetFileCount() const { return m_fileCount; }
  QVNSysUsageRotateFunc GetRotateFunc() const { return m_rotateFunc; }
  void* GetRotateFuncParam() const { return m_rotateParam; }
  QVNSysUsageConvertFunc GetConvertFunc() const { return m_convertFunc; }
  void* GetConvertFuncParam() const { return m_convertParam; }
  bool IsForcedAtExit() const { return m_forcedAtExit != 0; }

  void SetFileSize(unsigned long long size) { m_fileSize = size; }
  void SetFileCount(unsigned long long count) { m_fileCount = count; }
  void SetRotateFunc(QVNSysUsageRotateFunc func, void* parameter) {
    m_rotateFunc = func;
    m_rotateParam = parameter;
  }
  void SetConvertFunc(QVNSysUsageConvertFunc func, void* parameter) {
    m_convertFunc = func;
    m_convertParam = parameter;
  }
  void ForcedAtExit(bool forced) { m_forcedAtExit = forced ? 0xFFu : 0u; }

 protected:
  // Every field back to its default.
  void Reset();

 private:
  void CopyFrom(const QVNSysUsageConfigure& other);
  unsigned char m_forcedAtExit;
  unsigned long long m_fileSize;
  unsigned long long m_fileCount;
  QVNSysUsageConvertFunc m_convertFunc;
  void* m_convertParam;
  QVNSysUsageRotateFunc m_rotateFunc;
  void* m_rotateParam;
  ZEPUnicodeString m_fileBaseName;
  ZEPUnicodeString m_fileLocation;
  ZEPUnicodeString m_schemaName;
  ZEPUnicodeString m_version;
  ZEPUnicodeString m_service;
  ZEPUnicodeString m_user;
  ZEPUnicodeString m_loginName;
  ZEPUnicodeString m_hostName;
  ZEPUnicodeString m_tenantId;
  ZEPUnicodeString m_upid;
};
