// The reference-counted, blocking FIFO queue of pointers.
#include "QVNBwkDataQueue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

#include "KT7LocksInternal.h"

namespace {
// A consumer asleep in PopLast. It sleeps on a word of its own, so that a
// push hands its item straight to the oldest sleeper and wakes that one
// thread alone: the woken consumer needs the lock no more, and the other
// sleepers are not disturbed. With many consumers (the pools of workers)
// a shared condition variable would wake a sleeper only for it to queue on
// the mutex again behind the others, and the pusher to wake it a second
// time when it lets the mutex go.
struct Sleeper {
  enum : uint32_t { kWaiting = 0, kHanded = 1, kLookAgain = 2 };
  Sleeper* prev = nullptr;
  Sleeper* next = nullptr;
  void* item = nullptr;  // set with kHanded, under the lock
  // Changed under the lock only; the sleeper reads it without.
  std::atomic<uint32_t> state{kWaiting};
  // With a hand-over grace (see SetHandOverGrace): when it began to sleep,
  // and whether its grace is over (set under the lock).
  std::chrono::steady_clock::time_point since;
  bool due = false;
};

// Sleeps while *word holds `value`, at most until `deadline` when `timed`.
// May return early (a wake-up meant for an earlier user of the address, a
// signal): the caller looks at the word again.
void SleepOn(std::atomic<uint32_t>* word, uint32_t value, bool timed, std::chrono::steady_clock::time_point deadline) {
  timespec rel{};
  if (timed) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    rel.tv_sec = static_cast<time_t>(ns / 1000000000);
    rel.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, timed ? &rel : nullptr, nullptr,
          0);
}

// Wakes the thread asleep on `word`. Only the address is used, never the
// memory: the sleeper may have seen its new state and gone already.
void WakeOn(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The sleepers given something under the lock, woken once it is let go
// (a sleeper woken under the lock would find it taken); past the first few
// they are woken at once.
class Wakes {
 public:
  void Add(Sleeper* s) {
    ++total_;
    if (count_ < kMax)
      words_[count_++] = &s->state;
    else
      WakeOn(&s->state);
  }
  void Run() {
    for (int i = 0; i < count_; ++i) WakeOn(words_[i]);
    count_ = 0;
  }
  // Whether any sleeper was given something.
  bool Any() const { return total_ > 0; }

 private:
  static const int kMax = 8;
  std::atomic<uint32_t>* words_[kMax];
  int count_ = 0;
  int total_ = 0;
};
}  // namespace

namespace {
// The items of a queue, oldest first, in a ring of pointers whose first few
// slots are part of the queue itself: most queues are made for one answer
// and hold a handful of records at a time (or the idle workers of a pool),
// and a queue that holds no more than that allocates nothing beyond
// itself. Past them the ring doubles on the heap, and goes back to its own
// slots once a large ring is empty again.
class Ring {
 public:
  Ring() = default;
  ~Ring() { Drop(); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // An empty ring back in its own slots, as a new one.
  void Reset() {
    Drop();
    tail_ = 0;
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // Adds the newest item; std::bad_alloc when the ring cannot grow.
  void push_front(void* item) {
    if (count_ == cap_) Grow();
    slots_[(tail_ + count_) & (cap_ - 1)] = item;
    ++count_;
  }
  // The oldest item.
  void* back() const { return slots_[tail_]; }
  void pop_back() {
    tail_ = (tail_ + 1) & (cap_ - 1);
    if (--count_ == 0) {
      tail_ = 0;
      if (cap_ > kKeep) Drop();
    }
  }

 private:
  static const size_t kOwn = 8;     // a power of two, as every capacity
  static const size_t kKeep = 256;  // a larger ring is freed once empty
  void Grow() {
    const size_t cap = cap_ * 2;
    void** slots = new void*[cap];
    for (size_t i = 0; i < count_; ++i) slots[i] = slots_[(tail_ + i) & (cap_ - 1)];
    if (slots_ != own_) delete[] slots_;
    slots_ = slots;
    cap_ = cap;
    tail_ = 0;
  }
  void Drop() {
    if (slots_ != own_) delete[] slots_;
    slots_ = own_;
    cap_ = kOwn;
  }
  void* own_[kOwn];
  void** slots_ = own_;
  size_t cap_ = kOwn;
  size_t tail_ = 0;  // the oldest item's slot
  size_t count_ = 0;
};
}  // namespace

struct QVNBwkDataQueue::Impl {
  explicit Impl(size_t maxLength) : maxLength(maxLength) {}
  Block* owner = nullptr;  // the allocation this state is part of
  std::atomic<LONG> refs{1};
  kt7::Mutex m;
  kt7::CondVar notFull;
  Ring items KT7_GUARDED_BY(m);  // front: newest, back: oldest
  const size_t maxLength;        // 0: no limit
  bool closed KT7_GUARDED_BY(m) = false;
  // Set (under the lock) while the queue holds items or is closed, so that
  // a waiting consumer can look without the lock.
  std::atomic<bool> ready{false};
  // Consumers asleep in PopLast, oldest first (under the lock).
  Sleeper* first KT7_GUARDED_BY(m) = nullptr;
  Sleeper* last KT7_GUARDED_BY(m) = nullptr;
  // How many there are, changed under the lock, read without: a pop that
  // finds others asleep before it does not spin (see PopLast).
  std::atomic<int> sleeping{0};
  // Items were pushed by PushFirstBatched without waking the sleepers.
  std::atomic<bool> held{false};
  // How long an empty pop looks again before it sleeps, in nanoseconds;
  // adapted to the waits this queue sees (see PopLast).
  std::atomic<int> spinNs;
  // How long a sleeper may be passed over by consumers that are awake
  // (SetHandOverGrace); 0: every push goes to the oldest sleeper.
  std::atomic<int64_t> graceNs{0};

