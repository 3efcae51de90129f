#include "ZEPHttpCaches.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "KT7Ascii.h"
#include "KT7NeverDestroyed.h"
#include "QVNSysTrace.h"
#include "ZEPHttpAsyncInternetInfo.h"
#include "ZEPHttpCachesInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPMutex.h"
#include "ZEPSysSimpleHashTable.h"

// ---- keys and callbacks ----------------------------------------------------

static inline signed char LowerByte(char c) { return static_cast<signed char>(kt7text::LowerAscii(c)); }

unsigned int ZEPHttpTextKey(const char* text, size_t n, size_t first) {
  if (!text) return 0;
  size_t step = n < 128 ? 1 : n / 64;
  uint32_t h = 0;
  for (size_t i = first; i < n; i += step)
    h = h * 37u + static_cast<uint32_t>(static_cast<int32_t>(LowerByte(text[i])));
  return h & 0x7FFFFFFFu;
}

unsigned int ZEPHttpHostHash(const char* host) {
  if (!host) return 0;
  return ZEPHttpTextKey(host, strlen(host), 0);
}

unsigned int ZEPHttpEntryHash(const void* entry) {
  if (!entry) return 0;
  uint32_t v;
  memcpy(&v, entry, sizeof v);
  return v;
}

unsigned int ZEPHttpConnectionHash(const void* entry) {
  auto* e = static_cast<const ZEPHttpConnectionEntry*>(entry);
  return e && e->host ? e->hash : 0;
}

unsigned int ZEPHttpSessionHash(const void* entry) {
  auto* e = static_cast<const ZEPHttpSessionEntry*>(entry);
  return e && e->key ? e->hash : 0;
}

bool ZEPHttpIEquals(const char* a, const char* b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    if (LowerByte(*a) != LowerByte(*b)) return false;
    if (!*a) return true;
  }
}

int ZEPHttpConnectionCompare(const void* a, const void* b) {
  auto* x = static_cast<const ZEPHttpConnectionEntry*>(a);
  auto* y = static_cast<const ZEPHttpConnectionEntry*>(b);
  if (!x || !y) return -1;
  if (!x->host || !y->host) return -1;
  return (x->port == y->port && x->session == y->session && ZEPHttpIEquals(x->host, y->host)) ? 1 : 0;
}

int ZEPHttpHandleCompare(const void* a, const void* b) {
  auto* x = static_cast<const ZEPHttpHandleEntry*>(a);
  auto* y = static_cast<const ZEPHttpHandleEntry*>(b);
  if (!x || !y) return -1;
  return (x->handle && y->handle && x->handle == y->handle) ? 1 : 0;
}

int ZEPHttpSessionCompare(const void* a, const void* b) {
  auto* x = static_cast<const ZEPHttpSessionEntry*>(a);
  auto* y = static_cast<const ZEPHttpSessionEntry*>(b);
  if (!x || !y || !x->key || !y->key) return -1;
  return ZEPHttpIEquals(x->key, y->key) ? 1 : 0;
}

// ---- the tables ------------------------------------------------------------

namespace {

struct Table {
  ZEPSysSimpleHashTable* table KT7_PT_GUARDED_BY(mutex);  // the pointer is fixed, the table guarded
  ZEPMutex mutex;
  Table(int buckets, ZEPSysHashFunc h, ZEPSysCompareFunc c)
      : table(new (std::nothrow) ZEPSysSimpleHashTable(buckets, h, c)) {}
};

// The request handles the drivers hold open: each request files its handle
// when it is opened and takes it out when it is closed. An open table of
// the handle values (linear probing; a removal moves the entries after it
// back, so no marks of removed entries pile up): neither step allocates or
// walks a chain, however many requests are open at once.
class HandleSet {
 public:
  // 1 filed, 0 filed already, -1 no room to file it, -2 no room for any
  // table.
  int Insert(HINTERNET handle) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    ZEPHttpBriefLock<kt7::Mutex> lock(mutex_);
    if ((used_ + 1) * 4 > slots_.size() * 3 && !Grow()) {
      if (slots_.empty()) return -2;
      // Full up to the load bound and no room for a larger table: filed
      // only if a free slot is left and it is not there yet.
      if (Find(v) != kNone) return 0;
      if (used_ + 1 >= slots_.size()) return -1;
    }
    size_t i = Home(v);
    for (; slots_[i]; i = (i + 1) & mask_)
      if (slots_[i] == v) return 0;
    slots_[i] = v;
    ++used_;
    return 1;
  }

