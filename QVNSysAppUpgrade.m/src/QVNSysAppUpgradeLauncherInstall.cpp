// The launcher's installation and self-update: the platform's offer, the
// download of the installer package into a private folder with its size and
// digest checked, the installer's start by argument vector, and the wait
// for the launcher's come-back.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KT7Ascii.h"
#include "KT7WinBase.h"
#include "KT7WinEventLog.h"
#include "KT7WinHandle.h"
#include "KT7WinInet.h"
#include "QVNSysAppUgradeManager.h"
#include "QVNSysAppUpgradeHelperInternal.h"
#include "QVNSysJSON.h"
#include "ZEPHttpDriver.h"

namespace {

// Carries one launcher installation or self-update from offer to come-back, returning HRESULTs and
// reporting progress in before/after pairs. CheckLauncherUpdate asks the platform's service and
// hands the answer to DecodeJSONLauncherCheck; InstallLauncher then reads LauncherInfo to
// download, verify and run the package. UpgradeLauncher instead posts LauncherInfo to the running
// launcher and lets it update itself. Both subscribe to the come-back event before triggering
// anything and wait on it afterwards, since the subscription reports future events only.
// UpdateInstruction decides which path may run: the two entry conditions exclude each other.
const char* const kFile = "QVNSysAppUgradeManager";
const WCHAR* const kEventName = u"System_LauncherComeback";
const WCHAR* const kChannel = u"Application";
// Selects by event number, task and provider together, so other entries in the Application channel
// do not end the wait.
const WCHAR* const kQuery = u"Event/System[(EventID=257)and(Task=2)]/Provider[@Name='QORVANTHEUM Launcher']";
// This wait starts once the installer has exited, so it covers only the launcher's start. The
// self-update wait below starts as soon as the order is posted and therefore has to cover the
// whole update, hence five minutes against one.
const DWORD kInstallComebackMs = 60000;
const DWORD kSelfUpdateComebackMs = 300000;
// What the elevation wrapper's exit code means when the user refused it.
const int kElevationDismissed = 126;

// The come-back's event and subscription of one installation or update,
// both closed when it ends.
struct Comeback {
  // Null means nothing to close. The same handle is the callback's context, so it has to outlive
  // the subscription.
  HANDLE event = nullptr;
  EVT_HANDLE subscription = nullptr;
  ~Comeback() {
    // The subscription first: no callback signals the event after this.
    if (subscription) EvtClose(subscription);
    if (event) CloseHandle(event);
  }
};

// Turns a delivered log entry into a signal on the event passed as context, the one
// WaitLauncherComeback sleeps on. Other notifications, such as a subscription error, leave the
// event alone, so the wait then runs into its time-out.
DWORD CallbackLauncherConfig(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID context, EVT_HANDLE) {
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  if (action != EvtSubscribeActionDeliver) {
    trace->Error(kFile, __LINE__, "CallbackLauncherConfig: incorrect action type (%i)", static_cast<int>(action));
    return 0xFFFFFFFFu;
  }
  if (context == nullptr) {
    trace->Error(kFile, __LINE__, "CallbackLauncherConfig: no context (i.e. no event to sent about Launcher comeback)");
    return 0xFFFFFFFFu;
  }
  if (!SetEvent(static_cast<HANDLE>(context))) {
    trace->Error(kFile, __LINE__, "CallbackLauncherConfig: failed send comeback event");
    return 0xFFFFFFFFu;
  }
  trace->Info("CallbackLauncherConfig: Launcher comeback");
  return 0;
}

// On success the caller owns both handles; on failure both are null. Call it before the step that
// makes the launcher come back, because an entry logged earlier is not delivered.
HRESULT InitLauncherModification(EVT_HANDLE& subscription, HANDLE& event) {
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  subscription = nullptr;
  // Manual reset, initially unsignalled: once the callback has signalled it, it stays so, and a
  // launcher that returns before the wait begins is still noticed.
  event = CreateEventW(nullptr, TRUE, FALSE, kEventName);
  if (event == nullptr) {
    trace->Error(kFile, __LINE__, "InitLauncherModification: failed to create comeback event");
    return E_FAIL;
  }
  // The event is named: one left signalled by an earlier run (or held by
  // another part of the process) must not end this wait at once.
  ResetEvent(event);
  // No signal handle is passed because the callback does the signalling; the event travels as its
  // context.
  subscription = EvtSubscribe(nullptr, nullptr, kChannel, kQuery, nullptr, event, CallbackLauncherConfig,
                              EvtSubscribeToFutureEvents);
  if (subscription == nullptr) {
    // Read before any trace call, which could overwrite the thread's last error.
    DWORD error = GetLastError();
    if (error == ERROR_EVT_INVALID_QUERY)
      trace->Error(kFile, __LINE__, "InitLauncherModification: failed due to invalid query");
    else if (error == ERROR_EVT_CHANNEL_NOT_FOUND)
      trace->Error(kFile, __LINE__, "InitLauncherModification: failed to find channel");
    else
      trace->Error(kFile, __LINE__, "InitLauncherModification: failed with %lu", static_cast<unsigned long>(error));
    if (!CloseHandle(event)) trace->Error(kFile, __LINE__, "InitLauncherModification: failed to close event handle");
    // Cleared so that the destructor of Comeback does not close the same handle a second time.
    event = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT InitLauncherModification(Comeback& out) { return InitLauncherModification(out.subscription, out.event); }

HRESULT WaitLauncherComeback(HANDLE event, DWORD timeoutMs) {
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  trace->Info("WaitLauncherComeback: %lu ms", static_cast<unsigned long>(timeoutMs));
  // A site whose launcher comes back sooner may shorten the wait, never
  // lengthen it.
  std::string cap;
  // With a 60000 ms wait, "20000" shortens it to 20000, while "90000" is ignored as longer and
  // "20s" because text follows the digits. A leading minus is refused explicitly since strtoull
  // would accept it and wrap the value. "0" makes the wait a mere look at the event.
  if (KT7GetEnvironment("QVN_QORV_LAUNCHER_WAIT_MAX_MS", &cap) && !cap.empty()) {
    char* end = nullptr;
    errno = 0;
    unsigned long long c = std::strtoull(cap.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0' && cap[0] != '-' && c < timeoutMs) {
      timeoutMs = static_cast<DWORD>(c);
      trace->Info("WaitLauncherComeback: shortened to %lu ms by QVN_QORV_LAUNCHER_WAIT_MAX_MS",
                  static_cast<unsigned long>(timeoutMs));
    }
  }
  DWORD r = WaitForSingleObject(event, timeoutMs);
  if (r == WAIT_OBJECT_0) return S_OK;
  if (r == WAIT_TIMEOUT) {
    trace->Error(kFile, __LINE__, "WaitLauncherComeback: Launcher did not came back in time");
    return QVNSYS_APPUPGRADE_E_LAUNCHER_TIMEOUT;
  }
  if (r == WAIT_FAILED) {
    trace->Error(kFile, __LINE__, "WaitLauncherComeback: failed with %lu", static_cast<unsigned long>(GetLastError()));
    return E_FAIL;
  }
  trace->Error(kFile, __LINE__, "WaitLauncherComeback: failed with unexpected %lu", static_cast<unsigned long>(r));
  return E_FAIL;
}

// Runs the installer package through the elevation wrapper and waits for
// it without limit: 0, or 0x800F0248 with the reason in the trace.
HRESULT RunInstaller(const std::string& package) {
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  std::string installer, elevate = "pkexec";
  KT7GetEnvironment("QVN_QORV_LAUNCHER_INSTALLER", &installer);
  KT7GetEnvironment("QVN_QORV_LAUNCHER_ELEVATE", &elevate);
  std::vector<std::string> argv;
  // With an empty wrapper name the installer itself becomes the program started; otherwise it is
  // the wrapper's first argument and the package the second.
  if (!elevate.empty()) argv.push_back(elevate);
  argv.push_back(installer);
  argv.push_back(package);
  int pid = -1;
  DWORD started = installer.empty() ? ERROR_FILE_NOT_FOUND : KT7StartProcess(argv, false, &pid, nullptr);
  if (started != ERROR_SUCCESS) {
    trace->Error(kFile, __LINE__, "Launcher MSI failed because the user refused the UAC");
    return QVNSYS_APPUPGRADE_E_INSTALLER;
  }
  int status = 0;
  pid_t w;
  // A signal handled by this process can interrupt waitpid while the child still runs, so only
  // EINTR repeats the call.
  do {
    w = waitpid(static_cast<pid_t>(pid), &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    // The child is not ours to wait for (a process that ignores SIGCHLD
    // has its children reaped by the system): its outcome is unknown.
    trace->Error(kFile, __LINE__, "Launcher MSI cannot be waited");
    return QVNSYS_APPUPGRADE_E_INSTALLER;
  }
  if (!WIFEXITED(status)) {
    trace->Error(kFile, __LINE__, "Launcher MSI ended without an exit code (signal %i)",
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return QVNSYS_APPUPGRADE_E_INSTALLER;
  }
  int exitCode = WEXITSTATUS(status);
  // 126 is read as a refusal only when a wrapper was used; without one it is the installer's own
  // exit code and is reported as such below.
  if (exitCode == kElevationDismissed && !elevate.empty()) {
    trace->Error(kFile, __LINE__, "Launcher MSI failed because the user refused the UAC");
    return QVNSYS_APPUPGRADE_E_INSTALLER;
  }
  if (exitCode != 0) {
    trace->Error(kFile, __LINE__, "Launcher MSI failed due to %i", exitCode);
    return QVNSYS_APPUPGRADE_E_INSTALLER;
  }
  return S_OK;
}

// The private folder of the downloaded packages: this user's, 0700, no link.
bool PrivateFolder(std::string& folder) {
  // For user 1000 without TMPDIR the folder is "/tmp/kt7-launcher-1000". An existing one is
  // accepted, but only after the checks below.
  std::string tmp;
  if (!KT7GetEnvironment("TMPDIR", &tmp) || tmp.empty()) tmp = "/tmp";
  folder = tmp + "/kt7-launcher-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat looks at the name itself, so a symbolic link fails the directory test instead of being
  // followed to its target. A folder owned by another user is refused too.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  // Group and other bits are removed from a folder left more open: 0755 & 077 gives 055, so it is
  // set back to 0700.
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

// High half first, two characters a byte: 0xA7 becomes "a7", and a 16-byte MD5 gives 32
// characters.
std::string LowerHex(const unsigned char* d, unsigned n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Only the offered text is lowered, so `hex` has to be lower case already, as LowerHex makes it.
// The length test comes first and keeps hex[i] in range; an empty offer never matches a real
// digest.
bool SameDigest(const std::string& hex, const ZEPUnicodeString& offered) {
  std::string want = offered.GetUTF8();
  if (want.size() != hex.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (kt7text::LowerAscii(want[i]) != hex[i]) return false;
  return true;
}

bool IsHttps(const std::string& url) { return kt7text::StartsWithNoCaseAscii(url, "https://"); }

}  // namespace

// ---------------------------------------------------------------------------
// The offer.

HRESULT QVNSysAppUpgradeManager::CheckLauncherUpdate(const ZEPUnicodeString& orchanUrl, UpdateInstruction_t& state,
                                                     QVNSysAppUpgradePodInfo& pod) {
  if (orchanUrl.IsEmpty()) return E_FAIL;
  HRESULT hr = QVNSysAppUpgradeToolsGetPodInfo(pod, orchanUrl.GetUTF8().c_str());
  if (FAILED(hr)) return hr;
  QVNSysJSONObject params;
  params.AddString("refine", pod.PodID);
  params.AddString("type", "QORVANTHEUMLauncher.msi");
  QVNSysJSONObject request;
  // The request's id is derived from the portal URL, so the same portal gives the same id each
  // time.
  request.AddInt("id", static_cast<long long>(orchanUrl.ComputeHashKey()));
  request.AddString("method", "ResourcesV2::check");
  request.AddObject("params", params);
  std::string body;
  if (FAILED(request.SaveAsJSON(body, true, ZEPUnicodeString()))) return E_FAIL;
  QVNSysAppUpgradeRequest post;
  int r = post.Post(pod.WebServiceURL.GetUTF8().c_str(), body.c_str(), static_cast<LONGLONG>(body.size()));
  if (r != 0 || !post.HasAnswer()) return E_FAIL;
  // Tested before decoding: a login page also arrives as a 200 and would otherwise be reported as
  // a malformed answer rather than by its own code.
  if (QVNSysAppUpgradeToolsCheckForLoginRedirect(post.Client())) return QVNSYS_APPUPGRADE_E_LOGIN_PAGE;
  return DecodeJSONLauncherCheck(post.Answer(), state);
}

HRESULT QVNSysAppUpgradeManager::CheckLauncherUpdate(const ZEPUnicodeString& orchanUrl, UpdateInstruction_t& state) {
  QVNSysAppUpgradePodInfo pod;
  return CheckLauncherUpdate(orchanUrl, state, pod);
}

HRESULT QVNSysAppUpgradeManager::BuildJSONLauncherSelfUpdate(ZEPUnicodeString& out,
                                                             QVNSysAppUpgradeManagerInfo package) {
  // An offer without address, digest or size is refused here, before anything is sent to the
  // launcher.
  if (package.Url.IsEmpty() || package.Md5.IsEmpty() || package.Size == 0) return E_INVALIDARG;
  QVNSysJSONObject params;
  params.AddString("url", package.Url);
  params.AddString("hash", package.Md5);
  params.AddInt("size", static_cast<long long>(package.Size));
  // Sent as explicit nulls, so both keys are present in the message.
  params.AddNull("ws");
  params.AddNull("path");
  QVNSysJSONObject object;
  object.AddString("functionName", "selfUpdate");
  object.AddObject("params", params);
  return object.SaveAsJSON(out, true, ZEPUnicodeString());
}

// ---------------------------------------------------------------------------
// Installing.

HRESULT QVNSysAppUpgradeManager::InstallLauncher(const QVNSysUpgradeParamAction& action,
                                                 const QVNSysAppUpgradeParamCheck& check,
                                                 QVNSysAppUpgradePodInfo& pod) {
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  // Only for the state in which no launcher answers; a launcher that is present goes through
  // UpgradeLauncher.
  if (UpdateInstruction != UPDATE_NO_LAUNCHER) return E_FAIL;
  UpdateInstruction_t state = UPDATE_UNKNOWN;
  HRESULT hr = CheckLauncherUpdate(check.OrchanURL, state, pod);
  if (FAILED(hr)) return hr;
  // The state of "no launcher" holds until one comes back.
  UpdateInstruction = UPDATE_NO_LAUNCHER;
  std::string folder;
  // TestMode needs no folder: it requests the package but stores nothing and starts no installer,
  // while the subscription, progress calls and wait still take place.
  if (!TestMode && !PrivateFolder(folder)) return E_FAIL;
  NotifyProgress(action, UPGRADE_PROGRESS_BEFORE_LAUNCHER_DOWNLOAD);

  // From here errors are collected in `failure` instead of returned, so that the after-download
  // progress is reported and the file removed in one place.
  HRESULT failure = S_OK;
  int fd = -1;
  std::string path;
  std::string url = LauncherInfo.Url.GetUTF8();
  // The package is a program run with raised rights: it comes over https
  // only, its peer's certificate and host checked by the client.
  if (!IsHttps(url)) {
    trace->Error(kFile, __LINE__, "Launcher package refused: not an https URL");
    failure = E_FAIL;
  }
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  if (SUCCEEDED(failure)) {
    int mode = 0x10000;
    int r = client.AddRequestHeaders("Cache-control: no-cache\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
    if (r == 0) r = client.SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, sizeof mode);
    if (r == 0) r = client.Get(url.c_str(), 1, nullptr);
    if (r != 0) failure = E_FAIL;
    // The first address being https says nothing about where a redirect led, so the last one is
    // checked as well, before any byte is stored.
    const char* last = SUCCEEDED(failure) ? client.GetLastRedirectUrl() : nullptr;
    if (SUCCEEDED(failure) && last && *last && !IsHttps(last)) {
      trace->Error(kFile, __LINE__, "Launcher package refused: redirected to a URL that is not https");
      failure = E_FAIL;
    }
  }
  if (SUCCEEDED(failure) && !TestMode) {
    for (int k = 0; k < 5 && fd < 0; ++k) {
      // Names tried are QORVANTHEUMLauncher.msi, then QORVANTHEUMLauncher.1.msi up to .4.msi.
      path = folder + "/QORVANTHEUMLauncher" + (k ? "." + std::to_string(k) : std::string()) + ".msi";
      // A package of an earlier run is replaced; a name that cannot be
      // freed (another program's) is passed over for the next.
      if (unlink(path.c_str()) != 0 && errno != ENOENT) continue;
      // O_EXCL insists on a file created by this very call: if the name reappears after the
      // unlink, open fails and the next name is tried.
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) failure = E_FAIL;
  }
  if (SUCCEEDED(failure) && !TestMode) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    LONGLONG written = 0;
    for (int end = 0; !end && SUCCEEDED(failure);) {
      LONGLONG size = 0;
      char* piece = nullptr;
      // Each piece belongs to this loop and is freed on the error path as well as after writing.
      int rc = client.DownloadEx(4096, &size, &piece, &end);
      if (rc != 0) {
        free(piece);
        trace->Error(kFile, __LINE__, "Download chunck of Launcher failed (%d)", rc);
        failure = E_FAIL;
        break;
      }
      size_t done = 0;
      // write may take less than asked: if 1000 of 4096 bytes go out, the next round continues at
      // offset 1000 with 3096 left. Only bytes actually written enter the digest and the count.
      while (piece && size > 0 && done < static_cast<size_t>(size)) {
        ssize_t w = write(fd, piece + done, static_cast<size_t>(size) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        EVP_DigestUpdate(md, piece + done, static_cast<size_t>(w));
        done += static_cast<size_t>(w);
      }
      free(piece);
      written += static_cast<LONGLONG>(done);
      // Catches a failed write and also a missing buffer with a positive size, since both leave
      // `done` short.
      if (size > 0 && done != static_cast<size_t>(size)) {
        trace->Error(kFile, __LINE__, "Download of Launcher failed about file writting (%d)", E_ABORT);
        failure = E_ABORT;
      }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // Finished even after a failure so the context is released on one path; the digest is compared
    // only on success.
    EVP_DigestFinal_ex(md, digest, &n);
    EVP_MD_CTX_free(md);
    // Write errors that the system postponed can surface here, before the package is accepted.
    if (SUCCEEDED(failure) && fsync(fd) != 0) failure = E_FAIL;
    // Both must match the offer, so a download cut short or altered is deleted below and never
    // run.
    if (SUCCEEDED(failure) && (written != LauncherInfo.Size || !SameDigest(LowerHex(digest, n), LauncherInfo.Md5))) {
      trace->Error(kFile, __LINE__, "Launcher package refused: its size or digest is not the one offered");
      failure = E_FAIL;
    }
    // Nobody writes to the package from now on: it stays read-only.
    if (SUCCEEDED(failure)) fchmod(fd, 0400);
  }
  NotifyProgress(action, UPGRADE_PROGRESS_AFTER_LAUNCHER_DOWNLOAD);
  if (FAILED(failure)) {
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
    return failure;
  }

  // Set up only now so that the subscription precedes the installer. A launcher that starts while
  // the installer is still running has then already signalled the event. The destructor closes
  // both handles on every return.
  Comeback comeback;
  hr = InitLauncherModification(comeback);
  if (FAILED(hr)) {
    if (fd >= 0) close(fd);
    return hr;
  }
  NotifyProgress(action, UPGRADE_PROGRESS_BEFORE_LAUNCHER_INSTALL);
  if (!TestMode) hr = RunInstaller(path);
  if (fd >= 0) close(fd);
  // An installer failure skips the wait, as no come-back is to be expected; the after-install
  // progress is still reported.
  if (SUCCEEDED(hr)) hr = WaitLauncherComeback(comeback.event, kInstallComebackMs);
  NotifyProgress(action, UPGRADE_PROGRESS_AFTER_LAUNCHER_INSTALL);
  return hr;
}

// ---------------------------------------------------------------------------
// Self-update.

HRESULT QVNSysAppUpgradeManager::UpgradeLauncher(const QVNSysUpgradeParamAction& action,
                                                 const QVNSysAppUpgradeParamCheck& check) {
  if (UpdateInstruction != UPDATE_OFFERED && UpdateInstruction != UPDATE_REQUIRED) return E_FAIL;
  NotifyProgress(action, UPGRADE_PROGRESS_BEFORE_LAUNCHER_SELFUPDATE);
  // The steps sit in a lambda so that each early return still passes the after-selfupdate progress
  // call, and so that the come-back handles are closed before it.
  HRESULT hr = [&]() -> HRESULT {
    ZEPUnicodeString ticket;
    HRESULT r = GetCASTGC(action.WardgateURL, ticket);
    if (FAILED(r)) return r;
    ZEPUnicodeString arguments;
    r = BuildJSONLauncherSelfUpdate(arguments, LauncherInfo);
    if (FAILED(r)) return r;
    r = CheckLauncher(POST_IS_DAEMON_BUSY);
    // S_OK answers "yes, busy" here, so success ends the update; another non-failing result means
    // the launcher is free.
    if (r == S_OK) return QVNSYS_APPUPGRADE_E_LAUNCHER_BUSY;
    if (FAILED(r)) return r;
    Comeback comeback;
    // Must precede the post: the launcher may restart before EncryptAndPost returns, and only
    // later entries are delivered.
    r = InitLauncherModification(comeback);
    if (FAILED(r)) return r;
    r = EncryptAndPost(check.OrchanURL, action.WardgateURL, ticket, arguments, FUNCTION_SELF_UPDATE);
    if (FAILED(r)) return r;
    return WaitLauncherComeback(comeback.event, kSelfUpdateComebackMs);
  }();
  NotifyProgress(action, UPGRADE_PROGRESS_AFTER_LAUNCHER_SELFUPDATE);
  return hr;
}
