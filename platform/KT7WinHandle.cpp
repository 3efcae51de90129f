#include "KT7WinHandleTableInternal.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <type_traits>
#include <typeinfo>

namespace kt7handle {

// The handle table is a growing array of slots. A handle value names its
// slot and the slot's generation at registration:
//   bits 63..32  generation (1 .. 0xFFFFFFFE)
//   bits 31..2   slot index
//   bits  1..0   zero
// so a value is never null nor INVALID_HANDLE_VALUE. A slot counts its
// generation up at every reuse and is retired before the count would
// wrap, so no value is ever handed out twice. Any value, stale or made
// up, decodes to a slot that either exists or not, and only a live slot
// of the same generation answers: a garbage handle is refused, never
// dereferenced.
//
// A slot's state is one atomic word: generation, phase (free, live,
// closing) and a count of "counted" uses. Every call on a handle uses its
// object while it runs; the object must outlive the call even when another
// thread closes the handle meanwhile. Counting each use would cost two
// atomic read-modify-writes per call, which after a system call are a
// good part of what a small read costs, so a use is instead announced in
// one of a few marks ("hazards") that each thread owns: a plain store,
// then the state is read again. A close makes the slot "closing" (new uses
// are refused) and then looks at every thread's marks; the rare closer
// pays for the ordering with membarrier(2), which makes every running
// thread of the process pass a full barrier, so the users' side needs
// none. Where membarrier is not offered, users fence instead. A use that
// finds all its thread's marks taken is counted in the state word.
//
// The object of a closed slot is released when no mark names the slot and
// no counted use is left: at once in the common case (CloseHandle reports
// the system close then), else by the last use, whose end sees the slot
// no longer live and looks at the pending closes.
constinit HandleTable g_table;
static_assert(std::is_trivially_destructible_v<HandleTable>, "the table must outlive every static object");

std::atomic<bool> g_membarrier{false};
__thread HazardRecord* t_record = nullptr;
__thread unsigned t_hazardsUsed = 0;

namespace {

// --- ordering between users and closers ---

bool MembarrierOffered() {
  static const bool offered = [] {
    long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    bool ok = cmds >= 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
              syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    g_membarrier.store(ok, std::memory_order_relaxed);
    return ok;
  }();
  return offered;
}

// The closers' side (and a waiter's on an event).
void HeavyFence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!MembarrierOffered() || syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
  // A child after fork(2) may have to register again.
  syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0);
  syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

// --- the threads' records of marks ---

std::atomic<HazardRecord*> g_records{nullptr};  // never shrinks; records are reused
std::atomic<unsigned> g_recordCount{0};         // records ever made

// Per thread, besides its record: a few free slots and a few event objects
// ready for reuse, so that the create-use-close cycle of a transfer's event
// (one per positional read) takes no lock shared between threads and no
// trip to the allocator. Given back when the thread ends; calls after that
// (from another thread-local's destructor) go to the table itself.
// An event's slot is kept with its object in place (free, so no value
// reaches it), ready to be made live again. Plain thread variables: C++
// thread_locals with destructors cost a call on every access; the keeper
// below gives everything back when the thread ends.
constexpr uint32_t kCachedSlots = 8;
constexpr uint32_t kCachedEvents = 4;

#define KT7_TLS __thread __attribute__((tls_model("initial-exec")))
KT7_TLS uint32_t t_freeCount = 0;
KT7_TLS Slot* t_free[kCachedSlots];
KT7_TLS uint32_t t_eventCount = 0;
KT7_TLS Slot* t_events[kCachedEvents];
KT7_TLS bool t_cacheArmed = false;
KT7_TLS bool t_cacheGone = false;
#undef KT7_TLS

struct CacheKeeper {
  ~CacheKeeper();
};
thread_local CacheKeeper t_keeper;

// May this thread keep things in its cache? Arms the keeper on first use.
bool CacheOpen() {
  if (t_cacheArmed) return true;
  if (t_cacheGone) return false;
  CacheKeeper* keeper = &t_keeper;  // constructed (and its end registered) here
  asm volatile("" : : "r"(keeper) : "memory");
  t_cacheArmed = true;
  return true;
}

// True when some thread's mark names the slot (after a heavy fence).
bool Marked(Slot* s) {
  for (HazardRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next)
    for (unsigned i = 0; i < kHazards; ++i)
      if (r->hazard[i].load(std::memory_order_seq_cst) == s) return true;
  return false;
}

// Can this thread skip the heavy fence? Only when no other thread has ever
// held a record of marks: then none can be using any handle by mark.
bool AloneWithMarks() {
  unsigned n = g_recordCount.load(std::memory_order_seq_cst);
  return n == 0 || (n == 1 && t_record != nullptr);
}

// --- free slots ---

// A slot index to use, or kNoSlot when the table is full.
uint32_t TakeSlot() {
  if (t_freeCount > 0) return t_free[--t_freeCount]->index;
  HandleTable& t = g_table;
  std::lock_guard<std::mutex> g(t.freeMutex);
  if (t.freeHead != kNoSlot) {
    uint32_t index = t.freeHead;
    t.freeHead = SlotAt(index)->nextFree;
    return index;
  }
  if (t.fresh >= kMaxSlots) return kNoSlot;
  uint32_t index = t.fresh;
  std::atomic<Slot*>& chunk = t.chunks[index >> kChunkBits];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    Slot* slots = new (std::nothrow) Slot[kChunkSize];
    if (slots == nullptr) return kNoSlot;
    for (uint32_t i = 0; i < kChunkSize; ++i) slots[i].index = index + i;
    chunk.store(slots, std::memory_order_release);  // never freed
  }
  ++t.fresh;
  return index;
}

