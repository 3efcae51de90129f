// The answer checks of the communication object and its error pairs: the
// object's own pair and the process-wide last error (the first failure since
// it was last read), both under one process-wide lock.
#include <cstdlib>
#include <cstring>
#include <new>

#include "KT7LocksInternal.h"
#include "QVNSysHTTPCommunication.h"
#include "QVNSysTrace.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpTools.h"
#include "ZEPSysCookie.h"

namespace {

#define COMM_ID() (QVNSysHTTPCommunication::_DriverID.load(std::memory_order_relaxed))

const char kSidlError[] = "ZIRSidlError";
const char kComSidlError[] = "ZEPComSidlError";
const char kProcessorLogon[] = "ZIRProcessorLogon";
// The same text as the 408 row of kStatusTable, so a real 408 answer gets the same flags from
// ApplyFlags as the timeouts set by the header checks. Change both together.
const char kServerTimeout[] = "ERR_SidlHTTPServerTimeout_141038";
const char kSessionTimeout[] = "ERR_SidlHTTPServerSessionTimeout_141048";
const char kBadGateway[] = "ERR_SidlHTTPBadGateway_141043";
const char kQuorixAuth[] = "ZIRProcessorQuorixAuth_00001";

// Guards the process-wide last error and every communication object's own.
kt7::Mutex g_errorLock;
// The process-wide last error: null when empty.
ZEPUnicodeString* g_lastCatalog KT7_GUARDED_BY(g_errorLock) = nullptr;
ZEPUnicodeString* g_lastKey KT7_GUARDED_BY(g_errorLock) = nullptr;

struct StatusKey {
  int status;
  const char* key;
};
// Statuses that have a key of their own. The number at the end of a key is not unique (405 and 406
// both end in 141036, 409 to 417 in 141039), so errors must be told apart by the whole key.
const StatusKey kStatusTable[] = {
    {400, "ERR_SidlHTTPBadRequest_141031"},
    {401, "ERR_SidlHTTPUnauthorized_141032"},
    {402, "ERR_SidlHTTPPaymentRequired_141033"},
    {403, "ERR_SidlHTTPForbidden_141034"},
    {404, "ERR_SidlHTTPNotFound_141035"},
    {405, "ERR_SidlHTTPMethodNotAllowed_141036"},
    {406, "ERR_SidlHTTPNotAcceptable_141036"},
    {407, "ERR_SidlHTTPProxyAuthFailed_141037"},
    {408, "ERR_SidlHTTPServerTimeout_141038"},
    {409, "ERR_SidlHTTPConflict_141039"},
    {410, "ERR_SidlHTTPGone_141039"},
    {411, "ERR_SidlHTTPLengthRequired_141039"},
    {412, "ERR_SidlHTTPPreconditionFailed_141039"},
    {413, "ERR_SidlHTTPRequestEntityTooLarge_141039"},
    {414, "ERR_SidlHTTPRequestURITooLong_141039"},
    {415, "ERR_SidlHTTPUnsupportedMediaType_141039"},
    {416, "ERR_SidlHTTPRequestedRangeNotSatisfiable_141039"},
    {417, "ERR_SidlHTTPExpectationFailed_141039"},
    {500, "ERR_SidlHTTPInternalServerError_141042"},
    {501, "ERR_SidlHTTPNotImplemented_141043"},
    {502, "ERR_SidlHTTPBadGateway_141043"},
    {503, "ERR_SidlHTTPServiceUnavailable_141047"},
    {504, "ERR_SidlHTTPGatewayTimeout_141044"},
    {505, "ERR_SidlUnSupportedHTTPLevel_141045"},
};

// The flag rules shared by GetError and the free function.
void ApplyFlags(const ZEPUnicodeString& catalog, const ZEPUnicodeString& key, bool gatewayRule, bool* reconnect,
                bool* relogon) {
  // Catalog and key must both match. A pair that fits no rule leaves the two flags as the caller
  // passed them. Example: ZIRSidlError with the 502 key sets both flags to true when gatewayRule
  // is on and touches neither when it is off.
  if (catalog == kProcessorLogon && key == kQuorixAuth) {
    *reconnect = true;
    *relogon = true;
  } else if (catalog == kSidlError && (key == kServerTimeout || (gatewayRule && key == kBadGateway))) {
    *reconnect = true;
    *relogon = true;
  } else if (catalog == kSidlError && key == kSessionTimeout) {
    *reconnect = false;
    *relogon = false;
  }
}

}  // namespace

