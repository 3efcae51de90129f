#pragma once
// Inside the code-level question: one level entry of the platform's answer.
#include "QVNSysAppUpgradeCommon.h"
#include "QVNSysJSON.h"

// Reads "codeType" (which must be the wanted one), "codeLevel",
// "commercialName", "release", "status" and "targetSPLevel" into `info`,
// each stored as soon as it is read: 0, or 0x803D0000 at the first member
// missing or of another kind.
HRESULT QVNSysAppUpgradeParseLevel(ZEPUnicodeString codeType, const QVNSysJSONValue* level, QVNSysAppUpgradeInfo& info);