  void Remove(HINTERNET handle) {
    ZEPHttpBriefLock<kt7::Mutex> lock(mutex_);
    RemoveHeld(reinterpret_cast<uintptr_t>(handle));
  }

  // Each of the handles (null ones skipped), under one lock.
  void RemoveAll(const std::vector<HINTERNET>& handles) {
    ZEPHttpBriefLock<kt7::Mutex> lock(mutex_);
    for (HINTERNET h : handles)
      if (h) RemoveHeld(reinterpret_cast<uintptr_t>(h));
  }

  bool Contains(HINTERNET handle) {
    ZEPHttpBriefLock<kt7::Mutex> lock(mutex_);
    return Find(reinterpret_cast<uintptr_t>(handle)) != kNone;
  }

  void Clear() {
    ZEPHttpBriefLock<kt7::Mutex> lock(mutex_);
    std::fill(slots_.begin(), slots_.end(), uintptr_t{0});
    used_ = 0;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  void RemoveHeld(uintptr_t v) KT7_REQUIRES(mutex_) {
    size_t hole = Find(v);
    if (hole == kNone) return;
    slots_[hole] = 0;
    --used_;
    // The entries after the hole, up to the next free slot, are moved back
    // into it when their home slot does not lie between the hole and them:
    // every entry stays reachable from its home slot without a gap.
    for (size_t j = (hole + 1) & mask_; slots_[j]; j = (j + 1) & mask_) {
      const size_t home = Home(slots_[j]);
      const bool reachable = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (reachable) continue;
      slots_[hole] = slots_[j];
      slots_[j] = 0;
      hole = j;
    }
  }

  size_t Home(uintptr_t v) const KT7_REQUIRES(mutex_) {
    // Handle values are often close together: Fibonacci hashing spreads
    // them over the table.
    return static_cast<size_t>((static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  size_t Find(uintptr_t v) const KT7_REQUIRES(mutex_) {
    if (!used_) return kNone;
    for (size_t i = Home(v); slots_[i]; i = (i + 1) & mask_)
      if (slots_[i] == v) return i;
    return kNone;
  }

  bool Grow() KT7_REQUIRES(mutex_) {
    const size_t size = slots_.empty() ? 16 : 2 * slots_.size();
    std::vector<uintptr_t> old;
    try {
      old.assign(size, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    old.swap(slots_);
    mask_ = size - 1;
    shift_ = 64;
    for (size_t n = size; n > 1; n >>= 1) --shift_;
    for (uintptr_t v : old) {
      if (!v) continue;
      size_t i = Home(v);
      while (slots_[i]) i = (i + 1) & mask_;
      slots_[i] = v;
    }
    return true;
  }

  kt7::Mutex mutex_;
  std::vector<uintptr_t> slots_ KT7_GUARDED_BY(mutex_);  // 0: free; a power of two long (or empty)
  size_t used_ KT7_GUARDED_BY(mutex_) = 0;
  size_t mask_ KT7_GUARDED_BY(mutex_) = 0;
  unsigned shift_ KT7_GUARDED_BY(mutex_) = 64;
};

// Built on first use, never freed: WinInet's threads and late clean-ups may
// still reach them while the process ends.
struct Caches {
  Table connections{40, ZEPHttpConnectionHash, ZEPHttpConnectionCompare};
  HandleSet requests;
  HandleSet sessionConnections;
  Table sessions1{4, ZEPHttpSessionHash, ZEPHttpSessionCompare};
  Table sessions2{4, ZEPHttpSessionHash, ZEPHttpSessionCompare};
  ZEPMutex computerName;
  ZEPMutex driver;
};

Caches& C() {
  static kt7text::NeverDestroyed<Caches> c;
  return *c;
}

// Counted once the entries of a clean-up are out of the session tables.
std::atomic<uint64_t> g_sessionCleanUps{0};
// Counted once entries are out of the connection table.
std::atomic<uint64_t> g_connectionRemovals{0};

// The tables and locks exist from load, as the drivers expect.
struct BuildAtLoad {
  BuildAtLoad() { C(); }
} g_buildAtLoad;

// The HTTP trace of the caches' lines: one handle for the process, shared
// by every thread (a handle only names its channel). A handle made and
// destroyed for each call cost a look-up in the trace registry, under its
// lock, for every request of every driver.
QVNSysTrace* CacheTrace() {
  static QVNSysTrace* const trace = [] {
    QVNSysTrace* t = nullptr;
    GetHttpTrace(&t);
    return t;
  }();
  return trace;
}

struct TraceScope {
  QVNSysTrace* const trace = CacheTrace();
};

// Most processes trace nowhere: a line nobody listens to costs the one
// question, not a formatted call.
inline QVNSysTrace* Heard(void* trace) {
  QVNSysTrace* t = static_cast<QVNSysTrace*>(trace);
  return t && t->IsListened() ? t : nullptr;
}

void FreeConnection(ZEPHttpConnectionEntry* e) {
  if (!e) return;
  free(e->host);
  delete e;
}

void FreeSession(ZEPHttpSessionEntry* e) {
  if (!e) return;
  free(e->key);
  delete e;
}

// Takes every entry out of a table (under its mutex) and returns them.
std::vector<void*> TakeAll(Table& t) {
  std::vector<void*> out;
  ZEPHttpBriefLock<ZEPMutex> lock(t.mutex);
  int n = t.table->Size();
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(t.table->Get(i));
  t.table->RemoveAll();
  return out;
}

// Forgets closed session or connection handles in the session-and-connection
// cache (taken after the owning table's mutex is released).
void ForgetSessionConnectionHandles(const std::vector<HINTERNET>& handles) {
  if (!handles.empty()) C().sessionConnections.RemoveAll(handles);
}

}  // namespace

ZEPMutex& ZEPHttpComputerNameMutex() { return C().computerName; }
ZEPMutex& ZEPHttpDriverMutex() { return C().driver; }

// ---- connections -----------------------------------------------------------

HINTERNET QVNSysGetConnection(const char* host, int port, HINTERNET session, unsigned int requestId) {
  static const char kScope[] = "ZEPHttpConnection->QVNSysGetConnection";
  TraceScope ts;
  if (QVNSysTrace* heard = Heard(ts.trace)) heard->Info("[%08u]ZEPHttpConnection->QVNSysGetConnection", requestId);
  Table& t = C().connections;
  if (!host) return static_cast<HINTERNET>(ReturnSession(requestId, ts.trace, kScope, "INVALIDARG", nullptr));
  if (!t.table) return static_cast<HINTERNET>(ReturnSession(requestId, ts.trace, kScope, "NO CACHE", nullptr));
  unsigned int hash = ZEPHttpHostHash(host);
  ZEPHttpConnectionEntry probe{
      reinterpret_cast<uint64_t>(session), static_cast<unsigned int>(port), hash, const_cast<char*>(host), nullptr, 0};
  HINTERNET found = nullptr;
  {
    ZEPHttpBriefLock<ZEPMutex> lock(t.mutex);
    for (void* e = t.table->KeyLocate(hash); e; e = t.table->NextWithKey(e)) {
      if (ZEPHttpConnectionCompare(e, &probe) == 1) {
        found = static_cast<ZEPHttpConnectionEntry*>(e)->connection;
        break;
      }
    }
  }
  return static_cast<HINTERNET>(ReturnSession(requestId, ts.trace, kScope, "End", found));
}

HRESULT QVNSysSetConnection(const char* host, unsigned int port, HINTERNET session, HINTERNET connection,
                            unsigned int requestId) {
  static const char kScope[] = "ZEPHttpConnection->QVNSysSetConnection";
  TraceScope ts;
  if (ts.trace)
    ts.trace->Info("[%08u]ZEPHttpConnection->QVNSysSetConnection (%s:%u Session=<0x%p> Hdl=<0x%p>)", requestId,
                   host ? host : "null", port, session, connection);
  if (!host || !session || !connection || port > 65535)
    return ReturnHR(requestId, ts.trace, kScope, "INVALIDARG", E_INVALIDARG);
  Table& t = C().connections;
  if (!t.table) return ReturnOUTOFMEMORY(requestId, ts.trace, kScope, "S_ZEPHttpConnectionCache");
  auto* e = new (std::nothrow)
      ZEPHttpConnectionEntry{reinterpret_cast<uint64_t>(session), port, 0, strdup(host), connection, 0};
  if (!e || !e->host) {
    FreeConnection(e);
    return ReturnOUTOFMEMORY(requestId, ts.trace, kScope, "Error alloc Connection");
  }
  e->hash = ZEPHttpHostHash(e->host);
  bool present;
  {
    ZEPHttpBriefLock<ZEPMutex> lock(t.mutex);
    present = t.table->Locate(e) != nullptr;
    if (!present) t.table->Insert(e);
  }
  if (present) {
    FreeConnection(e);
    return ReturnHR(requestId, ts.trace, kScope, "End", E_FAIL);
  }
  return S_OK;
}

HRESULT QVNSysDelConnection(const char* host, unsigned int port, HINTERNET session, HINTERNET connection,
                            unsigned int requestId) {
  static const char kScope[] = "ZEPHttpConnection->QVNSysDelConnection";
  TraceScope ts;
  if (ts.trace)
    ts.trace->Info("[%08u]ZEPHttpConnection->QVNSysDelConnection (%s:%u Session=<0x%p> Hdl=<0x%p>)", requestId,
                   host ? host : "null", port, session, connection);
  if (!host || !session || port > 65535) return ReturnHR(requestId, ts.trace, kScope, "INVALIDARG", E_INVALIDARG);
  Table& t = C().connections;
  if (!t.table) return ReturnOUTOFMEMORY(requestId, ts.trace, kScope, "S_ZEPHttpConnectionCache");
  ZEPHttpConnectionEntry probe{
      reinterpret_cast<uint64_t>(session), port, ZEPHttpHostHash(host), const_cast<char*>(host), nullptr, 0};
  std::vector<ZEPHttpConnectionEntry*> gone;
  {
    ZEPHttpBriefLock<ZEPMutex> lock(t.mutex);
    while (void* e = t.table->Remove(&probe)) gone.push_back(static_cast<ZEPHttpConnectionEntry*>(e));
  }
  g_connectionRemovals.fetch_add(1, std::memory_order_acq_rel);
  for (auto* e : gone) FreeConnection(e);
  return S_OK;
}

HRESULT QVNSysCleanAllconnection() {
  TraceScope ts;
  if (ts.trace) ts.trace->Info("[%08u]ZEPHttpConnection->QVNSysCleanAllconnection", 0u);
  Table& t = C().connections;
  if (!t.table) return S_OK;
  // The entries leave the table under its mutex; the handles are closed
  // right after, so that no WinInet call waits on a callback while the
  // cache is locked.
  std::vector<void*> all = TakeAll(t);
  g_connectionRemovals.fetch_add(1, std::memory_order_acq_rel);
  std::vector<HINTERNET> closed;
  closed.reserve(all.size());
  for (void* p : all) {
    auto* e = static_cast<ZEPHttpConnectionEntry*>(p);
    closed.push_back(e->connection);
    CloseHandleAsync(ts.trace, e->connection);
    FreeConnection(e);
  }
  // A closed connection must not stay known as a live connection handle:
  // the cancel-connection job runs this again and again, and the handle
  // cache would only grow.
  ForgetSessionConnectionHandles(closed);
  return S_OK;
}

// ---- request handles -------------------------------------------------------

namespace {
// Files `handle` in `set`. S_OK when it is filed, and when the table has no
// room left for it (the handle is not filed, and the call answers 0 as a
// failed insertion always did); E_FAIL when it was filed already.
HRESULT SetHandle(HandleSet& set, const char* scope, const char* tableName, HINTERNET handle, void* trace,
                  unsigned int requestId) {
  if (QVNSysTrace* heard = Heard(trace)) heard->Info("[%08u]%s (Hdl=<0x%p>)", requestId, scope, handle);
  if (!handle) return ReturnHR(requestId, trace, scope, "INVALIDARG", E_INVALIDARG);
  const int filed = set.Insert(handle);
  if (filed == -2) return ReturnOUTOFMEMORY(requestId, trace, scope, tableName);
  if (filed != 0) return S_OK;
  return ReturnHR(requestId, trace, scope, "End", E_FAIL);
}
}  // namespace

HRESULT QVNSysSetHdlRequest(HINTERNET handle, void* trace, unsigned int requestId) {
  return SetHandle(C().requests, "ZEPHttpConnection->QVNSysSetHdlRequest", "S_ZEPHttpHdlRequestCache", handle, trace,
                   requestId);
}

HRESULT QVNSysDelHdlRequest(HINTERNET handle, void* trace, unsigned int requestId) {
  static const char kScope[] = "ZEPHttpConnection->QVNSysDelHdlRequest";
  if (QVNSysTrace* heard = Heard(trace)) heard->Info("[%08u]%s (Hdl=<0x%p>)", requestId, kScope, handle);
  // A null handle is never filed: nothing to remove.
  if (handle) C().requests.Remove(handle);
  return S_OK;
}

// ---- session and connection handles ---------------------------------------

HRESULT QVNSysSetHdlSessionConnection(HINTERNET handle, void* trace, unsigned int requestId) {
  return SetHandle(C().sessionConnections, "ZEPHttpConnection->QVNSysSetHdlSessionConnection",
                   "S_ZEPHttpHdlSessionConnectionCache", handle, trace, requestId);
}

HRESULT QVNSysDelHdlSessionConnection(HINTERNET handle, void* trace, unsigned int requestId) {
  static const char kScope[] = "ZEPHttpConnection->QVNSysDelHdlSessionConnection";
  if (QVNSysTrace* heard = Heard(trace)) heard->Info("[%08u]%s (Hdl=<0x%p>)", requestId, kScope, handle);
  // A null handle is never filed: nothing to remove.
  if (handle) C().sessionConnections.Remove(handle);
  return S_OK;
}

bool IsHdlInSessionConnection(HINTERNET handle, void* trace, unsigned int requestId) {
  static const char kScope[] = "ZEPHttpConnection->IsHdlInSessionConnection";
  if (!handle) {
    ReturnHR(requestId, trace, kScope, "INVALIDARG", E_INVALIDARG);
    return false;
  }
  return C().sessionConnections.Contains(handle);
}

HRESULT QVNSysCleanAllHdlSessionConnection() {
  TraceScope ts;
  if (ts.trace) ts.trace->Info("[%08u]ZEPHttpConnection->QVNSysCleanAllHdlSessionConnection", 0u);
  C().sessionConnections.Clear();
  return S_OK;
}

// ---- sessions --------------------------------------------------------------

static Table& SessionTable(char which) { return which ? C().sessions1 : C().sessions2; }

HINTERNET QVNSysGetSession(const char* key, unsigned int requestId, char which) {
  static const char kScope[] = "ZEPHttpSession->QVNSysGetSession";
  TraceScope ts;
  if (ts.trace) ts.trace->Info("[%08u]ZEPHttpSession->QVNSysGetSession (%d)", requestId, which ? 1 : 0);
  Table& t = SessionTable(which);
  if (!key) return static_cast<HINTERNET>(ReturnSession(requestId, ts.trace, kScope, "INVALIDARG", nullptr));
  if (!t.table) return static_cast<HINTERNET>(ReturnSession(requestId, ts.trace, kScope, "NO CACHE", nullptr));
  unsigned int hash = ZEPHttpHostHash(key);
  ZEPHttpSessionEntry probe{hash, const_cast<char*>(key), nullptr, 0};
  HINTERNET found = nullptr;
  {
    ZEPHttpBriefLock<ZEPMutex> lock(t.mutex);
    for (void* e = t.table->KeyLocate(hash); e; e = t.table->NextWithKey(e)) {
      if (ZEPHttpSessionCompare(e, &probe) == 1) {
        found = static_cast<ZEPHttpSessionEntry*>(e)->session;
        break;
      }
    }
  }
  return static_cast<HINTERNET>(ReturnSession(requestId, ts.trace, kScope, found ? "End" : "End 3", found));
}

HRESULT QVNSysSetSession(const char* key, HINTERNET session, unsigned int requestId, char which) {
  static const char kScope[] = "ZEPHttpSession->QVNSysSetSession";
  TraceScope ts;
  if (ts.trace) ts.trace->Info("[%08u]ZEPHttpSession->QVNSysSetSession (Session=<0x%p>)", requestId, session);
  if (!key || !session) return ReturnHR(requestId, ts.trace, kScope, "INVALIDARG", E_INVALIDARG);
  Table& t = SessionTable(which);
  if (!C().sessions1.table || !C().sessions2.table)
    return ReturnOUTOFMEMORY(requestId, ts.trace, kScope, "S_ZEPHttpSessionCache");
  auto* e = new (std::nothrow) ZEPHttpSessionEntry{0, strdup(key), session, 0};
  if (!e || !e->key) {
    FreeSession(e);
    return ReturnOUTOFMEMORY(requestId, ts.trace, kScope, "Error alloc Session");
  }
  e->hash = ZEPHttpHostHash(e->key);
  bool present;
  {
    ZEPHttpBriefLock<ZEPMutex> lock(t.mutex);
    present = t.table->Locate(e) != nullptr;
    if (!present) t.table->Insert(e);
  }
  if (present) {
    FreeSession(e);
    return ReturnHR(requestId, ts.trace, kScope, "End", E_FAIL);
  }
  return S_OK;
}

uint64_t QVNSysConnectionRemovals() { return g_connectionRemovals.load(std::memory_order_acquire); }

bool QVNSysCachesTraced() { return Heard(CacheTrace()) != nullptr; }

uint64_t QVNSysSessionCleanUps() { return g_sessionCleanUps.load(std::memory_order_acquire); }

HRESULT QVNSysCleanAllSession() {
  TraceScope ts;
  if (ts.trace) ts.trace->Info("[%08u]ZEPHttpSession->QVNSysCleanAllSession", 0u);
  std::vector<HINTERNET> closed;
  for (int pass = 0; pass < 2; ++pass) {
    Table& t = pass == 0 ? C().sessions1 : C().sessions2;
    if (!t.table) continue;
    for (void* p : TakeAll(t)) {
      auto* e = static_cast<ZEPHttpSessionEntry*>(p);
      if (e->session) {
        // The first table holds the drivers' sessions, which carry the
        // status callback.
        if (pass == 0) InternetSetStatusCallbackW(e->session, nullptr);
        if (!InternetCloseHandle(e->session) && ts.trace)
          ts.trace->Warning("[%08u]\tQVNSysCleanAllSession (InternetCloseHandle Error 0x%x)", 0u, GetLastError());
        closed.push_back(e->session);
      }
      FreeSession(e);
    }
  }
  g_sessionCleanUps.fetch_add(1, std::memory_order_acq_rel);
  ForgetSessionConnectionHandles(closed);
  return S_OK;
}
