/*
 * Starts server programs as child processes for tests and makes sure they end again. ServerProcess
 * spawns a command, polls its port until a connection is accepted, and later signals and reaps it
 * through the stored pid, where -1 means that there is no child. The nginx and tinyproxy classes
 * write a configuration around a free loopback port and hand the command to ServerProcess. They
 * try up to three times, each with a newly chosen port, since a port is only known to be free at
 * the moment it is asked for.
 */
#include "KT7TestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

extern char** environ;

namespace kt7test {

namespace {

// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns.
void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The monotonic clock keeps deadlines right when the system time is changed.
long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool TryConnect(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Only numeric addresses are accepted, so no name lookup can delay a probe; "localhost" gives
  // false.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = list; ai && !ok; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(list);
  return ok;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool WaitForPort(const std::string& host, int port, int timeoutMs) {
  long long deadline = NowMs() + timeoutMs;
  // The first attempt comes before the deadline is looked at, so a timeout of 0 still tries once.
  do {
    if (TryConnect(host, port)) return true;
    SleepMs(20);
  } while (NowMs() < deadline);
  return false;
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const std::vector<std::string>& argv, int port, const std::string& logFile,
                          const std::vector<std::string>& env, int timeoutMs, const std::string& host) {
  // A second Start ends the earlier child first; its pid would otherwise be overwritten and the
  // child never reaped.
  Stop();
  if (argv.empty() || port <= 0) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.push_back(*e);
  for (const auto& e : env) envText.push_back(e);
  // Pointers are taken only once `envText` is complete, because a push_back that reallocates would
  // leave them dangling.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = logFile.empty() ? "/dev/null" : logFile;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Descriptor 2 copies 1, so this must follow the open of the log above.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that a server's workers stop with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is why Stop can address it as
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  pid_ = pid;
  long long deadline = NowMs() + timeoutMs;
  while (NowMs() < deadline) {
    // A server that exits early, say over a bad configuration, fails here at once instead of using
    // up the whole timeout.
    if (!Running()) return false;
    if (TryConnect(host, port)) return true;
    SleepMs(20);
  }
  Stop();
  return false;
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // waitpid has reaped the child, so the system may reuse its pid; forgetting it keeps Stop from
    // signalling a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

void ServerProcess::Stop() {
  // The guard matters beyond saving work: with pid_ at -1, the kill calls below would address
  // process 1 and every process this user may signal.
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  long long deadline = NowMs() + 5000;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) break;
    if (NowMs() >= deadline) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    SleepMs(10);
  }
  // Workers left in the group (nginx's) go too.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

bool NginxServer::Start(const std::string& dir, const std::string& root, const std::string& serverExtra,
                        const std::string& httpExtra) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeLoopbackPort();
    if (!port_) return false;
    std::string conf = dir + "/nginx.conf";
    std::ofstream f(conf, std::ios::trunc);
    // Started as root, nginx would run its workers under an unprivileged user, who cannot enter
    // folders that only root may read.
    if (geteuid() == 0) f << "user root;\n";
    f << "worker_processes 1;\n"
      << "error_log " << dir << "/error.log;\n"
      << "events { worker_connections 128; }\n"
      << "http {\n"
      << "  access_log " << dir << "/access.log;\n"
      << "  client_body_temp_path " << dir << "/client_body;\n"
      << "  proxy_temp_path " << dir << "/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
      << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  types { text/plain txt; }\n"
      << httpExtra << "\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << ";\n"
      << "    root " << root << ";\n"
      << serverExtra << "\n"
      << "  }\n"
      << "}\n";
    // Closing flushes the text to disk before nginx reads it.
    f.close();
    // With "daemon off" nginx stays the spawned process; as a daemon its first process would exit
    // and Running would report it gone.
    std::vector<std::string> argv = {"nginx", "-e", dir + "/error.log", "-p", dir, "-c", conf,
                                     "-g", "daemon off; pid " + dir + "/nginx.pid;"};
    if (process_.Start(argv, port_, dir + "/nginx.out")) return true;
  }
  return false;
}

bool TinyproxyServer::Start(const std::string& dir, const std::string& extra) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeLoopbackPort();
    if (!port_) return false;
    std::string conf = dir + "/tinyproxy.conf";
    std::ofstream f(conf, std::ios::trunc);
    if (geteuid() == 0) f << "User root\nGroup root\n";
    f << "Port " << port_ << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 30\n"
      << "MaxClients 20\n"
      << "LogFile \"" << dir << "/tinyproxy.log\"\n"
      << "LogLevel Info\n"
      << "PidFile \"" << dir << "/tinyproxy.pid\"\n"
      << "Allow 127.0.0.1\n"
      << "DisableViaHeader Yes\n"
      << extra << "\n";
    f.close();
    // The -d option keeps tinyproxy in the foreground, for the same reason as nginx above.
    if (process_.Start({"tinyproxy", "-d", "-c", conf}, port_, dir + "/tinyproxy.out")) return true;
  }
  return false;
}

}  // namespace kt7test
