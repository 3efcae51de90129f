#include "KT7Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace kt7test {

// A port handed out stays bound here (SO_REUSEADDR, never listening) until
// a server started on it listens: tests run in parallel, and a port that
// was free a moment ago could otherwise be taken meanwhile by another
// test's server, or by a client's own end of a connection, so that a test
// would talk to the wrong peer. The servers bind with SO_REUSEADDR too,
// which Linux allows beside a socket that does not listen; a connection
// to the held port is refused, as to a free one.
namespace {
std::mutex g_heldMu;
std::map<int, int> g_held;  // port -> placeholder socket
}  // namespace

namespace {

// Ports that some tests take at fixed numbers (the hub's and the launcher's),
// each behind a CTest resource lock: a port handed out to any other server
// must never be one of them, or that test would meet a stranger there.
bool IsFixedTestPort(int port) {
  static const int kFixed[] = {5000, 20250, 33150, 40550, 20300, 33200, 40600};
  for (int p : kFixed)
    if (p == port) return true;
  return false;
}

// A free loopback port, held bound (never listening); -1 on failure.
int BindAnyPort(int* fdOut) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0) port = ntohs(a.sin_port);
  if (port <= 0) {
    close(fd);
    return -1;
  }
  *fdOut = fd;
  return port;
}

}  // namespace

int FreePort() {
  std::vector<int> skipped;  // held until a usable port came, so none comes twice
  int fd = -1, port = -1;
  for (int tries = 0; tries < 16; ++tries) {
    port = BindAnyPort(&fd);
    if (port <= 0 || !IsFixedTestPort(port)) break;
    skipped.push_back(fd);
    port = -1;
  }
  for (int s : skipped) close(s);
  if (port <= 0) return -1;
  std::lock_guard<std::mutex> g(g_heldMu);
  g_held[port] = fd;
  return port;
}

void ReleasePort(int port) {
  std::lock_guard<std::mutex> g(g_heldMu);
  auto it = g_held.find(port);
  if (it == g_held.end()) return;
  close(it->second);
  g_held.erase(it);
}

static bool TryConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

bool WaitForPort(int port, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (TryConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const std::vector<std::string>& argv, int port, const std::string& logFile,
                          const std::vector<std::string>& env, int timeoutMs) {
  Stop();
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  for (auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, &at, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return false;
  pid_ = pid;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      ReleasePort(port);
      return false;
    }
    if (port <= 0 || TryConnect(port)) {
      ReleasePort(port);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReleasePort(port);
  Stop();
  return false;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int st;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);  // stragglers of the group (nginx workers)
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

}  // namespace kt7test
