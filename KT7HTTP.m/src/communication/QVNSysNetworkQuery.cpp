#include "QVNSysNetworkQuery.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KT7WinError.h"
#include "ZEPBwkSystem.h"

namespace {

HRESULT ErrnoResult(int err) { return QVNConvertError(KT7Win32ErrorFromErrno(err), QVN_ERROR_KIND_WIN32); }

bool UsableAddress(const sockaddr* sa) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) return true;
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return !IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr) &&
           !IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr);
  }
  return false;
}

// Any interface up and running, not loopback, with a usable address.
HRESULT HasConnectedInterface(bool& found) {
  found = false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoResult(errno);
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    if (UsableAddress(it->ifa_addr)) {
      found = true;
      break;
    }
  }
  freeifaddrs(list);
  return S_OK;
}

// One route dump of the given family; true when a default route (prefix
// length 0, unicast, any routing table but the local one) is present.
HRESULT HasDefaultRoute(int family, bool& found) {
  found = false;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ErrnoResult(errno);
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req;
  std::memset(&req, 0, sizeof req);
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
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

}  // namespace

HRESULT QVNSysNetworkQuery(bool& connected, int mode) {
  connected = false;
  if (mode != 1 && mode != 2) return E_FAIL;
  bool up = false;
  HRESULT hr = HasConnectedInterface(up);
  if (FAILED(hr) || !up) return hr;
  if (mode == 1) {
    connected = true;
    return S_OK;
  }
  bool route = false;
  hr = HasDefaultRoute(AF_INET, route);
  if (FAILED(hr)) return hr;
  if (!route) {
    hr = HasDefaultRoute(AF_INET6, route);
    if (FAILED(hr)) return hr;
  }
  connected = route;
  return S_OK;
}

HRESULT QVNSysIsNetworkConnected(bool& connected) { return QVNSysNetworkQuery(connected, 1); }

HRESULT QVNSysIsInternetConnected(bool& connected) { return QVNSysNetworkQuery(connected, 2); }
