#include "ZEPFileLockBytes2.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "KT7UrlText.h"
#include "KT7WinBase.h"
#include "QVNSysFileFunctions.h"
#include "QVNSysPath.h"
#include "ZEPFileCommitInternal.h"
#include "ZEPFileLayer.h"
#include "ZEPFileLockBytesInternal.h"
#include "ZEPFileTxnInternal.h"
#include "ZEPLockBytesFactory.h"
#include "ZEPStatRecord.h"
#include "ZEPThrLibraryManager.h"

namespace {

// The resolver of the suite's group module: (path, out real path, out
// security descriptor, out unused, 1 for a transacted write).
typedef HRESULT (*RealPathEntry)(const WCHAR* path, WCHAR** realPath, PSECURITY_DESCRIPTOR* sd, void** unused,
                                 int transacted);

RealPathEntry TheRealPathEntry() {
  static const RealPathEntry entry =
      reinterpret_cast<RealPathEntry>(ZEPThrLibraryManager::GetFunctionAddress("KT7GROUP", "QVNGetRealPath"));
  return entry;
}

// QVDIR beginning with "T" makes every open direct.
bool DirectByDefault() {
  static const bool direct = [] {
    std::string value;
    return KT7GetEnvironment("QVDIR", &value) && !value.empty() && value[0] == 'T';
  }();
  return direct;
}

constexpr DWORD kBackupMode = 0x10012u;  // read-write, exclusive, direct
constexpr size_t kLongPath = 223;        // from this length a long-path prefix is needed

WCHAR* HeapCopy(const std::u16string& s) {
  auto* out = static_cast<WCHAR*>(malloc((s.size() + 1) * sizeof(WCHAR)));
  if (out) {
    std::memcpy(out, s.data(), s.size() * sizeof(WCHAR));
    out[s.size()] = 0;
  }
  return out;
}

std::string Narrow(const WCHAR* path) { return path ? KT7MaskUrlForTrace(KT7Utf16ToUtf8(path)) : std::string(); }

bool IsUrlKind(int kind) { return kind == QVN_PATH_HTTP || kind == QVN_PATH_HTTPS; }

// The path as it is opened: long paths get the extended-length prefix.
std::u16string WithLongPathPrefix(const std::u16string& path, bool url) {
  if (url || path.size() < kLongPath || path.compare(0, 3, u"\\\\?") == 0) return path;
  // Two leading backslashes name a share; the prefix takes their place.
  if (path.compare(0, 2, u"\\\\") == 0) return u"\\\\?\\UNC\\" + path.substr(2);
  return u"\\\\?\\" + path;
}

std::u16string Text(const WCHAR* s) { return s ? std::u16string(s) : std::u16string(); }

}  // namespace

ZEPFileLockBytes2::ZEPFileLockBytes2()
    : m_refs(1),
      m_pathKind(-1),
      m_state(0),
      m_openCount(0),
      m_value(0),
      m_sd(nullptr),
      m_lateError(nullptr),
      m_working(nullptr),
      m_backup(nullptr),
      m_target(nullptr),
      m_tempPath(nullptr),
      m_backupPath(nullptr),
      m_guard(nullptr) {}

ZEPFileLockBytes2::ZEPFileLockBytes2(const WCHAR* path, HRESULT* result, int value) : ZEPFileLockBytes2() {
  m_value = value;
  if (QVNSysTrace* t = ZEPILBTrace()) t->Info("pilb2=%p FLB2 CTOR on file %s ", (void*)this, Narrow(path).c_str());
  HRESULT hr = S_OK;
  if (path == nullptr) {
    hr = STG_E_INVALIDNAME;
  } else {
    std::u16string p(path);
    // "a.b." names the file "a.b", as the Windows file system would.
    if (p.size() >= 3 && p.back() == u'.') p.pop_back();
    m_target = HeapCopy(p);
    if (m_target == nullptr) hr = STG_E_INSUFFICIENTMEMORY;
  }
  if (result) *result = hr;
}

