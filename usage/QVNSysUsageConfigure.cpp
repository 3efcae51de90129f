// Settings of a usage log engine.
#include "QVNSysUsageConfigure.h"

#include <utility>

// Reset gives the scalar members their first values, as they have no initialisers.
QVNSysUsageConfigure::QVNSysUsageConfigure() { Reset(); }

QVNSysUsageConfigure::~QVNSysUsageConfigure() = default;

QVNSysUsageConfigure::QVNSysUsageConfigure(const QVNSysUsageConfigure& other) { CopyFrom(other); }

// Copies the texts rather than taking them over, then resets the source. Reset also puts the three
// numbers back to defaults, so they are restored from this object, which holds the same values.
QVNSysUsageConfigure::QVNSysUsageConfigure(QVNSysUsageConfigure&& other) noexcept {
  CopyFrom(other);
  other.Reset();
  other.m_forcedAtExit = m_forcedAtExit;
  other.m_fileSize = m_fileSize;
  other.m_fileCount = m_fileCount;
}

QVNSysUsageConfigure& QVNSysUsageConfigure::operator=(const QVNSysUsageConfigure& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

QVNSysUsageConfigure& QVNSysUsageConfigure::operator=(QVNSysUsageConfigure&& other) noexcept {
  if (this != &other) {
    CopyFrom(other);
    // The moved-from settings keep their numbers but lose callbacks and texts.
    unsigned char forced = other.m_forcedAtExit;
    // Saved first because Reset overwrites them with 4096 and 99.
    unsigned long long size = other.m_fileSize, count = other.m_fileCount;
    other.Reset();
    other.m_forcedAtExit = forced;
    other.m_fileSize = size;
    other.m_fileCount = count;
  }
  return *this;
}

// Must name every member: the copy constructor relies on it to set fields that have no
// initialiser, and one left out here would also be missed by assignment and move.
void QVNSysUsageConfigure::CopyFrom(const QVNSysUsageConfigure& o) {
  m_forcedAtExit = o.m_forcedAtExit;
  m_fileSize = o.m_fileSize;
  m_fileCount = o.m_fileCount;
  m_convertFunc = o.m_convertFunc;
  m_convertParam = o.m_convertParam;
  m_rotateFunc = o.m_rotateFunc;
  m_rotateParam = o.m_rotateParam;
  m_fileBaseName = o.m_fileBaseName;
  m_fileLocation = o.m_fileLocation;
  m_schemaName = o.m_schemaName;
  m_version = o.m_version;
  m_service = o.m_service;
  m_user = o.m_user;
  m_loginName = o.m_loginName;
  m_hostName = o.m_hostName;
  m_tenantId = o.m_tenantId;
  m_upid = o.m_upid;
}

// Runs again on the source of a move, so it must work on settings already in use.
void QVNSysUsageConfigure::Reset() {
  m_forcedAtExit = 0;
  m_fileSize = 4096;
  m_fileCount = 99;
  m_convertFunc = nullptr;
  m_convertParam = nullptr;
  m_rotateFunc = nullptr;
  m_rotateParam = nullptr;
  for (ZEPUnicodeString* t : {&m_fileBaseName, &m_fileLocation, &m_schemaName, &m_version, &m_service, &m_user,
                              &m_loginName, &m_hostName, &m_tenantId, &m_upid})
    t->Empty();
}
