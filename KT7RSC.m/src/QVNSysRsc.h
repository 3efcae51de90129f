#pragma once
// The resource API: open a resource by relative name along a search path,
// under every install root of a context (the root's bundle first, then the
// loose file under the root, then the loose file relative to the current
// directory), and read it.
//
// A context is an array of install-root entries ended by null, held by the
// caller as `void**`; the global context is built from the environment
// (ZEPInstallPath, ';'-separated roots; ZEPBundleName, default
// "Bundle.QVNRsc"). Handles are `void*`, read whole.
//
// Settings: ZEPBundleDisable (set: QVNSysRscIsInitialized answers 0),
// ZEPBundleFBDisable (set: no loose-file fallbacks), ReplayPurify (set:
// opens served from a bundle are reported to the replay tool's module when
// it is loaded already), each read once per process.
//
// Threads: opens and reads through one context may run on many threads at
// once; a search path (and its listing cache) serves one thread at a time;
// finalising a context must not run beside its opens.
//
// An empty root (as in "A;") is an entry without bundle and without loose
// files of its own: it never stands for the file-system root or the current
// directory.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysPath.h"
#include "QVNSysRscSearchPath.h"
#include "ZEPILockBytes.h"
#include "ZEPUnicodeString.h"

#define QVN_RSC_DEFAULT_BUNDLE_NAME "Bundle.QVNRsc"

// Builds a context: into `context` when given (registered, closed at module
// end at the latest), else the global one. E_FAIL for empty roots or a root
// that cannot be set up.
KT7_API HRESULT QVNSysRscInstallPathInitialize(const ZEPUnicodeString& roots, const ZEPUnicodeString& bundleName,
                                               void*** context);
KT7_API HRESULT QVNSysRscInitializeEx(const ZEPUnicodeString& roots, const ZEPUnicodeString& bundleName,
                                      void**& context);
// Finalises the given context (null: the global one) and clears the
// pointer: S_OK, also when it was null.
KT7_API HRESULT QVNSysRscInstallPathFinalize(void*** context);
KT7_API HRESULT QVNSysRscFinalizeEx(void**& context);
// Builds the context when missing; 1 when there is one and ZEPBundleDisable
// is not set, else 0.
KT7_API int QVNSysRscIsInitialized(void*** context);

// Opens in the global (or current) context. `index` names one position of
// the search path (counted before merging); null walks all of it.
KT7_API HRESULT QVNSysRscOpen(void*& handle, QVNSysRscSearchPath& searchPath, const ZEPUnicodeString& name);
KT7_API HRESULT QVNSysRscOpen(void*& handle, QVNSysRscSearchPath& searchPath, const ZEPUnicodeString& name, int* index);
KT7_API HRESULT QVNSysRscOpen(void*& handle, QVNSysRscSearchPath& searchPath, const char* name);
KT7_API HRESULT QVNSysRscOpen(void*& handle, QVNSysRscSearchPath& searchPath, const char* name, int* index);
KT7_API HRESULT QVNSysRscOpenEx(void** context, void*& handle, QVNSysRscSearchPath& searchPath,
                                const ZEPUnicodeString& name);
KT7_API HRESULT QVNSysRscOpenEx(void** context, void*& handle, QVNSysRscSearchPath& searchPath,
                                const ZEPUnicodeString& name, int* index);
KT7_API HRESULT QVNSysRscOpenEx(void** context, void*& handle, QVNSysRscSearchPath& searchPath, const char* name);
KT7_API HRESULT QVNSysRscOpenEx(void** context, void*& handle, QVNSysRscSearchPath& searchPath, const char* name,
                                int* index);
KT7_API HRESULT QVNSysRscOpenImpl(void** context, void*& handle, QVNSysRscSearchPathImpl* searchPath,
                                  const ZEPUnicodeString& name);

// The content from its beginning: `count` bytes, or all of it for 0 (a
// bundle entry); a loose file is read on from where the last read ended.
KT7_API HRESULT QVNSysRscRead(void* handle, void* buffer, ULONG count);
KT7_API HRESULT QVNSysRscGetFileSize(void* handle, LONGLONG& size);
KT7_API HRESULT QVNSysRscGetInfo(void* handle, struct _stat64& info, QVNSysPath* relativePath = nullptr);
// New lock bytes over the content (one reference for the caller): E_FAIL
// for a handle that holds nothing.
KT7_API HRESULT QVNSysRscGetILB(void* handle, ZEPILockBytes*& lockBytes);
KT7_API HRESULT QVNSysGetEntirePath(void* handle, QVNSysPath& path);
KT7_API HRESULT QVNSysRscClose(void*& handle);

// The bundle file name in use (ZEPBundleName, else the default). The
// narrow form points to storage of this library that stays valid until the
// next call.
KT7_API HRESULT QVNSysRscGetBundleName(const char*& name);
KT7_API HRESULT QVNSysRscGetBundleName(ZEPUnicodeString& name);

KT7_API HRESULT QVNSysRscOpenBundleHandler(void** context);
KT7_API HRESULT QVNSysRscCloseBundleHandler(void** context);
// Deploys a bundle's secable and library entries and deletes the secable
// ones from it. A library folder that does not exist becomes the secable
// folder.
KT7_API HRESULT QVNSysRscObbDeploy(const QVNSysPath& bundlePath, const QVNSysPath& secableFolder,
                                   QVNSysPath& libraryFolder);

// --- install-root lists and search-path merging ---
KT7_API QVNSysRscListSearchPath* QVNSysSOProcessRegZEPInstallPath(const char* roots, int reset);
KT7_API QVNSysRscListSearchPath* QVNSysSOProcessRegZEPInstallPathEx(void** context, const char* roots, int reset);
KT7_API QVNSysRscListSearchPath* QVNSysSOProcessCleanZEPInstallPath();
KT7_API QVNSysRscListSearchPath* QVNSysSOProcessCleanZEPInstallPathEx(void** context);
// Rewrites the search path against the context's install roots (see the
// source for the rule); `count` gets the new number of directories.
KT7_API HRESULT QVNSysSOProcess(QVNSysRscSearchPath* searchPath, const char* suffix, int* count);
KT7_API HRESULT QVNSysSOProcessEx(void** context, QVNSysRscSearchPath* searchPath, const char* suffix, int* count);
KT7_API HRESULT QVNSysSOProcessMergeSearchPath(QVNSysRscListSearchPath* roots, QVNSysRscSearchPath* searchPath,
                                               const char* suffix, int* count);

// Module start and end (registered with the life-cycle service at load).
KT7_API int QVNSysRscModuleInitialize();
KT7_API int QVNSysRscModuleFinalize(int reason);
