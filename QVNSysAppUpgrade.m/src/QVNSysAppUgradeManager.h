#pragma once
// QVNSysAppUpgradeManager: the client of the launcher, the suite's service
// program on the user's machine that answers HTTP on a few fixed local
// ports and installs, reinstalls and updates the suite's media.
//
// The manager finds the launcher (CheckLauncherPort), asks its versions and
// whether it is busy (CheckLauncher), and sends it functions whose
// arguments the platform enciphers first (EncryptAndPost, PostFunction),
// with the user's ticket-granting cookie and a transient sign-on value.
// Before a loopback launcher is used, the owner of its listening socket is
// checked: a port held by a user other than root or the current user is no
// launcher (any local user could listen there first and collect the
// tickets), and the manager goes on as if none answered.
//
// Every request goes out on a client of its own; the manager keeps no
// connection and takes no lock: one thread uses a manager at a time. Trace
// lines go to "AppUpgrade"; no ticket, transient value, form body or
// enciphered argument is ever written there.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysAppUpgradeCommon.h"
#include "QVNSysAppUpgradeHelper.h"
#include "QVNSysJSON.h"
#include "ZEPUnicodeString.h"

// Steps reported to the progress callback of an upgrade.
enum UpgradeProgress_t : int32_t {
  UPGRADE_PROGRESS_BEFORE_LAUNCHER_DOWNLOAD = 0,
  UPGRADE_PROGRESS_AFTER_LAUNCHER_DOWNLOAD = 1,
  UPGRADE_PROGRESS_BEFORE_LAUNCHER_INSTALL = 2,
  UPGRADE_PROGRESS_AFTER_LAUNCHER_INSTALL = 3,
  UPGRADE_PROGRESS_BEFORE_LAUNCHER_SELFUPDATE = 4,
  UPGRADE_PROGRESS_AFTER_LAUNCHER_SELFUPDATE = 5,
  UPGRADE_PROGRESS_BEFORE_MEDIA_FUNCTION = 6,
  UPGRADE_PROGRESS_AFTER_MEDIA_FUNCTION = 7,
};

// The launcher's HTTPS endpoint is reached under this host name unless
// QVN_QORV_CHECK_UPDATE_LAUNCHERHOST names another.
#define QVNSYS_APPUPGRADE_LAUNCHER_HOST "localhost"

// The launcher did not come back (or its installer did not end) in time.
#define QVNSYS_APPUPGRADE_E_LAUNCHER_TIMEOUT ((HRESULT)0x800F0239u)
// The launcher's installer could not be started, was refused, could not be
// waited for or failed.
#define QVNSYS_APPUPGRADE_E_INSTALLER ((HRESULT)0x800F0248u)

struct QVNSysAppUpgradeManagerAccess;

class KT7_API QVNSysAppUpgradeManager {
 public:
  // The progress callback: step, always 0, the caller's context. Its result
  // is not used.
  typedef int (*ProgressCallback_t)(UpgradeProgress_t step, int unused, void* context);

  // What the caller of an upgrade allows and where its services are.
  struct QVNSysUpgradeParamAction {
    int32_t ActionType = 0;
    ZEPUnicodeString WardgateURL;  // the CAS sign-on server
    ZEPUnicodeString RollbookURL;
    ZEPUnicodeString Tenant;
    ProgressCallback_t ProgressCallback = nullptr;
    void* ProgressContext = nullptr;
  };

  // A launcher package that the platform offers.
  struct QVNSysAppUpgradeManagerInfo {
    ZEPUnicodeString Version;
    ZEPUnicodeString Md5;
    int64_t Size = 0;
    ZEPUnicodeString Url;
  };

  // The launcher's state.
  enum UpdateInstruction_t : int32_t {
    UPDATE_UNKNOWN = 0,
    UPDATE_NO_LAUNCHER = 1,
    UPDATE_UP_TO_DATE = 2,
    UPDATE_OFFERED = 3,
    UPDATE_REQUIRED = 4,
  };
  enum BasicPostType_t : int32_t { POST_IS_DAEMON_BUSY = 0, POST_GET_VERSION = 1 };
  enum FunctionType_t : int32_t { FUNCTION_MEDIA = 0, FUNCTION_LIST_INSTALL = 1, FUNCTION_SELF_UPDATE = 2 };

  QVNSysAppUpgradeManager();
  // Test mode: the launcher at `launcherUrl` is tried once without a search,
  // the ticket is a dummy text and a media function's reply needs no
  // content. The first Reset ends test mode.
  explicit QVNSysAppUpgradeManager(ZEPUnicodeString launcherUrl);
  virtual ~QVNSysAppUpgradeManager();
  QVNSysAppUpgradeManager(const QVNSysAppUpgradeManager&) = default;
  QVNSysAppUpgradeManager& operator=(const QVNSysAppUpgradeManager&) = default;

  // Empties every text and both variable objects, forgets the launcher's
  // state and ends test mode.
  void Reset();
  UpdateInstruction_t GetUpdateInstruction() const { return UpdateInstruction; }
  // One pair each, in the order of the calls; a null key or value adds
  // nothing.
  void AddInstVarData(const char* key, const char* value);
  void AddUninstVarData(const char* key, const char* value);