ZEPFileLockBytes2::~ZEPFileLockBytes2() {
  // An open transaction is committed, however many opens it still counts.
  if (m_working) {
    m_openCount = 1;
    Close(0);
  }
  FreeTransactionPaths();
  free(m_target);
  m_target = nullptr;
  free(m_sd);
  m_sd = nullptr;
  delete m_lateError;
  m_lateError = nullptr;
  delete static_cast<zeptxn::Guard*>(m_guard);
  m_guard = nullptr;
}

void ZEPFileLockBytes2::FreeTransactionPaths() {
  free(m_tempPath);
  m_tempPath = nullptr;
  free(m_backupPath);
  m_backupPath = nullptr;
}

HRESULT ZEPFileLockBytes2::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == IID_ZEPILockBytes2 || iid == IID_ZEPIFileLockBytes2 || iid == IID_ZEPILockBytes) {
    AddRef();
    *out = static_cast<ZEPILockBytes2*>(this);
    return S_OK;
  }
  if (iid == IID_ZEPILockBytesTmp) {
    if (m_backup == nullptr) return E_NOINTERFACE;
    m_backup->AddRef();
    *out = m_backup;
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG ZEPFileLockBytes2::AddRef() { return ++m_refs; }

ULONG ZEPFileLockBytes2::Release() {
  if (m_refs <= 1) {
    m_refs = 0;
    delete this;
    return 0;
  }
  return --m_refs;
}

HRESULT ZEPFileLockBytes2::ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG count, ULONG* read) {
  if (m_working == nullptr) {
    if (read) *read = 0;
    return STG_E_INVALIDHANDLE;
  }
  return m_working->ReadAt(offset, buffer, count, read);
}

HRESULT ZEPFileLockBytes2::WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG count, ULONG* written) {
  if (m_working == nullptr) {
    if (written) *written = 0;
    return STG_E_INVALIDHANDLE;
  }
  return m_working->WriteAt(offset, buffer, count, written);
}

HRESULT ZEPFileLockBytes2::Flush() { return m_working ? m_working->Flush() : S_OK; }

HRESULT ZEPFileLockBytes2::SetSize(ULARGE_INTEGER size) {
  return m_working ? m_working->SetSize(size) : STG_E_INVALIDHANDLE;
}

HRESULT ZEPFileLockBytes2::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT ZEPFileLockBytes2::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT ZEPFileLockBytes2::Stat(STATSTG* stat, DWORD statFlags) {
  return m_working ? m_working->Stat(stat, statFlags) : STG_E_INVALIDHANDLE;
}

HRESULT ZEPFileLockBytes2::Purge() { return S_OK; }

HRESULT ZEPFileLockBytes2::GetTmpLockBytes(ZEPILockBytes** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (m_backup == nullptr) return E_FAIL;
  m_backup->AddRef();
  *out = m_backup;
  return S_OK;
}

HRESULT ZEPFileLockBytes2::Open(DWORD mode, DWORD openFlags, LONGLONG, ULARGE_INTEGER*) {
  QVNSysTrace* trace = ZEPILBTrace();
  if (trace) trace->Info("pilb2=%p Open FLB2", (void*)this);
  if (m_target == nullptr) return STG_E_INVALIDNAME;

  if (m_working) {
    STATSTG st;
    std::memset(&st, 0, sizeof st);
    HRESULT hr = m_working->Stat(&st, ZEPSTATFLAG_NOREFRESH);
    CoTaskMemFree(st.pwcsName);
    if (trace)
      trace->Warning("pilb2=%p, File %s was already opened , stat returned %x", (void*)this, Narrow(m_target).c_str(),
                     (unsigned)hr);
    if (FAILED(hr) || (st.grfMode & ZEPSTGM_ACCESS_MASK) != (mode & ZEPSTGM_ACCESS_MASK)) return STG_E_INUSE;
    ++m_openCount;
    return S_OK;
  }
  return OpenCore(mode, openFlags);
}

