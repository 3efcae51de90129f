// The handle table: values handed to callers, their objects, and the
// cancelling of a closed handle's children.
#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "KT7NeverDestroyed.h"
#include "KT7WinInetInternal.h"
#include "KT7WinInetThreadRecord.h"

namespace kt7inet {

namespace {
// Every call of the layer looks its handle up, and every request makes and
// closes one: with one lock for the table, threads that share nothing meet
// there at each call (a reader-writer lock made it worse: its writers wake
// every reader). The table is cut into shards of their own lock, and a
// handle's shard follows from its value, so that one thread's handles in
// a row fall in different shards.
constexpr size_t kShards = 64;

// One shard's handles by value: an open table (linear probing; a removed
// entry's followers move back into its place, so no entry is ever left
// marked removed). A node-based map allocated a node for each handle made
// and freed it at each close. Value 0 is never handed out: it marks a free
// slot. The slots' room is kept once grown.
class HandleTable {
 public:
  std::shared_ptr<Handle>* Find(uint64_t v) {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(v);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.value == v) return &s.handle;
      if (!s.value) return nullptr;
    }
  }
  void Insert(uint64_t v, const std::shared_ptr<Handle>& h) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    size_t i = Home(v);
    while (slots_[i].value) i = (i + 1) & mask_;
    slots_[i].value = v;
    slots_[i].handle = h;
    ++count_;
  }
  // Takes v's handle out into *out; false if v is not here.
  bool Take(uint64_t v, std::shared_ptr<Handle>* out) {
    if (slots_.empty()) return false;
    size_t i = Home(v);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].value == v) break;
      if (!slots_[i].value) return false;
    }
    *out = std::move(slots_[i].handle);
    // The entries after it, up to the next free slot, that would no longer
    // be found past the gap move back into it.
    for (size_t j = (i + 1) & mask_; slots_[j].value; j = (j + 1) & mask_) {
      const size_t home = Home(slots_[j].value);
      // Whether home lies cyclically in (i, j]: then the entry stays.
      const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (stays) continue;
      slots_[i].value = slots_[j].value;
      slots_[i].handle = std::move(slots_[j].handle);
      i = j;
    }
    slots_[i].value = 0;
    slots_[i].handle.reset();
    --count_;
    return true;
  }

 private:
  struct Slot {
    uint64_t value = 0;
    std::shared_ptr<Handle> handle;
  };
  // A shard's values are 4 * kShards apart in a thread's block: the bits
  // above those that chose the shard, spread.
  size_t Home(uint64_t v) const { return (size_t)(((v >> 8) * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }
  void Grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size());
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (Slot& s : old) {
      if (!s.value) continue;
      size_t i = Home(s.value);
      while (slots_[i].value) i = (i + 1) & mask_;
      slots_[i].value = s.value;
      slots_[i].handle = std::move(s.handle);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

struct alignas(64) Shard {
  Mutex mu;
  HandleTable map KT7_GUARDED_BY(mu);
};
// Never destroyed: a worker thread of a caller may still look a handle up
// while the process exits.
kt7text::NeverDestroyed<std::array<Shard, kShards>> g_shardsHeld;
std::array<Shard, kShards>& g_shards = *g_shardsHeld;
// 64-bit counter: values are never handed out twice. Each thread takes a
// block of values at a time (see NextValue), so that threads that make a
// handle per request do not all write the same word for each of them. On
// a line of its own, apart from the count that every make and close
// writes too.
alignas(64) std::atomic<uint64_t> g_next{0x10000};
alignas(64) std::atomic<size_t> g_count{0};

Shard& ShardOf(uint64_t value) { return g_shards[(value >> 2) % kShards]; }

// Values of this thread's block not handed out yet: [t_nextValue, t_endValue),
// four apart, so that one thread's handles in a row still fall in
// different shards.
constexpr uint64_t kValueBlock = 4 * kShards;
thread_local uint64_t t_nextValue = 0, t_endValue = 0;

uint64_t NextValue() {
  if (t_nextValue == t_endValue) {
    t_nextValue = g_next.fetch_add(kValueBlock, std::memory_order_relaxed) + 4;
    t_endValue = t_nextValue + kValueBlock;
  }
  const uint64_t v = t_nextValue;
  t_nextValue += 4;
  return v;
}

// The handles this thread looked up last. A caller makes call after call
// on the same request (set its options, send it, ask for its status and
// headers, read its body, close it), and each call looks the handle up:
// found here, the lookup takes no lock and touches no shard that other
// threads use. An entry holds no reference that keeps a handle alive (its
// object goes with its last owner, as without this list), and a value is
// never given twice, so an entry names no other handle. A handle found
// here still counts as in the table until InternetCloseHandle marks it
// closed, which it does on its way out, after it took the handle out of
// the table: once the close returned, the handle is found nowhere.
struct RecentLookups {
  struct Entry {
    uint64_t value = 0;
    std::weak_ptr<Handle> handle;
  };
  static constexpr unsigned kEntries = 4;
  Entry at[kEntries];
  unsigned next = 0;
};
// The list goes when the thread ends; a lookup from a destructor that
// runs after that, on the same thread, goes to the table.
RecentLookups* Recent() { return ThreadRecord<RecentLookups>::Get(); }
}  // namespace

namespace {
// Notes h, found in the table or just put there, among this thread's recent
// lookups.
void NoteRecent(RecentLookups* rl, uint64_t v, const std::shared_ptr<Handle>& h) {
  RecentLookups::Entry& e = rl->at[rl->next++ % RecentLookups::kEntries];
  e.value = v;
  e.handle = h;
}
}  // namespace

namespace {
// The lookup in the table, for a handle that is not among the recent ones:
// out of line, so that a lookup found there pays none of its setting up.
[[gnu::noinline]] std::shared_ptr<Handle> LookupInTable(uint64_t v, RecentLookups* rl) {
  std::shared_ptr<Handle> found;
  {
    Shard& sh = ShardOf(v);
    MutexLock g(sh.mu);
    std::shared_ptr<Handle>* at = sh.map.Find(v);
    if (!at) return nullptr;
    found = *at;
  }
  if (rl || (rl = Recent())) NoteRecent(rl, v, found);
  return found;
}
}  // namespace

std::shared_ptr<Handle> Lookup(HINTERNET h) {
  const uint64_t v = (uint64_t)(uintptr_t)h;
  RecentLookups* rl = ThreadRecord<RecentLookups>::Peek();
  if (v && rl) {
    // Newest first: the next call is most often on the handle made or
    // looked up last (a request's options right after its open). A value
    // is never given twice, so any entry of v names the same handle.
    unsigned at = rl->next;
    for (unsigned k = 0; k < RecentLookups::kEntries; ++k) {
      RecentLookups::Entry& e = rl->at[--at % RecentLookups::kEntries];
      if (e.value != v) continue;
      std::shared_ptr<Handle> p = e.handle.lock();
      if (p && !p->closed.load()) return p;
      break;  // closed or gone: the table decides
    }
  }
  return LookupInTable(v, rl);
}

void Register(const std::shared_ptr<Handle>& h) {
  {
    h->value = NextValue();
    Shard& sh = ShardOf(h->value);
    MutexLock g(sh.mu);
    sh.map.Insert(h->value, h);
    g_count.fetch_add(1);
  }
  // The thread that makes a handle is the one that uses it next (its
  // options, its send): found among its recent lookups, the first of them
  // takes no lock of the table.
  if (RecentLookups* rl = Recent()) NoteRecent(rl, h->value, h);
  if (h->parent) {
    MutexLock g(h->parent->mu);
    auto& ch = h->parent->children;
    // Gone children are trimmed once the list has doubled since the last
    // trim, not at every handle: a connection handle shared by many
    // threads sees a request made and closed per call.
    if (ch.size() >= h->parent->childrenTrimAt) {
      std::erase_if(ch, [](const std::weak_ptr<Handle>& w) { return w.expired(); });
      h->parent->childrenTrimAt = std::max<size_t>(16, 2 * ch.size());
    }
    ch.push_back(h);
  }
  EngineStartIfNeeded();
}

void Unlink(const std::shared_ptr<Handle>& h) {
  if (!h->parent) return;
  MutexLock g(h->parent->mu);
  auto& ch = h->parent->children;
  // Most often the latest child: looked for from the end.
  for (size_t i = ch.size(); i-- > 0;) {
    const std::weak_ptr<Handle>& w = ch[i];
    if (!w.owner_before(h) && !h.owner_before(w)) {
      ch.erase(ch.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

bool Unregister(HINTERNET h, std::shared_ptr<Handle>* out) {
  const uint64_t v = (uint64_t)(uintptr_t)h;
  Shard& sh = ShardOf(v);
  MutexLock g(sh.mu);
  if (!sh.map.Take(v, out)) return false;
  g_count.fetch_sub(1);
  return true;
}

size_t HandleCount() { return g_count.load(); }

void CancelTree(const std::shared_ptr<Handle>& h) {
  std::vector<std::shared_ptr<Handle>> kids;
  {
    MutexLock g(h->mu);
    for (auto& w : h->children)
      if (auto k = w.lock()) kids.push_back(k);
  }
  for (auto& k : kids) {
    if (k->kind == Kind::WebSocket) {
      // Its operations are guarded by the request's lock.
      auto* w = static_cast<WebSocketHandle*>(k.get());
      MutexLock g(w->request()->mu);  // h's: the request is w's parent
      if (w->closed) continue;
      w->CancelledUnderRequest() = true;
      CompleteOp(w, w->sendOp, false, ERROR_INTERNET_OPERATION_CANCELLED);
      CompleteOp(w, w->recvOp, false, ERROR_INTERNET_OPERATION_CANCELLED);
      CompleteOp(w, w->closeOp, false, ERROR_INTERNET_OPERATION_CANCELLED);
      continue;
    }
    {
      MutexLock g(k->mu);
      if (k->closed) continue;
      k->cancelled = true;
      if (k->kind == Kind::Request) {
        auto* r = static_cast<Request*>(k.get());
        r->mu.AssertHeld();  // r is k
        r->failError = ERROR_INTERNET_OPERATION_CANCELLED;
        CompleteOp(r, r->op, false, ERROR_INTERNET_OPERATION_CANCELLED);
        r->callbackDone.NotifyAll();
      }
    }
    if (k->kind == Kind::Request) {
      auto r = std::static_pointer_cast<Request>(k);
      LanePtr lane;
      {
        MutexLock g(r->mu);
        lane = r->lane;
      }
      LanePost(lane, [r](Lane& l) {
        l.mu.AssertHeld();  // commands run under their lane
        EngineAbortRequest(l, r);
        if (r->ws) WsRelease(r);
      });
    }
    CancelTree(k);
  }
}

}  // namespace kt7inet
