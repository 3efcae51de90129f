#pragma once
// The machine's connectivity, as flags, and a watcher that reports its
// changes.
//
// Linux has no connectivity service, so the flags are judged from the
// interfaces, their addresses and the routes, without sending any traffic.
// Per address family:
//  - "local network" (0x20 IPv4, 0x200 IPv6): an interface that is up and
//    running, is not a loopback, and carries an address of that family
//    (for IPv6 one that is neither link-local, loopback nor unspecified);
//  - "Internet" (0x40 IPv4, 0x400 IPv6): the same, plus a default route of
//    that family outside the local routing table. A family with Internet
//    access reports only its Internet bit.
// 0 means disconnected. The values are those of the connectivity flags the
// library's callers know from Windows.
//
// The watcher listens to the kernel's routing messages (links, IPv4 and IPv6
// addresses and routes) on a thread of its own. A burst of messages is one
// change: once the messages stop for `debounceMs`, the flags are computed
// again and, when they differ from the last ones, handed to the callback on
// the watcher's thread.
#include "KT7PlatformExport.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"

#define KT7_CONNECTIVITY_DISCONNECTED 0x0000u
#define KT7_CONNECTIVITY_IPV4_LOCALNETWORK 0x0020u
#define KT7_CONNECTIVITY_IPV4_INTERNET 0x0040u
#define KT7_CONNECTIVITY_IPV6_LOCALNETWORK 0x0200u
#define KT7_CONNECTIVITY_IPV6_INTERNET 0x0400u

// What the flags are judged from: usable addresses per family on interfaces
// that are up and running (loopbacks never count), and default routes per
// family.
struct KT7ConnectivityState {
  bool ipv4Address;
  bool ipv6Address;
  bool ipv4DefaultRoute;
  bool ipv6DefaultRoute;
};

// The state of the machine now. S_OK, or the converted system error (the
// state then all false).
KT7PLATFORM_API HRESULT KT7ReadConnectivity(KT7ConnectivityState* state);
// The flags of a state, and of the machine now (flags 0 on failure).
KT7PLATFORM_API DWORD KT7ConnectivityFlagsOf(const KT7ConnectivityState& state);
KT7PLATFORM_API HRESULT KT7GetConnectivityFlags(DWORD* flags);

typedef void (*KT7ConnectivityCallback)(DWORD flags, void* context);
struct KT7ConnectivityWatcher;

// Starts a watcher. The flags at the start are the baseline and are not
// reported. S_OK with *out set; E_INVALIDARG for a null callback or out; the
// converted system error when the netlink socket or the thread cannot be
// made (nothing is left behind then).
KT7PLATFORM_API HRESULT KT7ConnectivityWatchStart(KT7ConnectivityCallback callback, void* context, DWORD debounceMs,
                                                  KT7ConnectivityWatcher** out);
// Stops the watcher, waits for its thread (a callback under way finishes
// first) and frees it. Null is allowed. Must not be called from the
// callback.
KT7PLATFORM_API void KT7ConnectivityWatchStop(KT7ConnectivityWatcher* watcher);
