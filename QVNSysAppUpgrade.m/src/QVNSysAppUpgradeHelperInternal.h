#pragma once
// Inside the upgrade client: its trace, the registry fallback of the
// installation identity, and the one way every request of the client goes
// out (a fresh synchronous client per request, the same header lines, keep
// connection, no Content-Type line).
#include <string>

#include "QVNSysAppUpgradeHelper.h"
#include "QVNSysTrace.h"
#include "ZEPHttpClient.h"

// The trace "AppUpgrade", created on first use.
QVNSysTrace* QVNSysAppUpgradeTrace();

// The installation file beside `base` when given, else beside the first root
// of ZEPInstallPath that holds one; empty when none does.
void QVNSysAppUpgradeToolsGetRegistryJsonPath(ZEPUnicodeString& out, const ZEPUnicodeString& base);
HRESULT QVNSysAppUpgradeToolsExtractJsonPrd(const QVNSysJSONValue& prd, QVNSysAppUpgradePrdList& out,
                                            const bool& strip);
// Registry fallback: 0 found, 1 not found, E_FAIL.
HRESULT QVNSysAppUpgradeToolsFindInstallKey(bool& common, ZEPUnicodeString executablePath, ZEPUnicodeString& type,
                                            ZEPUnicodeString& key);
HRESULT QVNSysAppUpgradeToolsMatchInstallPath(bool& common, const ZEPUnicodeString& keyName,
                                              const ZEPUnicodeString& root, ZEPUnicodeString& type,
                                              ZEPUnicodeString& key);
HRESULT QVNSysAppUpgradeToolsGetAppKeyValues(const ZEPUnicodeString& key, QVNSysAppUpgradeParamCheck* check,
                                             const bool& strip);
HRESULT QVNSysAppUpgradeToolsComputeAppUpgradeActive(bool& out);

// A decimal number at the start of a text ("%d" style: blanks, a sign,
// digits), clamped to 32 bits; false when the text holds none.
bool QVNSysAppUpgradeReadInt(const ZEPUnicodeString& text, int& value);

// Percent-encodes a form value: every byte of its UTF-8 form but the
// unreserved characters (letters, digits, "-._~") becomes %XX, so that a
// value can never end its field or start another.
std::string QVNSysAppUpgradeFormEncode(const ZEPUnicodeString& value);
std::string QVNSysAppUpgradeFormEncode(const char* utf8);

#define QVNSYS_APPUPGRADE_FLAG_KEEP_CONNECTION 0x400000
#define QVNSYS_APPUPGRADE_BODY_FORMAT 7

// One request of the upgrade client; the answer body is kept as a text of
// its own.
class QVNSysAppUpgradeRequest {
 public:
  QVNSysAppUpgradeRequest();
  ~QVNSysAppUpgradeRequest();
  QVNSysAppUpgradeRequest(const QVNSysAppUpgradeRequest&) = delete;
  QVNSysAppUpgradeRequest& operator=(const QVNSysAppUpgradeRequest&) = delete;

  // 0 on success; any other result (the negated status of a final status
  // outside 200..399 included) is a failure.
  int Get(const char* url, int flags);
  int Post(const char* url, const char* body, LONGLONG length);
  // A receive time-out for the verbs of this request (the client's default
  // otherwise).
  void SetReceiveTimeout(DWORD milliseconds) { m_receiveTimeout = milliseconds; }

  ZEPHttpClient& Client() { return m_client; }
  // The answer body; HasAnswer is false when none (or an empty one) came.
  const char* Answer() const { return m_answer.c_str(); }
  bool HasAnswer() const { return m_hasAnswer; }

 private:
  // The driver for `url` is chosen first, so that the header lines and
  // options set next stay with the driver that sends them.
  int Prepare(const char* url);
  void Keep(char* answer, int length);
  ZEPHttpClient m_client;
  std::string m_answer;
  bool m_hasAnswer = false;
  DWORD m_receiveTimeout = 0;
};
