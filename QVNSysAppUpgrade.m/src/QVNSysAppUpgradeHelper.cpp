// The installation identity and the small tools of the upgrade client, and
// the one request set-up all its requests share.
#include "QVNSysAppUpgradeHelper.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "KT7WinRegistry.h"
#include "QVNSysAppUpgradeHelperInternal.h"
#include "QVNSysCASTools.h"
#include "QVNSysHKEY.h"
#include "QVNSysPath.h"
#include "QVNSysStdioFile.h"
#include "QVNSysTrace.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpDriver.h"
#include "ZEPToken.h"

namespace {

// Works out what is installed on this machine, which pod serves it, and whether upgrading applies
// at all. QVNSysAppUpgradeToolsGetAppData prefers the registry.json file; only when that cannot be
// loaded does it search the Windows registry for the installation that fits the running
// executable. QVNSysAppUpgradeToolsGetPodInfo asks the portal through QVNSysAppUpgradeRequest,
// which prepares the client anew for each request and owns the last answer. Environment variables
// can override or switch off several of these steps. The activation decision is computed once per
// process and then kept.
const char* const kFile = "QVNSysAppUpgradeHelper";
// Resolved against an installation root, so because of the leading ".." the InstallData folder is
// looked for beside that root, not inside it.
const char* const kRegistryJson = "..\\InstallData\\registry.json";
// Installations are direct subkeys of this key, whereas below kInstallKey they sit one level
// deeper and keep their values in a further "!" subkey. That is why the search takes a `common`
// switch.
const char* const kCommonKey = "SOFTWARE\\Vexmoria Korvanta\\N5_Common";
const char* const kInstallKey = "SOFTWARE\\Vexmoria Korvanta\\N5";
// Where the installation root ends in the executable's path; the Linux
// layout writes the same folders with '/'.
const char* const kBinFolders[] = {"\\win_b64\\code\\bin", "/win_b64/code/bin"};
const char* const kUpgradeExecutables[] = {"qorvantheum.exe", "vrydesktoplauncher.exe", "ruzovuvudaz.exe",
                                           "talmerkstart.exe", "talmerkstart2.exe"};

// Process entries may be stripped of everything from their first '.' on
// (a '.' that starts the text is part of the name).
ZEPUnicodeString StripEntry(const ZEPUnicodeString& text, bool strip) {
  if (!strip) return text;
  // Only a dot after the first character cuts: "ABC.x.y" becomes "ABC", while ".abc" is kept whole
  // because its dot is at 0.
  int dot = text.SearchSubString(ZEPUnicodeString("."), 0, ZEP_SEARCH_FORWARD);
  if (dot > 0) return text.ExtractSubString(0, dot);
  return text;
}

// Leaves `into` untouched when the member is not a text, so an optional member can be read by
// ignoring the result, as is done for "clusterID".
bool ReadTextValue(const QVNSysJSONValue& object, const char* key, ZEPUnicodeString& into) {
  const QVNSysJSONValue& v = object.GetByString(key);
  if (!v.IsString()) return false;
  into = v.GetString();
  return true;
}

}  // namespace

QVNSysTrace* QVNSysAppUpgradeTrace() {
  // A local static is created on first use and its initialisation is thread-safe in C++11 and
  // later, so code running early in the process can already trace.
  static QVNSysTrace* trace = QVNSysTraceCreate__("AppUpgrade");
  return trace;
}

// Reads the leading number and ignores what follows: "12abc" gives 12. Without any digits it
// returns false and leaves `value` alone, so callers choose their own default.
bool QVNSysAppUpgradeReadInt(const ZEPUnicodeString& text, int& value) {
  std::string s = text.GetUTF8();
  const char* p = s.c_str();
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(p, &end, 10);
  if (end == p) return false;
  // Out-of-range numbers are clamped, not rejected: "3000000000" becomes 2147483647. strtoll
  // itself saturates on longer input, and the clamp then brings that result into int range too.
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  value = static_cast<int>(n);
  return true;
}

// Escapes each UTF-8 byte outside the unreserved set, so a space becomes "%20" rather than '+',
// and a two-byte letter such as C3 A9 becomes "%C3%A9". A null text gives an empty result.
std::string QVNSysAppUpgradeFormEncode(const char* utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!utf8) return out;
  // Bytes are read as unsigned because a negative char would make `c >> 4` an index before the
  // start of kHex.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p; ++p) {
    unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QVNSysAppUpgradeFormEncode(const ZEPUnicodeString& value) {
  // The temporary UTF-8 text lives until the whole expression ends, so the pointer stays valid
  // during the call.
  return QVNSysAppUpgradeFormEncode(value.GetUTF8().c_str());
}

