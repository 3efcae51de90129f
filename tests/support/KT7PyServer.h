#pragma once
// A scripted server for one test: a /usr/bin/python3 script written into a
// private folder and started as `python3 script PORT args...` on a free
// loopback port; stopped with the object. The HTTP peers' shared handler,
// kt7_peer_handler.py, lies beside the script.
#include <string>
#include <vector>

#include "KT7Process.h"
#include "KT7TestSupport.h"

namespace kt7test {

class PyServer {
 public:
  bool Start(const std::string& script, const std::vector<std::string>& args = {},
             const std::vector<std::string>& env = {});
  void Stop() { proc_.Stop(); }
  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  std::string log() const { return ReadFile(dir_.file("server.log")); }

 private:
  TempDir dir_;
  int port_ = 0;
  ServerProcess proc_;
};

}  // namespace kt7test
