#pragma once
// A certificate authority made for one test run with the openssl tool
// (RSA-2048, SHA-256), and the server and client certificates it issues.
#include <string>

#include "KT7TestSupport.h"

namespace kt7test {

struct CertFiles {
  std::string cert, key, both;  // PEM files; `both` holds certificate and key
};

class TestCA {
 public:
  // `name` is the common name of the authority.
  explicit TestCA(const std::string& name = "KT7 Test CA");
  bool ok() const { return ok_; }
  const std::string& caFile() const { return caCert_; }
  // A certificate for the DNS names / IP addresses given as subjectAltName
  // entries ("DNS:localhost,IP:127.0.0.1"). Expired: valid in 2020 only.
  CertFiles Issue(const std::string& id, const std::string& altNames, bool expired = false, bool clientAuth = false);
  std::string log() const { return log_; }
  // The folder that holds the authority and every certificate it issued.
  const std::string& folder() const { return dir_.path(); }

 private:
  bool Tool(std::initializer_list<std::string> args);
  TempDir dir_;
  std::string caCert_, caKey_, log_;
  bool ok_ = false;
};

}  // namespace kt7test
