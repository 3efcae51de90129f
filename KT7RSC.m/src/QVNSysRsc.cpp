/*
 * Finds named resources under a list of install roots and reads them, from each root's bundle or
 * from loose files. A context is a null-terminated array with one entry per root; it is either the
 * global one or a private one kept in a registry until it is finalized. The open functions choose
 * a context and end in OpenWalk, which tries root by root and directory by directory and publishes
 * a handle into the caller's slot. Reads, sizes and file information then branch on whether that
 * handle stands for a bundle entry or a loose file. A bundle handle points into its context, so it
 * may be read only while that context lives.
 */
#include "QVNSysRsc.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "KT7RSCInternal.h"
#include "KT7WinBase.h"
#include "QVNSysContext.h"
#include "QVNSysLifeCycle.h"
#include "QVNSysPointerList.h"
#include "QVNSysRscErrors.h"
#include "QVNSysRscInternal.h"
#include "QVNSysRscPathFunctions.h"
#include "QVNSysTrace.h"
#include "ZEPBuffFileILB.h"
#include "ZEPBwkSystem.h"
#include "ZEPMemLockBytes.h"
#include "ZEPMutex.h"

#define RSC_FILE "QVNSysRsc"

namespace {

// The global context. It is installed by compare-exchange and taken out by exchange, so one thread
// alone gets to free it.
std::atomic<void**> g_global{nullptr};
std::atomic<unsigned char> g_fallbackSwitch{255};  // 255 not read yet, 0 off, 1 on

bool EnvSet(const char* name) {
  ZEPUnicodeString v;
  return QVNGetEnvInt(name, v);
}
ZEPUnicodeString EnvText(const char* name) {
  ZEPUnicodeString v;
  QVNGetEnvInt(name, v);
  return v;
}
// The environment is read once per process. The answer only affects QVNSysRscIsInitialized; opens
// do not ask for it.
bool BundleDisabled() {
  static const bool v = EnvSet("ZEPBundleDisable");
  return v;
}
bool ReplayPurify() {
  static const bool v = EnvSet("ReplayPurify");
  return v;
}

// --- the registry of private contexts ---
class ContextRegistry : public QVNSysList {
 public:
  ContextRegistry() : QVNSysList(3, true) {}
  // Contexts are matched by address, with 0 meaning the same one.
  int CompareItem(void* stored, void* item) override { return stored == item ? 0 : 1; }
  ZEPMutex mutex{0, 1, 0};
};
ContextRegistry* Registry() {
  static ContextRegistry* r = new ContextRegistry();  // never freed
  return r;
}
void RegisterContext(void** context) {
  ContextRegistry* r = Registry();
  ZEPMutexLocker lock(r->mutex);
  r->Add(context);
}
void UnregisterContext(void** context) {
  ContextRegistry* r = Registry();
  ZEPMutexLocker lock(r->mutex);
  r->Remove(context);
}

QVNSysRscInstallPathEntry* Entry(void** context, int i) {
  return context ? static_cast<QVNSysRscInstallPathEntry*>(context[i]) : nullptr;
}

// The caller's name comes first, then the environment variable, then the built-in default.
ZEPUnicodeString BundleName(const ZEPUnicodeString& given) {
  if (!given.IsEmpty()) return given;
  ZEPUnicodeString env = EnvText("ZEPBundleName");
  return env.IsEmpty() ? ZEPUnicodeString(QVN_RSC_DEFAULT_BUNDLE_NAME) : env;
}

ZEPUnicodeString CurrentDirectory() {
  std::vector<char> buf(1024);
  // The buffer doubles from 1024 bytes as long as it is too small; after a failure at 2 MiB the
  // search ends with an empty text.
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return ZEPUnicodeString();
    buf.resize(buf.size() * 2);
  }
  return ZEPUnicodeString(buf.data());
}

// The current directory's bytes as the system gives them into `out`;
// empty when it cannot be had.
void CurrentDirectoryBytes(std::string& out) {
  // The stack buffer serves ordinary paths without an allocation; only an ERANGE failure goes on
  // to the heap loop below.
  char small[1024];
  if (getcwd(small, sizeof small)) {
    out.assign(small);
    return;
  }
  out.clear();
  if (errno != ERANGE) return;
  std::string buf(4096, '\0');
  while (!getcwd(&buf[0], buf.size())) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return;
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer at the terminating zero that getcwd wrote, so the string's size is the path's
  // length.
  buf.resize(strlen(buf.c_str()));
  out.swap(buf);
}

// Fills one root's entry: its texts, its bundle and whether the second fallback applies. It always
// returns 0, even when the bundle cannot be opened.
int InstallPathEntryInit(QVNSysRscInstallPathEntry* entry, const ZEPUnicodeString& root,
                         const ZEPUnicodeString& bundleName) {
  unsigned char expected = 255;
  // The first entry to get here decides the fallback switch for the whole process, and
  // compare-exchange lets one thread's decision stand. When fallbacks are off, later entries keep
  // secondFallback at -1, which is as good as 0 because OpenWalk tests for 1.
  if (g_fallbackSwitch.load() == 255) {
    unsigned char decided = EnvSet("ZEPBundleFBDisable") ? 0 : 1;
    if (g_fallbackSwitch.compare_exchange_strong(expected, decided) && decided == 0) entry->secondFallback = 0;
  }
  entry->bundlePath = QVNSysPath(root);
  entry->rootText = root;
  RemoveUNCHeader(entry->rootText);
  // Kept ready in UTF-8 because OpenWalk needs the root for each loose path and should not convert
  // it at every open.
  entry->rootUtf8 = entry->rootText.GetUTF8();
  // An empty root names no folder: it has no bundle (its bundle path would
  // otherwise be the bare file name, found in the current directory).
  if (!bundleName.IsEmpty() && !root.IsEmpty()) {
    entry->bundlePath.Append(bundleName);
    // A failed open is not reported: the root then serves loose files only, until
    // QVNSysRscOpenBundleHandler tries the bundle again.
    entry->handler.OpenBundle(entry->bundlePath);
  }
  if (g_fallbackSwitch.load() == 1 && entry->secondFallback != 0) {
    ZEPUnicodeString cwd = CurrentDirectory();
    // The second fallback searches the current directory. It is switched off when the root is the
    // win_b64 folder directly below that directory: with /work as current directory, the root
    // /work\win_b64 gets 0 and other roots get 1. The directory is judged here once, not at each
    // open.
    ZEPUnicodeString candidate = cwd + "\\" + "win_b64";
    std::string rootUtf8 = entry->rootText.GetUTF8();
    if (!entry->rootText.IsEmpty() && QVNSysPath(candidate) == QVNSysPath(entry->rootText)) {
      entry->secondFallback = 0;
      if (entry->trace) entry->trace->Info("  2nd fallback deactivated for %s ", rootUtf8.c_str());
    } else {
      entry->secondFallback = 1;
      if (entry->trace) entry->trace->Info("  2nd fallback activated for %s ", rootUtf8.c_str());
    }
    if (entry->trace) entry->trace->Info("  (current dir is %s)", cwd.GetUTF8().c_str());
  }
  return 0;
}

