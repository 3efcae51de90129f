#include "QVNSysNetworkEvents.h"

#include <atomic>
#include <new>
#include <string>

#include "KT7LocksInternal.h"
#include "KT7NetWatch.h"
#include "QVNSysNetworkEventsInternal.h"
#include "QVNSysTrace.h"
#include "ZEPEvent.h"
#include "ZEPHttpCaches.h"
#include "ZEPThreads.h"

QVNSysNetworkEventCallback::~QVNSysNetworkEventCallback() = default;

namespace {

// A burst of routing messages (an interface going up brings its link, its
// addresses and its routes one by one) is taken as one change.
constexpr DWORD kDebounceMs = 100;
constexpr int kMaxCallbacks = 5;

QVNSysTrace* Trace() {
  static QVNSysTrace* trace = QVNSysTraceCreate__("NetworkEventTrace");
  return trace;
}

// --- callbacks and connectivity state ---

struct CallbackTable {
  kt7::Mutex lock;
  QVNSysNetworkEventCallback* items[kMaxCallbacks] KT7_GUARDED_BY(lock) = {};
  int count KT7_GUARDED_BY(lock) = 0;
  bool emptied KT7_GUARDED_BY(lock) = false;
};

// Lives until the process ends: callbacks may still be delivered while the
// library's statics are being destroyed.
CallbackTable& Callbacks() {
  static CallbackTable* table = new CallbackTable;
  return *table;
}

std::atomic<bool> g_networkUp{true};
std::atomic<bool> g_internetUp{true};

std::string FlagText(DWORD flags) {
  if (flags == 0) return "network disconnected";
  static const struct {
    DWORD bit;
    const char* text;
  } kNames[] = {{0x1, "network no traffic"},
                {0x20, "IPv4 local connectivity"},
                {0x40, "IPv4 internet connectivity"},
                {0x200, "IPv6 local connectivity"},
                {0x400, "IPv6 internet connectivity"}};
  std::string text;
  for (const auto& n : kNames) {
    if (!(flags & n.bit)) continue;
    if (!text.empty()) text += " | ";
    text += n.text;
  }
  return text;
}

enum class Slot { InternetReachable, NetworkLost, NetworkReachable, InternetLost };

// The callbacks as they stand now; a callback may register another while it
// runs, which then takes part from the next change on.
struct CallbackList {
  QVNSysNetworkEventCallback* items[kMaxCallbacks] = {};
  int count = 0;

  void Call(Slot slot) const {
    for (int i = 0; i < count; ++i) {
      QVNSysNetworkEventCallback* cb = items[i];
      switch (slot) {
        case Slot::InternetReachable:
          cb->InternetReachable();
          break;
        case Slot::NetworkLost:
          cb->NetworkLost();
          break;
        case Slot::NetworkReachable:
          cb->NetworkReachable();
          break;
        case Slot::InternetLost:
          cb->InternetLost();
          break;
      }
    }
  }
};

CallbackList Snapshot() {
  CallbackTable& t = Callbacks();
  kt7::MutexLock g(t.lock);
  CallbackList list;
  for (int i = 0; i < t.count && t.items[i]; ++i) list.items[list.count++] = t.items[i];
  return list;
}

void OnConnectivity(DWORD flags, void*) { QVNSysNetworkConnectivityChanged(flags); }

// --- background jobs ---

// A job kind: its one job at a time and the lock that makes "is one running,
// else start one" a single step.
struct JobSlot {
  kt7::Mutex lock;
  ZEPThreads* job KT7_GUARDED_BY(lock) = nullptr;
};

// The body runs the derived class's Work, so each derived destructor joins
// before its part is gone.
class NetworkJob : public ZEPThreads {
 public:
  NetworkJob(const char* name, ZEPEvent* completion) : ZEPThreads(name, nullptr, -1, 0, 0), m_completion(completion) {}

  std::atomic<int> running{0};

 protected:
  DWORD ThreadBody() final {
    DWORD result = Work();
    running = 0;
    if (m_completion) SetZEPEvent(m_completion);
    return result;
  }
  virtual DWORD Work() = 0;

 private:
  ZEPEvent* m_completion;
};

class LatencyJob final : public NetworkJob {
 public:
  explicit LatencyJob(ZEPEvent* completion) : NetworkJob("ThreadComputeNetworkLatency", completion) {}
  ~LatencyJob() override { Join(); }

 private:
  DWORD Work() override { return (DWORD)QVNSysNetworkMeasureAll(); }
};

class CancelJob final : public NetworkJob {
 public:
  CancelJob() : NetworkJob("ThreadHttpCancelConnection", nullptr) {}
  ~CancelJob() override { Join(); }

 private:
  DWORD Work() override {
    QVNSysCleanAllconnection();
    return 0;
  }
};

// The stop event of the running event job, published once the job has made
// it; guarded so that a stop never sets an event being deleted.
kt7::Mutex g_stopLock;
ZEPEvent* g_stopEvent KT7_GUARDED_BY(g_stopLock) = nullptr;

class EventJob final : public NetworkJob {
 public:
  explicit EventJob(ZEPEvent* completion) : NetworkJob("ThreadHandleNetworkEvent", completion) {}
  ~EventJob() override { Join(); }

