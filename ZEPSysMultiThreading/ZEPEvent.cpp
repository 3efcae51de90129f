// Manual-reset events over a mutex and a condition variable.
#include "ZEPEvent.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

struct ZEPEvent {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
};

ZEPEvent* CreateZEPEvent(int initialState) {
  ZEPEvent* e = new (std::nothrow) ZEPEvent;
  if (e) e->set = initialState != 0;
  return e;
}

void DeleteZEPEvent(ZEPEvent* event) { delete event; }

int SetZEPEvent(ZEPEvent* event) {
  if (!event) return ZEPEVENT_FAILED;
  // Notified under the lock: a waiter that wakes may delete the event at
  // once, so nothing of it may be touched after the mutex is released.
  std::lock_guard<std::mutex> g(event->m);
  event->set = true;
  event->cv.notify_all();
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
  if (milliseconds == -1) {
    event->cv.wait(g, [&] { return event->set; });
    return ZEPEVENT_SIGNALED;
  }
  // steady_clock: a change of the system time neither shortens nor
  // lengthens the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  return event->cv.wait_until(g, deadline, [&] { return event->set; }) ? ZEPEVENT_SIGNALED : ZEPEVENT_TIMEOUT;
}
