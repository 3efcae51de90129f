// Manual-reset events over a mutex and a condition variable.
#include "ZEPEvent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

struct ZEPEvent {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  int waiters = 0;  // under m
  // Setters between taking the lock and their last touch of the event.
  std::atomic<int> setting{0};
};

ZEPEvent* CreateZEPEvent(int initialState) {
  ZEPEvent* e = new (std::nothrow) ZEPEvent;
  if (e) e->set = initialState != 0;
  return e;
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
    std::lock_guard<std::mutex> g(event->m);
    event->set = true;
    waited = event->waiters > 0;
  }
  // Notified after the lock is released: a waiter woken while the setter
  // still holds it would only go to sleep again on the mutex, doubling the
  // cost of every hand-over between threads.
  if (waited) event->cv.notify_all();
  event->setting.fetch_sub(1, std::memory_order_acq_rel);
  return 0;
}

int ResetZEPEvent(ZEPEvent* event) {
  if (!event) return ZEPEVENT_FAILED;
  std::lock_guard<std::mutex> g(event->m);
  event->set = false;
  return 0;
}

int WaitForSingleEvent(ZEPEvent* event, int milliseconds) {
  if (!event || milliseconds < -1) return ZEPEVENT_FAILED;
  std::unique_lock<std::mutex> g(event->m);
  // A poll does not wait (see the tries of QVNBwkDataQueue).
  if (milliseconds == 0) return event->set ? ZEPEVENT_SIGNALED : ZEPEVENT_TIMEOUT;
  if (event->set) return ZEPEVENT_SIGNALED;
  ++event->waiters;
  bool signaled = true;
  if (milliseconds == -1) {
    event->cv.wait(g, [&] { return event->set; });
  } else {
    // steady_clock: a change of the system time neither shortens nor
    // lengthens the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    signaled = event->cv.wait_until(g, deadline, [&] { return event->set; });
  }
  --event->waiters;
  return signaled ? ZEPEVENT_SIGNALED : ZEPEVENT_TIMEOUT;
}
