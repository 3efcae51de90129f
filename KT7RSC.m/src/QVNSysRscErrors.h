#pragma once
// Result codes of the resource bundles and the resource API.
#include "KT7WinError.h"
#include "KT7WinTypes.h"

// No such entry, or no bundle file at the given path.
#define QVN_E_RSC_NOTFOUND ((HRESULT)0x8FEE0002)
// The entry is present already (same name in the same directory).
#define QVN_E_RSC_ALREADYPRESENT ((HRESULT)0x8FEE0080)
// Another entry is filed under the same key with a different name.
#define QVN_E_RSC_NAMECONFLICT ((HRESULT)0x8FEE01FC)
// The entry is known but has no content yet (offset 0); it is still handed out.
#define QVN_E_RSC_NOCONTENT ((HRESULT)0x8FEE0634)
// The bundle's version field names a version this library does not read.
#define QVN_E_RSC_BADVERSION ((HRESULT)0x8FEE0643)
// An entry's name or directory would leave the folder it is extracted into.
#define QVN_E_RSC_BADENTRYPATH ((HRESULT)0x8007007B)
