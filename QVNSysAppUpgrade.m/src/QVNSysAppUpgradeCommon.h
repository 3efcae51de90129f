#pragma once
// The code level of an installation: the level record QVNSysAppUpgradeInfo
// (from the platform's "CodeLevelV3::status" answer, or from the running
// client itself) with its ordering, and the functions that ask the platform
// which level the installation must run.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysAppUpgradeHelper.h"
#include "ZEPUnicodeString.h"

// The level record of the running client that the group module's entry
// ZEPGetZEPRALevelInfo fills: four numbers (the second is the release) and a
// date text "month-day-year.hour.minute" or "Unofficial Release".
struct QVNSysZEPRALevelInfo {
  uint32_t Version;
  uint32_t Release;
  uint32_t ServicePack;
  uint32_t HotFix;
  const char* Date;
};
// The group module's entries, looked up by name in "KT7GROUP".
typedef HRESULT (*QVNSysZEPGetZEPRALevelInfoEntry)(QVNSysZEPRALevelInfo* info);
typedef HRESULT (*QVNSysGetPackagingVersionLongNameEntry)(ZEPUnicodeString& name);

class KT7_API QVNSysAppUpgradeInfo {
 public:
  // What the platform prescribes for the installation.
  enum Instruction_t : int32_t {
    INSTRUCTION_NONE = 0,
    INSTRUCTION_INSTALL = 1,
    INSTRUCTION_REINSTALL = 2,
    INSTRUCTION_INSTALL_MANDATORY = 3,
    INSTRUCTION_REINSTALL_MANDATORY = 4,
  };

  QVNSysAppUpgradeInfo();
  QVNSysAppUpgradeInfo(const QVNSysAppUpgradeInfo& other);
  QVNSysAppUpgradeInfo& operator=(const QVNSysAppUpgradeInfo& other);
  virtual ~QVNSysAppUpgradeInfo();

  // Equal build times, else equal commercial names.
  bool operator==(const QVNSysAppUpgradeInfo& other) const;
  // By release (CompareReleaseVersion), then by build time.
  bool operator<(const QVNSysAppUpgradeInfo& other) const;
  bool operator>(const QVNSysAppUpgradeInfo& other) const;
  // Orders this record's release against the other's. A platform release
  // carries one leading letter more than the client's ("A12" and "12" are
  // the same release); which side loses it is chosen by this record alone.
  int CompareReleaseVersion(const QVNSysAppUpgradeInfo& other) const;

  // "YYYYMMDD?hhmmss" read as UTC: seconds since 1970, 0 when a field is
  // not a number.
  static LONGLONG ConvertXmlDateTimeToTimeT(ZEPUnicodeString text);
  void SetBuildTimeFromCodeLevel();
  // Fills the record from the running client (the group module's level
  // entries); IsPlatformLevel becomes false.
  void SetLevelClient();

  LONGLONG GetCodeBuildTime() const { return CodeBuildTime; }
  ZEPUnicodeString GetCodeLevel() const { return CodeLevel; }
  ZEPUnicodeString GetCodeVersion() const { return CodeVersion; }
  ZEPUnicodeString GetCommercialName() const { return CommercialName; }
  ZEPUnicodeString GetRelease() const { return Release; }
  ZEPUnicodeString GetSPlevel() const { return SPlevel; }
  Instruction_t GetInstruction() const { return Instruction; }
  void SetCodeLevel(const ZEPUnicodeString& text) { CodeLevel = text; }
  void SetCodeType(const ZEPUnicodeString& text) { CodeType = text; }
  void SetCommercialName(const ZEPUnicodeString& text) { CommercialName = text; }
  void SetRelease(const ZEPUnicodeString& text) { Release = text; }
  void SetSPlevel(const ZEPUnicodeString& text) { SPlevel = text; }
  void SetInstruction(int value) { Instruction = static_cast<Instruction_t>(value); }
  void SetStatus(int value) { Status = value; }
  bool IsSameCodeType(ZEPUnicodeString type) const { return CodeType == type; }

  bool IsPlatformLevel;
  int32_t Status;
  LONGLONG CodeBuildTime;
  ZEPUnicodeString CodeLevel;
  ZEPUnicodeString CodeType;
  ZEPUnicodeString Release;
  ZEPUnicodeString CodeVersion;
  ZEPUnicodeString CommercialName;
  ZEPUnicodeString SPlevel;
  Instruction_t Instruction;
};

// Asks the platform for the level to install, the portal URL taken from the
// check, else QVN_QORV_CHECK_UPDATE_ORCHAN, else the process argument
// "OrchanURL"; the identity is read first.
KT7_API HRESULT QVNSysAppUpgradeCheckForUpgrade(QVNSysAppUpgradeInfo& info, QVNSysAppUpgradeParamCheck* check);
// The same with the identity given; the pod information is asked first.
KT7_API HRESULT QVNSysAppUpgradeGetInfo(QVNSysAppUpgradeInfo& info, QVNSysAppUpgradeParamCheck check);
// The JSON-RPC "CodeLevelV3::status" question itself.
KT7_API HRESULT QVNSysAppUpgradeGetInfoFull(QVNSysAppUpgradeInfo& info, QVNSysAppUpgradePodInfo pod,
                                            QVNSysAppUpgradeParamCheck check);
// Reads a "CodeLevelV3::status" answer: the level of the highest place, of
// the wanted code type, into `info`.
KT7_API HRESULT QVNSysAppUpgradeParseJSONRpc(QVNSysAppUpgradeInfo& info, const char* reply, ZEPUnicodeString codeType);
