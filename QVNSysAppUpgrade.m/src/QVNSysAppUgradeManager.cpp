// The launcher client: finding the launcher, its two simple queries, the
// function request with its enciphered arguments and tickets, and the
// decoders of the launcher's and the platform's replies.
#include "QVNSysAppUgradeManager.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "KT7WinBase.h"
#include "QVNSysAppUpgradeHelperInternal.h"
#include "QVNSysAppUpgradeLoopbackOwnerInternal.h"
#include "QVNSysJSON.h"
#include "QVNSysTrace.h"
#include "WebLogonPanel.h"
#include "ZEPBwkSystem.h"
#include "ZEPSysCookie.h"

namespace {

const char* const kFile = "QVNSysAppUgradeManager";
// Tried in this order by CheckLauncherPort, which keeps the first port that answers.
const char* const kLauncherHttpPorts[] = {"20250", "33150", "40550"};
// Tried only after no plain HTTP port has answered or when that round is skipped.
const char* const kLauncherHttpsPorts[] = {"20300", "33200", "40600"};
// The platform release this client belongs to, sent as its identity.
const int kPlatformMajor = 6;
const int kPlatformRelease = 424;
// Handed out by GetCASTGC in test mode in place of a real cookie value.
const char* const kTestTicket = "fakeTGTval";
// A media function may take the launcher this long.
const DWORD kMediaReceiveTimeoutMs = 300000;

// The reply as a JSON object with an integer "returnCode": 0, or
// 0x803D0000 for a reply of another shape.
HRESULT ParseReturnCode(const char* reply, QVNSysJSON& json, long long& code) {
  if (FAILED(json.Set(reply))) return QVNSYS_APPUPGRADE_E_FORMAT;
  const QVNSysJSONValue& rc = json.GetByString("returnCode");
  if (!rc.IsInt()) return QVNSYS_APPUPGRADE_E_FORMAT;
  // code is written only on success. A code other than 0 is still S_OK here; judging it is left to
  // the caller.
  code = rc.GetInt();
  return S_OK;
}

// As ParseReturnCode, for a reply that must say 0: another code is traced
// with failureFormat (none when null) and answers E_FAIL.
HRESULT ParseSuccess(const char* reply, QVNSysJSON& json, const char* failureFormat) {
  // A missing reply is E_FAIL, which keeps it apart from a reply that came but has the wrong
  // shape.
  if (reply == nullptr) return E_FAIL;
  long long code = 0;
  HRESULT hr = ParseReturnCode(reply, json, code);
  if (FAILED(hr)) return hr;
  if (code != 0) {
    // The code is the only value passed along, as a long long, so failureFormat must hold exactly
    // one %lli.
    if (failureFormat) QVNSysAppUpgradeTrace()->Error(kFile, __LINE__, failureFormat, code);
    return E_FAIL;
  }
  return S_OK;
}

// Posts the form body to url and keeps the answer. The body may hold a
// ticket, so it does not outlive the request. E_FAIL when no answer came,
// 0x803D0005 when the answer is the platform's login page.
HRESULT PostForm(const ZEPUnicodeString& url, std::string& body, DWORD receiveTimeoutMs, std::string& answer) {
  QVNSysAppUpgradeRequest request;
  request.SetReceiveTimeout(receiveTimeoutMs);
  int r = request.Post(url.GetUTF8().c_str(), body.c_str(), static_cast<LONGLONG>(body.size()));
  // Done before the result is looked at, so that the failure paths wipe the body too. The caller's
  // string keeps its length but now holds zero bytes, and cannot be posted again.
  std::fill(body.begin(), body.end(), '\0');
  if (r != 0 || !request.HasAnswer()) return E_FAIL;
  // Tested before the answer is copied, so a login page never reaches the decoders and answer
  // stays as it was.
  if (QVNSysAppUpgradeToolsCheckForLoginRedirect(request.Client())) return QVNSYS_APPUPGRADE_E_LOGIN_PAGE;
  answer = request.Answer();
  return S_OK;
}

bool ReadText(const QVNSysJSONValue& object, const char* key, ZEPUnicodeString& into) {
  const QVNSysJSONValue& v = object.GetByString(key);
  // On a missing or non-string value the target keeps its old text. A decoder that reads several
  // fields may thus have stored the first ones when a later one fails.
  if (!v.IsString()) return false;
  into = v.GetString();
  return true;
}

}  // namespace