void GiveBackSlot(Slot* s) {
  std::lock_guard<std::mutex> g(g_table.freeMutex);
  s->nextFree = g_table.freeHead;
  g_table.freeHead = s->index;
}

// A freed slot goes back for reuse, unless its generations are used up:
// then it stays out of use for good.
void RecycleSlot(Slot* s, uint32_t generation) {
  if (generation >= kLastGeneration) return;
  if (t_freeCount < kCachedSlots && CacheOpen()) {
    t_free[t_freeCount++] = s;
    return;
  }
  GiveBackSlot(s);
}

// --- closing ---

// Frees a closing slot that nobody uses any more (the caller has made sure
// no mark names it) and hands out its object. Null when a counted use is
// still running, or when the slot is not (any longer) this close's.
std::shared_ptr<KT7HandleObject> Finish(Slot* s, uint32_t generation) {
  uint64_t expected = StateOf(generation, kClosing);
  if (!s->state.compare_exchange_strong(expected, StateOf(generation, kFree), std::memory_order_acq_rel))
    return nullptr;
  std::shared_ptr<KT7HandleObject> object = std::move(s->object);
  s->raw = nullptr;
  RecycleSlot(s, generation);
  return object;
}

// Still this close's slot (closing with its generation)?
bool StillClosing(Slot* s, uint32_t generation) {
  uint64_t st = s->state.load(std::memory_order_acquire);
  return GenerationOf(st) == generation && PhaseOf(st) == kClosing;
}

// Frees every pending closed slot that nobody uses any more. The object
// of `want` (when given and freed here) goes to *wanted; the others are
// dropped (their destructors close them) outside the lock.
void ReclaimPending(Slot* want = nullptr, uint32_t wantGeneration = 0,
                    std::shared_ptr<KT7HandleObject>* wanted = nullptr) {
  std::vector<std::shared_ptr<KT7HandleObject>> dropped;
  std::lock_guard<std::mutex> g(g_table.pendingMutex);
  auto* pending = g_table.pending;
  if (pending == nullptr || pending->empty()) return;
  if (!AloneWithMarks()) HeavyFence();
  size_t keep = 0;
  for (size_t i = 0; i < pending->size(); ++i) {
    auto [s, gen] = (*pending)[i];
    if (!StillClosing(s, gen)) continue;  // freed by someone else
    std::shared_ptr<KT7HandleObject> object;
    if (!Marked(s)) object = Finish(s, gen);
    if (!object) {
      if (StillClosing(s, gen)) (*pending)[keep++] = (*pending)[i];
      continue;
    }
    if (s == want && gen == wantGeneration && wanted != nullptr)
      *wanted = std::move(object);
    else
      dropped.push_back(std::move(object));
  }
  pending->resize(keep);
  // `dropped` goes after the lock (declared before it).
}

void AddPending(Slot* s, uint32_t generation) {
  std::lock_guard<std::mutex> g(g_table.pendingMutex);
  if (g_table.pending == nullptr) g_table.pending = new std::vector<std::pair<Slot*, uint32_t>>;  // kept to the end
  g_table.pending->emplace_back(s, generation);
}

