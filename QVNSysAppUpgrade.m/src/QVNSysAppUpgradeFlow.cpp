// The upgrade flow: the launcher found, installed or updated as the caller
// allows, the platform's prescribed level asked, and the launcher told to
// install or reinstall the media; the arguments of the launcher's media
// functions.
#include <string>

#include "QVNSysAppUgradeManager.h"
#include "QVNSysAppUpgradeHelperInternal.h"
#include "QVNSysAppUpgradeRunLockInternal.h"
#include "QVNSysJSON.h"

namespace {

// Drives one upgrade from first contact with the launcher to the request that starts the media
// work. LaunchLastUgrade is the main path: under a run lock it obtains a usable launcher, then pod
// information, the installation identity and the prescribed level, each step feeding the next. Two
// requests are then posted with the same ticket, first the list of installations and then the
// media function. InstallId, Ruxo and DaemonVersion are members, so the later steps depend on what
// the manager holds by then. The CheckForUgrade overloads stop at the level question, and
// BuildMedia shapes both kinds of media request.
const char* const kFile = "QVNSysAppUgradeManager";
// Reinstallations need a launcher of this version or later.
const char* const kReinstallLauncherVersion = "2.6";

// What ActionType allows when the launcher must be updated.
enum class LauncherUpdate { Forbidden, Skip, Update };

// Action type 1 tolerates an update that is merely offered but not one that is required: 1 with
// UPDATE_REQUIRED gives Forbidden, and LaunchLastUgrade ends with
// QVNSYS_APPUPGRADE_E_ACTION_FORBIDS. Types 2 and 3 update in both cases; they differ only when
// the launcher is absent, which LaunchLastUgrade handles itself. An unknown type counts as
// forbidding.
LauncherUpdate ForState(int32_t actionType, QVNSysAppUpgradeManager::UpdateInstruction_t state) {
  switch (actionType) {
    case 1:
      return state == QVNSysAppUpgradeManager::UPDATE_OFFERED ? LauncherUpdate::Skip : LauncherUpdate::Forbidden;
    case 2:
    case 3:
      return LauncherUpdate::Update;
    default:
      return LauncherUpdate::Forbidden;
  }
}

// Reports the end of the media function whatever the result.
struct MediaProgress {
  QVNSysAppUpgradeManager::ProgressCallback_t callback;
  void* context;
  // Being a destructor, this also runs on the early returns of LaunchLastUgrade, so a caller that
  // was told the media function begins is told that it ended. The 0 it passes carries no result;
  // that is the return value's job.
  ~MediaProgress() {
    if (callback) callback(UPGRADE_PROGRESS_AFTER_MEDIA_FUNCTION, 0, context);
  }
};

}  // namespace

// The port check comes first and its failure ends the call, so the version request is posted only
// once a port check has succeeded.
HRESULT QVNSysAppUpgradeManager::Init() {
  HRESULT hr = CheckLauncherPort();
  if (FAILED(hr)) return hr;
  return CheckLauncher(POST_GET_VERSION);
}

HRESULT QVNSysAppUpgradeManager::CheckForUgrade(QVNSysAppUpgradeInfo& info, UpdateInstruction_t& state,
                                                QVNSysAppUpgradeParamCheck* check) {
  // This overload insists on a URL because it questions the launcher and the portal before the
  // level; the two-argument overload leaves both checks to the function it calls.
  if (check == nullptr || check->OrchanURL.IsEmpty()) return E_INVALIDARG;
  HRESULT hr = CheckLauncherPort();
  if (FAILED(hr)) return hr;
  hr = CheckLauncher(POST_GET_VERSION);
  if (FAILED(hr)) return hr;
  // Needed only as an argument of CheckLauncherUpdate; what it holds is dropped, and the level
  // question below receives just the check.
  QVNSysAppUpgradePodInfo pod;
  hr = CheckLauncherUpdate(check->OrchanURL, state, pod);
  if (FAILED(hr)) return hr;
  return QVNSysAppUpgradeCheckForUpgrade(info, check);
}

HRESULT QVNSysAppUpgradeManager::CheckForUgrade(QVNSysAppUpgradeInfo& info, QVNSysAppUpgradeParamCheck* check) {
  return QVNSysAppUpgradeCheckForUpgrade(info, check);
}

