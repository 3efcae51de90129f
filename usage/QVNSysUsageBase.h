#pragma once
// The usage log engine: finished usage records go to one consumer thread,
// which appends each as one JSON line to a rotating file; every full file is
// handed to the caller's callback or, by default, to the upload entry of
// the QVNSysIRDriver module.
//
// Events: BeginEvent gives a handle, the pushes add fields, EndEvent hands
// the record to the consumer thread and frees the event. Nothing is
// recorded while recording is off (sGetUsageSettingActivation and the
// environment switches), or when the engine has no usable file. Records
// still queued when the engine is destroyed are written before it goes.
// Callers whose records come faster than the disk takes them wait in
// EndEvent once many records are queued, so memory stays bounded.
//
// Usage folders are created private (0700) and usage files 0600, never
// through a symbolic link; each record is written as one whole line.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "QVNSysUsageConfigure.h"
#include "QVNSysUsageTools.h"

class QVNSysUsage;
class QVNSysUsageConsumer;
class QVNSysUsageTraceRotate;
struct QVNSysUsageEventStruct;
struct QVNSysUsageBaseState;

class KT7_API QVNSysUsageBase {
 public:
  // Takes the settings and sets the engine up.
  explicit QVNSysUsageBase(const QVNSysUsageConfigure& configuration);
  explicit QVNSysUsageBase(QVNSysUsageConfigure&& configuration);
  // Schema "RichClientApps", version "1.3"; either text may be null.
  QVNSysUsageBase(const char* fileBaseName, const char* service, unsigned long long fileSize,
                  unsigned long long fileCount, QVNSysUsageRotateFunc rotate, void* rotateParam);
  virtual ~QVNSysUsageBase();
  QVNSysUsageBase(const QVNSysUsageBase&) = delete;
  QVNSysUsageBase& operator=(const QVNSysUsageBase&) = delete;

  // Opens an event into a null *handle (five texts, none null: workbench,
  // application name, brand, them, tenant). The handle stays null when
  // nothing is recorded.
  void BeginEvent(void** handle, const char* workbench, const char* appName, const char* brand, const char* them,
                  const char* tenant);
  // Closes the event and queues its record; the handle is cleared. Does
  // nothing (the event stays the caller's) while recording is off.
  void EndEvent(void** handle);
  // Field pushes: 0, or -1 when refused (empty key or value, no open
  // event or file, a text key already in the record).
  int AddField(void* handle, const char* key, const char* value);
  int PushField(void* handle, const ZEPUnicodeString& key, const ZEPUnicodeString& value);
  int PushField(void* handle, const ZEPUnicodeString& key, long long value);

  const QVNSysUsageConfigure& GetConfiguration() const { return m_configuration; }
  // The full path of the rotating file, or empty without one.
  ZEPUnicodeString GetFilePath() const;
  // Whether the rotating file was opened by a recorded BeginEvent.
  bool IsOpened() const;

 protected:
  QVNSysUsageBase();
  void Configure(const QVNSysUsageConfigure& configuration);
  static void RotateFunc(const char* path, void* parameter);
  bool IsReserved(void* handle, const ZEPUnicodeString& key);
  int PushFieldInternal(QVNSysUsageEventStruct* event, const ZEPUnicodeString& key, const ZEPUnicodeString& value,
                        bool noSeparator);
  int PushFieldInternal(QVNSysUsageEventStruct* event, const ZEPUnicodeString& key, long long value);
  // Whether the engine has a rotating file that a recorded BeginEvent opened.
  bool FileOpen() const;

  unsigned int m_flags;
  QVNSysUsageConfigure m_configuration;
  QVNSysUsage* m_owner;

 private:
  friend class QVNSysUsage;
  friend class QVNSysUsagePrivate;
  friend struct QVNSysUsageBaseState;
  void SetUp();
  QVNSysUsageBaseState* m_state;
};