// Stops at the first null, so it also copes with an array that was filled only in part, provided
// the array was zeroed when it was made.
void DestroyContext(void** context) {
  if (!context) return;
  for (int i = 0; context[i]; ++i) delete static_cast<QVNSysRscInstallPathEntry*>(context[i]);
  delete[] context;
}

// The caller's handle slot is changed by atomic exchange only. An open
// works on a handle of its own and publishes it when done, so that two
// threads opening into one slot never share a handle being filled (the
// last one published stays; the other is destroyed).
void* ExchangeHandle(void*& slot, void* value) { return __atomic_exchange_n(&slot, value, __ATOMIC_ACQ_REL); }
void PublishHandle(void*& slot, QVNSysRscHandle* h) { delete static_cast<QVNSysRscHandle*>(ExchangeHandle(slot, h)); }

enum DirKind { kRelative, kAbsolute, kUrl };

// Sorts a search directory by its spelling alone, without touching the disk. "C:\x", "\\server\x"
// and "/x" are absolute, while "C:/x" and "x/y" count as relative and are looked up below a root.
DirKind ClassifyKind(const std::string& d) {
  if (d.empty()) return kRelative;
  if ((d.size() > 2 && d[1] == ':' && d[2] == '\\') || d.compare(0, 2, "\\\\") == 0) return kAbsolute;
  // This platform's own absolute form.
  if (d[0] == '/') return kAbsolute;
  if (d.size() >= 7 && d.compare(0, 4, "http") == 0 && (d.compare(4, 2, "s:") == 0 || d[4] == ':')) return kUrl;
  return kRelative;
}

void ReplayReport(QVNSysRscInstallPathEntry* entry, const std::string& dir, const std::string& name) {
  std::string path = entry->rootText.GetUTF8() + "\\" + dir + "\\" + name;
  if (entry->trace) entry->trace->Info("QVNSysRscPurifyFunction - Build path %s", path.c_str());
  // The modules are looked up among those already loaded and never loaded from here. Without
  // either of them, or without the exported function, nothing is called.
  HMODULE module = GetModuleHandleA("TrevoBatch.exe");
  if (!module) module = GetModuleHandleA("TrevoRuntime.dll");
  if (!module) return;
  typedef int (*ExecutionData)(const char*);
  ExecutionData fn = reinterpret_cast<ExecutionData>(GetProcAddress(module, "TrevoExecutionData"));
  if (!fn) return;
  if (entry->trace) entry->trace->Info("QVNSysRscPurifyFunction - Call to TrevoExecutionData");
  fn(path.c_str());
}

// The stream's buffer of a loose file: given by the handle, the runtime
// does not ask the system for the file's block size at the first read.
constexpr size_t kLooseBuffer = 4096;

// On failure the handle is left as it was, so OpenWalk can offer the same handle to the next
// candidate path.
bool OpenLoose(QVNSysRscHandle* h, const std::string& path) {
  QVNSysFileDescriptor fd;
  if (FAILED(QVNSysFOpen(path.c_str(), "rb", fd))) return false;
  if (!h->streamBuffer) h->streamBuffer.reset(new (std::nothrow) char[kLooseBuffer]);
  // setvbuf has to come before the first read of the stream. The stream goes on using this buffer,
  // so the handle must own it for as long as the file is open; if the call is refused, the buffer
  // is dropped and the stream keeps its default one.
  if (h->streamBuffer && setvbuf(fd._Stream, h->streamBuffer.get(), _IOFBF, kLooseBuffer) != 0) h->streamBuffer.reset();
  h->file = fd;
  h->loosePath = path;
  return true;
}

}  // namespace

int Classify(const std::string& directory) { return ClassifyKind(directory); }

// --- objects ---

QVNSysRscInstallPathEntry::QVNSysRscInstallPathEntry()
    : rootList(nullptr), trace(QVNSysTraceCreate__("RSC")), secondFallback(-1) {}

QVNSysRscInstallPathEntry::~QVNSysRscInstallPathEntry() {
  handler.CloseBundle();
  QVNSysTraceDestroy__(trace);
}

// Kind 0 marks a bundle entry. With kind -1 the handle is a loose file if its stream is set and
// otherwise holds nothing. A reportedSize of -1 means that the caller has not been told a size
// yet.
QVNSysRscHandle::QVNSysRscHandle()
    : kind(-1), looseRead(0), reportedSize(-1), stat(nullptr), entry(nullptr), handler(nullptr) {}

QVNSysRscHandle::~QVNSysRscHandle() { Reset(); }