QVNSysAppUpgradeManager::QVNSysAppUpgradeManager()
    : UpdateInstruction(UPDATE_UNKNOWN), TestMode(false), TestProbeTried(false) {
  QVNSysAppUpgradeTrace();
  Reset();
}

QVNSysAppUpgradeManager::QVNSysAppUpgradeManager(ZEPUnicodeString launcherUrl)
    : UpdateInstruction(UPDATE_UNKNOWN), TestMode(false), TestProbeTried(false) {
  QVNSysAppUpgradeTrace();
  Reset();
  // Must come after Reset, which empties the address and turns test mode off.
  LauncherURL = launcherUrl;
  TestMode = true;
}

QVNSysAppUpgradeManager::~QVNSysAppUpgradeManager() = default;

// Clears what was learnt about the launcher and also the collected variable data and test mode. A
// manager built for testing is an ordinary one afterwards.
void QVNSysAppUpgradeManager::Reset() {
  LauncherURL.Empty();
  DaemonVersion.Empty();
  MsiVersion.Empty();
  LauncherInfo.Version.Empty();
  LauncherInfo.Md5.Empty();
  LauncherInfo.Url.Empty();
  LauncherInfo.Size = 0;
  InstVarData.RemoveAll();
  UninstVarData.RemoveAll();
  UpdateInstruction = UPDATE_UNKNOWN;
  InstallId.Empty();
  Ruxo.Empty();
  TestMode = false;
  TestProbeTried = false;
}

void QVNSysAppUpgradeManager::AddInstVarData(const char* key, const char* value) {
  // A pair with a null key or value is dropped without notice.
  if (key && value) InstVarData.AddString(key, value);
}

void QVNSysAppUpgradeManager::AddUninstVarData(const char* key, const char* value) {
  if (key && value) UninstVarData.AddString(key, value);
}

void QVNSysAppUpgradeManager::NotifyProgress(const QVNSysUpgradeParamAction& action, UpgradeProgress_t step) {
  // The callback is optional, and its middle argument is 0 for every step reported through here.
  if (action.ProgressCallback) action.ProgressCallback(step, 0, action.ProgressContext);
}

// ---------------------------------------------------------------------------
// Finding the launcher.

bool QVNSysAppUpgradeManager::IsLauncherTrusted(const ZEPUnicodeString& url) {
  unsigned owner = 0;
  std::string text = url.GetUTF8();
  switch (QVNSysAppUpgradeCheckLoopbackListener(text, owner)) {
    case QVNSYS_LISTENER_NOT_LOOPBACK:
    // An address that is not loopback passes as well: the owner of a port is judged only for this
    // machine.
    case QVNSYS_LISTENER_TRUSTED:
      return true;
    case QVNSYS_LISTENER_FOREIGN:
      QVNSysAppUpgradeTrace()->Warning("Launcher at %s refused: its port is held by user %u, not by root or this user",
                                       text.c_str(), owner);
      return false;
    // Nobody listening is an ordinary case while the ports are tried one by one, so it is traced
    // as information and not as a warning.
    case QVNSYS_LISTENER_NONE:
      QVNSysAppUpgradeTrace()->Info("No launcher listens at %s", text.c_str());
      return false;
    default:
      // An owner that cannot be determined counts as a refusal, so an unexpected result never lets
      // a request through.
      QVNSysAppUpgradeTrace()->Warning("Launcher at %s refused: the owner of its port cannot be read", text.c_str());
      return false;
  }
}

