// The level record and the platform's code-level question.
#include "QVNSysAppUpgradeCommon.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "QVNSysAppUpgradeCommonInternal.h"
#include "QVNSysAppUpgradeHelperInternal.h"
#include "QVNSysJSON.h"
#include "QVNSysTrace.h"
#include "ZEPBwkSystem.h"
#include "ZEPThrLibraryManager.h"

namespace {

// Finds out which level an installation must have and holds the answer in a record that can be
// compared with the installed level. The question starts with the portal URL, goes on to the
// application data and the pod, and is then posted as a JSON request; the reply is checked field
// by field and the level with the highest place fills the record. A failure at any of these steps
// ends the question and is returned. The record can also be filled from the installed client's own
// libraries, and its ordering is by release first and build time second.
const char* const kFile = "QVNSysAppUpgradeCommon";

// One field of a compact date-time text; false when it is no number.
bool ReadField(const ZEPUnicodeString& text, int start, int count, int& value) {
  return text.ExtractSubString(start, count).ConvertToNum("%d", &value) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// The record.

QVNSysAppUpgradeInfo::QVNSysAppUpgradeInfo()
    : IsPlatformLevel(true), Status(0), CodeBuildTime(0), Instruction(INSTRUCTION_NONE) {
  QVNSysAppUpgradeTrace();
}

QVNSysAppUpgradeInfo::QVNSysAppUpgradeInfo(const QVNSysAppUpgradeInfo& other) = default;

// A field added to the record has to be added here by hand, while the defaulted copy constructor
// takes it up by itself.
QVNSysAppUpgradeInfo& QVNSysAppUpgradeInfo::operator=(const QVNSysAppUpgradeInfo& other) {
  if (this == &other) return *this;
  IsPlatformLevel = other.IsPlatformLevel;
  Status = other.Status;
  CodeBuildTime = other.CodeBuildTime;
  CodeLevel = other.CodeLevel;
  CodeType = other.CodeType;
  Release = other.Release;
  CodeVersion = other.CodeVersion;
  CommercialName = other.CommercialName;
  SPlevel = other.SPlevel;
  Instruction = other.Instruction;
  return *this;
}

QVNSysAppUpgradeInfo::~QVNSysAppUpgradeInfo() = default;

// One match is enough: equal build times settle it, and the commercial names are compared only
// when the times differ. The release plays no part.
bool QVNSysAppUpgradeInfo::operator==(const QVNSysAppUpgradeInfo& other) const {
  if (CodeBuildTime == other.CodeBuildTime) return true;
  return CommercialName == other.CommercialName;
}

// A platform release carries one leading character that a client release lacks, so it is cut off
// before the texts are compared. Only this record's flag is read; the other record is taken to be
// of the other kind. With platform "R427" against client "426", "426" sorts before "427", giving
// -1, and the sign is turned to 1 because this record is the platform's. Called on the client
// record, the same pair gives -1.
int QVNSysAppUpgradeInfo::CompareReleaseVersion(const QVNSysAppUpgradeInfo& other) const {
  if (Release == other.Release) return 0;
  ZEPUnicodeString whole, shortened;
  if (IsPlatformLevel) {
    shortened = Release.ExtractSubString(1);
    whole = other.Release;
  } else {
    shortened = other.Release.ExtractSubString(1);
    whole = Release;
  }
  if (shortened.SearchSubString(whole, 0, ZEP_SEARCH_FORWARD) >= 0) return 0;
  int order = whole.SortCompare(shortened);
  return IsPlatformLevel ? -order : order;
}

// The release decides and the build time only breaks a tie. The tests are for exactly -1 and 1, so
// any other order value would also fall through to the build times.
bool QVNSysAppUpgradeInfo::operator<(const QVNSysAppUpgradeInfo& other) const {
  int order = CompareReleaseVersion(other);
  if (order == -1) return true;
  if (order == 1) return false;
  return CodeBuildTime < other.CodeBuildTime;
}

bool QVNSysAppUpgradeInfo::operator>(const QVNSysAppUpgradeInfo& other) const {
  int order = CompareReleaseVersion(other);
  if (order == -1) return false;
  if (order == 1) return true;
  return CodeBuildTime > other.CodeBuildTime;
}

// Reads year, month, day, hour, minute and second at fixed offsets, skipping the separator at
// offset 8 unchecked. "20240315T101530" becomes 15 March 2024, 10:15:30 UTC, which is 1710497730.
// A field that is no number gives 0, the same value as a time that cannot be converted, so 0
// stands for an unknown build time.
LONGLONG QVNSysAppUpgradeInfo::ConvertXmlDateTimeToTimeT(ZEPUnicodeString text) {
  int year, month, day, hour, minute, second;
  if (!ReadField(text, 0, 4, year) || !ReadField(text, 4, 2, month) || !ReadField(text, 6, 2, day) ||
      !ReadField(text, 9, 2, hour) || !ReadField(text, 11, 2, minute) || !ReadField(text, 13, 2, second))
    return 0;
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = 0;
  // timegm reads the fields as UTC whatever the machine's time zone, and it normalises instead of
  // refusing: month 13 becomes January of the next year.
  time_t result = timegm(&t);
  return result == static_cast<time_t>(-1) ? 0 : static_cast<LONGLONG>(result);
}

// CodeLevel must be set first, and the build time does not follow later changes of it by itself.
void QVNSysAppUpgradeInfo::SetBuildTimeFromCodeLevel() { CodeBuildTime = ConvertXmlDateTimeToTimeT(CodeLevel); }

// Fills the record from the installed client. Level, version and build time are emptied first, so
// an early return leaves no values from an earlier use in them; the release and the commercial
// name keep theirs until they are overwritten.
void QVNSysAppUpgradeInfo::SetLevelClient() {
  CodeLevel.Empty();
  CodeVersion.Empty();
  CodeBuildTime = 0;
  IsPlatformLevel = false;

  // The entry points are looked up at run time, so a client without them ends here with an empty
  // level instead of failing to load.
  auto levelEntry = reinterpret_cast<QVNSysZEPGetZEPRALevelInfoEntry>(
      ZEPThrLibraryManager::GetFunctionAddress("KT7GROUP", "ZEPGetZEPRALevelInfo"));
  if (levelEntry == nullptr) return;
  QVNSysZEPRALevelInfo level;
  std::memset(&level, 0, sizeof(level));
  if (levelEntry(&level) != 0) return;
  auto nameEntry = reinterpret_cast<QVNSysGetPackagingVersionLongNameEntry>(
      ZEPThrLibraryManager::GetFunctionAddress("KT7GROUP", "QVNSysGetPackagingVersionLongName"));
  if (nameEntry == nullptr) return;
  nameEntry(CommercialName);

  Release.BuildFromNum("%d", static_cast<int>(level.Release));
  char version[64];
  int n = std::snprintf(version, sizeof(version), "%u.%u.%u.%u", level.Version, level.Release, level.ServicePack,
                        level.HotFix);
  if (n > 0 && n < static_cast<int>(sizeof(version))) CodeVersion = version;

  if (level.Date != nullptr && level.Date[0] != '\0' && strcasecmp(level.Date, "Unofficial Release") != 0) {
    int month = 0, day = 0, year = 0, hour = 0, minute = 0;
    // The order is month, day, year, hour, minute, as in "3-15-2024.10.30". With fewer than five
    // numbers the level stays empty and the build time 0, though release and version are already
    // set.
    if (std::sscanf(level.Date, "%d-%d-%d.%d.%d", &month, &day, &year, &hour, &minute) < 5) return;
    struct tm t {};
    // A value out of range is replaced by the lowest one instead of being refused, so month 13
    // becomes January and day 0 the 1st.
    t.tm_min = (minute >= 1 && minute <= 59) ? minute : 0;
    t.tm_hour = (hour >= 1 && hour <= 23) ? hour : 0;
    t.tm_mday = (day >= 2 && day <= 31) ? day : 1;
    t.tm_mon = (month >= 2 && month <= 12) ? month - 1 : 0;
    t.tm_year = (year > 1900 ? year : 1900) - 1900;
    t.tm_sec = 0;
    t.tm_isdst = 1;
    time_t local = mktime(&t);
    CodeBuildTime = local == static_cast<time_t>(-1) ? 0 : static_cast<LONGLONG>(local);
    CodeLevel = level.Date;
    return;
  }
  // Reached when the date is missing or marked unofficial. The build time is still 0 from the
  // start of the method, so the text is "1-01-1970.00.00 (Unofficial Release)".
  time_t epoch = static_cast<time_t>(CodeBuildTime);
  struct tm utc {};
  gmtime_r(&epoch, &utc);
  CodeLevel.BuildFromNum("%d-%02d-%02d.%02d.%02d (Unofficial Release)", utc.tm_mon + 1, utc.tm_mday, utc.tm_year + 1900,
                         utc.tm_hour, utc.tm_min);
}

// ---------------------------------------------------------------------------
// The answer of "CodeLevelV3::status".

HRESULT QVNSysAppUpgradeParseLevel(ZEPUnicodeString codeType, const QVNSysJSONValue* level,
                                   QVNSysAppUpgradeInfo& info) {
  // Fields are stored as they are read, so a failure leaves the record partly filled and callers
  // must go by the result. Every field is required and must have the expected JSON type.
  if (level == nullptr || !level->IsObject()) return QVNSYS_APPUPGRADE_E_FORMAT;
  const QVNSysJSONValue& type = level->GetByString("codeType");
  if (!type.IsString()) return QVNSYS_APPUPGRADE_E_FORMAT;
  info.SetCodeType(type.GetString());
  // A level for another code type than the one asked for is refused as a format error.
  if (!info.IsSameCodeType(codeType)) return QVNSYS_APPUPGRADE_E_FORMAT;
  const QVNSysJSONValue& codeLevel = level->GetByString("codeLevel");
  if (!codeLevel.IsString()) return QVNSYS_APPUPGRADE_E_FORMAT;
  info.SetCodeLevel(codeLevel.GetString());
  info.SetBuildTimeFromCodeLevel();
  const QVNSysJSONValue& name = level->GetByString("commercialName");
  if (!name.IsString()) return QVNSYS_APPUPGRADE_E_FORMAT;
  info.SetCommercialName(name.GetString());
  const QVNSysJSONValue& release = level->GetByString("release");
  if (!release.IsString()) return QVNSYS_APPUPGRADE_E_FORMAT;
  info.SetRelease(release.GetString());
  const QVNSysJSONValue& status = level->GetByString("status");
  if (!status.IsInt()) return QVNSYS_APPUPGRADE_E_FORMAT;
  info.SetStatus(static_cast<int>(static_cast<uint32_t>(status.GetInt())));
  const QVNSysJSONValue& sp = level->GetByString("targetSPLevel");
  if (!sp.IsString()) return QVNSYS_APPUPGRADE_E_FORMAT;
  info.SetSPlevel(sp.GetString());
  return S_OK;
}

// Checks the reply from the outside in: an error text, then the result, exactly one install, its
// instruction and its levels. The fields are gathered in a local record, so a reply refused before
// the levels are read leaves the caller's record untouched.
HRESULT QVNSysAppUpgradeParseJSONRpc(QVNSysAppUpgradeInfo& info, const char* reply, ZEPUnicodeString codeType) {
  if (reply == nullptr) return E_FAIL;
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  QVNSysJSON json;
  if (FAILED(json.Set(reply))) return QVNSYS_APPUPGRADE_E_FORMAT;
  const QVNSysJSONValue& error = json.GetByString("error");
  // Only a text counts as an error here; a null error beside a valid result is accepted.
  if (error.IsString()) {
    trace->Warning("%s", error.GetString().GetUTF8().c_str());
    return E_FAIL;
  }
  const QVNSysJSONValue& result = json.GetByString("result");
  if (!result.IsObject()) return QVNSYS_APPUPGRADE_E_FORMAT;
  const QVNSysJSONValue& installs = result.GetByString("installs");
  if (!installs.IsArray() || installs.GetSize() != 1 || !installs.GetAt(0).IsObject())
    return QVNSYS_APPUPGRADE_E_FORMAT;
  const QVNSysJSONValue& install = installs.GetAt(0);

  QVNSysAppUpgradeInfo found;
  const QVNSysJSONValue& instruction = install.GetByString("instruction");
  if (!instruction.IsInt()) return QVNSYS_APPUPGRADE_E_FORMAT;
  int value = static_cast<int>(static_cast<uint32_t>(instruction.GetInt()));
  ZEPUnicodeString ignored;
  // Setting the variable is what counts, as its value is ignored. Taking off 2 relies on the enum
  // placing each mandatory instruction two above the one that replaces it, so the enum's values
  // cannot be renumbered freely.
  if (QVNGetEnvInt("QVN_QORV_CHECK_UPDATE_NOMANDATORY", ignored) &&
      (value == QVNSysAppUpgradeInfo::INSTRUCTION_INSTALL_MANDATORY ||
       value == QVNSysAppUpgradeInfo::INSTRUCTION_REINSTALL_MANDATORY)) {
    value -= 2;
    trace->Info(
        "QVNSysAppUpgradeParseJSONRpc received instruction has been changed because the NOMANDATORY variable is set");
  }
  found.SetInstruction(value);

  const QVNSysJSONValue& levels = install.GetByString("levels");
  if (!levels.IsArray() || levels.GetSize() < 1 || !levels.GetAt(0).IsObject()) return QVNSYS_APPUPGRADE_E_FORMAT;
  // Starting at -1 lets place 0 win. With places 0, 2 and 1 the first two levels are parsed, the
  // second overwriting the first, and the third is passed over. A level that fails to parse ends
  // the loop, even if a higher place would have followed.
  long long best = -1;
  HRESULT hr = S_OK;
  for (int i = 0; i < levels.GetSize() && hr == S_OK; ++i) {
    const QVNSysJSONValue& level = levels.GetAt(i);
    const QVNSysJSONValue& place = level.GetByString("place");
    if (!level.IsObject() || !place.IsInt()) return QVNSYS_APPUPGRADE_E_FORMAT;
    int32_t where = static_cast<int32_t>(static_cast<uint32_t>(place.GetInt()));
    if (where > best) {
      best = where;
      hr = QVNSysAppUpgradeParseLevel(codeType, &level, found);
    }
  }
  trace->Info("%s", reply);
  // Reached also when a level failed to parse, so the caller's record may then hold a partial
  // answer beside the failure code.
  info = found;
  return hr;
}

// ---------------------------------------------------------------------------
// The question.

HRESULT QVNSysAppUpgradeGetInfoFull(QVNSysAppUpgradeInfo& info, QVNSysAppUpgradePodInfo pod,
                                    QVNSysAppUpgradeParamCheck check) {
  if (check.OrchanURL.IsEmpty() || check.PrdList.empty() || pod.WebServiceURL.IsEmpty()) return E_INVALIDARG;
  // An index beyond the list falls back to the first process; the list was found non-empty just
  // above.
  const ZEPUnicodeString& process =
      check.ProcessIndex < check.PrdList.size() ? check.PrdList[check.ProcessIndex] : check.PrdList[0];
  if (process.IsEmpty()) return E_INVALIDARG;

  QVNSysJSONObject params;
  params.AddString("podID", pod.PodID);
  // The pod's own cluster comes first, then the one derived from the portal URL. If neither gives
  // one, the request carries an explicit null rather than an empty text.
  ZEPUnicodeString cluster =
      pod.ClusterID.IsEmpty() ? QVNSysAppUpgradeToolsGetClusterFromOrchanUrl(check.OrchanURL) : pod.ClusterID;
  if (cluster.IsEmpty())
    params.AddNull("clusterID");
  else
    params.AddString("clusterID", cluster);
  params.AddString("type", check.Type);
  QVNSysJSONArray processes;
  for (const auto& p : check.PrdList) processes.Add(QVNSysJSONValue(p));
  params.AddArray("processes", processes);
  QVNSysJSONObject installEntry;
  installEntry.AddString("ID", check.PkgId);
  installEntry.AddString("process", process);
  installEntry.AddString("SPLevel", check.SPlevel);
  QVNSysJSONArray installs;
  installs.Add(QVNSysJSONValue(installEntry));
  params.AddArray("installs", installs);
  QVNSysJSONObject request;
  // The id is derived from the portal URL, so requests to one portal share it. The parser does not
  // compare it with the reply's id.
  request.AddInt("id", static_cast<long long>(check.OrchanURL.ComputeHashKey()));
  request.AddString("method", "CodeLevelV3::status");
  request.AddObject("params", params);
  std::string body;
  if (FAILED(request.SaveAsJSON(body, true, ZEPUnicodeString()))) return E_FAIL;

  QVNSysAppUpgradeRequest post;
  int r = post.Post(pod.WebServiceURL.GetUTF8().c_str(), body.c_str(), static_cast<LONGLONG>(body.size()));
  if (r != 0 || !post.HasAnswer()) return E_FAIL;
  // Has to come before parsing: a sign-on page is no JSON reply and would otherwise be reported as
  // a mere format error.
  if (QVNSysAppUpgradeToolsCheckForLoginRedirect(post.Client())) return QVNSYS_APPUPGRADE_E_LOGIN_PAGE;
  return QVNSysAppUpgradeParseJSONRpc(info, post.Answer(), check.InstallationType);
}

// The pod is looked up first because the full question needs its web service URL.
HRESULT QVNSysAppUpgradeGetInfo(QVNSysAppUpgradeInfo& info, QVNSysAppUpgradeParamCheck check) {
  if (check.OrchanURL.IsEmpty()) return E_INVALIDARG;
  QVNSysAppUpgradePodInfo pod;
  HRESULT hr = QVNSysAppUpgradeToolsGetPodInfo(pod, check.OrchanURL.GetUTF8().c_str());
  if (FAILED(hr)) return hr;
  return QVNSysAppUpgradeGetInfoFull(info, pod, check);
}

// Works on the caller's own record, so a portal URL found here stays in it for later calls. A URL
// already given wins, then the environment variable, then the "OrchanURL" argument.
HRESULT QVNSysAppUpgradeCheckForUpgrade(QVNSysAppUpgradeInfo& info, QVNSysAppUpgradeParamCheck* check) {
  if (check == nullptr) return E_INVALIDARG;
  if (check->OrchanURL.IsEmpty()) {
    ZEPUnicodeString url;
    if (QVNGetEnvInt("QVN_QORV_CHECK_UPDATE_ORCHAN", url) && !url.IsEmpty()) {
      check->OrchanURL = url;
    } else {
      // Cleared so that nothing left by the environment lookup can pass for the argument's value.
      url.Empty();
      if (QVNBwkGetArg("OrchanURL", url) == S_OK) check->OrchanURL = url;
    }
  }
  if (check->OrchanURL.IsEmpty()) {
    QVNSysAppUpgradeTrace()->Error(kFile, __LINE__, "QVNSysAppUpgradeCheckForUpgrade has not Orchan URL");
    return E_INVALIDARG;
  }
  HRESULT hr = QVNSysAppUpgradeToolsGetAppData(check, true);
  if (FAILED(hr)) return hr;
  return QVNSysAppUpgradeGetInfo(info, *check);
}
