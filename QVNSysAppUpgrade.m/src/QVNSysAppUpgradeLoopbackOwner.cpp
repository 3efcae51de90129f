/*
 * Uses the kernel's socket tables to find out which user owns the listeners that a URL's port
 * could reach on this machine. The URL is split into host and port and the host is resolved; the
 * tables are scanned only when one of its addresses is loopback. The IPv4 scan and the IPv6 scan
 * add to the same flags, so one verdict covers both, and a foreign owner outranks the other
 * outcomes of the scans.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "KT7Ascii.h"
#include "QVNSysAppUpgradeLoopbackOwnerInternal.h"

namespace {

struct HostPort {
  std::string host;
  int port = 0;
};

// "scheme://host[:port][/...]", with "[v6]" hosts; false when it is none.
bool SplitUrl(const std::string& url, HostPort& out) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = url.substr(scheme + 3);
  // The host part ends at the first of these, so an '@' or ':' in the path or query is not taken
  // for part of it.
  size_t end = rest.find_first_of("/?#");
  if (end != std::string::npos) rest.resize(end);
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  std::string portText;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    // getaddrinfo wants the address without brackets: "[::1]:8080" gives host "::1" and port text
    // "8080".
    out.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') portText = rest.substr(close + 2);
  } else {
    size_t colon = rest.find(':');
    out.host = rest.substr(0, colon);
    if (colon != std::string::npos) portText = rest.substr(colon + 1);
  }
  std::string lower = kt7text::ToLowerAscii(std::string_view(url).substr(0, scheme));
  if (portText.empty()) {
    out.port = lower == "https" ? 443 : 80;
  } else {
    char* stop = nullptr;
    long p = std::strtol(portText.c_str(), &stop, 10);
    // The whole text has to be a number. One too long for a long comes back from strtol as
    // LONG_MAX, so the upper bound refuses it too.
    if (*stop != '\0' || p <= 0 || p > 65535) return false;
    out.port = static_cast<int>(p);
  }
  return !out.host.empty();
}

bool IsLoopbackAddress(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    uint32_t v = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    return (v >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address (::ffff:a.b.c.d) keeps its IPv4 part in bytes 12 to 15.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Whether a connection to `host` may land on this machine's loopback.
bool HostIsLoopback(const std::string& host) {
  addrinfo hints{};
  // The family stays unspecified, so IPv4 and IPv6 addresses are both found; naming a socket type
  // avoids one entry per type for the same address.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool loopback = false;
  for (addrinfo* p = found; p; p = p->ai_next)
    if (IsLoopbackAddress(p->ai_addr)) loopback = true;
  freeaddrinfo(found);
  return loopback;
}

// One socket table. Lines: "sl local rem st ... uid ..." with the local
// address as hex words in the kernel's byte order and the port in hex.
// Returns false when the table cannot be read.
bool ScanTable(const char* path, bool v6, int port, bool& any, bool& foreign, unsigned& foreignUid) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // header
  const unsigned self = static_cast<unsigned>(geteuid());
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits;
    unsigned uid = 0;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "0A") continue;  // LISTEN
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // "1F90" in the table is port 8080.
    if (std::strtol(local.substr(colon + 1).c_str(), nullptr, 16) != port) continue;
    std::string hex = local.substr(0, colon);
    unsigned char bytes[16] = {0};
    size_t words = v6 ? 4 : 1;
    if (hex.size() != words * 8) continue;
    for (size_t w = 0; w < words; ++w) {
      uint32_t value = static_cast<uint32_t>(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
      // The kernel prints each 32-bit word of the address as the number its
      // bytes make in memory; the same number stored back gives the bytes.
      std::memcpy(bytes + w * 4, &value, 4);
    }
    bool reachable;
    if (!v6) {
      reachable = bytes[0] == 127 || (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0;
    } else {
      static const unsigned char kZero[16] = {0};
      static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      bool anyAddress = std::memcmp(bytes, kZero, 16) == 0;
      bool loopback = std::memcmp(bytes, kZero, 15) == 0 && bytes[15] == 1;
      bool mapped = std::memcmp(bytes, kMappedPrefix, 12) == 0 &&
                    (bytes[12] == 127 || (bytes[12] | bytes[13] | bytes[14] | bytes[15]) == 0);
      reachable = anyAddress || loopback || mapped;
    }
    if (!reachable) continue;
    any = true;
    // `foreign` carries over from the earlier table, so `foreignUid` keeps the first foreign owner
    // found.
    if (uid != 0 && uid != self && !foreign) {
      foreign = true;
      foreignUid = uid;
    }
  }
  return true;
}

}  // namespace

QVNSysAppUpgradeListenerState QVNSysAppUpgradeCheckLoopbackListener(const std::string& url, unsigned& foreignUid) {
  foreignUid = 0;
  HostPort target;
  if (!SplitUrl(url, target) || !HostIsLoopback(target.host)) return QVNSYS_LISTENER_NOT_LOOPBACK;
  bool any = false, foreign = false;
  bool read4 = ScanTable("/proc/net/tcp", false, target.port, any, foreign, foreignUid);
  // Scanned even when the first table gave a match: an IPv6 socket can accept IPv4 connections
  // too, and is listed only here.
  bool read6 = ScanTable("/proc/net/tcp6", true, target.port, any, foreign, foreignUid);
  if (foreign) return QVNSYS_LISTENER_FOREIGN;
  // One readable table is enough for a verdict, since a system without IPv6 has no tcp6.
  if (!read4 && !read6) return QVNSYS_LISTENER_UNKNOWN;
  return any ? QVNSYS_LISTENER_TRUSTED : QVNSYS_LISTENER_NONE;
}
