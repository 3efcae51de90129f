#include "KT7TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kt7test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kt7test.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void RemoveAtExit(const std::string& folder) {
  static std::mutex mu;
  static std::vector<std::string>* folders = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(mu);
  if (!folders) {
    folders = new std::vector<std::string>;
    owner = getpid();
    std::atexit([] {
      // A forked child that exits must not take its parent's files.
      if (getpid() != owner) return;
      std::lock_guard<std::mutex> lock(mu);
      std::error_code ec;
      for (const std::string& f : *folders) std::filesystem::remove_all(f, ec);
    });
  }
  folders->push_back(folder);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), (std::streamsize)data.size());
}

static int CollectOutput(int fd, std::string* out) {
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    if (out) out->append(buf, (size_t)n);
  close(fd);
  return 0;
}

int Run(const std::string& argv0, std::initializer_list<std::string> args, std::string* out) {
  std::vector<std::string> all{argv0};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv0.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return -1;
  }
  CollectOutput(pipefd[0], out);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Shell(const std::string& command, std::string* out) { return Run("/bin/sh", {"-c", command}, out); }

bool EnterPrivateNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  // A new namespace has only a loopback, and it is down.
  return Shell("ip link set lo up") == 0;
}

std::vector<std::string> ListFolder(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int OpenDescriptorCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the listing's own descriptor
}

int EstablishedConnections(int port) {
  // Asked of this process's own sockets, one by one: another program's
  // connection that happens to use the same port number at its end is not
  // ours, and /proc/net/tcp is no snapshot (read in pieces while other
  // programs open and close sockets, it can show an entry twice or not at
  // all).
  std::set<ino_t> seen;
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const int fd = atoi(e->d_name);
      if (fd == self) continue;
      // The descriptor's link names the socket and its inode. Read from the
      // link rather than by fstat: the thread sanitizer takes an fstat for
      // a use of a descriptor that another thread made, and reports it.
      char path[64], link[64];
      snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
      const ssize_t n = readlink(path, link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      unsigned long long ino = 0;
      if (sscanf(link, "socket:[%llu]", &ino) != 1) continue;
      int type = 0;
      socklen_t len = sizeof type;
      if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
      sockaddr_storage peer{};
      len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      int peerPort = -1;
      if (peer.ss_family == AF_INET)
        peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
      else if (peer.ss_family == AF_INET6)
        peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
      if (peerPort != port) continue;
      tcp_info ti{};
      len = sizeof ti;
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_state != TCP_ESTABLISHED) continue;
      // A socket behind two descriptors is one connection.
      if (seen.insert(static_cast<ino_t>(ino)).second) ++count;
    }
    closedir(d);
  }
  return count;
}

}  // namespace kt7test