HRESULT QVNSysAppUpgradeManager::LaunchLastUgrade(const QVNSysUpgradeParamAction& action,
                                                  QVNSysAppUpgradeParamCheck& check) {
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  // Declared at the top so that the lock object lives until the function returns, covering the
  // launcher's update as well as the media request.
  QVNSysAppUpgradeRunLock running;
  if (!running.TryAcquire()) {
    trace->Warning("LaunchLastUgrade: another upgrade is running, the launcher is busy");
    return QVNSYS_APPUPGRADE_E_LAUNCHER_BUSY;
  }

  // 1-3: a launcher that is present and recent enough.
  QVNSysAppUpgradePodInfo pod;
  HRESULT hr = CheckLauncherPort();
  if (SUCCEEDED(hr)) hr = CheckLauncher(POST_GET_VERSION);
  if (FAILED(hr)) {
    // Only a missing launcher combined with action type 3 leads to an installation; another
    // failure, or another action type, goes back to the caller unchanged.
    if (hr != QVNSYS_APPUPGRADE_E_NO_LAUNCHER || action.ActionType != 3) return hr;
    hr = InstallLauncher(action, check, pod);
    if (FAILED(hr)) return hr;
    // This branch never calls CheckLauncherUpdate, so the member is set by hand after a fresh
    // installation.
    UpdateInstruction = UPDATE_UP_TO_DATE;
    // The first contact failed, so port and version are checked again against the launcher just
    // installed before anything is posted to it.
    hr = Init();
    if (FAILED(hr)) return hr;
  } else {
    UpdateInstruction_t state = UPDATE_UNKNOWN;
    hr = CheckLauncherUpdate(check.OrchanURL, state, pod);
    if (FAILED(hr)) return hr;
    // Other states, UPDATE_UNKNOWN included, go on with the launcher that is present.
    if (state == UPDATE_OFFERED || state == UPDATE_REQUIRED) {
      switch (ForState(action.ActionType, state)) {
        case LauncherUpdate::Forbidden:
          trace->Warning("LaunchLastUgrade: the launcher must be updated and the action type (%i) does not allow it",
                         static_cast<int>(action.ActionType));
          return QVNSYS_APPUPGRADE_E_ACTION_FORBIDS;
        case LauncherUpdate::Update:
          hr = UpgradeLauncher(action, check);
          if (FAILED(hr)) return hr;
          // The launcher has just been replaced, so contact is made anew; the reinstallation test
          // further down relies on DaemonVersion.
          hr = Init();
          if (FAILED(hr)) return hr;
          break;
        case LauncherUpdate::Skip:
          break;
      }
    }
  }

  // 4: the installation's identity.
  if (check.SPlevel.IsEmpty()) {
    // An empty SPlevel is the sign that the identity has not been read. A caller who fills SPlevel
    // must therefore also supply InstallationType and PrdList, which the media arguments use. The
    // `true` cuts process names at their first '.'.
    hr = QVNSysAppUpgradeToolsGetAppData(&check, true);
    if (FAILED(hr)) {
      trace->Error(kFile, __LINE__, "LaunchLastUgrade: failed to retreive data of current install (%i)",
                   static_cast<int>(hr));
      return hr;
    }
    trace->Info("LaunchLastUgrade: data of current install retreived");
  }

  // 5-6: what the platform prescribes.
  QVNSysAppUpgradeInfo info;
  // The full form is called directly because the pod information was already handled in the
  // launcher steps above.
  hr = QVNSysAppUpgradeGetInfoFull(info, pod, check);
  if (FAILED(hr)) return hr;
  bool reinstall = false;
  switch (info.GetInstruction()) {
    case QVNSysAppUpgradeInfo::INSTRUCTION_NONE:
      // S_FALSE is a success code, so a caller testing only FAILED cannot tell "nothing to do"
      // from a started upgrade.
      return S_FALSE;
    case QVNSysAppUpgradeInfo::INSTRUCTION_INSTALL:
    case QVNSysAppUpgradeInfo::INSTRUCTION_INSTALL_MANDATORY:
      break;
    case QVNSysAppUpgradeInfo::INSTRUCTION_REINSTALL:
    case QVNSysAppUpgradeInfo::INSTRUCTION_REINSTALL_MANDATORY:
      // The comparison goes number by number, not letter by letter: "2.10" passes because 10
      // exceeds 6, while "2" is refused because it runs out of parts before "2.6" does.
      if (QVNSysAppUpgradeToolsCompareVersion(DaemonVersion, kReinstallLauncherVersion, ".") < 0) {
        trace->Error(kFile, __LINE__, "LaunchLastUgrade: the launcher %s is too old for a reinstallation",
                     DaemonVersion.GetUTF8().c_str());
        return QVNSYS_APPUPGRADE_E_LAUNCHER_TOO_OLD;
      }
      reinstall = true;
      break;
    default:
      // Reachable, because SetInstruction casts whatever number it is given without checking it
      // against the enumeration.
      trace->Error(kFile, __LINE__, "LaunchLastUgrade: unknown instruction %i",
                   static_cast<int>(info.GetInstruction()));
      return E_FAIL;
  }

  // 7-12: the media function.
  NotifyProgress(action, UPGRADE_PROGRESS_BEFORE_MEDIA_FUNCTION);
  // Created right after the "before" notification, so that each return from here on produces the
  // matching "after" one.
  MediaProgress after{action.ProgressCallback, action.ProgressContext};
  ZEPUnicodeString ticket;
  hr = GetCASTGC(action.WardgateURL, ticket);
  if (FAILED(hr)) return hr;
  ZEPUnicodeString arguments;
  // The empty last argument goes out as an empty "level" text, so the list is not asked for one
  // particular level.
  hr = BuildJSONListInstall(arguments, check.InstallationType, ZEPUnicodeString());
  if (FAILED(hr)) return hr;
  hr = EncryptAndPost(check.OrchanURL, action.WardgateURL, ticket, arguments, FUNCTION_LIST_INSTALL);
  if (FAILED(hr)) return hr;

  // The installation gets the same portal URLs and ticket this flow uses. They must all be added
  // before the pair is built from InstVarData two steps below.
  InstVarData.AddString("OrchanURL", check.OrchanURL);
  InstVarData.AddString("WardgateUrl", action.WardgateURL);
  InstVarData.AddString("RollbookURL", action.RollbookURL);
  InstVarData.AddString("tenant", action.Tenant);
  InstVarData.AddString("Cas", ticket);
  QVNSysJSONPair installationVariables("instVarData", QVNSysJSONValue(InstVarData));
  if (reinstall) {
    UninstVarData.AddString("uninstallType", "upgrade");
    QVNSysJSONPair uninstallationVariables("uninstVarData", QVNSysJSONValue(UninstVarData));
    hr = BuildJSONReinstallation(arguments, pod, action, check, info, installationVariables, uninstallationVariables,
                                 action.Tenant);
  } else {
    hr = BuildJSONInstallation(arguments, pod, action, check, info, installationVariables, action.Tenant);
  }
  if (FAILED(hr)) return hr;

  hr = CheckLauncher(POST_IS_DAEMON_BUSY);
  // S_OK here means busy, so it has to be tested before the failure check; another success code
  // means the launcher is free. The question comes last, just before the media request, to keep
  // the gap between the two short.
  if (hr == S_OK) return QVNSYS_APPUPGRADE_E_LAUNCHER_BUSY;
  if (FAILED(hr)) return hr;
  return EncryptAndPost(check.OrchanURL, action.WardgateURL, ticket, arguments, FUNCTION_MEDIA);
}

