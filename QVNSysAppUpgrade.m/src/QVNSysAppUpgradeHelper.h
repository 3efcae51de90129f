#pragma once
// The installation identity of the upgrade client and its small tools:
// where the installation's platform services are, which processes it holds,
// whether the upgrade client should be active at all, version comparison,
// the cluster name of a portal URL, the access-lock flags and the check for
// the sign-on service's login page.
//
// Every tool writes its lines to the trace "AppUpgrade". Results are
// HRESULTs; the structures keep what was stored before a failure.
#include <cstdint>
#include <vector>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysJSON.h"
#include "ZEPUnicodeString.h"

class ZEPHttpClient;

// Result codes of the upgrade client.
#define QVNSYS_APPUPGRADE_E_FORMAT ((HRESULT)0x803D0000u)            // reply or file of another shape
#define QVNSYS_APPUPGRADE_E_LOGIN_PAGE ((HRESULT)0x803D0005u)        // the platform answered with its login page
#define QVNSYS_APPUPGRADE_E_ACTION_FORBIDS ((HRESULT)0x803D0007u)    // the caller's action forbids a launcher update
#define QVNSYS_APPUPGRADE_E_NO_LAUNCHER ((HRESULT)0x803D000Du)       // no launcher answers
#define QVNSYS_APPUPGRADE_E_LAUNCHER_TOO_OLD ((HRESULT)0x803D0011u)  // too old a launcher, or pod status 500
#define QVNSYS_APPUPGRADE_E_LAUNCHER_BUSY ((HRESULT)0x803D0012u)     // the launcher is busy

typedef std::vector<ZEPUnicodeString> QVNSysAppUpgradePrdList;

// Which installation the running process belongs to.
struct QVNSysAppUpgradeParamCheck {
  ZEPUnicodeString OrchanURL;  // the installation's portal URL (holds "/resources/AppsMngt")
  ZEPUnicodeString Type;
  ZEPUnicodeString InstallationType;  // compared with the code type of the platform's levels
  ZEPUnicodeString PkgId;
  ZEPUnicodeString SPlevel;
  uint64_t ProcessIndex = 0;  // entry of PrdList naming the running process
  QVNSysAppUpgradePrdList PrdList;
};

// Where the installation's platform services are.
struct QVNSysAppUpgradePodInfo {
  ZEPUnicodeString PodID;          // the pod's "build"
  ZEPUnicodeString WebServiceURL;  // its "onlineInstallURL": the JSON-RPC endpoint
  ZEPUnicodeString ClusterID;      // its "clusterID"; may stay empty
};

// Bits 0, 1 and 2 of QVN_QORV_CHECK_UPDATE_ACCESSLOCKS, for the callers.
struct KT7_API QVNSysAppUpgradeAccessLocks {
  uint8_t Flag1 = 0;
  uint8_t Flag2 = 0;
  uint8_t Flag3 = 0;
  QVNSysAppUpgradeAccessLocks() = default;
  QVNSysAppUpgradeAccessLocks(const QVNSysAppUpgradeAccessLocks& other) = default;
  QVNSysAppUpgradeAccessLocks& operator=(const QVNSysAppUpgradeAccessLocks& other);
  QVNSysAppUpgradeAccessLocks& operator=(QVNSysAppUpgradeAccessLocks&& other) noexcept;
};

// Fills Type, InstallationType, PkgId, SPlevel and PrdList from the
// installation file "..\InstallData\registry.json" beside a root of
// ZEPInstallPath, else (unless QVN_QORV_CHECK_UPDATE_NOREGISTRYFALLBACK is
// set) from the installation's registry key; ProcessIndex becomes 0.
// `strip` cuts process entries before their first '.'.
KT7_API HRESULT QVNSysAppUpgradeToolsGetAppData(QVNSysAppUpgradeParamCheck* check, bool strip);
// Loads the installation file into `out`.
KT7_API HRESULT QVNSysAppUpgradeToolsGetRegistryJson(QVNSysJSONValue& out);
// The process entries of the installation file.
KT7_API HRESULT QVNSysAppUpgradeToolsGetPrdList(QVNSysAppUpgradePrdList& out, const bool& strip);
// Asks the portal's "/infos/build" (or QVDriveMediaPodReleaseIdUrl) where
// the installation's platform services are.
KT7_API HRESULT QVNSysAppUpgradeToolsGetPodInfo(QVNSysAppUpgradePodInfo& pod, const char* orchanUrl);
// The cluster name of a portal URL ("abc-xyz1-apps..." gives "xyz1"),
// empty when it holds none.
KT7_API ZEPUnicodeString QVNSysAppUpgradeToolsGetClusterFromOrchanUrl(ZEPUnicodeString orchanUrl);
// Compares two version texts part by part (parts cut at the characters of
// `separator`, read as decimal numbers; a part that is no number counts as
// 0): -1, 0 or 1. A text with parts left over is the greater.
KT7_API int QVNSysAppUpgradeToolsCompareVersion(ZEPUnicodeString a, ZEPUnicodeString b,
                                                const ZEPUnicodeString& separator);
// True when the client's last answer, a 200, came from the sign-on
// service's login page instead of the service asked.
KT7_API bool QVNSysAppUpgradeToolsCheckForLoginRedirect(ZEPHttpClient& client);
// Reads the access-lock flags; always S_FALSE. The text is not read.
KT7_API HRESULT QVNSysAppUpgradeToolsGetAccessLocks(QVNSysAppUpgradeAccessLocks& out, ZEPUnicodeString unused);
// Whether the upgrade client runs in this process (decided once).
KT7_API bool QVNSysAppUpgradeToolsIsAppUpgradeActive();