// S_OK means that the known address still answers, S_FALSE that a new one was found and stored.
// Both are success codes, so a caller that must fetch the version again after a change has to
// compare the value itself.
HRESULT QVNSysAppUpgradeManager::CheckLauncherPort() {
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  QVNSysAppUpgradeRequest request;
  auto answers = [&](const ZEPUnicodeString& url) {
    // The owner of the port is checked before anything is sent to it.
    if (!IsLauncherTrusted(url)) return false;
    return request.Get(url.GetUTF8().c_str(), 1) == 0;
  };
  if (!LauncherURL.IsEmpty()) {
    if (answers(LauncherURL)) return S_OK;
    // In test mode the first failure is reported as a missing launcher, with the given address
    // kept. At the second failure TestProbeTried is set, so control goes on to Reset and the
    // ordinary search.
    if (TestMode && !TestProbeTried) {
      TestProbeTried = true;
      UpdateInstruction = UPDATE_NO_LAUNCHER;
      trace->Warning("Could NOT retrieve Launcher port%s", " (for testing purpose)");
      return QVNSYS_APPUPGRADE_E_NO_LAUNCHER;
    }
    // This empties DaemonVersion too, so the version query must run again before PostFunction
    // accepts a request.
    Reset();
  }
  ZEPUnicodeString ignored;
  // Only the presence of the variable counts: when it is found, the HTTP round is skipped, and its
  // value is not used.
  if (!QVNGetEnvInt("QVN_QORV_CHECK_UPDATE_LAUNCHERHTTP", ignored)) {
    for (const char* port : kLauncherHttpPorts) {
      ZEPUnicodeString url = ZEPUnicodeString("http://127.0.0.1:") + port;
      if (answers(url)) {
        LauncherURL = url;
        return S_FALSE;
      }
    }
  }
  ZEPUnicodeString host;
  // An empty setting is treated like a missing one, as the address built below needs a host name.
  if (!QVNGetEnvInt("QVN_QORV_CHECK_UPDATE_LAUNCHERHOST", host) || host.IsEmpty())
    host = QVNSYS_APPUPGRADE_LAUNCHER_HOST;
  for (const char* port : kLauncherHttpsPorts) {
    ZEPUnicodeString url = ZEPUnicodeString("https://") + host + ":" + port;
    if (answers(url)) {
      LauncherURL = url;
      return S_FALSE;
    }
  }
  // LauncherURL is empty at this point, either from the start or through the Reset above, so
  // CheckLauncher and PostFunction will refuse to run.
  UpdateInstruction = UPDATE_NO_LAUNCHER;
  trace->Warning("Could NOT retrieve Launcher port%s", "");
  return QVNSYS_APPUPGRADE_E_NO_LAUNCHER;
}

// ---------------------------------------------------------------------------
// The launcher's simple queries.

HRESULT QVNSysAppUpgradeManager::CheckLauncher(BasicPostType_t type) {
  // CheckLauncherPort must have found an address first.
  if (LauncherURL.IsEmpty()) return E_FAIL;
  // Each type other than POST_GET_VERSION asks for the busy state, and the choice of decoder below
  // follows the same test.
  ZEPUnicodeString url = LauncherURL + (type == POST_GET_VERSION ? "/getVersion" : "/isDaemonBusy");
  static const char kBody[] = "veltromId=NATIVE_APP";
  QVNSysAppUpgradeRequest request;
  // The size of the array includes the closing zero byte, which is not part of the form.
  int r = request.Post(url.GetUTF8().c_str(), kBody, static_cast<LONGLONG>(sizeof(kBody) - 1));
  if (r != 0 || !request.HasAnswer()) return E_FAIL;
  return type == POST_GET_VERSION ? DecodeJSONGetVersion(request.Answer()) : DecodeJSONIsDaemonBusy(request.Answer());
}

HRESULT QVNSysAppUpgradeManager::DecodeJSONGetVersion(const char* reply) {
  QVNSysJSON json;
  HRESULT hr = ParseSuccess(reply, json, "JSON about getVersion returnCode:%lli");
  if (hr != S_OK) return hr;
  // The accepted shape is {"returnCode":0,"content":{"daemon":"1.2","msi":"3.4"}}. The daemon
  // version is needed later by PostFunction, the msi version by DecodeJSONLauncherCheck.
  const QVNSysJSONValue& content = json.GetByString("content");
  if (!content.IsObject()) return QVNSYS_APPUPGRADE_E_FORMAT;
  if (!ReadText(content, "daemon", DaemonVersion)) return QVNSYS_APPUPGRADE_E_FORMAT;
  if (!ReadText(content, "msi", MsiVersion)) return QVNSYS_APPUPGRADE_E_FORMAT;
  return S_OK;
}

