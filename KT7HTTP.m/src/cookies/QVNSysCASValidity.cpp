// The CAS validity test: the server's "who am I" page, and whether the
// cookie store still holds a ticket-granting cookie for it.
#include "QVNSysCASValidity.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "KT7WinError.h"
#include "KT7WinInet.h"
#include "QVNSysTrace.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPHttpToolsInternal.h"
#include "ZEPSysCookie.h"

namespace {

const char kAcceptJson[] = "Accept: application/json\r\n";
const char kWhoAmI[] = "api/authenticated/user/me";
// Connect, receive and send time-outs of the validity request.
const int kTimeoutOptions[] = {2, 6, 5};
const DWORD kTimeoutMs = 3000;

// Releases the "HTTP" trace handle on every path.
struct TraceSlot {
  QVNSysTrace* t = nullptr;
  TraceSlot() { GetHttpTrace(&t); }
  ~TraceSlot() { QVNSysTraceDestroy__(t); }
};

}  // namespace

HRESULT GetValueFromCAS(const char* text, ZEPUnicodeString keyPrefix, ZEPUnicodeString& value) {
  if (!text) return E_FAIL;
  std::string prefix = keyPrefix.GetUTF8();
  if (prefix.empty()) return E_FAIL;
  const char* at = strstr(text, prefix.c_str());
  if (!at) return E_FAIL;
  const char* start = at + prefix.size();
  const char* end = strchr(start, '"');
  if (!end) {
    value = ZEPUnicodeString();
    return E_FAIL;
  }
  value = ZEPUnicodeString(start, static_cast<int>(end - start));
  return S_OK;
}

HRESULT CheckIfCASValidFromCASUrl(ZEPUnicodeString casUrl, ZEPUnicodeString& user, ZEPUnicodeString& email, char*& body,
                                  uint32_t keepBody) {
  user = ZEPUnicodeString();
  email = ZEPUnicodeString();
  // The caller's pointer is an out value only: whatever it held before is
  // not ours to free, and it never keeps a stale value.
  body = nullptr;
  TraceSlot trace;
  ZEPHttpToolsInitOnce(trace.t);
  if (trace.t) trace.t->Info("[%08u]CheckIfCASValid", 0u);
  if (casUrl.IsEmpty()) return E_FAIL;

  std::string url = casUrl.GetUTF8();
  if (trace.t) trace.t->Info("[%08u]CheckIfCASValid CASURL=<%s>", 0u, zephttp::MaskUrl(url.c_str()).c_str());
  if (url.back() != '/') url += '/';
  url += kWhoAmI;

  HRESULT result = E_FAIL;
  char* answer = nullptr;
  {
    ZEPHttpClient client(nullptr, 1, 1);
    client.AddRequestHeaders(kAcceptJson, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
    for (int option : kTimeoutOptions) {
      DWORD ms = kTimeoutMs;
      client.SetOptions(option, &ms, sizeof ms);
    }
    int length = 0;
    int hr = client.Get(url.c_str(), INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_AUTO_REDIRECT, &answer, &length,
                        nullptr);
    if (hr >= 0) {
      char* status = nullptr;
      LONGLONG statusLength = 0;
      if (client.GetResponseHeaders(&status, &statusLength, nullptr, HTTP_QUERY_STATUS_CODE, nullptr) == 0 && status &&
          strcmp(status, "200") == 0) {
        if (trace.t) trace.t->Info("[%08u]CheckIfCASValid CAS IS VALID", 0u);
        if (answer) {
          GetValueFromCAS(answer, ZEPUnicodeString("\"username\":\""), user);
          GetValueFromCAS(answer, ZEPUnicodeString("\"email\":\""), email);
        }
        result = S_OK;
      }
      free(status);
    }
  }

  char* cookies = nullptr;
  ZEPSysGetCookie(url.c_str(), nullptr, &cookies, 0);
  bool held = cookies && strstr(cookies, "CASTGC") != nullptr;
  free(cookies);
  if (!held) result = QVN_E_SIGNON_EXPIRED;

  if (keepBody == 1)
    body = answer;
  else
    free(answer);
  return result;
}