CacheKeeper::~CacheKeeper() {
  t_cacheGone = true;
  t_cacheArmed = false;
  for (uint32_t i = 0; i < t_freeCount; ++i) GiveBackSlot(t_free[i]);
  t_freeCount = 0;
  for (uint32_t i = 0; i < t_eventCount; ++i) {
    Slot* s = t_events[i];
    s->raw = nullptr;
    s->object.reset();
    GiveBackSlot(s);
  }
  t_eventCount = 0;
  if (t_record != nullptr) {
    for (unsigned i = 0; i < kHazards; ++i) t_record->hazard[i].store(nullptr, std::memory_order_seq_cst);
    t_hazardsUsed = 0;
    t_record->taken.store(false, std::memory_order_release);
    t_record = nullptr;
  }
  ReclaimPending();  // a close that waited for this thread's marks
}

}  // namespace

HazardRecord* TakeRecord() {
  // The keeper gives the record back when the thread ends.
  if (!CacheOpen()) return nullptr;
  MembarrierOffered();  // settled before any mark is set
  for (HazardRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->taken.load(std::memory_order_relaxed) &&
        r->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      t_record = r;
      return r;
    }
  }
  HazardRecord* r = new (std::nothrow) HazardRecord;
  if (r == nullptr) return nullptr;
  r->taken.store(true, std::memory_order_relaxed);
  g_recordCount.fetch_add(1, std::memory_order_seq_cst);
  HazardRecord* head = g_records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  t_record = r;
  return r;
}

bool BeginCounted(Slot* s, uint32_t generation, KT7HandleUse* use) {
  // Only a live slot of this generation gets the count.
  uint64_t st = s->state.load(std::memory_order_relaxed);
  do {
    if (GenerationOf(st) != generation || PhaseOf(st) != kLive) return false;
  } while (!s->state.compare_exchange_weak(st, st + 1, std::memory_order_acquire, std::memory_order_relaxed));
  use->slot = s;
  use->hazard = -1;
  use->generation = generation;
  return true;
}

void EndCounted(const KT7HandleUse& use) {
  Slot* s = static_cast<Slot*>(use.slot);
  uint64_t prev = s->state.fetch_sub(1, std::memory_order_acq_rel);
  if (PhaseOf(prev) == kClosing && GenerationOf(prev) == use.generation && (prev & kUsersMask) == 1) ReclaimPending();
}

void ClosedWhileInUse(Slot*) { ReclaimPending(); }

}  // namespace kt7handle

using namespace kt7handle;

// --- events ---

void KT7EventObject::Set() {
  m_state.store(true, std::memory_order_release);
  LightFence();  // the waiter's side pays for the order
  if (m_waiters.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_manual)
    m_cond.notify_all();
  else
    m_cond.notify_one();
}

bool KT7EventObject::TryTake() {
  if (m_manual) return m_state.load(std::memory_order_seq_cst);
  if (!m_state.load(std::memory_order_relaxed)) return false;
  bool expected = true;
  return m_state.compare_exchange_strong(expected, false, std::memory_order_seq_cst);
}