  // Whether a push hands its item to the oldest sleeper now, rather than
  // leaving it for a consumer that is awake: the pusher's own next pop.
  bool OldestIsDue() KT7_REQUIRES(m);

  void Link(Sleeper* s) KT7_REQUIRES(m) {
    s->prev = last;
    s->next = nullptr;
    if (last)
      last->next = s;
    else
      first = s;
    last = s;
    sleeping.fetch_add(1, std::memory_order_relaxed);
  }
  void Unlink(Sleeper* s) KT7_REQUIRES(m) {
    if (s->prev)
      s->prev->next = s->next;
    else
      first = s->next;
    if (s->next)
      s->next->prev = s->prev;
    else
      last = s->prev;
    s->prev = s->next = nullptr;
    sleeping.fetch_sub(1, std::memory_order_relaxed);
  }
  void UpdateReady() KT7_REQUIRES(m) { ready.store(closed || !items.empty(), std::memory_order_release); }
  // Hands the oldest items to the oldest sleepers, one each.
  void HandOver(Wakes& wakes) KT7_REQUIRES(m) {
    held.store(false, std::memory_order_relaxed);
    while (first && !items.empty()) {
      Sleeper* s = first;
      Unlink(s);
      s->item = items.back();
      items.pop_back();
      s->state.store(Sleeper::kHanded, std::memory_order_release);
      wakes.Add(s);
    }
  }
  // Sends every sleeper back to look at the queue itself.
  void WakeAll(Wakes& wakes) KT7_REQUIRES(m) {
    while (Sleeper* s = first) {
      Unlink(s);
      s->state.store(Sleeper::kLookAgain, std::memory_order_release);
      wakes.Add(s);
    }
  }
  // Waits until the queue has room or is closed; `ms` -1 without limit.
  // False on time-out.
  bool WaitForRoom(int ms) KT7_REQUIRES(m) {
    if (ms == -1) {
      while (!closed && items.size() >= maxLength) notFull.Wait(m);
      return true;
    }
    // A try does not wait at all: a timed wait until "now" still goes
    // through the kernel's timer, which lets it expire up to tens of
    // microseconds later (the timer slack), on every try.
    if (ms == 0) return closed || items.size() < maxLength;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!closed && items.size() >= maxLength) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      notFull.WaitFor(m, deadline - now);
    }
    return true;
  }
};

namespace {
// The queue with a hand-over grace this thread last took an item from
// (compared, never followed). A thread that gives back what it took is
// likely to take again soon; any other pusher (a worker giving itself back
// to its pool) will not, and an item it left in the queue would only wait
// for the oldest sleeper's grace to end.
thread_local const void* t_tookFrom = nullptr;
}  // namespace