 private:
  DWORD Work() override {
    ZEPEvent* stop = CreateZEPEvent(0);
    if (!stop) return 0;
    {
      kt7::MutexLock g(g_stopLock);
      g_stopEvent = stop;
    }
    KT7ConnectivityWatcher* watcher = nullptr;
    HRESULT hr = KT7ConnectivityWatchStart(&OnConnectivity, nullptr, kDebounceMs, &watcher);
    if (SUCCEEDED(hr)) {
      if (QVNSysTrace* t = Trace()) t->Info("Connectivity watcher started");
      WaitForSingleEvent(stop, -1);
    } else if (QVNSysTrace* t = Trace()) {
      t->Warning("Connectivity watcher could not start (0x%08x)", (unsigned)hr);
    }
    {
      kt7::MutexLock g(g_stopLock);
      g_stopEvent = nullptr;
    }
    // Waits for a callback under way: none runs once the job has ended.
    KT7ConnectivityWatchStop(watcher);
    DeleteZEPEvent(stop);
    return 0;
  }
};

template <class Make>
HRESULT StartJob(JobSlot& slot, Make make) {
  kt7::MutexLock g(slot.lock);
  auto* current = static_cast<NetworkJob*>(slot.job);
  if (current && current->running) return 0;
  if (current) {
    current->Join();
    delete current;
    slot.job = nullptr;
  }
  NetworkJob* job = make();
  if (!job) return 0;
  job->running = 1;
  slot.job = job;
  if (FAILED(job->Run())) job->running = 0;
  return 0;
}

// Jobs live until their kind is started again; the slots are never
// destroyed, so a job still running at exit is not waited for by a static
// destructor.
JobSlot& LatencySlot() {
  static JobSlot* slot = new JobSlot;
  return *slot;
}
JobSlot& CancelSlot() {
  static JobSlot* slot = new JobSlot;
  return *slot;
}
JobSlot& EventSlot() {
  static JobSlot* slot = new JobSlot;
  return *slot;
}

}  // namespace

void QVNSysNetworkConnectivityChanged(DWORD flags) {
  if (QVNSysTrace* t = Trace()) {
    t->Info("EVENT: New machine connectivity : %08x %s", (unsigned)flags, FlagText(flags).c_str());
    t->Info("%s", std::string(92, '!').c_str());
  }
  CallbackList callbacks = Snapshot();
  if (flags == 0) {
    if (g_networkUp) {
      callbacks.Call(Slot::InternetLost);
      callbacks.Call(Slot::NetworkLost);
    }
    g_networkUp = false;
    g_internetUp = false;
    return;
  }
  auto local = [&](DWORD bits) {
    if (!(flags & bits)) return;
    if (!g_networkUp) callbacks.Call(Slot::NetworkReachable);
    g_networkUp = true;
  };
  auto internet = [&](DWORD bit) {
    if (!(flags & bit)) return;
    if (!g_networkUp) callbacks.Call(Slot::NetworkReachable);
    if (!g_internetUp) callbacks.Call(Slot::InternetReachable);
    g_networkUp = true;
    g_internetUp = true;
  };
  local(0x30);
  internet(0x40);
  local(0x300);
  internet(0x400);
}

HRESULT ZEPHttpCheckNetworkAllWithEvent(ZEPEvent* event) {
  return StartJob(LatencySlot(), [event]() -> NetworkJob* { return new (std::nothrow) LatencyJob(event); });
}

HRESULT ZEPHttpCheckNetworkAll() { return ZEPHttpCheckNetworkAllWithEvent(nullptr); }

HRESULT QVNSysHttpCancelConnection() {
  return StartJob(CancelSlot(), []() -> NetworkJob* { return new (std::nothrow) CancelJob(); });
}

HRESULT QVNSysStartHandleNetworkEventWithEvent(ZEPEvent* event) {
  return StartJob(EventSlot(), [event]() -> NetworkJob* { return new (std::nothrow) EventJob(event); });
}

HRESULT QVNSysStartHandleNetworkEvent() { return QVNSysStartHandleNetworkEventWithEvent(nullptr); }

HRESULT QVNSysStopHandleNetworkEvent() {
  kt7::MutexLock g(g_stopLock);
  if (!g_stopEvent) return E_FAIL;
  SetZEPEvent(g_stopEvent);
  return 0;
}

HRESULT QVNSysAddCallbackToNetworkEvent(QVNSysNetworkEventCallback* callback) {
  if (!callback) return E_FAIL;
  CallbackTable& t = Callbacks();
  kt7::MutexLock g(t.lock);
  if (!t.emptied) {
    for (auto& item : t.items) item = nullptr;
    t.count = 0;
    t.emptied = true;
  }
  if (t.count >= kMaxCallbacks) return E_FAIL;
  t.items[t.count++] = callback;
  return 0;
}