// What dead transactions of this target left behind, put right before the
// target is looked at. A backup that nobody holds (nor its working file) is
// the leftover of a process that died mid-transaction:
// - while the target is missing, the newest such backup holds the last
//   committed content and goes back under the target's name;
// - once the target is there, the other backups are the previous contents
//   of commits that were renamed into place but not cleaned up, and go,
//   with the working files of their transactions.
// A backup that a live transaction holds while the target is missing makes
// the target busy; live transactions' files are never touched.
HRESULT ZEPFileLockBytes2::RecoverStaleTransaction() {
  std::u16string target(m_target);
  size_t cut = zeptxn::NameStart(target);
  std::u16string folder = target.substr(0, cut), name = target.substr(cut);
  if (name.empty()) return S_OK;
  std::vector<std::u16string> stale;
  bool live = false;
  for (const auto& backup : zeptxn::FindBackups(folder, name)) {
    std::u16string working = zeptxn::WorkingFileOfBackup(backup, name);
    if (zeptxn::HeldByOther(backup) || zeptxn::HeldByOther(working))
      live = true;
    else
      stale.push_back(backup);
  }
  if (stale.empty()) return live && !zeptxn::Exists(target) ? STG_E_INUSE : S_OK;
  bool changed = false;
  if (!zeptxn::Exists(target)) {
    if (live) return STG_E_INUSE;
    size_t newest = zeptxn::NewestFile(stale);
    HRESULT hr = zeptxn::RestoreName(stale[newest], target);
    if (QVNSysTrace* t = ZEPILBTrace())
      t->Warning("pilb2=%p Stale backup %s moved back, return code is %x", (void*)this,
                 Narrow(stale[newest].c_str()).c_str(), (unsigned)hr);
    if (FAILED(hr)) return S_OK;  // another opener may have put it back first
    changed = true;
    // The dead transaction's unfinished new content goes with it.
    std::u16string working = zeptxn::WorkingFileOfBackup(stale[newest], name);
    if (!working.empty() && zeptxn::Exists(working)) FileDelete(working.c_str());
    stale.erase(stale.begin() + static_cast<std::ptrdiff_t>(newest));
  }
  if (!stale.empty() && zeptxn::Exists(target)) {
    for (const auto& backup : stale) {
      std::u16string working = zeptxn::WorkingFileOfBackup(backup, name);
      if (!working.empty() && zeptxn::Exists(working)) FileDelete(working.c_str());
      FileDelete(backup.c_str());
      if (QVNSysTrace* t = ZEPILBTrace())
        t->Warning("pilb2=%p Stale backup %s of a finished commit removed", (void*)this,
                   Narrow(backup.c_str()).c_str());
    }
    changed = true;
  }
  if (changed) zeptxn::SyncFolder(folder);
  return S_OK;
}

