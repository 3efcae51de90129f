#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "KT7WinHandleInternal.h"

namespace {

struct HandleTable {
  std::shared_mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<KT7HandleObject>> objects;
  uintptr_t next = 0x1000;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // lives until the process ends
  return *table;
}

class EventObject : public KT7HandleObject {
 public:
  EventObject(bool manual, bool state) : manual_(manual), state_(state) {}
  void Set() {
    std::lock_guard<std::mutex> g(mutex_);
    state_ = true;
    if (manual_)
      cond_.notify_all();
    else
      cond_.notify_one();
  }
  void Reset() {
    std::lock_guard<std::mutex> g(mutex_);
    state_ = false;
  }
  DWORD OnWait(DWORD ms) override {
    std::unique_lock<std::mutex> g(mutex_);
    auto ready = [this] { return state_; };
    if (ms == INFINITE) {
      cond_.wait(g, ready);
    } else if (!cond_.wait_for(g, std::chrono::milliseconds(ms), ready)) {
      return WAIT_TIMEOUT;
    }
    if (!manual_) state_ = false;
    return WAIT_OBJECT_0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool manual_;
  bool state_;
};

}  // namespace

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
  std::unique_lock<std::shared_mutex> g(t.mutex);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KT7HandleObject> KT7LookupHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HandleTable& t = Table();
  std::shared_lock<std::shared_mutex> g(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  return it == t.objects.end() ? nullptr : it->second;
}

extern "C" BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<KT7HandleObject> object;
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    HandleTable& t = Table();
    std::unique_lock<std::shared_mutex> g(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it != t.objects.end()) {
      object = std::move(it->second);
      t.objects.erase(it);
    }
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Out of the table no new user can appear; when no call holds the object
  // now, close it here and report the outcome. Otherwise the last user's
  // release runs the destructor, which closes without a report.
  if (object.use_count() == 1) return object->OnClose();
  return TRUE;
}

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name != nullptr && name[0] != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE h = KT7RegisterHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
  if (h) SetLastError(ERROR_SUCCESS);
  return h;
}

extern "C" BOOL SetEvent(HANDLE event) {
  auto e = KT7LookupHandleAs<EventObject>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Set();
  return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE event) {
  auto e = KT7LookupHandleAs<EventObject>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Reset();
  return TRUE;
}

extern "C" DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  auto object = KT7LookupHandle(h);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->OnWait(milliseconds);
}
