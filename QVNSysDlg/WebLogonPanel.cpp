/*
 * Reads the CAS ticket-granting cookie from WinInet's store and hands out its bare value.
 */
#include "WebLogonPanel.h"

#include <string>
#include <vector>

#include "KT7WinBase.h"
#include "KT7WinInet.h"

namespace {
// The sign-on is no longer valid.
const HRESULT kSignOnGone = static_cast<HRESULT>(0x803D0022u);
}  // namespace

WebLogonPanel::WebLogonPanel(bool modal) : m_modal(modal) {}

WebLogonPanel::~WebLogonPanel() = default;

HRESULT WebLogonPanel::GetTransientCASTGC(ZEPUnicodeString, ZEPUnicodeString& transient) {
  transient.Empty();
  std::string casUrl;
  if (!KT7GetEnvironment("TQUILLOER_CAS_URL", &casUrl) || casUrl.empty()) return E_FAIL;
  DWORD size = 0;
  // A null buffer asks only for the size. The HttpOnly flag is needed because such cookies are
  // otherwise withheld from the caller.
  if (!InternetGetCookieExA(casUrl.c_str(), "CASTGC", nullptr, &size, INTERNET_COOKIE_HTTPONLY, nullptr) || size == 0)
    return kSignOnGone;
  // The spare zero keeps the text terminated whether or not the size counts a terminator.
  std::vector<char> text(size + 1, '\0');
  if (!InternetGetCookieExA(casUrl.c_str(), "CASTGC", text.data(), &size, INTERNET_COOKIE_HTTPONLY, nullptr))
    return kSignOnGone;
  // "CASTGC=value", possibly followed by "; " and more cookies.
  std::string cookies(text.data());
  const std::string name = "CASTGC=";
  size_t at = cookies.find(name);
  if (at == std::string::npos) return kSignOnGone;
  std::string value = cookies.substr(at + name.size());
  // "CASTGC=abc; x=1" gives "abc"; without a ';' the rest of the text is the value.
  size_t end = value.find(';');
  if (end != std::string::npos) value.resize(end);
  if (value.empty()) return kSignOnGone;
  transient = ZEPUnicodeString(value);
  return S_OK;
}
