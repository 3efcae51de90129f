// Connections a lane keeps for the next request, and the ones it must not
// use again.
//
// An HTTP/1.1 server sends nothing on a kept-alive connection that nobody
// asked for. Bytes that wait on an idle connection (the start of a second
// answer written after the body, a stray retransmission, a proxy's late
// error page) would be read as the head of the next request's answer, and
// that answer would be lost. libcurl closes a connection that brought more
// than the announced body in the same read, but the libcurl of Debian 12
// (7.88) takes bytes that come once the transfer is over for a live
// connection and reuses it. So the layer opens and closes the sockets of its
// lanes itself, knows which of them sit idle in a lane's connection cache,
// and before a new transfer joins the lane it looks at those: one that holds
// unasked bytes is swapped for a descriptor that reads as closed, which
// libcurl's own check of a cached connection then finds dead and closes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "KT7WinInetEngine.h"

namespace kt7inet {

namespace {

// One end of a socket pair whose other end is closed: it reads as the end
// of the stream, at once and for ever. Copied over a spoiled connection's
// descriptor; never closed.
int DeadEnd() {
  static int fd = [] {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    close(sv[1]);
    return sv[0];
  }();
  return fd;
}

curl_socket_t OpenSocketCb(void* clientp, curlsocktype, curl_sockaddr* a) {
  Lane& l = *static_cast<Lane*>(clientp);
  l.mu.AssertHeld();  // libcurl calls back from inside a call under it
  curl_socket_t s = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  l.kept[s] = Lane::KeptSocket{++l.keptSerial, false};
  return s;
}

int CloseSocketCb(void* clientp, curl_socket_t s) {
  Lane& l = *static_cast<Lane*>(clientp);
  l.mu.AssertHeld();  // under the lane, or in its destructor
  l.kept.erase(s);
  return close(s);
}

}  // namespace

void KeptWatch(Lane& l, CURL* easy) {
  // A kept handle that served this lane last has its callbacks still (a
  // reset handle comes with a new Xfer).
  Xfer* x = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, (char**)&x);
  if (x) {
    if (x->keptFor == &l) return;
    x->keptFor = &l;
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCb);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &l);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCb);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &l);
}

void KeptInUse(Lane& l, curl_socket_t s, Xfer* x) {
  auto it = l.kept.find(s);
  if (it == l.kept.end()) return;
  it->second.idle = false;
  if (x) {
    x->sock = s;
    x->sockSerial = it->second.serial;
  }
}

void KeptIdle(Lane& l, Xfer* x) {
  if (!x || x->sock == CURL_SOCKET_BAD) return;
  // Still open under the same number and the same opening: libcurl keeps
  // it for the next transfer (one it closed is gone from the table).
  auto it = l.kept.find(x->sock);
  if (it != l.kept.end() && it->second.serial == x->sockSerial) it->second.idle = true;
  x->sock = CURL_SOCKET_BAD;
}

void KeptDropSpoiled(Lane& l) {
  // Kept per thread, so that the look costs no allocation per request.
  thread_local std::vector<pollfd> fds;
  fds.clear();
  for (auto& [s, k] : l.kept)
    if (k.idle) fds.push_back(pollfd{s, POLLIN, 0});
  const size_t n = fds.size();
  if (!n || poll(fds.data(), (nfds_t)n, 0) <= 0) return;
  for (size_t i = 0; i < n; ++i) {
    if (!(fds[i].revents & POLLIN)) continue;
    char c;
    // Nothing is taken: the bytes stay for whoever would read them.
    if (recv(fds[i].fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) continue;  // closed or failed: libcurl sees that itself
    // Only ever a TCP socket of ours (the table knows no other, but a
    // descriptor is not copied over on trust alone).
    int proto = 0;
    socklen_t len = sizeof proto;
    if (getsockopt(fds[i].fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 || proto != IPPROTO_TCP) continue;
    int dead = DeadEnd();
    if (dead < 0 || dup2(dead, fds[i].fd) < 0) continue;
    l.kept[fds[i].fd].idle = false;
    Trace("a kept connection holds bytes nobody asked for: it is not used again");
  }
}

}  // namespace kt7inet
