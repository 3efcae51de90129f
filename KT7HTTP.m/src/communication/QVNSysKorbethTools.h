#pragma once
// Customisation packages of the collaboration server, kept up to date on
// the local machine.
//
// Packages are zip files named "<name>_<field>_<version>.zip" in the
// customisation root (the folder named by the environment variable
// TUZRuntimeView); their content is extracted into the folder "win_b64"
// under that root, which must exist. The newest local package (by its third
// field, compared as text) is the current one; older ones are deleted.
//
// QVNSysKorbethCustoUpdateCusto asks
//   <serverUrl>/resources/custoResources/CustoResources[?currentCusto=<current package less ".zip">]
// and acts on the answer:
//   - a package (Content-Disposition "filename=<name>"): downloaded beside
//     its final name and renamed into place once whole; its entries are
//     checked and extracted into a staging folder first, and only then do
//     the files of the former package leave "win_b64" for the new ones and
//     the former package file is deleted. A failure at any step leaves the
//     former package and its files as they were;
//   - 204 (no customisation any more): the files of the current package are
//     removed from "win_b64" and the package deleted;
//   - 304 (the current one is up to date), or 204 without a local package:
//     nothing to do;
//   - the sign-on service's page instead of an answer: 0x803D0005.
// A package whose entry names climb out of the folder (a ".." segment, an
// absolute path, a drive letter) is refused whole, and so is a file name
// holding a path separator, "..", control characters or any of "<>|?*:.
//
// Results: 0 when a package was installed or the former one removed, 1 when
// there was nothing to do (also without TUZRuntimeView), E_INVALIDARG for an
// empty server URL, 0x803D0005 for the sign-on page, another negative code
// on failure. Every step writes to the trace "KorbethTools".
#include "KT7Export.h"
#include "KT7WinError.h"
#include "ZEPUnicodeString.h"

KT7_API HRESULT QVNSysKorbethCustoUpdateCusto(const ZEPUnicodeString& serverUrl, const ZEPUnicodeString& name);
