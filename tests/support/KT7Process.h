#pragma once
// Server processes for integration tests: started on loopback on a free
// port, waited for until they accept connections (bounded), and stopped
// (with their whole process group) when the object goes away.
#include <string>
#include <vector>

namespace kt7test {

// A free TCP port on 127.0.0.1, held (bound, not listening) by this process
// until ReleasePort, so that no other test takes it meanwhile.
int FreePort();
// Lets go of a port from FreePort once its server listens (ServerProcess
// does this itself).
void ReleasePort(int port);

// True once a TCP connection to 127.0.0.1:port succeeds within timeoutMs.
bool WaitForPort(int port, int timeoutMs);

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts argv (no shell) with output into logFile, extra environment
  // entries "NAME=value" added; then waits for the port. False (with the log
  // kept) when the process does not start or never listens.
  bool Start(const std::vector<std::string>& argv, int port, const std::string& logFile,
             const std::vector<std::string>& env = {}, int timeoutMs = 15000);
  void Stop();
  bool Running() const { return pid_ > 0; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

}  // namespace kt7test
