// Manual-reset events over a mutex and a condition variable.
#include "ZEPEvent.h"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "KT7LocksInternal.h"

struct ZEPEvent {
  explicit ZEPEvent(bool initialState) : set(initialState) {}
  kt7::Mutex m;
  kt7::CondVar cv;
  // Written under m only, so that a waiter that saw it clear under m is
  // woken by the setter; read without m where the state alone answers: a
  // reset of an event that is not set changes nothing, and a wait on one
  // that is set does not wait. The drivers reset their events before
  // every operation and after every wait, nearly always clear ones.
  std::atomic<bool> set;
  int waiters KT7_GUARDED_BY(m) = 0;
  // Setters between taking the lock and their last touch of the event.
  std::atomic<int> setting{0};
};

ZEPEvent* CreateZEPEvent(int initialState) {
  return new (std::nothrow) ZEPEvent(initialState != 0);
}

void DeleteZEPEvent(ZEPEvent* event) {
  if (!event) return;
  // A waiter released by a setter may delete the event at once, while that
  // setter still notifies: the event goes only once the setter is out.
  while (event->setting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  delete event;
}

int SetZEPEvent(ZEPEvent* event) {
  if (!event) return ZEPEVENT_FAILED;
  event->setting.fetch_add(1, std::memory_order_acq_rel);
  bool waited;
  {
    kt7::MutexLock g(event->m);
    event->set = true;
    waited = event->waiters > 0;
  }
  // Notified after the lock is released: a waiter woken while the setter
  // still holds it would only go to sleep again on the mutex, doubling the
  // cost of every hand-over between threads.
  if (waited) event->cv.NotifyAll();
  event->setting.fetch_sub(1, std::memory_order_acq_rel);
  return 0;
}

int ResetZEPEvent(ZEPEvent* event) {
  if (!event) return ZEPEVENT_FAILED;
  // Not set: nothing to change. A setter under way is then taken to come
  // after this reset, as it would had the reset taken the lock first.
  if (!event->set.load(std::memory_order_acquire)) return 0;
  kt7::MutexLock g(event->m);
  event->set = false;
  return 0;
}

int WaitForSingleEvent(ZEPEvent* event, int milliseconds) {
  if (!event || milliseconds < -1) return ZEPEVENT_FAILED;
  // Set already (an answer that came before its wait): nothing to wait for.
  if (event->set.load(std::memory_order_acquire)) return ZEPEVENT_SIGNALED;
  kt7::MutexLock g(event->m);
  // A poll does not wait (see the tries of QVNBwkDataQueue).
  if (milliseconds == 0) return event->set ? ZEPEVENT_SIGNALED : ZEPEVENT_TIMEOUT;
  if (event->set) return ZEPEVENT_SIGNALED;
  ++event->waiters;
  bool signaled = true;
  if (milliseconds == -1) {
    while (!event->set) event->cv.Wait(event->m);
  } else {
    // steady_clock: a change of the system time neither shortens nor
    // lengthens the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!event->set) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      event->cv.WaitFor(event->m, deadline - now);
    }
    signaled = event->set;
  }
  --event->waiters;
  return signaled ? ZEPEVENT_SIGNALED : ZEPEVENT_TIMEOUT;
}
