/*
 * Judges connectivity from interface addresses and default routes, turns it into flag bits, and
 * runs a thread that reports when those bits change. A single query reads the addresses first and
 * asks for routes only if a usable address exists. The watcher takes netlink messages merely as a
 * hint that something moved: it discards their content, waits for quiet and runs the same query
 * again. Its fields are filled before the thread starts, and from then on the last flags belong to
 * that thread. Stopping signals an eventfd, joins the thread and only then frees the watcher.
 */
#include "KT7NetWatch.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "KT7WinError.h"

namespace {

// Callers convert errno before they call close or delete, since either could overwrite it.
HRESULT ErrnoResult(int err) { return HRESULT_FROM_WIN32(KT7Win32ErrorFromErrno(err)); }

// Addresses of interfaces that are up and running and not loopbacks.
HRESULT ReadAddresses(KT7ConnectivityState& state) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoResult(errno);
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    unsigned flags = it->ifa_flags;
    // getifaddrs lists one entry per address, and an entry may have no address at all, so the
    // pointer is tested before the family is read.
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK) || !it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      state.ipv4Address = true;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      // A link-local address such as fe80::1 is assigned without any router or configuration, so
      // it says nothing about a usable network.
      if (!IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr) &&
          !IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr))
        state.ipv6Address = true;
    }
  }
  freeifaddrs(list);
  return S_OK;
}

// One route dump of the given family: whether a default route (prefix length
// 0, unicast, any routing table but the local one) is present.
HRESULT HasDefaultRoute(int family, bool& found) {
  found = false;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ErrnoResult(errno);
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req;
  std::memset(&req, 0, sizeof req);
  // The length covers header and body without trailing padding: 16 + 12 = 28 bytes.
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  // A dump returns the whole table as a series of messages that may span several reads, so the
  // loop below goes on until NLMSG_DONE or an error.
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = (unsigned char)family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    HRESULT hr = ErrnoResult(errno);
    close(fd);
    return hr;
  }
  // The headers are read in place from this buffer, so it needs their alignment.
  alignas(nlmsghdr) char buf[16384];
  HRESULT hr = S_OK;
  bool done = false;
  while (!done) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      hr = ErrnoResult(errno);
      break;
    }
    if (n == 0) break;
    for (nlmsghdr* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, (unsigned)n); nh = NLMSG_NEXT(nh, n)) {
      if (nh->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        // The kernel sends the error as a negative errno, hence the sign change; 0 is a plain
        // acknowledgement and leaves hr at S_OK.
        if (e->error != 0) hr = ErrnoResult(-e->error);
        done = true;
        break;
      }
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
      if (rt->rtm_dst_len == 0 && rt->rtm_type == RTN_UNICAST && rt->rtm_table != RT_TABLE_LOCAL) found = true;
    }
  }
  close(fd);
  return hr;
}

// The monotonic clock keeps the quiet period right when the wall clock is set. For example, 2 s
// and 500,000,000 ns give 2500.
uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

}  // namespace

HRESULT KT7ReadConnectivity(KT7ConnectivityState* state) {
  if (!state) return E_INVALIDARG;
  KT7ConnectivityState s{};
  HRESULT hr = ReadAddresses(s);
  // Without a usable address the flags are 0 whatever the routes say, so both route dumps are
  // skipped.
  if (SUCCEEDED(hr) && (s.ipv4Address || s.ipv6Address)) {
    hr = HasDefaultRoute(AF_INET, s.ipv4DefaultRoute);
    if (SUCCEEDED(hr)) hr = HasDefaultRoute(AF_INET6, s.ipv6DefaultRoute);
  }
  *state = SUCCEEDED(hr) ? s : KT7ConnectivityState{};
  return hr;
}

// Each family adds at most one bit, and a route counts only together with an address. IPv4 with a
// default route plus IPv6 without one gives 0x40 | 0x200 = 0x240.
DWORD KT7ConnectivityFlagsOf(const KT7ConnectivityState& s) {
  DWORD flags = KT7_CONNECTIVITY_DISCONNECTED;
  if (s.ipv4Address) flags |= s.ipv4DefaultRoute ? KT7_CONNECTIVITY_IPV4_INTERNET : KT7_CONNECTIVITY_IPV4_LOCALNETWORK;
  if (s.ipv6Address) flags |= s.ipv6DefaultRoute ? KT7_CONNECTIVITY_IPV6_INTERNET : KT7_CONNECTIVITY_IPV6_LOCALNETWORK;
  return flags;
}

HRESULT KT7GetConnectivityFlags(DWORD* flags) {
  if (!flags) return E_INVALIDARG;
  // Needs no initial value: KT7ReadConnectivity fills it on success and clears it on failure.
  KT7ConnectivityState s;
  HRESULT hr = KT7ReadConnectivity(&s);
  *flags = KT7ConnectivityFlagsOf(s);
  return hr;
}