// ---------------------------------------------------------------------------
// The arguments of the launcher's functions.

HRESULT QVNSysAppUpgradeManager::BuildJSONListInstall(ZEPUnicodeString& out, ZEPUnicodeString installationType,
                                                      ZEPUnicodeString level) {
  QVNSysJSONObject params;
  params.AddString("level", level);
  params.AddString("instType", installationType);
  // Sent as an explicit null rather than left out, so the member is present in the request.
  params.AddNull("installPath");
  QVNSysJSONObject object;
  object.AddString("functionName", "discoverAllInstall");
  object.AddObject("params", params);
  return object.SaveAsJSON(out, true, ZEPUnicodeString());
}

namespace {

HRESULT BuildMedia(ZEPUnicodeString& out, const char* functionName, const char* installIdKey,
                   const ZEPUnicodeString& installId, const ZEPUnicodeString& ruxo, const QVNSysAppUpgradePodInfo& pod,
                   const QVNSysAppUpgradeParamCheck& check, const QVNSysAppUpgradeInfo& info,
                   const QVNSysJSONPair& installationVariables, const QVNSysJSONPair* uninstallationVariables,
                   const ZEPUnicodeString& oiid) {
  // Checked before `out` is touched. The first process entry must be filled even when ProcessIndex
  // selects another one, since entry 0 is the fallback below.
  if (check.OrchanURL.IsEmpty() || check.PrdList.empty() || check.PrdList[0].IsEmpty() || pod.WebServiceURL.IsEmpty())
    return E_INVALIDARG;
  QVNSysJSONObject params;
  ZEPUnicodeString cluster = pod.ClusterID;
  // The pod's own cluster wins; the one cut out of the portal URL is a substitute, and if that is
  // empty too the member is sent as null.
  if (cluster.IsEmpty()) cluster = QVNSysAppUpgradeToolsGetClusterFromOrchanUrl(check.OrchanURL);
  if (cluster.IsEmpty())
    params.AddNull("clusterID");
  else
    params.AddString("clusterID", cluster);
  params.AddString("ruxo", ruxo);
  params.AddString("release", info.GetRelease());
  params.AddString("webServiceURL", pod.WebServiceURL);
  params.AddString("codeType", check.InstallationType);
  params.AddString("levelType", "Both");
  params.AddString("codeLevel", info.GetCodeLevel());
  params.AddNull("dataStoragePath");
  params.AddString(installIdKey, installId);
  // An index past the end falls back to the first process: index 3 with two entries picks entry 0,
  // which the check at the top has proved to exist.
  size_t index = check.ProcessIndex < check.PrdList.size() ? static_cast<size_t>(check.ProcessIndex) : 0;
  QVNSysJSONArray process;
  process.Add(QVNSysJSONValue(check.PrdList[index]));
  // The launcher receives an array with a single object, pairing one identifier with an array of
  // one process, so one request covers exactly one process.
  QVNSysJSONObject forOid;
  forOid.AddString("oiid", oiid);
  forOid.AddArray("process", process);
  QVNSysJSONArray processes;
  processes.Add(QVNSysJSONValue(forOid));
  params.AddArray("processToInstallForOid", processes);
  params.AddPair(installationVariables);
  // Present for a reinstallation only; BuildJSONInstallation passes null.
  if (uninstallationVariables) params.AddPair(*uninstallationVariables);
  QVNSysJSONObject object;
  object.AddString("functionName", functionName);
  object.AddObject("params", params);
  return object.SaveAsJSON(out, true, ZEPUnicodeString());
}

}  // namespace