bool QVNBwkDataQueue::Impl::OldestIsDue() {
  const int64_t grace = graceNs.load(std::memory_order_relaxed);
  if (grace <= 0 || first->due || t_tookFrom != this) return true;
  return std::chrono::steady_clock::now() - first->since >= std::chrono::nanoseconds(grace);
}

namespace {
// The longest a consumer that finds the queue empty keeps looking before it
// sleeps: about what a sleep and its wake-up cost the two threads together.
// A wait that short is cheaper spun than slept; a longer one is not, and
// spinning through it would cost the consumer a processor for nothing.
const int kMaxSpinNs = 8000;
// Below this a spin is not worth the clock reads: the pop sleeps at once.
const int kMinSpinNs = 500;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Looks at `ready` for up to `ns` nanoseconds from `start`; true when it
// became set. Gives up as soon as another consumer sleeps: every item then
// goes to the sleepers first, and the spin could only burn its time.
bool SpinUntilReady(const std::atomic<bool>& ready, const std::atomic<int>& sleeping,
                    std::chrono::steady_clock::time_point start, int ns) {
  const auto limit = std::chrono::nanoseconds(ns);
  for (;;) {
    for (int i = 0; i < 8; ++i) {
      if (ready.load(std::memory_order_acquire)) return true;
      CpuRelax();
    }
    if (sleeping.load(std::memory_order_relaxed) > 0) return false;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
  }
}
}  // namespace

// The queue and its state in one allocation: a queue is made for every
// answer a download worker reads, and dropped with it.
struct QVNBwkDataQueue::Block {
  explicit Block(size_t maxLength) : impl(maxLength) {
    impl.owner = this;
    queue.impl_ = &impl;
  }
  Impl impl;
  QVNBwkDataQueue queue;
};

QVNBwkDataQueue::QVNBwkDataQueue() : impl_(nullptr) {}
QVNBwkDataQueue::~QVNBwkDataQueue() = default;

QVNBwkDataQueue* QVNBwkDataQueue::CreateEmptyQueue(int kind, int maxLength) {
  if (kind != 1 || maxLength < 0) return nullptr;
  Block* b = new (std::nothrow) Block((size_t)maxLength);
  if (!b) return nullptr;
  b->impl.spinNs.store(kMaxSpinNs, std::memory_order_relaxed);
  return &b->queue;
}

LONG QVNBwkDataQueue::AddRef() { return impl_->refs.fetch_add(1) + 1; }

LONG QVNBwkDataQueue::Release() {
  LONG n = impl_->refs.fetch_sub(1) - 1;
  if (n == 0) {
    // The queue is the block's member: the block goes, and the queue with it.
    delete impl_->owner;
  }
  return n;
}

bool QVNBwkDataQueue::Renew() {
  // The acquire pairs with the other holders' last Release: whatever they
  // did to the queue comes before this.
  if (impl_->refs.load(std::memory_order_acquire) != 1) return false;
  kt7::MutexLock g(impl_->m);
  if (!impl_->items.empty() || impl_->first) return false;
  impl_->items.Reset();
  impl_->closed = false;
  impl_->held.store(false, std::memory_order_relaxed);
  impl_->graceNs.store(0, std::memory_order_relaxed);
  impl_->spinNs.store(kMaxSpinNs, std::memory_order_relaxed);
  impl_->UpdateReady();
  return true;
}

int QVNBwkDataQueue::PushFirst(void* item, int milliseconds) { return PushFirstBatched(item, milliseconds, 1); }

