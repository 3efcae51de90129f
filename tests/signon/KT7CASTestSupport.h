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
  void Stop() { py_.Stop(); }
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

#include <gtest/gtest.h>

#include <regex>

#include "QVNSysTrace.h"

namespace kt7cas {

// Watches every trace line of the process (and what the test hands it from
// standard output) for passwords and ticket values; keeps a copy of both
// under the build tree for a grep after the whole run.
class SecretWatch {
 public:
  SecretWatch() : capture_(nullptr) {}
  void AddOutput(const std::string& text) { output_ += text; }
  // Fails the test when a secret shows anywhere; also checks `extra`.
  void Check(const std::string& where) {
    std::string all = output_;
    for (const auto& l : capture_.Lines()) all += l.name + ": " + l.message + "\n";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : where;
    for (char& c : name)
      if (c == '/') c = '_';
    std::string dir = std::string(KT7_BINARY_DIR) + "/signon-captures";
    kt7test::Shell("mkdir -p '" + dir + "'");
    kt7test::WriteFile(dir + "/" + name + ".txt", all);
    for (const char* secret : {kAlicePassword, kBobPassword, "pa%26ss%3Dw0rd", "B0bPlainSecret"})
      EXPECT_EQ(all.find(secret), std::string::npos) << where << ": a password shows";
    static const std::regex ticket("(TGT|ST|LT)-[0-9]+-[a-z2-7]{16}");
    std::smatch m;
    EXPECT_FALSE(std::regex_search(all, m, ticket)) << where << ": a ticket shows: " << m.str();
  }

 private:
  QVNSysTraceCapture capture_;
  std::string output_;
};

}  // namespace kt7cas