// Brings the handle back to holding nothing. The entry and handler belong to the context, so they
// are only forgotten, while the stat copy and the stream are the handle's own and are released.
void QVNSysRscHandle::Reset() {
  kind = -1;
  free(stat);
  stat = nullptr;
  loosePath.clear();
  looseRead = 0;
  reportedSize = -1;
  if (file._Stream) QVNSysFClose(file);
  entry = nullptr;
  handler = nullptr;
}

QVNSysTrace* QVNSysRscModuleTrace() {
  static QVNSysTrace* t = QVNSysTraceCreate__("RSC");
  return t;
}

void** QVNSysRscGlobalContext() { return g_global.load(); }

// --- contexts ---

HRESULT QVNSysRscInstallPathInitialize(const ZEPUnicodeString& roots, const ZEPUnicodeString& bundleNameIn,
                                       void*** out) {
  // Builds one entry per root from a ';' separated list. With `out` the context is private and
  // registered for clean-up; without it the context is offered as the global one.
  QVNSysTrace* trace = QVNSysRscModuleTrace();
  if (roots.IsEmpty()) return E_FAIL;
  std::string rootsUtf8 = roots.GetUTF8();
  if (trace) trace->Info("QVNSysRscInstallPathInitialize() - Install path:'%s'", rootsUtf8.c_str());
  ZEPUnicodeString bundleName = BundleName(bundleNameIn);
  if (trace) trace->Info("QVNSysRscInstallPathInitialize() - Bundle Name:'%s'", bundleName.GetUTF8().c_str());

  // Every piece between ';' is one root, empty ones included.
  std::vector<std::string> pieces;
  QVNSysPointerList list;
  size_t start = 0;
  // "/a;;/b" gives three pieces, the middle one empty, and so a context of four slots.
  for (;;) {
    size_t end = rootsUtf8.find(';', start);
    pieces.push_back(rootsUtf8.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The list holds pointers into the vector, so it is filled only after the last push_back; growth
  // of the vector would move the strings.
  for (std::string& p : pieces) list.Add(&p);
  // The extra slot and the zeroing give the terminating null that the loops over a context rely
  // on, even while the array is still being filled.
  void** context = new void*[pieces.size() + 1]();
  int i = 0;
  for (void* p = list.GetFirst(); p; p = list.GetNext(), ++i) {
    auto* entry = new QVNSysRscInstallPathEntry();
    context[i] = entry;
    if (InstallPathEntryInit(entry, ZEPUnicodeString(*static_cast<std::string*>(p)), bundleName) != 0) {
      DestroyContext(context);
      return E_FAIL;
    }
  }
  std::string env = EnvText("ZEPInstallPath").GetUTF8();
  const char* envRoots = env.empty() ? nullptr : env.c_str();
  if (out) {
    *out = context;
    QVNSysSOProcessRegZEPInstallPathEx(context, envRoots, 0);
    RegisterContext(context);
    return S_OK;
  }
  void** expected = nullptr;
  // If another thread or an earlier call has already installed a global context, that one stays
  // and the new one is destroyed; the result is S_OK all the same.
  if (!g_global.compare_exchange_strong(expected, context)) DestroyContext(context);
  QVNSysSOProcessRegZEPInstallPath(envRoots, 0);
  return S_OK;
}

HRESULT QVNSysRscInitializeEx(const ZEPUnicodeString& roots, const ZEPUnicodeString& bundleName, void**& context) {
  return QVNSysRscInstallPathInitialize(roots, bundleName, &context);
}

// Builds from the ZEPInstallPath variable and leaves the slot alone when that is empty, so callers
// must look at the slot again afterwards.
void QVNSysRscBuildDefaultContext(void** volatile* slot) {
  ZEPUnicodeString roots = EnvText("ZEPInstallPath");
  if (roots.IsEmpty()) return;
  // The address of the slot tells the two cases apart: the global slot is filled by
  // compare-exchange inside the initialization, any other slot gets a private context.
  if (slot == reinterpret_cast<void** volatile*>(&g_global)) {
    if (!g_global.load()) QVNSysRscInstallPathInitialize(roots, ZEPUnicodeString(), nullptr);
    return;
  }
  void** built = nullptr;
  if (SUCCEEDED(QVNSysRscInstallPathInitialize(roots, ZEPUnicodeString(), &built))) *slot = built;
}

HRESULT QVNSysRscInstallPathFinalize(void*** contextSlot) {
  void** context =
      contextSlot ? __atomic_exchange_n(contextSlot, nullptr, __ATOMIC_ACQ_REL) : g_global.exchange(nullptr);
  if (!context) return S_OK;
  QVNSysTrace* trace = QVNSysRscModuleTrace();
  if (QVNSysRscInstallPathEntry* first = Entry(context, 0)) {
    // The entry's destructor does not free the root list, so it is deleted here.
    delete first->rootList;
    first->rootList = nullptr;
  }
  // Taken off the registry before it is freed, so that the loop in QVNSysRscModuleFinalize cannot
  // pick up a dead context.
  UnregisterContext(context);
  for (int i = 0; context[i]; ++i) {
    auto* e = static_cast<QVNSysRscInstallPathEntry*>(context[i]);
    if (trace) trace->Info("QVNSysRscInstallPathFinalize() - ZEPInstallPath was:'%s'", e->rootText.GetUTF8().c_str());
    delete e;
  }
  delete[] context;
  return S_OK;
}

HRESULT QVNSysRscFinalizeEx(void**& context) { return QVNSysRscInstallPathFinalize(&context); }

// Not a mere query: when the slot is empty it tries to build the default context first. It answers
// 0 when bundles are disabled, even though a context exists.
int QVNSysRscIsInitialized(void*** context) {
  void** volatile* slot =
      context ? reinterpret_cast<void** volatile*>(context) : reinterpret_cast<void** volatile*>(&g_global);
  void** now = context ? *context : g_global.load();
  if (!now) {
    QVNSysRscBuildDefaultContext(slot);
    now = context ? *context : g_global.load();
  }
  return now && !BundleDisabled() ? 1 : 0;
}

HRESULT QVNSysRscChooseContext(void**& chosen) {
  chosen = g_global.load();
  // A current context is consulted only if a global one exists and JOV mode reads 0. Its slot 9
  // then holds the context to use, and null there is a failure, with no return to the global
  // context.
  if (chosen && QVNSysNeutralCoreApplicationGetJOVIsOn() == 0) {
    if (void* current = QVNSysContextGetCurrentContext()) {
      QVNSysRscInstallPathEntry* first = Entry(chosen, 0);
      if (first && first->trace) first->trace->Info("QVNSysRscOpen() - Current context found in JOV mode");
      chosen = static_cast<void**>(static_cast<void**>(current)[9]);
      return chosen ? S_OK : E_FAIL;
    }
  }
  if (!chosen) {
    // The first open without a context builds the global one.
    QVNSysRscBuildDefaultContext(reinterpret_cast<void** volatile*>(&g_global));
    chosen = g_global.load();
  }
  // The choice may still be null when no roots are configured; the result is S_OK even so, and
  // OpenWalk deals with the null.
  return S_OK;
}

// --- open ---

namespace {

// A resource name as the caller gave it: wide text, or narrow text that is
// plain ASCII (its UTF-8 form as it stands, with no conversion each way).
struct NameArg {
  // Exactly one of the two pointers is set, which both methods rely on. They point at the caller's
  // text, so that text must outlive the open.
  const ZEPUnicodeString* wide;
  const char* ascii;
  bool Empty() const { return wide ? wide->IsEmpty() : *ascii == '\0'; }
  std::string Utf8() const { return wide ? wide->GetUTF8() : std::string(ascii); }
};

// A single byte of 0x80 or more, such as the 0xC3 that begins a UTF-8 "é", sends the name through
// ZEPUnicodeString instead.
bool PlainAscii(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p >= 0x80) return false;
  return true;
}

HRESULT OpenWalk(void** context, void*& slot, QVNSysRscSearchPathImpl* searchPath, const NameArg& name);

}  // namespace

HRESULT QVNSysRscOpenImpl(void** context, void*& slot, QVNSysRscSearchPathImpl* searchPath,
                          const ZEPUnicodeString& name) {
  return OpenWalk(context, slot, searchPath, NameArg{&name, nullptr});
}

namespace {

// What one open works with: the directories as given (for the loose files)
// and with '/' where they hold a '\' (for the bundles' look-ups), their
// kinds, the cache's questions and answers. Kept by each thread from one
// open to the next so that a walk makes no allocation of its own; an open
// made from inside another (by the replay tool's entry) has its own.
struct WalkDirectory {
  std::string text, slashed;
  DirKind kind;
};
struct WalkScratch {
  bool busy = false;
  std::vector<WalkDirectory> directories;
  std::vector<QVNSysRscFolderCache::Probe> probes;
  std::vector<char> firstAnswers, secondAnswers;
  std::vector<QVNSysIndexEntry*> named;
  std::string cwd;
};

// Lends the thread's kept scratch for one open and marks it busy. A nested open on the same thread
// finds it busy and gets a scratch of its own, so it cannot overwrite the directories and answers
// that the outer walk is still using.
class ScratchLease {
 public:
  ScratchLease() {
    static thread_local WalkScratch kept;
    if (!kept.busy) {
      m_scratch = &kept;
    } else {
      m_own.reset(new WalkScratch());
      m_scratch = m_own.get();
    }
    m_scratch->busy = true;
  }
  ~ScratchLease() { m_scratch->busy = false; }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  WalkScratch& operator*() { return *m_scratch; }

 private:
  WalkScratch* m_scratch;
  std::unique_ptr<WalkScratch> m_own;
};

// For each root in turn, and within it for each directory, tries the bundle, then the loose file
// below the root (FB1), then the one below the current directory (FB2). The first hit is published
// and ends the walk, so an earlier root wins over a later one whatever the order of directories.
HRESULT OpenWalk(void** context, void*& slot, QVNSysRscSearchPathImpl* searchPath, const NameArg& name) {
  if (!context) {
    void** built = nullptr;
    QVNSysRscBuildDefaultContext(&built);
    context = built;
  }
  if (name.Empty() || !searchPath) return E_FAIL;
  // The old handle goes before the search starts, so a search that finds nothing leaves the slot
  // null. An empty name or a missing search path returns earlier and leaves the old handle in
  // place.
  delete static_cast<QVNSysRscHandle*>(ExchangeHandle(slot, nullptr));
  if (!context) return E_FAIL;
  QVNSysRscHandle* h = new QVNSysRscHandle();
  QVNSysRscListSearchPath* dirs = nullptr;
  searchPath->Get(dirs);
  ScratchLease lease;
  WalkScratch& scratch = *lease;
  std::vector<WalkDirectory>& all = scratch.directories;
  size_t count = 0;
  // Hands out kept elements before adding new ones, so their strings can reuse memory from earlier
  // opens. The vector may therefore hold leftovers: `count`, not its size, bounds the directories
  // of this open.
  auto next = [&]() -> WalkDirectory& {
    if (count == all.size()) all.emplace_back();
    return all[count++];
  };
  if (dirs)
    for (void* p = dirs->GetFirst(); p; p = dirs->GetNext()) {
      WalkDirectory& d = next();
      d.text.assign(static_cast<const char*>(p));
      d.kind = ClassifyKind(d.text);
      // An empty `slashed` means that the text holds no '\' and can serve the bundle look-up as it
      // is; it must be cleared because the element may carry a value from an earlier open.
      d.slashed.clear();
      if (d.text.find('\\') != std::string::npos) {
        d.slashed = d.text;
        for (char& c : d.slashed)
          if (c == '\\') c = '/';
      }
    }
  // Without any directory the resource is looked for directly in the roots, through one empty
  // relative directory.
  if (count == 0) {
    WalkDirectory& d = next();
    d.text.clear();
    d.slashed.clear();
    d.kind = kRelative;
  }
  // Taken only now, because next() may move the elements while the vector grows.
  const WalkDirectory* directories = all.data();
  std::string nameUtf8 = name.Utf8();
  unsigned int nameLength = static_cast<unsigned int>(nameUtf8.size());
  bool fallbacks = g_fallbackSwitch.load() == 1;
  // A loose file that the folder cache knows to be missing is not asked
  // for; its failure is traced as if it had been.
  bool cacheable = QVNSysRscFolderCache::NameCacheable(nameUtf8);
  uint64_t nameKey = cacheable ? QVNSysRscFolderCache::NameKey(nameUtf8) : 0;
  uint64_t generation = 0;
  bool synced = false;
  std::string& cwd = scratch.cwd;
  bool cwdKnown = false;
  static const std::string kNoAnchor;
  // The cache's answers for every directory of one entry and one fallback,
  // asked together at the first fallback that needs one.
  std::vector<QVNSysRscFolderCache::Probe>& probes = scratch.probes;
  auto askFolders = [&](QVNSysRscInstallPathEntry* entry, bool second, const std::string& anchor,
                        std::vector<char>& answers) {
    // The cache is synchronized at most once per open, and only if a fallback needs it, so a hit
    // in the first bundle costs no check of folders.
    if (!synced) {
      generation = QVNSysRscFolderCache::Sync();
      synced = true;
    }
    probes.clear();
    for (size_t k = 0; k < count; ++k) {
      const WalkDirectory& d = directories[k];
      // The anchor is the folder that a directory hangs from: the current directory for the second
      // fallback, the root for relative directories in the first, and none for the others. URLs
      // are sent along so that answers and directories keep the same index, but their answer is
      // not used.
      QVNSysRscFolderCache::Base base = second                ? QVNSysRscFolderCache::kUnderCurrentDir
                                        : d.kind == kRelative ? QVNSysRscFolderCache::kUnderRoot
                                                              : QVNSysRscFolderCache::kAbsolute;
      probes.push_back(QVNSysRscFolderCache::Probe{base, base == QVNSysRscFolderCache::kAbsolute ? &kNoAnchor : &anchor,
                                                   &d.text, true});
    }
    entry->folders.MayHold(generation, nameKey, probes.data(), probes.size());
    // The answers are copied out because both fallbacks share `probes`, and the second one would
    // overwrite the results of the first.
    answers.resize(probes.size());
    for (size_t k = 0; k < probes.size(); ++k) answers[k] = probes[k].mayHold ? 1 : 0;
  };
  std::vector<char>& firstAnswers = scratch.firstAnswers;
  std::vector<char>& secondAnswers = scratch.secondAnswers;
  std::vector<QVNSysIndexEntry*>& named = scratch.named;
  HRESULT result = E_FAIL;
  for (int i = 0; context[i]; ++i) {
    QVNSysRscInstallPathEntry* entry = Entry(context, i);
    QVNSysTrace* trace = entry->trace;
    // With a listener on the trace, the path of a file known to be missing is still built so that
    // its failure can be reported; otherwise that work is skipped.
    bool traced = trace && trace->IsListened();
    const std::string& root = entry->rootUtf8;
    // A closed bundle gives no table, and the root is then searched for loose files only.
    QVNSysBundleIndexTable* table = entry->handler.GetIsOpen() ? entry->handler.GetIndexTable() : nullptr;
    // The bundle's entries of this name, gathered at the first relative
    // directory: each directory then only compares its own bytes.
    bool gathered = false;
    bool firstAsked = false, secondAsked = false;
    for (size_t k = 0; k < count; ++k) {
      const WalkDirectory& d = directories[k];
      const std::string& dir = d.text;
      DirKind kind = d.kind;
      HRESULT pass = E_FAIL;
      if (kind == kRelative && table) {
        if (!gathered) {
          // The key depends on the version of each bundle, so it is computed afresh for each root.
          table->FindEntriesNamed(named, nameUtf8.data(), nameLength, table->KeyForName(nameUtf8.data(), nameLength));
          gathered = true;
        }
        const std::string& slashed = d.slashed.empty() ? dir : d.slashed;
        QVNSysIndexEntry* found = nullptr;
        pass = QVNSysBundleIndexTable::PickForDirectory(named, found, slashed.data(),
                                                        static_cast<unsigned int>(slashed.size()));
        // Only S_OK ends the walk here: an entry that exists but has no content yet falls through
        // to the loose files.
        if (pass == S_OK) {
          if (trace) trace->Info("  Open in bundle : %s in %s", nameUtf8.c_str(), dir.c_str());
          h->kind = 0;
          h->entry = found;
          h->handler = &entry->handler;
          if (ReplayPurify()) ReplayReport(entry, dir, nameUtf8);
          PublishHandle(slot, h);
          return S_OK;
        }
        if (traced)
          trace->Error(RSC_FILE, __LINE__, "  Open FAILED in bundle : %s in %s for bundle : %s", nameUtf8.c_str(),
                       dir.c_str(), entry->bundlePath.ToString().GetUTF8().c_str());
      }
      // The last directory of the last root decides the code returned after a full miss: the
      // bundle's own code if a bundle was asked there, else E_FAIL.
      result = pass;
      // Absolute directories and URLs do not depend on the root, so they are tried with the first
      // one only. A relative directory below an empty root is skipped, as its path would begin
      // with the bare separator.
      if (fallbacks && (kind == kRelative || i == 0) && !(kind == kRelative && root.empty())) {
        bool mayHold = true;
        // The folder cache can only speak for folders on disk, so a URL is always attempted.
        if (cacheable && kind != kUrl) {
          if (!firstAsked) {
            askFolders(entry, false, root, firstAnswers);
            firstAsked = true;
          }
          mayHold = firstAnswers[k] != 0;
        }
        if (mayHold || traced) {
          std::string path;
          if (kind == kRelative)
            path = dir.empty() ? root + "\\" + nameUtf8 : root + "\\" + dir + "\\" + nameUtf8;
          else if (kind == kAbsolute)
            path = dir + "\\" + nameUtf8;
          else
            path = dir + "/" + nameUtf8;
          // With root "/r", directory "d" and name "n" the path tried is "/r\d\n"; with an empty
          // directory it is "/r\n".
          if (mayHold && OpenLoose(h, path)) {
            if (trace) trace->Info("  Open file base (FB1) at: %s ", path.c_str());
            PublishHandle(slot, h);
            return S_OK;
          }
          if (traced) trace->Error(RSC_FILE, __LINE__, "  Open FAILED file base (FB1) at: %s ", path.c_str());
        }
      }
      // The path of this fallback does not contain the root, so trying it again with later roots
      // would only repeat the same failure.
      if (entry->secondFallback == 1 && kind == kRelative && i == 0) {
        bool mayHold = true;
        if (cacheable) {
          // Read at most once per open, and only when a walk gets as far as this fallback.
          if (!cwdKnown) {
            CurrentDirectoryBytes(cwd);
            cwdKnown = true;
          }
          // Without a current directory the cache cannot answer.
          if (!cwd.empty()) {
            if (!secondAsked) {
              askFolders(entry, true, cwd, secondAnswers);
              secondAsked = true;
            }
            mayHold = secondAnswers[k] != 0;
          }
        }
        if (mayHold || traced) {
          std::string path = dir.empty() ? nameUtf8 : dir + "\\" + nameUtf8;
          if (mayHold && OpenLoose(h, path)) {
            if (trace) trace->Info("  Open file base (FB2) at: %s ", path.c_str());
            PublishHandle(slot, h);
            return S_OK;
          }
          if (traced) trace->Error(RSC_FILE, __LINE__, "  Open FAILED file base (FB2) at: %s ", path.c_str());
        }
      }
    }
  }
  // Nothing was published, so the handle still belongs to this function and the slot stays null.
  delete h;
  return result;
}

HRESULT OpenIndexed(void** context, void*& slot, QVNSysRscSearchPathImpl* impl, const NameArg& name, int* index) {
  QVNSysRscListSearchPath* dirs = nullptr;
  if (!impl || FAILED(impl->Get(dirs))) return E_FAIL;
  // Without an index the whole search path is walked. With one, the walk is limited to the
  // directory that MapPosition gives for it, passed on as a search path of its own.
  if (!index) return OpenWalk(context, slot, impl, name);
  QVNSysRscSearchPathImpl one;
  if (const char* d = dirs->GetAt(impl->MapPosition(*index))) one.Add(d);
  return OpenWalk(context, slot, &one, name);
}
HRESULT OpenIndexed(void** context, void*& slot, QVNSysRscSearchPathImpl* impl, const ZEPUnicodeString& name,
                    int* index) {
  return OpenIndexed(context, slot, impl, NameArg{&name, nullptr}, index);
}
HRESULT OpenIndexed(void** context, void*& slot, QVNSysRscSearchPathImpl* impl, const char* name, int* index) {
  // ASCII names skip the conversion to wide text and back; the others are converted into `wide`,
  // which lives until the open returns.
  if (PlainAscii(name)) return OpenIndexed(context, slot, impl, NameArg{nullptr, name}, index);
  ZEPUnicodeString wide(name);
  return OpenIndexed(context, slot, impl, NameArg{&wide, nullptr}, index);
}
}  // namespace

HRESULT QVNSysRscOpenEx(void** context, void*& handle, QVNSysRscSearchPath& sp, const ZEPUnicodeString& name,
                        int* index) {
  return OpenIndexed(context, handle, sp.GetSearchPathImpl(), name, index);
}
HRESULT QVNSysRscOpenEx(void** context, void*& handle, QVNSysRscSearchPath& sp, const ZEPUnicodeString& name) {
  return OpenIndexed(context, handle, sp.GetSearchPathImpl(), name, nullptr);
}
HRESULT QVNSysRscOpenEx(void** context, void*& handle, QVNSysRscSearchPath& sp, const char* name, int* index) {
  if (!name) return E_FAIL;
  return OpenIndexed(context, handle, sp.GetSearchPathImpl(), name, index);
}
HRESULT QVNSysRscOpenEx(void** context, void*& handle, QVNSysRscSearchPath& sp, const char* name) {
  return QVNSysRscOpenEx(context, handle, sp, name, nullptr);
}
// The forms without a context argument let QVNSysRscChooseContext pick one and then follow the
// same route as the Ex forms.
HRESULT QVNSysRscOpen(void*& handle, QVNSysRscSearchPath& sp, const ZEPUnicodeString& name, int* index) {
  void** context = nullptr;
  if (FAILED(QVNSysRscChooseContext(context))) return E_FAIL;
  return OpenIndexed(context, handle, sp.GetSearchPathImpl(), name, index);
}
HRESULT QVNSysRscOpen(void*& handle, QVNSysRscSearchPath& sp, const ZEPUnicodeString& name) {
  return QVNSysRscOpen(handle, sp, name, nullptr);
}
HRESULT QVNSysRscOpen(void*& handle, QVNSysRscSearchPath& sp, const char* name, int* index) {
  if (!name) return E_FAIL;
  void** context = nullptr;
  if (FAILED(QVNSysRscChooseContext(context))) return E_FAIL;
  return OpenIndexed(context, handle, sp.GetSearchPathImpl(), name, index);
}
HRESULT QVNSysRscOpen(void*& handle, QVNSysRscSearchPath& sp, const char* name) {
  return QVNSysRscOpen(handle, sp, name, nullptr);
}

// --- reading ---

HRESULT QVNSysRscReadContent(void* handle, void* buffer, ULONG count) {
  // Bundle content comes from the handler, which gets `count` unchanged. For a loose file the read
  // goes on from the current position, and a count of 0 asks for all that is left.
  auto* h = static_cast<QVNSysRscHandle*>(handle);
  if (!h) return E_FAIL;
  if (h->kind == 0 && h->entry && h->handler) {
    char* p = static_cast<char*>(buffer);
    return h->handler->GetContentForIndex(p, h->entry, count);
  }
  if (!h->file._Stream) return E_FAIL;
  if (count == 0) {
    // Only these reads move the file's position, so the handle knows it
    // without asking the system.
    // The caller's buffer holds the size it was told: a file that grew
    // since must not be read past it, and one that shrank must not pass
    // for whole.
    LONGLONG size = h->reportedSize, at = h->looseRead;
    if (size < 0 && FAILED(QVNSysFSize(h->file, size))) return E_FAIL;
    // A rest of more than 0xFFFFFFFF bytes is refused, because the cast to `count` would cut it
    // without notice.
    if (size - at > static_cast<LONGLONG>(0xFFFFFFFFu)) return E_FAIL;
    if (size < at) return E_FAIL;  // the file was cut below what was read
    if (size == at) return S_OK;
    count = static_cast<ULONG>(size - at);
  }
  DWORD read = 0;
  HRESULT hr = QVNSysFRead(h->file, buffer, count, read);
  // Counted before the result is checked, so that the position stays right even after a failed or
  // short read.
  h->looseRead += read;
  if (FAILED(hr)) return hr;
  return read < count ? E_FAIL : S_OK;
}

HRESULT QVNSysRscRead(void* handle, void* buffer, ULONG count) {
  if (!handle) return E_FAIL;
  return QVNSysRscReadContent(handle, buffer, count);
}

HRESULT QVNSysRscGetFileSize(void* handle, LONGLONG& size) {
  auto* h = static_cast<QVNSysRscHandle*>(handle);
  if (!h) return E_FAIL;
  if (h->kind == 0 && h->entry) {
    size = h->entry->GetRawSize();
    return S_OK;
  }
  if (!h->file._Stream) return E_FAIL;
  HRESULT hr = QVNSysFSize(h->file, size);
  // Remembered so that a later read of the whole file keeps to the size for which the caller made
  // room.
  if (SUCCEEDED(hr)) h->reportedSize = size;
  return hr;
}

HRESULT QVNSysRscGetInfo(void* handle, struct _stat64& info, QVNSysPath* relativePath) {
  auto* h = static_cast<QVNSysRscHandle*>(handle);
  if (!h) return E_FAIL;
  // The path is filled before the cached copy is looked at, so it is given on repeated calls too.
  if (relativePath && h->kind == 0 && h->handler && h->entry) h->handler->GetFullRelativePath(h->entry, *relativePath);
  // The first answer is kept for the life of the handle; later changes of the file on disk do not
  // show in it.
  if (h->stat) {
    info = *h->stat;
    if (h->kind != 0 && h->file._Stream) h->reportedSize = info.st_size;
    return S_OK;
  }
  struct _stat64 st;
  HRESULT hr;
  if (h->kind == 0 && h->handler && h->entry) {
    hr = h->handler->GetBundleFileInfo(st);
    // An entry has no file of its own, so it takes the bundle file's information with its own
    // unpacked size put in.
    st.st_size = h->entry->GetRawSize();
  } else if (!h->loosePath.empty()) {
    hr = QVNSysPath(h->loosePath.c_str()).Stat(st);
  } else {
    return E_FAIL;
  }
  if (FAILED(hr)) return hr;
  // A failed allocation only means that the next call asks the system again.
  h->stat = static_cast<struct _stat64*>(malloc(sizeof st));
  if (h->stat) *h->stat = st;
  info = st;
  if (h->kind != 0 && h->file._Stream) h->reportedSize = info.st_size;
  return S_OK;
}

HRESULT QVNSysRscGetILB(void* handle, ZEPILockBytes*& lockBytes) {
  // A bundle entry is unpacked whole into memory and wrapped. A loose file is opened anew by its
  // path, so reading through the lock bytes does not move the position of the handle.
  lockBytes = nullptr;
  auto* h = static_cast<QVNSysRscHandle*>(handle);
  if (!h) return E_FAIL;
  if (h->kind == 0 && h->entry && h->handler) {
    ULONGLONG raw = static_cast<ULONGLONG>(h->entry->GetRawSize());
    void* block = nullptr;
    // An empty entry still gets a block of one byte, so a null block can be taken as a failed
    // allocation; nothing is read into it.
    if (FAILED(QVNMemAlloc(&block, raw ? raw : 1)) || !block) return E_FAIL;
    if (raw && FAILED(QVNSysRscReadContent(h, block, 0))) {
      QVNMemFree(block);
      return E_FAIL;
    }
    if (FAILED(QVNCreateMemILockBytes(&lockBytes, block, raw, 1)) || !lockBytes) {
      lockBytes = nullptr;
      return E_FAIL;
    }
    return S_OK;
  }
  // A handle that holds nothing has no content to hand out.
  if (h->loosePath.empty()) return E_FAIL;
  HRESULT hr = S_OK;
  ZEPUnicodeString path(h->loosePath.c_str());
  ZEPBuffFileILB* lb = new ZEPBuffFileILB(path.CastToUCS(), 0, 0, &hr, 4096, nullptr);
  if (FAILED(hr)) {
    // The constructor reports through `hr`, so the object exists even after a failure and has to
    // be released.
    lb->Release();
    return E_FAIL;
  }
  lockBytes = lb;
  return S_OK;
}

HRESULT QVNSysGetEntirePath(void* handle, QVNSysPath& path) {
  auto* h = static_cast<QVNSysRscHandle*>(handle);
  if (h && h->kind == 0 && h->handler && h->entry) return h->handler->GetFullRelativePath(h->entry, path);
  // For a loose file or a null handle the path is left as the caller passed it.
  return S_OK;
}

HRESULT QVNSysRscClose(void*& handle) {
  // The slot is nulled in the same step, so closing twice, or from two threads at once, deletes
  // the handle only once.
  delete static_cast<QVNSysRscHandle*>(ExchangeHandle(handle, nullptr));
  return S_OK;
}

HRESULT QVNSysRscGetBundleName(ZEPUnicodeString& name) {
  name = BundleName(ZEPUnicodeString());
  return S_OK;
}

HRESULT QVNSysRscGetBundleName(const char*& name) {
  // The pointer given out stays valid until the same thread calls this again; other threads have a
  // string of their own.
  static thread_local std::string held;
  held = BundleName(ZEPUnicodeString()).GetUTF8();
  name = held.c_str();
  return S_OK;
}

HRESULT QVNSysRscOpenBundleHandler(void** context) {
  if (!context) context = g_global.load();
  // Bundles are closed and opened again around changes of an installation:
  // what the folders hold is read afresh.
  QVNSysRscFolderCache::InvalidateAll();
  QVNSysTrace* trace = QVNSysRscModuleTrace();
  for (int i = 0; context && context[i]; ++i) {
    QVNSysRscInstallPathEntry* e = Entry(context, i);
    // Roots already open are passed over, so the call may be repeated. An empty root has no bundle
    // by the rule in InstallPathEntryInit.
    if (e->handler.GetIsOpen() || e->rootText.IsEmpty()) continue;
    if (FAILED(e->handler.OpenBundle(e->bundlePath))) continue;
    if (trace)
      trace->Info("QVNSysRscOpenBundleHandlerIPO() - BundlePath is:'%s'", e->bundlePath.ToString().GetUTF8().c_str());
  }
  return S_OK;
}

HRESULT QVNSysRscCloseBundleHandler(void** context) {
  if (!context) context = g_global.load();
  QVNSysRscFolderCache::InvalidateAll();
  QVNSysTrace* trace = QVNSysRscModuleTrace();
  for (int i = 0; context && context[i]; ++i) {
    QVNSysRscInstallPathEntry* e = Entry(context, i);
    if (!e->handler.GetIsOpen()) continue;
    // The context and its entries stay; until the bundle is opened again, OpenWalk sees no table
    // for this root and looks for loose files only.
    e->handler.CloseBundle();
    if (trace)
      trace->Info("QVNSysRscCloseBundleHandlerIPO() - BundlePath was:'%s'", e->bundlePath.ToString().GetUTF8().c_str());
  }
  return S_OK;
}

HRESULT QVNSysRscObbDeploy(const QVNSysPath& bundlePath, const QVNSysPath& secableFolder, QVNSysPath& libraryFolder) {
  // A library folder that is not an existing directory is replaced by the secable folder, and the
  // caller sees the change through the reference.
  if (!libraryFolder.IsDirectory()) libraryFolder = secableFolder;
  auto* handler = new QVNSysBundleHandlerImpl();
  HRESULT hr = handler->OpenBundle(bundlePath, &secableFolder, &libraryFolder);
  if (SUCCEEDED(hr)) hr = handler->DeployFiles(1);
  // The bundle is closed whatever came before, and a failed close makes the whole deployment fail
  // even if the files were written.
  HRESULT closed = handler->CloseBundle();
  delete handler;
  // Deployed files may land under install roots.
  QVNSysRscFolderCache::InvalidateAll();
  return SUCCEEDED(hr) && closed == S_OK ? S_OK : E_FAIL;
}

// --- module start and end ---

namespace {
bool g_builtGlobal = false;
bool g_registeredRoots = false;
}  // namespace

int QVNSysRscModuleInitialize() {
  QVNSysRscModuleTrace();
  ZEPUnicodeString roots = EnvText("ZEPInstallPath");
  // Without configured roots nothing is built at start; the first open then tries again through
  // QVNSysRscChooseContext.
  if (roots.IsEmpty()) return 0;
  g_builtGlobal = SUCCEEDED(QVNSysRscInstallPathInitialize(roots, ZEPUnicodeString(), nullptr));
  std::string r = roots.GetUTF8();
  g_registeredRoots = QVNSysSOProcessRegZEPInstallPath(r.c_str(), 1) != nullptr;
  return 0;
}

int QVNSysRscModuleFinalize(int reason) {
  // Only reason 0 cleans up; with any other value the contexts are left as they are.
  if (reason != 0) return 0;
  QVNSysRscInstallPathFinalize(nullptr);
  g_builtGlobal = false;
  QVNSysSOProcessCleanZEPInstallPath();
  g_registeredRoots = false;
  ContextRegistry* r = Registry();
  for (;;) {
    void** first;
    {
      // The lock covers only the look at the list, since QVNSysRscInstallPathFinalize takes the
      // same mutex to unregister. Each round removes the context it found, which is what brings
      // the loop to its end.
      ZEPMutexLocker lock(r->mutex);
      first = static_cast<void**>(r->GetFirst());
    }
    if (!first) break;
    void** slot = first;
    QVNSysRscInstallPathFinalize(&slot);
  }
  return 0;
}

namespace {
int NoThird(int) { return 0; }
// Registration only records the routines; the life-cycle service decides
// when they run.
[[maybe_unused]] const int g_lifeCycle =
    QVNSysLifeCycleGlobalFactoryPrivate(0xA005, &QVNSysRscModuleInitialize, &QVNSysRscModuleFinalize, &NoThird);
}  // namespace