int QVNBwkDataQueue::PushFirstBatched(void* item, int milliseconds, int batch) {
  if (!item) return E_POINTER;
  if (milliseconds < -1) return E_INVALIDARG;
  Wakes wakes;
  kt7::UniqueLock g(impl_->m);
  if (impl_->maxLength > 0 && impl_->items.size() >= impl_->maxLength) {
    // Items held back from a sleeping consumer would keep the room from
    // ever coming.
    if (impl_->held.load(std::memory_order_relaxed)) {
      impl_->HandOver(wakes);
      impl_->UpdateReady();
      g.unlock();
      wakes.Run();
      g.lock();
    }
    if (!impl_->WaitForRoom(milliseconds)) return QVNBWKQUEUE_TIMEOUT;
  }
  if (impl_->closed) return E_ABORT;
  try {
    impl_->items.push_front(item);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  if (impl_->first) {
    // A sleeper is not woken for less than a batch.
    if (batch > 1 && impl_->items.size() < static_cast<size_t>(batch))
      impl_->held.store(true, std::memory_order_relaxed);
    else if (impl_->OldestIsDue())
      impl_->HandOver(wakes);
    // Otherwise the item waits for a consumer that is awake, or for the
    // oldest sleeper, which looks for it when its grace ends.
  }
  impl_->UpdateReady();
  const bool room = wakes.Any() && impl_->maxLength > 0;
  g.unlock();
  wakes.Run();
  // Items handed to sleepers left the queue: pushes waiting for room may go.
  if (room) impl_->notFull.NotifyAll();
  return 0;
}

void QVNBwkDataQueue::WakeConsumer() {
  if (!impl_->held.load(std::memory_order_relaxed)) return;
  Wakes wakes;
  {
    kt7::MutexLock g(impl_->m);
    if (!impl_->held.load(std::memory_order_relaxed)) return;
    impl_->HandOver(wakes);
    impl_->UpdateReady();
  }
  wakes.Run();
  if (wakes.Any() && impl_->maxLength > 0) impl_->notFull.NotifyAll();
}

bool QVNBwkDataQueue::HoldsWakeUp() { return impl_->held.load(std::memory_order_relaxed); }

void QVNBwkDataQueue::SetHandOverGrace(int microseconds) {
  impl_->graceNs.store(microseconds > 0 ? static_cast<int64_t>(microseconds) * 1000 : 0, std::memory_order_relaxed);
}

int QVNBwkDataQueue::PopLast(void** item, int milliseconds) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (milliseconds < -1) return E_INVALIDARG;
  // A try that finds the queue empty and open needs no lock: `ready` is
  // set under it whenever an item is there or the queue is closed. (A
  // driver drains its last answer's queue, nearly always empty, before
  // every request.)
  if (milliseconds == 0 && !impl_->ready.load(std::memory_order_acquire)) return QVNBWKQUEUE_TIMEOUT;
  // An empty queue: look again for a moment before sleeping, for as long
  // as recent waits say that an item comes that soon (spinNs). A pop that
  // had to sleep learns how long the wait really was: a wait within the
  // spin limit brings the spin back to its full length, a longer one halves
  // it, so that a consumer of a slow producer stops spinning after a few
  // pops and a caller waiting on a worker costs no processor.
  bool timed = false;
  std::chrono::steady_clock::time_point start;
  if (milliseconds != 0 && !impl_->ready.load(std::memory_order_acquire)) {
    int spin = impl_->spinNs.load(std::memory_order_relaxed);
    if (milliseconds > 0 && static_cast<int64_t>(spin) > static_cast<int64_t>(milliseconds) * 1000000) spin = 0;
    start = std::chrono::steady_clock::now();
    timed = true;
    // Consumers already asleep are served first: a push hands its item to
    // the oldest of them, so this pop has nothing to spin for. (The pools
    // of workers: many threads wait for a few workers.)
    if (impl_->sleeping.load(std::memory_order_relaxed) > 0) spin = 0;
    if (spin >= kMinSpinNs && SpinUntilReady(impl_->ready, impl_->sleeping, start, spin)) timed = false;
  }
  const auto deadline = milliseconds > 0 ? (timed ? start : std::chrono::steady_clock::now()) +
                                               std::chrono::milliseconds(milliseconds)
                                         : std::chrono::steady_clock::time_point();
  int r = 0;
  bool bounded = false;
  // The checker takes the lock as held through the whole loop: a sleeper
  // gives it up while it sleeps, where it touches nothing the lock guards,
  // and leaves the loop without it when a push handed it its item. Those
  // hand-overs use the holder's calls that say nothing to the checker.
  kt7::UniqueLock g(impl_->m);
  for (;;) {
    if (!impl_->items.empty()) {
      *item = impl_->items.back();
      impl_->items.pop_back();
      if (impl_->items.empty()) impl_->held.store(false, std::memory_order_relaxed);
      impl_->UpdateReady();
      bounded = impl_->maxLength > 0;
      break;
    }
    if (impl_->closed) {
      r = E_ABORT;  // closed and drained
      break;
    }
    if (milliseconds == 0 ||
        (milliseconds > 0 && std::chrono::steady_clock::now() >= deadline)) {
      r = QVNBWKQUEUE_TIMEOUT;
      break;
    }
    Sleeper self;
    const int64_t grace = impl_->graceNs.load(std::memory_order_relaxed);
    std::chrono::steady_clock::time_point graceEnd;
    if (grace > 0) {
      self.since = std::chrono::steady_clock::now();
      graceEnd = self.since + std::chrono::nanoseconds(grace);
    } else {
      self.due = true;
    }
    impl_->Link(&self);
    g.UnlockForCaller();
    uint32_t state;
    bool due = self.due;  // this thread's copy, read without the lock
    while ((state = self.state.load(std::memory_order_acquire)) == Sleeper::kWaiting) {
      const bool timedPop = milliseconds > 0;
      if (timedPop || !due) {
        const auto now = std::chrono::steady_clock::now();
        if (timedPop && now >= deadline) {
          // Out of time, unless a push or Close got to this sleeper first.
          g.LockIfReleased();
          state = self.state.load(std::memory_order_acquire);
          if (state == Sleeper::kWaiting) impl_->Unlink(&self);
          g.UnlockForCaller();
          break;
        }
        if (!due && now >= graceEnd) {
          // Its grace is over: an item left for the consumers that are
          // awake is taken now; otherwise the next push hands its item to
          // this sleeper, as the oldest.
          g.LockIfReleased();
          state = self.state.load(std::memory_order_acquire);
          if (state == Sleeper::kWaiting) {
            if (!impl_->items.empty()) {
              impl_->Unlink(&self);
              self.item = impl_->items.back();
              impl_->items.pop_back();
              if (impl_->items.empty()) impl_->held.store(false, std::memory_order_relaxed);
              impl_->UpdateReady();
              bounded = impl_->maxLength > 0;
              state = Sleeper::kHanded;  // by itself: the word stays as it was
            } else {
              self.due = true;
            }
          }
          g.UnlockForCaller();
          due = true;
          if (state != Sleeper::kWaiting) break;
          continue;
        }
      }
      SleepOn(&self.state, Sleeper::kWaiting, timedPop || !due,
              !due && (!timedPop || graceEnd < deadline) ? graceEnd : deadline);
    }
    if (state == Sleeper::kHanded) {
      *item = self.item;
      break;
    }
    // Told to look again (Close), or out of time: the queue decides.
    g.LockIfReleased();
  }
  if (g.owns_lock()) g.UnlockForCaller();
  if (r == 0 && impl_->graceNs.load(std::memory_order_relaxed) > 0) t_tookFrom = impl_;
  if (timed) {
    // Reached only when the spin (if any) did not see an item come.
    const auto waited = std::chrono::steady_clock::now() - start;
    const int spin = impl_->spinNs.load(std::memory_order_relaxed);
    int next = waited <= std::chrono::nanoseconds(kMaxSpinNs) ? kMaxSpinNs : spin / 2;
    if (next != spin) impl_->spinNs.store(next, std::memory_order_relaxed);
  }
  if (bounded) impl_->notFull.NotifyOne();
  return r;
}

int QVNBwkDataQueue::GetCurrentLength() {
  kt7::MutexLock g(impl_->m);
  return (int)impl_->items.size();
}

void QVNBwkDataQueue::Close() {
  Wakes wakes;
  {
    kt7::MutexLock g(impl_->m);
    impl_->closed = true;
    impl_->held.store(false, std::memory_order_relaxed);
    impl_->WakeAll(wakes);
    impl_->UpdateReady();
  }
  wakes.Run();
  impl_->notFull.NotifyAll();
}

bool QVNBwkDataQueue::IsClosed() {
  kt7::MutexLock g(impl_->m);
  return impl_->closed;
}