// Statuses 200 to 399 empty the pair and return 0; the rest return E_FAIL with a pair filled in.
// 404 finds its row and gives ZIRSidlError with ERR_SidlHTTPNotFound_141035, while 418 has no row
// and falls through to ZEPComSidlError with ZEPComSidl_151001.
HRESULT QVNSysHTTPStatusToSidlError(int status, ZEPUnicodeString& catalog, ZEPUnicodeString& key) {
  if (status >= 200 && status <= 399) {
    catalog.Empty();
    key.Empty();
    return 0;
  }
  for (const StatusKey& row : kStatusTable) {
    if (row.status == status) {
      catalog = kSidlError;
      key = row.key;
      return E_FAIL;
    }
  }
  catalog = kComSidlError;
  key = "ZEPComSidl_151001";
  return E_FAIL;
}

// The object's own pair is overwritten by each failure, the process-wide one only while it is
// incomplete. After a 404 and then a 408, the object holds the 408 pair and the process-wide slot
// still the 404 pair.
void QVNSysHTTPCommunication::SetError(const char* catalog, const char* key) {
  kt7::MutexLock lock(g_errorLock);
  _ErrorCatalog = catalog;
  _ErrorKey = key;
  if (_Trace)
    _Trace->Error(__FILE__, __LINE__, "[%08u]\tQVNSysHTTPCommunication::SetError <Error=%s/%s>", COMM_ID(), catalog,
                  key);
  if (g_lastCatalog && g_lastKey) return;
  // At least one half is missing here. Both are dropped before the new pair is stored, so that a
  // half left by a failed allocation is neither leaked nor joined to a text from another error.
  delete g_lastCatalog;
  delete g_lastKey;
  g_lastCatalog = new (std::nothrow) ZEPUnicodeString(catalog);
  g_lastKey = new (std::nothrow) ZEPUnicodeString(key);
}

// Empties the object's own pair only; the process-wide error stays until
// QVNSysHTTPCommuncationGetError takes it.
void QVNSysHTTPCommunication::ClearError() {
  kt7::MutexLock lock(g_errorLock);
  _ErrorCatalog.Empty();
  _ErrorKey.Empty();
}

// Reads the pair without emptying it, unlike GetError. Both texts are copied under one hold of the
// lock, so they belong to the same failure.
void QVNSysHTTPCommunication::CopyError(ZEPUnicodeString& catalog, ZEPUnicodeString& key) {
  kt7::MutexLock lock(g_errorLock);
  catalog = _ErrorCatalog;
  key = _ErrorKey;
}

HRESULT QVNSysHTTPCommunication::GetError(ZEPUnicodeString& catalog, ZEPUnicodeString& key, bool* reconnect,
                                          bool* relogon) {
  bool ignored = false;
  // A caller may pass null for a flag it does not need: the local stands in, and the code below
  // can write through both pointers.
  if (!reconnect) reconnect = &ignored;
  if (!relogon) relogon = &ignored;
  kt7::MutexLock lock(g_errorLock);
  *reconnect = false;
  catalog = _ErrorCatalog;
  key = _ErrorKey;
  // Taking the error empties it: a second call returns an empty pair unless SetError ran in
  // between. The process-wide copy is not touched.
  _ErrorCatalog.Empty();
  _ErrorKey.Empty();
  ApplyFlags(catalog, key, IsQVNCommunicationHubOn(), reconnect, relogon);
  if (_Trace) {
    std::string c = catalog.GetUTF8(), k = key.GetUTF8();
    _Trace->Error(__FILE__, __LINE__, "[%08u]\tQVNSysHTTPCommunication::GetError <Error=%s/%s>", COMM_ID(), c.c_str(),
                  k.c_str());
  }
  return 0;
}

// Takes the process-wide error the way GetError takes an object's own. The gateway rule is passed
// as off, so a 502 never raises the flags here, whatever IsQVNCommunicationHubOn says.
HRESULT QVNSysHTTPCommuncationGetError(ZEPUnicodeString& catalog, ZEPUnicodeString& key, bool* reconnect,
                                       bool* relogon) {
  bool ignored = false;
  if (!reconnect) reconnect = &ignored;
  if (!relogon) relogon = &ignored;
  kt7::MutexLock lock(g_errorLock);
  *reconnect = false;
  catalog = g_lastCatalog ? *g_lastCatalog : ZEPUnicodeString();
  key = g_lastKey ? *g_lastKey : ZEPUnicodeString();
  delete g_lastCatalog;
  delete g_lastKey;
  g_lastCatalog = nullptr;
  g_lastKey = nullptr;
  ApplyFlags(catalog, key, false, reconnect, relogon);
  QVNSysTrace* trace = nullptr;
  GetHttpTrace(&trace);
  if (trace) {
    std::string c = catalog.GetUTF8(), k = key.GetUTF8();
    trace->Error(__FILE__, __LINE__, "[%08u]\tQVNSysHTTPCommunication::GetError <Error=%s/%s>", COMM_ID(), c.c_str(),
                 k.c_str());
  }
  QVNSysTraceDestroy__(trace);
  return 0;
}

