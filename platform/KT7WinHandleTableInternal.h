#pragma once
// Private to the platform library: the handle table's layout and the fast
// path of a use, inlined into the calls that every transfer makes (see
// KT7WinHandle.cpp for how the table works).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "KT7WinHandleInternal.h"

namespace kt7handle {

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
constexpr uint64_t StateOf(uint32_t generation, uint64_t phase) { return ((uint64_t)generation << 32) | phase; }

struct Slot {
  std::atomic<uint64_t> state{0};
  // Written only while the slot is free or being freed (no use exists).
  KT7HandleObject* raw = nullptr;
  std::shared_ptr<KT7HandleObject> object;
  uint32_t index = 0;
  uint32_t nextFree = kNoSlot;  // guarded by the table's free-list mutex
};

// Trivially destructible, so that it outlives every other static object:
// handles may be closed from any destructor at exit.
struct HandleTable {
  std::atomic<Slot*> chunks[kMaxChunks] = {};
  std::mutex freeMutex;  // guards the free list and the slots' nextFree
  uint32_t freeHead = kNoSlot;
  uint32_t fresh = 0;                                          // slots [0, fresh) have been handed out at least once
  std::mutex pendingMutex;                                     // guards `pending`
  std::vector<std::pair<Slot*, uint32_t>>* pending = nullptr;  // closed slots still in use
};

extern HandleTable g_table;

inline Slot* SlotAt(uint32_t index) {
  Slot* chunk = g_table.chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk ? &chunk[index & (kChunkSize - 1)] : nullptr;
}

// The slot a handle value names and the generation it carries, or null.
inline Slot* Decode(HANDLE h, uint32_t* generation) {
  uint64_t v = reinterpret_cast<uintptr_t>(h);
  if ((v & 3u) != 0) return nullptr;
  uint32_t gen = (uint32_t)(v >> 32);
  uint64_t index = (v & 0xFFFFFFFFu) >> 2;
  if (gen == 0 || gen > kLastGeneration || index >= kMaxSlots) return nullptr;
  *generation = gen;
  return SlotAt((uint32_t)index);
}

constexpr unsigned kHazards = 4;
constexpr unsigned kAllHazards = (1u << kHazards) - 1;

struct HazardRecord {
  std::atomic<Slot*> hazard[kHazards] = {};
  std::atomic<bool> taken{false};
  HazardRecord* next = nullptr;
};

// Settled before a thread gets its record: closers order with membarrier(2)
// and users need only a compiler barrier, or both sides fence.
extern std::atomic<bool> g_membarrier;

extern __thread HazardRecord* t_record __attribute__((tls_model("initial-exec")));
extern __thread unsigned t_hazardsUsed __attribute__((tls_model("initial-exec")));

HazardRecord* TakeRecord();  // null once the thread is ending
bool BeginCounted(Slot* s, uint32_t generation, KT7HandleUse* use);
void EndCounted(const KT7HandleUse& use);
void ClosedWhileInUse(Slot* s);  // a use ended on a closing slot

inline void LightFence() {
  if (__builtin_expect(g_membarrier.load(std::memory_order_relaxed), 1))
    std::atomic_signal_fence(std::memory_order_seq_cst);
  else
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

inline bool BeginUse(HANDLE h, KT7HandleUse* use) {
  uint32_t gen = 0;
  Slot* s = Decode(h, &gen);
  if (s == nullptr) return false;
  HazardRecord* r = t_record != nullptr ? t_record : TakeRecord();
  unsigned freeMarks = r != nullptr ? (~t_hazardsUsed & kAllHazards) : 0;
  if (freeMarks == 0) return BeginCounted(s, gen, use);
  unsigned i = (unsigned)__builtin_ctz(freeMarks);
  r->hazard[i].store(s, std::memory_order_relaxed);
  LightFence();
  uint64_t st = s->state.load(std::memory_order_seq_cst);
  if (GenerationOf(st) != gen || PhaseOf(st) != kLive) {
    r->hazard[i].store(nullptr, std::memory_order_release);
    return false;
  }
  t_hazardsUsed |= 1u << i;
  use->slot = s;
  use->hazard = (int)i;
  use->generation = gen;
  return true;
}

// Ends a use without looking for a close that waits for it.
inline void DropUse(const KT7HandleUse& use) {
  if (__builtin_expect(use.hazard < 0, 0)) {
    static_cast<Slot*>(use.slot)->state.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  t_record->hazard[use.hazard].store(nullptr, std::memory_order_release);
  t_hazardsUsed &= ~(1u << use.hazard);
}

// Uses end right after the system call of a transfer, where branch
// predictors are cold: the common case is laid out to run straight on.
inline void EndUse(const KT7HandleUse& use) {
  if (__builtin_expect(use.hazard < 0, 0)) return EndCounted(use);
  Slot* s = static_cast<Slot*>(use.slot);
  DropUse(use);
  LightFence();
  // Closed meanwhile: the close may be waiting for this use.
  uint64_t st = s->state.load(std::memory_order_seq_cst);
  if (__builtin_expect(PhaseOf(st) == kClosing, 0) && GenerationOf(st) == use.generation) ClosedWhileInUse(s);
}

// The platform's own guard of a use (KT7HandleRef without the calls).
template <class T>
class Ref {
 public:
  explicit Ref(HANDLE h) {
    if (!BeginUse(h, &m_use)) return;
    m_object = As<T>(static_cast<Slot*>(m_use.slot)->raw);
    if (m_object == nullptr) {
      EndUse(m_use);
      m_use.slot = nullptr;
    }
  }
  ~Ref() {
    if (m_use.slot != nullptr) EndUse(m_use);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : m_use(other.m_use), m_object(other.m_object) {
    other.m_use.slot = nullptr;
    other.m_object = nullptr;
  }
  Ref& operator=(Ref&&) = delete;

  explicit operator bool() const { return m_object != nullptr; }
  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }

 private:
  KT7HandleUse m_use;
  T* m_object = nullptr;
};

}  // namespace kt7handle

// CreateEventW with a name (KT7WinNamedEvent.cpp).
HANDLE KT7CreateNamedEvent(bool manual, bool state, const WCHAR* name);