HRESULT ZEPFileLockBytes2::OpenCore(DWORD mode, DWORD openFlags) {
  QVNSysTrace* trace = ZEPILBTrace();
  if (DirectByDefault()) mode |= ZEPSTGM_DIRECT;
  DWORD widened = (mode & ZEPSTGM_NOLARGEFILE) ? mode : (mode | ZEPSTGM_LARGEFILE);

  RealPathEntry resolve = TheRealPathEntry();
  if (resolve == nullptr) return ZEP_E_NOREALPATH;
  const bool direct = (mode & ZEPSTGM_DIRECT_MASK) == ZEPSTGM_DIRECT;
  const bool writes = (mode & ZEPSTGM_ACCESS_MASK) != 0;
  const bool transacted = !direct && writes && (openFlags & 0xFu) != ZEPFLB2_OPEN_NOTRANSACTION;

  WCHAR* real = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  void* unused = nullptr;
  HRESULT hr = resolve(m_target, &real, &sd, &unused, transacted ? 1 : 0);
  if (hr != S_OK || real == nullptr) {
    free(real);
    free(sd);
    return hr != S_OK ? hr : E_FAIL;
  }
  m_pathKind = QVNSysGetPathType(real);
  const bool url = IsUrlKind(m_pathKind);
  WCHAR* target = HeapCopy(WithLongPathPrefix(Text(real), url));
  free(real);
  if (target == nullptr) {
    free(sd);
    return STG_E_INSUFFICIENTMEMORY;
  }
  free(m_target);
  m_target = target;

  if (m_lateError == nullptr) m_lateError = new (std::nothrow) STGErrorInfo;
  if (m_lateError == nullptr) {
    free(sd);
    return STG_E_INSUFFICIENTMEMORY;
  }
  m_lateError->hr = S_OK;
  m_state = 0;

  ZEPILockBytes* working = nullptr;
  ZEPILockBytes* backup = nullptr;
  auto* guard = new (std::nothrow) zeptxn::Guard;
  if (guard == nullptr) {
    free(sd);
    return STG_E_INSUFFICIENTMEMORY;
  }

  struct _stat64 st;
  // What dead transactions left is put right before a transaction starts
  // and whenever the target is found missing; a read of a target that is
  // there reads the last committed content as it is (the rename into place
  // is the commit) and leaves the folder to the next writer.
  if (!url && transacted) {
    hr = RecoverStaleTransaction();
    if (FAILED(hr)) {
      delete guard;
      free(sd);
      return hr;
    }
  }
  // Another process's commit may put the target back between the look
  // and the making of a new one: the open then starts over and takes the
  // target that is there (a few times at most, then the failure stands).
  int appeared = 0;
look:
  bool onDisk = SUCCEEDED(QVNSysFileStat(m_target, &st));
  if (!onDisk && !url) {
    // Asked again once the target is found missing, so that a transaction
    // that moved it away a moment ago is seen by its held backup.
    hr = RecoverStaleTransaction();
    if (FAILED(hr)) {
      delete guard;
      free(sd);
      return hr;
    }
    onDisk = SUCCEEDED(QVNSysFileStat(m_target, &st));
  }
  if (!onDisk) {
    if (trace) trace->Info("pilb2=%p, File is not on disk", (void*)this);
    if (!writes) {
      hr = STG_E_INVALIDFLAG;
    } else {
      zeptxn::Step("open.missing");
      working = ZEPCreateFileLockBytes(m_target, mode, openFlags, ZEPSTG_CREATE, &hr, m_lateError);
      if (working) m_state |= 1u;
      if (!working && hr == KT7_HR(0x80070050u) && !(mode & STGM_CREATE) && ++appeared <= 3) goto look;
    }
  } else if (transacted) {
    if (trace) trace->Info("pilb2=%p File is on disk", (void*)this);
    WCHAR* uid = nullptr;
    hr = GiveUidName(&uid);
    if (FAILED(hr)) {
      delete guard;
      free(sd);
      return hr;
    }
    std::u16string targetText(m_target), tempText, backupText, folder;
    if (url) {
      if (trace) trace->Info("pilb2=%p File is on http", (void*)this);
      tempText = Text(QVNSysPathImplGetTemporaryDirectoryPathW().c_str()) + u"\\" + Text(uid);
    } else {
      if (trace) trace->Info("pilb2=%p File is on absolute path", (void*)this);
      size_t cut = zeptxn::NameStart(targetText);
      folder = targetText.substr(0, cut);
      tempText = folder + Text(uid);
      backupText = tempText + u"." + targetText.substr(cut) + u".bck";
    }
    free(uid);
    FreeTransactionPaths();
    m_tempPath = HeapCopy(tempText);
    m_backupPath = url ? nullptr : HeapCopy(backupText);
    if (m_tempPath == nullptr || (!url && m_backupPath == nullptr)) {
      FreeTransactionPaths();
      delete guard;
      free(sd);
      return STG_E_INSUFFICIENTMEMORY;
    }

    // The guard marks this transaction as live from before the move on, so
    // that no other opener takes its backup for a dead one's.
    bool moved = false;
    if (!url) {
      guard->Take(targetText);
      hr = FileRename(m_target, m_backupPath);
      moved = SUCCEEDED(hr);
      zeptxn::Step("open.moved");
    } else {
      hr = S_OK;
    }
    if (trace) trace->Info("pilb2=%p File was moved to backup, return code is %x", (void*)this, (unsigned)hr);
    if (SUCCEEDED(hr) && !(openFlags & ZEPSTGM_NOBACKUP)) {
      backup = ZEPCreateFileLockBytes(url ? m_target : m_backupPath, kBackupMode | (mode & ZEPSTGM_NONAMEFILTER),
                                      openFlags, 0, &hr, m_lateError);
      zeptxn::Step("open.backup");
    }
    if (FAILED(hr)) {
      if (trace) trace->Info("pilb2=%p backup FLB Building failed , return code was %x", (void*)this, (unsigned)hr);
      if (backup) backup->Release();
      backup = nullptr;
      if (moved) zeptxn::RestoreName(Text(m_backupPath), targetText);
      if (zeptxn::Exists(tempText)) FileDelete(m_tempPath);
    } else {
      // The working file starts private and takes the target's rights
      // before a byte is written into it.
      bool made = SUCCEEDED(zeptxn::CreatePrivateFile(tempText));
      if (made && !url) FileSetRight(m_backupPath, m_tempPath);
      zeptxn::Step("open.created");
      DWORD create = !made ? ZEPSTG_CREATE : ((mode & STGM_CREATE) ? ZEPSTG_CREATE : 0u);
      working = ZEPCreateFileLockBytes(m_tempPath, mode, openFlags, create, &hr, m_lateError);
      zeptxn::Step("open.working");
      if (working == nullptr) {
        if (SUCCEEDED(hr)) hr = E_FAIL;
        if (trace) trace->Info("pilb2=%p temp FLB Building failed , return code was %x", (void*)this, (unsigned)hr);
        if (backup) backup->Release();
        backup = nullptr;
        // The working file goes first: a crash in between leaves a backup
        // that the next open recognises, never a working file alone.
        if (zeptxn::Exists(tempText)) FileDelete(m_tempPath);
        if (!url) zeptxn::RestoreName(Text(m_backupPath), targetText);
      }
    }
    if (FAILED(hr)) FreeTransactionPaths();
  } else {
    DWORD m = widened;
    if ((m & ZEPSTGM_SHARE_MASK) != STGM_SHARE_DENY_NONE) m |= STGM_SHARE_EXCLUSIVE;
    working = ZEPCreateFileLockBytes(m_target, m, openFlags, 0, &hr, m_lateError);
    if (working == nullptr && trace)
      trace->Info("pilb2=%p origin FLB Building, return code was %x", (void*)this, (unsigned)hr);
  }

  if (working == nullptr || FAILED(hr)) {
    if (working) working->Release();
    if (backup) backup->Release();
    if (m_state & 1u) FileDelete(m_target);
    m_state = 0;
    delete guard;
    free(sd);
    return FAILED(hr) ? hr : E_FAIL;
  }
  m_working = working;
  m_backup = backup;
  free(m_sd);
  m_sd = sd;
  delete static_cast<zeptxn::Guard*>(m_guard);
  m_guard = guard;
  ++m_openCount;
  return hr;
}

