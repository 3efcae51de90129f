#pragma once
// Servers that a test starts on loopback and stops after it: a general
// server-process fixture (start, wait until the port accepts, stop and
// reap, all bounded) and ready-made nginx and tinyproxy set-ups.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kt7test {

// A TCP port on 127.0.0.1 that was free when asked (0 when none).
int FreeLoopbackPort();

// True once a connection to host:port is accepted, trying for at most
// `timeoutMs`.
bool WaitForPort(const std::string& host, int port, int timeoutMs);

// One server process. Start runs argv (no shell) with the extra
// environment entries ("NAME=value"), its output going to `logFile` (or
// /dev/null), and waits until host:port accepts. Stop (also run by the
// destructor) sends SIGTERM, waits up to 5 s, then SIGKILL, and reaps.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, int port, const std::string& logFile = "",
             const std::vector<std::string>& env = {}, int timeoutMs = 15000, const std::string& host = "127.0.0.1");
  void Stop();
  bool Running();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// nginx serving `root` on 127.0.0.1:port with a generated configuration in
// `dir`. `serverExtra` goes inside the server block, `httpExtra` inside the
// http block. Logs: dir/error.log, dir/access.log.
class NginxServer {
 public:
  bool Start(const std::string& dir, const std::string& root, const std::string& serverExtra = "",
             const std::string& httpExtra = "");
  void Stop() { process_.Stop(); }
  int Port() const { return port_; }

 private:
  ServerProcess process_;
  int port_ = 0;
};

// tinyproxy on 127.0.0.1:port with a generated configuration in `dir`;
// `extra` lines are added to it (BasicAuth, ConnectPort, ...).
class TinyproxyServer {
 public:
  bool Start(const std::string& dir, const std::string& extra = "");
  void Stop() { process_.Stop(); }
  int Port() const { return port_; }

 private:
  ServerProcess process_;
  int port_ = 0;
};

}  // namespace kt7test