struct KT7ConnectivityWatcher {
  KT7ConnectivityCallback callback = nullptr;
  void* context = nullptr;
  DWORD debounceMs = 0;
  // For both descriptors -1 means not opened, which lets the destructor clean up a half-built
  // watcher.
  int netlink = -1;
  int stop = -1;
  pthread_t thread{};
  DWORD last = 0;

  // Drains every message the socket holds; true when any was read.
  bool Drain() {
    alignas(nlmsghdr) char buf[8192];
    bool any = false;
    for (;;) {
      ssize_t n = recv(netlink, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // ENOBUFS: the kernel dropped messages because we were slow; the flags
      // are computed afresh anyway, so a lost message loses nothing.
      if (n < 0 && errno == ENOBUFS) {
        any = true;
        continue;
      }
      return any;
    }
  }

  void Loop() {
    bool pending = false;
    uint64_t due = 0;
    for (;;) {
      pollfd fds[2] = {{stop, POLLIN, 0}, {netlink, POLLIN, 0}};
      // With nothing pending poll waits without limit; otherwise it waits for the rest of the
      // quiet period, such as 300 ms when due is 1500 and now is 1200.
      int timeout = -1;
      if (pending) {
        uint64_t now = NowMs();
        timeout = due > now ? (int)(due - now) : 0;
      }
      int r = poll(fds, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked first, so a change still waiting out its quiet period is dropped without a
      // callback.
      if (fds[0].revents) return;
      if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // An error flag alone ends the thread. Together with POLLIN the loop goes on, because
        // Drain can read past a receive overrun.
        if (!(fds[1].revents & POLLIN)) return;
      }
      if (fds[1].revents & POLLIN) {
        if (Drain()) {
          pending = true;
          // Each batch moves the deadline: with debounceMs 500, messages at 0, 200 and 400 ms lead
          // to one computation at about 900 ms.
          due = NowMs() + debounceMs;
        }
        continue;
      }
      if (pending && NowMs() >= due) {
        pending = false;
        DWORD flags = 0;
        // A failed query is not reported as a disconnection; last stays as it was and the next
        // message starts a new attempt.
        if (FAILED(KT7GetConnectivityFlags(&flags))) continue;
        // A link that drops and returns within the quiet period ends with the same flags and
        // causes no callback.
        if (flags != last) {
          last = flags;
          callback(flags, context);
        }
      }
    }
  }

  static void* Start(void* self) {
    static_cast<KT7ConnectivityWatcher*>(self)->Loop();
    return nullptr;
  }

  // Does not join, so the thread must have ended or never have been started.
  ~KT7ConnectivityWatcher() {
    if (netlink >= 0) close(netlink);
    if (stop >= 0) close(stop);
  }
};

HRESULT KT7ConnectivityWatchStart(KT7ConnectivityCallback callback, void* context, DWORD debounceMs,
                                  KT7ConnectivityWatcher** out) {
  if (!callback || !out) return E_INVALIDARG;
  *out = nullptr;
  auto* w = new (std::nothrow) KT7ConnectivityWatcher;
  if (!w) return E_OUTOFMEMORY;
  w->callback = callback;
  w->context = context;
  w->debounceMs = debounceMs;
  w->netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (w->netlink < 0) {
    HRESULT hr = ErrnoResult(errno);
    delete w;
    return hr;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(w->netlink, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    HRESULT hr = ErrnoResult(errno);
    delete w;
    return hr;
  }
  w->stop = eventfd(0, EFD_CLOEXEC);
  if (w->stop < 0) {
    HRESULT hr = ErrnoResult(errno);
    delete w;
    return hr;
  }
  // The baseline is taken after subscribing, so that no change between the
  // two is missed: such a change shows as a message and a new computation.
  KT7GetConnectivityFlags(&w->last);
  // The watcher must be complete here, as the new thread uses it at once. The callback may even
  // run before *out is set.
  int err = pthread_create(&w->thread, nullptr, &KT7ConnectivityWatcher::Start, w);
  if (err != 0) {
    delete w;
    return ErrnoResult(err);
  }
  *out = w;
  return S_OK;
}

void KT7ConnectivityWatchStop(KT7ConnectivityWatcher* watcher) {
  if (!watcher) return;
  uint64_t one = 1;
  // The write makes the eventfd readable and wakes poll. It is retried after a signal, since
  // without it the join below could wait forever.
  while (write(watcher->stop, &one, sizeof one) < 0 && errno == EINTR) {
  }
  pthread_join(watcher->thread, nullptr);
  // Safe only after the join, because Loop uses the fields and both descriptors until it returns.
  delete watcher;
}
