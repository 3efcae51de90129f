// The reference-counted, blocking FIFO queue of pointers.
#include "QVNBwkDataQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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
};

namespace {
// How long a consumer that finds the queue empty keeps looking before it
// sleeps. A producer streaming records (a download worker, say) would
// otherwise find the consumer asleep every time and pay a wake-up, a system
// call and an interrupt to the consumer's processor, for each record.
const auto kSpinBeforeSleep = std::chrono::microseconds(100);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Looks at `ready` for up to kSpinBeforeSleep (not beyond `ms` when it is
// positive); true when it became set.
bool SpinUntilReady(const std::atomic<bool>& ready, int ms) {
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration limit = kSpinBeforeSleep;
  if (ms > 0 && std::chrono::milliseconds(ms) < limit) limit = std::chrono::milliseconds(ms);
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready.load(std::memory_order_acquire)) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() - start >= limit) return false;
  }
}

// Waits on `cv` until `ready` holds; `ms` -1 without limit. False on
// time-out.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& g, int ms, Pred ready) {
  if (ms == -1) {
    cv.wait(g, ready);
    return true;
  }
  // A try does not wait at all: a timed wait until "now" still goes through
  // the kernel's timer, which lets it expire up to tens of microseconds
  // later (the timer slack), on every try.
  if (ms == 0) return ready();
  return cv.wait_until(g, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), ready);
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
  return q;
}

LONG QVNBwkDataQueue::AddRef() { return impl_->refs.fetch_add(1) + 1; }

LONG QVNBwkDataQueue::Release() {
  LONG n = impl_->refs.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

int QVNBwkDataQueue::PushFirst(void* item, int milliseconds) {
  if (!item) return E_POINTER;
  if (milliseconds < -1) return E_INVALIDARG;
  std::unique_lock<std::mutex> g(impl_->m);
  if (impl_->maxLength > 0) {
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
  g.unlock();
  impl_->notEmpty.notify_one();
  return 0;
}

int QVNBwkDataQueue::PopLast(void** item, int milliseconds) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (milliseconds < -1) return E_INVALIDARG;
  if (milliseconds != 0 && !impl_->ready.load(std::memory_order_acquire)) SpinUntilReady(impl_->ready, milliseconds);
  std::unique_lock<std::mutex> g(impl_->m);
  bool ok = WaitFor(impl_->notEmpty, g, milliseconds, [&] { return impl_->closed || !impl_->items.empty(); });
  if (!ok) return QVNBWKQUEUE_TIMEOUT;
  if (impl_->items.empty()) return E_ABORT;  // closed and drained
  *item = impl_->items.back();
  impl_->items.pop_back();
  if (impl_->items.empty() && !impl_->closed) impl_->ready.store(false, std::memory_order_relaxed);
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