DWORD KT7EventObject::OnWait(DWORD ms) {
  if (TryTake()) return WAIT_OBJECT_0;
  if (ms == 0) return WAIT_TIMEOUT;
  std::unique_lock<std::mutex> g(m_mutex);
  m_waiters.fetch_add(1, std::memory_order_seq_cst);
  // Either a setter's store is seen below, or the setter sees this waiter.
  HeavyFence();
  auto ready = [this] { return TryTake(); };
  bool signalled = true;
  if (ms == INFINITE)
    m_cond.wait(g, ready);
  else
    signalled = m_cond.wait_for(g, std::chrono::milliseconds(ms), ready);
  m_waiters.fetch_sub(1, std::memory_order_seq_cst);
  return signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

KT7HandleObject::~KT7HandleObject() = default;
BOOL KT7HandleObject::OnClose() { return TRUE; }
DWORD KT7HandleObject::OnWait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE KT7RegisterHandle(std::shared_ptr<KT7HandleObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint32_t index = TakeSlot();
  if (index == kNoSlot) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Slot* s = SlotAt(index);
  s->raw = object.get();
  s->object = std::move(object);
  // A free slot is this caller's alone: old values only read its state.
  uint32_t gen = GenerationOf(s->state.load(std::memory_order_relaxed)) + 1;
  s->state.store(StateOf(gen, kLive), std::memory_order_release);
  return reinterpret_cast<HANDLE>(((uintptr_t)gen << 32) | ((uintptr_t)index << 2));
}

KT7HandleObject* KT7AcquireHandle(HANDLE h, KT7HandleUse* use) {
  *use = KT7HandleUse{};
  if (!BeginUse(h, use)) return nullptr;
  return static_cast<Slot*>(use->slot)->raw;
}

void KT7ReleaseHandle(KT7HandleUse* use) {
  if (use == nullptr || use->slot == nullptr) return;
  EndUse(*use);
  use->slot = nullptr;
}

std::shared_ptr<KT7HandleObject> KT7LookupHandle(HANDLE h) {
  KT7HandleUse use;
  if (!BeginUse(h, &use)) return nullptr;
  std::shared_ptr<KT7HandleObject> object = static_cast<Slot*>(use.slot)->object;
  EndUse(use);
  return object;
}

namespace {

// The close of an object no call uses any more: reported when nothing else
// holds it.
BOOL Closed(std::shared_ptr<KT7HandleObject> object) {
  if (object.use_count() != 1) return TRUE;
  return object->OnClose();
}

// Frees a slot that this thread has made closing with no use left, no mark
// naming it and no other thread holding marks (none can appear: a new
// user reads the state after announcing itself). An event nothing else
// holds stays in its slot for the thread's next CreateEventW.
BOOL CloseAlone(Slot* s, uint32_t generation) {
  if (generation < kLastGeneration && t_eventCount < kCachedEvents && typeid(*s->raw) == typeid(KT7EventObject) &&
      s->object.use_count() == 1 && CacheOpen()) {
    s->state.store(StateOf(generation, kFree), std::memory_order_release);
    t_events[t_eventCount++] = s;
    return TRUE;
  }
  s->state.store(StateOf(generation, kFree), std::memory_order_release);
  std::shared_ptr<KT7HandleObject> object = std::move(s->object);
  s->raw = nullptr;
  RecycleSlot(s, generation);
  return Closed(std::move(object));
}

}  // namespace

extern "C" BOOL CloseHandle(HANDLE h) {
  KT7HandleUse use;
  if (!BeginUse(h, &use)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Slot* s = static_cast<Slot*>(use.slot);
  // Only one close of a value wins; from here on no new use can begin.
  uint64_t cur = s->state.load(std::memory_order_relaxed);
  do {
    if (GenerationOf(cur) != use.generation || PhaseOf(cur) != kLive) {
      EndUse(use);
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  } while (!s->state.compare_exchange_weak(cur, (cur & ~kPhaseMask) | kClosing, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
  DropUse(use);
  // No other thread holding marks: only this thread's marks and counted
  // uses can be running, and both are seen without a fence. Counted uses
  // begin only on live slots, so none can come now.
  if (use.hazard >= 0 && (cur & kUsersMask) == 0 && AloneWithMarks() && !Marked(s))
    return CloseAlone(s, use.generation);
  std::shared_ptr<KT7HandleObject> object;
  if (StillClosing(s, use.generation)) {
    // Others may be using it: the close is pending until the last use
    // ends; looked at once more here, after the fence.
    AddPending(s, use.generation);
    ReclaimPending(s, use.generation, &object);
  }
  // When no call used the object, it is closed here and the outcome
  // reported. Otherwise the last user's release runs the destructor, which
  // closes without a report.
  return object ? Closed(std::move(object)) : TRUE;
}

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name != nullptr && name[0] != 0) return KT7CreateNamedEvent(manualReset != FALSE, initialState != FALSE, name);
  if (t_eventCount > 0) {
    // A slot of this thread's with its event in place: only made live.
    Slot* s = t_events[--t_eventCount];
    static_cast<KT7EventObject*>(s->raw)->Renew(manualReset != FALSE, initialState != FALSE);
    uint32_t gen = GenerationOf(s->state.load(std::memory_order_relaxed)) + 1;
    s->state.store(StateOf(gen, kLive), std::memory_order_release);
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(((uintptr_t)gen << 32) | ((uintptr_t)s->index << 2));
  }
  HANDLE h = KT7RegisterHandle(std::make_shared<KT7EventObject>(manualReset != FALSE, initialState != FALSE));
  if (h) SetLastError(ERROR_SUCCESS);
  return h;
}

extern "C" BOOL SetEvent(HANDLE event) {
  Ref<KT7EventObject> e(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Set();
  return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE event) {
  Ref<KT7EventObject> e(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Reset();
  return TRUE;
}

extern "C" DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  Ref<KT7HandleObject> object(h);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->OnWait(milliseconds);
}