HRESULT ZEPFileLockBytes2::Close(DWORD closeFlags) {
  if (m_openCount <= 0) return STG_E_INVALIDHANDLE;
  --m_openCount;
  if (QVNSysTrace* t = ZEPILBTrace()) t->Info("pilb2=%p FLB2 Close", (void*)this);
  if (m_openCount > 0) return S_OK;
  return CloseLast(closeFlags);
}

HRESULT ZEPFileLockBytes2::CloseLast(DWORD closeFlags) {
  QVNSysTrace* trace = ZEPILBTrace();
  // Flushes and closes; its failures land in the late-error record.
  if (m_working) m_working->Release();
  m_working = nullptr;
  zeptxn::Step("close.released");

  bool revert = closeFlags == ZEPFLB2_CLOSE_REVERT;
  bool lateApplies = false;
  HRESULT late = S_OK;
  // Content whose writing failed is never committed, whatever the flags.
  if (!revert && m_lateError && FAILED(m_lateError->hr)) {
    late = m_lateError->hr;
    if (trace) trace->Info("pilb2=%p Late error on FLB2 Close, error is %x", (void*)this, (unsigned)late);
    revert = true;
    lateApplies = true;
  }

  HRESULT hr = S_OK;
  bool keepBackup = false;  // the backup holds the only copy of the content
  const bool url = IsUrlKind(m_pathKind);
  const bool created = (m_state & 1u) != 0;

  if (!url && m_target && m_tempPath && m_backupPath) {
    if (m_backup) m_backup->Release();
    m_backup = nullptr;
    std::u16string target(m_target);
    std::u16string folder = target.substr(0, zeptxn::NameStart(target));
    if (!revert) {
      // The new content must be on disk before its name replaces the old.
      HRESULT synced = zeptxn::SyncFile(Text(m_tempPath));
      zeptxn::Step("close.synced");
      if (FAILED(synced)) {
        if (trace)
          trace->Warning("pilb2=%p Working file could not be synced, error is %x", (void*)this, (unsigned)synced);
        late = STG_E_WRITEFAULT;
        lateApplies = true;
        revert = true;
      }
    }
    if (revert) {
      FileDelete(m_tempPath);
      zeptxn::Step("revert.deleted");
      hr = zeptxn::RestoreName(Text(m_backupPath), target);
      zeptxn::Step("revert.renamed");
      if (FAILED(hr)) {
        keepBackup = true;
        lateApplies = false;  // where the content lies matters more
      } else {
        zeptxn::SyncFolder(folder);
        if (created) FileDelete(m_target);
      }
    } else {
      FileSetRight(m_backupPath, m_tempPath);
      zeptxn::Step("close.rights");
      hr = FileRename(m_tempPath, m_target);
      zeptxn::Step("close.renamed");
      if (FAILED(hr)) {
        if (trace) trace->Warning("pilb2=%p Commit failed, return code was %x", (void*)this, (unsigned)hr);
        if (zeptxn::Exists(Text(m_tempPath))) FileDelete(m_tempPath);
        HRESULT back = zeptxn::RestoreName(Text(m_backupPath), target);
        if (FAILED(back)) {
          keepBackup = true;
          hr = back;
        } else {
          zeptxn::SyncFolder(folder);
          hr = TYPE_E_CANTCREATETMPFILE;
        }
      } else {
        // The rename must be durable before the previous content goes.
        hr = zeptxn::SyncFolder(folder);
        zeptxn::Step("close.folder");
        if (FAILED(hr)) keepBackup = true;
      }
    }
  } else if (!url) {
    if (revert && created && m_target) FileDelete(m_target);
  }

  if (!url && !revert && created && m_sd && m_target && SUCCEEDED(hr)) FileSetRights(m_target, m_sd);

  if (url) {
    if (m_backup) m_backup->Release();
    m_backup = nullptr;
    if (revert) {
      if (created && m_tempPath) FileDelete(m_tempPath);
    } else if (m_tempPath && m_target) {
      RealPathEntry resolve = TheRealPathEntry();
      WCHAR* real = nullptr;
      PSECURITY_DESCRIPTOR sd = nullptr;
      void* unused = nullptr;
      hr = resolve ? resolve(m_tempPath, &real, &sd, &unused, 0) : ZEP_E_NOREALPATH;
      if (SUCCEEDED(hr) && real)
        hr = FileCommitByPathType(real, m_target);
      else if (SUCCEEDED(hr))
        hr = E_FAIL;
      free(real);
      free(sd);
    }
  }

  // Clean-up: what is left of the transaction goes, but never the only copy.
  delete m_lateError;
  m_lateError = nullptr;
  if (m_backupPath && !keepBackup && zeptxn::Exists(Text(m_backupPath))) FileDelete(m_backupPath);
  zeptxn::Step("close.deleted");
  if (m_tempPath && zeptxn::Exists(Text(m_tempPath))) FileDelete(m_tempPath);
  m_state = 0;
  FreeTransactionPaths();
  free(m_sd);
  m_sd = nullptr;
  delete static_cast<zeptxn::Guard*>(m_guard);
  m_guard = nullptr;
  zeptxn::Step("close.done");
  return lateApplies ? late : hr;
}
