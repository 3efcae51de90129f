#pragma once
// Who and where a usage record comes from, the process-wide recording
// switch, and the conversion of a text record to JSON.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "QVNSysJSON.h"
#include "ZEPUnicodeString.h"

// The computer name; with mode 2 its SHA-256 as 64 lower-case hexadecimal
// digits (any other mode: the plain name). Empty when the name cannot be
// read (a line then goes to the standard output).
KT7_API ZEPUnicodeString QVNSysGetHostName(int mode);
// RZ_ONLINE_INSTANCE, or "on_premise" without it.
KT7_API ZEPUnicodeString QVNSysGetTenant();
// The process id in decimal.
KT7_API ZEPUnicodeString QVNSysGetUpId();
// The decimal 32-bit hash of the login name; the plain login name only when
// ZEPDevelopmentStage is exactly "TRUE".
KT7_API ZEPUnicodeString QVNSysGetUserName();

// Turns "k1=v1:k2=v2:..." into a JSON object of text pairs, in line order;
// the first "r_timestamp" becomes a 64-bit number. 1 for a line without
// ':' (a single pair), E_FAIL when a segment has no '=', otherwise 0.
KT7_API HRESULT QVNSysUsageParseOneCSVLine(const ZEPUnicodeString& line, QVNSysJSONObject& out);
// The same as JSON text (one line).
KT7_API HRESULT QVNSysUsageParseOneCSVLine(const ZEPUnicodeString& line, ZEPUnicodeString& out);

// The process-wide switch of usage recording (off by default). Recording
// is on while it, or the environment's QVNSysUsageForceActivation or
// QVNSysIRSendUsageUrl (as seen by the latest engine set-up), is on.
KT7_API bool sGetUsageSettingActivation();
KT7_API void sSetUsageSettingActivation(bool on);
