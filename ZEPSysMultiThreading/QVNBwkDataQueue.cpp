// The reference-counted, blocking FIFO queue of pointers.
#include "QVNBwkDataQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

struct QVNBwkDataQueue::Impl {
  std::atomic<LONG> refs{1};
  std::mutex m;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::deque<void*> items;  // front: newest, back: oldest
  size_t maxLength = 0;     // 0: no limit
  bool closed = false;
  // Set (under the lock) while the queue holds items or is closed, so that
  // a waiting consumer can look without the lock.
  std::atomic<bool> ready{false};
  // Consumers asleep in PopLast (changed under the lock).
  int sleepers = 0;
  // Items were pushed by PushFirstBatched without waking the sleepers.
  std::atomic<bool> held{false};
  // How long an empty pop looks again before it sleeps, in nanoseconds;
  // adapted to the waits this queue sees (see PopLast).
  std::atomic<int> spinNs;
};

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
// became set.
bool SpinUntilReady(const std::atomic<bool>& ready, std::chrono::steady_clock::time_point start, int ns) {
  const auto limit = std::chrono::nanoseconds(ns);
  for (;;) {
    for (int i = 0; i < 8; ++i) {
      if (ready.load(std::memory_order_acquire)) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() - start >= limit) return false;
  }
}

// Waits on `cv` until `ready` holds; `ms` -1 without limit. False on
// time-out.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& g, int ms, Pred ready,
             int* sleepers = nullptr) {
  if (ms == -1) {
    if (ready()) return true;
    if (sleepers) ++*sleepers;
    cv.wait(g, ready);
    if (sleepers) --*sleepers;
    return true;
  }
  // A try does not wait at all: a timed wait until "now" still goes through
  // the kernel's timer, which lets it expire up to tens of microseconds
  // later (the timer slack), on every try.
  if (ms == 0) return ready();
  if (ready()) return true;
  if (sleepers) ++*sleepers;
  bool ok = cv.wait_until(g, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), ready);
  if (sleepers) --*sleepers;
  return ok;
}
}  // namespace

QVNBwkDataQueue::QVNBwkDataQueue() : impl_(nullptr) {}
QVNBwkDataQueue::~QVNBwkDataQueue() { delete impl_; }

QVNBwkDataQueue* QVNBwkDataQueue::CreateEmptyQueue(int kind, int maxLength) {
  if (kind != 1 || maxLength < 0) return nullptr;
  QVNBwkDataQueue* q = new (std::nothrow) QVNBwkDataQueue;
  if (!q) return nullptr;
  q->impl_ = new (std::nothrow) Impl;
  if (!q->impl_) {
    delete q;
    return nullptr;
  }
  q->impl_->maxLength = (size_t)maxLength;
  q->impl_->spinNs.store(kMaxSpinNs, std::memory_order_relaxed);
  return q;
}

LONG QVNBwkDataQueue::AddRef() { return impl_->refs.fetch_add(1) + 1; }

LONG QVNBwkDataQueue::Release() {
  LONG n = impl_->refs.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

int QVNBwkDataQueue::PushFirst(void* item, int milliseconds) { return PushFirstBatched(item, milliseconds, 1); }

int QVNBwkDataQueue::PushFirstBatched(void* item, int milliseconds, int batch) {
  if (!item) return E_POINTER;
  if (milliseconds < -1) return E_INVALIDARG;
  std::unique_lock<std::mutex> g(impl_->m);
  if (impl_->maxLength > 0 && impl_->items.size() >= impl_->maxLength) {
    // Items held back from a sleeping consumer would keep the room from
    // ever coming.
    if (impl_->held.exchange(false, std::memory_order_relaxed)) impl_->notEmpty.notify_all();
    bool ok = WaitFor(impl_->notFull, g, milliseconds,
                      [&] { return impl_->closed || impl_->items.size() < impl_->maxLength; });
    if (!ok) return QVNBWKQUEUE_TIMEOUT;
  }
  if (impl_->closed) return E_ABORT;
  try {
    impl_->items.push_front(item);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  impl_->ready.store(true, std::memory_order_release);
  bool wake = impl_->sleepers > 0;
  if (wake && batch > 1 && impl_->items.size() < static_cast<size_t>(batch)) {
    impl_->held.store(true, std::memory_order_relaxed);
    wake = false;
  }
  // Items held before this one may be for more than one sleeper: all are
  // woken then; otherwise one, for the one item.
  const bool all = wake && impl_->held.exchange(false, std::memory_order_relaxed) && impl_->sleepers > 1;
  g.unlock();
  if (all)
    impl_->notEmpty.notify_all();
  else if (wake)
    impl_->notEmpty.notify_one();
  return 0;
}

void QVNBwkDataQueue::WakeConsumer() {
  if (!impl_->held.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    if (!impl_->held.exchange(false, std::memory_order_relaxed)) return;
  }
  impl_->notEmpty.notify_all();
}

bool QVNBwkDataQueue::HoldsWakeUp() { return impl_->held.load(std::memory_order_relaxed); }

int QVNBwkDataQueue::PopLast(void** item, int milliseconds) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (milliseconds < -1) return E_INVALIDARG;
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
    if (spin >= kMinSpinNs && SpinUntilReady(impl_->ready, start, spin)) timed = false;
  }
  std::unique_lock<std::mutex> g(impl_->m);
  bool ok = WaitFor(
      impl_->notEmpty, g, milliseconds, [&] { return impl_->closed || !impl_->items.empty(); }, &impl_->sleepers);
  if (timed) {
    // Reached only when the spin (if any) did not see an item come.
    const auto waited = std::chrono::steady_clock::now() - start;
    const int spin = impl_->spinNs.load(std::memory_order_relaxed);
    int next = waited <= std::chrono::nanoseconds(kMaxSpinNs) ? kMaxSpinNs : spin / 2;
    if (next != spin) impl_->spinNs.store(next, std::memory_order_relaxed);
  }
  if (!ok) return QVNBWKQUEUE_TIMEOUT;
  if (impl_->items.empty()) return E_ABORT;  // closed and drained
  *item = impl_->items.back();
  impl_->items.pop_back();
  if (impl_->items.empty()) {
    if (!impl_->closed) impl_->ready.store(false, std::memory_order_relaxed);
    impl_->held.store(false, std::memory_order_relaxed);
  }
  bool bounded = impl_->maxLength > 0;
  g.unlock();
  if (bounded) impl_->notFull.notify_one();
  return 0;
}

int QVNBwkDataQueue::GetCurrentLength() {
  std::lock_guard<std::mutex> g(impl_->m);
  return (int)impl_->items.size();
}

void QVNBwkDataQueue::Close() {
  {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->closed = true;
    impl_->ready.store(true, std::memory_order_release);
  }
  impl_->notEmpty.notify_all();
  impl_->notFull.notify_all();
}

bool QVNBwkDataQueue::IsClosed() {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->closed;
}
