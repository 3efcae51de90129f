#pragma once
// The entry points of the bundle editor module "KT7RSCTools", looked up by
// name at run time when deployed entries are deleted from a bundle. Each
// returns an HRESULT (negative: failure); the context is the editor's own.
#include "KT7WinTypes.h"
#include "QVNSysPath.h"

#define QVN_RSC_TOOLS_MODULE "KT7RSCTools"

// Opens the bundle for editing; the three integers are reserved (0).
typedef HRESULT (*QVNSysRscBundleInitializeFn)(void** context, const QVNSysPath* bundlePath, int reserved1,
                                               int reserved2, int reserved3);
// Deletes the entry at a full relative path ("dir/sub/name").
typedef HRESULT (*QVNSysRscBundleEntryDeleteFn)(void* context, const char* relativePath);
// Writes the edited bundle back and frees the context (cleared on return).
// The bundle file can be opened again afterwards.
typedef HRESULT (*QVNSysRscBundleFinalizeFn)(void** context);