  // Finds the launcher and reads its versions: the launcher search's
  // failure, else the result of the "/getVersion" query.
  HRESULT Init();
  // Asks the platform which level the installation must have (`info`) and
  // which launcher it offers (`state`, the launcher's state); E_INVALIDARG
  // without a check or its portal URL.
  HRESULT CheckForUgrade(QVNSysAppUpgradeInfo& info, UpdateInstruction_t& state, QVNSysAppUpgradeParamCheck* check);
  // The same question without the launcher.
  HRESULT CheckForUgrade(QVNSysAppUpgradeInfo& info, QVNSysAppUpgradeParamCheck* check);
  // Brings the installation to the level that the platform prescribes:
  // finds the launcher, installs or updates it when `action` allows it,
  // then has it install or reinstall the media. 0 when the launcher
  // accepted the media function, 1 when nothing is prescribed, a failure
  // otherwise. Fills `check` with the installation's identity when its
  // SPlevel is empty. One upgrade runs at a time for a user: a call made
  // while another one runs (in this process or another) gives 0x803D0012
  // at once and touches nothing.
  HRESULT LaunchLastUgrade(const QVNSysUpgradeParamAction& action, QVNSysAppUpgradeParamCheck& check);

 private:
  friend struct QVNSysAppUpgradeManagerAccess;

  // 0 when the known launcher answers, 1 when one was found (LauncherURL),
  // 0x803D000D when none answers.
  HRESULT CheckLauncherPort();
  // "/getVersion" (stores the versions) or "/isDaemonBusy" (0 busy, 1 idle).
  HRESULT CheckLauncher(BasicPostType_t type);
  HRESULT PostFunction(const ZEPUnicodeString& orchanUrl, const ZEPUnicodeString& transient,
                       const ZEPUnicodeString& ticket, const char* encipheredArguments, FunctionType_t type);
  HRESULT EncryptAndPost(const ZEPUnicodeString& orchanUrl, const ZEPUnicodeString& wardgateUrl,
                         const ZEPUnicodeString& ticket, const ZEPUnicodeString& arguments, FunctionType_t type);
  HRESULT GetCASTGC(ZEPUnicodeString wardgateUrl, ZEPUnicodeString& ticket);
  void NotifyProgress(const QVNSysUpgradeParamAction& action, UpgradeProgress_t step);

  HRESULT DecodeJSONGetVersion(const char* reply);
  HRESULT DecodeJSONIsDaemonBusy(const char* reply);
  HRESULT DecodeJSONFunctionInstall(const char* reply);
  HRESULT DecodeJSONFunctionListInstall(const char* reply);
  HRESULT DecodeJSONFunctionSelfUpdate(const char* reply);
  // The platform's "ResourcesV2::check" reply: the launcher package offered
  // into LauncherInfo and the launcher's state.
  HRESULT DecodeJSONLauncherCheck(const char* reply, UpdateInstruction_t& state);

  // The platform's current launcher package: fills `pod`, LauncherInfo,
  // `state` and UpdateInstruction.
  HRESULT CheckLauncherUpdate(const ZEPUnicodeString& orchanUrl, UpdateInstruction_t& state,
                              QVNSysAppUpgradePodInfo& pod);
  HRESULT CheckLauncherUpdate(const ZEPUnicodeString& orchanUrl, UpdateInstruction_t& state);
  // Downloads the offered package over https, checks its size and digest
  // and runs its installer when no launcher answers, then waits for the
  // launcher's come-back.
  HRESULT InstallLauncher(const QVNSysUpgradeParamAction& action, const QVNSysAppUpgradeParamCheck& check,
                          QVNSysAppUpgradePodInfo& pod);
  // Has the running launcher update itself, then waits for its come-back.
  HRESULT UpgradeLauncher(const QVNSysUpgradeParamAction& action, const QVNSysAppUpgradeParamCheck& check);
  HRESULT BuildJSONLauncherSelfUpdate(ZEPUnicodeString& out, QVNSysAppUpgradeManagerInfo package);

  // The arguments of "discoverAllInstall", "installMedia" and
  // "reinstallMedia". The action is not read.
  HRESULT BuildJSONListInstall(ZEPUnicodeString& out, ZEPUnicodeString installationType, ZEPUnicodeString level);
  HRESULT BuildJSONInstallation(ZEPUnicodeString& out, QVNSysAppUpgradePodInfo pod,
                                const QVNSysUpgradeParamAction& action, const QVNSysAppUpgradeParamCheck& check,
                                const QVNSysAppUpgradeInfo& info, const QVNSysJSONPair& installationVariables,
                                const ZEPUnicodeString& oiid);
  HRESULT BuildJSONReinstallation(ZEPUnicodeString& out, QVNSysAppUpgradePodInfo pod,
                                  const QVNSysUpgradeParamAction& action, const QVNSysAppUpgradeParamCheck& check,
                                  const QVNSysAppUpgradeInfo& info, const QVNSysJSONPair& installationVariables,
                                  const QVNSysJSONPair& uninstallationVariables, const ZEPUnicodeString& oiid);

  // Whether a launcher at `url` may be spoken to: false (with the reason in
  // the trace) for a loopback port whose listener belongs to another user.
  bool IsLauncherTrusted(const ZEPUnicodeString& url);

  ZEPUnicodeString LauncherURL;
  ZEPUnicodeString DaemonVersion;
  ZEPUnicodeString MsiVersion;
  QVNSysAppUpgradeManagerInfo LauncherInfo;
  QVNSysJSONObject InstVarData;
  QVNSysJSONObject UninstVarData;
  UpdateInstruction_t UpdateInstruction;
  ZEPUnicodeString InstallId;
  ZEPUnicodeString Ruxo;
  bool TestMode;
  bool TestProbeTried;
};
