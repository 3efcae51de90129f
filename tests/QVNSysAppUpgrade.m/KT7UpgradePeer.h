#pragma once
// Scripted peers of the upgrade client for its tests: the platform's web
// services on a free loopback port, the launcher on its fixed ports, and a
// stranger's listener (a process running as another user) on a port.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "KT7Process.h"
#include "KT7PyServer.h"
#include "KT7TestSupport.h"

namespace kt7test {

// The launcher's fixed ports, in the order the client tries them.
extern const int kLauncherHttpPorts[3];
extern const int kLauncherHttpsPorts[3];

class UpgradePeer {
 public:
  // `config`: "listen" (extra ports), "cert"/"key", "routes" (see
  // kt7_upgrade_peer.py). The control port serves the routes too.
  bool Start(const nlohmann::json& config);
  void Stop() { server_.Stop(); }
  // Replaces the scenario; the next request reads it.
  void SetConfig(const nlohmann::json& config);
  nlohmann::json& config() { return config_; }
  void SetRoute(const std::string& key, const nlohmann::json& reply);
  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Every request received so far, in order.
  std::vector<nlohmann::json> Requests() const;
  void ClearRequests();
  std::string log() const { return server_.log(); }

 private:
  PyServer server_;
  TempDir files_;
  nlohmann::json config_;
};

// A reply of the route table.
nlohmann::json Reply(int status, const std::string& body, const nlohmann::json& headers = nlohmann::json::object());

// True when nothing listens on 127.0.0.1:port and this process may bind it.
bool LoopbackPortFree(int port);

// A listener of user 65534 on 127.0.0.1:port (or [::1]:port) that answers
// every request with 200 and `body`, and writes each request line to its log.
class StrangerListener {
 public:
  bool Start(int port, const std::string& body, bool ipv6 = false);
  void Stop() { proc_.Stop(); }
  std::string log() const { return ReadFile(dir_.file("stranger.log")); }

 private:
  bool WaitForLine(const std::string& text) const;
  TempDir dir_;
  ServerProcess proc_;
};

}  // namespace kt7test
