#pragma once
// tinyproxy for one test on a free loopback port, optionally with Basic
// authentication; CONNECT is allowed to every port.
#include <string>

#include "KT7Process.h"
#include "KT7TestSupport.h"

namespace kt7test {

class TinyProxy {
 public:
  bool Start(const std::string& user = "", const std::string& password = "");
  void Stop() { proc_.Stop(); }
  int port() const { return port_; }
  std::string log() const { return ReadFile(dir_.file("tinyproxy.log")) + ReadFile(dir_.file("stdout.log")); }

 private:
  TempDir dir_;
  int port_ = 0;
  ServerProcess proc_;
};

}  // namespace kt7test