HRESULT QVNSysAppUpgradeManager::DecodeJSONIsDaemonBusy(const char* reply) {
  QVNSysJSON json;
  HRESULT hr = ParseSuccess(reply, json, nullptr);
  if (hr != S_OK) return hr;
  const QVNSysJSONValue& content = json.GetByString("content");
  if (!content.IsBool()) return QVNSYS_APPUPGRADE_E_FORMAT;
  // S_OK means busy and S_FALSE means idle. SUCCEEDED is true for both, so callers have to compare
  // with S_OK.
  return content.GetBool() ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// Functions.

HRESULT QVNSysAppUpgradeManager::PostFunction(const ZEPUnicodeString& orchanUrl, const ZEPUnicodeString& transient,
                                              const ZEPUnicodeString& ticket, const char* encipheredArguments,
                                              FunctionType_t type) {
  // The daemon version comes from the getVersion query, which therefore has to succeed before a
  // function can be posted.
  if (LauncherURL.IsEmpty() || DaemonVersion.IsEmpty() || encipheredArguments == nullptr) return E_FAIL;
  // The ticket goes to whoever listens on the launcher's port now: check
  // again that it is no stranger's, as a launcher may have gone since it was
  // found.
  if (!IsLauncherTrusted(LauncherURL)) {
    // Forgetting the address makes the next CheckLauncherPort search all the ports again.
    LauncherURL.Empty();
    UpdateInstruction = UPDATE_NO_LAUNCHER;
    return QVNSYS_APPUPGRADE_E_NO_LAUNCHER;
  }
  // Every value is percent-encoded, so that none can end its field or add
  // another; plain values (letters, digits, "-._~") read as they are.
  std::string body = "veltromId=NATIVE_APP";
  // Continues the value begun above without a separator, so the field reads
  // "veltromId=NATIVE_APP6-424-0".
  body += std::to_string(kPlatformMajor) + "-" + std::to_string(kPlatformRelease) + "-0";
  body += "&version=" + QVNSysAppUpgradeFormEncode(DaemonVersion);
  body += "&xkxo_transient_auth_url=" + QVNSysAppUpgradeFormEncode(transient);
  body += "&castgc=" + QVNSysAppUpgradeFormEncode(ticket);
  // Names the decrypt service on the same server whose encrypt service EncryptAndPost used, so
  // that the receiver of the arguments knows where they can be read back.
  body += "&cryptws=" + QVNSysAppUpgradeFormEncode(orchanUrl + "/security/decrypt");
  body += "&arg=" + QVNSysAppUpgradeFormEncode(encipheredArguments);

  std::string answer;
  // PostForm wipes the body, which holds both tickets, whether or not the request succeeds. The
  // long timeout applies to media functions alone; the others pass 0.
  HRESULT hr = PostForm(LauncherURL + "/function", body, type == FUNCTION_MEDIA ? kMediaReceiveTimeoutMs : 0, answer);
  if (hr != S_OK) return hr;
  switch (type) {
    case FUNCTION_LIST_INSTALL:
      return DecodeJSONFunctionListInstall(answer.c_str());
    case FUNCTION_SELF_UPDATE:
      return DecodeJSONFunctionSelfUpdate(answer.c_str());
    // Media functions come here too and are decoded like an install.
    default:
      return DecodeJSONFunctionInstall(answer.c_str());
  }
}

// Reads the return code itself instead of using ParseSuccess, so that a reply without one leaves
// its own trace message.
HRESULT QVNSysAppUpgradeManager::DecodeJSONFunctionListInstall(const char* reply) {
  if (reply == nullptr) return E_FAIL;
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  QVNSysJSON json;
  if (FAILED(json.Set(reply))) return QVNSYS_APPUPGRADE_E_FORMAT;
  const QVNSysJSONValue& rc = json.GetByString("returnCode");
  if (!rc.IsInt()) {
    trace->Error(kFile, __LINE__, "JSON about discoverAllInstall error, no returnCode");
    return QVNSYS_APPUPGRADE_E_FORMAT;
  }
  if (rc.GetInt() != 0) {
    trace->Error(kFile, __LINE__, "JSON about discoverAllInstall returnCode %lli", rc.GetInt());
    return E_FAIL;
  }
  const QVNSysJSONValue& content = json.GetByString("content");
  // Exactly one installation is expected, as in
  // {"returnCode":0,"content":[{"id":"a","ruxo":"b"}]}. An empty list or two entries are a format
  // error, since there is one InstallId and one Ruxo to fill.
  if (!content.IsArray() || content.GetSize() != 1 || !content.GetAt(0).IsObject()) return QVNSYS_APPUPGRADE_E_FORMAT;
  const QVNSysJSONValue& install = content.GetAt(0);
  if (!ReadText(install, "id", InstallId)) return QVNSYS_APPUPGRADE_E_FORMAT;
  if (!ReadText(install, "ruxo", Ruxo)) return QVNSYS_APPUPGRADE_E_FORMAT;
  return S_OK;
}

HRESULT QVNSysAppUpgradeManager::DecodeJSONFunctionSelfUpdate(const char* reply) {
  QVNSysJSON json;
  // The return code is all that is looked at; any content is ignored.
  return ParseSuccess(reply, json, nullptr);
}

HRESULT QVNSysAppUpgradeManager::DecodeJSONFunctionInstall(const char* reply) {
  QVNSysJSON json;
  HRESULT hr = ParseSuccess(reply, json, "JSON about function returnCode:%lli");
  if (hr != S_OK) return hr;
  // In test mode a return code of 0 is enough; otherwise the content must also be an array, whose
  // elements are not examined.
  if (TestMode) return S_OK;
  return json.GetByString("content").IsArray() ? S_OK : QVNSYS_APPUPGRADE_E_FORMAT;
}

// Works in three steps, each needing the one before: the server enciphers the arguments, the logon
// panel supplies a transient ticket, and both go to the launcher with the caller's ticket. The
// first failure ends the chain, so nothing is posted to the launcher without enciphered arguments.
// A CAS address already in the environment wins over wardgateUrl; one set here stays for the rest
// of the process.
HRESULT QVNSysAppUpgradeManager::EncryptAndPost(const ZEPUnicodeString& orchanUrl, const ZEPUnicodeString& wardgateUrl,
                                                const ZEPUnicodeString& ticket, const ZEPUnicodeString& arguments,
                                                FunctionType_t type) {
  if (orchanUrl.IsEmpty() || arguments.IsEmpty()) return E_FAIL;
  std::string enciphered;
  {
    // The answer to this form is taken as it comes, without JSON decoding, and becomes the
    // function's argument.
    std::string body = "value=" + QVNSysAppUpgradeFormEncode(arguments);
    HRESULT hr = PostForm(orchanUrl + "/security/encrypt", body, 0, enciphered);
    if (hr != S_OK) return hr;
  }
  // The logon panel signs on at the CAS server of the process.
  if (!KT7GetEnvironment("TQUILLOER_CAS_URL", nullptr))
    KT7SetEnvironment("TQUILLOER_CAS_URL", wardgateUrl.GetUTF8().c_str());
  ZEPUnicodeString transient;
  {
    // The block ends the panel's life before the launcher request starts, which may take minutes
    // for a media function.
    WebLogonPanel panel(true);
    HRESULT hr = panel.GetTransientCASTGC(ZEPUnicodeString(), transient);
    // Only failure codes stop here; a success code other than S_OK goes on, unlike after the
    // encrypt request.
    if (FAILED(hr)) return hr;
  }
  return PostFunction(orchanUrl, transient, ticket, enciphered.c_str(), type);
}

// ---------------------------------------------------------------------------
// The ticket.

HRESULT QVNSysAppUpgradeManager::GetCASTGC(ZEPUnicodeString wardgateUrl, ZEPUnicodeString& ticket) {
  // No cookie store is touched in test mode.
  if (TestMode) {
    ticket = kTestTicket;
    return S_OK;
  }
  char* text = nullptr;
  HRESULT hr = ZEPSysGetCookie(wardgateUrl.GetUTF8().c_str(), "CASTGC", &text, ZEPSYS_COOKIE_HEADER);
  static const char kPrefix[] = "Cookie: CASTGC=";
  // The text must begin with the full header prefix, because the value is cut out below by that
  // fixed length.
  if (hr != 0 || text == nullptr || std::strncmp(text, kPrefix, sizeof(kPrefix) - 1) != 0) {
    // text may still be null here, which free accepts.
    free(text);
    return E_FAIL;
  }
  std::string value = text + sizeof(kPrefix) - 1;
  // The returned buffer holds the ticket in clear, so it is overwritten before it goes back to the
  // heap.
  std::fill(text, text + std::strlen(text), '\0');
  free(text);
  // Removes each line end wherever it stands. "Cookie: CASTGC=abc; CASTGC=def" with a line end
  // behind it becomes "abc; CASTGC=def" here and "abc" after the cut at ';'.
  for (size_t at; (at = value.find("\r\n")) != std::string::npos;) value.erase(at, 2);
  // Several cookies of that name (on different paths) come as one line:
  // the ticket is the first value alone.
  size_t end = value.find(';');
  if (end != std::string::npos) value.resize(end);
  ticket = ZEPUnicodeString(value);
  std::fill(value.begin(), value.end(), '\0');
  return S_OK;
}

// ---------------------------------------------------------------------------
// The platform's launcher offer.

HRESULT QVNSysAppUpgradeManager::DecodeJSONLauncherCheck(const char* reply, UpdateInstruction_t& state) {
  // Set before the first exit, so that a caller sees UPDATE_UNKNOWN after a failure. The member
  // UpdateInstruction changes only on success.
  state = UPDATE_UNKNOWN;
  if (reply == nullptr) return E_FAIL;
  QVNSysJSON json;
  if (FAILED(json.Set(reply))) return QVNSYS_APPUPGRADE_E_FORMAT;
  const QVNSysJSONValue& error = json.GetByString("error");
  // Only an error given as a string is traced and ends here; with an error of another type the
  // reply is judged by its result.
  if (error.IsString()) {
    QVNSysAppUpgradeTrace()->Error(kFile, __LINE__, "jsonrpc about Launcher error: %s",
                                   error.GetString().GetUTF8().c_str());
    return E_FAIL;
  }
  const QVNSysJSONValue& result = json.GetByString("result");
  if (!result.IsObject()) return QVNSYS_APPUPGRADE_E_FORMAT;
  // The fields go straight into LauncherInfo, so after a format error it may hold a mix of new and
  // old values. Use it only when S_OK is returned.
  if (!ReadText(result, "version", LauncherInfo.Version)) return QVNSYS_APPUPGRADE_E_FORMAT;
  if (!ReadText(result, "url", LauncherInfo.Url)) return QVNSYS_APPUPGRADE_E_FORMAT;
  if (!ReadText(result, "md5", LauncherInfo.Md5)) return QVNSYS_APPUPGRADE_E_FORMAT;
  const QVNSysJSONValue& size = result.GetByString("size");
  if (!size.IsInt()) return QVNSYS_APPUPGRADE_E_FORMAT;
  LauncherInfo.Size = size.GetInt();
  // Both options and forceUpdate may be absent, which means not required. When present with the
  // wrong type they make the whole reply a format error and are not ignored.
  bool required = false;
  const QVNSysJSONValue& options = result.GetByString("options");
  if (options.IsDefined()) {
    if (!options.IsObject()) return QVNSYS_APPUPGRADE_E_FORMAT;
    const QVNSysJSONValue& force = options.GetByString("forceUpdate");
    if (force.IsDefined()) {
      if (!force.IsBool()) return QVNSYS_APPUPGRADE_E_FORMAT;
      required = force.GetBool();
    }
  }
  // MsiVersion must have been read by the getVersion query before. With "1.2" installed and "1.3"
  // offered the comparison is negative, and forceUpdate decides between required and offered. An
  // equal or newer installed version is up to date, even with forceUpdate set.
  if (QVNSysAppUpgradeToolsCompareVersion(MsiVersion, LauncherInfo.Version, ".") < 0)
    state = required ? UPDATE_REQUIRED : UPDATE_OFFERED;
  else
    state = UPDATE_UP_TO_DATE;
  UpdateInstruction = state;
  return S_OK;
}
