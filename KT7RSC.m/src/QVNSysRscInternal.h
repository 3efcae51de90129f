#pragma once
// The objects behind the resource API's opaque contexts and handles.
#include <memory>
#include <string>

#include "QVNSysBundleHandler.h"
#include "QVNSysPath.h"
#include "QVNSysRscFolderCache.h"
#include "QVNSysRscSearchPath.h"
#include "QVNSysStdioFile.h"
#include "ZEPUnicodeString.h"

class QVNSysTrace;

// One install root of a context, with its bundle open when it has one.
class QVNSysRscInstallPathEntry {
 public:
  QVNSysRscInstallPathEntry();
  virtual ~QVNSysRscInstallPathEntry();
  QVNSysRscInstallPathEntry(const QVNSysRscInstallPathEntry&) = delete;
  QVNSysRscInstallPathEntry& operator=(const QVNSysRscInstallPathEntry&) = delete;

  QVNSysPath bundlePath;
  QVNSysBundleHandlerImpl handler;
  ZEPUnicodeString rootText;
  std::string rootUtf8;  // rootText as the open joins it to directories and names
  // Held by the context's first entry only; freed by whoever cleans it.
  QVNSysRscListSearchPath* rootList;
  QVNSysTrace* trace;
  signed char secondFallback;  // -1 not decided, 0 off, 1 on
  // What the root's folders (and, for the first entry, the current
  // directory's and absolute ones) hold, for the loose-file fallbacks.
  QVNSysRscFolderCache folders;
};

// One open resource: a bundle entry (kind 0) or a loose file (kind -1).
class QVNSysRscHandle {
 public:
  QVNSysRscHandle();
  virtual ~QVNSysRscHandle();
  QVNSysRscHandle(const QVNSysRscHandle&) = delete;
  QVNSysRscHandle& operator=(const QVNSysRscHandle&) = delete;
  void Reset();

  int kind;
  QVNSysFileDescriptor file;
  std::string loosePath;
  LONGLONG looseRead;     // bytes of the loose file read so far: its position
  LONGLONG reportedSize;  // the loose file's size last told to the caller, -1 none
  struct _stat64* stat;
  QVNSysIndexEntry* entry;
  QVNSysBundleHandlerImpl* handler;
  // The loose file's stream buffer; lives until the stream is closed.
  std::unique_ptr<char[]> streamBuffer;
};

// The context used by the forms without one: the global context, or the
// current application context's in JOV mode. Null `chosen` with S_OK: none
// built yet.
HRESULT QVNSysRscChooseContext(void**& chosen);
// Builds a context from ZEPInstallPath and the configured bundle name into
// `slot` (registered) when the slot is empty.
void QVNSysRscBuildDefaultContext(void** volatile* slot);
// The whole content of a handle (`count` 0) or its first `count` bytes.
HRESULT QVNSysRscReadContent(void* handle, void* buffer, ULONG count);
QVNSysTrace* QVNSysRscModuleTrace();
// 0 a relative directory, 1 an absolute one, 2 a URL.
int Classify(const std::string& directory);
void** QVNSysRscGlobalContext();
