// The one-call CAS sign-on and the older server's entry points.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KT7WinError.h"
#include "KT7WinInet.h"
#include "QVNSysCASInternal.h"
#include "QVNSysCASTools.h"
#include "ZEPHttpClient.h"

namespace {

// One sign-on at a time in the process: two logins racing would each post
// the other's login ticket.
std::mutex g_casLock;

const char kDefaultStop[] = "You have successfully logged into the Central Authentication Service";
const char kNoCache[] = "Cache-control: no-cache\r\n";
const int kKeep = INTERNET_FLAG_KEEP_CONNECTION;
const int kKeepNoRedirect = INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_AUTO_REDIRECT;
const HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);

// The login ticket of a login page, by the first form that matches: a JSON
// key escaped inside a JSON string, a JSON key, or a form field. False when
// none matches or the value has no end.
bool FindLoginTicket(const char* page, std::string* ticket) {
  const char* at = strstr(page, "\\\"lt\\\":\\\"");
  if (at) {
    // Inside an escaped text the value ends at the escaped quote, whose
    // backslash belongs to the escape, not to the ticket.
    const char* start = at + 9;
    const char* end = strstr(start, "\\\"");
    if (!end) return false;
    ticket->assign(start, end);
    return true;
  }
  const char* start = nullptr;
  if ((at = strstr(page, "\"lt\":\""))) {
    start = at + 6;
  } else if ((at = strstr(page, "name=\"lt\""))) {
    const char* value = strstr(at + 9, "value=\"");
    if (!value) return false;
    start = value + 7;
  } else {
    return false;
  }
  const char* end = strchr(start, '"');
  if (!end) return false;
  ticket->assign(start, end);
  return true;
}

void SaveSession(const char* loginUrl) {
  if (QVNCASJSessionDir()) SavCookies("WARDGATE", loginUrl);
}

bool RedirectHoldsServiceTicket(ZEPHttpClient& client) {
  const char* last = client.GetLastRedirectUrl();
  return last && strstr(last, "ticket=ST");
}

HRESULT Login(const char* loginUrl, const char* user, const char* password, const char* stopText) {
  ZEPHttpClient client(nullptr, 1, 1);
  client.AddRequestHeaders(kQVNCASAccept, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
  char* page = nullptr;
  int length = 0;
  int hr = client.Get(loginUrl, kKeep, &page, &length, nullptr);
  if (hr != 0 && page) {
    free(page);
    return E_FAIL;
  }
  if (!page) return RedirectHoldsServiceTicket(client) ? S_OK : kAccessDenied;

  if (strstr(page, stopText)) {
    free(page);
    SaveSession(loginUrl);
    return S_OK;
  }
  const char* last = client.GetLastRedirectUrl();
  if (last && strstr(last, "my-profile")) {
    free(page);
    SaveSession(loginUrl);
    return S_OK;
  }
  if (last && strstr(last, "ticket=ST")) {
    free(page);
    return S_OK;
  }
  std::string ticket;
  bool found = FindLoginTicket(page, &ticket);
  free(page);
  if (!found) return E_FAIL;

  std::string form = QVNCASLoginForm(user, password, ticket);
  client.AddRequestHeaders(kQVNCASAccept, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
  client.AddRequestHeaders(kNoCache, HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
  char* answer = nullptr;
  int answerLength = 0;
  // The POST's own result says nothing: a refused login is a page like any
  // other. Only the ticket-granting cookie proves the sign-on.
  client.Post(loginUrl, kKeepNoRedirect, form.data(), static_cast<LONGLONG>(form.size()), 0, nullptr, &answer,
              &answerLength);
  free(answer);
  // The form held the password: it leaves memory with the call.
  volatile char* wipe = form.data();
  for (size_t k = 0; k < form.size(); ++k) wipe[k] = 0;

  LONGLONG index = 0;
  for (int n = 0;; ++n) {
    char* value = nullptr;
    LONGLONG valueLength = 0;
    LONGLONG before = index;
    int q = client.GetResponseHeaders(&value, &valueLength, &index, HTTP_QUERY_SET_COOKIE, nullptr);
    if (q != 0 || !value) {
      free(value);
      return kAccessDenied;
    }
    bool ticketCookie = strstr(value, "CASTGC=") != nullptr;
    free(value);
    if (ticketCookie) {
      SaveSession(loginUrl);
      return S_OK;
    }
    if (index <= before) return kAccessDenied;
  }
}

}  // namespace

HRESULT QVNSysCASLogin(const char* loginUrl, const char* user, const char* password, const char* stopText) {
  if (!loginUrl || !user || !password) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(g_casLock);
  return Login(loginUrl, user, password, stopText ? stopText : kDefaultStop);
}

HRESULT QVNSysCASLoginUnicode(ZEPUnicodeString& loginUrl, ZEPUnicodeString& user, ZEPUnicodeString& password,
                              ZEPUnicodeString& stopText) {
  std::string u = loginUrl.GetUTF8(), n = user.GetUTF8(), p = password.GetUTF8(), s = stopText.GetUTF8();
  HRESULT hr = QVNSysCASLogin(u.empty() ? nullptr : u.c_str(), n.empty() ? nullptr : n.c_str(),
                              p.empty() ? nullptr : p.c_str(), s.empty() ? nullptr : s.c_str());
  volatile char* wipe = p.data();
  for (size_t k = 0; k < p.size(); ++k) wipe[k] = 0;
  return hr;
}

HRESULT QVNSysQuorixLoginUnicode(ZEPUnicodeString& loginUrl, ZEPUnicodeString& user, ZEPUnicodeString& password,
                                 ZEPUnicodeString& stopText) {
  return QVNSysCASLoginUnicode(loginUrl, user, password, stopText);
}

HRESULT QVNSysQuorixLogin(const char*, const char*, const char*, const char*) { return S_OK; }

HRESULT QVNSysQuorixLogout(ZEPUnicodeString) { return S_OK; }