// ---------------------------------------------------------------------------
// The common request set-up.

QVNSysAppUpgradeRequest::QVNSysAppUpgradeRequest() : m_client(static_cast<const char*>(nullptr), 1, 1) {}

QVNSysAppUpgradeRequest::~QVNSysAppUpgradeRequest() = default;

// Runs before each Get and Post, opening the connection first and then adding headers and options
// to it. The first non-zero result skips the remaining steps and is returned, so no request is
// sent on a half-prepared client.
int QVNSysAppUpgradeRequest::Prepare(const char* url) {
  int r = m_client.Connection(url);
  if (r == 0) r = m_client.AddRequestHeaders("Cache-control: no-cache\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
  if (r == 0) r = m_client.AddRequestHeaders("Accept: application/json, */*\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
  // A timeout of 0 means none was chosen; the client's own setting then stays in force.
  if (r == 0 && m_receiveTimeout != 0) {
    DWORD timeout = m_receiveTimeout;
    r = m_client.SetOptions(ZEPHTTP_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));
  }
  return r;
}

// Takes over the buffer the client allocated: its bytes are copied into m_answer and the buffer is
// released with free, so callers must not use it afterwards. Called with null and 0 it simply
// forgets the previous answer, since free accepts null.
void QVNSysAppUpgradeRequest::Keep(char* answer, int length) {
  m_answer.clear();
  m_hasAnswer = false;
  if (answer && length > 0) {
    // Copied by length rather than up to a terminator, so an answer containing zero bytes is kept
    // whole.
    m_answer.assign(answer, static_cast<size_t>(length));
    m_hasAnswer = true;
  }
  free(answer);
}

int QVNSysAppUpgradeRequest::Get(const char* url, int flags) {
  // Cleared before the preparation, so that a failed connection cannot leave the previous
  // request's answer looking like the new one.
  Keep(nullptr, 0);
  int r = Prepare(url);
  if (r != 0) return r;
  char* answer = nullptr;
  int length = 0;
  r = m_client.Get(url, flags, &answer, &length, nullptr);
  // Called even when the request failed: this frees the buffer and keeps any body that came with
  // the error.
  Keep(answer, length);
  return r;
}

int QVNSysAppUpgradeRequest::Post(const char* url, const char* body, LONGLONG length) {
  Keep(nullptr, 0);
  int r = Prepare(url);
  if (r != 0) return r;
  char* answer = nullptr;
  int answerLength = 0;
  // Unlike Get, which lets the caller choose the flags, a post always asks to keep the connection.
  r = m_client.Post(url, QVNSYS_APPUPGRADE_FLAG_KEEP_CONNECTION, body, length, QVNSYS_APPUPGRADE_BODY_FORMAT, nullptr,
                    &answer, &answerLength);
  Keep(answer, answerLength);
  return r;
}

// ---------------------------------------------------------------------------
// Access locks.

QVNSysAppUpgradeAccessLocks& QVNSysAppUpgradeAccessLocks::operator=(const QVNSysAppUpgradeAccessLocks& other) {
  Flag1 = other.Flag1;
  Flag2 = other.Flag2;
  Flag3 = other.Flag3;
  return *this;
}

QVNSysAppUpgradeAccessLocks& QVNSysAppUpgradeAccessLocks::operator=(QVNSysAppUpgradeAccessLocks&& other) noexcept {
  // The flags are plain values, so moving is the same as copying and the source keeps its own.
  Flag1 = other.Flag1;
  Flag2 = other.Flag2;
  Flag3 = other.Flag3;
  return *this;
}

HRESULT QVNSysAppUpgradeToolsGetAccessLocks(QVNSysAppUpgradeAccessLocks& out, ZEPUnicodeString) {
  ZEPUnicodeString value;
  int bits = 0;
  if (QVNGetEnvInt("QVN_QORV_CHECK_UPDATE_ACCESSLOCKS", value)) {
    // Text that is not a number counts as 0, the same as an unset variable: all three flags off.
    if (!QVNSysAppUpgradeReadInt(value, bits)) bits = 0;
  }
  // Each flag is one bit of the number: "5" is 4 + 1, so Flag1 and Flag3 become 1 and Flag2
  // becomes 0. The result is S_FALSE in all cases, so it does not reveal whether the variable was
  // set.
  out.Flag1 = (bits & 1) ? 1 : 0;
  out.Flag2 = (bits & 2) ? 1 : 0;
  out.Flag3 = (bits & 4) ? 1 : 0;
  return S_FALSE;
}

// ---------------------------------------------------------------------------
// The installation file.

void QVNSysAppUpgradeToolsGetRegistryJsonPath(ZEPUnicodeString& out, const ZEPUnicodeString& base) {
  // There is no result code; an empty `out` is how callers learn that no file was found. The given
  // base is tried first and then the roots in ZEPInstallPath, in their order.
  out.Empty();
  const ZEPUnicodeString relative(kRegistryJson);
  ZEPUnicodeString found;
  if (!base.IsEmpty() && QVNFindFileByRelPath(relative, found, base) == S_OK) {
    out = found;
    return;
  }
  ZEPUnicodeString roots;
  QVNGetEnvInt("ZEPInstallPath", roots);
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  if (roots.IsEmpty()) {
    trace->Warning("QVNSysAppUpgradeToolsGetRegistryJsonPath registry.json file not found in %s", "");
    return;
  }
  int start = 0;
  const int length = roots.GetLength();
  // Walks the list at its semicolons and skips empty parts: "A;;B" tries "A", passes over the
  // empty part and tries "B". `<=` lets a list ending in ';' take one last, empty turn, which the
  // `semi < 0` test then ends.
  while (start <= length) {
    int semi = roots.SearchSubString(ZEPUnicodeString(";"), start, ZEP_SEARCH_FORWARD);
    int end = semi < 0 ? length : semi;
    ZEPUnicodeString root = roots.ExtractSubString(start, end - start);
    if (!root.IsEmpty() && QVNFindFileByRelPath(relative, found, root) == S_OK) {
      out = found;
      return;
    }
    if (semi < 0) break;
    start = semi + 1;
  }
  trace->Warning("QVNSysAppUpgradeToolsGetRegistryJsonPath registry.json file not found in %s",
                 roots.GetUTF8().c_str());
}

HRESULT QVNSysAppUpgradeToolsGetRegistryJson(QVNSysJSONValue& out) {
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  ZEPUnicodeString path;
  // With no base given, only the roots in ZEPInstallPath are searched.
  QVNSysAppUpgradeToolsGetRegistryJsonPath(path, ZEPUnicodeString());
  if (path.IsEmpty()) return E_FAIL;
  QVNSysFileDescriptor fd;
  HRESULT hr = QVNSysFOpen(path, "rb", fd);
  if (FAILED(hr)) {
    trace->Error(kFile, __LINE__, "QVNSysAppUpgradeToolsGetRegistryJson Failed to open the file (hr: %i)",
                 static_cast<int>(hr));
    return hr;
  }
  LONGLONG size = 0;
  hr = QVNSysFSize(fd, size);
  if (FAILED(hr) || size <= 0) {
    trace->Error(kFile, __LINE__, "QVNSysAppUpgradeToolsGetRegistryJson Failed to get file size (hr: %i size: %i)",
                 static_cast<int>(hr), static_cast<int>(size));
    // An empty file comes with a successful code from QVNSysFSize, so a failure has to be put in
    // its place.
    if (!FAILED(hr)) hr = E_FAIL;
  } else if (size >= 0x7FFFFFFF) {
    // No installation file comes near this; refuse rather than truncate.
    hr = E_OUTOFMEMORY;
  } else {
    // One byte more than the file, because the JSON loader is given a C string and needs the
    // terminator.
    std::string buffer(static_cast<size_t>(size) + 1, '\0');
    DWORD read = 0;
    hr = QVNSysFRead(fd, buffer.data(), static_cast<DWORD>(size), read);
    if (!FAILED(hr)) {
      // A short read counts as failure, so a partly read file is never parsed.
      if (static_cast<LONGLONG>(read) < size) {
        hr = E_FAIL;
      } else {
        buffer[static_cast<size_t>(size)] = '\0';
        hr = QVNSysJSON::Load(buffer.c_str(), out);
      }
    }
  }
  // Reached by success and failure alike once the file is open. A failed close is only traced and
  // does not change the result of the read.
  if (FAILED(QVNSysFClose(fd))) trace->Warning("QVNSysAppUpgradeToolsGetRegistryJson Failed to close file handle");
  return hr;
}

HRESULT QVNSysAppUpgradeToolsExtractJsonPrd(const QVNSysJSONValue& prd, QVNSysAppUpgradePrdList& out,
                                            const bool& strip) {
  // Cleared first, then filled up to the first element that is not a text. For ["A.x", "B", 3]
  // with stripping, `out` ends as "A", "B" and the result is the format error, since 2 of 3 were
  // added. So the list is complete only on S_OK. An empty array is accepted and gives an empty
  // list.
  out.clear();
  if (!prd.IsArray()) return QVNSYS_APPUPGRADE_E_FORMAT;
  const size_t count = static_cast<size_t>(prd.GetSize());
  size_t added = 0;
  for (int i = 0; i < prd.GetSize(); ++i) {
    const QVNSysJSONValue& e = prd.GetAt(i);
    if (!e.IsString()) break;
    out.push_back(StripEntry(e.GetString(), strip));
    ++added;
  }
  if (added == count) return S_OK;
  QVNSysAppUpgradeTrace()->Error(kFile, __LINE__,
                                 "QVNSysAppUpgradeToolsExtractJsonPrd Incoherence of JSON (expected %zi, added %zi)",
                                 count, added);
  return QVNSYS_APPUPGRADE_E_FORMAT;
}

HRESULT QVNSysAppUpgradeToolsGetPrdList(QVNSysAppUpgradePrdList& out, const bool& strip) {
  QVNSysJSONValue json;
  // Load failures are all reduced to E_FAIL, while a badly formed "prd" keeps its own format code.
  // There is no registry fallback here, unlike in QVNSysAppUpgradeToolsGetAppData.
  if (FAILED(QVNSysAppUpgradeToolsGetRegistryJson(json))) return E_FAIL;
  return QVNSysAppUpgradeToolsExtractJsonPrd(json.GetByString("prd"), out, strip);
}

// ---------------------------------------------------------------------------
// The registry fallback.

HRESULT QVNSysAppUpgradeToolsMatchInstallPath(bool& common, const ZEPUnicodeString& keyName,
                                              const ZEPUnicodeString& root, ZEPUnicodeString& type,
                                              ZEPUnicodeString& key) {
  // The three outcomes steer the callers' search: S_OK with `type` and `key` set, S_FALSE when
  // nothing here fits and the search may go on, and E_FAIL, which ends it.
  QVNSysHKEY parent;
  if (parent.RegOpenKeyW(HKEY_LOCAL_MACHINE, keyName, KEY_READ) != ERROR_SUCCESS) return E_FAIL;
  DWORD subKeys = 0;
  if (RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS ||
      subKeys == 0)
    return S_FALSE;
  // Tells whether the entry opened most recently lacked a readable "Path"; after the loop this
  // decides between E_FAIL and S_FALSE.
  bool lastFailed = false;
  for (DWORD i = 0; i < subKeys; ++i) {
    WCHAR name[256];
    // Both input and output: RegEnumKeyExW replaces it with the length of the name, so it must be
    // set again for each subkey. A key name has at most 255 characters, which with the terminator
    // fills the buffer.
    DWORD nameSize = 256;
    if (RegEnumKeyExW(parent, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
    ZEPUnicodeString subName(name, static_cast<int>(nameSize));
    // In the common layout the values sit in the subkey itself, such as "N5_Common\X"; otherwise
    // one level further down, such as "N5\R1\X\!".
    ZEPUnicodeString text = keyName + "\\" + subName;
    if (!common) text += "\\!";
    // Written before the entry is known to fit, so after any result but S_OK it may name a key
    // that was merely examined.
    key = text;
    QVNSysHKEY install;
    ZEPUnicodeString path;
    lastFailed = true;
    if (install.RegOpenKeyW(HKEY_LOCAL_MACHINE, text, KEY_READ) != ERROR_SUCCESS) continue;
    WCHAR buffer[1024];
    // Counted in bytes, unlike the name size above, and reset on each turn because the call
    // overwrites it. A path too long for the buffer makes the call fail and the entry is passed
    // over.
    DWORD size = sizeof(buffer);
    DWORD valueType = 0;
    if (install.RegGetValueW(nullptr, u"Path", RRF_RT_REG_SZ, &valueType, buffer, &size) != ERROR_SUCCESS ||
        valueType != REG_SZ)
      continue;
    lastFailed = false;
    // No length is needed, since RegGetValueW guarantees the terminator for a text value.
    path = ZEPUnicodeString(buffer);
    if (path.Compare(root) > 0) {
      type = subName;
      return S_OK;
    }
  }
  return lastFailed ? E_FAIL : S_FALSE;
}

HRESULT QVNSysAppUpgradeToolsFindInstallKey(bool& common, ZEPUnicodeString executablePath, ZEPUnicodeString& type,
                                            ZEPUnicodeString& key) {
  // Finds the earliest place where either form of the bin folder begins; the part before it is the
  // installation root. For "C:\Apps\X\win_b64\code\bin\a.exe" the cut is at 9 and the root is
  // "C:\Apps\X". An executable elsewhere gives E_FAIL, which also stops the caller from trying the
  // other layout.
  int cut = -1;
  for (const char* folder : kBinFolders) {
    int at = executablePath.SearchSubString(ZEPUnicodeString(folder), 0, ZEP_SEARCH_FORWARD);
    if (at >= 0 && (cut < 0 || at < cut)) cut = at;
  }
  if (cut < 0) return E_FAIL;
  ZEPUnicodeString root = executablePath.ExtractSubString(0, cut);
  if (common) return QVNSysAppUpgradeToolsMatchInstallPath(common, ZEPUnicodeString(kCommonKey), root, type, key);

  QVNSysHKEY parent;
  if (parent.RegOpenKeyW(HKEY_LOCAL_MACHINE, ZEPUnicodeString(kInstallKey), KEY_READ) != ERROR_SUCCESS) return E_FAIL;
  DWORD subKeys = 0;
  if (RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS ||
      subKeys == 0)
    return E_FAIL;
  // S_FALSE doubles as "keep looking": the loop goes through the subkeys until one of them yields
  // a match or a failure, and either of these becomes the result.
  HRESULT result = S_FALSE;
  for (DWORD i = 0; i < subKeys && result == S_FALSE; ++i) {
    WCHAR name[256];
    DWORD nameSize = 256;
    if (RegEnumKeyExW(parent, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
    ZEPUnicodeString sub = ZEPUnicodeString(kInstallKey) + "\\" + ZEPUnicodeString(name, static_cast<int>(nameSize));
    result = QVNSysAppUpgradeToolsMatchInstallPath(common, sub, root, type, key);
  }
  return result;
}

HRESULT QVNSysAppUpgradeToolsGetAppKeyValues(const ZEPUnicodeString& key, QVNSysAppUpgradeParamCheck* check,
                                             const bool& strip) {
  if (check == nullptr) return E_INVALIDARG;
  QVNSysHKEY install;
  if (install.RegOpenKeyW(HKEY_LOCAL_MACHINE, key, KEY_READ) != ERROR_SUCCESS) return E_FAIL;
  // Ties each registry value to its field. All three are required, and as they are stored one by
  // one, a missing "SPlevel" leaves PkgId already replaced. InstallationType is not among them,
  // because the key search supplies it.
  struct {
    const char* name;
    ZEPUnicodeString* into;
  } values[] = {{"PkgId", &check->PkgId}, {"SPlevel", &check->SPlevel}, {"Type", &check->Type}};
  for (auto& v : values) {
    WCHAR buffer[1024];
    DWORD size = sizeof(buffer);
    DWORD valueType = 0;
    ZEPUnicodeString name(v.name);
    if (install.RegGetValueW(nullptr, name.c_str(), RRF_RT_REG_SZ, &valueType, buffer, &size) != ERROR_SUCCESS ||
        valueType != REG_SZ)
      return E_FAIL;
    *v.into = ZEPUnicodeString(buffer);
  }
  QVNSysHKEY prd;
  // The process entries are the names of the values under "prd", so their data is never read.
  if (prd.RegOpenKeyW(install, u"prd", KEY_READ) != ERROR_SUCCESS) return E_FAIL;
  check->ProcessIndex = 0;
  check->PrdList.clear();
  for (DWORD i = 0;; ++i) {
    WCHAR name[63];
    // The size given includes the terminator, so names of up to 62 characters fit; a longer one
    // fails the whole read instead of being cut.
    DWORD nameSize = 63;
    LSTATUS s = RegEnumValueW(prd, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    // Running out of values is the only successful way out of this endless loop, so S_OK means
    // that each name was read. The list may still be empty.
    if (s == ERROR_NO_MORE_ITEMS) return S_OK;
    if (s == ERROR_MORE_DATA) {
      QVNSysAppUpgradeTrace()->Error(kFile, __LINE__,
                                     "QVNSysAppUpgradeToolsGetAppKeyValues a prd key was more than 32 characters");
      return E_FAIL;
    }
    if (s != ERROR_SUCCESS) {
      QVNSysAppUpgradeTrace()->Error(
          kFile, __LINE__, "QVNSysAppUpgradeToolsGetAppKeyValues unexpected prd loop return (%i)", static_cast<int>(s));
      return E_FAIL;
    }
    check->PrdList.push_back(StripEntry(ZEPUnicodeString(name, static_cast<int>(nameSize)), strip));
  }
}

// ---------------------------------------------------------------------------
// The identity.

HRESULT QVNSysAppUpgradeToolsGetAppData(QVNSysAppUpgradeParamCheck* check, bool strip) {
  if (check == nullptr) return E_INVALIDARG;
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  QVNSysJSONValue json;
  HRESULT load = QVNSysAppUpgradeToolsGetRegistryJson(json);
  // Once the file loads, its content is final: a missing member gives the format error and the
  // registry is not consulted. The fallback is for a file that could not be found, read or parsed.
  if (!FAILED(load)) {
    HRESULT hr = QVNSYS_APPUPGRADE_E_FORMAT;
    // Evaluation stops at the first missing member, so on failure the earlier fields are already
    // overwritten and the later ones keep their old content.
    if (ReadTextValue(json, "Type", check->Type) && ReadTextValue(json, "InstallationType", check->InstallationType) &&
        ReadTextValue(json, "PkgId", check->PkgId) && ReadTextValue(json, "SPlevel", check->SPlevel) &&
        !FAILED(QVNSysAppUpgradeToolsExtractJsonPrd(json.GetByString("prd"), check->PrdList, strip))) {
      check->ProcessIndex = 0;
      hr = S_OK;
    }
    if (FAILED(hr)) trace->Error(kFile, __LINE__, "QVNSysAppUpgradeToolsGetAppData JSON format is not has expected");
    return hr;
  }
  ZEPUnicodeString ignored;
  // The variable only has to exist; its value is ignored. The caller then gets the file's own
  // failure code.
  if (QVNGetEnvInt("QVN_QORV_CHECK_UPDATE_NOREGISTRYFALLBACK", ignored)) {
    trace->Error(kFile, __LINE__,
                 "QVNSysAppUpgradeToolsGetAppData Failed to load registry.json file and registry fallback is "
                 "deactivated");
    return load;
  }
  trace->Warning("QVNSysAppUpgradeToolsGetAppData Failed to load registry.json file, so try finding keys as fallback");
  ZEPUnicodeString executable;
  QVN::GetFilePathExecutable(executable);
  ZEPUnicodeString key;
  // The common layout is searched first. Only S_FALSE, meaning that nothing fitted, leads to the
  // second search; a failure does not.
  bool common = true;
  HRESULT found = QVNSysAppUpgradeToolsFindInstallKey(common, executable, check->InstallationType, key);
  if (found == S_FALSE) {
    common = false;
    found = QVNSysAppUpgradeToolsFindInstallKey(common, executable, check->InstallationType, key);
  }
  HRESULT hr = E_FAIL;
  if (found == S_OK) {
    // The registry entries are stripped whatever the caller asked for, while the file's entries
    // follow `strip`.
    const bool alwaysStrip = true;
    hr = QVNSysAppUpgradeToolsGetAppKeyValues(key, check, alwaysStrip);
  }
  if (FAILED(hr)) trace->Error(kFile, __LINE__, "QVNSysAppUpgradeToolsGetAppData Registry key fallback failed");
  return hr;
}

// ---------------------------------------------------------------------------
// Pod information.

HRESULT QVNSysAppUpgradeToolsGetPodInfo(QVNSysAppUpgradePodInfo& pod, const char* orchanUrl) {
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  // Emptied before anything can fail, so a pod object used earlier does not carry its old values
  // into the new result.
  pod.PodID.Empty();
  pod.WebServiceURL.Empty();
  pod.ClusterID.Empty();
  ZEPUnicodeString query;
  // The variable holds the complete address to ask, and with it set `orchanUrl` is not looked at
  // and may be null. Otherwise the URL must contain the "/resources/AppsMngt" part before
  // "/infos/build" is appended.
  if (!QVNGetEnvInt("QVDriveMediaPodReleaseIdUrl", query)) {
    if (orchanUrl == nullptr || std::strstr(orchanUrl, "/resources/AppsMngt") == nullptr) return E_INVALIDARG;
    query = ZEPUnicodeString(orchanUrl) + "/infos/build";
  }
  HRESULT hr;
  {
    QVNSysAppUpgradeRequest request;
    int r = request.Get(query.GetUTF8().c_str(), QVNSYS_APPUPGRADE_FLAG_KEEP_CONNECTION);
    if (r == 0) {
      if (!request.HasAnswer()) {
        hr = E_FAIL;
      } else if (QVNSysAppUpgradeToolsCheckForLoginRedirect(request.Client())) {
        // A login page can arrive as an ordinary successful answer, so this is tested before
        // parsing and gets its own code instead of a format error.
        hr = QVNSYS_APPUPGRADE_E_LOGIN_PAGE;
      } else {
        QVNSysJSON json;
        if (FAILED(json.Set(request.Answer()))) return QVNSYS_APPUPGRADE_E_FORMAT;
        // "build" and "onlineInstallURL" are required, and a missing one returns at once, skipping
        // the environment override at the end.
        if (!ReadTextValue(json.GetValue(), "build", pod.PodID)) {
          trace->Warning("Could NOT retrieve PodReleaseId");
          return QVNSYS_APPUPGRADE_E_FORMAT;
        }
        if (!ReadTextValue(json.GetValue(), "onlineInstallURL", pod.WebServiceURL)) {
          trace->Warning("Could NOT retrieve EnvironmentUrl");
          return QVNSYS_APPUPGRADE_E_FORMAT;
        }
        // Optional: when it is absent ClusterID stays empty, and the media arguments derive the
        // cluster from the portal URL.
        ReadTextValue(json.GetValue(), "clusterID", pod.ClusterID);
        hr = S_OK;
      }
    } else if (r == -500) {
      hr = QVNSYS_APPUPGRADE_E_LAUNCHER_TOO_OLD;
    } else {
      hr = E_FAIL;
    }
  }
  ZEPUnicodeString environmentUrl;
  // Applied even when the request failed, yet `hr` keeps that failure, so a filled WebServiceURL
  // does not prove success.
  if (QVNGetEnvInt("QVDriveMediaEnvironmentUrl", environmentUrl)) pod.WebServiceURL = environmentUrl;
  return hr;
}

// ---------------------------------------------------------------------------
// Small rules.

ZEPUnicodeString QVNSysAppUpgradeToolsGetClusterFromOrchanUrl(ZEPUnicodeString orchanUrl) {
  // Takes what lies between the first '-' and the last "-apps". In "tenant01-eu1-apps/x" these are
  // at 8 and 12, so three characters from 9 on give "eu1". In "tenant01-apps" both are at 8 and
  // the result is empty, as it is when "-apps" begins before position 8.
  int first = orchanUrl.SearchSubString(ZEPUnicodeString("-"), 0, ZEP_SEARCH_FORWARD);
  int last = orchanUrl.SearchSubString(ZEPUnicodeString("-apps"), -1, ZEP_SEARCH_BACKWARD);
  if (last >= 8 && first >= 0 && first < last) return orchanUrl.ExtractSubString(first + 1, last - first - 1);
  return ZEPUnicodeString();
}

// Compares part by part as numbers, returning 1, 0 or -1, so "2.10" is above "2.9".
int QVNSysAppUpgradeToolsCompareVersion(ZEPUnicodeString a, ZEPUnicodeString b, const ZEPUnicodeString& separator) {
  if (a == b) return 0;
  ZEPToken ta(a, separator);
  ZEPToken tb(b, separator);
  for (;;) {
    ZEPUnicodeString pa, pb;
    bool hasA = ta.GetNextToken(pa);
    bool hasB = tb.GetNextToken(pb);
    // When all shared parts are equal, the text with more parts is the greater, even if the extra
    // part is zero: "2.6.0" is above "2.6".
    if (hasA != hasB) return hasA ? 1 : -1;
    if (!hasA) return 0;
    int na = 0, nb = 0;
    // A part that is not a number counts as 0, so "2.x" and "2.0" compare as equal although the
    // texts differ.
    if (!QVNSysAppUpgradeReadInt(pa, na)) na = 0;
    if (!QVNSysAppUpgradeReadInt(pb, nb)) nb = 0;
    if (na != nb) return na > nb ? 1 : -1;
  }
}

bool QVNSysAppUpgradeToolsCheckForLoginRedirect(ZEPHttpClient& client) {
  char* text = nullptr;
  LONGLONG length = 0;
  // The client allocates the header text, so it is freed here, after the number has been read from
  // it and before the first return.
  int r = client.GetResponseHeaders(&text, &length, nullptr, HTTP_QUERY_STATUS_CODE, nullptr);
  int status = 0;
  bool ok = r == 0 && text != nullptr && length > 0 && QVNSysAppUpgradeReadInt(ZEPUnicodeString(text), status);
  free(text);
  // Only a 200 answer is examined for a login page. If the status cannot be read the answer is
  // false, and the caller goes on to treat the body as data.
  if (!ok || status != 200) return false;
  return IsRedirectedForLogin(client);
}

// ---------------------------------------------------------------------------
// Activation.

HRESULT QVNSysAppUpgradeToolsComputeAppUpgradeActive(bool& out) {
  QVNSysTrace* trace = QVNSysAppUpgradeTrace();
  // Set first because each path returns S_OK: the decision is carried by `out` alone.
  out = false;
  ZEPUnicodeString tenant;
  // The tenant comes from the first source that is not empty: one variable, then the other, then
  // the process argument. An empty variable counts as unset.
  if (!QVNGetEnvInt("RZ_ONLINE_INSTANCE", tenant) || tenant.IsEmpty()) {
    if (!QVNGetEnvInt("QVN_TENANT", tenant) || tenant.IsEmpty()) {
      tenant.Empty();
      QVNBwkGetArg("tenant", tenant);
    }
  }
  // Tested before the forcing variable, so QVN_QORV_CHECK_UPDATE cannot switch upgrades on without
  // a cloud tenant.
  if (tenant.IsEmpty() || tenant == "OnPremise") {
    trace->Info("QVNSysAppUpgradeToolsIsAppUpgradeActive deactivate because not on Cloud env");
    return S_OK;
  }
  ZEPUnicodeString forced;
  if (QVNGetEnvInt("QVN_QORV_CHECK_UPDATE", forced)) {
    // Only the exact text "off" deactivates; any other value, even an empty one, activates.
    out = !(forced == "off");
    trace->Info("QVNSysAppUpgradeToolsIsAppUpgradeActive %sactivation forced by env variable", out ? "" : "de");
    return S_OK;
  }
  WCHAR buffer[260] = {0};
  DWORD n = GetModuleFileNameW(nullptr, buffer, 260);
  // GetModuleFileNameW returns the buffer size when the path is too long; 259 then leaves out the
  // final position. If the call fails the length is 0, and an empty name matches none of the
  // programs.
  QVNSysPath path(ZEPUnicodeString(buffer, static_cast<int>(n < 260 ? n : 259)));
  ZEPUnicodeString name = path.GetName();
  trace->Info("QVNSysAppUpgradeToolsIsAppUpgradeActive exe name is %s", name.GetUTF8().c_str());
  QVNSysPath namePath(name);
  for (const char* candidate : kUpgradeExecutables) {
    // Linux builds of those programs carry the same names without ".exe".
    ZEPUnicodeString bare(candidate);
    // Drops the four characters of ".exe": "qorvantheum.exe" has 15 and keeps 11. Each entry of
    // kUpgradeExecutables must therefore end in ".exe".
    bare.Truncate(bare.GetLength() - 4);
    if (namePath == candidate || namePath == bare) out = true;
  }
  trace->Info("QVNSysAppUpgradeToolsIsAppUpgradeActive %sactive", out ? "" : "not ");
  return S_OK;
}

bool QVNSysAppUpgradeToolsIsAppUpgradeActive() {
  static std::once_flag once;
  static bool active = false;
  // Concurrent first callers wait for the one computation. The answer then holds for the life of
  // the process, so later changes to the environment variables have no effect.
  std::call_once(once, [] { QVNSysAppUpgradeToolsComputeAppUpgradeActive(active); });
  return active;
}
