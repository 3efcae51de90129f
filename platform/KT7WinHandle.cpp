#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <typeinfo>

#include "KT7WinHandleInternal.h"

namespace {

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
// closing) and the number of calls using the slot now. A look-up is one
// atomic add (and one subtract when the call ends), with no lock shared by
// all handles. A close marks the slot closing, which refuses new users;
// whoever ends the last use takes the object out and frees the slot.
constexpr unsigned kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 1u << 14;  // 16 M slots
constexpr uint32_t kMaxSlots = kChunkSize * kMaxChunks;
constexpr uint32_t kLastGeneration = 0xFFFFFFFEu;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

constexpr uint64_t kUsersMask = (1ull << 30) - 1;
constexpr uint64_t kPhaseMask = 3ull << 30;
constexpr uint64_t kFree = 0;
constexpr uint64_t kLive = 1ull << 30;
constexpr uint64_t kClosing = 2ull << 30;

constexpr uint32_t GenerationOf(uint64_t state) { return (uint32_t)(state >> 32); }
constexpr uint64_t PhaseOf(uint64_t state) { return state & kPhaseMask; }

struct Slot {
  std::atomic<uint64_t> state{0};
  // Set while the slot is free (no live user can exist), read by users.
  KT7HandleObject* raw = nullptr;
  std::shared_ptr<KT7HandleObject> object;
  uint32_t index = 0;
  uint32_t nextFree = kNoSlot;  // guarded by the table's free-list mutex
};

struct HandleTable {
  std::atomic<Slot*> chunks[kMaxChunks] = {};
  std::mutex freeMutex;  // guards everything below and the slots' nextFree
  uint32_t freeHead = kNoSlot;
  uint32_t fresh = 0;  // slots [0, fresh) have been handed out at least once
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // lives until the process ends
  return *table;
}

Slot* SlotAt(HandleTable& t, uint32_t index) {
  Slot* chunk = t.chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk ? &chunk[index & (kChunkSize - 1)] : nullptr;
}

// The slot a handle value names and the generation it carries, or null.
Slot* Decode(HANDLE h, uint32_t* generation) {
  uint64_t v = reinterpret_cast<uintptr_t>(h);
  if ((v & 3u) != 0) return nullptr;
  uint32_t gen = (uint32_t)(v >> 32);
  uint64_t index = (v & 0xFFFFFFFFu) >> 2;
  if (gen == 0 || gen > kLastGeneration || index >= kMaxSlots) return nullptr;
  *generation = gen;
  return SlotAt(Table(), (uint32_t)index);
}

// Per thread: a few free slots and one event object ready for reuse, so
// that the create-use-close cycle of a transfer's event (one per
// positional read) takes no lock shared between threads and no trip to
// the allocator. Given back when the thread ends; a close that comes after
// that (from another thread-local's destructor) goes to the table itself.
constexpr uint32_t kCachedSlots = 8;

struct ThreadCache {
  uint32_t count = 0;
  Slot* slots[kCachedSlots] = {};
  std::shared_ptr<KT7EventObject> event;
  ~ThreadCache();
};

__attribute__((tls_model("initial-exec"))) thread_local bool t_cacheGone = false;
__attribute__((tls_model("initial-exec"))) thread_local ThreadCache t_cache;

// A slot index to use, or kNoSlot when the table is full.
uint32_t TakeSlot(HandleTable& t) {
  if (!t_cacheGone && t_cache.count > 0) return t_cache.slots[--t_cache.count]->index;
  std::lock_guard<std::mutex> g(t.freeMutex);
  if (t.freeHead != kNoSlot) {
    uint32_t index = t.freeHead;
    t.freeHead = SlotAt(t, index)->nextFree;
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

void GiveBackSlot(HandleTable& t, Slot* s) {
  std::lock_guard<std::mutex> g(t.freeMutex);
  s->nextFree = t.freeHead;
  t.freeHead = s->index;
}

ThreadCache::~ThreadCache() {
  t_cacheGone = true;
  for (uint32_t i = 0; i < count; ++i) GiveBackSlot(Table(), slots[i]);
  count = 0;
}

// A freed slot goes back for reuse, unless its generations are used up:
// then it stays out of use for good.
void RecycleSlot(Slot* s, uint64_t freedState) {
  if (GenerationOf(freedState) >= kLastGeneration) return;
  if (!t_cacheGone && t_cache.count < kCachedSlots) {
    t_cache.slots[t_cache.count++] = s;
    return;
  }
  GiveBackSlot(Table(), s);
}

// Ends one use; the last use of a closing slot frees it and hands out the
// object (to be dropped, or reported on by CloseHandle).
std::shared_ptr<KT7HandleObject> EndUse(Slot* s) {
  uint64_t prev = s->state.fetch_sub(1, std::memory_order_acq_rel);
  if ((prev & kUsersMask) != 1 || PhaseOf(prev) != kClosing) return nullptr;
  uint64_t expected = prev - 1;
  uint64_t freed = (expected & ~kPhaseMask) | kFree;
  // A look-up that came in meanwhile (and is refused) ends the last use
  // in its turn and frees the slot then.
  if (!s->state.compare_exchange_strong(expected, freed, std::memory_order_acq_rel)) return nullptr;
  std::shared_ptr<KT7HandleObject> object = std::move(s->object);
  s->raw = nullptr;
  RecycleSlot(s, freed);
  return object;
}

// Starts a use of a live handle's slot, or null.
Slot* BeginUse(HANDLE h) {
  uint32_t gen = 0;
  Slot* s = Decode(h, &gen);
  if (s == nullptr) return nullptr;
  uint64_t prev = s->state.fetch_add(1, std::memory_order_acquire);
  if (GenerationOf(prev) == gen && PhaseOf(prev) == kLive) return s;
  EndUse(s);
  return nullptr;
}

}  // namespace

void KT7EventObject::Set() {
  m_state.store(true, std::memory_order_seq_cst);
  if (m_waiters.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_manual)
    m_cond.notify_all();
  else
    m_cond.notify_one();
}

bool KT7EventObject::TryTake() {
  if (m_manual) return m_state.load(std::memory_order_seq_cst);
  bool expected = true;
  return m_state.compare_exchange_strong(expected, false, std::memory_order_seq_cst);
}

DWORD KT7EventObject::OnWait(DWORD ms) {
  if (TryTake()) return WAIT_OBJECT_0;
  if (ms == 0) return WAIT_TIMEOUT;
  std::unique_lock<std::mutex> g(m_mutex);
  m_waiters.fetch_add(1, std::memory_order_seq_cst);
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
  HandleTable& t = Table();
  uint32_t index = TakeSlot(t);
  if (index == kNoSlot) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Slot* s = SlotAt(t, index);
  s->raw = object.get();
  s->object = std::move(object);
  // Refused look-ups of old values may be counted in the state right now;
  // their count is kept, and their ends find the slot live.
  uint64_t cur = s->state.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = ((uint64_t)(GenerationOf(cur) + 1) << 32) | kLive | (cur & kUsersMask);
  } while (!s->state.compare_exchange_weak(cur, next, std::memory_order_release, std::memory_order_relaxed));
  return reinterpret_cast<HANDLE>(((uintptr_t)GenerationOf(next) << 32) | ((uintptr_t)index << 2));
}

KT7HandleObject* KT7AcquireHandle(HANDLE h, void** use) {
  Slot* s = BeginUse(h);
  *use = s;
  return s ? s->raw : nullptr;
}

void KT7ReleaseHandle(void* use) {
  if (use != nullptr) EndUse(static_cast<Slot*>(use));
}

std::shared_ptr<KT7HandleObject> KT7LookupHandle(HANDLE h) {
  Slot* s = BeginUse(h);
  if (s == nullptr) return nullptr;
  std::shared_ptr<KT7HandleObject> object = s->object;
  EndUse(s);
  return object;
}

namespace {

// The close of an object no call uses any more: reported, and an event
// kept for the thread's next CreateEventW when nothing else holds it.
BOOL Closed(std::shared_ptr<KT7HandleObject> object) {
  if (object.use_count() != 1) return TRUE;
  BOOL ok = object->OnClose();
  if (!t_cacheGone && !t_cache.event && typeid(*object) == typeid(KT7EventObject))
    t_cache.event = std::static_pointer_cast<KT7EventObject>(std::move(object));
  return ok;
}

}  // namespace

extern "C" BOOL CloseHandle(HANDLE h) {
  uint32_t gen = 0;
  Slot* s = Decode(h, &gen);
  if (s == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Most closes find the handle live and unused: one exchange frees it.
  uint64_t idle = ((uint64_t)gen << 32) | kLive;
  uint64_t freed = ((uint64_t)gen << 32) | kFree;
  if (s->state.compare_exchange_strong(idle, freed, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    std::shared_ptr<KT7HandleObject> object = std::move(s->object);
    s->raw = nullptr;
    RecycleSlot(s, freed);
    return Closed(std::move(object));
  }
  s = BeginUse(h);
  if (s == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only one close of a value wins; from here on no new use can begin.
  uint64_t cur = s->state.load(std::memory_order_relaxed);
  do {
    if (GenerationOf(cur) != gen || PhaseOf(cur) != kLive) {
      EndUse(s);
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  } while (!s->state.compare_exchange_weak(cur, (cur & ~kPhaseMask) | kClosing, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
  // When no call uses the object now, close it here and report the
  // outcome. Otherwise the last user's release runs the destructor, which
  // closes without a report.
  std::shared_ptr<KT7HandleObject> object = EndUse(s);
  return object ? Closed(std::move(object)) : TRUE;
}

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name != nullptr && name[0] != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::shared_ptr<KT7EventObject> event;
  if (!t_cacheGone && t_cache.event) {
    event = std::move(t_cache.event);
    event->Renew(manualReset != FALSE, initialState != FALSE);
  } else {
    event = std::make_shared<KT7EventObject>(manualReset != FALSE, initialState != FALSE);
  }
  HANDLE h = KT7RegisterHandle(std::move(event));
  if (h) SetLastError(ERROR_SUCCESS);
  return h;
}

extern "C" BOOL SetEvent(HANDLE event) {
  KT7HandleRef<KT7EventObject> e(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Set();
  return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE event) {
  KT7HandleRef<KT7EventObject> e(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Reset();
  return TRUE;
}

extern "C" DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  KT7HandleRef<KT7HandleObject> object(h);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->OnWait(milliseconds);
}
