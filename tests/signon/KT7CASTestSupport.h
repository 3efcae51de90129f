#pragma once
// The CAS server of the sign-on tests (servers/kt7_cas_server.py), started
// on loopback for one test, over HTTP or over TLS with a test authority
// that the process then trusts.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KT7PyServer.h"
#include "KT7TestCA.h"
#include "KT7TestSupport.h"

namespace kt7cas {

// The accounts the server knows.
inline const char* kAlicePassword = "pa&ss=w0rd%+Z9q";
inline const char* kBobPassword = "B0bPlainSecret";
inline const char* kStopText = "You have successfully logged into the Central Authentication Service";

class CasServer {
 public:
  bool Start(bool tls = false) {
    std::string script = kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/signon/servers/kt7_cas_server.py");
    std::vector<std::string> args;
    if (tls) {
      ca_ = std::make_unique<kt7test::TestCA>("KT7 CAS Test CA");
      if (!ca_->ok()) return false;
      kt7test::CertFiles c = ca_->Issue("cas", "DNS:localhost,IP:127.0.0.1");
      args = {"--tls", c.cert, c.key};
      setenv("SSL_CERT_FILE", ca_->caFile().c_str(), 1);
    }
    tls_ = tls;
    return py_.Start(script, args);
  }
  int port() const { return py_.port(); }
  std::string Origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()); }
  std::string Url(const std::string& path) const { return Origin() + path; }
  std::string log() const { return py_.log(); }
  // Every request the server saw, one JSON text a line.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream f(py_.dir() + "/requests.jsonl");
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
  }
  std::string AllRequests() const { return kt7test::ReadFile(py_.dir() + "/requests.jsonl"); }

 private:
  kt7test::PyServer py_;
  std::unique_ptr<kt7test::TestCA> ca_;
  bool tls_ = false;
};

}  // namespace kt7cas
