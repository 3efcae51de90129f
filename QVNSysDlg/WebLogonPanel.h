#pragma once
// WebLogonPanel: the suite's web logon panel, which signs the user on to
// the CAS server named by TQUILLOER_CAS_URL and hands out a transient
// sign-on value for a service.
//
// On Linux the panel shows no window. It answers from the ticket-granting
// cookie "CASTGC" that the process already holds for the CAS URL (the HTTP
// stack's cookie store keeps it in step with WinInet's store, which this
// panel reads); without a CAS URL or without such a cookie it fails, and the
// user has to sign on through the library's sign-on services first.
#include "KT7WinError.h"
#include "QVNSysDlgExport.h"
#include "ZEPUnicodeString.h"

class QVNSYSDLG_API WebLogonPanel {
 public:
  // `modal` is accepted for the callers that pass it; no window is shown.
  explicit WebLogonPanel(bool modal);
  ~WebLogonPanel();
  WebLogonPanel(const WebLogonPanel&) = delete;
  WebLogonPanel& operator=(const WebLogonPanel&) = delete;

  // The transient sign-on value for `serviceUrl` (empty: any service):
  // S_OK with the value; E_FAIL without a CAS URL; 0x803D0022 when the
  // process holds no ticket-granting cookie for it.
  HRESULT GetTransientCASTGC(ZEPUnicodeString serviceUrl, ZEPUnicodeString& transient);

 private:
  bool m_modal;
};