HRESULT QVNSysAppUpgradeManager::BuildJSONInstallation(ZEPUnicodeString& out, QVNSysAppUpgradePodInfo pod,
                                                       const QVNSysUpgradeParamAction&,
                                                       const QVNSysAppUpgradeParamCheck& check,
                                                       const QVNSysAppUpgradeInfo& info,
                                                       const QVNSysJSONPair& installationVariables,
                                                       const ZEPUnicodeString& oiid) {
  // Differs from the reinstallation in the function name, in the key under which InstallId
  // travels, and in having no uninstallation variables.
  return BuildMedia(out, "installMedia", "baseInstallIdForHF", InstallId, Ruxo, pod, check, info, installationVariables,
                    nullptr, oiid);
}

HRESULT QVNSysAppUpgradeManager::BuildJSONReinstallation(ZEPUnicodeString& out, QVNSysAppUpgradePodInfo pod,
                                                         const QVNSysUpgradeParamAction&,
                                                         const QVNSysAppUpgradeParamCheck& check,
                                                         const QVNSysAppUpgradeInfo& info,
                                                         const QVNSysJSONPair& installationVariables,
                                                         const QVNSysJSONPair& uninstallationVariables,
                                                         const ZEPUnicodeString& oiid) {
  return BuildMedia(out, "reinstallMedia", "installId", InstallId, Ruxo, pod, check, info, installationVariables,
                    &uninstallationVariables, oiid);
}
