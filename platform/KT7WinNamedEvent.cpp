// Named events: CreateEventW with a name opens the event of that name when
// one exists (last error ERROR_ALREADY_EXISTS; the flags given are then
// ignored, as on Windows) and makes it otherwise. Names live in this
// process: there is no session-wide object manager to share them with
// other processes. A name is forgotten when the last handle of its event
// is closed.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "KT7NeverDestroyed.h"
#include "KT7WinHandleTableInternal.h"

namespace {

class NamedEvent;

struct Names {
  std::mutex mutex;
  std::unordered_map<std::u16string, std::weak_ptr<NamedEvent>> events;
};

Names& TheNames() {
  static kt7text::NeverDestroyed<Names> names;
  return *names;
}

// A named event is its own kind, so that the handle table never keeps it
// for reuse as an unnamed one while its name may still be looked up.
class NamedEvent final : public KT7EventObject {
 public:
  NamedEvent(bool manual, bool state, std::u16string name) : KT7EventObject(manual, state), m_name(std::move(name)) {}
  ~NamedEvent() override {
    Names& names = TheNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    auto it = names.events.find(m_name);
    // A new event of the same name may have taken the entry already.
    if (it != names.events.end() && it->second.expired()) names.events.erase(it);
  }

 private:
  std::u16string m_name;
};

}  // namespace

HANDLE KT7CreateNamedEvent(bool manual, bool state, const WCHAR* name) {
  std::u16string key(name);
  Names& names = TheNames();
  std::shared_ptr<NamedEvent> event;
  bool existed = false;
  {
    std::lock_guard<std::mutex> lock(names.mutex);
    std::weak_ptr<NamedEvent>& entry = names.events[key];
    event = entry.lock();
    existed = event != nullptr;
    if (!existed) {
      event = std::make_shared<NamedEvent>(manual, state, key);
      entry = event;
    }
  }
  HANDLE h = KT7RegisterHandle(event);
  if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}
