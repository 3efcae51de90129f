#pragma once
// The handle table behind CloseHandle, for code of the project that adds a
// kind of kernel object (derive from KT7HandleObject and register it).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "KT7WinHandle.h"

class KT7HandleObject {
 public:
  virtual ~KT7HandleObject();
  // Run by CloseHandle when no call is using the object any more, so that a
  // failure of the system close can be reported; the destructor must still
  // release everything when a close happens while the object is in use.
  virtual BOOL OnClose();
  // WaitForSingleObject; objects that cannot be waited on keep the default.
  virtual DWORD OnWait(DWORD milliseconds);
};

// Windows events (CreateEventW). The state is an atomic so
// that setting, resetting and testing an event nobody waits on (an
// overlapped transfer's event, most of the time) takes no lock; waiters
// announce themselves in `m_waiters` before they test the state under the
// mutex, and a setter that sees a waiter wakes it through the mutex, so no
// wake-up is lost (the ordering of the two sides is the waiter's to pay
// for: see the handle table).
class KT7EventObject : public KT7HandleObject {
 public:
  KT7EventObject(bool manual, bool state) : m_manual(manual), m_state(state) {}
  void Set();
  void Reset() {
    if (m_state.load(std::memory_order_relaxed)) m_state.store(false, std::memory_order_release);
  }
  DWORD OnWait(DWORD milliseconds) override;
  // Made new for reuse; only while no handle names it and nobody waits.
  void Renew(bool manual, bool state) {
    m_manual = manual;
    m_state.store(state, std::memory_order_relaxed);
  }

 private:
  bool TryTake();  // signalled? An auto-reset event is consumed by the waiter it releases.

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::atomic<int> m_waiters{0};
  bool m_manual;
  std::atomic<bool> m_state;
};

// Puts an object in the table and returns its handle (never null and never
// INVALID_HANDLE_VALUE; values are not reused within a process). Null with
// ERROR_NOT_ENOUGH_MEMORY when the table is full.
HANDLE KT7RegisterHandle(std::shared_ptr<KT7HandleObject> object);
// The object of a live handle, or null. The object stays alive while the
// returned pointer is held, even when another thread closes the handle.
std::shared_ptr<KT7HandleObject> KT7LookupHandle(HANDLE h);

// The cheap form of a look-up, for calls that use an object only while
// they run: the object of a live handle (null otherwise) is kept alive
// until KT7ReleaseHandle(use); a close in the meantime takes effect when
// the last use ends. Any value of h is safe, stale or made up.
struct KT7HandleUse {
  void* slot = nullptr;  // null: no use to end
  int hazard = -1;       // which of the thread's marks, or -1 for a counted use
  uint32_t generation = 0;
};
KT7HandleObject* KT7AcquireHandle(HANDLE h, KT7HandleUse* use);
void KT7ReleaseHandle(KT7HandleUse* use);

namespace kt7handle {
// The exact type is tested first (a comparison of type names' addresses
// within one library), the general cast only for derived kinds.
template <class T>
T* As(KT7HandleObject* object) {
  if (object == nullptr) return nullptr;
  if (typeid(*object) == typeid(T)) return static_cast<T*>(object);
  return dynamic_cast<T*>(object);
}
}  // namespace kt7handle

template <class T>
std::shared_ptr<T> KT7LookupHandleAs(HANDLE h) {
  std::shared_ptr<KT7HandleObject> object = KT7LookupHandle(h);
  T* typed = kt7handle::As<T>(object.get());
  if (typed == nullptr) return nullptr;
  return std::shared_ptr<T>(std::move(object), typed);  // shares the reference taken
}

// A call's use of a handle's object of type T (empty when the handle is not
// live or of another kind); the use ends with the guard, on the thread
// that took it.
template <class T>
class KT7HandleRef {
 public:
  explicit KT7HandleRef(HANDLE h) {
    m_object = kt7handle::As<T>(KT7AcquireHandle(h, &m_use));
    if (m_object == nullptr && m_use.slot != nullptr) KT7ReleaseHandle(&m_use);
  }
  ~KT7HandleRef() {
    if (m_use.slot != nullptr) KT7ReleaseHandle(&m_use);
  }
  KT7HandleRef(const KT7HandleRef&) = delete;
  KT7HandleRef& operator=(const KT7HandleRef&) = delete;
  KT7HandleRef(KT7HandleRef&& other) noexcept : m_object(other.m_object), m_use(other.m_use) {
    other.m_object = nullptr;
    other.m_use.slot = nullptr;
  }
  KT7HandleRef& operator=(KT7HandleRef&&) = delete;

  explicit operator bool() const { return m_object != nullptr; }
  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }

 private:
  T* m_object = nullptr;
  KT7HandleUse m_use;
};
