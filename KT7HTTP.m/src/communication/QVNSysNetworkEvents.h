#pragma once
// Background network jobs and connectivity events.
//
// Three kinds of background job, at most one running per kind:
//  - the latency job measures ping, download and upload against the server
//    and stores them in the measurement record (ZEPHttpCheckNetworkAll);
//  - the cancel job closes every cached WinInet connection
//    (QVNSysHttpCancelConnection);
//  - the event job watches the machine's connectivity until it is stopped
//    and calls the registered callback objects on each change
//    (QVNSysStartHandleNetworkEvent / QVNSysStopHandleNetworkEvent).
// A start while a job of that kind runs does nothing and returns 0; its
// completion event is never set.
//
// Connectivity changes reach the callbacks as the machine-wide connectivity
// flags (see KT7NetWatch.h). The library keeps a "network up" and an
// "Internet up" state, both true when the library is loaded, and calls:
//  - on flags 0 while the network is up: every callback's InternetLost, then
//    every callback's NetworkLost; both states become false;
//  - on an IPv4 or IPv6 local network while the network is down:
//    NetworkReachable; on Internet access of either family: NetworkReachable
//    while the network is down, then InternetReachable while the Internet is
//    down. The states become true.
// Losing only the Internet (a local network still showing) calls nothing,
// and neither does the first change after load that reports Internet access.
// Callbacks run on the event job's watcher thread, one change at a time, in
// registration order.
#include "KT7Export.h"
#include "KT7WinTypes.h"

struct ZEPEvent;

// A caller's callback object. The library never deletes it: it must outlive
// the event job (QVNSysStopHandleNetworkEvent, then wait for its completion
// event).
class KT7_API QVNSysNetworkEventCallback {
 public:
  virtual ~QVNSysNetworkEventCallback();
  // The Internet became reachable.
  virtual void InternetReachable() = 0;
  // The network was lost.
  virtual void NetworkLost() = 0;
  // A network became reachable.
  virtual void NetworkReachable() = 0;
  // The Internet was lost.
  virtual void InternetLost() = 0;
};

// Starts the latency job; the WithEvent form sets `event` when that job ends
// (unless a job already runs). 0.
KT7_API HRESULT ZEPHttpCheckNetworkAll();
KT7_API HRESULT ZEPHttpCheckNetworkAllWithEvent(ZEPEvent* event);
// Starts the cancel job. 0.
KT7_API HRESULT QVNSysHttpCancelConnection();
// Registers a callback object (up to five; the same object may be registered
// more than once; callbacks are never removed). 0, or E_FAIL when five are
// registered already or `callback` is null.
KT7_API HRESULT QVNSysAddCallbackToNetworkEvent(QVNSysNetworkEventCallback* callback);
// Starts the event job; the WithEvent form sets `event` when the job ends.
// 0.
KT7_API HRESULT QVNSysStartHandleNetworkEvent();
KT7_API HRESULT QVNSysStartHandleNetworkEventWithEvent(ZEPEvent* event);
// Asks the event job to stop: 0 when the stop was signalled, E_FAIL without
// an event job, or before the job has started watching.
KT7_API HRESULT QVNSysStopHandleNetworkEvent();
