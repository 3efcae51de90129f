#include "QVNSysLoginTicket.h"

#include <cstdlib>
#include <new>
#include <string>

#include "QVNSysCASInternal.h"
#include "QVNSysCASTools.h"
#include "QVNSysHTTPCommunication.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpClient.h"

namespace {

// One GET whose answer is not read here; the first failure is returned.
HRESULT OpenGet(QVNSysHTTPCommunication* c, const std::string& url) {
  HRESULT hr = c->SetUrl(url.c_str());
  if (hr < 0) return hr;
  hr = c->SetMethod("GET");
  if (hr < 0) return hr;
  hr = c->BeginRequest();
  if (hr < 0) return hr;
  return c->EndRequest();
}

// The communication object of one call, released on every way out.
struct CommunicationHold {
  QVNSysHTTPCommunication* c = new (std::nothrow) QVNSysHTTPCommunication(1);
  ~CommunicationHold() {
    if (c) c->Release();
  }
};

std::string TicketOf(const std::string& answer) {
  static const char kOpen[] = "<ticket>";
  static const char kClose[] = "</ticket>";
  size_t begin = answer.find(kOpen);
  if (begin == std::string::npos) return std::string();
  begin += sizeof(kOpen) - 1;
  size_t end = answer.find(kClose, begin);
  if (end == std::string::npos) return std::string();
  return answer.substr(begin, end - begin);
}

}  // namespace

HRESULT QVNSysGetLoginTicket(const ZEPUnicodeString& casLoginUrl, const ZEPUnicodeString& serverUrl,
                             const ZEPUnicodeString& user, const ZEPUnicodeString& password,
                             const ZEPUnicodeString& securityContext, const ZEPUnicodeString& tenant,
                             ZEPUnicodeString& ticket, ZEPUnicodeString& errorText, ZEPUnicodeString& secondText) {
  errorText = ZEPUnicodeString();
  secondText = ZEPUnicodeString();
  ticket = ZEPUnicodeString();
  ZEPUnicodeString login(casLoginUrl), u(user), p(password), stop;
  if (QVNSysCASLoginUnicode(login, u, p, stop) < 0) {
    errorText = ZEPUnicodeString("Error: CAS Authentication failed");
    return E_FAIL;
  }
  return QVNSysGetLoginTicketAuth(serverUrl, user, securityContext, tenant, ticket, errorText, secondText);
}

HRESULT QVNSysGetLoginTicketAuth(const ZEPUnicodeString& serverUrl, const ZEPUnicodeString& /*user*/,
                                 const ZEPUnicodeString& securityContext, const ZEPUnicodeString& tenant,
                                 ZEPUnicodeString& ticket, ZEPUnicodeString& errorText, ZEPUnicodeString& secondText) {
  errorText = ZEPUnicodeString();
  secondText = ZEPUnicodeString();
  // A ticket of an earlier call is not handed back as if it were this one's.
  ticket = ZEPUnicodeString();
  if (serverUrl.IsEmpty()) return E_INVALIDARG;
  CommunicationHold hold;
  if (!hold.c) return E_OUTOFMEMORY;
  const std::string server = serverUrl.GetUTF8();
  const std::string tenantText = tenant.IsEmpty() ? std::string("OnPremise") : tenant.GetUTF8();
  const std::string context = securityContext.GetUTF8();

  HRESULT hr = OpenGet(hold.c, server + "/?tenant=" + QVNCASFormValue(tenantText));
  if (hr < 0) return hr;

  if (QVNBwkGetArg("Ctx") != S_OK) QVNBwkAddArg("Ctx", securityContext);
  if (QVNBwkGetArg("Url") != S_OK) QVNBwkAddArg("Url", serverUrl);
  QVNSysSetSecurityContext(tenantText.c_str(), 0);

  hr = OpenGet(hold.c,
               server + "/ticket/get?tenant=" + QVNCASFormValue(tenantText) + "&runasctx=" + QVNCASFormValue(context));
  if (hr < 0) return hr;

  std::string answer;
  for (;;) {
    char* piece = nullptr;
    LONGLONG length = 1024;
    hr = hold.c->Read(&piece, &length);
    if (piece && length > 0) answer.append(piece, static_cast<size_t>(length));
    free(piece);
    if (hr < 0) return hr;
    if (hr != 0 || length <= 0) break;
  }
  ticket = ZEPUnicodeString(TicketOf(answer).c_str());
  // The answer held the ticket: nothing of it stays in freed memory.
  for (char& ch : answer) *(volatile char*)&ch = 0;
  return hr;
}

HRESULT QVNSysSetSecurityContext(const char* tenant, int32_t /*unused*/) {
  ZEPUnicodeString ctx, url;
  if (QVNBwkGetArg("Url", url) != S_OK || QVNBwkGetArg("Ctx", ctx) != S_OK) return E_FAIL;
  std::string target = url.GetUTF8();
  if (target.empty() || target.back() != '/') target += '/';
  target += "common/wvkSecurityContextSelectionProcess.jsp";
  if (tenant) target += std::string("?tenant=") + QVNCASFormValue(tenant) + "&preferred=true";

  // "role.organization.project": the first two dots split the fields; each
  // value is percent-encoded so that an "&" or "=" in it cannot add a field.
  const std::string c = ctx.GetUTF8();
  std::string body = "Role=";
  size_t first = c.find('.');
  if (first == std::string::npos) {
    body += QVNCASFormValue(c);
  } else {
    body += QVNCASFormValue(c.substr(0, first)) + "&Organization=";
    size_t second = c.find('.', first + 1);
    if (second == std::string::npos) {
      body += QVNCASFormValue(c.substr(first + 1));
    } else {
      body += QVNCASFormValue(c.substr(first + 1, second - first - 1)) +
              "&Project=" + QVNCASFormValue(c.substr(second + 1));
    }
  }

  ZEPHttpClient client(nullptr, nullptr, 1, 1);
  int status = 0;
  char* answer = nullptr;
  int answerLength = 0;
  int rc = client.Post(target.c_str(), 1, body.c_str(), static_cast<LONGLONG>(body.size()), 0, &status, &answer,
                       &answerLength);
  free(answer);
  return rc == 0 ? S_OK : E_FAIL;
}
