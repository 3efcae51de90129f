#pragma once
// nginx for one test: a generated configuration in a private folder, bound
// to 127.0.0.1 on a free port, stopped with the object.
#include <string>

#include "KT7Process.h"
#include "KT7TestSupport.h"

namespace kt7test {

class Nginx {
 public:
  Nginx();
  // The text placed inside the server { } block (locations, auth, gzip ...);
  // `tls` adds "ssl" to the listen line and the given certificate and key.
  // `httpExtra` goes into the http { } block. Returns false when nginx does
  // not come up (see log()).
  bool Start(const std::string& serverBody, const std::string& httpExtra = "", bool tls = false,
             const std::string& cert = "", const std::string& key = "", const std::string& serverExtra = "");
  // Worker processes of the next Start (1 unless asked): a benchmark of many
  // clients at once asks for several, so that one worker is not the limit.
  void SetWorkers(int n) { workers_ = n < 1 ? 1 : n; }
  void Stop() { proc_.Stop(); }
  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  std::string root() const { return dir_.file("html"); }
  // Writes a file under the document root.
  void Put(const std::string& relPath, const std::string& content) const;
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  int workers_ = 1;
  ServerProcess proc_;
};

}  // namespace kt7test