// ---------------------------------------------------------------------------
// Checks

HRESULT QVNSysHTTPCommunication::CheckResponseHeader() {
  if (_SkipHeaderChecks) return 0;
  return _SidlMode ? HasXSidlHeader() : HasWardGatelHeader();
}

HRESULT QVNSysHTTPCommunication::QueryStatus(ZEPHttpAsyncClient* client, int* status) {
  *status = 0;
  char* text = nullptr;
  LONGLONG length = 0;
  HRESULT hr = client ? client->GetResponseHeaders(&text, &length, nullptr, 0x20000013u, nullptr) : E_FAIL;
  // The status is expected as a 4-byte integer, not as digits, so another length is refused before
  // the memcpy. A status of 0 counts as no status at all.
  bool got = hr >= 0 && text && length == 4;
  if (got) memcpy(status, text, 4);
  free(text);
  if (!got || *status == 0) {
    SetError(kSidlError, "ERR_SidlNoHttpstatusCode_141074");
    return E_FAIL;
  }
  return 0;
}

namespace {
// Whether the answer carries the header `name` (as "Name: "); the header
// query's result out.
bool HasHeader(ZEPHttpAsyncClient* client, const char* name, HRESULT* result) {
  char* text = nullptr;
  LONGLONG length = 0;
  HRESULT hr = client->GetResponseHeaders(&text, &length, nullptr, 65535, name);
  bool found = hr >= 0 && text != nullptr;
  free(text);
  *result = hr;
  return found;
}
}  // namespace

HRESULT QVNSysHTTPCommunication::HasXSidlHeader() {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::HasXSidlHeader", COMM_ID());
  if (_ClientKind == 2) return 0;
  ZEPHttpAsyncClient* client = nullptr;
  GetCurHttpClient(&client);
  int status = 0;
  if (QueryStatus(client, &status) < 0) return E_FAIL;
  HRESULT result = 0;
  bool found = HasHeader(client, "X-SIDL: ", &result);
  return GetRequestStatus(result, status, found);
}

HRESULT QVNSysHTTPCommunication::HasWardGatelHeader() {
  TraceInfo("\tQVNSysHTTPCommunication::HasWardGatelHeader");
  if (_ClientKind == 2) return 0;
  ZEPHttpAsyncClient* client = nullptr;
  GetCurHttpClient(&client);
  int status = 0;
  if (QueryStatus(client, &status) < 0) return E_FAIL;
  HRESULT result = 0;
  // The test runs the other way round from HasXSidlHeader: here finding the header is the failure.
  // Without it, true is passed below, so a 200 is accepted.
  if (HasHeader(client, "X-QV-IAM-VERSION: ", &result)) {
    // The identity service answered with its login page.
    SetError(kSidlError, kServerTimeout);
    return E_FAIL;
  }
  return GetRequestStatus(result, status, true);
}

HRESULT QVNSysHTTPCommunication::GetRequestStatus(HRESULT result, int status, bool isSidlAnswer) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::GetRequestStatus (HR=<0x%x>, HttpStatus=<%d>, IsSIDLAnswer=<%s>",
            COMM_ID(), static_cast<unsigned>(result), status, isSidlAnswer ? "True" : "False");
  if (status == 200 && isSidlAnswer) return 0;
  if (status == 200) {
    SetError(kSidlError, kServerTimeout);
    ZEPSysBurnCookies();
    return E_FAIL;
  }
  if (status == 301 || status == 302 || status == 307 || status == 308) {
    uint64_t loss = 0, latency = 0;
    // The ping chooses the key: if it succeeds, the session timeout key makes GetError clear both
    // flags; if it fails, the server timeout key makes GetError ask for reconnect and relogon.
    // Ping must run without g_errorLock held, since the object it creates records its own errors
    // under that lock.
    HRESULT ping = Ping(1, &loss, &latency);
    SetError(kSidlError, ping >= 0 ? kSessionTimeout : kServerTimeout);
    return result;
  }
  if (status >= 201 && status <= 399) {
    SetError(kSidlError, "ERR_SidlUnsupportedHttpStatus_141075");
    return result;
  }
  ZEPUnicodeString catalog, key;
  // Only statuses below 200 or above 399 get here, so the mapping always fills in a pair.
  QVNSysHTTPStatusToSidlError(status, catalog, key);
  SetError(catalog.GetUTF8().c_str(), key.GetUTF8().c_str());
  return E_FAIL;
}
